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

// The reinterpretation holds because wchar_t is 16 bits on Windows. The pointer lives only as long
// as s.
const wchar_t* W(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

// File keeps the HANDLE as an intptr_t; this converts it back.
HANDLE H(const File& file) { return reinterpret_cast<HANDLE>(file.handle_); }

// CREATE_NEW fails when the name already exists, so an existing file is never overwritten. Share
// mode 0 keeps any other handle off the file while it is written. On failure, error holds the
// system code and file stays closed.
bool RealCreateFile(const std::u16string& path, File& file, uint32_t& error) {
  file.Close();
  HANDLE h = CreateFileW(W(path), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    return false;
  }
  file.handle_ = reinterpret_cast<intptr_t>(h);
  file.path_ = path;
  return true;
}

// Opens an existing file for appending and reports its size, which is the offset where new bytes
// will go. FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, and the check below then refuses it.
// Directories and files with more than one name are refused too.
bool RealOpenToAppend(const std::u16string& path, File& file, uint64_t& size, uint32_t& error) {
  file.Close();
  HANDLE h = CreateFileW(W(path), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info = {};
  LARGE_INTEGER end = {};
  if (!GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) ||
      info.nNumberOfLinks != 1 || !SetFilePointerEx(h, LARGE_INTEGER{}, &end, FILE_END)) {
    const DWORD code = GetLastError();
    // A hard-linked file gives ERROR_TOO_MANY_LINKS. When GetLastError returns 0, as it can after
    // a refused attribute, the error becomes ERROR_ACCESS_DENIED.
    error = info.nNumberOfLinks > 1 ? ERROR_TOO_MANY_LINKS : code ? code : ERROR_ACCESS_DENIED;
    CloseHandle(h);
    return false;
  }
  // The pointer now sits at the end, so each later WriteFile on this handle continues from there.
  size = static_cast<uint64_t>(end.QuadPart);
  file.handle_ = reinterpret_cast<intptr_t>(h);
  file.path_ = path;
  return true;
}

bool RealWriteFile(File& file, const void* data, size_t size, size_t& written, uint32_t& error) {
  DWORD done = 0;
  // One call writes at most 0x7FFFFFFF bytes, so written can be less than size and callers must
  // loop.
  const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 0x7FFFFFFF));
  written = 0;
  if (!::WriteFile(H(file), data, chunk, &done, nullptr)) {
    error = GetLastError();
    return false;
  }
  written = done;
  return true;
}

bool RealFlushFile(File& file, uint32_t& error) {
  if (FlushFileBuffers(H(file))) return true;
  error = GetLastError();
  return false;
}

bool RealDeleteFile(const std::u16string& path, uint32_t& error) {
  if (DeleteFileW(W(path))) return true;
  error = GetLastError();
  return false;
}

