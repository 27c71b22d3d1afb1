// Nothing is installed straight from the network: the envelope is fetched
// with bounded retries, and each file is brought into its staging file and
// proven by size and SHA-256 first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "update_http.h"
#include "update_paths.h"

// Up to three attempts of DownloadHttps; the last attempt's message, or
// "Cannot download the signed update envelope." when it left none. A watch
// sees every attempt and the message of each that was tried again.
bool DownloadEnvelopeWithRetry(UpdateDomain domain, const std::u16string& url, std::vector<uint8_t>& body,
                               uint64_t limit, std::u16string& error, DownloadWatch* watch = nullptr);

// Whether the item's staging file holds exactly its size and SHA-256.
bool StagedUpdateMatches(const PendingUpdate& item);

// Keeps a staging file that already matches; else downloads it (three
// attempts) and proves it. The staging path must lie below the game root
// with no link on the way. No invalid staging file is left behind: a file
// that the network left partial stays, with a record beside it of what it is
// for (release, path, size, SHA-256), and is continued with a Range request
// by the next attempt, in this start or a later one; the whole is proven as
// ever. A download too slow to finish is not tried again in this start.
// `later_bytes` are the bytes of the release still to come after this file;
// `pace`, when given, is shared with the release's other downloads.
// A watch sees every download and the message of each attempt tried again.
bool StageRemoteUpdate(const UpdatePaths& paths, const PendingUpdate& item, std::u16string& error,
                       DownloadWatch* watch = nullptr, uint64_t later_bytes = 0, DownloadPace* pace = nullptr);

// The bytes of the item still to download: its size less what its staging
// file already holds (all of it when that is longer than the item).
uint64_t BytesStillToStage(const PendingUpdate& item);

// The record kept beside a partial staging file.
std::u16string PartialRecordPath(const PendingUpdate& item);

// Writes `content` (the verified V2 envelope) to the item's staging file and
// reads it back through StagedUpdateMatches. `paths` names the game root
// below which the staging path must lie.
bool StageMemoryUpdate(const UpdatePaths& paths, const PendingUpdate& item, const std::vector<uint8_t>& content,
                       std::u16string& error);
