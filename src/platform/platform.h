// The one interface between the updater's logic and the operating system.
//
// Two backends meet this contract: src/platform/win32 (the product) and
// src/platform/posix (native Linux, where tests, sanitizers and fuzzers run).
// The vocabulary is Windows': attribute bits and error codes carry the Win32
// values on both targets, so the logic above is written once.
//
// Paths are wide strings (UTF-16) in the internal form: `\` separates, and on
// POSIX an absolute path starts with `\` (`/home/u` is `\home\u`). Both `\` and
// `/` are accepted as separators on input, as Windows does. The POSIX backend
// converts to UTF-8 with `/` at each system call. A path is used up to its
// first zero code unit, as a C string would be on Windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// File attribute bits (Win32 values).
constexpr uint32_t kInvalidAttributes = 0xFFFFFFFFu;
constexpr uint32_t kAttrReadOnly = 0x1;
constexpr uint32_t kAttrDirectory = 0x10;
constexpr uint32_t kAttrDevice = 0x40;
constexpr uint32_t kAttrNormal = 0x80;
constexpr uint32_t kAttrSparse = 0x200;
constexpr uint32_t kAttrReparsePoint = 0x400;

// Error codes (Win32 values). POSIX maps errno onto these; anything it cannot
// name becomes kErrorGeneric.
constexpr uint32_t kErrorSuccess = 0;
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorTooManyOpenFiles = 4;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorNotSameDevice = 17;
constexpr uint32_t kErrorGeneric = 31;  // ERROR_GEN_FAILURE
constexpr uint32_t kErrorSharingViolation = 32;
constexpr uint32_t kErrorNotSupported = 50;
constexpr uint32_t kErrorFileExists = 80;
constexpr uint32_t kErrorDiskFull = 112;
constexpr uint32_t kErrorInvalidName = 123;
constexpr uint32_t kErrorDirNotEmpty = 145;
constexpr uint32_t kErrorAlreadyExists = 183;
// An antivirus program refused the file (it found a threat), or removed it.
constexpr uint32_t kErrorVirusInfected = 225;
constexpr uint32_t kErrorVirusDeleted = 226;
// The file has more than one name (ERROR_TOO_MANY_LINKS): the log refuses it.
constexpr uint32_t kErrorTooManyLinks = 1142;

// A system error as the log gives it: the number and its symbol, "32
// ERROR_SHARING_VIOLATION", the number alone when the symbol is not known.
// Win32: the code as the call returned it. POSIX: the errno that `error`
// last came from on this thread ("28 ENOSPC"); where the backend set `error`
// by itself, with no errno behind it (a non-regular file refused), the Win32
// form.
std::u16string DescribeSystemError(uint32_t error);
// For the backends: the symbol of a Win32 error code, nullptr when unknown.
const char* Win32ErrorSymbol(uint32_t error);

// Full paths must stay below this many UTF-16 units (MAX_PATH).
constexpr size_t kMaxPath = 260;

// True on the target whose file systems ignore letter case (Windows).
#ifdef _WIN32
constexpr bool kPathsIgnoreCase = true;
#else
constexpr bool kPathsIgnoreCase = false;
#endif

// Length of the shortest full path: a drive root ("C:\") on Windows, "\" on
// POSIX. Rules that spare a drive root's separator spare this many units.
#ifdef _WIN32
constexpr size_t kRootLength = 3;
#else
constexpr size_t kRootLength = 1;
#endif

// Attributes of `path` without following a final link (Windows semantics:
// a link or junction is a reparse point). On failure returns
// kInvalidAttributes and sets `error`; on success `error` is kErrorSuccess.
// POSIX: symbolic link -> reparse point (plus the directory bit when it
// points at a directory); directory; regular file -> normal, or read-only
// when it has no write bit at all; device, FIFO, socket -> device. ENOENT -> file not found, ENOTDIR -> path not found. A
// trailing separator never looks through a link: the name without it is
// judged, and when that is not a directory the result is "path not found".
uint32_t ReadAttributes(const std::u16string& path, uint32_t& error);

// Full, normalised path of `path` in the internal form, resolved against the
// working directory like GetFullPathNameW: `.`, `..` and repeated separators
// are folded lexically, links are not followed, `/` becomes `\`, a trailing
// separator is kept. False when it cannot be formed or would need kMaxPath
// units or more; `full` is then unspecified.
bool FullPath(const std::u16string& path, std::u16string& full);

