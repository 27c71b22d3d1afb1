// Which paths an update may touch, where the updater keeps its state, the
// proof that a path lies safely below its base, and the update host's URLs.
#pragma once

#include <cstdint>
#include <string>

#include "update_records.h"
#include "update_arguments.h"

// Bounds shared by the manifest, the transfer and the transaction.
constexpr uint64_t kMaxUpdateFileBytes = 134217728;  // one file of a release, and any download
constexpr uint64_t kMaxEnvelopeBytes = 1048576;      // the signed envelope

// 1..64 bytes of [A-Za-z0-9._-], not ending in a dot (Windows would drop it,
// so "r1." would share the directory of "r1" and "..." would name the
// parent). Safe as one directory name of the staging and backup trees; the
// manifest parser and the journal reader apply it alike.
bool IsSafeReleaseId(const std::string& id);

// Exactly 64 characters of "0123456789abcdef".
bool IsLowerHexSha256(const std::string& text);

enum class UpdatePathState : uint32_t { Missing = 0, RegularFile = 1, Directory = 2, Forbidden = 3 };

// Classifies `path` on disk. `attributes` always receives the raw value. A
// missing path or parent is Missing; a reparse point, sparse file or device
// is Forbidden, before the directory test.
bool QueryUpdatePathState(const std::u16string& path, UpdatePathState& state, uint32_t& attributes,
                          std::u16string& error);

// The same without the raw attributes.
bool QueryUpdatePathState(const std::u16string& path, UpdatePathState& state, std::u16string& error);

// True when `path` (a full path) stays below the platform's path limit; else
// false with "Update target path is too long." naming its length, the limit
// and the path: a game folder too long for a release, not a broken install.
bool FitsPathLimit(const std::u16string& path, std::u16string& error);

// Proves that `target` lies strictly below the plain directory `base` with no
// link, junction, device or sparse file on the way, and that it is a regular
// file (or missing, when `allow_missing`). `base` may be a drive's root.
bool ValidateUpdateTargetPath(const std::u16string& base, const std::u16string& target, bool allow_missing,
                              std::u16string& error);

// The files a release may hold, as a manifest names them (`\` between
// levels). A legacy release holds some of its three, matched without regard
// to letter case; a V2 release holds exactly the six runtime files and one
// bundle: kV2BundleRoot, a directory "<16 hex>-<16 hex>-<16 hex>" and in it
// the three members.
extern const char16_t* const kLegacyUpdateFiles[3];
extern const char16_t* const kV2RuntimeFiles[6];
extern const char16_t kV2BundleRoot[];
constexpr size_t kV2BundleDirectoryLength = 72;  // the root and the bundle's directory
extern const char16_t* const kV2BundleMembers[3];

// Whether a manifest (or journal) of `domain` may name this relative path.
bool IsAllowedUpdatePath(UpdateDomain domain, const std::u16string& path);
// Whether a V2 manifest names exactly the six runtime files and one complete
// FileClient bundle.
bool IsCompleteV2Manifest(const UpdateManifest& manifest, std::u16string& error);

// "https://<host>[:port]/RuduVodadu/" or ".../RuduVodadu/v2/" (V2 only).
const char16_t* GetUpdateUrlPrefix(UpdateDomain domain);
// The signed envelope of a domain and channel; anything but exactly "test"
// selects "stable".
const char16_t* GetEnvelopeUrl(UpdateDomain domain, const std::u16string& channel);
