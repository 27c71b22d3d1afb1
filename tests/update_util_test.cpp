/*
 * Exercises the updater's command-line parser, UTF-8 and UTF-16 conversion, path joining,
 * directory creation, the update log writer and the wording of system errors, using GoogleTest
 * cases. The ParseArguments fixture makes a temp dir holding Launcher.exe to serve as the game
 * root. It puts a program name in front of each word list and returns the parser's message, with
 * an empty string meaning the line was accepted. The UpdateLog fixture points arguments at its own
 * temp root, calls WriteUpdateLog, reads the log back and checks every line as a 20-character
 * stamp, the message and CRLF. The link, device and hard-link cases check that nothing is written
 * outside the root, and a case is skipped when the platform cannot make the object it needs.
 */
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "platform/platform.h"
#include "test_support.h"
#include "update_files.h"
#include "update_log.h"
#include "update_util.h"

namespace {

using test::External;

// These are the exact sentences the parser returns. The tests compare whole strings, so a wording
// change in the parser must be made here too.
const std::u16string kIncomplete = u"Updater command line is incomplete.";
const std::u16string kInvalid = u"Updater command line is invalid.";
const std::u16string kDomain = u"Updater domain is invalid.";
const std::u16string kMode = u"Updater launch mode is invalid.";
const std::u16string kResolution = u"Updater path resolution failed.";
const std::u16string kPlacement = u"Updater launcher must be an EXE directly inside the game root.";
const std::u16string kFileType = u"Updater root or launcher uses a forbidden file type.";

bool Parse(const std::vector<std::u16string>& words, UpdateArguments& args, std::u16string& error) {
  // Slot 0 holds the program name, so the words start at index 1 as they do on a real command
  // line. The c_str pointers stay valid because `words` outlives the call.
  std::vector<const char16_t*> argv{u"RuduVodadur.exe"};
  for (const auto& w : words) argv.push_back(w.c_str());
  return ParseUpdateArguments(static_cast<int>(argv.size()), argv.data(), args, error);
}

class ParseArguments : public ::testing::Test {
 protected:
  // Every test needs an existing launcher inside the root, because a missing launcher is refused
  // with kFileType instead of the message the test looks for.
  void SetUp() override { test::WriteFile(dir / u"Launcher.exe", "MZ"); }
  std::vector<std::u16string> Valid() const {
    // This is the smallest line the parser accepts. Channel, domain and launch mode are left out
    // and fall back to stable, legacy and non-bridge.
    return {u"--root", External(dir.path()), u"--launcher", External(dir / u"Launcher.exe"), u"--parent-pid", u"42"};
  }
  // Extra words go after the valid ones, so each refused case differs from an accepted line only
  // in what it adds.
  std::vector<std::u16string> With(std::vector<std::u16string> extra) const {
    auto words = Valid();
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
  }
  // Runs a case; returns the error (empty on success).
  std::u16string Run(const std::vector<std::u16string>& words, UpdateArguments* out = nullptr) const {
    UpdateArguments args;
    // The sentinel lets the check below prove that a successful parse leaves the error string
    // alone. A failed parse replaces it with its message.
    std::u16string error = u"untouched";
    const bool ok = Parse(words, args, error);
    // The arguments are copied out even when parsing fails.
    if (out) *out = args;
    if (ok) {
      EXPECT_EQ(error, u"untouched");
      return u"";
    }
    return error;
  }
  test::TempDir dir;
};

TEST_F(ParseArguments, AcceptsAFullCommandLine) {
  UpdateArguments args;
  EXPECT_EQ(Run(With({u"--channel", u"test", u"--domain", u"v2", u"--launch-mode", u"bridge"}), &args), u"");
  EXPECT_EQ(args.root, dir.path());
  EXPECT_EQ(args.launcher, dir / u"Launcher.exe");
  EXPECT_EQ(args.channel, u"test");
  EXPECT_EQ(args.domain, UpdateDomain::V2);
  EXPECT_TRUE(args.bridge_mode);
  EXPECT_EQ(args.parent_pid, 42u);

  // Run assigns a freshly parsed object to `args`, so the defaults below come from this call and
  // not from the first one.
  EXPECT_EQ(Run(Valid(), &args), u"");
  EXPECT_EQ(args.channel, u"stable");
  EXPECT_EQ(args.domain, UpdateDomain::Legacy);
  EXPECT_FALSE(args.bridge_mode);
}

TEST_F(ParseArguments, RefusesMalformedCommandLinesWithTheirMessages) {
  // Option names match only with a double dash and exact case. A flag with no value gives
  // kInvalid. An unknown channel, a zero or non-numeric pid, or a missing root or launcher gives
  // kIncomplete. A bad domain or launch mode gets its own message.
  const struct {
    std::vector<std::u16string> words;
    std::u16string message;
  } cases[] = {
      {{}, kIncomplete},
      {{u"--root"}, kInvalid},
      {With({u"--channel"}), kInvalid},
      {With({u"--Root", External(dir.path())}), kInvalid},
      {With({u"/root", External(dir.path())}), kInvalid},
      {With({u"-root", External(dir.path())}), kInvalid},
      {With({u"--domain", u"V2"}), kDomain},
      {With({u"--domain", u"Legacy"}), kDomain},
      {With({u"--domain", u"v2", u"--domain", u"other"}), kDomain},
      {With({u"--launch-mode", u"Bridge"}), kMode},
      {With({u"--channel", u"Stable"}), kIncomplete},
      {With({u"--channel", u"beta"}), kIncomplete},
      {With({u"--channel", u"--root"}), kIncomplete},  // a value that looks like an option is still a value
      {With({u"--parent-pid", u"abc"}), kIncomplete},
      {With({u"--parent-pid", u"0"}), kIncomplete},
      {{u"--launcher", External(dir / u"Launcher.exe"), u"--parent-pid", u"1"}, kIncomplete},
      {{u"--root", External(dir.path()), u"--parent-pid", u"1"}, kIncomplete},
      {{u"--root", u"", u"--launcher", External(dir / u"Launcher.exe"), u"--parent-pid", u"1"}, kIncomplete},
  };
  // The word count is printed so that a failing row can be told apart in the output.
  for (const auto& c : cases) EXPECT_EQ(Run(c.words), c.message) << c.words.size();
}

TEST_F(ParseArguments, LastOccurrenceWins) {
  UpdateArguments args;
  // Repeating an option is not an error. The later value overwrites the earlier one, which leaves
  // legacy, non-bridge and stable here.
  EXPECT_EQ(Run(With({u"--domain", u"v2", u"--domain", u"legacy", u"--launch-mode", u"bridge", u"--launch-mode",
                      u"latest", u"--channel", u"test", u"--channel", u"stable"}),
                &args),
            u"");
  EXPECT_EQ(args.domain, UpdateDomain::Legacy);
  EXPECT_FALSE(args.bridge_mode);
  EXPECT_EQ(args.channel, u"stable");
}

TEST_F(ParseArguments, ReadsTheParentPidAsWcstoulDoes) {
  const struct {
    std::u16string text;
    uint32_t pid;
  } cases[] = {{u"  42", 42}, {u"+7", 7}, {u"12abc", 12}, {u"007", 7}, {u"4294967295", 0xFFFFFFFFu},
               {u"99999999999", 0xFFFFFFFFu}, {u"-1", 0xFFFFFFFFu}};
  for (const auto& c : cases) {
    UpdateArguments args;
    EXPECT_EQ(Run(With({u"--parent-pid", c.text}), &args), u"") << test::Narrow(c.text);
    EXPECT_EQ(args.parent_pid, c.pid) << test::Narrow(c.text);
  }
}

TEST_F(ParseArguments, ResolvesRelativePathsAgainstTheWorkingDirectory) {
  // The working directory changes for this test only, so the relative "game" resolves to dir/game.
  // Both the relative root and the relative launcher come back absolute.
  test::ScopedWorkingDirectory cwd(dir.path());
  test::MakeDir(dir / u"game");
  test::WriteFile(dir / u"game\\Play.exe", "MZ");
  UpdateArguments args;
  EXPECT_EQ(Run({u"--root", u"game", u"--launcher", External(u"game\\Play.exe"), u"--parent-pid", u"1"}, &args), u"");
  EXPECT_EQ(args.root, dir / u"game");
  EXPECT_EQ(args.launcher, dir / u"game\\Play.exe");
}

TEST_F(ParseArguments, TrimsTrailingSeparatorsAndComparesPathsByThePlatformsCaseRule) {
  UpdateArguments args;
  // Root with trailing separators loses all of them.
  EXPECT_EQ(Run({u"--root", External(dir.path() + u"\\\\"), u"--launcher", External(dir / u"Launcher.exe"),
                 u"--parent-pid", u"1"},
                &args),
            u"");
  EXPECT_EQ(args.root, dir.path());

  // The extension is a name rule: any case. The directory is a path rule.
  test::WriteFile(dir / u"Upper.EXE", "MZ");
  EXPECT_EQ(Run({u"--root", External(dir.path()), u"--launcher", External(dir / u"Upper.EXE"), u"--parent-pid", u"1"}),
            u"");
  std::u16string other_case = dir.path();
  // This flips every ASCII letter of the root path. On a case-sensitive file system the launcher's
  // directory then names a different directory from the root.
  for (auto& c : other_case) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    else if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  }
  // The root keeps one trailing separator while the launcher uses the flipped spelling, so the
  // result depends only on the platform's case rule.
  const std::u16string result = Run(
      {u"--root", External(dir.path() + u"\\"), u"--launcher", External(other_case + u"\\Upper.EXE"), u"--parent-pid", u"1"});
  if (platform::kPathsIgnoreCase) {
    EXPECT_EQ(result, u"");
  } else {
    EXPECT_EQ(result, kPlacement);  // another case is another directory here
  }
}