// FullPath for a path that came from the command line in the platform's own
// spelling. POSIX: a `\` there would be a real character of a name, which the
// internal form cannot represent, so such a path is refused.
bool FullPathFromArgument(const std::u16string& path, std::u16string& full);

// The directory that holds `path`: everything before its last separator. A
// path directly below a root keeps the root's separator (C:\a gives C:\, \a
// gives \), so the result always names a directory; empty when `path` has no
// separator.
std::u16string ParentDirectory(const std::u16string& path);

// An open file, closed on destruction. Move-only. `path` is the name it was
// opened with (for fault-seam wrappers that record what is written where).
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  bool valid() const { return handle_ != kInvalid; }
  // Closes the file now; harmless on a closed one.
  void Close();
  const std::u16string& path() const { return path_; }
  // For the backends only.
  static constexpr intptr_t kInvalid = -1;
  intptr_t handle_ = kInvalid;
  std::u16string path_;
};

// Opens an existing file for reading with read sharing only: others may read
// it, nobody may write, move or delete it while it is open. Win32:
// CreateFileW(GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING) with
// FILE_FLAG_SEQUENTIAL_SCAN when `sequential`, else FILE_ATTRIBUTE_NORMAL.
// POSIX: open(O_RDONLY|O_NOFOLLOW) plus flock(LOCK_SH|LOCK_NB); advisory, so
// only a cooperating writer is kept out. A file that a writer holds fails
// with kErrorSharingViolation.
bool OpenForReadShared(const std::u16string& path, bool sequential, File& file, uint32_t& error);
// Opens an existing regular file so that FlushFile can be called on it
// (Win32: GENERIC_WRITE with read sharing; POSIX: read access, which fsync
// allows). Not a mutating call: the flush is.
bool OpenForFlush(const std::u16string& path, File& file, uint32_t& error);
// Starts writing `length` bytes of `file` from `offset` back to the disk and
// returns without waiting, so that a later flush has little left to do.
// Not a mutating call: it changes nothing that a flush would not. POSIX:
// sync_file_range(SYNC_FILE_RANGE_WRITE); Win32: nothing (FlushFileBuffers
// at the end does it all).
void StartWriteBack(File& file, uint64_t offset, uint64_t length);
// Reads up to `size` bytes; `got` 0 means end of file.
bool ReadFromFile(File& file, void* buffer, size_t size, size_t& got, uint32_t& error);
// Size of an open file in bytes.
bool FileSize(File& file, uint64_t& size, uint32_t& error);

// The mutating calls. Each is exactly one system call and goes through
// MutatingCalls() below. On failure they return false and set `error`.

// Creates `path` new for writing, no sharing; anything already at the name
// (a file, a hard link, a symbolic link) fails it with kErrorFileExists and
// is left untouched. Win32: CreateFileW(GENERIC_WRITE, 0, CREATE_NEW,
// FILE_ATTRIBUTE_NORMAL). POSIX: open(O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW,
// 0644) plus flock(LOCK_EX|LOCK_NB).
bool CreateFileForWrite(const std::u16string& path, File& file, uint32_t& error);
// Opens the existing regular file `path` for writing at its end, no sharing;
// `size` is its length. A final link is never followed, and a file with a
// second name (a hard link) fails with kErrorTooManyLinks: nothing is written
// through either. kErrorFileNotFound when nothing is there. Win32:
// CreateFileW(GENERIC_WRITE, 0, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT),
// then to its end. POSIX: open(O_WRONLY|O_APPEND|O_NOFOLLOW) plus
// flock(LOCK_EX|LOCK_NB).
bool OpenFileToAppend(const std::u16string& path, File& file, uint64_t& size, uint32_t& error);
// One write call; `written` may be less than `size` (callers decide).
bool WriteToFile(File& file, const void* data, size_t size, size_t& written, uint32_t& error);
// FlushFileBuffers / fsync.
bool FlushFile(File& file, uint32_t& error);
// DeleteFileW / unlink.
bool RemoveFile(const std::u16string& path, uint32_t& error);
// Creates one directory (no parents). kErrorAlreadyExists when the name is
// taken by anything, kErrorPathNotFound when the parent is missing.
bool MakeDirectory(const std::u16string& path, uint32_t& error);
// Removes one empty directory; kErrorDirNotEmpty when it is not empty.
bool DeleteDirectory(const std::u16string& path, uint32_t& error);
// Opens `path` for appending (creating it when missing), writes all of
// `bytes`, closes it. A final link is never followed: when `path` is a link
// nothing is written. Nor is a file with a second name (a hard link, whose
// other name may lie anywhere on the volume): it fails with
// kErrorTooManyLinks and nothing is written. A failed write is reported; the
// caller may ignore it.
bool AppendBytes(const std::u16string& path, const std::string& bytes, uint32_t& error);

