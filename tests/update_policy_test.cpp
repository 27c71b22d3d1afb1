/*
 * Exercises the update policy against real temporary trees and fixed inputs. QueryUpdatePathState
 * sorts paths into files, directories, missing and forbidden entries. ValidateUpdateTargetPath
 * confines a target strictly below a plain base directory, within the platform's length and case
 * rules. The state directory and envelope URL helpers, the per-domain IsAllowedUpdatePath list and
 * the IsCompleteV2Manifest check are each driven by case tables. Links, file links and devices are
 * made through test helpers, and the device and file-link checks run only where the platform lets
 * them be created.
 */
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "rudu_build_config.h"
#include "test_support.h"
#include "update_manifest.h"
#include "update_paths.h"
#include "update_policy.h"

namespace {

// Expected errors are compared word for word with what the policy functions write, so changing a
// message there breaks these tests.
const std::u16string kEscapes = u"Update target escapes the game root.";
const std::u16string kForbiddenType = u"Update target uses a forbidden file type.";
const std::u16string kParent = u"Update target parent is not a directory.";
const std::u16string kMissing = u"Required update target is missing.";
const std::u16string kRootType = u"Update root uses a forbidden file type.";
const std::u16string kResolution = u"Update target path resolution failed.";

// Fails the current test when the query reports an error; the state then stays at its Missing
// start value, since a failed query does not write it.
UpdatePathState StateOf(const std::u16string& path) {
  UpdatePathState state = UpdatePathState::Missing;
  uint32_t attributes = 0;
  std::u16string error;
  EXPECT_TRUE(QueryUpdatePathState(path, state, attributes, error)) << test::Narrow(error);
  return state;
}

TEST(QueryUpdatePathState, ClassifiesFilesDirectoriesLinksAndMissingPaths) {
  test::TempDir dir;
  test::WriteFile(dir / u"file", "x");
  test::MakeDir(dir / u"sub");
  EXPECT_EQ(StateOf(dir / u"file"), UpdatePathState::RegularFile);
  EXPECT_EQ(StateOf(dir / u"sub"), UpdatePathState::Directory);
  EXPECT_EQ(StateOf(dir / u"none"), UpdatePathState::Missing);
  // A name below a component that does not exist is still Missing, not an error.
  EXPECT_EQ(StateOf(dir / u"none\\deeper"), UpdatePathState::Missing);

  // Starts at Directory so that Missing can only come from the call writing it.
  UpdatePathState state = UpdatePathState::Directory;
  uint32_t attributes = 0;
  std::u16string error;
  ASSERT_TRUE(QueryUpdatePathState(dir / u"none", state, attributes, error));
  EXPECT_EQ(attributes, platform::kInvalidAttributes);  // the raw value is stored in every case

  std::string why;
  ASSERT_TRUE(test::MakeDirectoryLink(dir / u"link", dir / u"sub", why)) << why;
  EXPECT_EQ(StateOf(dir / u"link"), UpdatePathState::Forbidden);  // a link to a directory is not a directory
  // Creating a device may be refused on some hosts, so the check runs only when it succeeds.
  if (test::MakeDevice(dir / u"device", why)) {
    EXPECT_EQ(StateOf(dir / u"device"), UpdatePathState::Forbidden);
  }
}

TEST(QueryUpdatePathState, AnUnreadableStateIsAnErrorAndLeavesTheStateAlone) {
  test::TempDir dir;
  // Preset to Directory so that any write by the failing call would show in the last check.
  UpdatePathState state = UpdatePathState::Directory;
  uint32_t attributes = 0;
  std::u16string error;
#ifdef _WIN32
  const std::u16string unreadable = dir / u"wild?card";  // not a name Windows can look up
#else
  const std::u16string unreadable = dir / std::u16string(300, u'n');  // longer than any name may be
#endif
  EXPECT_FALSE(QueryUpdatePathState(unreadable, state, attributes, error));
  EXPECT_EQ(error, u"Cannot inspect update path state.");
  EXPECT_EQ(state, UpdatePathState::Directory);
}

// Legacy state lives in "_update" below the root and V2 state in "_update\\v2" below it.
TEST(StateLocations, AreFixedBelowTheRoot) {
  UpdateArguments args;
  args.root = u"C:\\Game";
  EXPECT_EQ(GetUpdateStateDirectory(args), u"C:\\Game\\_update");
  args.domain = UpdateDomain::V2;
  EXPECT_EQ(GetUpdateStateDirectory(args), u"C:\\Game\\_update\\v2");
  EXPECT_EQ(GetInstalledV2EnvelopePath(u"C:\\Game"), u"C:\\Game\\_update\\v2\\current.signed.json");
  // A game at a drive's root.
  args.root = u"X:\\";
  // A root that already ends in a separator is not given a second one: "X:\\" plus "_update\\v2".
  EXPECT_EQ(GetUpdateStateDirectory(args), u"X:\\_update\\v2");
  args.domain = UpdateDomain::Legacy;
  EXPECT_EQ(GetUpdateStateDirectory(args), u"X:\\_update");
}

// Builds game with Rc\KMQ.dll and a plain file, plus a sibling gameX whose name starts with
// "game", so a bare string-prefix test on the base would wrongly accept gameX.
class ValidateTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    test::MakeDir(dir / u"game");
    test::MakeDir(dir / u"game\\Rc");
    test::WriteFile(dir / u"game\\Rc\\KMQ.dll", "x");
    test::WriteFile(dir / u"game\\plain", "x");
    test::MakeDir(dir / u"gameX");
    test::WriteFile(dir / u"gameX\\file", "x");
  }
  // Returns "" on success, after checking that success leaves the error untouched, and otherwise
  // returns the error text.
  std::u16string Check(const std::u16string& base, const std::u16string& target, bool allow_missing) {
    std::u16string error = u"untouched";
    const bool ok = ValidateUpdateTargetPath(base, target, allow_missing, error);
    if (ok) {
      EXPECT_EQ(error, u"untouched");
      return u"";
    }
    return error;
  }
  std::u16string base() const { return dir / u"game"; }
  test::TempDir dir;
};

