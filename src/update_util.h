// Command line, launcher restart, and the path and text helpers that every
// module shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/platform.h"

enum class UpdateDomain : uint32_t { Legacy = 1, V2 = 2 };

// The validated command line. `root` and `launcher` are full paths that passed
// every check of ParseUpdateArguments; nothing later checks them again.
struct UpdateArguments {
  std::u16string root;
  std::u16string launcher;
  std::u16string channel = u"stable";
  UpdateDomain domain = UpdateDomain::Legacy;
  bool bridge_mode = false;
  uint32_t parent_pid = 0;
};

// Reads option/value pairs from argv[1..argc-1] into `args` (expected fresh).
// An option given again replaces its earlier value. On failure `error` holds
// one fixed sentence and `args` must not be used; `detail`, when asked for,
// names what the sentence is about (the option, its value, the path and the
// system's error) for whoever started the program.
bool ParseUpdateArguments(int argc, const char16_t* const* argv, UpdateArguments& args, std::u16string& error,
                          std::u16string* detail = nullptr);

// "legacy" or "v2"; every value other than V2 counts as legacy.
const char16_t* UpdateDomainWord(UpdateDomain domain);

// The launcher's command line after an update check: the quoted launcher path,
// then --update-checked --update-result success|failed --update-channel
// <channel> --update-domain legacy|v2.
std::u16string LauncherCommandLine(const UpdateArguments& args, bool update_succeeded);

// A step that another program may refuse for a moment (a download, the
// launcher's start just after a scanner opened it) is tried three times:
// 250 ms after the first, 750 ms after the second.
constexpr int kRetryAttempts = 3;
constexpr uint32_t kRetryWaitsMs[kRetryAttempts - 1] = {250, 750};

// Starts the launcher with that command line and the game root as working
// directory, and does not wait for it. On false `error` holds
// "Failed to restart the launcher executable.".
bool StartLauncher(const UpdateArguments& args, bool update_succeeded, std::u16string& error);

// Strict conversions; empty on empty input or on any invalid sequence.
std::u16string Utf8ToWide(const std::string& text);
std::string WideToUtf8(const std::u16string& text);

// Why a directory could not be made: the system's code and the level that
// failed. A name that stands but is no plain directory gives
// ERROR_ALREADY_EXISTS, as CreateDirectoryW itself answers there.
struct DirectoryFailure {
  uint32_t error = 0;
  std::u16string path;
};

// True when `path` is, or has been made (with its missing parents), a plain
// directory: not a link, junction or sparse directory.
bool EnsureUpdateDirectory(const std::u16string& path, DirectoryFailure* failure = nullptr);

// Joins two pieces with one `\` unless the first is empty or already ends in `\`.
std::u16string CombineUpdatePath(const std::u16string& first, const std::u16string& second);

// Whether attributes (as ReadAttributes gives them) are a plain directory's:
// no link, junction or sparse file.
bool IsPlainDirectory(uint32_t attributes);
