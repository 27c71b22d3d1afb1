// A power cut during an update can leave less on disk than a killed process:
// unflushed writes lost or cut short, names not yet flushed in their
// directory gone. Each run's mutating calls are recorded through the fault
// seam (with its downloads from the local UpdateHost); every state that a cut
// after any call may leave under the model of power_loss_model.h is built as
// a real game root and judged as a player meets it: the launcher must be
// there to start the game; recovery in a fresh process must leave one release
// wholly installed; and the next start must finish the update (for every
// third distinct recovered root the real updater, started as the launcher
// starts it, which must then start the launcher with "success"). The
// bound is taken from the environment (below); scripts/power-loss.sh widens
// it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "player.h"
#include "power_loss_model.h"
#include "test_support.h"
#include "transaction_fixture.h"
#include "update_host_client.h"
#include "update_policy.h"
#include "update_apply.h"
#include "update_files.h"
#include "update_recovery.h"
#include "update_state_files.h"

#ifndef _WIN32
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32

// The replay models a Linux file system's persistence (ext4's ordering);
// NTFS's write-through and flushes can be shown durable only by cutting the
// power of a real Windows machine, and Wine gives no durability at all.
TEST(PowerLoss, EveryStateAPowerCutLeavesRecovers) {
  GTEST_SKIP() << "the power-loss model is a Linux file system's; Windows write-through needs a real power cut "
                  "(and Wine gives no durability)";
}

#else

using powerloss::CrashState;
using powerloss::Fault;
using powerloss::Record;
using powerloss::Replay;
using powerloss::Tree;
using test::ReleaseFixture;
using test::kSanitized;

// The bound, from the environment. Faults: RUDU_POWER_LOSS_FAULTS, a number
// k (states with at most k lost or cut unflushed calls) or "all" (every name
// state of the model, with at most one file's data not landing whole); by
// default all, except 1 for the run whose staged files are all unflushed at
// once (whose names and data multiply beyond a test's minutes), and 1 under
// the sanitizers, where the replay runs several times slower. Cuts:
// RUDU_POWER_LOSS_CUTS places where an unflushed write may be cut (default 3).
// First cuts before a cut in the recovery: RUDU_POWER_LOSS_NESTED, in the
// forms of the faults (default 1). scripts/power-loss.sh widens the last two
// and walks every state everywhere.
constexpr long kStateLimit = 2000000;  // a cut point with more states fails rather than runs on

int FaultsFrom(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  if (std::string(text) == "all") return -1;
  const int k = std::atoi(text);
  return k < 0 ? 0 : k;
}
bool FaultsGiven() {
  const char* text = std::getenv("RUDU_POWER_LOSS_FAULTS");
  return text && *text;
}
int FaultBound() { return FaultsFrom("RUDU_POWER_LOSS_FAULTS", kSanitized ? 1 : -1); }
int NestedStartBound() { return FaultsFrom("RUDU_POWER_LOSS_NESTED", 1); }
int CutPoints() {
  const int n = FaultsFrom("RUDU_POWER_LOSS_CUTS", 3);
  return n < 1 ? 1 : n;
}

std::string BoundText(int k) {
  const std::string cuts =
      std::to_string(CutPoints()) + " places evenly spread from after its first byte to before its last";
  const std::string text =
      k < 0 ? "every state of the model for the names: each directory keeps any prefix of its unflushed name "
              "operations (a rename in both of its directories or in neither); for the data, at most one file "
              "with unflushed data does not keep all of it: it keeps a prefix of its unflushed writes, the last "
              "one possibly cut at " +
                  cuts + ", and at most one of the others landing as zeros"
            : "at most " + std::to_string(k) +
                  " unflushed calls lost or cut per state, besides the states with all and with none of them; a "
                  "write is lost, cut at " +
                  cuts + " (the file's later unflushed writes lost), or lands as zeros";
  const bool reduced = kSanitized && !FaultsGiven();
  return text + (reduced ? " (one fault only under ASan/UBSan, where the replay runs slowly)" : "");
}

// Walks the states at every cut point of `replay` within the bound.
void WalkStates(const Replay& replay, int k, const std::function<void(const CrashState&)>& visit) {
  for (int point = 0; point < replay.Points(); ++point) {
    if (k >= 0) {
      replay.ForEachState(point, k, visit);
    } else if (replay.ForEachModelState(point, 1, kStateLimit, visit) > kStateLimit) {
      ADD_FAILURE() << "more than " << kStateLimit << " states after call " << point << "; not all were walked";
    }
  }
}

std::string Native(const std::u16string& path) {
  std::string out = test::Narrow(path);
  for (auto& c : out)
    if (c == '\\') c = '/';
  return out;
}

// Removes `root` with everything below it (links removed, never followed).
void RemoveRoot(const std::u16string& root) {
  test::RemoveTreeContents(root);
  rmdir(Native(root).c_str());
}

