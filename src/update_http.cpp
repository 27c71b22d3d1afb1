#include "update_http.h"

#include "platform/platform.h"
#include "rudu_build_config.h"
#include "text_and_paths.h"
#include "update_files.h"
#include "update_policy.h"

namespace {

constexpr size_t kMemoryPiece = 16384;
constexpr size_t kFilePiece = 65536;

bool StartsWithIgnoringCase(const std::u16string& text, const std::u16string& prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (platform::AsciiLower(text[i]) != platform::AsciiLower(prefix[i])) return false;
  return true;
}

// A watch starts each download knowing nothing of a response.
void Forget(DownloadWatch* watch) {
  if (!watch) return;
  watch->status = 0;
  watch->failure.clear();
  watch->header_values.assign(watch->header_names.size(), std::string());
}

// Tells the watch what the response said about itself.
void Observe(platform::HttpsRequest& request, bool open, DownloadWatch* watch) {
  if (!watch) return;
  watch->status = request.status;
  watch->failure = request.failure;
  if (!open) return;
  for (size_t i = 0; i < watch->header_names.size(); ++i)
    platform::ReadHttpsHeader(request, watch->header_names[i], watch->header_values[i]);
}

bool OpenRequest(UpdateDomain domain, const std::u16string& url, platform::HttpsRequest& request,
                 std::u16string& error, DownloadWatch* watch) {
  if (!IsAllowedHttpsUrl(domain, url)) {
    error = u"Update URL is invalid.";
    return false;
  }
  const platform::HttpsOpenResult result = platform::OpenHttpsGet(url, request);
  Observe(request, result == platform::HttpsOpenResult::Ok, watch);
  switch (result) {
    case platform::HttpsOpenResult::Ok:
      return true;
    case platform::HttpsOpenResult::SessionFailed:
      error = u"InternetOpen failed.";
      return false;
    case platform::HttpsOpenResult::RequestFailed:
      error = u"HTTPS request failed.";
      return false;
    case platform::HttpsOpenResult::StatusNot200:
      break;
  }
  error = u"HTTPS response status is not 200.";
  return false;
}

}  // namespace

bool IsAllowedHttpsUrl(UpdateDomain domain, const std::u16string& url) {
  const std::u16string prefix = GetUpdateUrlPrefix(domain);
  if (!StartsWithIgnoringCase(url, prefix)) return false;
  if (domain != UpdateDomain::V2 && StartsWithIgnoringCase(url, GetUpdateUrlPrefix(UpdateDomain::V2))) return false;
  if (url.find(u'\\') != std::u16string::npos || url.find(u"..") != std::u16string::npos ||
      url.find(u'?', prefix.size()) != std::u16string::npos || url.find(u'#') != std::u16string::npos)
    return false;
  // A zero unit would end the URL early for the system's parser.
  if (url.find(u'\0') != std::u16string::npos) return false;
  bool https = false;
  std::u16string host;
  if (!platform::CrackUrl(url, https, host)) return false;
  return https && platform::AsciiEqualsIgnoreCase(host, build_config::kUpdateHost);
}

bool DownloadHttps(UpdateDomain domain, const std::u16string& url, std::vector<uint8_t>& body, uint64_t limit,
                   std::u16string& error, DownloadWatch* watch) {
  Forget(watch);
  body.clear();
  if (limit < 1 || limit > kMaxDownloadBytes) {
    error = u"Update size limit is invalid.";
    return false;
  }
  platform::HttpsRequest request;
  if (!OpenRequest(domain, url, request, error, watch)) return false;
  uint8_t buffer[kMemoryPiece];
  for (;;) {
    size_t got = 0;
    if (!platform::ReadHttps(request, buffer, sizeof buffer, got)) {
      error = u"HTTPS response read failed.";
      return false;
    }
    if (got == 0) return true;
    if (body.size() + got > limit) {
      error = u"HTTPS response exceeds the declared size limit.";
      return false;
    }
    body.insert(body.end(), buffer, buffer + got);
    if (watch && watch->on_bytes) watch->on_bytes(body.size());
  }
}

bool DownloadHttpsToFile(UpdateDomain domain, const std::u16string& url, const std::u16string& base,
                         const std::u16string& path, uint64_t expected_size, std::u16string& error,
                         DownloadWatch* watch) {
  Forget(watch);
  if (expected_size < 1 || expected_size > kMaxDownloadBytes) {
    error = u"Update file size is invalid.";
    return false;
  }
  const std::u16string directory = platform::ParentDirectory(path);
  DirectoryFailure failure;
  if (directory.empty() || !EnsureUpdateDirectory(directory, &failure)) {
    error = WithSystemError(u"Cannot create update staging directory.", base, failure);
    return false;
  }
  // Every failure from here on leaves no file behind.
  NewFile file(base, path);
  if (!file.Create()) {
    error = WithSystemError(u"Cannot create update staging file.", file.error(), base, path);
    return false;
  }
  platform::HttpsRequest request;
  if (!OpenRequest(domain, url, request, error, watch)) return false;
  std::vector<uint8_t> buffer(kFilePiece);
  uint64_t total = 0;
  for (;;) {
    size_t got = 0;
    if (!platform::ReadHttps(request, buffer.data(), buffer.size(), got)) {
      error = u"HTTPS response read failed.";
      return false;
    }
    if (got == 0) break;
    if (total + got > expected_size) return false;  // longer than the manifest says
    if (!file.Write(buffer.data(), got)) {
      error = WithSystemError(u"Cannot write update staging file.", file.error(), base, path);
      return false;
    }
    total += got;
    if (watch && watch->on_bytes) watch->on_bytes(total);
  }
  if (total != expected_size) {
    error = u"HTTPS response size does not match the manifest.";
    return false;
  }
  request.Close();
  return file.Commit();
}
