// A rollback that meets items it cannot restore, proven from outside with
// the real updater as the launcher starts it against the local UpdateHost.
// The launcher runs again between the check and its move (a player starting
// the game, a virus scanner opening it): its move fails, and no name of it
// can be deleted.
// Every item the rollback can restore must be restored; when what is left is
// one whole release the launcher starts, and once the launcher has ended the
// next start finishes the rest and installs the update.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "program_sweep.h"

namespace {

using namespace test_sweep;

class RollbackSweep : public ProgramCrash {
 protected:
  std::string Launcher() const { return test::Narrow(root + u"\\ZodiDizorOri.exe"); }
};

TEST_P(RollbackSweep, ARunningLauncherLeavesTheOldReleaseAndTheGameStarts) {
  {
    test::ScopedEnvironment running("RUDU_TEST_RUNNING", Launcher());
    for (int start = 0; start < 2; ++start) {
      const test::UpdaterStart run = test::StartUpdaterAsLauncher(root, domain);
      EXPECT_EQ(run.exit_code, kExitDone) << Word();
      ASSERT_TRUE(run.launcher.present) << Word();
      ASSERT_GE(run.launcher.argv.size(), 4u);
      EXPECT_EQ(run.launcher.argv[3], "failed");
      EXPECT_EQ(test::GameFilesHold(root, r), Holds::Old) << Word();
      EXPECT_EQ(StartWhileFailing(root, domain, r), "") << Word();
    }
  }
  EXPECT_EQ(PlayerStartsAgain(false), "") << Word();
}

// Each call of the rollback fails in turn while the launcher runs: every run
// that leaves a whole release starts the launcher over it, and the next
// start, with the launcher ended, installs the update.
TEST_P(RollbackSweep, EachRestoreFailingInTurnStillStartsEveryWholeRelease) {
  std::vector<std::string> calls;
  {
    test::ScopedEnvironment running("RUDU_TEST_RUNNING", Launcher());
    const test::UpdaterStart numbered = NumberedRun(calls);
    ASSERT_EQ(numbered.exit_code, kExitDone);
  }
  // The rollback starts after the refused move onto the launcher.
  const size_t onto = FirstMoveOnto(calls, Launcher());
  ASSERT_GT(onto, 0u) << "no move onto the launcher";
  const size_t from = onto + 1;
  Reset();
  size_t walked = 0, whole = 0, failures = 0;
  std::string report;
  for (size_t n = from; n <= calls.size(); ++n) {
    if (!Walks((n - from) % (2 * StrideWidening()) == 0)) continue;
    Reset();
    ++walked;
    std::string problems;
    {
      test::ScopedEnvironment running("RUDU_TEST_RUNNING", Launcher());
      {
        test::ScopedEnvironment fail("RUDU_TEST_FAIL_AT", std::to_string(n));
        test::ScopedEnvironment code("RUDU_TEST_FAIL_CODE", std::to_string(platform::kErrorSharingViolation));
        problems += StartWhileFailing(root, domain, r);
        if (test::GameFilesHold(root, r) != Holds::Neither) ++whole;
      }
      if (problems.empty()) problems += StartWhileFailing(root, domain, r);
    }
    if (problems.empty()) problems = PlayerStartsAgain(false);
    if (problems.empty()) continue;
    ++failures;
    if (failures <= 8) report += "failing " + calls[n - 1] + ":\n" + problems;
  }
  std::cout << "rollback restore failures walked: " << Word() << " " << walked << " of " << calls.size() - from + 1
            << ShareText(StrideWidening() == 1 ? "every second" : "every fourth") << "; " << whole
            << " left a whole release; " << failures << " failed" << std::endl;
  EXPECT_EQ(failures, 0u) << report;
}

INSTANTIATE_TEST_SUITE_P(Domains, RollbackSweep, EveryFolder(), FolderName);

}  // namespace
