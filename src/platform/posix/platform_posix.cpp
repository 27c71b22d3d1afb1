// POSIX backend of platform.h (Linux).
#include "platform/platform.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <unistd.h>
#include <dirent.h>
#include <sys/file.h>

#include "platform/crypto.h"
#include "platform/posix/posix_path.h"

namespace platform {

// Internal form -> the byte path for a system call: `\` becomes `/`, the
// string ends at its first zero unit. False when it is not valid UTF-16 or
// empty.
bool ToNative(const std::u16string& path, std::string& native) {
  // find gives npos when there is no zero unit, and substr then keeps the whole string; a zero in
  // the first unit leaves p empty, which the next line refuses.
  std::u16string p = path.substr(0, path.find(u'\0'));
  if (p.empty()) return false;
  for (auto& c : p)
    if (c == u'\\') c = u'/';
  std::string out;
  // Unpaired surrogates name nothing on a UTF-8 file system.
  for (size_t i = 0; i < p.size(); ++i) {
    char16_t c = p[i];
    // Utf16ToUtf8 does not fail on a lone surrogate but writes U+FFFD, so this scan has to reject
    // one first. A high surrogate passes only when a low one follows it, and the pair is then
    // stepped over as one.
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= p.size() || p[i + 1] < 0xDC00 || p[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  if (!Utf16ToUtf8(p, out)) return false;
  // native is swapped in only on success, so every false return leaves the caller's string as it
  // was.
  native.swap(out);
  return true;
}

namespace {

// For the log: the errno that each code last came from on this thread. A
// failure is usually followed by clean-up calls that may fail too, with other
// codes; each code keeps its own errno.
struct ErrnoOrigin {
  uint32_t code;
  int number;
};
// The eight slots form a ring. A code already present gets its errno replaced in place, and a new
// code takes the slot t_next_origin points at. So each thread remembers at most eight distinct
// codes, and a ninth overwrites the slot filled longest ago.
thread_local ErrnoOrigin t_origins[8] = {};
thread_local unsigned t_next_origin = 0;

// Several errnos share one platform code (EACCES and EPERM, ENOSPC and EDQUOT). A final link
// refused under O_NOFOLLOW gives ELOOP, which lands on kErrorInvalidName, and any errno not listed
// becomes kErrorGeneric.
uint32_t CodeOfErrno(int e) {
  switch (e) {
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EACCES:
    case EPERM: return kErrorAccessDenied;
    case EEXIST: return kErrorAlreadyExists;
    case ENOTEMPTY: return kErrorDirNotEmpty;
    case ENAMETOOLONG:
    case EILSEQ:
    case ELOOP: return kErrorInvalidName;
    case EXDEV: return kErrorNotSameDevice;
    case ENOSPC:
    case EDQUOT: return kErrorDiskFull;
    case EWOULDBLOCK: return kErrorSharingViolation;
    case EMFILE:
    case ENFILE: return kErrorTooManyOpenFiles;
    case EISDIR: return kErrorAccessDenied;
    default: return kErrorGeneric;
  }
}

// `code`, remembered as coming from errno `e` (0: from no errno at all, so
// the log gives the code itself).
uint32_t MapErrnoAs(int e, uint32_t code) {
  for (ErrnoOrigin& origin : t_origins)
    if (origin.code == code) {
      origin.number = e;
      return code;
    }
  t_origins[t_next_origin++ % 8] = ErrnoOrigin{code, e};
  return code;
}

uint32_t MapErrno(int e) { return MapErrnoAs(e, CodeOfErrno(e)); }

// A code the backend sets by itself, with no errno behind it.
uint32_t Own(uint32_t code) { return MapErrnoAs(0, code); }

// Text for the log only; an errno not listed gives nullptr, and DescribeSystemError then prints
// the number alone.
const char* ErrnoSymbol(int e) {
  switch (e) {
    case EPERM: return "EPERM";
    case ENOENT: return "ENOENT";
    case EIO: return "EIO";
    case EBADF: return "EBADF";
    case ENOMEM: return "ENOMEM";
    case EACCES: return "EACCES";
    case EBUSY: return "EBUSY";
    case EEXIST: return "EEXIST";
    case EXDEV: return "EXDEV";
    case ENOTDIR: return "ENOTDIR";
    case EISDIR: return "EISDIR";
    case EINVAL: return "EINVAL";
    case ENFILE: return "ENFILE";
    case EMFILE: return "EMFILE";
    case ETXTBSY: return "ETXTBSY";
    case ENOEXEC: return "ENOEXEC";
    case EFBIG: return "EFBIG";
    case ENOSPC: return "ENOSPC";
    case EROFS: return "EROFS";
    case EMLINK: return "EMLINK";
    case ENAMETOOLONG: return "ENAMETOOLONG";
    case ENOTEMPTY: return "ENOTEMPTY";
    case ELOOP: return "ELOOP";
    case EWOULDBLOCK: return "EWOULDBLOCK";
    case EILSEQ: return "EILSEQ";
    case EDQUOT: return "EDQUOT";
    case ESTALE: return "ESTALE";
    default: return nullptr;
  }
}

// Opens `path` without following a final link, insists on a regular file and
// takes the advisory lock that stands in for Windows' share mode; a lock held
// elsewhere is a sharing violation. Blocking mode is restored for the caller.
int OpenLocked(const std::u16string& path, int flags, int lock, uint32_t& error) {
  std::string n;
  if (!ToNative(path, n)) {
    error = Own(kErrorInvalidName);
    return -1;
  }
  // O_NONBLOCK keeps open from waiting on a FIFO that has no writer. 0644 applies only when
  // O_CREAT makes the file, less the process umask.
  int fd = open(n.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) {
    // With O_CREAT, ENOENT can only mean a missing parent directory, so it is path not found;
    // without it the file itself is missing. EEXIST can come only from O_EXCL.
    error = errno == ENOENT   ? MapErrnoAs(errno, (flags & O_CREAT) ? kErrorPathNotFound : kErrorFileNotFound)
            : errno == EEXIST ? MapErrnoAs(errno, kErrorFileExists)
                              : MapErrno(errno);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    error = Own(kErrorAccessDenied);  // a directory or device in its place
    return -1;
  }
  // LOCK_NB makes a lock held elsewhere fail at once instead of waiting. The error is mapped
  // before close, because close could overwrite errno.
  if (flock(fd, lock | LOCK_NB) != 0) {
    error = MapErrnoAs(errno, kErrorSharingViolation);
    close(fd);
    return -1;
  }
  // Later reads and writes on the descriptor block normally; this fcntl's result is not checked.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Closes what file held first, so a failure leaves it closed. The exclusive lock conflicts with
// every other lock taken through OpenLocked, shared or exclusive.
bool RealCreateFile(const std::u16string& path, File& file, uint32_t& error) {
  file.Close();
  // O_EXCL with O_NOFOLLOW: whatever lies at the name, a link included, is
  // refused untouched, as CREATE_NEW refuses it.
  const int fd = OpenLocked(path, O_WRONLY | O_CREAT | O_EXCL, LOCK_EX, error);
  if (fd < 0) return false;
  file.handle_ = fd;
  file.path_ = path;
  return true;
}

// size gives the length at open, which is where appended bytes will start.
bool RealOpenToAppend(const std::u16string& path, File& file, uint64_t& size, uint32_t& error) {
  file.Close();
  const int fd = OpenLocked(path, O_WRONLY | O_APPEND, LOCK_EX, error);
  if (fd < 0) return false;
  struct stat st;
  // A file with more than one name is refused, so an append never changes what another name shows.
  if (fstat(fd, &st) != 0 || st.st_nlink != 1) {
    error = st.st_nlink > 1 ? Own(kErrorTooManyLinks) : MapErrno(errno);
    close(fd);
    return false;
  }
  size = static_cast<uint64_t>(st.st_size);
  file.handle_ = fd;
  file.path_ = path;
  return true;
}

// A single write call: written may be less than size, and the caller must loop for the rest. Only
// EINTR is retried.
bool RealWriteFile(File& file, const void* data, size_t size, size_t& written, uint32_t& error) {
  written = 0;
  for (;;) {
    ssize_t w = write(static_cast<int>(file.handle_), data, size);
    if (w >= 0) {
      written = static_cast<size_t>(w);
      return true;
    }
    if (errno != EINTR) break;
  }
  error = MapErrno(errno);
  return false;
}

// fsync covers this file's data and metadata. An entry created or renamed in a directory needs
// RealFlushDirectory on that directory.
bool RealFlushFile(File& file, uint32_t& error) {
  if (fsync(static_cast<int>(file.handle_)) == 0) return true;
  error = MapErrno(errno);
  return false;
}

bool RealDeleteFile(const std::u16string& path, uint32_t& error) {
  std::string n;
  if (!ToNative(path, n)) {
    error = Own(kErrorInvalidName);
    return false;
  }
  // DeleteFileW never removes a directory.
  struct stat st;
  // lstat looks at the name itself, so a symbolic link to a directory is unlinked as a link. When
  // lstat fails, unlink runs anyway and reports its own error.
  if (lstat(n.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    error = Own(kErrorAccessDenied);
    return false;
  }
  if (unlink(n.c_str()) == 0) return true;
  error = MapErrno(errno);
  return false;
}

bool RealMoveFile(const std::u16string& from, const std::u16string& to, uint32_t& error) {
  std::string f, t;
  if (!ToNative(from, f) || !ToNative(to, t)) {
    error = Own(kErrorInvalidName);
    return false;
  }
  // MoveFileExW moves files only and never replaces a directory.
  struct stat st;
  // Both ends are checked with lstat, so a link to a directory at either end counts as a plain
  // name and rename treats it as one.
  if (lstat(f.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    error = Own(kErrorAccessDenied);
    return false;
  }
  if (lstat(t.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    error = Own(kErrorAccessDenied);
    return false;
  }
  if (rename(f.c_str(), t.c_str()) == 0) return true;
  // ENOENT, whether the source is missing or a directory on the target's path is, is reported as
  // file not found.
  error = (errno == ENOENT) ? MapErrnoAs(errno, kErrorFileNotFound) : MapErrno(errno);
  return false;
}

bool RealCopyPermissions(const std::u16string& like, const std::u16string& path, uint32_t& error) {
  std::string l, p;
  if (!ToNative(like, l) || !ToNative(path, p)) {
    error = Own(kErrorInvalidName);
    return false;
  }
  struct stat st;
  if (lstat(l.c_str(), &st) != 0) {
    error = MapErrno(errno);
    return false;
  }
  int fd = open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = MapErrno(errno);
    return false;
  }
  // 07777 keeps the rwx bits plus setuid, setgid and sticky and drops the file-type bits of
  // st_mode. path is opened only to give fchmod a descriptor.
  const int rc = fchmod(fd, st.st_mode & 07777);
  // errno is saved before close, which may overwrite it; the same order holds in RealSetReadOnly
  // and RealFlushDirectory.
  const int saved = errno;
  close(fd);
  if (rc == 0) return true;
  error = MapErrno(saved);
  return false;
}

bool RealLinkFile(const std::u16string& existing, const std::u16string& link, uint32_t& error) {
  std::string e, l;
  if (!ToNative(existing, e) || !ToNative(link, l)) {
    error = Own(kErrorInvalidName);
    return false;
  }
  // linkat without AT_SYMLINK_FOLLOW names a symbolic link itself, never its
  // target; CreateHardLinkW refuses a directory, and so does link.
  if (linkat(AT_FDCWD, e.c_str(), AT_FDCWD, l.c_str(), 0) == 0) return true;
  // EPERM, EOPNOTSUPP and EMLINK all become kErrorNotSupported; on Linux these cover a directory
  // source, a file system without hard links and a link count at its limit.
  error = errno == EEXIST ? MapErrnoAs(errno, kErrorAlreadyExists)
          : (errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK) ? MapErrnoAs(errno, kErrorNotSupported)
                                                                      : MapErrno(errno);
  return false;
}

bool RealSetReadOnly(const std::u16string& path, bool read_only, uint32_t& error) {
  std::string n;
  if (!ToNative(path, n)) {
    error = Own(kErrorInvalidName);
    return false;
  }
  int fd = open(n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    error = MapErrno(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  // Read-only clears every write bit and keeps the rest. For example, 0644 becomes 0444, and
  // undoing it adds only the owner's write bit, so 0444 becomes 0644.
  const mode_t mode = read_only ? (st.st_mode & 07555) : ((st.st_mode & 07777) | S_IWUSR);
  const int rc = fchmod(fd, mode);
  const int saved = errno;
  close(fd);
  if (rc == 0) return true;
  error = MapErrno(saved);
  return false;
}

bool RealFlushDirectory(const std::u16string& path, uint32_t& error) {
  std::string n;
  if (!ToNative(path, n)) {
    error = Own(kErrorInvalidName);
    return false;
  }
  // Opening the directory read-only is enough for fsync, which makes the entries created, renamed
  // or removed in it durable.
  int fd = open(n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error = MapErrno(errno);
    return false;
  }
  const int rc = fsync(fd);
  const int saved = errno;
  close(fd);
  if (rc == 0) return true;
  error = MapErrno(saved);
  return false;
}

bool RealMakeDirectory(const std::u16string& path, uint32_t& error) {
  std::string n;
  if (!ToNative(path, n)) {
    error = Own(kErrorInvalidName);
    return false;
  }
  // 0755 is reduced by the umask. ENOENT here means a missing parent, so it becomes path not
  // found.
  if (mkdir(n.c_str(), 0755) != 0) {
    error = (errno == ENOENT) ? MapErrnoAs(errno, kErrorPathNotFound) : MapErrno(errno);
    return false;
  }
  return true;
}

bool RealDeleteDirectory(const std::u16string& path, uint32_t& error) {
  std::string n;
  if (!ToNative(path, n)) {
    error = Own(kErrorInvalidName);
    return false;
  }
  if (rmdir(n.c_str()) != 0) {
    // rmdir may report a non-empty directory as ENOTEMPTY or as EEXIST. Both end as
    // kErrorDirNotEmpty, the first through CodeOfErrno.
    error = (errno == EEXIST) ? MapErrnoAs(errno, kErrorDirNotEmpty) : MapErrno(errno);
    return false;
  }
  return true;
}

// Opens, or creates, a file that the updater keeps open by name: never
// through a link, non-blocking so that a FIFO planted in its place cannot
// stall the run, and only a regular file. -1 with `error` set otherwise.
int OpenRegularFile(const std::u16string& path, int flags, struct stat& st, uint32_t& error) {
  std::string n;
  if (!ToNative(path, n)) {
    error = Own(kErrorInvalidName);
    return -1;
  }
  // O_CREAT is always added, so a missing file is made. O_NONBLOCK stays set, which changes
  // nothing for a regular file, the only kind this returns.
  const int fd = open(n.c_str(), flags | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = MapErrno(errno);
    return -1;
  }
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    error = Own(kErrorAccessDenied);
    return -1;
  }
  return fd;
}

bool RealAppendBytes(const std::u16string& path, const std::string& bytes, uint32_t& error) {
  struct stat st;
  const int fd = OpenRegularFile(path, O_WRONLY | O_APPEND, st, error);
  if (fd < 0) return false;
  // The same one-name rule as RealOpenToAppend, checked on the stat that OpenRegularFile already
  // filled in.
  if (st.st_nlink > 1) {
    close(fd);
    error = Own(kErrorTooManyLinks);
    return false;
  }
  bool ok = true;
  size_t done = 0;
  // Loops until every byte is written. Each partial write continues from done, and EINTR retries
  // the same remainder.
  while (done < bytes.size()) {
    ssize_t w = write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      error = MapErrno(errno);
      ok = false;
      break;
    }
    done += static_cast<size_t>(w);
  }
  // The descriptor is closed on both paths; nothing is synced, which is left to the caller's flush
  // calls.
  close(fd);
  return ok;
}

bool RealOpenLockFile(const std::u16string& path, File& file, uint32_t& error) {
  file.Close();
  struct stat st;
  // A write lock needs a descriptor open for writing, so an account that
  // can only read the game folder cannot hold it (flock would let it).
  const int fd = OpenRegularFile(path, O_RDWR, st, error);
  if (fd < 0) return false;
  // Zero-initialised, so l_start and l_len are 0: the lock covers the whole file however long it
  // grows. F_SETLK does not wait.
  struct flock whole = {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (fcntl(fd, F_SETLK, &whole) != 0) {
    // A holder's lock shows as EACCES or EAGAIN, whichever the system uses.
    error = (errno == EACCES || errno == EAGAIN) ? MapErrnoAs(errno, kErrorSharingViolation) : MapErrno(errno);
    close(fd);
    return false;
  }
  // A record lock belongs to the process: closing any other descriptor this process has on the
  // file drops it, and it does not exclude a second open by the same process.
  file.handle_ = fd;
  file.path_ = path;
  return true;
}

}  // namespace

// The public way for other POSIX files to turn an errno into a platform code and record its origin
// for the log.
uint32_t SystemErrorOfErrno(int e) { return MapErrno(e); }

bool TouchFile(File& file, uint32_t& error) {
  // A null times argument sets both access and modification time to now.
  if (futimens(static_cast<int>(file.handle_), nullptr) == 0) return true;
  error = MapErrno(errno);
  return false;
}

// lstat of an internal path.
static bool LstatPath(const std::u16string& path, struct stat& st, uint32_t& error) {
  std::string n;
  if (!ToNative(path, n)) {
    error = Own(kErrorInvalidName);
    return false;
  }
  if (lstat(n.c_str(), &st) == 0) return true;
  error = MapErrno(errno);
  return false;
}

// A name the fault seam refuses to query (a test's delete-pending name);
// the release build's seam refuses none.
static bool RefusedQuery(const std::u16string& path, uint32_t& error) {
  // Zero means the query is allowed; any other value is the code to report.
  const uint32_t refused = QueryRefusal(path);
  if (refused) error = Own(refused);
  return refused != 0;
}

bool ReadWriteStamp(const std::u16string& path, uint64_t& stamp, uint32_t& error) {
  if (RefusedQuery(path, error)) return false;
  struct stat st;
  if (!LstatPath(path, st, error)) return false;
  // Nanoseconds since the epoch. For example, tv_sec 2 and tv_nsec 5 give 2000000005. Because it
  // is lstat, a link's own time is read.
  stamp = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000u + static_cast<uint64_t>(st.st_mtim.tv_nsec);
  return true;
}

// Scans all eight slots, and the last one with a non-zero errno for this code wins. An errno
// origin prints the errno's decimal value with its symbol. A code from Own, or one never recorded,
// prints the code itself with Win32ErrorSymbol's text when there is any.
std::u16string DescribeSystemError(uint32_t error) {
  int from = 0;
  for (const ErrnoOrigin& origin : t_origins)
    if (origin.number != 0 && origin.code == error) from = origin.number;
  const std::string number = std::to_string(from ? static_cast<uint32_t>(from) : error);
  const char* symbol = from ? ErrnoSymbol(from) : Win32ErrorSymbol(error);
  std::string text = number + (symbol ? std::string(" ") + symbol : std::string());
  return std::u16string(text.begin(), text.end());
}

namespace {

// c{} zero-initialises every member not assigned below; refuse_query stays null in this table.
FileSystemCalls MakeRealCalls() {
  FileSystemCalls c{};
  c.create_file = RealCreateFile;
  c.write_file = RealWriteFile;
  c.flush_file = RealFlushFile;
  c.delete_file = RealDeleteFile;
  c.move_file = RealMoveFile;
  c.copy_permissions = RealCopyPermissions;
  c.flush_directory = RealFlushDirectory;
  c.make_directory = RealMakeDirectory;
  c.delete_directory = RealDeleteDirectory;
  c.append_bytes = RealAppendBytes;
  c.link_file = RealLinkFile;
  c.set_read_only = RealSetReadOnly;
  c.open_lock_file = RealOpenLockFile;
  c.open_to_append = RealOpenToAppend;
  c.refuse_query = nullptr;
  return c;
}

// Lexical normalisation of an absolute internal path such as \a\.\b\..\c, as
// GetFullPathNameW does it: a trailing separator survives, a trailing "." or
// ".." segment does not leave one behind.
bool Normalise(const std::u16string& abs, std::u16string& full) {
  // Both separators split segments, empty and "." segments vanish, and ".." pops one (never above
  // the root). For example, \a\.\b\..\c gives the parts a and c, so the result is \a\c.
  std::vector<std::u16string> parts;
  std::u16string seg;
  for (size_t i = 0; i <= abs.size(); ++i) {
    if (i == abs.size() || abs[i] == u'\\' || abs[i] == u'/') {
      if (seg == u"..") {
        if (!parts.empty()) parts.pop_back();
      } else if (!seg.empty() && seg != u".") {
        parts.push_back(seg);
      }
      seg.clear();
    } else {
      seg.push_back(abs[i]);
    }
  }
  // abs is never empty here, because FullPath refuses an empty path before calling.
  const bool trailing = abs.back() == u'\\' || abs.back() == u'/';
  std::u16string out;
  for (const auto& p : parts) {
    out.push_back(u'\\');
    out += p;
  }
  // No parts, as from \a\.., gives just "\"; a trailing separator in abs, as in \a\b\, is kept.
  if (out.empty() || trailing) out.push_back(u'\\');
  // The limit counts UTF-16 units of the result, trailing separator included; the output is left
  // unchanged on failure.
  if (out.size() >= kMaxPath) return false;
  full.swap(out);
  return true;
}

}  // namespace

uint32_t ReadAttributes(const std::u16string& path, uint32_t& error) {
  if (RefusedQuery(path, error)) return kInvalidAttributes;
  std::string n;
  if (!ToNative(path, n)) {
    // An empty path, or one starting with a zero unit, is path not found. Any other conversion
    // failure is an invalid name, set without Own.
    error = path.empty() || path[0] == u'\0' ? kErrorPathNotFound : kErrorInvalidName;
    return kInvalidAttributes;
  }
  // lstat follows a link named with a trailing slash; Windows reports the
  // link itself, so look at the name without it.
  const bool trailing = n.size() > 1 && n.back() == '/';
  while (n.size() > 1 && n.back() == '/') n.pop_back();
  struct stat st;
  if (lstat(n.c_str(), &st) != 0) {
    error = MapErrno(errno);
    // Windows tells a missing parent (path not found) from a missing leaf.
    if (errno == ENOENT) {
      // The parent of /a/b is /a, and that of /x is "/". A name with no slash gives an empty
      // parent and keeps the file-not-found code. stat follows links, so a parent that is a link
      // to a directory counts as present.
      const size_t slash = n.find_last_of('/');
      const std::string parent = slash == 0 ? "/" : n.substr(0, slash == std::string::npos ? 0 : slash);
      struct stat ps;
      if (!parent.empty() && (stat(parent.c_str(), &ps) != 0 || !S_ISDIR(ps.st_mode))) error = Own(kErrorPathNotFound);
    }
    return kInvalidAttributes;
  }
  error = kErrorSuccess;
  // A link reports itself as a reparse point, plus directory when stat through it reaches a
  // directory. A dangling link is just a reparse point.
  if (S_ISLNK(st.st_mode)) {
    struct stat target;
    uint32_t a = kAttrReparsePoint;
    if (stat(n.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) a |= kAttrDirectory;
    return a;
  }
  if (S_ISDIR(st.st_mode)) return kAttrDirectory;
  if (trailing) {
    error = Own(kErrorPathNotFound);  // "file/" names no directory
    return kInvalidAttributes;
  }
  // Read-only only when nobody has a write bit: 0444 is read-only, and 0644 or 0464 is normal.
  if (S_ISREG(st.st_mode)) return (st.st_mode & 0222) == 0 ? kAttrReadOnly : kAttrNormal;
  // Anything else that exists, such as a FIFO, socket or device node, is reported as a device.
  return kAttrDevice;
}

bool FullPath(const std::u16string& path, std::u16string& full) {
  std::u16string p = path.substr(0, path.find(u'\0'));
  if (p.empty()) return false;
  std::u16string abs;
  // A leading separator of either kind marks an absolute path; anything else is taken relative to
  // the current directory.
  if (p[0] == u'\\' || p[0] == u'/') {
    abs = p;
  } else {
    char buf[PATH_MAX];
    if (!getcwd(buf, sizeof buf)) return false;
    std::u16string cwd;
    if (!Utf8ToUtf16(buf, cwd)) return false;
    for (auto c : cwd)
      if (c == u'\\') return false;  // not representable in the internal form
    abs = cwd + u"\\" + p;
  }
  return Normalise(abs, full);
}

bool FullPathFromArgument(const std::u16string& path, std::u16string& full) {
  // A backslash in an argument is refused rather than read as a separator, so only / separates
  // there.
  if (path.find(u'\\') != std::u16string::npos) return false;
  return FullPath(path, full);
}

const FileSystemCalls& RealFileSystemCalls() {
  // Built on the first call, with thread-safe initialisation of the static; each later call
  // returns the same table.
  static const FileSystemCalls real = MakeRealCalls();
  return real;
}

void File::Close() {
  // handle_ is reset, so a second Close does nothing; path_ is left as it was.
  if (handle_ != kInvalid) close(static_cast<int>(handle_));
  handle_ = kInvalid;
}

bool OpenForReadShared(const std::u16string& path, bool sequential, File& file, uint32_t& error) {
  file.Close();
  if (RefusedQuery(path, error)) return false;
  // Shared locks coexist with each other, but not with the exclusive ones that create, append and
  // open-to-append take.
  const int fd = OpenLocked(path, O_RDONLY, LOCK_SH, error);
  if (fd < 0) return false;
  // Offset 0 and length 0 name the whole file. This is only read-ahead advice, and its result is
  // ignored.
  if (sequential) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  file.handle_ = fd;
  file.path_ = path;
  return true;
}

bool OpenForFlush(const std::u16string& path, File& file, uint32_t& error) {
  // fsync needs no write access on Linux.
  return OpenForReadShared(path, false, file, error);
}

bool FileIsReplaceable(const std::u16string& path, uint32_t& error) {
  if (RefusedQuery(path, error)) return false;
  std::string n;
  if (!ToNative(path, n)) {
    error = Own(kErrorInvalidName);
    return false;
  }
  // O_WRONLY without O_TRUNC changes nothing in the file. A program that is running gives ETXTBSY,
  // reported as access denied.
  const int fd = open(n.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = errno == ETXTBSY ? MapErrnoAs(errno, kErrorAccessDenied) : MapErrno(errno);
    return false;
  }
  close(fd);
  return true;
}

bool CountNames(const std::u16string& path, uint32_t& names, uint32_t& error) {
  if (RefusedQuery(path, error)) return false;
  struct stat st;
  if (!LstatPath(path, st, error)) return false;
  // The link count of the name itself, since LstatPath does not follow a final link.
  names = static_cast<uint32_t>(st.st_nlink);
  return true;
}

bool VolumeFileSystemName(const std::u16string& path, std::u16string& name, uint32_t& error) {
  std::string native;
  if (!ToNative(path, native)) {
    error = Own(kErrorInvalidName);
    return false;
  }
  struct statfs fs;
  if (statfs(native.c_str(), &fs) != 0) {
    error = MapErrno(errno);
    return false;
  }
  // The kernel's magic numbers (linux/magic.h); ext2, ext3 and ext4 share one.
  struct Known {
    uint64_t magic;
    const char16_t* name;
  };
  static const Known kKnown[] = {
      {0xEF53, u"ext4"},          {0x58465342, u"xfs"},      {0x9123683E, u"btrfs"},
      {0x01021994, u"tmpfs"},     {0x4d44, u"FAT32"},        {0x2011BAB0, u"exFAT"},
      {0x5346544e, u"NTFS"},      {0x65735546, u"NTFS"},     {0x794c7630, u"overlayfs"},
      {0x6969, u"a network share"}, {0xFF534D42, u"a network share"}, {0xFE534D42, u"a network share"},
      {0x517B, u"a network share"},
  };
  // Only the low 32 bits of f_type are compared, matching the 32-bit values in the table.
  const uint64_t type = static_cast<uint64_t>(static_cast<uint32_t>(fs.f_type));
  for (const Known& k : kKnown) {
    if (k.magic == type) {
      name = k.name;
      return true;
    }
  }
  // Hex without leading zeros, with at least one digit at shift 0. For example, 0x1234 gives "type
  // 0x1234" and 0 gives "type 0x0".
  static const char16_t kDigits[] = u"0123456789abcdef";
  name = u"type 0x";
  bool started = false;
  for (int shift = 28; shift >= 0; shift -= 4) {
    const unsigned digit = (type >> shift) & 0xF;
    if (digit == 0 && !started && shift != 0) continue;
    started = true;
    name.push_back(kDigits[digit]);
  }
  return true;
}

// Starts write-back of the range's dirty pages without waiting for it.
void StartWriteBack(File& file, uint64_t offset, uint64_t length) {
  // Only a hint: a failure leaves the work to the flush.
  sync_file_range(static_cast<int>(file.handle_), static_cast<off_t>(offset), static_cast<off_t>(length),
                  SYNC_FILE_RANGE_WRITE);
}

// A single read: got may be less than size, and got 0 with true means end of file. Only EINTR is
// retried.
bool ReadFromFile(File& file, void* buffer, size_t size, size_t& got, uint32_t& error) {
  got = 0;
  for (;;) {
    ssize_t r = read(static_cast<int>(file.handle_), buffer, size);
    if (r >= 0) {
      got = static_cast<size_t>(r);
      return true;
    }
    if (errno != EINTR) break;
  }
  error = MapErrno(errno);
  return false;
}

bool FileSize(File& file, uint64_t& size, uint32_t& error) {
  struct stat st;
  if (fstat(static_cast<int>(file.handle_), &st) != 0) {
    error = MapErrno(errno);
    return false;
  }
  size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool ListDirectory(const std::u16string& path, std::vector<DirectoryEntry>& entries, uint32_t& error) {
  std::string n;
  if (!ToNative(path, n)) {
    error = Own(kErrorInvalidName);
    return false;
  }
  // The O_NOFOLLOW and O_DIRECTORY open comes first so fdopendir sees only a real directory. On
  // success closedir later closes fd; when fdopendir fails, fd is still open and is closed here.
  int fd = open(n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR* d = fd < 0 ? nullptr : fdopendir(fd);
  if (!d) {
    error = MapErrno(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  // entries is cleared only once the directory is open, so a failure leaves the caller's list as
  // it was.
  entries.clear();
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::u16string wide;
    if (!Utf8ToUtf16(name, wide)) continue;  // a name the internal form cannot carry
    uint32_t ignored = 0;
    // Entries come in readdir order. A name that is not valid UTF-8 is skipped, and an attribute
    // lookup that fails leaves kInvalidAttributes, with its error dropped.
    entries.push_back(DirectoryEntry{wide, ReadAttributes(path + u"\\" + wide, ignored)});
  }
  closedir(d);
  return true;
}

Sha256::~Sha256() { Release(); }
void Sha256::Release() {
  // hash_ holds the context pointer as an integer; zeroing it makes Update and Finish return false
  // until Begin runs again.
  crypto_sha256_free(reinterpret_cast<crypto_sha256_ctx*>(hash_));
  hash_ = 0;
  provider_ = 0;  // the library needs no provider handle
}
bool Sha256::Begin() {
  Release();
  // Begin drops any earlier context first, so calling it twice does not keep the first one.
  hash_ = reinterpret_cast<uintptr_t>(crypto_sha256_begin());
  return hash_ != 0;
}
bool Sha256::Update(const void* data, uint32_t size) {
  if (!hash_) return false;
  crypto_sha256_update(reinterpret_cast<crypto_sha256_ctx*>(hash_), data, size);
  return true;
}
bool Sha256::Finish(uint8_t digest[32]) {
  if (!hash_) return false;
  // hash_ is cleared whatever the result, so Finish works once per Begin.
  const int rc = crypto_sha256_finish(reinterpret_cast<crypto_sha256_ctx*>(hash_), digest);
  hash_ = 0;
  return rc == 0;
}

uint32_t TickCount() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Milliseconds on the monotonic clock, truncated to 32 bits, so the value wraps about every 49.7
  // days; callers compare unsigned differences, which stay right across one wrap.
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

uint64_t AwakeMilliseconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // On Linux, CLOCK_MONOTONIC does not advance while the system is suspended.
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void SleepMilliseconds(uint32_t milliseconds) {
  struct timespec ts;
  ts.tv_sec = milliseconds / 1000;
  ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  // nanosleep writes the time still left into ts, so each EINTR resumes only the remainder. For
  // example, 1500 ms sleeps 1 s plus 500000000 ns in all.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

LocalTime ReadLocalTime() {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so both are shifted to calendar values.
  return LocalTime{static_cast<unsigned>(tm.tm_year + 1900), static_cast<unsigned>(tm.tm_mon + 1),
                   static_cast<unsigned>(tm.tm_mday), static_cast<unsigned>(tm.tm_hour),
                   static_cast<unsigned>(tm.tm_min), static_cast<unsigned>(tm.tm_sec)};
}

bool Utf8ToUtf16(const std::string& in, std::u16string& out) {
  std::u16string r;
  r.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  size_t n = in.size(), i = 0;
  while (i < n) {
    unsigned char b = s[i];
    uint32_t cp;
    size_t len;
    if (b < 0x80) {
      r.push_back(b);
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      cp = b & 0x1F;
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      cp = b & 0x0F;
      len = 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      cp = b & 0x07;
      len = 4;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char c = s[i + k];
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong and out-of-range forms are rejected. For example, E2 82 AC builds 0x2 then 0x82
    // then 0x20AC, which is at least 0x800 and passes.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    // Above the BMP a surrogate pair is written. For example, 0x1F600 less 0x10000 is 0xF600,
    // giving 0xD800+0x3D = 0xD83D and 0xDC00+0x200 = 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      r.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      r.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      r.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  out.swap(r);
  return true;
}

bool Utf16ToUtf8(const std::u16string& in, std::string& out) {
  std::string r;
  r.reserve(in.size() * 3);
  for (size_t i = 0; i < in.size(); ++i) {
    uint32_t cp = in[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      // A lone surrogate becomes U+FFFD instead of failing, so this function returns true for
      // every input.
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      r.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      r.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      r.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      r.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      r.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      r.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      r.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      r.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      r.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      r.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  out.swap(r);
  return true;
}

bool DecodeBase64(const std::string& text, std::vector<uint8_t>& bytes) {
  auto value = [](unsigned char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  const size_t n = text.size();
  // Only whole four-character groups are accepted: no whitespace, no missing padding, and no empty
  // input.
  if (n == 0 || n % 4 != 0) return false;
  size_t pad = 0;
  // Padding is looked for only at the end; an '=' anywhere else gets value -1 and fails the
  // decode.
  if (text[n - 1] == '=') pad = (text[n - 2] == '=') ? 2 : 1;
  std::vector<uint8_t> out;
  out.reserve(n / 4 * 3);
  for (size_t i = 0; i < n; i += 4) {
    const bool last = (i + 4 == n);
    int v[4];
    for (int k = 0; k < 4; ++k) {
      const bool padded = last && k >= 4 - static_cast<int>(pad);
      v[k] = padded ? 0 : value(static_cast<unsigned char>(text[i + k]));
      if (v[k] < 0) return false;
    }
    const uint32_t group = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<uint8_t>(group >> 16));
    // The last group gives one byte with "==" and two with one "=". For example, eight characters
    // ending in one "=" decode to 3 + 2 = 5 bytes.
    if (!(last && pad == 2)) out.push_back(static_cast<uint8_t>(group >> 8));
    if (!(last && pad >= 1)) out.push_back(static_cast<uint8_t>(group));
    // Canonical form only: the bits that padding discards must be zero.
    if (last && pad == 1 && (v[2] & 0x3)) return false;
    if (last && pad == 2 && (v[1] & 0xF)) return false;
  }
  bytes.swap(out);
  return true;
}

}  // namespace platform
