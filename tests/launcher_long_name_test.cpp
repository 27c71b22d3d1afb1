// The launcher named on the command line by its 8.3 alias (ZODIDI~1.EXE):
// a move over the alias would give the new file the alias as its name on
// NTFS, and the game's shortcuts to ZodiDizorOri.exe would break. Every
// target and every restore uses the long name.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "test_support.h"
#include "transaction_fixture.h"
#include "update_apply.h"
#include "update_paths.h"
#include "update_recovery.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

using test::Narrow;

// The file's 8.3 alias as the volume gives it; `path` itself where there is
// none (POSIX has no aliases; a volume may make none).
std::u16string ShortName(const std::u16string& path) {
#ifdef _WIN32
  wchar_t buffer[MAX_PATH];
  const DWORD n = GetShortPathNameW(reinterpret_cast<const wchar_t*>(path.c_str()), buffer, MAX_PATH);
  if (n > 0 && n < MAX_PATH) return std::u16string(reinterpret_cast<const char16_t*>(buffer), n);
#endif
  return path;
}

std::u16string LastName(const std::u16string& path) { return path.substr(path.find_last_of(u"\\/") + 1); }

std::vector<std::u16string> Names(const std::u16string& directory) {
  std::vector<platform::DirectoryEntry> entries;
  uint32_t error = 0;
  EXPECT_TRUE(platform::ListDirectory(directory, entries, error));
  std::vector<std::u16string> names;
  for (const auto& e : entries)
    if (!(e.attributes & platform::kAttrDirectory)) names.push_back(e.name);
  return names;
}

// The alias on the command line: the arguments, every path and an update
// and its rollback keep the long name, and no file of the root takes the
// alias's name.
TEST(LauncherLongName, AnAliasOnTheCommandLineKeepsTheLongName) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "rolled back" : "installed");
    test::TempDir tmp;
    const std::u16string root = tmp / u"game";
    test::MakeDir(root);
    const test::ReleaseFixture f = test::LegacyFixture();
    test::InstallOldRelease(f, test::ArgsFor(root, f.domain));
    const std::u16string launcher = root + u"\\ZodiDizorOri.exe";
    const std::u16string alias = root + u"\\" + LastName(ShortName(launcher));
#ifdef _WIN32
    if (LastName(alias) == u"ZodiDizorOri.exe") GTEST_SKIP() << "the volume makes no 8.3 aliases";
#endif
    // As the launcher passes them, in the system's own spelling.
    const std::u16string root_argument = test::External(root), alias_argument = test::External(alias);
    const char16_t* argv[] = {u"RuduVodadur.exe", u"--root",       root_argument.c_str(), u"--launcher",
                              alias_argument.c_str(), u"--parent-pid", u"1"};
    UpdateArguments args;
    std::u16string error;
    ASSERT_TRUE(ParseUpdateArguments(7, argv, args, error)) << Narrow(error);
    EXPECT_EQ(args.launcher, launcher) << Narrow(alias);
    const UpdatePaths paths(args);
    EXPECT_EQ(paths.Target(u"ZodiDizorOri.exe"), launcher);

    const test::TreeSnapshot before = test::SnapshotTree(root);
    test::PreStageNewRelease(f, args);
    {
      test::SeamRecorder recorder;
      // The last item, the launcher, fails its replace: the rollback
      // restores it.
      if (fail)
        recorder.FailWhen([&](size_t, const test::SeamRecord& r) {
          return r.call == test::SeamCall::Move && r.second == launcher;
        });
      const std::vector<uint8_t> envelope(f.new_envelope.begin(), f.new_envelope.end());
      EXPECT_EQ(ApplyVerifiedUpdate(paths, f.new_manifest, envelope, error), !fail) << Narrow(error);
      for (const auto& r : alias == launcher ? std::vector<test::SeamRecord>() : recorder.records())
        EXPECT_TRUE(r.path != alias && r.second != alias) << test::DescribeSeamRecord(r);
    }
    std::vector<std::u16string> names = Names(root);
    EXPECT_NE(std::find(names.begin(), names.end(), u"ZodiDizorOri.exe"), names.end());
    if (alias != launcher) {
      EXPECT_EQ(std::find(names.begin(), names.end(), LastName(alias)), names.end());
    }
    test::Installed which = test::Installed::Mixed;
    EXPECT_EQ(test::CheckSettled(f, args, before, which), "");
    EXPECT_EQ(which, fail ? test::Installed::Old : test::Installed::New);
  }
}

}  // namespace
