// The entry point's own pieces: the lock name, the launcher's command line and
// its start, the wait for the launcher, the per-root lock between processes,
// and the updater's refusal to take itself for the launcher.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "platform/platform.h"
#include "test_support.h"
#include "launcher_restart.h"
#include "update_arguments.h"
#include "updater_main.h"
#include "updater_run.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using test::External;
using test::Narrow;

TEST(UpdateLockName, IsFnv1aOfTheLowerCasedRootUnits) {
  // FNV-1a over one step per unit equals FNV-1a over the bytes for ASCII
  // text, so the published byte vectors apply ("a", "foobar").
  const struct {
    std::u16string root;
    const char16_t* name;
  } cases[] = {
      {u"C:\\Game", u"Local\\RuduVodadur-5184C106"},
      {u"C:\\GAME", u"Local\\RuduVodadur-5184C106"},
      {u"c:\\game", u"Local\\RuduVodadur-5184C106"},
      {u"", u"Local\\RuduVodadur-811C9DC5"},
      {u"a", u"Local\\RuduVodadur-E40C292C"},
      {u"FOOBAR", u"Local\\RuduVodadur-BF9CF968"},
      {u"foobar", u"Local\\RuduVodadur-BF9CF968"},
  };
  for (const auto& c : cases) EXPECT_EQ(UpdateLockName(c.root), c.name) << Narrow(c.root);
  // One step per 16-bit unit: a unit above 0xFF is not split into bytes.
  EXPECT_NE(UpdateLockName(u"\u0141"), UpdateLockName(u"\u0001\u0041"));
  EXPECT_NE(UpdateLockName(u"C:\\Game1"), UpdateLockName(u"C:\\Game"));
}

TEST(LauncherCommandLine, QuotesOnlyTheLauncherAndCarriesResultChannelAndDomain) {
  const struct {
    const char16_t* launcher;
    bool result;
    const char16_t* channel;
    UpdateDomain domain;
    const char16_t* expected;
  } cases[] = {
      {u"C:\\Game\\Start.exe", false, u"stable", UpdateDomain::Legacy,
       u"\"C:\\Game\\Start.exe\" --update-checked --update-result failed --update-channel stable --update-domain legacy"},
      {u"C:\\My Game\\ZodiDizorOri.exe", true, u"test", UpdateDomain::V2,
       u"\"C:\\My Game\\ZodiDizorOri.exe\" --update-checked --update-result success --update-channel test "
       u"--update-domain v2"},
      // Anything but V2 goes back as legacy.
      {u"C:\\G\\L.exe", true, u"stable", static_cast<UpdateDomain>(7),
       u"\"C:\\G\\L.exe\" --update-checked --update-result success --update-channel stable --update-domain legacy"},
  };
  for (const auto& c : cases) {
    UpdateArguments args;
    args.root = u"C:\\Game";
    args.launcher = c.launcher;
    args.channel = c.channel;
    args.domain = c.domain;
    EXPECT_EQ(LauncherCommandLine(args, c.result), c.expected);
  }
}

class LauncherStart : public ::testing::Test {
 protected:
  UpdateArguments Arguments(const std::u16string& launcher_name) {
    UpdateArguments args;
    args.root = root.path();
    args.launcher = root / launcher_name;
    args.channel = u"test";
    args.domain = UpdateDomain::V2;
    args.parent_pid = 1;
    return args;
  }
  test::TempDir root;
  test::TempDir elsewhere;
};

