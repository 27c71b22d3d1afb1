// The whole updater, started the way the game's launcher starts it, against
// the local update host (test::UpdateHost) serving trees that the release tool
// published. The launcher in the game root is the stand-in program, so every
// run shows how the launcher was started again; the suite checks exit codes,
// the log, the requests that reached the host, and every file of the game
// root byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "log_catalogue.h"
#include "platform/platform.h"
#include "player.h"
#include "release_update_log.h"
#include "rudu_build_config.h"
#include "transaction_fixture.h"
#include "test_support.h"
#include "update_host_client.h"
#include "update_arguments.h"
#include "updater_main.h"
#include "updater_run.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace {

// How every run's first line ends: the updater's version and the test key's
// fingerprint (printf KEY | xxd -r -p | openssl dgst -sha256, 16 digits).
const std::string kRunStampEnding = std::string(" (updater ") + build_config::kUpdaterVersion + ", key eedf10b3d1fab8ec)";

using test::External;
using test::Narrow;
using test::Widen;

// Relative path (internal form) -> content.
using Files = std::map<std::u16string, std::string>;

// A process id that names no process on either target (Linux ids stay below
// 2^22; Windows and Wine ids are small multiples of 4).
const std::u16string kNoProcess = u"2147483000";

const std::u16string kBundleA = u"_zada_doda_zavedo\\bin\\0123456789abcdef-0123456789abcdef-0123456789abcdef";
const std::u16string kBundleB = u"_zada_doda_zavedo\\bin\\fedcba9876543210-fedcba9876543210-fedcba9876543210";

std::u16string Word(UpdateDomain domain) { return UpdateDomainWord(domain); }

std::string Slashed(const std::u16string& relative) {
  std::string out = Narrow(relative);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// The URL path of a release file and of a channel envelope.
std::string FilePath(UpdateDomain domain, const std::string& release, const std::u16string& relative) {
  return std::string(domain == UpdateDomain::V2 ? "/RuduVodadu/v2/" : "/RuduVodadu/") + "releases/" + release +
         "/files/" + Slashed(relative);
}
std::string EnvelopePath(UpdateDomain domain, const std::string& channel = "stable") {
  return std::string(domain == UpdateDomain::V2 ? "/RuduVodadu/v2/" : "/RuduVodadu/") + "channels/" + channel +
         ".signed.json";
}

// The three legacy files and the nine of a complete V2 state.
Files LegacyRelease(const std::string& tag) {
  return {{u"ZodiDizorOri.exe", test::FakeLauncherBytes("legacy-" + tag)},
          {u"Rc\\PICINFO.BIN", "picture index " + tag + std::string(3000, 'p')},
          {u"Rc\\ZONINFO.BIN", "zone index " + tag + std::string(70000, 'z')}};
}
Files V2Release(const std::string& tag, const std::u16string& bundle) {
  Files files = {{u"ZodiDizorOri.exe", test::FakeLauncherBytes("v2-" + tag)},
                 {u"Rc\\pakd2.dat", "pack two " + tag},
                 {u"Rc\\pakd3.dat", std::string(200000, '3')},
                 {u"Rc\\pakd4.dat", std::string("pack four\0with a zero", 20)},
                 {u"Rc\\KMQ.dll", "KMQ library"},
                 {u"Rc\\gfxdw.dll", "graphics library"}};
  files[bundle + u"\\ZadaDodaZavedo.exe"] = "file client " + Narrow(bundle);
  files[bundle + u"\\ZadaDodaZavedo.Hook.dll"] = "hook " + Narrow(bundle);
  files[bundle + u"\\ZadaDodaZavedo.TlsBackend.dll"] = "tls backend " + Narrow(bundle);
  return files;
}

struct ToolResult {
  int code;
  std::string out, err;
};

class UpdaterEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    test::WriteFile(work / u"test.key", test::TestKeyFileText());
    // The launcher that starts the updater: a copy from before any release.
    test::WriteProgram(Launcher(), test::FakeLauncherBytes("shipped"));
    test::MakeDir(work / u"tree");
    host.Serve(work / u"tree");
  }

  std::u16string Launcher() const { return game / u"ZodiDizorOri.exe"; }
  std::u16string Tree() const { return work / u"tree"; }
  std::u16string StateDirectory(UpdateDomain domain) const {
    return domain == UpdateDomain::V2 ? game / u"_update\\v2" : game / u"_update";
  }

  ToolResult Tool(const std::vector<std::u16string>& args) {
    ToolResult r;
    r.code = test::RunProcess(test::ExecutableDirectory() + u"\\..\\rudu-release" +
#ifdef _WIN32
                                  u".exe",
#else
                                  u"",
#endif
                              args, &r.out, &r.err);
    return r;
  }

  // Publishes `files` as a release into `tree` (the served tree by default).
  void Publish(UpdateDomain domain, const std::string& release, unsigned sequence, const Files& files,
               const std::u16string& channel = u"stable", std::u16string tree = u"") {
    const std::u16string source = work / (u"source-" + Widen(release) + u"-" + Word(domain) + u"-" + channel);
    for (const auto& f : files) {
      const std::u16string path = source + u"\\" + f.first;
      for (size_t sep = path.find(u'\\', source.size() - 1); sep != std::u16string::npos;
           sep = path.find(u'\\', sep + 1)) {
        if (!test::Exists(path.substr(0, sep))) test::MakeDir(path.substr(0, sep));
      }
      test::WriteFile(path, f.second);
    }
    const ToolResult r = Tool({u"publish", u"--key", External(work / u"test.key"), u"--domain",
                               Word(domain), u"--channel", channel, u"--release-id", Widen(release), u"--sequence",
                               Widen(std::to_string(sequence)), u"--files", External(source), u"--out",
                               External(tree.empty() ? Tree() : tree), u"--offline"});
    ASSERT_EQ(r.code, 0) << r.err;
  }

  std::string Envelope(UpdateDomain domain, const std::string& channel = "stable") const {
    std::u16string path = Tree() + Widen(EnvelopePath(domain, channel));
    std::replace(path.begin(), path.end(), u'/', u'\\');
    return test::ReadFile(path);
  }

  std::vector<std::u16string> CommandLine(UpdateDomain domain, const std::u16string& mode = u"latest",
                                          const std::u16string& parent = kNoProcess,
                                          const std::u16string& root_spelling = u"") const {
    const std::u16string root = root_spelling.empty() ? game.path() : root_spelling;
    return {u"--root",      External(root),           u"--launcher", External(root + u"\\ZodiDizorOri.exe"),
            u"--parent-pid", parent,                  u"--channel",  u"stable",
            u"--domain",    Word(domain),             u"--launch-mode", mode};
  }

  // Runs the updater as the launcher does and returns its exit code.
  int RunUpdater(UpdateDomain domain, const std::u16string& mode = u"latest") {
    return test::RunProcess(test::UpdaterProgram(), CommandLine(domain, mode));
  }

  // The messages of the run's log, each line checked for its time stamp and
  // its CR LF.
  std::vector<std::string> Log(UpdateDomain domain) const {
    const std::string text = test::ReadFile(StateDirectory(domain) + u"\\logs\\update.log");
    std::vector<std::string> messages;
    size_t pos = 0;
    while (pos < text.size()) {
      const size_t end = text.find("\r\n", pos);
      EXPECT_NE(end, std::string::npos) << "a log line without CR LF";
      if (end == std::string::npos) break;
      const std::string line = text.substr(pos, end - pos);
      pos = end + 2;
      bool stamped = line.size() >= 20 && line[19] == ' ';
      for (size_t i = 0; stamped && i < 19; ++i) {
        const char c = line[i];
        stamped = (i == 4 || i == 7) ? c == '-' : (i == 10) ? c == ' ' : (i == 13 || i == 16) ? c == ':' : (c >= '0' && c <= '9');
      }
      EXPECT_TRUE(stamped) << line;
      messages.push_back(line.size() > 20 ? line.substr(20) : std::string());
      // Support reads this line with the catalogue: it must know its opening.
      const std::vector<const LogSentence*> known = MatchLogMessage(messages.back());
      EXPECT_TRUE(!known.empty() && (known[0]->kind == LogSentenceKind::Line ||
                                     messages.back().rfind("Failed to restart the launcher executable.", 0) == 0))
          << "a line the log catalogue does not know: " << line;
    }
    // The release tool reads the same lines back, oldest run last.
    std::vector<std::string> read_back;
    const std::vector<release::LogRun> runs = release::ReadUpdateLog(std::vector<uint8_t>(text.begin(), text.end()));
    for (auto run = runs.rbegin(); run != runs.rend(); ++run)
      for (const release::LogLine& read : run->lines) read_back.push_back(read.message);
    EXPECT_EQ(read_back, messages);
    return messages;
  }
  // The messages logged since `before` lines.
  std::vector<std::string> LogSince(UpdateDomain domain, size_t before) const {
    std::vector<std::string> all = Log(domain);
    return before >= all.size() ? std::vector<std::string>() : std::vector<std::string>(all.begin() + before, all.end());
  }

  // Every regular file below the game root, except the log and the
  // launcher's record; staging files only when asked.
  Files Snapshot(bool with_staging = false) const {
    Files files;
    Walk(game.path(), u"", with_staging, files);
    return files;
  }
  void Walk(const std::u16string& dir, const std::u16string& relative, bool with_staging, Files& files) const {
    std::vector<platform::DirectoryEntry> entries;
    uint32_t error = 0;
    if (!platform::ListDirectory(dir, entries, error)) return;
    for (const auto& e : entries) {
      const std::u16string rel = relative.empty() ? e.name : relative + u"\\" + e.name;
      if (rel == u"launcher-record.txt" || rel == u"_update\\logs" || rel == u"_update\\v2\\logs") continue;
      if (!with_staging && (rel == u"_update\\staging" || rel == u"_update\\v2\\staging")) continue;
      EXPECT_EQ(e.attributes & platform::kAttrReparsePoint, 0u) << Narrow(rel);
      if (e.attributes & platform::kAttrDirectory) {
        Walk(dir + u"\\" + e.name, rel, with_staging, files);
      } else {
        files[rel] = test::ReadFile(dir + u"\\" + e.name);
      }
    }
  }

  // The game root as a release leaves it: its files, the launcher, the
  // sequence and (V2) the installed envelope; nothing else.
  Files Expected(UpdateDomain domain, const Files& release, unsigned sequence, const Files& also = {}) const {
    Files files = also;
    files[u"_update\\update.lock"] = "";  // the guard of every run, never written
    for (const auto& f : release) files[f.first] = f.second;
    if (domain == UpdateDomain::V2) {
      files[u"_update\\v2\\highest-sequence.txt"] = std::to_string(sequence) + "\r\n";
      files[u"_update\\v2\\current.signed.json"] = Envelope(UpdateDomain::V2);
    } else {
      files[u"_update\\highest-sequence.txt"] = std::to_string(sequence) + "\r\n";
    }
    return files;
  }

  void ExpectSameFiles(const Files& actual, const Files& expected) const {
    for (const auto& f : expected) {
      auto it = actual.find(f.first);
      if (it == actual.end()) {
        ADD_FAILURE() << "missing " << Narrow(f.first);
      } else {
        EXPECT_TRUE(it->second == f.second) << "content of " << Narrow(f.first) << " differs";
      }
    }
    for (const auto& f : actual)
      if (!expected.count(f.first)) ADD_FAILURE() << "unexpected file " << Narrow(f.first);
  }

  // The launcher's record: started again in the game root, with these words.
  void ExpectLauncherStarted(UpdateDomain domain, const std::string& result, const std::string& version) {
    const test::LauncherRecord record = test::WaitForLauncherRecord(game.path());
    ASSERT_TRUE(record.present) << "the launcher was not started";
    EXPECT_EQ(record.version, version);
    EXPECT_EQ(record.cwd, Narrow(External(game.path())));
    const std::vector<std::string> words = {Narrow(External(Launcher())),
                                            "--update-checked",
                                            "--update-result",
                                            result,
                                            "--update-channel",
                                            "stable",
                                            "--update-domain",
                                            Narrow(Word(domain))};
    EXPECT_EQ(record.argv, words);
#ifdef _WIN32
    EXPECT_EQ(record.cmdline, "\"" + Narrow(Launcher()) + "\" --update-checked --update-result " + result +
                                  " --update-channel stable --update-domain " + Narrow(Word(domain)));
#endif
    test::RemoveFile(game / u"launcher-record.txt");
  }
  void ExpectLauncherNotStarted() {
    // The updater has exited; a launcher it started would have written by now.
    platform::SleepMilliseconds(1000);
    EXPECT_FALSE(test::ReadLauncherRecord(game.path()).present) << "the launcher was started";
  }

  // Installs `release` as the launcher would: one updater run.
  void Install(UpdateDomain domain, const std::string& id, unsigned sequence, const Files& release) {
    Publish(domain, id, sequence, release);
    ASSERT_EQ(RunUpdater(domain), kExitDone);
    const std::vector<std::string> log = Log(domain);
    ASSERT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& line) {
      return line.rfind("update completed release=" + id + " (", 0) == 0;
    }));
    ExpectLauncherStarted(domain, "success", release.count(u"ZodiDizorOri.exe") ? VersionOf(release) : "shipped");
    host.Reset();
  }
  static std::string VersionOf(const Files& release) {
    const std::string& bytes = release.at(u"ZodiDizorOri.exe");
    const std::string key = "RUDU-FAKE-LAUNCHER-VERSION=";
    const size_t at = bytes.rfind(key);
    return bytes.substr(at + key.size(), bytes.size() - at - key.size() - 1);
  }

  std::vector<std::string> Requests() { return host.Requests(); }

  test::TempDir work;
  test::TempDir game;
  test::UpdateHost host;
};