// Scratch space for the replayed roots: tmpfs when there is one, so that the
// thousands of flushes of the recoveries cost nothing.
class Scratch {
 public:
  Scratch() {
    struct stat st;
    if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode)) {
      std::string templ = "/dev/shm/rudu-power-XXXXXX";
      if (mkdtemp(&templ[0])) platform::FullPath(test::Widen(templ), path_);
    }
    if (path_.empty()) {
      fallback_.reset(new test::TempDir);
      path_ = fallback_->path();
    }
  }
  ~Scratch() {
    if (!fallback_) RemoveRoot(path_);
  }
  const std::u16string& path() const { return path_; }

 private:
  std::u16string path_;
  std::unique_ptr<test::TempDir> fallback_;
};

// The host serves the new release: its envelope on the channel, its files
// where the manifest's URLs point.
void PublishNewRelease(const ReleaseFixture& f, const std::u16string& tree) {
  const std::u16string domain = f.domain == UpdateDomain::V2 ? u"RuduVodadu\\v2\\" : u"RuduVodadu\\";
  const std::u16string base = domain + u"releases\\";
  std::vector<std::pair<std::u16string, std::string>> files = {{domain + u"channels\\stable.signed.json", f.new_envelope}};
  for (const auto& file : f.new_files)
    files.push_back({base + test::Widen(f.new_release_id) + u"\\files\\" + file.path, file.content});
  for (const auto& file : files) {
    const std::u16string path = tree + u"\\" + file.first;
    size_t pos = tree.size() + 1;
    for (;;) {
      const size_t sep = path.find(u'\\', pos);
      if (sep == std::u16string::npos) break;
      if (!test::Exists(path.substr(0, sep))) test::MakeDir(path.substr(0, sep));
      pos = sep + 1;
    }
    test::WriteFile(path, file.second);
  }
}

// Staged copies that recovery left missing come back as a finished download
// would, so that the later runs do not fetch the same files thousands of
// times; a damaged one stays for the updater to replace from the host.
void RefillMissingStagedFiles(const ReleaseFixture& f, const UpdateArguments& args) {
  const std::u16string staging = GetUpdateStateDirectory(args) + u"\\staging\\" + test::Widen(f.new_release_id);
  for (const auto& file : f.new_files) {
    const std::u16string path = staging + u"\\" + file.path;
    if (test::Exists(path)) continue;
    if (!EnsureUpdateDirectory(path.substr(0, path.rfind(u'\\')))) continue;
    test::WriteFile(path, file.content);
  }
}

struct Outcome {
  long states_built = 0;
  long distinct_states = 0;
  long distinct_recovered = 0;
  long real_starts = 0;  // of those, the real updater's
  long recovered_old = 0, recovered_new = 0;
  long failures = 0;
  std::string report;  // the first failures, in full
};

// Builds, recovers and judges one state; runs the update again from each
// distinct recovered root.
class Judge {
 public:
  Judge(const ReleaseFixture& fixture, const Record& record, const test::TreeSnapshot& before,
        const std::u16string& scratch)
      : f_(fixture), record_(&record), before_(before), root_(scratch + u"\\game") {}

  // The old installation had no highest sequence (it was never updated).
  void NoSequenceBefore(bool none) { no_sequence_before_ = none; }

  // States to come are cut from `record`, made after `context`.
  void SetRecord(const Record& record, const std::string& context) {
    record_ = &record;
    context_ = context;
  }

  void Visit(const CrashState& state, Outcome& out) {
    ++out.states_built;
    if (!seen_.insert(state.key).second) return;
    ++out.distinct_states;
    RemoveRoot(root_);
    powerloss::WriteTree(root_, state.tree());

    const UpdateArguments args = test::ArgsFor(root_, f_.domain);
    std::string problems = LauncherProblem(args);
    std::string child_out, child_err;
    const int code =
        test::RunProcess(test::ProgramPath("recovery_child"), {UpdateDomainWord(f_.domain), test::External(root_)},
                         &child_out, &child_err);
    if (code != 0)
      problems += "recovery in a fresh process failed (exit " + std::to_string(code) + "): " + child_out + child_err;
    test::Installed which = test::Installed::Mixed;
    problems += Settled(args, which);
    if (problems.empty()) {
      (which == test::Installed::New ? out.recovered_new : out.recovered_old)++;
      problems = LaterRun(args, out);
      if (!problems.empty())
        problems = "recovered to the " + std::string(test::InstalledName(which)) +
                   " release, but the next run failed:\n" + problems;
    }
    if (problems.empty()) return;
    ++out.failures;
    if (out.failures <= 10) out.report += context_ + "state: " + state.Describe(*record_) + "\n" + problems + "\n";
  }

 private:
  // The crash sweep's judgement; an old release that never had a sequence
  // file still has none.
  std::string Settled(const UpdateArguments& args, test::Installed& which) {
    std::string problems = test::CheckSettled(f_, args, before_, which);
    const std::string missing =
        "highest sequence is 'missing', expected '" + std::to_string(f_.old_sequence) + "\r\n'\n";
    const size_t at = problems.find(missing);
    if (no_sequence_before_ && which == test::Installed::Old && at != std::string::npos)
      problems.erase(at, missing.size());
    return problems;
  }

