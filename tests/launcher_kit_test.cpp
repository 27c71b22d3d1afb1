// The launcher kit's header: quoting judged against the splitter Windows
// itself uses (CommandLineToArgvW, under Wine), and against published cases
// of the Microsoft C runtime's rules on both targets; the updater's own parser
// takes what the kit builds, and the kit reads what the updater writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rudu_launch.h"
#include "test_support.h"
#include "launcher_restart.h"
#include "update_arguments.h"
#include "updater_run.h"

#ifdef _WIN32
#include <shellapi.h>
#include <windows.h>
#endif

namespace {

using test::External;
using test::Narrow;

// Words a root, a launcher or the kit may hand over, with the form each must
// take on a Windows command line. The backslash cases follow Microsoft's
// "Parsing C++ command-line arguments": 2n backslashes before a quote are n
// backslashes, 2n+1 are n and a literal quote; elsewhere they are literal.
const struct {
  std::u16string word;
  std::u16string quoted;
} kQuoting[] = {
    {u"", u"\"\""},
    {u"stable", u"stable"},
    {u"C:\\Games\\Zodi", u"C:\\Games\\Zodi"},
    {u"C:\\Games\\Zodi\\", u"C:\\Games\\Zodi\\"},  // unquoted, a backslash is never special
    {u"C:\\Games\\My Game", u"\"C:\\Games\\My Game\""},
    {u"C:\\Games\\My Game\\", u"\"C:\\Games\\My Game\\\\\""},  // the trailing backslash doubled
    {u"C:\\Games\\My Game\\\\", u"\"C:\\Games\\My Game\\\\\\\\\""},
    {u"\\\\server\\share\\My Game", u"\"\\\\server\\share\\My Game\""},  // leading ones stay single
    {u"Tom's Game", u"\"Tom's Game\""},
    {u"Tom's", u"Tom's"},
    {u"D:\\\u6e38\u620f \u00dcbung\\", u"\"D:\\\u6e38\u620f \u00dcbung\\\\\""},
    {u"a\"b", u"\"a\\\"b\""},
    {u"a\\\"b", u"\"a\\\\\\\"b\""},      // a\"b: one backslash doubled, one for the quote
    {u"a\\\\\"b c", u"\"a\\\\\\\\\\\"b c\""},
    {u"\"", u"\"\\\"\""},
    {u"tab\there", u"\"tab\there\""},
    {u"line\nend", u"\"line\nend\""},
};

TEST(LauncherKitQuoting, MatchesTheRuntimesRules) {
  for (const auto& c : kQuoting) EXPECT_EQ(rudu::QuoteArgument(c.word), c.quoted) << Narrow(c.word);
}

TEST(LauncherKitQuoting, TheProgramNameIsOnlyWrappedAndNeverHoldsAQuote) {
  EXPECT_EQ(rudu::CommandLine<char16_t>(u"C:\\My Game\\RuduVodadur.exe", {u"--root", u"C:\\My Game\\"}),
            u"\"C:\\My Game\\RuduVodadur.exe\" --root \"C:\\My Game\\\\\"");
  EXPECT_EQ(rudu::CommandLine<char16_t>(u"C:\\a\"b.exe", {u"x"}), u"");
}

#ifdef _WIN32

std::vector<std::u16string> Split(const std::u16string& line) {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(reinterpret_cast<const wchar_t*>(line.c_str()), &argc);
  std::vector<std::u16string> words;
  if (!argv) return words;
  for (int i = 0; i < argc; ++i) words.emplace_back(reinterpret_cast<const char16_t*>(argv[i]));
  LocalFree(argv);
  return words;
}

TEST(LauncherKitQuoting, EveryWordComesBackWholeFromCommandLineToArgvW) {
  std::vector<std::u16string> words;
  for (const auto& c : kQuoting) words.push_back(c.word);
  const std::u16string line = rudu::CommandLine<char16_t>(u"C:\\My Game\\RuduVodadur.exe", words);
  words.insert(words.begin(), u"C:\\My Game\\RuduVodadur.exe");
  EXPECT_EQ(Split(line), words) << Narrow(line);
}

#endif

// Where the kit takes a Windows launcher's root from its own path: a launcher
// at the root of a drive lies in "X:\\", never in the bare drive "X:", which
// names that drive's current directory; RuduVodadur.exe lies beside it.
TEST(LauncherKitRoot, ALauncherAtTheRootOfADriveHasThatRootAsItsRoot) {
  const struct {
    std::u16string launcher, root, updater;
  } cases[] = {
      {u"C:\\Games\\Zodi\\ZodiDizorOri.exe", u"C:\\Games\\Zodi", u"C:\\Games\\Zodi\\RuduVodadur.exe"},
      {u"X:\\ZodiDizorOri.exe", u"X:\\", u"X:\\RuduVodadur.exe"},
      {u"x:/ZodiDizorOri.exe", u"x:/", u"x:/RuduVodadur.exe"},
      {u"\\\\server\\share\\ZodiDizorOri.exe", u"\\\\server\\share", u"\\\\server\\share\\RuduVodadur.exe"},
  };
  for (const auto& c : cases) {
    const std::u16string root = rudu::WindowsDirectoryOf(c.launcher);
    EXPECT_EQ(root, c.root) << Narrow(c.launcher);
    EXPECT_EQ(rudu::WindowsPathIn(root, std::u16string(u"RuduVodadur.exe")), c.updater) << Narrow(c.launcher);
  }
}

// Roots a player may pick, each handed over with a trailing separator as an
// installer often records it.
const std::u16string kAwkwardNames[] = {u"My Game", u"Tom's Game", u"\u6e38\u620f \u00dcbung", u"plain"};

TEST(LauncherKitUpdaterLine, TheUpdaterAcceptsWhatTheKitBuilds) {
  for (const auto& name : kAwkwardNames) {
    test::TempDir dir;
    const std::u16string root = dir / name;
    test::MakeDir(root);
    test::WriteFile(root + u"\\ZodiDizorOri.exe", "MZ");
#ifdef _WIN32
    const std::u16string given_root = External(root) + u"\\";
#else
    const std::u16string given_root = External(root) + u"/";
#endif
    const std::vector<std::u16string> words =
        rudu::UpdaterWords<char16_t>(given_root, External(root + u"\\ZodiDizorOri.exe"), 4242, u"test",
                                     rudu::Domain::V2, rudu::LaunchMode::Bridge);
    std::vector<std::u16string> argv_words = {u"RuduVodadur.exe"};
#ifdef _WIN32
    // What CreateProcessW hands over is one line; the updater splits it.
    argv_words = Split(rudu::CommandLine<char16_t>(root + u"\\RuduVodadur.exe", words));
    ASSERT_EQ(argv_words.size(), words.size() + 1) << Narrow(name);
#else
    argv_words.insert(argv_words.end(), words.begin(), words.end());
#endif
    std::vector<const char16_t*> argv;
    for (const auto& w : argv_words) argv.push_back(w.c_str());
    UpdateArguments args;
    std::u16string error;
    ASSERT_TRUE(ParseUpdateArguments(static_cast<int>(argv.size()), argv.data(), args, error))
        << Narrow(name) << ": " << Narrow(error);
    EXPECT_EQ(args.root, root);
    EXPECT_EQ(args.launcher, root + u"\\ZodiDizorOri.exe");
    EXPECT_EQ(args.parent_pid, 4242u);
    EXPECT_EQ(args.channel, u"test");
    EXPECT_EQ(args.domain, UpdateDomain::V2);
    EXPECT_TRUE(args.bridge_mode);
  }
}

// The launcher's next start, from the line the updater itself builds.
// The kit's wait for an early refusal ends on the updater's word that it
// accepted its command line (Windows); without that word every start of the
// launcher would linger for the whole wait. The stand-in says the word and
// ends with exit 2 a second later, within the wait.
TEST(LauncherKitStart, AnUpdaterThatSaidItAcceptedItsLineIsAtWork) {
  rudu::UpdaterRequest request;
  ASSERT_TRUE(rudu::ThisLauncher(request));
#ifdef _WIN32
  request.updater = reinterpret_cast<const wchar_t*>(test::TestProgram(u"late_refusing_updater").c_str());
#else
  request.updater = Narrow(External(test::TestProgram(u"late_refusing_updater")));
#endif
  unsigned long why = 0;
#ifdef _WIN32
  EXPECT_TRUE(rudu::StartUpdater(request, &why)) << why;
#else
  // No such word between POSIX processes: the wait runs its course and sees
  // the exit.
  EXPECT_FALSE(rudu::StartUpdater(request, &why));
  EXPECT_EQ(why, rudu::kUpdaterRefused);
#endif
}

TEST(LauncherKitOutcome, ReadsEveryResultTheUpdaterWrites) {
  for (const auto& name : kAwkwardNames) {
    for (const bool succeeded : {true, false}) {
      for (const UpdateDomain domain : {UpdateDomain::Legacy, UpdateDomain::V2}) {
        UpdateArguments args;
        args.launcher = u"C:\\Games\\" + name + u"\\ZodiDizorOri.exe";
        args.channel = succeeded ? u"test" : u"stable";
        args.domain = domain;
#ifdef _WIN32
        const std::vector<std::u16string> words = Split(LauncherCommandLine(args, succeeded));
#else
        // POSIX passes the same words one by one.
        const std::vector<std::u16string> words = {args.launcher, u"--update-checked", u"--update-result",
                                                   succeeded ? u"success" : u"failed", u"--update-channel",
                                                   args.channel, u"--update-domain", UpdateDomainWord(domain)};
#endif
        ASSERT_EQ(words.size(), 8u) << Narrow(LauncherCommandLine(args, succeeded));
        EXPECT_EQ(words[0], args.launcher);
        std::vector<const char16_t*> argv;
        for (const auto& w : words) argv.push_back(w.c_str());
        const auto outcome = rudu::ReadUpdateOutcome<char16_t>(static_cast<int>(argv.size()), argv.data());
        EXPECT_TRUE(outcome.checked);
        EXPECT_EQ(outcome.result, succeeded ? rudu::UpdateResult::Success : rudu::UpdateResult::Failed);
        EXPECT_EQ(outcome.channel, args.channel);
        EXPECT_EQ(outcome.domain, UpdateDomainWord(domain));
      }
    }
  }
}

TEST(LauncherKitOutcome, OnlyTheWordSuccessMeansSuccess) {
  const struct {
    std::vector<std::u16string> words;
    rudu::UpdateResult result;
  } cases[] = {
      {{}, rudu::UpdateResult::NotChecked},
      {{u"--fullscreen", u"--update-result", u"success"}, rudu::UpdateResult::NotChecked},
      {{u"--update-checked"}, rudu::UpdateResult::Failed},
      {{u"--update-checked", u"--update-result"}, rudu::UpdateResult::Failed},
      {{u"--update-checked", u"--update-result", u"Success"}, rudu::UpdateResult::Failed},
      {{u"--update-checked", u"--update-result", u"maybe"}, rudu::UpdateResult::Failed},
      {{u"--windowed", u"--update-checked", u"--update-result", u"success", u"--lang", u"zh"},
       rudu::UpdateResult::Success},
  };
  for (const auto& c : cases) {
    std::vector<const char16_t*> argv = {u"ZodiDizorOri.exe"};
    for (const auto& w : c.words) argv.push_back(w.c_str());
    EXPECT_EQ(rudu::ReadUpdateOutcome<char16_t>(static_cast<int>(argv.size()), argv.data()).result, c.result)
        << c.words.size();
  }
}

}  // namespace
