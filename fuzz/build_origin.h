// What the fuzz targets share about the build they run in.
//
// Seeds name the update host as https://localhost:NNNN, with whatever port
// the build they were written with had. A manifest whose baseUrl is not this
// build's is refused before its files are read, so every input names this
// build's origin instead, and no port change can blind a target again.
//
// RUDU_FUZZ_MUST_ACCEPT=1 makes a target trap on an input it refuses: the
// test command replays the seeds named valid-* that way, so a valid seed that
// stops being accepted fails the replay instead of quietly testing less.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include "rudu_build_config.h"

namespace fuzz {

// The build's origin as ASCII ("https://localhost:47463").
inline const std::string& BuildOrigin() {
  static const std::string origin = [] {
    std::string out;
    for (const char16_t* p = RUDU_UPDATE_ORIGIN; *p; ++p) out.push_back(static_cast<char>(*p));
    return out;
  }();
  return origin;
}

// Every "https://localhost:" followed by digits, replaced by the build's origin.
inline std::string WithBuildOrigin(const std::string& text) {
  static const char kPrefix[] = "https://localhost:";
  const size_t prefix = std::strlen(kPrefix);
  std::string out;
  size_t at = 0;
  for (;;) {
    const size_t found = text.find(kPrefix, at);
    if (found == std::string::npos) break;
    size_t end = found + prefix;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == found + prefix) {
      out.append(text, at, end - at);
    } else {
      out.append(text, at, found - at);
      out += BuildOrigin();
    }
    at = end;
  }
  out.append(text, at, std::string::npos);
  return out;
}

inline bool MustAccept() {
  static const bool must = [] {
    const char* value = std::getenv("RUDU_FUZZ_MUST_ACCEPT");
    return value && std::strcmp(value, "1") == 0;
  }();
  return must;
}

}  // namespace fuzz
