// The launcher kit's sample launcher as a player meets it: installed in a game
// root whose name a naive quote breaks (a space, an apostrophe, non-ASCII
// characters, handed over with a trailing separator), started by the player,
// it starts the real updater against the local update host (test::UpdateHost)
// and exits; the updater starts it again, and it reports the word it got.
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "player.h"
#include "test_support.h"
#include "update_host_client.h"
#include "updater_run.h"

namespace {

using test::External;
using test::Files;
using test::Narrow;

#ifdef _WIN32
const std::u16string kExe = u".exe";
const std::u16string kSeparator = u"\\";
#else
const std::u16string kExe = u"";
const std::u16string kSeparator = u"/";
#endif

std::u16string SampleLauncherProgram() { return test::ExecutableDirectory() + u"\\..\\sample_launcher" + kExe; }

// The sample launcher with a release tag after its image, which the loader
// ignores: each release's launcher differs by its bytes.
std::string SampleLauncherBytes(const std::string& tag) {
  const std::string bytes = test::ReadFile(SampleLauncherProgram());
  if (bytes.empty()) throw std::runtime_error("sample_launcher is not built");
  return bytes + "\nRUDU-SAMPLE-LAUNCHER-RELEASE=" + tag + "\n";
}

Files Release(const std::string& tag) {
  return {{u"ZodiDizorOri.exe", SampleLauncherBytes(tag)},
          {u"Rc\\PICINFO.BIN", "picture index " + tag + std::string(2000, 'p')},
          {u"Rc\\ZONINFO.BIN", "zone index " + tag + std::string(50000, 'z')}};
}

class LauncherKitCycles : public testing::Test {
 protected:
  void SetUp() override {
    root = work / u"Tom's Game \u6e38\u620f \u00dcbung";
    test::MakeDir(root);
    test::MakeDir(root + u"\\Rc");
    installed = Release("1");
    for (const auto& f : installed) test::WriteProgram(root + u"\\" + f.first, f.second);
    test::WriteProgram(root + u"\\RuduVodadur" + kExe, test::ReadFile(test::UpdaterProgram()));
    test::PublishRelease(work.path(), work / u"tree", UpdateDomain::Legacy, "release-2", 2, Release("2"));
    host.Serve(work / u"tree");
  }

  std::vector<std::string> LogLines() const { return test::SplitLines(test::ReadFile(root + u"\\sample-launcher.log")); }

  // The player starts the launcher once. Returns what the launcher wrote when
  // the updater had started it again.
  std::string Cycle() {
    const size_t before = LogLines().size();
    // Not captured: on POSIX the updater and the launcher it starts would
    // hold the pipes open to the end of the cycle.
    EXPECT_EQ(test::RunProcess(root + u"\\ZodiDizorOri.exe", {u"--root", External(root) + kSeparator}), 0);
    std::vector<std::string> lines = LogLines();
    if (lines.size() <= before) return "the launcher wrote nothing";
    std::smatch started;
    if (!std::regex_search(lines[before], started, std::regex("^updater started: pid=([0-9]+) ")))
      return "the launcher did not start the updater: " + lines[before];
    platform::WaitForProcessExit(static_cast<uint32_t>(std::stoul(started[1])), 180000);
    // The updater does not wait for the launcher it starts.
    for (int i = 0; i < 200 && lines.size() <= before + 1; ++i) {
      platform::SleepMilliseconds(100);
      lines = LogLines();
    }
    return lines.size() > before + 1 ? lines[before + 1] : "the launcher was not started again";
  }

  void ExpectInstalled(const Files& release) {
    for (const auto& f : release) EXPECT_TRUE(test::ReadFile(root + u"\\" + f.first) == f.second) << Narrow(f.first);
  }

  test::TempDir work;
  test::UpdateHost host;
  std::u16string root;
  Files installed;
};

TEST_F(LauncherKitCycles, EveryCycleEndsWithTheLauncherStartedAgainWithTheRightWord) {
  EXPECT_EQ(Cycle(), "update checked: result=success channel=stable domain=legacy");
  ExpectInstalled(Release("2"));

  // Nothing new is success too.
  EXPECT_EQ(Cycle(), "update checked: result=success channel=stable domain=legacy");
  ExpectInstalled(Release("2"));

  // An envelope whose signature does not verify is refused: the launcher
  // hears "failed" and release 2 stays.
  const std::u16string envelope = work / u"tree\\RuduVodadu\\channels\\stable.signed.json";
  std::string text = test::ReadFile(envelope);
  std::smatch signature;
  ASSERT_TRUE(std::regex_search(text, signature, std::regex("\"signatureBase64\"\\s*:\\s*\"")));
  const size_t at = static_cast<size_t>(signature.position(0) + signature.length(0));
  text[at] = text[at] == 'A' ? 'B' : 'A';
  test::WriteFile(envelope, text);
  EXPECT_EQ(Cycle(), "update checked: result=failed channel=stable domain=legacy");
  ExpectInstalled(Release("2"));
  EXPECT_NE(test::ReadFile(root + u"\\_update\\logs\\update.log").find("update manifest rejected: "),
            std::string::npos);
}

TEST_F(LauncherKitCycles, ALauncherWithoutAnUpdaterBesideItStillStartsTheGame) {
  test::RemoveFile(root + u"\\RuduVodadur" + kExe);
  std::string out, err;
  EXPECT_EQ(test::RunProcess(root + u"\\ZodiDizorOri.exe", {}, &out, &err), 0) << err;
  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("cannot start the updater "), std::string::npos) << lines[0];
  EXPECT_FALSE(test::Exists(root + u"\\_update"));
}

}  // namespace
