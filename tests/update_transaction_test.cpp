/*
 * Tests the updater's transaction as a whole: its state files, locking and validation of the
 * installed set, the apply step that journals, backs up and moves each file, rollback, recovery
 * after an interrupted run, and cleanup of empty directories. Game gives each test a fresh
 * temporary game root, and Prepared adds the fixture's old release installed and the new one
 * staged; tests then drive ApplyVerifiedUpdate or EnsureUpdateRestartSafe and compare the tree,
 * the journal or the recorded seam calls with what is expected. The last part walks every mutating
 * call: child processes crash right before call n and a fresh recovery must settle on one whole
 * release, while in-process failure points must roll back or be finished by recovery.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <set>

#include "platform/platform.h"
#include "test_support.h"
#include "transaction_fixture.h"
#include "update_hash.h"
#include "update_policy.h"
#include "update_apply.h"
#include "update_files.h"
#include "update_recovery.h"
#include "update_state_files.h"

namespace {

using test::Installed;

#ifdef _WIN32
// Printed in the sweep summaries so the counts show which platform produced them.
constexpr char kTarget[] = "windows";
#else
constexpr char kTarget[] = "linux";
#endif

// Copies each char of s as one byte, the form in which ApplyVerifiedUpdate takes the envelope.
std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A child's output without the CR that a Windows console stream adds.
std::string WithoutCr(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

// Lowercase-hex digest in the form manifest entries use; a hashing failure fails the running test.
// The size is cast to 32 bits, which the short test inputs fit easily.
std::string Sha(const std::string& bytes) {
  std::string digest;
  std::u16string error;
  EXPECT_TRUE(ComputeBufferSha256(bytes.data(), static_cast<uint32_t>(bytes.size()), digest, error));
  return digest;
}

// Used in messages and passed to the child process as its domain argument.
const char* DomainWord(UpdateDomain domain) { return domain == UpdateDomain::V2 ? "v2" : "legacy"; }

// A temporary directory holding a game root "game" and room beside it.
struct Game {
  // root is built from tmp, which works because tmp is declared before root and members are
  // initialised in declaration order.
  explicit Game(UpdateDomain domain = UpdateDomain::Legacy) : root(tmp / u"game") {
    test::MakeDir(root);
    args = test::ArgsFor(root, domain);
  }
  // The state directory depends on the domain: _update for legacy and _update\\v2 for V2, as the
  // path checks below show.
  std::u16string State() const { return GetUpdateStateDirectory(args); }
  std::u16string State(const std::u16string& relative) const { return State() + u"\\" + relative; }
  std::u16string Root(const std::u16string& relative) const { return root + u"\\" + relative; }
  // Makes the parent directories before writing; callers always pass a path holding a backslash,
  // so the part before the last one is the parent.
  void Put(const std::u16string& full, const std::string& content) {
    const size_t sep = full.find_last_of(u'\\');
    EnsureUpdateDirectory(full.substr(0, sep));
    test::WriteFile(full, content);
  }

  // Owns the temporary directory; the game root and any outside files sit inside it and go with
  // it.
  test::TempDir tmp;
  std::u16string root;
  UpdateArguments args;
};

// An item as a transaction journals it.
JournalItem Item(const Game& g, const std::string& release_id, const std::u16string& path, bool existed) {
  JournalItem item;
  item.path = path;
  item.existed = existed;
  item.target_path = ResolveUpdateTarget(g.args, path);
  const std::u16string rel = path == kEnvelopeItemPath ? u"current.signed.json" : path;
  item.staging_path = g.State(u"staging\\" + test::Widen(release_id) + u"\\" + rel);
  item.backup_path = g.State(u"backup\\" + test::Widen(release_id) + u"\\" + rel);
  return item;
}

// Gives an empty string on success, after checking that success left error as preset, and the
// reader's message on failure. The state is copied out even when the read fails.
std::u16string ReadJournalError(const Game& g, JournalState* out = nullptr) {
  JournalState state;
  std::u16string error = u"untouched";
  const bool ok = ReadJournal(g.args, state, error);
  if (out) *out = state;
  if (ok) {
    EXPECT_EQ(error, u"untouched");
    return u"";
  }
  return error;
}

// ---- Journal and sequence files ------------------------------------------------

TEST(IsSafeReleaseId, NamesOneDirectory) {
  // The longest accepted id is 64 characters; one more is refused.
  const std::string id64(64, 'a');
  const struct {
    std::string id;
    bool safe;
  } cases[] = {
      {".a", true},        {"a..b", true},        {id64, true},           {"1.2.3_rc-1", true}, {"r1", true},
      {"", false},         {id64 + "a", false},   {".", false},           {"..", false},        {"a b", false},
      {"a/b", false},      {"a\\b", false},       {"r1.", false},         {"...", false},       {"a:b", false},
      {"r1\r", false},     {std::string("r\0", 2), false},                {"\xc3\xa4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSafeReleaseId(c.id), c.safe) << c.id;
}

TEST(ResolveUpdateTarget, LauncherEnvelopeAndRoot) {
  Game g(UpdateDomain::V2);
  UpdateArguments v2 = g.args;
  // The same root serves three sets: V2 with a launcher, legacy with one, and V2 without one.
  v2.launcher = g.Root(u"bin\\Start.exe");
  UpdateArguments legacy = v2;
  legacy.domain = UpdateDomain::Legacy;
  UpdateArguments no_launcher = v2;
  no_launcher.launcher.clear();
  // The launcher name matches in any case and domain, but only at the root; the envelope name
  // matches only in V2 and only exactly; everything else, and the launcher name without a
  // launcher, resolves under the root.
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
  // PENDING journal for sequence 42: a tab-separated header, then one existed flag and path per
  // item, all lines ended by CRLF.
  journal.sequence = 42;
  journal.release_id = "2026.05.01";
  journal.items = {Item(g, "2026.05.01", u"ZodiDizorOri.exe", true), Item(g, "2026.05.01", u"Rc\\pakd2.dat", false)};
  // Preset so that success can be shown to leave the error alone.
  std::u16string error = u"untouched";
  ASSERT_TRUE(WriteJournal(g.args, journal, error));
  EXPECT_EQ(error, u"untouched");
  // The V2 journal sits in _update\\v2.
  EXPECT_EQ(JournalPath(g.args), g.root + u"\\_update\\v2\\transaction-state.txt");
  EXPECT_EQ(test::ReadFile(JournalPath(g.args)),
            "VARN1\tPENDING\t42\t2026.05.01\r\n1\tZodiDizorOri.exe\r\n0\tRc\\pakd2.dat\r\n");
  EXPECT_FALSE(test::Exists(JournalPath(g.args) + u".tmp"));

  journal.committed = true;
  journal.sequence = UINT64_MAX;
  journal.release_id = std::string(64, 'z');
  ASSERT_TRUE(WriteJournal(g.args, journal, error));
  // Header length at the limits: 5 + 1 + 9 + 1 + 20 + 1 + 64 + 2 = 103 bytes.
  const std::string header = "VARN1\tCOMMITTED\t18446744073709551615\t" + std::string(64, 'z') + "\r\n";
  EXPECT_EQ(header.size(), 103u);
  EXPECT_EQ(test::ReadFile(JournalPath(g.args)), header + "1\tZodiDizorOri.exe\r\n0\tRc\\pakd2.dat\r\n");
}

TEST(ReadJournal, ReadsBackWhatWasWritten) {
  const std::u16string bundle = u"_zada_doda_zavedo\\bin\\0123456789abcdef-0123456789abcdef-0123456789abcdef\\";
  for (UpdateDomain domain : {UpdateDomain::Legacy, UpdateDomain::V2}) {
    Game g(domain);
    JournalState written;
    // One domain is read back PENDING and the other COMMITTED.
    written.committed = domain == UpdateDomain::V2;
    written.sequence = 7;
    written.release_id = "r-7";
    if (domain == UpdateDomain::V2) {
      // The V2 list mixes an existing file, a new file under the bundle directory, the envelope
      // item and the launcher.
      written.items = {Item(g, "r-7", u"Rc\\pakd2.dat", true), Item(g, "r-7", bundle + u"ZadaDodaZavedo.exe", false),
                       Item(g, "r-7", kEnvelopeItemPath, true), Item(g, "r-7", u"ZodiDizorOri.exe", true)};
    } else {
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
      // The reader rebuilds the three paths from the item path and leaves the other fields at
      // their defaults.
      EXPECT_EQ(r.size, 0u);
      EXPECT_TRUE(r.sha256.empty() && r.url.empty() && r.restart);
    }
    // For the envelope item the stored file name differs from the item name.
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
  // Each index gives a distinct path through its 16-digit hex form, so the 64 and 65 lists hold no
  // repeats.
  auto bundle = [](int i) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016x", i);
    return std::string("_zada_doda_zavedo\\bin\\") + hex + "-" + hex + "-" + hex + "\\ZadaDodaZavedo.exe";
  };
  std::string items64, items65;
  for (int i = 0; i < 64; ++i) items64 += "0\t" + bundle(i) + "\r\n";
  // One item more than the 64 that are accepted.
  items65 = items64 + "0\t" + bundle(64) + "\r\n";
  // Header faults expect kState and item faults kList; V is used only where an item needs the V2
  // domain.
  const UpdateDomain L = UpdateDomain::Legacy, V = UpdateDomain::V2;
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
  // Each case writes its raw text into a fresh state directory and compares the reader's message,
  // with "" meaning accepted; accepted cases include LF-only lines, a missing last newline, and
  // blanks or a plus sign around fields.
  for (const auto& c : cases) {
    Game g(c.domain);
    ASSERT_TRUE(EnsureUpdateDirectory(g.State()));
    test::WriteFile(JournalPath(g.args), c.text);
    EXPECT_EQ(ReadJournalError(g), c.message) << "journal: " << c.text.substr(0, 120);
  }

  // A missing journal is refused as a forbidden file type, the same as a directory in its place.
  Game g;
  EXPECT_EQ(ReadJournalError(g), u"Update transaction state uses a forbidden file type.");  // missing
  ASSERT_TRUE(EnsureUpdateDirectory(JournalPath(g.args)));
  EXPECT_EQ(ReadJournalError(g), u"Update transaction state uses a forbidden file type.");
}

TEST(WriteHighestSequence, WritesOneDecimalLine) {
  Game g;
  std::u16string error = u"untouched";
  // Writes the largest value first so the later 7 shows the old text fully replaced.
  ASSERT_TRUE(WriteHighestSequence(g.args, UINT64_MAX, error));
  EXPECT_EQ(test::ReadFile(g.State(u"highest-sequence.txt")), "18446744073709551615\r\n");
  ASSERT_TRUE(WriteHighestSequence(g.args, 7, error));
  EXPECT_EQ(test::ReadFile(g.State(u"highest-sequence.txt")), "7\r\n");
  EXPECT_EQ(error, u"untouched");
  EXPECT_FALSE(test::Exists(g.State(u"highest-sequence.txt.tmp")));

  // The state directory cannot be made: a file stands in its place.
  Game blocked;
  // The file at _update keeps both the state and the transaction directory from being created.
  test::WriteFile(blocked.Root(u"_update"), "x");
  // The message names the name that stands in the way.
  std::vector<std::u16string> named;
  // Both messages are checked after their system error parts are taken out, and both name _update.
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
  const std::u16string path = g.State(u"highest-sequence.txt");
  std::u16string error;
  // Puts 4 in place so the test can show it survives the refused write.
  ASSERT_TRUE(WriteHighestSequence(g.args, 4, error)) << test::Narrow(error);
  bool planted = false;
  {
    test::SeamRecorder recorder;
    // Plants the hard link once, before the first create of the temporary file, matched by the end
    // of its path.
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
    // The exclusive create meets the planted link and the write of 5 fails.
    EXPECT_FALSE(WriteHighestSequence(g.args, 5, error));
  }
  ASSERT_TRUE(planted);
  // The exclusive create's own refusal is what the log gives.
  EXPECT_EQ(test::WithoutSystemErrors(error), u"Cannot create update transaction state.");
  // The temporary name appears in the raw message, closing a parenthesised path.
  EXPECT_NE(error.find(u"highest-sequence.txt.tmp)"), std::u16string::npos) << test::Narrow(error);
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
  // The state file is read-only before the seam starts refusing as Windows does.
  ASSERT_TRUE(platform::SetReadOnly(g.State(u"highest-sequence.txt"), true, last_error));
  {
    test::SeamRecorder recorder;
    recorder.RefuseWhen(test::WindowsRefusal);
    // The write succeeds only because the updater clears the read-only attribute of its own file
    // first.
    EXPECT_TRUE(WriteHighestSequence(g.args, 5, error)) << test::Narrow(error);
  }
  EXPECT_EQ(test::ReadFile(g.State(u"highest-sequence.txt")), "5\r\n");
}

TEST(AtomicWriteText, KeepsTheOldTextWhenAnyStepFails) {
  // Each row fails every call of one kind; only the create has its own message.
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
      recorder.FailWhen([&](size_t, const test::SeamRecord& r) { return r.call == c.fail; });
      // The write runs directly on a file in the root, outside the updater's state directory.
      EXPECT_FALSE(AtomicWriteText(g.root, path, "new text\r\n", error));
    }
    std::vector<std::u16string> paths;
    EXPECT_EQ(test::WithoutSystemErrors(error, &paths), c.message) << test::SeamCallName(c.fail);
    // The failed call's error and its file: the temporary file, or the state
    // file when the move over it failed.
    EXPECT_EQ(paths, std::vector<std::u16string>{c.fail == test::SeamCall::Move ? u"state.txt" : u"state.txt.tmp"});
    EXPECT_NE(error.find(u" (error "), std::u16string::npos);
    EXPECT_EQ(test::ReadFile(path), "old text\r\n");
    // The old text stays and no temporary file is left, whatever step failed.
    EXPECT_FALSE(test::Exists(path + u".tmp")) << test::SeamCallName(c.fail);
  }

  // Text beyond one write piece goes out in pieces of 65536 bytes, then the
  // file is flushed and moved over the old one.
  Game g;
  const std::u16string path = g.Root(u"big.txt");
  // 131082 bytes make two 65536-byte pieces and a rest of 10.
  const std::string text(65536 * 2 + 10, 'q');
  test::SeamRecorder recorder;
  std::u16string error;
  ASSERT_TRUE(AtomicWriteText(g.root, path, text, error));
  std::vector<std::string> calls;
  for (const auto& r : recorder.records()) calls.push_back(test::DescribeSeamRecord(r));
  const std::string tmp = test::Narrow(path + u".tmp");
  // Only the order of the first six calls is checked.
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
  // Deleting a journal that is not there is an error, not a success.
  EXPECT_FALSE(DeleteJournalFile(g.args, error));
  EXPECT_EQ(error, u"Required update target is missing.");
  test::WriteFile(JournalPath(g.args), "x");
  error = u"untouched";
  EXPECT_TRUE(DeleteJournalFile(g.args, error));
  EXPECT_EQ(error, u"untouched");
  EXPECT_FALSE(test::Exists(JournalPath(g.args)));
}

// ---- Work items and locks -----------------------------------------------------------

TEST(QueryRegularOrMissing, ClassifiesThePath) {
  Game g;
  test::WriteFile(g.Root(u"file"), "x");
  test::MakeDir(g.Root(u"dir"));
  bool exists = true;
  std::u16string error = u"untouched";
  // A missing path is not an error: it succeeds with exists false.
  EXPECT_TRUE(QueryRegularOrMissing(g.Root(u"missing"), exists, error));
  EXPECT_FALSE(exists);
  EXPECT_TRUE(QueryRegularOrMissing(g.Root(u"file"), exists, error));
  EXPECT_TRUE(exists);
  EXPECT_EQ(error, u"untouched");
  // exists is set false here so the failing call can be shown to leave it alone.
  exists = false;
  // A directory fails with the forbidden-type message.
  EXPECT_FALSE(QueryRegularOrMissing(g.Root(u"dir"), exists, error));
  EXPECT_EQ(error, u"Update transaction path uses a forbidden file type.");
  EXPECT_FALSE(exists);
}

TEST(FileMatchesEntry, ReportsTheCallersMessage) {
  Game g;
  test::WriteFile(g.Root(u"a"), "abc");
  UpdateFileEntry entry;
  entry.size = 3;
  // Size and hash are both checked; every mismatch returns the message the caller passed instead
  // of one of its own.
  entry.sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";  // SHA-256("abc")
  std::u16string error = u"untouched";
  EXPECT_TRUE(FileMatchesEntry(g.Root(u"a"), entry, u"Mine.", error));
  EXPECT_EQ(error, u"untouched");
  test::WriteFile(g.Root(u"b"), "abd");
  EXPECT_FALSE(FileMatchesEntry(g.Root(u"b"), entry, u"Mine.", error));
  EXPECT_EQ(error, u"Mine.");
  error.clear();
  EXPECT_FALSE(FileMatchesEntry(g.Root(u"missing"), entry, u"Mine.", error));
  EXPECT_EQ(error, u"Mine.");
  // Size 4 against the 3-byte file is refused even though the hash would match.
  entry.size = 4;
  error.clear();
  EXPECT_FALSE(FileMatchesEntry(g.Root(u"a"), entry, u"Mine.", error));
  EXPECT_EQ(error, u"Mine.");
}

TEST(LockAndValidateManifestTargets, HoldsTheInstalledSetAndLetsGoOnFailure) {
  Game g;
  const test::ReleaseFixture f = test::LegacyFixture();
  // The new release installed, the launcher and two more files checked.
  for (const auto& file : f.new_files) g.Put(ResolveUpdateTarget(g.args, file.path), file.content);
  LockList locks;
  std::u16string error = u"untouched";
  // The legacy fixture has three files, so three handles are added, each keeping writers out.
  ASSERT_TRUE(LockAndValidateManifestTargets(g.args, f.new_manifest, nullptr, locks, error));
  EXPECT_EQ(locks.size(), 3u);
  EXPECT_EQ(error, u"untouched");
  for (const auto& file : f.new_files) EXPECT_FALSE(test::WriterCanOpen(g.Root(file.path))) << test::Narrow(file.path);
  // A second pass over the same files shares the reading.
  ASSERT_TRUE(LockAndValidateManifestTargets(g.args, f.new_manifest, nullptr, locks, error));
  EXPECT_EQ(locks.size(), 6u);
  CloseHandles(locks);
  EXPECT_TRUE(locks.empty());
  for (const auto& file : f.new_files) EXPECT_TRUE(test::WriterCanOpen(g.Root(file.path)));

  // The third file differs: the two handles of the pass and the one the
  // caller held before all go.
  test::WriteFile(g.Root(u"spare"), "x");
  ASSERT_TRUE(LockRegularFile(g.Root(u"spare"), u"Cannot.", locks, error));
  test::WriteFile(g.Root(u"Rc\\ZONINFO.BIN"), "changed");
  // A failed validation closes every handle in locks, including the one from before, and empties
  // the list.
  EXPECT_FALSE(LockAndValidateManifestTargets(g.args, f.new_manifest, nullptr, locks, error));
  EXPECT_EQ(error, u"Complete installed update set failed validation.");
  EXPECT_TRUE(locks.empty());
  EXPECT_TRUE(test::WriterCanOpen(g.Root(u"spare")));
  EXPECT_TRUE(test::WriterCanOpen(g.Root(u"ZodiDizorOri.exe")));
  EXPECT_TRUE(test::WriterCanOpen(g.Root(u"Rc\\PICINFO.BIN")));

  // With work items, an entry that has one is judged by its staged copy only.
  std::vector<PendingUpdate> items(1);
  items[0].path = u"rc\\zoninfo.bin";
  items[0].staging_path = g.State(u"staging\\r\\Rc\\ZONINFO.BIN");
  g.Put(items[0].staging_path, f.new_files[2].content);
  error = u"untouched";
  // Two handles, for the two entries without an item; the installed ZONINFO.BIN still holds
  // changed content and is not checked, since its entry has a work item.
  EXPECT_TRUE(LockAndValidateManifestTargets(g.args, f.new_manifest, &items, locks, error));
  EXPECT_EQ(locks.size(), 2u);
  EXPECT_TRUE(test::WriterCanOpen(items[0].staging_path));  // staged copies are not held
  CloseHandles(locks);
  test::WriteFile(items[0].staging_path, "bad");
  // A bad staged copy gives the staged-set message instead of the installed-set one.
  EXPECT_FALSE(LockAndValidateManifestTargets(g.args, f.new_manifest, &items, locks, error));
  EXPECT_EQ(error, u"Complete staged update set failed validation.");
  // The installed file is put back so the next case fails only on the removed file.
  test::WriteFile(g.Root(u"Rc\\ZONINFO.BIN"), f.new_files[2].content);

  // A missing installed file is the path validation's refusal.
  uint32_t last_error = 0;
  ASSERT_TRUE(platform::RemoveFile(g.Root(u"Rc\\PICINFO.BIN"), last_error));
  // The missing file is refused before any hashing, and no handles remain.
  EXPECT_FALSE(LockAndValidateManifestTargets(g.args, f.new_manifest, nullptr, locks, error));
  EXPECT_EQ(error, u"Required update target is missing.");
  EXPECT_TRUE(locks.empty());
}

TEST(LockAndValidateManifestTargets, LocksBeforeItHashes) {
  // A file held by a writer, whose content also differs: a pass that hashed
  // first would report the content; this one never gets to hash it.
  Game g;
  const test::ReleaseFixture f = test::LegacyFixture();
  for (const auto& file : f.new_files) g.Put(ResolveUpdateTarget(g.args, file.path), file.content);
  test::WriteFile(g.Root(u"Rc\\PICINFO.BIN"), "changed");
  // The changed file is held exclusively, so the lock attempt fails first and the lock message,
  // not the validation one, is reported.
  test::ExclusiveHold writer(g.Root(u"Rc\\PICINFO.BIN"));
  ASSERT_TRUE(writer.held());
  LockList locks;
  std::u16string error;
  EXPECT_FALSE(LockAndValidateManifestTargets(g.args, f.new_manifest, nullptr, locks, error));
  EXPECT_EQ(error, u"Cannot lock the complete installed update set.");
  EXPECT_TRUE(locks.empty());
}

TEST(ValidateV2EnvelopeState, ChecksTheStagedOrTheInstalledEnvelope) {
  Game g(UpdateDomain::V2);
  // The envelope entry's size and hash are taken from these bytes, so only an exact copy
  // validates.
  const std::string bytes = "{\"envelope\":1}";
  PendingUpdate envelope;
  envelope.path = kEnvelopeItemPath;
  envelope.size = bytes.size();
  std::u16string error;
  envelope.sha256 = Sha(bytes);
  envelope.target_path = GetInstalledV2EnvelopePath(g.root);
  envelope.staging_path = g.State(u"staging\\r\\current.signed.json");
  LockList locks;
  // With no installed envelope the missing-target message comes back.
  EXPECT_FALSE(ValidateV2EnvelopeState(g.args, envelope, nullptr, true, locks, error));
  EXPECT_EQ(error, u"Required update target is missing.");
  g.Put(envelope.target_path, bytes);
  error = u"untouched";
  // With the lock argument true one handle is added and writers are kept out.
  EXPECT_TRUE(ValidateV2EnvelopeState(g.args, envelope, nullptr, true, locks, error));
  EXPECT_EQ(error, u"untouched");
  ASSERT_EQ(locks.size(), 1u);
  EXPECT_FALSE(test::WriterCanOpen(envelope.target_path));
  // With the lock argument false the envelope is checked without adding a handle.
  EXPECT_TRUE(ValidateV2EnvelopeState(g.args, envelope, nullptr, false, locks, error));
  EXPECT_EQ(locks.size(), 1u);
  CloseHandles(locks);
  test::WriteFile(envelope.target_path, "other");
  // Changed content gives the installed-envelope message, while the handle taken for it stays in
  // locks.
  EXPECT_FALSE(ValidateV2EnvelopeState(g.args, envelope, nullptr, true, locks, error));
  EXPECT_EQ(error, u"Installed V2 manifest envelope failed validation.");
  EXPECT_EQ(locks.size(), 1u);  // handles are the caller's to close
  CloseHandles(locks);

  // With work items, an envelope item among them is found and judged by its staged copy.
  std::vector<PendingUpdate> items{envelope};
  items[0].path = u"@CURRENT-V2-MANIFEST";  // found regardless of case
  g.Put(envelope.staging_path, "wrong");
  EXPECT_FALSE(ValidateV2EnvelopeState(g.args, envelope, &items, true, locks, error));
  EXPECT_EQ(error, u"Staged V2 manifest envelope failed validation.");
  test::WriteFile(envelope.staging_path, bytes);
  EXPECT_TRUE(ValidateV2EnvelopeState(g.args, envelope, &items, true, locks, error));
  EXPECT_TRUE(locks.empty());  // a staged copy is never held
}

// ---- Apply --------------------------------------------------------------------------

// A game root with the fixture's old release installed and the new release's
// files staged as finished downloads, so no request is made.
struct Prepared {
  // Installs the old release, stages the new one unless stage is false, and snapshots the root so
  // Settled can tell what changed.
  explicit Prepared(const test::ReleaseFixture& fixture, bool stage = true) : f(fixture), g(fixture.domain) {
    test::InstallOldRelease(f, g.args);
    if (stage) test::PreStageNewRelease(f, g.args);
    before = test::SnapshotTree(g.root);
  }
  bool Apply(std::u16string& error) {
    // Applies the fixture's own manifest with its envelope bytes.
    return ApplyVerifiedUpdate(g.args, f.new_manifest, Bytes(f.new_envelope), error);
  }
  // Lets a test apply a changed manifest while keeping the fixture's envelope.
  bool Apply(const UpdateManifest& manifest, std::u16string& error) {
    return ApplyVerifiedUpdate(g.args, manifest, Bytes(f.new_envelope), error);
  }
  // The settled state; fails the test when it is not consistent.
  Installed Settled() {
    Installed which = Installed::Mixed;
    const std::string problems = test::CheckSettled(f, g.args, before, which);
    EXPECT_EQ(problems, "");
    return which;
  }

  test::ReleaseFixture f;
  Game g;
  test::TreeSnapshot before;
};

// Joins the data written to path, with a bar at each create, so two whole writes of one temporary
// file read as |first|second. Tests that use it turn on KeepData first.
std::string RecordedWrites(const test::SeamRecorder& recorder, const std::u16string& path) {
  std::string out;
  for (const auto& r : recorder.records())
    if (r.call == test::SeamCall::Create && r.path == path) out += "|";
    else if (r.call == test::SeamCall::Write && r.path == path) out += r.data;
  return out;
}

// Moves ("from -> to"), and with `all` also links ("existing => link") and
// deletions ("delete path"), relative to `root`.
std::vector<std::string> Moves(const test::SeamRecorder& recorder, const std::u16string& root, bool all = false) {
  std::vector<std::string> out;
  // Strips the root and its backslash from paths inside the root; other paths stay whole.
  auto rel = [&](const std::u16string& p) {
    return test::Narrow(p.compare(0, root.size() + 1, root + u"\\") == 0 ? p.substr(root.size() + 1) : p);
  };
  for (const auto& r : recorder.records()) {
    if (r.call == test::SeamCall::Move) out.push_back(rel(r.path) + " -> " + rel(r.second));
    if (all && r.call == test::SeamCall::Link) out.push_back(rel(r.path) + " => " + rel(r.second));
    if (all && r.call == test::SeamCall::Delete) out.push_back("delete " + rel(r.path));
  }
  return out;
}

TEST(ApplyVerifiedUpdate, InstallsEachDomainsRelease) {
  for (bool v2 : {false, true}) {
    // One legacy and one V2 release, each applied over its old release.
    Prepared p(v2 ? test::V2Fixture() : test::LegacyFixture());
    std::u16string error = u"untouched";
    ASSERT_TRUE(p.Apply(error)) << test::Narrow(error);
    EXPECT_EQ(error, u"untouched");
    EXPECT_EQ(p.Settled(), Installed::New);
#ifndef _WIN32
    // The replaced launcher still starts: it kept its permission bits.
    EXPECT_EQ(test::FileMode(p.g.args.launcher), 0755u);
#endif
    // The staged files went into place; only empty directories remain.
    CleanupEmptyUpdateDirectories(p.g.args);
    EXPECT_FALSE(test::Exists(p.g.State(u"staging")));
    EXPECT_FALSE(test::Exists(p.g.State(u"backup")));
    // The sequence file remains after the empty staging and backup trees are removed.
    EXPECT_TRUE(test::Exists(p.g.State(u"highest-sequence.txt")));
  }
}

TEST(ApplyVerifiedUpdate, JournalsEveryItemAndMovesTheLauncherLast) {
  Prepared p(test::LegacyFixture());
  test::SeamRecorder recorder;
  // Keeps written bytes so RecordedWrites can rebuild both journals.
  recorder.KeepData(true);
  std::u16string error;
  ASSERT_TRUE(p.Apply(error)) << test::Narrow(error);
  // Items follow the manifest with the launcher last; PICINFO existed and ZONINFO is new.
  const std::string items = "1\tRc\\PICINFO.BIN\r\n0\tRc\\ZONINFO.BIN\r\n1\tZodiDizorOri.exe\r\n";
  // The journal's temporary file is written twice: PENDING before the first file moves, COMMITTED
  // after the last, with the same item lines.
  EXPECT_EQ(RecordedWrites(recorder, JournalPath(p.g.args) + u".tmp"),
            "|VARN1\tPENDING\t5\t2026.05.01\r\n" + items + "|VARN1\tCOMMITTED\t5\t2026.05.01\r\n" + items);
  const std::string s = "_update\\staging\\2026.05.01\\", b = "_update\\backup\\2026.05.01\\";
  const std::string journal = "_update\\transaction-state.txt";
  // Each installed file keeps its name: its backup is a second name (a hard
  // link), and the staged file replaces it in one move.
  const std::vector<std::string> expected = {
      journal + ".tmp -> " + journal,
      "Rc\\PICINFO.BIN => " + b + "Rc\\PICINFO.BIN",
      s + "Rc\\PICINFO.BIN -> Rc\\PICINFO.BIN",
      s + "Rc\\ZONINFO.BIN -> Rc\\ZONINFO.BIN",  // new: no backup
      "ZodiDizorOri.exe => " + b + "ZodiDizorOri.exe",
      s + "ZodiDizorOri.exe -> ZodiDizorOri.exe",
      journal + ".tmp -> " + journal,
      "_update\\highest-sequence.txt.tmp -> _update\\highest-sequence.txt",
      // The backups are deleted, then the journal.
      "delete " + b + "Rc\\PICINFO.BIN",
      "delete " + b + "ZodiDizorOri.exe",
      "delete " + journal,
  };
  // The PENDING journal is in place before the first backup link, and the COMMITTED journal and
  // then the sequence follow the last file move.
  EXPECT_EQ(Moves(recorder, p.g.root, true), expected);

}

TEST(ApplyVerifiedUpdate, CommitsTheV2EnvelopeAfterTheFilesAndTheLauncherLast) {
  Prepared p(test::V2Fixture());
  test::SeamRecorder recorder;
  recorder.KeepData(true);
  std::u16string error;
  ASSERT_TRUE(p.Apply(error)) << test::Narrow(error);
  const std::string bundle = "_zada_doda_zavedo\\bin\\fedcba9876543210-fedcba9876543210-fedcba9876543210\\";
  // Ten items; the envelope comes right before the launcher, and new files are marked 0.
  const std::string items = "1\tRc\\pakd2.dat\r\n1\tRc\\pakd3.dat\r\n0\tRc\\pakd4.dat\r\n1\tRc\\KMQ.dll\r\n"
                            "0\tRc\\gfxdw.dll\r\n0\t" + bundle + "ZadaDodaZavedo.exe\r\n0\t" + bundle +
                            "ZadaDodaZavedo.Hook.dll\r\n0\t" + bundle + "ZadaDodaZavedo.TlsBackend.dll\r\n"
                            "1\t@current-v2-manifest\r\n1\tZodiDizorOri.exe\r\n";
  EXPECT_EQ(RecordedWrites(recorder, JournalPath(p.g.args) + u".tmp"),
            "|VARN1\tPENDING\t42\tv2-2026.05.01\r\n" + items + "|VARN1\tCOMMITTED\t42\tv2-2026.05.01\r\n" + items);
  const std::vector<std::string> moves = Moves(recorder, p.g.root);
  ASSERT_GE(moves.size(), 3u);
  // Counting from the end: the envelope's move is fourth last and the launcher's third last, ahead
  // of the COMMITTED journal and the sequence file moves.
  EXPECT_EQ(moves[moves.size() - 4], "_update\\v2\\staging\\v2-2026.05.01\\current.signed.json -> "
                                     "_update\\v2\\current.signed.json");
  EXPECT_EQ(moves[moves.size() - 3], "_update\\v2\\staging\\v2-2026.05.01\\ZodiDizorOri.exe -> ZodiDizorOri.exe");
  EXPECT_EQ(p.Settled(), Installed::New);
}

TEST(ApplyVerifiedUpdate, ReplacesTheLauncherNamedOnTheCommandLine) {
  Game g;
  g.args.launcher = g.Root(u"bin\\Start.exe");
  g.Put(g.args.launcher, "old launcher");
  g.Put(g.Root(u"Rc\\PICINFO.BIN"), "old picinfo");
  // The manifest names the launcher in a different letter case, which still resolves to
  // args.launcher.
  const std::vector<test::ReleaseFile> files = {{u"zodidizorori.EXE", "new launcher"},
                                                {u"Rc\\PICINFO.BIN", "new picinfo"}};
  const std::string envelope =
      test::SignEnvelope(test::ManifestPayload(UpdateDomain::Legacy, "r2", 2, files));
  const UpdateManifest manifest = test::ParseEnvelope(envelope, UpdateDomain::Legacy);
  // The files are staged under release r2 with their item spelling.
  for (const auto& file : files) g.Put(g.State(u"staging\\r2\\" + file.path), file.content);
  test::SeamRecorder recorder;
  std::u16string error;
  ASSERT_TRUE(ApplyVerifiedUpdate(g.args, manifest, Bytes(envelope), error)) << test::Narrow(error);
  EXPECT_EQ(test::ReadFile(g.args.launcher), "new launcher");
  EXPECT_EQ(test::ReadFile(g.Root(u"Rc\\PICINFO.BIN")), "new picinfo");
  // No file appears at the root under the item's own name.
  EXPECT_FALSE(test::Exists(g.Root(u"ZodiDizorOri.exe")));
  const std::vector<std::string> moves = Moves(recorder, g.root);
  ASSERT_GE(moves.size(), 3u);
  // The third-last move takes the staged launcher, kept under the item's spelling, to
  // bin\\Start.exe.
  EXPECT_EQ(moves[moves.size() - 3], "_update\\staging\\r2\\zodidizorori.EXE -> bin\\Start.exe");
}

TEST(ApplyVerifiedUpdate, MatchingFilesWriteOnlyTheSequence) {
  for (bool v2 : {false, true}) {
    const test::ReleaseFixture f = v2 ? test::V2Fixture() : test::LegacyFixture();
    Game g(f.domain);
    // The new release is already installed, with the sequence file at 4.
    for (const auto& file : f.new_files) g.Put(ResolveUpdateTarget(g.args, file.path), file.content);
    if (v2) g.Put(GetInstalledV2EnvelopePath(g.root), f.new_envelope);
    g.Put(g.State(u"highest-sequence.txt"), "4\r\n");
    // The whole temporary directory is snapshotted, so a change anywhere, even outside the root,
    // shows in the diff.
    const test::TreeSnapshot before = test::SnapshotTree(g.tmp.path());
    test::SeamRecorder recorder;
    std::u16string error;
    ASSERT_TRUE(ApplyVerifiedUpdate(g.args, f.new_manifest, Bytes(f.new_envelope), error)) << test::Narrow(error);
    const std::u16string sequence = g.State(u"highest-sequence.txt");
    EXPECT_FALSE(recorder.records().empty());
    // Each call touches the sequence's temporary file or the state directory, or has the sequence
    // file as its second path, the move into place.
    for (const auto& r : recorder.records())
      EXPECT_TRUE(r.path == sequence + u".tmp" || r.path == g.State() || r.second == sequence)
          << test::DescribeSeamRecord(r);
    const std::string state = v2 ? "game\\_update\\v2\\" : "game\\_update\\";
    EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(g.tmp.path())), "~ " + state + "highest-sequence.txt\n");
    // Only the sequence changed, to the release's number.
    EXPECT_EQ(test::ReadFile(sequence), std::to_string(f.new_sequence) + "\r\n");
  }
}

TEST(ApplyVerifiedUpdate, ComparesWithTheInstalledSequenceBeforeAnyDownload) {
  // The fixture's new sequence is 5: a higher installed one is refused and the same one goes
  // ahead. The file must hold one decimal number from 1 to UINT64_MAX with optional blanks and a
  // plus sign, and any line ending; 95 blanks before the digit push it past one line read, while
  // 90 do not.
  const struct {
    std::string content;  // of highest-sequence.txt; "<dir>" a directory, "<held>" held by a writer
    std::u16string message;  // "" = the update goes ahead
  } cases[] = {
      {"6\r\n", u"Signed manifest sequence is older than the installed sequence."},
      {"18446744073709551615", u"Signed manifest sequence is older than the installed sequence."},
      {"0\r\n", u"Installed update sequence state is malformed."},
      {"4 5\r\n", u"Installed update sequence state is malformed."},
      {"4\r\n5\r\n", u"Installed update sequence state is malformed."},
      {"4\r\n\r\n", u"Installed update sequence state is malformed."},
      {"", u"Installed update sequence state is malformed."},
      {"\r\n", u"Installed update sequence state is malformed."},
      {"four\r\n", u"Installed update sequence state is malformed."},
      {"4x\r\n", u"Installed update sequence state is malformed."},
      {"-4\r\n", u"Installed update sequence state is malformed."},
      {"18446744073709551616\r\n", u"Installed update sequence state is malformed."},
      {std::string(95, ' ') + "4\r\n", u"Installed update sequence state is malformed."},  // beyond one line read
      {"<dir>", u"Installed update sequence state is invalid."},
      {"<held>", u"Cannot read installed update sequence state."},
      {"5\r\n", u""},  // the same sequence is applied again
      {"4", u""},
      {" 4 \t\r\n", u""},
      {"+4\n", u""},
      {std::string(90, ' ') + "4\r\n", u""},
  };
  for (const auto& c : cases) {
    Prepared p(test::LegacyFixture());
    const std::u16string sequence = p.g.State(u"highest-sequence.txt");
    uint32_t last_error = 0;
    // The sequence file written by Prepared is removed so each case puts its own content there.
    platform::RemoveFile(sequence, last_error);
    std::unique_ptr<test::ExclusiveHold> hold;
    if (c.content == "<dir>") {
      test::MakeDir(sequence);
    } else {
      // The held case writes a valid 4 and then holds it exclusively, so reading it fails.
      test::WriteFile(sequence, c.content == "<held>" ? std::string("4\r\n") : c.content);
      if (c.content == "<held>") {
        hold.reset(new test::ExclusiveHold(sequence));
        ASSERT_TRUE(hold->held());
      }
    }
    const test::TreeSnapshot before = test::SnapshotTree(p.g.tmp.path());
    std::u16string error;
    size_t calls;
    bool ok;
    {
      test::SeamRecorder recorder;
      ok = p.Apply(error);
      calls = recorder.count();
    }
    if (c.message.empty()) {
      EXPECT_TRUE(ok) << c.content << ": " << test::Narrow(error);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error, c.message) << "sequence file: " << c.content;
      // A refusal comes before any mutating call and leaves the whole tree unchanged.
      EXPECT_EQ(calls, 0u) << c.content;
      EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(p.g.tmp.path())), "") << c.content;
    }
  }
}

TEST(ApplyVerifiedUpdate, RefusesBadTransactionMetadataBeforeAnyDownload) {
  const test::ReleaseFixture legacy = test::LegacyFixture();
  const test::ReleaseFixture v2 = test::V2Fixture();
  const std::u16string kMeta = u"Update transaction metadata is invalid.";
  const std::u16string kFile = u"Update transaction file metadata is invalid.";
  // Takes a copy of the manifest, changes it and returns it, leaving the fixture's manifest as it
  // was.
  auto with = [](UpdateManifest m, const std::function<void(UpdateManifest&)>& change) {
    change(m);
    return m;
  };
  // many repeats the first entry up to 65 entries, one past the 64 allowed.
  UpdateManifest many = legacy.new_manifest;
  while (many.files.size() < 65) many.files.push_back(many.files[0]);
  // Whole-manifest checks (domain, release id, sequence, entry count, V2 completeness) refuse with
  // nothing reached; entry checks refuse at their entry: a size of 0 or 134217729, an upper-case
  // or short hash, or a path outside the legacy list.
  const struct {
    const test::ReleaseFixture* fixture;
    UpdateManifest manifest;
    std::u16string message;
    size_t reached;  // entries before the refusal
  } cases[] = {
      {&legacy, with(legacy.new_manifest, [](UpdateManifest& m) { m.domain = UpdateDomain::V2; }), kMeta, 0},
      {&legacy, with(legacy.new_manifest, [](UpdateManifest& m) { m.release_id = "r1."; }), kMeta, 0},
      {&legacy, with(legacy.new_manifest, [](UpdateManifest& m) { m.release_id = "..."; }), kMeta, 0},
      {&legacy, with(legacy.new_manifest, [](UpdateManifest& m) { m.release_id = "a/b"; }), kMeta, 0},
      {&legacy, with(legacy.new_manifest, [](UpdateManifest& m) { m.sequence = 0; }), kMeta, 0},
      {&legacy, with(legacy.new_manifest, [](UpdateManifest& m) { m.files.clear(); }), kMeta, 0},
      {&legacy, many, kMeta, 0},
      {&v2, with(v2.new_manifest, [](UpdateManifest& m) { m.files.pop_back(); }),
       u"V2 manifest does not describe the complete target state.", 0},
      {&legacy, with(legacy.new_manifest, [](UpdateManifest& m) { m.files[2].size = 0; }), kFile, 2},
      {&legacy, with(legacy.new_manifest, [](UpdateManifest& m) { m.files[2].size = 134217729; }), kFile, 2},
      {&legacy, with(legacy.new_manifest, [](UpdateManifest& m) { m.files[1].sha256[5] = 'A'; }), kFile, 1},
      {&legacy, with(legacy.new_manifest, [](UpdateManifest& m) { m.files[1].sha256.pop_back(); }), kFile, 1},
      {&legacy, with(legacy.new_manifest, [](UpdateManifest& m) { m.files[0].path = u"Rc\\pakd2.dat"; }), kFile, 0},
      {&v2, with(v2.new_manifest, [](UpdateManifest& m) { m.files[6].size = 0; }), kFile, 6},
  };
  for (const auto& c : cases) {
    // The new release is not staged, so each case stages only what it reaches.
    Prepared p(*c.fixture, false);
    // Entries before the refused one are staged as they are reached.
    for (size_t i = 0; i < c.reached; ++i) {
      const auto& file = c.fixture->new_files[i];
      p.g.Put(p.g.State(u"staging\\" + test::Widen(c.manifest.release_id) + u"\\" + file.path), file.content);
    }
    const test::TreeSnapshot staged = test::SnapshotTree(p.g.tmp.path());
    std::u16string error;
    size_t calls;
    {
      test::SeamRecorder recorder;
      EXPECT_FALSE(p.Apply(c.manifest, error));
      calls = recorder.count();
    }
    EXPECT_EQ(error, c.message) << c.manifest.release_id << " " << c.manifest.files.size();
    // No mutating call is made, and the tree equals the staged snapshot.
    EXPECT_EQ(calls, 0u);
    EXPECT_EQ(test::DiffTrees(staged, test::SnapshotTree(p.g.tmp.path())), "");
  }
}

TEST(ApplyVerifiedUpdate, ASecondMoveFailureRestoresTheItemsInReverse) {
  Prepared p(test::LegacyFixture());
  const std::u16string staged_launcher = p.g.State(u"staging\\2026.05.01\\ZodiDizorOri.exe");
  test::SeamRecorder recorder;
  // Only the move of the staged launcher fails; ZONINFO and PICINFO are already in place by then.
  recorder.FailWhen([&](size_t, const test::SeamRecord& r) {
    return r.call == test::SeamCall::Move && r.path == staged_launcher;
  });
  std::u16string error;
  EXPECT_FALSE(p.Apply(error));
  std::vector<std::u16string> paths;
  EXPECT_EQ(test::WithoutSystemErrors(error, &paths), u"Cannot commit staged update file.");
  // The error names the launcher, relative to the root.
  EXPECT_EQ(paths, std::vector<std::u16string>{p.g.args.launcher.substr(p.g.root.size() + 1)});
  const std::vector<std::string> calls = Moves(recorder, p.g.root, true);
  const std::string s = "_update\\staging\\2026.05.01\\", b = "_update\\backup\\2026.05.01\\";
  // The launcher was never replaced: its backup, a second name of it, goes.
  // The new file leaves through the staging tree; the replaced one comes back.
  const std::vector<std::string> rollback(calls.end() - 5, calls.end());
  // The journal is deleted only after every item has been undone.
  EXPECT_EQ(rollback, (std::vector<std::string>{"delete " + b + "ZodiDizorOri.exe",
                                                "Rc\\ZONINFO.BIN -> " + s + "Rc\\ZONINFO.BIN",
                                                "delete " + s + "Rc\\ZONINFO.BIN",
                                                b + "Rc\\PICINFO.BIN -> Rc\\PICINFO.BIN",
                                                "delete _update\\transaction-state.txt"}));
  EXPECT_EQ(p.Settled(), Installed::Old);
}

// Windows refuses to delete or replace a read-only file (Wine and POSIX do not,
// so the seam refuses as Windows would). The updater clears the attribute
// only on what it owns: the file it replaces, just before, and its backups;
// the new file takes the old one's attribute, and a rollback restores it.
TEST(ApplyVerifiedUpdate, ReadOnlyFilesAreReplacedAndStayReadOnly) {
  for (bool fail_last : {false, true}) {
    SCOPED_TRACE(fail_last ? "the launcher's replace fails: rolled back" : "installed");
    // The new release is staged only after the read-only attributes are set, so the staged files
    // stay writable.
    Prepared p(test::LegacyFixture(), false);
    const std::u16string launcher = p.g.args.launcher, picinfo = p.g.Root(u"Rc\\PICINFO.BIN");
    uint32_t last_error = 0;
    ASSERT_TRUE(platform::SetReadOnly(launcher, true, last_error));
    ASSERT_TRUE(platform::SetReadOnly(picinfo, true, last_error));
    test::PreStageNewRelease(p.f, p.g.args);
    // The snapshot is taken again once staging is done, for Settled to compare against.
    p.before = test::SnapshotTree(p.g.root);
    const std::u16string staged_launcher = p.g.State(u"staging\\2026.05.01\\ZodiDizorOri.exe");
    std::u16string error;
    {
      test::SeamRecorder recorder;
      // Replacing or deleting a read-only file is refused as on Windows.
      recorder.RefuseWhen(test::WindowsRefusal);
      if (fail_last)
        recorder.FailWhen([&](size_t, const test::SeamRecord& r) {
          return r.call == test::SeamCall::Move && r.path == staged_launcher;
        });
      EXPECT_EQ(p.Apply(error), !fail_last) << test::Narrow(error);
    }
    EXPECT_EQ(p.Settled(), fail_last ? Installed::Old : Installed::New);
    // Both files are read-only afterwards, whether they came from the commit or from the rollback.
    for (const auto& path : {launcher, picinfo})
      EXPECT_NE(platform::ReadAttributes(path, last_error) & platform::kAttrReadOnly, 0u) << test::Narrow(path);
    if (!fail_last) {  // a new file is created writable
      EXPECT_EQ(platform::ReadAttributes(p.g.Root(u"Rc\\ZONINFO.BIN"), last_error) & platform::kAttrReadOnly, 0u);
    }
  }
}

// A volume without hard links (FAT, exFAT): every backup is a flushed copy,
// written under a temporary name and moved into place whole.
TEST(ApplyVerifiedUpdate, WithoutHardLinksBackupsAreCopies) {
  for (bool fail_last : {false, true}) {
    SCOPED_TRACE(fail_last ? "the launcher's replace fails: rolled back" : "installed");
    Prepared p(test::LegacyFixture());
    const std::u16string staged_launcher = p.g.State(u"staging\\2026.05.01\\ZodiDizorOri.exe");
    const std::u16string backup = p.g.State(u"backup\\2026.05.01\\ZodiDizorOri.exe");
    std::u16string error;
    test::SeamRecorder recorder;
    // Link calls are refused as on a volume without hard links.
    recorder.RefuseWhen(test::NoHardLinksRefusal);
    if (fail_last)
      recorder.FailWhen([&](size_t, const test::SeamRecord& r) {
        return r.call == test::SeamCall::Move && r.path == staged_launcher;
      });
    EXPECT_EQ(p.Apply(error), !fail_last) << test::Narrow(error);
    const std::vector<std::string> moves = Moves(recorder, p.g.root);
    // In both runs the launcher's backup reaches its name by a move from its .tmp name.
    EXPECT_NE(std::find(moves.begin(), moves.end(),
                        test::Narrow(backup.substr(p.g.root.size() + 1)) + ".tmp -> " +
                            test::Narrow(backup.substr(p.g.root.size() + 1))),
              moves.end());
    EXPECT_EQ(p.Settled(), fail_last ? Installed::Old : Installed::New);
  }
}

// A file left at a backup path by an earlier run must not be taken for this
// transaction's backup: a rollback would move it over the installed launcher.
TEST(ApplyVerifiedUpdate, ALeftoverBackupIsClearedBeforeTheJournal) {
  Prepared p(test::LegacyFixture());
  const std::u16string leftover = p.g.State(u"backup\\2026.05.01\\ZodiDizorOri.exe");
  ASSERT_TRUE(EnsureUpdateDirectory(p.g.State(u"backup\\2026.05.01")));
  // The stale file sits where this run will put the launcher's backup.
  test::WriteFile(leftover, "STALE");
  const std::u16string staged_launcher = p.g.State(u"staging\\2026.05.01\\ZodiDizorOri.exe");
  test::SeamRecorder recorder;
  recorder.FailWhen([&](size_t, const test::SeamRecord& r) {
    return r.call == test::SeamCall::Move && r.path == staged_launcher;
  });
  std::u16string error;
  EXPECT_FALSE(p.Apply(error));
  std::vector<std::u16string> paths;
  EXPECT_EQ(test::WithoutSystemErrors(error, &paths), u"Cannot commit staged update file.");
  EXPECT_EQ(paths, std::vector<std::u16string>{p.g.args.launcher.substr(p.g.root.size() + 1)});
  // The stale file is gone and the rollback restored the real launcher, so the old release is
  // found whole.
  EXPECT_FALSE(test::Exists(leftover));
  EXPECT_EQ(p.Settled(), Installed::Old);
}

TEST(ApplyVerifiedUpdate, AFailedRollbackIsReportedAndFinishedByRecovery) {
  Prepared p(test::LegacyFixture());
  const std::u16string staged_launcher = p.g.State(u"staging\\2026.05.01\\ZodiDizorOri.exe");
  std::u16string error;
  {
    test::SeamRecorder recorder;
    bool failing = false;
    // The launcher's commit fails, and so does every move and deletion after it.
    recorder.FailWhen([&](size_t, const test::SeamRecord& r) {
      // failing latches on the launcher's commit, so every later move and deletion fails too.
      failing = failing || (r.call == test::SeamCall::Move && r.path == staged_launcher);
      return failing && (r.call == test::SeamCall::Move || r.call == test::SeamCall::Delete);
    });
    EXPECT_FALSE(p.Apply(error));
  }
  // The message joins the commit error, the first rollback error and the items left unrestored, in
  // rollback order.
  EXPECT_EQ(test::WithoutSystemErrors(error),
            u"Cannot commit staged update file. Rollback failed: Cannot restore an interrupted update backup."
            u" Also not restored: Rc\\ZONINFO.BIN, Rc\\PICINFO.BIN.");
  JournalState journal;
  // The journal stays PENDING, and recovery in a later call undoes what the rollback could not.
  ASSERT_EQ(ReadJournalError(p.g, &journal), u"");
  EXPECT_FALSE(journal.committed);
  error = u"untouched";
  ASSERT_TRUE(EnsureUpdateRestartSafe(p.g.args, error)) << test::Narrow(error);
  EXPECT_EQ(p.Settled(), Installed::Old);
}

TEST(ApplyVerifiedUpdate, AForeignFileAtANewTargetStopsTheCommitAndIsKept) {
  Prepared p(test::LegacyFixture());
  const std::u16string zoninfo = p.g.Root(u"Rc\\ZONINFO.BIN");
  std::u16string error;
  {
    test::SeamRecorder recorder;
    bool planted = false;
    recorder.BeforeEachCall([&](size_t, const test::SeamRecord& r) {
      // Just before PICINFO's backup link, another writer creates ZONINFO.BIN, a target the
      // journal lists as new.
      if (!planted && r.call == test::SeamCall::Link && r.second == p.g.State(u"backup\\2026.05.01\\Rc\\PICINFO.BIN")) {
        planted = true;
        test::WriteFile(zoninfo, "somebody else's");
      }
    });
    EXPECT_FALSE(p.Apply(error));
  }
  // The changed paths stop the commit, and the rollback will not remove a file at a new target
  // whose content it cannot account for.
  EXPECT_EQ(error,
            u"Update transaction paths changed before commit. Rollback failed: Interrupted new update file state is "
            u"ambiguous.");
  EXPECT_EQ(test::ReadFile(zoninfo), "somebody else's");
  // Recovery refuses for the same reason, and the journal and the foreign file both stay.
  EXPECT_FALSE(EnsureUpdateRestartSafe(p.g.args, error));
  EXPECT_EQ(error, u"Interrupted new update file state is ambiguous.");
  EXPECT_TRUE(test::Exists(JournalPath(p.g.args)));
  EXPECT_EQ(test::ReadFile(zoninfo), "somebody else's");
  // Removed by hand, the rest is undone.
  uint32_t last_error = 0;
  // Once the file is removed by hand, recovery rolls back the rest.
  ASSERT_TRUE(platform::RemoveFile(zoninfo, last_error));
  ASSERT_TRUE(EnsureUpdateRestartSafe(p.g.args, error)) << test::Narrow(error);
  EXPECT_EQ(p.Settled(), Installed::Old);
}

TEST(ApplyVerifiedUpdate, ASequenceWriteFailureAfterTheCommitPointIsFinishedByRecovery) {
  Prepared p(test::LegacyFixture());
  const std::u16string sequence_tmp = p.g.State(u"highest-sequence.txt.tmp");
  std::u16string error;
  {
    test::SeamRecorder recorder;
    recorder.FailWhen([&](size_t, const test::SeamRecord& r) {
      // Only the create of the sequence's temporary file fails, after the COMMITTED journal is in
      // place.
      return r.call == test::SeamCall::Create && r.path == sequence_tmp;
    });
    EXPECT_FALSE(p.Apply(error));
  }
  EXPECT_EQ(test::WithoutSystemErrors(error), u"Cannot create update transaction state.");
  JournalState journal;
  ASSERT_EQ(ReadJournalError(p.g, &journal), u"");
  // The COMMITTED journal leaves the new files in place, the backups kept and the sequence still
  // 4; recovery writes the sequence and finishes on the new release.
  EXPECT_TRUE(journal.committed);
  for (const auto& file : p.f.new_files) EXPECT_EQ(test::ReadFile(p.g.Root(file.path)), file.content);
  EXPECT_TRUE(test::Exists(p.g.State(u"backup\\2026.05.01\\ZodiDizorOri.exe")));
  EXPECT_EQ(test::ReadFile(p.g.State(u"highest-sequence.txt")), "4\r\n");
  ASSERT_TRUE(EnsureUpdateRestartSafe(p.g.args, error)) << test::Narrow(error);
  EXPECT_EQ(p.Settled(), Installed::New);
}

TEST(ApplyVerifiedUpdate, ACommittedJournalThatFailedAfterItsRenameNeverSurvivesTheRollback) {
  // The COMMITTED journal is renamed into place, then its directory flush
  // fails: the write reports failure and the transaction rolls back. Should
  // the rollback stop half-way, the journal on disk must say PENDING, or the
  // next recovery would "finish" a half-restored installation.
  Prepared p(test::LegacyFixture());
  const std::u16string journal_tmp = JournalPath(p.g.args) + u".tmp";
  std::u16string error;
  {
    test::SeamRecorder recorder;
    // journal_moves counts moves of the journal's temporary file; the second is the COMMITTED
    // journal, which is let through.
    int journal_moves = 0;
    bool rolling_back = false;
    recorder.FailWhen([&](size_t, const test::SeamRecord& r) {
      if (r.call == test::SeamCall::Move && r.path == journal_tmp && ++journal_moves == 2) return false;
      // The first directory flush after that move fails, and rolling_back keeps this to one flush.
      if (journal_moves == 2 && r.call == test::SeamCall::FlushDirectory && !rolling_back) {
        rolling_back = true;
        return true;
      }
      // The first restore of the rollback fails too.
      return journal_moves == 3 && r.call == test::SeamCall::Move && r.path != journal_tmp;
    });
    EXPECT_FALSE(p.Apply(error));
  }
  EXPECT_EQ(test::WithoutSystemErrors(error),
            u"Cannot persist update transaction state. Rollback failed: Cannot restore an interrupted update backup."
            u" Also not restored: Rc\\ZONINFO.BIN, Rc\\PICINFO.BIN.");
  JournalState journal;
  ASSERT_EQ(ReadJournalError(p.g, &journal), u"");
  // The journal on disk is PENDING, so recovery rolls back rather than finishing.
  EXPECT_FALSE(journal.committed);
  ASSERT_TRUE(EnsureUpdateRestartSafe(p.g.args, error)) << test::Narrow(error);
  EXPECT_EQ(p.Settled(), Installed::Old);
}

TEST(ApplyVerifiedUpdate, RefusesToOverwriteAnUnrecoveredJournal) {
  Prepared p(test::LegacyFixture());
  // A PENDING journal for release r3 sits in the state directory before the apply.
  test::WriteFile(JournalPath(p.g.args), "VARN1\tPENDING\t3\tr3\r\n1\tZodiDizorOri.exe\r\n");
  const test::TreeSnapshot before = test::SnapshotTree(p.g.tmp.path());
  std::u16string error;
  EXPECT_FALSE(p.Apply(error));
  EXPECT_EQ(error, u"Update transaction state remains after recovery.");
  // The apply refuses with that message and the tree is unchanged.
  EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(p.g.tmp.path())), "");
}

TEST(ApplyVerifiedUpdate, AStateDirectoryBehindALinkIsRefused) {
  Prepared p(test::V2Fixture());
  // _update leads out of the game root; its v2 directory there is real.
  const std::u16string elsewhere = p.g.tmp / u"elsewhere";
  test::MakeDir(elsewhere);
  test::MakeDir(elsewhere + u"\\v2");
  // 41 is below the V2 release's sequence 42, so following the link would let the update go ahead.
  test::WriteFile(elsewhere + u"\\v2\\highest-sequence.txt", "41\r\n");
  test::RemoveTreeContents(p.g.Root(u"_update"));
  uint32_t last_error = 0;
  ASSERT_TRUE(platform::DeleteDirectory(p.g.Root(u"_update"), last_error));
  std::string why;
  // The test is skipped where directory links cannot be made.
  if (!test::MakeDirectoryLink(p.g.Root(u"_update"), elsewhere, why)) GTEST_SKIP() << why;
  const test::TreeSnapshot before = test::SnapshotTree(elsewhere);
  std::u16string error;
  EXPECT_FALSE(p.Apply(error));
  EXPECT_EQ(error, u"Update target uses a forbidden file type.");
  // A journal there is not acted on either.
  test::WriteFile(elsewhere + u"\\v2\\transaction-state.txt", "VARN1\tPENDING\t42\tr\r\n0\tRc\\pakd4.dat\r\n");
  EXPECT_FALSE(EnsureUpdateRestartSafe(p.g.args, error));
  EXPECT_EQ(error, u"Update target uses a forbidden file type.");
  test::TreeSnapshot after = test::SnapshotTree(elsewhere);
  // The planted journal is dropped from the after snapshot, so any other change outside the root
  // shows.
  after.erase(u"v2\\transaction-state.txt");
  EXPECT_EQ(test::DiffTrees(before, after), "");
  CleanupEmptyUpdateDirectories(p.g.args);
}

TEST(ApplyVerifiedUpdate, AnotherProcessCanReadButNotChangeTheHeldFiles) {
  Prepared p(test::LegacyFixture(true));  // Rc\PICINFO.BIN stays as it is
  const std::u16string unchanged = p.g.Root(u"Rc\\PICINFO.BIN");
  const std::u16string launcher = p.g.args.launcher;
  // Runs the file_probe program on path and returns its report, or the exit code and error output
  // when it fails.
  auto probe = [](const std::u16string& path) {
    std::string out, err;
    const int code = test::RunProcess(test::ProgramPath("file_probe"), {test::External(path)}, &out, &err);
    return code == 0 ? WithoutCr(out) : "probe failed " + std::to_string(code) + ": " + err;
  };
  std::string during_pending, during_commit;
  {
    test::SeamRecorder recorder;
    int journal_writes = 0;
    recorder.BeforeEachCall([&](size_t, const test::SeamRecord& r) {
      // Acts only before each create of the journal's temporary file.
      if (r.call != test::SeamCall::Create || r.path != JournalPath(p.g.args) + u".tmp") return;
      // Before the PENDING journal: the unchanged files are held (first
      // validation); before the COMMITTED one: every installed file is.
      if (++journal_writes == 1)
        during_pending = probe(unchanged);
      else if (journal_writes == 2)
        during_commit = probe(launcher);
    });
    std::u16string error;
    ASSERT_TRUE(p.Apply(error)) << test::Narrow(error);
  }
#ifdef _WIN32
  const std::string held = "write denied\nmove denied\ndelete denied\n";
  const std::string free = "write ok\nmove ok\n";
#else
  // Advisory: a cooperating writer sees the lock; moves are not kept out.
  const std::string held = "write denied\n";
  const std::string free = "write ok\n";
#endif
  // The probe reads 70000 bytes of PICINFO and 3500 of the launcher, the fixture's sizes.
  EXPECT_EQ(during_pending, "read ok 70000\n" + held);
  EXPECT_EQ(during_commit, "read ok 3500\n" + held);
  // After the apply the launcher is free again for writers.
  EXPECT_EQ(probe(launcher), "read ok 3500\n" + free);
  EXPECT_EQ(p.Settled(), Installed::New);
}

// ---- Rollback and recovery --------------------------------------------------------

TEST(EnsureUpdateRestartSafe, WithoutAJournalChangesNothing) {
  Prepared p(test::V2Fixture());
  // The whole temporary directory is compared, so a change anywhere shows.
  const test::TreeSnapshot before = test::SnapshotTree(p.g.tmp.path());
  std::u16string error = u"untouched";
  EXPECT_TRUE(EnsureUpdateRestartSafe(p.g.args, error));
  EXPECT_EQ(error, u"untouched");
  EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(p.g.tmp.path())), "");
}

TEST(RecoverInterruptedUpdate, UndoesEachItemStateOfAPendingJournal) {
  const std::u16string kLost = u"Interrupted update lost both its target and backup.";
  const std::u16string kAmbiguous = u"Interrupted new update file state is ambiguous.";
  // Each row sets one item's target, staged and backup content for a PENDING journal and gives
  // recovery's result. An existing file with neither target nor backup is lost; a new file with
  // both target and staged copy is ambiguous; a new file's stray backup is not restored.
  const struct {
    bool existed;
    const char* target;  // content, or nullptr for missing
    const char* staging;
    const char* backup;
    std::u16string message;  // "" = recovered
    const char* target_after;
    const char* staging_after;
  } cases[] = {
      {true, nullptr, "new", "old", u"", "old", "new"},      // moved to backup, not yet replaced
      {true, "new", nullptr, "old", u"", "old", nullptr},    // replaced
      {true, "old", "new", nullptr, u"", "old", "new"},      // never moved
      {true, nullptr, "new", nullptr, kLost, nullptr, "new"},
      {false, nullptr, "new", nullptr, u"", nullptr, "new"},  // never placed
      {false, "new", nullptr, nullptr, u"", nullptr, nullptr},  // placed: taken out through staging
      {false, "new", nullptr, "stray", u"", nullptr, nullptr},
      {false, "new", "new", nullptr, kAmbiguous, "new", "new"},
  };
  for (const auto& c : cases) {
    Game g;
    JournalState journal;
    journal.sequence = 5;
    journal.release_id = "r5";
    journal.items = {Item(g, "r5", u"Rc\\ZONINFO.BIN", c.existed)};
    const JournalItem& item = journal.items[0];
    // The target directory exists even where the target file does not.
    test::MakeDir(g.Root(u"Rc"));
    if (c.target) g.Put(item.target_path, c.target);
    if (c.staging) g.Put(item.staging_path, c.staging);
    if (c.backup) g.Put(item.backup_path, c.backup);
    std::u16string error;
    ASSERT_TRUE(WriteJournal(g.args, journal, error));
    error = u"untouched";
    const bool ok = EnsureUpdateRestartSafe(g.args, error);
    const std::string label = std::string(c.existed ? "existed" : "new") + " target=" + (c.target ? c.target : "-") +
                              " staging=" + (c.staging ? c.staging : "-") + " backup=" + (c.backup ? c.backup : "-");
    if (c.message.empty()) {
      EXPECT_TRUE(ok) << label << ": " << test::Narrow(error);
      EXPECT_FALSE(test::Exists(JournalPath(g.args))) << label;
      // After success no backup of an existing item remains.
      EXPECT_FALSE(c.existed && test::Exists(item.backup_path)) << label;
    } else {
      EXPECT_FALSE(ok) << label;
      EXPECT_EQ(error, c.message) << label;
      EXPECT_TRUE(test::Exists(JournalPath(g.args))) << label;
    }
    // Target and staged copy are checked in every row, so a refusal must leave them as they were.
    EXPECT_EQ(test::Exists(item.target_path), c.target_after != nullptr) << label;
    if (c.target_after) {
      EXPECT_EQ(test::ReadFile(item.target_path), c.target_after) << label;
    }
    EXPECT_EQ(test::Exists(item.staging_path), c.staging_after != nullptr) << label;
    if (c.staging_after) {
      EXPECT_EQ(test::ReadFile(item.staging_path), c.staging_after) << label;
    }
  }
}

// What a journal that recovery could not clear leaves the player: the game
// may start on one whole release, old or new, never on a mix.
TEST(InstalledSetIsWhole, JudgesTheFilesThatALeftJournalNames) {
  enum State { Old, New, Absent };
  const struct {
    const char* what;
    bool journal, committed;
    State picinfo, zoninfo;  // PICINFO.BIN was installed, ZONINFO.BIN is new
    bool whole;
  } cases[] = {
      {"no journal", false, false, Old, Absent, true},
      {"nothing moved yet", true, false, Old, Absent, true},
      {"everything moved", true, false, New, New, true},
      {"the first moved, the second not", true, false, New, Absent, false},
      {"the second rolled back, the first not", true, false, Old, New, false},
      {"committed", true, true, New, New, true},
  };
  for (const auto& c : cases) {
    Game g;
    JournalState journal;
    journal.committed = c.committed;
    journal.sequence = 5;
    journal.release_id = "r5";
    journal.items = {Item(g, "r5", u"Rc\\PICINFO.BIN", true), Item(g, "r5", u"Rc\\ZONINFO.BIN", false)};
    const JournalItem& pic = journal.items[0];
    const JournalItem& zon = journal.items[1];
    // A moved item's staged file is used up; a replaced file's old content
    // is in its backup.
    g.Put(pic.target_path, c.picinfo == New ? "new picinfo" : "old picinfo");
    // A moved existing file keeps its old content in the backup; one not yet moved keeps the new
    // content staged.
    g.Put(c.picinfo == New ? pic.backup_path : pic.staging_path, c.picinfo == New ? "old picinfo" : "new picinfo");
    if (c.zoninfo == New) g.Put(zon.target_path, "new zoninfo");
    if (c.zoninfo == Absent) g.Put(zon.staging_path, "new zoninfo");
    std::u16string error;
    if (c.journal) {
      ASSERT_TRUE(WriteJournal(g.args, journal, error)) << test::Narrow(error);
    }
    // Only the two mixed rows are refused, where one file is new and the other old or absent.
    EXPECT_EQ(InstalledSetIsWhole(g.args), c.whole) << c.what;
  }

  // A journal that cannot be read says nothing of the files: not whole.
  Game g;
  // Garbage at the legacy journal path cannot be read.
  g.Put(g.State(u"transaction-state.txt"), "garbage\r\n");
  EXPECT_FALSE(InstalledSetIsWhole(g.args));
}

TEST(RecoverInterruptedUpdate, FinishesACommittedJournal) {
  Game g;
  JournalState journal;
  journal.committed = true;
  journal.sequence = 9;
  journal.release_id = "r9";
  journal.items = {Item(g, "r9", u"Rc\\PICINFO.BIN", true), Item(g, "r9", u"Rc\\ZONINFO.BIN", false),
                   Item(g, "r9", u"ZodiDizorOri.exe", true)};
  // Every target already holds the new content.
  for (const auto& item : journal.items) g.Put(item.target_path, "new");
  g.Put(journal.items[0].backup_path, "old");  // the launcher's backup is already gone
  // The installed sequence is 8 and the journal's 9.
  g.Put(g.State(u"highest-sequence.txt"), "8\r\n");
  std::u16string error;
  ASSERT_TRUE(WriteJournal(g.args, journal, error));
  // Recovery writes sequence 9 and deletes the remaining backup and the journal, leaving the
  // targets alone.
  ASSERT_TRUE(EnsureUpdateRestartSafe(g.args, error)) << test::Narrow(error);
  EXPECT_EQ(test::ReadFile(g.State(u"highest-sequence.txt")), "9\r\n");
  EXPECT_FALSE(test::Exists(journal.items[0].backup_path));
  EXPECT_FALSE(test::Exists(JournalPath(g.args)));
  for (const auto& item : journal.items) EXPECT_EQ(test::ReadFile(item.target_path), "new");

  // Backups already gone are fine; a directory in a backup's place is not.
  error = u"untouched";
  // Cleanup with every backup already gone succeeds without an error.
  EXPECT_TRUE(CleanupCommittedBackups(g.args, journal, error));
  EXPECT_EQ(error, u"untouched");
  // A directory at the launcher's backup path is refused as a forbidden type.
  ASSERT_TRUE(EnsureUpdateDirectory(journal.items[2].backup_path));
  EXPECT_FALSE(CleanupCommittedBackups(g.args, journal, error));
  EXPECT_EQ(error, u"Update target uses a forbidden file type.");
}

TEST(RecoverInterruptedUpdate, AJournalPathThatIsADirectoryBlocksTheRestart) {
  Game g;
  ASSERT_TRUE(EnsureUpdateDirectory(JournalPath(g.args)));
  std::u16string error;
  EXPECT_FALSE(EnsureUpdateRestartSafe(g.args, error));
  EXPECT_EQ(error, u"Update transaction state uses a forbidden file type.");
}

// A pending transaction caught half-way: the old launcher in its backup, the
// new launcher in place, a new file placed. Recovery would act on all of it.
struct HalfWay {
  // The journal is built but not written; each test writes it and then alters the tree or the
  // file.
  HalfWay() {
    journal.sequence = 5;
    journal.release_id = "r5";
    journal.items = {Item(g, "r5", u"Rc\\ZONINFO.BIN", false), Item(g, "r5", u"ZodiDizorOri.exe", true)};
    g.Put(journal.items[0].target_path, "new zoninfo");
    g.Put(journal.items[1].target_path, "new launcher");
    g.Put(journal.items[1].backup_path, "old launcher");
    // keep.txt lies outside the game root where no recovery may touch it.
    test::MakeDir(g.tmp / u"outside");
    test::WriteFile(g.tmp / u"outside\\keep.txt", "keep");
  }
  // Recovery stops with `message` and nothing anywhere changes.
  void ExpectRefused(const std::u16string& message) {
    // The whole temporary directory is compared, so a change outside the root shows too.
    const test::TreeSnapshot before = test::SnapshotTree(g.tmp.path());
    std::u16string error;
    EXPECT_FALSE(EnsureUpdateRestartSafe(g.args, error));
    EXPECT_EQ(error, message);
    EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(g.tmp.path())), "");
  }
  Game g;
  JournalState journal;
};

TEST(RecoverInterruptedUpdate, AJournalLineOutsideThePolicyChangesNothing) {
  // A path outside the legacy list, two paths leading out of the root, and one that climbs out
  // through an item's own path.
  const char* lines[] = {"0\tRc\\pakd2.dat\r\n", "0\t..\\outside\\keep.txt\r\n", "1\t..\\..\\etc\\passwd\r\n",
                         "0\tRc\\ZONINFO.BIN\\..\\..\\outside\\keep.txt\r\n"};
  for (const char* line : lines) {
    HalfWay h;
    std::u16string error;
    ASSERT_TRUE(WriteJournal(h.g.args, h.journal, error));
    // The extra line is appended after a valid journal is written.
    test::WriteFile(JournalPath(h.g.args), test::ReadFile(JournalPath(h.g.args)) + line);
    h.ExpectRefused(u"Update transaction file list is invalid.");
  }
}

TEST(RecoverInterruptedUpdate, ALinkPlantedOnTheWayChangesNothing) {
  // Directory links show as links on both targets (a junction-like reparse
  // point under Wine).
  for (int where = 0; where < 3; ++where) {
    HalfWay h;
    std::u16string error;
    ASSERT_TRUE(WriteJournal(h.g.args, h.journal, error));
    std::u16string link;
    if (where == 0) {  // the target's parent directory
      link = h.g.Root(u"Rc");
      // Rc is removed, so a link to the outside directory takes its place.
      test::RemoveTreeContents(link);
      uint32_t e = 0;
      ASSERT_TRUE(platform::DeleteDirectory(link, e));
    } else if (where == 1) {  // the release's staging directory
      // The release's staging directory does not exist yet, so the link is made there.
      ASSERT_TRUE(EnsureUpdateDirectory(h.g.State(u"staging")));
      link = h.g.State(u"staging\\r5");
    } else {  // the backup tree
      // The backup tree is removed so the link can replace it.
      test::RemoveTreeContents(h.g.State(u"backup"));
      uint32_t e = 0;
      ASSERT_TRUE(platform::DeleteDirectory(h.g.State(u"backup"), e));
      link = h.g.State(u"backup");
    }
    std::string why;
    // The test is skipped where directory links cannot be made.
    if (!test::MakeDirectoryLink(link, h.g.tmp / u"outside", why)) GTEST_SKIP() << why;
    h.ExpectRefused(u"Update transaction file list is invalid.");
  }
}

TEST(RecoverInterruptedUpdate, AFileLinkPlantedAtAnItemPathChangesNothing) {
  if (test::RunningUnderWine()) GTEST_SKIP() << "Wine shows a link to a file as a plain file";
  for (int where = 0; where < 3; ++where) {
    HalfWay h;
    std::u16string error;
    ASSERT_TRUE(WriteJournal(h.g.args, h.journal, error));
    std::u16string link;
    if (where == 0) link = h.journal.items[1].target_path;   // the launcher
    if (where == 1) link = h.journal.items[1].backup_path;   // its backup
    if (where == 2) link = h.journal.items[0].staging_path;  // the new file's staging place
    uint32_t e = 0;
    // Whatever is at the item path is removed and its parent made, so the file link can be created
    // there.
    platform::RemoveFile(link, e);
    EnsureUpdateDirectory(link.substr(0, link.find_last_of(u'\\')));
    std::string why;
    if (!test::MakeFileLink(link, h.g.tmp / u"outside\\keep.txt", why)) GTEST_SKIP() << why;
    h.ExpectRefused(u"Update transaction file list is invalid.");
  }
}

TEST(CleanupEmptyUpdateDirectories, RemovesEmptyTreesOnlyAndNeverFollowsALink) {
  Game g(UpdateDomain::V2);
  ASSERT_TRUE(EnsureUpdateDirectory(g.State(u"staging\\r1\\Rc")));
  ASSERT_TRUE(EnsureUpdateDirectory(g.State(u"staging\\r1\\_zada_doda_zavedo\\bin")));
  ASSERT_TRUE(EnsureUpdateDirectory(g.State(u"backup\\r2\\Rc")));
  g.Put(g.State(u"backup\\r2\\keep.bin"), "x");
  ASSERT_TRUE(EnsureUpdateDirectory(g.tmp / u"outside\\empty"));
  std::string why;
  // The link may fail to be made; linked records whether it was, for the last check.
  const bool linked = test::MakeDirectoryLink(g.State(u"backup\\r2\\link"), g.tmp / u"outside", why);
  CleanupEmptyUpdateDirectories(g.args);
  EXPECT_FALSE(test::Exists(g.State(u"staging")));
  EXPECT_TRUE(test::Exists(g.State(u"backup\\r2\\keep.bin")));
  EXPECT_FALSE(test::Exists(g.State(u"backup\\r2\\Rc")));
  // The empty directory outside stays, so cleanup did not follow the link.
  EXPECT_TRUE(test::Exists(g.tmp / u"outside\\empty"));
  if (linked) {
    EXPECT_TRUE(test::Exists(g.State(u"backup\\r2\\link")));
  }
  // A missing directory is not an error.
  RemoveEmptyDirectoryTree(g.Root(u"missing"));  // nothing to do
}

// ---- The proof: crash points and failure points ----------------------------------------
//
// Every mutating file-system call of a transaction goes through the fault
// seam, so a transaction can be stopped at each of them. A crash point ends a
// child process right before the call, leaving the disk as it is; recovery
// then runs in a fresh process. A failure point makes the call report an
// error and lets the transaction go on. Under Wine a flush is no durability:
// there the sweeps prove what a crashed process leaves, not a power cut.

struct ChildRun {
  // Stays -1 unless RunProcess returns an exit code.
  int code = -1;
  std::string out, err;
  // Filled from the child's "calls N" line.
  size_t calls = 0;
  // Filled from the child's "result" line, up to its line end.
  std::string result;  // "ok" or "failed <message>"
};

// One game root with the fixture's old release and the new release staged,
// restored to exactly that before every run.
struct Sweep {
  // root and the file paths are built from tmp, which is declared before them and so initialised
  // first.
  explicit Sweep(UpdateDomain domain)
      : f(domain == UpdateDomain::V2 ? test::V2Fixture() : test::LegacyFixture()),
        root(tmp / u"game"),
        envelope_file(tmp / u"new.signed.json"),
        record_file(tmp / u"calls.txt") {
    test::MakeDir(root);
    args = test::ArgsFor(root, domain);
    test::InstallOldRelease(f, args);
    test::PreStageNewRelease(f, args);
    // initial is what Reset restores and what Settled compares against.
    initial = test::SnapshotTree(root);
    test::WriteFile(envelope_file, f.new_envelope);
  }

  // Each run starts from the old release with the new one staged.
  void Reset() { test::RestoreTree(root, initial); }

  // Runs the child to apply or recover on this root; a crash_at of 0 means no crash, and record
  // writes each call to record_file.
  ChildRun Child(bool apply, size_t crash_at, bool record = false) {
    std::vector<std::u16string> words = {apply ? u"apply" : u"recover", test::Widen(DomainWord(args.domain)),
                                         test::External(root)};
    if (apply) words.push_back(test::External(envelope_file));
    if (crash_at) words.insert(words.end(), {u"--crash-at", test::Widen(std::to_string(crash_at))});
    if (record) words.insert(words.end(), {u"--record", test::External(record_file)});
    ChildRun run;
    run.code = test::RunProcess(test::ProgramPath("transaction_child"), words, &run.out, &run.err);
    run.out = WithoutCr(run.out);
    // stoul reads the count from right after "calls ".
    size_t at = run.out.find("calls ");
    if (at != std::string::npos) run.calls = std::stoul(run.out.substr(at + 6));
    at = run.out.find("result ");
    if (at != std::string::npos) run.result = run.out.substr(at + 7, run.out.find('\n', at) - at - 7);
    return run;
  }

  // "" when the game root is settled; the release found goes to `which`.
  std::string Settled(Installed& which) { return test::CheckSettled(f, args, initial, which); }

  // A PENDING journal is on disk and at least one file has moved.
  bool PendingWithMoves() {
    JournalState journal;
    std::u16string error;
    if (!ReadJournal(args, journal, error) || journal.committed) return false;
    // An existing item has moved once its backup exists, a new one once its target exists.
    for (const auto& item : journal.items)
      if (item.existed ? test::Exists(item.backup_path) : test::Exists(item.target_path)) return true;
    return false;
  }

  // n counts from 1; a point past the recorded list shows as ?.
  std::string Call(size_t n) const { return n - 1 < calls.size() ? calls[n - 1] : "?"; }

  test::ReleaseFixture f;
  test::TempDir tmp;
  std::u16string root, envelope_file, record_file;
  UpdateArguments args;
  test::TreeSnapshot initial;
  std::vector<std::string> calls;  // the whole run's calls, as recorded
};


void CrashSweep(UpdateDomain domain) {
  Sweep s(domain);
  // The whole transaction once, to number its calls.
  const ChildRun full = s.Child(true, 0, true);
  ASSERT_EQ(full.code, 0) << full.out << full.err;
  ASSERT_EQ(full.result, "ok");
  s.calls = test::SplitLines(test::ReadFile(s.record_file));
  // The recorded list must match the count the child reports.
  ASSERT_EQ(s.calls.size(), full.calls);
  Installed which;
  ASSERT_EQ(s.Settled(which), "");
  ASSERT_EQ(which, Installed::New);

  const size_t total = full.calls;
  std::map<Installed, size_t> outcomes;
  std::vector<size_t> pending_with_moves;
  // Each point from 1 to total: crash right before call n, then recover in a fresh process, and
  // require one whole release.
  for (size_t n = 1; n <= total; ++n) {
    s.Reset();
    const ChildRun crashed = s.Child(true, n);
    ASSERT_EQ(crashed.code, test::kCrashExitCode) << "crash point " << n << " (" << s.Call(n) << "): " << crashed.out
                                                  << crashed.err;
    // Checked before recovery runs, since recovery clears the journal.
    if (s.PendingWithMoves()) pending_with_moves.push_back(n);
    const ChildRun recovered = s.Child(false, 0);
    ASSERT_EQ(recovered.result, "ok") << "crash point " << n << " (" << s.Call(n) << "): " << recovered.out
                                      << recovered.err;
    const std::string problems = s.Settled(which);
    ASSERT_EQ(problems, "") << "crash point " << n << " (" << s.Call(n) << ")";
    // Tallies which release each crash point settled on.
    ++outcomes[which];
  }
  std::cout << "crash points walked: " << DomainWord(domain) << " " << total << " of " << total << " (" << kTarget
            << "; recovered to old " << outcomes[Installed::Old] << ", to new " << outcomes[Installed::New] << ")"
            << (test::RunningUnderWine() ? " - under Wine: process crashes, not power loss" : "") << std::endl;

  // Nested: crash again at every call of the recovery of a few points that
  // left a PENDING journal with files moved (the first, one in the middle,
  // the last).
  ASSERT_FALSE(pending_with_moves.empty());
  // The set drops repeats when the first, middle and last points coincide.
  std::set<size_t> chosen = {pending_with_moves.front(), pending_with_moves[pending_with_moves.size() / 2],
                             pending_with_moves.back()};
  size_t nested = 0;
  for (size_t n : chosen) {
    s.Reset();
    ASSERT_EQ(s.Child(true, n).code, test::kCrashExitCode);
    // The crashed tree is kept so each nested run starts from the same point.
    const test::TreeSnapshot crashed = test::SnapshotTree(s.root);
    const ChildRun plain = s.Child(false, 0);
    ASSERT_EQ(plain.result, "ok") << plain.out;
    ASSERT_EQ(s.Settled(which), "");
    // The plain recovery's outcome is the one every interrupted recovery must reach too.
    const Installed expected = which;
    for (size_t k = 1; k <= plain.calls; ++k) {
      test::RestoreTree(s.root, crashed);
      const ChildRun again = s.Child(false, k);
      ASSERT_EQ(again.code, test::kCrashExitCode) << "crash point " << n << ", recovery crash " << k;
      const ChildRun recovered = s.Child(false, 0);
      ASSERT_EQ(recovered.result, "ok") << "crash point " << n << ", recovery crash " << k << ": " << recovered.out;
      ASSERT_EQ(s.Settled(which), "") << "crash point " << n << ", recovery crash " << k;
      ASSERT_EQ(which, expected) << "crash point " << n << ", recovery crash " << k;
      ++nested;
    }
  }
  std::cout << "nested crash points walked: " << DomainWord(domain) << " " << nested << " (recoveries of apply crash "
            << "points";
  for (size_t n : chosen) std::cout << " " << n;
  std::cout << "; " << kTarget << ")" << std::endl;
}

void FailureSweep(UpdateDomain domain) {
  Sweep s(domain);
  size_t total;
  {
    // One uninterrupted run in-process numbers the calls and names them.
    test::SeamRecorder recorder;
    std::u16string error;
    ASSERT_TRUE(ApplyVerifiedUpdate(s.args, s.f.new_manifest, Bytes(s.f.new_envelope), error)) << test::Narrow(error);
    total = recorder.count();
    for (const auto& r : recorder.records()) s.calls.push_back(test::DescribeSeamRecord(r));
  }
  // Every failure must end with one of these messages, once system error parts are taken out.
  const std::set<std::u16string> known = {
      u"Cannot create internal update staging directory.", u"Cannot create internal update staging file.",
      u"Cannot persist verified update manifest staging file.", u"Cannot create update transaction directory.",
      u"Cannot create update transaction state.", u"Cannot persist update transaction state.",
      u"Cannot create update target or backup directory.", u"Cannot move current file to update backup.",
      u"Cannot commit staged update file.", u"Cannot create update state directory.",
      u"Cannot remove a completed update backup.", u"Cannot clear committed update transaction state.",
      u"Complete staged update set failed validation.",
  };
  std::map<std::string, size_t> outcomes;
  for (size_t n = 1; n <= total; ++n) {
    s.Reset();
    std::u16string error;
    bool ok;
    {
      test::SeamRecorder recorder;
      // Only call n fails; the transaction goes on and handles the failure.
      recorder.FailAt(n);
      ok = ApplyVerifiedUpdate(s.args, s.f.new_manifest, Bytes(s.f.new_envelope), error);
    }
    const std::string where = "failure point " + std::to_string(n) + " (" + s.Call(n) + ")";
    Installed which;
    // Some failures are absorbed, and the update still completes on the new release.
    if (ok) {
      ASSERT_EQ(s.Settled(which), "") << where;
      ASSERT_EQ(which, Installed::New) << where;
      ++outcomes["completed"];
      continue;
    }
    // The error, without its system parts, must be one of the known messages.
    ASSERT_TRUE(known.count(test::WithoutSystemErrors(error))) << where << ": " << test::Narrow(error);
    JournalState journal;
    std::u16string journal_error;
    // No journal left means the transaction rolled back to the old release.
    if (!test::Exists(JournalPath(s.args))) {
      // Failed and rolled back: the old release, nothing left to recover.
      ASSERT_EQ(s.Settled(which), "") << where;
      ASSERT_EQ(which, Installed::Old) << where;
      ++outcomes["rolled back"];
      continue;
    }
    // Only a failure after the commit point leaves a journal (COMMITTED); the
    // next recovery finishes the update.
    ASSERT_TRUE(ReadJournal(s.args, journal, journal_error)) << where;
    // A journal left behind must be COMMITTED, so recovery finishes on the new release.
    ASSERT_TRUE(journal.committed) << where << ": " << test::Narrow(error);
    std::u16string recovery_error;
    ASSERT_TRUE(EnsureUpdateRestartSafe(s.args, recovery_error)) << where << ": " << test::Narrow(recovery_error);
    ASSERT_EQ(s.Settled(which), "") << where;
    ASSERT_EQ(which, Installed::New) << where;
    ++outcomes["finished by recovery"];
  }
  // The summary counts how each failure point ended.
  std::cout << "failure points walked: " << DomainWord(domain) << " " << total << " of " << total << " (" << kTarget
            << "; rolled back " << outcomes["rolled back"] << ", finished by recovery "
            << outcomes["finished by recovery"] << ", completed " << outcomes["completed"] << ")" << std::endl;
}

// One test per domain for each sweep, so each reports its own counts.
TEST(TransactionProof, CrashSweepLegacy) { CrashSweep(UpdateDomain::Legacy); }
TEST(TransactionProof, CrashSweepV2) { CrashSweep(UpdateDomain::V2); }
TEST(TransactionProof, FailureSweepLegacy) { FailureSweep(UpdateDomain::Legacy); }
TEST(TransactionProof, FailureSweepV2) { FailureSweep(UpdateDomain::V2); }

}  // namespace
