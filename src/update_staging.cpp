#include "update_staging.h"

#include "platform/platform.h"
#include "text_and_paths.h"
#include "update_files.h"
#include "update_http.h"
#include "update_policy.h"
#include "update_retry.h"

namespace {

void WaitAfterAttempt(int attempt, const std::u16string& error, DownloadWatch* watch) {
  if (attempt >= kRetryAttempts) return;
  if (watch) watch->retried.push_back(error);
  platform::SleepMilliseconds(kRetryWaitsMs[attempt - 1]);
}

// A link or junction planted in the staging tree, or at "_update" or "v2"
// while a download runs, must not carry a write or a deletion outside the
// game root: every create and delete is proven below the root itself.
bool StagingPathIsSafe(const UpdatePaths& paths, const PendingUpdate& item, std::u16string& error) {
  return ValidateUpdateTargetPath(paths.root(), item.staging_path, true, error);
}

}  // namespace

bool DownloadEnvelopeWithRetry(UpdateDomain domain, const std::u16string& url, std::vector<uint8_t>& body,
                               uint64_t limit, std::u16string& error, DownloadWatch* watch) {
  for (int attempt = 1; attempt <= kRetryAttempts; ++attempt) {
    error.clear();
    body.clear();
    if (DownloadHttps(domain, url, body, limit, error, watch)) return true;
    WaitAfterAttempt(attempt, error, watch);
  }
  if (error.empty()) error = u"Cannot download the signed update envelope.";
  return false;
}

bool StagedUpdateMatches(const PendingUpdate& item) { return FileHoldsEntry(item.staging_path, item); }

bool StageRemoteUpdate(const UpdatePaths& paths, const PendingUpdate& item, std::u16string& error,
                       DownloadWatch* watch) {
  if (!StagingPathIsSafe(paths, item, error)) return false;
  // A proven copy is kept, writable: it may have taken a read-only
  // attribute just before a move that a crash or failure cut off.
  if (StagedUpdateMatches(item) && MakeWritable(item.staging_path)) return true;
  DeleteOwnedFile(paths.root(), item.staging_path);
  for (int attempt = 1; attempt <= kRetryAttempts; ++attempt) {
    error.clear();
    if (!StagingPathIsSafe(paths, item, error)) return false;
    if (DownloadHttpsToFile(paths.domain(), item.url, paths.root(), item.staging_path, item.size, error, watch) &&
        StagedUpdateMatches(item))
      return true;
    DeleteOwnedFile(paths.root(), item.staging_path);
    WaitAfterAttempt(attempt, error.empty() ? u"Downloaded update file failed SHA-256 validation." : error, watch);
  }
  if (error.empty()) error = u"Downloaded update file failed SHA-256 validation.";
  return false;
}

bool StageMemoryUpdate(const UpdatePaths& paths, const PendingUpdate& item, const std::vector<uint8_t>& content,
                       std::u16string& error) {
  if (content.size() != item.size) {
    error = u"Internal update state size is invalid.";
    return false;
  }
  if (!StagingPathIsSafe(paths, item, error)) return false;
  // A proven copy is kept, writable: it may have taken a read-only
  // attribute just before a move that a crash or failure cut off.
  if (StagedUpdateMatches(item) && MakeWritable(item.staging_path)) return true;
  const std::u16string directory = platform::ParentDirectory(item.staging_path);
  DirectoryFailure failure;
  if (directory.empty() || !EnsureUpdateDirectory(directory, &failure)) {
    error = WithSystemError(u"Cannot create internal update staging directory.", paths.root(), failure);
    return false;
  }
  NewFile file(paths.root(), item.staging_path);
  if (!file.Create()) {
    error = WithSystemError(u"Cannot create internal update staging file.", file.error(), paths.root(),
                            item.staging_path);
    return false;
  }
  // A short write is a failure here; it is not continued.
  const bool written = file.WritePieces(content.data(), content.size()) && file.Commit();
  if (!written || !StagedUpdateMatches(item)) {
    file.Discard();
    if (written) DeleteOwnedFile(paths.root(), item.staging_path);
    error = WithSystemError(u"Cannot persist verified update manifest staging file.", file.error(), paths.root(),
                            item.staging_path);
    return false;
  }
  return true;
}
