// Files deleted while another program holds them with delete sharing (a
// virus scanner, an indexer, a sync client). On Windows 7, FAT, exFAT and
// network shares their names stay, delete-pending, until that program lets
// go, and nothing can open, query or replace them meanwhile. The updater's
// own files must never leave such a name where its next step needs one.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "test_support.h"
#include "transaction_game.h"
#include "update_files.h"
#include "update_recovery.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

using test::Installed;

std::u16string LastName(const std::u16string& path) { return path.substr(path.find_last_of(u'\\') + 1); }

// What each query of a name answers: the error code, 0 when it succeeds.
struct Answers {
  uint32_t attributes = 0, open = 0, flush = 0, replaceable = 0, names = 0, stamp = 0;
  bool operator==(const Answers& o) const {
    return attributes == o.attributes && open == o.open && flush == o.flush && replaceable == o.replaceable &&
           names == o.names && stamp == o.stamp;
  }
};
std::ostream& operator<<(std::ostream& out, const Answers& a) {
  return out << "attributes " << a.attributes << ", open " << a.open << ", flush " << a.flush << ", replaceable "
             << a.replaceable << ", names " << a.names << ", stamp " << a.stamp;
}
Answers Ask(const std::u16string& path) {
  Answers a;
  uint32_t error = 0, names = 0;
  uint64_t stamp = 0;
  platform::File file;
  if (platform::ReadAttributes(path, error) == platform::kInvalidAttributes) a.attributes = error;
  if (!platform::OpenForReadShared(path, false, file, error)) a.open = error;
  file.Close();
  if (!platform::OpenForFlush(path, file, error)) a.flush = error;
  file.Close();
  if (!platform::FileIsReplaceable(path, error)) a.replaceable = error;
  if (!platform::CountNames(path, names, error)) a.names = error;
  if (!platform::ReadWriteStamp(path, stamp, error)) a.stamp = error;
  return a;
}
constexpr uint32_t kDenied = platform::kErrorAccessDenied;
const Answers kPendingAnswers{kDenied, kDenied, kDenied, kDenied, kDenied, kDenied};

// The holder follows its file through a rename; the name its deletion
// leaves refuses every query and call until the holder lets go, and the
// directory holding it is not empty. A file it never held goes at once.
TEST(DeletePendingHolder, PlaysWindowsPartForAHeldFile) {
  test::TempDir tmp;
  const std::u16string dir = tmp / u"dir", held = dir + u"\\held.bin", moved = dir + u"\\moved.bin",
                       other = dir + u"\\other.bin", free_file = dir + u"\\free.bin";
  test::MakeDir(dir);
  test::WriteFile(held, "held");
  test::WriteFile(other, "other");
  test::WriteFile(free_file, "free");
  uint32_t error = 0;
  {
    test::SeamRecorder recorder;
    test::DeletePendingHolder holder(held);
    holder.HoldDuring(recorder);
    ASSERT_TRUE(platform::RenameFile(held, moved, error)) << error;
    ASSERT_TRUE(platform::RemoveFile(moved, error)) << error;
    EXPECT_EQ(Ask(moved), kPendingAnswers);
    struct Case {
      const char* name;
      bool (*call)(const std::u16string& moved, const std::u16string& other, uint32_t& error);
      uint32_t refusal;
    };
    const Case cases[] = {
        {"delete it again", [](auto& m, auto&, uint32_t& e) { return platform::RemoveFile(m, e); }, kDenied},
        {"create at it",
         [](auto& m, auto&, uint32_t& e) {
           platform::File f;
           return platform::CreateFileForWrite(m, f, e);
         },
         kDenied},
        {"move onto it", [](auto& m, auto& o, uint32_t& e) { return platform::RenameFile(o, m, e); }, kDenied},
        {"move it", [](auto& m, auto& o, uint32_t& e) { return platform::RenameFile(m, o + u"2", e); }, kDenied},
        {"link to it", [](auto& m, auto& o, uint32_t& e) { return platform::LinkFile(o, m, e); }, kDenied},
        {"append to it", [](auto& m, auto&, uint32_t& e) { return platform::AppendBytes(m, "x", e); }, kDenied},
        {"clear its read-only attribute",
         [](auto& m, auto&, uint32_t& e) { return platform::SetReadOnly(m, false, e); }, kDenied},
        {"remove its directory",
         [](auto& m, auto&, uint32_t& e) { return platform::DeleteDirectory(platform::ParentDirectory(m), e); },
         platform::kErrorDirNotEmpty},
    };
    for (const Case& c : cases) {
      error = 0;
      EXPECT_FALSE(c.call(moved, other, error)) << c.name;
      EXPECT_EQ(error, c.refusal) << c.name;
    }
    // The name the file had before its rename is free; a file never held
    // goes at once.
    EXPECT_EQ(Ask(held).attributes, platform::kErrorFileNotFound);
    ASSERT_TRUE(platform::RemoveFile(free_file, error)) << error;
    EXPECT_EQ(Ask(free_file).attributes, platform::kErrorFileNotFound);
    EXPECT_EQ(holder.PendingNames(), std::vector<std::u16string>{moved});
  }
  // The holder has let go.
  EXPECT_EQ(Ask(moved).attributes, platform::kErrorFileNotFound);
  EXPECT_TRUE(platform::DeleteDirectory(dir, error) || error == platform::kErrorDirNotEmpty);
}

