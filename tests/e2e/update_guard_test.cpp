// Two players of one PC start the same game at the same moment: each updater
// has a per-session (Windows) or per-user (POSIX) lock of its own, and only
// the guard file below the game root keeps them apart. Shown with two real
// updaters in separate lock namespaces against a slow host, and with a helper
// that holds the guard as an updater of another session does.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "player.h"
#include "program_sweep.h"
#include "rudu_build_config.h"
#include "test_support.h"
#include "transaction_fixture.h"
#include "update_host_client.h"
#include "updater_main.h"

#ifndef _WIN32
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// How every run's first line ends: the updater's version and the test key's
// fingerprint (printf KEY | xxd -r -p | openssl dgst -sha256, 16 digits).
const std::string kRunStampEnding = std::string(" (updater ") + build_config::kUpdaterVersion + ", key eedf10b3d1fab8ec)";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The updater as the launcher starts it, with `launch_mode` in place of the
// usual "latest".
std::vector<std::u16string> StartWords(const std::u16string& root, UpdateDomain domain,
                                       const std::u16string& launch_mode = u"latest") {
  std::vector<std::u16string> words = test::LauncherStartsUpdater(root, domain);
  words.back() = launch_mode;
  return words;
}

// The log's messages without their time stamps.
std::vector<std::string> Messages(const std::string& log) {
  std::vector<std::string> out;
  for (std::string line : test::SplitLines(log)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line.size() > 20 ? line.substr(20) : line);
  }
  return out;
}

class UpdateGuard : public testing::TestWithParam<UpdateDomain> {
 protected:
  void SetUp() override {
    domain = GetParam();
    root = work / u"game";
    test::MakeDir(root);
    test_sweep::InstallOldRelease(work, root, domain, r, host);
    if (HasFatalFailure()) return;
    host.Reset();
    host.Serve(work / u"new");
  }

  std::u16string Log() const {
    return root + (domain == UpdateDomain::V2 ? u"\\_update\\v2" : u"\\_update") + u"\\logs\\update.log";
  }

  // The launcher started with `word`, over the whole `release`.
  void ExpectGameStarted(const char* word, test::Holds release) {
    const test::LauncherRecord launcher = test::WaitForLauncherRecord(root);
    ASSERT_TRUE(launcher.present) << "the game did not start";
    ASSERT_GE(launcher.argv.size(), 4u);
    EXPECT_EQ(launcher.argv[3], word);
    test::RemoveFile(root + u"\\launcher-record.txt");
    test::Holds holds;
    EXPECT_EQ(test::JudgeInstallation(root, r, holds), "");
    EXPECT_EQ(holds, release);
  }

#ifndef _WIN32
  // Two real updaters on the root, each with a runtime directory (so a
  // per-user lock) of its own, the second in `second_mode`: each starts its
  // launcher with "success" over the new release, the second's run begun
  // only after the first's had completed.
  void TwoSessionsTakeTurns(const std::u16string& second_mode) {
    std::vector<std::unique_ptr<test::BackgroundProcess>> runs;
    for (int i = 0; i < 2; ++i) {
      test::MakeDir(Runtime(i));
      ASSERT_EQ(chmod(test::Narrow(test::External(Runtime(i))).c_str(), 0700), 0);
      std::vector<std::u16string> words = {u"XDG_RUNTIME_DIR=" + test::External(Runtime(i)),
                                           u"RUDU_TEST_LAUNCHER_RECORD=" + Record(i),
                                           test::External(test::UpdaterProgram())};
      for (const auto& w : StartWords(root, domain, i == 0 ? u"latest" : second_mode)) words.push_back(w);
      runs.emplace_back(new test::BackgroundProcess(u"\\usr\\bin\\env", words));
    }
    for (int i = 0; i < 2; ++i) EXPECT_EQ(runs[i]->Wait(), kExitDone) << "updater " << i;
    for (int i = 0; i < 2; ++i) {
      // Each took a per-user lock of its own, in its own runtime directory.
      std::vector<platform::DirectoryEntry> entries;
      uint32_t error = 0;
      ASSERT_TRUE(platform::ListDirectory(Runtime(i), entries, error));
      EXPECT_EQ(entries.size(), 1u) << "runtime directory " << i;
      const test::LauncherRecord launcher = test::WaitForLauncherRecord(root, 20000, Record(i));
      ASSERT_TRUE(launcher.present) << "the launcher of updater " << i << " was not started";
      ASSERT_GE(launcher.argv.size(), 4u);
      EXPECT_EQ(launcher.argv[3], "success") << "updater " << i;
      test::RemoveFile(root + u"\\" + Record(i));
    }
    test::Holds holds;
    EXPECT_EQ(test::JudgeInstallation(root, r, holds), "");
    EXPECT_EQ(holds, test::Holds::New);
    // One run after the other: the second began only after the first had
    // completed, and neither failed.
    const std::string domain_word = domain == UpdateDomain::V2 ? "v2" : "legacy";
    const bool v2 = domain == UpdateDomain::V2;
    const std::vector<std::string> expected = {
        "update check started domain=" + domain_word + " channel=stable" + kRunStampEnding,
        std::string("update completed release=r-old (") + (v2 ? "9" : "2") + " files installed)",
        "update check started domain=" + domain_word + " channel=stable" + kRunStampEnding,
        std::string("update completed release=r-new (") + (v2 ? "10" : "3") + " files installed)",
        "update check started domain=" + domain_word + " channel=stable" + kRunStampEnding,
        "update completed release=r-new (already in place)"};
    EXPECT_EQ(Messages(test::ReadFile(Log())), expected);
  }
  std::u16string Runtime(int i) const { return work / (u"runtime-" + test::Widen(std::to_string(i + 1))); }
  static std::u16string Record(int i) { return u"record-" + test::Widen(std::to_string(i)) + u".txt"; }
#endif

