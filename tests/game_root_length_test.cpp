// The longest game root that every release fits, as docs/integration.md
// states it: legacy 222 units less the release id's length, V2 133 less it.
// The longest path a release needs is the backup copy of its longest file,
// <root>\_update[\v2]\backup\<release id>\<file>.tmp, made for a read-only
// file and on a volume without hard links. At that root length an update
// installs with copied backups; one unit more, it is refused before anything
// is installed, with the path, its length and the limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "test_support.h"
#include "transaction_fixture.h"
#include "update_apply.h"
#include "update_paths.h"

namespace {

using test::Installed;
using test::Narrow;

// What docs/integration.md gives a studio: the longest root, by domain and
// release id.
size_t LongestRoot(UpdateDomain domain, const std::string& release_id) {
  return (domain == UpdateDomain::V2 ? 133 : 222) - release_id.size();
}

// The V2 release with its longest file (a FileClient bundle's TlsBackend)
// already installed in an older build, so that it is replaced and backed up.
test::ReleaseFixture V2WithItsLongestFileReplaced() {
  test::ReleaseFixture f = test::V2Fixture();
  for (const auto& file : f.new_files)
    if (file.path.size() > 100) f.old_files.push_back({file.path, "an older build of " + file.content});
  return f;
}

TEST(GameRootLength, TheStatedLongestRootFitsEveryPathAndOneUnitMoreIsNamed) {
  const struct {
    const char* what;
    test::ReleaseFixture fixture;
  } cases[] = {{"legacy", test::LegacyFixture()}, {"v2", V2WithItsLongestFileReplaced()}};
  for (const auto& c : cases) {
    for (const size_t extra : {0, 1}) {
      const test::ReleaseFixture& f = c.fixture;
      const size_t length = LongestRoot(f.domain, f.new_release_id) + extra;
      SCOPED_TRACE(std::string(c.what) + ", a root of " + std::to_string(length) + " units");
      test::TempDir tmp;
      ASSERT_LT(tmp.path().size() + 2, length);
      const std::u16string root = tmp.path() + u"\\" + std::u16string(length - tmp.path().size() - 1, u'g');
      ASSERT_EQ(root.size(), length);
      test::MakeDir(root);
      const UpdateArguments args = test::ArgsFor(root, f.domain);
      test::InstallOldRelease(f, args);
      test::PreStageNewRelease(f, args);
      const test::TreeSnapshot before = test::SnapshotTree(root);

      test::SeamRecorder recorder;
      recorder.RefuseWhen(test::NoHardLinksRefusal);  // every backup a copy under its .tmp name
      std::u16string error;
      const std::vector<uint8_t> envelope(f.new_envelope.begin(), f.new_envelope.end());
      const bool installed = ApplyVerifiedUpdate(args, f.new_manifest, envelope, error);
      Installed which = Installed::Mixed;
      EXPECT_EQ(test::CheckSettled(f, args, before, which), "");
      if (extra == 0) {
        EXPECT_TRUE(installed) << Narrow(error);
        EXPECT_EQ(which, Installed::New);
        continue;
      }
      EXPECT_FALSE(installed);
      EXPECT_EQ(which, Installed::Old);
      // The longest file's backup copy, one unit over the limit.
      const UpdatePaths paths(args);
      std::u16string longest;
      for (const auto& file : f.old_files)
        if (file.path.size() > longest.size()) longest = file.path;
      const std::u16string named = UpdatePaths::Tmp(paths.BackupPath(f.new_release_id, longest));
      EXPECT_EQ(named.size(), platform::kMaxPath);
      EXPECT_EQ(error, u"Update target path is too long. (260 units, at most 259: " + named + u")");
    }
  }
}

}  // namespace
