#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "test_support.h"
#include "transaction_fixture.h"
#include "transaction_game.h"
#include "update_apply.h"
#include "update_files.h"
#include "update_recovery.h"
#include "update_state_files.h"

namespace {

using test::Game;
using test::Installed;
using test::Item;
using test::Prepared;

// ---- Rollback and recovery --------------------------------------------------------

TEST(EnsureUpdateRestartSafe, WithoutAJournalChangesNothing) {
  Prepared p(test::V2Fixture());
  const test::TreeSnapshot before = test::SnapshotTree(p.g.tmp.path());
  std::u16string error = u"untouched";
  EXPECT_TRUE(EnsureUpdateRestartSafe(p.g.args, error));
  EXPECT_EQ(error, u"untouched");
  EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(p.g.tmp.path())), "");
}

TEST(RecoverInterruptedUpdate, UndoesEachItemStateOfAPendingJournal) {
  // The item not restored is named after the reason.
  const std::u16string kLost = u"Interrupted update lost both its target and backup. Not restored: Rc\\ZONINFO.BIN.";
  const std::u16string kAmbiguous = u"Interrupted new update file state is ambiguous. Not restored: Rc\\ZONINFO.BIN.";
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
    test::MakeDir(g.Root(u"Rc"));
    if (c.target) g.Put(item.target_path, c.target);
    if (c.staging) g.Put(item.staging_path, c.staging);
    if (c.backup) g.Put(item.backup_path, c.backup);
    std::u16string error;
    ASSERT_TRUE(WriteJournal(g.args, journal, error));
    error = u"untouched";
    RecoveryReport report;
    const bool ok = EnsureUpdateRestartSafe(g.args, error, &report);
    // What was found is reported, for the log, whatever came of it.
    EXPECT_TRUE(report.found);
    EXPECT_FALSE(report.journal.committed);
    EXPECT_EQ(report.journal.release_id, "r5");
    EXPECT_EQ(report.journal.sequence, 5u);
    EXPECT_EQ(report.journal.items.size(), 1u);
    const std::string label = std::string(c.existed ? "existed" : "new") + " target=" + (c.target ? c.target : "-") +
                              " staging=" + (c.staging ? c.staging : "-") + " backup=" + (c.backup ? c.backup : "-");
    if (c.message.empty()) {
      EXPECT_TRUE(ok) << label << ": " << test::Narrow(error);
      EXPECT_FALSE(test::Exists(JournalPath(g.args))) << label;
      EXPECT_FALSE(c.existed && test::Exists(item.backup_path)) << label;
    } else {
      EXPECT_FALSE(ok) << label;
      EXPECT_EQ(error, c.message) << label;
      EXPECT_TRUE(test::Exists(JournalPath(g.args))) << label;
    }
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
    g.Put(c.picinfo == New ? pic.backup_path : pic.staging_path, c.picinfo == New ? "old picinfo" : "new picinfo");
    if (c.zoninfo == New) g.Put(zon.target_path, "new zoninfo");
    if (c.zoninfo == Absent) g.Put(zon.staging_path, "new zoninfo");
    std::u16string error;
    if (c.journal) {
      ASSERT_TRUE(WriteJournal(g.args, journal, error)) << test::Narrow(error);
    }
    EXPECT_EQ(InstalledSetIsWhole(g.args), c.whole) << c.what;
  }

  // A journal that cannot be read says nothing of the files: not whole.
  Game g;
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
  for (const auto& item : journal.items) g.Put(item.target_path, "new");
  g.Put(journal.items[0].backup_path, "old");  // the launcher's backup is already gone
  g.Put(g.State(u"highest-sequence.txt"), "8\r\n");
  std::u16string error;
  ASSERT_TRUE(WriteJournal(g.args, journal, error));
  ASSERT_TRUE(EnsureUpdateRestartSafe(g.args, error)) << test::Narrow(error);
  EXPECT_EQ(test::ReadFile(g.State(u"highest-sequence.txt")), "9\r\n");
  EXPECT_FALSE(test::Exists(journal.items[0].backup_path));
  EXPECT_FALSE(test::Exists(JournalPath(g.args)));
  for (const auto& item : journal.items) EXPECT_EQ(test::ReadFile(item.target_path), "new");

  // Backups already gone are fine; a directory in a backup's place is not.
  error = u"untouched";
  EXPECT_TRUE(CleanupCommittedBackups(g.args, journal, error));
  EXPECT_EQ(error, u"untouched");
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
  HalfWay() {
    journal.sequence = 5;
    journal.release_id = "r5";
    journal.items = {Item(g, "r5", u"Rc\\ZONINFO.BIN", false), Item(g, "r5", u"ZodiDizorOri.exe", true)};
    g.Put(journal.items[0].target_path, "new zoninfo");
    g.Put(journal.items[1].target_path, "new launcher");
    g.Put(journal.items[1].backup_path, "old launcher");
    test::MakeDir(g.tmp / u"outside");
    test::WriteFile(g.tmp / u"outside\\keep.txt", "keep");
  }
  // Recovery stops with `message` and nothing anywhere changes.
  void ExpectRefused(const std::u16string& message) {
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
  const char* lines[] = {"0\tRc\\pakd2.dat\r\n", "0\t..\\outside\\keep.txt\r\n", "1\t..\\..\\etc\\passwd\r\n",
                         "0\tRc\\ZONINFO.BIN\\..\\..\\outside\\keep.txt\r\n"};
  for (const char* line : lines) {
    HalfWay h;
    std::u16string error;
    ASSERT_TRUE(WriteJournal(h.g.args, h.journal, error));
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
      test::RemoveTreeContents(link);
      uint32_t e = 0;
      ASSERT_TRUE(platform::DeleteDirectory(link, e));
    } else if (where == 1) {  // the release's staging directory
      ASSERT_TRUE(EnsureUpdateDirectory(h.g.State(u"staging")));
      link = h.g.State(u"staging\\r5");
    } else {  // the backup tree
      test::RemoveTreeContents(h.g.State(u"backup"));
      uint32_t e = 0;
      ASSERT_TRUE(platform::DeleteDirectory(h.g.State(u"backup"), e));
      link = h.g.State(u"backup");
    }
    std::string why;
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
  const bool linked = test::MakeDirectoryLink(g.State(u"backup\\r2\\link"), g.tmp / u"outside", why);
  // Files a crash left between their move aside and their deletion go; a
  // name like theirs beyond a link stays, and so does a directory.
  const std::u16string aside = u".rudu-deleted-0badc0de";
  for (const auto* left : {u"transaction-state.txt", u"logs\\update.log", u"staging\\r1\\Rc\\pakd2.dat",
                           u"backup\\r2\\Rc\\pakd3.dat"})
    g.Put(g.State(left + aside), "left");
  g.Put(g.tmp / (u"outside\\keep.bin" + aside), "outside");
  ASSERT_TRUE(EnsureUpdateDirectory(g.State(u"backup\\r2\\dir" + aside)));
  g.Put(g.State(u"backup\\r2\\dir" + aside + u"\\keep.bin"), "x");
  CleanupEmptyUpdateDirectories(g.args);
  for (const auto* left : {u"transaction-state.txt", u"logs\\update.log"})
    EXPECT_FALSE(test::Exists(g.State(left + aside))) << test::Narrow(left);
  EXPECT_TRUE(test::Exists(g.tmp / (u"outside\\keep.bin" + aside)));
  EXPECT_TRUE(test::Exists(g.State(u"backup\\r2\\dir" + aside + u"\\keep.bin")));
  EXPECT_FALSE(test::Exists(g.State(u"staging")));
  EXPECT_TRUE(test::Exists(g.State(u"backup\\r2\\keep.bin")));
  EXPECT_FALSE(test::Exists(g.State(u"backup\\r2\\Rc")));
  EXPECT_TRUE(test::Exists(g.tmp / u"outside\\empty"));
  if (linked) {
    EXPECT_TRUE(test::Exists(g.State(u"backup\\r2\\link")));
  }
  RemoveEmptyDirectoryTree(g.Root(u"missing"));  // nothing to do
}

// The log moves aside with a second name when it has one; a crash may leave
// it so. Its read-only attribute is the other name's as well: the clean-up
// leaves it as it is.
TEST(CleanupEmptyUpdateDirectories, ALeftoverWithASecondNameKeepsItsAttribute) {
  Game g(UpdateDomain::V2);
  const std::u16string other = g.tmp / u"elsewhere.txt", left = g.State(u"logs\\update.log.rudu-deleted-0badc0de");
  test::WriteFile(other, "shared");
  ASSERT_TRUE(EnsureUpdateDirectory(g.State(u"logs")));
  uint32_t error = 0;
  ASSERT_TRUE(platform::LinkFile(other, left, error)) << error;
  ASSERT_TRUE(platform::SetReadOnly(other, true, error)) << error;
  CleanupEmptyUpdateDirectories(g.args);
  EXPECT_EQ(test::ReadFile(other), "shared");
  EXPECT_TRUE(IsReadOnly(other));
  platform::SetReadOnly(other, false, error);
}

}  // namespace
