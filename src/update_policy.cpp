/*
 * Holds the update policy. This covers the files each domain may name, the text rules for release
 * ids and hashes, and how paths are classified on disk. It also covers the level-by-level walk
 * that keeps a target below the game root, the V2 completeness rule, and the update URLs. The
 * manifest parser relies on IsSafeReleaseId, IsLowerHexSha256, IsAllowedUpdatePath,
 * IsCompleteV2Manifest and GetUpdateUrlPrefix. ValidateUpdateTargetPath builds on
 * QueryUpdatePathState, called once per path level.
 */
#include "update_policy.h"

#include <cstring>
#include <string>

#include "platform/platform.h"
#include "rudu_build_config.h"
#include "text_and_paths.h"

// The one place that names each domain's files; the release tool words its
// refusals from these too.
const char16_t* const kLegacyUpdateFiles[3] = {u"ZodiDizorOri.exe", u"Rc\\PICINFO.BIN", u"Rc\\ZONINFO.BIN"};

// Matched case-sensitively, unlike the legacy list.
const char16_t* const kV2RuntimeFiles[6] = {u"ZodiDizorOri.exe", u"Rc\\pakd2.dat", u"Rc\\pakd3.dat",
                                            u"Rc\\pakd4.dat",     u"Rc\\KMQ.dll",   u"Rc\\gfxdw.dll"};

// 22 visible units, so index 22 is where TryGetV2FileClientDirectory starts reading hex.
const char16_t kV2BundleRoot[] = u"_zada_doda_zavedo\\bin\\";
static_assert(sizeof kV2BundleRoot / sizeof kV2BundleRoot[0] == 23, "the bundle's name starts at unit 22");
const char16_t* const kV2BundleMembers[3] = {u"ZadaDodaZavedo.exe", u"ZadaDodaZavedo.Hook.dll",
                                             u"ZadaDodaZavedo.TlsBackend.dll"};