  // When the power comes back, the player starts the game: the launcher must
  // be there, whole, old or new.
  std::string LauncherProblem(const UpdateArguments& args) {
    const std::string launcher = test::ReadFile(args.launcher);
    for (const auto* files : {&f_.old_files, &f_.new_files})
      for (const auto& file : *files)
        if (file.path == u"ZodiDizorOri.exe" && file.content == launcher && test::Exists(args.launcher))
          return std::string();
    return "the launcher is missing or damaged: the game cannot start\n";
  }

  // The player's next start: recovery, then the same update to its end. For
  // every third distinct recovered root (and the first) it is the real
  // updater, started as the launcher starts it, which must then start the
  // launcher with "success"; the others run the same two calls in this
  // process, which costs a twentieth. Under the sanitizers, where the real
  // program runs several times slower, all run here.
  std::string LaterRun(const UpdateArguments& args, Outcome& out) {
    if (!recovered_.insert(powerloss::TreeKey(powerloss::ReadTree(root_))).second) return std::string();
    ++out.distinct_recovered;
    RefillMissingStagedFiles(f_, args);
    std::string problems;
    if (!kSanitized && out.distinct_recovered % 3 == 1) {
      ++out.real_starts;
      const test::UpdaterStart start = test::StartUpdaterAsLauncher(root_, f_.domain);
      if (start.exit_code != 0) problems += "the updater exited with " + std::to_string(start.exit_code) + "\n";
      const std::vector<std::string>& argv = start.launcher.argv;
      if (!start.launcher.present || argv.size() < 4 || argv[2] != "--update-result" || argv[3] != "success") {
        problems += "the launcher was not started with \"success\"; the log ends:\n";
        const std::vector<std::string> log =
            test::SplitLines(test::ReadFile(GetUpdateStateDirectory(args) + u"\\logs\\update.log"));
        for (size_t i = log.size() > 3 ? log.size() - 3 : 0; i < log.size(); ++i) problems += "  " + log[i] + "\n";
      }
    } else {
      std::u16string error;
      const std::vector<uint8_t> envelope(f_.new_envelope.begin(), f_.new_envelope.end());
      if (!EnsureUpdateRestartSafe(args, error))
        return "recovery before the update failed: " + test::Narrow(error) + "\n";
      if (!ApplyVerifiedUpdate(args, f_.new_manifest, envelope, error))
        return "the update failed: " + test::Narrow(error) + "\n";
    }
    test::Installed which = test::Installed::Mixed;
    problems += Settled(args, which);
    if (problems.empty() && which != test::Installed::New) problems = "the new release is not installed\n";
    return problems;
  }

  const ReleaseFixture& f_;
  const Record* record_;
  std::string context_;
  const test::TreeSnapshot& before_;
  std::u16string root_;
  bool no_sequence_before_ = false;
  std::set<std::string> seen_;
  std::set<std::string> recovered_;
};

// What the recorded run does: the update as it goes (its files downloaded
// from the local update host), the same on a game never updated before in
// its domain (no state directory yet), the same with its files staged
// completely but never
// flushed by an earlier run that was killed, or, with the files already
// staged, an update
// whose last commit move fails and is rolled back, or one whose clean-up
// fails after the commit point and is finished by the recovery that the same
// run makes next.
enum class Scenario { Update, FirstUpdate, StagedUnflushed, RolledBack, CleanupRetried, ReadOnly, NoHardLinks };

const char* ScenarioName(Scenario s) {
  switch (s) {
    case Scenario::Update: return "update";
    case Scenario::FirstUpdate: return "first update";
    case Scenario::StagedUnflushed: return "staged unflushed";
    case Scenario::RolledBack: return "rolled back";
    case Scenario::CleanupRetried: return "clean-up retried";
    case Scenario::ReadOnly: return "read-only files";
    case Scenario::NoHardLinks: return "no hard links";
  }
  return "?";
}

bool IsLauncherCommit(const powerloss::Call& c) {
  return c.entry == "move_file" && c.path2 == u"ZodiDizorOri.exe" &&
         c.path.find(u"\\staging\\") != std::u16string::npos;
}

// An earlier run that was killed after it had written every staged file
// completely, before it flushed any: the files are written through the seam
// and left unflushed, so that the record (and the model) carries them as such.
void WriteStagedUnflushed(const ReleaseFixture& f, const UpdateArguments& args) {
  const std::u16string staging = GetUpdateStateDirectory(args) + u"\\staging\\" + test::Widen(f.new_release_id);
  for (const auto& file : f.new_files) {
    const std::u16string path = staging + u"\\" + file.path;
    ASSERT_TRUE(EnsureUpdateDirectory(path.substr(0, path.rfind(u'\\'))));
    platform::File out;
    uint32_t error = 0;
    size_t written = 0;
    ASSERT_TRUE(platform::CreateFileForWrite(path, out, error));
    ASSERT_TRUE(platform::WriteToFile(out, file.content.data(), file.content.size(), written, error));
    ASSERT_EQ(written, file.content.size());
  }
}

