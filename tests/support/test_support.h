// Fixtures shared by the tests: real temporary directories, files, links and
// child processes on whichever target the tests run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "test_key.h"

namespace test {

// The test key (test_key.h) as the release tool's key file.
std::string TestKeyFileText();

// Hex <-> bytes for fixtures.
std::vector<uint8_t> FromHex(const std::string& hex);
std::string ToHex(const uint8_t* data, size_t size);
std::string Base64(const std::string& bytes);
// Signs `payload` with the test key and wraps it in an envelope with the given
// key id and schema text.
std::string MakeEnvelope(const std::string& payload, const std::string& key_id = "wutkigg-7814-x",
                         const std::string& schema = "1");
// The signed payload inside an envelope; throws when there is none.
std::string PayloadOf(const std::string& envelope);

// A fresh, empty directory under the system's temporary directory, removed
// with everything below it (links are removed, never followed) on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Full path in the internal form (`\` separated).
  const std::u16string& path() const { return path_; }
  std::u16string operator/(const std::u16string& relative) const;

 private:
  std::u16string path_;
};

// Internal-form path helpers for assertions and messages.
std::string Narrow(const std::u16string& text);   // UTF-8, for printing
std::u16string Widen(const std::string& utf8);

// The spelling of an internal path on this platform's command line.
std::u16string External(const std::u16string& path);

// The lines of a text without their LF ends (a last line without one too).
std::vector<std::string> SplitLines(const std::string& text);

void WriteFile(const std::u16string& path, const std::string& bytes);
std::string ReadFile(const std::u16string& path);  // empty when missing
bool Exists(const std::u16string& path);           // without following a final link
void MakeDir(const std::u16string& path);

// Links. Return false (with `why` set) when this platform or test bed cannot
// make one that the updater would see as a link; the caller skips with `why`.
bool MakeDirectoryLink(const std::u16string& link, const std::u16string& target, std::string& why);
bool MakeFileLink(const std::u16string& link, const std::u16string& target, std::string& why);
// A FIFO (POSIX) as a stand-in for a device; false with `why` elsewhere.
bool MakeDevice(const std::u16string& path, std::string& why);

bool RunningUnderWine();

#ifdef _WIN32
// A drive letter that stands for `directory` while the object lives, as a
// subst or mapped drive does: Windows defines it (DefineDosDeviceW); Wine
// maps drives with links in its prefix's dosdevices folder, so one is made
// and removed there. root() is "R:\\" (the letter chosen among the free
// ones), empty with why() when none could be made.
class DriveLetter {
 public:
  explicit DriveLetter(const std::u16string& directory);
  ~DriveLetter();
  DriveLetter(const DriveLetter&) = delete;
  DriveLetter& operator=(const DriveLetter&) = delete;
  const std::u16string& root() const { return root_; }
  const std::string& why() const { return why_; }

 private:
  std::u16string root_;
  std::string why_;
  std::string wine_link_;  // the link in the prefix, under Wine
};
#endif

// `message` with every system error the updater appends to a sentence
// (" (error 32 ERROR_SHARING_VIOLATION: Rc\PICINFO.BIN)") taken out, so that
// a test proves the sentences exactly; the paths those name go to `paths`.
std::u16string WithoutSystemErrors(const std::u16string& message, std::vector<std::u16string>* paths = nullptr);

// Built with AddressSanitizer: a child process starts several times slower,
// so the outside sweeps walk fewer points.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Changes the working directory for the life of the object.
class ScopedWorkingDirectory {
 public:
  explicit ScopedWorkingDirectory(const std::u16string& path);
  ~ScopedWorkingDirectory();

 private:
  std::u16string previous_;
};

// Runs a program with arguments and returns its exit code (-1 when it could
// not be started); standard output and standard error are captured when asked.
int RunProcess(const std::u16string& program, const std::vector<std::u16string>& args, std::string* output = nullptr,
               std::string* error_output = nullptr);

// Directory of the running test executable, internal form.
std::u16string ExecutableDirectory();

}  // namespace test