// ---- Installs, updates and the same release again ---------------------------

TEST_F(UpdaterEndToEnd, AFreshLegacyInstallThenTheSameReleaseAgainDownloadsNothing) {
  const Files release = LegacyRelease("1");
  Publish(UpdateDomain::Legacy, "2026.1", 3, release);
  ASSERT_EQ(RunUpdater(UpdateDomain::Legacy), kExitDone);
  EXPECT_EQ(Log(UpdateDomain::Legacy), (std::vector<std::string>{"update check started domain=legacy channel=stable" + kRunStampEnding,
                                                                 "update completed release=2026.1 (3 files installed)"}));
  // The launcher that runs is the one the release brought.
  ExpectLauncherStarted(UpdateDomain::Legacy, "success", "legacy-1");
  ExpectSameFiles(Snapshot(true), Expected(UpdateDomain::Legacy, release, 3));
  std::vector<std::string> fetched = Requests();
  std::sort(fetched.begin() + 1, fetched.end());
  EXPECT_EQ(fetched, (std::vector<std::string>{EnvelopePath(UpdateDomain::Legacy),
                                               FilePath(UpdateDomain::Legacy, "2026.1", u"Rc\\PICINFO.BIN"),
                                               FilePath(UpdateDomain::Legacy, "2026.1", u"Rc\\ZONINFO.BIN"),
                                               FilePath(UpdateDomain::Legacy, "2026.1", u"ZodiDizorOri.exe")}));
  for (const auto& agent : host.UserAgents()) EXPECT_EQ(agent, "RuduVodadur/2.0");

  host.Reset();
  ASSERT_EQ(RunUpdater(UpdateDomain::Legacy), kExitDone);
  EXPECT_EQ(LogSince(UpdateDomain::Legacy, 2), (std::vector<std::string>{
                                                  "update check started domain=legacy channel=stable" + kRunStampEnding,
                                                  "update completed release=2026.1 (already in place)"}));
  ExpectLauncherStarted(UpdateDomain::Legacy, "success", "legacy-1");
  EXPECT_EQ(Requests(), std::vector<std::string>{EnvelopePath(UpdateDomain::Legacy)});
  ExpectSameFiles(Snapshot(true), Expected(UpdateDomain::Legacy, release, 3));
}

// The same release again while another program holds the installed
// sequence: the release is installed, so the launcher hears "success", but
// the run is not logged complete, and the log names the error and the file.
TEST_F(UpdaterEndToEnd, ACurrentInstallationWhoseSequenceCannotBeRecordedIsNotLoggedComplete) {
  const Files release = LegacyRelease("1");
  ASSERT_NO_FATAL_FAILURE(Install(UpdateDomain::Legacy, "2026.1", 3, release));
  const size_t lines = Log(UpdateDomain::Legacy).size();
  {
    test::ScopedEnvironment held("RUDU_TEST_HELD", Narrow(game / u"_update\\highest-sequence.txt"));
    ASSERT_EQ(RunUpdater(UpdateDomain::Legacy), kExitDone);
  }
  const std::vector<std::string> log = LogSince(UpdateDomain::Legacy, lines);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "update check started domain=legacy channel=stable" + kRunStampEnding);
  EXPECT_EQ(log[1].rfind("update installed release=2026.1; settling finishes at the next start: ", 0), 0u) << log[1];
  EXPECT_NE(log[1].find("ERROR_SHARING_VIOLATION: _update\\highest-sequence.txt)"), std::string::npos) << log[1];
  ExpectLauncherStarted(UpdateDomain::Legacy, "success", "legacy-1");
  ExpectSameFiles(Snapshot(true), Expected(UpdateDomain::Legacy, release, 3));
}

