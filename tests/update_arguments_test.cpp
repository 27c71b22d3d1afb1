/*
 * Tests ParseUpdateArguments by building an argv behind a fixed program name, running the parser
 * and comparing the result with one of the fixed messages below. Before each test the fixture
 * writes Launcher.exe into a fresh temporary directory, so Valid() names a root and launcher that
 * exist. With() appends options to that valid base. Run() returns an empty string on success or
 * the parser's message on failure, and also checks that a successful parse leaves the error
 * untouched.
 */
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "test_support.h"
#include "update_arguments.h"

namespace {

using test::External;

// The parser's messages are compared as exact text, so any change to its wording must be repeated
// here.
const std::u16string kIncomplete = u"Updater command line is incomplete.";
const std::u16string kInvalid = u"Updater command line is invalid.";
const std::u16string kDomain = u"Updater domain is invalid.";
const std::u16string kMode = u"Updater launch mode is invalid.";
const std::u16string kResolution = u"Updater path resolution failed.";
const std::u16string kPlacement = u"Updater launcher must be an EXE directly inside the game root.";
const std::u16string kFileType = u"Updater root or launcher uses a forbidden file type.";

bool Parse(const std::vector<std::u16string>& words, UpdateArguments& args, std::u16string& error) {
  // The pointers in argv point into the strings in words, which stay alive for the whole call.
  std::vector<const char16_t*> argv{u"RuduVodadur.exe"};
  for (const auto& w : words) argv.push_back(w.c_str());
  return ParseUpdateArguments(static_cast<int>(argv.size()), argv.data(), args, error);
}

class ParseArguments : public ::testing::Test {
 protected:
  // Every test starts with Launcher.exe directly inside dir, the only file that Valid() depends
  // on.
  void SetUp() override { test::WriteFile(dir / u"Launcher.exe", "MZ"); }
  std::vector<std::u16string> Valid() const {
    // This is the smallest command line that parses. Channel, domain and launch mode are left out,
    // so the defaults checked at the end of AcceptsAFullCommandLine apply.
    return {u"--root", External(dir.path()), u"--launcher", External(dir / u"Launcher.exe"), u"--parent-pid", u"42"};
  }
  // The extra words go after the valid ones, so a repeated option in extra replaces the earlier
  // value instead of adding to it.
  std::vector<std::u16string> With(std::vector<std::u16string> extra) const {
    auto words = Valid();
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
  }
  // Runs a case; returns the error (empty on success).
  std::u16string Run(const std::vector<std::u16string>& words, UpdateArguments* out = nullptr) const {
    UpdateArguments args;
    // This sentinel detects a parser that writes an error message even though it returns success.
    std::u16string error = u"untouched";
    const bool ok = Parse(words, args, error);
    // The parsed arguments are copied out even on failure, so tests can inspect whatever the
    // parser filled in.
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

  // The same args object is reused, so these checks also show that a second parse resets channel,
  // domain and mode to their defaults.
  EXPECT_EQ(Run(Valid(), &args), u"");
  EXPECT_EQ(args.channel, u"stable");
  EXPECT_EQ(args.domain, UpdateDomain::Legacy);
  EXPECT_FALSE(args.bridge_mode);
}

TEST_F(ParseArguments, RefusesMalformedCommandLinesWithTheirMessages) {
  // Each failure maps to one message. A missing value (--root alone, a trailing --channel) or an
  // unknown or wrongly cased option gives kInvalid. Domain and mode values are case-sensitive. A
  // channel other than stable or test, a pid of zero or one that is not numeric, and a missing or
  // empty root or launcher all give kIncomplete.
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
  // The word count is printed to help find which case failed.
  for (const auto& c : cases) EXPECT_EQ(Run(c.words), c.message) << c.words.size();
}

// Each of domain, launch mode and channel keeps the value from its last occurrence. For example,
// v2 then legacy ends as Legacy.
TEST_F(ParseArguments, LastOccurrenceWins) {
  UpdateArguments args;
  EXPECT_EQ(Run(With({u"--domain", u"v2", u"--domain", u"legacy", u"--launch-mode", u"bridge", u"--launch-mode",
                      u"latest", u"--channel", u"test", u"--channel", u"stable"}),
                &args),
            u"");
  EXPECT_EQ(args.domain, UpdateDomain::Legacy);
  EXPECT_FALSE(args.bridge_mode);
  EXPECT_EQ(args.channel, u"stable");
}

// The pid is read the way wcstoul reads it. Leading blanks and a plus sign are accepted, parsing
// stops at "abc", values above the 32-bit range saturate at 0xFFFFFFFF, and "-1" wraps to that
// same maximum.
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
  // The working directory changes only for this scope, and relative words are resolved against it.
  test::ScopedWorkingDirectory cwd(dir.path());
  test::MakeDir(dir / u"game");
  test::WriteFile(dir / u"game\\Play.exe", "MZ");
  UpdateArguments args;
  // The launcher is relative as well and must resolve to a file inside the resolved root.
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
  // Two trailing separators are both removed, so the root equals dir.path() exactly.
  EXPECT_EQ(args.root, dir.path());