bool RealMoveFile(const std::u16string& from, const std::u16string& to, uint32_t& error) {
  // MOVEFILE_REPLACE_EXISTING lets the move overwrite the target. MOVEFILE_WRITE_THROUGH makes the
  // call return only after the move has been flushed to disk.
  if (MoveFileExW(W(from), W(to), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
  error = GetLastError();
  return false;
}

// Changes only the read-only bit and keeps every other attribute.
bool RealSetReadOnly(const std::u16string& path, bool read_only, uint32_t& error) {
  const DWORD a = GetFileAttributesW(W(path));
  if (a == INVALID_FILE_ATTRIBUTES) {
    error = GetLastError();
    return false;
  }
  DWORD wanted = read_only ? (a | FILE_ATTRIBUTE_READONLY) : (a & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  // FILE_ATTRIBUTE_NORMAL is valid only alone.
  wanted &= ~static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL);
  // For example, a file whose only attribute is READONLY drops to 0 when cleared, and 0 is
  // replaced by FILE_ATTRIBUTE_NORMAL.
  if (wanted == 0) wanted = FILE_ATTRIBUTE_NORMAL;
  if (SetFileAttributesW(W(path), wanted)) return true;
  error = GetLastError();
  return false;
}

// A moved file keeps its own security on Windows and there is no execute bit;
// what carries over is the read-only attribute.
bool RealCopyPermissions(const std::u16string& like, const std::u16string& path, uint32_t& error) {
  const DWORD a = GetFileAttributesW(W(like));
  if (a == INVALID_FILE_ATTRIBUTES) {
    error = GetLastError();
    return false;
  }
  return RealSetReadOnly(path, (a & FILE_ATTRIBUTE_READONLY) != 0, error);
}

// Windows cannot flush a directory; the write-through moves stand for it.
bool RealFlushDirectory(const std::u16string&, uint32_t&) { return true; }

bool RealLinkFile(const std::u16string& existing, const std::u16string& link, uint32_t& error) {
  // CreateHardLinkW takes the new name first and the existing file second, which is the reverse of
  // this function's parameters.
  if (CreateHardLinkW(W(link), W(existing), nullptr)) return true;
  error = GetLastError();
  return false;
}

// Creates one level only, and fails if the directory already exists or its parent is missing.
bool RealMakeDirectory(const std::u16string& path, uint32_t& error) {
  if (CreateDirectoryW(W(path), nullptr)) return true;
  error = GetLastError();
  return false;
}

// RemoveDirectoryW removes only an empty directory.
bool RealDeleteDirectory(const std::u16string& path, uint32_t& error) {
  if (RemoveDirectoryW(W(path))) return true;
  error = GetLastError();
  return false;
}

// Opens, or creates, a file that the updater keeps open by name. The link
// itself is opened, never its target, and only a plain file is kept: a link
// planted in the state directory must not carry writes outside the game root.
HANDLE OpenRegularFile(const std::u16string& path, DWORD access, DWORD share, BY_HANDLE_FILE_INFORMATION& info,
                       uint32_t& error) {
  // OPEN_ALWAYS creates the file when it is absent. The open fails if another handle's sharing
  // conflicts with share.
  HANDLE h = CreateFileW(W(path), access, share, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    return h;
  }
  // info is also handed back, so callers can check the link count.
  if (!GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
    CloseHandle(h);
    error = ERROR_ACCESS_DENIED;
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

// Opens the file for each call with append-only access and closes it afterwards. Readers and
// writers may share it. Bytes go out in chunks of at most 1 MiB until all are written.
bool RealAppendBytes(const std::u16string& path, const std::string& bytes, uint32_t& error) {
  BY_HANDLE_FILE_INFORMATION info;
  HANDLE h = OpenRegularFile(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             info, error);
  if (h == INVALID_HANDLE_VALUE) return false;
  // A file with several names is refused, so the append cannot reach another path through a hard
  // link.
  if (info.nNumberOfLinks > 1) {
    CloseHandle(h);
    error = ERROR_TOO_MANY_LINKS;
    return false;
  }
  bool ok = true;
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
    DWORD written = 0;
    // A write of zero bytes counts as a failure, so the loop cannot spin without progress.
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

bool RealOpenLockFile(const std::u16string& path, File& file, uint32_t& error) {
  file.Close();
  // No sharing: the open handle itself is the lock, across sessions and
  // users. Write access keeps an account that may only read the folder
  // from taking it (and lets the holder set its time stamp).
  BY_HANDLE_FILE_INFORMATION info;
  // While another process holds the handle, this open fails with a sharing violation.
  HANDLE h = OpenRegularFile(path, GENERIC_READ | GENERIC_WRITE, 0, info, error);
  if (h == INVALID_HANDLE_VALUE) return false;
  file.handle_ = reinterpret_cast<intptr_t>(h);
  file.path_ = path;
  return true;
}

}  // namespace

// Sets only the last-write time, to the current UTC time, through the open handle. This needs
// write access, which the lock file's handle has.
bool TouchFile(File& file, uint32_t& error) {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  if (SetFileTime(reinterpret_cast<HANDLE>(file.handle_), nullptr, nullptr, &now)) return true;
  error = GetLastError();
  return false;
}

// A name the fault seam refuses to query (a test's delete-pending name);
// the release build's seam refuses none.
static bool RefusedQuery(const std::u16string& path, uint32_t& error) {
  // QueryRefusal returns a nonzero error code for a refused name and 0 otherwise.
  const uint32_t refused = QueryRefusal(path);
  if (refused) error = refused;
  return refused != 0;
}

bool ReadWriteStamp(const std::u16string& path, uint64_t& stamp, uint32_t& error) {
  if (RefusedQuery(path, error)) return false;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(W(path), GetFileExInfoStandard, &data)) {
    error = GetLastError();
    return false;
  }
  // Joins the FILETIME's two halves into one count of 100-nanosecond intervals.
  stamp = (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
  return true;
}

std::u16string DescribeSystemError(uint32_t error) {
  // For example, error 2 gives "2", followed by a space and a symbol when Win32ErrorSymbol knows
  // the code.
  const std::string number = std::to_string(error);
  std::u16string text(number.begin(), number.end());
  if (const char* symbol = Win32ErrorSymbol(error)) {
    text += u' ';
    for (const char* c = symbol; *c; ++c) text += static_cast<char16_t>(*c);
  }
  return text;
}

namespace {

// Fills the table with the Windows implementations. A null refuse_query means no name is refused.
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

}  // namespace

uint32_t ReadAttributes(const std::u16string& path, uint32_t& error) {
  if (RefusedQuery(path, error)) return kInvalidAttributes;
  // A trailing separator may look through a link (Wine does); judge the name
  // itself, as the POSIX backend does.
  std::u16string name = path.substr(0, path.find(u'\0'));
  // Separators are stripped only while more than 3 characters remain, so a root such as "C:\"
  // keeps its separator.
  const bool trailing = name.size() > 3 && (name.back() == u'\\' || name.back() == u'/');
  while (name.size() > 3 && (name.back() == u'\\' || name.back() == u'/')) name.pop_back();
  // Clearing the last error first means error is 0 whenever the query succeeds.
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
  // When the buffer is too small, the return value is the size needed (n >= kMaxPath). The
  // function then fails rather than keep a cut path.
  if (n == 0 || n >= kMaxPath) return false;
  full.assign(reinterpret_cast<const char16_t*>(buf), n);
  return true;
}

bool FullPathFromArgument(const std::u16string& path, std::u16string& full) { return FullPath(path, full); }

const FileSystemCalls& RealFileSystemCalls() {
  // Built once, on first use. Initialisation of a function-local static is thread-safe.
  static const FileSystemCalls real = MakeRealCalls();
  return real;
}

void File::Close() {
  // Checking kInvalid makes a second Close do nothing.
  if (handle_ != kInvalid) CloseHandle(H(*this));
  handle_ = kInvalid;
}

bool OpenForReadShared(const std::u16string& path, bool sequential, File& file, uint32_t& error) {
  file.Close();
  if (RefusedQuery(path, error)) return false;
  // The read handle shares only with readers, so it cannot be opened while a writer holds the
  // file, and no writer can open it meanwhile. With sequential set, FILE_FLAG_SEQUENTIAL_SCAN
  // hints front-to-back reading to the cache.
  HANDLE h = CreateFileW(W(path), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         sequential ? FILE_FLAG_SEQUENTIAL_SCAN : FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    return false;
  }
  file.handle_ = reinterpret_cast<intptr_t>(h);
  file.path_ = path;
  return true;
}

bool OpenForFlush(const std::u16string& path, File& file, uint32_t& error) {
  file.Close();
  if (RefusedQuery(path, error)) return false;
  HANDLE h = CreateFileW(W(path), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    return false;
  }
  file.handle_ = reinterpret_cast<intptr_t>(h);
  file.path_ = path;
  return true;
}

// Checks whether the file can be written and deleted now. It opens the file with write and delete
// access while sharing everything, so it fails only on denied access or a handle that refuses
// sharing. The link itself is opened, and the handle is closed at once.
bool FileIsReplaceable(const std::u16string& path, uint32_t& error) {
  if (RefusedQuery(path, error)) return false;
  HANDLE h = CreateFileW(W(path), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    return false;
  }
  CloseHandle(h);
  return true;
}

bool CountNames(const std::u16string& path, uint32_t& names, uint32_t& error) {
  if (RefusedQuery(path, error)) return false;
  // Reports the number of hard links to the name itself, never a link's target.
  // FILE_FLAG_BACKUP_SEMANTICS lets a directory be opened as well.
  HANDLE h = CreateFileW(W(path), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info;
  const bool ok = GetFileInformationByHandle(h, &info) != 0;
  if (!ok) error = GetLastError();
  CloseHandle(h);
  if (ok) names = info.nNumberOfLinks;
  return ok;
}

bool VolumeFileSystemName(const std::u16string& path, std::u16string& name, uint32_t& error) {
  // A volume root is at most a path long, with its trailing separator.
  std::vector<wchar_t> root(path.size() + 2);
  wchar_t file_system[MAX_PATH + 1] = {};
  if (!GetVolumePathNameW(W(path), root.data(), static_cast<DWORD>(root.size()))) {
    error = GetLastError();
    return false;
  }
  // A network drive is described by this phrase instead of its file-system name.
  if (GetDriveTypeW(root.data()) == DRIVE_REMOTE) {
    name = u"a network share";
    return true;
  }
  if (!GetVolumeInformationW(root.data(), nullptr, 0, nullptr, nullptr, nullptr, file_system, MAX_PATH + 1)) {
    error = GetLastError();
    return false;
  }
  name.assign(reinterpret_cast<const char16_t*>(file_system));
  return true;
}

// Does nothing on Windows; the arguments are ignored.
void StartWriteBack(File&, uint64_t, uint64_t) {}

bool ReadFromFile(File& file, void* buffer, size_t size, size_t& got, uint32_t& error) {
  DWORD done = 0;
  got = 0;
  // One read takes at most 0x7FFFFFFF bytes. Success with got 0 means the end of the file.
  if (!::ReadFile(H(file), buffer, static_cast<DWORD>(std::min<size_t>(size, 0x7FFFFFFF)), &done, nullptr)) {
    error = GetLastError();
    return false;
  }
  got = done;
  return true;
}

bool FileSize(File& file, uint64_t& size, uint32_t& error) {
  LARGE_INTEGER li;
  // A negative size is refused along with a failed call.
  if (!GetFileSizeEx(H(file), &li) || li.QuadPart < 0) {
    error = GetLastError();
    return false;
  }
  size = static_cast<uint64_t>(li.QuadPart);
  return true;
}

bool ListDirectory(const std::u16string& path, std::vector<DirectoryEntry>& entries, uint32_t& error) {
  WIN32_FIND_DATAW fd;
  // For example, "C:\dir" becomes "C:\dir\*" and "C:\" becomes "C:\*".
  const std::u16string pattern = (!path.empty() && path.back() == u'\\') ? path + u"*" : path + u"\\*";
  HANDLE h = FindFirstFileW(W(pattern), &fd);
  if (h == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    return false;
  }
  // entries is cleared only once the listing has opened, so a failed call leaves it as it was.
  entries.clear();
  do {
    const std::u16string name(reinterpret_cast<const char16_t*>(fd.cFileName));
    // In a do-while, continue jumps to the condition, so FindNextFileW still advances past "." and
    // "..".
    if (name == u"." || name == u"..") continue;
    entries.push_back(DirectoryEntry{name, fd.dwFileAttributes});
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  return true;
}

Sha256::~Sha256() { Release(); }
// The hash is destroyed before the provider it came from. Zeroing both makes a second call do
// nothing.
void Sha256::Release() {
  if (hash_) CryptDestroyHash(static_cast<HCRYPTHASH>(hash_));
  if (provider_) CryptReleaseContext(static_cast<HCRYPTPROV>(provider_), 0);
  hash_ = 0;
  provider_ = 0;
}
// Calls go in this order: Begin, then Update any number of times, then Finish. PROV_RSA_AES offers
// SHA-256. CRYPT_VERIFYCONTEXT needs no key container, and CRYPT_SILENT shows no user interface.
bool Sha256::Begin() {
  Release();
  HCRYPTPROV provider = 0;
  HCRYPTHASH hash = 0;
  if (!CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT | CRYPT_SILENT))
    return false;
  if (!CryptCreateHash(provider, CALG_SHA_256, 0, 0, &hash)) {
    CryptReleaseContext(provider, 0);
    return false;
  }
  provider_ = provider;
  hash_ = hash;
  return true;
}
bool Sha256::Update(const void* data, uint32_t size) {
  return hash_ && CryptHashData(static_cast<HCRYPTHASH>(hash_), static_cast<const BYTE*>(data), size, 0);
}
// Finish releases the hash whether or not it succeeds, so Begin must run again before the object
// is reused.
bool Sha256::Finish(uint8_t digest[32]) {
  DWORD length = 32;
  const bool ok = hash_ && CryptGetHashParam(static_cast<HCRYPTHASH>(hash_), HP_HASHVAL, digest, &length, 0) &&
                  length == 32;
  Release();
  return ok;
}

// GetTickCount wraps after about 49.7 days, so callers should compare differences, not absolute
// values.
uint32_t TickCount() { return GetTickCount(); }
uint64_t AwakeMilliseconds() {
  ULONGLONG hundred_ns = 0;
  // Unbiased interrupt time leaves out time spent in sleep or hibernation. Dividing its 100-ns
  // units by 10000 gives milliseconds.
  QueryUnbiasedInterruptTime(&hundred_ns);
  return hundred_ns / 10000u;
}
void SleepMilliseconds(uint32_t milliseconds) { Sleep(milliseconds); }

LocalTime ReadLocalTime() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  return LocalTime{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
}

// Sizes above 0x7FFFFFFF are refused because the API takes an int. MB_ERR_INVALID_CHARS makes bad
// UTF-8 fail instead of being replaced. out is changed only on success.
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
  // No error flag is passed here, so the conversion is not refused over invalid UTF-16 the way the
  // reverse refuses bad UTF-8.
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
  // The first call only measures the decoded size; the second one fills the buffer.
  if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, nullptr, &size,
                            nullptr, nullptr))
    return false;
  bytes.resize(size);
  // Text that decodes to zero bytes counts as a failure.
  if (size == 0) return false;
  if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, bytes.data(), &size,
                            nullptr, nullptr))
    return false;
  bytes.resize(size);
  return true;
}

}  // namespace platform
