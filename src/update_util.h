// Command line, update log, and the path and text helpers that every module
// shares.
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
// On failure `error` holds one fixed sentence and `args` must not be used.
bool ParseUpdateArguments(int argc, const char16_t* const* argv, UpdateArguments& args, std::u16string& error);

// "legacy" or "v2"; every value other than V2 counts as legacy.
const char16_t* UpdateDomainWord(UpdateDomain domain);

// The launcher's command line after an update check: the quoted launcher path,
// then --update-checked --update-result success|failed --update-channel
// <channel> --update-domain legacy|v2.
std::u16string LauncherCommandLine(const UpdateArguments& args, bool update_succeeded);

// Starts the launcher with that command line and the game root as working
// directory, and does not wait for it. On false `error` holds
// "Failed to restart the launcher executable.".
bool StartLauncher(const UpdateArguments& args, bool update_succeeded, std::u16string& error);

// Appends one time-stamped line to the run's update log. Never fails visibly:
// when the log cannot be written the line is lost.
void WriteUpdateLog(const UpdateArguments& args, const std::u16string& message);

// Strict conversions; empty on empty input or on any invalid sequence.
std::u16string Utf8ToWide(const std::string& text);
std::string WideToUtf8(const std::u16string& text);

// True when `path` is, or has been made (with its missing parents), a plain
// directory: not a link, junction or sparse directory.
bool EnsureUpdateDirectory(const std::u16string& path);

// Joins two pieces with one `\` unless the first is empty or already ends in `\`.
std::u16string CombineUpdatePath(const std::u16string& first, const std::u16string& second);

// Every file the updater writes is created new below `base`: its path is
// proven to lie below `base` with no link on the way, a regular file already
// at the name is deleted, and the file is opened exclusively (CREATE_NEW /
// O_EXCL), so a hard link planted at the name is never written through. Until
// Commit() has flushed and closed it, a failure or the destructor deletes it
// again, after the same proof.
class NewFile {
 public:
  NewFile(const std::u16string& base, const std::u16string& path) : base_(base), path_(path) {}
  ~NewFile() { Discard(); }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // False when the proof fails or the file cannot be created; then nothing
  // was created.
  bool Create();
  // Every byte, the call repeated for the rest after a short write; a call
  // that fails or writes nothing fails. Every few MiB the disk is asked to
  // start writing what came so far, so that it works while more arrives and
  // the final flush finds little left.
  bool Write(const void* data, size_t size);
  // Pieces of at most 65536 bytes, one call each; a short write fails.
  bool WritePieces(const void* data, size_t size);
  // Flushes and closes the file. A failed flush deletes it.
  bool Commit();
  // Closes the file and, unless it was committed, deletes it.
  void Discard();

 private:
  std::u16string base_, path_;
  platform::File file_;
  uint64_t written_ = 0, written_back_ = 0;
  bool created_ = false;
  bool committed_ = false;
};

// Deletes the regular file at `path` once it is proven to lie below `base`;
// false when the proof fails, nothing is there, or the deletion fails.
bool DeleteProvenFile(const std::u16string& base, const std::u16string& path);
