/*
 * Gives the tests one set of helpers over both platforms: UTF-8/UTF-16 conversion, hex and base64,
 * envelopes signed with the test key, temporary directories, whole-file reads and writes, links
 * and special files, child processes with captured output, and on Windows a temporary drive
 * letter. Paths are kept with backslashes throughout. The POSIX half turns them into
 * slash-separated UTF-8 only at each system call, so tests build paths the same way everywhere.
 * Under Wine, the Windows half makes links and drives with Unix tools and waits or retries where
 * starting a process is unreliable.
 */
#include "test_support.h"

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "platform/crypto.h"
#include "json_tokens.h"
#include "platform/platform.h"
#include "release_lib.h"
#include "text_and_paths.h"

#ifdef _WIN32
#include <windows.h>

#include "rudu_launch.h"
#else
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace test {

std::string Narrow(const std::u16string& text) {
  std::string out;
  platform::Utf16ToUtf8(text, out);
  return out;
}

// Throws on invalid UTF-8 instead of returning a partial conversion.
std::u16string Widen(const std::string& utf8) {
  std::u16string out;
  if (!platform::Utf8ToUtf16(utf8, out)) throw std::runtime_error("invalid UTF-8 in test text");
  return out;
}

std::string TestKeyFileText() { return release::kKeyFileHeader + std::string(kTestSeedHex) + "\n"; }

// The output is sized to half the digit count, and the call throws when the global ::FromHex
// rejects the text.
std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out(hex.size() / 2);
  if (!::FromHex(hex, out.data(), out.size())) throw std::runtime_error("bad hex in a test: " + hex);
  return out;
}

std::string ToHex(const uint8_t* data, size_t size) { return release::ToHex(data, size); }

std::string Base64(const std::string& bytes) { return release::EncodeBase64(bytes); }

// Signs with the test seed. For another key id or schema, the envelope's opening, which must be
// exactly {"schema":1,"keyId":"<kKeyId>", is replaced and the rest, signature included, is kept.
// Example: schema "2" and key id "k" give {"schema":2,"keyId":"k" followed by the original
// remainder. The schema is inserted as given, without quotes.
std::string MakeEnvelope(const std::string& payload, const std::string& key_id, const std::string& schema) {
  const std::vector<uint8_t> seed = FromHex(kTestSeedHex);
  std::string envelope;
  if (!release::MakeEnvelope(payload, seed.data(), envelope)) throw std::runtime_error("signing failed");
  if (key_id == release::kKeyId && schema == "1") return envelope;
  const std::string head = std::string("{\"schema\":1,\"keyId\":\"") + release::kKeyId + "\"";
  return "{\"schema\":" + schema + ",\"keyId\":\"" + key_id + "\"" + envelope.substr(head.size());
}

// Looks up payloadBase64 in the top-level object (token 0) and decodes it; a failure at any step
// throws.
std::string PayloadOf(const std::string& envelope) {
  std::vector<JsonToken> tokens;
  std::u16string ignored;
  std::string text;
  std::vector<uint8_t> payload;
  if (!TokenizeJson(envelope, tokens, ignored) ||
      !GetJsonString(envelope, tokens, FindJsonObjectValue(envelope, tokens, 0, "payloadBase64"), text) ||
      !platform::DecodeBase64(text, payload))
    throw std::runtime_error("not an envelope with a payload");
  return std::string(payload.begin(), payload.end());
}

// Gives the path as other programs see it: unchanged on Windows, with backslashes turned into
// slashes elsewhere.
std::u16string External(const std::u16string& path) {
#ifdef _WIN32
  return path;
#else
  std::u16string out = path;
  for (auto& c : out)
    if (c == u'\\') c = u'/';
  return out;
#endif
}

// Joins with a backslash on both platforms; the POSIX functions convert it when the path is used.
std::u16string TempDir::operator/(const std::u16string& relative) const { return path_ + u"\\" + relative; }

#ifdef _WIN32