TEST_F(ValidateTarget, AcceptsFilesStrictlyBelowTheBase) {
  EXPECT_EQ(Check(base(), base() + u"\\Rc\\KMQ.dll", false), u"");
  EXPECT_EQ(Check(base() + u"\\", base() + u"\\Rc\\KMQ.dll", false), u"");  // trailing separator on the base
  EXPECT_EQ(Check(base(), base() + u"\\Rc\\new.dll", true), u"");
  EXPECT_EQ(Check(base(), base() + u"\\new\\deeper\\file", true), u"");  // missing levels on the way
  // The same missing levels are refused once allow_missing is false.
  EXPECT_EQ(Check(base(), base() + u"\\new\\deeper\\file", false), kMissing);
  // ".." is resolved by name, so Rc\..\plain ends up at base\plain, which is inside.
  EXPECT_EQ(Check(base(), base() + u"\\Rc\\..\\plain", false), u"");  // lexically inside
}

TEST_F(ValidateTarget, RefusesEscapes) {
  // The base itself is not strictly below the base, with or without a trailing separator.
  EXPECT_EQ(Check(base(), base(), true), kEscapes);
  EXPECT_EQ(Check(base(), base() + u"\\", true), kEscapes);
  EXPECT_EQ(Check(base(), dir / u"gameX\\file", false), kEscapes);  // sibling sharing the name's start
  EXPECT_EQ(Check(base(), base() + u"\\..\\gameX\\file", false), kEscapes);
  EXPECT_EQ(Check(base(), dir / u"elsewhere", true), kEscapes);
}

TEST_F(ValidateTarget, ComparesTheBaseByThePlatformsCaseRule) {
  std::u16string upper = base();
  for (auto& c : upper)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  // On a case-insensitive platform the uppercased base still matches, and elsewhere it counts as
  // another directory.
  EXPECT_EQ(Check(base(), upper + u"\\Rc\\KMQ.dll", false), platform::kPathsIgnoreCase ? u"" : kEscapes);
}

