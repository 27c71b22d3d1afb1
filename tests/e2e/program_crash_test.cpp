// The crash proof as a player meets it. The real updater, started the way the
// launcher starts it against the local UpdateHost, is ended before each of its
// mutating calls in turn (the test build's hook, tests/hooks/program_faults.h).
// Then the player's view is judged: the launcher must still be there to start
// the game; started again, it starts the updater, which must finish or undo
// the interrupted update and start the launcher with a result word, leaving
// one release wholly installed and no journal. Every third restart finds the
// host down. The recoveries of a few interrupted transactions are ended at
// each of their calls too. The failure sweep makes each call fail once
// instead. One more pair of sweeps installs over read-only files with the
// seam refusing, as Windows does, to delete or replace them.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "program_sweep.h"

namespace {

using namespace test_sweep;

TEST_P(ProgramCrash, EveryCrashPointLeavesAGameThatStartsAndRecovers) {
  const std::string word = Word();
  // The whole run once, to number its calls.
  std::vector<std::string> calls;
  const test::UpdaterStart full = NumberedRun(calls);
  ASSERT_EQ(full.exit_code, kExitDone);
  Holds holds;
  ASSERT_EQ(test::JudgeInstallation(root, r, holds), "");
  ASSERT_EQ(holds, Holds::New);
  ASSERT_GT(calls.size(), 20u);

  const size_t journal_from = JournalFrom(calls);

  size_t walked = 0, failures = 0, host_down_starts = 0, doctor_failures = 0;
  std::map<std::string, size_t> outcomes;
  std::string report;
  std::vector<size_t> pending_with_moves;
  for (size_t n = 1; n <= calls.size(); ++n) {
    if (!Walks(InStridedShare(n, journal_from))) continue;
    Reset();
    ++walked;
    const test::UpdaterStart crashed = test::StartUpdaterAsLauncher(root, domain, n);
    std::string problems;
    if (crashed.exit_code != test::kCrashExitCode)
      problems = "the run was not ended at its crash point (exit " + std::to_string(crashed.exit_code) + ")\n";
    const bool journal = test::Exists(root + (domain == UpdateDomain::V2 ? u"\\_update\\v2" : u"\\_update") +
                                      u"\\transaction-state.txt");
    if (journal && !test::Exists(root + u"\\ZodiDizorOri.exe")) ++outcomes["no launcher, journal left"];
    if (journal && n >= journal_from) pending_with_moves.push_back(n);
    const bool host_down = walked % 3 == 0;
    host_down_starts += host_down ? 1 : 0;
    const std::vector<std::string> words = Words(calls[n - 1]);
    const bool asked =
        problems.empty() && AskDoctorOnce((words.size() > 1 ? words[1] : "?") + " " + JournalWord(StateDirectory()));
    test::UpdaterStart next;
    if (problems.empty()) problems = PlayerStartsAgain(host_down, 0, &next);
    if (asked) {
      const std::string wrong = DoctorJudged(next.exit_code);
      doctor_failures += wrong.empty() ? 0 : 1;
      problems += wrong.empty() ? "" : "the doctor was wrong: " + wrong;
    }
    if (problems.empty()) {
      ++outcomes[host_down ? "recovered with the host down" : "updated on the next start"];
      continue;
    }
    ++failures;
    if (failures <= 8) report += "crash before call " + calls[n - 1] + ":\n" + problems;
  }
  std::cout << "program crash points walked: " << word << " " << walked << " of " << calls.size()
            << ShareText(StridedShareText()) << "; "
            << host_down_starts << " next starts with the host down; " << failures << " failed; "
            << DoctorSummary(doctor_failures) << std::endl;
  for (const auto& [what, count] : outcomes) std::cout << "  " << what << ": " << count << std::endl;
  EXPECT_EQ(failures, 0u) << report;

  // Nested: the player's next start is itself ended at each of its calls, for
  // the first and the last crash point that left a journal; a third start
  // must then settle everything.
  ASSERT_FALSE(pending_with_moves.empty());
  // The strided share walks every second call after the middle one instead.
  const size_t middle = pending_with_moves[pending_with_moves.size() / 2];
  std::set<size_t> chosen = {pending_with_moves.front(), pending_with_moves.back()};
  if (Share() == SweepShare::Strided) chosen = {middle};
  size_t nested = 0, nested_failures = 0;
  std::string nested_report;
  for (size_t n : chosen) {
    Reset();
    ASSERT_EQ(test::StartUpdaterAsLauncher(root, domain, n).exit_code, test::kCrashExitCode);
    const test::TreeSnapshot crashed = test::SnapshotTree(root);
    const std::u16string second_log = work / u"second-calls.txt";
    test::RemoveFile(second_log);
    const test::UpdaterStart plain = test::StartUpdaterAsLauncher(root, domain, 0, second_log);
    ASSERT_EQ(plain.exit_code, kExitDone);
    const size_t second_calls = test::SplitLines(test::ReadFile(second_log)).size();
    for (size_t k = 1; k <= second_calls; ++k) {
      if (!Walks(n == middle && k % 2 == 1)) continue;
      RestoreWhenFree(root, crashed);
      ++nested;
      std::string problems = PlayerStartsAgain(false, k);
      if (problems.empty()) problems = PlayerStartsAgain(false);
      if (problems.empty()) continue;
      ++nested_failures;
      if (nested_failures <= 5)
        nested_report += "crash before call " + std::to_string(n) + ", then before call " + std::to_string(k) +
                         " of the next start:\n" + problems;
    }
  }
  std::cout << "program crash points walked in the next start: " << word << " " << nested << " (after crash points";
  for (size_t n : chosen) std::cout << " " << n;
  std::cout << "), " << nested_failures << " failed" << std::endl;
  EXPECT_EQ(nested_failures, 0u) << nested_report;
}

// Whether a call of the call log moves a staged file into the game (or the
// V2 envelope into the state directory): "N move <staging path> <target>".
bool MovesAStagedFileIn(const std::string& call) {
  const std::vector<std::string> words = Words(call);
  return words.size() >= 4 && words[1] == "move" && Contains(words[2], "\\staging\\") &&
         !Contains(words[3], "\\staging\\") && !Contains(words[2], ".rudu-deleted-");
}

// Each mutating call of the real program fails once instead (a full disk, a
// file held by another program): the run must still start the launcher with
// a result word over one whole release, or, where its recovery could not
// clear a journal, refuse the restart (exit 4) and leave what the next start
// repairs and completes.
TEST_P(ProgramCrash, EveryFailurePointLeavesAGameThatStarts) {
  const std::string word = Word();
  std::vector<std::string> calls;
  const test::UpdaterStart full = NumberedRun(calls);
  ASSERT_EQ(full.exit_code, kExitDone);
  const size_t journal_from = JournalFrom(calls);
  const size_t commit_from = test::CommitFrom(calls);
  ASSERT_LE(commit_from, calls.size()) << "the run never committed";
  size_t walked = 0, failures = 0, doctor_failures = 0;
  std::map<std::string, size_t> outcomes;
  std::string report;
  for (size_t n = 1; n <= calls.size(); ++n) {
    if (!Walks(InStridedShare(n, journal_from))) continue;
    Reset();
    ++walked;
    // A staged file's move into the game fails as an antivirus program makes
    // it fail: the file is quarantined first, and the move is refused with
    // one of its two codes.
    const bool quarantined = MovesAStagedFileIn(calls[n - 1]);
    const uint32_t virus = n % 2 ? platform::kErrorVirusInfected : platform::kErrorVirusDeleted;
    std::unique_ptr<test::ScopedEnvironment> quarantine, code;
    if (quarantined) {
      quarantine.reset(new test::ScopedEnvironment("RUDU_TEST_QUARANTINE", "1"));
      code.reset(new test::ScopedEnvironment("RUDU_TEST_FAIL_CODE", std::to_string(virus)));
    }
    const test::UpdaterStart failed = test::StartUpdaterAsLauncher(root, domain, 0, std::u16string(), n);
    quarantine.reset();
    code.reset();
    std::string problems;
    if (quarantined) {
      // The log names the code, the staged file and the likely cause.
      const std::string staged = Words(calls[n - 1])[2];
      const std::string log = test::ReadFile(root + (domain == UpdateDomain::V2 ? u"\\_update\\v2" : u"\\_update") +
                                             u"\\logs\\update.log");
      const std::string expected = "Cannot commit staged update file. (error " + std::to_string(virus) +
                                   (virus == platform::kErrorVirusInfected ? " ERROR_VIRUS_INFECTED: " : " ERROR_VIRUS_DELETED: ") +
                                   staged.substr(staged.find("\\_update\\") + 1) +
                                   ") Likely cause: an antivirus program quarantined or refused the staged file";
      if (!Contains(log, "update failed; current version retained: " + expected))
        problems += "the log does not name the antivirus: " + log.substr(log.size() > 600 ? log.size() - 600 : 0) + "\n";
      else
        ++outcomes["quarantined by an antivirus, named in the log"];
    }
    if (failed.exit_code == kExitBlocked) {
      // Refused to start the launcher over a journal it could not clear: the
      // game must still start, and its next start repair and update. The
      // doctor, asked of such a folder, must tell what that start does.
      if (failed.launcher.present) problems += "the launcher was started over a journal\n";
      const std::vector<std::string> words = Words(calls[n - 1]);
      const bool asked = AskDoctorOnce("refused after " + (words.size() > 1 ? words[1] : std::string("?")) + " " +
                                       JournalWord(StateDirectory()));
      test::UpdaterStart next;
      problems += PlayerStartsAgain(false, 0, &next);
      if (asked) {
        const std::string wrong = DoctorJudged(next.exit_code);
        doctor_failures += wrong.empty() ? 0 : 1;
        problems += wrong.empty() ? "" : "the doctor was wrong: " + wrong;
      }
      if (problems.empty()) ++outcomes["restart refused, repaired by the next start"];
    } else if (failed.exit_code != kExitDone || !failed.launcher.present || failed.launcher.argv.size() < 4) {
      problems += "exit " + std::to_string(failed.exit_code) + ", the launcher " +
                  (failed.launcher.present ? "started without a result word" : "not started") + "\n";
    } else {
      const std::string result = failed.launcher.argv[3];
      Holds holds;
      problems += test::JudgeInstallation(root, r, holds);
      if (result == "success" && holds != Holds::New) problems += "\"success\" without the new release\n";
      if (result != "success" && result != "failed") problems += "no result word: " + result + "\n";
      // Past the commit the new release is the player's, whatever settling
      // does.
      if (n >= commit_from && holds == Holds::New && result != "success")
        problems += "\"" + result + "\" over the new release after the commit\n";
      if (problems.empty()) ++outcomes[result == "success" ? "completed all the same" : "failed, one release whole"];
    }
    if (problems.empty()) continue;
    ++failures;
    if (failures <= 8) report += "failure of call " + calls[n - 1] + ":\n" + problems;
  }
  std::cout << "program failure points walked: " << word << " " << walked << " of " << calls.size()
            << ShareText(StridedShareText())
            << "; " << failures << " failed; " << DoctorSummary(doctor_failures) << std::endl;
  for (const auto& [what, count] : outcomes) std::cout << "  " << what << ": " << count << std::endl;
  EXPECT_EQ(failures, 0u) << report;
}

INSTANTIATE_TEST_SUITE_P(Domains, ProgramCrash, EveryFolder(), FolderName);

}  // namespace