namespace {
// Shared by every TempDir in the process; it is atomic so that threads creating directories at the
// same time get distinct numbers.
std::atomic<unsigned> g_counter{0};

// Reinterprets between char16_t and wchar_t, which are both 16-bit units on Windows.
const wchar_t* W(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }
std::u16string U(const wchar_t* s) { return std::u16string(reinterpret_cast<const char16_t*>(s)); }

// Deletes depth-first and ignores failures. A directory reparse point is removed as a link without
// being entered, so its target's contents stay. Files have their attributes reset first so that a
// read-only file can be deleted.
void RemoveTree(const std::u16string& path) {
  DWORD a = GetFileAttributesW(W(path));
  if (a == INVALID_FILE_ATTRIBUTES) return;
  if ((a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(W(path + u"\\*"), &fd);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        std::u16string name = U(fd.cFileName);
        if (name != u"." && name != u"..") RemoveTree(path + u"\\" + name);
      } while (FindNextFileW(h, &fd));
      FindClose(h);
    }
    RemoveDirectoryW(W(path));
  } else if (a & FILE_ATTRIBUTE_DIRECTORY) {
    RemoveDirectoryW(W(path));  // a directory link: remove the link only
  } else {
    SetFileAttributesW(W(path), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(W(path));
  }
}

using WineUnixName = char*(__cdecl*)(const wchar_t*);

// Only Wine's kernel32 exports wine_get_unix_file_name, so elsewhere the result is an empty
// string. The returned name is copied, then freed from the process heap.
std::string UnixName(const std::u16string& path) {
  auto fn = reinterpret_cast<WineUnixName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!fn) return std::string();
  char* name = fn(W(path));
  if (!name) return std::string();
  std::string out(name);
  HeapFree(GetProcessHeap(), 0, name);
  return out;
}

// Under Wine a Unix symbolic link is what shows as a reparse point; Wine runs a
// Unix program when asked to start one, so /bin/ln makes it.
bool WineUnixSymlink(const std::u16string& link, const std::u16string& target) {
  const std::string l = UnixName(link), t = UnixName(target);
  if (l.empty() || t.empty()) return false;
  // Wine does not wait for a Unix child, so its exit is not reliable: wait for
  // the link to appear instead.
  RunProcess(u"Z:\\bin\\ln", {u"-s", Widen(t), Widen(l)});
  // Polls up to 500 times at 10 ms, five seconds in all.
  for (int i = 0; i < 500 && !Exists(link); ++i) Sleep(10);
  return Exists(link);
}
}  // namespace

bool RunningUnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

DriveLetter::DriveLetter(const std::u16string& directory) {
  const DWORD used = GetLogicalDrives();
  char16_t letter = 0;
  // GetLogicalDrives sets bit 0 for A:, so R: is bit 17; the first clear bit from R: to Y: is
  // taken.
  for (char16_t c = u'R'; c <= u'Y' && !letter; ++c)
    if (!(used & (1u << (c - u'A')))) letter = c;
  if (!letter) {
    why_ = "no free drive letter from R: to Y:";
    return;
  }
  const std::u16string device = {letter, u':'};
  const std::u16string root = device + u"\\";
  if (!RunningUnderWine()) {
    if (!DefineDosDeviceW(0, W(device), W(directory))) {
      why_ = "DefineDosDeviceW failed with error " + std::to_string(GetLastError());
      return;
    }
  } else {
    // The prefix's own C: link gives the folder the drive links lie in.
    const std::string c_drive = UnixName(u"C:\\"), target = UnixName(directory);
    const size_t at = c_drive.rfind("/c:");
    if (at == std::string::npos || target.empty()) {
      why_ = "Wine names no Unix path for the prefix's drives";
      return;
    }
    wine_link_ = c_drive.substr(0, at + 1) + static_cast<char>(letter - u'A' + 'a') + ":";
    // Wine does not wait for a Unix child: wait for the drive instead.
    RunProcess(u"Z:\\bin\\ln", {u"-s", Widen(target), Widen(wine_link_)});
    // Waits up to 2000 times at 10 ms, twenty seconds in all.
    for (int i = 0; i < 2000 && !Exists(root); ++i) Sleep(10);
  }
  // On failure the DOS device is removed here. A Wine link stays named in wine_link_, and the
  // destructor removes it even though root_ is empty.
  if (!Exists(root)) {
    why_ = "the drive " + Narrow(root) + " did not appear";
    if (!RunningUnderWine()) DefineDosDeviceW(DDD_REMOVE_DEFINITION, W(device), nullptr);
    return;
  }
  root_ = root;
}

