// A game folder as installed, given to publish as a release's files.
#include "release_installed_game.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <system_error>

namespace fs = std::filesystem;

namespace release {

bool IsInstalledGame(const fs::path& source) {
  std::error_code ec;
  for (fs::directory_iterator it(source, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = AsciiLowerText(it->path().filename().u8string());
    if (name == "ruduvodadur.exe" || name == "_update") return true;
  }
  return false;
}

void ReportLeftOut(const std::vector<std::string>& left_out, const std::vector<ReleaseFile>& taken,
                   UpdateDomain domain, const std::string& files_dir) {
  if (left_out.empty()) return;
  std::map<std::string, size_t> collapsed;
  std::vector<std::string> lines;
  for (const std::string& path : left_out) {
    const size_t slash = path.find('/');
    const std::string top = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const bool taken_below = !top.empty() && std::any_of(taken.begin(), taken.end(), [&](const ReleaseFile& f) {
      return f.relative.compare(0, top.size(), top) == 0;
    });
    if (top.empty() || taken_below) {
      lines.push_back(path);
    } else if (collapsed[top]++ == 0) {
      lines.push_back(top);
    }
  }
  std::fprintf(stderr, "rudu-release: %s is an installed game (it holds RuduVodadur.exe or _update); "
               "left out, not files of a %s release:\n",
               files_dir.c_str(), domain == UpdateDomain::V2 ? "V2" : "legacy");
  for (const std::string& line : lines) {
    const auto it = collapsed.find(line);
    if (it == collapsed.end()) {
      std::fprintf(stderr, "  %s\n", line.c_str());
    } else {
      std::fprintf(stderr, "  %s (%zu %s)\n", line.c_str(), it->second, it->second == 1 ? "file" : "files");
    }
  }
}

}  // namespace release
