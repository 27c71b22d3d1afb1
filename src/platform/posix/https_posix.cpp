// HTTPS GET on libcurl (OpenSSL), to the same contract as the WinINet
// client of the Windows build: https only, no redirect followed, peer and
// host name verified, 15 s to connect, a transfer that stalls for 15 s ends,
// the same user agent, proxies as libcurl reads them from the environment.
//
// libcurl pushes the body into a callback; the updater pulls it piece by
// piece. The multi interface bridges the two: the callback keeps at most one
// piece and pauses the transfer until that piece has been read, so memory
// stays bounded whatever the size of the body.
#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/work_progress.h"
#include "rudu_build_config.h"

namespace platform {
namespace {

constexpr long kTimeoutMs = 15000;
constexpr size_t kMaxPending = 256 * 1024;
constexpr size_t kMaxHeaderLines = 256;

struct Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string pending;      // body bytes received but not yet read
  size_t pending_offset = 0;
  std::vector<std::string> header_lines;  // the field lines of the latest header block
  bool headers_done = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  bool paused = false;
  char error_text[CURL_ERROR_SIZE] = {};

  ~Transfer() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

std::string& TrustedCaFile() {
  static std::string file;
  return file;
}

bool GlobalInit() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->headers_done = true;
  if (t->pending.size() - t->pending_offset >= kMaxPending) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;  // delivered again once the reader caught up
  }
  if (t->pending_offset > 0) {
    t->pending.erase(0, t->pending_offset);
    t->pending_offset = 0;
  }
  t->pending.append(data, n);
  NoteWorkProgress();
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // The empty line ends a header block; a 1xx block is followed by another.
  if (n <= 2 && (n == 0 || data[0] == '\r' || data[0] == '\n')) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) t->headers_done = true;
    return n;
  }
  std::string line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // A status line starts the block of the next response.
  if (line.compare(0, 5, "HTTP/") == 0) {
    t->header_lines.clear();
  } else if (t->header_lines.size() < kMaxHeaderLines) {
    t->header_lines.push_back(line);
  }
  return n;
}

// Drives the transfer until `ready` holds or it ends. False on a failure of
// the multi interface itself.
template <typename Ready>
bool Pump(Transfer& t, Ready ready) {
  while (!t.done && !ready()) {
    if (t.paused) {
      t.paused = false;
      curl_easy_pause(t.easy, CURLPAUSE_CONT);
      if (ready()) break;
    }
    int running = 0;
    if (curl_multi_perform(t.multi, &running) != CURLM_OK) return false;
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(t.multi, &queued)) {
      if (m->msg == CURLMSG_DONE) {
        t.done = true;
        t.result = m->data.result;
      }
    }
    if (t.done || ready()) break;
    if (curl_multi_poll(t.multi, nullptr, 0, 1000, nullptr) != CURLM_OK) return false;
  }
  return true;
}

}  // namespace

bool TrustHttpsCaFile(const std::string& pem_file) {
  TrustedCaFile() = pem_file;
  return true;
}

HttpsRequest::~HttpsRequest() { Close(); }

void HttpsRequest::Close() {
  delete static_cast<Transfer*>(state_);
  state_ = nullptr;
}

HttpsOpenResult OpenHttpsGet(const std::u16string& url, HttpsRequest& request, uint64_t range_from) {
  request.Close();
  request.status = 0;
  std::string narrow;
  if (!GlobalInit() || !Utf16ToUtf8(url, narrow)) return HttpsOpenResult::SessionFailed;
  auto* t = new Transfer;
  request.state_ = t;
  t->multi = curl_multi_init();
  t->easy = curl_easy_init();
  if (!t->multi || !t->easy) {
    request.Close();
    return HttpsOpenResult::SessionFailed;
  }
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, narrow.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!TrustedCaFile().empty())
    curl_easy_setopt(e, CURLOPT_CAINFO, TrustedCaFile().c_str());
  else if (build_config::kCaBundle[0] != '\0')
    curl_easy_setopt(e, CURLOPT_CAINFO, build_config::kCaBundle);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_text);
  curl_easy_setopt(e, CURLOPT_USERAGENT, "RuduVodadur/2.0");
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kTimeoutMs);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, kTimeoutMs / 1000);
  // Like INTERNET_FLAG_RELOAD | PRAGMA_NOCACHE: ask caches for a fresh copy.
  static curl_slist* headers = curl_slist_append(nullptr, "Pragma: no-cache");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 65536L);
  // "Range: bytes=N-"; libcurl copies the text.
  if (range_from > 0) curl_easy_setopt(e, CURLOPT_RANGE, (std::to_string(range_from) + "-").c_str());
  if (curl_multi_add_handle(t->multi, e) != CURLM_OK) {
    request.Close();
    return HttpsOpenResult::SessionFailed;
  }
  request.failure.clear();
  if (!Pump(*t, [t] { return t->headers_done; }) || (t->done && t->result != CURLE_OK && !t->headers_done)) {
    request.failure = t->error_text[0] != '\0' ? t->error_text : curl_easy_strerror(t->result);
    request.Close();
    return HttpsOpenResult::RequestFailed;
  }
  long code = 0;
  const bool read = curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK;
  if (read && code > 0 && code < 1000) request.status = static_cast<uint32_t>(code);
  if (!read || (code != 200 && !(code == 206 && range_from > 0))) {
    request.Close();
    return HttpsOpenResult::StatusNot200;
  }
  return HttpsOpenResult::Ok;
}