// Without Wine, root_.substr(0, 2) is the device name, such as S:. Under Wine the link is deleted,
// and if the drive had appeared, the code waits up to twenty seconds for it to disappear.
DriveLetter::~DriveLetter() {
  if (root_.empty() && wine_link_.empty()) return;
  if (!RunningUnderWine()) {
    if (!root_.empty()) DefineDosDeviceW(DDD_REMOVE_DEFINITION, W(root_.substr(0, 2)), nullptr);
    return;
  }
  RunProcess(u"Z:\\bin\\rm", {u"-f", Widen(wine_link_)});
  for (int i = 0; i < 2000 && !root_.empty() && Exists(root_); ++i) Sleep(10);
}

// GetTempPathW returns the length written, or the size it needs when that is MAX_PATH or more.
// Names combine the process id and the counter. CreateDirectoryW fails on a name that exists, so
// up to 1000 candidates are tried, and the one made is turned into a full path.
TempDir::TempDir() {
  wchar_t base[MAX_PATH];
  DWORD n = GetTempPathW(MAX_PATH, base);
  if (n == 0 || n >= MAX_PATH) throw std::runtime_error("GetTempPathW failed");
  std::u16string b = U(base);
  if (!b.empty() && b.back() == u'\\') b.pop_back();
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::u16string candidate = b + u"\\rudu-" + Widen(std::to_string(GetCurrentProcessId())) + u"-" +
                               Widen(std::to_string(g_counter++));
    if (CreateDirectoryW(W(candidate), nullptr)) {
      std::u16string full;
      if (!platform::FullPath(candidate, full)) throw std::runtime_error("temporary path too long");
      path_ = full;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() { RemoveTree(path_); }

// CREATE_ALWAYS replaces any existing file. WriteFile is skipped for empty bytes, and written
// stays 0 to match their size.
void WriteFile(const std::u16string& path, const std::string& bytes) {
  HANDLE h = CreateFileW(W(path), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot write " + Narrow(path));
  DWORD written = 0;
  BOOL ok = bytes.empty() || ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(h);
  if (!ok || written != bytes.size()) throw std::runtime_error("short write " + Narrow(path));
}

// A file that cannot be opened reads as empty, just like an empty file. Read and write sharing
// lets it open a file that another handle still holds for writing.
std::string ReadFile(const std::u16string& path) {
  HANDLE h = CreateFileW(W(path), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::string();
  std::string out;
  char buf[65536];
  DWORD got = 0;
  while (::ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
  CloseHandle(h);
  return out;
}

bool Exists(const std::u16string& path) { return GetFileAttributesW(W(path)) != INVALID_FILE_ATTRIBUTES; }

void MakeDir(const std::u16string& path) {
  if (!CreateDirectoryW(W(path), nullptr)) throw std::runtime_error("cannot create " + Narrow(path));
}

// Flag 0x2 lets creation succeed without privilege where the system allows it. The link counts
// only when it exists and shows as a reparse point: INVALID_FILE_ATTRIBUTES has every bit set, so
// the attribute test alone would pass for a missing name. Under Wine, a Unix symlink made by ln is
// tried next.
bool MakeDirectoryLink(const std::u16string& link, const std::u16string& target, std::string& why) {
  const DWORD kFlags = SYMBOLIC_LINK_FLAG_DIRECTORY | 0x2 /* ALLOW_UNPRIVILEGED_CREATE */;
  if (CreateSymbolicLinkW(W(link), W(target), kFlags) &&
      (GetFileAttributesW(W(link)) & FILE_ATTRIBUTE_REPARSE_POINT) && Exists(link))
    return true;
  if (RunningUnderWine() && WineUnixSymlink(link, target) &&
      (GetFileAttributesW(W(link)) & FILE_ATTRIBUTE_REPARSE_POINT) && Exists(link))
    return true;
  why = "cannot create a directory symbolic link here";
  return false;
}

bool MakeFileLink(const std::u16string& link, const std::u16string& target, std::string& why) {
  if (RunningUnderWine()) {
    why = "Wine shows a Unix symbolic link to a file as a plain file, not as a reparse point";
    return false;
  }
  if (CreateSymbolicLinkW(W(link), W(target), 0x2) && (GetFileAttributesW(W(link)) & FILE_ATTRIBUTE_REPARSE_POINT))
    return true;
  why = "cannot create a file symbolic link here (needs developer mode or privilege)";
  return false;
}

// A directory on Windows cannot hold a device node, so this always fails with a reason.
bool MakeDevice(const std::u16string&, std::string& why) {
  why = "no device node can be made inside a directory on Windows";
  return false;
}

// The previous directory is restored on destruction; buf holds up to MAX_PATH units.
ScopedWorkingDirectory::ScopedWorkingDirectory(const std::u16string& path) {
  wchar_t buf[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, buf);
  previous_ = U(buf);
  if (!SetCurrentDirectoryW(W(path))) throw std::runtime_error("cannot change directory");
}

ScopedWorkingDirectory::~ScopedWorkingDirectory() { SetCurrentDirectoryW(W(previous_)); }


// Returns the child's exit code, or -1 when a pipe cannot be made or the child cannot be started.
// Only the sinks given are captured; the child's other streams use this process's standard
// handles.
int RunProcess(const std::u16string& program, const std::vector<std::u16string>& args, std::string* output,
               std::string* error_output) {
  // Quoted as the launcher kit quotes, for the C runtime's splitter.
  std::u16string cmd = rudu::QuoteArgument(program);
  for (const auto& a : args) cmd += u" " + rudu::QuoteArgument(a);
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE pipes[2][2] = {{nullptr, nullptr}, {nullptr, nullptr}};
  std::string* sinks[2] = {output, error_output};
  for (int i = 0; i < 2; ++i) {
    if (!sinks[i]) continue;
    if (!CreatePipe(&pipes[i][0], &pipes[i][1], &sa, 0)) return -1;
    // The read ends are made non-inheritable so that the child holds only the write ends.
    SetHandleInformation(pipes[i][0], HANDLE_FLAG_INHERIT, 0);
  }
  const bool capture = output || error_output;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (capture) {
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = output ? pipes[0][1] : GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = error_output ? pipes[1][1] : GetStdHandle(STD_ERROR_HANDLE);
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  }
  PROCESS_INFORMATION pi{};
  std::u16string mutable_cmd = cmd;
  BOOL ok = FALSE;
  // Under a long run of starts Wine now and then fails one; a second try a
  // moment later goes through.
  for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
    if (attempt > 0) Sleep(200);
    mutable_cmd = cmd;
    ok = CreateProcessW(W(program), reinterpret_cast<wchar_t*>(&mutable_cmd[0]), nullptr, nullptr, capture, 0,
                        nullptr, nullptr, &si, &pi);
  }
  // The parent's copies of the write ends are closed, so that only the child and whatever it
  // starts keep the pipes open.
  for (auto& p : pipes)
    if (p[1]) CloseHandle(p[1]);
  // A program the child starts may inherit the pipes and outlive it: Wine starts
  // its desktop process (explorer.exe) from whichever program first needs one.
  // So reading ends when the child has ended and its pipes are empty, not at the
  // end of the pipe; both pipes are read in turn, so a child filling one cannot
  // stall on it.
  bool read_any = false;
  // Reads only what PeekNamedPipe reports as ready, so it never blocks. Peeking fails once the
  // pipe is broken, and that ends reading from this pipe.
  auto take = [&](int i) {  // false once the pipe is closed and empty
    DWORD ready = 0;
    if (!PeekNamedPipe(pipes[i][0], nullptr, 0, nullptr, &ready, nullptr)) return false;
    char buf[4096];
    DWORD got = 0;
    while (ready > 0) {
      const DWORD want = ready < sizeof buf ? ready : DWORD{sizeof buf};
      if (!::ReadFile(pipes[i][0], buf, want, &got, nullptr) || got == 0) break;
      sinks[i]->append(buf, got);
      ready -= got;
      read_any = true;
    }
    return true;
  };
  // If the start failed, both flags are false and nothing is read.
  bool open[2] = {ok && pipes[0][0], ok && pipes[1][0]};
  while (open[0] || open[1]) {
    // Waits 5 ms only after a round that read nothing. `ended` is taken before reading, so each
    // pipe is read once more after the child ends and then closed.
    const bool ended = WaitForSingleObject(pi.hProcess, read_any ? 0 : 5) == WAIT_OBJECT_0;
    read_any = false;
    for (int i = 0; i < 2; ++i)
      if (open[i]) open[i] = take(i) && !ended;
  }
  for (auto& p : pipes)
    if (p[0]) CloseHandle(p[0]);
  if (!ok) return -1;
  // The child is waited on fully, and its process and thread handles are closed before returning.
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return static_cast<int>(code);
}

// Keeps the running executable's directory, without the final separator.
std::u16string ExecutableDirectory() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  std::u16string p(reinterpret_cast<const char16_t*>(buf), n);
  return p.substr(0, p.find_last_of(u"\\/"));
}

#else  // POSIX

namespace {
// UTF-8 with slashes, for the POSIX calls.
std::string Native(const std::u16string& path) {
  std::string out = Narrow(path);
  for (auto& c : out)
    if (c == '\\') c = '/';
  return out;
}

// Uses lstat, so a symbolic link is unlinked rather than followed; failures are ignored.
void RemoveTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = opendir(path.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") RemoveTree(path + "/" + name);
      }
      closedir(d);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}
}  // namespace

bool RunningUnderWine() { return false; }

// mkdtemp replaces the XXXXXX in place, under TMPDIR when it is set and not empty, else under
// /tmp.
TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/rudu-XXXXXX";
  if (!mkdtemp(&templ[0])) throw std::runtime_error("mkdtemp failed");
  std::u16string full;
  if (!platform::FullPath(Widen(templ), full)) throw std::runtime_error("temporary path too long");
  path_ = full;
}

TempDir::~TempDir() { RemoveTree(Native(path_)); }

void WriteFile(const std::u16string& path, const std::string& bytes) {
  FILE* f = fopen(Native(path).c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + Narrow(path));
  size_t n = bytes.empty() ? 0 : fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  if (n != bytes.size()) throw std::runtime_error("short write " + Narrow(path));
}

std::string ReadFile(const std::u16string& path) {
  FILE* f = fopen(Native(path).c_str(), "rb");
  if (!f) return std::string();
  std::string out;
  char buf[65536];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, got);
  fclose(f);
  return out;
}

