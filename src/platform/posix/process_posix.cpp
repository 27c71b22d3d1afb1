// POSIX backend of platform.h: waiting for the launcher, the per-root lock and
// starting a program.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/posix_path.h"

extern char** environ;

namespace platform {
namespace {

constexpr uint32_t kPollStepMs = 50;

// The calling user's private directory that holds the lock files, opened
// without following a link and checked: a directory, owned by this user,
// closed to everyone else. -1 when it does not qualify.
int OpenPrivateDirectory(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// $XDG_RUNTIME_DIR when it is an absolute path to such a directory; otherwise
// /tmp/rudu-vodadur-<uid>, made with mode 0700 when missing. Anyone may
// create a name in /tmp first, so the check decides, not the creation: a
// directory that someone else owns or can write makes the lock unavailable
// rather than shared with them.
int OpenLockDirectory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') {
    const int fd = OpenPrivateDirectory(runtime);
    if (fd >= 0) return fd;
  }
  const std::string fallback = "/tmp/rudu-vodadur-" + std::to_string(static_cast<unsigned long>(geteuid()));
  if (mkdir(fallback.c_str(), 0700) == 0) {
    // The umask may have taken bits away; the owner needs all three.
    const int fd = open(fallback.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || fchmod(fd, 0700) != 0) {
      close(fd);
      return -1;
    }
    close(fd);
  } else if (errno != EEXIST) {
    return -1;
  }
  return OpenPrivateDirectory(fallback);
}

// "Local\RuduVodadur-5184C106" -> "RuduVodadur-5184C106": the session-local
// namespace is the user's own directory here. Empty when the rest is no
// plain file name.
std::string LockFileName(const std::u16string& name) {
  const std::u16string prefix = u"Local\\";
  std::u16string leaf = name.compare(0, prefix.size(), prefix) == 0 ? name.substr(prefix.size()) : name;
  if (leaf.empty() || leaf == u"." || leaf == u".." || leaf.find_first_of(u"/\\", 0) != std::u16string::npos ||
      leaf.find(u'\0') != std::u16string::npos)
    return std::string();
  std::string out;
  if (!ToNative(leaf, out)) return std::string();
  return out;
}

}  // namespace

// No such signal between processes here: the kit's POSIX wait runs its course.
void AnnounceCommandLineAccepted() {}

void WaitForProcessExit(uint32_t pid, uint32_t timeout_ms) {
  // 0 names no process; above INT_MAX the value would turn negative and name
  // a process group, or every process.
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return;
  const uint32_t start = TickCount();
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd >= 0) {
    // Readable once the process has ended (a zombie counts as ended).
    for (;;) {
      const uint32_t elapsed = TickCount() - start;
      if (elapsed >= timeout_ms) break;
      struct pollfd p = {fd, POLLIN, 0};
      const int rc = poll(&p, 1, static_cast<int>(timeout_ms - elapsed));
      if (rc != 0 && !(rc < 0 && errno == EINTR)) break;
    }
    close(fd);
    return;
  }
  if (errno == ESRCH) return;
  // No pidfd (an older kernel): ask whether the process is still there.
  while (TickCount() - start < timeout_ms) {
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return;
    const uint32_t left = timeout_ms - (TickCount() - start);
    SleepMilliseconds(left < kPollStepMs ? left : kPollStepMs);
  }
}

NamedLock::~NamedLock() { Release(); }

void NamedLock::Release() {
  if (handle_ >= 0) close(static_cast<int>(handle_));  // closing drops the flock
  handle_ = -1;
  owned_ = false;
}

NamedLockResult AcquireNamedLock(const std::u16string& name, uint32_t timeout_ms, NamedLock& lock,
                                 NamedLockFailure* failure) {
  lock.Release();
  NamedLockFailure ignored;
  NamedLockFailure& why = failure ? *failure : ignored;
  const std::string file = LockFileName(name);
  if (file.empty()) {
    why = NamedLockFailure{SystemErrorOfErrno(EINVAL), name};
    return NamedLockResult::Unavailable;
  }
  const int directory = OpenLockDirectory();
  if (directory < 0) {
    // Neither directory qualifies; the fallback is the one support can check.
    const int e = errno;
    const std::string fallback = "/tmp/rudu-vodadur-" + std::to_string(static_cast<unsigned long>(geteuid()));
    why = NamedLockFailure{SystemErrorOfErrno(e ? e : EACCES), std::u16string(fallback.begin(), fallback.end())};
    return NamedLockResult::Unavailable;
  }
  // The lock file is never deleted: removing it while another process waits
  // on it would let a third take a lock on a new file beside them.
  const int fd = openat(directory, file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  const int open_errno = errno;
  close(directory);
  if (fd < 0) {
    why = NamedLockFailure{SystemErrorOfErrno(open_errno), name};
    return NamedLockResult::Unavailable;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    close(fd);
    why = NamedLockFailure{SystemErrorOfErrno(EPERM), name};
    return NamedLockResult::Unavailable;
  }
  // A holder that dies releases its flock with its descriptors, so an
  // abandoned lock is simply acquired, as WAIT_ABANDONED is on Windows.
  const uint32_t start = TickCount();
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      lock.handle_ = fd;
      lock.owned_ = true;
      return NamedLockResult::Acquired;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      why = NamedLockFailure{SystemErrorOfErrno(errno), name};
      close(fd);
      return NamedLockResult::Unavailable;
    }
    const uint32_t elapsed = TickCount() - start;
    if (elapsed >= timeout_ms) {
      close(fd);
      return NamedLockResult::Busy;
    }
    const uint32_t left = timeout_ms - elapsed;
    SleepMilliseconds(left < kPollStepMs ? left : kPollStepMs);
  }
}

void WriteStandardError(const std::u16string& line) {
  std::string bytes;
  if (!Utf16ToUtf8(line + u"\n", bytes)) return;
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(STDERR_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

bool StartProcess(const std::u16string& application, const std::u16string& command_line,
                  const std::vector<std::u16string>& words, const std::u16string& working_directory,
                  uint32_t& error) {
  error = kErrorGeneric;
  std::string program, directory;
  if (words.empty() || !ToNative(application, program) || !ToNative(working_directory, directory))
    return false;
  std::vector<std::string> storage(words.size());
  if (!ToNative(words[0], storage[0])) return false;
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i].find(u'\0') != std::u16string::npos || !Utf16ToUtf8(words[i], storage[i])) return false;
  }
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(&s[0]);
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  int result = posix_spawn_file_actions_init(&actions);
  if (result != 0) {
    error = SystemErrorOfErrno(result);
    return false;
  }
  result = posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Nothing of the updater's but the standard streams reaches the launcher
  // (CreateProcessW with bInheritHandles FALSE).
  if (result == 0) result = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  pid_t pid = 0;
  // glibc reports a failed exec (missing, not executable, not a program) here.
  if (result == 0) result = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (result != 0) error = SystemErrorOfErrno(result);
  return result == 0;
}

std::u16string LongPathName(const std::u16string& path) { return path; }

}  // namespace platform