// Settling fails (the sequence's write), and so does its retry, elsewhere (a
// backup's directory): the log gives what keeps the settling from finishing
// now, which is the retry's error, not the first one.
TEST_F(UpdaterEndToEnd, SettlingThatFailsTwiceLogsTheRetrysError) {
  ASSERT_NO_FATAL_FAILURE(Install(UpdateDomain::Legacy, "r1", 1, LegacyRelease("1")));
  const test::TreeSnapshot installed = test::SnapshotTree(game.path());
  const std::u16string calls_file = work / u"calls.txt";
  // Numbers the calls of a run failing at `fail_at`, then undoes it.
  auto numbered = [&](const std::string& fail_at) {
    test::RemoveFile(calls_file);
    host.Reset();
    Publish(UpdateDomain::Legacy, "r2", 2, LegacyRelease("2"));
    {
      test::ScopedEnvironment calls("RUDU_TEST_CALL_LOG", test::Narrow(External(calls_file)));
      test::ScopedEnvironment fail("RUDU_TEST_FAIL_AT", fail_at);
      EXPECT_EQ(RunUpdater(UpdateDomain::Legacy), kExitDone);
    }
    ExpectLauncherStarted(UpdateDomain::Legacy, "success", "legacy-2");
    // The launcher may hold its program file a moment after it has written.
    for (int attempt = 0;; ++attempt) {
      try {
        test::RestoreTree(game.path(), installed);
        break;
      } catch (const std::exception&) {
        if (attempt >= 100) throw;
        platform::SleepMilliseconds(50);
      }
    }
    return test::SplitLines(test::ReadFile(calls_file));
  };
  // The first write of the sequence after the COMMITTED journal.
  size_t journal_moves = 0, sequence = 0, backup_flush = 0;
  for (const std::string& call : numbered("0")) {
    if (call.find(" move ") != std::string::npos && call.find("transaction-state.txt.tmp") != std::string::npos)
      ++journal_moves;
    if (journal_moves == 2 && call.find(" create ") != std::string::npos &&
        call.find("highest-sequence.txt.tmp") != std::string::npos) {
      sequence = std::stoul(call);
      break;
    }
  }
  ASSERT_NE(sequence, 0u) << "no sequence write after the COMMITTED journal";
  // The retry's first flush of a backup directory.
  for (const std::string& call : numbered(std::to_string(sequence))) {
    if (std::stoul(call) > sequence && call.find(" flushdir ") != std::string::npos &&
        call.find("_update\\backup") != std::string::npos) {
      backup_flush = std::stoul(call);
      break;
    }
  }
  ASSERT_NE(backup_flush, 0u) << "the retry flushed no backup directory";
  const size_t lines = Log(UpdateDomain::Legacy).size();
  host.Reset();
  Publish(UpdateDomain::Legacy, "r2", 2, LegacyRelease("2"));
  {
    test::ScopedEnvironment fail("RUDU_TEST_FAIL_AT", std::to_string(sequence) + "," + std::to_string(backup_flush));
    ASSERT_EQ(RunUpdater(UpdateDomain::Legacy), kExitDone);
  }
  const std::vector<std::string> log = LogSince(UpdateDomain::Legacy, lines);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].rfind("update installed release=r2; settling finishes at the next start: Cannot remove a "
                         "completed update backup. (error 31 ERROR_GEN_FAILURE: _update\\backup\\r2",
                         0),
            0u)
      << log[1];
  ExpectLauncherStarted(UpdateDomain::Legacy, "success", "legacy-2");
  // The next start finishes it.
  ASSERT_EQ(RunUpdater(UpdateDomain::Legacy), kExitDone);
  ExpectLauncherStarted(UpdateDomain::Legacy, "success", "legacy-2");
  EXPECT_FALSE(test::Exists(game / u"_update\\transaction-state.txt"));
}

TEST_F(UpdaterEndToEnd, AFreshV2InstallBehindTheProgressWindowInstallsItsEnvelopeToo) {
  const Files release = V2Release("1", kBundleA);
  Publish(UpdateDomain::V2, "v2.1", 10, release);
  // Bridge mode: the same check on the progress window's worker thread.
  ASSERT_EQ(RunUpdater(UpdateDomain::V2, u"bridge"), kExitDone);
  EXPECT_EQ(Log(UpdateDomain::V2), (std::vector<std::string>{"update check started domain=v2 channel=stable" + kRunStampEnding,
                                                             "update completed release=v2.1 (10 files installed)"}));
  ExpectLauncherStarted(UpdateDomain::V2, "success", "v2-1");
  // The envelope exactly as served is the installed current.signed.json.
  const Files expected = Expected(UpdateDomain::V2, release, 10);
  EXPECT_EQ(test::ReadFile(game / u"_update\\v2\\current.signed.json"), Envelope(UpdateDomain::V2));
  ExpectSameFiles(Snapshot(true), expected);
  EXPECT_EQ(Requests().size(), 10u);
  EXPECT_FALSE(test::Exists(game / u"_update\\logs")) << "a V2 run logs in the V2 state directory only";

  host.Reset();
  ASSERT_EQ(RunUpdater(UpdateDomain::V2), kExitDone);
  EXPECT_EQ(LogSince(UpdateDomain::V2, 2), (std::vector<std::string>{"update check started domain=v2 channel=stable" + kRunStampEnding,
                                                                     "update completed release=v2.1 (already in place)"}));
  ExpectLauncherStarted(UpdateDomain::V2, "success", "v2-1");
  EXPECT_EQ(Requests(), std::vector<std::string>{EnvelopePath(UpdateDomain::V2)});
  ExpectSameFiles(Snapshot(true), expected);
}

TEST_F(UpdaterEndToEnd, ALegacyUpdateAddsReplacesAndSwapsTheLauncherLast) {
  // The first release has no zone index; the second adds it.
  Files first = LegacyRelease("1");
  first.erase(u"Rc\\ZONINFO.BIN");
  ASSERT_NO_FATAL_FAILURE(Install(UpdateDomain::Legacy, "r1", 1, first));
  const size_t before = Log(UpdateDomain::Legacy).size();

  Files second = LegacyRelease("2");
  Publish(UpdateDomain::Legacy, "r2", 2, second);
  ASSERT_EQ(RunUpdater(UpdateDomain::Legacy), kExitDone);
  EXPECT_EQ(LogSince(UpdateDomain::Legacy, before),
            (std::vector<std::string>{"update check started domain=legacy channel=stable" + kRunStampEnding, "update completed release=r2 (3 files installed)"}));
  ExpectLauncherStarted(UpdateDomain::Legacy, "success", "legacy-2");
  ExpectSameFiles(Snapshot(true), Expected(UpdateDomain::Legacy, second, 2));
}

TEST_F(UpdaterEndToEnd, AV2UpdateMovesToANewBundleAndReplacesTheInstalledEnvelope) {
  const Files first = V2Release("1", kBundleA);
  ASSERT_NO_FATAL_FAILURE(Install(UpdateDomain::V2, "v2.1", 1, first));
  const size_t before = Log(UpdateDomain::V2).size();

  Files second = V2Release("1", kBundleB);
  second[u"ZodiDizorOri.exe"] = test::FakeLauncherBytes("v2-2");
  second[u"Rc\\pakd2.dat"] = "pack two, second edition";
  Publish(UpdateDomain::V2, "v2.2", 2, second);
  ASSERT_EQ(RunUpdater(UpdateDomain::V2), kExitDone);
  EXPECT_EQ(LogSince(UpdateDomain::V2, before),
            (std::vector<std::string>{"update check started domain=v2 channel=stable" + kRunStampEnding, "update completed release=v2.2 (6 files installed)"}));
  ExpectLauncherStarted(UpdateDomain::V2, "success", "v2-2");
  // Only what differs is fetched: two changed files and the new bundle.
  std::vector<std::string> fetched = Requests();
  std::sort(fetched.begin() + 1, fetched.end());
  std::vector<std::string> wanted = {FilePath(UpdateDomain::V2, "v2.2", u"Rc\\pakd2.dat"),
                                     FilePath(UpdateDomain::V2, "v2.2", u"ZodiDizorOri.exe")};
  for (const char16_t* member : {u"ZadaDodaZavedo.exe", u"ZadaDodaZavedo.Hook.dll", u"ZadaDodaZavedo.TlsBackend.dll"})
    wanted.push_back(FilePath(UpdateDomain::V2, "v2.2", kBundleB + u"\\" + member));
  std::sort(wanted.begin(), wanted.end());
  wanted.insert(wanted.begin(), EnvelopePath(UpdateDomain::V2));
  EXPECT_EQ(fetched, wanted);
  // The old bundle stays where it was; nothing removes files a manifest no
  // longer names.
  Files old_bundle;
  for (const auto& f : first)
    if (f.first.compare(0, kBundleA.size(), kBundleA) == 0) old_bundle[f.first] = f.second;
  ExpectSameFiles(Snapshot(true), Expected(UpdateDomain::V2, second, 2, old_bundle));
}

