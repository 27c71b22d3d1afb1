#include "update_log.h"

#include <cstdio>

#include "platform/platform.h"
#include "text_and_paths.h"
#include "update_files.h"
#include "update_policy.h"

void WriteUpdateLog(const UpdatePaths& paths, const std::u16string& message) {
  const std::u16string& directory = paths.log_directory();
  const std::u16string& file = paths.log();
  // A link or junction at "_update", "v2" or "logs" must carry neither the
  // line nor a new directory outside the game root: proven before the
  // directories are made, and again before the line is written.
  std::u16string ignored_error;
  if (!ValidateUpdateTargetPath(paths.root(), file, true, ignored_error) || !EnsureUpdateDirectory(directory) ||
      !ValidateUpdateTargetPath(paths.root(), file, true, ignored_error))
    return;

  const platform::LocalTime t = platform::ReadLocalTime();
  std::string text = WideToUtf8(message);
  text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02u %02u:%02u:%02u ", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  const std::string line = stamp + text + "\r\n";
  // The log is the updater's own: a read-only one (a game folder copied from
  // a disc) is made writable, else Windows refuses the append.
  uint32_t error = 0;
  MakeWritableWhileOnlyName(file);
  if (platform::AppendBytes(file, line, error) || error != platform::kErrorTooManyLinks) return;
  // A second name of the log may be a file anywhere on the volume: that name
  // is dropped (the other file keeps its data and attributes) and the log
  // starts anew. Its read-only attribute is not cleared, since the other name
  // shares it; such a log loses the line.
  if (!ValidateUpdateTargetPath(paths.root(), file, false, ignored_error) || !RemoveFileName(paths.root(), file, error))
    return;
  platform::AppendBytes(file, line, error);
}