  UpdateDomain domain = UpdateDomain::Legacy;
  test::TempDir work;
  std::u16string root;
  test::InstalledRelease r;
  test::UpdateHost host;
};

TEST_P(UpdateGuard, TwoUpdatersOfSeparateSessionsOnOneRootTakeTurns) {
#ifdef _WIN32
  GTEST_SKIP() << "a test cannot start a program in another Windows session, and under Wine every process shares "
                  "one session, whose mutex already keeps two updaters apart; the guard itself is shown by "
                  "AnUpdaterWaitsWhileAnotherSessionHoldsTheGuard";
#else
  // Every file arrives slowly, so the first updater is still inside its
  // update when the second has taken its own lock.
  host.SetFault("*", test::UpdateHost::Fault::Slow, -1, 1500);
  TwoSessionsTakeTurns(u"latest");
#endif
}

TEST_P(UpdateGuard, AnUpdaterWaitsWhileAnotherSessionHoldsTheGuard) {
  const std::u16string ready = work / u"held", release = work / u"release";
  test::BackgroundProcess holder(test::TestProgram(u"updater_helper"), {u"hold-guard", root, ready, release});
  ASSERT_TRUE(test::WaitForFile(ready));
  const test::TreeSnapshot before = test::SnapshotTree(root);
  test::BackgroundProcess updater(test::UpdaterProgram(), test::LauncherStartsUpdater(root, domain));
  // While the guard is held the updater touches nothing and asks the host
  // for nothing (two seconds of its sixty).
  platform::SleepMilliseconds(2000);
  EXPECT_FALSE(updater.Finished());
  EXPECT_EQ(host.Requests().size(), 0u);
  EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(root)), "");
  test::WriteFile(release, "go");
  EXPECT_EQ(holder.Wait(), 0);
  EXPECT_EQ(updater.Wait(), kExitDone);
  ExpectGameStarted("success", test::Holds::New);
}

// The guard is a file the updater owns: a link planted at its name is not
// followed, nothing is created through it, and the check ends as an
// unavailable lock ends; over a whole release the launcher starts with
// "failed".
TEST_P(UpdateGuard, ALinkAtTheGuardIsNotFollowed) {
  test::TempDir elsewhere;
  test::RemoveFile(root + u"\\_update\\update.lock");  // the earlier run's
  std::string why;
  if (!test::MakeFileLink(root + u"\\_update\\update.lock", elsewhere / u"victim", why)) GTEST_SKIP() << why;
  // The check does not run, and nothing is created through the link; the
  // installed release is whole, so the player still gets the game.
  const test::UpdaterStart start = test::StartUpdaterAsLauncher(root, domain);
  EXPECT_EQ(start.exit_code, kExitDone);
  ASSERT_TRUE(start.launcher.present);
  ASSERT_GE(start.launcher.argv.size(), 4u);
  EXPECT_EQ(start.launcher.argv[3], "failed");
  EXPECT_FALSE(test::Exists(elsewhere / u"victim"));
  EXPECT_TRUE(Contains(test::ReadFile(Log()), "update check failed: the update lock is unavailable."));
  EXPECT_TRUE(host.Requests().empty());
}

