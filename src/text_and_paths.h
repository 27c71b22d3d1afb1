// The bottom layer every module shares: strict text conversion, joining and
// making directories, and the wording of a failed system call for the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/platform.h"

// Strict conversions; empty on empty input or on any invalid sequence.
std::u16string Utf8ToWide(const std::string& text);
std::string WideToUtf8(const std::u16string& text);

// A number in decimal digits, for the log.
std::u16string Decimal(uint64_t value);

// `size` bytes from exactly 2 * `size` hex digits of either case; false for
// anything else.
bool FromHex(const std::string& hex, uint8_t* out, size_t size);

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

// `sentence` with the system error of the failed call and the path it
// concerns, relative to `root` when below it:
//   Cannot commit staged update file. (error 32 ERROR_SHARING_VIOLATION: Rc\PICINFO.BIN)
// POSIX gives the errno: "(error 28 ENOSPC: ...)". The sentence stays whole
// in front, for whoever matches it. Without a code (0) the sentence alone.
std::u16string WithSystemError(const char16_t* sentence, uint32_t error, const std::u16string& root,
                               const std::u16string& path);
// `path` relative to `root` when it lies below it (the root may be a drive's
// root, "C:\\"), else `path` itself.
std::u16string PathBelowRoot(const std::u16string& root, const std::u16string& path);
// The same for a directory that could not be made: the call and the
// directory that failed, which may be a parent of the one asked for.
std::u16string WithSystemError(const char16_t* sentence, const std::u16string& root, const DirectoryFailure& failure);