// Opens the lock file `path` for reading and writing, creating it when
// missing, and holds it exclusively while `file` stays open: whoever holds
// it, in any session or as any user, another open fails with
// kErrorSharingViolation. Only an account that may write the file can take
// it. Nothing is ever written to it but its time stamp (TouchFile), and a
// final link is not followed (it fails). Win32: CreateFileW(GENERIC_READ |
// GENERIC_WRITE, no sharing, OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT), a
// regular file only; a reader holding it open keeps it busy too. POSIX:
// open(O_RDWR|O_CREAT|O_NOFOLLOW, 0644), a regular file only, then a write
// lock fcntl(F_SETLK, F_WRLCK) over the whole file, which needs the file
// open for writing; it is the process's, so the process must open no other
// descriptor of the file while it holds it. A reader may still hold a read
// lock (F_RDLCK), which keeps it busy.
bool OpenLockFile(const std::u16string& path, File& file, uint32_t& error);

// Sets the last-write time of the open `file` to now: the heartbeat of the
// guard's holder, which a waiting updater reads with ReadWriteStamp. Not a
// mutating call: it changes no data, only the time stamp of a file the
// caller holds, and it runs on a timer, where a numbered call would not be
// repeatable. Win32: SetFileTime; POSIX: futimens.
bool TouchFile(File& file, uint32_t& error);
// The last-write time of `path` in the platform's own units (a final link is
// not followed); only compared with an earlier reading. Win32:
// GetFileAttributesExW, which needs no open and so no sharing; POSIX: lstat.
bool ReadWriteStamp(const std::u16string& path, uint64_t& stamp, uint32_t& error);

// Moves `from` to `to` with one seam call (the move_file entry), made durable
// by nothing: for a file on its way to deletion, whose move may come undone
// in a power cut as an unflushed deletion may. `to` must be free: the call
// replaces what is there.
bool RenameFile(const std::u16string& from, const std::u16string& to, uint32_t& error);

// Moves `from` over `to` (replacing it) durably: when this returns true the
// move survives a power cut. Win32: MoveFileExW(MOVEFILE_REPLACE_EXISTING |
// MOVEFILE_WRITE_THROUGH). POSIX: rename, then fsync of the parent directory
// of `to` and, when it differs, of `from`. Each step is one seam call. The
// moved file keeps its own permissions; a caller that replaces a file gives
// it the replaced one's first (CopyPermissions).
bool MoveFileDurable(const std::u16string& from, const std::u16string& to, uint32_t& error);
// `path` takes the permission bits of `like` (POSIX) or its read-only
// attribute (Win32). One seam call.
bool CopyPermissions(const std::u16string& like, const std::u16string& path, uint32_t& error);
// fsync of a directory (POSIX); Win32 has no such call and succeeds.
bool FlushDirectory(const std::u16string& path, uint32_t& error);
// Gives the existing file `existing` the second name `link`, which must not
// exist: CreateHardLinkW / link. Both names then share one file, its data and
// its attributes. Volumes without hard links (FAT, exFAT) refuse it.
bool LinkFile(const std::u16string& existing, const std::u16string& link, uint32_t& error);
// Sets or clears the read-only attribute of a file. Win32: SetFileAttributesW
// with FILE_ATTRIBUTE_READONLY added or taken away. POSIX: read-only is no
// write bit at all; setting takes every write bit away, clearing gives the
// owner's back.
bool SetReadOnly(const std::u16string& path, bool read_only, uint32_t& error);

// Whether the regular file `path` could be replaced or deleted now. Not a
// mutating call. Win32: it opens for writing and deletion with every sharing
// mode; a running program's image, a file another process holds without
// sharing, and a read-only file do not. POSIX: it opens for writing; a
// running program does not (ETXTBSY), as Windows refuses to replace one.
bool FileIsReplaceable(const std::u16string& path, uint32_t& error);

// How many names (hard links) the file at `path` has; a final link is not
// followed. Not a mutating call. Win32: GetFileInformationByHandle
// nNumberOfLinks on a handle opened for attributes only. POSIX: lstat
// st_nlink.
bool CountNames(const std::u16string& path, uint32_t& names, uint32_t& error);

