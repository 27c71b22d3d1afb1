// The real updater, started the way the launcher starts it against the local
// UpdateHost, over an installed old release with a new one on the host; the
// fixture of the sweeps that end, fail or hold its calls from outside and
// judge what the player then meets.
#pragma once

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <cstdlib>
#include <string>
#include <vector>

#include "json_tokens.h"
#include "platform/platform.h"
#include "player.h"
#include "seam_recorder.h"
#include "test_support.h"
#include "transaction_fixture.h"
#include "update_host_client.h"
#include "updater_main.h"

namespace test_sweep {

using test::Holds;
using test::kSanitized;

// Under Wine and under the sanitizers a start costs several native ones:
// there every second call from the first journal write on is
// walked, and every fourth before it (downloads and staging, which leave the
// installation untouched): the strided share. The plain native build walks
// every call, or, with RUDU_TEST_SWEEP_SHARE=rest (the test command, whose
// sanitizer lane walks the strided share at the same time), the rest: so
// natively each call is walked once. The transaction suite walks every call
// of the transaction on both targets in any case.
enum class SweepShare { Every, Strided, Rest };
inline SweepShare Share() {
  if (test::RunningUnderWine() || kSanitized) return SweepShare::Strided;
  const char* share = std::getenv("RUDU_TEST_SWEEP_SHARE");
  return share && std::string(share) == "rest" ? SweepShare::Rest : SweepShare::Every;
}
// Whether this run walks a point, given whether the strided share holds it.
inline bool Walks(bool in_strided_share) {
  switch (Share()) {
    case SweepShare::Strided: return in_strided_share;
    case SweepShare::Rest: return !in_strided_share;
    case SweepShare::Every: break;
  }
  return true;
}
// The strided share of the crash and failure sweeps over calls 1..N: under
// Wine every second call from the first journal write on and every fourth
// before it; natively, where the sanitizer lane walks it and the plain lane
// the rest, every fourth and every eighth (a sanitized start costs several
// plain ones, so the plain lane walks most of the points).
inline size_t StrideWidening() { return test::RunningUnderWine() ? 1 : 2; }
inline bool InStridedShare(size_t n, size_t journal_from) {
  return n % ((n < journal_from ? 4 : 2) * StrideWidening()) == 0;
}
inline std::string StridedShareText() {
  return StrideWidening() == 1 ? "every second call from the first journal write, every fourth before it"
                               : "every fourth call from the first journal write, every eighth before it";
}
inline const char* StrideReason() {
  return test::RunningUnderWine() ? "a start costs several native ones under Wine" : "the sanitizers slow each start";
}
// What a sweep's summary line says of its share; `strided` words the strided
// share ("every second call ..."). Empty when every point is walked.
inline std::string ShareText(const std::string& strided) {
  switch (Share()) {
    case SweepShare::Strided: return " (" + strided + ": " + StrideReason() + ")";
    case SweepShare::Rest: return " (those the sanitizer lane's share leaves out: " + strided + " is walked there)";
    case SweepShare::Every: break;
  }
  return "";
}


inline bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// What `rudu-release doctor --json` says of one domain of a game folder:
// its journal, whether the installed files are one whole release, and what
// the next start does first. `error` is set when the doctor could not be
// run or its document read.
struct DoctorView {
  std::string journal, next_start, error;
  bool whole = false;
};

inline DoctorView AskDoctor(const std::u16string& root, UpdateDomain domain) {
  DoctorView view;
#ifdef _WIN32
  const std::u16string tool = test::ExecutableDirectory() + u"\\..\\rudu-release.exe";
#else
  const std::u16string tool = test::ExecutableDirectory() + u"\\..\\rudu-release";
#endif
  std::string out, err;
  const int code = test::RunProcess(tool, {u"doctor", u"--json", u"--offline", test::External(root)}, &out, &err);
  if (code != 0) {
    view.error = "the doctor exited with " + std::to_string(code) + ": " + err;
    return view;
  }
  std::vector<JsonToken> tokens;
  std::u16string json_error;
  if (!TokenizeJson(out, tokens, json_error) || tokens.empty() || tokens[0].type != JsonTokenType::Object) {
    view.error = "the doctor's document is no JSON object: " + test::Narrow(json_error);
    return view;
  }
  const std::string word = domain == UpdateDomain::V2 ? "v2" : "legacy";
  const int domains = FindJsonObjectValue(out, tokens, 0, "domains");
  for (int i = domains + 1; domains >= 0 && i < static_cast<int>(tokens.size()); ++i) {
    if (tokens[i].parent != domains || tokens[i].type != JsonTokenType::Object) continue;
    std::string name;
    if (!GetJsonString(out, tokens, FindJsonObjectValue(out, tokens, i, "domain"), name) || name != word) continue;
    if (GetJsonString(out, tokens, FindJsonObjectValue(out, tokens, i, "journal"), view.journal) &&
        GetJsonString(out, tokens, FindJsonObjectValue(out, tokens, i, "next_start"), view.next_start) &&
        GetJsonBool(out, tokens, FindJsonObjectValue(out, tokens, i, "whole"), view.whole))
      return view;
    view.error = "the doctor's " + word + " domain lacks journal, next_start or whole";
    return view;
  }
  view.error = "the doctor's document names no " + word + " domain";
  return view;
}

// The doctor's view of a folder against what the player's next start then
// did: `holds` what the folder held when the doctor read it, `next_log` the
// lines that start added to the domain's log, `exit_code` its exit. "" when
// they agree.
inline std::string DoctorWasRight(const DoctorView& said, test::Holds holds, const std::string& next_log,
                                  int exit_code) {
  if (!said.error.empty()) return said.error + "\n";
  std::string problems;
  if (said.whole != (holds != test::Holds::Neither))
    problems += std::string("the doctor said the files ") + (said.whole ? "are" : "are not") +
                " one whole release; they held " + test::HoldsName(holds) + "\n";
  const bool rolled_back = Contains(next_log, "update recovery rolled back an interrupted update: journal PENDING");
  const bool finished = Contains(next_log, "update recovery finished an interrupted update: journal COMMITTED");
  const std::string did = exit_code == kExitBlocked ? "blocked"
                          : rolled_back             ? "rollback"
                          : finished                ? "finish"
                                                    : "update";
  if (said.next_start != did)
    problems += "the doctor said the next start does \"" + said.next_start + "\" (journal " + said.journal +
                "); it did \"" + did + "\"\n";
  return problems;
}

// The journal's state word as the file holds it: "none", "PENDING" or
// "COMMITTED" (anything else: "unreadable").
inline std::string JournalWord(const std::u16string& state_directory) {
  const std::u16string journal = state_directory + u"\\transaction-state.txt";
  if (!test::Exists(journal)) return "none";
  const std::string text = test::ReadFile(journal);
  if (text.rfind("VARN1\tPENDING\t", 0) == 0) return "PENDING";
  if (text.rfind("VARN1\tCOMMITTED\t", 0) == 0) return "COMMITTED";
  return "unreadable";
}

// The number of the first call of a call log that moves a file onto
// `target`; 0 when none does.
inline size_t FirstMoveOnto(const std::vector<std::string>& calls, const std::string& target) {
  const std::string onto = " " + target;
  for (size_t i = 0; i < calls.size(); ++i)
    if (Contains(calls[i], " move ") && calls[i].size() > onto.size() &&
        calls[i].compare(calls[i].size() - onto.size(), onto.size(), onto) == 0)
      return i + 1;
  return 0;
}

// The words of a call log's line: "N call path [second]".
inline std::vector<std::string> Words(const std::string& call) {
  std::vector<std::string> words;
  for (size_t at = 0; at < call.size();) {
    const size_t space = call.find(' ', at);
    words.push_back(call.substr(at, space == std::string::npos ? std::string::npos : space - at));
    at = space == std::string::npos ? call.size() : space + 1;
  }
  return words;
}

// Back to `snapshot`; a launcher that a run started may still be on its way
// out and hold its program file for a moment.
inline void RestoreWhenFree(const std::u16string& root, const test::TreeSnapshot& snapshot) {
  for (int attempt = 0;; ++attempt) {
    try {
      test::RestoreTree(root, snapshot);
      return;
    } catch (const std::exception&) {
      if (attempt >= 100) throw;
      platform::SleepMilliseconds(50);
    }
  }
}

// Publishes an old and a new release of `domain` below `work` and installs
// the old one in `root` as a player gets it: a launcher, and one run of the
// updater. The host serves the old release afterwards.
inline void InstallOldRelease(const test::TempDir& work, const std::u16string& root, UpdateDomain domain,
                              test::InstalledRelease& r, test::UpdateHost& host) {
  r.domain = domain;
  r.old_files = test::GameRelease(domain, "old", 0);
  r.new_files = test::GameRelease(domain, "new", 1);
  r.old_sequence = 4;
  r.new_sequence = 5;
  test::PublishRelease(work.path(), work / u"old", domain, "r-old", r.old_sequence, r.old_files);
  test::PublishRelease(work.path(), work / u"new", domain, "r-new", r.new_sequence, r.new_files);
  const std::u16string channel = domain == UpdateDomain::V2 ? u"\\RuduVodadu\\v2\\channels\\stable.signed.json"
                                                            : u"\\RuduVodadu\\channels\\stable.signed.json";
  r.old_envelope = test::ReadFile(work / u"old" + channel);
  r.new_envelope = test::ReadFile(work / u"new" + channel);
  test::WriteProgram(root + u"\\ZodiDizorOri.exe", r.old_files.at(u"ZodiDizorOri.exe"));
  host.Serve(work / u"old");
  const test::UpdaterStart first = test::StartUpdaterAsLauncher(root, domain);
  ASSERT_EQ(first.exit_code, kExitDone);
  ASSERT_TRUE(first.launcher.present);
}

struct Param {
  UpdateDomain domain;
  bool read_only;
};

// Both domains over the plain and over the read-only folder, and their
// names ("Legacy", "V2ReadOnly").
inline auto EveryFolder() {
  return testing::Values(Param{UpdateDomain::Legacy, false}, Param{UpdateDomain::V2, false},
                         Param{UpdateDomain::Legacy, true}, Param{UpdateDomain::V2, true});
}
inline std::string FolderName(const testing::TestParamInfo<Param>& info) {
  return std::string(info.param.domain == UpdateDomain::V2 ? "V2" : "Legacy") +
         (info.param.read_only ? "ReadOnly" : "");
}

class ProgramCrash : public testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    domain = GetParam().domain;
    if (GetParam().read_only) windows_rules.reset(new test::ScopedEnvironment("RUDU_TEST_WINDOWS_RULES", "1"));
    root = work / u"game";
    test::MakeDir(root);
    test::MakeDir(work / u"empty");
    InstallOldRelease(work, root, domain, r, host);
    if (HasFatalFailure()) return;
    Holds holds;
    ASSERT_EQ(test::JudgeInstallation(root, r, holds), "");
    ASSERT_EQ(holds, Holds::Old);
    if (GetParam().read_only) {
      // Every file of the folder, the updater's own among them, as a copy
      // from a disc or the folder's Read-only box leaves it.
      for (const auto& [path, entry] : test::SnapshotTree(root)) {
        if (entry.kind != test::EntryKind::File) continue;
        uint32_t error = 0;
        ASSERT_TRUE(platform::SetReadOnly(root + u"\\" + path, true, error)) << test::Narrow(path);
        if (path.rfind(u"_update\\", 0) != 0) r.read_only.push_back(path);
      }
    }
    installed = test::SnapshotTree(root);
    host.Reset();
    host.Serve(work / u"new");
  }

  // Back to the old installation.
  void Reset() { RestoreWhenFree(root, installed); }

  std::u16string StateDirectory() const { return root + (domain == UpdateDomain::V2 ? u"\\_update\\v2" : u"\\_update"); }
  std::string Log() const { return test::ReadFile(StateDirectory() + u"\\logs\\update.log"); }

  // The doctor is asked of the folder a point left, for the first point of
  // each kind of call and journal state (the sample); after the player's
  // next start, `Judge` compares what it said with what that start did.
  // `key` names the sample; false when it was asked already.
  // Natively only: under Wine, where each start costs several native ones, the
  // doctor's reading of a Windows folder is proven by its own suite.
  bool AskDoctorOnce(const std::string& key) {
    if (test::RunningUnderWine() || !doctor_sampled.insert(key).second) return false;
    doctor_said = AskDoctor(root, domain);
    doctor_holds = test::GameFilesHold(root, r);
    doctor_log_size = Log().size();
    return true;
  }
  std::string DoctorJudged(int exit_code) {
    const std::string log = Log();
    return DoctorWasRight(doctor_said, doctor_holds, log.size() > doctor_log_size ? log.substr(doctor_log_size) : "",
                          exit_code);
  }
  // One line of the sweep's summary: how many samples the doctor judged.
  std::string DoctorSummary(size_t failures) const {
    if (test::RunningUnderWine()) return "the doctor is asked natively only";
    if (doctor_sampled.empty()) return "the doctor asked nowhere (no point left a folder to ask of)";
    return "the doctor asked at " + std::to_string(doctor_sampled.size()) +
           " points (the first of each call kind and journal state), " + std::to_string(failures) + " wrong";
  }

  // "legacy" or "v2", and " read-only" over the read-only folder.
  std::string Word() const {
    return std::string(domain == UpdateDomain::V2 ? "v2" : "legacy") + (GetParam().read_only ? " read-only" : "");
  }

  // The whole run once, as the launcher starts it, to number its mutating
  // calls: `calls` gets one line each ("N call path [second]").
  test::UpdaterStart NumberedRun(std::vector<std::string>& calls) {
    const std::u16string log = work / u"calls.txt";
    test::RemoveFile(log);
    const test::UpdaterStart full = test::StartUpdaterAsLauncher(root, domain, 0, log);
    calls = test::SplitLines(test::ReadFile(log));
    return full;
  }

  // The number of the first call that writes the journal (past the end when
  // none does): before it come downloads and staging.
  static size_t JournalFrom(const std::vector<std::string>& calls) {
    for (size_t i = 0; i < calls.size(); ++i)
      if (Contains(calls[i], "transaction-state.txt.tmp")) return i + 1;
    return calls.size();
  }

  // The player's next start: the launcher (if it can start at all) starts the
  // updater; "" when what the player then has is sound.
  std::string PlayerStartsAgain(bool host_down, size_t crash_at = 0, test::UpdaterStart* out = nullptr) {
    if (!test::LauncherCanStart(root, r)) return "the launcher is missing or damaged: the game cannot start\n";
    if (host_down) {
      host.Reset();
      host.Serve(work / u"empty");
    }
    const test::UpdaterStart start = test::StartUpdaterAsLauncher(root, domain, crash_at);
    if (host_down) {
      host.Reset();
      host.Serve(work / u"new");
    }
    if (out) *out = start;
    if (crash_at) return start.exit_code == test::kCrashExitCode ? "" : "the run was not ended at its crash point\n";
    std::string problems;
    if (start.exit_code != kExitDone) problems += "the updater exited with " + std::to_string(start.exit_code) + "\n";
    if (!start.launcher.present) {
      problems += "the launcher was not started again; the log ends:\n";
      const std::vector<std::string> lines = test::SplitLines(test::ReadFile(
          root + (domain == UpdateDomain::V2 ? u"\\_update\\v2" : u"\\_update") + u"\\logs\\update.log"));
      for (size_t i = lines.size() > 4 ? lines.size() - 4 : 0; i < lines.size(); ++i) problems += "  " + lines[i] + "\n";
    } else {
      const std::vector<std::string>& argv = start.launcher.argv;
      const std::string result = argv.size() > 3 ? argv[3] : "";
      if (result != "success" && result != "failed") problems += "no result word: " + result + "\n";
      if (!host_down && result != "success") problems += "the update did not complete with the host up\n";
      if (host_down && result != "failed") problems += "an update succeeded with the host down\n";
    }
    Holds holds;
    problems += test::JudgeInstallation(root, r, holds);
    if (problems.empty() && !host_down && holds != Holds::New) problems += "the new release is not installed\n";
    return problems;
  }

  UpdateDomain domain = UpdateDomain::Legacy;
  std::unique_ptr<test::ScopedEnvironment> windows_rules;
  test::TempDir work;
  std::u16string root;
  test::InstalledRelease r;
  test::TreeSnapshot installed;
  test::UpdateHost host;
  std::set<std::string> doctor_sampled;
  DoctorView doctor_said;
  test::Holds doctor_holds = test::Holds::Neither;
  size_t doctor_log_size = 0;
};

