// Every sentence the updater can write to its log, with what support needs to
// act on it: its cause, its fix, and who acts. The release tool reads a
// player's log with it; docs/operations.md lists the same entries.
#pragma once

#include <string>
#include <vector>

// Who acts on a sentence.
enum class LogActor { Nobody, Player, Studio };
enum class LogSentenceKind { Line, Detail };

struct LogSentence {
  LogSentenceKind kind;
  // UTF-8, the exact fixed words: a Line entry is a line's opening words up to
  // where its variable part starts (e.g. "update check failed: ", "update
  // completed release="); a Detail entry is one fixed sentence whole ("HTTPS
  // response status is not 200.").
  const char* text;
  const char* cause;  // one or two sentences, for support staff
  const char* fix;    // what to do, and by whom
  LogActor who;
};

const std::vector<LogSentence>& LogCatalogue();

// The entries found in one log message (the text after the time stamp): its
// Line entry first (the longest matching opening; an unknown line gives no
// Line entry), then every Detail sentence that occurs in it, in order of
// occurrence. No entry is ever null.
std::vector<const LogSentence*> MatchLogMessage(const std::string& message);