TEST_F(UpdaterEndToEnd, AnOlderSequenceIsRefusedAndNothingChanges) {
  const Files installed = LegacyRelease("5");
  ASSERT_NO_FATAL_FAILURE(Install(UpdateDomain::Legacy, "r5", 5, installed));
  const Files before = Snapshot(true);
  const size_t lines = Log(UpdateDomain::Legacy).size();

  // The release tool refuses an older sequence into the tree that holds 5: the
  // host serves one from a tree of its own, as a stale upload would.
  const std::u16string older = work / u"older";
  Publish(UpdateDomain::Legacy, "r4", 4, LegacyRelease("4"), u"stable", older);
  host.Serve(older);
  ASSERT_EQ(RunUpdater(UpdateDomain::Legacy), kExitDone);
  EXPECT_EQ(LogSince(UpdateDomain::Legacy, lines),
            (std::vector<std::string>{
                "update check started domain=legacy channel=stable" + kRunStampEnding,
                "update failed; current version retained: Signed manifest sequence is older than the installed "
                "sequence. (offered release=r4 sequence=4)"}));
  ExpectLauncherStarted(UpdateDomain::Legacy, "failed", "legacy-5");
  EXPECT_EQ(Requests(), std::vector<std::string>{EnvelopePath(UpdateDomain::Legacy)});
  ExpectSameFiles(Snapshot(true), before);
}

// ---- Envelopes that are refused ----------------------------------------------

TEST_F(UpdaterEndToEnd, EnvelopesThatAreNotThisRunsAreRefusedAndNothingChanges) {
  // Both domains installed; the V2 release brought the launcher last.
  const Files legacy = LegacyRelease("1");
  const Files v2 = V2Release("1", kBundleA);
  ASSERT_NO_FATAL_FAILURE(Install(UpdateDomain::Legacy, "r1", 1, legacy));
  ASSERT_NO_FATAL_FAILURE(Install(UpdateDomain::V2, "v1", 1, v2));
  const std::string good_legacy = Envelope(UpdateDomain::Legacy);
  const std::string good_v2 = Envelope(UpdateDomain::V2);

  // Another key: the same release's manifest signed with it (publish signs
  // with the built-in key only).
  const ToolResult keygen = Tool({u"keygen", u"--out", External(work / u"other.key")});
  ASSERT_EQ(keygen.code, 0) << keygen.err;
  const std::u16string elsewhere = work / u"elsewhere";
  Publish(UpdateDomain::Legacy, "r2", 2, LegacyRelease("2"), u"stable", elsewhere);
  test::WriteFile(work / u"r2-payload.json",
                  test::PayloadOf(test::ReadFile(elsewhere + u"\\RuduVodadu\\channels\\stable.signed.json")));
  const ToolResult resigned = Tool({u"sign", u"--key", External(work / u"other.key"), External(work / u"r2-payload.json")});
  ASSERT_EQ(resigned.code, 0) << resigned.err;
  const std::string other_key = resigned.out;
  // Another channel, rightly signed.
  Publish(UpdateDomain::Legacy, "r3", 3, LegacyRelease("3"), u"test", elsewhere);
  const std::string test_channel = test::ReadFile(elsewhere + u"\\RuduVodadu\\channels\\test.signed.json");
  // Signed with the right key but naming a path outside the game root.
  const std::string payload =
      "{\"schema\":1,\"releaseId\":\"r4\",\"sequence\":4,\"channel\":\"stable\",\"baseUrl\":\"" +
      Narrow(test::UpdateHost::Url("/RuduVodadu/releases/r4/files/")) +
      "\",\"files\":[{\"path\":\"Rc/../../evil.exe\",\"size\":4,\"sha256\":\"" + std::string(64, 'a') + "\"}]}";
  test::WriteFile(work / u"payload.json", payload);
  const ToolResult signed_payload = Tool({u"sign", u"--key", External(work / u"test.key"), External(work / u"payload.json")});
  ASSERT_EQ(signed_payload.code, 0) << signed_payload.err;

  const struct {
    const char* what;
    UpdateDomain domain;
    std::string envelope;
    const char* message;
    std::string version;
  } cases[] = {
      {"another key", UpdateDomain::Legacy, other_key, "Update manifest signature verification failed.", "v2-1"},
      {"another channel", UpdateDomain::Legacy, test_channel,
       "Signed manifest channel does not match the requested channel.", "v2-1"},
      {"a path outside the root", UpdateDomain::Legacy, signed_payload.out, "Signed manifest contains a forbidden path.",
       "v2-1"},
      {"a legacy envelope in the V2 tree", UpdateDomain::V2, good_legacy, "Signed manifest header is invalid.", "v2-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Files before = Snapshot(true);
    std::u16string served = Tree() + Widen(EnvelopePath(c.domain));
    std::replace(served.begin(), served.end(), u'/', u'\\');
    test::WriteFile(served, c.envelope);
    host.Reset();
    const size_t lines = Log(c.domain).size();
    ASSERT_EQ(RunUpdater(c.domain), kExitDone);
    EXPECT_EQ(LogSince(c.domain, lines),
              (std::vector<std::string>{"update check started domain=" + Narrow(Word(c.domain)) + " channel=stable" + kRunStampEnding,
                                        std::string("update manifest rejected: ") + c.message}));
    ExpectLauncherStarted(c.domain, "failed", c.version);
    EXPECT_EQ(Requests(), std::vector<std::string>{EnvelopePath(c.domain)});
    ExpectSameFiles(Snapshot(true), before);
    test::WriteFile(served, c.domain == UpdateDomain::V2 ? good_v2 : good_legacy);
  }
  EXPECT_FALSE(test::Exists(game / u"..\\evil.exe"));
}

// ---- The network ------------------------------------------------------------

TEST_F(UpdaterEndToEnd, AnUnreachableHostIsTriedThreeTimesThenTheLauncherRunsWithFailed) {
  const Files release = LegacyRelease("1");
  ASSERT_NO_FATAL_FAILURE(Install(UpdateDomain::Legacy, "r1", 1, release));
  const Files before = Snapshot(true);
  const size_t lines = Log(UpdateDomain::Legacy).size();
  Publish(UpdateDomain::Legacy, "r2", 2, LegacyRelease("2"));
  host.SetFault("*", test::UpdateHost::Fault::Reset);
  ASSERT_EQ(RunUpdater(UpdateDomain::Legacy), kExitDone);
  const std::vector<std::string> logged = LogSince(UpdateDomain::Legacy, lines);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0], "update check started domain=legacy channel=stable" + kRunStampEnding);
  if (test::RunningUnderWine()) {
    // Wine's WinINet hands back a request for a connection that was reset
    // before any answer and fails only when the status is read; Windows
    // fails the request itself.
    EXPECT_TRUE(logged[1] == "update check failed: HTTPS request failed. (" + EnvelopePath(UpdateDomain::Legacy) + ")" ||
                logged[1] == "update check failed: HTTPS response status is not 200. (" +
                                 EnvelopePath(UpdateDomain::Legacy) + ")")
        << logged[1];
  } else {
    EXPECT_EQ(logged[1], "update check failed: HTTPS request failed. (" + EnvelopePath(UpdateDomain::Legacy) + ")");
  }
  ExpectLauncherStarted(UpdateDomain::Legacy, "failed", "legacy-1");
  EXPECT_EQ(Requests(), std::vector<std::string>(3, EnvelopePath(UpdateDomain::Legacy)));
  ExpectSameFiles(Snapshot(true), before);
}

TEST_F(UpdaterEndToEnd, AHostThatFailsTwiceThenAnswersDeliversTheUpdate) {
  const Files release = LegacyRelease("1");
  Publish(UpdateDomain::Legacy, "r1", 1, release);
  host.SetFault(EnvelopePath(UpdateDomain::Legacy), test::UpdateHost::Fault::Status500, 2);
  ASSERT_EQ(RunUpdater(UpdateDomain::Legacy), kExitDone);
  EXPECT_EQ(Log(UpdateDomain::Legacy), (std::vector<std::string>{"update check started domain=legacy channel=stable" + kRunStampEnding,
                                                                 "update completed release=r1 (3 files installed)"}));
  ExpectLauncherStarted(UpdateDomain::Legacy, "success", "legacy-1");
  const std::vector<std::string> fetched = Requests();
  ASSERT_EQ(fetched.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(fetched.begin(), fetched.begin() + 3),
            std::vector<std::string>(3, EnvelopePath(UpdateDomain::Legacy)));
  ExpectSameFiles(Snapshot(true), Expected(UpdateDomain::Legacy, release, 1));
}

// ---- A slow line ---------------------------------------------------------------