// A start while a failure lasts (a full disk, a drive gone, a file another
// program holds): "" when the player can play. The launcher must start
// whenever the game's files are one whole release, old or new, and a restart
// may be refused only over files that are not. With `past_commit` the
// failure begins only after this run's COMMITTED journal: over the new
// release the word must then be "success".
inline std::string StartWhileFailing(const std::u16string& root, UpdateDomain domain, const test::InstalledRelease& r,
                                     bool past_commit = false) {
  const test::UpdaterStart start = test::StartUpdaterAsLauncher(root, domain);
  const test::Holds holds = test::GameFilesHold(root, r);
  std::string problems;
  if (!test::LauncherCanStart(root, r)) problems += "the launcher is missing or damaged\n";
  if (start.exit_code == kExitBlocked) {
    if (holds != test::Holds::Neither)
      problems += std::string("the restart was refused over the whole ") + test::HoldsName(holds) + " release\n";
    if (start.launcher.present) problems += "the launcher was started over a journal\n";
    return problems;
  }
  if (start.exit_code != kExitDone || !start.launcher.present || start.launcher.argv.size() < 4) {
    return problems + "exit " + std::to_string(start.exit_code) + ", the launcher " +
           (start.launcher.present ? "started without a result word" : "not started") + "\n";
  }
  const std::string result = start.launcher.argv[3];
  if (holds == test::Holds::Neither) problems += "the launcher was started over a mixed release\n";
  if (result == "success" && holds != test::Holds::New) problems += "\"success\" without the new release\n";
  if (result != "success" && result != "failed") problems += "no result word: " + result + "\n";
  if (past_commit && holds == test::Holds::New && result != "success")
    problems += "\"" + result + "\" over the new release after the commit\n";
  return problems;
}

}  // namespace test_sweep