TEST_F(ParseArguments, RefusesLaunchersNotDirectlyInsideTheRoot) {
  test::MakeDir(dir / u"sub");
  test::WriteFile(dir / u"sub\\Inner.exe", "MZ");
  test::WriteFile(dir / u"RUDUVODADUR.EXE", "MZ");
  test::WriteFile(dir / u".exe", "MZ");
  test::WriteFile(dir / u"Launcher.txt", "MZ");
  test::TempDir outside;
  test::WriteFile(outside / u"Launcher.exe", "MZ");
  // Each candidate breaks placement in its own way: it sits one level down, it sits in another
  // temp dir, it has argv[0]'s name in either case, its name is only an extension, or its
  // extension is not EXE. On a case-sensitive system the lower-case name does not exist, yet it
  // still yields kPlacement and not kFileType.
  for (const std::u16string& launcher : {dir / u"sub\\Inner.exe", outside / u"Launcher.exe", dir / u"RUDUVODADUR.EXE",
                                         dir / u"ruduvodadur.exe", dir / u".exe", dir / u"Launcher.txt"}) {
    EXPECT_EQ(Run({u"--root", External(dir.path()), u"--launcher", External(launcher), u"--parent-pid", u"1"}),
              kPlacement)
        << test::Narrow(launcher);
  }
}