TEST_F(LauncherStart, StartsTheLauncherInTheRootWithTheResultWords) {
  // Spaces in the path: the quoted first token on Windows, one word on POSIX.
  const UpdateArguments args = Arguments(u"Zodi Dizor Ori.exe");
  test::WriteProgram(args.launcher, test::FakeLauncherBytes("spaced"));
  // The updater's own working directory must not leak into the launcher's.
  test::ScopedWorkingDirectory cwd(elsewhere.path());
  std::u16string error = u"untouched";
  ASSERT_TRUE(StartLauncher(args, true, error));
  EXPECT_EQ(error, u"untouched");

  const test::LauncherRecord record = test::WaitForLauncherRecord(root.path());
  ASSERT_TRUE(record.present);
  EXPECT_EQ(record.version, "spaced");
  EXPECT_EQ(record.cwd, Narrow(External(root.path())));
  const std::vector<std::string> words = {Narrow(External(args.launcher)),
                                          "--update-checked",
                                          "--update-result",
                                          "success",
                                          "--update-channel",
                                          "test",
                                          "--update-domain",
                                          "v2"};
  EXPECT_EQ(record.argv, words);
#ifdef _WIN32
  EXPECT_EQ(record.cmdline, Narrow(LauncherCommandLine(args, true)));
#endif
}

TEST_F(LauncherStart, ALauncherThatIsGoneOrNoProgramFailsWithTheFixedMessage) {
  // The fixed sentence carries the system's code and the launcher's name,
  // so that support can tell a quarantined file (ERROR_VIRUS_INFECTED) from
  // an elevation prompt (ERROR_ELEVATION_REQUIRED) or a file that is gone.
  const struct {
    const char16_t* name;
    const char* content;  // nullptr: no file at all
    bool executable;
    const char* posix;  // the code POSIX gives
  } cases[] = {
      {u"Missing.exe", nullptr, false, "(error 2 ENOENT: Missing.exe)"},
      {u"Text.exe", "this is not a program\n", true, "(error 8 ENOEXEC: Text.exe)"},
      {u"Plain.exe", "MZ but not really\n", false, "(error 13 EACCES: Plain.exe)"},
  };
  for (const auto& c : cases) {
    const UpdateArguments args = Arguments(c.name);
    if (c.content) {
      if (c.executable) {
        test::WriteProgram(args.launcher, c.content);
      } else {
        test::WriteFile(args.launcher, c.content);
      }
    }
    std::u16string error;
    EXPECT_FALSE(StartLauncher(args, false, error)) << Narrow(c.name);
    std::vector<std::u16string> paths;
    EXPECT_EQ(test::WithoutSystemErrors(error, &paths), u"Failed to restart the launcher executable.")
        << Narrow(c.name);
    EXPECT_EQ(paths, std::vector<std::u16string>{c.name}) << Narrow(error);
#ifndef _WIN32
    EXPECT_EQ(Narrow(error), std::string("Failed to restart the launcher executable. ") + c.posix);
#endif
  }
  EXPECT_FALSE(test::ReadLauncherRecord(root.path()).present);
  EXPECT_EQ(platform::DescribeSystemError(225), u"225 ERROR_VIRUS_INFECTED");
  EXPECT_EQ(platform::DescribeSystemError(740), u"740 ERROR_ELEVATION_REQUIRED");
}

