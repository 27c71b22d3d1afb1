/*
 * Turns the updater's test environment variables into faults on a single process-wide
 * SeamRecorder. Each variable is read once; if none of the triggering ones is set, nothing is
 * installed, so RUDU_TEST_FAIL_CODE or RUDU_TEST_QUARANTINE set alone has no effect. Otherwise the
 * recorder gets, in turn, its crash point, failure points, failure code, quarantine flag and
 * refusal rules, plus one before-each-call hook that both logs and hangs. The recorder and the
 * delete-pending holder are deliberately never freed, so they stay active until the process ends.
 */
#include "program_faults.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "seam_recorder.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace test {
namespace {

// An unset or empty variable, or a value of 1024 units or more on Windows, reads as an empty
// string, which callers treat as not set.
std::u16string Environment(const char* name) {
#ifdef _WIN32
  std::u16string wide(name, name + std::char_traits<char>::length(name));
  wchar_t buffer[1024];
  const DWORD n = GetEnvironmentVariableW(reinterpret_cast<const wchar_t*>(wide.c_str()), buffer, 1024);
  if (n == 0 || n >= 1024) return std::u16string();
  return std::u16string(reinterpret_cast<const char16_t*>(buffer), n);
#else
  const char* value = std::getenv(name);
  std::u16string wide;
  if (value) platform::Utf8ToUtf16(value, wide);
  return wide;
#endif
}

// The file is reopened and closed for every line, so each line is on disk before the logged call
// runs, even if that call then crashes the process. If the file cannot be opened, the line is
// dropped.
void AppendLine(const std::u16string& file, const std::string& line) {
#ifdef _WIN32
  FILE* f = _wfopen(reinterpret_cast<const wchar_t*>(file.c_str()), L"ab");
#else
  std::string native;
  platform::Utf16ToUtf8(file, native);
  FILE* f = std::fopen(native.c_str(), "ab");
#endif
  if (!f) return;
  std::fputs(line.c_str(), f);
  std::fclose(f);
}

}  // namespace

void InstallProgramFaultsFromEnvironment() {
  const std::u16string crash_at = Environment("RUDU_TEST_CRASH_AT");
  const std::u16string fail_at = Environment("RUDU_TEST_FAIL_AT");
  const std::u16string fail_from = Environment("RUDU_TEST_FAIL_FROM");
  const std::u16string fail_code = Environment("RUDU_TEST_FAIL_CODE");
  const std::u16string held = Environment("RUDU_TEST_HELD");
  const bool quarantine = Environment("RUDU_TEST_QUARANTINE") == u"1";
  const std::u16string running = Environment("RUDU_TEST_RUNNING");
  const std::u16string log = Environment("RUDU_TEST_CALL_LOG");
  const bool windows_rules = Environment("RUDU_TEST_WINDOWS_RULES") == u"1";
  const bool no_hard_links = Environment("RUDU_TEST_NO_HARD_LINKS") == u"1";
  const std::u16string delete_pending = Environment("RUDU_TEST_DELETE_PENDING");
  const std::u16string hang_before = Environment("RUDU_TEST_HANG_BEFORE");
  const std::u16string hang_file = Environment("RUDU_TEST_HANG_FILE");
  if (hang_before.empty() && crash_at.empty() && fail_at.empty() && fail_from.empty() && held.empty() && running.empty() && log.empty() && !windows_rules &&
      !no_hard_links && delete_pending.empty())
    return;
  // Text that is not a number converts to 0, and trailing junk is ignored: "12x" gives 12.
  auto number = [](const std::u16string& text) {
    std::string digits;
    platform::Utf16ToUtf8(text, digits);
    return static_cast<size_t>(std::strtoull(digits.c_str(), nullptr, 10));
  };
  // Lives as long as the process; its records are the whole run's calls.
  static SeamRecorder* recorder = new SeamRecorder;
  if (!crash_at.empty()) recorder->CrashAt(number(crash_at), kCrashExitCode);
  if (!fail_at.empty()) {
    // A list fails each of its calls: a failure, and another in the retry.
    std::vector<size_t> points;
    // For "3,7" the loop yields 3, then 7. A trailing comma ends the loop without adding an entry.
    for (size_t at = 0; at < fail_at.size();) {
      const size_t comma = std::min(fail_at.find(u',', at), fail_at.size());
      points.push_back(number(fail_at.substr(at, comma - at)));
      at = comma + 1;
    }
    if (points.size() == 1) {
      recorder->FailAt(points[0]);
    } else {
      recorder->FailWhen([points](size_t n, const SeamRecord&) {
        return std::find(points.begin(), points.end(), n) != points.end();
      });
    }
  }
  if (!fail_from.empty()) recorder->FailFrom(number(fail_from));
  if (!fail_code.empty()) recorder->FailWith(static_cast<uint32_t>(number(fail_code)));
  // This is always set, to false when the variable is absent.
  recorder->QuarantineFailedMoves(quarantine);
  if (!held.empty()) recorder->RefuseWhen(HeldFileRefusal(held));
  if (!running.empty()) recorder->RefuseWhen(RunningProgramRefusal(running));
  if (!log.empty() || !hang_before.empty()) {
    std::string hang_text;
    platform::Utf16ToUtf8(hang_before, hang_text);
    recorder->BeforeEachCall([log, hang_text, hang_file](size_t n, const SeamRecord& record) {
      const std::string description = DescribeSeamRecord(record);
      if (!log.empty()) AppendLine(log, std::to_string(n) + " " + description + "\n");
      // This flag is shared by every thread, so only the first matching call hangs. That thread
      // then polls every 50 ms until the ".go" name exists.
      static bool hung = false;
      if (hung || hang_text.empty() || description.find(hang_text) == std::string::npos) return;
      hung = true;
      AppendLine(hang_file, "hung\n");
      const std::u16string go = hang_file + u".go";
      uint32_t error = 0;
      while (platform::ReadAttributes(go, error) == platform::kInvalidAttributes) platform::SleepMilliseconds(50);
    });
  }
  if (windows_rules) recorder->RefuseWhen(WindowsRefusal);
  if (no_hard_links) recorder->RefuseWhen(NoHardLinksRefusal);
  if (!delete_pending.empty()) {
    // "*" is passed as an empty path, which the header defines as every file the run deletes.
    static DeletePendingHolder* holder = new DeletePendingHolder(delete_pending == u"*" ? u"" : delete_pending);
    holder->HoldDuring(*recorder);
  }
}

}  // namespace test
