// HTTPS GET of one object from the update host: the envelope into memory, a
// release file into its staging file. A URL is accepted only inside the run's
// domain tree on the build's update host, before any connection.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "update_policy.h"
#include "update_arguments.h"

constexpr uint64_t kMaxDownloadBytes = kMaxUpdateFileBytes;

// What a caller that judges the host (the release tool's check) learns about
// a download while it runs, without changing what the download does. The
// updater itself passes none.
struct DownloadWatch {
  // In: response header fields to read, by name.
  std::vector<std::string> header_names;
  // Out, from the latest response: its status (0 when none arrived) and, when
  // it was 200, one value per name ("" when the field is absent).
  uint32_t status = 0;
  std::vector<std::string> header_values;
  // Out: the system's reason when the latest request got no response at all.
  std::string failure;
  // Out: the message of every failed attempt that was tried again.
  std::vector<std::u16string> retried;
  // Called after every piece of a body with the bytes of this attempt so far.
  std::function<void(uint64_t received)> on_bytes;
};

// Every download keeps a pace: over the last kDownloadWindowMs its rate must
// stay at or above the floor, and the bytes still to come must take no longer
// than the bound at that rate. One that does not ends with the message
// kTooSlowMessage, and the caller does not try it again in this start: the
// same line would only make the player wait twice as long.
constexpr char16_t kTooSlowMessage[] = u"Update download is too slow to finish in this start.";
// Whether `error` is a download ended for its pace.
bool IsTooSlowError(const std::u16string& error);

// The pace of a download, or of the downloads of one release one after
// another: its rate over the last window, taken from the bytes that had come
// at moments at least a step apart. Its clock runs only while a body comes
// (from the response's headers to its end), so the time each request takes
// to begin (connection, TLS handshake, headers) never counts as a slow line.
// Nothing is judged before one whole window of bodies has passed. A pace
// shared by a release's files judges the floor alone: many small files on a
// line below it, each body shorter than a window, are judged together, but
// the short bodies of small files, in slow start on a line of long latency,
// say nothing of the bandwidth that the bound would reckon the rest with.
class DownloadPace {
 public:
  // Paused, with nothing to come: Resume starts it.
  DownloadPace() = default;
  // Running at once; `to_come` as for Resume.
  explicit DownloadPace(uint64_t to_come) { Resume(to_come); }
  // A body begins. `to_come`: the bytes it and what follows it still need (0:
  // unknown). `bound`: whether the bound is judged too, or the floor alone.
  void Resume(uint64_t to_come, bool bound = true);
  // The body ended, whatever its outcome; its clock stops until the next.
  void Pause();
  // After `more` bytes came: false, with `error` said, when the line is too
  // slow to bring the rest soon.
  bool Holds(uint64_t more, const std::u16string& url, std::u16string& error);

 private:
  struct Sample {
    uint64_t at;
    uint64_t bytes;
  };
  // Milliseconds of bodies so far.
  uint64_t Now() const;
  uint64_t to_come_ = 0;       // received_ once all that is needed has come; 0: unknown
  uint64_t received_ = 0;
  uint64_t ran_ = 0;           // ms of the bodies before the current one
  uint64_t resumed_at_ = 0;    // when the current body began (AwakeMilliseconds)
  bool running_ = false;
  bool bound_ = true;
  std::deque<Sample> samples_;
};

// The body into `body` (emptied first), at most `limit` bytes (1..128 MiB).
bool DownloadHttps(UpdateDomain domain, const std::u16string& url, std::vector<uint8_t>& body, uint64_t limit,
                   std::u16string& error, DownloadWatch* watch = nullptr);

// How a download into a file begins, and what it left.
struct FileDownload {
  // In: the length of the partial file at the path to go on from (0: the
  // whole file, into a new one). It is asked for with a Range from there; a
  // 206 whose Content-Range names exactly that offset and the whole size is
  // appended, a 200 starts the file again from byte 0.
  uint64_t resume_from = 0;
  // In: the bytes that come after this file (the rest of a release), which
  // its pace must leave time for.
  uint64_t later_bytes = 0;
  // In: the pace shared with the release's other downloads, which judges the
  // floor across them (none: this download's own pace alone).
  DownloadPace* pace = nullptr;
  // Out: the bytes left in the file at the path when the attempt failed on
  // the network (a broken or stalled line, a body that ended early, a pace
  // too slow), for a later attempt to go on from; 0 when none were.
  uint64_t kept = 0;
};

// The body into the file at `path` (its directory made first), created as a
// NewFile below `base`, or continued as `how` says; it must be exactly
// `expected_size` bytes. A failure after the file was created deletes it,
// unless `how` is given and the bytes so far are kept (how->kept). Two
// failures leave `error` untouched: a body that grows past `expected_size`,
// and a failed flush.
bool DownloadHttpsToFile(UpdateDomain domain, const std::u16string& url, const std::u16string& base,
                         const std::u16string& path, uint64_t expected_size, std::u16string& error,
                         DownloadWatch* watch = nullptr, FileDownload* how = nullptr);

// The path of `url` below the host ("/RuduVodadu/..."), as the log names it.
std::u16string UrlPathForLog(const std::u16string& url);

// Whether `url` lies inside the domain's tree on the update host, with no
// user name, port of its own, query, fragment, backslash or "..".
bool IsAllowedHttpsUrl(UpdateDomain domain, const std::u16string& url);