// Small files on a slow line, each body shorter than the window: judged one
// by one, none would ever end, and a release of many would hold the start
// for as many windows. The release's downloads keep one pace, so they are
// judged together and the start yields to the game as for one large file.
TEST_F(UpdaterEndToEnd, SmallFilesOnASlowLineAreJudgedTogether) {
  Files installed = LegacyRelease("1");
  ASSERT_NO_FATAL_FAILURE(Install(UpdateDomain::Legacy, "r1", 1, installed));
  // Five bytes each at 2 B/s: 2.5 s a body, under the test build's window of
  // 3 s, at half its floor of 4 B/s.
  Files next;
  char tag = 'a';
  for (const auto& f : installed) next[f.first] = std::string("r2-") + tag++ + "!";
  Publish(UpdateDomain::Legacy, "r2", 2, next);
  std::vector<std::string> paths;
  for (const auto& f : next) {
    paths.push_back(FilePath(UpdateDomain::Legacy, "r2", f.first));
    host.SetTrickle(paths.back(), 2);
  }
  const Files before = Snapshot();
  const size_t lines = Log(UpdateDomain::Legacy).size();
  ASSERT_EQ(RunUpdater(UpdateDomain::Legacy), kExitDone);
  const std::vector<std::string> logged = LogSince(UpdateDomain::Legacy, lines);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1].rfind("update failed; current version retained: Update download is too slow to finish in "
                            "this start. (",
                            0),
            0u)
      << logged[1];
  EXPECT_TRUE(std::any_of(paths.begin(), paths.end(),
                          [&](const std::string& path) { return logged[1].find(": " + path + ")") != std::string::npos; }))
      << logged[1];
  ExpectLauncherStarted(UpdateDomain::Legacy, "failed", VersionOf(installed));
  ExpectSameFiles(Snapshot(), before);
  // Not tried again at once.
  const std::vector<std::string> asked = Requests();
  for (const std::string& path : paths) EXPECT_LE(std::count(asked.begin(), asked.end(), path), 1) << path;
}

