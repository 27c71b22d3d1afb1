// Fixtures for the update transaction's tests and its crash child: a recorder
// wrapped around the fault seam (count, record, fail or end the process at a
// call), snapshots of directory trees, and installed releases with their
// signed manifests for both update domains.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "update_manifest.h"
#include "update_util.h"

namespace test {

// ---- The fault seam ------------------------------------------------------------

// (Create, Delete and Move are not spelt CreateFile, ... : windows.h makes
// macros of those names.)
enum class SeamCall {
  Create,
  Write,
  Flush,
  Delete,
  Move,
  CopyPermissions,
  FlushDirectory,
  MakeDirectory,
  DeleteDirectory,
  AppendBytes
};
const char* SeamCallName(SeamCall call);

// One mutating call as it was asked for: `path` is the file or directory (the
// source of a move, the file that takes the permissions), `second` the
// destination of a move or the file whose permissions are copied.
struct SeamRecord {
  SeamCall call;
  std::u16string path;
  std::u16string second;
  size_t bytes = 0;  // bytes asked to be written
  std::string data;  // those bytes, when the recorder keeps data
};
std::string DescribeSeamRecord(const SeamRecord& record);

// While it lives, every entry of the seam table goes through it. Calls are
// numbered from 1. Only one recorder may be active at a time.
class SeamRecorder {
 public:
  SeamRecorder();
  ~SeamRecorder();
  SeamRecorder(const SeamRecorder&) = delete;
  SeamRecorder& operator=(const SeamRecorder&) = delete;

  // Call `n` reports a failure (kErrorGeneric) instead of being made.
  void FailAt(size_t n);
  // Every call for which `predicate` holds fails likewise.
  void FailWhen(std::function<bool(size_t n, const SeamRecord& record)> predicate);
  // The process ends before call `n` is made, as a crash would: no clean-up,
  // no flushing of anything (TerminateProcess / _exit). `last_words` runs
  // just before.
  void CrashAt(size_t n, int exit_code, std::function<void()> last_words = nullptr);
  // Runs before each call (after it is counted and recorded).
  void BeforeEachCall(std::function<void(size_t n, const SeamRecord& record)> hook);
  void KeepData(bool keep) { keep_data_ = keep; }

  size_t count() const { return records_.size(); }
  const std::vector<SeamRecord>& records() const { return records_; }

  // For the wrappers.
  bool Before(SeamRecord record);

