// rudu-release check: what the update host serves right now, met exactly as
// every player's updater meets it. Each envelope comes through the updater's
// own transfer code (DownloadEnvelopeWithRetry: its URL rules, certificate
// checks, no redirect, limits, user agent and retries) and its own
// VerifyAndParseEnvelope; each file it names goes through StageRemoteUpdate
// into a temporary file and is proven by size and SHA-256, then deleted.
// Nothing is installed, and a game root given with --game is only read.
//
// Decisions where the request left room:
// - A domain or channel named with an option is expected to be published: a
//   404 there is a failure. Without options all four are looked at, and one
//   the host does not have is only reported; a host that has none of them
//   fails unless the caller expects it empty (--allow-empty).
// - A response that needed a retry is a warning, not a failure: the updater
//   accepts what it got on its second or third attempt.
// - Warnings (caching, encoding, retries) never change the exit code.
// - A file that cannot be written below the temporary directory is a local
//   error (exit 2), not the host's.
// - --game judges the launcher as ROOT\ZodiDizorOri.exe, where the launcher
//   of an installed game lives; a file whose proven copy an earlier run left
//   in the staging tree is named as staged, not as a download.
// - Every file is fetched, as a fresh installation would fetch it, and each
//   failure is reported, where the updater stops at the first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "update_arguments.h"

namespace release {

struct CheckRequest {
  std::vector<UpdateDomain> domains;      // in the order checked
  std::vector<std::u16string> channels;   // "stable", "test"
  bool domain_named = false;              // --domain was given
  bool channel_named = false;             // --channel was given
  bool allow_empty = false;               // --allow-empty: a host serving nothing passes
  bool has_public_key = false;            // --public-key, else the build's key
  uint8_t public_key[32] = {};
  std::u16string game_root;               // full path; empty without --game
  std::string game_root_shown;            // as the publisher wrote it
  std::u16string temporary_parent;        // full path; the check's own directory goes below it
  bool show_progress = false;             // standard error is a terminal
  std::string trusted_ca;                 // the CA file trusted and why; "" for the build's
};

// Runs the check and prints its report on standard output (progress, when
// asked, on standard error). 0: every updater would accept and install what
// is served; 1: one would refuse or fail; 2: a local error.
int RunCheck(const CheckRequest& request);

// Seconds since 1970 of an HTTP date (IMF-fixdate, RFC 850 or asctime form).
bool ParseHttpDate(const std::string& text, int64_t& seconds);

// Why caches may keep an envelope served with these fields for more than a
// minute after it changes: one line, or "" when they may not. `now` stands in
// for a missing or unreadable Date.
std::string EnvelopeCacheWarning(const std::string& cache_control, const std::string& expires,
                                 const std::string& date, int64_t now);

}  // namespace release