bool ReadHttps(HttpsRequest& request, void* buffer, size_t size, size_t& got) {
  got = 0;
  auto* t = static_cast<Transfer*>(request.state_);
  if (!t) return false;
  // Whatever has come, as soon as anything has: the caller judges the pace
  // between pieces and gathers them into whole pieces for the disk.
  if (!Pump(*t, [t] { return t->pending.size() > t->pending_offset; })) return false;
  const size_t available = t->pending.size() - t->pending_offset;
  // The end, or a failed transfer. A body that ends before its announced
  // length ends there (libcurl's partial-file error), as WinINet ends it: the
  // caller's size check then says what is wrong.
  if (available == 0) return t->result == CURLE_OK || t->result == CURLE_PARTIAL_FILE;
  got = std::min(size, available);
  std::memcpy(buffer, t->pending.data() + t->pending_offset, got);
  t->pending_offset += got;
  return true;
}

bool ReadHttpsHeader(HttpsRequest& request, const std::string& name, std::string& value) {
  value.clear();
  auto* t = static_cast<Transfer*>(request.state_);
  if (!t) return false;
  bool found = false;
  for (const std::string& line : t->header_lines) {
    const size_t colon = line.find(':');
    if (colon != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < colon && same; ++i)
      same = AsciiLower(static_cast<unsigned char>(line[i])) == AsciiLower(static_cast<unsigned char>(name[i]));
    if (!same) continue;
    size_t begin = colon + 1, end = line.size();
    while (begin < end && (line[begin] == ' ' || line[begin] == '\t')) ++begin;
    while (end > begin && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
    if (found) value += ", ";
    value.append(line, begin, end - begin);
    found = true;
  }
  return found;
}

bool CrackUrl(const std::u16string& url, bool& https, std::u16string& host) {
  // The parts InternetCrackUrlW tells: scheme, then an authority of optional
  // user information, a host and an optional port, then the path.
  const size_t colon = url.find(u':');
  if (colon == std::u16string::npos || colon == 0 || url.compare(colon, 3, u"://") != 0) return false;
  std::u16string scheme = url.substr(0, colon);
  for (auto& c : scheme) c = AsciiLower(c);
  const size_t authority_start = colon + 3;
  const size_t authority_end = url.find_first_of(u"/?#", authority_start);
  std::u16string authority =
      url.substr(authority_start, authority_end == std::u16string::npos ? std::u16string::npos
                                                                         : authority_end - authority_start);
  const size_t at = authority.rfind(u'@');
  if (at != std::u16string::npos) authority = authority.substr(at + 1);
  const size_t port = authority.rfind(u':');
  std::u16string name = port == std::u16string::npos ? authority : authority.substr(0, port);
  if (port != std::u16string::npos) {
    const std::u16string digits = authority.substr(port + 1);
    if (digits.empty() || digits.size() > 5) return false;
    unsigned value = 0;
    for (char16_t c : digits) {
      if (c < u'0' || c > u'9') return false;
      value = value * 10 + (c - u'0');
    }
    if (value > 65535) return false;
  }
  if (name.empty() || name.size() >= 128) return false;
  // ICU_DECODE: %XX sequences in the host name are decoded.
  std::u16string decoded;
  for (size_t i = 0; i < name.size(); ++i) {
    auto hex = [](char16_t c) -> int {
      if (c >= u'0' && c <= u'9') return c - u'0';
      c = AsciiLower(c);
      if (c >= u'a' && c <= u'f') return c - u'a' + 10;
      return -1;
    };
    if (name[i] == u'%' && i + 2 < name.size() && hex(name[i + 1]) >= 0 && hex(name[i + 2]) >= 0) {
      decoded.push_back(static_cast<char16_t>(hex(name[i + 1]) * 16 + hex(name[i + 2])));
      i += 2;
    } else {
      decoded.push_back(name[i]);
    }
  }
  https = scheme == u"https";
  host = decoded;
  return true;
}

}  // namespace platform