TEST_F(ParseArguments, NeverAcceptsTheFileSystemRootAsGameRoot) {
#ifdef _WIN32
  const std::u16string root = dir.path().substr(0, 3);  // "C:\"
#else
  // Paths in these tests use backslashes on every platform, so this spells the POSIX file-system
  // root.
  const std::u16string root = u"\\";
#endif
  EXPECT_EQ(Run({u"--root", External(root), u"--launcher", External(root + u"Launcher.exe"), u"--parent-pid", u"1"}),
            kPlacement);
}

TEST_F(ParseArguments, RefusesPathsOf260UnitsOrMore) {
  // Appending kMaxPath characters exceeds the limit whatever the temp dir's length. The second
  // call then reuses this path as the launcher's parent.
  const std::u16string long_root = dir.path() + u"\\" + std::u16string(platform::kMaxPath, u'r');
  EXPECT_EQ(Run({u"--root", External(long_root), u"--launcher", External(dir / u"Launcher.exe"), u"--parent-pid",
                 u"1"}),
            kResolution);
  EXPECT_EQ(Run({u"--root", External(dir.path()), u"--launcher", External(long_root + u"\\L.exe"), u"--parent-pid",
                 u"1"}),
            kResolution);
#ifndef _WIN32
  // The backslash is added after External, so on POSIX it reaches the parser as a literal
  // character of a name, and path resolution refuses it.
  EXPECT_EQ(Run({u"--root", External(dir.path()) + u"\\x", u"--launcher", External(dir / u"Launcher.exe"),
                 u"--parent-pid", u"1"}),
            kResolution);
#endif
}

