// The log catalogue against what the updater's sources can write and what
// docs/operations.md tells support, and update.log read back with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "log_catalogue.h"
#include "platform/platform.h"
#include "release_update_log.h"
#include "test_support.h"
#include "text_and_paths.h"
#include "update_log.h"
#include "update_paths.h"

namespace {

// ---- The sources' sentences ----------------------------------------------------

// The u"" literals of one C++ source, adjacent ones joined as the compiler
// joins them, escapes undone.
std::vector<std::string> WideLiterals(const std::string& source) {
  // Scans the text token by token, skipping comments and whitespace; a run of u"" literals
  // separated only by those is joined into one string, and any other token, plain literals
  // included, closes the run.
  std::vector<std::string> literals;
  std::string joined;
  bool joining = false;  // the last token was a u"" literal
  size_t i = 0;
  const size_t n = source.size();
  // Pushes the joined text only if the run held at least one u"" literal, then resets, so a run
  // can be closed any number of times without adding empty entries.
  auto finish = [&] {
    if (joining) literals.push_back(joined);
    joined.clear();
    joining = false;
  };
  while (i < n) {
    const char c = source[i];
    // A comment skips to its end without closing the run, so u"a. " // note, then u"b." still join
    // as the compiler joins them.
    if (c == '/' && i + 1 < n && source[i + 1] == '/') {
      i = source.find('\n', i);
      if (i == std::string::npos) i = n;
      continue;
    }
    if (c == '/' && i + 1 < n && source[i + 1] == '*') {
      i = source.find("*/", i + 2);
      i = i == std::string::npos ? n : i + 2;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    // The prefix counts only when it starts a token: the character before the u must not be a
    // letter or digit, so an identifier ending in u right before a quote is not taken as a wide
    // literal.
    const bool wide = c == 'u' && i + 1 < n && source[i + 1] == '"' && (i == 0 || !std::isalnum(
                                                                                      static_cast<unsigned char>(
                                                                                          source[i - 1])));
    // Narrow string and character literals are read through as well, so a quote or // inside them
    // cannot be misread, but their text is dropped and the run is closed.
    if (c == '"' || c == '\'' || wide) {
      const char quote = wide ? '"' : c;
      i += wide ? 2 : 1;
      std::string text;
      while (i < n && source[i] != quote) {
        if (source[i] == '\\' && i + 1 < n) {
          const char e = source[i + 1];
          text.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e == '0' ? '\0' : e);
          i += 2;
        } else {
          text.push_back(source[i++]);
        }
      }
      // Steps past the closing quote; on an unterminated literal this moves i one past the end,
      // and the outer loop stops.
      ++i;
      if (!wide) {
        finish();
        continue;
      }
      joined += text;
      joining = true;
      continue;
    }
    // Any other character, such as + or ;, ends the run, so u"a" + x + u"b" gives two literals.
    finish();
    ++i;
  }
  finish();
  return literals;
}

// What CollectWords gathers from every source: exact sentence texts, and whole literals that begin
// a log line.
struct SourceWords {
  std::set<std::string> sentences;  // capitalised fixed sentences and additions
  std::set<std::string> openings;   // the first words of log lines
};

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }

// A sentence starts a literal or follows ". ", with a capital letter, and
// runs to the full stop that ends it; without one, a literal ending ": " is
// an addition ("Not restored: ") whole. A line's opening is a literal of the
// log's own vocabulary.
void CollectWords(const std::string& source, SourceWords& words) {
  // A literal starting with one of these, trailing space included, is recorded whole as an
  // opening, for example "update check failed: ".
  static const char* const kLineWords[] = {"update ", "secondary update ", "launcher restart "};
  for (const std::string& literal : WideLiterals(source)) {
    for (const char* prefix : kLineWords)
      if (literal.compare(0, std::strlen(prefix), prefix) == 0) words.openings.insert(literal);
    size_t start = 0;
    for (;;) {
      while (start < literal.size() && literal[start] == ' ') ++start;
      // Only a capital letter starts a sentence; "update check failed: the lock. " yields none
      // until the text after ". ".
      if (start < literal.size() && IsUpper(literal[start])) {
        size_t stop = start;
        // Moves to the first full stop that is followed by a space or ends the literal, so the dot
        // in "ZodiDizorOri.exe" ends nothing; "is too big. (" stops at the dot before " (".
        while ((stop = literal.find('.', stop)) != std::string::npos && stop + 1 < literal.size() &&
               literal[stop + 1] != ' ')
          ++stop;
        if (stop != std::string::npos) {
          words.sentences.insert(literal.substr(start, stop + 1 - start));
        } else if (literal.size() >= 2 && literal.compare(literal.size() - 2, 2, ": ") == 0) {
          words.sentences.insert(literal.substr(start));
        }
      }
      // Every ". " in the literal opens a fresh chance for a sentence, so one literal can give
      // several.
      const size_t next = literal.find(". ", start);
      if (next == std::string::npos) break;
      start = next + 2;
    }
  }
}

