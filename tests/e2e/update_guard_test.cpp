// Two players of one PC start the same game at the same moment: each updater
// has a per-session (Windows) or per-user (POSIX) lock of its own, and only
// the guard file below the game root keeps them apart. Shown with two real
// updaters in separate lock namespaces against a slow host, and with a helper
// that holds the guard as an updater of another session does.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "player.h"
#include "program_sweep.h"
#include "test_support.h"
#include "transaction_fixture.h"
#include "update_host_client.h"
#include "updater_main.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

#ifndef _WIN32
// The log's messages without their time stamps.
std::vector<std::string> Messages(const std::string& log) {
  std::vector<std::string> out;
  for (std::string line : test::SplitLines(log)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line.size() > 20 ? line.substr(20) : line);
  }
  return out;
}
#endif

class UpdateGuard : public testing::TestWithParam<UpdateDomain> {
 protected:
  void SetUp() override {
    domain = GetParam();
    root = work / u"game";
    test::MakeDir(root);
    test_sweep::InstallOldRelease(work, root, domain, r, host);
    if (HasFatalFailure()) return;
    host.Reset();
    host.Serve(work / u"new");
  }

  std::u16string Log() const {
    return root + (domain == UpdateDomain::V2 ? u"\\_update\\v2" : u"\\_update") + u"\\logs\\update.log";
  }

  UpdateDomain domain = UpdateDomain::Legacy;
  test::TempDir work;
  std::u16string root;
  test::InstalledRelease r;
  test::UpdateHost host;
};

TEST_P(UpdateGuard, TwoUpdatersOfSeparateSessionsOnOneRootTakeTurns) {
#ifdef _WIN32
  GTEST_SKIP() << "a test cannot start a program in another Windows session, and under Wine every process shares "
                  "one session, whose mutex already keeps two updaters apart; the guard itself is shown by "
                  "AnUpdaterWaitsWhileAnotherSessionHoldsTheGuard";
#else
  // Every file arrives slowly, so the first updater is still inside its
  // update when the second has taken its own lock.
  host.SetFault("*", test::UpdateHost::Fault::Slow, -1, 1500);
  const std::u16string runtime[2] = {work / u"runtime-1", work / u"runtime-2"};
  std::vector<std::unique_ptr<test::BackgroundProcess>> runs;
  for (int i = 0; i < 2; ++i) {
    test::MakeDir(runtime[i]);
    ASSERT_EQ(chmod(test::Narrow(test::External(runtime[i])).c_str(), 0700), 0);
    std::vector<std::u16string> words = {u"XDG_RUNTIME_DIR=" + test::External(runtime[i]),
                                         u"RUDU_TEST_LAUNCHER_RECORD=record-" + test::Widen(std::to_string(i)) + u".txt",
                                         test::External(test::UpdaterProgram())};
    for (const auto& w : test::LauncherStartsUpdater(root, domain)) words.push_back(w);
    runs.emplace_back(new test::BackgroundProcess(u"\\usr\\bin\\env", words));
  }
  for (int i = 0; i < 2; ++i) EXPECT_EQ(runs[i]->Wait(), kExitDone) << "updater " << i;
  for (int i = 0; i < 2; ++i) {
    // Each took a per-user lock of its own, in its own runtime directory.
    std::vector<platform::DirectoryEntry> entries;
    uint32_t error = 0;
    ASSERT_TRUE(platform::ListDirectory(runtime[i], entries, error));
    EXPECT_EQ(entries.size(), 1u) << "runtime directory " << i;
    const test::LauncherRecord launcher =
        test::WaitForLauncherRecord(root, 20000, u"record-" + test::Widen(std::to_string(i)) + u".txt");
    ASSERT_TRUE(launcher.present) << "the launcher of updater " << i << " was not started";
    ASSERT_GE(launcher.argv.size(), 4u);
    EXPECT_EQ(launcher.argv[3], "success") << "updater " << i;
    test::RemoveFile(root + u"\\record-" + test::Widen(std::to_string(i)) + u".txt");
  }
  test::Holds holds;
  EXPECT_EQ(test::JudgeInstallation(root, r, holds), "");
  EXPECT_EQ(holds, test::Holds::New);
  // One run after the other: the second began only after the first had
  // completed, and neither failed.
  const std::vector<std::string> messages = Messages(test::ReadFile(Log()));
  const std::string domain_word = domain == UpdateDomain::V2 ? "v2" : "legacy";
  const std::vector<std::string> expected = {
      "update check started domain=" + domain_word + " channel=stable", "update completed release=r-old",
      "update check started domain=" + domain_word + " channel=stable", "update completed release=r-new",
      "update check started domain=" + domain_word + " channel=stable", "update completed release=r-new"};
  EXPECT_EQ(messages, expected);
#endif
}