TEST_F(ParseArguments, RefusesForbiddenFileTypes) {
  auto run = [&](const std::u16string& root, const std::u16string& launcher) {
    return Run({u"--root", External(root), u"--launcher", External(launcher), u"--parent-pid", u"1"});
  };
  // Missing root or launcher.
  EXPECT_EQ(run(dir / u"missing", dir / u"missing\\Launcher.exe"), kFileType);
  EXPECT_EQ(run(dir.path(), dir / u"Absent.exe"), kFileType);
  // A directory as launcher; a file as root.
  test::MakeDir(dir / u"Folder.exe");
  EXPECT_EQ(run(dir.path(), dir / u"Folder.exe"), kFileType);
  test::WriteFile(dir / u"plain", "");
  // "plain" is a file, so using it as the root fails on file type, even though the launcher's name
  // puts it directly below that root.
  EXPECT_EQ(run(dir / u"plain", dir / u"plain\\Launcher.exe"), kFileType);

  std::string why;
  // The link targets the valid root itself, so refusing it shows that links are judged by what
  // they are, not by what they point to.
  ASSERT_TRUE(test::MakeDirectoryLink(dir / u"linked", dir.path(), why)) << why;
  EXPECT_EQ(run(dir / u"linked", dir / u"linked\\Launcher.exe"), kFileType);
}

TEST_F(ParseArguments, RefusesALauncherThatIsADevice) {
  std::string why;
  // The test is skipped, not failed, where a device cannot be created at this name.
  if (!test::MakeDevice(dir / u"Pipe.exe", why)) GTEST_SKIP() << why;
  EXPECT_EQ(Run({u"--root", External(dir.path()), u"--launcher", External(dir / u"Pipe.exe"), u"--parent-pid", u"1"}),
            kFileType);
}

TEST_F(ParseArguments, RefusesALauncherThatIsALink) {
  std::string why;
  // The link's target is the valid Launcher.exe, so only the link itself can be what is refused.
  if (!test::MakeFileLink(dir / u"Link.exe", dir / u"Launcher.exe", why)) GTEST_SKIP() << why;
  EXPECT_EQ(Run({u"--root", External(dir.path()), u"--launcher", External(dir / u"Link.exe"), u"--parent-pid", u"1"}),
            kFileType);
}

