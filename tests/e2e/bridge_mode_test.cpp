// The whole program in bridge mode, started as the launcher starts it, against
// the local update host (UpdateHost) slowed down so that the update check
// outlasts the first second: on Windows the progress window appears and goes
// away again before the launcher is restarted; on Linux the same run goes
// through the worker thread without a window. Either way the launcher hears
// the right result word.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "test_support.h"
#include "update_host_client.h"
#include "updater_run.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "progress_watch.h"
#endif

namespace {

using test::External;

const char kEnvelopePath[] = "/RuduVodadu/channels/stable.signed.json";
// No process has this id on either system, so the updater does not wait.
const char16_t kNoSuchProcess[] = u"2147483632";

std::u16string ReleaseTool() {
#ifdef _WIN32
  return test::ExecutableDirectory() + u"\\..\\rudu-release.exe";
#else
  return test::ExecutableDirectory() + u"\\..\\rudu-release";
#endif
}

// The word after "--update-result" on the launcher's command line.
std::string ResultWord(const test::LauncherRecord& record) {
  auto at = std::find(record.argv.begin(), record.argv.end(), "--update-result");
  if (at == record.argv.end() || at + 1 == record.argv.end()) return "(none)";
  return *(at + 1);
}

class BridgeMode : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    std::string why;
    if (test::NoDisplay(why)) GTEST_SKIP() << why;
#endif
    root_ = dir_ / u"game";
    test::MakeDir(root_);
    test::WriteProgram(root_ + u"\\ZodiDizorOri.exe", test::FakeLauncherBytes("old"));
    test::MakeDir(root_ + u"\\Rc");
    test::WriteFile(root_ + u"\\Rc\\PICINFO.BIN", "old picture");

    const std::u16string release = dir_ / u"release";
    test::MakeDir(release);
    test::MakeDir(release + u"\\Rc");
    test::WriteProgram(release + u"\\ZodiDizorOri.exe", test::FakeLauncherBytes("new"));
    test::WriteFile(release + u"\\Rc\\PICINFO.BIN", "new picture");
    test::WriteFile(dir_ / u"test.key", test::TestKeyFileText());
    std::string out, err;
    const int code = test::RunProcess(
        ReleaseTool(), {u"publish", u"--key", External(dir_ / u"test.key"), u"--domain", u"legacy", u"--channel",
                        u"stable", u"--release-id", u"1.0.0", u"--sequence", u"1", u"--files", External(release),
                        u"--out", External(dir_ / u"tree"), u"--offline"},
        &out, &err);
    ASSERT_EQ(code, 0) << err;
    host_.Serve(dir_ / u"tree");
  }

  // Runs the updater in bridge mode to its end; `exited_at` is when its end
  // was seen (the watcher's clock on Windows).
  int RunUpdater(long long& exited_at, const char16_t* mode = u"bridge") {
    test::BackgroundProcess updater(
        test::UpdaterProgram(),
        {u"--root", External(root_), u"--launcher", External(root_ + u"\\ZodiDizorOri.exe"), u"--parent-pid",
         kNoSuchProcess, u"--channel", u"stable", u"--domain", u"legacy", u"--launch-mode", mode});
    while (!updater.Finished()) platform::SleepMilliseconds(10);
    exited_at = Now();
    return updater.Wait();
  }

  static long long Now() {
#ifdef _WIN32
    return test::NowMs();
#else
    return 0;
#endif
  }

  std::string Log() { return test::ReadFile(root_ + u"\\_update\\logs\\update.log"); }

  test::TempDir dir_;
  std::u16string root_;
  test::UpdateHost host_;
};