TEST_P(UpdateGuard, AnUpdaterWaitsWhileAnotherSessionHoldsTheGuard) {
  const std::u16string ready = work / u"held", release = work / u"release";
  test::BackgroundProcess holder(test::TestProgram(u"updater_helper"), {u"hold-guard", root, ready, release});
  ASSERT_TRUE(test::WaitForFile(ready));
  const test::TreeSnapshot before = test::SnapshotTree(root);
  test::BackgroundProcess updater(test::UpdaterProgram(), test::LauncherStartsUpdater(root, domain));
  // While the guard is held the updater touches nothing and asks the host
  // for nothing (two seconds of its sixty).
  platform::SleepMilliseconds(2000);
  EXPECT_FALSE(updater.Finished());
  EXPECT_EQ(host.Requests().size(), 0u);
  EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(root)), "");
  test::WriteFile(release, "go");
  EXPECT_EQ(holder.Wait(), 0);
  EXPECT_EQ(updater.Wait(), kExitDone);
  const test::LauncherRecord launcher = test::WaitForLauncherRecord(root);
  ASSERT_TRUE(launcher.present);
  ASSERT_GE(launcher.argv.size(), 4u);
  EXPECT_EQ(launcher.argv[3], "success");
  test::RemoveFile(root + u"\\launcher-record.txt");
  test::Holds holds;
  EXPECT_EQ(test::JudgeInstallation(root, r, holds), "");
  EXPECT_EQ(holds, test::Holds::New);
}

// The guard is a file the updater owns: a link planted at its name is not
// followed, nothing is created through it, and the check ends as an
// unavailable lock ends; over a whole release the launcher starts with
// "failed".
TEST_P(UpdateGuard, ALinkAtTheGuardIsNotFollowed) {
  test::TempDir elsewhere;
  test::RemoveFile(root + u"\\_update\\update.lock");  // the earlier run's
  std::string why;
  if (!test::MakeFileLink(root + u"\\_update\\update.lock", elsewhere / u"victim", why)) GTEST_SKIP() << why;
  // The check does not run, and nothing is created through the link; the
  // installed release is whole, so the player still gets the game.
  const test::UpdaterStart start = test::StartUpdaterAsLauncher(root, domain);
  EXPECT_EQ(start.exit_code, kExitDone);
  ASSERT_TRUE(start.launcher.present);
  ASSERT_GE(start.launcher.argv.size(), 4u);
  EXPECT_EQ(start.launcher.argv[3], "failed");
  EXPECT_FALSE(test::Exists(elsewhere / u"victim"));
  EXPECT_TRUE(Contains(test::ReadFile(Log()), "update check failed: the update lock is unavailable."));
  EXPECT_TRUE(host.Requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Domains, UpdateGuard, testing::Values(UpdateDomain::Legacy, UpdateDomain::V2),
                         [](const testing::TestParamInfo<UpdateDomain>& info) {
                           return std::string(info.param == UpdateDomain::V2 ? "V2" : "Legacy");
                         });

}  // namespace
