#include "update_http.h"

#include <deque>
#include <string>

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

// A download's message with the path it concerns, so that support can tell
// the envelope from a file and a file from another.
std::u16string AboutUrl(const char16_t* sentence, const std::u16string& url) {
  return std::u16string(sentence) + u" (" + UrlPathForLog(url) + u")";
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
                 std::u16string& error, DownloadWatch* watch, uint64_t range_from = 0) {
  if (!IsAllowedHttpsUrl(domain, url)) {
    error = u"Update URL is invalid.";
    return false;
  }
  const platform::HttpsOpenResult result = platform::OpenHttpsGet(url, request, range_from);
  Observe(request, result == platform::HttpsOpenResult::Ok, watch);
  switch (result) {
    case platform::HttpsOpenResult::Ok:
      return true;
    case platform::HttpsOpenResult::SessionFailed:
      error = u"InternetOpen failed.";
      return false;
    case platform::HttpsOpenResult::RequestFailed:
      error = AboutUrl(u"HTTPS request failed.", url);
      return false;
    case platform::HttpsOpenResult::StatusNot200:
      break;
  }
  error = u"HTTPS response status is not 200. (" +
          (request.status ? u"status " + Decimal(request.status) + u": " : std::u16string()) + UrlPathForLog(url) +
          u")";
  return false;
}

// The body's length as its Content-Length declares it; 0 when absent or not
// a plain number.
uint64_t DeclaredLength(platform::HttpsRequest& request) {
  std::string value;
  if (!platform::ReadHttpsHeader(request, "Content-Length", value) || value.empty() || value.size() > 15) return 0;
  uint64_t length = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return 0;
    length = length * 10 + static_cast<uint64_t>(c - '0');
  }
  return length;
}

}  // namespace

bool IsTooSlowError(const std::u16string& error) { return error.rfind(kTooSlowMessage, 0) == 0; }

uint64_t DownloadPace::Now() const { return ran_ + (running_ ? platform::AwakeMilliseconds() - resumed_at_ : 0); }

void DownloadPace::Resume(uint64_t to_come, bool bound) {
  bound_ = bound;
  if (!running_) {
    resumed_at_ = platform::AwakeMilliseconds();
    running_ = true;
  }
  to_come_ = to_come ? received_ + to_come : 0;
  if (samples_.empty()) samples_.push_back({Now(), received_});
}

void DownloadPace::Pause() {
  ran_ = Now();
  running_ = false;
}

bool DownloadPace::Holds(uint64_t more, const std::u16string& url, std::u16string& error) {
  constexpr uint64_t kWindow = build_config::kDownloadWindowMs;
  constexpr uint64_t kStep = kWindow / 16 ? kWindow / 16 : 1;
  received_ += more;
  const uint64_t now = Now();
  if (now - samples_.back().at >= kStep) samples_.push_back({now, received_});
  // The base is the newest moment at least one window old.
  while (samples_.size() > 1 && now - samples_[1].at >= kWindow) samples_.pop_front();
  if (now < kWindow) return true;
  const Sample& base = samples_.front();
  const uint64_t rate = (received_ - base.bytes) * 1000 / (now - base.at);
  const uint64_t left = to_come_ > received_ ? to_come_ - received_ : 0;
  // The floor is at least 1 B/s, so a rate that passes it divides.
  if (rate >= build_config::kDownloadFloorBytesPerSecond &&
      (!bound_ || left * 1000 / rate <= build_config::kDownloadBoundMs))
    return true;
  error = std::u16string(kTooSlowMessage) + u" (" + Decimal(rate) + u" B/s over the last " +
          Decimal((now - base.at) / 1000) + u" s, " + Decimal(left) + u" bytes to come: " + UrlPathForLog(url) + u")";
  return false;
}

std::u16string UrlPathForLog(const std::u16string& url) {
  const size_t scheme = url.find(u"://");
  const size_t path = scheme == std::u16string::npos ? std::u16string::npos : url.find(u'/', scheme + 3);
  return path == std::u16string::npos ? url : url.substr(path);
}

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
  const uint64_t declared = DeclaredLength(request);
  DownloadPace pace(declared <= limit ? declared : 0);
  uint8_t buffer[kMemoryPiece];
  for (;;) {
    size_t got = 0;
    if (!platform::ReadHttps(request, buffer, sizeof buffer, got)) {
      error = AboutUrl(u"HTTPS response read failed.", url);
      return false;
    }
    if (got == 0) return true;
    if (body.size() + got > limit) {
      error = AboutUrl(u"HTTPS response exceeds the declared size limit.", url);
      return false;
    }
    body.insert(body.end(), buffer, buffer + got);
    if (watch && watch->on_bytes) watch->on_bytes(body.size());
    if (!pace.Holds(got, url, error)) return false;
  }
}