// The name of the file system of the volume holding the existing `path`, for
// a log line: "NTFS", "FAT32", "exFAT", "ReFS", "ext4", "xfs", ...; "a network
// share" for a remote one; "type 0x..." for a local one without a name here.
// Not a mutating call. Win32: GetVolumePathNameW, GetDriveTypeW (DRIVE_REMOTE)
// and GetVolumeInformationW. POSIX: statfs f_type. On false `error` is the
// system's code.
bool VolumeFileSystemName(const std::u16string& path, std::u16string& name, uint32_t& error);

// One entry of a directory listing ("." and ".." left out).
struct DirectoryEntry {
  std::u16string name;
  uint32_t attributes;  // as ReadAttributes reports them
};
// FindFirstFileW/FindNextFileW on path\*, or readdir plus lstat.
bool ListDirectory(const std::u16string& path, std::vector<DirectoryEntry>& entries, uint32_t& error);

// The fault seam: every mutating call is made through this table, so tests
// can wrap an entry to fail the N-th call, record it, or stop the process
// there. One entry per system call; fill it by field name. Dispatch lives in
// platform_calls.cpp, shared by both backends.
struct FileSystemCalls {
  bool (*create_file)(const std::u16string& path, File& file, uint32_t& error);
  bool (*write_file)(File& file, const void* data, size_t size, size_t& written, uint32_t& error);
  bool (*flush_file)(File& file, uint32_t& error);
  bool (*delete_file)(const std::u16string& path, uint32_t& error);
  // rename / MoveFileExW with replace and write-through.
  bool (*move_file)(const std::u16string& from, const std::u16string& to, uint32_t& error);
  // POSIX: chmod of `path` to the permission bits of `like`; Win32: its
  // read-only attribute.
  bool (*copy_permissions)(const std::u16string& like, const std::u16string& path, uint32_t& error);
  bool (*flush_directory)(const std::u16string& path, uint32_t& error);
  bool (*make_directory)(const std::u16string& path, uint32_t& error);
  bool (*delete_directory)(const std::u16string& path, uint32_t& error);
  bool (*append_bytes)(const std::u16string& path, const std::string& bytes, uint32_t& error);
  bool (*link_file)(const std::u16string& existing, const std::u16string& link, uint32_t& error);
  bool (*set_read_only)(const std::u16string& path, bool read_only, uint32_t& error);
  bool (*open_lock_file)(const std::u16string& path, File& file, uint32_t& error);
  bool (*open_to_append)(const std::u16string& path, File& file, uint64_t& size, uint32_t& error);
  // Not a mutating call, and not counted: both backends ask it before each
  // query of a name (ReadAttributes, OpenForReadShared, OpenForFlush,
  // FileIsReplaceable, CountNames, ReadWriteStamp), so that a test can make
  // a name refuse what Windows refuses on it, such as a delete-pending name.
  // 0: the query is made; else it fails with that code. The backend's entry
  // refuses nothing.
  uint32_t (*refuse_query)(const std::u16string& path);
};
// For the backends: what the table's refuse_query says of `path`.
uint32_t QueryRefusal(const std::u16string& path);
FileSystemCalls& MutatingCalls();
// The backend's own entries, for restoring and for wrappers to call.
const FileSystemCalls& RealFileSystemCalls();

// Restores the whole table when it goes out of scope.
class ScopedFileSystemCalls {
 public:
  ScopedFileSystemCalls() : saved_(MutatingCalls()) {}
  ~ScopedFileSystemCalls() { MutatingCalls() = saved_; }
  ScopedFileSystemCalls(const ScopedFileSystemCalls&) = delete;
  ScopedFileSystemCalls& operator=(const ScopedFileSystemCalls&) = delete;

 private:
  FileSystemCalls saved_;
};

// SHA-256: CryptoAPI (PROV_RSA_AES, CALG_SHA_256) on Windows, libgcrypt on
// POSIX. One object is one computation; handles are released on destruction.
class Sha256 {
 public:
  Sha256() = default;
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  bool Begin();                                 // false: provider unavailable
  bool Update(const void* data, uint32_t size);  // false: the piece was refused
  bool Finish(uint8_t digest[32]);              // false: value unreadable
 private:
  void Release();
  uintptr_t provider_ = 0;
  uintptr_t hash_ = 0;
};

