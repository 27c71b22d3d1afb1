/*
 * Provides the file operations the update transaction builds on. NewFile writes a file that is
 * deleted unless Commit flushes it first; Keep hands the file over so that it stays. Deletion
 * renames a file to a marked name beside it, then removes it. Durable helpers flush the parent
 * directory after deleting or creating, and the checks compare files with manifest entries and
 * judge path states.
 */
#include "update_files.h"

#include <atomic>
#include <vector>

#include "text_and_paths.h"
#include "update_hash.h"
#include "update_policy.h"

// Any earlier file is discarded before anything else, and the path may be absent. Both flags are
// cleared so that a failed create leaves nothing for Discard to delete.
bool NewFile::Create() {
  Discard();
  created_ = committed_ = false;
  std::u16string ignored;
  if (!ValidateUpdateTargetPath(base_, path_, true, ignored)) return false;
  // A file left at the name (by a crash, or planted there as a hard link)
  // goes; when it cannot, the exclusive create below fails.
  DeleteOwnedFile(base_, path_);
  if (!platform::CreateFileForWrite(path_, file_, error_)) return false;
  created_ = true;
  written_ = written_back_ = 0;
  return true;
}

// Reopens a partial download for appending and counts its bytes as already written. The file is
// accepted only at exactly `size` bytes: 60 of 100 means created_ is true, so Discard deletes it
// and the result is false.
bool NewFile::Continue(uint64_t size) {
  Discard();
  created_ = committed_ = false;
  std::u16string ignored;
  if (!ValidateUpdateTargetPath(base_, path_, false, ignored)) return false;
  uint64_t length = 0;
  if (!platform::OpenFileToAppend(path_, file_, length, error_)) return false;
  created_ = true;
  written_ = written_back_ = length;
  if (length == size) return true;
  Discard();
  return false;
}

// created_ is cleared, so no later Discard, including one from Create or Continue, deletes the
// file.
void NewFile::Keep() {
  file_.Close();
  created_ = false;
}

// A write that reports 0 bytes counts as a failure, which stops an endless loop.
bool NewFile::Write(const void* data, size_t size) {
  constexpr uint64_t kWriteBackStep = 4 * 1024 * 1024;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  for (size_t done = 0; done < size;) {
    size_t written = 0;
    if (!platform::WriteToFile(file_, bytes + done, size - done, written, error_) || written == 0) return false;
    done += written;
  }
  written_ += size;
  // Once 4 MiB or more have piled up since the last write-back, that whole range starts writing
  // back. After 5 MiB from offset 0, write-back covers 0 to 5 MiB and written_back_ becomes 5 MiB.
  if (written_ - written_back_ >= kWriteBackStep) {
    platform::StartWriteBack(file_, written_back_, written_ - written_back_);
    written_back_ = written_;
  }
  return true;
}

// Writes in 64 KiB pieces, and each piece must be written in full. The written_ counters do not
// move here.
bool NewFile::WritePieces(const void* data, size_t size) {
  constexpr size_t kPiece = 65536;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  for (size_t done = 0; done < size;) {
    const size_t piece = size - done < kPiece ? size - done : kPiece;
    size_t written = 0;
    if (!platform::WriteToFile(file_, bytes + done, piece, written, error_) || written != piece) return false;
    done += piece;
  }
  return true;
}

// The flush must succeed before the file counts as committed. If it fails, committed_ is still
// false and Discard deletes the file.
bool NewFile::Commit() {
  const bool flushed = platform::FlushFile(file_, error_);
  file_.Close();
  if (!flushed) {
    Discard();
    return false;
  }
  committed_ = true;
  return true;
}

// Only a file this object created and did not commit is deleted.
void NewFile::Discard() {
  file_.Close();
  if (created_ && !committed_) DeleteOwnedFile(base_, path_);
  created_ = false;
}

bool IsReadOnly(const std::u16string& path) {
  uint32_t ignored = 0;
  const uint32_t attributes = platform::ReadAttributes(path, ignored);
  return attributes != platform::kInvalidAttributes && (attributes & platform::kAttrReadOnly) != 0;
}

// Also true when the attributes cannot be read, because IsReadOnly then reports false.
bool MakeWritable(const std::u16string& path, uint32_t* system_error) {
  uint32_t error = 0;
  if (!IsReadOnly(path) || platform::SetReadOnly(path, false, error)) return true;
  if (system_error) *system_error = error;
  return false;
}

// Clears read-only only when the file has exactly one name. The attribute belongs to the file, so
// clearing it through one link would change every other name as well.
bool MakeWritableWhileOnlyName(const std::u16string& path) {
  uint32_t error = 0, names = 0;
  if (!IsReadOnly(path)) return true;
  return platform::CountNames(path, names, error) && names == 1 && MakeWritable(path);
}

namespace {

// No name of a release, and no name the updater gives its own files, holds
// this: a file that carries it is on its way out.
constexpr char16_t kAsideMark[] = u".rudu-deleted-";

// A free name beside `path`, below `base`, for a file about to be deleted.
bool FreeNameAside(const std::u16string& base, const std::u16string& path, std::u16string& aside) {
  // Only one thread deletes; the start value keeps a crashed run's
  // leftovers from meeting this run's names most of the time, and the check
  // below does the rest.
  static std::atomic<uint32_t> counter{platform::TickCount()};
  // Tries eight counter values. Each gives eight hex digits, most significant first, and the first
  // name that does not exist wins.
  for (int attempt = 0; attempt < 8; ++attempt) {
    static const char16_t kHex[] = u"0123456789abcdef";
    std::u16string number;
    for (uint32_t n = counter++, digit = 0; digit < 8; ++digit, n >>= 4) number.insert(number.begin(), kHex[n & 15]);
    aside = path + kAsideMark + number;
    std::u16string ignored;
    uint32_t error = 0;
    if (!ValidateUpdateTargetPath(base, aside, true, ignored)) return false;
    if (platform::ReadAttributes(aside, error) == platform::kInvalidAttributes && error == platform::kErrorFileNotFound)
      return true;
  }
  return false;
}

}  // namespace