// A line too slow to bring the release soon never holds the game: once one
// window of the build has passed (3 s in a test build) the download ends, the
// launcher starts with "failed" over the old release, and the log names the
// rate and the file. The bytes that came stay, and the next start asks for
// the rest and installs the release: from a host that honours the Range, or
// whole from one that ignores it.
TEST_F(UpdaterEndToEnd, ASlowLineYieldsToTheGameAndTheNextStartGoesOnFromWhereItStopped) {
  Files installed = LegacyRelease("1");
  ASSERT_NO_FATAL_FAILURE(Install(UpdateDomain::Legacy, "r1", 1, installed));
  struct Case {
    const char* name;
    std::string tag;
    bool honours_range;
  } cases[] = {{"a host that honours Range", "2", true}, {"a host that ignores Range", "3", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string release = "r" + c.tag;
    const unsigned sequence = static_cast<unsigned>(std::stoul(c.tag));
    // 400 KB at about 400 B/s: some 17 minutes, far beyond the bound.
    Files next = LegacyRelease(c.tag);
    next[u"Rc\\ZONINFO.BIN"] = "zone index " + c.tag + std::string(400000, 'z');
    Publish(UpdateDomain::Legacy, release, sequence, next);
    const std::string zone = FilePath(UpdateDomain::Legacy, release, u"Rc\\ZONINFO.BIN");
    const Files before = Snapshot();
    const size_t lines = Log(UpdateDomain::Legacy).size();
    host.SetTrickle(zone, 400);
    ASSERT_EQ(RunUpdater(UpdateDomain::Legacy), kExitDone);
    const std::vector<std::string> logged = LogSince(UpdateDomain::Legacy, lines);
    ASSERT_EQ(logged.size(), 2u);
    const std::string failed =
        "update failed; current version retained: Update download is too slow to finish in this start. (";
    EXPECT_EQ(logged[1].rfind(failed, 0), 0u) << logged[1];
    EXPECT_NE(logged[1].find(" B/s over the last "), std::string::npos) << logged[1];
    EXPECT_NE(logged[1].find(" bytes to come: " + zone + ")"), std::string::npos) << logged[1];
    ExpectLauncherStarted(UpdateDomain::Legacy, "failed", VersionOf(installed));
    ExpectSameFiles(Snapshot(), before);
    // The download ended once: a slow line is not tried again at once.
    const std::vector<std::string> asked_first = Requests();
    EXPECT_EQ(std::count(asked_first.begin(), asked_first.end(), zone), 1);
    const std::u16string partial = StateDirectory(UpdateDomain::Legacy) + u"\\staging\\" + Widen(release) +
                                   u"\\Rc\\ZONINFO.BIN";
    const size_t kept = test::ReadFile(partial).size();
    EXPECT_GT(kept, 0u);
    EXPECT_TRUE(test::ReadFile(partial) == next.at(u"Rc\\ZONINFO.BIN").substr(0, kept));

    // The next start, on a sound line.
    host.Reset();
    if (!c.honours_range) host.SetFault(zone, test::UpdateHost::Fault::IgnoreRange);
    ASSERT_EQ(RunUpdater(UpdateDomain::Legacy), kExitDone);
    EXPECT_EQ(LogSince(UpdateDomain::Legacy, lines + 2),
              (std::vector<std::string>{"update check started domain=legacy channel=stable" + kRunStampEnding,
                                        "update completed release=" + release + " (3 files installed)"}));
    ExpectLauncherStarted(UpdateDomain::Legacy, "success", VersionOf(next));
    bool asked = false;
    for (const auto& r : host.Log()) {
      if (r.path != zone) continue;
      asked = true;
      EXPECT_EQ(r.range, "bytes=" + std::to_string(kept) + "-");
      EXPECT_EQ(r.status, c.honours_range ? 206 : 200);
    }
    EXPECT_TRUE(asked);
    ExpectSameFiles(Snapshot(true), Expected(UpdateDomain::Legacy, next, sequence));
    installed = next;
    host.Reset();
  }
}

// ---- Failures inside the transaction ----------------------------------------

TEST_F(UpdaterEndToEnd, ADownloadThatFailsWhileStagingKeepsTheOldFilesAndTheNextRunFinishes) {
  const Files first = LegacyRelease("1");
  ASSERT_NO_FATAL_FAILURE(Install(UpdateDomain::Legacy, "r1", 1, first));
  const Files before = Snapshot();
  const size_t lines = Log(UpdateDomain::Legacy).size();

  const Files second = LegacyRelease("2");
  Publish(UpdateDomain::Legacy, "r2", 2, second);
  // The second file of the manifest never arrives; the first is staged by then.
  const std::string zone = FilePath(UpdateDomain::Legacy, "r2", u"Rc\\ZONINFO.BIN");
  host.SetFault(zone, test::UpdateHost::Fault::Status404);
  ASSERT_EQ(RunUpdater(UpdateDomain::Legacy), kExitDone);
  EXPECT_EQ(LogSince(UpdateDomain::Legacy, lines),
            (std::vector<std::string>{"update check started domain=legacy channel=stable" + kRunStampEnding,
                                      "update failed; current version retained: HTTPS response status is not 200. "
                                      "(status 404: " + zone + ") (offered release=r2 sequence=2)"}));
  ExpectLauncherStarted(UpdateDomain::Legacy, "failed", "legacy-1");
  const std::string picture = FilePath(UpdateDomain::Legacy, "r2", u"Rc\\PICINFO.BIN");
  EXPECT_EQ(Requests(), (std::vector<std::string>{EnvelopePath(UpdateDomain::Legacy), picture, zone, zone, zone}));
  ExpectSameFiles(Snapshot(), before);
  EXPECT_FALSE(test::Exists(game / u"_update\\transaction-state.txt"));

  // The next run keeps the file it had already proven.
  host.Reset();
  ASSERT_EQ(RunUpdater(UpdateDomain::Legacy), kExitDone);
  EXPECT_EQ(LogSince(UpdateDomain::Legacy, lines + 2),
            (std::vector<std::string>{"update check started domain=legacy channel=stable" + kRunStampEnding, "update completed release=r2 (3 files installed)"}));
  ExpectLauncherStarted(UpdateDomain::Legacy, "success", "legacy-2");
  EXPECT_EQ(Requests(), (std::vector<std::string>{EnvelopePath(UpdateDomain::Legacy), zone,
                                                  FilePath(UpdateDomain::Legacy, "r2", u"ZodiDizorOri.exe")}));
  ExpectSameFiles(Snapshot(true), Expected(UpdateDomain::Legacy, second, 2));
}

// Every call fails from the one right after the COMMITTED journal's rename
// (on POSIX the flush of its directory), as on a drive pulled out: the new
// files are in place and the journal says so, so the launcher hears
// "success", and the next start settles the rest.
TEST_F(UpdaterEndToEnd, FailuresRightAfterTheCommittedJournalStillReportTheNewRelease) {
  ASSERT_NO_FATAL_FAILURE(Install(UpdateDomain::Legacy, "r1", 1, LegacyRelease("1")));
  // Two updates of the same shape: the first numbers the calls of the second.
  const Files second = LegacyRelease("2"), third = LegacyRelease("3");
  Publish(UpdateDomain::Legacy, "r2", 2, second);
  {
    test::ScopedEnvironment calls("RUDU_TEST_CALL_LOG", test::Narrow(External(work / u"calls.txt")));
    ASSERT_EQ(RunUpdater(UpdateDomain::Legacy), kExitDone);
  }
  ExpectLauncherStarted(UpdateDomain::Legacy, "success", "legacy-2");
  size_t journal_moves = 0, fail_from = 0;
  for (const std::string& call : test::SplitLines(test::ReadFile(work / u"calls.txt"))) {
    if (call.find(" move ") != std::string::npos && call.find("transaction-state.txt.tmp") != std::string::npos &&
        ++journal_moves == 2) {
      fail_from = std::stoul(call) + 1;
      break;
    }
  }
  ASSERT_NE(fail_from, 0u) << "no COMMITTED journal was written";
  host.Reset();
  Publish(UpdateDomain::Legacy, "r3", 3, third);
  const size_t lines = Log(UpdateDomain::Legacy).size();
  {
    test::ScopedEnvironment from("RUDU_TEST_FAIL_FROM", std::to_string(fail_from));
    ASSERT_EQ(RunUpdater(UpdateDomain::Legacy), kExitDone);
  }
  // The log itself fails from there on: only its first line is written.
  EXPECT_EQ(LogSince(UpdateDomain::Legacy, lines),
            std::vector<std::string>{"update check started domain=legacy channel=stable" + kRunStampEnding});
  ExpectLauncherStarted(UpdateDomain::Legacy, "success", "legacy-3");
  host.Reset();
  ASSERT_EQ(RunUpdater(UpdateDomain::Legacy), kExitDone);
  ExpectLauncherStarted(UpdateDomain::Legacy, "success", "legacy-3");
  ExpectSameFiles(Snapshot(true), Expected(UpdateDomain::Legacy, third, 3));
}

// Makes the installed launcher impossible to replace while the object lives,
// so that the transaction fails at its last item, after the other files have
// been replaced: on Windows another process holds it open without delete sharing; on
// Linux it is marked immutable (which needs CAP_LINUX_IMMUTABLE).
class UnmovableFile {
 public:
  UnmovableFile(const std::u16string& path, const std::u16string& scratch) : path_(path), scratch_(scratch) {
#ifdef _WIN32
    holder_.reset(new test::BackgroundProcess(test::TestProgram(u"updater_helper"),
                                              {u"hold-file", path, scratch + u"\\held", scratch + u"\\release"}));
    held_ = test::WaitForFile(scratch + u"\\held");
    if (!held_) why_ = "the helper could not open the file";
#else
    fd_ = open(Narrow(External(path)).c_str(), O_RDONLY | O_NOFOLLOW);
    int flags = 0;
    if (fd_ >= 0 && ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      held_ = ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
    }
    if (!held_) why_ = "cannot mark a file immutable here (needs CAP_LINUX_IMMUTABLE and ext4 or similar)";
#endif
  }
  ~UnmovableFile() { Release(); }
  void Release() {
#ifdef _WIN32
    if (holder_) {
      test::WriteFile(scratch_ + u"\\release", "go");
      holder_->Wait();
      holder_.reset();
    }
#else
    if (fd_ >= 0) {
      int flags = 0;
      if (held_ && ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        ioctl(fd_, FS_IOC_SETFLAGS, &flags);
      }
      close(fd_);
      fd_ = -1;
    }
#endif
  }
  bool held() const { return held_; }
  const std::string& why() const { return why_; }

 private:
  std::u16string path_, scratch_;
  bool held_ = false;
  std::string why_;
#ifdef _WIN32
  std::unique_ptr<test::BackgroundProcess> holder_;
#else
  int fd_ = -1;
#endif
};

// What the log says after the sentence when the launcher cannot be replaced:
// the system's own error, where the player's support can tell an antivirus
// hold from a permission or a running program.
// How a failed transaction's line ends on the volume of `folder`. Natively
// the reference is stat(1)'s file system type, in the kernel's numbers;
// Windows (and Wine, which answers for the Unix folder under its drive) is
// asked through the same call the updater makes, and must name one.
std::string FileSystemEnding(const std::u16string& folder) {
#ifdef _WIN32
  std::u16string name;
  uint32_t error = 0;
  EXPECT_TRUE(platform::VolumeFileSystemName(folder, name, error)) << error;
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(test::Narrow(name).find("type 0x"), std::string::npos) << test::Narrow(name);
  return "; file system " + test::Narrow(name);
#else
  std::string type;
  EXPECT_EQ(test::RunProcess(u"/usr/bin/stat", {u"-f", u"-c", u"%t", test::External(folder)}, &type), 0);
  while (!type.empty() && (type.back() == '\n' || type.back() == '\r')) type.pop_back();
  const std::map<std::string, std::string> names = {
      {"ef53", "ext4"}, {"58465342", "xfs"}, {"9123683e", "btrfs"}, {"1021994", "tmpfs"},
      {"794c7630", "overlayfs"}, {"4d44", "FAT32"}, {"2011bab0", "exFAT"}, {"65735546", "NTFS"},
      {"6969", "a network share"}, {"ff534d42", "a network share"}, {"fe534d42", "a network share"}};
  const auto known = names.find(type);
  return "; file system " + (known != names.end() ? known->second : "type 0x" + type);
#endif
}

#ifdef _WIN32
const char kHeldLauncher[] = " (error 32 ERROR_SHARING_VIOLATION: ZodiDizorOri.exe)";
const char kRunningLauncher[] = " (error 32 ERROR_SHARING_VIOLATION: ZodiDizorOri.exe)";
#else
const char kHeldLauncher[] = " (error 1 EPERM: ZodiDizorOri.exe)";  // immutable
const char kRunningLauncher[] = " (error 26 ETXTBSY: ZodiDizorOri.exe)";
#endif

TEST_F(UpdaterEndToEnd, ACommitThatFailsAfterSomeFilesMovedRollsBackAndTheLauncherRunsWithFailed) {
  const Files first = LegacyRelease("1");
  ASSERT_NO_FATAL_FAILURE(Install(UpdateDomain::Legacy, "r1", 1, first));
  const Files before = Snapshot();
  const size_t lines = Log(UpdateDomain::Legacy).size();
  const Files second = LegacyRelease("2");
  Publish(UpdateDomain::Legacy, "r2", 2, second);
  {
    UnmovableFile launcher(Launcher(), work.path());
    if (!launcher.held()) GTEST_SKIP() << launcher.why();
    ASSERT_EQ(RunUpdater(UpdateDomain::Legacy), kExitDone);
    // Both index files had been replaced when the launcher could not be;
    // the rollback put them back.
    EXPECT_EQ(LogSince(UpdateDomain::Legacy, lines),
              (std::vector<std::string>{"update check started domain=legacy channel=stable" + kRunStampEnding,
                                        std::string("update failed; current version retained: Cannot commit staged "
                                                    "update file.") + kHeldLauncher + " (offered release=r2 sequence=2" +
                                            FileSystemEnding(game.path()) + ")"}));
    ExpectLauncherStarted(UpdateDomain::Legacy, "failed", "legacy-1");
    ExpectSameFiles(Snapshot(), before);
    EXPECT_FALSE(test::Exists(game / u"_update\\transaction-state.txt"));
    EXPECT_FALSE(test::Exists(game / u"_update\\backup"));
  }
  host.Reset();
  ASSERT_EQ(RunUpdater(UpdateDomain::Legacy), kExitDone);
  ExpectLauncherStarted(UpdateDomain::Legacy, "success", "legacy-2");
  ExpectSameFiles(Snapshot(true), Expected(UpdateDomain::Legacy, second, 2));
}

// Windows lets a running program be renamed but not replaced, and the
// launcher is never renamed away: a launcher that outlives the updater's wait
// makes the update fail, whole, and the next run installs it. (POSIX refuses
// the same, ETXTBSY on opening a running program for writing.)
TEST_F(UpdaterEndToEnd, ALauncherStillRunningIsNotReplacedAndTheNextRunUpdates) {
  const Files first = LegacyRelease("1");
  ASSERT_NO_FATAL_FAILURE(Install(UpdateDomain::Legacy, "r1", 1, first));
  const Files before = Snapshot();
  const size_t lines = Log(UpdateDomain::Legacy).size();
  const Files second = LegacyRelease("2");
  Publish(UpdateDomain::Legacy, "r2", 2, second);
  {
    test::BackgroundProcess lingering(Launcher(), {u"--linger", External(work / u"running"), External(work / u"stop")});
    ASSERT_TRUE(test::WaitForFile(work / u"running"));
    {
      test::ScopedEnvironment calls("RUDU_TEST_CALL_LOG", test::Narrow(External(work / u"calls.txt")));
      // POSIX would let a running program be replaced; Windows does not.
      test::ScopedEnvironment running("RUDU_TEST_RUNNING", test::Narrow(External(game / u"ZodiDizorOri.exe")));
      ASSERT_EQ(RunUpdater(UpdateDomain::Legacy), kExitDone);
    }
    // No second name of a running program: on Windows the rollback could
    // not delete it, and the restart would be blocked.
    for (const std::string& call : test::SplitLines(test::ReadFile(work / u"calls.txt")))
      EXPECT_FALSE(call.find(" link ") != std::string::npos && call.find("ZodiDizorOri.exe") != std::string::npos)
          << call;
    EXPECT_EQ(LogSince(UpdateDomain::Legacy, lines),
              (std::vector<std::string>{"update check started domain=legacy channel=stable" + kRunStampEnding,
                                        std::string("update failed; current version retained: Cannot commit staged "
                                                    "update file.") + kRunningLauncher + " (offered release=r2 sequence=2" +
                                            FileSystemEnding(game.path()) + ")"}));
    ExpectLauncherStarted(UpdateDomain::Legacy, "failed", "legacy-1");
    ExpectSameFiles(Snapshot(), before);
    EXPECT_FALSE(test::Exists(game / u"_update\\transaction-state.txt"));
    EXPECT_FALSE(test::Exists(game / u"_update\\backup"));
    test::WriteFile(work / u"stop", "go");
    EXPECT_EQ(lingering.Wait(), 0);
  }
  host.Reset();
  ASSERT_EQ(RunUpdater(UpdateDomain::Legacy), kExitDone);
  ExpectLauncherStarted(UpdateDomain::Legacy, "success", "legacy-2");
  ExpectSameFiles(Snapshot(true), Expected(UpdateDomain::Legacy, second, 2));
}

// ---- Recovery at start --------------------------------------------------------

TEST_F(UpdaterEndToEnd, APendingJournalLeftByACrashIsRolledBackAtTheNextStart) {
  Files first = LegacyRelease("1");
  first.erase(u"Rc\\ZONINFO.BIN");
  ASSERT_NO_FATAL_FAILURE(Install(UpdateDomain::Legacy, "r1", 1, first));
  const Files before = Snapshot(true);
  const size_t lines = Log(UpdateDomain::Legacy).size();

  // What a crash in the middle of release r2's commit leaves: the picture
  // index moved to its backup and replaced, the new zone index placed.
  test::MakeDir(game / u"_update\\backup");
  test::MakeDir(game / u"_update\\backup\\r2");
  test::MakeDir(game / u"_update\\backup\\r2\\Rc");
  test::WriteFile(game / u"_update\\backup\\r2\\Rc\\PICINFO.BIN", first.at(u"Rc\\PICINFO.BIN"));
  test::WriteFile(game / u"Rc\\PICINFO.BIN", "picture index r2");
  test::WriteFile(game / u"Rc\\ZONINFO.BIN", "zone index r2");
  test::WriteFile(game / u"_update\\transaction-state.txt",
                  "VARN1\tPENDING\t2\tr2\r\n1\tRc\\PICINFO.BIN\r\n0\tRc\\ZONINFO.BIN\r\n");

  ASSERT_EQ(RunUpdater(UpdateDomain::Legacy), kExitDone);
  EXPECT_EQ(LogSince(UpdateDomain::Legacy, lines),
            (std::vector<std::string>{"update check started domain=legacy channel=stable" + kRunStampEnding,
                                      "update recovery rolled back an interrupted update: journal PENDING, release=r2 "
                                      "sequence=2, 2 files restored.",
                                      "update completed release=r1 (already in place)"}));
  ExpectLauncherStarted(UpdateDomain::Legacy, "success", "legacy-1");
  // r1 again, whole; the host still serves r1, so nothing was fetched but its envelope.
  EXPECT_EQ(Requests(), std::vector<std::string>{EnvelopePath(UpdateDomain::Legacy)});
  ExpectSameFiles(Snapshot(true), before);
}

// A COMMITTED journal of r2, met by a V2 run: the legacy domain's journal is
// finished first and the log says so; the V2 host's older release is then
// refused, naming the release on offer.
TEST_F(UpdaterEndToEnd, ACommittedJournalLeftByACrashIsFinishedAndLogged) {
  Files first = LegacyRelease("1");
  ASSERT_NO_FATAL_FAILURE(Install(UpdateDomain::Legacy, "r1", 1, first));
  ASSERT_NO_FATAL_FAILURE(Install(UpdateDomain::V2, "v2.5", 5, V2Release("1", kBundleA)));
  test::MakeDir(game / u"_update\\backup");
  test::MakeDir(game / u"_update\\backup\\r2");
  test::MakeDir(game / u"_update\\backup\\r2\\Rc");
  test::WriteFile(game / u"_update\\backup\\r2\\Rc\\PICINFO.BIN", first.at(u"Rc\\PICINFO.BIN"));
  test::WriteFile(game / u"Rc\\PICINFO.BIN", "picture index r2");
  test::WriteFile(game / u"_update\\transaction-state.txt", "VARN1\tCOMMITTED\t2\tr2\r\n1\tRc\\PICINFO.BIN\r\n");
  const size_t lines = Log(UpdateDomain::V2).size();
  host.Reset();
  // The release tool refuses an older sequence into the tree that holds 5:
  // the host serves one from a tree of its own, as a stale upload would.
  const std::u16string older = work / u"older";
  Publish(UpdateDomain::V2, "v2.4", 4, V2Release("1", kBundleA), u"stable", older);
  host.Serve(older);
  ASSERT_EQ(RunUpdater(UpdateDomain::V2), kExitDone);
  EXPECT_EQ(LogSince(UpdateDomain::V2, lines),
            (std::vector<std::string>{
                "update check started domain=v2 channel=stable" + kRunStampEnding,
                "update recovery finished an interrupted update: journal COMMITTED, release=r2 sequence=2, 1 file "
                "installed (legacy journal: _update\\transaction-state.txt).",
                "update failed; current version retained: Signed manifest sequence is older than the installed "
                "sequence. (offered release=v2.4 sequence=4)"}));
  ExpectLauncherStarted(UpdateDomain::V2, "failed", "v2-1");
  EXPECT_FALSE(test::Exists(game / u"_update\\transaction-state.txt"));
  EXPECT_FALSE(test::Exists(game / u"_update\\backup\\r2\\Rc\\PICINFO.BIN"));
  EXPECT_EQ(test::ReadFile(game / u"_update\\highest-sequence.txt"), "2\r\n");
}

TEST_F(UpdaterEndToEnd, AJournalThatCannotBeRecoveredBlocksTheLauncher) {
  const Files first = LegacyRelease("1");
  ASSERT_NO_FATAL_FAILURE(Install(UpdateDomain::Legacy, "r1", 1, first));
  const size_t lines = Log(UpdateDomain::Legacy).size();
  // A file the journal says existed, with neither the file nor its backup.
  test::RemoveFile(game / u"Rc\\PICINFO.BIN");
  const std::string journal = "VARN1\tPENDING\t2\tr2\r\n1\tRc\\PICINFO.BIN\r\n";
  test::WriteFile(game / u"_update\\transaction-state.txt", journal);
  const Files before = Snapshot(true);

  EXPECT_EQ(RunUpdater(UpdateDomain::Legacy), kExitBlocked);
  EXPECT_EQ(LogSince(UpdateDomain::Legacy, lines),
            (std::vector<std::string>{
                "update check started domain=legacy channel=stable" + kRunStampEnding,
                "update recovery failed: Interrupted update lost both its target and backup. Not restored: "
                "Rc\\PICINFO.BIN.",
                "launcher restart blocked because update recovery is incomplete."}));
  ExpectLauncherNotStarted();
  EXPECT_TRUE(Requests().empty()) << "nothing is fetched before recovery succeeds";
  ExpectSameFiles(Snapshot(true), before);
}

// ---- The command line, the launcher process and the lock ----------------------

TEST_F(UpdaterEndToEnd, ABadCommandLineExitsWithTwoAndTouchesNothing) {
  const std::u16string root = External(game.path());
  const std::u16string launcher = External(Launcher());
  test::WriteFile(game / u"RuduVodadur.exe", "the updater");
  const std::vector<std::vector<std::u16string>> cases = {
      {},
      {u"--root", root},
      {u"--root", root, u"--launcher", launcher, u"--parent-pid", u"1", u"--bogus", u"x"},
      {u"--root", root, u"--launcher", launcher, u"--parent-pid", u"0"},
      {u"--root", root, u"--launcher", launcher, u"--parent-pid", u"1", u"--domain", u"V2"},
      {u"--root", root, u"--launcher", launcher, u"--parent-pid", u"1", u"--launch-mode", u"Bridge"},
      {u"--root", root, u"--launcher", launcher, u"--parent-pid", u"1", u"--channel", u"beta"},
      {u"--root", root, u"--launcher", External(game / u"RuduVodadur.exe"), u"--parent-pid", u"1"},
      {u"--root", root, u"--launcher", External(work / u"ZodiDizorOri.exe"), u"--parent-pid", u"1"},
      {u"--root", External(game / u"missing"), u"--launcher", External(game / u"missing\\ZodiDizorOri.exe"),
       u"--parent-pid", u"1"},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& a : args) shown += Narrow(a) + " ";
    EXPECT_EQ(test::RunProcess(test::UpdaterProgram(), args), kExitBadCommandLine) << shown;
  }
  EXPECT_FALSE(test::Exists(game / u"_update")) << "no log is written for a bad command line";
  ExpectLauncherNotStarted();
  EXPECT_TRUE(Requests().empty());
}

