// A failure's message names the call that failed: its system error and the
// path that call was given, which is the file support has to look at.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "test_support.h"
#include "transaction_fixture.h"
#include "update_apply.h"
#include "update_files.h"
#include "update_recovery.h"

namespace {

using test::Narrow;

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A commit step of Rc\PICINFO.BIN fails: the message names that step's file
// (the backup being linked or copied, the staged file taking the old
// permissions, the installed file being replaced), and the rollback leaves
// the old release.
TEST(CommitItem, NamesThePathOfTheCallThatFailed) {
  const std::u16string backup = u"_update\\backup\\2026.05.01\\Rc\\PICINFO.BIN";
  const std::u16string staged = u"_update\\staging\\2026.05.01\\Rc\\PICINFO.BIN";
  const std::u16string target = u"Rc\\PICINFO.BIN";
  struct Case {
    const char* name;
    bool read_only;  // the installed file carries the read-only attribute
    test::SeamCall call;
    std::u16string path;   // the failing call's first path, relative to the root
    std::u16string named;  // the path the message must name
    const char16_t* sentence;
  } cases[] = {
      {"the backup link's flush", false, test::SeamCall::FlushDirectory, u"_update\\backup\\2026.05.01\\Rc",
       u"_update\\backup\\2026.05.01\\Rc", u"Cannot move current file to update backup."},
      {"the backup copy's create", true, test::SeamCall::Create, backup + u".tmp", backup + u".tmp",
       u"Cannot move current file to update backup."},
      {"the backup copy's move", true, test::SeamCall::Move, backup + u".tmp", backup,
       u"Cannot move current file to update backup."},
      {"the old permissions", false, test::SeamCall::CopyPermissions, staged, staged,
       u"Cannot commit staged update file."},
      {"the replace", false, test::SeamCall::Move, staged, target, u"Cannot commit staged update file."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const std::u16string root = tmp / u"game";
    test::MakeDir(root);
    const test::ReleaseFixture f = test::LegacyFixture();
    const UpdateArguments args = test::ArgsFor(root, f.domain);
    test::InstallOldRelease(f, args);
    test::PreStageNewRelease(f, args);
    if (c.read_only) {
      uint32_t error = 0;
      ASSERT_TRUE(platform::SetReadOnly(root + u"\\" + target, true, error));
    }
    const test::TreeSnapshot before = test::SnapshotTree(root);
    std::u16string error;
    {
      test::SeamRecorder recorder;
      recorder.FailWith(platform::kErrorSharingViolation);
      bool failed = false;
      recorder.FailWhen([&](size_t, const test::SeamRecord& r) {
        if (failed || r.call != c.call || r.path != root + u"\\" + c.path) return false;
        return failed = true;
      });
      EXPECT_FALSE(ApplyVerifiedUpdate(args, f.new_manifest, Bytes(f.new_envelope), error));
      EXPECT_TRUE(failed);
    }
    std::vector<std::u16string> paths;
    EXPECT_EQ(test::WithoutSystemErrors(error, &paths), c.sentence) << Narrow(error);
    ASSERT_FALSE(paths.empty()) << Narrow(error);
    EXPECT_EQ(paths.front(), c.named) << Narrow(error);
    EXPECT_NE(error.find(u"(error 32 "), std::u16string::npos) << Narrow(error);
    test::Installed which = test::Installed::Mixed;
    EXPECT_EQ(test::CheckSettled(f, args, before, which), "");
    EXPECT_EQ(which, test::Installed::Old);
  }
}

}  // namespace
