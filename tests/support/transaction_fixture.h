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

#include "seam_recorder.h"
#include "update_manifest.h"
#include "update_arguments.h"

namespace test {

// ---- Directory trees ------------------------------------------------------------

enum class EntryKind { File, Directory, Other };
struct TreeEntry {
  EntryKind kind = EntryKind::File;
  std::string content;  // files only
  uint32_t mode = 0;    // POSIX permission bits; Windows: 1 when read-only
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

// POSIX permission bits of a file, and setting them; on Windows the
// read-only attribute as bit 0 (1: read-only).
uint32_t FileMode(const std::u16string& path);
void SetFileMode(const std::u16string& path, uint32_t mode);

// A description (a call, a path) with the number of each name aside (a file
// on its way to deletion, numbered anew in every run) written as "*".
std::string WithoutAsideNumber(std::string text);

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

// Of a run's mutating calls as recorded (DescribeSeamRecord, with or without
// the call log's leading number), the number of the first call past the
// commit: the COMMITTED journal moved into place and its directory flushed.
// From there on the new release is the player's whatever settling does.
// Past the end when the run never committed.
size_t CommitFrom(const std::vector<std::string>& calls);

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