// Records `scenario` from the old installation of `f` below `root`; with
// `prestaged` the new files wait in the staging tree.
Record RecordScenario(const ReleaseFixture& f, Scenario scenario, bool prestaged, const std::u16string& root,
                      test::TreeSnapshot& before) {
  const UpdateArguments args = test::ArgsFor(root, f.domain);
  test::InstallOldRelease(f, args);
  // A game that was never updated has no state directory at all; one that
  // never had a V2 update has no "_update\v2" yet (and no installed envelope,
  // which the update then journals as a new file).
  if (scenario == Scenario::FirstUpdate)
    RemoveRoot(root + (f.domain == UpdateDomain::V2 ? u"\\_update\\v2" : u"\\_update"));
  if (prestaged) test::PreStageNewRelease(f, args);
  // Every installed file read-only (a game copied from a disc): each backup
  // is then a copy, written as backup.tmp and moved into place.
  if (scenario == Scenario::ReadOnly) {
    for (const auto& [path, entry] : test::SnapshotTree(root)) {
      uint32_t error = 0;
      if (entry.kind == test::EntryKind::File && path.rfind(u"_update\\", 0) != 0) {
        EXPECT_TRUE(platform::SetReadOnly(root + u"\\" + path, true, error)) << test::Narrow(path);
      }
    }
  }
  before = test::SnapshotTree(root);
  const std::vector<uint8_t> envelope(f.new_envelope.begin(), f.new_envelope.end());
  std::u16string error, recovery_error;
  bool ok = false, recovered = true;
  Record record;
  {
    powerloss::Recorder recorder(root);
    int backup_deletions = 0;
    if (scenario == Scenario::RolledBack) recorder.FailWhen(IsLauncherCommit);
    if (scenario == Scenario::CleanupRetried)
      recorder.FailWhen([&](const powerloss::Call& c) {
        return c.entry == "delete_file" && c.path.find(u"\\backup\\") != std::u16string::npos &&
               ++backup_deletions == 2;
      });
    if (scenario == Scenario::StagedUnflushed) WriteStagedUnflushed(f, args);
    // A FAT or exFAT volume: every backup is a copy.
    if (scenario == Scenario::NoHardLinks)
      recorder.FailWhen([](const powerloss::Call& c) { return c.entry == "link_file"; });
    ok = ApplyVerifiedUpdate(args, f.new_manifest, envelope, error);
    // After a failed apply the update check recovers once more.
    if (!ok) recovered = EnsureUpdateRestartSafe(args, recovery_error);
    record = recorder.Finish();
  }
  if (scenario == Scenario::Update || scenario == Scenario::FirstUpdate || scenario == Scenario::StagedUnflushed ||
      scenario == Scenario::ReadOnly || scenario == Scenario::NoHardLinks) {
    EXPECT_TRUE(ok) << test::Narrow(error);
  } else {
    EXPECT_FALSE(ok);
    EXPECT_EQ(test::Narrow(test::WithoutSystemErrors(error)), scenario == Scenario::RolledBack
                                                                    ? "Cannot commit staged update file."
                                                                    : "Cannot remove a completed update backup.");
    EXPECT_TRUE(recovered) << test::Narrow(recovery_error);
  }
  return record;
}

// The model must arrive where the disk did.
void ExpectModelMatchesDisk(const Record& record, const std::u16string& root) {
  for (const auto& p : record.problems) ADD_FAILURE() << "the record cannot follow a call: " << p;
  const Replay replay(record);
  const Tree modelled = replay.Build(replay.Points() - 1, {});
  const Tree actual = powerloss::ReadTree(root);
  EXPECT_EQ(powerloss::TreeKey(modelled), powerloss::TreeKey(actual))
      << "the model of the record differs from the disk:\n"
      << powerloss::DescribeDifference(actual, modelled);
  EXPECT_EQ(powerloss::TreeKey(replay.Build(0, {})), powerloss::TreeKey(record.initial));
}

// The model itself, on short call sequences whose possible states are known.
// The states after the last call, each as "path=content ..." (a directory
// as "path/", a zero byte as '0'): with at most `k` faults, or (k < 0) every
// state of the model.
std::set<std::string> StatesAtEnd(const Record& record, int k) {
  std::set<std::string> states;
  const Replay replay(record);
  auto visit = [&](const CrashState& state) {
    // The key the replay gives a state is the tree's own.
    EXPECT_EQ(state.key, powerloss::TreeKey(state.tree()));
    std::string text;
    for (const auto& [rel, node] : state.tree()) {
      if (!text.empty()) text += " ";
      text += test::Narrow(rel) + (node.directory ? "/" : "=" + node.content);
    }
    for (auto& c : text)
      if (c == '\0') c = '0';
    states.insert(text);
  };
  if (k >= 0)
    replay.ForEachState(replay.Points() - 1, k, visit);
  else
    replay.ForEachModelState(replay.Points() - 1, 1, kStateLimit, visit);
  return states;
}

