// The fault seam seen from the tests: a recorder wrapped around every entry
// of the table of mutating calls (count, record, fail, or end the process at
// a call). Linked into the test programs and, in test builds, into the
// updater itself, which takes its crash and record points from the
// environment (program_faults.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace test {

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
  AppendBytes,
  Link,
  SetReadOnly,
  OpenLock,
  OpenAppend
};
const char* SeamCallName(SeamCall call);

// One mutating call as it was asked for: `path` is the file or directory (the
// source of a move, the file that takes the permissions, the existing file of
// a link), `second` the destination of a move, the file whose permissions are
// copied, or the new name of a link.
struct SeamRecord {
  SeamCall call;
  std::u16string path;
  std::u16string second;
  size_t bytes = 0;        // bytes asked to be written
  std::string data;        // those bytes, when the recorder keeps data
  bool read_only = false;  // SetReadOnly: set (true) or clear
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

  // Call `n` reports a failure (kErrorGeneric, or the code of FailWith)
  // instead of being made.
  void FailAt(size_t n);
  // Call `n` and every call after it fail: a full disk, a drive pulled out.
  void FailFrom(size_t n);
  // The error code of the calls that FailAt, FailFrom or FailWhen fail.
  void FailWith(uint32_t code) { fail_code_ = code; }
  // Every call for which `predicate` holds fails likewise.
  void FailWhen(std::function<bool(size_t n, const SeamRecord& record)> predicate);
  // A move that FailAt, FailFrom or FailWhen fails finds its source gone
  // first, as an antivirus program quarantines a file between the updater's
  // check of it and its move (with FailWith 225 ERROR_VIRUS_INFECTED or 226
  // ERROR_VIRUS_DELETED, or 2 ERROR_FILE_NOT_FOUND as the move then meets).
  void QuarantineFailedMoves(bool quarantine) { quarantine_ = quarantine; }
  // The process ends before call `n` is made, as a crash would: no clean-up,
  // no flushing of anything (TerminateProcess / _exit). `last_words` runs
  // just before.
  void CrashAt(size_t n, int exit_code, std::function<void()> last_words = nullptr);
  // A rule of the platform that the test bed does not enforce: a call for
  // which `rule` gives an error code fails with that code (0: made as usual).
  // Rules add up; the first that refuses wins.
  void RefuseWhen(std::function<uint32_t(const SeamRecord& record)> rule);
  // A rule for the queries of a name (platform.h, refuse_query): they are
  // not counted or recorded; a rule that gives an error code fails the
  // query with it. Rules add up; the first that refuses wins.
  void RefuseQueryWhen(std::function<uint32_t(const std::u16string& path)> rule);
  // Runs before each call (after it is counted and recorded).
  void BeforeEachCall(std::function<void(size_t n, const SeamRecord& record)> hook);
  void KeepData(bool keep) { keep_data_ = keep; }

  size_t count() const { return records_.size(); }
  const std::vector<SeamRecord>& records() const { return records_; }

  // For the wrappers: 0 when the call goes ahead, else its error code.
  uint32_t Before(SeamRecord record);
  // For the query wrapper: 0 when the query goes ahead.
  uint32_t BeforeQuery(const std::u16string& path) const;

 private:
  std::vector<SeamRecord> records_;
  std::function<bool(size_t, const SeamRecord&)> fail_when_;
  std::vector<std::function<uint32_t(const SeamRecord&)>> rules_;
  std::vector<std::function<uint32_t(const std::u16string&)>> query_rules_;
  std::function<void(size_t, const SeamRecord&)> hook_;
  uint32_t fail_code_ = 0;  // 0: kErrorGeneric
  size_t crash_at_ = 0;
  int crash_code_ = 0;
  std::function<void()> last_words_;
  bool keep_data_ = false;
  bool quarantine_ = false;
  void* saved_ = nullptr;  // the table this recorder wrapped
};

// Windows refuses to delete a read-only file, to replace one with
// MoveFileExW, or to open one for appending (ERROR_ACCESS_DENIED); Wine does
// not refuse all of these, and POSIX as root none. As a rule for RefuseWhen.
uint32_t WindowsRefusal(const SeamRecord& record);
// A volume without hard links (FAT, exFAT) refuses every link.
uint32_t NoHardLinksRefusal(const SeamRecord& record);
// Another program (an antivirus scanner, an indexer, a backup agent) holds
// `path` open without sharing: every mutating call that names it, as either
// end of a move or link, fails with ERROR_SHARING_VIOLATION.
std::function<uint32_t(const SeamRecord&)> HeldFileRefusal(const std::u16string& path);
// `path` is a running program's file: Windows lets it be renamed, but not
// written, replaced or deleted (ERROR_ACCESS_DENIED), under any of its names
// (its hard links too): the file is told by its identity, not by its path.
std::function<uint32_t(const SeamRecord&)> RunningProgramRefusal(const std::u16string& path);

// Which file a name stands for (volume and file index, device and inode), so
// that a rule follows the file to every name it has; false when nothing is
// there. A final link is not followed.
struct FileIdentity {
  uint64_t volume = 0, index = 0;
  bool operator==(const FileIdentity& o) const { return volume == o.volume && index == o.index; }
};
bool IdentityOf(const std::u16string& path, FileIdentity& id);

// Another program (an antivirus scanner, an indexer, a sync client) holds a
// file open with every sharing mode, delete included, for as long as the
// holder lives. Deleting the file then succeeds, but on Windows 7, on FAT and
// exFAT and on network shares its name stays, delete-pending, until the
// program lets go: every open or query of that name and every mutating call
// naming it (either end of a move or link, a create at it) fails with
// ERROR_ACCESS_DENIED, and the directory that holds it is not empty
// (ERROR_DIR_NOT_EMPTY). The holder follows its file when it is renamed. It
// holds each file that is at `path` at any call of the run (an empty `path`:
// every file the run deletes). POSIX frees a name at once, and so does
// Windows 10 on NTFS; there the rule plays Windows' older part. The deleted
// name is really gone: only this rule keeps it, so the holder lets go when
// the recorder goes, a crashed run included.
class DeletePendingHolder {
 public:
  explicit DeletePendingHolder(std::u16string path);
  // Installs both rules on `recorder`, which must not outlive this holder.
  void HoldDuring(SeamRecorder& recorder);
  // The names deleted while held, still pending.
  std::vector<std::u16string> PendingNames() const;

 private:
  uint32_t Rule(const SeamRecord& record);
  uint32_t Query(const std::u16string& path) const;
  bool Pending(const std::u16string& name) const;
  void NoteHeldFile(const std::u16string& name);
  std::u16string path_;
  std::vector<FileIdentity> held_;
  std::vector<std::u16string> pending_;
};

// The exit code of a child that ended itself at a crash point.
constexpr int kCrashExitCode = 86;

// Ends the process at once with `code`, as a crash would.
[[noreturn]] void TerminateProcessNow(int code);

}  // namespace test