// The first player's download outlasts the old 60 s limit of the wait: the
// second player's updater keeps waiting while the first is at work, then runs
// its own check and starts its own launcher over the new release.
TEST_P(UpdateGuard, ASecondSessionWaitsOutADownloadLongerThanAMinute) {
#ifdef _WIN32
  GTEST_SKIP() << "a test cannot start a program in another Windows session, and under Wine every process shares "
                  "one session, whose mutex already keeps two updaters apart";
#else
  // The first request, the first updater's envelope, takes 65 s; the
  // second waits in bridge mode, behind its window.
  host.SetFault("*", test::UpdateHost::Fault::Slow, 1, 65000);
  TwoSessionsTakeTurns(u"bridge");
#endif
}

// A holder that shows no sign of an updater at work (the helper holds the
// guard and does nothing else, as a stuck program or another account might)
// keeps the game from starting only for the bound of the test build (8 s):
// then the launcher starts with "failed" over the whole old release, and
// nothing was asked of the host or changed but the log.
TEST_P(UpdateGuard, AGuardHeldByNoUpdaterAtWorkNeverKeepsTheGameFromStarting) {
  for (const std::u16string mode : {u"latest", u"bridge"}) {
    SCOPED_TRACE(test::Narrow(mode));
    const std::u16string ready = work / (u"held-" + mode), release = work / (u"release-" + mode);
    test::BackgroundProcess holder(test::TestProgram(u"updater_helper"), {u"hold-guard", root, ready, release});
    ASSERT_TRUE(test::WaitForFile(ready));
    const std::string log_before = test::ReadFile(Log());
    test::TreeSnapshot before = test::SnapshotTree(root);
    EXPECT_EQ(test::RunProcess(test::UpdaterProgram(), StartWords(root, domain, mode)), kExitDone);
    ExpectGameStarted("failed", test::Holds::Old);
    EXPECT_TRUE(host.Requests().empty());
    const std::vector<std::string> added = Messages(test::ReadFile(Log()).substr(log_before.size()));
    ASSERT_EQ(added.size(), 1u);
    EXPECT_TRUE(Contains(added[0], "update check skipped: the guard _update\\update.lock was held for ")) << added[0];
    EXPECT_TRUE(Contains(added[0], " s, by no updater at work: no progress for the last ")) << added[0];
    before.erase(Log().substr(root.size() + 1));
    test::TreeSnapshot after = test::SnapshotTree(root);
    after.erase(Log().substr(root.size() + 1));
    EXPECT_EQ(test::DiffTrees(before, after), "");
    test::WriteFile(release, "go");
    EXPECT_EQ(holder.Wait(), 0);
  }
}

// The guard refused by the system (a full disk, a drive gone) while the other
// domain's transaction lies unfinished over mixed files, or this domain's:
// the game must not start over half-installed files.
TEST_P(UpdateGuard, ARefusedGuardNeverStartsTheGameOverAnUnfinishedTransaction) {
  // A legacy transaction cut off between its two moves: the picture index
  // still old, the zone index already new. For a V2 run it is the other
  // domain's, for a legacy run its own.
  if (!test::Exists(root + u"\\Rc")) test::MakeDir(root + u"\\Rc");
  test::WriteFile(root + u"\\Rc\\PICINFO.BIN", "picture index old");
  test::WriteFile(root + u"\\Rc\\ZONINFO.BIN", "zone index new");
  const std::string journal = "VARN1\tPENDING\t6\tr-mixed\r\n1\tRc\\PICINFO.BIN\r\n0\tRc\\ZONINFO.BIN\r\n";
  test::WriteFile(root + u"\\_update\\transaction-state.txt", journal);
  const test::TreeSnapshot before = test::SnapshotTree(root);
  const std::u16string calls = work / u"calls.txt";
  // The guard's open is the run's first mutating call.
  const test::UpdaterStart start = test::StartUpdaterAsLauncher(root, domain, 0, calls, 1);
  ASSERT_TRUE(Contains(test::SplitLines(test::ReadFile(calls)).at(0), "lock")) << test::ReadFile(calls);
  EXPECT_EQ(start.exit_code, kExitBlocked);
  EXPECT_FALSE(start.launcher.present) << "the game was started over half-installed files";
  const std::string log = test::ReadFile(Log());
  EXPECT_TRUE(Contains(log, "update check failed: the update lock is unavailable. The guard across sessions cannot be "
                            "taken. (error 31 ERROR_GEN_FAILURE: _update\\update.lock)"))
      << log;
  EXPECT_TRUE(Contains(log, "launcher restart blocked because update recovery is incomplete.")) << log;
  EXPECT_EQ(test::ReadFile(root + u"\\_update\\transaction-state.txt"), journal);
  EXPECT_TRUE(host.Requests().empty());
}