TEST(PowerLossModel, StatesOfShortCallSequences) {
  struct Case {
    const char* name;
    bool old_file;  // root\old holds "1" before the calls
    void (*calls)(const std::u16string& root);
    std::set<std::string> expected;
  };
  auto write = [](const std::u16string& path, const std::string& text, bool flush) {
    platform::File file;
    uint32_t error = 0;
    size_t written = 0;
    ASSERT_TRUE(platform::CreateFileForWrite(path, file, error));
    ASSERT_TRUE(platform::WriteToFile(file, text.data(), text.size(), written, error));
    if (flush) {
      ASSERT_TRUE(platform::FlushFile(file, error));
    }
  };
  static decltype(write)* w = &write;
  const Case cases[] = {
      {"an unflushed new file may be missing, empty, cut, zeros or whole",
       false,
       [](const std::u16string& root) { (*w)(root + u"\\f", "abcd", false); },
       {"", "f=", "f=a", "f=ab", "f=abc", "f=0000", "f=abcd"}},
      {"a flushed file whose directory was not flushed may be missing",
       false,
       [](const std::u16string& root) { (*w)(root + u"\\f", "abcd", true); },
       {"", "f=abcd"}},
      {"a flushed directory keeps its names in order",
       false,
       [](const std::u16string& root) {
         (*w)(root + u"\\f", "ab", true);
         uint32_t error = 0;
         platform::MakeDirectory(root + u"\\d", error);
         platform::FlushDirectory(root, error);
         (*w)(root + u"\\g", "cd", true);
       },
       {"d/ f=ab", "d/ f=ab g=cd"}},
      {"an unflushed rename lands whole or not at all, and only after the names before it",
       true,
       [](const std::u16string& root) {
         uint32_t error = 0;
         platform::MakeDirectory(root + u"\\d", error);
         platform::FlushDirectory(root, error);
         (*w)(root + u"\\d\\t", "new", true);
         platform::MutatingCalls().move_file(root + u"\\d\\t", root + u"\\old", error);
       },
       {"d/ old=1", "d/ d\\t=new old=1", "d/ old=new"}},
      {"a durable move leaves one state",
       true,
       [](const std::u16string& root) {
         (*w)(root + u"\\t", "new", true);
         uint32_t error = 0;
         platform::MoveFileDurable(root + u"\\t", root + u"\\old", error);
       },
       {"old=new"}},
      {"an unflushed deletion may come undone",
       true,
       [](const std::u16string& root) {
         uint32_t error = 0;
         platform::RemoveFile(root + u"\\old", error);
       },
       {"", "old=1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::u16string root = dir.path() + u"\\root";
    test::MakeDir(root);
    if (c.old_file) test::WriteFile(root + u"\\old", "1");
    Record record;
    {
      powerloss::Recorder recorder(root);
      c.calls(root);
      record = recorder.Finish();
    }
    EXPECT_TRUE(record.problems.empty());
    EXPECT_EQ(StatesAtEnd(record, 4), c.expected);
    EXPECT_EQ(StatesAtEnd(record, -1), c.expected);
  }
}

struct Param {
  UpdateDomain domain;
  Scenario scenario;
};

class PowerLoss : public testing::TestWithParam<Param> {};

TEST_P(PowerLoss, EveryStateAPowerCutLeavesRecovers) {
  const Param param = GetParam();
  const std::string word =
      std::string(param.domain == UpdateDomain::V2 ? "v2" : "legacy") + ", " + ScenarioName(param.scenario);
  int k = FaultBound();
  if (param.scenario == Scenario::StagedUnflushed && k < 0 && !FaultsGiven()) k = 1;

  ReleaseFixture f = param.domain == UpdateDomain::V2 ? test::V2Fixture() : test::LegacyFixture();
  if (param.scenario == Scenario::FirstUpdate) f.old_envelope.clear();
  // Every scenario needs the host: the later run is the real updater.
  test::TempDir host_tree;
  PublishNewRelease(f, host_tree.path());
  test::UpdateHost host;
  host.Serve(host_tree.path());

  Scratch scratch;
  const std::u16string record_root = scratch.path() + u"\\record";
  test::TreeSnapshot before;
  // Those that fail on purpose start with the new files staged.
  const bool prestaged = param.scenario == Scenario::RolledBack || param.scenario == Scenario::CleanupRetried;
  const Record record = RecordScenario(f, param.scenario, prestaged, record_root, before);
  ExpectModelMatchesDisk(record, record_root);
  ASSERT_FALSE(HasFailure());

  const Replay replay(record, CutPoints());
  size_t calls_ok = 0;
  for (const auto& c : record.calls) calls_ok += c.ok ? 1 : 0;
  Judge judge(f, record, before, scratch.path());
  judge.NoSequenceBefore(param.scenario == Scenario::FirstUpdate);
  Outcome out;
  const size_t requests_before = host.Requests().size();
  WalkStates(replay, k, [&](const CrashState& state) { judge.Visit(state, out); });
  size_t downloads = 0;  // release files; every later run also fetches the envelope
  const std::vector<std::string> requests = host.Requests();
  for (size_t i = requests_before; i < requests.size(); ++i)
    if (requests[i].find("/channels/") == std::string::npos) ++downloads;

  std::cout << "power loss, " << word << ": " << record.calls.size() << " mutating calls recorded (" << calls_ok
            << " took effect), " << replay.Points() << " cut points\n"
            << "power loss, " << word << ": bound: " << BoundText(k) << "\n"
            << "power loss, " << word << ": " << out.states_built << " states built, " << out.distinct_states
            << " distinct states recovered and checked (" << out.recovered_old << " to the old release, "
            << out.recovered_new << " to the new), " << out.distinct_recovered
            << " distinct recovered roots updated again to the end (" << out.real_starts
            << " of them by the real updater; " << downloads
            << " files downloaded again for them), " << out.failures << " failed\n";
  EXPECT_EQ(out.failures, 0) << out.report;
}

// The copy backups (read-only files, no hard links) of both domains: a copy
// is written as backup.tmp and moved into place, a path the hard-link backups
// never take.
std::vector<Param> PowerLossParams() {
  std::vector<Param> params;
  for (Scenario scenario : {Scenario::Update, Scenario::FirstUpdate, Scenario::StagedUnflushed,
                            Scenario::RolledBack, Scenario::CleanupRetried, Scenario::ReadOnly,
                            Scenario::NoHardLinks})
    for (UpdateDomain domain : {UpdateDomain::Legacy, UpdateDomain::V2}) params.push_back(Param{domain, scenario});
  return params;
}

INSTANTIATE_TEST_SUITE_P(Domains, PowerLoss, testing::ValuesIn(PowerLossParams()),
                         [](const testing::TestParamInfo<Param>& info) {
                           std::string name = info.param.domain == UpdateDomain::V2 ? "V2" : "Legacy";
                           switch (info.param.scenario) {
                             case Scenario::Update: return name + "Update";
                             case Scenario::FirstUpdate: return name + "FirstUpdate";
                             case Scenario::StagedUnflushed: return name + "StagedUnflushed";
                             case Scenario::RolledBack: return name + "RolledBack";
                             case Scenario::CleanupRetried: return name + "CleanupRetried";
                             case Scenario::ReadOnly: return name + "ReadOnly";
                             case Scenario::NoHardLinks: return name + "NoHardLinks";
                           }
                           return name;
                         });

// A second cut, during the recovery that follows the first: the recovery's
// own calls are recorded on each distinct state with a journal that a cut of
// the update leaves (with at most one fault), and every state a cut in them
// may leave is judged the same way.
class PowerLossDuringRecovery : public testing::TestWithParam<UpdateDomain> {};

TEST_P(PowerLossDuringRecovery, EveryStateASecondCutLeavesRecovers) {
  const UpdateDomain domain = GetParam();
  const std::string word = domain == UpdateDomain::V2 ? "v2" : "legacy";
  const int k = FaultBound();

  const ReleaseFixture f = domain == UpdateDomain::V2 ? test::V2Fixture() : test::LegacyFixture();
  test::TempDir host_tree;
  PublishNewRelease(f, host_tree.path());
  test::UpdateHost host;
  host.Serve(host_tree.path());
  Scratch scratch;
  const std::u16string record_root = scratch.path() + u"\\record";
  test::TreeSnapshot before;
  const Record update = RecordScenario(f, Scenario::Update, true, record_root, before);
  ASSERT_NO_FATAL_FAILURE(ExpectModelMatchesDisk(update, record_root));
  ASSERT_TRUE(update.problems.empty());

  const std::u16string journal =
      domain == UpdateDomain::V2 ? u"_update\\v2\\transaction-state.txt" : u"_update\\transaction-state.txt";
  const std::u16string nested_root = scratch.path() + u"\\nested";
  const Replay outer(update, CutPoints());
  const int first_k = NestedStartBound();
  Judge judge(f, update, before, scratch.path());
  Outcome out;
  std::set<std::string> starts;
  long recoveries = 0, recovery_calls = 0, recovery_points = 0;
  WalkStates(outer, first_k, [&](const CrashState& first) {
    if (!starts.insert(first.key).second || !first.tree().count(journal)) return;
    RemoveRoot(nested_root);
    powerloss::WriteTree(nested_root, first.tree());
    const UpdateArguments args = test::ArgsFor(nested_root, domain);
    Record recovery;
    std::u16string error;
    bool ok;
    {
      powerloss::Recorder recorder(nested_root);
      ok = EnsureUpdateRestartSafe(args, error);
      recovery = recorder.Finish();
    }
    EXPECT_TRUE(ok) << first.Describe(update) << ": " << test::Narrow(error);
    ExpectModelMatchesDisk(recovery, nested_root);
    ++recoveries;
    recovery_calls += static_cast<long>(recovery.calls.size());
    const Replay inner(recovery, CutPoints());
    recovery_points += inner.Points();
    judge.SetRecord(recovery, "after the first cut (" + first.Describe(update) + "), a second cut in recovery: ");
    WalkStates(inner, k, [&](const CrashState& second) { judge.Visit(second, out); });
  });

  std::cout << "power loss during recovery, " << word << ": " << recoveries
            << " recoveries recorded (from the distinct states with a journal that a first cut leaves in the "
               "pre-staged update, "
            << (first_k < 0 ? std::string("every state of the model")
                            : "at most " + std::to_string(first_k) + " faults")
            << "), " << recovery_calls << " mutating calls in all, " << recovery_points << " cut points\n"
            << "power loss during recovery, " << word << ": bound: " << BoundText(k) << "\n"
            << "power loss during recovery, " << word << ": " << out.states_built << " states built, "
            << out.distinct_states << " distinct states recovered and checked (" << out.recovered_old
            << " to the old release, " << out.recovered_new << " to the new), " << out.distinct_recovered
            << " distinct recovered roots updated again to the end (" << out.real_starts
            << " of them by the real updater), " << out.failures << " failed\n";
  EXPECT_EQ(out.failures, 0) << out.report;
}

INSTANTIATE_TEST_SUITE_P(Domains, PowerLossDuringRecovery, testing::Values(UpdateDomain::Legacy, UpdateDomain::V2),
                         [](const testing::TestParamInfo<UpdateDomain>& info) {
                           return std::string(info.param == UpdateDomain::V2 ? "V2" : "Legacy");
                         });

// A crash first, then a power cut: the update is killed before each of its
// calls in turn (its last writes, moves and deletions perhaps not yet
// flushed), the recovery of the same boot runs on what it left, and every
// state a cut after the kill may leave under the model is judged. The
// record holds both, so the model knows what the killed run left unflushed.
class PowerLossAfterACrash : public testing::TestWithParam<UpdateDomain> {};

TEST_P(PowerLossAfterACrash, EveryStateACutAfterTheRecoveryLeavesRecovers) {
  const UpdateDomain domain = GetParam();
  const std::string word = domain == UpdateDomain::V2 ? "v2" : "legacy";
  const int k = FaultBound();

  const ReleaseFixture f = domain == UpdateDomain::V2 ? test::V2Fixture() : test::LegacyFixture();
  test::TempDir host_tree;
  PublishNewRelease(f, host_tree.path());
  test::UpdateHost host;
  host.Serve(host_tree.path());
  Scratch scratch;
  const std::u16string root = scratch.path() + u"\\crash";
  const std::vector<uint8_t> envelope(f.new_envelope.begin(), f.new_envelope.end());
  test::TreeSnapshot before;
  Record first;
  Judge judge(f, first, before, scratch.path());
  Outcome out;
  long kills = 0, recovery_calls = 0, points = 0;
  for (int kill = 0;; ++kill) {
    RemoveRoot(root);
    const UpdateArguments args = test::ArgsFor(root, domain);
    test::InstallOldRelease(f, args);
    test::PreStageNewRelease(f, args);
    if (kill == 0) before = test::SnapshotTree(root);
    Record record;
    bool killed = false, recovered = false;
    std::u16string error;
    {
      powerloss::Recorder recorder(root);
      recorder.KillAt(kill);
      try {
        ApplyVerifiedUpdate(args, f.new_manifest, envelope, error);
      } catch (const powerloss::Recorder::Killed&) {
        killed = true;
      }
      if (killed) recovered = EnsureUpdateRestartSafe(args, error);
      record = recorder.Finish();
    }
    if (!killed) break;  // the update made fewer calls
    ASSERT_TRUE(recovered) << "recovery after a kill before call " << kill << ": " << test::Narrow(error);
    ASSERT_NO_FATAL_FAILURE(ExpectModelMatchesDisk(record, root));
    ASSERT_TRUE(record.problems.empty());
    ++kills;
    recovery_calls += static_cast<long>(record.calls.size()) - kill;
    const Replay replay(record, CutPoints());
    judge.SetRecord(record, "killed before call " + std::to_string(kill) + ", recovered in the same boot, then ");
    for (int point = kill; point < replay.Points(); ++point) {
      ++points;
      auto visit = [&](const CrashState& state) { judge.Visit(state, out); };
      if (k >= 0) {
        replay.ForEachState(point, k, visit);
      } else if (replay.ForEachModelState(point, 1, kStateLimit, visit) > kStateLimit) {
        ADD_FAILURE() << "more than " << kStateLimit << " states after call " << point << "; not all were walked";
      }
    }
  }

  std::cout << "power loss after a crash, " << word << ": " << kills
            << " kill points (before every mutating call of the pre-staged update), " << recovery_calls
            << " mutating calls of the recoveries in the same boot, " << points << " cut points from each kill on\n"
            << "power loss after a crash, " << word << ": bound: " << BoundText(k) << "\n"
            << "power loss after a crash, " << word << ": " << out.states_built << " states built, "
            << out.distinct_states << " distinct states recovered and checked (" << out.recovered_old
            << " to the old release, " << out.recovered_new << " to the new), " << out.distinct_recovered
            << " distinct recovered roots updated again to the end (" << out.real_starts
            << " of them by the real updater), " << out.failures << " failed\n";
  EXPECT_GT(kills, 10);
  EXPECT_EQ(out.failures, 0) << out.report;
}

INSTANTIATE_TEST_SUITE_P(Domains, PowerLossAfterACrash, testing::Values(UpdateDomain::Legacy, UpdateDomain::V2),
                         [](const testing::TestParamInfo<UpdateDomain>& info) {
                           return std::string(info.param == UpdateDomain::V2 ? "V2" : "Legacy");
                         });

// States that failed once, kept: each is built from a fresh record (cut after
// the last call that matches, with the named operations lost where the model
// still allows it) and must recover like any other.
struct KeptState {
  const char* finding;
  UpdateDomain domain;
  Scenario scenario;
  const char* cut_after;          // "<seam entry> <relative path>" of the last call before the cut
  std::vector<std::string> lost;  // descriptions of the operations lost
};

TEST(PowerLossKept, StatesThatOnceFailedRecover) {
  const KeptState kept[] = {
      {"a backup whose deletion was not flushed outlived the deleted journal: nothing removed it, and a later "
       "transaction of the same release found its backup path taken",
       UpdateDomain::Legacy,
       Scenario::Update,
       "move_file _update\\transaction-state.txt",
       {"rename _update\\backup\\2026.05.01\\ZodiDizorOri.exe -> "
        "_update\\backup\\2026.05.01\\ZodiDizorOri.exe.rudu-deleted-*"}},
      {"the same, in the V2 domain, for the envelope's backup",
       UpdateDomain::V2,
       Scenario::Update,
       "move_file _update\\v2\\transaction-state.txt",
       {"rename _update\\v2\\backup\\v2-2026.05.01\\current.signed.json -> "
        "_update\\v2\\backup\\v2-2026.05.01\\current.signed.json.rudu-deleted-*"}},
      {"the same after an interrupted clean-up: a backup deleted by the failed clean-up, unflushed, came back "
       "when the recovery's journal deletion persisted",
       UpdateDomain::Legacy,
       Scenario::CleanupRetried,
       "move_file _update\\transaction-state.txt",
       {"rename _update\\backup\\2026.05.01\\Rc\\PICINFO.BIN -> "
        "_update\\backup\\2026.05.01\\Rc\\PICINFO.BIN.rudu-deleted-*"}},
      {"a staged launcher that an earlier, killed run wrote but never flushed was kept and moved into place; a "
       "cut after the commit point left the installed launcher empty (mended by the flush of every staged file "
       "before the journal, 614a03d)",
       UpdateDomain::Legacy,
       Scenario::StagedUnflushed,
       "move_file _update\\transaction-state.txt.tmp",
       {"write _update\\staging\\2026.05.01\\ZodiDizorOri.exe @0 +3500"}},
  };
  for (const auto& c : kept) {
    SCOPED_TRACE(c.finding);
    const ReleaseFixture f = c.domain == UpdateDomain::V2 ? test::V2Fixture() : test::LegacyFixture();
    test::TempDir host_tree;
    PublishNewRelease(f, host_tree.path());
    test::UpdateHost host;
    host.Serve(host_tree.path());
    Scratch scratch;
    const std::u16string record_root = scratch.path() + u"\\record";
    test::TreeSnapshot before;
    const Record record = RecordScenario(f, c.scenario, c.scenario != Scenario::StagedUnflushed, record_root, before);
    ASSERT_NO_FATAL_FAILURE(ExpectModelMatchesDisk(record, record_root));
    ASSERT_TRUE(record.problems.empty());

    int point = -1;
    for (size_t i = 0; i < record.calls.size(); ++i)
      if (test::WithoutAsideNumber(record.calls[i].entry + " " + test::Narrow(record.calls[i].path)) == c.cut_after)
        point = static_cast<int>(i) + 1;
    ASSERT_GE(point, 0) << "no call " << c.cut_after;
    const Replay replay(record, CutPoints());
    CrashState state;
    state.point = point;
    std::string durable;
    for (const auto& lost : c.lost) {
      bool possible = false, seen = false;
      for (const auto& fault : replay.PossibleFaults(point))
        if ((fault.kind == Fault::DropName || fault.kind == Fault::LoseWrite) &&
            test::WithoutAsideNumber(record.ops[fault.op].Describe()) == lost) {
          state.faults.push_back(fault);
          possible = true;
        }
      for (int i = 0; i < static_cast<int>(record.ops.size()) && record.ops[i].call < point; ++i)
        seen = seen || test::WithoutAsideNumber(record.ops[i].Describe()) == lost;
      ASSERT_TRUE(seen) << "no operation " << lost << " before the cut";
      // The mend may have made the operation durable before the cut: then
      // the state cannot arise any more, and its nearest one is judged.
      if (!possible) durable += " " + lost + ";";
    }
    state.SetTree(replay.Build(point, state.faults));
    Judge judge(f, record, before, scratch.path());
    Outcome out;
    judge.Visit(state, out);
    std::cout << "kept state: " << state.Describe(record)
              << (durable.empty() ? std::string() : "; now durable before the cut:" + durable) << "\n";
    EXPECT_EQ(out.failures, 0) << out.report;
  }
}

#endif

}  // namespace
