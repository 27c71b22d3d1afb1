// What publishing must not undo in the tree it writes into: envelopes made for
// other updaters, and a release id already published with other bytes.
// Each check returns 0 when publishing may go on, 1 refused, 2 a file that
// cannot be read; `refusal` says why.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "release_files.h"
#include "update_records.h"

namespace release {

// Every envelope already in the tree must be one the updaters built with this
// tool accept: a tree made by a tool built for another host or key would be
// served to players whose updaters refuse half of it. `out_dir` as the
// publisher wrote it.
int TreeIsForThisBuild(const std::filesystem::path& tree, const std::string& out_dir, std::string& refusal);

// A release id names its bytes for good: players, caches and CDNs keep them.
// The same files again are accepted, e.g. a test release promoted to stable:
// then `same`. `release_dir` is the release's directory, `release_root` the
// files' below it, `shown` the release's directory as the publisher names it.
int ReleaseIdIsFree(const std::filesystem::path& release_dir, const std::filesystem::path& release_root,
                    const std::string& shown, const std::vector<ReleaseFile>& files, bool& same,
                    std::string& refusal);

// A release the players may already have: a channel envelope in the tree or
// on the update host, verified, and where it was found.
struct PublishedRelease {
  std::string where;  // the envelope's file or URL, as the report names it
  bool on_host = false;
  UpdateManifest manifest;
};

// The domain's channel envelopes in the tree, each verified (TreeIsForThisBuild
// has proven them); a channel without one is left out.
int ReadTreeReleases(const std::filesystem::path& tree, const std::string& out_dir, UpdateDomain domain,
                     std::vector<PublishedRelease>& releases, std::string& refusal);

// A player keeps the highest sequence it installed and refuses anything
// below it, and takes an equal one: a release must have a sequence above
// every one published for its domain, or the highest one when every
// envelope holding that sequence names this very release.
bool SequenceIsFree(const UpdateManifest& release, const std::vector<PublishedRelease>& published,
                    std::string& refusal);

// A release id published anywhere with another list of files, sizes or
// SHA-256 sums is a reused id.
bool SameIdHasSameFiles(const UpdateManifest& release, const std::vector<PublishedRelease>& published,
                        std::string& refusal);

// The publish summary's words for a manifest's files that differ from
// `published`'s, one per line.
std::vector<std::string> FileDifferences(const UpdateManifest& release, const UpdateManifest& published);

}  // namespace release