#ifndef _WIN32
// Only an account that may write the game folder can take the guard: a
// reader's `flock` does not keep the player's updater out. A reader may still
// hold a read lock (the system allows it to anyone who can open the file),
// which the bound ends. Run as the account "rudu-player", which can only read
// the game's files, when the suite runs as root; else as this account.
TEST_P(UpdateGuard, AGuardHeldByAnAccountThatCannotWriteNeverBlocksThePlayer) {
  const passwd* player = geteuid() == 0 ? getpwnam("rudu-player") : nullptr;
  const std::u16string signals = work / u"signals";
  test::MakeDir(signals);
  for (const std::u16string& dir : {work.path(), root, root + u"\\_update", signals})
    ASSERT_EQ(chmod(test::Narrow(test::External(dir)).c_str(), dir == signals ? 0777 : 0755), 0);
  const char* kHolder =
      "import fcntl, os, sys, time\n"
      "path, kind, ready, release = sys.argv[1:]\n"
      "try:\n"
      "    open(path, 'r+b').close()\n"
      "    who = 'writer'\n"
      "except PermissionError:\n"
      "    who = 'reader'\n"
      "f = open(path, 'rb')\n"
      "if kind == 'flock':\n"
      "    fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
      "else:\n"
      "    fcntl.lockf(f, fcntl.LOCK_SH | fcntl.LOCK_NB)\n"
      "open(ready + '.tmp', 'w').write(who + '\\n')\n"
      "os.rename(ready + '.tmp', ready)\n"
      "while not os.path.exists(release):\n"
      "    time.sleep(0.05)\n";
  struct Case {
    const char* kind;
    const char* result;  // the launcher's word
    test::Holds holds;
  };
  // The read lock comes last: the flock case updates the game.
  for (const Case& c : {Case{"flock", "success", test::Holds::New}, Case{"read-lock", "failed", test::Holds::New}}) {
    SCOPED_TRACE(c.kind);
    const std::u16string ready = signals + u"\\" + test::Widen(c.kind), release = ready + u"-go";
    std::vector<std::u16string> words;
    if (player)
      words = {u"--reuid=rudu-player", u"--regid=rudu-player", u"--clear-groups", u"--reset-env"};
    words.insert(words.end(), {u"/usr/bin/python3", u"-c", test::Widen(kHolder),
                               test::External(root + u"\\_update\\update.lock"), test::Widen(c.kind),
                               test::External(ready), test::External(release)});
    test::BackgroundProcess holder(player ? u"\\usr\\bin\\setpriv" : u"\\usr\\bin\\python3",
                                   player ? words : std::vector<std::u16string>(words.begin() + 1, words.end()));
    const std::string who = test::ReadWrittenFile(ready, 20000);
    ASSERT_FALSE(who.empty()) << "the holder did not take its lock";
    if (player) {
      EXPECT_EQ(who, "reader\n");
    }
    const test::UpdaterStart start = test::StartUpdaterAsLauncher(root, domain);
    EXPECT_EQ(start.exit_code, kExitDone);
    ASSERT_TRUE(start.launcher.present) << "the game did not start";
    ASSERT_GE(start.launcher.argv.size(), 4u);
    EXPECT_EQ(start.launcher.argv[3], c.result);
    test::Holds holds;
    EXPECT_EQ(test::JudgeInstallation(root, r, holds), "");
    EXPECT_EQ(holds, c.holds);
    test::WriteFile(release, "go");
    EXPECT_EQ(holder.Wait(), 0);
  }
  if (!player) GTEST_SKIP() << "held by this same account: the account rudu-player needs root to use";
}
#endif

// While the updater waits for the guard, a link swapped in for "_update",
// planted at the guard's name, or put in place of the game root itself
// carries nothing out of the game root: the path is proven before every try.
// For the root, the proof alone stands in the way: the folder the link leads
// to has an "_update" of its own, a plain directory that the directory check
// accepts, and the guard's open refuses only a link at its own name. The wait
// ends as an unavailable guard ends, and the game starts with "failed" over
// the whole old release.
TEST_P(UpdateGuard, LinksSwappedInDuringTheWaitCreateNothingOutsideTheRoot) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows refuses to move a directory with a file open in it, or to delete a file held without "
                  "sharing, so no link can be swapped in while the guard is held (and Wine shows a Unix link "
                  "as a plain file or directory)";
