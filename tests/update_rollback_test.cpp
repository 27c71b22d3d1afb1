// A rollback that cannot restore every item: the items it can restore are
// restored, the ones it cannot are named, and the journal stays for the next
// start. The launcher may start over what comes out whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "test_support.h"
#include "transaction_fixture.h"
#include "update_apply.h"
#include "update_files.h"
#include "update_recovery.h"
#include "update_state_files.h"

namespace {

using test::Installed;

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// An old installation with the new release staged, in a temporary game root.
struct Prepared {
  explicit Prepared(const test::ReleaseFixture& fixture) : f(fixture), root(tmp / u"game") {
    test::MakeDir(root);
    args = test::ArgsFor(root, f.domain);
    test::InstallOldRelease(f, args);
    test::PreStageNewRelease(f, args);
    before = test::SnapshotTree(root);
  }
  bool Apply(std::u16string& error) { return ApplyVerifiedUpdate(args, f.new_manifest, Bytes(f.new_envelope), error); }
  std::u16string Relative(const std::u16string& path) const { return path.substr(root.size() + 1); }
  Installed Settled() {
    Installed which = Installed::Mixed;
    EXPECT_EQ(test::CheckSettled(f, args, before, which), "");
    return which;
  }

  test::ReleaseFixture f;
  test::TempDir tmp;
  std::u16string root;
  UpdateArguments args;
  test::TreeSnapshot before;
};

JournalState ReadBack(const UpdatePaths& paths) {
  JournalState journal;
  std::u16string error;
  EXPECT_TRUE(ReadJournal(paths, journal, error)) << test::Narrow(error);
  return journal;
}

// The launcher started again between the check and its move (a player
// starting the game, a virus scanner opening it): its move fails, and its
// backup, a second name of the running file, cannot be deleted. The other
// items are restored all the same, so the old release is whole and may
// start; the journal stays until the launcher has ended.
TEST(RollbackPendingState, ARunningLauncherKeepsOnlyItsOwnBackup) {
  for (bool v2 : {false, true}) {
    SCOPED_TRACE(v2 ? "v2" : "legacy");
    Prepared p(v2 ? test::V2Fixture() : test::LegacyFixture());
    const UpdatePaths paths(p.args);
    std::u16string error;
    {
      test::SeamRecorder recorder;
      recorder.RefuseWhen(test::RunningProgramRefusal(p.args.launcher));
      EXPECT_FALSE(p.Apply(error));
    }
    std::vector<std::u16string> failed;
    EXPECT_EQ(test::WithoutSystemErrors(error, &failed),
              u"Cannot commit staged update file. Rollback failed: Cannot restore an interrupted update backup."
              u" Not restored: ZodiDizorOri.exe.");
    // The move onto the launcher, then the deletion of its backup.
    const JournalState journal = ReadBack(paths);
    ASSERT_FALSE(journal.items.empty());
    const JournalItem& launcher = journal.items.back();
    EXPECT_EQ(failed, (std::vector<std::u16string>{p.Relative(p.args.launcher), p.Relative(launcher.backup_path)}));
    EXPECT_FALSE(journal.committed);
    EXPECT_TRUE(InstalledSetIsWhole(paths));
    for (const auto& item : journal.items) {
      const bool kept = item.path == launcher.path;
      EXPECT_EQ(test::Exists(item.backup_path), kept) << test::Narrow(item.path);
    }
    // Once the launcher has ended, the next start finishes the rollback.
    error.clear();
    ASSERT_TRUE(EnsureUpdateRestartSafe(paths, error)) << test::Narrow(error);
    EXPECT_EQ(p.Settled(), Installed::Old);
  }
}

// Each item's restore fails in turn, and then two items' at once: every
// other item is restored, the message keeps the first failure's sentence and
// names the others, and the next recovery finishes.
TEST(RollbackPendingState, RestoresEveryItemItCanAndNamesTheOthers) {
  const test::ReleaseFixture fixture = test::V2Fixture();
  size_t items = 0;
  {
    Prepared p(fixture);
    std::u16string error;
    ASSERT_TRUE(p.Apply(error)) << test::Narrow(error);
  }
  for (size_t first = 0;; ++first) {
    for (size_t second : {first, first + 1}) {
      Prepared p(fixture);
      const UpdatePaths paths(p.args);
      // Every change goes in; then the installed set fails its check, and the
      // rollback meets items whose every restoring call fails.
      std::vector<std::u16string> blocked;
      std::u16string error;
      {
        test::SeamRecorder recorder;
        bool rolling_back = false;
        JournalState journal;
        recorder.FailWith(platform::kErrorSharingViolation);
        recorder.FailWhen([&](size_t, const test::SeamRecord& r) {
          if (!rolling_back && r.call == test::SeamCall::Create && r.path == UpdatePaths::Tmp(paths.journal()) &&
              test::Exists(paths.journal())) {
            // The COMMITTED journal's write: the rollback comes next.
            std::u16string ignored;
            ReadJournal(paths, journal, ignored);
            items = journal.items.size();
            if (first < items) blocked.push_back(journal.items[first].path);
            if (second != first && second < items) blocked.push_back(journal.items[second].path);
            rolling_back = true;
            return true;
          }
          if (!rolling_back || r.call == test::SeamCall::Create || r.call == test::SeamCall::Write) return false;
          for (const auto& item : journal.items) {
            bool named = false;
            for (const auto* path : {&item.target_path, &item.backup_path, &item.staging_path})
              named = named || r.path == *path || r.second == *path;
            for (const auto& b : blocked)
              if (named && item.path == b) return true;
          }
          return false;
        });
        EXPECT_FALSE(p.Apply(error));
      }
      ASSERT_GT(items, 0u);
      if (first >= items) return;
      SCOPED_TRACE(test::Narrow(blocked.front()) + (blocked.size() > 1 ? " and " + test::Narrow(blocked.back()) : ""));
      const std::u16string text = test::WithoutSystemErrors(error);
      EXPECT_EQ(text.rfind(u"Cannot create update transaction state. Rollback failed: ", 0), 0u) << test::Narrow(text);
      // Restored last to first: the later item fails first. Every item not
      // restored is named, the first failure's too.
      const std::u16string named = u" Not restored: " + blocked.back() + u"." +
                                   (blocked.size() > 1 ? u" Also not restored: " + blocked.front() + u"." : u"");
      EXPECT_TRUE(text.size() > named.size() &&
                  text.compare(text.size() - named.size(), named.size(), named) == 0)
          << test::Narrow(text);
      // Every other item holds its old file again.
      const JournalState journal = ReadBack(paths);
      for (const auto& item : journal.items) {
        bool is_blocked = false;
        for (const auto& b : blocked) is_blocked = is_blocked || b == item.path;
        if (is_blocked) continue;
        EXPECT_FALSE(test::Exists(item.backup_path)) << test::Narrow(item.path);
        EXPECT_EQ(test::Exists(item.target_path), item.existed) << test::Narrow(item.path);
      }
      error.clear();
      ASSERT_TRUE(EnsureUpdateRestartSafe(paths, error)) << test::Narrow(error);
      EXPECT_EQ(p.Settled(), Installed::Old);
    }
  }
}

// The rule plays Windows' refusal for the file, whichever name is used.
TEST(RunningProgramRefusal, RefusesEveryNameOfTheRunningFile) {
  test::TempDir tmp;
  const std::u16string program = tmp / u"ZodiDizorOri.exe", link = tmp / u"backup.exe", other = tmp / u"other.exe";
  test::WriteFile(program, "MZ");
  test::WriteFile(other, "MZ");
  uint32_t error = 0;
  ASSERT_TRUE(platform::LinkFile(program, link, error)) << error;
  struct Case {
    const char* name;
    test::SeamRecord record;
    uint32_t refusal;
  };
  auto rec = [](test::SeamCall call, const std::u16string& path, const std::u16string& second = u"") {
    test::SeamRecord r;
    r.call = call;
    r.path = path;
    r.second = second;
    return r;
  };
  const Case cases[] = {
      {"delete the program", rec(test::SeamCall::Delete, program), platform::kErrorAccessDenied},
      {"delete its hard link", rec(test::SeamCall::Delete, link), platform::kErrorAccessDenied},
      {"replace its hard link", rec(test::SeamCall::Move, other, link), platform::kErrorAccessDenied},
      {"replace the program", rec(test::SeamCall::Move, other, program), platform::kErrorAccessDenied},
      {"append to its hard link", rec(test::SeamCall::AppendBytes, link), platform::kErrorAccessDenied},
      {"rename its hard link", rec(test::SeamCall::Move, link, tmp / u"moved.exe"), 0},
      {"take its permissions", rec(test::SeamCall::CopyPermissions, link, other), 0},
      {"delete another file", rec(test::SeamCall::Delete, other), 0},
      {"delete a missing name", rec(test::SeamCall::Delete, tmp / u"missing.exe"), 0},
  };
  const auto rule = test::RunningProgramRefusal(program);
  for (const Case& c : cases) EXPECT_EQ(rule(c.record), c.refusal) << c.name;
}

}  // namespace
