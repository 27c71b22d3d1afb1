#include "update_recovery.h"

#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "text_and_paths.h"
#include "update_files.h"
#include "update_policy.h"

namespace {

// Whether two files hold the same bytes (two names of one file do).
bool SameContent(const std::u16string& a, const std::u16string& b) {
  platform::File fa, fb;
  uint32_t error = 0;
  uint64_t size_a = 0, size_b = 0;
  if (!platform::OpenForReadShared(a, true, fa, error) || !platform::OpenForReadShared(b, true, fb, error) ||
      !platform::FileSize(fa, size_a, error) || !platform::FileSize(fb, size_b, error) || size_a != size_b)
    return false;
  std::vector<char> ba(65536), bb(65536);
  for (uint64_t done = 0; done < size_a;) {
    size_t got_a = 0, got_b = 0;
    if (!platform::ReadFromFile(fa, ba.data(), ba.size(), got_a, error) || got_a == 0) return false;
    for (size_t filled = 0; filled < got_a; filled += got_b)
      if (!platform::ReadFromFile(fb, bb.data() + filled, got_a - filled, got_b, error) || got_b == 0) return false;
    if (std::memcmp(ba.data(), bb.data(), got_a) != 0) return false;
    done += got_a;
  }
  return true;
}

// Puts the old file back from its backup. A target that still holds the
// backup's bytes was never replaced (the backup is a second name of it, or
// a copy): it takes the backup's permissions back and the backup goes. POSIX
// would not even rename one name of a file over another, and Windows cannot
// replace a program that still runs. Otherwise the backup is moved over the
// target.
// `error` and `failed` receive the code and the path of a failed system call.
bool RestoreBackup(const std::u16string& state, const JournalItem& item, bool target_present, uint32_t& error,
                   std::u16string& failed) {
  if (target_present && SameContent(item.target_path, item.backup_path)) {
    failed = item.target_path;
    if (!platform::CopyPermissions(item.backup_path, item.target_path, error)) return false;
    failed = item.backup_path;
    return RemoveOwnedFileDurably(state, item.backup_path, &error);
  }
  failed = item.target_path;
  return (!target_present || MakeWritable(item.target_path, &error)) &&
         platform::MoveFileDurable(item.backup_path, item.target_path, error);
}

// One item back to its old state, judged by what is on disk.
bool RollbackItem(const UpdatePaths& paths, const JournalItem& item, std::u16string& error) {
  const std::u16string& state = paths.state_directory();
  bool target = false, staged = false, backup = false;
  if (!ValidateUpdateTargetPath(paths.root(), item.target_path, true, error) ||
      !ValidateUpdateTargetPath(state, item.staging_path, true, error) ||
      !ValidateUpdateTargetPath(state, item.backup_path, true, error) ||
      !QueryRegularOrMissing(item.target_path, target, error) ||
      !QueryRegularOrMissing(item.staging_path, staged, error) ||
      !QueryRegularOrMissing(item.backup_path, backup, error))
    return false;

  std::u16string ignored;
  if (item.existed) {
    // A backup copy that a crash cut short was never the backup.
    uint32_t system_error = 0;
    if (!RemoveOwnedFileDurably(state, UpdatePaths::Tmp(item.backup_path), &system_error)) {
      error = WithSystemError(u"Cannot restore an interrupted update backup.", system_error, paths.root(),
                              UpdatePaths::Tmp(item.backup_path));
      return false;
    }
    if (backup) {
      bool present = false;
      std::u16string failed = item.target_path;
      if (!ValidateUpdateTargetPath(state, item.backup_path, false, ignored) ||
          !QueryRegularOrMissing(item.backup_path, present, ignored) || !present ||
          !QueryRegularOrMissing(item.target_path, target, ignored) ||
          !RestoreBackup(state, item, target, system_error, failed)) {
        error = WithSystemError(u"Cannot restore an interrupted update backup.", system_error, paths.root(), failed);
        return false;
      }
    } else if (!target) {
      error = u"Interrupted update lost both its target and backup.";
      return false;
    }
    return true;
  }

  if (!target) return true;
  if (staged) {
    error = u"Interrupted new update file state is ambiguous.";
    return false;
  }
  // The new file leaves through the staging tree, where it is deleted.
  const std::u16string staging_dir = platform::ParentDirectory(item.staging_path);
  bool present = false;
  uint32_t move_error = 0;
  if (staging_dir.empty() || !EnsureUpdateDirectory(staging_dir) ||
      !ValidateUpdateTargetPath(paths.root(), item.target_path, false, ignored) ||
      !QueryRegularOrMissing(item.target_path, present, ignored) || !present ||
      !platform::MoveFileDurable(item.target_path, item.staging_path, move_error)) {
    error = WithSystemError(u"Cannot remove an interrupted new update file.", move_error, paths.root(),
                            item.target_path);
    return false;
  }
  uint32_t system_error = 0;
  if (!DeleteOwnedFile(state, item.staging_path, &system_error)) {
    error = WithSystemError(u"Cannot clear an interrupted new update file.", system_error, paths.root(),
                            item.staging_path);
    return false;
  }
  return true;
}

bool IsPlainDirectoryAt(const std::u16string& path) {
  uint32_t error = 0;
  return IsPlainDirectory(platform::ReadAttributes(path, error));
}

// Deletes the files in `directory` (below `base`) and, with `below`, in every
// plain directory beneath, that a crash left between their move aside and
// their deletion. One still held by another program refuses; it goes when
// that program lets go.
void RemoveLeftoversAside(const std::u16string& base, const std::u16string& directory, bool below) {
  std::vector<platform::DirectoryEntry> entries;
  uint32_t error = 0;
  if (!IsPlainDirectoryAt(directory) || !platform::ListDirectory(directory, entries, error)) return;
  for (const auto& entry : entries) {
    const std::u16string path = CombineUpdatePath(directory, entry.name);
    if ((entry.attributes & (platform::kAttrDirectory | platform::kAttrReparsePoint)) == platform::kAttrDirectory) {
      if (below) RemoveLeftoversAside(base, path, true);
      continue;
    }
    // The log moves aside with a second name too: its attribute is that
    // other name's as well, and stays.
    std::u16string ignored;
    constexpr uint32_t kNotAFile = platform::kAttrDirectory | platform::kAttrSparse | platform::kAttrReparsePoint |
                                   platform::kAttrDevice;
    if ((entry.attributes & kNotAFile) != 0 || !IsNameAside(entry.name) ||
        !ValidateUpdateTargetPath(base, path, false, ignored))
      continue;
    MakeWritableWhileOnlyName(path);
    platform::RemoveFile(path, error);
  }
}

// Every file that a crash left between its move aside and its deletion, in
// the state directory, its logs and its staging and backup trees.
void RemoveEveryLeftoverAside(const UpdatePaths& paths) {
  const std::u16string& state = paths.state_directory();
  RemoveLeftoversAside(state, state, false);
  RemoveLeftoversAside(state, paths.log_directory(), false);
  RemoveLeftoversAside(state, paths.staging_root(), true);
  RemoveLeftoversAside(state, paths.backup_root(), true);
}

}  // namespace

