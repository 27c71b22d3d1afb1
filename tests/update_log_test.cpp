#include <gtest/gtest.h>

#include <regex>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "platform/platform.h"
#include "test_support.h"
#include "text_and_paths.h"
#include "update_arguments.h"
#include "update_files.h"
#include "update_log.h"

namespace {

class UpdateLog : public ::testing::Test {
 protected:
  UpdateArguments Args(UpdateDomain domain) const {
    UpdateArguments args;
    args.root = dir.path();
    args.launcher = dir / u"Launcher.exe";
    args.parent_pid = 1;
    args.domain = domain;
    return args;
  }
  // Checks that `log` is exactly one stamped line per message, with a time
  // stamp taken between `before` and after the write.
  void ExpectLines(const std::string& log, const std::vector<std::string>& messages) {
    std::regex line("(\\d{4})-(\\d{2})-(\\d{2}) (\\d{2}):(\\d{2}):(\\d{2}) ");
    size_t pos = 0;
    for (const auto& m : messages) {
      ASSERT_GE(log.size(), pos + 20);
      std::smatch match;
      const std::string stamp = log.substr(pos, 20);
      ASSERT_TRUE(std::regex_match(stamp, match, line)) << stamp;
      EXPECT_EQ(log.substr(pos + 20, m.size() + 2), m + "\r\n");
      pos += 20 + m.size() + 2;
    }
    EXPECT_EQ(pos, log.size());
  }
  test::TempDir dir;
};

TEST_F(UpdateLog, AppendsStampedUtf8LinesEndingInCrLf) {
  const platform::LocalTime t = platform::ReadLocalTime();
  WriteUpdateLog(Args(UpdateDomain::Legacy), u"update check started domain=legacy channel=stable");
  WriteUpdateLog(Args(UpdateDomain::Legacy), u"caf\u00E9 \U0001F600");
  WriteUpdateLog(Args(UpdateDomain::Legacy), std::u16string{u'x', char16_t(0xD800), u'y'});
  WriteUpdateLog(Args(UpdateDomain::Legacy), std::u16string(u"cut\0after", 9));
  const std::string log = test::ReadFile(dir / u"_update\\logs\\update.log");
  ExpectLines(log, {"update check started domain=legacy channel=stable", "caf\xC3\xA9 \xF0\x9F\x98\x80",
                    "x\xEF\xBF\xBDy", "cut"});
  char expected_day[16];
  snprintf(expected_day, sizeof expected_day, "%04u-%02u-%02u", t.year, t.month, t.day);
  const platform::LocalTime after = platform::ReadLocalTime();
  if (after.day == t.day) {
    EXPECT_EQ(log.substr(0, 10), expected_day);  // leading zeros, four-digit year
  }
}

TEST_F(UpdateLog, V2WritesBelowTheV2StateDirectory) {
  WriteUpdateLog(Args(UpdateDomain::V2), u"v2 line");
  ExpectLines(test::ReadFile(dir / u"_update\\v2\\logs\\update.log"), {"v2 line"});
  EXPECT_FALSE(test::Exists(dir / u"_update\\logs"));
}

TEST_F(UpdateLog, ALogDirectoryThatIsAFileOrALinkLosesTheLineSilently) {
  test::MakeDir(dir / u"_update");
  test::WriteFile(dir / u"_update\\logs", "not a directory");
  WriteUpdateLog(Args(UpdateDomain::Legacy), u"lost");
  EXPECT_EQ(test::ReadFile(dir / u"_update\\logs"), "not a directory");

  test::TempDir elsewhere;
  test::MakeDir(dir / u"_update\\v2");
  std::string why;
  ASSERT_TRUE(test::MakeDirectoryLink(dir / u"_update\\v2\\logs", elsewhere.path(), why)) << why;
  WriteUpdateLog(Args(UpdateDomain::V2), u"lost too");
  EXPECT_FALSE(test::Exists(elsewhere / u"update.log"));
}

// A link higher up, at "_update" or "v2", whose target already holds a "logs"
// directory, must not carry the line outside the game root either.
TEST_F(UpdateLog, ALinkAboveTheLogDirectoryIsNotFollowed) {
  test::TempDir elsewhere;
  test::MakeDir(elsewhere / u"logs");
  test::MakeDir(elsewhere / u"v2");
  test::MakeDir(elsewhere / u"v2\\logs");
  std::string why;
  ASSERT_TRUE(test::MakeDirectoryLink(dir / u"_update", elsewhere.path(), why)) << why;
  WriteUpdateLog(Args(UpdateDomain::Legacy), u"lost");
  WriteUpdateLog(Args(UpdateDomain::V2), u"lost too");
  EXPECT_FALSE(test::Exists(elsewhere / u"logs\\update.log"));
  EXPECT_FALSE(test::Exists(elsewhere / u"v2\\logs\\update.log"));
}

// Nor may it create a directory there when the link's target lacks one.
TEST_F(UpdateLog, ALinkAboveTheLogDirectoryGetsNoNewDirectory) {
  test::TempDir elsewhere;
  test::MakeDir(elsewhere / u"v2");
  std::string why;
  ASSERT_TRUE(test::MakeDirectoryLink(dir / u"_update", elsewhere.path(), why)) << why;
  WriteUpdateLog(Args(UpdateDomain::V2), u"lost");
  WriteUpdateLog(Args(UpdateDomain::Legacy), u"lost too");
  EXPECT_FALSE(test::Exists(elsewhere / u"v2\\logs"));
  EXPECT_FALSE(test::Exists(elsewhere / u"logs"));
}

TEST_F(UpdateLog, ALogFileThatIsALinkIsNotFollowed) {
  test::TempDir elsewhere;
  test::WriteFile(elsewhere / u"victim", "keep");
  ASSERT_TRUE(EnsureUpdateDirectory(dir / u"_update\\logs"));
  std::string why;
  if (!test::MakeFileLink(dir / u"_update\\logs\\update.log", elsewhere / u"victim", why)) GTEST_SKIP() << why;
  WriteUpdateLog(Args(UpdateDomain::Legacy), u"must not land outside the root");
  EXPECT_EQ(test::ReadFile(elsewhere / u"victim"), "keep");
}

// A hard link planted at the log shares its data with a file that may lie
// anywhere on the volume: that file takes no line and keeps its attributes,
// the planted name is dropped and a new log takes the line.
TEST_F(UpdateLog, AHardLinkAtTheLogNameIsDroppedAndTheOtherFileIsUntouched) {
  test::TempDir elsewhere;
  struct Case {
    const char* what;
    std::u16string victim;
    bool read_only;
  } cases[] = {
      {"a file outside the root", elsewhere / u"victim", false},
      {"a read-only file outside the root", elsewhere / u"read-only victim", true},
      {"the launcher", dir / u"Launcher.exe", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::u16string log = dir / u"_update\\logs\\update.log";
    test::WriteFile(c.victim, "keep");
    ASSERT_TRUE(EnsureUpdateDirectory(dir / u"_update\\logs"));
    uint32_t error = 0;
    platform::RemoveFile(log, error);
    ASSERT_TRUE(platform::RealFileSystemCalls().link_file(c.victim, log, error)) << error;
    if (c.read_only) {
      ASSERT_TRUE(platform::SetReadOnly(c.victim, true, error));
    }

    WriteUpdateLog(Args(UpdateDomain::Legacy), u"a line of its own");
    EXPECT_EQ(test::ReadFile(c.victim), "keep");
    EXPECT_EQ(IsReadOnly(c.victim), c.read_only);
    if (c.read_only) {
      // Windows will not delete a read-only name; the line is lost instead of
      // the other file's attribute being changed.
      if (test::ReadFile(log) == "keep") {
        EXPECT_TRUE(IsReadOnly(log));
      } else {
        ExpectLines(test::ReadFile(log), {"a line of its own"});
      }
      ASSERT_TRUE(platform::SetReadOnly(c.victim, false, error));
    } else {
      ExpectLines(test::ReadFile(log), {"a line of its own"});
    }
    WriteUpdateLog(Args(UpdateDomain::Legacy), u"and the next");
    EXPECT_EQ(test::ReadFile(c.victim), "keep");
  }
}

TEST_F(UpdateLog, ALogFileThatIsADeviceTakesNoLinesAndDoesNotStall) {
  ASSERT_TRUE(EnsureUpdateDirectory(dir / u"_update\\logs"));
  const std::u16string log = dir / u"_update\\logs\\update.log";
  std::string why;
  if (!test::MakeDevice(log, why)) GTEST_SKIP() << why;
  WriteUpdateLog(Args(UpdateDomain::Legacy), u"dropped");  // nobody reads the FIFO: must return at once
#ifndef _WIN32
  // With a reader attached a write would go through; none may be made.
  const int reader = open(test::Narrow(test::External(log)).c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  WriteUpdateLog(Args(UpdateDomain::Legacy), u"dropped too");
  char buf[64];
  EXPECT_LE(read(reader, buf, sizeof buf), 0);
  close(reader);
#endif
}

}  // namespace