// Uses lstat, so a link whose target is missing still exists.
bool Exists(const std::u16string& path) {
  struct stat st;
  return lstat(Native(path).c_str(), &st) == 0;
}

void MakeDir(const std::u16string& path) {
  if (mkdir(Native(path).c_str(), 0755) != 0) throw std::runtime_error("cannot create " + Narrow(path));
}

bool MakeDirectoryLink(const std::u16string& link, const std::u16string& target, std::string& why) {
  if (symlink(Native(target).c_str(), Native(link).c_str()) == 0) return true;
  why = "symlink failed";
  return false;
}

bool MakeFileLink(const std::u16string& link, const std::u16string& target, std::string& why) {
  return MakeDirectoryLink(link, target, why);
}

// Makes a FIFO, a special file that is neither a regular file nor a directory.
bool MakeDevice(const std::u16string& path, std::string& why) {
  if (mkfifo(Native(path).c_str(), 0600) == 0) return true;
  why = "mkfifo failed";
  return false;
}

ScopedWorkingDirectory::ScopedWorkingDirectory(const std::u16string& path) {
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf)) throw std::runtime_error("getcwd failed");
  previous_ = Widen(buf);
  if (chdir(Native(path).c_str()) != 0) throw std::runtime_error("cannot change directory");
}