bool RollbackPendingState(const UpdatePaths& paths, const JournalState& journal, std::u16string& error) {
  // An item that cannot be restored now (a file another program holds, the
  // launcher started again) does not keep the others from theirs: the old
  // release may still come out whole, and the launcher may start over it.
  // The first failure's sentence names the file of its failed call, which
  // may be a backup below the state directory; support needs the items.
  std::u16string first, first_item, others;
  bool failed = false;
  for (auto it = journal.items.rbegin(); it != journal.items.rend(); ++it) {
    std::u16string item_error;
    if (RollbackItem(paths, *it, item_error)) continue;
    if (!failed) {
      failed = true;
      first = item_error;
      first_item = it->path;
    } else {
      others += (others.empty() ? u"" : u", ") + it->path;
    }
  }
  if (!failed) return true;
  error = first.empty() ? u"Cannot restore an interrupted update." : first;
  error += u" Not restored: " + first_item + u".";
  if (!others.empty()) error += u" Also not restored: " + others + u".";
  return false;
}

void RollbackFromJournal(const UpdatePaths& paths, const JournalState& journal, std::u16string& error) {
  std::u16string message;
  if (RollbackPendingState(paths, journal, message) && DeleteJournalFile(paths, message)) return;
  if (message.empty()) message = u"Cannot clear rolled back update transaction state.";
  if (!error.empty()) error += u' ';
  error += u"Rollback failed: ";
  error += message;
}

bool CleanupCommittedBackups(const UpdatePaths& paths, const JournalState& journal, std::u16string& error) {
  const std::u16string& state = paths.state_directory();
  for (const auto& item : journal.items) {
    if (!item.existed) continue;
    bool present = false;
    if (!ValidateUpdateTargetPath(state, item.backup_path, true, error) ||
        !QueryRegularOrMissing(item.backup_path, present, error))
      return false;
    if (!present) continue;
    uint32_t system_error = 0;
    if (!DeleteOwnedFile(state, item.backup_path, &system_error)) {
      error = WithSystemError(u"Cannot remove a completed update backup.", system_error, paths.root(),
                              item.backup_path);
      return false;
    }
  }
  // The journal is deleted next. A power cut must not keep a backup whose
  // journal is gone: nothing would ever remove it, and a later transaction of
  // the same release would find its backup path taken. So every deletion
  // (also one made by an earlier, interrupted clean-up) is made durable in
  // its directory, or in the nearest one left when the directory is gone.
  std::vector<std::u16string> flushed;
  for (const auto& item : journal.items) {
    if (!item.existed) continue;
    std::u16string dir = platform::ParentDirectory(item.backup_path);
    uint32_t last_error = 0;
    while (dir.size() > state.size() && platform::ReadAttributes(dir, last_error) == platform::kInvalidAttributes)
      dir = platform::ParentDirectory(dir);
    bool done = false;
    for (const auto& f : flushed) done = done || platform::PathsEqual(f, dir);
    if (done) continue;
    if (!platform::FlushDirectory(dir, last_error)) {
      error = WithSystemError(u"Cannot remove a completed update backup.", last_error, paths.root(), dir);
      return false;
    }
    flushed.push_back(dir);
  }
  return true;
}