// What the catalogue lacks of `words`, and with `stale`, what it holds that
// no source produces: one complaint a line.
std::vector<std::string> CatalogueGaps(const SourceWords& words, bool stale) {
  // A sentence must equal an entry's text exactly; an opening is checked more loosely below.
  std::vector<std::string> gaps;
  const std::vector<LogSentence>& catalogue = LogCatalogue();
  auto known = [&](const std::string& text) {
    return std::any_of(catalogue.begin(), catalogue.end(), [&](const LogSentence& e) { return text == e.text; });
  };
  for (const std::string& s : words.sentences)
    if (!known(s)) gaps.push_back("not in the catalogue: \"" + s + "\"");
  // Either text may be the prefix of the other, so the opening "update check failed: the lock. The
  // widget cannot be made." is covered by the Line entry the "update check failed: " test case
  // shows exists.
  for (const std::string& o : words.openings) {
    // A line's opening literal is a Line entry's start ("update recovery "
    // + "finished ..."), or holds one whole (a line without a variable part).
    const bool covered = std::any_of(catalogue.begin(), catalogue.end(), [&](const LogSentence& e) {
      const std::string text = e.text;
      return e.kind == LogSentenceKind::Line &&
             (text.compare(0, o.size(), o) == 0 || o.compare(0, text.size(), text) == 0);
    });
    if (!covered) gaps.push_back("no catalogue line opens like: \"" + o + "\"");
  }
  // Stale entries are checked only on a whole source tree; a single snippet would make every entry
  // look stale.
  if (!stale) return gaps;
  for (const LogSentence& e : catalogue) {
    const std::string text = e.text;
    // A sentence entry is produced only by an exact match; a Line entry also by the prefix rule
    // against any opening.
    bool produced = words.sentences.count(text) != 0;
    if (e.kind == LogSentenceKind::Line)
      for (const std::string& o : words.openings)
        produced = produced || text.compare(0, o.size(), o) == 0 || o.compare(0, text.size(), text) == 0;
    if (!produced) gaps.push_back("stale, no source produces: \"" + text + "\"");
  }
  return gaps;
}

std::u16string SourcePath(const std::string& relative) {
  // RUDU_SOURCE_DIR comes from the build; the path is handed to the platform layer with
  // backslashes on both targets.
  std::u16string path = test::Widen(std::string(RUDU_SOURCE_DIR) + "/" + relative);
  std::replace(path.begin(), path.end(), u'/', u'\\');
#ifdef _WIN32
  // Wine's drive Z: is the Unix root the build ran in.
  path = u"Z:" + path;
#endif
  return path;
}

void ReadSources(const std::u16string& directory, SourceWords& words, size_t& files) {
  std::vector<platform::DirectoryEntry> entries;
  uint32_t error = 0;
  // ASSERT_TRUE in a void helper returns from this call only, so a directory that cannot be listed
  // fails the test but its siblings are still read.
  ASSERT_TRUE(platform::ListDirectory(directory, entries, error)) << test::Narrow(directory) << " " << error;
  for (const platform::DirectoryEntry& entry : entries) {
    if (entry.name == u"." || entry.name == u"..") continue;
    const std::u16string path = directory + u"\\" + entry.name;
    // Subdirectories are read recursively; only names longer than the bare suffix that end in .cpp
    // or .h are scanned and counted.
    if (entry.attributes & platform::kAttrDirectory) {
      ReadSources(path, words, files);
    } else if ((entry.name.size() > 4 && entry.name.compare(entry.name.size() - 4, 4, u".cpp") == 0) ||
               (entry.name.size() > 2 && entry.name.compare(entry.name.size() - 2, 2, u".h") == 0)) {
      CollectWords(test::ReadFile(path), words);
      ++files;
    }
  }
}