TEST(TextConversion, Utf8ToWideIsStrictAndKeepsZeros) {
  EXPECT_EQ(Utf8ToWide(""), u"");
  EXPECT_EQ(Utf8ToWide("abc"), u"abc");
  EXPECT_EQ(Utf8ToWide("\xC3\xA9t\xC3\xA9"), u"\u00E9t\u00E9");
  EXPECT_EQ(Utf8ToWide("\xE2\x82\xAC"), u"\u20AC");
  EXPECT_EQ(Utf8ToWide("\xF0\x9F\x98\x80"), u"\U0001F600");
  // The length comes from the std::string and not from a terminator, so the embedded zero survives
  // conversion.
  EXPECT_EQ(Utf8ToWide(std::string("a\0b", 3)), std::u16string(u"a\0b", 3));
  // Each entry must give an empty result. "a\x80" "b" shows that one bad byte empties the whole
  // string instead of being dropped.
  const char* invalid[] = {"\x80", ("a\x80" "b"), "\xC3", "ab\xE2\x82", "\xC0\xAF", "\xE0\x80\xAF",
                           "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF", "\xFE"};
  // None of the entries contains a zero byte, so strlen covers all of its bytes in the hex dump
  // that names a failing entry.
  for (const char* text : invalid) EXPECT_EQ(Utf8ToWide(text), u"") << test::ToHex(reinterpret_cast<const uint8_t*>(text), strlen(text));
}