TEST_F(ValidateTarget, RefusesForbiddenTypesOnTheWay) {
  // An existing directory cannot be a target, even when it is named with a trailing separator.
  EXPECT_EQ(Check(base(), base() + u"\\Rc", false), kForbiddenType);  // a directory as target
  EXPECT_EQ(Check(base(), base() + u"\\Rc\\", false), kForbiddenType);
  // A regular file in the parent's place gives kParent, even though missing targets are allowed.
  EXPECT_EQ(Check(base(), base() + u"\\plain\\below", true), kParent);

  std::string why;
  test::MakeDir(base() + u"\\inner");
  test::WriteFile(base() + u"\\inner\\f", "x");
  // A link anywhere between base and target, even one pointing inside the base.
  ASSERT_TRUE(test::MakeDirectoryLink(base() + u"\\linked", base() + u"\\inner", why)) << why;
  // A directory link on the way is refused even when it points back inside the base.
  EXPECT_EQ(Check(base(), base() + u"\\linked\\f", false), kForbiddenType);
  // The link is refused even though the rest of the path does not exist.
  EXPECT_EQ(Check(base(), base() + u"\\linked\\missing\\f", true), kForbiddenType);
  if (test::MakeFileLink(base() + u"\\flink", base() + u"\\plain", why)) {
    EXPECT_EQ(Check(base(), base() + u"\\flink", false), kForbiddenType);
  }
  if (test::MakeDevice(base() + u"\\fifo", why)) {
    EXPECT_EQ(Check(base(), base() + u"\\fifo", false), kForbiddenType);
  }
}

TEST_F(ValidateTarget, RefusesABaseThatIsNotAPlainDirectory) {
  // The base must exist as a directory: missing, a regular file or a link all give kRootType.
  EXPECT_EQ(Check(dir / u"absent", dir / u"absent\\f", true), kRootType);
  EXPECT_EQ(Check(base() + u"\\plain", base() + u"\\plain\\f", true), kRootType);
  std::string why;
  ASSERT_TRUE(test::MakeDirectoryLink(dir / u"rootlink", base(), why)) << why;
  EXPECT_EQ(Check(dir / u"rootlink", dir / u"rootlink\\Rc\\KMQ.dll", false), kRootType);
}

TEST_F(ValidateTarget, RefusesPathsThatCannotBeResolved) {
  // An empty base or an empty target fails resolution, even with allow_missing.
  EXPECT_EQ(Check(u"", base() + u"\\plain", true), kResolution);
  EXPECT_EQ(Check(base(), u"", true), kResolution);
}

// A path of 260 units or more is named with its length and the limit: the
// game's folder is too long for it, which support must tell from a link.
TEST_F(ValidateTarget, NamesAPathTooLongWithItsLengthAndTheLimit) {
  // Builds a path of exactly `units` code units: base, one separator, then filler. With a 20-unit
  // base and 260 units, that is 20 + 1 + 239 'a's.
  const auto of_length = [&](size_t units) { return base() + u"\\" + std::u16string(units - base().size() - 1, u'a'); };
  // One unit under platform::kMaxPath is still accepted.
  EXPECT_EQ(Check(base(), of_length(platform::kMaxPath - 1), true), u"");
  const struct {
    std::u16string base, target, named;
  } cases[] = {
      {base(), of_length(platform::kMaxPath), of_length(platform::kMaxPath)},
      {base(), of_length(platform::kMaxPath + 40), of_length(platform::kMaxPath + 40)},
      {of_length(platform::kMaxPath), base() + u"\\plain", of_length(platform::kMaxPath)},
  };
  // The message names the length and the path that is too long; in the third case that is the
  // base, not the target.
  for (const auto& c : cases) {
    const std::u16string length = test::Widen(std::to_string(c.named.size()));
    EXPECT_EQ(Check(c.base, c.target, true),
              u"Update target path is too long. (" + length + u" units, at most 259: " + c.named + u")");
  }
}

