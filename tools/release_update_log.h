// A player's update.log read back: its lines grouped into the updater's runs,
// each line matched to the log catalogue.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "log_catalogue.h"

namespace release {

struct LogLine {
  std::string stamp;    // "YYYY-MM-DD hh:mm:ss", "" when the line had none
  std::string message;  // the rest, as UTF-8 (invalid bytes replaced), CR/LF removed
  std::vector<const LogSentence*> sentences;  // MatchLogMessage(message)
  uint32_t system_error = 0;  // the first "(error N ..." code in the message, 0 without one
  std::string path;           // the path that code names ("...: PATH)"), "" without one
};

// One start of the updater: opens with "update check started", or, for a
// start that took neither the lock nor the guard, with its "update check
// skipped: ..." or "update check failed: the update lock is unavailable. ..."
// line. Lines before the first such line (the tail of a start whose opening
// lies before the part read) form a run of their own.
struct LogRun {
  std::vector<LogLine> lines;  // oldest first within the run
};

// Newest run first. Reads at most the last 1 MiB of `bytes`. Never fails and
// never crashes on junk.
std::vector<LogRun> ReadUpdateLog(const std::vector<uint8_t>& bytes);

}  // namespace release
