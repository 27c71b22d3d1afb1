// rudu-release doctor over game folders that real updater runs left: each
// state made by the updater itself (started as the launcher starts it,
// against the local UpdateHost, ended at a crash point of the test build),
// the doctor's JSON read back with python3's json module (offline where the
// host's envelopes tell nothing the test needs), and what it says
// the next start does held against what the next start then does. The
// folder must be the same after the doctor, byte for byte and time for time.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "player.h"
#include "test_support.h"
#include "transaction_fixture.h"
#include "update_host_client.h"
#include "updater_run.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

using test::External;
using test::Narrow;
using test::Widen;

#ifdef _WIN32
const std::u16string kExe = u".exe";
#else
const std::u16string kExe = u"";
#endif

// Flattens a JSON document into "a.b.0.c=value" lines ("list#=count" for
// each array), read with python3's own json module, and writes them whole
// under the name given: Wine does not wait for a Unix program, so the test
// waits for its file.
const char kFlatten[] =
    "import json, os, sys\n"
    "out = []\n"
    "def walk(p, v):\n"
    "    if isinstance(v, dict):\n"
    "        for k, x in v.items(): walk(p + [k], x)\n"
    "    elif isinstance(v, list):\n"
    "        out.append('.'.join(p) + '#=' + str(len(v)))\n"
    "        for i, x in enumerate(v): walk(p + [str(i)], x)\n"
    "    else:\n"
    "        out.append('.'.join(p) + '=' + (v.replace('\\n', ' ') if isinstance(v, str) else json.dumps(v)))\n"
    "walk([], json.load(open(sys.argv[1], encoding='utf-8')))\n"
    "with open(sys.argv[2] + '.tmp', 'wb') as f: f.write(('\\n'.join(out) + '\\n').encode('utf-8'))\n"
    "os.replace(sys.argv[2] + '.tmp', sys.argv[2])\n";

struct Report {
  int code = -1;
  std::string out, err;
  std::map<std::string, std::string> json;  // flattened
  std::string Get(const std::string& key) const {
    const auto it = json.find(key);
    return it == json.end() ? "<missing " + key + ">" : it->second;
  }
  size_t Count(const std::string& list) const {
    const auto it = json.find(list + "#");
    return it == json.end() ? 0 : std::stoul(it->second);
  }
  // The index of the domain's entry in "domains".
  std::string Domain(UpdateDomain domain, const std::string& field) const {
    for (size_t i = 0; i < Count("domains"); ++i)
      if (Get("domains." + std::to_string(i) + ".domain") == (domain == UpdateDomain::V2 ? "v2" : "legacy"))
        return Get("domains." + std::to_string(i) + "." + field);
    return "<no domain>";
  }
  // The leftover of `kind` whose path ends with `tail`, "" when none.
  std::string Leftover(const std::string& kind, const std::string& tail) const {
    for (size_t i = 0; i < Count("leftovers"); ++i) {
      const std::string at = "leftovers." + std::to_string(i) + ".";
      const std::string path = Get(at + "path");
      if (Get(at + "kind") == kind && path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0)
        return Get(at + "next_start");
    }
    return "";
  }
};