// One HTTPS GET, opened by OpenHttpsGet and read piece by piece. Win32:
// WinINet; POSIX: libcurl. Both follow no redirect, verify the peer and its
// host name, send "RuduVodadur/2.0", and give up on a 15 s connect or a 15 s
// stall. Closed on destruction.
class HttpsRequest {
 public:
  HttpsRequest() = default;
  ~HttpsRequest();
  HttpsRequest(const HttpsRequest&) = delete;
  HttpsRequest& operator=(const HttpsRequest&) = delete;
  void Close();
  // The status code of the response the last OpenHttpsGet read, 0 when none
  // arrived. Kept after Close, so that a refused response can still be told
  // apart (404 from 500).
  uint32_t status = 0;
  // Why the last OpenHttpsGet got no response, in the backend's words (a
  // certificate problem, a refused connection); "" when it did or none is known.
  std::string failure;
  void* state_ = nullptr;  // the backend's
};
enum class HttpsOpenResult { Ok, SessionFailed, RequestFailed, StatusNot200 };
// Opens the request and reads the status; Ok for status 200. With
// `range_from` above 0 the request asks for the rest from that byte
// ("Range: bytes=N-"; Win32: the headers argument of InternetOpenUrlW, POSIX:
// CURLOPT_RANGE), and a 206 is Ok too: the caller judges its Content-Range.
HttpsOpenResult OpenHttpsGet(const std::u16string& url, HttpsRequest& request, uint64_t range_from = 0);
// The next bytes of the body as soon as any have come: 1 to `size` bytes, so
// that a caller can judge the pace of a slow line between them; `got` 0 at
// the end. Win32: InternetQueryDataAvailable, then InternetReadFile of what
// is there; POSIX: what libcurl delivered so far.
bool ReadHttps(HttpsRequest& request, void* buffer, size_t size, size_t& got);
// The value of the response header field `name` (ASCII, letter case ignored)
// of an open request; a field that occurs more than once gives its values
// joined with ", ", as HTTP reads a repeated list. False, with `value` empty,
// when the response has no such field. Win32: HttpQueryInfoW with
// HTTP_QUERY_CUSTOM, walking its index; POSIX: the field lines libcurl's
// header callback delivered for the final response.
bool ReadHttpsHeader(HttpsRequest& request, const std::string& name, std::string& value);
// POSIX: the PEM file of certificate authorities trusted by later requests
// instead of the build's (the release tool's --ca-bundle); the updater never
// calls it. Win32: false, the system's store decides.
bool TrustHttpsCaFile(const std::string& pem_file);
// InternetCrackUrlW (ICU_DECODE) or its POSIX counterpart: true when the URL
// parses; `https` tells the scheme, `host` the decoded host name.
bool CrackUrl(const std::u16string& url, bool& https, std::u16string& host);

// Milliseconds since some fixed point, wrapping at 2^32 (GetTickCount).
uint32_t TickCount();
// Milliseconds since some fixed point, counting only the time the system
// was awake: sleep and hibernation add nothing, so a wait measured with it
// does not run out while the PC sleeps (GetTickCount counts them). Never
// wraps; cannot fail. Win32: QueryUnbiasedInterruptTime; POSIX:
// CLOCK_MONOTONIC, which Linux stops in suspend.
uint64_t AwakeMilliseconds();
void SleepMilliseconds(uint32_t milliseconds);

// The progress window (progress_win32.cpp / progress_posix.cpp). Runs
// work(context, error) on a worker thread and returns after it has ended.
// Win32: the calling thread shows and pumps the bridge-mode progress window
// meanwhile. POSIX: no window; the thread is joined. Ran: `result` and
// `error` are the work's. WindowFailed / WorkerFailed: the work did not run.
using ProgressWork = bool (*)(void* context, std::u16string& error);
enum class ProgressRunResult { Ran, WindowFailed, WorkerFailed };
ProgressRunResult RunBehindProgressWindow(ProgressWork work, void* context, bool& result, std::u16string& error);

// Processes and the per-root lock (process_win32.cpp / process_posix.cpp).

// Waits at most `timeout_ms` for process `pid` to end. Returns at once when
// the process does not exist or cannot be opened; the outcome is not told.
void WaitForProcessExit(uint32_t pid, uint32_t timeout_ms);

// Tells the launcher that started this process that its command line was
// accepted, so that it stops waiting for an early refusal and exits at once.
// Win32: sets the event "Local\\RuduVodadur-Accepted-<this process id>" when
// the launcher made one (the kit's StartUpdater); nothing otherwise. POSIX:
// nothing (the kit's wait there runs its course).
void AnnounceCommandLineAccepted();

