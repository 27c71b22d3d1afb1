// Whether a signed release may join what is already published for its
// domain: the tree it is written into and, unless offline, the live update
// host. Publish and promote judge alike, before anything is written.
#pragma once

#include <filesystem>
#include <string>

#include "update_records.h"

namespace release {

struct Judgement {
  std::string refusal;  // why not, when refused or on a file error
  std::string report;   // the line to print before writing: what the host serves, or that it was not asked
};

// 0 may be written; 1 refused; 2 a file of the tree cannot be read.
// `out_dir` as the publisher wrote it.
int JudgeAgainstPublished(const std::filesystem::path& tree, const std::string& out_dir,
                          const UpdateManifest& release, bool offline, Judgement& judgement);

}  // namespace release