#ifdef _WIN32
// The same against the system itself: a real holder with delete sharing.
// Windows 10 and later free the name at once on NTFS (a POSIX-style delete),
// as POSIX does; there nothing is left to compare.
TEST(DeletePendingHolder, AnswersAsTheSystemDoesForARealHolder) {
  test::TempDir tmp;
  const std::u16string path = tmp / u"held.bin", modelled = tmp / u"modelled.bin";
  test::WriteFile(path, "held");
  test::WriteFile(modelled, "held");
  HANDLE h = CreateFileW(reinterpret_cast<const wchar_t*>(path.c_str()), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(DeleteFileW(reinterpret_cast<const wchar_t*>(path.c_str())));
  const Answers real = Ask(path);
  uint32_t error = 0;
  platform::File created;
  const bool create = platform::CreateFileForWrite(path, created, error);
  const uint32_t create_error = create ? 0 : error;
  created.Close();
  CloseHandle(h);
  if (real.attributes == platform::kErrorFileNotFound)
    GTEST_SKIP() << "this system frees a deleted name at once (POSIX-style delete)";
  // Measured: Wine keeps the name until the holder closes, but opens and
  // queries it as a live file and a create there fails with
  // ERROR_FILE_EXISTS, where Windows refuses each with ERROR_ACCESS_DENIED.
  if (test::RunningUnderWine())
    GTEST_SKIP() << "Wine answers every query of a delete-pending name as for a live file (create: "
                 << create_error << ")";
  test::SeamRecorder recorder;
  test::DeletePendingHolder holder(modelled);
  holder.HoldDuring(recorder);
  ASSERT_TRUE(platform::RemoveFile(modelled, error));
  EXPECT_EQ(Ask(modelled), real);
  EXPECT_FALSE(platform::CreateFileForWrite(modelled, created, error));
  EXPECT_EQ(error, create_error);
}
#endif

// The file moves aside and is deleted there: its name is free at once,
// whoever holds it. A running program's file, which may be renamed but not
// deleted, is back at its name afterwards.
TEST(RemoveFileName, FreesTheNameWhileAnotherProgramHoldsTheFile) {
  test::TempDir tmp;
  const std::u16string path = tmp / u"journal.txt", program = tmp / u"program.exe";
  test::WriteFile(path, "journal");
  test::WriteFile(program, "MZ");
  test::SeamRecorder recorder;
  test::DeletePendingHolder holder(path);
  holder.HoldDuring(recorder);
  recorder.RefuseWhen(test::RunningProgramRefusal(program));
  uint32_t error = 0;
  ASSERT_TRUE(RemoveFileName(tmp.path(), path, error)) << error;
  EXPECT_EQ(Ask(path).attributes, platform::kErrorFileNotFound);
  platform::File again;
  EXPECT_TRUE(platform::CreateFileForWrite(path, again, error)) << error;
  again.Close();
  const std::vector<std::u16string> pending = holder.PendingNames();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_TRUE(IsNameAside(LastName(pending[0]))) << test::Narrow(pending[0]);
  EXPECT_EQ(platform::ParentDirectory(pending[0]), tmp.path());

  EXPECT_FALSE(RemoveFileName(tmp.path(), program, error));
  EXPECT_EQ(error, platform::kErrorAccessDenied);
  EXPECT_EQ(test::ReadFile(program), "MZ");
  std::vector<platform::DirectoryEntry> entries;
  ASSERT_TRUE(platform::ListDirectory(tmp.path(), entries, error));
  for (const auto& entry : entries) EXPECT_FALSE(IsNameAside(entry.name)) << test::Narrow(entry.name);

  EXPECT_FALSE(RemoveFileName(tmp.path(), tmp / u"missing.txt", error));
  EXPECT_EQ(error, platform::kErrorFileNotFound);
}

// A file already at a name aside (a crashed run's leftover, another
// program's file) is never replaced by the file on its way out: POSIX's
// rename would replace it without a word, so each name is checked free first
// and the next one taken. The names count up within a run: one deletion
// shows which come next.
TEST(RemoveFileName, NeverReplacesAFileAtANameAside) {
  test::TempDir tmp;
  const std::u16string path = tmp / u"old.txt";
  test::WriteFile(path, "first");
  uint32_t error = 0;
  std::u16string used;
  {
    test::SeamRecorder recorder;
    ASSERT_TRUE(RemoveFileName(tmp.path(), path, error)) << error;
    for (const test::SeamRecord& record : recorder.records())
      if (record.call == test::SeamCall::Move) used = record.second;
  }
  const std::u16string mark = path + u".rudu-deleted-";
  ASSERT_EQ(used.size(), mark.size() + 8) << test::Narrow(used);
  const uint32_t last = static_cast<uint32_t>(std::stoul(test::Narrow(used.substr(mark.size())), nullptr, 16));
  std::vector<std::u16string> planted;
  for (uint32_t next = 1; next <= 3; ++next) {
    char number[9];
    std::snprintf(number, sizeof number, "%08x", static_cast<unsigned>(last + next));
    planted.push_back(mark + test::Widen(number));
    test::WriteFile(planted.back(), "planted " + std::to_string(next));
  }
  test::WriteFile(path, "second");
  ASSERT_TRUE(RemoveFileName(tmp.path(), path, error)) << error;
  EXPECT_FALSE(test::Exists(path));
  for (size_t i = 0; i < planted.size(); ++i)
    EXPECT_EQ(test::ReadFile(planted[i]), "planted " + std::to_string(i + 1)) << test::Narrow(planted[i]);
  std::vector<platform::DirectoryEntry> entries;
  ASSERT_TRUE(platform::ListDirectory(tmp.path(), entries, error));
  EXPECT_EQ(entries.size(), planted.size());
}

// Every file the updater deletes is held, and stays held while the next
// step runs: an update, a rollback and the recovery of an interrupted one
// each finish, and the names left pending are only the ones moved aside.
TEST(DeletePendingNames, NoDeletionLeavesANameInTheWayOfTheNextStep) {
  for (bool v2 : {false, true}) {
    for (bool rollback : {false, true}) {
      SCOPED_TRACE(std::string(v2 ? "v2" : "legacy") + (rollback ? ", rolled back" : ", installed"));
      test::Prepared p(v2 ? test::V2Fixture() : test::LegacyFixture());
      const UpdatePaths paths(p.g.args);
      test::SeamRecorder recorder;
      test::DeletePendingHolder holder(u"");
      holder.HoldDuring(recorder);
      bool once = false;
      if (rollback) {
        // The COMMITTED journal cannot be written: every item goes back.
        recorder.FailWhen([&](size_t, const test::SeamRecord& r) {
          const bool committing = !once && r.call == test::SeamCall::Create &&
                                  r.path == UpdatePaths::Tmp(paths.journal()) && test::Exists(paths.journal());
          once = once || committing;
          return committing;
        });
      }
      std::u16string error;
      EXPECT_EQ(p.Apply(error), !rollback) << test::Narrow(error);
      if (rollback) {
        EXPECT_EQ(error.find(u"Rollback failed"), std::u16string::npos) << test::Narrow(error);
      }
      // The next start's recovery, the holder still holding.
      error.clear();
      EXPECT_TRUE(EnsureUpdateRestartSafe(paths, error)) << test::Narrow(error);
      EXPECT_TRUE(InstalledSetIsWhole(paths));
      const std::vector<std::u16string> pending = holder.PendingNames();
      EXPECT_FALSE(pending.empty());
      for (const auto& name : pending) EXPECT_TRUE(IsNameAside(LastName(name))) << test::Narrow(name);
      EXPECT_EQ(p.Settled(), rollback ? Installed::Old : Installed::New);
    }
  }
}

// The reported case: a run stopped mid-way leaves a PENDING journal over
// mixed files; its rollback at the next start deletes the journal and then
// looks for it again. With every deleted file held, it must come out whole.
TEST(DeletePendingNames, ARollbackAtTheNextStartFinishesWithEveryDeletedFileHeld) {
  for (bool v2 : {false, true}) {
    SCOPED_TRACE(v2 ? "v2" : "legacy");
    test::Prepared p(v2 ? test::V2Fixture() : test::LegacyFixture());
    const UpdatePaths paths(p.g.args);
    std::u16string error;
    {
      // From the move onto the launcher on, every call fails, the
      // rollback's too: the journal stays.
      test::SeamRecorder recorder;
      bool failing = false;
      recorder.FailWhen([&](size_t, const test::SeamRecord& r) {
        failing = failing || (r.call == test::SeamCall::Move && r.second == p.g.args.launcher);
        return failing;
      });
      EXPECT_FALSE(p.Apply(error));
    }
    ASSERT_TRUE(test::Exists(paths.journal()));
    error.clear();
    test::SeamRecorder recorder;
    test::DeletePendingHolder holder(u"");
    holder.HoldDuring(recorder);
    EXPECT_TRUE(EnsureUpdateRestartSafe(paths, error)) << test::Narrow(error);
    EXPECT_TRUE(InstalledSetIsWhole(paths));
    EXPECT_FALSE(holder.PendingNames().empty());
    EXPECT_EQ(p.Settled(), Installed::Old);
  }
}

}  // namespace