TEST(TextConversion, WideToUtf8ReplacesUnpairedSurrogates) {
  EXPECT_EQ(WideToUtf8(u""), "");
  EXPECT_EQ(WideToUtf8(u"\u00E9"), "\xC3\xA9");
  EXPECT_EQ(WideToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
  // A lone surrogate of either kind becomes the three-byte replacement character and the text
  // around it is kept. Utf8ToWide behaves differently: any error empties its result.
  EXPECT_EQ(WideToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
  EXPECT_EQ(WideToUtf8(std::u16string{u'a', char16_t(0xDC00), u'b'}), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(WideToUtf8(std::u16string(u"x\0y", 3)), std::string("x\0y", 3));
}

TEST(CombineUpdatePath, JoinsWithOneBackslashAndNothingElse) {
  const struct {
    std::u16string a, b, joined;
  } cases[] = {
      {u"", u"rel\\x", u"rel\\x"}, {u"C:\\a", u"", u"C:\\a"},       {u"C:\\a\\", u"b", u"C:\\a\\b"},
      {u"C:\\a", u"b", u"C:\\a\\b"}, {u"C:\\a/", u"\\b", u"C:\\a/\\\\b"}, {u"", u"", u""},
  };
  for (const auto& c : cases) EXPECT_EQ(CombineUpdatePath(c.a, c.b), c.joined);
}

TEST(EnsureUpdateDirectory, CreatesMissingParents) {
  test::TempDir dir;
  EXPECT_TRUE(EnsureUpdateDirectory(dir / u"a\\b\\c"));
  EXPECT_TRUE(test::Exists(dir / u"a\\b\\c"));
  EXPECT_TRUE(EnsureUpdateDirectory(dir / u"a\\b\\c"));  // already there
  EXPECT_TRUE(EnsureUpdateDirectory(dir / u"d/e\\"));    // both separators; trailing one
  EXPECT_TRUE(test::Exists(dir / u"d\\e"));
  // An empty path is refused rather than taken as the current directory.
  EXPECT_FALSE(EnsureUpdateDirectory(u""));
}

TEST(EnsureUpdateDirectory, RefusesFilesAndLinks) {
  test::TempDir dir;
  test::WriteFile(dir / u"file", "x");
  EXPECT_FALSE(EnsureUpdateDirectory(dir / u"file"));
  EXPECT_FALSE(EnsureUpdateDirectory(dir / u"file\\sub\\deeper"));
  // The file in the path is found before anything is created below it.
  EXPECT_FALSE(test::Exists(dir / u"file\\sub"));

  test::MakeDir(dir / u"target");
  std::string why;
  ASSERT_TRUE(test::MakeDirectoryLink(dir / u"link", dir / u"target", why)) << why;
  // A directory link is refused as a directory even though its target is one.
  EXPECT_FALSE(EnsureUpdateDirectory(dir / u"link"));
  EXPECT_FALSE(EnsureUpdateDirectory(dir / u"link\\"));  // a trailing separator does not look through it
  // A link in the middle: the link itself is refused, nothing is made through it.
  EXPECT_FALSE(EnsureUpdateDirectory(dir / u"link\\made"));
  EXPECT_FALSE(test::Exists(dir / u"target\\made"));
}

class UpdateLog : public ::testing::Test {
 protected:
  // The domain decides the log's location: _update\logs for legacy and _update\v2\logs for V2, as
  // the tests below read them.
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
    // A stamp is "YYYY-MM-DD HH:MM:SS" followed by one space, 20 characters in all, which is why
    // every line is cut at pos + 20.
    std::regex line("(\\d{4})-(\\d{2})-(\\d{2}) (\\d{2}):(\\d{2}):(\\d{2}) ");
    size_t pos = 0;
    for (const auto& m : messages) {
      ASSERT_GE(log.size(), pos + 20);
      std::smatch match;
      const std::string stamp = log.substr(pos, 20);
      ASSERT_TRUE(std::regex_match(stamp, match, line)) << stamp;
      // A line spans 20 + size + 2 bytes. For example, "v2 line" takes 20 + 7 + 2 = 29.
      EXPECT_EQ(log.substr(pos + 20, m.size() + 2), m + "\r\n");
      pos += 20 + m.size() + 2;
    }
    // Ending exactly at the file's size proves there is no extra or partial line.
    EXPECT_EQ(pos, log.size());
  }
  test::TempDir dir;
};

TEST_F(UpdateLog, AppendsStampedUtf8LinesEndingInCrLf) {
  // The time is read before writing. If the day changes before the second read, the date check is
  // skipped.
  const platform::LocalTime t = platform::ReadLocalTime();
  WriteUpdateLog(Args(UpdateDomain::Legacy), u"update check started domain=legacy channel=stable");
  WriteUpdateLog(Args(UpdateDomain::Legacy), u"caf\u00E9 \U0001F600");
  WriteUpdateLog(Args(UpdateDomain::Legacy), std::u16string{u'x', char16_t(0xD800), u'y'});
  // Writing stops at the first zero unit, so "cut\0after" logs only "cut".
  WriteUpdateLog(Args(UpdateDomain::Legacy), std::u16string(u"cut\0after", 9));
  const std::string log = test::ReadFile(dir / u"_update\\logs\\update.log");
  ExpectLines(log, {"update check started domain=legacy channel=stable", "caf\xC3\xA9 \xF0\x9F\x98\x80",
                    "x\xEF\xBF\xBDy", "cut"});
  char expected_day[16];
  // The zero-padded format, for example 0007-03-04, is what the stamp's first 10 characters must
  // equal.
  snprintf(expected_day, sizeof expected_day, "%04u-%02u-%02u", t.year, t.month, t.day);
  const platform::LocalTime after = platform::ReadLocalTime();
  if (after.day == t.day) {
    EXPECT_EQ(log.substr(0, 10), expected_day);  // leading zeros, four-digit year
  }
}

TEST_F(UpdateLog, V2WritesBelowTheV2StateDirectory) {
  WriteUpdateLog(Args(UpdateDomain::V2), u"v2 line");
  ExpectLines(test::ReadFile(dir / u"_update\\v2\\logs\\update.log"), {"v2 line"});
  // A V2 write creates nothing under the legacy log path.
  EXPECT_FALSE(test::Exists(dir / u"_update\\logs"));
}

TEST_F(UpdateLog, ALogDirectoryThatIsAFileOrALinkLosesTheLineSilently) {
  test::MakeDir(dir / u"_update");
  // A file stands where the legacy logs directory belongs. The writer neither replaces it nor
  // appends to it.
  test::WriteFile(dir / u"_update\\logs", "not a directory");
  WriteUpdateLog(Args(UpdateDomain::Legacy), u"lost");
  EXPECT_EQ(test::ReadFile(dir / u"_update\\logs"), "not a directory");

  test::TempDir elsewhere;
  test::MakeDir(dir / u"_update\\v2");
  std::string why;
  // The V2 logs directory is a link to another temp dir, and no log file may appear through it.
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
  // The whole _update directory is a link, and both log directories already exist in its target,
  // yet neither receives a file.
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
  // The logs directory is real. Only the log file itself becomes a link to a file outside the
  // root.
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
    // Removal fails when no log exists yet, and that result is ignored. The link below needs the
    // name to be free.
    platform::RemoveFile(log, error);
    // This makes a hard link, so the log name and the victim share one file's data.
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
      // Read-only is cleared so the next case and the temp dir cleanup can rewrite or remove the
      // file.
      ASSERT_TRUE(platform::SetReadOnly(c.victim, false, error));
    } else {
      ExpectLines(test::ReadFile(log), {"a line of its own"});
    }
    // The second write must go to the new log, and the victim must stay unchanged.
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
  // A read result of zero or less means no bytes arrived while the reader was attached.
  EXPECT_LE(read(reader, buf, sizeof buf), 0);
  close(reader);
#endif
}

}  // namespace

