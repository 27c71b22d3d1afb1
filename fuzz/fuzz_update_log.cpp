// update.log as a player sends it: whatever a crash, a power cut or an editor
// left. The release tool's reader must split it into the lines an
// independent reading finds, keep every valid line's bytes, replace the
// rest with valid UTF-8 (checked by the C library's iconv), and match only
// what the message holds.
//
// A seed named valid-* is a log the updater writes: replayed with
// RUDU_FUZZ_MUST_ACCEPT=1 every line must have its time stamp and a known
// opening.
#include <iconv.h>

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "build_origin.h"
#include "log_catalogue.h"
#include "release_update_log.h"

// A broken rule names itself before the trap.
#define REQUIRE(rule)                                                        \
  do {                                                                       \
    if (!(rule)) {                                                           \
      std::fprintf(stderr, "fuzz_update_log:%d: broken: %s\n", __LINE__, #rule); \
      __builtin_trap();                                                      \
    }                                                                        \
  } while (0)

namespace {

// The C library's verdict: strict UTF-8 with no NUL.
bool IsCleanUtf8(const std::string& text) {
  if (text.find('\0') != std::string::npos) return false;
  static iconv_t convert = iconv_open("UTF-32LE", "UTF-8");
  REQUIRE(convert != reinterpret_cast<iconv_t>(-1));
  iconv(convert, nullptr, nullptr, nullptr, nullptr);
  std::string in = text;
  char* from = in.data();
  size_t left = in.size();
  std::vector<char> out(4 * in.size() + 4);
  char* to = out.data();
  size_t room = out.size();
  return iconv(convert, &from, &left, &to, &room) != static_cast<size_t>(-1) && left == 0;
}

bool IsStamp(const std::string& stamp) {
  static const char kShape[] = "dddd-dd-dd dd:dd:dd";
  if (stamp.size() != sizeof kShape - 1) return false;
  for (size_t i = 0; i < stamp.size(); ++i)
    if (kShape[i] == 'd' ? !(stamp[i] >= '0' && stamp[i] <= '9') : stamp[i] != kShape[i]) return false;
  return true;
}

bool InCatalogue(const LogSentence* sentence) {
  const std::vector<LogSentence>& catalogue = LogCatalogue();
  return sentence >= catalogue.data() && sentence < catalogue.data() + catalogue.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  const std::vector<release::LogRun> runs = release::ReadUpdateLog(bytes);

  // The lines an independent split finds: LF ends a line, CRs are no part of
  // it, an empty line is none. (Inputs here stay below the 1 MiB bound.)
  std::vector<std::string> raw_lines;
  std::string current;
  for (size_t i = 0; i <= size; ++i) {
    if (i == size || data[i] == '\n') {
      if (!current.empty()) raw_lines.push_back(current);
      current.clear();
    } else if (data[i] != '\r') {
      current.push_back(static_cast<char>(data[i]));
    }
  }

  std::vector<const release::LogLine*> lines;
  for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
    REQUIRE(!run->lines.empty());
    for (const release::LogLine& line : run->lines) lines.push_back(&line);
  }
  REQUIRE(size > 1024 * 1024 || lines.size() == raw_lines.size());

  for (size_t i = 0; i < lines.size(); ++i) {
    const release::LogLine& line = *lines[i];
    REQUIRE(IsCleanUtf8(line.message) && line.message.find_first_of("\r\n") == std::string::npos);
    REQUIRE(line.stamp.empty() || IsStamp(line.stamp));
    // A clean line comes back byte for byte.
    REQUIRE(i >= raw_lines.size() || !IsCleanUtf8(raw_lines[i]) ||
            raw_lines[i] == (line.stamp.empty() ? line.message : line.stamp + " " + line.message));
    for (size_t k = 0; k < line.sentences.size(); ++k) {
      const LogSentence* sentence = line.sentences[k];
      REQUIRE(InCatalogue(sentence));
      const bool opening = sentence->kind == LogSentenceKind::Line;
      REQUIRE(!opening || (k == 0 && line.message.compare(0, std::strlen(sentence->text), sentence->text) == 0));
      REQUIRE(opening || line.message.find(sentence->text) != std::string::npos);
    }
    if (line.system_error == 0) {
      REQUIRE(line.path.empty());
    } else {
      REQUIRE(line.message.find("(error " + std::to_string(line.system_error)) != std::string::npos);
      REQUIRE(line.message.find(": " + line.path + ")") != std::string::npos);
    }
    if (fuzz::MustAccept()) {
      REQUIRE(!line.stamp.empty() && !line.sentences.empty());
      REQUIRE(line.sentences[0]->kind == LogSentenceKind::Line ||
              line.message.rfind("Failed to restart the launcher executable.", 0) == 0);
    }
  }
  return 0;
}
