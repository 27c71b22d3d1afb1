// HTTPS GET of one object from the update host: the envelope into memory, a
// release file into its staging file. A URL is accepted only inside the run's
// domain tree on the build's update host, before any connection.
#pragma once

#include <cstdint>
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

// The body into `body` (emptied first), at most `limit` bytes (1..128 MiB).
bool DownloadHttps(UpdateDomain domain, const std::u16string& url, std::vector<uint8_t>& body, uint64_t limit,
                   std::u16string& error, DownloadWatch* watch = nullptr);

// The body into the file at `path` (its directory made first), created as a
// NewFile below `base`; it must be exactly `expected_size` bytes. On any
// failure after the file was created it is deleted. Two failures leave
// `error` untouched: a body that grows past `expected_size`, and a failed
// flush.
bool DownloadHttpsToFile(UpdateDomain domain, const std::u16string& url, const std::u16string& base,
                         const std::u16string& path, uint64_t expected_size, std::u16string& error,
                         DownloadWatch* watch = nullptr);

// Whether `url` lies inside the domain's tree on the update host, with no
// user name, port of its own, query, fragment, backslash or "..".
bool IsAllowedHttpsUrl(UpdateDomain domain, const std::u16string& url);
