// The real updater started with a command line it refuses, by a caller that
// passes it pipes (under Wine: a windowed program with inherited handles):
// exit 2, one line on standard error that says why, nothing on standard
// output, nothing written anywhere in the game root, no log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "test_support.h"
#include "updater_main.h"
#include "updater_run.h"

#ifndef _WIN32
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

using test::External;
using test::Narrow;

#ifdef _WIN32
const std::string kLineEnd = "\r\n";
#else
const std::string kLineEnd = "\n";
#endif

// Names below `dir`, directories with a trailing `\`.
std::vector<std::u16string> Listing(const std::u16string& dir, const std::u16string& relative = u"") {
  std::vector<std::u16string> names;
  std::vector<platform::DirectoryEntry> entries;
  uint32_t error = 0;
  if (!platform::ListDirectory(dir, entries, error)) return names;
  for (const auto& e : entries) {
    const std::u16string rel = relative + e.name;
    if (e.attributes & platform::kAttrDirectory) {
      names.push_back(rel + u"\\");
      for (const auto& inner : Listing(dir + u"\\" + e.name, rel + u"\\")) names.push_back(inner);
    } else {
      names.push_back(rel);
    }
  }
  return names;
}

TEST(BadCommandLine, ExitsWith2AndSaysWhyOnStandardErrorAndWritesNothing) {
  test::TempDir work;
  const std::u16string root = work / u"Tom's Game";
  test::MakeDir(root);
  test::WriteFile(root + u"\\ZodiDizorOri.exe", "MZ");
  const std::u16string r = External(root), launcher = External(root + u"\\ZodiDizorOri.exe");
  const std::vector<std::u16string> valid = {u"--root", r, u"--launcher", launcher, u"--parent-pid", u"42"};
  const auto with = [&](std::vector<std::u16string> extra) {
    std::vector<std::u16string> words = valid;
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
  };
  // The paths the updater names are its full paths, in its internal spelling.
  const std::string in = Narrow(root);
  // A drive's root ("C:\\", POSIX "/") passes the placement: the launcher
  // named there is missing, so nothing is written at that root either.
  const std::u16string drive = root.substr(0, platform::kRootLength);
  const struct {
    std::vector<std::u16string> words;
    std::string line;  // after "RuduVodadur: bad command line: "; a case ending in "..." is a prefix
  } cases[] = {
      {{}, "Updater command line is incomplete. (--root is missing)"},
      {{u"--root", r, u"--parent-pid", u"42"}, "Updater command line is incomplete. (--launcher is missing)"},
      {{u"--root", r, u"--launcher", launcher, u"--parent-pid", u"x"},
       "Updater command line is incomplete. (--parent-pid is missing or 0)"},
      {with({u"--channel", u"beta"}),
       "Updater command line is incomplete. (--channel \"beta\" is neither stable nor test)"},
      {with({u"--channel"}), "Updater command line is invalid. (\"--channel\" has no value)"},
      {with({u"--Root", r}), "Updater command line is invalid. (\"--Root\" is not an option)"},
      {with({u"/root", r}), "Updater command line is invalid. (\"/root\" is not an option)"},
      // Each occurrence is checked, and the later one wins over the earlier.
      {with({u"--domain", u"v2", u"--domain", u"V2"}),
       "Updater domain is invalid. (--domain \"V2\" is neither legacy nor v2)"},
      {with({u"--launch-mode", u"Bridge"}),
       "Updater launch mode is invalid. (--launch-mode \"Bridge\" is neither latest nor bridge)"},
      {with({u"--root", External(root + u"\\gone")}),
       "Updater launcher must be an EXE directly inside the game root. (--launcher \"" + in +
           "\\ZodiDizorOri.exe\" is no .exe directly inside \"" + in + "\\gone\")"},
      {with({u"--launcher", External(root + u"\\RuduVodadur.exe")}),
       "Updater launcher must be an EXE directly inside the game root. (--launcher \"" + in +
           "\\RuduVodadur.exe\" is the updater itself)"},
      {with({u"--launcher", External(root + u"\\Missing.exe")}),
       "Updater root or launcher uses a forbidden file type. (--launcher \"" + in + "\\Missing.exe\": error 2 ..."},
      {{u"--root", External(drive), u"--launcher", External(drive + u"RuduAbsentLauncher.exe"), u"--parent-pid",
        u"42"},
       "Updater root or launcher uses a forbidden file type. (--launcher \"" + Narrow(drive) +
           "RuduAbsentLauncher.exe\": error 2 ..."},
      {with({u"--launcher", External(root + u"\\Rc.exe")}),
       "Updater root or launcher uses a forbidden file type. (--launcher \"" + in + "\\Rc.exe\" is no plain file)"},
  };
  test::MakeDir(root + u"\\Rc.exe");
  const std::vector<std::u16string> before = Listing(root);
  for (const auto& c : cases) {
    std::string out, err;
    EXPECT_EQ(test::RunProcess(test::UpdaterProgram(), c.words, &out, &err), kExitBadCommandLine) << c.line;
    EXPECT_EQ(out, "");
    const std::string expected = "RuduVodadur: bad command line: " + c.line;
    if (c.line.size() > 3 && c.line.compare(c.line.size() - 3, 3, "...") == 0) {
      const std::string prefix = expected.substr(0, expected.size() - 3);
      EXPECT_EQ(err.substr(0, prefix.size()), prefix);
      EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
    } else {
      EXPECT_EQ(err, expected + kLineEnd);
    }
    EXPECT_EQ(Listing(root), before) << c.line;
    EXPECT_FALSE(test::Exists(work / u"_update")) << c.line;
  }
}

#ifndef _WIN32
// POSIX hands the words over as bytes; one that is no UTF-8 names nothing.
TEST(BadCommandLine, AWordThatIsNoUtf8IsNamedByItsPlace) {
  test::TempDir work;
  std::string program = Narrow(External(test::UpdaterProgram()));
  std::string option = "--root", value = "/tmp/\xff";
  char* argv[] = {&program[0], &option[0], &value[0], nullptr};
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
  posix_spawn_file_actions_addchdir_np(&actions, Narrow(External(work.path())).c_str());
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_ends[1]);
  std::string err;
  char buf[512];
  for (ssize_t n; (n = read(pipe_ends[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
  close(pipe_ends[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kExitBadCommandLine);
  EXPECT_EQ(err, "RuduVodadur: bad command line: Updater command line is invalid. (word 2 is not valid UTF-8)\n");
  EXPECT_EQ(Listing(work.path()), std::vector<std::u16string>());
}
#endif

}  // namespace