// At a drive's root (on POSIX "/") the base keeps its separator, and what lies
// below it is below the base: "C:\\_update", never "C:\\\\_update".
TEST_F(ValidateTarget, TakesTheRootOfADriveAsBase) {
  // The base's root prefix, of platform::kRootLength units.
  const std::u16string drive = base().substr(0, platform::kRootLength);
  EXPECT_EQ(Check(drive, base() + u"\\Rc\\KMQ.dll", false), u"");
  // With allow_missing, a missing directory directly under the root is still accepted.
  EXPECT_EQ(Check(drive, drive + u"rudu-absent-below-the-root\\f", true), u"");
  EXPECT_EQ(Check(drive, drive, true), kEscapes);
  // A directory target is refused at the root just as below any other base.
  EXPECT_EQ(Check(drive, base() + u"\\Rc", false), kForbiddenType);
}

TEST(Endpoints, NameTheFixedTreeOnTheBuildsHost) {
  // The origin comes from the build configuration, so these expectations follow the build's host
  // and port.
  const std::u16string origin = RUDU_UPDATE_ORIGIN;
  // The test build's host and port (47443 in the presets; a build tree of
  // its own may take another port).
  EXPECT_EQ(origin, u"https://localhost:" + test::Widen(std::to_string(build_config::kUpdatePort)));
  EXPECT_EQ(std::u16string(GetUpdateUrlPrefix(UpdateDomain::Legacy)), origin + u"/RuduVodadu/");
  EXPECT_EQ(std::u16string(GetUpdateUrlPrefix(UpdateDomain::V2)), origin + u"/RuduVodadu/v2/");
  const struct {
    UpdateDomain domain;
    std::u16string channel, path;
  } cases[] = {
      {UpdateDomain::V2, u"test", u"/RuduVodadu/v2/channels/test.signed.json"},
      {UpdateDomain::V2, u"stable", u"/RuduVodadu/v2/channels/stable.signed.json"},
      {UpdateDomain::V2, u"Test", u"/RuduVodadu/v2/channels/stable.signed.json"},
      {UpdateDomain::V2, u"", u"/RuduVodadu/v2/channels/stable.signed.json"},
      {UpdateDomain::Legacy, u"test", u"/RuduVodadu/channels/test.signed.json"},
      {UpdateDomain::Legacy, u"stable", u"/RuduVodadu/channels/stable.signed.json"},
      {static_cast<UpdateDomain>(0), u"test", u"/RuduVodadu/channels/test.signed.json"},
      {static_cast<UpdateDomain>(3), u"stable", u"/RuduVodadu/channels/stable.signed.json"},
  };
  for (const auto& c : cases) {
    const std::u16string url = GetEnvelopeUrl(c.domain, c.channel);
    EXPECT_EQ(url, origin + c.path);
    // Every envelope lies under its domain's prefix, and the V2 tree inside the legacy one.
    EXPECT_EQ(url.compare(0, std::u16string(GetUpdateUrlPrefix(c.domain)).size(), GetUpdateUrlPrefix(c.domain)), 0);
    // The 12 units after the origin are "/RuduVodadu/": two slashes around ten letters, the legacy
    // prefix that the V2 tree also starts with.
    EXPECT_EQ(url.compare(0, origin.size() + 12, GetUpdateUrlPrefix(UpdateDomain::Legacy)), 0);
  }
  // The prefix for an unknown domain value is the legacy one.
  EXPECT_EQ(std::u16string(GetUpdateUrlPrefix(static_cast<UpdateDomain>(0))), origin + u"/RuduVodadu/");
}

// A bundle directory is named by three lowercase hex groups of 16 joined by '-'; the other bundle
// differs only in its first group.
const std::u16string kBundle = u"_zada_doda_zavedo\\bin\\0123456789abcdef-0123456789abcdef-0123456789abcdef";
const std::u16string kOtherBundle = u"_zada_doda_zavedo\\bin\\fedcba9876543210-0123456789abcdef-0123456789abcdef";

