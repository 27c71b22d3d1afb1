/*
 * Checks the updater's own state files on disk: which release ids may name a directory, where a
 * journal item path resolves, the journal's exact bytes and a reader that refuses every malformed
 * journal, the highest-sequence file, the write through a temporary name and a move, and journal
 * deletion. Each test sets up a fresh game root through test::Game and reads journal results
 * through test::ReadJournalError, which gives an empty string on success. Failures are injected
 * with test::SeamRecorder, whose effect lasts only for the block that holds it, so setup before it
 * and checks after it run unhindered.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "test_support.h"
#include "transaction_fixture.h"
#include "transaction_game.h"
#include "update_policy.h"
#include "update_state_files.h"

namespace {

using test::Game;
using test::Installed;
using test::DomainWord;
using test::Item;
using test::ReadJournalError;

// ---- Journal and sequence files ------------------------------------------------

TEST(IsSafeReleaseId, NamesOneDirectory) {
  // Sixty-four characters is the longest id allowed: id64 passes, and id64 with one more character
  // is refused.
  const std::string id64(64, 'a');
  // Accepted ids mix letters, digits, dots, underscores and hyphens, may begin with a dot and may
  // hold two dots in a row. Refused are the empty id, one over length, only dots, a trailing dot,
  // either slash, a space, a colon, a CR, an embedded NUL and non-ASCII bytes. The NUL case is
  // built with an explicit length so the byte reaches the check instead of ending the literal.
  const struct {
    std::string id;
    bool safe;
  } cases[] = {
      {".a", true},        {"a..b", true},        {id64, true},           {"1.2.3_rc-1", true}, {"r1", true},
      {"", false},         {id64 + "a", false},   {".", false},           {"..", false},        {"a b", false},
      {"a/b", false},      {"a\\b", false},       {"r1.", false},         {"...", false},       {"a:b", false},
      {"r1\r", false},     {std::string("r\0", 2), false},                {"\xc3\xa4", false},
  };
  // The id goes into the failure message so the failing case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(IsSafeReleaseId(c.id), c.safe) << c.id;
}

TEST(ResolveUpdateTarget, LauncherEnvelopeAndRoot) {
  Game g(UpdateDomain::V2);
  UpdateArguments v2 = g.args;
  // Three argument sets on one root: V2 with a launcher under bin, the same in the legacy domain,
  // and V2 with no launcher.
  v2.launcher = g.Root(u"bin\\Start.exe");
  UpdateArguments legacy = v2;
  legacy.domain = UpdateDomain::Legacy;
  UpdateArguments no_launcher = v2;
  no_launcher.launcher.clear();
  // The launcher item's name resolves to the launcher in any letter case and in either domain, but
  // only at the root: under Rc it is an ordinary file. The envelope name resolves to the installed
  // envelope only in V2 and only in its exact spelling; otherwise it is a plain root path. With no
  // launcher set, the launcher name falls back to the root too.
  const struct {
    const UpdateArguments* args;
    std::u16string path;
    std::u16string target;
  } cases[] = {
      {&v2, u"ZodiDizorOri.exe", v2.launcher},
      {&v2, u"zodidizorori.EXE", v2.launcher},
      {&legacy, u"ZODIDIZORORI.EXE", v2.launcher},
      {&no_launcher, u"ZodiDizorOri.exe", g.Root(u"ZodiDizorOri.exe")},
      {&v2, u"Rc\\ZodiDizorOri.exe", g.Root(u"Rc\\ZodiDizorOri.exe")},
      {&v2, u"@current-v2-manifest", GetInstalledV2EnvelopePath(g.root)},
      {&v2, u"@Current-v2-manifest", g.Root(u"@Current-v2-manifest")},
      {&legacy, u"@current-v2-manifest", g.Root(u"@current-v2-manifest")},
      {&v2, u"Rc\\pakd2.dat", g.Root(u"Rc\\pakd2.dat")},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveUpdateTarget(*c.args, c.path), c.target) << test::Narrow(c.path);
}

TEST(WriteJournal, WritesTheFormatByteForByte) {
  Game g(UpdateDomain::V2);
  JournalState journal;
  // A PENDING journal (committed left false) for sequence 42. The file holds a tab-separated
  // header of tag, state, sequence and release id, then one line per item giving 1 or 0 for
  // whether the target existed and then the item path, each line ended by CRLF.
  journal.sequence = 42;
  journal.release_id = "2026.05.01";
  journal.items = {Item(g, "2026.05.01", u"ZodiDizorOri.exe", true), Item(g, "2026.05.01", u"Rc\\pakd2.dat", false)};
  // The error string is preset so the test can show that success leaves it alone.
  std::u16string error = u"untouched";
  ASSERT_TRUE(WriteJournal(g.args, journal, error));
  EXPECT_EQ(error, u"untouched");
  // In the V2 domain the journal lives under _update\\v2 of the game root.
  EXPECT_EQ(JournalPath(g.args), g.root + u"\\_update\\v2\\transaction-state.txt");
  EXPECT_EQ(test::ReadFile(JournalPath(g.args)),
            "VARN1\tPENDING\t42\t2026.05.01\r\n1\tZodiDizorOri.exe\r\n0\tRc\\pakd2.dat\r\n");
  // The temporary name used while writing is gone once the write succeeds.
  EXPECT_FALSE(test::Exists(JournalPath(g.args) + u".tmp"));

  journal.committed = true;
  journal.sequence = UINT64_MAX;
  journal.release_id = std::string(64, 'z');
  ASSERT_TRUE(WriteJournal(g.args, journal, error));
  // The largest sequence and the longest release id give the longest header: 5 + 1 + 9 + 1 + 20 +
  // 1 + 64 + 2 = 103 bytes.
  const std::string header = "VARN1\tCOMMITTED\t18446744073709551615\t" + std::string(64, 'z') + "\r\n";
  EXPECT_EQ(header.size(), 103u);
  EXPECT_EQ(test::ReadFile(JournalPath(g.args)), header + "1\tZodiDizorOri.exe\r\n0\tRc\\pakd2.dat\r\n");
}

TEST(ReadJournal, ReadsBackWhatWasWritten) {
  // A directory path with three 16-digit hex groups, the shape the V2 items under
  // _zada_doda_zavedo take in these tests.
  const std::u16string bundle = u"_zada_doda_zavedo\\bin\\0123456789abcdef-0123456789abcdef-0123456789abcdef\\";
  for (UpdateDomain domain : {UpdateDomain::Legacy, UpdateDomain::V2}) {
    Game g(domain);
    JournalState written;
    // Legacy is written PENDING and V2 COMMITTED, so both states are read back.
    written.committed = domain == UpdateDomain::V2;
    written.sequence = 7;
    written.release_id = "r-7";
    if (domain == UpdateDomain::V2) {
      written.items = {Item(g, "r-7", u"Rc\\pakd2.dat", true), Item(g, "r-7", bundle + u"ZadaDodaZavedo.exe", false),
                       Item(g, "r-7", kEnvelopeItemPath, true), Item(g, "r-7", u"ZodiDizorOri.exe", true)};
    } else {
      // The lower-case rc\\picinfo.bin is accepted as a legacy item just like the upper-case
      // spelling.
      written.items = {Item(g, "r-7", u"rc\\picinfo.bin", false), Item(g, "r-7", u"Rc\\ZONINFO.BIN", true),
                       Item(g, "r-7", u"ZodiDizorOri.exe", true)};
    }
    std::u16string error;
    ASSERT_TRUE(WriteJournal(g.args, written, error));
    JournalState read;
    ASSERT_EQ(ReadJournalError(g, &read), u"") << DomainWord(domain);
    EXPECT_EQ(read.committed, written.committed);
    EXPECT_EQ(read.sequence, written.sequence);
    EXPECT_EQ(read.release_id, written.release_id);
    ASSERT_EQ(read.items.size(), written.items.size());
    for (size_t i = 0; i < read.items.size(); ++i) {
      const JournalItem& r = read.items[i];
      const JournalItem& w = written.items[i];
      EXPECT_EQ(r.path, w.path);
      EXPECT_EQ(r.existed, w.existed);
      EXPECT_EQ(r.target_path, w.target_path);
      EXPECT_EQ(r.staging_path, w.staging_path);
      EXPECT_EQ(r.backup_path, w.backup_path);
      // Only path and existed are stored; the reader derives the target, staging and backup paths
      // again, and the rest of each item keeps its defaults: size 0, empty hash and URL, restart
      // set.
      EXPECT_EQ(r.size, 0u);
      EXPECT_TRUE(r.sha256.empty() && r.url.empty() && r.restart);
    }
    // The envelope item maps to the installed envelope and to current.signed.json under the
    // release's staging and backup directories, not to its own item name.
    if (domain == UpdateDomain::V2) {
      EXPECT_EQ(read.items[2].target_path, GetInstalledV2EnvelopePath(g.root));
      EXPECT_EQ(read.items[2].staging_path, g.State(u"staging\\r-7\\current.signed.json"));
      EXPECT_EQ(read.items[2].backup_path, g.State(u"backup\\r-7\\current.signed.json"));
    }
  }
}

TEST(ReadJournal, RefusesEveryMalformedJournal) {
  const std::u16string kState = u"Update transaction state is invalid.";
  const std::u16string kList = u"Update transaction file list is invalid.";
  const std::string kItem = "1\tZodiDizorOri.exe\r\n";
  const std::string kHead = "VARN1\tPENDING\t5\tr1\r\n";
  // Builds bundle path number i: %016x writes i as 16 lower-case hex digits into the 17-byte
  // buffer, so each index gives a distinct path.
  auto bundle = [](int i) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016x", i);
    return std::string("_zada_doda_zavedo\\bin\\") + hex + "-" + hex + "-" + hex + "\\ZadaDodaZavedo.exe";
  };
  // Sixty-four distinct bundle items are accepted and sixty-five refused, which puts the item
  // limit at 64.
  std::string items64, items65;
  for (int i = 0; i < 64; ++i) items64 += "0\t" + bundle(i) + "\r\n";
  items65 = items64 + "0\t" + bundle(64) + "\r\n";
  // Item cases must give the file-list message: no items, a flag other than 0 or 1, a missing or
  // empty path, a trailing blank line, a path outside the domain's list, parent steps, an absolute
  // path, a forward slash, one file named twice in different case, the envelope in legacy or
  // twice, a non-UTF-8 byte, 65 items, or a line split by the 511-byte read.
  const UpdateDomain L = UpdateDomain::Legacy, V = UpdateDomain::V2;
  // Header cases must give the state message: an empty file, an unknown or lower-case state,
  // another tag, a sequence of 0, negative, past UINT64_MAX or not a number, an unsafe or missing
  // release id, or a blank line before the header.
  const struct {
    std::string text;
    UpdateDomain domain;
    std::u16string message;  // "" = accepted
  } cases[] = {
      // The header.
      {"", L, kState},
      {"VARN1\tDONE\t5\tr1\r\n" + kItem, L, kState},
      {"VARN1\tpending\t5\tr1\r\n" + kItem, L, kState},
      {"VARN2\tPENDING\t5\tr1\r\n" + kItem, L, kState},
      {"VARN1\tPENDING\t0\tr1\r\n" + kItem, L, kState},
      {"VARN1\tPENDING\t-5\tr1\r\n" + kItem, L, kState},
      {"VARN1\tPENDING\t18446744073709551616\tr1\r\n" + kItem, L, kState},
      {"VARN1\tPENDING\tfive\tr1\r\n" + kItem, L, kState},
      {"VARN1\tPENDING\t5\t..\r\n" + kItem, L, kState},
      {"VARN1\tPENDING\t5\ta/b\r\n" + kItem, L, kState},
      {"VARN1\tPENDING\t5\tr1.\r\n" + kItem, L, kState},
      {"VARN1\tPENDING\t5\r\n" + kItem, L, kState},
      {"VARN1\tPENDING\t5\t\r\n" + kItem, L, kState},
      {"\r\n" + kHead + kItem, L, kState},
      // The items.
      {kHead, L, kList},
      {kHead + "2\tZodiDizorOri.exe\r\n", L, kList},
      {kHead + "-1\tZodiDizorOri.exe\r\n", L, kList},
      {kHead + "1\r\n", L, kList},
      {kHead + "1\t\r\n", L, kList},
      {kHead + kItem + "\r\n", L, kList},
      {kHead + "x\tZodiDizorOri.exe\r\n", L, kList},
      {kHead + "1\tRc\\pakd2.dat\r\n", L, kList},
      {kHead + "1\t..\\ZodiDizorOri.exe\r\n", L, kList},
      {kHead + "1\tC:\\Windows\\notepad.exe\r\n", L, kList},
      {kHead + "1\tRc/PICINFO.BIN\r\n", L, kList},
      {kHead + "1\tRc\\PICINFO.BIN\r\n0\trc\\picinfo.bin\r\n", L, kList},
      {kHead + "0\t@current-v2-manifest\r\n", L, kList},
      {kHead + "0\t@current-v2-manifest\r\n1\t@current-v2-manifest\r\n", V, kList},
      {kHead + "1\tRc\\pakd2.dat\r\n1\tRc\\\xff.dat\r\n", V, kList},
      {kHead + items65, V, kList},
      // A line longer than the 511 bytes read at once: the rest is read as a
      // line of its own and must be an item too.
      {kHead + "1\tZodiDizorOri.exe\r" + std::string(600, 'x') + "\n", L, kList},
      {kHead + "1\tZodiDizorOri.exe" + std::string(600, ' ') + "\r\n", L, kList},
      // Accepted: what the writer writes, and what sscanf lets through.
      {kHead + kItem, L, u""},
      {kHead + "0\t@current-v2-manifest\r\n1\tRc\\pakd2.dat\r\n", V, u""},
      {kHead + items64, V, u""},
      {"VARN1\tCOMMITTED\t18446744073709551615\tr1\r\n" + kItem, L, u""},
      {"VARN1\tPENDING\t +5 \t r1\n 1 \t ZodiDizorOri.exe", L, u""},
      {"VARN1\tPENDING 5\tr1\r\n" + kItem, L, kState},  // the state word runs to the tab
      {kHead + "1\tRc\\PICINFO.BIN\r\n0\tRc\\ZONINFO.BIN\r\n" + kItem, L, u""},
  };
  // Accepted cases show that the reader takes LF-only endings, a missing final newline, and blanks
  // and a plus sign around fields; the case with a space before the sequence is refused because
  // the state word runs to the tab. Each case gets a new root with the state directory made, the
  // raw text written at the journal path, and the reader's message compared.
  for (const auto& c : cases) {
    Game g(c.domain);
    ASSERT_TRUE(EnsureUpdateDirectory(g.State()));
    test::WriteFile(JournalPath(g.args), c.text);
    // Only the first 120 bytes go into a failure message, since some cases are thousands of bytes
    // long.
    EXPECT_EQ(ReadJournalError(g), c.message) << "journal: " << c.text.substr(0, 120);
  }

  // A missing journal and a directory at the journal path both get the forbidden-file-type
  // message: the reader asks for a regular file before it reads anything.
  Game g;
  EXPECT_EQ(ReadJournalError(g), u"Update transaction state uses a forbidden file type.");  // missing
  ASSERT_TRUE(EnsureUpdateDirectory(JournalPath(g.args)));
  EXPECT_EQ(ReadJournalError(g), u"Update transaction state uses a forbidden file type.");
}

TEST(WriteHighestSequence, WritesOneDecimalLine) {
  Game g;
  std::u16string error = u"untouched";
  // UINT64_MAX is written in full, then 7 replaces it, and the shorter text keeps nothing of the
  // longer one.
  ASSERT_TRUE(WriteHighestSequence(g.args, UINT64_MAX, error));
  EXPECT_EQ(test::ReadFile(g.State(u"highest-sequence.txt")), "18446744073709551615\r\n");
  ASSERT_TRUE(WriteHighestSequence(g.args, 7, error));
  EXPECT_EQ(test::ReadFile(g.State(u"highest-sequence.txt")), "7\r\n");
  EXPECT_EQ(error, u"untouched");
  // No temporary file is left after a successful write.
  EXPECT_FALSE(test::Exists(g.State(u"highest-sequence.txt.tmp")));

  // The state directory cannot be made: a file stands in its place.
  Game blocked;
  // A plain file named _update at the root stops the state directory from being made.
  test::WriteFile(blocked.Root(u"_update"), "x");
  // The message names the name that stands in the way.
  std::vector<std::u16string> named;
  // Both writers fail on their directory; named collects the path that each message gives, so
  // _update appears once per call.
  EXPECT_FALSE(WriteHighestSequence(blocked.args, 7, error));
  EXPECT_EQ(test::WithoutSystemErrors(error, &named), u"Cannot create update state directory.");
  JournalState journal;
  EXPECT_FALSE(WriteJournal(blocked.args, journal, error));
  EXPECT_EQ(test::WithoutSystemErrors(error, &named), u"Cannot create update transaction directory.");
  EXPECT_EQ(named, std::vector<std::u16string>({u"_update", u"_update"}));
}

// A hard link planted at the temporary name after the leftover there was
// deleted and before the file is created: the exclusive create refuses it,
// and the file outside the game root that it names receives nothing.
TEST(AtomicWriteText, ALinkPlantedJustBeforeTheCreateIsNeverWrittenThrough) {
  Game g;
  const std::u16string outside = g.tmp / u"outside.txt";
  test::WriteFile(outside, "outside\r\n");
  // The value 4 written first is what must still be there once the planted write fails.
  const std::u16string path = g.State(u"highest-sequence.txt");
  std::u16string error;
  ASSERT_TRUE(WriteHighestSequence(g.args, 4, error)) << test::Narrow(error);
  bool planted = false;
  {
    test::SeamRecorder recorder;
    // Before each call, the first create whose path ends in the temporary name gets a hard link to
    // the outside file planted at that name; planted keeps this to one time.
    recorder.BeforeEachCall([&](size_t, const test::SeamRecord& r) {
      uint32_t link_error = 0;
      const std::u16string tmp = u"highest-sequence.txt.tmp";
      if (r.call == test::SeamCall::Create && r.path.size() > tmp.size() &&
          r.path.compare(r.path.size() - tmp.size(), tmp.size(), tmp) == 0 && !planted) {
        planted = true;
        const std::u16string at = r.path;  // the link is recorded too, which may move `r`
        EXPECT_TRUE(platform::LinkFile(outside, at, link_error)) << link_error;
      }
    });
    // Writing 5 now meets an existing file at the temporary name and must fail rather than open
    // it.
    EXPECT_FALSE(WriteHighestSequence(g.args, 5, error));
  }
  ASSERT_TRUE(planted);
  // The exclusive create's own refusal is what the log gives.
  EXPECT_EQ(test::WithoutSystemErrors(error), u"Cannot create update transaction state.");
  // The raw message carries the temporary file's name just before a closing parenthesis.
  EXPECT_NE(error.find(u"highest-sequence.txt.tmp)"), std::u16string::npos) << test::Narrow(error);
  // Neither the outside file nor the state file received the value 5.
  EXPECT_EQ(test::ReadFile(outside), "outside\r\n");
  EXPECT_EQ(test::ReadFile(path), "4\r\n");
}

// The updater's own state files may be read-only (a game folder copied from a
// disc); Windows refuses to replace a read-only file, and so does the seam
// under its Windows rules. The updater clears the attribute on its own file.
TEST(AtomicWriteText, ReplacesAReadOnlyStateFileUnderWindowsRules) {
  Game g;
  std::u16string error;
  ASSERT_TRUE(WriteHighestSequence(g.args, 4, error)) << test::Narrow(error);
  uint32_t last_error = 0;
  // The state file is made read-only after its first write.
  ASSERT_TRUE(platform::SetReadOnly(g.State(u"highest-sequence.txt"), true, last_error));
  {
    test::SeamRecorder recorder;
    // With WindowsRefusal the seam refuses to replace the read-only file, so the write of 5 can
    // only succeed if the attribute was cleared first.
    recorder.RefuseWhen(test::WindowsRefusal);
    EXPECT_TRUE(WriteHighestSequence(g.args, 5, error)) << test::Narrow(error);
  }
  EXPECT_EQ(test::ReadFile(g.State(u"highest-sequence.txt")), "5\r\n");
}

TEST(AtomicWriteText, KeepsTheOldTextWhenAnyStepFails) {
  // A create failure and any later failure give different messages; write, flush and move all
  // count as failing to persist.
  const struct {
    test::SeamCall fail;
    std::u16string message;
  } cases[] = {
      {test::SeamCall::Create, u"Cannot create update transaction state."},
      {test::SeamCall::Write, u"Cannot persist update transaction state."},
      {test::SeamCall::Flush, u"Cannot persist update transaction state."},
      {test::SeamCall::Move, u"Cannot persist update transaction state."},
  };
  for (const auto& c : cases) {
    Game g;
    const std::u16string path = g.Root(u"state.txt");
    test::WriteFile(path, "old text\r\n");
    std::u16string error;
    {
      test::SeamRecorder recorder;
      // Every call of the chosen kind fails, not only the first one.
      recorder.FailWhen([&](size_t, const test::SeamRecord& r) { return r.call == c.fail; });
      EXPECT_FALSE(AtomicWriteText(g.root, path, "new text\r\n", error));
    }
    std::vector<std::u16string> paths;
    // The message without its system error parts is compared, and paths receives the file names
    // those parts mention.
    EXPECT_EQ(test::WithoutSystemErrors(error, &paths), c.message) << test::SeamCallName(c.fail);
    // The failed call's error and its file: the temporary file, or the state
    // file when the move over it failed.
    EXPECT_EQ(paths, std::vector<std::u16string>{c.fail == test::SeamCall::Move ? u"state.txt" : u"state.txt.tmp"});
    // The raw message still carries the system error code.
    EXPECT_NE(error.find(u" (error "), std::u16string::npos);
    EXPECT_EQ(test::ReadFile(path), "old text\r\n");
    // After any failure the temporary file is removed and the old text stays.
    EXPECT_FALSE(test::Exists(path + u".tmp")) << test::SeamCallName(c.fail);
  }

  // Text beyond one write piece goes out in pieces of 65536 bytes, then the
  // file is flushed and moved over the old one.
  Game g;
  const std::u16string path = g.Root(u"big.txt");
  // 65536 * 2 + 10 = 131082 bytes: two full pieces and a rest of 10.
  const std::string text(65536 * 2 + 10, 'q');
  test::SeamRecorder recorder;
  std::u16string error;
  ASSERT_TRUE(AtomicWriteText(g.root, path, text, error));
  std::vector<std::string> calls;
  for (const auto& r : recorder.records()) calls.push_back(test::DescribeSeamRecord(r));
  const std::string tmp = test::Narrow(path + u".tmp");
  // At least six calls are recorded, and the first six must be the create, the three writes in
  // order, the flush, then the move over the target.
  ASSERT_GE(calls.size(), 6u);
  EXPECT_EQ(calls[0], "create " + tmp);
  EXPECT_EQ(calls[1], "write " + tmp + " 65536");
  EXPECT_EQ(calls[2], "write " + tmp + " 65536");
  EXPECT_EQ(calls[3], "write " + tmp + " 10");
  EXPECT_EQ(calls[4], "flush " + tmp);
  EXPECT_EQ(calls[5], "move " + tmp + " " + test::Narrow(path));
  EXPECT_EQ(test::ReadFile(path), text);
}

TEST(DeleteJournalFile, TheJournalMustExist) {
  Game g;
  ASSERT_TRUE(EnsureUpdateDirectory(g.State()));
  std::u16string error;
  // With no journal, deletion fails with the missing-target message instead of passing quietly.
  EXPECT_FALSE(DeleteJournalFile(g.args, error));
  EXPECT_EQ(error, u"Required update target is missing.");
  test::WriteFile(JournalPath(g.args), "x");
  error = u"untouched";
  // error is preset to show that a successful deletion leaves it alone.
  EXPECT_TRUE(DeleteJournalFile(g.args, error));
  EXPECT_EQ(error, u"untouched");
  EXPECT_FALSE(test::Exists(JournalPath(g.args)));
}

}  // namespace