#endif
  enum class Swap { UpdateDirectory, GuardName, Root };
  const std::u16string update = root + u"\\_update", aside = root + u"\\_update-aside";
  const std::u16string root_aside = root + u"-aside";
  for (const Swap swap : {Swap::UpdateDirectory, Swap::GuardName, Swap::Root}) {
    SCOPED_TRACE(swap == Swap::UpdateDirectory ? "_update swapped for a link"
                 : swap == Swap::GuardName     ? "a link at the guard's name"
                                               : "the game root swapped for a link");
    test::TempDir elsewhere;
    if (swap == Swap::Root) test::MakeDir(elsewhere / u"_update");
    const std::u16string ready = work / u"held", release = work / u"release";
    test::RemoveFile(ready);
    test::RemoveFile(release);
    test::BackgroundProcess holder(test::TestProgram(u"updater_helper"), {u"hold-guard", root, ready, release});
    ASSERT_TRUE(test::WaitForFile(ready));
    test::BackgroundProcess updater(test::UpdaterProgram(), test::LauncherStartsUpdater(root, domain));
    platform::SleepMilliseconds(1500);
    ASSERT_FALSE(updater.Finished()) << "the updater did not wait for the guard";
    std::string why;
    uint32_t error = 0;
    bool linked = false;
    const auto rename = [](const std::u16string& from, const std::u16string& to) {
      return std::rename(test::Narrow(test::External(from)).c_str(), test::Narrow(test::External(to)).c_str());
    };
    if (swap == Swap::UpdateDirectory) {
      // The holder keeps its guard open in the directory moved aside.
      ASSERT_EQ(rename(update, aside), 0);
      linked = test::MakeDirectoryLink(update, elsewhere.path(), why);
    } else if (swap == Swap::GuardName) {
      test::RemoveFile(update + u"\\update.lock");
      linked = test::MakeFileLink(update + u"\\update.lock", elsewhere / u"victim", why);
    } else {
      ASSERT_EQ(rename(root, root_aside), 0);
      linked = test::MakeDirectoryLink(root, elsewhere.path(), why);
    }
    if (!linked) {
      if (swap == Swap::Root) {
        ASSERT_EQ(rename(root_aside, root), 0);
      }
      test::WriteFile(release, "go");
      holder.Wait();
      updater.Wait();
      GTEST_SKIP() << why;
    }
    const int exit_code = updater.Wait();
    // Through the swapped root the launcher is not there to be started.
    EXPECT_EQ(exit_code, swap == Swap::Root ? kExitLauncherFailed : kExitDone);
    if (swap == Swap::Root) {
      test::RemoveFile(root);
      ASSERT_EQ(rename(root_aside, root), 0);
    } else {
      test::RemoveFile(swap == Swap::UpdateDirectory ? update : update + u"\\update.lock");
    }
    if (swap == Swap::UpdateDirectory) {
      ASSERT_EQ(rename(aside, update), 0);
    }
    std::vector<platform::DirectoryEntry> outside;
    const std::u16string watched = swap == Swap::Root ? elsewhere / u"_update" : elsewhere.path();
    ASSERT_TRUE(platform::ListDirectory(watched, outside, error));
    EXPECT_TRUE(outside.empty()) << "created outside the root: " << test::Narrow(outside[0].name);
    if (swap != Swap::Root) ExpectGameStarted("failed", test::Holds::Old);
    EXPECT_TRUE(host.Requests().empty());
    test::WriteFile(release, "go");
    EXPECT_EQ(holder.Wait(), 0);
  }
}