 private:
  std::vector<SeamRecord> records_;
  std::function<bool(size_t, const SeamRecord&)> fail_when_;
  std::function<void(size_t, const SeamRecord&)> hook_;
  size_t crash_at_ = 0;
  int crash_code_ = 0;
  std::function<void()> last_words_;
  bool keep_data_ = false;
  void* saved_ = nullptr;  // the table this recorder wrapped
};

// The exit code of a child that ended itself at a crash point.
constexpr int kCrashExitCode = 86;

// Ends the process at once with `code`, as a crash would.
[[noreturn]] void TerminateProcessNow(int code);

// ---- Directory trees ------------------------------------------------------------

enum class EntryKind { File, Directory, Other };
struct TreeEntry {
  EntryKind kind = EntryKind::File;
  std::string content;  // files only
  uint32_t mode = 0;    // POSIX permission bits; 0 on Windows
  bool operator==(const TreeEntry& o) const { return kind == o.kind && content == o.content && mode == o.mode; }
  bool operator!=(const TreeEntry& o) const { return !(*this == o); }
};
// Relative path (internal form, `\`) -> entry; links are never followed.
using TreeSnapshot = std::map<std::u16string, TreeEntry>;

TreeSnapshot SnapshotTree(const std::u16string& root);
// Empties `root` (links are removed, never followed) and rebuilds it as
// `snapshot` says, permission bits included.
void RestoreTree(const std::u16string& root, const TreeSnapshot& snapshot);
void RemoveTreeContents(const std::u16string& root);
// Lines "+ path", "- path", "~ path" for what differs, skipping paths for
// which `ignore` holds.
std::string DiffTrees(const TreeSnapshot& before, const TreeSnapshot& after,
                      const std::function<bool(const std::u16string&)>& ignore = nullptr);

// POSIX permission bits of a file (0 on Windows) and setting them (no-op there).
uint32_t FileMode(const std::u16string& path);
void SetFileMode(const std::u16string& path, uint32_t mode);

// ---- Releases -----------------------------------------------------------------------

struct ReleaseFile {
  std::u16string path;  // manifest-relative, `\` separated
  std::string content;
};

// One installation before an update and the release that replaces it.
struct ReleaseFixture {
  UpdateDomain domain = UpdateDomain::Legacy;
  std::string old_release_id, new_release_id;
  uint64_t old_sequence = 0, new_sequence = 0;
  std::vector<ReleaseFile> old_files;    // installed before (a subset of the old release)
  std::vector<ReleaseFile> new_files;    // the new manifest, in manifest order
  std::vector<ReleaseFile> other_files;  // files of the game root no release touches
  std::string old_envelope;              // V2: installed as current.signed.json
  std::string new_envelope;              // the verified envelope of the new release
  UpdateManifest new_manifest;           // parsed from new_envelope with the build's key
};

// Legacy: the launcher and Rc\PICINFO.BIN replaced, Rc\ZONINFO.BIN new; with
// `unchanged_file`, Rc\PICINFO.BIN already matches the new release instead.
ReleaseFixture LegacyFixture(bool unchanged_file = false);
// V2: nine files (the launcher, three more runtime files replaced, two runtime
// files and a whole FileClient bundle in a new directory new) and the
// envelope replaced; the old bundle stays as other files. With
// `unchanged_file`, Rc\pakd3.dat already matches instead of being replaced.
ReleaseFixture V2Fixture(bool unchanged_file = false);

// Payload of a signed manifest; file paths are written with `/`.
std::string ManifestPayload(UpdateDomain domain, const std::string& release_id, uint64_t sequence,
                            const std::vector<ReleaseFile>& files);
// Signs with the test key through the release tool's library.
std::string SignEnvelope(const std::string& payload);
// VerifyAndParseEnvelope; throws when the envelope is refused.
UpdateManifest ParseEnvelope(const std::string& envelope, UpdateDomain domain);

// The game root's arguments: the launcher is root\ZodiDizorOri.exe.
UpdateArguments ArgsFor(const std::u16string& root, UpdateDomain domain);

// Writes the old installation below `root` (created when missing): old files
// (the launcher with mode 0755 on POSIX), other files, the state directory
// with "<old_sequence>\r\n" as highest sequence and, V2, the old envelope.
void InstallOldRelease(const ReleaseFixture& fixture, const UpdateArguments& args);
// Puts every new file into staging\<release id>\ as a finished download would,
// so that staging keeps it without a request.
void PreStageNewRelease(const ReleaseFixture& fixture, const UpdateArguments& args);

enum class Installed { Old, New, Mixed };
const char* InstalledName(Installed which);

// Judges a settled game root against the snapshot taken before the update:
// no journal; every release file (and the V2 envelope) wholly old or wholly
// new, with the highest sequence to match; on POSIX every replaced file keeps
// its old permission bits; no file left in the backup tree; nothing else
// outside the state directory changed. Returns "" when all holds, else what
// failed; `which` tells the release found.
std::string CheckSettled(const ReleaseFixture& fixture, const UpdateArguments& args, const TreeSnapshot& before,
                         Installed& which);

// ---- Other processes' view ------------------------------------------------------------

// Whether this process could open the file for writing now: Windows asks for
// write access (share modes hold within one process too); POSIX takes the
// cooperative exclusive lock, as a cooperating writer would.
bool WriterCanOpen(const std::u16string& path);

// Holds a file so that no reader can open it (Windows: no sharing; POSIX: an
// exclusive advisory lock), until destroyed.
class ExclusiveHold {
 public:
  explicit ExclusiveHold(const std::u16string& path);
  ~ExclusiveHold();
  ExclusiveHold(const ExclusiveHold&) = delete;
  ExclusiveHold& operator=(const ExclusiveHold&) = delete;
  bool held() const { return handle_ != -1; }

 private:
  intptr_t handle_ = -1;
};

// A helper program built next to the tests (".exe" added on Windows).
std::u16string ProgramPath(const std::string& name);

}  // namespace test