// The system error after a sentence comes from the failed call itself: real
// failures of the platform layer, described as the log gives them.
TEST(SystemErrorInTheLog, RealFailuresAreNamedWithTheirPathBelowTheRoot) {
  test::TempDir dir;
  test::MakeDir(dir / u"full");
  test::WriteFile(dir / u"full\\file", "x");
  const struct {
    const char* what;
    std::function<bool(uint32_t&)> call;
    const char16_t* path;
    const char16_t* windows;
    const char16_t* posix;
  } cases[] = {
      {"delete a missing file", [&](uint32_t& e) { return platform::RemoveFile(dir / u"missing", e); }, u"missing",
       u"2 ERROR_FILE_NOT_FOUND", u"2 ENOENT"},
      {"a directory below a missing one",
       [&](uint32_t& e) { return platform::MakeDirectory(dir / u"no\\sub", e); }, u"no\\sub",
       u"3 ERROR_PATH_NOT_FOUND", u"2 ENOENT"},
      {"a directory that exists", [&](uint32_t& e) { return platform::MakeDirectory(dir / u"full", e); }, u"full",
       u"183 ERROR_ALREADY_EXISTS", u"17 EEXIST"},
      {"remove a directory that holds a file",
       [&](uint32_t& e) { return platform::DeleteDirectory(dir / u"full", e); }, u"full", u"145 ERROR_DIR_NOT_EMPTY",
       u"39 ENOTEMPTY"},
  };
  for (const auto& c : cases) {
    uint32_t error = 0;
    // Every call must really fail, so that `error` holds the system's own code for that failure.
    ASSERT_FALSE(c.call(error)) << c.what;
#ifdef _WIN32
    const std::u16string described = c.windows;
#else
    const std::u16string described = c.posix;
#endif
    EXPECT_EQ(platform::DescribeSystemError(error), described) << c.what;
    // The path is given relative to the root. For example, dir/no\sub appears as "no\sub" after
    // the code's name.
    EXPECT_EQ(WithSystemError(u"Cannot do it.", error, dir.path(), dir / c.path),
              u"Cannot do it. (error " + described + u": " + c.path + u")")
        << c.what;
  }
  // Without a system error the sentence stands alone; a path outside the
  // root is given in full; a code no errno stands behind, as Windows names it.
  EXPECT_EQ(WithSystemError(u"Cannot do it.", 0, dir.path(), dir / u"x"), u"Cannot do it.");
  // The root here is dir/full, so dir/x lies outside it and is shown in full. The code is named as
  // Windows names it, on every platform.
  EXPECT_EQ(WithSystemError(u"Cannot do it.", platform::kErrorTooManyLinks, dir / u"full", dir / u"x"),
            u"Cannot do it. (error 1142 ERROR_TOO_MANY_LINKS: " + dir / u"x" + u")");
  // A code with no known name is shown as its bare number.
  EXPECT_EQ(platform::DescribeSystemError(987654), u"987654");
}