// Indents each complaint and ends it with a newline for the failure message.
std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += "  " + line + "\n";
  return text;
}

TEST(LogCatalogue, EverySentenceTheSourcesWriteIsCataloguedAndNoEntryIsStale) {
  SourceWords words;
  size_t files = 0;
  ReadSources(SourcePath("src"), words, files);
  // These floors stop the test at once when the scan read too little, before the stale check would
  // report every catalogue entry.
  ASSERT_GT(files, 20u);
  ASSERT_GT(words.sentences.size(), 100u);
  ASSERT_GT(words.openings.size(), 10u);
  const std::vector<std::string> gaps = CatalogueGaps(words, true);
  EXPECT_TRUE(gaps.empty()) << "the catalogue (src/log_catalogue.cpp) and the sources differ:\n" << Lines(gaps);
}

// The check itself, on sources it must refuse.
TEST(LogCatalogue, TheSourceCheckNamesWhatTheCatalogueLacks) {
  struct Case {
    const char* source;
    const char* complaint;  // "" when the source is covered
  };
  // Each source yields at most one complaint; the fourth case joins two u"" literals across a
  // newline, so the sentence is found only whole.
  const Case cases[] = {
      {"error = u\"Cannot frobnicate the update.\";", "not in the catalogue: \"Cannot frobnicate the update.\""},
      {"error = u\"Update target path is too big. (\" + Decimal(n) + u\")\";",
       "not in the catalogue: \"Update target path is too big.\""},
      {"text += u\" Not frobnicated: \" + item;", "not in the catalogue: \"Not frobnicated: \""},
      {"e = u\"update check failed: the lock. The widget \"\n    u\"cannot be made.\";",
       "not in the catalogue: \"The widget cannot be made.\""},
      {"WriteUpdateLog(paths, u\"update frobnicated: \" + error);", "no catalogue line opens like: \"update frobnicated: \""},
      {"WriteUpdateLog(paths, u\"update check failed: \" + error);", ""},
      {"error = u\"Cannot commit staged update file.\"; // u\"Not a sentence the code writes.\"", ""},
      {"name = u\"Local\\\\RuduVodadur-\"; file = u\"ZodiDizorOri.exe\";", ""},
  };
  for (const Case& c : cases) {
    SourceWords words;
    CollectWords(c.source, words);
    // Stale entries are not judged here, since a snippet produces almost none of the catalogue.
    const std::vector<std::string> gaps = CatalogueGaps(words, false);
    // An empty complaint means the snippet must be wholly covered, its commented-out literal and
    // its capitalised file name included.
    if (*c.complaint == 0) {
      EXPECT_TRUE(gaps.empty()) << c.source << "\n" << Lines(gaps);
    } else {
      EXPECT_EQ(gaps, std::vector<std::string>{c.complaint}) << c.source;
    }
  }
}

// ---- docs/operations.md --------------------------------------------------------

// The backticked texts of the first column of every table on the page.
std::vector<std::string> FirstColumnSentences(const std::string& page) {
  std::vector<std::string> found;
  for (const std::string& row : test::SplitLines(page)) {
    // Only table rows count; the |--- separator row and lines too short for a cell are skipped.
    if (row.size() < 2 || row[0] != '|' || row.compare(0, 4, "|---") == 0) continue;
    // The first cell runs from after the leading | to the first " | "; for "| `Cannot x.` | cause
    // |" it is " `Cannot x.`", giving "Cannot x.".
    const size_t end = row.find(" | ");
    const std::string cell = row.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    // Every backticked span in the cell is taken; the search resumes after each closing backtick,
    // and an unpaired backtick ends the cell.
    for (size_t open = cell.find('`'); open != std::string::npos; open = cell.find('`', open)) {
      const size_t close = cell.find('`', open + 1);
      if (close == std::string::npos) break;
      found.push_back(cell.substr(open + 1, close - open - 1));
      open = close + 1;
    }
  }
  return found;
}

