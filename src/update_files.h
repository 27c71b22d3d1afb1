// The file operations that staging, the state files, the apply and the
// recovery share. Every file they name belongs to the updater or is a file of
// the game that it is about to replace; each is proven to lie below its base
// (the game root or the state directory) with no link on the way before it
// is written, moved or deleted.
//
// Two checks recur and guard against different things. ValidateUpdateTargetPath
// proves where a path leads (below its base, no link, junction or device on
// the way); QueryRegularOrMissing then says what lies at the name itself. A
// caller that repeats both just before a move or a deletion does so on
// purpose: another program may have changed the folder since, and the second
// check narrows that race to the one system call that follows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "update_paths.h"
#include "text_and_paths.h"
#include "update_records.h"

// Every file the updater writes is created new below `base`: its path is
// proven to lie below `base` with no link on the way, a regular file already
// at the name is deleted, and the file is opened exclusively (CREATE_NEW /
// O_EXCL), so a hard link planted at the name is never written through. Until
// Commit() has flushed and closed it, a failure or the destructor deletes it
// again, after the same proof.
class NewFile {
 public:
  NewFile(const std::u16string& base, const std::u16string& path) : base_(base), path_(path) {}
  ~NewFile() { Discard(); }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // False when the proof fails or the file cannot be created; then nothing
  // was created.
  bool Create();
  // Opens the file already at the name to write on at its end, after the
  // same proof: it must be a regular file of one name, `size` bytes long.
  // Until Commit() or Keep(), a failure or the destructor deletes it as it
  // would a new one. False when it cannot be continued; then it is deleted
  // when it was opened.
  bool Continue(uint64_t size);
  // Closes the file and leaves it, unflushed, for a later attempt to go on
  // from (what a power cut takes from its end the final proof finds).
  void Keep();
  // Every byte, the call repeated for the rest after a short write; a call
  // that fails or writes nothing fails. Every few MiB the disk is asked to
  // start writing what came so far, so that it works while more arrives and
  // the final flush finds little left.
  bool Write(const void* data, size_t size);
  // Pieces of at most 65536 bytes, one call each; a short write fails.
  bool WritePieces(const void* data, size_t size);
  // Flushes and closes the file. A failed flush deletes it.
  bool Commit();
  // Closes the file and, unless it was committed, deletes it.
  void Discard();
  // The system error of the call that failed last, 0 when none did.
  uint32_t error() const { return error_; }

 private:
  std::u16string base_, path_;
  platform::File file_;
  uint64_t written_ = 0, written_back_ = 0;
  bool created_ = false;
  bool committed_ = false;
  uint32_t error_ = 0;
};

// Whether `path` carries the read-only attribute (POSIX: no write bit).
bool IsReadOnly(const std::u16string& path);

// Clears the read-only attribute when it is set: Windows refuses to write,
// replace or delete a read-only file. Only for a file the updater owns or is
// about to replace.
// `system_error`, when given, receives the code of a failed system call (0
// when a check failed instead); the same for the deletes below.
bool MakeWritable(const std::u16string& path, uint32_t* system_error = nullptr);

// MakeWritable for a file of the updater that another program may have
// given a second name (a hard link): only while the file has this one name,
// since the attribute is shared with every other name's file, which is not
// the updater's to change. False when it stays read-only.
bool MakeWritableWhileOnlyName(const std::u16string& path);

// Deletes the file at `path`, proven by the caller to lie below `base`, so
// that its name is free when this returns. Windows keeps the name of a file
// deleted while another program holds it with delete sharing (a virus
// scanner, an indexer, a sync client) until that program lets go: on
// Windows 7, FAT, exFAT and network shares nothing can open, query, create
// or replace that name meanwhile. So the file first moves to a free name of
// its own beside it (IsNameAside) and is deleted there. Where it cannot move
// (a holder that shares no deletion, a name too long), it is deleted where it
// is; where it moved but could not be deleted (a running program's file), it
// moves back. `error` is the system's code of the call that failed.
bool RemoveFileName(const std::u16string& base, const std::u16string& path, uint32_t& error);
// Whether a file name is one RemoveFileName gives a file on its way out: a
// crash between the move and the deletion leaves it behind, to be deleted.
bool IsNameAside(const std::u16string& name);

// Deletes a file the updater owns: it must be a regular file below `base`,
// and it goes read-only or not. False when the proof fails, nothing is there
// or the deletion fails.
bool DeleteOwnedFile(const std::u16string& base, const std::u16string& path, uint32_t* system_error = nullptr);

// The same where nothing at `path` is fine, and the deletion is made durable
// in its directory: a journal that is changed or deleted next must not
// outlive it.
bool RemoveOwnedFileDurably(const std::u16string& base, const std::u16string& path,
                            uint32_t* system_error = nullptr);

// EnsureUpdateDirectory, and then each directory it had to create is made
// durable in its parent: a file moved into a new directory survives a power
// cut only when the directory itself does.
bool EnsureDurableDirectory(const std::u16string& path, DirectoryFailure* failure = nullptr);

// Missing -> exists false; regular file -> exists true; anything else fails
// with "Update transaction path uses a forbidden file type." and leaves
// `exists` as it was.
bool QueryRegularOrMissing(const std::u16string& path, bool& exists, std::u16string& error);

// Whether the file holds exactly the entry's size and SHA-256.
bool FileHoldsEntry(const std::u16string& path, const UpdateFileEntry& entry);
// The same as a check: on false `error` is `message`.
bool FileMatchesEntry(const std::u16string& path, const UpdateFileEntry& entry, const char16_t* message,
                      std::u16string& error);

// The levels between the game root and the state directory must be plain
// directories (or not exist yet): a link there would carry the journal, the
// staging tree and the backups out of the game root, and every check made
// against the state directory as base would be made on the far side.
bool StateDirectoryStaysInRoot(const UpdatePaths& paths, std::u16string& error);