bool RecoverInterruptedUpdate(const UpdatePaths& paths, std::u16string& error, RecoveryReport* report) {
  if (report) *report = RecoveryReport();
  // A crash between a file's move aside and its deletion left it there:
  // junk whatever the journal says, and in the way of an empty tree.
  std::u16string ignored;
  if (StateDirectoryStaysInRoot(paths, ignored)) RemoveEveryLeftoverAside(paths);
  UpdatePathState state = UpdatePathState::Missing;
  if (!QueryUpdatePathState(paths.journal(), state, error)) return false;
  if (state == UpdatePathState::Missing) return true;
  if (state != UpdatePathState::RegularFile) {
    error = u"Update transaction state uses a forbidden file type.";
    return false;
  }
  JournalState journal;
  if (!StateDirectoryStaysInRoot(paths, error) || !ReadJournal(paths, journal, error)) return false;
  if (report) {
    report->found = true;
    report->journal = journal;
  }
  if (journal.committed) {
    return WriteHighestSequence(paths, journal.sequence, error) && CleanupCommittedBackups(paths, journal, error) &&
           DeleteJournalFile(paths, error);
  }
  return RollbackPendingState(paths, journal, error) && DeleteJournalFile(paths, error);
}

bool EnsureUpdateRestartSafe(const UpdatePaths& paths, std::u16string& error, RecoveryReport* report) {
  if (!RecoverInterruptedUpdate(paths, error, report)) return false;
  UpdatePathState state = UpdatePathState::Missing;
  if (!QueryUpdatePathState(paths.journal(), state, error)) return false;
  if (state != UpdatePathState::Missing) {
    error = u"Update transaction state remains after recovery.";
    return false;
  }
  return true;
}

bool InstalledSetIsWhole(const UpdatePaths& paths) {
  std::u16string ignored;
  bool journal = false;
  if (!QueryRegularOrMissing(paths.journal(), journal, ignored)) return false;
  if (!journal) return true;
  JournalState state;
  if (!StateDirectoryStaysInRoot(paths, ignored) || !ReadJournal(paths, state, ignored)) return false;
  if (state.committed) return true;
  // Each item is old, new or neither, judged as the rollback judges it: a
  // replaced file's backup is present and no longer its second name, and its
  // staged file was used up by the move; a new file is present once its
  // staged file was moved in.
  size_t old_items = 0, new_items = 0;
  for (const auto& item : state.items) {
    bool target = false, staged = false, backup = false;
    if (!QueryRegularOrMissing(item.target_path, target, ignored) ||
        !QueryRegularOrMissing(item.staging_path, staged, ignored) ||
        !QueryRegularOrMissing(item.backup_path, backup, ignored))
      return false;
    const bool same = target && backup && SameContent(item.target_path, item.backup_path);
    if (item.existed ? target && (!backup || same) : !target) {
      ++old_items;
    } else if (target && !staged && (!item.existed || (backup && !same))) {
      ++new_items;
    }
  }
  return old_items == state.items.size() || new_items == state.items.size();
}

void RemoveEmptyDirectoryTree(const std::u16string& directory) {
  if (!IsPlainDirectoryAt(directory)) return;
  std::vector<platform::DirectoryEntry> entries;
  uint32_t last_error = 0;
  if (platform::ListDirectory(directory, entries, last_error)) {
    for (const auto& entry : entries) {
      if ((entry.attributes & (platform::kAttrDirectory | platform::kAttrReparsePoint)) == platform::kAttrDirectory)
        RemoveEmptyDirectoryTree(CombineUpdatePath(directory, entry.name));
    }
  }
  platform::DeleteDirectory(directory, last_error);
}

void CleanupEmptyUpdateDirectories(const UpdatePaths& paths) {
  std::u16string ignored;
  if (!StateDirectoryStaysInRoot(paths, ignored)) return;
  RemoveEveryLeftoverAside(paths);
  RemoveEmptyDirectoryTree(paths.staging_root());
  RemoveEmptyDirectoryTree(paths.backup_root());
}