namespace {

const std::u16string kBundleRoot = kV2BundleRoot;

bool IsLowerHex(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'); }

// Recognises "_zada_doda_zavedo\bin\<16hex>-<16hex>-<16hex>\<member>" and yields
// its 72-unit bundle directory.
bool TryGetV2FileClientDirectory(const std::u16string& path, std::u16string* directory) {
  // The layout is 22 root units, then 16 hex, '-' at 38, 16 hex, '-' at 55, and 16 hex up to 71,
  // giving 72 units. A separator follows at 72 and the member begins at 73. The minimum of 74
  // demands at least one member unit.
  if (path.size() < 74 || path.compare(0, kBundleRoot.size(), kBundleRoot) != 0) return false;
  for (size_t i = 22; i < 72; ++i) {
    const bool dash = (i == 38 || i == 55);
    if (dash ? path[i] != u'-' : !IsLowerHex(path[i])) return false;
  }
  if (path[72] != u'\\') return false;
  const std::u16string member = path.substr(73);
  bool known = false;
  // The member must equal one of the three names exactly, case included.
  for (const char16_t* m : kV2BundleMembers) known = known || member == m;
  if (!known) return false;
  // The directory is the first 72 units, without the trailing separator.
  if (directory) *directory = path.substr(0, kV2BundleDirectoryLength);
  return true;
}

// Each URL is joined at compile time from RUDU_UPDATE_ORIGIN and a fixed suffix.
const char16_t kLegacyPrefix[] = RUDU_UPDATE_ORIGIN u"/RuduVodadu/";
const char16_t kV2Prefix[] = RUDU_UPDATE_ORIGIN u"/RuduVodadu/v2/";
const char16_t kLegacyStable[] = RUDU_UPDATE_ORIGIN u"/RuduVodadu/channels/stable.signed.json";
const char16_t kLegacyTest[] = RUDU_UPDATE_ORIGIN u"/RuduVodadu/channels/test.signed.json";
const char16_t kV2Stable[] = RUDU_UPDATE_ORIGIN u"/RuduVodadu/v2/channels/stable.signed.json";
const char16_t kV2Test[] = RUDU_UPDATE_ORIGIN u"/RuduVodadu/v2/channels/test.signed.json";

}  // namespace

bool IsSafeReleaseId(const std::string& id) {
  // strchr would also match the string's terminator, so '\0' is refused explicitly.
  static const char kCharacters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-";
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (c == '\0' || std::strchr(kCharacters, c) == nullptr) return false;
  return id.back() != '.';
}

bool IsLowerHexSha256(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool QueryUpdatePathState(const std::u16string& path, UpdatePathState& state, uint32_t& attributes,
                          std::u16string& error) {
  uint32_t last_error = 0;
  // On failure, ReadAttributes returns kInvalidAttributes and reports the cause in last_error.
  attributes = platform::ReadAttributes(path, last_error);
  if (attributes == platform::kInvalidAttributes) {
    // A missing file and a missing parent directory both count as Missing. Any other failure, such
    // as denied access, is an error.
    if (last_error == platform::kErrorFileNotFound || last_error == platform::kErrorPathNotFound) {
      state = UpdatePathState::Missing;
      return true;
    }
    error = u"Cannot inspect update path state.";
    return false;
  }
  // Tested before the directory bit, so a directory that is a reparse point (a junction) is
  // Forbidden.
  if (attributes & (platform::kAttrReparsePoint | platform::kAttrSparse | platform::kAttrDevice)) {
    state = UpdatePathState::Forbidden;
  } else if (attributes & platform::kAttrDirectory) {
    state = UpdatePathState::Directory;
  } else {
    state = UpdatePathState::RegularFile;
  }
  return true;
}

bool QueryUpdatePathState(const std::u16string& path, UpdatePathState& state, std::u16string& error) {
  uint32_t attributes = 0;
  return QueryUpdatePathState(path, state, attributes, error);
}

bool FitsPathLimit(const std::u16string& path, std::u16string& error) {
  // The length must be strictly below kMaxPath, which is why the message states kMaxPath - 1 as
  // the most allowed.
  if (path.size() < platform::kMaxPath) return true;
  error = u"Update target path is too long. (" + Decimal(path.size()) + u" units, at most " +
          Decimal(platform::kMaxPath - 1) + u": " + path + u")";
  return false;
}

bool ValidateUpdateTargetPath(const std::u16string& base, const std::u16string& target, bool allow_missing,
                              std::u16string& error) {
  std::u16string full_base, full_target;
  const bool base_ok = platform::FullPath(base, full_base);
  const bool target_ok = platform::FullPath(target, full_target);
  if (!base_ok || !target_ok) {
    // The updater's own paths are full already: one that cannot be formed
    // is too long for the game's folder, and says so.
    if (FitsPathLimit(target, error) && FitsPathLimit(base, error)) error = u"Update target path resolution failed.";
    return false;
  }
  while (full_base.size() > platform::kRootLength && full_base.back() == u'\\') full_base.pop_back();

  UpdatePathState state = UpdatePathState::Missing;
  if (!QueryUpdatePathState(full_base, state, error)) return false;
  if (state != UpdatePathState::Directory) {
    error = u"Update root uses a forbidden file type.";
    return false;
  }

  // A drive's root keeps its separator ("C:\\"), and is the prefix itself.
  const std::u16string prefix = full_base.back() == u'\\' ? full_base : full_base + u'\\';
  // Requires a strictly longer target with the prefix. The base itself, or a sibling like
  // "C:\Game2" against "C:\Game\", is refused.
  if (full_target.size() <= prefix.size() || !platform::PathStartsWith(full_target, prefix)) {
    error = u"Update target escapes the game root.";
    return false;
  }

  // Walks each level below the base down to the target. For base C:\G and target C:\G\Rc\KMQ.dll,
  // it checks C:\G\Rc and then the file. Missing levels are allowed to continue, while a regular
  // file on the way is refused.
  size_t position = prefix.size();
  for (;;) {
    const size_t sep = full_target.find(u'\\', position);
    const bool whole = sep == std::u16string::npos;
    const std::u16string level = whole ? full_target : full_target.substr(0, sep);
    if (!QueryUpdatePathState(level, state, error)) return false;
    if (state == UpdatePathState::Forbidden) {
      error = u"Update target uses a forbidden file type.";
      return false;
    }
    if (whole) break;
    if (state == UpdatePathState::RegularFile) {
      error = u"Update target parent is not a directory.";
      return false;
    }
    position = sep + 1;
  }
  // The last level checked decides: a file passes, a directory is refused, and a missing target
  // passes only with allow_missing.
  if (state == UpdatePathState::RegularFile) return true;
  if (state == UpdatePathState::Directory) {
    error = u"Update target uses a forbidden file type.";
    return false;
  }
  if (allow_missing) return true;
  error = u"Required update target is missing.";
  return false;
}

bool IsAllowedUpdatePath(UpdateDomain domain, const std::u16string& path) {
  if (path.empty() || path.size() > 240) return false;
  if (path[0] == u'\\' || path[0] == u'/') return false;
  // Refuses ':' (drive or stream), '/', any "..", even inside a name, and doubled separators.
  if (path.find_first_of(u":/") != std::u16string::npos || path.find(u"..") != std::u16string::npos ||
      path.find(u"\\\\") != std::u16string::npos)
    return false;
  size_t start = 0;
  for (;;) {
    const size_t sep = path.find(u'\\', start);
    const std::u16string segment = path.substr(start, sep == std::u16string::npos ? std::u16string::npos : sep - start);
    // An empty segment catches a trailing separator. A "." segment would name its own parent
    // level.
    if (segment.empty() || segment == u".") return false;
    if (sep == std::u16string::npos) break;
    start = sep + 1;
  }

  if (domain == UpdateDomain::Legacy) {
    for (const char16_t* file : kLegacyUpdateFiles)
      if (platform::AsciiEqualsIgnoreCase(path, file)) return true;
    return false;
  }
  if (domain == UpdateDomain::V2) {
    for (const char16_t* file : kV2RuntimeFiles)
      if (path == file) return true;
    return TryGetV2FileClientDirectory(path, nullptr);
  }
  return false;
}

bool IsCompleteV2Manifest(const UpdateManifest& manifest, std::u16string& error) {
  // Nine is six runtime files plus three members. With that exact count, finding all nine names
  // accounts for every entry, so no other file can be present.
  if (manifest.domain != UpdateDomain::V2 || manifest.files.size() != 9) {
    error = u"V2 manifest does not describe the complete target state.";
    return false;
  }
  for (const char16_t* required : kV2RuntimeFiles) {
    bool found = false;
    for (const auto& entry : manifest.files) found = found || entry.path == required;
    if (!found) {
      error = u"V2 manifest is missing a required fixed runtime file.";
      return false;
    }
  }
  std::u16string bundle;
  bool members[3] = {false, false, false};
  for (const auto& entry : manifest.files) {
    // The runtime files do not start with the bundle root and are skipped. Any entry that does
    // start with it must be a valid bundle path.
    if (entry.path.compare(0, 17, u"_zada_doda_zavedo") != 0) continue;
    std::u16string directory;
    if (!TryGetV2FileClientDirectory(entry.path, &directory)) {
      error = u"V2 manifest contains an invalid FileClient path.";
      return false;
    }
    if (bundle.empty()) {
      bundle = directory;
    } else if (bundle != directory) {
      error = u"V2 manifest mixes FileClient bundle identities.";
      return false;
    }
    const std::u16string member = entry.path.substr(kV2BundleDirectoryLength + 1);
    for (int i = 0; i < 3; ++i) members[i] = members[i] || member == kV2BundleMembers[i];
  }
  if (!members[0] || !members[1] || !members[2]) {
    error = u"V2 manifest is missing a FileClient bundle member.";
    return false;
  }
  return true;
}

const char16_t* GetUpdateUrlPrefix(UpdateDomain domain) {
  return domain == UpdateDomain::V2 ? kV2Prefix : kLegacyPrefix;
}

const char16_t* GetEnvelopeUrl(UpdateDomain domain, const std::u16string& channel) {
  // Only the exact, case-sensitive "test" selects the test envelope. Anything else, including an
  // empty channel, selects stable.
  const bool test = channel == u"test";
  if (domain == UpdateDomain::V2) return test ? kV2Test : kV2Stable;
  return test ? kLegacyTest : kLegacyStable;
}
