#include "update_apply.h"

#include <cstddef>
#include <cstdint>

#include "text_and_paths.h"
#include "update_files.h"
#include "update_hash.h"
#include "update_policy.h"
#include "update_recovery.h"
#include "update_staging.h"
#include "update_state_files.h"

namespace {

constexpr size_t kMaxItems = 64;

const PendingUpdate* FindItem(const std::vector<PendingUpdate>* items, const std::u16string& path) {
  if (!items) return nullptr;
  for (const auto& item : *items)
    if (platform::AsciiEqualsIgnoreCase(item.path, path)) return &item;
  return nullptr;
}

}  // namespace

// ---- Work items and locks -----------------------------------------------------------

bool LockRegularFile(const std::u16string& path, const char16_t* message, LockList& locks, std::u16string& error) {
  platform::File file;
  uint32_t last_error = 0;
  if (!platform::OpenForReadShared(path, false, file, last_error)) {
    error = message;
    return false;
  }
  locks.push_back(std::move(file));
  return true;
}

void CloseHandles(LockList& locks) {
  for (auto& file : locks) file.Close();
  locks.clear();
}

bool LockAndValidateManifestTargets(const UpdatePaths& paths, const UpdateManifest& manifest,
                                    const std::vector<PendingUpdate>* items, LockList& locks, std::u16string& error) {
  const std::u16string& state = paths.state_directory();
  for (const auto& entry : manifest.files) {
    const PendingUpdate* item = FindItem(items, entry.path);
    bool ok;
    if (item) {
      ok = ValidateUpdateTargetPath(state, item->staging_path, false, error) &&
           FileMatchesEntry(item->staging_path, entry, u"Complete staged update set failed validation.", error);
    } else {
      // Locked before it is hashed, so the content vouched for is the content
      // that stays: nobody can write the file between the hash and the lock.
      const std::u16string target = paths.Target(entry.path);
      ok = ValidateUpdateTargetPath(paths.root(), target, false, error) &&
           LockRegularFile(target, u"Cannot lock the complete installed update set.", locks, error) &&
           ValidateUpdateTargetPath(paths.root(), target, false, error) &&
           FileMatchesEntry(target, entry, u"Complete installed update set failed validation.", error);
    }
    if (!ok) {
      CloseHandles(locks);
      return false;
    }
  }
  return true;
}

bool ValidateV2EnvelopeState(const UpdatePaths& paths, const PendingUpdate& envelope,
                             const std::vector<PendingUpdate>* items, bool lock, LockList& locks,
                             std::u16string& error) {
  const PendingUpdate* staged = FindItem(items, kEnvelopeItemPath);
  const std::u16string& base = staged ? paths.state_directory() : paths.root();
  const std::u16string file = staged ? staged->staging_path : envelope.target_path;
  if (!ValidateUpdateTargetPath(base, file, false, error)) return false;
  if (!staged && lock && !LockRegularFile(file, u"Cannot lock the installed V2 manifest envelope.", locks, error))
    return false;
  if (!ValidateUpdateTargetPath(base, file, false, error)) return false;
  return FileMatchesEntry(file, envelope,
                          staged ? u"Staged V2 manifest envelope failed validation."
                                 : u"Installed V2 manifest envelope failed validation.",
                          error);
}

// ---- Apply --------------------------------------------------------------------------

