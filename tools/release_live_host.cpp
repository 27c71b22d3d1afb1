// What the update host serves now, asked through the updater's own transfer.
#include "release_live_host.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "platform/platform.h"
#include "release_files.h"
#include "release_lib.h"
#include "release_output.h"
#include "rudu_build_config.h"
#include "text_and_paths.h"
#include "update_http.h"
#include "update_manifest.h"
#include "update_policy.h"

namespace fs = std::filesystem;

namespace release {
namespace {

// Compared verbatim with the transfer's error text to tell a body over the limit from other
// failures.
const char16_t kTooLong[] = u"HTTPS response exceeds the declared size limit.";

std::string Unreachable(const std::u16string& error, const std::u16string& url, const DownloadWatch& watch) {
  return "cannot ask the update host what it serves: " + DownloadFailureText(error) + " " + WideToUtf8(url) +
         (watch.failure.empty() ? "" : " (" + watch.failure + ")") +
         ". Without it a fresh or lost tree could reuse a release id or a sequence that players already have. "
         "Publish when the host answers, or with --offline when nothing is published there yet.";
}

bool Sha256Hex(const std::vector<uint8_t>& bytes, std::string& hex) {
  platform::Sha256 hash;
  uint8_t digest[32];
  if (!hash.Begin()) return false;
  // Hashes in 1 MiB pieces because Update takes a 32-bit length, e.g. 2.5 MiB takes three calls; a
  // failing step returns false, which the caller counts as other bytes.
  for (size_t at = 0; at < bytes.size(); at += 1u << 20) {
    const size_t piece = std::min<size_t>(bytes.size() - at, 1u << 20);
    if (!hash.Update(bytes.data() + at, static_cast<uint32_t>(piece))) return false;
  }
  if (!hash.Finish(digest)) return false;
  hex = ToHex(digest, 32);
  return true;
}

}  // namespace

bool TrustCaBundle(const Arguments& args, std::string& trusted, std::string& error) {
  trusted.clear();
  const auto option = args.options.find("ca-bundle");
  std::string file;
  if (option != args.options.end()) {
    file = option->second;
    trusted = file + " (--ca-bundle)";
  } else {
#ifndef _WIN32
    // It stands in for the system's store, as in OpenSSL: a build that
    // trusts an authority file of its own (a test or rehearsal build) keeps it.
    const char* environment = build_config::kCaBundle[0] == '\0' ? std::getenv("SSL_CERT_FILE") : nullptr;
    if (environment && *environment) {
      file = environment;
      trusted = file + " (SSL_CERT_FILE)";
    }
#endif
  }
  // Nothing named leaves the build's own authorities in force, with `trusted` empty.
  if (file.empty()) return true;
  std::string bytes;
  // The file is read first, with a limit of 1, so an unreadable one gets its own message; a
  // failure of TrustHttpsCaFile is reported as the Windows case.
  if (!ReadBytes(fs::u8path(file), bytes, 1)) {
    error = "cannot read the certificate authority file " + trusted;
    return false;
  }
  if (!platform::TrustHttpsCaFile(file)) {
    error = "--ca-bundle is for the Linux tool: on Windows the system's certificate store decides what is trusted";
    return false;
  }
  return true;
}

int ReadHostReleases(UpdateDomain domain, std::vector<PublishedRelease>& releases,
                     std::vector<std::u16string>& unpublished, std::string& refusal) {
  // Asked in order, stable then test; a 404 only marks the channel unpublished, while any other
  // failure refuses at once, leaving stable's entry already in `releases`.
  for (const std::u16string channel : {u"stable", u"test"}) {
    const std::u16string url = GetEnvelopeUrl(domain, channel);
    std::vector<uint8_t> envelope;
    std::u16string error;
    DownloadWatch watch;
    if (!DownloadHttps(domain, url, envelope, kMaxEnvelopeBytes, error, &watch)) {
      if (watch.status == 404) {
        unpublished.push_back(channel);
        continue;
      }
      refusal = Unreachable(error, url, watch);
      return 1;
    }
    PublishedRelease published;
    published.where = WideToUtf8(url);
    published.on_host = true;
    if (!VerifyAndParseEnvelope(envelope, domain, channel, published.manifest, error)) {
      // What it serves cannot be judged: publishing over it could go below
      // what some players have.
      refusal = "the update host serves " + published.where + ", which the updaters built with this tool refuse: " +
                WideToUtf8(error) + " Its release and sequence cannot be known; find out what was uploaded there.";
      return 1;
    }
    releases.push_back(published);
  }
  return 0;
}

int HostServesReleaseFiles(const UpdateManifest& release, bool& served, std::string& refusal) {
  served = false;
  std::vector<std::string> differences;
  size_t found = 0;
  for (const UpdateFileEntry& f : release.files) {
    std::vector<uint8_t> body;
    std::u16string error;
    DownloadWatch watch;
    // One byte above the expected size, capped at kMaxDownloadBytes, so a longer body fails as too
    // long, e.g. size 100 gives a limit of 101.
    const uint64_t limit = std::min<uint64_t>(f.size + 1, kMaxDownloadBytes);
    std::string sha256;
    if (DownloadHttps(release.domain, f.url, body, limit, error, &watch)) {
      ++found;
      // The hex is compared exactly, so `f.sha256` must be lowercase to match.
      if (body.size() != f.size || !Sha256Hex(body, sha256) || sha256 != f.sha256)
        differences.push_back(GenericPath(f.path) + " has other bytes");
    } else if (watch.status == 404) {
      differences.push_back(GenericPath(f.path) + " is not served");
    } else if (error == kTooLong) {
      ++found;
      differences.push_back(GenericPath(f.path) + " has other bytes");
    } else {
      refusal = Unreachable(error, f.url, watch);
      return 1;
    }
  }
  // No file served means the id was never on the host: 0 with `served` false.
  if (found == 0) return 0;
  // Every file served with its bytes means the release is there already; any difference, including
  // a 404 beside served files, refuses with each one listed.
  if (differences.empty()) {
    served = true;
    return 0;
  }
  const std::string files = WideToUtf8(release.base_url);
  refusal = "the update host already serves files of release " + release.release_id + " at " + files +
            " with other content, though no channel names it now, and a release id is never reused: players, "
            "caches and CDNs keep its files. Publish under a new release id and a higher sequence.";
  for (const std::string& d : differences) refusal += "\n  " + d;
  return 1;
}

}  // namespace release
