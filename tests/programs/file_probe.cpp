// Another process's view of a file the updater may be holding:
//
//   file_probe <path>
//
// prints one line per attempt, "<what> ok" or "<what> denied":
//   read    open for reading with read sharing and read the file (the
//           reading size is printed after "ok")
//   write   open for writing without truncating it (Windows: asks for write
//           access; POSIX: a cooperating writer, which takes the exclusive
//           advisory lock)
//   move    (Windows only) rename it aside; put back at once when it worked
//   delete  (Windows only) delete it; only tried when nothing before was let
//           through, so that a probe never destroys what it was meant to find
//           protected
// POSIX locks are advisory, so a move or deletion there is not tried: an
// uncooperative process is not kept out, and the transaction's re-validation
// is the guard there.
#include <cstdio>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace {

void Say(const char* what, bool ok, const std::string& extra = std::string()) {
  std::printf("%s %s%s\n", what, ok ? "ok" : "denied", extra.empty() ? "" : (" " + extra).c_str());
}

#ifdef _WIN32
int Probe(const std::wstring& path) {
  size_t size = 0;
  HANDLE r = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  bool read_ok = r != INVALID_HANDLE_VALUE;
  if (read_ok) {
    char buf[65536];
    DWORD got = 0;
    while (ReadFile(r, buf, sizeof buf, &got, nullptr) && got > 0) size += got;
    CloseHandle(r);
  }
  Say("read", read_ok, read_ok ? std::to_string(size) : std::string());

  HANDLE w = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  const bool write_ok = w != INVALID_HANDLE_VALUE;
  if (write_ok) CloseHandle(w);
  Say("write", write_ok);

  const std::wstring aside = path + L".probe-moved";
  const bool move_ok = MoveFileExW(path.c_str(), aside.c_str(), 0) != 0;
  if (move_ok) MoveFileExW(aside.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
  Say("move", move_ok);

  if (!write_ok && !move_ok) Say("delete", DeleteFileW(path.c_str()) != 0);
  std::fflush(stdout);
  return 0;
}
#else
int Probe(const std::string& path) {
  size_t size = 0;
  int r = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  bool read_ok = r >= 0 && flock(r, LOCK_SH | LOCK_NB) == 0;
  if (read_ok) {
    char buf[65536];
    ssize_t got;
    while ((got = read(r, buf, sizeof buf)) > 0) size += static_cast<size_t>(got);
  }
  if (r >= 0) close(r);
  Say("read", read_ok, read_ok ? std::to_string(size) : std::string());

  int w = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  const bool write_ok = w >= 0 && flock(w, LOCK_EX | LOCK_NB) == 0;
  if (w >= 0) close(w);
  Say("write", write_ok);
  std::fflush(stdout);
  return 0;
}
#endif

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  return Probe(argv[1]);
}
#else
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  return Probe(argv[1]);
}
#endif
