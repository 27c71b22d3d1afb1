// A second process for the updater's tests:
//   hold-lock ROOT READY RELEASE  takes the per-root update lock that the
//                                 updater takes for ROOT, creates READY, and
//                                 holds the lock until RELEASE exists
//   abandon-lock ROOT READY RELEASE  the same, but then exits without
//                                 releasing the lock, as a crashed holder would
//   hold-file PATH READY RELEASE  keeps PATH open for reading, sharing only
//                                 reading (Windows: nobody may move or delete
//                                 it meanwhile), until RELEASE exists
//   hold-guard ROOT READY RELEASE takes the guard file that every updater of
//                                 ROOT holds (ROOT\_update\update.lock),
//                                 and not the per-session lock, as an
//                                 updater of another session or user does;
//                                 holds it until RELEASE exists
//   sleep PIDFILE MS              writes its process id to PIDFILE, sleeps MS
//                                 milliseconds, and writes PIDFILE.done just
//                                 before it exits
// Every wait ends after two minutes, so a failed test leaves nothing behind.
// Exit codes: 0 done, 1 the lock or file could not be had, 2 usage.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "updater_main.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

constexpr uint32_t kLongestWaitMs = 120000;

bool Exists(const std::u16string& path) {
  uint32_t error = 0;
  return platform::ReadAttributes(path, error) != platform::kInvalidAttributes;
}

bool WriteText(const std::u16string& path, const std::string& text) {
  // Whole or not at all: the test polls for the name.
  const std::u16string temporary = path + u".tmp";
  platform::File file;
  uint32_t error = 0;
  size_t written = 0;
  if (!platform::RealFileSystemCalls().create_file(temporary, file, error)) return false;
  const bool ok = platform::RealFileSystemCalls().write_file(file, text.data(), text.size(), written, error) &&
                  written == text.size();
  file.Close();
  return ok && platform::RealFileSystemCalls().move_file(temporary, path, error);
}

void WaitFor(const std::u16string& path) {
  const uint32_t start = platform::TickCount();
  while (!Exists(path) && platform::TickCount() - start < kLongestWaitMs) platform::SleepMilliseconds(20);
}

uint32_t ProcessId() {
#ifdef _WIN32
  return GetCurrentProcessId();
#else
  return static_cast<uint32_t>(getpid());
#endif
}

int Run(const std::vector<std::u16string>& words) {
  if (words.size() == 4 && (words[0] == u"hold-lock" || words[0] == u"abandon-lock")) {
    std::u16string root;
    if (!platform::FullPath(words[1], root)) return 2;
    platform::NamedLock lock;
    if (platform::AcquireNamedLock(UpdateLockName(platform::LongPathName(root)), kLongestWaitMs, lock) !=
        platform::NamedLockResult::Acquired)
      return 1;
    if (!WriteText(words[2], "locked\n")) return 1;
    WaitFor(words[3]);
    if (words[0] == u"abandon-lock") std::_Exit(0);  // no destructor releases it
    return 0;
  }
  if (words.size() == 4 && words[0] == u"hold-file") {
#ifdef _WIN32
    HANDLE h = CreateFileW(reinterpret_cast<const wchar_t*>(words[1].c_str()), GENERIC_READ, FILE_SHARE_READ,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 1;
#else
    platform::File file;
    uint32_t error = 0;
    if (!platform::OpenForReadShared(words[1], false, file, error)) return 1;
#endif
    if (!WriteText(words[2], "open\n")) return 1;
    WaitFor(words[3]);
#ifdef _WIN32
    CloseHandle(h);
#endif
    return 0;
  }
  if (words.size() == 4 && words[0] == u"hold-guard") {
    std::u16string root;
    if (!platform::FullPath(words[1], root)) return 2;
    platform::File guard;
    uint32_t error = 0;
    if (!platform::OpenLockFile(root + u"\\_update\\update.lock", guard, error)) return 1;
    if (!WriteText(words[2], "held\n")) return 1;
    WaitFor(words[3]);
    return 0;
  }
  if (words.size() == 3 && words[0] == u"sleep") {
    std::string digits;
    for (char16_t c : words[2]) digits.push_back(static_cast<char>(c));
    const unsigned long ms = std::strtoul(digits.c_str(), nullptr, 10);
    if (!WriteText(words[1], std::to_string(ProcessId()) + "\n")) return 1;
    platform::SleepMilliseconds(static_cast<uint32_t>(ms));
    return WriteText(words[1] + u".done", "done\n") ? 0 : 1;
  }
  std::fputs("usage: updater_helper hold-lock|abandon-lock ROOT READY RELEASE | hold-file PATH READY RELEASE | hold-guard ROOT READY RELEASE | sleep PIDFILE MS\n",
             stderr);
  return 2;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  std::vector<std::u16string> words;
  for (int i = 1; i < argc; ++i) words.emplace_back(reinterpret_cast<const char16_t*>(argv[i]));
  return Run(words);
}
#else
int main(int argc, char** argv) {
  std::vector<std::u16string> words;
  for (int i = 1; i < argc; ++i) {
    std::u16string w;
    if (!platform::Utf8ToUtf16(argv[i], w)) return 2;
    // The platform layer takes `\` as its separator.
    for (auto& c : w)
      if (c == u'/') c = u'\\';
    words.push_back(w);
  }
  return Run(words);
}
#endif
