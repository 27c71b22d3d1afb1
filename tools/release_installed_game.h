// A game folder as installed, given to publish as a release's files: telling
// it apart, and naming what publish leaves out of it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "release_files.h"
#include "update_arguments.h"

namespace release {

// The updater and its state never belong to a release: a folder holding
// RuduVodadur.exe or _update is a game as installed.
bool IsInstalledGame(const std::filesystem::path& source);

// On standard error, the files of an installed game that are no files of the
// domain, a whole top-level directory in one line when none of its files was
// taken; nothing when none was left out.
void ReportLeftOut(const std::vector<std::string>& left_out, const std::vector<ReleaseFile>& taken,
                   UpdateDomain domain, const std::string& files_dir);

}  // namespace release
