// Win32 backend of platform.h: the product's own calls.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <wincrypt.h>

#include <algorithm>

#include "platform/platform.h"

namespace platform {
namespace {

const wchar_t* W(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

bool RealMakeDirectory(const std::u16string& path, uint32_t& error) {
  if (CreateDirectoryW(W(path), nullptr)) return true;
  error = GetLastError();
  return false;
}

bool RealDeleteDirectory(const std::u16string& path, uint32_t& error) {
  if (RemoveDirectoryW(W(path))) return true;
  error = GetLastError();
  return false;
}

bool RealAppendBytes(const std::u16string& path, const std::string& bytes, uint32_t& error) {
  // The link itself is opened, never its target: a link planted in the state
  // directory must not carry writes outside the game root.
  HANDLE h = CreateFileW(W(path), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
    CloseHandle(h);
    error = ERROR_ACCESS_DENIED;
    return false;
  }
  bool ok = true;
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
    DWORD written = 0;
    if (!WriteFile(h, bytes.data() + done, chunk, &written, nullptr) || written == 0) {
      error = GetLastError();
      ok = false;
      break;
    }
    done += written;
  }
  CloseHandle(h);
  return ok;
}

const FileSystemCalls kReal = {RealMakeDirectory, RealDeleteDirectory, RealAppendBytes};
FileSystemCalls g_calls = kReal;

}  // namespace

uint32_t ReadAttributes(const std::u16string& path, uint32_t& error) {
  // A trailing separator may look through a link (Wine does); judge the name
  // itself, as the POSIX backend does.
  std::u16string name = path.substr(0, path.find(u'\0'));
  const bool trailing = name.size() > 3 && (name.back() == u'\\' || name.back() == u'/');
  while (name.size() > 3 && (name.back() == u'\\' || name.back() == u'/')) name.pop_back();
  SetLastError(0);
  DWORD a = GetFileAttributesW(W(name));
  error = (a == INVALID_FILE_ATTRIBUTES) ? GetLastError() : 0;
  if (a != INVALID_FILE_ATTRIBUTES && trailing && !(a & FILE_ATTRIBUTE_DIRECTORY)) {
    error = ERROR_PATH_NOT_FOUND;  // "file\" names no directory
    return INVALID_FILE_ATTRIBUTES;
  }
  return a;
}

bool FullPath(const std::u16string& path, std::u16string& full) {
  wchar_t buf[kMaxPath];
  DWORD n = GetFullPathNameW(W(path), static_cast<DWORD>(kMaxPath), buf, nullptr);
  if (n == 0 || n >= kMaxPath) return false;
  full.assign(reinterpret_cast<const char16_t*>(buf), n);
  return true;
}

bool FullPathFromArgument(const std::u16string& path, std::u16string& full) { return FullPath(path, full); }

bool MakeDirectory(const std::u16string& path, uint32_t& error) { return g_calls.make_directory(path, error); }
bool DeleteDirectory(const std::u16string& path, uint32_t& error) { return g_calls.delete_directory(path, error); }
bool AppendBytes(const std::u16string& path, const std::string& bytes, uint32_t& error) {
  return g_calls.append_bytes(path, bytes, error);
}
FileSystemCalls& MutatingCalls() { return g_calls; }
const FileSystemCalls& RealFileSystemCalls() { return kReal; }

LocalTime ReadLocalTime() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  return LocalTime{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
}

bool Utf8ToUtf16(const std::string& in, std::u16string& out) {
  if (in.empty()) {
    out.clear();
    return true;
  }
  if (in.size() > 0x7FFFFFFF) return false;
  const int len = static_cast<int>(in.size());
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in.data(), len, nullptr, 0);
  if (n <= 0) return false;
  std::u16string r(static_cast<size_t>(n), u'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in.data(), len, reinterpret_cast<wchar_t*>(&r[0]), n) != n)
    return false;
  out.swap(r);
  return true;
}

bool Utf16ToUtf8(const std::u16string& in, std::string& out) {
  if (in.empty()) {
    out.clear();
    return true;
  }
  if (in.size() > 0x7FFFFFFF) return false;
  const int len = static_cast<int>(in.size());
  const wchar_t* w = reinterpret_cast<const wchar_t*>(in.data());
  int n = WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return false;
  std::string r(static_cast<size_t>(n), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, w, len, &r[0], n, nullptr, nullptr) != n) return false;
  out.swap(r);
  return true;
}

bool DecodeBase64(const std::string& text, std::vector<uint8_t>& bytes) {
  if (text.size() > 0x7FFFFFFF) return false;
  DWORD size = 0;
  if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, nullptr, &size,
                            nullptr, nullptr))
    return false;
  bytes.resize(size);
  if (size == 0) return false;
  if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, bytes.data(), &size,
                            nullptr, nullptr))
    return false;
  bytes.resize(size);
  return true;
}

}  // namespace platform
