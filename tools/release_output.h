// What the release tool's commands print alike: an error or the updater's
// refusal, each returning its exit code, and the summary of a manifest.
#pragma once

#include <string>

#include "update_records.h"

namespace release {

// "rudu-release: <message>" on standard error; exit code 2 (usage, key or file).
int Error(const std::string& message);

// The updater's own refusal on standard error; exit code 1.
int Refused(const std::u16string& message);

// The release id, sequence and every file with its size and SHA-256, on
// standard output.
void PrintSummary(const UpdateManifest& manifest);

// A download's failure as the tool words it: the updater's message without
// the URL path and status it adds for its log, "(/RuduVodadu/...)" or
// "(status 404: /RuduVodadu/...)", since the tool names the whole URL and
// the status itself.
std::string DownloadFailureText(const std::u16string& message);

}  // namespace release
