// The one interface between the updater's logic and the operating system.
//
// Two backends meet this contract: src/platform/win32 (the product) and
// src/platform/posix (native Linux, where tests, sanitizers and fuzzers run).
// The vocabulary is Windows': attribute bits and error codes carry the Win32
// values on both targets, so the logic above is written once.
//
// Paths are wide strings (UTF-16) in the internal form: `\` separates, and on
// POSIX an absolute path starts with `\` (`/home/u` is `\home\u`). Both `\` and
// `/` are accepted as separators on input, as Windows does. The POSIX backend
// converts to UTF-8 with `/` at each system call. A path is used up to its
// first zero code unit, as a C string would be on Windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// File attribute bits (Win32 values).
constexpr uint32_t kInvalidAttributes = 0xFFFFFFFFu;
constexpr uint32_t kAttrDirectory = 0x10;
constexpr uint32_t kAttrDevice = 0x40;
constexpr uint32_t kAttrNormal = 0x80;
constexpr uint32_t kAttrSparse = 0x200;
constexpr uint32_t kAttrReparsePoint = 0x400;

// Error codes (Win32 values). POSIX maps errno onto these; anything it cannot
// name becomes kErrorGeneric.
constexpr uint32_t kErrorSuccess = 0;
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorGeneric = 31;  // ERROR_GEN_FAILURE
constexpr uint32_t kErrorInvalidName = 123;
constexpr uint32_t kErrorDirNotEmpty = 145;
constexpr uint32_t kErrorAlreadyExists = 183;

// Full paths must stay below this many UTF-16 units (MAX_PATH).
constexpr size_t kMaxPath = 260;

// True on the target whose file systems ignore letter case (Windows).
#ifdef _WIN32
constexpr bool kPathsIgnoreCase = true;
#else
constexpr bool kPathsIgnoreCase = false;
#endif

// Length of the shortest full path: a drive root ("C:\") on Windows, "\" on
// POSIX. Rules that spare a drive root's separator spare this many units.
#ifdef _WIN32
constexpr size_t kRootLength = 3;
#else
constexpr size_t kRootLength = 1;
#endif

// Attributes of `path` without following a final link (Windows semantics:
// a link or junction is a reparse point). On failure returns
// kInvalidAttributes and sets `error`; on success `error` is kErrorSuccess.
// POSIX: symbolic link -> reparse point (plus the directory bit when it
// points at a directory); directory; regular file -> normal; device, FIFO,
// socket -> device. ENOENT -> file not found, ENOTDIR -> path not found. A
// trailing separator never looks through a link: the name without it is
// judged, and when that is not a directory the result is "path not found".
uint32_t ReadAttributes(const std::u16string& path, uint32_t& error);

// Full, normalised path of `path` in the internal form, resolved against the
// working directory like GetFullPathNameW: `.`, `..` and repeated separators
// are folded lexically, links are not followed, `/` becomes `\`, a trailing
// separator is kept. False when it cannot be formed or would need kMaxPath
// units or more; `full` is then unspecified.
bool FullPath(const std::u16string& path, std::u16string& full);

// FullPath for a path that came from the command line in the platform's own
// spelling. POSIX: a `\` there would be a real character of a name, which the
// internal form cannot represent, so such a path is refused.
bool FullPathFromArgument(const std::u16string& path, std::u16string& full);

// Mutating file-system calls. Each goes through MutatingCalls() below. On
// failure they return false and set `error`.

// Creates one directory (no parents). kErrorAlreadyExists when the name is
// taken by anything, kErrorPathNotFound when the parent is missing.
bool MakeDirectory(const std::u16string& path, uint32_t& error);
// Removes one empty directory; kErrorDirNotEmpty when it is not empty.
bool DeleteDirectory(const std::u16string& path, uint32_t& error);
// Opens `path` for appending (creating it when missing), writes all of
// `bytes`, closes it. A final link is never followed: when `path` is a link
// nothing is written. A failed write is reported; the caller may ignore it.
bool AppendBytes(const std::u16string& path, const std::string& bytes, uint32_t& error);

// The fault seam: every mutating call above is made through this table, so
// tests can wrap an entry to fail the N-th call or stop the process there.
// Tests must restore the entries they change.
struct FileSystemCalls {
  bool (*make_directory)(const std::u16string& path, uint32_t& error);
  bool (*delete_directory)(const std::u16string& path, uint32_t& error);
  bool (*append_bytes)(const std::u16string& path, const std::string& bytes, uint32_t& error);
};
FileSystemCalls& MutatingCalls();
// The backend's own entries, for restoring and for wrappers to call.
const FileSystemCalls& RealFileSystemCalls();

// Local wall-clock time, to the second.
struct LocalTime {
  unsigned year, month, day, hour, minute, second;
};
LocalTime ReadLocalTime();

// Strict UTF-8 -> UTF-16: any invalid sequence (stray continuation byte,
// truncation, overlong form, encoded surrogate, beyond U+10FFFF) fails the
// whole conversion. Zero bytes are ordinary characters.
bool Utf8ToUtf16(const std::string& in, std::u16string& out);
// UTF-16 -> UTF-8; an unpaired surrogate becomes U+FFFD and is not a failure.
bool Utf16ToUtf8(const std::u16string& in, std::string& out);

// Standard-alphabet Base64 with `=` padding into `bytes`. Win32 uses
// CryptStringToBinaryA(CRYPT_STRING_BASE64); POSIX a strict decoder that
// accepts exactly the canonical encodings. False on malformed text.
bool DecodeBase64(const std::string& text, std::vector<uint8_t>& bytes);

// ASCII-only case folding, the rule of _wcsicmp in the "C" locale.
inline char16_t AsciiLower(char16_t c) {
  return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
}
inline bool AsciiEqualsIgnoreCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

// Path comparisons: letter case is ignored where the file system ignores it
// (Windows) and exact where it does not (POSIX), so that a case variant can
// never be taken for the same place.
inline bool PathUnitsEqual(char16_t a, char16_t b) {
  return kPathsIgnoreCase ? AsciiLower(a) == AsciiLower(b) : a == b;
}
inline bool PathsEqual(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!PathUnitsEqual(a[i], b[i])) return false;
  return true;
}
inline bool PathStartsWith(const std::u16string& path, const std::u16string& prefix) {
  if (path.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (!PathUnitsEqual(path[i], prefix[i])) return false;
  return true;
}

}  // namespace platform
