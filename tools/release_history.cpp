// What a release tree already holds, judged before publishing into it.
#include "release_history.h"

#include <algorithm>
#include <map>
#include <system_error>

#include "json_tokens.h"
#include "platform/platform.h"
#include "rudu_build_config.h"
#include "text_and_paths.h"
#include "update_manifest.h"
#include "update_policy.h"

namespace fs = std::filesystem;

namespace release {
namespace {

// The "baseUrl" of an envelope's payload, signature unchecked: only to say
// which host a refused envelope names. Empty when it cannot be read.
std::string UnverifiedBaseUrl(const std::string& envelope) {
  // Any failed step, whether tokenizing, a missing key or bad base64, gives "". Index 0 is the
  // top-level object of each text. `tokens` is reused for the decoded payload.
  std::vector<JsonToken> tokens;
  std::u16string ignored;
  std::string text, base_url;
  std::vector<uint8_t> decoded;
  if (!TokenizeJson(envelope, tokens, ignored) ||
      !GetJsonString(envelope, tokens, FindJsonObjectValue(envelope, tokens, 0, "payloadBase64"), text) ||
      !platform::DecodeBase64(text, decoded))
    return "";
  const std::string payload(decoded.begin(), decoded.end());
  if (!TokenizeJson(payload, tokens, ignored) ||
      !GetJsonString(payload, tokens, FindJsonObjectValue(payload, tokens, 0, "baseUrl"), base_url))
    return "";
  return base_url;
}

}  // namespace

// Checks the stable and test envelopes of both domains, four files at most. Returns 0 when every
// envelope present is accepted, 1 with `refusal` when the updater's verifier refuses one, and 2
// when one cannot be read. The first problem ends the scan.
int TreeIsForThisBuild(const fs::path& tree, const std::string& out_dir, std::string& refusal) {
  for (UpdateDomain domain : {UpdateDomain::Legacy, UpdateDomain::V2}) {
    for (const std::u16string channel : {u"stable", u"test"}) {
      const std::string relative = PathOnHost(GetEnvelopeUrl(domain, channel));
      const fs::path file = tree / fs::u8path(relative);
      std::error_code ec;
      // symlink_status does not follow links, so a dangling link counts as present. A status error
      // gives a type that exists() reports as absent, and the envelope is skipped.
      if (!fs::exists(fs::symlink_status(file, ec))) continue;
      std::string bytes;
      // Reads one byte past kMaxEnvelopeBytes, so the verifier is given more than the maximum for
      // an oversized file instead of a cut-down copy.
      if (!ReadBytes(file, bytes, kMaxEnvelopeBytes + 1)) {
        refusal = "cannot read " + out_dir + "/" + relative + " to see which host and key it was made for";
        return 2;
      }
      UpdateManifest manifest;
      std::u16string error;
      if (VerifyAndParseEnvelope(std::vector<uint8_t>(bytes.begin(), bytes.end()), domain, channel, manifest, error))
        continue;
      std::string why = WideToUtf8(error);
      // Matches the verifier's exact error texts. Any other text, or a changed one, is passed on
      // as the verifier wrote it.
      if (error == u"Update manifest signature verification failed.") {
        why = "it is signed with another key than the one built in (" + std::string(build_config::kPublicKeyHex) + ")";
      } else if (error == u"Signed manifest baseUrl is not allowed.") {
        // The base URL is read without checking the signature, only to name the host in the
        // message. When it cannot be read, the verifier's text stays.
        const std::string base_url = UnverifiedBaseUrl(bytes);
        if (!base_url.empty())
          why = "it names its files at " + base_url + ", and this rudu-release publishes for " +
                WideToUtf8(GetUpdateUrlPrefix(domain));
      }
      refusal = out_dir + "/" + relative + " is not for the updaters this rudu-release was built for: " + why +
                ". Publish into a new tree, or with the rudu-release of the release build that made this one.";
      return 1;
    }
  }
  return 0;
}

// Returns 0 with `same` false when the release directory is absent, and 0 with `same` true when it
// holds exactly `files` with the same hashes. Returns 1 with the differences listed in `refusal`,
// and 2 when listing or hashing fails.
int ReleaseIdIsFree(const fs::path& release_dir, const fs::path& release_root, const std::string& shown,
                     const std::vector<ReleaseFile>& files, bool& same, std::string& refusal) {
  same = false;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(release_dir, ec))) return 0;
  std::map<std::string, fs::path> existing;
  std::vector<std::string> differences;
  for (auto it = fs::recursive_directory_iterator(release_dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::file_status status = it->symlink_status(ec);
    // Any error while walking, including one from fs::relative, stops the loop through its `!ec`
    // condition and is reported at 387.
    if (ec) break;
    if (fs::is_directory(status)) continue;
    // Keys are made relative to `release_root` so that they compare with ReleaseFile::relative.
    // The path relative to `release_dir` at 382 is only for the message.
    const fs::path below = fs::relative(it->path(), release_root, ec);
    const std::string relative = below.generic_u8string();
    // Links, other non-regular entries, and anything resolving outside `release_root` ("../…")
    // cannot belong to a release and count as differences.
    if (!fs::is_regular_file(status) || relative.compare(0, 3, "../") == 0) {
      differences.push_back(fs::relative(it->path(), release_dir, ec).generic_u8string() + " is not a file of this release");
    } else {
      existing[relative] = it->path();
    }
  }
  if (ec) {
    refusal = "cannot list " + shown + ": " + ec.message();
    return 2;
  }
  for (const ReleaseFile& f : files) {
    const auto it = existing.find(f.relative);
    std::string sha256;
    if (it == existing.end()) {
      differences.push_back(f.relative + " is not in the published release");
    } else if (!Sha256File(it->second, sha256)) {
      refusal = "cannot read " + shown + "/files/" + f.relative;
      return 2;
    } else if (sha256 != f.sha256) {
      differences.push_back(f.relative + " has other bytes");
    }
  }
  // The reverse check lists files already published that the new release lacks. Each one is a
  // linear search of `files`.
  for (const auto& e : existing) {
    if (std::none_of(files.begin(), files.end(), [&](const ReleaseFile& f) { return f.relative == e.first; }))
      differences.push_back(e.first + " is in the published release, not in this one");
  }
  if (differences.empty()) {
    // An identical earlier publish is not a refusal; `same` lets the caller treat it as the same
    // release again.
    same = true;
    return 0;
  }
  refusal = "the release id is already published in " + shown + " with other content, and a release id is never "
            "reused: players, caches and CDNs keep its files. Publish under a new release id and a higher sequence. "
            "(If that earlier publish was interrupted and never uploaded, delete " + shown + " first.)";
  for (const std::string& d : differences) refusal += "\n  " + d;
  return 1;
}

