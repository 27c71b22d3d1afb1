// Files the updater deletes while another program (a virus scanner, an
// indexer, a sync client) holds them with delete sharing, proven from
// outside with the real updater as the launcher starts it against the local
// UpdateHost. Windows 7, FAT, exFAT and network shares keep such a name,
// delete-pending, until the holder lets go, and nothing can open or query it
// meanwhile (RUDU_TEST_DELETE_PENDING plays that part on every target). Each
// file a run deletes is held in turn, and then every one at once: the run
// must install the update as if nothing held it, and leave nothing behind
// once the holder has let go.
#include <gtest/gtest.h>

#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "program_sweep.h"
#include "update_files.h"

namespace {

using namespace test_sweep;

bool Aside(const std::string& path) { return IsNameAside(test::Widen(path)); }

class DeletePendingSweep : public ProgramCrash {
 protected:
  // Each file a run deletes, as the program names it: a deletion is a move
  // aside and the deletion of that name; a file deleted where it is counts
  // too. "*" (every file at once) comes first.
  static std::vector<std::string> DeletedFiles(const std::vector<std::string>& calls) {
    std::vector<std::string> files{"*"};
    std::set<std::string> seen;
    for (const std::string& call : calls) {
      const std::vector<std::string> words = Words(call);
      std::string file;
      if (words.size() >= 4 && words[1] == "move" && Aside(words[3])) file = words[2];
      if (words.size() >= 3 && words[1] == "delete" && !Aside(words[2])) file = words[2];
      if (!file.empty() && seen.insert(file).second) files.push_back(file);
    }
    return files;
  }

  // Names left below the root that a file took on its way out.
  std::string LeftAside() const {
    std::string left;
    for (const auto& [path, entry] : test::SnapshotTree(root))
      if (IsNameAside(path)) left += "left aside: " + test::Narrow(path) + "\n";
    return left;
  }

  // From `start` (the tree before the run), with each deleted file held in
  // turn: the held run must install the update, and the next start must
  // find nothing to do and nothing left.
  void SweepFrom(const test::TreeSnapshot& start, const char* what) {
    RestoreWhenFree(root, start);
    std::vector<std::string> calls;
    const test::UpdaterStart numbered = NumberedRun(calls);
    ASSERT_EQ(numbered.exit_code, kExitDone);
    const std::vector<std::string> files = DeletedFiles(calls);
    ASSERT_GT(files.size(), 2u) << "the run deleted nothing";
    size_t failures = 0;
    std::string report;
    for (const std::string& file : files) {
      RestoreWhenFree(root, start);
      std::string problems;
      {
        test::ScopedEnvironment hold("RUDU_TEST_DELETE_PENDING", file);
        problems += PlayerStartsAgain(false);
      }
      if (problems.empty()) problems += PlayerStartsAgain(false);
      if (problems.empty()) problems += LeftAside();
      if (problems.empty()) continue;
      ++failures;
      if (failures <= 8) report += "held " + file + ":\n" + problems;
    }
    std::cout << "delete-pending holders walked: " << Word() << " " << what << " " << files.size() << " ("
              << files.size() - 1 << " files and all at once); " << failures << " failed" << std::endl;
    EXPECT_EQ(failures, 0u) << report;
  }
};

// An update: the backups and the journal go once it has committed.
TEST_P(DeletePendingSweep, EachDeletedFileHeldStillInstallsTheUpdate) { SweepFrom(installed, "update"); }

// A run ended as the launcher's replacement was about to move in leaves a
// PENDING journal over mixed files: the next start rolls it back, deletes
// its journal and looks again, then installs the update afresh.
TEST_P(DeletePendingSweep, EachDeletedFileHeldStillRecoversAnInterruptedUpdate) {
  std::vector<std::string> calls;
  ASSERT_EQ(NumberedRun(calls).exit_code, kExitDone);
  const size_t crash_at = FirstMoveOnto(calls, test::Narrow(root + u"\\ZodiDizorOri.exe"));
  ASSERT_GT(crash_at, 0u) << "no move onto the launcher";
  Reset();
  const test::UpdaterStart crashed = test::StartUpdaterAsLauncher(root, domain, crash_at);
  ASSERT_EQ(crashed.exit_code, test::kCrashExitCode);
  SweepFrom(test::SnapshotTree(root), "recovery");
}

INSTANTIATE_TEST_SUITE_P(Domains, DeletePendingSweep, EveryFolder(), FolderName);

}  // namespace
