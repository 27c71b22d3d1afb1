// Holds a program file as a virus scanner does just after the file was
// written, so that starting the program fails for a moment:
//
//   launcher_holder PROGRAM READY LOG TEXT MS
//
// opens PROGRAM for writing (Windows: without sharing, so that a start fails
// with a sharing violation; POSIX: a writer, so that exec fails with
// ETXTBSY), creates READY, waits until LOG gains a line holding TEXT after
// what it held at the start, keeps the file MS milliseconds more and closes
// it. Every wait ends after two minutes. Exit codes: 0 done, 1 the file could
// not be held or TEXT never came, 2 usage.
#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
using Char = wchar_t;
FILE* Open(const Char* path, const Char* mode) { return _wfopen(path, mode); }
#define TEXT_(s) L##s
#else
using Char = char;
FILE* Open(const Char* path, const Char* mode) { return std::fopen(path, mode); }
#define TEXT_(s) s
#endif

constexpr unsigned kLongestWaitMs = 120000;
constexpr unsigned kPollMs = 5;

void Pause(unsigned ms) {
#ifdef _WIN32
  ::Sleep(ms);
#else
  usleep(ms * 1000);
#endif
}

// The file's bytes from `offset`; empty when it cannot be read.
std::string ReadFrom(const Char* path, long offset) {
  std::string text;
  FILE* f = Open(path, TEXT_("rb"));
  if (!f) return text;
  if (std::fseek(f, offset, SEEK_SET) == 0) {
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, got);
  }
  std::fclose(f);
  return text;
}

long SizeOf(const Char* path) {
  FILE* f = Open(path, TEXT_("rb"));
  if (!f) return 0;
  std::fseek(f, 0, SEEK_END);
  const long size = std::ftell(f);
  std::fclose(f);
  return size < 0 ? 0 : size;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
#else
int main(int argc, char** argv) {
#endif
  if (argc != 6) {
    std::fputs("usage: launcher_holder PROGRAM READY LOG TEXT MS\n", stderr);
    return 2;
  }
  const Char* log = argv[3];
  std::string text;  // ASCII
  for (const Char* c = argv[4]; *c; ++c) text.push_back(static_cast<char>(*c));
  unsigned hold_ms = 0;
  for (const Char* c = argv[5]; *c >= '0' && *c <= '9'; ++c) hold_ms = hold_ms * 10 + static_cast<unsigned>(*c - '0');
  const long from = SizeOf(log);
#ifdef _WIN32
  HANDLE h = CreateFileW(argv[1], GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 1;
#else
  const int fd = open(argv[1], O_WRONLY | O_CLOEXEC);
  if (fd < 0) return 1;
#endif
  FILE* ready = Open(argv[2], TEXT_("wb"));
  if (!ready) return 1;
  std::fputs("held\n", ready);
  std::fclose(ready);
  bool seen = false;
  for (unsigned waited = 0; waited < kLongestWaitMs && !seen; waited += kPollMs) {
    const std::string added = ReadFrom(log, from);
    seen = added.find(text) != std::string::npos;
    if (!seen) Pause(kPollMs);
  }
  Pause(hold_ms);
#ifdef _WIN32
  CloseHandle(h);
#else
  close(fd);
#endif
  return seen ? 0 : 1;
}