namespace {

// One apply, from its plan to its settled end. The lock lists close
// themselves; they are closed by hand only where the order matters: before a
// rollback, so that the held files can be moved back.
struct Transaction {
  Transaction(const UpdatePaths& p, const UpdateManifest& m) : paths(p), manifest(m), state(p.state_directory()) {}
  const UpdatePaths& paths;
  const UpdateManifest& manifest;
  const std::u16string& state;
  std::vector<PendingUpdate> items;  // commit order
  PendingUpdate envelope;            // V2: the verified envelope as an item
  bool has_envelope = false;
  JournalState journal;
  LockList first_locks, second_locks;
  // Whether a failure met the game's disk rather than the manifest's data or
  // the network: only then does the volume's file system help support.
  bool on_disk = true;
};

// Metadata, the installed sequence, and one staged item per file that differs
// from the installed one; V2 adds its envelope; the launcher moves last.
bool PlanAndStage(Transaction& t, const std::vector<uint8_t>* envelope_bytes, std::u16string& error) {
  const UpdatePaths& paths = t.paths;
  const UpdateManifest& manifest = t.manifest;
  if (manifest.domain != paths.domain() || !IsSafeReleaseId(manifest.release_id) || manifest.sequence == 0 ||
      manifest.files.empty() || manifest.files.size() > kMaxItems) {
    error = u"Update transaction metadata is invalid.";
    t.on_disk = false;
    return false;
  }
  if (paths.domain() == UpdateDomain::V2 && !IsCompleteV2Manifest(manifest, error)) {
    t.on_disk = false;
    return false;
  }

  // A journal written now would overwrite the only record of an unfinished
  // transaction; the caller recovers first.
  if (!StateDirectoryStaysInRoot(paths, error)) return false;
  UpdatePathState journal_state = UpdatePathState::Missing;
  if (!QueryUpdatePathState(paths.journal(), journal_state, error)) return false;
  if (journal_state != UpdatePathState::Missing) {
    error = u"Update transaction state remains after recovery.";
    return false;
  }

  uint64_t installed = 0;
  if (!ReadInstalledSequence(paths, installed, error)) return false;
  if (manifest.sequence < installed) {
    error = u"Signed manifest sequence is older than the installed sequence.";
    t.on_disk = false;
    return false;
  }

  // What differs from the installed files is known before the first
  // download, so that each download's pace leaves time for the ones after it.
  std::vector<PendingUpdate> to_stage;
  for (const auto& entry : manifest.files) {
    if (!IsAllowedUpdatePath(paths.domain(), entry.path) || entry.size < 1 || entry.size > kMaxUpdateFileBytes ||
        !IsLowerHexSha256(entry.sha256)) {
      error = u"Update transaction file metadata is invalid.";
      t.on_disk = false;
      return false;
    }
    const PendingUpdate item = paths.Item(manifest.release_id, entry);
    bool exists = false;
    if (!ValidateUpdateTargetPath(paths.root(), item.target_path, true, error) ||
        !QueryRegularOrMissing(item.target_path, exists, error))
      return false;
    if (exists && FileHoldsEntry(item.target_path, entry)) continue;
    // A replaced file's backup may be a copy under a longer name (a read-only
    // file, a volume without hard links): a root too long for it is named
    // now, before anything is staged, not halfway through the transaction.
    if (exists && !FitsPathLimit(UpdatePaths::Tmp(item.backup_path), error)) return false;
    to_stage.push_back(item);
  }
  uint64_t later_bytes = 0;
  for (const auto& item : to_stage) later_bytes += BytesStillToStage(item);
  // One pace for the release besides each file's own: many small files on a
  // line below the floor, each body shorter than the window, are judged
  // together.
  DownloadPace pace;
  for (const auto& item : to_stage) {
    later_bytes -= BytesStillToStage(item);
    if (!StageRemoteUpdate(paths, item, error, nullptr, later_bytes, &pace)) {
      if (error.empty()) error = u"Downloaded update file failed SHA-256 validation.";
      t.on_disk = false;
      return false;
    }
    t.items.push_back(item);
  }

  if (paths.domain() == UpdateDomain::V2) {
    if (!envelope_bytes || envelope_bytes->empty() || envelope_bytes->size() > kMaxEnvelopeBytes) {
      error = u"Verified V2 manifest envelope is unavailable.";
      return false;
    }
    UpdateFileEntry entry;
    entry.path = kEnvelopeItemPath;
    entry.size = envelope_bytes->size();
    if (!ComputeBufferSha256(envelope_bytes->data(), static_cast<uint32_t>(envelope_bytes->size()), entry.sha256,
                             error))
      return false;
    PendingUpdate& envelope = t.envelope;
    envelope = paths.Item(manifest.release_id, entry);
    bool exists = false;
    if (!ValidateUpdateTargetPath(paths.root(), envelope.target_path, true, error) ||
        !QueryRegularOrMissing(envelope.target_path, exists, error))
      return false;
    if (exists && FileHoldsEntry(envelope.target_path, envelope)) {
      if (!ValidateV2EnvelopeState(paths, envelope, nullptr, true, t.first_locks, error)) return false;
    } else {
      if (!StageMemoryUpdate(paths, envelope, *envelope_bytes, error)) return false;
      t.items.push_back(envelope);
    }
    t.has_envelope = true;
  }

  // The launcher moves last, so that a rollback restores it first.
  for (size_t i = 0; i < t.items.size(); ++i) {
    if (platform::AsciiEqualsIgnoreCase(t.items[i].path, kLauncherItemPath)) {
      PendingUpdate launcher = t.items[i];
      t.items.erase(t.items.begin() + static_cast<std::ptrdiff_t>(i));
      t.items.push_back(launcher);
      break;
    }
  }
  return true;
}

// The complete future file set, with every unchanged file held from here to
// the commit point.
bool ValidateFutureSet(Transaction& t, std::u16string& error) {
  return LockAndValidateManifestTargets(t.paths, t.manifest, &t.items, t.first_locks, error) &&
         (!t.has_envelope || ValidateV2EnvelopeState(t.paths, t.envelope, &t.items, false, t.first_locks, error));
}

// What must hold before the journal names the items: no leftover at a backup
// path, every staged file on disk, the state directory itself on disk.
bool PrepareForJournal(Transaction& t, std::u16string& error) {
  JournalState& journal = t.journal;
  journal.committed = false;
  journal.sequence = t.manifest.sequence;
  journal.release_id = t.manifest.release_id;
  for (const auto& item : t.items) {
    JournalItem journal_item;
    static_cast<PendingUpdate&>(journal_item) = item;
    if (!QueryRegularOrMissing(item.target_path, journal_item.existed, error)) return false;
    journal.items.push_back(journal_item);
  }
  // With no journal on disk, a file at a backup path is a leftover of an
  // earlier run (for instance one whose deletion a power cut undid). Rollback
  // takes whatever lies there for this transaction's backup and moves it over
  // the installed file, so none may remain once the journal names the path.
  for (const auto& item : journal.items) {
    for (const std::u16string& stale : {item.backup_path, UpdatePaths::Tmp(item.backup_path)}) {
      // The proof and the query give their own messages (a link on the way, a
      // directory at the name); only the deletion has one of its own here.
      bool present = false;
      if (!ValidateUpdateTargetPath(t.state, stale, true, error) || !QueryRegularOrMissing(stale, present, error))
        return false;
      uint32_t system_error = 0;
      if (present && !RemoveOwnedFileDurably(t.state, stale, &system_error)) {
        error = WithSystemError(u"Cannot remove a completed update backup.", system_error, t.paths.root(), stale);
        return false;
      }
    }
  }
  // A staged file may be one that an earlier, killed run wrote completely but
  // never flushed; once the old file has gone to its backup, nothing else
  // would keep a power cut from leaving the new one empty.
  for (const auto& item : journal.items) {
    platform::File staged;
    uint32_t flush_error = 0;
    if (!platform::OpenForFlush(item.staging_path, staged, flush_error) ||
        !platform::FlushFile(staged, flush_error)) {
      error = WithSystemError(u"Complete staged update set failed validation.", flush_error, t.paths.root(),
                              item.staging_path);
      return false;
    }
  }
  // The journal counts only when the state directory itself is on disk.
  std::vector<std::u16string> directories = {t.paths.root()};
  if (t.paths.domain() == UpdateDomain::V2) directories.push_back(t.paths.update_directory());
  for (const auto& directory : directories) {
    uint32_t flush_error = 0;
    if (!platform::FlushDirectory(directory, flush_error)) {
      error = WithSystemError(u"Cannot create update transaction directory.", flush_error, t.paths.root(), directory);
      return false;
    }
  }
  return true;
}

bool WritePendingJournal(Transaction& t, std::u16string& error) {
  if (WriteJournal(t.paths, t.journal, error)) return true;
  // A write that failed after its final rename leaves a journal of a
  // transaction that moved nothing; it goes, so a failed run leaves none.
  bool left = false;
  std::u16string ignored;
  if (QueryRegularOrMissing(t.paths.journal(), left, ignored) && left) DeleteJournalFile(t.paths, ignored);
  return false;
}

// A flushed copy of the installed file as its backup, for a read-only file
// (a link would share the attribute, which must be cleared before the
// replace) and for a volume without hard links. It is written under a
// temporary name and moved into place whole, so that a crash never leaves a
// half-written backup for a rollback to restore. `error` and `failed`
// receive the code and the path of a failed system call.
bool CopyBackup(const Transaction& t, const JournalItem& item, uint32_t& error, std::u16string& failed) {
  const std::u16string tmp = UpdatePaths::Tmp(item.backup_path);
  platform::File source;
  failed = item.target_path;
  if (!platform::OpenForReadShared(item.target_path, true, source, error)) return false;
  NewFile copy(t.paths.root(), tmp);
  auto copy_failed = [&] {
    error = copy.error();
    failed = tmp;
    return false;
  };
  if (!copy.Create()) return copy_failed();
  std::vector<uint8_t> buffer(65536);
  for (;;) {
    size_t got = 0;
    if (!platform::ReadFromFile(source, buffer.data(), buffer.size(), got, error)) return false;
    if (got == 0) break;
    if (!copy.WritePieces(buffer.data(), got)) return copy_failed();
  }
  if (!copy.Commit()) return copy_failed();
  failed = tmp;
  if (platform::CopyPermissions(item.target_path, tmp, error)) {
    failed = item.backup_path;
    if (platform::MoveFileDurable(tmp, item.backup_path, error)) return true;
  }
  DeleteOwnedFile(t.paths.root(), tmp);
  return false;
}

// The backup of an installed file, made without taking its name away: a hard
// link to it, durable in its directory before the target is replaced; where
// the volume has no hard links, a copy.
bool LinkBackup(const Transaction& t, const JournalItem& item, uint32_t& error, std::u16string& failed) {
  if (platform::LinkFile(item.target_path, item.backup_path, error)) {
    failed = platform::ParentDirectory(item.backup_path);
    return platform::FlushDirectory(failed, error);
  }
  // A file another program holds refuses its link, but the volume has links:
  // a copy would only meet the same holder, and the log would name the copy.
  if (error == platform::kErrorSharingViolation) {
    failed = item.target_path;
    return false;
  }
  return CopyBackup(t, item, error, failed);
}

// An antivirus program quarantines a file it distrusts (it vanishes between
// its check and its move) or refuses it with ERROR_VIRUS_INFECTED or
// ERROR_VIRUS_DELETED: the most common cause of a failed update on Windows.
bool LooksQuarantined(const std::u16string& staged, uint32_t error) {
  if (error == platform::kErrorVirusInfected || error == platform::kErrorVirusDeleted) return true;
  if (error != platform::kErrorFileNotFound && error != platform::kErrorPathNotFound) return false;
  bool present = true;
  std::u16string ignored;
  return QueryRegularOrMissing(staged, present, ignored) && !present;
}

constexpr char16_t kQuarantineHint[] =
    u" Likely cause: an antivirus program quarantined or refused the staged file; restore it from the quarantine "
    u"or exclude the game folder.";

// One item. The installed file keeps its name until the staged file replaces
// it in one move, so that no crash can leave the launcher (or any file)
// missing: first the backup, then the replace.
bool CommitItem(Transaction& t, const JournalItem& item, std::u16string& error) {
  const std::u16string target_dir = platform::ParentDirectory(item.target_path);
  const std::u16string backup_dir = platform::ParentDirectory(item.backup_path);
  DirectoryFailure failure;
  if (target_dir.empty() || backup_dir.empty() || !EnsureDurableDirectory(target_dir, &failure) ||
      !EnsureDurableDirectory(backup_dir, &failure)) {
    error = WithSystemError(u"Cannot create update target or backup directory.", t.paths.root(), failure);
    return false;
  }

  std::u16string ignored;
  bool target_exists = false, staged_exists = false, backup_exists = true;
  if (!ValidateUpdateTargetPath(t.paths.root(), item.target_path, !item.existed, ignored) ||
      !ValidateUpdateTargetPath(t.state, item.staging_path, false, ignored) ||
      !ValidateUpdateTargetPath(t.state, item.backup_path, true, ignored) ||
      !QueryRegularOrMissing(item.target_path, target_exists, ignored) || target_exists != item.existed ||
      !QueryRegularOrMissing(item.staging_path, staged_exists, ignored) || !staged_exists ||
      !QueryRegularOrMissing(item.backup_path, backup_exists, ignored) || backup_exists) {
    error = u"Update transaction paths changed before commit.";
    return false;
  }

  // A staged file that took a read-only attribute and stays behind is made
  // writable again, so that a later run can still replace or delete it.
  // The log names the file of the call that failed, which support looks at.
  std::u16string failed = item.target_path;
  auto fail = [&](const char16_t* message, uint32_t system_error = 0) {
    error = WithSystemError(message, system_error, t.paths.root(), failed);
    if (item.existed) MakeWritable(item.staging_path);
    return false;
  };
  // The staged file was proven when it was staged; gone or refused now, it
  // is named, with the likely cause.
  auto fail_staged = [&](uint32_t system_error, bool missing = false) {
    if (!missing && !LooksQuarantined(item.staging_path, system_error))
      return fail(u"Cannot commit staged update file.", system_error);
    failed = item.staging_path;
    fail(u"Cannot commit staged update file.", system_error);
    if (system_error == 0) error += u" Missing: " + PathBelowRoot(t.paths.root(), item.staging_path) + u".";
    error += kQuarantineHint;
    return false;
  };
  uint32_t last_error = 0;
  if (item.existed) {
    const bool read_only = IsReadOnly(item.target_path);
    if (read_only) {
      if (!CopyBackup(t, item, last_error, failed))
        return fail(u"Cannot move current file to update backup.", last_error);
      failed = item.target_path;
      if (!MakeWritable(item.target_path, &last_error)) return fail(u"Cannot commit staged update file.", last_error);
    }
    // A file that cannot be replaced now (Windows: a program still running,
    // such as a launcher that outlived the wait) fails the item before a link
    // to it exists: the rollback could not remove one.
    if (!platform::FileIsReplaceable(item.target_path, last_error))
      return fail(u"Cannot commit staged update file.", last_error);
    if (!read_only && !LinkBackup(t, item, last_error, failed))
      return fail(u"Cannot move current file to update backup.", last_error);
  }

  // The new file takes the replaced file's permission bits (POSIX: a
  // replaced launcher stays executable) and read-only attribute, kept by the
  // backup, only now: a crash must not leave a read-only staged file that a
  // later run can neither flush nor delete.
  failed = item.staging_path;
  if (item.existed && !platform::CopyPermissions(item.backup_path, item.staging_path, last_error))
    return fail_staged(last_error);
  staged_exists = false;
  if (!ValidateUpdateTargetPath(t.state, item.staging_path, false, ignored) ||
      !QueryRegularOrMissing(item.staging_path, staged_exists, ignored))
    return fail(u"Cannot commit staged update file.", last_error);
  if (!staged_exists) return fail_staged(0, true);
  failed = item.target_path;
  if (!platform::MoveFileDurable(item.staging_path, item.target_path, last_error)) return fail_staged(last_error);
  return true;
}

// The complete installed set, every file held until the commit point.
bool ValidateInstalledSet(Transaction& t, std::u16string& error) {
  return LockAndValidateManifestTargets(t.paths, t.manifest, nullptr, t.second_locks, error) &&
         (!t.has_envelope || ValidateV2EnvelopeState(t.paths, t.envelope, nullptr, true, t.second_locks, error));
}

// Undoes the moves after a failure between the PENDING journal and the commit
// point. The held files are let go first, so that they can be moved back.
bool RollBack(Transaction& t, std::u16string& error) {
  CloseHandles(t.first_locks);
  CloseHandles(t.second_locks);
  RollbackFromJournal(t.paths, t.journal, error);
  return false;
}

// The COMMITTED journal. When its write fails, it may still have put the
// COMMITTED journal in place; rolling back under it would let a crash in the
// rollback be "finished" by recovery with half the files restored. So the
// journal says PENDING again first, or, when that fails too, the complete new
// set stays and recovery settles whichever journal is on disk.
bool WriteCommitPoint(Transaction& t, std::u16string& error) {
  t.journal.committed = true;
  if (WriteJournal(t.paths, t.journal, error)) return true;
  CloseHandles(t.first_locks);
  CloseHandles(t.second_locks);
  t.journal.committed = false;
  std::u16string pending_error;
  if (!WriteJournal(t.paths, t.journal, pending_error)) {
    // The COMMITTED journal may be in place all the same (its rename made,
    // only the directory's flush after it failed): then the new set stands
    // and recovery settles it, so the run reports it installed.
    JournalState on_disk;
    std::u16string unread;
    t.journal.committed = true;
    if (ReadJournal(t.paths, on_disk, unread) && on_disk.committed) return true;
    error += u" Rollback failed: ";
    error += pending_error;
    return false;
  }
  return RollBack(t, error);
}

// Sequence, backups, journal. No rollback from here on: a failure leaves the
// COMMITTED journal for the next recovery to finish.
bool Settle(Transaction& t, std::u16string& error) {
  if (!WriteHighestSequence(t.paths, t.manifest.sequence, error)) return false;
  if (!CleanupCommittedBackups(t.paths, t.journal, error)) return false;
  uint32_t system_error = 0;
  if (!DeleteOwnedFile(t.state, t.paths.journal(), &system_error)) {
    error = WithSystemError(u"Cannot clear committed update transaction state.", system_error, t.paths.root(),
                            t.paths.journal());
    return false;
  }
  return true;
}

// The whole transaction, from its plan to its settled end.
bool ApplyTransaction(Transaction& t, const std::vector<uint8_t>& envelope, std::u16string& error, bool* installed,
                      size_t* files) {
  const UpdatePaths& paths = t.paths;
  const UpdateManifest& manifest = t.manifest;
  if (!PlanAndStage(t, &envelope, error) || !ValidateFutureSet(t, error)) return false;
  if (files) *files = t.items.size();
  // Nothing to change: only the sequence is recorded, no journal is written.
  if (t.items.empty()) {
    if (installed) *installed = true;
    return WriteHighestSequence(paths, manifest.sequence, error);
  }
  if (!PrepareForJournal(t, error) || !WritePendingJournal(t, error)) return false;
  for (const auto& item : t.journal.items)
    if (!CommitItem(t, item, error)) return RollBack(t, error);
  if (!ValidateInstalledSet(t, error)) return RollBack(t, error);
  if (!WriteCommitPoint(t, error)) return false;
  if (installed) *installed = true;
  // Committed: the installed files may change hands again.
  CloseHandles(t.first_locks);
  CloseHandles(t.second_locks);
  return Settle(t, error);
}

}  // namespace

bool ApplyVerifiedUpdate(const UpdatePaths& paths, const UpdateManifest& manifest,
                         const std::vector<uint8_t>& envelope, std::u16string& error, bool* installed,
                         size_t* files, bool* failed_on_disk) {
  if (installed) *installed = false;
  if (files) *files = 0;
  Transaction t(paths, manifest);
  const bool applied = ApplyTransaction(t, envelope, error, installed, files);
  if (failed_on_disk) *failed_on_disk = !applied && t.on_disk;
  return applied;
}

