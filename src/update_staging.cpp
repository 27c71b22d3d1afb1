#include "update_staging.h"

#include "platform/platform.h"
#include "update_hash.h"
#include "update_http.h"
#include "update_policy.h"

namespace {

constexpr int kAttempts = 3;
constexpr size_t kWritePiece = 65536;

void WaitAfterAttempt(int attempt) {
  if (attempt < kAttempts) platform::SleepMilliseconds(kRetryWaitsMs[attempt - 1]);
}

void DeleteStagingFile(const std::u16string& path) {
  uint32_t ignored = 0;
  platform::RemoveFile(path, ignored);
}

// A link or junction planted in the staging tree must not carry a write or a
// deletion outside the game root.
bool StagingPathIsSafe(const UpdateArguments& args, const PendingUpdate& item, std::u16string& error) {
  // The state directory is the base of the proof, so it must exist first; a
  // link in its place fails the proof below.
  const std::u16string state = GetUpdateStateDirectory(args);
  EnsureUpdateDirectory(state);
  return ValidateUpdateTargetPath(state, item.staging_path, true, error);
}

}  // namespace

bool DownloadEnvelopeWithRetry(UpdateDomain domain, const std::u16string& url, std::vector<uint8_t>& body,
                               uint64_t limit, std::u16string& error) {
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    error.clear();
    body.clear();
    if (DownloadHttps(domain, url, body, limit, error)) return true;
    WaitAfterAttempt(attempt);
  }
  if (error.empty()) error = u"Cannot download the signed update envelope.";
  return false;
}

bool StagedUpdateMatches(const PendingUpdate& item) {
  std::string digest;
  uint64_t size = 0;
  std::u16string ignored;
  return ComputeFileSha256(item.staging_path, digest, size, ignored) && size == item.size && digest == item.sha256;
}

bool StageRemoteUpdate(const UpdateArguments& args, const PendingUpdate& item, std::u16string& error) {
  if (!StagingPathIsSafe(args, item, error)) return false;
  if (StagedUpdateMatches(item)) return true;
  DeleteStagingFile(item.staging_path);
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    error.clear();
    if (!StagingPathIsSafe(args, item, error)) return false;
    if (DownloadHttpsToFile(args.domain, item.url, item.staging_path, item.size, error) && StagedUpdateMatches(item))
      return true;
    DeleteStagingFile(item.staging_path);
    WaitAfterAttempt(attempt);
  }
  if (error.empty()) error = u"Downloaded update file failed SHA-256 validation.";
  return false;
}

bool StageMemoryUpdate(const UpdateArguments& args, const PendingUpdate& item, const std::vector<uint8_t>& content,
                       std::u16string& error) {
  if (content.size() != item.size) {
    error = u"Internal update state size is invalid.";
    return false;
  }
  if (!StagingPathIsSafe(args, item, error)) return false;
  if (StagedUpdateMatches(item)) return true;
  const size_t sep = item.staging_path.find_last_of(u"\\/");
  if (sep == std::u16string::npos || !EnsureUpdateDirectory(item.staging_path.substr(0, sep))) {
    error = u"Cannot create internal update staging directory.";
    return false;
  }
  platform::File file;
  uint32_t last_error = 0;
  if (!platform::CreateFileForWrite(item.staging_path, file, last_error)) {
    error = u"Cannot create internal update staging file.";
    return false;
  }
  bool ok = true;
  for (size_t done = 0; ok && done < content.size();) {
    const size_t piece = content.size() - done < kWritePiece ? content.size() - done : kWritePiece;
    size_t written = 0;
    // A short write is a failure here; it is not continued.
    ok = platform::WriteToFile(file, content.data() + done, piece, written, last_error) && written == piece;
    done += piece;
  }
  if (ok) ok = platform::FlushFile(file, last_error);
  file.Close();
  if (ok) ok = StagedUpdateMatches(item);
  if (!ok) {
    DeleteStagingFile(item.staging_path);
    error = u"Cannot persist verified update manifest staging file.";
    return false;
  }
  return true;
}