#ifdef _WIN32
// The window of a whole run, as the watcher saw it: hidden for the first
// second, then kept up for at least the minimum, gone before the updater ended.
void ExpectWindowCameAndWent(const test::Watch& watch, long long exited_at) {
  const auto windows = watch.Windows();
  ASSERT_EQ(windows.size(), 1u) << watch.Describe();
  const auto t = watch.Of(windows[0]);
  ASSERT_GE(t.shown, 0) << "never shown\n" << watch.Describe();
  ASSERT_GE(t.gone, 0) << "never went\n" << watch.Describe();
  // Seen created a little late at worst, so shown a little early at worst.
  EXPECT_GE(t.shown - t.created, 900) << watch.Describe();
  EXPECT_GE(t.gone - t.shown, 1400) << watch.Describe();
  EXPECT_LE(t.gone, exited_at) << watch.Describe();
}
#endif

TEST_F(BridgeMode, ASlowUpdateShowsTheWindowThenRestartsTheNewLauncherWithSuccess) {
  // The envelope alone takes three seconds to arrive.
  host_.SetFault(kEnvelopePath, test::UpdateHost::Fault::Slow, 1, 3000);
#ifdef _WIN32
  test::ProgressWatcher watcher(0, false);
  ASSERT_EQ(watcher.problem(), "");
#endif
  long long exited_at = 0;
  EXPECT_EQ(RunUpdater(exited_at), 0) << Log();
#ifdef _WIN32
  const test::Watch watch = watcher.Stop();
  ASSERT_EQ(watcher.problem(), "");
  ExpectWindowCameAndWent(watch, exited_at);
#endif
  const test::LauncherRecord record = test::WaitForLauncherRecord(root_);
  ASSERT_TRUE(record.present) << Log();
  EXPECT_EQ(record.version, "new");
  EXPECT_EQ(ResultWord(record), "success") << Log();
  EXPECT_EQ(test::ReadFile(root_ + u"\\Rc\\PICINFO.BIN"), "new picture");
  EXPECT_EQ(Log().find("update progress failed"), std::string::npos) << Log();
}

TEST_F(BridgeMode, ASlowFailureShowsTheWindowThenRestartsTheOldLauncherWithFailed) {
  // Every envelope download stalls halfway and is cut off after 1.5 s.
  host_.SetFault(kEnvelopePath, test::UpdateHost::Fault::Stall, -1, 1500);
#ifdef _WIN32
  test::ProgressWatcher watcher(0, false);
  ASSERT_EQ(watcher.problem(), "");
#endif
  long long exited_at = 0;
  EXPECT_EQ(RunUpdater(exited_at), 0) << Log();
#ifdef _WIN32
  const test::Watch watch = watcher.Stop();
  ASSERT_EQ(watcher.problem(), "");
  ExpectWindowCameAndWent(watch, exited_at);
#endif
  const test::LauncherRecord record = test::WaitForLauncherRecord(root_);
  ASSERT_TRUE(record.present) << Log();
  EXPECT_EQ(record.version, "old");
  EXPECT_EQ(ResultWord(record), "failed") << Log();
  EXPECT_EQ(test::ReadFile(root_ + u"\\Rc\\PICINFO.BIN"), "old picture");
  EXPECT_EQ(Log().find("update progress failed"), std::string::npos) << Log();
}

// The same slow run in latest mode: the check runs on the main thread with no
// window at all.
TEST_F(BridgeMode, LatestModeRunsTheSameUpdateWithoutAWindow) {
  host_.SetFault(kEnvelopePath, test::UpdateHost::Fault::Slow, 1, 3000);
#ifdef _WIN32
  test::ProgressWatcher watcher(0, false);
  ASSERT_EQ(watcher.problem(), "");
#endif
  long long exited_at = 0;
  EXPECT_EQ(RunUpdater(exited_at, u"latest"), 0) << Log();
#ifdef _WIN32
  const test::Watch watch = watcher.Stop();
  ASSERT_EQ(watcher.problem(), "");
  EXPECT_TRUE(watch.Windows().empty()) << watch.Describe();
#endif
  const test::LauncherRecord record = test::WaitForLauncherRecord(root_);
  ASSERT_TRUE(record.present) << Log();
  EXPECT_EQ(ResultWord(record), "success") << Log();
}

}  // namespace