TEST(LogCatalogue, OperationsPageListsEveryEntryAndNothingElse) {
  const std::string page = test::ReadFile(SourcePath("docs/operations.md"));
  ASSERT_FALSE(page.empty());
  const std::vector<std::string> sentences = FirstColumnSentences(page);
  std::vector<std::string> gaps;
  // A listed text need only match some entry, so a cell may show a whole example message.
  for (const std::string& s : sentences)
    if (MatchLogMessage(s).empty()) gaps.push_back("in the page, not in the catalogue: `" + s + "`");
  for (const LogSentence& e : LogCatalogue()) {
    // An entry counts as listed when its text appears anywhere inside one backticked span.
    const bool listed = std::any_of(sentences.begin(), sentences.end(),
                                    [&](const std::string& s) { return s.find(e.text) != std::string::npos; });
    if (!listed) gaps.push_back("in the catalogue, not in the page's tables: \"" + std::string(e.text) + "\"");
  }
  EXPECT_TRUE(gaps.empty()) << "docs/operations.md and the catalogue differ:\n" << Lines(gaps);
}

// ---- The catalogue and a message -------------------------------------------------

TEST(LogCatalogue, EveryEntryIsWholeAndOnce) {
  std::set<std::string> seen;
  for (const LogSentence& e : LogCatalogue()) {
    // insert returns false for a text already seen, which reports the duplicate.
    EXPECT_TRUE(seen.insert(e.text).second) << "twice: " << e.text;
    EXPECT_GT(std::strlen(e.cause), 10u) << e.text;
    EXPECT_GT(std::strlen(e.fix), 6u) << e.text;
    // Each entry finds itself: the matcher and the entries agree.
    const std::vector<const LogSentence*> found = MatchLogMessage(e.text);
    EXPECT_FALSE(found.empty()) << e.text;
    if (!found.empty()) {
      EXPECT_EQ(found[e.kind == LogSentenceKind::Line ? 0 : found.size() - 1], &e) << e.text;
    }
  }
}

std::vector<std::string> Texts(const std::vector<const LogSentence*>& sentences) {
  std::vector<std::string> texts;
  for (const LogSentence* s : sentences) texts.push_back(s->text);
  return texts;
}

