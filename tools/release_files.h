// A release's files as the release tool handles them: read, written whole and
// hashed; named as the updater's policy names them and as the host serves
// them; and the key file they are signed with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "update_arguments.h"

namespace release {

struct ReleaseFile {
  std::string relative;  // '/' separated, below --files
  uintmax_t size;
  std::string sha256;
};

// At most `limit` bytes of the file.
bool ReadBytes(const std::filesystem::path& path, std::string& bytes, size_t limit = SIZE_MAX);

// The whole file or, through a temporary name beside it, nothing; missing
// parent directories are made.
bool WriteBytes(const std::filesystem::path& path, const std::string& bytes);

// The file's SHA-256 as 64 lowercase hex digits.
bool Sha256File(const std::filesystem::path& path, std::string& hex);

// The seed of a key file made by 'rudu-release keygen', or `error` naming the file.
bool ReadKey(const std::string& file, uint8_t seed[32], std::string& error);

// A '/' separated path below --files as a manifest names it ('\' between
// levels), and back.
std::u16string InternalPath(const std::string& relative);
std::string GenericPath(const std::u16string& internal);

// ASCII letters in lower case: names as Windows compares them.
std::string AsciiLowerText(std::string text);

// The manifest the updater reads, as JSON text: the release's files at
// their URLs on the update host, for one channel. `sequence` decimal digits.
std::string ManifestPayload(UpdateDomain domain, const std::string& release_id, const std::string& sequence,
                            const std::string& channel, const std::vector<ReleaseFile>& files);

// The path below the tree's root of a URL on the update host.
std::string PathOnHost(const std::u16string& url);

}  // namespace release
