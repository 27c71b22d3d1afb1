// Why the updater's verification refuses a release, every file and rule at
// once, where the updater itself names only the first.
#pragma once

#include <string>
#include <vector>

#include "release_files.h"
#include "update_arguments.h"

namespace release {

// One line for each file that breaks a rule, naming the file and the rule,
// then what a complete V2 release lacks; `files_dir` as the publisher wrote it.
std::vector<std::string> ExplainRefusal(UpdateDomain domain, const std::vector<ReleaseFile>& files,
                                        const std::string& files_dir);

}  // namespace release