TEST(LogCatalogue, AMessageGivesItsLineThenItsSentencesInOrder) {
  struct Case {
    const char* message;
    std::vector<std::string> expected;
  };
  // Each expected list holds the line's entry, then each sentence entry once, in the order it
  // first appears; the repeated "Cannot restore an interrupted update backup." is listed once.
  const Case cases[] = {
      {"update check started domain=legacy channel=stable", {"update check started domain="}},
      {"update completed release=1.1.0 (2 files installed)", {"update completed release="}},
      {"update manifest rejected: Update manifest signature verification failed.",
       {"update manifest rejected: ", "Update manifest signature verification failed."}},
      // The longest opening holds; the sentence after it is found as well.
      {"update check failed: the update lock is unavailable. The guard across sessions cannot be taken. (error 5 "
       "ERROR_ACCESS_DENIED: _update\\update.lock)",
       {"update check failed: the update lock is unavailable. ", "The guard across sessions cannot be taken."}},
      {"update failed; current version retained: Cannot commit staged update file. (error 2 ERROR_FILE_NOT_FOUND: "
       "_update\\staging\\r2\\Rc\\PICINFO.BIN) Likely cause: an antivirus program quarantined or refused the staged "
       "file; restore it from the quarantine or exclude the game folder. (offered release=r2 sequence=2)",
       {"update failed; current version retained: ", "Cannot commit staged update file.",
        "Likely cause: an antivirus program quarantined or refused the staged file; restore it from the quarantine "
        "or exclude the game folder."}},
      {"update recovery failed: Cannot restore an interrupted update backup. (error 32 ERROR_SHARING_VIOLATION: "
       "Rc\\A.BIN) Not restored: Rc\\A.BIN. Also not restored: Rc\\B.BIN. Cannot restore an interrupted update "
       "backup.",
       {"update recovery failed: ", "Cannot restore an interrupted update backup.", "Not restored: ",
        "Also not restored: "}},
      {"update failed; current version retained: Update target path is too long. (262 units, at most 259: "
       "C:\\Games\\x\\_update\\staging\\r2\\ZodiDizorOri.exe) (offered release=r2 sequence=2)",
       {"update failed; current version retained: ", "Update target path is too long."}},
      // A sentence inside a word is none; an unknown line has no Line entry.
      {"something else: XHTTPS request failed.", {}},
      {"Failed to restart the launcher executable. (error 740 ERROR_ELEVATION_REQUIRED: ZodiDizorOri.exe)",
       {"Failed to restart the launcher executable."}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Texts(MatchLogMessage(c.message)), c.expected) << c.message;
}

// ---- update.log read back --------------------------------------------------------

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

TEST(UpdateLogReading, LinesGroupIntoRunsNewestFirst) {
  // Traced oldest first: the 1.0.0 line, before any start, stands alone; the 16:31:00 start
  // gathers recovery and completion; the skipped line stands alone; the 16:31:05 start gathers the
  // rejection.
  const std::string log =
      "2026-12-13 16:30:59 update completed release=1.0.0 (already in place)\r\n"
      "2026-12-13 16:31:00 update check started domain=legacy channel=stable\r\n"
      "2026-12-13 16:31:00 update recovery rolled back an interrupted update: journal PENDING, release=1.1.0 "
      "sequence=2, 2 files restored.\r\n"
      "2026-12-13 16:31:00 update completed release=1.1.0 (2 files installed)\r\n"
      "2026-12-13 16:31:04 update check skipped: another update is still running.\r\n"
      "2026-12-13 16:31:05 update check started domain=legacy channel=stable\r\n"
      "2026-12-13 16:31:05 update manifest rejected: Update manifest signature verification failed.\r\n";
  const std::vector<release::LogRun> runs = release::ReadUpdateLog(Bytes(log));
  ASSERT_EQ(runs.size(), 4u);
  // Newest run first, so the sizes read those four runs backwards: 2, 1, 3, 1.
  const size_t sizes[] = {2, 1, 3, 1};
  for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].lines.size(), sizes[i]) << i;
  EXPECT_EQ(runs[0].lines[1].message, "update manifest rejected: Update manifest signature verification failed.");
  EXPECT_EQ(Texts(runs[0].lines[1].sentences),
            (std::vector<std::string>{"update manifest rejected: ", "Update manifest signature verification failed."}));
  EXPECT_EQ(runs[2].lines[0].stamp, "2026-12-13 16:31:00");
  EXPECT_EQ(runs[3].lines[0].message, "update completed release=1.0.0 (already in place)");
}

