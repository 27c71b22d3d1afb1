// HTTPS GET of one object from the update host: the envelope into memory, a
// release file into its staging file. A URL is accepted only inside the run's
// domain tree on the build's update host, before any connection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "update_policy.h"
#include "update_util.h"

constexpr uint64_t kMaxDownloadBytes = kMaxUpdateFileBytes;

// The body into `body` (emptied first), at most `limit` bytes (1..128 MiB).
bool DownloadHttps(UpdateDomain domain, const std::u16string& url, std::vector<uint8_t>& body, uint64_t limit,
                   std::u16string& error);

// The body into the file at `path` (its directory made first), created as a
// NewFile below `base`; it must be exactly `expected_size` bytes. On any
// failure after the file was created it is deleted. Two failures leave
// `error` untouched: a body that grows past `expected_size`, and a failed
// flush.
bool DownloadHttpsToFile(UpdateDomain domain, const std::u16string& url, const std::u16string& base,
                         const std::u16string& path, uint64_t expected_size, std::u16string& error);

// Whether `url` lies inside the domain's tree on the update host, with no
// user name, port of its own, query, fragment, backslash or "..".
bool IsAllowedHttpsUrl(UpdateDomain domain, const std::u16string& url);
