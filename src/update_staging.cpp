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

// What a partial staging file is for: a file of another release or content
// is never continued.
std::string PartialRecordText(const PendingUpdate& item) {
  return "RuduVodadur partial download\r\nrelease " + item.release_id + "\r\npath " + WideToUtf8(item.path) +
         "\r\nsize " + std::to_string(item.size) + "\r\nsha256 " + item.sha256 + "\r\n";
}

// The length of the regular file at `path`; 0 when there is none or it
// cannot be read.
uint64_t FileLength(const std::u16string& path) {
  platform::File file;
  uint32_t error = 0;
  uint64_t size = 0;
  if (!platform::OpenForReadShared(path, false, file, error) || !platform::FileSize(file, size, error)) return 0;
  return size;
}

bool RecordNamesItem(const UpdatePaths& paths, const PendingUpdate& item) {
  const std::u16string record = PartialRecordPath(item);
  std::u16string ignored;
  if (!ValidateUpdateTargetPath(paths.root(), record, false, ignored)) return false;
  platform::File file;
  uint32_t error = 0;
  if (!platform::OpenForReadShared(record, false, file, error)) return false;
  const std::string expected = PartialRecordText(item);
  std::string text(expected.size() + 1, '\0');
  size_t got = 0, total = 0;
  while (total < text.size() && platform::ReadFromFile(file, &text[total], text.size() - total, got, error) && got)
    total += got;
  return total == expected.size() && text.compare(0, total, expected) == 0;
}

bool WritePartialRecord(const UpdatePaths& paths, const PendingUpdate& item) {
  const std::string text = PartialRecordText(item);
  NewFile record(paths.root(), PartialRecordPath(item));
  if (!record.Create() || !record.WritePieces(text.data(), text.size())) return false;
  record.Keep();
  return true;
}

void RemovePartialRecord(const UpdatePaths& paths, const PendingUpdate& item) {
  const std::u16string record = PartialRecordPath(item);
  bool present = false;
  std::u16string ignored;
  if (ValidateUpdateTargetPath(paths.root(), record, true, ignored) && QueryRegularOrMissing(record, present, ignored) &&
      present)
    DeleteOwnedFile(paths.root(), record);
}

// The length of a partial staging file that this item's record names, to go
// on from; 0 when there is none to continue.
uint64_t PartialToContinue(const UpdatePaths& paths, const PendingUpdate& item) {
  if (!RecordNamesItem(paths, item)) return 0;
  const uint64_t length = FileLength(item.staging_path);
  return length < item.size ? length : 0;
}

}  // namespace

std::u16string PartialRecordPath(const PendingUpdate& item) { return item.staging_path + u".rudu-partial"; }

uint64_t BytesStillToStage(const PendingUpdate& item) {
  const uint64_t length = FileLength(item.staging_path);
  return length <= item.size ? item.size - length : item.size;
}

bool DownloadEnvelopeWithRetry(UpdateDomain domain, const std::u16string& url, std::vector<uint8_t>& body,
                               uint64_t limit, std::u16string& error, DownloadWatch* watch) {
  for (int attempt = 1; attempt <= kRetryAttempts; ++attempt) {
    error.clear();
    body.clear();
    if (DownloadHttps(domain, url, body, limit, error, watch)) return true;
    if (IsTooSlowError(error)) return false;
    WaitAfterAttempt(attempt, error, watch);
  }
  if (error.empty()) error = u"Cannot download the signed update envelope.";
  return false;
}

bool StagedUpdateMatches(const PendingUpdate& item) { return FileHoldsEntry(item.staging_path, item); }

bool StageRemoteUpdate(const UpdatePaths& paths, const PendingUpdate& item, std::u16string& error,
                       DownloadWatch* watch, uint64_t later_bytes, DownloadPace* pace) {
  if (!StagingPathIsSafe(paths, item, error)) return false;
  // A proven copy is kept, writable: it may have taken a read-only
  // attribute just before a move that a crash or failure cut off.
  if (StagedUpdateMatches(item) && MakeWritable(item.staging_path)) {
    RemovePartialRecord(paths, item);
    return true;
  }
  uint64_t partial = PartialToContinue(paths, item);
  bool recorded = partial > 0;
  if (!recorded) {
    DeleteOwnedFile(paths.root(), item.staging_path);
    RemovePartialRecord(paths, item);
  }
  for (int attempt = 1; attempt <= kRetryAttempts; ++attempt) {
    error.clear();
    if (!StagingPathIsSafe(paths, item, error)) return false;
    FileDownload how;
    how.resume_from = partial;
    how.later_bytes = later_bytes;
    how.pace = pace;
    if (DownloadHttpsToFile(paths.domain(), item.url, paths.root(), item.staging_path, item.size, error, watch,
                            &how) &&
        StagedUpdateMatches(item)) {
      if (recorded) RemovePartialRecord(paths, item);
      return true;
    }
    partial = how.kept;
    // A partial file without its record would never be continued.
    if (partial > 0 && !recorded) recorded = WritePartialRecord(paths, item);
    if (partial == 0 || !recorded) {
      // Whatever is there is of no use: a file the proof refused (a resumed
      // one included) is fetched whole.
      DeleteOwnedFile(paths.root(), item.staging_path);
      if (recorded) RemovePartialRecord(paths, item);
      partial = 0;
      recorded = false;
    }
    if (IsTooSlowError(error)) return false;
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
