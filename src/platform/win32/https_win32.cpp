// HTTPS GET on WinINet: the system's proxy settings, 15 s time-outs, no
// cache, no redirect followed, no user interface, and no flag that ignores a
// certificate error, so a certificate problem fails the request.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <wininet.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/work_progress.h"

namespace platform {
namespace {

// Owns the two WinINet handles behind an HttpsRequest's opaque state_. The destructor closes the
// request handle before the session it was opened from. Null handles are skipped, so a half-built
// open can be torn down just by deleting this struct.
struct Handles {
  HINTERNET internet = nullptr;
  HINTERNET request = nullptr;
  ~Handles() {
    if (request) InternetCloseHandle(request);
    if (internet) InternetCloseHandle(internet);
  }
};

// The reinterpretation holds because wchar_t is 16 bits on Windows. The pointer is valid only
// while s lives.
const wchar_t* W(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

// WinINet's own text for its error codes, with the code.
std::string WinInetFailure(DWORD code) {
  wchar_t text[512];
  // The text comes from wininet.dll's own message table. If the lookup fails, n is 0 and only the
  // "(WinINet error N)" part remains. The loop below trims a trailing ".\r\n" so the code can
  // follow on the same line.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, GetModuleHandleW(L"wininet.dll"),
                           code, 0, text, 512, nullptr);
  while (n > 0 && (text[n - 1] == L'\r' || text[n - 1] == L'\n' || text[n - 1] == L' ' || text[n - 1] == L'.')) --n;
  std::string utf8;
  Utf16ToUtf8(std::u16string(reinterpret_cast<const char16_t*>(text), n), utf8);
  return (utf8.empty() ? "" : utf8 + " ") + "(WinINet error " + std::to_string(code) + ")";
}

}  // namespace

// This backend accepts no extra CA file, so callers always get false and the request relies on the
// system's own certificate checks.
bool TrustHttpsCaFile(const std::string&) { return false; }

HttpsRequest::~HttpsRequest() { Close(); }

// Deleting Handles closes both handles. Resetting state_ makes a second Close, or the destructor's
// Close, do nothing.
void HttpsRequest::Close() {
  delete static_cast<Handles*>(state_);
  state_ = nullptr;
}

// The Handles object is attached to the request before the first call, so every early return can
// free it with request.Close(). After a failure, state_ is null and status is 0, unless a status
// line was read first.
HttpsOpenResult OpenHttpsGet(const std::u16string& url, HttpsRequest& request, uint64_t range_from) {
  request.Close();
  request.status = 0;
  auto* h = new Handles;
  request.state_ = h;
  // INTERNET_OPEN_TYPE_PRECONFIG takes the proxy settings from the system configuration.
  h->internet = InternetOpenW(L"RuduVodadur/2.0", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
  if (!h->internet) {
    request.Close();
    return HttpsOpenResult::SessionFailed;
  }
  // One value in milliseconds serves the connect, receive and send time-outs.
  DWORD timeout = 15000;
  InternetSetOptionW(h->internet, INTERNET_OPTION_CONNECT_TIMEOUT, &timeout, sizeof timeout);
  InternetSetOptionW(h->internet, INTERNET_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout);
  InternetSetOptionW(h->internet, INTERNET_OPTION_SEND_TIMEOUT, &timeout, sizeof timeout);
  const DWORD flags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_SECURE |
                      INTERNET_FLAG_NO_AUTO_REDIRECT | INTERNET_FLAG_NO_UI | INTERNET_FLAG_PRAGMA_NOCACHE;
  // Pins the combined flag value at compile time, so a header in which any of these flags differs
  // stops the build instead of quietly changing the request.
  static_assert((INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_SECURE |
                 INTERNET_FLAG_NO_AUTO_REDIRECT | INTERNET_FLAG_NO_UI | INTERNET_FLAG_PRAGMA_NOCACHE) == 0x84A00300,
                "request flags");
  request.failure.clear();
  // A resumed download asks for an open-ended range: range_from 1000 gives "Range: bytes=1000-".
  // Zero sends no extra header.
  const std::wstring range = range_from > 0 ? L"Range: bytes=" + std::to_wstring(range_from) + L"-\r\n" : L"";
  // A header length of (DWORD)-1 tells WinINet that the header string is null-terminated.
  h->request = InternetOpenUrlW(h->internet, W(url), range.empty() ? nullptr : range.c_str(),
                                range.empty() ? 0 : static_cast<DWORD>(-1), flags, 0);
  if (!h->request) {
    request.failure = WinInetFailure(GetLastError());
    request.Close();
    return HttpsOpenResult::RequestFailed;
  }
  DWORD status = 0, length = sizeof status, index = 0;
  const bool read =
      HttpQueryInfoW(h->request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &length, &index);
  // The status is recorded even for a refused response so a caller can report it. A value of 1000
  // or more leaves status at 0.
  if (read && status < 1000) request.status = status;
  // 206 is accepted only when a range was asked for. A 206 to a plain request, a redirect (which
  // is not followed), any other code, or an unreadable status line all close the request.
  if (!read || (status != 200 && !(status == 206 && range_from > 0))) {
    request.Close();
    return HttpsOpenResult::StatusNot200;
  }
  return HttpsOpenResult::Ok;
}

// Returns false for a closed request or a WinINet failure. Returning true with got 0 means the
// response has ended.
bool ReadHttps(HttpsRequest& request, void* buffer, size_t size, size_t& got) {
  got = 0;
  auto* h = static_cast<Handles*>(request.state_);
  if (!h) return false;
  // InternetReadFile waits for the whole buffer; asking first what has come
  // lets a slow line's pieces through as they arrive. 0 available: the end.
  DWORD available = 0;
  if (!InternetQueryDataAvailable(h->request, &available, 0, 0)) return false;
  if (available == 0) return true;
  DWORD read = 0;
  // The read is capped at both the caller's buffer and what has already arrived, so it does not
  // wait for more data.
  const DWORD wanted = static_cast<DWORD>(std::min<size_t>(size, available));
  if (!InternetReadFile(h->request, buffer, wanted, &read)) return false;
  if (read > 0) NoteWorkProgress();
  got = read;
  return true;
}

// Repeated fields are joined with ", ". False with an empty value means the field is absent, the
// name is empty, or the name is not valid UTF-8.
bool ReadHttpsHeader(HttpsRequest& request, const std::string& name, std::string& value) {
  value.clear();
  auto* h = static_cast<Handles*>(request.state_);
  std::u16string wide;
  if (!h || !h->request || name.empty() || !Utf8ToUtf16(name, wide)) return false;
  bool found = false;
  // The name is written into this buffer as input, so it must fit with its terminator. The buffer
  // starts at 256 characters or that size, whichever is larger.
  std::vector<wchar_t> buffer(std::max<size_t>(wide.size() + 1, 256));
  // HTTP_QUERY_CUSTOM takes the field's name in the buffer and returns its
  // value there; the index walks repeated fields and ends with
  // ERROR_HTTP_HEADER_NOT_FOUND.
  for (DWORD index = 0, rounds = 0; rounds < 64; ++rounds) {
    // The previous call overwrote the buffer with a value, so the name is cleared and copied back
    // in before every call.
    std::fill(buffer.begin(), buffer.end(), L'\0');
    std::copy(wide.begin(), wide.end(), buffer.begin());
    DWORD length = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    // asked keeps this round's starting index, so a retry after growing the buffer fetches the
    // same occurrence again.
    const DWORD asked = index;
    if (!HttpQueryInfoW(h->request, HTTP_QUERY_CUSTOM, buffer.data(), &length, &index)) {
      // The buffer grows only when the call reports a need larger than the current buffer, and
      // only up to 1 MiB. Any other error, including not found, ends the loop. The 64-round cap
      // bounds the loop whatever the index does.
      if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || length / sizeof(wchar_t) + 1 <= buffer.size() ||
          length > 1024 * 1024)
        break;
      buffer.resize(length / sizeof(wchar_t) + 1);
      index = asked;
      continue;
    }
    std::string piece;
    // On success, length is the value's size in bytes without the terminator, so dividing by
    // sizeof(wchar_t) gives its character count.
    Utf16ToUtf8(std::u16string(reinterpret_cast<const char16_t*>(buffer.data()), length / sizeof(wchar_t)), piece);
    if (found) value += ", ";
    value += piece;
    found = true;
    if (index == asked) break;  // an index that does not move would repeat the same field
  }
  return found;
}

// Only the scheme and the host are taken. ICU_DECODE converts escape sequences. The host buffer
// holds 128 characters including the terminator.
bool CrackUrl(const std::u16string& url, bool& https, std::u16string& host) {
  wchar_t name[128] = {};
  URL_COMPONENTSW parts;
  ZeroMemory(&parts, sizeof parts);
  parts.dwStructSize = sizeof parts;
  parts.lpszHostName = name;
  parts.dwHostNameLength = 128;
  if (!InternetCrackUrlW(W(url), 0, ICU_DECODE, &parts)) return false;
  https = parts.nScheme == INTERNET_SCHEME_HTTPS;
  // On return, dwHostNameLength holds the host's length in characters, without the terminator.
  host.assign(reinterpret_cast<const char16_t*>(name), parts.dwHostNameLength);
  return true;
}

}  // namespace platform