// The word the updater started the launcher with ("success", "failed"), ""
// when it did not start it.
std::string Word(const test::UpdaterStart& start) {
  return start.launcher.present && start.launcher.argv.size() > 3 ? start.launcher.argv[3] : "";
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Everything below a folder as another program sees it: names, kinds,
// sizes, last-write times and contents; links are listed, never entered.
std::map<std::u16string, std::string> Listing(const std::u16string& root, const std::u16string& relative = u"") {
  std::map<std::u16string, std::string> all;
  std::vector<platform::DirectoryEntry> entries;
  uint32_t error = 0;
  const std::u16string dir = relative.empty() ? root : root + u"\\" + relative;
  if (!platform::ListDirectory(dir, entries, error)) return all;
  for (const auto& e : entries) {
    const std::u16string rel = relative.empty() ? e.name : relative + u"\\" + e.name;
    const std::u16string path = root + u"\\" + rel;
    uint64_t stamp = 0;
    platform::ReadWriteStamp(path, stamp, error);
    std::string what = "attributes " + std::to_string(e.attributes) + " time " + std::to_string(stamp);
    if ((e.attributes & platform::kAttrReparsePoint) != 0) {
      all[rel] = what;
      continue;
    }
    if ((e.attributes & platform::kAttrDirectory) != 0) {
      all[rel] = what;
      for (auto& inner : Listing(root, rel)) all.insert(inner);
      continue;
    }
    const std::string content = test::ReadFile(path);
    all[rel] = what + " size " + std::to_string(content.size()) + " content " + content;
  }
  return all;
}

class ReleaseDoctor : public ::testing::Test {
 protected:
  void SetUp() override {
    test::MakeDir(Tree());
    host.Serve(Tree());
    root = game.path();
    Install(root);
  }

  // A game as shipped: the launcher and, beside it, the updater.
  static void Install(const std::u16string& folder) {
    test::WriteProgram(folder + u"\\ZodiDizorOri.exe", test::FakeLauncherBytes("shipped"));
    test::WriteProgram(folder + u"\\RuduVodadur" + kExe, test::ReadFile(test::UpdaterProgram()));
  }

  std::u16string Tree() const { return work / u"tree"; }
  std::u16string State(UpdateDomain domain) const {
    return domain == UpdateDomain::V2 ? root + u"\\_update\\v2" : root + u"\\_update";
  }

  void Publish(UpdateDomain domain, const std::string& id, uint64_t sequence, const std::string& tag = "new") {
    test::PublishRelease(work.path(), Tree(), domain, id, sequence, test::GameRelease(domain, tag));
  }

  // The doctor on `folder` (the game root unless named), its JSON read back
  // with python3; the folder is proven unchanged by it.
  Report Doctor(const std::vector<std::u16string>& options = {}, std::u16string folder = u"") {
    if (folder.empty()) folder = root;
    const auto before = Listing(folder);
    Report r;
    std::vector<std::u16string> args = {u"doctor", u"--json"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(External(folder));
    r.code = test::RunProcess(test::ExecutableDirectory() + u"\\..\\rudu-release" + kExe, args, &r.out, &r.err);
    EXPECT_TRUE(Listing(folder) == before) << "the doctor changed the folder";
    if (r.code != 0) return r;
    // Under Wine python3 is a Unix program: it is handed files on the Unix
    // root drive by their Unix names.
    const std::u16string n = Widen(std::to_string(scratch_files.size()));
    std::u16string file = work / (u"doctor-" + n + u".json"), named = External(file);
    std::u16string flat_file = work / (u"flat-" + n + u".txt"), flat_named = External(flat_file);
    if (test::RunningUnderWine()) {
      const std::u16string leaf = work.path().substr(work.path().rfind(u'\\') + 1) + u"-doctor-" + n;
      file = u"Z:\\tmp\\" + leaf + u".json";
      named = u"/tmp/" + leaf + u".json";
      flat_file = u"Z:\\tmp\\" + leaf + u".txt";
      flat_named = u"/tmp/" + leaf + u".txt";
      scratch_files.insert(scratch_files.end(), {file, flat_file});
    }
    scratch_files.push_back(file);
    test::WriteFile(file, r.out);
    std::vector<std::u16string> python = Python();
    python.insert(python.end(), {u"-c", Widen(kFlatten), named, flat_named});
    std::string err;
    test::RunProcess(python[0], std::vector<std::u16string>(python.begin() + 1, python.end()), nullptr, &err);
    const std::string flat = test::ReadWrittenFile(flat_file, 20000);
    EXPECT_FALSE(flat.empty()) << "not one JSON document: " << err << "\n" << r.out;
    for (const std::string& line : test::SplitLines(flat)) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos) r.json[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return r;
  }

  // python3 and the words before its own arguments.
  static std::vector<std::u16string> Python() {
#ifdef _WIN32
    if (test::RunningUnderWine()) return {u"Z:\\usr\\bin\\python3"};
    // The py launcher of python.org's installer, as the Windows kit finds it.
    wchar_t found[MAX_PATH];
    if (SearchPathW(nullptr, L"py.exe", nullptr, MAX_PATH, found, nullptr) != 0)
      return {std::u16string(reinterpret_cast<const char16_t*>(found)), u"-3"};
    if (SearchPathW(nullptr, L"python.exe", nullptr, MAX_PATH, found, nullptr) != 0)
      return {std::u16string(reinterpret_cast<const char16_t*>(found))};
    return {u"python.exe"};
#else
    return {u"\\usr\\bin\\python3"};
#endif
  }

  test::UpdaterStart Start(UpdateDomain domain, size_t crash_at = 0, const std::u16string& call_log = u"") {
    return test::StartUpdaterAsLauncher(root, domain, crash_at, call_log);
  }

  std::vector<std::string> Log(UpdateDomain domain) const {
    std::vector<std::string> lines;
    for (const std::string& line : test::SplitLines(test::ReadFile(State(domain) + u"\\logs\\update.log")))
      lines.push_back(line.size() > 20 ? line.substr(20, line.size() - 21) : line);  // no stamp, no CR
    return lines;
  }
  std::string LastLog(UpdateDomain domain) const {
    const auto lines = Log(domain);
    return lines.empty() ? "" : lines.back();
  }

  void TearDown() override {
    for (const std::u16string& file : scratch_files) test::RemoveFile(file);
  }

  test::TempDir work, game;
  std::u16string root;
  std::vector<std::u16string> scratch_files;  // the JSON handed to python3, and what it wrote
  test::UpdateHost host;
};

class ReleaseDoctorDomain : public ReleaseDoctor, public ::testing::WithParamInterface<UpdateDomain> {};

std::string DomainName(const ::testing::TestParamInfo<UpdateDomain>& info) {
  return info.param == UpdateDomain::V2 ? "V2" : "Legacy";
}

TEST_P(ReleaseDoctorDomain, AWholeReleaseNeedsNothing) {
  const UpdateDomain domain = GetParam();
  Publish(domain, "r1", 1);
  ASSERT_EQ(Word(Start(domain)), "success");

  const Report r = Doctor();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.Domain(domain, "journal"), "none");
  EXPECT_EQ(r.Domain(domain, "whole"), "true");
  EXPECT_EQ(r.Domain(domain, "next_start"), "update");
  EXPECT_EQ(r.Domain(domain, "installed_release"), "r1");
  EXPECT_EQ(r.Domain(domain, "sequence"), "1");
  EXPECT_EQ(r.Domain(domain, "files_checked"), "true") << r.Domain(domain, "files_unchecked");
  const size_t files = domain == UpdateDomain::V2 ? 9 : 3;
  EXPECT_EQ(r.Domain(domain, "files#"), std::to_string(files));
  for (size_t i = 0; i < files; ++i) EXPECT_EQ(r.Domain(domain, "files." + std::to_string(i) + ".matches"), "true");
  EXPECT_EQ(r.Count("leftovers"), 0u) << r.out;
  EXPECT_TRUE(Contains(r.Get("verdict"), "release r1 is installed and whole. Nothing to do.")) << r.Get("verdict");

  // The next start has nothing to do either.
  ASSERT_EQ(Word(Start(domain)), "success");
  EXPECT_EQ(LastLog(domain), "update completed release=r1 (already in place)");
}

INSTANTIATE_TEST_SUITE_P(Domains, ReleaseDoctorDomain, ::testing::Values(UpdateDomain::Legacy, UpdateDomain::V2),
                         DomainName);

// A crash after the PENDING journal and one after the COMMITTED journal: the
// doctor's next start against the updater's own recovery line.
TEST_F(ReleaseDoctor, InterruptedAndQuarantinedUpdatesAreToldAsTheNextStartMeetsThem) {
  const UpdateDomain domain = UpdateDomain::Legacy;
  // Copies of one game with release r1 installed: one counts the calls of
  // the update to r2, the others are ended at a call of it, or have a staged
  // file quarantined before its move.
  const std::u16string scratch = work / u"scratch", pending = work / u"pending", committed = work / u"committed",
                       quarantined = work / u"quarantined";
  Publish(domain, "r1", 1, "old");
  for (const std::u16string& folder : {scratch, pending, committed, quarantined}) {
    test::MakeDir(folder);
    Install(folder);
    ASSERT_EQ(Word(test::StartUpdaterAsLauncher(folder, domain)), "success");
  }
  Publish(domain, "r2", 2);
  test::StartUpdaterAsLauncher(scratch, domain, 0, work / u"calls.txt");
  const std::vector<std::string> calls = test::SplitLines(test::ReadFile(work / u"calls.txt"));
  size_t pending_move = 0, first_item_move = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (!Contains(calls[i], " move ")) continue;
    if (Contains(calls[i], "transaction-state.txt.tmp")) {
      if (pending_move == 0) pending_move = i + 1;
    } else if (pending_move != 0 && first_item_move == 0) {
      first_item_move = i + 1;
    }
  }
  ASSERT_NE(first_item_move, 0u) << "no move of a file after the PENDING journal";
  ASSERT_LE(test::CommitFrom(calls), calls.size());

  struct Case {
    std::u16string folder;
    const char* journal;
    size_t crash_at;  // the process ends before this call
    const char* whole;  // one file moved of a PENDING journal: half old, half new
    const char* next_start;
    const char* recovery;  // the next start's line after "update check started"
  };
  for (const Case& c : {Case{pending, "PENDING", first_item_move + 1, "false", "rollback",
                             "update recovery rolled back an interrupted update: journal PENDING, release=r2 sequence=2"},
                        Case{committed, "COMMITTED", test::CommitFrom(calls), "true", "finish",
                             "update recovery finished an interrupted update: journal COMMITTED, release=r2 sequence=2"}}) {
    SCOPED_TRACE(c.journal);
    root = c.folder;
    Start(domain, c.crash_at);
    ASSERT_TRUE(test::Exists(State(domain) + u"\\transaction-state.txt"));
    const Report r = Doctor({u"--offline"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.Domain(domain, "journal"), c.journal);
    EXPECT_EQ(r.Domain(domain, "journal_release"), "r2");
    EXPECT_EQ(r.Domain(domain, "whole"), c.whole);
    EXPECT_EQ(r.Domain(domain, "next_start"), c.next_start);
    EXPECT_TRUE(Contains(r.Get("verdict"), "release r2")) << r.Get("verdict");
    // A backup of the journal's transaction is never to be deleted.
    for (size_t i = 0; i < r.Count("leftovers"); ++i) {
      if (r.Get("leftovers." + std::to_string(i) + ".kind") == "backup") {
        EXPECT_TRUE(Contains(r.Get("leftovers." + std::to_string(i) + ".next_start"), "never delete it"));
      }
    }

    const size_t before = Log(domain).size();
    ASSERT_EQ(Word(Start(domain)), "success");
    const auto lines = Log(domain);
    ASSERT_GT(lines.size(), before + 1);
    EXPECT_TRUE(Contains(lines[before + 1], c.recovery)) << lines[before + 1];
    EXPECT_TRUE(Contains(lines.back(), "update completed release=r2")) << lines.back();
  }

  // An antivirus program takes the first staged file the commit moves.
  root = quarantined;
  {
    test::ScopedEnvironment quarantine("RUDU_TEST_QUARANTINE", "1");
    test::ScopedEnvironment code("RUDU_TEST_FAIL_CODE", "225");
    ASSERT_EQ(Word(test::StartUpdaterAsLauncher(root, domain, 0, u"", first_item_move)), "failed");
  }
  const Report r = Doctor({u"--offline"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(r.Count("antivirus"), 1u) << r.out;
  EXPECT_TRUE(Contains(r.Get("antivirus.0"), "An antivirus program refused or removed _update\\staging\\r2\\"))
      << r.Get("antivirus.0");
  EXPECT_TRUE(Contains(r.Get("verdict"), "Likely cause: an antivirus program")) << r.Get("verdict");
  EXPECT_EQ(r.Domain(domain, "next_start"), "update");
  ASSERT_EQ(Word(Start(domain)), "success");
  EXPECT_TRUE(Contains(LastLog(domain), "update completed release=r2")) << LastLog(domain);
}

// A journal over a file that has neither its new nor its backup copy: the
// doctor says the game will not start, and the next start does not start it.
TEST_F(ReleaseDoctor, AJournalRecoveryCannotClearKeepsTheGameFromStarting) {
  Publish(UpdateDomain::Legacy, "r1", 1);
  ASSERT_EQ(Word(Start(UpdateDomain::Legacy)), "success");
  test::RemoveFile(root + u"\\Rc\\PICINFO.BIN");
  test::WriteFile(State(UpdateDomain::Legacy) + u"\\transaction-state.txt",
                  "VARN1\tPENDING\t2\tr2\r\n1\tRc\\PICINFO.BIN\r\n");

  const Report r = Doctor({u"--offline"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.Domain(UpdateDomain::Legacy, "journal"), "PENDING");
  EXPECT_EQ(r.Domain(UpdateDomain::Legacy, "whole"), "false");
  EXPECT_EQ(r.Domain(UpdateDomain::Legacy, "next_start"), "blocked");
  EXPECT_EQ(r.Get("verdict").rfind("The game does not start", 0), 0u) << r.Get("verdict");
  EXPECT_TRUE(Contains(r.Get("verdict"), "Rc\\PICINFO.BIN")) << r.Get("verdict");

  const test::UpdaterStart start = Start(UpdateDomain::Legacy);
  EXPECT_EQ(start.exit_code, 4);
  EXPECT_FALSE(start.launcher.present);
  EXPECT_EQ(LastLog(UpdateDomain::Legacy), "launcher restart blocked because update recovery is incomplete.");
}

// A root too long for the backup names of the release on offer: the updater
// refuses the release, the doctor names the limit.
TEST_F(ReleaseDoctor, ARootTooLongForTheReleaseIsNamed) {
  const UpdateDomain domain = UpdateDomain::Legacy;
  // The longest legacy root for a release id of 2 characters is 220 units.
  std::u16string deep = work.path();
  while (deep.size() < 224) {
    deep += u"\\" + std::u16string(std::min<size_t>(40, 225 - deep.size() - 1), u'd');
    test::MakeDir(deep);
  }
  ASSERT_GT(deep.size(), 220u);
  ASSERT_LT(deep.size(), 243u);
  root = deep;
  Install(root);
  Publish(domain, "r1", 1);
  ASSERT_EQ(Word(Start(domain)), "failed");
  EXPECT_TRUE(Contains(LastLog(domain), "Update target path is too long.")) << LastLog(domain);

  const Report r = Doctor();
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(r.Count("folder.too_long"), 1u) << r.out;
  EXPECT_EQ(r.Get("folder.too_long.0.release"), "r1");
  EXPECT_EQ(r.Get("folder.too_long.0.longest_root"), "220");
  EXPECT_EQ(r.Get("folder.root_units"), std::to_string(root.size()));
  EXPECT_TRUE(Contains(r.Get("verdict"), "too long for legacy release r1")) << r.Get("verdict");
  EXPECT_TRUE(Contains(r.Get("verdict"), "moves the game to a folder of at most 220 characters")) << r.Get("verdict");
}

// Starts that failed the same way: the doctor names the cause from the log,
// and once it is gone the next start installs the release.
TEST_F(ReleaseDoctor, TheLastStartsFailureIsNamedWithItsFix) {
  struct Case {
    const char* name;
    UpdateDomain domain;
    int starts;
    std::vector<std::string> verdict;  // words it must hold
  };
  const std::vector<Case> cases = {
      {"a held file", UpdateDomain::Legacy, 1,
       {"The last start could not replace Rc\\PICINFO.BIN: another program holds it (error 32).",
        "closes the program holding it"}},
      {"a file missing on the host", UpdateDomain::V2, 2,
       {"The v2 release r1 is installed and whole. The last two starts ended with \"update failed; current version "
        "retained: HTTPS response status is not 200. (status 404: /RuduVodadu/v2/releases/r2/files/Rc/pakd2.dat)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir folder;
    root = folder.path();
    Install(root);
    const std::u16string tree = work / Widen(c.name);
    test::PublishRelease(work.path(), tree, c.domain, "r1", 1, test::GameRelease(c.domain, "old"));
    host.Serve(tree);
    ASSERT_EQ(Word(Start(c.domain)), "success");
    test::PublishRelease(work.path(), tree, c.domain, "r2", 2, test::GameRelease(c.domain, "new"));
    const std::u16string missing = tree + u"\\RuduVodadu\\v2\\releases\\r2\\files\\Rc\\pakd2.dat";
    const std::string kept = test::ReadFile(missing);
    {
      test::ScopedEnvironment hold("RUDU_TEST_HELD", c.domain == UpdateDomain::Legacy
                                                         ? Narrow(root + u"\\Rc\\PICINFO.BIN") : std::string());
      if (c.domain == UpdateDomain::V2) test::RemoveFile(missing);
      for (int i = 0; i < c.starts; ++i) ASSERT_EQ(Word(Start(c.domain)), "failed") << LastLog(c.domain);
    }
    const Report r = Doctor({u"--offline"});
    ASSERT_EQ(r.code, 0) << r.err;
    for (const std::string& words : c.verdict) EXPECT_TRUE(Contains(r.Get("verdict"), words)) << r.Get("verdict");
    EXPECT_EQ(r.Domain(c.domain, "next_start"), "update");
    // The newest run first, each line with its catalogue entries.
    ASSERT_GE(r.Count("runs"), static_cast<size_t>(c.starts + 1));
    EXPECT_TRUE(Contains(r.Get("runs.0.lines.1.message"), "update failed; current version retained: "));
    EXPECT_EQ(r.Get("runs.0.lines.1.sentences.0.text"), "update failed; current version retained: ");

    if (c.domain == UpdateDomain::V2) test::WriteFile(missing, kept);
    ASSERT_EQ(Word(Start(c.domain)), "success");
    EXPECT_TRUE(Contains(LastLog(c.domain), "update completed release=r2")) << LastLog(c.domain);
  }
}

// An updater built for another key than the tool's: the doctor says so
// first, and a release signed with that other key is what the updater then
// refuses.
TEST_F(ReleaseDoctor, AnUpdaterForAnotherKeyIsNamedFirst) {
  const std::u16string tool = test::ExecutableDirectory() + u"\\..\\rudu-release" + kExe;
  std::string out, err;
  ASSERT_EQ(test::RunProcess(tool, {u"keygen", u"--out", External(work / u"other.key")}, &out, &err), 0) << err;
  const size_t at = out.find_first_of("0123456789abcdef");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string other = out.substr(at, 64);
  Publish(UpdateDomain::Legacy, "r1", 1, "old");
  ASSERT_EQ(Word(Start(UpdateDomain::Legacy)), "success");

  // The tool's own key is the updater's.
  const Report own = Doctor();
  ASSERT_EQ(own.code, 0) << own.err;
  EXPECT_EQ(own.Get("updater.present"), "true");
  EXPECT_EQ(own.Get("updater.stamp_read"), "true") << own.Get("updater.why");
  EXPECT_EQ(own.Get("updater.key_matches"), "true");
  EXPECT_EQ(own.Get("updater.key_id"), "wutkigg-7814-x");
  EXPECT_EQ(own.Get("updater.host_matches"), "true");
  EXPECT_EQ(own.Get("updater.key_fingerprint"), own.Get("updater.tool.key_fingerprint"));
  EXPECT_EQ(own.Get("updater.key_fingerprint").size(), 16u);

  // Release r2 signed with the other key, as a tool built for it signs it.
  Publish(UpdateDomain::Legacy, "r2", 2);
  const std::u16string channel = Tree() + u"\\RuduVodadu\\channels\\stable.signed.json";
  test::WriteFile(work / u"payload", test::PayloadOf(test::ReadFile(channel)));
  std::string envelope;
  ASSERT_EQ(test::RunProcess(tool, {u"sign", u"--key", External(work / u"other.key"), External(work / u"payload")},
                             &envelope, &err),
            0)
      << err;
  test::WriteFile(channel, envelope);

  const Report r = Doctor({u"--public-key", Widen(other)});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.Get("updater.key_matches"), "false");
  EXPECT_EQ(r.Get("verdict").rfind("This updater will never accept releases signed for this tool.", 0), 0u)
      << r.Get("verdict");
  EXPECT_EQ(r.Domain(UpdateDomain::Legacy, "offered.0.release"), "r2");

  ASSERT_EQ(Word(Start(UpdateDomain::Legacy)), "failed");
  EXPECT_EQ(LastLog(UpdateDomain::Legacy), "update manifest rejected: Update manifest signature verification failed.");
}

// Leftovers of earlier runs, each with what the next start does with it.
TEST_F(ReleaseDoctor, LeftoversAreNamedWithWhatTheNextStartDoes) {
  Publish(UpdateDomain::V2, "r1", 1, "old");
  ASSERT_EQ(Word(Start(UpdateDomain::V2)), "success");
  test::PublishRelease(work.path(), Tree(), UpdateDomain::V2, "r2", 2, test::GameRelease(UpdateDomain::V2, "new", 1));
  ASSERT_EQ(Word(Start(UpdateDomain::V2)), "success");

  struct Case {
    std::u16string path;  // below the root
    const char* kind;
    const char* next_start;  // words of what the doctor says
    bool gone;               // after the next start
  };
  const std::vector<Case> cases = {
      {u"_update\\v2\\highest-sequence.txt.rudu-deleted-0badf00d", "aside", "deleted by the next start", true},
      {u"_update\\staging\\Rc\\PICINFO.BIN.rudu-deleted-12345678", "aside", "deleted by the next start", true},
      {u"_update\\v2\\transaction-state.txt.tmp", "tmp", "replaced by the next write", false},
      {u"_update\\staging\\r7\\Rc\\PICINFO.BIN", "staging", "when release r7 is offered again", false},
      {u"_update\\staging\\r7\\Rc\\ZONINFO.BIN", "partial", "continued", false},
      {u"_update\\staging\\r7\\Rc\\ZONINFO.BIN.rudu-partial", "partial-record", "names the partial download", false},
  };
  for (const Case& c : cases) {
    for (size_t sep = c.path.find(u'\\'); sep != std::u16string::npos; sep = c.path.find(u'\\', sep + 1))
      if (!test::Exists(root + u"\\" + c.path.substr(0, sep))) test::MakeDir(root + u"\\" + c.path.substr(0, sep));
    test::WriteFile(root + u"\\" + c.path, "left over");
  }
  uint32_t error = 0;
  ASSERT_TRUE(platform::SetReadOnly(root + u"\\Rc\\pakd3.dat", true, error));
  const Report r = Doctor({u"--offline"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(r.Count("folder.read_only"), 1u) << r.out;
  EXPECT_EQ(r.Get("folder.read_only.0"), "Rc\\pakd3.dat");
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.path));
    EXPECT_TRUE(Contains(r.Leftover(c.kind, Narrow(c.path)), c.next_start)) << r.out;
  }
  // The first bundle is no longer the installed one.
  EXPECT_TRUE(Contains(r.Leftover("bundle", "0123456789abcdef-0123456789abcdef-0123456789abcdef"), "never deletes"))
      << r.out;

  // A legacy start cleans its own state directory; a V2 start its own.
  Start(UpdateDomain::Legacy);
  ASSERT_EQ(Word(Start(UpdateDomain::V2)), "success");
  for (const Case& c : cases) EXPECT_EQ(test::Exists(root + u"\\" + c.path), !c.gone) << Narrow(c.path);
}

// Junk where the updater keeps its state, and links at every state name: a
// report, never a crash, and nothing read from outside the folder.
TEST_F(ReleaseDoctor, JunkAndLinksGiveAReportAndNothingFromOutside) {
  const std::string secret = "OUTSIDE-SECRET-5e1f";
  const std::u16string outside = work / u"outside";
  test::MakeDir(outside);
  test::WriteFile(outside + u"\\file", secret + "\r\n");
  test::MakeDir(outside + u"\\logs");
  test::WriteFile(outside + u"\\logs\\update.log", "2026-12-14 10:00:00 " + secret + "\r\n");
  test::WriteFile(outside + u"\\transaction-state.txt", "VARN1\tPENDING\t2\t" + secret + "\r\n1\tRc\\PICINFO.BIN\r\n");
  test::WriteFile(outside + u"\\highest-sequence.txt", "7\r\n");
  std::string random;
  for (int i = 0; i < 5000; ++i) random += static_cast<char>((i * 7919 + 13) % 256);

  struct Case {
    const char* name;
    std::vector<std::pair<std::u16string, std::string>> files;  // below the root
    std::u16string link;                                       // below the root, "" for none
    bool link_to_directory;
    const char* journal;
  };
  const std::vector<Case> cases = {
      {"truncated journal", {{u"_update\\transaction-state.txt", "VARN1\tPEND"}}, u"", false, "unreadable"},
      {"garbage journal", {{u"_update\\transaction-state.txt", random}}, u"", false, "unreadable"},
      {"random log", {{u"_update\\logs\\update.log", random}}, u"", false, "none"},
      {"random envelope", {{u"_update\\v2\\current.signed.json", random}}, u"", false, "none"},
      {"link at _update", {}, u"_update", true, "unreadable"},
      {"link at the journal", {{u"_update\\x", ""}}, u"_update\\transaction-state.txt", false, "unreadable"},
      {"link at the log", {{u"_update\\logs\\x", ""}}, u"_update\\logs\\update.log", false, "none"},
      {"link at logs", {{u"_update\\x", ""}}, u"_update\\logs", true, "none"},
      {"link at the sequence", {{u"_update\\x", ""}}, u"_update\\highest-sequence.txt", false, "none"},
      {"link at staging", {{u"_update\\x", ""}}, u"_update\\staging", true, "none"},
      {"link at v2", {{u"_update\\x", ""}}, u"_update\\v2", true, "none"},
      {"link at the envelope", {{u"_update\\v2\\x", ""}}, u"_update\\v2\\current.signed.json", false, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir folder;
    Install(folder.path());
    for (const auto& f : c.files) {
      const std::u16string path = folder / f.first;
      for (size_t sep = f.first.find(u'\\'); sep != std::u16string::npos; sep = f.first.find(u'\\', sep + 1))
        if (!test::Exists(folder / f.first.substr(0, sep))) test::MakeDir(folder / f.first.substr(0, sep));
      test::WriteFile(path, f.second);
    }
    if (!c.link.empty()) {
      std::string why;
      const std::u16string target = c.link_to_directory ? outside
                                    : Contains(c.name, "journal") ? outside + u"\\transaction-state.txt"
                                    : Contains(c.name, "sequence") ? outside + u"\\highest-sequence.txt"
                                    : Contains(c.name, "log") ? outside + u"\\logs\\update.log"
                                                              : outside + u"\\file";
      const bool made = c.link_to_directory ? test::MakeDirectoryLink(folder / c.link, target, why)
                                            : test::MakeFileLink(folder / c.link, target, why);
      if (!made) {
        std::cout << "[ SKIPPED ] " << c.name << ": " << why << std::endl;
        continue;
      }
    }
    const Report r = Doctor({u"--offline"}, folder.path());
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(r.Get("verdict").empty());
    EXPECT_EQ(r.Domain(UpdateDomain::Legacy, "journal"), c.journal) << r.out;
    EXPECT_FALSE(Contains(r.out, secret)) << r.out;
    if (!c.link.empty()) {
      bool listed = false;
      for (size_t i = 0; i < r.Count("folder.links"); ++i)
        listed = listed || r.Get("folder.links." + std::to_string(i)) == Narrow(c.link);
      EXPECT_TRUE(listed) << r.out;
    }
    // The text form survives the same folder.
    std::string text, err;
    EXPECT_EQ(test::RunProcess(test::ExecutableDirectory() + u"\\..\\rudu-release" + kExe,
                               {u"doctor", u"--offline", External(folder.path())}, &text, &err),
              0)
        << err;
    EXPECT_FALSE(Contains(text, secret));
  }
}

TEST_F(ReleaseDoctor, AFolderThatIsNoFolderIsAUsageError) {
  test::WriteFile(work / u"plain", "x");
  for (const std::u16string& what : {work / u"missing", work / u"plain"}) {
    std::string out, err;
    EXPECT_EQ(test::RunProcess(test::ExecutableDirectory() + u"\\..\\rudu-release" + kExe,
                               {u"doctor", External(what)}, &out, &err),
              2);
    EXPECT_TRUE(Contains(err, "GAME_DIR is not a folder")) << err;
  }
}

}  // namespace
