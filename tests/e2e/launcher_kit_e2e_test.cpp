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

  // The player starts the launcher once (by default the one in the root, told
  // its root with a trailing separator). Returns what the launcher wrote when
  // the updater had started it again.
  std::string Cycle() {
    return Cycle(root + u"\\ZodiDizorOri.exe", {u"--root", External(root) + kSeparator});
  }
  std::string Cycle(const std::u16string& launcher, const std::vector<std::u16string>& words) {
    const size_t before = LogLines().size();
    // Not captured: on POSIX the updater and the launcher it starts would
    // hold the pipes open to the end of the cycle.
    EXPECT_EQ(test::RunProcess(launcher, words), 0);
    std::vector<std::string> lines = LogLines();
    if (lines.size() <= before) return "the launcher wrote nothing";
    std::smatch started;
    if (!std::regex_search(lines[before], started, std::regex("^updater started: pid=([0-9]+) ")))
      return "the launcher did not start the updater: " + lines[before];
    started_line = lines[before];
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
  std::string started_line;  // the launcher's "updater started" line of the last cycle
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

// A USB stick, a subst or mapped drive, or a disk given to the game alone: the
// launcher lies at X:\\ZodiDizorOri.exe, and the kit hands over the drive's
// root, never the bare drive "X:".
TEST_F(LauncherKitCycles, AGameAtTheRootOfADriveUpdates) {
#ifndef _WIN32
  GTEST_SKIP() << "a game at \"/\" would be written at this machine's real root; natively the root \"/\" is proven "
                  "by the command line's and the path checks' tests";
#else
  test::DriveLetter drive(root);
  if (drive.root().empty()) GTEST_SKIP() << "no drive letter for the game: " << drive.why();
  EXPECT_EQ(Cycle(drive.root() + u"ZodiDizorOri.exe", {}),
            "update checked: result=success channel=stable domain=legacy");
  EXPECT_NE(started_line.find(" --root " + Narrow(drive.root()) + " --launcher "), std::string::npos) << started_line;
  ExpectInstalled(Release("2"));
  EXPECT_NE(test::ReadFile(drive.root() + u"_update\\logs\\update.log").find("update completed release=release-2"),
            std::string::npos);
#endif
}

// Whatever the updater refuses, the kit hears it end early with exit 2, and
// the launcher starts the game without an update.
TEST_F(LauncherKitCycles, ARefusedCommandLineStillStartsTheGame) {
  const std::u16string elsewhere = work / u"elsewhere";
  test::MakeDir(elsewhere);
  struct Case {
    const char* what;
    std::u16string launcher;
    std::vector<std::u16string> words;
    std::string refusal;
  };
  std::vector<Case> cases = {{"a root the launcher is not in", root + u"\\ZodiDizorOri.exe",
                              {u"--root", External(elsewhere)},
                              "Updater launcher must be an EXE directly inside the game root."}};
#ifndef _WIN32
  // Windows starts no program whose path reaches 260 units (CreateProcessW,
  // under Wine too), so there the kit's launcher never runs from such a root.
  // A root so long that the launcher's full path reaches 260 units.
  std::u16string long_root = work / u"long";
  test::MakeDir(long_root);
  const size_t fill = platform::kMaxPath - std::u16string(u"\\ZodiDizorOri.exe").size() - long_root.size() - 1;
  long_root += u"\\" + std::u16string(fill, u'n');
  test::MakeDir(long_root);
  const std::u16string long_launcher = long_root + u"\\ZodiDizorOri.exe";
  ASSERT_EQ(long_launcher.size(), platform::kMaxPath);
  test::WriteProgram(long_launcher, test::ReadFile(root + u"\\ZodiDizorOri.exe"));
  test::WriteProgram(long_root + u"\\RuduVodadur" + kExe, test::ReadFile(test::UpdaterProgram()));
  cases.push_back({"a launcher path of 260 units", long_launcher, {}, "Updater path resolution failed."});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::u16string log = platform::ParentDirectory(c.launcher) + u"\\sample-launcher.log";
    const size_t before = test::SplitLines(test::ReadFile(log)).size();
    std::string out, err;
    EXPECT_EQ(test::RunProcess(c.launcher, c.words, &out, &err), 0) << err;
    const std::vector<std::string> lines = test::SplitLines(test::ReadFile(log));
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_NE(lines.back().find("exit 2"), std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find("starting the game"), std::string::npos) << lines.back();
#ifndef _WIN32
    // The updater's own line reaches whoever started the launcher (Windows
    // hands a windowed program no standard error unless asked to).
    EXPECT_NE(err.find("RuduVodadur: bad command line: " + c.refusal), std::string::npos) << err;
#endif
  }
  ExpectInstalled(installed);
  EXPECT_FALSE(test::Exists(root + u"\\_update"));
}

}  // namespace