  // The extension is a name rule: any case. The directory is a path rule.
  test::WriteFile(dir / u"Upper.EXE", "MZ");
  EXPECT_EQ(Run({u"--root", External(dir.path()), u"--launcher", External(dir / u"Upper.EXE"), u"--parent-pid", u"1"}),
            u"");
  std::u16string other_case = dir.path();
  // This swaps the case of every ASCII letter in the directory, so the launcher's directory
  // differs from the root only in case.
  for (auto& c : other_case) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    else if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  }
  const std::u16string result = Run(
      {u"--root", External(dir.path() + u"\\"), u"--launcher", External(other_case + u"\\Upper.EXE"), u"--parent-pid", u"1"});
  // The result depends on whether paths on this platform compare case-insensitively. If they do,
  // the two spellings are the same directory.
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
  // Refused launchers are: one nested in a subdirectory, one in another directory, one named like
  // the updater itself in either case, one with the bare name ".exe", and one with a .txt
  // extension.
  for (const std::u16string& launcher : {dir / u"sub\\Inner.exe", outside / u"Launcher.exe", dir / u"RUDUVODADUR.EXE",
                                         dir / u"ruduvodadur.exe", dir / u".exe", dir / u"Launcher.txt"}) {
    EXPECT_EQ(Run({u"--root", External(dir.path()), u"--launcher", External(launcher), u"--parent-pid", u"1"}),
              kPlacement)
        << test::Narrow(launcher);
  }
}

// A game at the root of a drive (a USB stick, a subst or mapped drive; on
// POSIX "/"): the launcher lies directly in it, although its directory part
// alone would be the bare drive ("C:"). Nothing is written at that root: the
// launcher named there is missing, so the run ends at the file-type check,
// past the placement. (A whole update at a drive's root: the kit's tests.)
TEST_F(ParseArguments, TakesTheRootOfADriveAsGameRoot) {
  // The first kRootLength units of the temporary path give the drive root, which is an existing
  // directory on every run.
  const std::u16string root = dir.path().substr(0, platform::kRootLength);  // "C:\", POSIX "\"
  const std::u16string launcher = root + u"RuduAbsentLauncher.exe";
  // The root is given both bare and with one extra separator, and each form must be treated as the
  // drive root.
  for (const std::u16string& given : {External(root), External(root) + External(u"\\")}) {
    UpdateArguments args;
    std::u16string error, detail;
    std::vector<const char16_t*> argv = {u"RuduVodadur.exe", u"--root",       given.c_str(), u"--launcher",
                                         nullptr,            u"--parent-pid", u"1"};
    const std::u16string launcher_word = External(launcher);
    // The launcher slot is filled only after launcher_word exists, so the pointer refers to a live
    // buffer.
    argv[4] = launcher_word.c_str();
    EXPECT_FALSE(ParseUpdateArguments(static_cast<int>(argv.size()), argv.data(), args, error, &detail));
    EXPECT_EQ(error, kFileType) << test::Narrow(given) << ": " << test::Narrow(detail);
    // The detail must start with the option name, the quoted resolved path and the system error of
    // the failed check.
    const std::u16string named = u"--launcher \"" + launcher + u"\": error 2 ";
    EXPECT_EQ(detail.substr(0, named.size()), named);
  }
}

TEST_F(ParseArguments, RefusesPathsOf260UnitsOrMore) {
  // Appending kMaxPath letters to an existing directory guarantees the resolved path is too long,
  // whatever dir is.
  const std::u16string long_root = dir.path() + u"\\" + std::u16string(platform::kMaxPath, u'r');
  EXPECT_EQ(Run({u"--root", External(long_root), u"--launcher", External(dir / u"Launcher.exe"), u"--parent-pid",
                 u"1"}),
            kResolution);
  EXPECT_EQ(Run({u"--root", External(dir.path()), u"--launcher", External(long_root + u"\\L.exe"), u"--parent-pid",
                 u"1"}),
            kResolution);
#ifndef _WIN32
  // On non-Windows builds, a backslash added after conversion to the external form also makes
  // resolution fail.
  EXPECT_EQ(Run({u"--root", External(dir.path()) + u"\\x", u"--launcher", External(dir / u"Launcher.exe"),
                 u"--parent-pid", u"1"}),
            kResolution);
#endif
}

TEST_F(ParseArguments, RefusesForbiddenFileTypes) {
  // Only the root and the launcher change here; the pid stays a valid 1.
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
  // A plain file given as the root is refused, even though the launcher path would lie directly
  // inside it.
  EXPECT_EQ(run(dir / u"plain", dir / u"plain\\Launcher.exe"), kFileType);

  std::string why;
  // A directory link pointing back at dir is refused as a root, even though its target is valid.
  ASSERT_TRUE(test::MakeDirectoryLink(dir / u"linked", dir.path(), why)) << why;
  EXPECT_EQ(run(dir / u"linked", dir / u"linked\\Launcher.exe"), kFileType);
}

TEST_F(ParseArguments, RefusesALauncherThatIsADevice) {
  std::string why;
  // The test is skipped where no device can be created at that name, with the reason from
  // MakeDevice.
  if (!test::MakeDevice(dir / u"Pipe.exe", why)) GTEST_SKIP() << why;
  EXPECT_EQ(Run({u"--root", External(dir.path()), u"--launcher", External(dir / u"Pipe.exe"), u"--parent-pid", u"1"}),
            kFileType);
}

TEST_F(ParseArguments, RefusesALauncherThatIsALink) {
  std::string why;
  // A file link to a valid launcher is still refused, and the test is skipped where links cannot
  // be made.
  if (!test::MakeFileLink(dir / u"Link.exe", dir / u"Launcher.exe", why)) GTEST_SKIP() << why;
  EXPECT_EQ(Run({u"--root", External(dir.path()), u"--launcher", External(dir / u"Link.exe"), u"--parent-pid", u"1"}),
            kFileType);
}

}  // namespace