bool IsNameAside(const std::u16string& name) { return name.find(kAsideMark) != std::u16string::npos; }

// With no free name aside, only the direct removal is tried.
bool RemoveFileName(const std::u16string& base, const std::u16string& path, uint32_t& error) {
  std::u16string aside;
  if (FreeNameAside(base, path, aside)) {
    if (platform::RenameFile(path, aside, error)) {
      if (platform::RemoveFile(aside, error)) return true;
      // Not deleted after all (a running program's file): the file goes
      // back to the name its caller knows it by.
      uint32_t ignored = 0;
      platform::RenameFile(aside, path, ignored);
      return false;
    }
    // The rename found nothing at `path`, so there is nothing to remove.
    if (error == platform::kErrorFileNotFound || error == platform::kErrorPathNotFound) return false;
  }
  return platform::RemoveFile(path, error);
}

bool DeleteOwnedFile(const std::u16string& base, const std::u16string& path, uint32_t* system_error) {
  if (system_error) *system_error = 0;
  std::u16string ignored;
  // The file must exist, and read-only is cleared before removal so that the delete can succeed.
  if (!ValidateUpdateTargetPath(base, path, false, ignored) || !MakeWritable(path, system_error)) return false;
  uint32_t error = 0;
  if (RemoveFileName(base, path, error)) return true;
  if (system_error) *system_error = error;
  return false;
}

bool RemoveOwnedFileDurably(const std::u16string& base, const std::u16string& path, uint32_t* system_error) {
  if (system_error) *system_error = 0;
  std::u16string ignored;
  bool present = false;
  if (!ValidateUpdateTargetPath(base, path, true, ignored) || !QueryRegularOrMissing(path, present, ignored))
    return false;
  // A missing file already counts as removed.
  if (!present) return true;
  if (!DeleteOwnedFile(base, path, system_error)) return false;
  uint32_t error = 0;
  // Flushing the parent directory makes the removal last across a crash.
  if (platform::FlushDirectory(platform::ParentDirectory(path), error)) return true;
  if (system_error) *system_error = error;
  return false;
}

// Records each level that does not yet exist, deepest first, stopping at an existing level or the
// root.
bool EnsureDurableDirectory(const std::u16string& path, DirectoryFailure* failure) {
  std::vector<std::u16string> created;
  for (std::u16string level = path;;) {
    uint32_t ignored = 0;
    if (platform::ReadAttributes(level, ignored) != platform::kInvalidAttributes) break;
    created.push_back(level);
    const size_t sep = level.find_last_of(u"\\/");
    if (sep == std::u16string::npos || sep < platform::kRootLength) break;
    level.resize(sep);
  }
  if (!EnsureUpdateDirectory(path, failure)) return false;
  // Flushes parents from the top down. For C:\g\a\b with only C:\g present, C:\g is flushed, then
  // C:\g\a.
  for (auto it = created.rbegin(); it != created.rend(); ++it) {
    const std::u16string parent = platform::ParentDirectory(*it);
    uint32_t error = 0;
    if (!parent.empty() && !platform::FlushDirectory(parent, error)) {
      if (failure) *failure = DirectoryFailure{error, parent};
      return false;
    }
  }
  return true;
}

bool QueryRegularOrMissing(const std::u16string& path, bool& exists, std::u16string& error) {
  UpdatePathState state = UpdatePathState::Missing;
  if (!QueryUpdatePathState(path, state, error)) return false;
  if (state == UpdatePathState::Missing) {
    exists = false;
    return true;
  }
  if (state == UpdatePathState::RegularFile) {
    exists = true;
    return true;
  }
  // Any state other than missing or a regular file is refused.
  error = u"Update transaction path uses a forbidden file type.";
  return false;
}

// Size and SHA-256 must both equal the entry's values; a file that cannot be hashed does not hold
// it.
bool FileHoldsEntry(const std::u16string& path, const UpdateFileEntry& entry) {
  std::string digest;
  uint64_t size = 0;
  std::u16string ignored;
  return ComputeFileSha256(path, digest, size, ignored) && size == entry.size && digest == entry.sha256;
}

bool FileMatchesEntry(const std::u16string& path, const UpdateFileEntry& entry, const char16_t* message,
                      std::u16string& error) {
  if (FileHoldsEntry(path, entry)) return true;
  error = message;
  return false;
}

bool StateDirectoryStaysInRoot(const UpdatePaths& paths, std::u16string& error) {
  const std::u16string levels[2] = {paths.update_directory(), paths.state_directory()};
  // The state directory is checked only in the V2 domain.
  const int count = paths.domain() == UpdateDomain::V2 ? 2 : 1;
  for (int depth = 0; depth < count; ++depth) {
    UpdatePathState state = UpdatePathState::Missing;
    if (!QueryUpdatePathState(levels[depth], state, error)) return false;
    if (state == UpdatePathState::Forbidden) {
      error = u"Update target uses a forbidden file type.";
      return false;
    }
    if (state == UpdatePathState::RegularFile) {
      error = u"Update target parent is not a directory.";
      return false;
    }
    // A missing level ends the check, since nothing below it can exist yet. A directory goes on to
    // the next level.
    if (state == UpdatePathState::Missing) return true;
  }
  return true;
}