// An updater whose work has stopped inside its update (its thread held before
// the journal's first write; the process, and with it the guard's heartbeat
// thread, alive) keeps another start from the game only for the quiet bound
// of the test build (8 s): the other start gives the launcher "failed" over
// the whole old release and logs why. Released, the hung one goes on and
// installs the new release. One domain: the guard is the same for both.
class HungHolder : public UpdateGuard {
 protected:
  // `other_session`: the second start has a lock namespace of its own (POSIX:
  // a runtime directory of its own), so only the guard keeps it out; else it
  // meets the session's lock that the hung updater holds.
  void SecondStartGivesUpOnAHungUpdater(bool other_session) {
    const std::u16string hung = work / u"hung";
    std::unique_ptr<test::BackgroundProcess> holder;
    {
      // Until it has hung: the process is started on a thread of its own.
      test::ScopedEnvironment before("RUDU_TEST_HANG_BEFORE", "transaction-state");
      test::ScopedEnvironment file("RUDU_TEST_HANG_FILE", test::Narrow(test::External(hung)));
      test::ScopedEnvironment record("RUDU_TEST_LAUNCHER_RECORD", "record-holder.txt");
      holder.reset(new test::BackgroundProcess(test::UpdaterProgram(), test::LauncherStartsUpdater(root, domain)));
      ASSERT_TRUE(test::WaitForFile(hung, 60000)) << "the first updater did not reach its transaction";
    }
    const std::string log_before = test::ReadFile(Log());
    const size_t requests_before = host.Requests().size();
    std::vector<std::u16string> words;
    std::u16string program = test::UpdaterProgram();
#ifndef _WIN32
    if (other_session) {
      const std::u16string runtime = work / u"runtime-other";
      test::MakeDir(runtime);
      ASSERT_EQ(chmod(test::Narrow(test::External(runtime)).c_str(), 0700), 0);
      words = {u"XDG_RUNTIME_DIR=" + test::External(runtime), test::External(program)};
      program = u"\\usr\\bin\\env";
    }
#endif
    for (const auto& w : test::LauncherStartsUpdater(root, domain)) words.push_back(w);
    test::BackgroundProcess second(program, words);
    // A bound for the test, not a speed: the session's lock alone would
    // keep it 60 s and then start nothing, the guard for ever.
    const uint32_t start = platform::TickCount();
    while (!second.Finished() && platform::TickCount() - start < kUpdateLockWaitMs - 5000)
      platform::SleepMilliseconds(100);
    const bool ended = second.Finished();
    if (ended) {
      EXPECT_EQ(second.Wait(), kExitDone);
      ExpectGameStarted("failed", test::Holds::Old);
      const std::vector<std::string> added = Messages(test::ReadFile(Log()).substr(log_before.size()));
      ASSERT_EQ(added.size(), 1u);
      EXPECT_TRUE(Contains(added[0], "update check skipped: ")) << added[0];
      EXPECT_TRUE(Contains(added[0], " s, by no updater at work: ")) << added[0];
      EXPECT_TRUE(Contains(added[0], "no progress for the last ")) << added[0];
      EXPECT_EQ(host.Requests().size(), requests_before);
    }
    test::WriteFile(hung + u".go", "go");
    EXPECT_EQ(holder->Wait(), kExitDone);
    if (!ended) second.Wait();
    ASSERT_TRUE(ended) << "the second start still waited behind the hung updater after "
                       << (kUpdateLockWaitMs - 5000) / 1000 << " s";
    // The hung one, released, finishes what it began.
    const test::LauncherRecord launcher = test::WaitForLauncherRecord(root, 20000, u"record-holder.txt");
    ASSERT_TRUE(launcher.present);
    ASSERT_GE(launcher.argv.size(), 4u);
    EXPECT_EQ(launcher.argv[3], "success");
    test::RemoveFile(root + u"\\record-holder.txt");
    test::Holds holds;
    EXPECT_EQ(test::JudgeInstallation(root, r, holds), "");
    EXPECT_EQ(holds, test::Holds::New);
  }
};

TEST_P(HungHolder, AnUpdaterOfAnotherSessionStartsTheGameWithinTheQuietBound) {
#ifdef _WIN32
  GTEST_SKIP() << "a test cannot start a program in another Windows session, and under Wine every process shares "
                  "one session; the same hung updater met through the session's lock is shown by "
                  "ASecondStartOfTheSameSessionStartsTheGameWithinTheQuietBound";
#else
  SecondStartGivesUpOnAHungUpdater(true);
#endif
}

TEST_P(HungHolder, ASecondStartOfTheSameSessionStartsTheGameWithinTheQuietBound) {
  SecondStartGivesUpOnAHungUpdater(false);
}

INSTANTIATE_TEST_SUITE_P(Legacy, HungHolder, testing::Values(UpdateDomain::Legacy),
                         [](const testing::TestParamInfo<UpdateDomain>&) { return std::string("Legacy"); });

INSTANTIATE_TEST_SUITE_P(Domains, UpdateGuard, testing::Values(UpdateDomain::Legacy, UpdateDomain::V2),
                         [](const testing::TestParamInfo<UpdateDomain>& info) {
                           return std::string(info.param == UpdateDomain::V2 ? "V2" : "Legacy");
                         });

}  // namespace