// The 8.3 alias of the updater's own file names the updater although its
// short name passes the name test.
TEST(LauncherName, TheUpdaterIsRefusedAlsoUnderItsShortAlias) {
  test::TempDir root;
  const std::u16string updater = root / u"RuduVodadur.exe";
  test::WriteFile(updater, "updater");
  // The long form of a name that has no alias is the name itself.
  EXPECT_EQ(platform::LongPathName(updater), updater);
  EXPECT_EQ(platform::LongPathName(root / u"no such file.exe"), root / u"no such file.exe");
#ifdef _WIN32
  wchar_t buf[MAX_PATH];
  const DWORD n = GetShortPathNameW(reinterpret_cast<const wchar_t*>(updater.c_str()), buf, MAX_PATH);
  const std::u16string short_path(reinterpret_cast<const char16_t*>(buf), n);
  const std::u16string alias_name = short_path.substr(short_path.find_last_of(u'\\') + 1);
  if (n == 0 || n >= MAX_PATH || platform::AsciiEqualsIgnoreCase(alias_name, u"RuduVodadur.exe")) {
    GTEST_SKIP() << "this file system gives RuduVodadur.exe no 8.3 alias (Wine on a Unix file system may not)";
  }
  // Only the file's own name is short: the directory part still matches the
  // root, so nothing but the alias can be what is refused.
  const std::u16string alias = root.path() + u"\\" + alias_name;
  ASSERT_NE(alias_name.find(u'~'), std::u16string::npos) << Narrow(alias_name);
  EXPECT_TRUE(platform::PathsEqual(platform::LongPathName(alias), updater)) << Narrow(alias);
  const std::u16string root_path = root.path();
  const std::u16string pid = u"4";
  const char16_t* argv[] = {u"RuduVodadur.exe", u"--root", root_path.c_str(), u"--launcher", alias.c_str(),
                            u"--parent-pid", pid.c_str()};
  UpdateArguments args;
  std::u16string error;
  EXPECT_FALSE(ParseUpdateArguments(7, argv, args, error)) << Narrow(alias);
  EXPECT_EQ(error, u"Updater launcher must be an EXE directly inside the game root.");
  // The same alias of another program is a launcher like any other.
  const std::u16string other = root / u"ZodiDizorOriLauncher.exe";
  test::WriteFile(other, "launcher");
  const DWORD m = GetShortPathNameW(reinterpret_cast<const wchar_t*>(other.c_str()), buf, MAX_PATH);
  ASSERT_TRUE(m > 0 && m < MAX_PATH);
  const std::u16string other_short(reinterpret_cast<const char16_t*>(buf), m);
  const std::u16string other_alias = root.path() + u"\\" + other_short.substr(other_short.find_last_of(u'\\') + 1);
  argv[4] = other_alias.c_str();
  UpdateArguments accepted;
  EXPECT_TRUE(ParseUpdateArguments(7, argv, accepted, error)) << Narrow(other_alias) << " " << Narrow(error);
#else
  GTEST_SKIP() << "POSIX file systems have no 8.3 aliases; the name test alone decides";
#endif
}

// Process ids of processes that the test starts and lets end.
uint32_t ReadPid(const std::u16string& file) { return static_cast<uint32_t>(std::strtoul(test::ReadWrittenFile(file).c_str(), nullptr, 10)); }

TEST(WaitForProcessExit, WaitsForARunningProcessUntilItEnds) {
  test::TempDir dir;
  const std::u16string pid_file = dir / u"pid";
  test::BackgroundProcess sleeper(test::TestProgram(u"updater_helper"), {u"sleep", External(pid_file), u"3000"});
  ASSERT_TRUE(test::WaitForFile(pid_file));
  const uint32_t pid = ReadPid(pid_file);
  ASSERT_NE(pid, 0u);
  platform::WaitForProcessExit(pid, 60000);
  // The process has ended: its parent sees it gone at once.
  const uint32_t start = platform::TickCount();
  while (!sleeper.Finished() && platform::TickCount() - start < 10000) platform::SleepMilliseconds(10);
  EXPECT_TRUE(sleeper.Finished());
  EXPECT_EQ(sleeper.Wait(), 0);
}

TEST(WaitForProcessExit, GivesUpAfterItsTimeout) {
  test::TempDir dir;
  const std::u16string pid_file = dir / u"pid";
  test::BackgroundProcess sleeper(test::TestProgram(u"updater_helper"), {u"sleep", External(pid_file), u"3000"});
  ASSERT_TRUE(test::WaitForFile(pid_file));
  platform::WaitForProcessExit(ReadPid(pid_file), 300);
  EXPECT_FALSE(sleeper.Finished());
  EXPECT_EQ(sleeper.Wait(), 0);
}