TEST_F(UpdaterEndToEnd, ALauncherThatCannotStartEndsWithThree) {
  Files release = LegacyRelease("1");
  release[u"ZodiDizorOri.exe"] = "not a program any more\n";
  Publish(UpdateDomain::Legacy, "r1", 1, release);
  EXPECT_EQ(RunUpdater(UpdateDomain::Legacy), kExitLauncherFailed);
  std::vector<std::string> log = Log(UpdateDomain::Legacy);
  if (!log.empty()) log.back() = Narrow(test::WithoutSystemErrors(test::Widen(log.back())));
  EXPECT_EQ(log, (std::vector<std::string>{"update check started domain=legacy channel=stable" + kRunStampEnding,
                                                                 "update completed release=r1 (3 files installed)",
                                                                 "Failed to restart the launcher executable."}));
  ExpectSameFiles(Snapshot(true), Expected(UpdateDomain::Legacy, release, 1));
}

// A virus scanner often holds a program file for a moment after it was
// written. Another program holds the launcher open for writing (POSIX: exec
// fails with ETXTBSY; Windows: without sharing, a sharing violation) from
// before the run until a moment after the run's last log line: the first
// start fails, a later one must succeed.
TEST_F(UpdaterEndToEnd, ALauncherHeldForAMomentIsStartedAllTheSame) {
  const std::u16string ready = work / u"held.txt";
  const std::u16string log = StateDirectory(UpdateDomain::Legacy) + u"\\logs\\update.log";
  test::BackgroundProcess holder(test::TestProgram(u"launcher_holder"),
                                 {External(Launcher()), External(ready), External(log), u"update check failed", u"300"});
  ASSERT_TRUE(test::WaitForFile(ready));
  EXPECT_EQ(RunUpdater(UpdateDomain::Legacy), kExitDone);
  EXPECT_EQ(holder.Wait(), 0) << "the holder never saw the run's last line";
  const std::vector<std::string> logged = Log(UpdateDomain::Legacy);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1].rfind("update check failed: ", 0), 0u) << logged[1];
  ExpectLauncherStarted(UpdateDomain::Legacy, "failed", "shipped");
}