// A failed chdir back is only reported, since a destructor must not throw.
ScopedWorkingDirectory::~ScopedWorkingDirectory() {
  if (chdir(Narrow(previous_).c_str()) != 0) perror("chdir");
}

// storage owns the argument strings, so argv's pointers stay valid through posix_spawn. In the
// child, each requested pipe's write end becomes fd 1 (output) or fd 2 (error output), and both
// original ends are closed.
int RunProcess(const std::u16string& program, const std::vector<std::u16string>& args, std::string* output,
               std::string* error_output) {
  std::vector<std::string> storage;
  storage.push_back(Native(program));
  for (const auto& a : args) storage.push_back(Narrow(a));
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(&s[0]);
  argv.push_back(nullptr);
  int pipes[2][2] = {{-1, -1}, {-1, -1}};
  std::string* sinks[2] = {output, error_output};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int i = 0; i < 2; ++i) {
    if (!sinks[i]) continue;
    if (pipe(pipes[i]) != 0) {
      for (auto& p : pipes)
        for (int fd : p)
          if (fd >= 0) close(fd);
      posix_spawn_file_actions_destroy(&actions);
      return -1;
    }
    posix_spawn_file_actions_adddup2(&actions, pipes[i][1], i + 1);
    posix_spawn_file_actions_addclose(&actions, pipes[i][0]);
    posix_spawn_file_actions_addclose(&actions, pipes[i][1]);
  }
  pid_t pid;
  const int rc = posix_spawn(&pid, storage[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write ends, so a read sees end of file once every writer on the child's
  // side is done.
  for (auto& p : pipes)
    if (p[1] >= 0) close(p[1]);
  // Both pipes drain at once, so a child filling one cannot stall on it.
  auto drain = [&](int i) {
    if (pipes[i][0] < 0) return;
    char buf[4096];
    ssize_t got;
    while (rc == 0 && (got = read(pipes[i][0], buf, sizeof buf)) > 0) sinks[i]->append(buf, static_cast<size_t>(got));
    close(pipes[i][0]);
  };
  // Error output drains on a second thread while this one reads output. When the spawn failed
  // nothing is read, but the read ends are still closed.
  std::thread errors(drain, 1);
  drain(0);
  errors.join();
  // Returns -1 when the spawn failed or the child did not exit normally, such as when a signal
  // ended it.
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// readlink adds no terminator, so its length is used. The final component is cut and the rest made
// into a full path.
std::u16string ExecutableDirectory() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::u16string();
  std::string p(buf, static_cast<size_t>(n));
  std::u16string full;
  platform::FullPath(Widen(p.substr(0, p.rfind('/'))), full);
  return full;
}

#endif

// Splits on \n without an empty final line. For "a\n\nb\n", start goes 0, 2, 3, 5, giving a, an
// empty line and b, and stops at the end. Empty text gives no lines.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Removes each " (error ...: path)" group and collects the text between ": " and ")" as its path.
// Example: "cannot open (error 5: C:\x) now" gives "cannot open now" with path C:\x. A " (error "
// with no later ": " or ")" ends the scan and is kept as it is.
std::u16string WithoutSystemErrors(const std::u16string& message, std::vector<std::u16string>* paths) {
  std::u16string out;
  size_t from = 0;
  for (;;) {
    const size_t at = message.find(u" (error ", from);
    const size_t colon = at == std::u16string::npos ? at : message.find(u": ", at);
    const size_t end = colon == std::u16string::npos ? colon : message.find(u')', colon);
    if (end == std::u16string::npos) break;
    out += message.substr(from, at - from);
    if (paths) paths->push_back(message.substr(colon + 2, end - colon - 2));
    from = end + 1;
  }
  return out + message.substr(from);
}

}  // namespace test
