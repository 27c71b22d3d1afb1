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

// What an installed game may give: nothing while an update's journal says
// its files are half old, half new (`refusal` names the journal); for V2,
// only the bundle its installed envelope names, as "_zada_doda_zavedo/bin/
// <id>/" in `bundle` ("" without an installed envelope the updater accepts).
// 0 may go on, 1 refused.
int JudgeInstalledGame(const std::filesystem::path& source, const std::string& files_dir, UpdateDomain domain,
                       std::string& bundle, std::string& refusal);

// A file of another bundle than `bundle` (from JudgeInstalledGame).
bool InOtherBundle(const std::string& relative, const std::string& bundle);

// On standard error, the files of an installed game that are no files of the
// domain, a whole top-level directory in one line when none of its files was
// taken; nothing when none was left out.
void ReportLeftOut(const std::vector<std::string>& left_out, const std::vector<ReleaseFile>& taken,
                   UpdateDomain domain, const std::string& files_dir);

}  // namespace release