TEST(WaitForProcessExit, ReturnsAtOnceForNoProcess) {
  test::TempDir dir;
  const std::u16string pid_file = dir / u"pid";
  ASSERT_EQ(test::RunProcess(test::TestProgram(u"updater_helper"), {u"sleep", External(pid_file), u"0"}), 0);
  // An ended process, 0, and values that POSIX would read as process groups.
  for (uint32_t pid : {ReadPid(pid_file), 0u, 0xFFFFFFFFu, 0x80000000u}) {
    const uint32_t start = platform::TickCount();
    platform::WaitForProcessExit(pid, 60000);
    EXPECT_LT(platform::TickCount() - start, 30000u) << pid;
  }
}

class NamedLockTest : public ::testing::Test {
 protected:
  // Starts a holder of the lock of `lock_root` in another process; returns
  // once it holds it.
  void StartHolder(const std::u16string& lock_root, const char16_t* mode = u"hold-lock") {
    holder_.reset(new test::BackgroundProcess(
        test::TestProgram(u"updater_helper"),
        {mode, External(lock_root), External(dir / u"ready"), External(dir / u"release")}));
    ASSERT_TRUE(test::WaitForFile(dir / u"ready"));
  }
  void ReleaseHolder() { test::WriteFile(dir / u"release", "go"); }
  void TearDown() override {
    if (holder_) {
      ReleaseHolder();
      EXPECT_EQ(holder_->Wait(), 0);
    }
  }
  test::TempDir dir;
  test::TempDir root;
  std::unique_ptr<test::BackgroundProcess> holder_;
};

TEST_F(NamedLockTest, AnotherProcessHoldingTheRootsLockMakesItBusyUntilReleased) {
  StartHolder(root.path());
  platform::NamedLock lock;
  EXPECT_EQ(platform::AcquireNamedLock(UpdateLockName(root.path()), 300, lock), platform::NamedLockResult::Busy);
  // Another root is not held up.
  platform::NamedLock other;
  EXPECT_EQ(platform::AcquireNamedLock(UpdateLockName(dir.path()), 300, other), platform::NamedLockResult::Acquired);
  ReleaseHolder();
  EXPECT_EQ(platform::AcquireNamedLock(UpdateLockName(root.path()), 60000, lock),
            platform::NamedLockResult::Acquired);
  EXPECT_EQ(holder_->Wait(), 0);
  holder_.reset();
}

TEST_F(NamedLockTest, RootsThatDifferOnlyInLetterCaseShareTheLock) {
  std::u16string upper = root.path();
  for (auto& c : upper)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  ASSERT_NE(upper, root.path());
  ASSERT_EQ(UpdateLockName(upper), UpdateLockName(root.path()));
  // The holder runs the updater's own name computation on its spelling.
  StartHolder(upper);
  platform::NamedLock lock;
  EXPECT_EQ(platform::AcquireNamedLock(UpdateLockName(root.path()), 300, lock), platform::NamedLockResult::Busy);
}

TEST_F(NamedLockTest, ALockWhoseHolderDiedIsTakenOver) {
  StartHolder(root.path(), u"abandon-lock");
  // Wait while the holder still runs, so that on Windows the mutex outlives
  // it and is found abandoned rather than gone.
  test::BackgroundProcess releaser(test::TestProgram(u"updater_helper"), {u"sleep", External(dir / u"pid2"), u"500"});
  std::thread later([this, &releaser] {
    releaser.Wait();
    ReleaseHolder();
  });
  platform::NamedLock lock;
  EXPECT_EQ(platform::AcquireNamedLock(UpdateLockName(root.path()), 60000, lock),
            platform::NamedLockResult::Acquired);
  later.join();
  EXPECT_EQ(holder_->Wait(), 0);
  holder_.reset();
}