// Appends one entry for each envelope of `domain` that exists, stable first, then test, and never
// clears `releases`. On a return of 1 or 2, entries for channels read before the failing one stay
// appended.
int ReadTreeReleases(const fs::path& tree, const std::string& out_dir, UpdateDomain domain,
                     std::vector<PublishedRelease>& releases, std::string& refusal) {
  for (const std::u16string channel : {u"stable", u"test"}) {
    const std::string relative = PathOnHost(GetEnvelopeUrl(domain, channel));
    const fs::path file = tree / fs::u8path(relative);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) continue;
    std::string bytes;
    PublishedRelease published;
    published.where = out_dir + "/" + relative;
    std::u16string error;
    if (!ReadBytes(file, bytes, kMaxEnvelopeBytes + 1)) {
      refusal = "cannot read " + published.where;
      return 2;
    }
    if (!VerifyAndParseEnvelope(std::vector<uint8_t>(bytes.begin(), bytes.end()), domain, channel, published.manifest,
                                error)) {
      refusal = published.where + " is refused by the updater: " + WideToUtf8(error);
      return 1;
    }
    releases.push_back(published);
  }
  return 0;
}

// Looks for the highest published sequence at or above the new one, skipping the same id at its
// own sequence. Example: published A at 7 and B at 9. New C at 8 is refused against B with the
// "older" text. C at 9 gets the equal-sequence text. B at 9 again passes.
bool SequenceIsFree(const UpdateManifest& release, const std::vector<PublishedRelease>& published,
                    std::string& refusal) {
  const PublishedRelease* highest = nullptr;
  for (const PublishedRelease& p : published) {
    if (p.manifest.sequence < release.sequence) continue;
    // The same release again at its own sequence: a promotion or a re-signing.
    if (p.manifest.sequence == release.sequence && p.manifest.release_id == release.release_id) continue;
    if (!highest || p.manifest.sequence > highest->manifest.sequence) highest = &p;
  }
  if (!highest) return true;
  const std::string theirs = std::to_string(highest->manifest.sequence);
  const std::string ours = std::to_string(release.sequence);
  refusal = "sequence " + ours + " of release " + release.release_id + " is not above sequence " + theirs +
            " of release " + highest->manifest.release_id + " in " + highest->where + "; ";
  if (highest->manifest.sequence == release.sequence)
    refusal += "players accept an equal sequence, so two releases would share one number and serving either "
               "envelope would switch players between them. ";
  else
    refusal += "every player who has sequence " + theirs + " refuses it as older than the installed sequence. ";
  refusal += "Publish release " + release.release_id + " with a sequence above " + theirs + ".";
  return false;
}

// Files are matched by exact internal path, so paths differing only in case count as different
// files. A match must agree in both size and sha256.
std::vector<std::string> FileDifferences(const UpdateManifest& release, const UpdateManifest& published) {
  std::vector<std::string> differences;
  for (const UpdateFileEntry& f : release.files) {
    const auto it = std::find_if(published.files.begin(), published.files.end(),
                                 [&](const UpdateFileEntry& p) { return p.path == f.path; });
    if (it == published.files.end())
      differences.push_back(GenericPath(f.path) + " is not in the published release");
    else if (it->size != f.size || it->sha256 != f.sha256)
      differences.push_back(GenericPath(f.path) + " has other bytes");
  }
  for (const UpdateFileEntry& p : published.files) {
    if (std::none_of(release.files.begin(), release.files.end(),
                     [&](const UpdateFileEntry& f) { return f.path == p.path; }))
      differences.push_back(GenericPath(p.path) + " is in the published release, not in this one");
  }
  return differences;
}

// Only manifests with the same release id are compared; other ids pass. The first one with
// different files gives the refusal and ends the check.
bool SameIdHasSameFiles(const UpdateManifest& release, const std::vector<PublishedRelease>& published,
                        std::string& refusal) {
  for (const PublishedRelease& p : published) {
    if (p.manifest.release_id != release.release_id) continue;
    const std::vector<std::string> differences = FileDifferences(release, p.manifest);
    if (differences.empty()) continue;
    refusal = "release " + release.release_id + " is already published in " + p.where +
              " with other content, and a release id is never reused: players, caches and CDNs keep its files. "
              "Publish under a new release id and a higher sequence.";
    for (const std::string& d : differences) refusal += "\n  " + d;
    return false;
  }
  return true;
}

}  // namespace release