// The single-instance lock of one game root, released on destruction. Win32:
// the named mutex (CreateMutexW, initially owned). POSIX: flock(LOCK_EX) on a
// file of the same name in the user's private runtime directory.
class NamedLock {
 public:
  NamedLock() = default;
  ~NamedLock();
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;
  void Release();
  intptr_t handle_ = -1;
  bool owned_ = false;
};
enum class NamedLockResult { Acquired, Busy, Unavailable };
// Why a lock is unavailable: the system error and what it concerns (the
// mutex's name; on POSIX the lock file or its directory).
struct NamedLockFailure {
  uint32_t error = 0;
  std::u16string object;
};
// Acquired: this process holds the lock (also when another holder died).
// Busy: another holder kept it for `timeout_ms`. Unavailable: the lock
// cannot be created; `failure`, when given, says why.
NamedLockResult AcquireNamedLock(const std::u16string& name, uint32_t timeout_ms, NamedLock& lock,
                                 NamedLockFailure* failure = nullptr);

// Writes `line` and a line end to the standard error the caller handed this
// process: a console, or a file or pipe it redirected there. A windowed
// Windows program has one only when its caller passed it; without one the
// line goes nowhere. UTF-8, except to a console, which takes UTF-16. Nothing
// is reported: the line is the last word of a run that has failed already.
void WriteStandardError(const std::u16string& line);

// Starts a program and does not wait for it. Win32: CreateProcessW with
// `application` and the writable copy of `command_line`, no inherited
// handles, the caller's environment, `working_directory`. POSIX: posix_spawn
// of `application` with `words` as its argument vector (words[0] included;
// it names the program, so it is converted like a path), after a change into
// `working_directory`; no descriptor of the caller but 0, 1 and 2 reaches it.
// On failure `error` is the system's code (Win32: GetLastError, such as
// ERROR_VIRUS_INFECTED or ERROR_ELEVATION_REQUIRED; POSIX: the errno of the
// failed spawn or exec, ERROR_GEN_FAILURE for an argument it cannot convert).
bool StartProcess(const std::u16string& application, const std::u16string& command_line,
                  const std::vector<std::u16string>& words, const std::u16string& working_directory,
                  uint32_t& error);

// The long form of an existing path (GetLongPathNameW): every 8.3 alias such
// as RUDU~1.EXE becomes the name it stands for. The input unchanged when the
// call fails, and always on POSIX, which has no aliases.
std::u16string LongPathName(const std::u16string& path);

// Local wall-clock time, to the second.
struct LocalTime {
  unsigned year, month, day, hour, minute, second;
};
LocalTime ReadLocalTime();

// Strict UTF-8 -> UTF-16: any invalid sequence (stray continuation byte,
// truncation, overlong form, encoded surrogate, beyond U+10FFFF) fails the
// whole conversion. Zero bytes are ordinary characters.
bool Utf8ToUtf16(const std::string& in, std::u16string& out);
// UTF-16 -> UTF-8; an unpaired surrogate becomes U+FFFD and is not a failure.
bool Utf16ToUtf8(const std::u16string& in, std::string& out);

// Standard-alphabet Base64 with `=` padding into `bytes`. Win32 uses
// CryptStringToBinaryA(CRYPT_STRING_BASE64); POSIX a strict decoder that
// accepts exactly the canonical encodings. False on malformed text.
bool DecodeBase64(const std::string& text, std::vector<uint8_t>& bytes);

// ASCII-only case folding, the rule of _wcsicmp in the "C" locale.
inline char16_t AsciiLower(char16_t c) {
  return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
}
inline bool AsciiEqualsIgnoreCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

// Path comparisons: letter case is ignored where the file system ignores it
// (Windows) and exact where it does not (POSIX), so that a case variant can
// never be taken for the same place.
inline bool PathUnitsEqual(char16_t a, char16_t b) {
  return kPathsIgnoreCase ? AsciiLower(a) == AsciiLower(b) : a == b;
}
inline bool PathsEqual(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!PathUnitsEqual(a[i], b[i])) return false;
  return true;
}
inline bool PathStartsWith(const std::u16string& path, const std::u16string& prefix) {
  if (path.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (!PathUnitsEqual(path[i], prefix[i])) return false;
  return true;
}

}  // namespace platform
