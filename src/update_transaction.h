// The update transaction: work items and read locks on installed files, the
// journal and sequence files, the apply transaction, rollback and recovery.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "update_manifest.h"
#include "update_policy.h"
#include "update_util.h"

// One file of a transaction: a manifest entry and the three places it lives.
struct PendingUpdate : UpdateFileEntry {
  std::u16string target_path;   // the installed file it replaces or creates
  std::u16string staging_path;  // state\staging\<release id>\<path>
  std::u16string backup_path;   // state\backup\<release id>\<path>
};

// Open read-sharing handles that keep installed files unwritable.
using LockList = std::vector<platform::File>;

// The item name of the verified V2 envelope in work items and journals.
constexpr char16_t kEnvelopeItemPath[] = u"@current-v2-manifest";

// The installed file a manifest path stands for: the installed V2 envelope
// for "@current-v2-manifest" (V2 only), the --launcher path for
// "ZodiDizorOri.exe" in any letter case, else root\path.
std::u16string ResolveUpdateTarget(const UpdateArguments& args, const std::u16string& path);

// ---- Journal and sequence files ------------------------------------------------

// One journalled file. Only `existed` and `path` are stored; the rest is
// rebuilt from the path, the release id and the state directory.
struct JournalItem : PendingUpdate {
  bool existed = false;  // the target was a regular file: its old content goes to backup_path
};

// The journal in memory: PENDING (files may be half moved) or COMMITTED
// (every file in place; sequence, backups and the journal remain to settle).
struct JournalState {
  bool committed = false;
  uint64_t sequence = 0;
  std::string release_id;
  std::vector<JournalItem> items;  // commit order
};

// state\transaction-state.txt of the run's domain.
std::u16string JournalPath(const UpdateArguments& args);

// Replaces `path` so that it always holds its whole old or whole new text:
// path.tmp is written as a NewFile below `root`, flushed and moved over it
// durably.
bool AtomicWriteText(const std::u16string& root, const std::u16string& path, const std::string& text,
                     std::u16string& error);

// The highest installed sequence from state\highest-sequence.txt: 0 when the
// file is missing; one decimal number, not 0, followed by nothing but white
// space, else "Installed update sequence state is malformed.".
bool ReadInstalledSequence(const UpdateArguments& args, uint64_t& installed, std::u16string& error);

// state\highest-sequence.txt := "<sequence>\r\n".
bool WriteHighestSequence(const UpdateArguments& args, uint64_t sequence, std::u16string& error);

// Writes the journal file from `state` (nothing is validated here).
bool WriteJournal(const UpdateArguments& args, const JournalState& state, std::u16string& error);

// Reads and validates the journal file; rebuilds every item's paths. On false
// `state` holds partial data and must be ignored.
bool ReadJournal(const UpdateArguments& args, JournalState& state, std::u16string& error);

// Deletes the journal file, which must exist as a regular file.
bool DeleteJournalFile(const UpdateArguments& args, std::u16string& error);

// ---- Work items and locks -----------------------------------------------------------

// Missing -> exists false; regular file -> exists true; anything else fails
// and leaves `exists` as it was.
bool QueryRegularOrMissing(const std::u16string& path, bool& exists, std::u16string& error);

// Whether the file has the entry's size and SHA-256; on false `error` is
// `message`.
bool FileMatchesEntry(const std::u16string& path, const UpdateFileEntry& entry, const char16_t* message,
                      std::u16string& error);

// Opens the file with read sharing only and keeps the handle in `locks`; on
// false `error` is `message`.
bool LockRegularFile(const std::u16string& path, const char16_t* message, LockList& locks, std::u16string& error);

// Closes every handle in list order and empties the list.
void CloseHandles(LockList& locks);

// Checks every file of the manifest: as its staged copy when `items` holds an
// item for it, else as the installed file, which is locked first and hashed
// under the lock. On failure every handle in `locks` is closed.
bool LockAndValidateManifestTargets(const UpdateArguments& args, const UpdateManifest& manifest,
                                    const std::vector<PendingUpdate>* items, LockList& locks, std::u16string& error);

// Checks the V2 envelope: the staged copy when `items` replaces it, else the
// installed one (locked first when `lock`). Closes no handles on failure.
bool ValidateV2EnvelopeState(const UpdateArguments& args, const PendingUpdate& envelope,
                             const std::vector<PendingUpdate>* items, bool lock, LockList& locks,
                             std::u16string& error);

// ---- Apply --------------------------------------------------------------------------

// Installs a verified manifest as one journalled transaction. The caller has
// run EnsureUpdateRestartSafe first. True: the release is installed, the
// highest sequence recorded and no journal left. `envelope` is the verified
// envelope as downloaded (installed too in the V2 domain).
bool ApplyVerifiedUpdate(const UpdateArguments& args, const UpdateManifest& manifest,
                         const std::vector<uint8_t>& envelope, std::u16string& error);

// ---- Rollback and recovery --------------------------------------------------------

// Undoes the items from last to first, judging each by what is on disk.
bool RollbackPendingState(const UpdateArguments& args, const JournalState& journal, std::u16string& error);

// Rollback after a failed commit. `error` holds the failure's reason; when the
// rollback fails " Rollback failed: " and its reason are appended and the
// journal stays for the next recovery.
void RollbackFromJournal(const UpdateArguments& args, const JournalState& journal, std::u16string& error);

// Deletes the backups of a committed transaction (missing ones are fine).
bool CleanupCommittedBackups(const UpdateArguments& args, const JournalState& journal, std::u16string& error);

// Rolls back a PENDING journal or finishes a COMMITTED one; true without one.
bool RecoverInterruptedUpdate(const UpdateArguments& args, std::u16string& error);

// Recovery, then proof that no journal remains (the launcher may start).
bool EnsureUpdateRestartSafe(const UpdateArguments& args, std::u16string& error);

// Removes every directory of the tree that is empty once its empty
// subdirectories are gone. Never deletes a file, never follows a link.
void RemoveEmptyDirectoryTree(const std::u16string& directory);

// RemoveEmptyDirectoryTree on state\staging and state\backup.
void CleanupEmptyUpdateDirectories(const UpdateArguments& args);