TEST(UpdateLogReading, TheSystemErrorAndItsPathAreTaken) {
  struct Case {
    const char* message;
    uint32_t error;
    const char* path;
  };
  // The first "(error N SYMBOL: path)" clause is taken; the code must be decimal without a leading
  // zero, not zero and within 32 bits, the symbol upper case or absent, and the clause closed, or
  // nothing is taken.
  const Case cases[] = {
      {"update failed; current version retained: Cannot commit staged update file. (error 32 "
       "ERROR_SHARING_VIOLATION: Rc\\PICINFO.BIN) (offered release=r2 sequence=2)",
       32, "Rc\\PICINFO.BIN"},
      {"update check failed: Cannot create update staging file. (error 28 ENOSPC: _update\\staging\\r7\\A.BIN)", 28,
       "_update\\staging\\r7\\A.BIN"},
      // No symbol for the code; a path holding parentheses; the first of two.
      {"update recovery failed: Cannot restore an interrupted update backup. (error 1234: C:\\Program Files "
       "(x86)\\Game\\A.BIN) Not restored: A.BIN. (error 5 ERROR_ACCESS_DENIED: B.BIN)",
       1234, "C:\\Program Files (x86)\\Game\\A.BIN"},
      {"update recovery failed: x (error 5 ERROR_ACCESS_DENIED: A.BIN). More.", 5, "A.BIN"},
      {"update check failed: HTTPS response status is not 200. (status 404: /RuduVodadu/x)", 0, ""},
      {"(error 99999999999: A.BIN)", 0, ""},
      {"(error x: A.BIN)", 0, ""},
      {"(error 05 ERROR_ACCESS_DENIED: A.BIN)", 0, ""},
      {"(error 0: A.BIN)", 0, ""},
      {"(error 5 lower: A.BIN)", 0, ""},
      {"(error 5 ERROR_ACCESS_DENIED: A.BIN", 0, ""},
      {"(error 5", 0, ""},
  };
  // Each single message without a stamp still forms one run of one line.
  for (const Case& c : cases) {
    const std::vector<release::LogRun> runs = release::ReadUpdateLog(Bytes(c.message));
    ASSERT_EQ(runs.size(), 1u) << c.message;
    EXPECT_EQ(runs[0].lines[0].system_error, c.error) << c.message;
    EXPECT_EQ(runs[0].lines[0].path, c.path) << c.message;
  }
}