bool DownloadHttpsToFile(UpdateDomain domain, const std::u16string& url, const std::u16string& base,
                         const std::u16string& path, uint64_t expected_size, std::u16string& error,
                         DownloadWatch* watch, FileDownload* how) {
  Forget(watch);
  if (how) how->kept = 0;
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
  // Every failure from here on leaves no file behind, but for the bytes a
  // broken or slow line brought, which a caller that asks keeps.
  NewFile file(base, path);
  uint64_t from = how && how->resume_from < expected_size ? how->resume_from : 0;
  // A partial file that cannot be continued as it is (gone, changed, held)
  // gives way to a whole download.
  if (from > 0 && !file.Continue(from)) from = 0;
  if (from == 0 && !file.Create()) {
    error = WithSystemError(u"Cannot create update staging file.", file.error(), base, path);
    return false;
  }
  uint64_t total = from;  // bytes in the file
  auto keep = [&] {
    if (!how || total == 0) return;
    file.Keep();
    how->kept = total;
  };
  platform::HttpsRequest request;
  if (!OpenRequest(domain, url, request, error, watch, from)) {
    // 416: the host's file is not longer than the partial one, which is of
    // no use then; any other failure keeps it for the next attempt.
    if (request.status != 416) keep();
    return false;
  }
  if (from > 0 && request.status == 206) {
    // Only exactly the rest of exactly this file continues it.
    const std::string expected = "bytes " + std::to_string(from) + "-" + std::to_string(expected_size - 1) + "/" +
                                 std::to_string(expected_size);
    std::string range;
    platform::ReadHttpsHeader(request, "Content-Range", range);
    if (range != expected) {
      error = u"HTTPS response range does not continue the staged file. (status 206, Content-Range \"" +
              Utf8ToWide(range) + u"\": " + UrlPathForLog(url) + u")";
      return false;
    }
  } else if (from > 0) {
    // A host that ignores Range sends the whole file: it starts again.
    total = 0;
    if (!file.Create()) {
      error = WithSystemError(u"Cannot create update staging file.", file.error(), base, path);
      return false;
    }
  }
  const uint64_t to_come = expected_size - total + (how ? how->later_bytes : 0);
  DownloadPace pace(to_come);
  // The release's pace runs while this body comes, and stops at every way out.
  DownloadPace unshared;
  DownloadPace& release_pace = how && how->pace ? *how->pace : unshared;
  struct BodyTime {
    DownloadPace& pace;
    ~BodyTime() { pace.Pause(); }
  } body_time{release_pace};
  release_pace.Resume(to_come, false);
  // Pieces are gathered into whole ones for the disk, so that the file is
  // written in the same pieces whatever the network's timing.
  std::vector<uint8_t> buffer(kFilePiece);
  size_t filled = 0;
  uint64_t received = 0;
  auto write_gathered = [&]() -> bool {
    if (filled == 0) return true;
    if (!file.Write(buffer.data(), filled)) {
      error = WithSystemError(u"Cannot write update staging file.", file.error(), base, path);
      return false;
    }
    total += filled;
    filled = 0;
    return true;
  };
  for (;;) {
    size_t got = 0;
    if (!platform::ReadHttps(request, buffer.data() + filled, buffer.size() - filled, got)) {
      // What came is kept; a write that fails now says so instead.
      error = AboutUrl(u"HTTPS response read failed.", url);
      if (!write_gathered()) return false;
      keep();
      return false;
    }
    if (got == 0) break;
    if (total + filled + got > expected_size) return false;  // longer than the manifest says
    filled += got;
    received += got;
    if (filled == buffer.size() && !write_gathered()) return false;
    if (watch && watch->on_bytes) watch->on_bytes(received);
    if (!pace.Holds(got, url, error) || !release_pace.Holds(got, url, error)) {
      if (!write_gathered()) return false;
      keep();
      return false;
    }
  }
  if (!write_gathered()) return false;
  if (total != expected_size) {
    error = AboutUrl(u"HTTPS response size does not match the manifest.", url);
    keep();
    return false;
  }
  request.Close();
  return file.Commit();
}