#ifndef _WIN32
// POSIX keeps its lock files in the user's runtime directory when that is
// private, and never in one that others could enter or replace.
class LockDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    had_ = old != nullptr;
    if (old) saved_ = old;
  }
  void TearDown() override {
    if (had_) {
      setenv("XDG_RUNTIME_DIR", saved_.c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
  }
  static std::string Native(const std::u16string& p) { return Narrow(External(p)); }
  bool had_ = false;
  std::string saved_;
  test::TempDir dir;
};

TEST_F(LockDirectory, APrivateRuntimeDirectoryHoldsTheLockFile) {
  const std::u16string runtime = dir / u"runtime";
  test::MakeDir(runtime);
  ASSERT_EQ(chmod(Native(runtime).c_str(), 0700), 0);
  setenv("XDG_RUNTIME_DIR", Native(runtime).c_str(), 1);
  platform::NamedLock lock;
  ASSERT_EQ(platform::AcquireNamedLock(u"Local\\RuduVodadur-0123ABCD", 1000, lock),
            platform::NamedLockResult::Acquired);
  struct stat st;
  ASSERT_EQ(lstat(Native(runtime + u"\\RuduVodadur-0123ABCD").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
}

TEST_F(LockDirectory, AnOpenOrLinkedRuntimeDirectoryIsNotUsed) {
  const std::u16string open_dir = dir / u"open";
  const std::u16string private_dir = dir / u"private";
  const std::u16string link = dir / u"link";
  test::MakeDir(open_dir);
  test::MakeDir(private_dir);
  ASSERT_EQ(chmod(Native(open_dir).c_str(), 0777), 0);
  ASSERT_EQ(chmod(Native(private_dir).c_str(), 0700), 0);
  ASSERT_EQ(symlink(Native(private_dir).c_str(), Native(link).c_str()), 0);
  for (const std::u16string& runtime : {open_dir, link, std::u16string(u"relative\\dir")}) {
    setenv("XDG_RUNTIME_DIR", Native(runtime).c_str(), 1);
    platform::NamedLock lock;
    // The private directory under /tmp takes over.
    EXPECT_EQ(platform::AcquireNamedLock(u"Local\\RuduVodadur-0123ABCE", 1000, lock),
              platform::NamedLockResult::Acquired);
    struct stat st;
    EXPECT_NE(lstat(Native(runtime + u"\\RuduVodadur-0123ABCE").c_str(), &st), 0) << Native(runtime);
  }
  struct stat st;
  EXPECT_NE(lstat(Native(private_dir + u"\\RuduVodadur-0123ABCE").c_str(), &st), 0);
}

// An unavailable lock says why: the system error and what it concerns, for
// the log line that support reads.
TEST_F(LockDirectory, AnUnavailableLockSaysWhichObjectAndWhy) {
  const std::u16string runtime = dir / u"runtime";
  test::MakeDir(runtime);
  ASSERT_EQ(chmod(Native(runtime).c_str(), 0700), 0);
  setenv("XDG_RUNTIME_DIR", Native(runtime).c_str(), 1);
  // A directory where the lock file belongs cannot be opened for writing.
  test::MakeDir(runtime + u"\\RuduVodadur-0123ABCF");
  platform::NamedLock lock;
  platform::NamedLockFailure failure;
  EXPECT_EQ(platform::AcquireNamedLock(u"Local\\RuduVodadur-0123ABCF", 100, lock, &failure),
            platform::NamedLockResult::Unavailable);
  EXPECT_EQ(Narrow(platform::DescribeSystemError(failure.error)), "21 EISDIR");
  EXPECT_EQ(Narrow(failure.object), "Local\\RuduVodadur-0123ABCF");
}

TEST_F(LockDirectory, ANameThatIsNoPlainFileNameIsUnavailable) {
  for (const char16_t* name : {u"Local\\", u"Local\\..", u"Local\\a/b", u"Local\\a\\b"}) {
    platform::NamedLock lock;
    EXPECT_EQ(platform::AcquireNamedLock(name, 100, lock), platform::NamedLockResult::Unavailable)
        << Narrow(name);
  }
}
#endif

}  // namespace
