// What publishing must not undo in the tree it writes into: envelopes made for
// other updaters, and a release id already published with other bytes.
// Each check returns 0 when publishing may go on, 1 refused, 2 a file that
// cannot be read; `refusal` says why.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "release_files.h"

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

}  // namespace release
