// Rollback and recovery. A PENDING journal is undone item by item from last
// to first, each judged by what is on disk, so that a rollback cut short by a
// crash can simply run again; a COMMITTED journal is finished (sequence,
// backups, journal). Until no journal remains, the launcher may not start:
// the game never runs on a half-installed release.
#pragma once

#include <string>

#include "update_paths.h"
#include "update_state_files.h"

// Undoes the items from last to first, judging each by what is on disk.
bool RollbackPendingState(const UpdatePaths& paths, const JournalState& journal, std::u16string& error);

// Rollback after a failed commit. `error` holds the failure's reason; when the
// rollback fails " Rollback failed: " and its reason are appended and the
// journal stays for the next recovery.
void RollbackFromJournal(const UpdatePaths& paths, const JournalState& journal, std::u16string& error);

// Deletes the backups of a committed transaction (missing ones are fine).
bool CleanupCommittedBackups(const UpdatePaths& paths, const JournalState& journal, std::u16string& error);

// What a recovery found: the journal left by an interrupted update, read
// before anything was done to it. `found` is false without a journal, and
// when the journal could not be read.
struct RecoveryReport {
  bool found = false;
  JournalState journal;
};

// Rolls back a PENDING journal or finishes a COMMITTED one; true without one.
bool RecoverInterruptedUpdate(const UpdatePaths& paths, std::u16string& error, RecoveryReport* report = nullptr);

// Recovery, then proof that no journal remains (the launcher may start).
bool EnsureUpdateRestartSafe(const UpdatePaths& paths, std::u16string& error, RecoveryReport* report = nullptr);

// Whether the installed files form one whole release although recovery could
// not clear the journal (a full disk, a drive gone, a file another program
// holds): true without a journal, with a COMMITTED one (every new file is in
// place), and with a PENDING one whose items all hold their old files or all
// their new ones. Only reads. A whole release may start the game; the next
// start finishes or undoes the journal.
bool InstalledSetIsWhole(const UpdatePaths& paths);

// Removes every directory of the tree that is empty once its empty
// subdirectories are gone. Never deletes a file, never follows a link.
void RemoveEmptyDirectoryTree(const std::u16string& directory);

// RemoveEmptyDirectoryTree on state\staging and state\backup; before that,
// the files left on their way out (IsNameAside) in those trees, the state
// directory and its logs are deleted. The recovery at the start deleted a
// crash's; these are the ones this run could neither delete nor move back.
void CleanupEmptyUpdateDirectories(const UpdatePaths& paths);
