// Win32 backend of platform.h: waiting for the launcher, the per-root named
// mutex and starting a program.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "platform/platform.h"

namespace platform {
namespace {

const wchar_t* W(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

}  // namespace

void WaitForProcessExit(uint32_t pid, uint32_t timeout_ms) {
  // A launcher that has already gone, or cannot be opened, is not waited for.
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!process) return;
  WaitForSingleObject(process, timeout_ms);
  CloseHandle(process);
}

void AnnounceCommandLineAccepted() {
  wchar_t name[64];
  wsprintfW(name, L"Local\\RuduVodadur-Accepted-%lu", GetCurrentProcessId());
  HANDLE accepted = OpenEventW(EVENT_MODIFY_STATE, FALSE, name);
  if (!accepted) return;
  SetEvent(accepted);
  CloseHandle(accepted);
}

NamedLock::~NamedLock() { Release(); }

void NamedLock::Release() {
  if (handle_ != -1) {
    HANDLE mutex = reinterpret_cast<HANDLE>(handle_);
    if (owned_) ReleaseMutex(mutex);
    CloseHandle(mutex);
  }
  handle_ = -1;
  owned_ = false;
}

NamedLockResult AcquireNamedLock(const std::u16string& name, uint32_t timeout_ms, NamedLock& lock,
                                 NamedLockFailure* failure) {
  lock.Release();
  HANDLE mutex = CreateMutexW(nullptr, TRUE, W(name));
  if (!mutex || mutex == INVALID_HANDLE_VALUE) {
    // ERROR_INVALID_HANDLE: another kind of object (an event, a section)
    // already has the name.
    if (failure) *failure = NamedLockFailure{GetLastError(), name};
    return NamedLockResult::Unavailable;
  }
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    // Another updater of this root made it; this handle does not own it yet.
    // An abandoned mutex is taken over: the update check starts by
    // recovering whatever its holder left unfinished.
    const DWORD wait = WaitForSingleObject(mutex, timeout_ms);
    if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
      CloseHandle(mutex);
      return NamedLockResult::Busy;
    }
  }
  lock.handle_ = reinterpret_cast<intptr_t>(mutex);
  lock.owned_ = true;
  return NamedLockResult::Acquired;
}

void WriteStandardError(const std::u16string& line) {
  const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  const std::u16string text = line + u"\r\n";
  DWORD written = 0, mode = 0;
  if (GetConsoleMode(handle, &mode)) {
    WriteConsoleW(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    return;
  }
  std::string bytes;
  if (!Utf16ToUtf8(text, bytes)) return;
  WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

bool StartProcess(const std::u16string& application, const std::u16string& command_line,
                  const std::vector<std::u16string>& words, const std::u16string& working_directory,
                  uint32_t& error) {
  // CreateProcessW may write into its command line: it gets its own copy.
  std::vector<wchar_t> buffer(command_line.begin(), command_line.end());
  buffer.push_back(L'\0');
  STARTUPINFOW startup;
  ZeroMemory(&startup, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info;
  ZeroMemory(&info, sizeof info);
  if (!CreateProcessW(W(application), buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, W(working_directory),
                      &startup, &info)) {
    error = GetLastError();
    return false;
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return true;
}

std::u16string LongPathName(const std::u16string& path) {
  const std::u16string p = path.substr(0, path.find(u'\0'));
  DWORD size = GetLongPathNameW(W(p), nullptr, 0);
  // The result may grow between the two calls; a few tries settle it.
  for (int attempt = 0; attempt < 3 && size != 0; ++attempt) {
    std::vector<wchar_t> buffer(size);
    const DWORD got = GetLongPathNameW(W(p), buffer.data(), size);
    if (got == 0) break;
    if (got < size) return std::u16string(reinterpret_cast<const char16_t*>(buffer.data()), got);
    size = got;
  }
  return path;
}

}  // namespace platform
