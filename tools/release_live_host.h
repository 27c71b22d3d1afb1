// What the update host this tool was built for serves now, asked as every
// player's updater asks it: its transfer code, URL rules and certificate
// checks. Publishing judges a release against it as against its own tree:
// a lost or fresh tree must not hide what players already have.
#pragma once

#include <string>
#include <vector>

#include "release_history.h"
#include "release_options.h"
#include "update_arguments.h"
#include "update_records.h"

namespace release {

// The certificate authorities the host is checked against: the build's,
// unless --ca-bundle FILE names a PEM file, or SSL_CERT_FILE does where the
// build trusts the system's store (the Linux tool only; Windows trusts its
// system store). `trusted` names the file and
// where it came from, "" for the build's. False, with `error`, for a file
// that cannot be read or an option the Windows tool cannot honour.
bool TrustCaBundle(const Arguments& args, std::string& trusted, std::string& error);

// The domain's channel envelopes the host serves, verified; a channel it
// answers 404 for goes into `unpublished`. 0 read; 1 refused: the host could
// not be asked, or serves an envelope the updaters refuse (`refusal` says
// which and why).
int ReadHostReleases(UpdateDomain domain, std::vector<PublishedRelease>& releases,
                     std::vector<std::u16string>& unpublished, std::string& refusal);

// A release that no channel names any more still has its files on the host:
// each file of `release` is asked for at its URL. 0 when the host serves
// none of them, or every one with the same bytes (`served` then says so);
// 1 refused: some are served with other bytes or missing beside served ones
// (a reused id), or the host could not be asked.
int HostServesReleaseFiles(const UpdateManifest& release, bool& served, std::string& refusal);

}  // namespace release