TEST_F(UpdaterEndToEnd, TheUpdaterWaitsForARunningLauncherButNotForOneThatIsGone) {
  Publish(UpdateDomain::Legacy, "r1", 1, LegacyRelease("1"));
  const std::u16string pid_file = work / u"launcher.pid";
  test::BackgroundProcess launcher(test::TestProgram(u"updater_helper"), {u"sleep", External(pid_file), u"4000"});
  ASSERT_TRUE(test::WaitForFile(pid_file));
  const std::u16string pid = Widen(std::to_string(std::strtoul(test::ReadWrittenFile(pid_file).c_str(), nullptr, 10)));
  test::BackgroundProcess updater(test::UpdaterProgram(), CommandLine(UpdateDomain::Legacy, u"latest", pid));
  // Until the launcher has ended the updater has not begun its check.
  while (!updater.Finished()) {
    const bool started = !Log(UpdateDomain::Legacy).empty();
    const bool launcher_ended = test::Exists(pid_file + u".done");
    ASSERT_TRUE(launcher_ended || !started) << "the update check began while the launcher still ran";
    platform::SleepMilliseconds(50);
  }
  EXPECT_TRUE(test::Exists(pid_file + u".done"));
  EXPECT_EQ(updater.Wait(), kExitDone);
  EXPECT_EQ(launcher.Wait(), 0);
  ExpectLauncherStarted(UpdateDomain::Legacy, "success", "legacy-1");

  // A process id that names nothing costs no wait at all.
  host.Reset();
  const uint32_t start = platform::TickCount();
  EXPECT_EQ(RunUpdater(UpdateDomain::Legacy), kExitDone);
  EXPECT_LT(platform::TickCount() - start, 20000u) << "the updater waited for a process that does not exist";
  ExpectLauncherStarted(UpdateDomain::Legacy, "success", "legacy-1");
}

TEST_F(UpdaterEndToEnd, ALauncherThatNeverEndsHoldsTheUpdaterForThirtySecondsOnly) {
  Publish(UpdateDomain::Legacy, "r1", 1, LegacyRelease("1"));
  const std::u16string pid_file = work / u"launcher.pid";
  test::BackgroundProcess launcher(test::TestProgram(u"updater_helper"), {u"sleep", External(pid_file), u"40000"});
  ASSERT_TRUE(test::WaitForFile(pid_file));
  const std::u16string pid = Widen(std::to_string(std::strtoul(test::ReadWrittenFile(pid_file).c_str(), nullptr, 10)));
  const uint32_t start = platform::TickCount();
  EXPECT_EQ(test::RunProcess(test::UpdaterProgram(), CommandLine(UpdateDomain::Legacy, u"latest", pid)), kExitDone);
  EXPECT_GE(platform::TickCount() - start, 29000u);
  // The update ran while the launcher still did.
  EXPECT_FALSE(test::Exists(pid_file + u".done"));
  EXPECT_EQ(Log(UpdateDomain::Legacy), (std::vector<std::string>{"update check started domain=legacy channel=stable" + kRunStampEnding,
                                                                 "update completed release=r1 (3 files installed)"}));
  ExpectLauncherStarted(UpdateDomain::Legacy, "success", "legacy-1");
  EXPECT_EQ(launcher.Wait(), 0);
}

TEST_F(UpdaterEndToEnd, ASecondUpdaterForTheSameRootWaitsForTheFirstThenRuns) {
  const Files release = LegacyRelease("1");
  Publish(UpdateDomain::Legacy, "r1", 1, release);
  // The first updater's envelope arrives slowly, so the second starts while it runs.
  host.SetFault(EnvelopePath(UpdateDomain::Legacy), test::UpdateHost::Fault::Slow, 1, 3000);
  test::BackgroundProcess first(test::UpdaterProgram(), CommandLine(UpdateDomain::Legacy));
  const uint32_t start = platform::TickCount();
  while (Log(UpdateDomain::Legacy).empty() && platform::TickCount() - start < 20000) platform::SleepMilliseconds(20);
  ASSERT_EQ(Log(UpdateDomain::Legacy).size(), 1u);
#ifdef _WIN32
  // The same directory spelt in upper case, through its 8.3 alias where it
  // has one, is the same installation.
  wchar_t buf[MAX_PATH];
  const DWORD n = GetShortPathNameW(reinterpret_cast<const wchar_t*>(game.path().c_str()), buf, MAX_PATH);
  std::u16string spelling =
      n > 0 && n < MAX_PATH ? std::u16string(reinterpret_cast<const char16_t*>(buf), n) : game.path();
  for (auto& c : spelling)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  ASSERT_NE(spelling, game.path());
  std::printf("second updater's root: %s\n", Narrow(spelling).c_str());
#else
  const std::u16string spelling = game.path();  // POSIX: another case names another directory
#endif
  test::BackgroundProcess second(test::UpdaterProgram(), CommandLine(UpdateDomain::Legacy, u"latest", kNoProcess, spelling));
  EXPECT_EQ(first.Wait(), kExitDone);
  EXPECT_EQ(second.Wait(), kExitDone);
  // Never interleaved: the second began after the first had finished.
  EXPECT_EQ(Log(UpdateDomain::Legacy), (std::vector<std::string>{"update check started domain=legacy channel=stable" + kRunStampEnding,
                                                                 "update completed release=r1 (3 files installed)",
                                                                 "update check started domain=legacy channel=stable" + kRunStampEnding,
                                                                 "update completed release=r1 (already in place)"}));
  ExpectSameFiles(Snapshot(true), Expected(UpdateDomain::Legacy, release, 1));
  // The second found everything in place: one envelope each, the files once.
  const std::vector<std::string> fetched = Requests();
  EXPECT_EQ(std::count(fetched.begin(), fetched.end(), EnvelopePath(UpdateDomain::Legacy)), 2);
  EXPECT_EQ(fetched.size(), 5u);
}

TEST_F(UpdaterEndToEnd, AnUpdaterThatCannotGetTheLockFor60SecondsGivesUpQuietly) {
  Publish(UpdateDomain::Legacy, "r1", 1, LegacyRelease("1"));
  test::BackgroundProcess holder(test::TestProgram(u"updater_helper"),
                                 {u"hold-lock", External(game.path()), External(work / u"held"),
                                  External(work / u"release")});
  ASSERT_TRUE(test::WaitForFile(work / u"held"));
  const uint32_t start = platform::TickCount();
  EXPECT_EQ(RunUpdater(UpdateDomain::Legacy), kExitDone);
  EXPECT_GE(platform::TickCount() - start, 59000u);
  test::WriteFile(work / u"release", "go");
  EXPECT_EQ(holder.Wait(), 0);
  EXPECT_EQ(Log(UpdateDomain::Legacy),
            std::vector<std::string>{"update check skipped: another update is still running."});
  ExpectLauncherNotStarted();
  EXPECT_TRUE(Requests().empty());
}

}  // namespace
