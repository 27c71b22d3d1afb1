// What the release tool's commands print alike.
#include "release_output.h"

#include <algorithm>
#include <cstdio>

#include "text_and_paths.h"

namespace release {

int Error(const std::string& message) {
  std::fprintf(stderr, "rudu-release: %s\n", message.c_str());
  return 2;
}

int Refused(const std::u16string& message) {
  std::fprintf(stderr, "%s\n", WideToUtf8(message).c_str());
  return 1;
}

void PrintSummary(const UpdateManifest& m) {
  std::printf("release %s sequence %llu\n", m.release_id.c_str(), static_cast<unsigned long long>(m.sequence));
  for (const auto& f : m.files) {
    std::string path = WideToUtf8(f.path);
    // Paths print with forward slashes, whatever separator the manifest entry's path holds.
    std::replace(path.begin(), path.end(), '\\', '/');
    std::printf("%s %llu %s\n", path.c_str(), static_cast<unsigned long long>(f.size), f.sha256.c_str());
  }
}

std::string DownloadFailureText(const std::u16string& message) {
  std::string text = WideToUtf8(message);
  // Only the last parenthesised group can be stripped, and only when it ends the message; an empty
  // message finds no " (" at all, so back() is never reached on it.
  const size_t open = text.rfind(" (");
  if (open == std::string::npos || text.back() != ')') return text;
  const std::string inside = text.substr(open + 2, text.size() - open - 3);
  const bool path = inside.rfind("/", 0) == 0;
  // A status group needs only digits between "status " and the first ": /": "x (status 404:
  // /RuduVodadu/a)" gives inside "status 404: /RuduVodadu/a" and returns "x".
  const bool status = inside.rfind("status ", 0) == 0 && inside.find(": /") != std::string::npos &&
                      inside.find_first_not_of("0123456789", 7) == inside.find(": /");
  return path || status ? text.substr(0, open) : text;
}

}  // namespace release
