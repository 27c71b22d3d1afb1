// Both domains replace the launcher, and the launcher a legacy release
// installs starts the updater for V2. A legacy update is ended at each call of
// its commit; then the updater is started with --domain v2, as that launcher
// starts it. The V2 run must first finish or undo the legacy transaction, and
// leave each domain one whole release, no journal and a started launcher.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "program_sweep.h"

namespace {

using test::Files;
using test::kSanitized;
using test_sweep::Contains;

bool StartsWith(const std::u16string& text, const std::u16string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The legacy release installed as the sweeps install it, with a V2 release
// published beside the new legacy one.
class DomainsShareTheLauncher : public testing::Test {
 protected:
  void SetUp() override {
    root = work / u"game";
    test::MakeDir(root);
    test_sweep::InstallOldRelease(work, root, UpdateDomain::Legacy, legacy, host);
    if (HasFatalFailure()) return;
    v2_new = test::GameRelease(UpdateDomain::V2, "new", 1);
    test::PublishRelease(work.path(), work / u"new", UpdateDomain::V2, "v-new", 9, v2_new);
    v2_envelope = test::ReadFile(work / u"new\\RuduVodadu\\v2\\channels\\stable.signed.json");
    installed = test::SnapshotTree(root);
    host.Reset();
    host.Serve(work / u"new");
  }

  void Reset() { test_sweep::RestoreWhenFree(root, installed); }

  // "" when the root holds the new V2 release wholly (its launcher included),
  // the legacy files wholly old or wholly new with the matching legacy
  // sequence, and neither domain a journal, a backup or a stray state file.
  std::string Judge() {
    std::map<std::u16string, std::string> all;
    for (const auto& [path, entry] : test::SnapshotTree(root))
      if (entry.kind == test::EntryKind::File) all[path] = entry.content;
    std::string problems;
    Files legacy_game, v2_game;
    for (const auto& [path, content] : all) {
      if (StartsWith(path, u"_update\\")) {
        const bool v2 = StartsWith(path, u"_update\\v2\\");
        const std::u16string rel = path.substr(v2 ? 11 : 8);
        if (rel == u"transaction-state.txt") problems += "a journal remains: " + test::Narrow(path) + "\n";
        if (StartsWith(rel, u"backup\\")) problems += "a backup remains: " + test::Narrow(path) + "\n";
        continue;
      }
      if (path == u"launcher-record.txt") continue;
      if (path == u"ZodiDizorOri.exe" || v2_new.count(path)) {
        v2_game[path] = content;
      } else {
        legacy_game[path] = content;
      }
    }
    if (v2_game != v2_new) problems += "the V2 release is not wholly installed\n";
    auto text = [&](const std::u16string& path) { return all.count(path) ? all.at(path) : std::string("missing"); };
    if (text(u"_update\\v2\\highest-sequence.txt") != "9\r\n") problems += "the V2 sequence is wrong\n";
    if (text(u"_update\\v2\\current.signed.json") != v2_envelope) problems += "the V2 envelope is wrong\n";
    Files old_rest = legacy.old_files, new_rest = legacy.new_files;
    old_rest.erase(u"ZodiDizorOri.exe");
    new_rest.erase(u"ZodiDizorOri.exe");
    const std::string sequence = text(u"_update\\highest-sequence.txt");
    if (!(legacy_game == old_rest && sequence == "4\r\n") && !(legacy_game == new_rest && sequence == "5\r\n")) {
      problems += "the legacy files are neither release wholly (sequence " + sequence + "):\n";
      for (const auto& [path, content] : legacy_game)
        problems += "  " + test::Narrow(path) + ": " +
                    (old_rest.count(path) && old_rest.at(path) == content   ? "old"
                     : new_rest.count(path) && new_rest.at(path) == content ? "new"
                                                                            : "other") +
                    "\n";
    }
    return problems;
  }

  test::TempDir work;
  std::u16string root;
  test::InstalledRelease legacy;
  Files v2_new;
  std::string v2_envelope;
  test::TreeSnapshot installed;
  test::UpdateHost host;
};

TEST_F(DomainsShareTheLauncher, AnInterruptedLegacyCommitIsSettledByTheV2Run) {
  const std::u16string log = work / u"calls.txt";
  ASSERT_EQ(test::StartUpdaterAsLauncher(root, UpdateDomain::Legacy, 0, log).exit_code, kExitDone);
  const std::vector<std::string> calls = test::SplitLines(test::ReadFile(log));
  size_t journal_from = 0;
  for (size_t i = 0; i < calls.size() && !journal_from; ++i)
    if (Contains(calls[i], "transaction-state.txt.tmp")) journal_from = i + 1;
  ASSERT_GT(journal_from, 0u);

  // Under Wine and under the sanitizers a start costs several
  // times the native one: there every second point is walked.
  const size_t stride = test::RunningUnderWine() || kSanitized ? 2 : 1;
  size_t walked = 0, failures = 0, journals = 0;
  std::string report;
  for (size_t n = journal_from; n <= calls.size(); n += stride) {
    Reset();
    ++walked;
    std::string problems;
    const int crashed = test::StartUpdaterAsLauncher(root, UpdateDomain::Legacy, n).exit_code;
    if (crashed != test::kCrashExitCode) problems += "the legacy run was not ended (exit " + std::to_string(crashed) + ")\n";
    if (test::Exists(root + u"\\_update\\transaction-state.txt")) ++journals;
    const test::UpdaterStart v2 = test::StartUpdaterAsLauncher(root, UpdateDomain::V2);
    if (v2.exit_code != kExitDone) problems += "the V2 run exited with " + std::to_string(v2.exit_code) + "\n";
    if (!v2.launcher.present || v2.launcher.argv.size() < 4 || v2.launcher.argv[3] != "success")
      problems += "the launcher was not started with success\n";
    if (v2.launcher.present && v2.launcher.version != "v2-new") problems += "the launcher started is not V2's\n";
    problems += Judge();
    if (problems.empty()) continue;
    ++failures;
    if (failures <= 6) report += "legacy run ended before call " + calls[n - 1] + ":\n" + problems;
  }
  std::cout << "legacy commit points walked before a V2 run: " << walked << " of " << calls.size() - journal_from + 1
            << (stride > 1 ? " (every second: a start is slow here)" : "") << "; " << journals
            << " left a legacy journal; " << failures << " failed" << std::endl;
  EXPECT_GT(journals, 0u);
  EXPECT_EQ(failures, 0u) << report;
}

// A legacy journal that no recovery can clear blocks the V2 run's launcher
// start exactly as a V2 journal would, and nothing is installed meanwhile.
TEST_F(DomainsShareTheLauncher, ALegacyJournalThatCannotBeRecoveredBlocksTheV2Launcher) {
  test::MakeDir(root + u"\\_update\\transaction-state.txt");
  const test::TreeSnapshot before = test::SnapshotTree(root);
  const test::UpdaterStart v2 = test::StartUpdaterAsLauncher(root, UpdateDomain::V2);
  EXPECT_EQ(v2.exit_code, kExitBlocked);
  EXPECT_FALSE(test::ReadLauncherRecord(root).present);
  // Only the V2 run's own log may have appeared.
  EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(root),
                            [](const std::u16string& path) { return StartsWith(path, u"_update\\v2"); }),
            "");
  const std::string v2_log = test::ReadFile(root + u"\\_update\\v2\\logs\\update.log");
  EXPECT_TRUE(Contains(v2_log, "update recovery failed: Update transaction state uses a forbidden file type."))
      << v2_log;
  EXPECT_TRUE(Contains(v2_log, "launcher restart blocked because update recovery is incomplete.")) << v2_log;
}

}  // namespace