TEST(UpdateLogReading, JunkIsReadWithoutLoss) {
  struct Case {
    std::string bytes;
    std::vector<std::string> messages;  // oldest first, all runs
    std::string first_stamp;
  };
  // The UTF-8 form of U+FFFD, the replacement character, which stands in each case for a byte that
  // cannot be kept.
  const std::string r = "\xEF\xBF\xBD";
  // Blank lines vanish; a message without a stamp keeps an empty stamp; a malformed stamp stays in
  // the message; a lone \r is dropped; each bad byte, NUL included, becomes one replacement, so
  // the cut-short E2 82 gives two.
  const Case cases[] = {
      {"", {}, ""},
      {"\r\n\r\n\n", {}, ""},
      {"no stamp and no line end", {"no stamp and no line end"}, ""},
      {"2026-12-13 16:31:00 ", {""}, "2026-12-13 16:31:00"},
      {"2026-12-13 16:31:00 x\r\n2026-1x-13 16:31:00 y", {"x", "2026-1x-13 16:31:00 y"}, "2026-12-13 16:31:00"},
      {"a\rb\r\r\nc\n", {"ab", "c"}, ""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAE", {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAE"}, ""},
      // A stray byte, an overlong form, a surrogate, beyond U+10FFFF, cut short, NUL.
      {"a\xFF" "b\xC0\xAF" "c\xED\xA0\x80" "d\xF4\x90\x80\x80" "e\xE2\x82",
       {"a" + r + "b" + r + r + "c" + r + r + r + "d" + r + r + r + r + "e" + r + r}, ""},
      {std::string("x\0\0y", 4), {"x" + r + r + "y"}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> messages;
    std::string first_stamp;
    const std::vector<release::LogRun> runs = release::ReadUpdateLog(Bytes(c.bytes));
    // Runs come newest first; walking them backwards lists every line oldest first, and the first
    // line met gives first_stamp.
    for (auto run = runs.rbegin(); run != runs.rend(); ++run)
      for (const release::LogLine& line : run->lines) {
        if (messages.empty()) first_stamp = line.stamp;
        messages.push_back(line.message);
      }
    EXPECT_EQ(messages, c.messages) << test::ToHex(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(first_stamp, c.first_stamp);
  }
}

TEST(UpdateLogReading, OnlyTheLastMebibyteIsReadFromAWholeLine) {
  std::string log;
  size_t count = 0;
  // About 81 bytes a line, so some 39,000 lines make the three mebibytes.
  while (log.size() < 3 * 1024 * 1024) {
    log += "2026-12-13 16:31:00 update check started domain=legacy channel=stable run " + std::to_string(count++) +
           "\r\n";
  }
  const std::vector<release::LogRun> runs = release::ReadUpdateLog(Bytes(log));
  ASSERT_FALSE(runs.empty());
  size_t bytes = 0;
  for (const release::LogRun& run : runs)
    for (const release::LogLine& line : run.lines) bytes += 20 + line.message.size() + 2;
  EXPECT_LE(bytes, 1024u * 1024u);
  // One line is under 100 bytes, so at most one partial line may be dropped at the start of the
  // last mebibyte.
  EXPECT_GT(bytes, 1024u * 1024u - 100);
  EXPECT_EQ(runs.front().lines[0].message,
            "update check started domain=legacy channel=stable run " + std::to_string(count - 1));
  // The oldest line kept is whole: its stamp and its words.
  EXPECT_EQ(runs.back().lines[0].stamp, "2026-12-13 16:31:00");
  // 54 is the length of the text before the line's number, so the oldest kept line begins at a
  // line start, not in the middle of one.
  EXPECT_EQ(runs.back().lines[0].message.compare(0, 54, "update check started domain=legacy channel=stable run "),
            0);
}

// The updater's own writer, on a real file: every line comes back with its
// stamp, its catalogue entries and the system error the platform worded.
TEST(UpdateLogReading, TheUpdatersOwnLinesReadBack) {
  test::TempDir dir;
  // A launcher path inside the temporary root, so the log lives where paths.log() puts it for that
  // root.
  const UpdatePaths paths(dir.path(), dir / u"ZodiDizorOri.exe", UpdateDomain::Legacy);
  // WithSystemError words this file relative to the root passed with it, which is why the read
  // path is "Rc\\PICINFO.BIN".
  const std::u16string held = dir / u"Rc\\PICINFO.BIN";
  const std::u16string messages[] = {
      u"update check started domain=legacy channel=stable",
      u"update failed; current version retained: " +
          WithSystemError(u"Cannot commit staged update file.", platform::kErrorSharingViolation, dir.path(), held) +
          u" (offered release=1.1.0 sequence=2)",
      u"update check started domain=legacy channel=stable",
      u"update recovery failed: " + WithSystemError(u"Cannot restore an interrupted update backup.",
                                                    platform::kErrorAccessDenied, dir.path(), held) +
          u" Not restored: Rc\\PICINFO.BIN. (legacy journal: _update\\transaction-state.txt)",
      u"launcher restart blocked because update recovery is incomplete.",
  };
  // Written in order through the updater's own writer, each line with its stamp.
  for (const std::u16string& m : messages) WriteUpdateLog(paths, m);
  const std::string bytes = test::ReadFile(paths.log());
  const std::vector<release::LogRun> runs = release::ReadUpdateLog(Bytes(bytes));
  // Each of the two start lines opens a run; the newer run holds the recovery failure and the
  // blocked restart.
  ASSERT_EQ(runs.size(), 2u) << bytes;
  ASSERT_EQ(runs[0].lines.size(), 3u);
  ASSERT_EQ(runs[1].lines.size(), 2u);
  const release::LogLine& failed = runs[1].lines[1];
  EXPECT_EQ(failed.message, test::Narrow(messages[1]));
  // A stamp of 19 characters, the date and time as in "2026-12-13 16:31:00".
  EXPECT_EQ(failed.stamp.size(), 19u);
  EXPECT_EQ(failed.system_error, platform::kErrorSharingViolation);
  EXPECT_EQ(failed.path, "Rc\\PICINFO.BIN");
  EXPECT_EQ(Texts(failed.sentences), (std::vector<std::string>{"update failed; current version retained: ",
                                                               "Cannot commit staged update file."}));
  // The recovery line gets its error and path from its own clause; the parenthesised journal note
  // after "Not restored: " adds no sentence.
  const release::LogLine& recovery = runs[0].lines[1];
  EXPECT_EQ(recovery.system_error, platform::kErrorAccessDenied);
  EXPECT_EQ(recovery.path, "Rc\\PICINFO.BIN");
  EXPECT_EQ(Texts(recovery.sentences),
            (std::vector<std::string>{"update recovery failed: ", "Cannot restore an interrupted update backup.",
                                      "Not restored: "}));
  EXPECT_EQ(Texts(runs[0].lines[2].sentences),
            std::vector<std::string>{"launcher restart blocked because update recovery is incomplete."});
}

}  // namespace
