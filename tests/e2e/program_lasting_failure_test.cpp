// The lasting failures of a player's PC, proven from outside with the real
// updater against the local UpdateHost: a disk that
// fills from some call on, and a file that another program (an antivirus
// scanner, an indexer, a backup agent) holds, over a game folder whose every
// file is read-only, with the seam refusing as Windows does. While a failure
// lasts every start must let the player play whenever the files are one
// whole release; once it ends, the next start must finish or undo what was
// left and install the update.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "program_sweep.h"
#include "update_files.h"

namespace {

using namespace test_sweep;

// Over a game folder whose every file is read-only (a copy from a disc),
// under the seam's Windows rules.
class ProgramLastingFailure : public ProgramCrash {};

// The test command walks every second point natively, and every fourth
// under Wine and the sanitizers, where each point costs three starts of
// several seconds (natively split between the two Linux lanes, as the other
// sweeps are); RUDU_TEST_FULL_SWEEPS=1 walks every one, for a longer run.
bool FullSweeps() {
  const char* full = std::getenv("RUDU_TEST_FULL_SWEEPS");
  return full && std::string(full) == "1";
}
// The sweep's whole is every second point; the strided share every fourth
// under Wine, every eighth natively, where the plain lane walks the rest.
bool LastingWalks(size_t n) {
  if (FullSweeps()) return true;
  return n % 2 == 0 && Walks(n % (4 * StrideWidening()) == 0);
}
std::string LastingShareText() {
  if (FullSweeps()) return "";
  switch (Share()) {
    case SweepShare::Strided:
      return std::string(StrideWidening() == 1 ? " (every fourth: " : " (every eighth: ") + StrideReason() +
             "; RUDU_TEST_FULL_SWEEPS=1 walks all)";
    case SweepShare::Rest:
      return " (every second, less every eighth, which the sanitizer lane walks; RUDU_TEST_FULL_SWEEPS=1 walks all)";
    case SweepShare::Every: break;
  }
  return " (every second: RUDU_TEST_FULL_SWEEPS=1 walks all)";
}

// Every mutating call from call N on fails, as on a full disk: two starts
// while it lasts must let the player play whenever the files are whole; once
// it ends, the next start must finish or undo what was left and install the
// update.
TEST_P(ProgramLastingFailure, APersistentFailureFromAnyPointLeavesAGameThatStartsAndTheNextStartUpdates) {
  const std::string word = Word();
  std::vector<std::string> calls;
  const test::UpdaterStart full = NumberedRun(calls);
  // Over the read-only folder the update lands at the first start, and the
  // installed files stay read-only.
  ASSERT_EQ(full.exit_code, kExitDone);
  ASSERT_TRUE(full.launcher.present);
  ASSERT_GE(full.launcher.argv.size(), 4u);
  EXPECT_EQ(full.launcher.argv[3], "success");
  Holds holds;
  ASSERT_EQ(test::JudgeInstallation(root, r, holds), "");
  ASSERT_EQ(holds, Holds::New);
  const std::vector<std::string> lines = test::SplitLines(test::ReadFile(
      root + (domain == UpdateDomain::V2 ? u"\\_update\\v2" : u"\\_update") + u"\\logs\\update.log"));
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(Contains(lines.back(), "update completed release=r-new")) << lines.back();
  const size_t commit_from = test::CommitFrom(calls);
  ASSERT_LE(commit_from, calls.size()) << "the run never committed";
  size_t walked = 0, failures = 0, blocked = 0;
  std::string report;
  for (size_t n = 1; n <= calls.size(); ++n) {
    if (!LastingWalks(n)) continue;
    Reset();
    ++walked;
    std::string problems;
    {
      test::ScopedEnvironment from("RUDU_TEST_FAIL_FROM", std::to_string(n));
      test::ScopedEnvironment code("RUDU_TEST_FAIL_CODE", std::to_string(platform::kErrorDiskFull));
      // The first start commits before its calls fail from a point past the
      // commit; the second starts over the journal it left.
      for (int start = 0; start < 2 && problems.empty(); ++start)
        problems += StartWhileFailing(root, domain, r, start == 0 && n >= commit_from);
      if (test::GameFilesHold(root, r) == test::Holds::Neither) ++blocked;
    }
    if (problems.empty()) problems = PlayerStartsAgain(false);
    if (problems.empty()) continue;
    ++failures;
    if (failures <= 8) report += "every call failing from " + calls[n - 1] + ":\n" + problems;
  }
  std::cout << "program persistent failure points walked: " << word << " " << walked << " of " << calls.size()
            << LastingShareText() << "; " << blocked << " left the files mixed while failing; " << failures
            << " failed" << std::endl;
  EXPECT_EQ(failures, 0u) << report;
}

// Another program holds one file, each installed file and each of the
// updater's own files in turn, for two starts: every start must let the
// player play, and the release must stay whole; once the hold ends, the next
// start installs the update.
TEST_P(ProgramLastingFailure, AFileHeldByAnotherProgramNeverLocksThePlayerOut) {
  const std::string word = Word();
  std::vector<std::string> calls;
  const test::UpdaterStart full = NumberedRun(calls);
  ASSERT_EQ(full.exit_code, kExitDone);
  // Every file the run writes, moves or deletes, as the program names it.
  std::set<std::string> held;
  std::map<std::string, size_t> first_use;  // the number of the first call naming it
  for (const std::string& call : calls) {
    const std::vector<std::string> words = Words(call);
    // Directories are not held; nor is the guard across sessions: a hold on
    // it is another updater's, which this one waits for and leaves the
    // launcher to.
    if (words.size() < 3 || words[1] == "mkdir" || words[1] == "rmdir" || words[1] == "flushdir" ||
        words[1] == "lock")
      continue;
    // A name a file takes on its way out is new in every run (the
    // delete-pending sweep holds those files).
    if (IsNameAside(test::Widen(words[2]))) continue;
    held.insert(words[2]);
    first_use.emplace(words[2], std::stoul(words[0]));
    if ((words[1] == "move" || words[1] == "link" || words[1] == "chmod") && words.size() >= 4 &&
        !IsNameAside(test::Widen(words[3]))) {
      held.insert(words[3]);
      first_use.emplace(words[3], std::stoul(words[0]));
    }
  }
  ASSERT_GT(held.size(), 6u);
  // A file first written past the commit (the sequence file) fails only the
  // settling: the run must still say "success".
  const size_t commit_from = test::CommitFrom(calls);
  size_t walked = 0, failures = 0;
  std::string report;
  size_t index = 0;
  for (const std::string& path : held) {
    if (!LastingWalks(index++)) continue;
    ++walked;
    Reset();
    std::string problems;
    {
      test::ScopedEnvironment hold("RUDU_TEST_HELD", path);
      const bool past_commit = first_use.at(path) >= commit_from;
      for (int start = 0; start < 2 && problems.empty(); ++start)
        problems += StartWhileFailing(root, domain, r, start == 0 && past_commit);
      if (problems.empty() && test::GameFilesHold(root, r) == test::Holds::Neither)
        problems += "the release is not whole while the file is held\n";
    }
    if (problems.empty()) problems = PlayerStartsAgain(false);
    if (problems.empty()) continue;
    ++failures;
    if (failures <= 8) report += "held " + path + ":\n" + problems;
  }
  std::cout << "program held files walked: " << word << " " << walked << " of " << held.size()
            << LastingShareText() << "; " << failures
            << " failed" << std::endl;
  EXPECT_EQ(failures, 0u) << report;
}

INSTANTIATE_TEST_SUITE_P(ReadOnlyFolder, ProgramLastingFailure,
                         testing::Values(Param{UpdateDomain::Legacy, true}, Param{UpdateDomain::V2, true}),
                         [](const testing::TestParamInfo<Param>& info) {
                           return std::string(info.param.domain == UpdateDomain::V2 ? "V2" : "Legacy");
                         });

}  // namespace