// Legacy paths match without regard to case and refuse empty, "." or ".." segments, doubled,
// leading or forward separators, drive and stream colons, and V2-only files. V2 paths match case
// exactly and accept bundle members only directly inside a well-formed bundle directory.
TEST(IsAllowedUpdatePath, AppliesTheRulesOfEachDomain) {
  const UpdateDomain L = UpdateDomain::Legacy, V = UpdateDomain::V2;
  const struct {
    UpdateDomain domain;
    std::u16string path;
    bool allowed;
  } cases[] = {
      {L, u"ZodiDizorOri.exe", true},
      {L, u"zodidizorori.exe", true},
      {L, u"rc\\picinfo.bin", true},
      {L, u"Rc\\ZONINFO.BIN", true},
      {L, u"Rc\\ZONINFO.BIN\\", false},   // empty last segment
      {L, u".\\ZodiDizorOri.exe", false}, // "." segment
      {L, u"Rc\\\\PICINFO.BIN", false},   // doubled separator
      {L, u"\\ZodiDizorOri.exe", false},
      {L, u"/ZodiDizorOri.exe", false},
      {L, u"Rc/PICINFO.BIN", false},
      {L, u"C:ZodiDizorOri.exe", false},
      {L, u"ZodiDizorOri.exe:stream", false},
      {L, u"Rc\\..\\ZodiDizorOri.exe", false},
      {L, u"Rc\\pakd2.dat", false},
      {L, kBundle + u"\\ZadaDodaZavedo.exe", false},
      {L, u"", false},
      {V, u"ZodiDizorOri.exe", true},
      {V, u"zodidizorori.exe", false},
      {V, u"Rc\\pakd2.dat", true},
      {V, u"rc\\pakd2.dat", false},
      {V, u"Rc\\gfxdw.dll", true},
      {V, u"Rc\\PICINFO.BIN", false},
      {V, u"Rc\\ZONINFO.BIN", false},
      {V, kBundle + u"\\ZadaDodaZavedo.exe", true},
      {V, kBundle + u"\\ZadaDodaZavedo.Hook.dll", true},
      {V, kBundle + u"\\ZadaDodaZavedo.TlsBackend.dll", true},
      {V, kBundle + u"\\zadadodazavedo.exe", false},
      {V, kBundle + u"\\ZadaDodaZavedo.exe.bak", false},
      {V, kBundle + u"\\sub\\ZadaDodaZavedo.exe", false},
      {V, u"_zada_doda_zavedo\\bin\\0123456789ABCDEF-0123456789abcdef-0123456789abcdef\\ZadaDodaZavedo.exe", false},
      {V, u"_zada_doda_zavedo\\bin\\0123456789abcdef_0123456789abcdef-0123456789abcdef\\ZadaDodaZavedo.exe", false},
      {V, u"_zada_doda_zavedo\\bin\\0123456789abcde-0123456789abcdef-0123456789abcdef0\\ZadaDodaZavedo.exe", false},
      {V, u"_Zada_doda_zavedo\\bin\\0123456789abcdef-0123456789abcdef-0123456789abcdef\\ZadaDodaZavedo.exe", false},
      {static_cast<UpdateDomain>(3), u"ZodiDizorOri.exe", false},
  };
  // The path and the numeric domain are printed so that a failing row can be found.
  for (const auto& c : cases)
    EXPECT_EQ(IsAllowedUpdatePath(c.domain, c.path), c.allowed)
        << test::Narrow(c.path) << " domain " << static_cast<int>(c.domain);
}

// Only each entry's path is set; every other entry field keeps its default.
UpdateManifest V2Manifest(const std::vector<std::u16string>& paths) {
  UpdateManifest m;
  m.domain = UpdateDomain::V2;
  for (const auto& p : paths) {
    UpdateFileEntry e;
    e.path = p;
    m.files.push_back(e);
  }
  return m;
}

// Nine paths: six fixed runtime files, then the three members of one bundle, with the last at
// index 8.
std::vector<std::u16string> CompleteV2Paths() {
  return {u"ZodiDizorOri.exe", u"Rc\\pakd2.dat", u"Rc\\pakd3.dat", u"Rc\\pakd4.dat", u"Rc\\KMQ.dll", u"Rc\\gfxdw.dll",
          kBundle + u"\\ZadaDodaZavedo.exe", kBundle + u"\\ZadaDodaZavedo.Hook.dll",
          kBundle + u"\\ZadaDodaZavedo.TlsBackend.dll"};
}

TEST(IsCompleteV2Manifest, DemandsTheSixRuntimeFilesAndOneWholeBundle) {
  const std::u16string kIncomplete = u"V2 manifest does not describe the complete target state.";
  // Copies the complete list and swaps the path at one index, keeping the count at nine.
  auto replace = [](size_t index, const std::u16string& path) {
    auto paths = CompleteV2Paths();
    paths[index] = path;
    return paths;
  };
  // Eight and ten paths fail with the plain incompleteness message, so the count is checked before
  // any single path.
  auto eight = CompleteV2Paths();
  eight.pop_back();
  auto ten = CompleteV2Paths();
  ten.push_back(u"Rc\\extra.dat");
  const struct {
    std::vector<std::u16string> paths;
    std::u16string message;
  } cases[] = {
      {CompleteV2Paths(), u""},
      {eight, kIncomplete},
      {ten, kIncomplete},
      {replace(2, kBundle + u"\\ZadaDodaZavedo.exe"), u"V2 manifest is missing a required fixed runtime file."},
      {replace(8, u"_zada_doda_zavedoX"), u"V2 manifest contains an invalid FileClient path."},
      {replace(8, kOtherBundle + u"\\ZadaDodaZavedo.TlsBackend.dll"), u"V2 manifest mixes FileClient bundle identities."},
      {replace(8, kBundle + u"\\ZadaDodaZavedo.Hook.dll"), u"V2 manifest is missing a FileClient bundle member."},
      {replace(8, u"Rc\\other.dll"), u"V2 manifest is missing a FileClient bundle member."},
  };
  for (const auto& c : cases) {
    std::u16string error = u"untouched";
    const bool ok = IsCompleteV2Manifest(V2Manifest(c.paths), error);
    // On failure the error must match the row's message; on success it must stay untouched.
    EXPECT_EQ(ok ? u"" : error, c.message) << test::Narrow(c.paths.back());
    if (ok) {
      EXPECT_EQ(error, u"untouched");
    }
  }
  // Complete V2 paths under the Legacy domain are still refused as incomplete.
  UpdateManifest legacy = V2Manifest(CompleteV2Paths());
  legacy.domain = UpdateDomain::Legacy;
  std::u16string error;
  EXPECT_FALSE(IsCompleteV2Manifest(legacy, error));
  EXPECT_EQ(error, kIncomplete);
}

TEST(ManifestRecords, DefaultsAndCopies) {
  UpdateFileEntry entry;
  EXPECT_TRUE(entry.restart);
  EXPECT_EQ(entry.size, 0u);
  UpdateManifest m;
  EXPECT_EQ(m.domain, UpdateDomain::Legacy);
  EXPECT_EQ(m.sequence, 0u);
  // Aggregate order is path, size, sha256, url, restart.
  m.files = {UpdateFileEntry{u"a", 1, "s1", u"u1", false}, UpdateFileEntry{u"b", 2, "s2", u"u2", true}};
  // The copy must carry every entry field across.
  const UpdateManifest copy = m;
  ASSERT_EQ(copy.files.size(), 2u);
  EXPECT_EQ(copy.files[0].path, u"a");
  EXPECT_EQ(copy.files[0].size, 1u);
  EXPECT_EQ(copy.files[0].sha256, "s1");
  EXPECT_EQ(copy.files[0].url, u"u1");
  EXPECT_FALSE(copy.files[0].restart);
  EXPECT_EQ(copy.files[1].path, u"b");
}

}  // namespace
