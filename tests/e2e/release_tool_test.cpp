// The release tool, run as a separate process exactly as a publisher runs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "platform/crypto.h"
#include "player.h"
#include "release_lib.h"
#include "rudu_build_config.h"
#include "test_support.h"
#include "text_and_paths.h"
#include "transaction_fixture.h"
#include "update_host_client.h"
#include "update_manifest.h"
#include "update_policy.h"
#include "updater_run.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

using test::External;

// A relative path as the tool prints it.
std::string Generic(const std::u16string& path) {
  // After narrowing, every backslash becomes a forward slash, so a path written with Windows
  // separators compares equal to what the tool prints; for example u"Rc\\PICINFO.BIN" gives
  // "Rc/PICINFO.BIN".
  std::string text = test::Narrow(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// What publish says first: the host and key of every updater that accepts its
// tree, and what that host serves for the domain (here: nothing).
std::string PublishingFor(const std::string& domain = "legacy") {
  // The origin and key come from the same build settings the tool uses, so this text matches only
  // while the tool was built with the test key. Because the fixture's host serves an empty
  // directory, both channels read "not published", and these two lines stay fixed.
  return "publishing for " + WideToUtf8(RUDU_UPDATE_ORIGIN) + " with public key " + test::kTestPublicKeyHex +
         " (built in)\nthe update host serves " + domain + ": stable not published, test not published\n";
}

// One run of the tool: its exit code and everything it wrote to stdout and stderr. The tests
// compare out and err to exact text, so any change in the tool's wording must be made here too.
struct Result {
  int code;
  std::string out, err;
};

// Starts the release tool as its own process from the directory above the test executable. The
// tests read the code as 0 for success, 1 for a refusal and 2 for a usage or file error.
Result Tool(const std::vector<std::u16string>& args) {
#ifdef _WIN32
  const std::u16string tool = test::ExecutableDirectory() + u"\\..\\rudu-release.exe";
#else
  const std::u16string tool = test::ExecutableDirectory() + u"\\..\\rudu-release";
#endif
  Result r;
  r.code = test::RunProcess(tool, args, &r.out, &r.err);
  return r;
}

// Publish asks the real update host what it serves; here it serves an empty
// directory unless a test serves a tree.
class ReleaseTool : public ::testing::Test {
 protected:
  // Every test starts from the same state: the host serves an empty "served" directory, test.key
  // holds the test signing key, and "legacy" holds a two-file legacy release. Its sizes (9 bytes
  // for "new login", 1000 for PICINFO.BIN) are the numbers verify later prints.
  void SetUp() override {
    test::MakeDir(dir / u"served");
    // Serving before any publish matters, because publish asks the host what it serves before it
    // writes anything.
    host.Serve(dir / u"served");
    test::WriteFile(dir / u"test.key", test::TestKeyFileText());
    test::MakeDir(dir / u"legacy");
    test::MakeDir(dir / u"legacy\\Rc");
    test::WriteFile(dir / u"legacy\\ZodiDizorOri.exe", "new login");
    test::WriteFile(dir / u"legacy\\Rc\\PICINFO.BIN", std::string(1000, 'p'));
  }
  // The tree always goes to dir/tree, so a test learns whether a refused publish wrote anything by
  // checking only whether that directory exists.
  Result Publish(const std::u16string& files, const std::u16string& domain = u"legacy",
                 const std::u16string& release_id = u"1.0.0", const std::u16string& sequence = u"7") {
    return Tool({u"publish", u"--key", External(dir / u"test.key"), u"--domain", domain, u"--channel", u"stable",
                 u"--release-id", release_id, u"--sequence", sequence, u"--files", External(files), u"--out",
                 External(dir / u"tree")});
  }
  // Like Publish, but the output tree and channel are chosen and the domain is always legacy.
  // `more` is appended after the required options, for flags such as --offline.
  Result PublishTo(const std::u16string& out, const std::u16string& files, const std::u16string& channel,
                   const std::u16string& release_id, const std::u16string& sequence,
                   const std::vector<std::u16string>& more = {}) {
    std::vector<std::u16string> args = {u"publish", u"--key", External(dir / u"test.key"), u"--domain", u"legacy",
                                        u"--channel", channel, u"--release-id", release_id, u"--sequence", sequence,
                                        u"--files", External(files), u"--out", External(out)};
    args.insert(args.end(), more.begin(), more.end());
    return Tool(args);
  }
  // Every path a test makes lies under this temporary directory.
  test::TempDir dir;
  // The update host that publish and promote ask before writing; tests change what it serves or
  // make it fail.
  test::UpdateHost host;
};

// The release is checked three ways that must agree: by the updater's own VerifyAndParseEnvelope,
// by the tool's verify command, and by the summary publish printed.
TEST_F(ReleaseTool, PublishedReleasePassesTheUpdatersVerification) {
  const Result r = Publish(dir / u"legacy");
  ASSERT_EQ(r.code, 0) << r.err;
  // Legacy envelopes live at RuduVodadu\channels\<channel>.signed.json; the V2 domain adds a v2
  // folder between the two.
  const std::u16string envelope_file = dir / u"tree\\RuduVodadu\\channels\\stable.signed.json";
  const std::string envelope = test::ReadFile(envelope_file);
  // The envelope's bytes go to the updater's check unchanged, domain and channel included, exactly
  // as an updater would receive them from the host.
  UpdateManifest manifest;
  std::u16string error;
  // The program built with the test key accepts it, unchanged.
  ASSERT_TRUE(VerifyAndParseEnvelope(std::vector<uint8_t>(envelope.begin(), envelope.end()), UpdateDomain::Legacy,
                                     u"stable", manifest, error))
      << test::Narrow(error);
  EXPECT_EQ(manifest.release_id, "1.0.0");
  EXPECT_EQ(manifest.sequence, 7u);
  // PICINFO.BIN comes before ZodiDizorOri.exe, the order a byte-wise sort of the paths gives ('R'
  // before 'Z'). verify prints the files in this same order.
  ASSERT_EQ(manifest.files.size(), 2u);
  EXPECT_EQ(manifest.files[0].path, u"Rc\\PICINFO.BIN");
  EXPECT_EQ(manifest.files[1].path, u"ZodiDizorOri.exe");
  // Every file lies where its URL points, byte for byte.
  EXPECT_EQ(test::ReadFile(dir / u"tree\\RuduVodadu\\releases\\1.0.0\\files\\ZodiDizorOri.exe"), "new login");
  EXPECT_EQ(test::ReadFile(dir / u"tree\\RuduVodadu\\releases\\1.0.0\\files\\Rc\\PICINFO.BIN"), std::string(1000, 'p'));

  // verify takes the public key as 64 hex digits, plus the domain and channel the updater would
  // ask for, and the envelope file as its one file argument.
  const Result v = Tool({u"verify", u"--public-key", test::Widen(test::kTestPublicKeyHex), u"--domain", u"legacy",
                         u"--channel", u"stable", External(envelope_file)});
  EXPECT_EQ(v.code, 0) << v.err;
  // A header line, then one "path size sha256" line per file with forward slashes; the sizes 1000
  // and 9 are the byte counts SetUp wrote.
  EXPECT_EQ(v.out, "release 1.0.0 sequence 7\n"
                   "Rc/PICINFO.BIN 1000 " +
                       manifest.files[0].sha256 + "\nZodiDizorOri.exe 9 " + manifest.files[1].sha256 + "\n");
  // Publish prints its preamble and then exactly what verify prints, so its summary is the release
  // as an updater reads it.
  EXPECT_EQ(r.out, PublishingFor() + v.out);

  // The same envelope, judged for another channel or key, is refused with the updater's words.
  const Result wrong_channel = Tool({u"verify", u"--public-key", test::Widen(test::kTestPublicKeyHex), u"--domain",
                                     u"legacy", u"--channel", u"test", External(envelope_file)});
  // A refusal by the updater's rules exits with 1, not with the usage code 2.
  EXPECT_EQ(wrong_channel.code, 1);
  // The updater's own message, followed only by a newline.
  EXPECT_EQ(wrong_channel.err, std::string("Signed manifest channel does not match the requested channel.") + "\n");
  // 64 'a' characters form a well-formed hex key that did not sign the envelope, so the key is
  // parsed and only the signature check fails. find() is used because the error may carry more
  // text.
  const Result wrong_key = Tool({u"verify", u"--public-key", std::u16string(64, u'a'), u"--domain", u"legacy",
                                 u"--channel", u"stable", External(envelope_file)});
  EXPECT_EQ(wrong_key.code, 1);
  EXPECT_NE(wrong_key.err.find("Update manifest signature verification failed."), std::string::npos) << wrong_key.err;
}

// Non-ASCII names appear in both the input and the output directory, so they must survive
// External, the command line and the tool's own file calls in both directions.
TEST_F(ReleaseTool, HandlesDirectoriesWithNonAsciiNames) {
  test::MakeDir(dir / u"r\u00e9lease");
  test::WriteFile(dir / u"r\u00e9lease\\ZodiDizorOri.exe", "x");
  const Result r = Tool({u"publish", u"--key", External(dir / u"test.key"), u"--domain", u"legacy", u"--channel",
                         u"test", u"--release-id", u"2", u"--sequence", u"1", u"--files",
                         External(dir / u"r\u00e9lease"), u"--out", External(dir / u"\u00e4\u00f6")});
  ASSERT_EQ(r.code, 0) << r.err;
  // The release id "2" names the release folder, and the file keeps its relative path under files.
  EXPECT_EQ(test::ReadFile(dir / u"\u00e4\u00f6\\RuduVodadu\\releases\\2\\files\\ZodiDizorOri.exe"), "x");
  EXPECT_TRUE(test::Exists(dir / u"\u00e4\u00f6\\RuduVodadu\\channels\\test.signed.json"));
}

TEST_F(ReleaseTool, PublishesACompleteV2Release) {
  // The folder name is three groups of 16 hex digits, the bundle form the V2 rule asks for.
  const std::u16string bundle = u"_zada_doda_zavedo\\bin\\0123456789abcdef-0123456789abcdef-0123456789abcdef";
  for (const char16_t* d : {u"v2", u"v2\\Rc", u"v2\\_zada_doda_zavedo", u"v2\\_zada_doda_zavedo\\bin"})
    test::MakeDir(dir / d);
  test::MakeDir(dir / (u"v2\\" + bundle));
  // Each file's content is its own relative path, which lets the copy check below find the bundle
  // member's bytes without storing them separately.
  for (const std::u16string& f : std::vector<std::u16string>{u"ZodiDizorOri.exe", u"Rc\\pakd2.dat", u"Rc\\pakd3.dat", u"Rc\\pakd4.dat",
                                  u"Rc\\KMQ.dll", u"Rc\\gfxdw.dll", bundle + u"\\ZadaDodaZavedo.exe",
                                  bundle + u"\\ZadaDodaZavedo.Hook.dll"})
    test::WriteFile(dir / (u"v2\\" + f), test::Narrow(f));

  // Without the third bundle member the updater would refuse it: nothing is written.
  Result r = Publish(dir / u"v2", u"v2");
  // The check for a complete target state runs before anything is created: exit 1, one indented
  // "missing:" line, and no tree directory.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "V2 manifest does not describe the complete target state.\n  missing: " + Generic(bundle) +
                       "/ZadaDodaZavedo.TlsBackend.dll\n");
  EXPECT_FALSE(test::Exists(dir / u"tree"));

  // With the third bundle member in place, the same folder now passes.
  test::WriteFile(dir / (u"v2\\" + bundle + u"\\ZadaDodaZavedo.TlsBackend.dll"), "tls");
  r = Publish(dir / u"v2", u"v2");
  ASSERT_EQ(r.code, 0) << r.err;
  // V2 envelopes are written under RuduVodadu\v2, apart from the legacy channels.
  const std::string envelope = test::ReadFile(dir / u"tree\\RuduVodadu\\v2\\channels\\stable.signed.json");
  UpdateManifest manifest;
  std::u16string error;
  ASSERT_TRUE(VerifyAndParseEnvelope(std::vector<uint8_t>(envelope.begin(), envelope.end()), UpdateDomain::V2,
                                     u"stable", manifest, error))
      << test::Narrow(error);
  // Nine files: the six fixed files plus the three bundle members.
  EXPECT_EQ(manifest.files.size(), 9u);
  // Files keep their relative paths under releases\<id>\files, bundle folders included.
  EXPECT_EQ(test::ReadFile(dir / (u"tree\\RuduVodadu\\v2\\releases\\1.0.0\\files\\" + bundle + u"\\ZadaDodaZavedo.exe")),
            test::Narrow(bundle + u"\\ZadaDodaZavedo.exe"));
}

// Each release id spells one of the manifest's JSON member names, such as "baseUrl" or "files".
// The id must still be written and read back as the value of release id, with the files under
// releases/<id>, for both domains.
TEST_F(ReleaseTool, PublishesReleaseIdsThatSpellManifestMembers) {
  const std::u16string bundle = u"_zada_doda_zavedo\\bin\\0123456789abcdef-0123456789abcdef-0123456789abcdef";
  for (const char16_t* d : {u"v2", u"v2\\Rc", u"v2\\_zada_doda_zavedo", u"v2\\_zada_doda_zavedo\\bin"})
    test::MakeDir(dir / d);
  test::MakeDir(dir / (u"v2\\" + bundle));
  for (const std::u16string& f : std::vector<std::u16string>{
           u"ZodiDizorOri.exe", u"Rc\\pakd2.dat", u"Rc\\pakd3.dat", u"Rc\\pakd4.dat", u"Rc\\KMQ.dll", u"Rc\\gfxdw.dll",
           bundle + u"\\ZadaDodaZavedo.exe", bundle + u"\\ZadaDodaZavedo.Hook.dll",
           bundle + u"\\ZadaDodaZavedo.TlsBackend.dll"})
    test::WriteFile(dir / (u"v2\\" + f), test::Narrow(f));

  // Per domain: the word given to --domain, the value the updater checks against, where its
  // channels live, and how many files its release holds (2 from SetUp for legacy, 9 for v2).
  const struct {
    std::u16string domain_word;
    UpdateDomain domain;
    std::u16string channels;
    size_t files;
  } domains[] = {{u"legacy", UpdateDomain::Legacy, u"RuduVodadu\\channels", 2},
                 {u"v2", UpdateDomain::V2, u"RuduVodadu\\v2\\channels", 9}};
  for (const auto& d : domains) {
    for (const std::u16string id : {u"files", u"channel", u"sequence", u"baseUrl", u"domain"}) {
      SCOPED_TRACE(test::Narrow(d.domain_word + u" " + id));
      // Each domain and id gets its own output tree, so no case meets an id that an earlier case
      // already published.
      const std::u16string out = dir / (u"tree-" + d.domain_word + u"-" + id);
      const Result r =
          Tool({u"publish", u"--key", External(dir / u"test.key"), u"--domain", d.domain_word, u"--channel", u"stable",
                u"--release-id", id, u"--sequence", u"7", u"--files", External(dir / d.domain_word), u"--out",
                External(out)});
      ASSERT_EQ(r.code, 0) << r.err;
      // The envelope's path is built from the domain's channels folder, e.g.
      // ...\tree-v2-files\RuduVodadu\v2\channels\stable.signed.json.
      const std::u16string envelope_file = out + u"\\" + d.channels + u"\\stable.signed.json";
      const Result v = Tool({u"verify", u"--public-key", test::Widen(test::kTestPublicKeyHex), u"--domain",
                             d.domain_word, u"--channel", u"stable", External(envelope_file)});
      EXPECT_EQ(v.code, 0) << v.err;
      // Only the first line is compared here; the full text is checked against publish's summary
      // on the next line.
      EXPECT_EQ(v.out.substr(0, v.out.find('\n')), "release " + test::Narrow(id) + " sequence 7");
      // Publish's output must be the preamble for this domain word followed by verify's output.
      EXPECT_EQ(PublishingFor(test::Narrow(d.domain_word)) + v.out, r.out);

      const std::string envelope = test::ReadFile(envelope_file);
      UpdateManifest manifest;
      std::u16string error;
      // Parsing with the domain enum, not the command-line word, confirms the updater accepts the
      // envelope for that domain.
      ASSERT_TRUE(VerifyAndParseEnvelope(std::vector<uint8_t>(envelope.begin(), envelope.end()), d.domain, u"stable",
                                         manifest, error))
          << test::Narrow(error);
      EXPECT_EQ(manifest.release_id, test::Narrow(id));
      EXPECT_EQ(manifest.sequence, 7u);
      EXPECT_EQ(manifest.channel, u"stable");
      EXPECT_EQ(manifest.files.size(), d.files);
    }
  }
}

// Each case expects one headline message, which is the updater's own words, then one line indented
// by two spaces for each problem found. Because the comparison is exact, both the order and the
// number of reasons are fixed.
TEST_F(ReleaseTool, RefusesWhatTheUpdaterWouldRefuseNamingTheFileAndTheRuleAndWritesNothing) {
  // The rule text the tool appends after a path that a legacy release may not contain.
  const std::string legacy_rule =
      "not a file a legacy release may replace; it may hold only ZodiDizorOri.exe, Rc/PICINFO.BIN and Rc/ZONINFO.BIN";
  // The rule text for a path outside the V2 set; it describes the bundle as a pattern.
  const std::string v2_rule =
      "not a file of a V2 release, which holds exactly ZodiDizorOri.exe, Rc/pakd2.dat, Rc/pakd3.dat, Rc/pakd4.dat, "
      "Rc/KMQ.dll, Rc/gfxdw.dll and one bundle _zada_doda_zavedo/bin/<16 hex>-<16 hex>-<16 hex>/ of "
      "ZadaDodaZavedo.exe, ZadaDodaZavedo.Hook.dll and ZadaDodaZavedo.TlsBackend.dll";
  test::MakeDir(dir / u"extra");
  test::WriteFile(dir / u"extra\\ZodiDizorOri.exe", "x");
  test::WriteFile(dir / u"extra\\readme.txt", "x");
  test::MakeDir(dir / u"extra\\Rc");
  test::WriteFile(dir / u"extra\\Rc\\PICINFO.BIN", "");
  test::MakeDir(dir / u"empty_file");
  test::WriteFile(dir / u"empty_file\\ZodiDizorOri.exe", "");
  test::MakeDir(dir / u"nothing");
  test::MakeDir(dir / u"too_big");
  // resize_file grows the file to one byte past the limit without writing data. The expected
  // message reads 134217729 and 134217728 bytes, so kMaxUpdateFileBytes is 134217728 in this
  // build.
  test::WriteFile(dir / u"too_big\\ZodiDizorOri.exe", "x");
  // Sparse where the file system allows: the tool never hashes past the limit.
  std::filesystem::resize_file(std::filesystem::u8path(test::Narrow(External(dir / u"too_big\\ZodiDizorOri.exe"))),
                               kMaxUpdateFileBytes + 1);
  // These two bundles differ only in their first hex group, so both match the bundle pattern and
  // together give "more than one bundle".
  const std::u16string bundle = u"_zada_doda_zavedo\\bin\\0123456789abcdef-0123456789abcdef-0123456789abcdef";
  const std::u16string other = u"_zada_doda_zavedo\\bin\\fedcba9876543210-0123456789abcdef-0123456789abcdef";
  test::MakeDir(dir / u"v2");
  for (const char16_t* d : {u"Rc", u"_zada_doda_zavedo", u"_zada_doda_zavedo\\bin"}) test::MakeDir(dir / (std::u16string(u"v2\\") + d));
  test::MakeDir(dir / (u"v2\\" + bundle));
  test::MakeDir(dir / (u"v2\\" + other));
  // In the v2 folder, Rc/pakd3.dat is missing, Rc/PICINFO.BIN is a legacy-only file, and there are
  // two bundles. Exactly three reasons come back; the bundles' missing members are not among them.
  for (const std::u16string& f : std::vector<std::u16string>{u"ZodiDizorOri.exe", u"Rc\\pakd2.dat", u"Rc\\pakd4.dat",
                                  u"Rc\\KMQ.dll", u"Rc\\gfxdw.dll", u"Rc\\PICINFO.BIN", bundle + u"\\ZadaDodaZavedo.exe",
                                  bundle + u"\\ZadaDodaZavedo.Hook.dll", other + u"\\ZadaDodaZavedo.Hook.dll"})
    test::WriteFile(dir / (u"v2\\" + f), "x");
  // Holds only two of the fixed files and no bundle, so each of the four missing fixed files and
  // the missing bundle get their own line.
  test::MakeDir(dir / u"v2_incomplete");
  test::MakeDir(dir / u"v2_incomplete\\Rc");
  test::WriteFile(dir / u"v2_incomplete\\ZodiDizorOri.exe", "x");
  test::WriteFile(dir / u"v2_incomplete\\Rc\\pakd2.dat", "x");

  // The last five cases break the header alone: a release id of "..", one with a path separator,
  // one with a quote, one of 65 characters, and sequence 0. The headline is printed with no reason
  // lines after it.
  const struct {
    std::u16string files, domain, release_id, sequence;
    std::string message;
    std::vector<std::string> reasons;
  } cases[] = {
      {dir / u"extra",
       u"legacy",
       u"1.0.0",
       u"7",
       "Signed manifest file entry is invalid.",
       {"Rc/PICINFO.BIN: empty; every file of a release must be 1 byte or more", "readme.txt: " + legacy_rule}},
      {dir / u"empty_file",
       u"legacy",
       u"1.0.0",
       u"7",
       "Signed manifest file entry is invalid.",
       {"ZodiDizorOri.exe: empty; every file of a release must be 1 byte or more"}},
      {dir / u"too_big",
       u"legacy",
       u"1.0.0",
       u"7",
       "Signed manifest file entry is invalid.",
       {"ZodiDizorOri.exe: 134217729 bytes; a file of a release may hold at most 134217728 bytes"}},
      {dir / u"nothing",
       u"legacy",
       u"1.0.0",
       u"7",
       "Signed manifest file count is invalid.",
       {test::Narrow(External(dir / u"nothing")) + ": 0 files; a release holds 1 to 64"}},
      {dir / u"v2",
       u"v2",
       u"1.0.0",
       u"7",
       "Signed manifest contains a forbidden path.",
       {"Rc/PICINFO.BIN: " + v2_rule, "missing: Rc/pakd3.dat",
        "more than one bundle: " + Generic(bundle) + "/, " + Generic(other) + "/; a V2 release holds exactly one"}},
      {dir / u"v2_incomplete",
       u"v2",
       u"1.0.0",
       u"7",
       "V2 manifest does not describe the complete target state.",
       {"missing: Rc/pakd3.dat", "missing: Rc/pakd4.dat", "missing: Rc/KMQ.dll", "missing: Rc/gfxdw.dll",
        "missing: a bundle _zada_doda_zavedo/bin/<16 hex>-<16 hex>-<16 hex>/"}},
      {dir / u"legacy", u"legacy", u"..", u"7", "Signed manifest header is invalid.", {}},
      {dir / u"legacy", u"legacy", u"../escape", u"7", "Signed manifest header is invalid.", {}},
      {dir / u"legacy", u"legacy", u"a\"b", u"7", "Signed manifest header is invalid.", {}},
      {dir / u"legacy", u"legacy", std::u16string(65, u'r'), u"7", "Signed manifest header is invalid.", {}},
      {dir / u"legacy", u"legacy", u"1.0.0", u"0", "Signed manifest header is invalid.", {}},
  };
  // All cases publish to dir/tree, so the check at the end of each iteration also shows that no
  // earlier case left a tree behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(test::Narrow(c.files + u" " + c.release_id));
    const Result r = Publish(c.files, c.domain, c.release_id, c.sequence);
    EXPECT_EQ(r.code, 1);
    // The expected stderr is the headline plus "  reason\n" for each reason. An empty reasons list
    // leaves the headline alone.
    std::string expected = c.message + "\n";
    for (const std::string& reason : c.reasons) expected += "  " + reason + "\n";
    EXPECT_EQ(r.err, expected);
    // Nothing reaches stdout on a refusal, not even the "publishing for" preamble.
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(test::Exists(dir / u"tree"));
  }
}

TEST_F(ReleaseTool, RefusesNamesThatDifferOnlyInLetterCase) {
  test::MakeDir(dir / u"cased");
  test::WriteFile(dir / u"cased\\ZodiDizorOri.exe", "x");
  // On a file system that folds letter case, this write lands on the first file and replaces its
  // content with "y"; the read below detects that.
  test::WriteFile(dir / u"cased\\zodidizorori.exe", "y");
  // Only one file exists in that case, so there is no duplicate to refuse and the test skips.
  if (test::ReadFile(dir / u"cased\\ZodiDizorOri.exe") == "y")
    GTEST_SKIP() << "the file system here (Windows, Wine) keeps one of two names that differ in letter case";
  const Result r = Publish(dir / u"cased");
  EXPECT_EQ(r.code, 1);
  // The name that sorts later byte-wise ('z' after 'Z') is reported against the earlier one.
  EXPECT_EQ(r.err, "Signed manifest contains a duplicate path.\n  zodidizorori.exe: the same name as ZodiDizorOri.exe "
                   "but for letter case, which Windows does not tell apart\n");
  EXPECT_FALSE(test::Exists(dir / u"tree"));
}

// keygen writes the private key file and prints only the public half; the private seed must appear
// in neither stream.
TEST_F(ReleaseTool, KeygenWritesAPrivateKeyAndPrintsOnlyThePublicHalf) {
  const Result r = Tool({u"keygen", u"--out", External(dir / u"new.key")});
  ASSERT_EQ(r.code, 0) << r.err;
  // 65 characters: 64 hex digits and a newline.
  ASSERT_EQ(r.out.size(), 65u);
  const std::string text = test::ReadFile(dir / u"new.key");
  // The seed read back from the file is turned into its public key with the same Ed25519 library.
  // The printed line must be exactly that key, and the seed's hex must not occur in it.
  uint8_t seed[32], derived[32];
  ASSERT_TRUE(release::ParseKeyFile(text, seed));
  ASSERT_EQ(crypto_ed25519_public_key(derived, seed), 0);
  EXPECT_EQ(r.out, release::ToHex(derived, 32) + "\n");
  EXPECT_EQ(r.out.find(release::ToHex(seed, 32)), std::string::npos);
#ifndef _WIN32
  // On POSIX systems the key file must be readable and writable by its owner only, mode 0600.
  struct stat st;
  ASSERT_EQ(stat(test::Narrow(External(dir / u"new.key")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  // An existing key is never overwritten.
  const Result again = Tool({u"keygen", u"--out", External(dir / u"new.key")});
  // Writing onto an existing key file is refused with the usage and file error code 2, and the
  // file's bytes stay as they were.
  EXPECT_EQ(again.code, 2);
  EXPECT_EQ(test::ReadFile(dir / u"new.key"), text);
}

// sign wraps any file as a signed envelope and checks nothing about its content.
TEST_F(ReleaseTool, SignWrapsArbitraryPayloadsThatVerifyButMayBeRefused) {
  test::WriteFile(dir / u"payload.json", "{\"schema\":1}");
  const Result r = Tool({u"sign", u"--key", External(dir / u"test.key"), External(dir / u"payload.json")});
  ASSERT_EQ(r.code, 0) << r.err;
  // The output is byte for byte what test::MakeEnvelope gives for the same payload, which holds
  // because Ed25519 signatures are deterministic and both use the test key.
  EXPECT_EQ(r.out, test::MakeEnvelope("{\"schema\":1}"));
  // The signature is good; the header is what the updater refuses.
  UpdateManifest manifest;
  std::u16string error;
  // The payload carries only "schema", so the updater refuses it at the header, after the
  // signature has passed.
  EXPECT_FALSE(VerifyAndParseEnvelope(std::vector<uint8_t>(r.out.begin(), r.out.end()), UpdateDomain::Legacy,
                                      u"stable", manifest, error));
  EXPECT_EQ(error, u"Signed manifest header is invalid.");
}

TEST_F(ReleaseTool, ExplainsUsageAndFileErrors) {
  test::WriteFile(dir / u"bad.key", "not a key\n");
  // A code of 0 means "usage:" must appear on stdout; otherwise error_part must appear somewhere
  // in stderr. Among the cases: check refuses bad options before contacting the host,
  // --allow-empty belongs only to check and excludes --domain and --channel, a repeated or unknown
  // option is reported by name, and a missing --ca-bundle file is a usage error.
  const struct {
    std::vector<std::u16string> args;
    int code;
    std::string error_part;
  } cases[] = {
      {{u"--help"}, 0, ""},
      {{u"publish", u"--help"}, 0, ""},
      {{u"frobnicate"}, 2, "unknown command"},
      // Quotes and backslashes reach the program as they were given.
      {{u"a\\\"b \\"}, 2, "unknown command 'a\\\"b \\'"},
      {{u"keygen", u"--out", External(dir / u"k"), u"stray"}, 2, "no file argument"},
      {{u"keygen", u"--", u"x"}, 2, "'--' is not an option"},
      {{u"keygen"}, 2, "missing --out"},
      {{u"sign", u"--key"}, 2, "needs a value"},
      {{u"sign", u"--key", External(dir / u"bad.key"), External(dir / u"test.key")}, 2, "not a key file"},
      {{u"sign", u"--key", External(dir / u"absent.key"), External(dir / u"test.key")}, 2, "cannot read key file"},
      {{u"sign", u"--key", External(dir / u"test.key"), External(dir / u"absent")}, 2, "cannot read"},
      {{u"verify", u"--public-key", u"abc", u"--domain", u"legacy", u"--channel", u"stable", u"x"}, 2, "64 hex"},
      {{u"verify", u"--public-key", test::Widen(test::kTestPublicKeyHex), u"--domain", u"V2", u"--channel", u"stable",
        u"x"},
       2,
       "--domain"},
      {{u"publish", u"--key", External(dir / u"test.key"), u"--domain", u"legacy", u"--channel", u"stable",
        u"--release-id", u"r", u"--sequence", u"1,\"x\":2", u"--files", External(dir / u"legacy"), u"--out",
        External(dir / u"tree")},
       2,
       "--sequence"},
      {{u"publish", u"--key", External(dir / u"test.key"), u"--domain", u"legacy"}, 2, "missing --channel"},
      {{u"keygen", u"--out", External(dir / u"k"), u"--bogus", u"1"}, 2, "unknown option --bogus"},
      // The check refuses its usage before it asks the host anything.
      {{u"check", u"--domain", u"V2"}, 2, "--domain must be legacy or v2"},
      {{u"check", u"--channel", u"beta"}, 2, "--channel must be stable or test"},
      {{u"check", u"--public-key", u"abc"}, 2, "64 hex"},
      {{u"check", u"--game", External(dir / u"absent")}, 2, "--game is not a directory"},
      {{u"check", u"--game", External(dir / u"test.key")}, 2, "--game is not a directory"},
      {{u"check", u"stray"}, 2, "no file argument"},
      {{u"check", u"--key", External(dir / u"test.key")}, 2, "unknown option --key"},
      {{u"check", u"--help"}, 0, ""},
      {{u"check", u"--allow-empty", u"--domain", u"legacy"}, 2, "--allow-empty goes without --domain and --channel"},
      {{u"check", u"--channel", u"stable", u"--allow-empty"}, 2, "--allow-empty goes without --domain and --channel"},
      {{u"publish", u"--allow-empty"}, 2, "unknown option --allow-empty for publish"},
      {{u"promote", u"--key", External(dir / u"test.key"), u"--domain", u"legacy"}, 2, "missing --from"},
      {{u"promote", u"--key", External(dir / u"test.key"), u"--domain", u"legacy", u"--from", u"test", u"--to",
        u"stable", u"--out", External(dir / u"tree"), u"stray"},
       2,
       "promote takes no file argument: stray"},
      {{u"publish", u"--key", External(dir / u"test.key"), u"--domain", u"legacy", u"--channel", u"stable",
        u"--release-id", u"r", u"--sequence", u"1", u"--files", External(dir / u"legacy"), u"--out",
        External(dir / u"tree"), u"--ca-bundle", External(dir / u"absent.pem")},
       2,
       "cannot read the certificate authority file"},
  };
  // Every case runs, even after an earlier one fails, so a single run reports all wrong messages
  // at once.
  for (const auto& c : cases) {
    const Result r = Tool(c.args);
    EXPECT_EQ(r.code, c.code) << test::Narrow(c.args[0]) << " " << r.err;
    if (c.code == 0) {
      EXPECT_NE(r.out.find("usage:"), std::string::npos);
    } else {
      EXPECT_NE(r.err.find(c.error_part), std::string::npos) << r.err;
    }
  }
  // Several failing cases name dir/tree or dir/k as --out; neither may exist afterwards.
  EXPECT_FALSE(test::Exists(dir / u"tree"));
  EXPECT_FALSE(test::Exists(dir / u"k"));

  // No arguments at all is a usage error like any other.
  const Result none = Tool({});
  // Unlike --help, a call with no arguments prints the usage to stderr and exits with 2.
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.out, "");
  // rfind(..., 0) == 0 is a prefix test: stderr must begin with "usage:\n".
  EXPECT_EQ(none.err.rfind("usage:\n", 0), 0u) << none.err;
  EXPECT_NE(none.err.find("rudu-release: no command\n"), std::string::npos) << none.err;
}

// An installed game after a bundle change keeps the old bundle's folder: only
// the bundle its installed envelope names is a file of the release. A game
// with an update's journal holds half-new files and is refused.
TEST_F(ReleaseTool, AnInstalledGameGivesItsInstalledBundleAndNothingWhileAJournalIsLeft) {
  // The game holds one V2 release installed over an earlier one whose bundle folder differs, plus
  // the installed release's envelope. Only the installed release's files are published; the old
  // bundle is named as left out.
  const std::u16string game = dir / u"game";
  // The installed and earlier file sets from test::GameRelease. The count check below shows the
  // earlier set has three bundle files that are not in the installed set.
  const test::Files installed = test::GameRelease(UpdateDomain::V2, "1", 1);
  const test::Files earlier = test::GameRelease(UpdateDomain::V2, "0", 0);
  // Creates each missing parent folder of every file before writing it. The search starts after
  // root, so root itself is never created: for root R and file a\b\f, it makes R\a and then R\a\b.
  auto write = [&](const std::u16string& root, const test::Files& files) {
    for (const auto& f : files) {
      const std::u16string path = root + u"\\" + f.first;
      for (size_t sep = path.find(u'\\', root.size() + 1); sep != std::u16string::npos; sep = path.find(u'\\', sep + 1))
        if (!test::Exists(path.substr(0, sep))) test::MakeDir(path.substr(0, sep));
      test::WriteFile(path, f.second);
    }
  };
  test::MakeDir(game);
  test::MakeDir(dir / u"release");
  // The installed files alone are published to their own tree first, which gives a genuine
  // envelope for the game to hold as its installed one.
  write(dir / u"release", installed);
  // What the updater installed: this release's files and its envelope.
  ASSERT_EQ(Tool({u"publish", u"--key", External(dir / u"test.key"), u"--domain", u"v2", u"--channel", u"stable",
                  u"--release-id", u"1", u"--sequence", u"1", u"--files", External(dir / u"release"), u"--out",
                  External(dir / u"installed-tree")})
                .code,
            0);
  // Earlier first, then installed: shared paths end up with the installed bytes, and only the old
  // bundle's folder is left extra.
  write(game, earlier);
  write(game, installed);
  // RuduVodadur.exe or an _update folder marks the directory as an installed game.
  test::WriteFile(game + u"\\RuduVodadur.exe", "x");
  // current.signed.json names the installed release, so its bundle is the one the tool takes;
  // highest-sequence.txt records sequence 1.
  write(game, {{u"_update\\v2\\current.signed.json",
                test::ReadFile(dir / u"installed-tree\\RuduVodadu\\v2\\channels\\stable.signed.json")},
               {u"_update\\v2\\highest-sequence.txt", "1\r\n"}});
  // The old bundle's files, in the tool's slash form, each expected as its own left-out line.
  std::vector<std::string> old_bundle;
  for (const auto& f : earlier)
    if (f.first.rfind(u"_zada_doda_zavedo", 0) == 0) old_bundle.push_back(Generic(f.first));
  ASSERT_EQ(old_bundle.size(), 3u);

  const Result r = Publish(game, u"v2");
  ASSERT_EQ(r.code, 0) << r.err;
  // Publishing still succeeds; the left-out list goes to stderr. _update is one line with its file
  // count, while the old bundle's files are listed one by one, because their parent folders also
  // hold the bundle that was taken.
  std::string expected = "rudu-release: " + test::Narrow(External(game)) +
                         " is an installed game (it holds RuduVodadur.exe or _update); left out, not files of a V2 "
                         "release:\n  RuduVodadur.exe\n  _update/ (2 files)\n";
  for (const std::string& f : old_bundle) expected += "  " + f + "\n";
  EXPECT_EQ(r.err, expected);
  const std::string envelope = test::ReadFile(dir / u"tree\\RuduVodadu\\v2\\channels\\stable.signed.json");
  UpdateManifest manifest;
  std::u16string error;
  ASSERT_TRUE(VerifyAndParseEnvelope(std::vector<uint8_t>(envelope.begin(), envelope.end()), UpdateDomain::V2,
                                     u"stable", manifest, error))
      << test::Narrow(error);
  test::Files published;
  // Reads from the game every path the manifest lists. Equality with `installed` shows that
  // exactly the installed files were taken, with their bytes.
  for (const auto& f : manifest.files) published[f.path] = test::ReadFile(game + u"\\" + f.path);
  EXPECT_EQ(published, installed);

  // An update's journal, of either domain: refused, naming it, nothing written.
  const test::TreeSnapshot tree = test::SnapshotTree(dir / u"tree");
  // A journal of either domain blocks a publish of either domain: four combinations, each journal
  // removed again before the next.
  for (const char16_t* journal : {u"_update\\transaction-state.txt", u"_update\\v2\\transaction-state.txt"}) {
    for (const char16_t* domain : {u"legacy", u"v2"}) {
      SCOPED_TRACE(test::Narrow(std::u16string(journal) + u" " + domain));
      // The journal's content is not checked; its presence alone refuses the publish.
      test::WriteFile(game + u"\\" + journal, "PENDING");
      // A new id "2" at sequence 8 ensures the refusal comes from the journal and not from the
      // reuse or sequence rules.
      const Result refused = Publish(game, domain, u"2", u"8");
      EXPECT_EQ(refused.code, 1);
      EXPECT_EQ(refused.out, "");
      EXPECT_EQ(refused.err, "rudu-release: refusing to publish: " + test::Narrow(External(game)) + "/" +
                                 Generic(journal) +
                                 " is the journal of an unfinished update: the game's files are part old, part new. "
                                 "Start the game so that its updater finishes or undoes the update, then publish "
                                 "from it; or publish from the release's own files.\n");
      // The tree published above must be unchanged to the byte after each refusal.
      EXPECT_EQ(test::DiffTrees(tree, test::SnapshotTree(dir / u"tree")), "");
      test::RemoveFile(game + u"\\" + journal);
    }
  }
}

// ---- What every updater built alongside the tool would refuse, caught before anything is written

class ReleaseToolTree : public ReleaseTool {
 protected:
  // Every test of this fixture starts with legacy release 1.0.0 at sequence 7 on stable in
  // dir/tree, snapshotted as `before`.
  void SetUp() override {
    ReleaseTool::SetUp();
    // An ASSERT in SetUp ends the test right there if the first publish fails.
    ASSERT_EQ(Publish(dir / u"legacy").code, 0);
    before = test::SnapshotTree(dir / u"tree");
  }
  // The published tree, unchanged to the byte.
  void ExpectTreeUnchanged() { EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(dir / u"tree")), ""); }
  // The release id is fixed at 1.0.0 and the output at dir/tree. `key` is a file name under dir.
  Result PublishWith(const std::u16string& files, const std::u16string& channel, const std::u16string& sequence,
                     const std::u16string& key = u"test.key") {
    return Tool({u"publish", u"--key", External(dir / key), u"--domain", u"legacy", u"--channel", channel,
                 u"--release-id", u"1.0.0", u"--sequence", sequence, u"--files", External(files), u"--out",
                 External(dir / u"tree")});
  }
  test::TreeSnapshot before;
};

// A key other than the built-in one is refused before anything is written, whether the output is
// the existing tree or a new one.
TEST_F(ReleaseToolTree, AKeyOtherThanTheBuiltInOneIsRefused) {
  const Result made = Tool({u"keygen", u"--out", External(dir / u"other.key")});
  ASSERT_EQ(made.code, 0) << made.err;
  // The first 64 characters of keygen's output are the new public key in hex.
  const std::string other_public = made.out.substr(0, 64);
  for (const std::u16string out : {u"tree", u"fresh"}) {
    SCOPED_TRACE(test::Narrow(out));
    const Result r = Tool({u"publish", u"--key", External(dir / u"other.key"), u"--domain", u"legacy", u"--channel",
                           u"stable", u"--release-id", u"2.0.0", u"--sequence", u"8", u"--files",
                           External(dir / u"legacy"), u"--out", External(dir / out)});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "rudu-release: refusing to publish: the key in " + test::Narrow(External(dir / u"other.key")) +
                         " (public key " + other_public +
                         ") is not the key this rudu-release and its updater were built with (public key " +
                         test::kTestPublicKeyHex +
                         "); every such updater would refuse the release. Sign with the key whose public half was "
                         "built in, or use the rudu-release of the release build made with this key.\n");
  }
  // Neither try touched the existing tree, and the new tree was never created.
  ExpectTreeUnchanged();
  EXPECT_FALSE(test::Exists(dir / u"fresh"));
}

TEST_F(ReleaseToolTree, ATreeMadeForAnotherHostOrKeyIsRefused) {
  ASSERT_EQ(Tool({u"keygen", u"--out", External(dir / u"other.key")}).code, 0);
  // A legacy payload with the right form whose baseUrl lies on another host.
  const std::string other_host_payload =
      "{\"schema\":1,\"releaseId\":\"0.9\",\"sequence\":1,\"channel\":\"test\",\"baseUrl\":"
      "\"https://updates.example.com/RuduVodadu/releases/0.9/files/\",\"files\":[{\"path\":\"ZodiDizorOri.exe\","
      "\"size\":1,\"sha256\":\"" + std::string(64, 'a') + "\"}]}";
  test::WriteFile(dir / u"payload.json", other_host_payload);
  // The same payload signed with a freshly generated key, used for the two "another key" cases.
  const Result other_key =
      Tool({u"sign", u"--key", External(dir / u"other.key"), External(dir / u"payload.json")});
  ASSERT_EQ(other_key.code, 0);
  // The legacy URL prefix this build publishes for, which the refusal quotes.
  const std::string legacy_prefix = WideToUtf8(GetUpdateUrlPrefix(UpdateDomain::Legacy));
  // Each case plants one envelope in the tree. A foreign host in the test channel, another key in
  // the V2 stable channel, and another key in the very envelope this publish would replace are
  // each refused, although the publish is for legacy stable.
  const struct {
    std::u16string envelope_path;
    std::string envelope;
    std::string why;
  } cases[] = {
      {u"RuduVodadu\\channels\\test.signed.json", test::MakeEnvelope(other_host_payload),
       "it names its files at https://updates.example.com/RuduVodadu/releases/0.9/files/, and this rudu-release "
       "publishes for " + legacy_prefix},
      {u"RuduVodadu\\v2\\channels\\stable.signed.json", other_key.out,
       "it is signed with another key than the one built in (" + std::string(test::kTestPublicKeyHex) + ")"},
      // The envelope this publish would replace is judged alike.
      {u"RuduVodadu\\channels\\stable.signed.json", other_key.out,
       "it is signed with another key than the one built in (" + std::string(test::kTestPublicKeyHex) + ")"},
  };
  // Kept so the stable envelope, which the third case overwrites and then deletes, can be put back
  // for the final publish.
  const std::string original_stable = test::ReadFile(dir / u"tree\\RuduVodadu\\channels\\stable.signed.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(test::Narrow(c.envelope_path));
    // A legacy-only tree has no v2 folder, so it is made for the V2 case.
    if (c.envelope_path.find(u"v2") != std::u16string::npos) {
      test::MakeDir(dir / u"tree\\RuduVodadu\\v2");
      test::MakeDir(dir / u"tree\\RuduVodadu\\v2\\channels");
    }
    test::WriteFile(dir / (u"tree\\" + c.envelope_path), c.envelope);
    // The snapshot is taken after planting, so "unchanged" means the refused publish wrote
    // nothing.
    before = test::SnapshotTree(dir / u"tree");
    const Result r = Tool({u"publish", u"--key", External(dir / u"test.key"), u"--domain", u"legacy", u"--channel",
                           u"stable", u"--release-id", u"2.0.0", u"--sequence", u"8", u"--files",
                           External(dir / u"legacy"), u"--out", External(dir / u"tree")});
    EXPECT_EQ(r.code, 1);
    // The path of the offending envelope is printed with forward slashes, after the tree's path.
    EXPECT_EQ(r.err, "rudu-release: refusing to publish: " + test::Narrow(External(dir / u"tree")) + "/" +
                         Generic(c.envelope_path) + " is not for the updaters this rudu-release was built for: " +
                         c.why +
                         ". Publish into a new tree, or with the rudu-release of the release build that made this "
                         "one.\n");
    ExpectTreeUnchanged();
    // The planted envelope is removed so that the next case judges only its own.
    std::filesystem::remove(std::filesystem::u8path(test::Narrow(External(dir / (u"tree\\" + c.envelope_path)))));
  }
  test::WriteFile(dir / u"tree\\RuduVodadu\\channels\\stable.signed.json", original_stable);
  // With only the tree's own envelopes left, republishing 1.0.0 at sequence 8 succeeds, so the
  // refusals came from the planted files.
  EXPECT_EQ(PublishWith(dir / u"legacy", u"stable", u"8").code, 0);
}

// Release 1.0.0 already lies in the tree; publishing that id with any other content is refused on
// either channel, and the first difference found is named.
TEST_F(ReleaseToolTree, AReleaseIdIsNeverReusedForOtherBytes) {
  // changed: PICINFO.BIN of the same size but with other bytes; fewer: only ZodiDizorOri.exe;
  // more: the published files plus ZONINFO.BIN.
  const std::u16string changed = dir / u"changed", fewer = dir / u"fewer", more = dir / u"more";
  for (const std::u16string& d : {changed, fewer, more}) {
    test::MakeDir(d);
    test::MakeDir(d + u"\\Rc");
    test::WriteFile(d + u"\\ZodiDizorOri.exe", "new login");
  }
  // 999 'p' and a 'q' keep the size at 1000, so only comparing bytes, not sizes, tells it apart.
  test::WriteFile(changed + u"\\Rc\\PICINFO.BIN", std::string(999, 'p') + "q");  // same size, other bytes
  test::WriteFile(more + u"\\Rc\\PICINFO.BIN", std::string(1000, 'p'));
  test::WriteFile(more + u"\\Rc\\ZONINFO.BIN", "zones");
  const struct {
    std::u16string files;
    std::string difference;
  } cases[] = {
      {changed, "Rc/PICINFO.BIN has other bytes"},
      {fewer, "Rc/PICINFO.BIN is in the published release, not in this one"},
      {more, "Rc/ZONINFO.BIN is not in the published release"},
  };
  // The release folder as the message prints it, with forward slashes.
  const std::string shown = test::Narrow(External(dir / u"tree")) + "/RuduVodadu/releases/1.0.0";
  for (const auto& c : cases) {
    // The id is bound to its bytes whichever channel names it.
    for (const std::u16string channel : {u"stable", u"test"}) {
      SCOPED_TRACE(test::Narrow(c.files + u" " + channel));
      const Result r = PublishWith(c.files, channel, u"8");
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "rudu-release: refusing to publish: the release id is already published in " + shown +
                           " with other content, and a release id is never reused: players, caches and CDNs keep "
                           "its files. Publish under a new release id and a higher sequence. (If that earlier "
                           "publish was interrupted and never uploaded, delete " + shown + " first.)\n  " +
                           c.difference + "\n");
      ExpectTreeUnchanged();
    }
  }

  // The same files again: promoted to the test channel, or signed anew.
  // Only the channel's envelope is written.
  Result r = PublishWith(dir / u"legacy", u"test", u"8");
  // The same files under the same id at the same sequence are accepted on test; only the test
  // envelope is added ("+").
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(dir / u"tree")), "+ RuduVodadu\\channels\\test.signed.json\n");
  before = test::SnapshotTree(dir / u"tree");
  // Re-signing for stable at a higher sequence is accepted too; only the stable envelope changes
  // ("~").
  r = PublishWith(dir / u"legacy", u"stable", u"9");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(dir / u"tree")), "~ RuduVodadu\\channels\\stable.signed.json\n");
  const std::string envelope = test::ReadFile(dir / u"tree\\RuduVodadu\\channels\\stable.signed.json");
  UpdateManifest manifest;
  std::u16string error;
  ASSERT_TRUE(VerifyAndParseEnvelope(std::vector<uint8_t>(envelope.begin(), envelope.end()), UpdateDomain::Legacy,
                                     u"stable", manifest, error));
  // The rewritten stable envelope carries the new sequence.
  EXPECT_EQ(manifest.sequence, 9u);
}

// An installed game holding files of both domains and files of neither. Each domain's publish
// takes only its own files and names everything else it left out.
TEST_F(ReleaseTool, AnInstalledGameGivesTheDomainsFilesAndNamesTheOthersLeftOut) {
  const std::u16string game = dir / u"game";
  const std::u16string bundle = u"_zada_doda_zavedo\\bin\\0123456789abcdef-0123456789abcdef-0123456789abcdef";
  // The empty string makes the game folder itself.
  for (const char16_t* d : {u"", u"\\Rc", u"\\LICENSES", u"\\Saves", u"\\_update", u"\\_update\\logs",
                                  u"\\_update\\v2", u"\\_zada_doda_zavedo", u"\\_zada_doda_zavedo\\bin"})
    test::MakeDir(game + d);
  test::MakeDir(game + u"\\" + bundle);
  // Both lists are in byte-wise order, the order the manifest's files come in: uppercase before
  // lowercase, and "_zada..." after "ZodiDizorOri.exe".
  const std::vector<std::u16string> legacy_files = {u"Rc\\PICINFO.BIN", u"Rc\\ZONINFO.BIN", u"ZodiDizorOri.exe"};
  const std::vector<std::u16string> v2_files = {
      u"Rc\\KMQ.dll",     u"Rc\\gfxdw.dll",       u"Rc\\pakd2.dat",
      u"Rc\\pakd3.dat",   u"Rc\\pakd4.dat",       u"ZodiDizorOri.exe",
      bundle + u"\\ZadaDodaZavedo.Hook.dll",      bundle + u"\\ZadaDodaZavedo.TlsBackend.dll",
      bundle + u"\\ZadaDodaZavedo.exe"};
  for (const auto* list : {&legacy_files, &v2_files})
    for (const std::u16string& f : *list) test::WriteFile(game + u"\\" + f, test::Narrow(f));
  // Files of neither release: the updater, licences, saves and update state.
  for (const char16_t* f : {u"RuduVodadur.exe", u"Game.exe", u"LICENSES\\NOTICE.md", u"LICENSES\\LGPL-2.1",
                                  u"Saves\\slot1.sav", u"_update\\highest-sequence.txt", u"_update\\logs\\update.log",
                                  u"_update\\v2\\current.signed.json"})
    test::WriteFile(game + u"\\" + f, "x");

  // `left_out` is the exact list printed on stderr. A folder with nothing taken from it shows as
  // "name/ (n files)", with "file" for one. Rc's other-domain files are listed singly because Rc
  // also holds taken files.
  const struct {
    std::u16string domain;
    UpdateDomain value;
    std::u16string channels;
    const std::vector<std::u16string>* taken;
    std::vector<std::string> left_out;
  } cases[] = {
      {u"legacy", UpdateDomain::Legacy, u"RuduVodadu\\channels", &legacy_files,
       {"Game.exe", "LICENSES/ (2 files)", "Rc/KMQ.dll", "Rc/gfxdw.dll", "Rc/pakd2.dat", "Rc/pakd3.dat",
        "Rc/pakd4.dat", "RuduVodadur.exe", "Saves/ (1 file)", "_update/ (3 files)", "_zada_doda_zavedo/ (3 files)"}},
      {u"v2", UpdateDomain::V2, u"RuduVodadu\\v2\\channels", &v2_files,
       {"Game.exe", "LICENSES/ (2 files)", "Rc/PICINFO.BIN", "Rc/ZONINFO.BIN", "RuduVodadur.exe", "Saves/ (1 file)",
        "_update/ (3 files)"}},
  };
  // Both domains publish into the same dir/tree: legacy first, then V2 under RuduVodadu\v2.
  for (const auto& c : cases) {
    SCOPED_TRACE(test::Narrow(c.domain));
    const Result r = Publish(game, c.domain);
    ASSERT_EQ(r.code, 0) << r.err;
    std::string expected = "rudu-release: " + test::Narrow(External(game)) +
                           " is an installed game (it holds RuduVodadur.exe or _update); left out, not files of a " +
                           (c.value == UpdateDomain::V2 ? "V2" : "legacy") + " release:\n";
    for (const std::string& line : c.left_out) expected += "  " + line + "\n";
    EXPECT_EQ(r.err, expected);

    const std::string envelope = test::ReadFile(dir / (u"tree\\" + c.channels + u"\\stable.signed.json"));
    UpdateManifest manifest;
    std::u16string error;
    ASSERT_TRUE(VerifyAndParseEnvelope(std::vector<uint8_t>(envelope.begin(), envelope.end()), c.value, u"stable",
                                       manifest, error))
        << test::Narrow(error);
    // The manifest's paths in manifest order must equal the taken list, order included.
    std::vector<std::u16string> paths;
    for (const auto& f : manifest.files) paths.push_back(f.path);
    EXPECT_EQ(paths, *c.taken);
    // Only the taken files are in the tree, as they are in the game.
    const std::u16string release = dir / (u"tree\\" + c.channels.substr(0, c.channels.size() - 9) +
                                          u"\\releases\\1.0.0\\files");
    // Dropping "\\channels" (9 characters) leaves RuduVodadu or RuduVodadu\v2, which leads to that
    // domain's releases\1.0.0\files.
    const test::TreeSnapshot published = test::SnapshotTree(release);
    size_t published_files = 0;
    // Folders are skipped; each published file must match the game's file, and the file count
    // shows nothing extra was copied.
    for (const auto& [path, entry] : published) {
      if (entry.kind != test::EntryKind::File) continue;
      ++published_files;
      EXPECT_EQ(entry.content, test::ReadFile(game + u"\\" + path)) << test::Narrow(path);
    }
    EXPECT_EQ(published_files, c.taken->size());
  }
}

// ---- Sequences: a player keeps the highest it installed and takes an equal one

TEST_F(ReleaseToolTree, ANewReleaseNeedsASequenceAboveEveryChannelsOfItsDomain) {
  // The tree: 1.0.0 at 7 on stable (SetUp), 1.5.0 at 9 on test.
  test::MakeDir(dir / u"next");
  // A second legacy release, published later in the cases as 2.0.0.
  test::MakeDir(dir / u"next\\Rc");
  test::WriteFile(dir / u"next\\ZodiDizorOri.exe", "next login");
  test::WriteFile(dir / u"next\\Rc\\PICINFO.BIN", "next pictures");
  test::MakeDir(dir / u"test-release");
  test::WriteFile(dir / u"test-release\\ZodiDizorOri.exe", "test login");
  // The test channel now holds 1.5.0 at sequence 9, above stable's 7. Every case below is judged
  // against 9, the highest sequence in any channel of the domain.
  ASSERT_EQ(PublishTo(dir / u"tree", dir / u"test-release", u"test", u"1.5.0", u"9").code, 0);
  before = test::SnapshotTree(dir / u"tree");
  const std::string tree = test::Narrow(External(dir / u"tree"));
  const std::string test_channel = tree + "/RuduVodadu/channels/test.signed.json";
  // A sequence below 9 gets the "older" wording; exactly 9 for another release gets the "equal"
  // wording.
  const std::string older = "every player who has sequence ";
  const std::string equal =
      "players accept an equal sequence, so two releases would share one number and serving either envelope would "
      "switch players between them. ";
  // Sequences 4 and 8 on stable, 9 for a new id on test, 1.0.0 at its own 7 on test, and 1.5.0 at
  // 8: all fall at or below the highest, 9. The last two show that even a release already in the
  // tree needs a sequence above 9 unless it uses its own.
  const struct {
    std::u16string files, channel, id, sequence;
    std::string refusal;
  } cases[] = {
      {dir / u"next", u"stable", u"2.0.0", u"4",
       "sequence 4 of release 2.0.0 is not above sequence 9 of release 1.5.0 in " + test_channel + "; " + older +
           "9 refuses it as older than the installed sequence. Publish release 2.0.0 with a sequence above 9."},
      {dir / u"next", u"stable", u"2.0.0", u"8",
       "sequence 8 of release 2.0.0 is not above sequence 9 of release 1.5.0 in " + test_channel + "; " + older +
           "9 refuses it as older than the installed sequence. Publish release 2.0.0 with a sequence above 9."},
      {dir / u"next", u"test", u"2.0.0", u"9",
       "sequence 9 of release 2.0.0 is not above sequence 9 of release 1.5.0 in " + test_channel + "; " + equal +
           "Publish release 2.0.0 with a sequence above 9."},
      // An equal sequence is the same release's only, on any channel.
      {dir / u"legacy", u"test", u"1.0.0", u"7",
       "sequence 7 of release 1.0.0 is not above sequence 9 of release 1.5.0 in " + test_channel + "; " + older +
           "9 refuses it as older than the installed sequence. Publish release 1.0.0 with a sequence above 9."},
      {dir / u"test-release", u"stable", u"1.5.0", u"8",
       "sequence 8 of release 1.5.0 is not above sequence 9 of release 1.5.0 in " + test_channel + "; " + older +
           "9 refuses it as older than the installed sequence. Publish release 1.5.0 with a sequence above 9."},
  };
  // The tree is unchanged after each refusal, so the cases do not affect one another.
  for (const auto& c : cases) {
    SCOPED_TRACE(test::Narrow(c.id + u" " + c.channel + u" " + c.sequence));
    const Result r = PublishTo(dir / u"tree", c.files, c.channel, c.id, c.sequence);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "rudu-release: refusing to publish: " + c.refusal + "\n");
    ExpectTreeUnchanged();
  }
  // The test release promoted to stable at its own sequence; a new one above it.
  Result r = PublishTo(dir / u"tree", dir / u"test-release", u"stable", u"1.5.0", u"9");
  // 1.5.0 at its own sequence 9 on stable is the same release, so it is accepted and only the
  // stable envelope changes.
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(dir / u"tree")), "~ RuduVodadu\\channels\\stable.signed.json\n");
  // A new release at 10, above every channel, is accepted.
  r = PublishTo(dir / u"tree", dir / u"next", u"test", u"2.0.0", u"10");
  EXPECT_EQ(r.code, 0) << r.err;
}

// ---- The live host: what players already have, even when the tree is lost

class ReleaseToolHost : public ReleaseTool {
 protected:
  // The host serves a tree where 0.9 at sequence 3 was published to stable and then replaced there
  // by 1.0.0 at 7. No channel names 0.9, but its files are still served.
  void SetUp() override {
    ReleaseTool::SetUp();
    // Uploaded: 0.9 at 3, then 1.0.0 at 7 on stable, which no longer names 0.9.
    test::MakeDir(dir / u"old");
    // The 0.9 release's only file, whose bytes later cases compare against.
    test::WriteFile(dir / u"old\\ZodiDizorOri.exe", "old login");
    ASSERT_EQ(PublishTo(dir / u"uploaded", dir / u"old", u"stable", u"0.9", u"3").code, 0);
    ASSERT_EQ(PublishTo(dir / u"uploaded", dir / u"legacy", u"stable", u"1.0.0", u"7").code, 0);
    // From here on, publish asks about this tree instead of the empty "served" folder.
    host.Serve(dir / u"uploaded");
    // What the host served before each case, for ExpectNothingWritten.
    served = test::SnapshotTree(dir / u"uploaded");
  }
  // Nothing written: no fresh tree, and the host serves what it served.
  void ExpectNothingWritten() {
    // A refused publish into dir/fresh must not create it.
    EXPECT_FALSE(test::Exists(dir / u"fresh"));
    EXPECT_EQ(test::DiffTrees(served, test::SnapshotTree(dir / u"uploaded")), "");
  }
  test::TreeSnapshot served;
};

// dir/fresh holds no envelopes, so every refusal below must come from what the host serves.
TEST_F(ReleaseToolHost, AFreshTreeIsJudgedAgainstWhatTheHostServes) {
  test::MakeDir(dir / u"changed");
  test::MakeDir(dir / u"changed\\Rc");
  test::WriteFile(dir / u"changed\\ZodiDizorOri.exe", "new login");
  test::WriteFile(dir / u"changed\\Rc\\PICINFO.BIN", std::string(999, 'p') + "q");
  test::MakeDir(dir / u"old2");
  test::WriteFile(dir / u"old2\\ZodiDizorOri.exe", "old login, rebuilt");
  // URLs in the refusals are the build's origin plus the tree-relative path.
  const std::string origin = WideToUtf8(RUDU_UPDATE_ORIGIN);
  const std::string stable = origin + "/RuduVodadu/channels/stable.signed.json";
  const std::string never = ", and a release id is never reused: players, caches and CDNs keep its files. Publish "
                            "under a new release id and a higher sequence.";
  // Reuse of 1.0.0 with other bytes, a new id at the host's sequence 7, a new id below it, and
  // 0.9, which no channel names but whose files the host serves with other bytes.
  const struct {
    const char* name;
    std::u16string files, channel, id, sequence;
    std::string refusal;
  } cases[] = {
      {"a reused id with other bytes", dir / u"changed", u"stable", u"1.0.0", u"8",
       "release 1.0.0 is already published in " + stable + " with other content" + never +
           "\n  Rc/PICINFO.BIN has other bytes"},
      {"a new id at the host's sequence", dir / u"changed", u"test", u"2.0.0", u"7",
       "sequence 7 of release 2.0.0 is not above sequence 7 of release 1.0.0 in " + stable +
           "; players accept an equal sequence, so two releases would share one number and serving either envelope "
           "would switch players between them. Publish release 2.0.0 with a sequence above 7."},
      {"a new id below the host's sequence", dir / u"changed", u"stable", u"2.0.0", u"5",
       "sequence 5 of release 2.0.0 is not above sequence 7 of release 1.0.0 in " + stable +
           "; every player who has sequence 7 refuses it as older than the installed sequence. Publish release "
           "2.0.0 with a sequence above 7."},
      {"an id that no channel names, whose files the host serves", dir / u"old2", u"stable", u"0.9", u"8",
       "the update host already serves files of release 0.9 at " + origin +
           "/RuduVodadu/releases/0.9/files/ with other content, though no channel names it now" + never +
           "\n  ZodiDizorOri.exe has other bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The host is reset before each case, so its request log holds only that case's requests.
    host.Reset();
    // PublishTo uses the legacy domain, which the stable URL and release paths above assume.
    const Result r = PublishTo(dir / u"fresh", c.files, c.channel, c.id, c.sequence);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "rudu-release: refusing to publish: " + c.refusal + "\n");
    ExpectNothingWritten();
    // Only asked: the envelopes and, for an id no channel names, its files.
    for (const auto& request : host.Log()) EXPECT_EQ(request.method, "GET") << request.path;
  }

  // The same bytes under an id no channel names: the host has them already.
  Result r = PublishTo(dir / u"fresh", dir / u"old", u"test", u"0.9", u"8");
  // 0.9 with the bytes the host already serves is accepted at sequence 8, above 7.
  ASSERT_EQ(r.code, 0) << r.err;
  // The host line of the summary reports what is served and that this release's files are already
  // there.
  EXPECT_NE(r.out.find("\nthe update host serves legacy: stable release 1.0.0 sequence 7, test not published; it "
                       "already serves this release's files\n"),
            std::string::npos)
      << r.out;
  // A new release above the host's sequence, into another empty tree.
  r = PublishTo(dir / u"fresh2", dir / u"changed", u"stable", u"2.0.0", u"8");
  // A new id above the host's sequence 7 goes into another empty tree.
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\nthe update host serves legacy: stable release 1.0.0 sequence 7, test not published\n"),
            std::string::npos)
      << r.out;
}

// When the host cannot be asked, or serves an envelope the updaters refuse, publish refuses, and
// --offline publishes the same release from the tree alone.
TEST_F(ReleaseToolHost, AHostThatCannotBeAskedRefusesUnlessOffline) {
  const std::string stable = WideToUtf8(RUDU_UPDATE_ORIGIN) + "/RuduVodadu/channels/stable.signed.json";
  // Each case sets one fault and a prefix of the expected refusal; the system's own reason appears
  // in brackets.
  const struct {
    const char* name;
    std::function<void()> fault;
    std::string refusal;
  } cases[] = {
      // The system's reason too: libcurl's words here, WinINet's under Wine.
      {"a certificate nobody trusts", [&] { host.UseCertificate("self_signed"); },
       "cannot ask the update host what it serves: HTTPS request failed. " + stable +
           (test::RunningUnderWine() ? std::string(" (")
                                     : " (SSL certificate problem: self-signed certificate). Without it a fresh or "
                                       "lost tree could reuse a release id or a sequence that players already have. "
                                       "Publish when the host answers, or with --offline when nothing is published "
                                       "there yet.")},
      {"a server error", [&] { host.SetFault("*", test::UpdateHost::Fault::Status500); },
       "cannot ask the update host what it serves: HTTPS response status is not 200. " + stable +
           ". Without it a fresh or lost tree could reuse a release id or a sequence that players already have. "
           "Publish when the host answers, or with --offline when nothing is published there yet."},
      {"an envelope the updaters refuse", [&] {
         host.SetFault("/RuduVodadu/channels/stable.signed.json", test::UpdateHost::Fault::WrongBytes);
       },
       "the update host serves " + stable + ", which the updaters built with this tool refuse: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.Reset();
    // The fault is applied after Reset, so each case sees only its own fault.
    c.fault();
    const Result r = PublishTo(dir / u"fresh", dir / u"legacy", u"stable", u"2.0.0", u"8");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    // A prefix test: the refusal for the refused envelope goes on with the updater's reason.
    EXPECT_EQ(r.err.rfind("rudu-release: refusing to publish: " + c.refusal, 0), 0u) << r.err;
    ExpectNothingWritten();
    // Offline, the same release is published from the tree alone, and the
    // summary says so.
    const Result offline = PublishTo(dir / u"offline", dir / u"legacy", u"stable", u"2.0.0", u"8", {u"--offline"});
    // With --offline the host is not asked, so the fault does not matter.
    ASSERT_EQ(offline.code, 0) << offline.err;
    // Everything before "release 2.0.0": the preamble, where the host line is replaced by the
    // offline notice naming the only tree that was checked.
    EXPECT_EQ(offline.out.substr(0, offline.out.find("release 2.0.0")),
              "publishing for " + WideToUtf8(RUDU_UPDATE_ORIGIN) + " with public key " + test::kTestPublicKeyHex +
                  " (built in)\noffline: the update host was not asked what it serves (--offline); only " +
                  test::Narrow(External(dir / u"offline")) + " was checked\n");
    // The offline tree is removed so the next case's offline publish starts from an empty folder
    // again.
    std::filesystem::remove_all(std::filesystem::u8path(test::Narrow(External(dir / u"offline"))));
  }
}

// ---- Promotion: the test channel's release, signed for stable

class ReleaseToolPromote : public ReleaseTool {
 protected:
  // Every promote test starts from a tree whose test channel holds legacy release 2.0.0 at
  // sequence 8, with stable empty, snapshotted as `before`.
  void SetUp() override {
    ReleaseTool::SetUp();
    // The file set from test::GameRelease, kept to compare with what the updater installs.
    release = test::GameRelease(UpdateDomain::Legacy, "2");
    WriteFiles(dir / u"release-2", release);
    // The release goes out on test only, so there is something for promote to copy to stable.
    ASSERT_EQ(PublishTo(dir / u"tree", dir / u"release-2", u"test", u"2.0.0", u"8").code, 0);
    before = test::SnapshotTree(dir / u"tree");
  }
  // Makes root, then each file's missing parent folders below root, then the file.
  void WriteFiles(const std::u16string& root, const test::Files& files) {
    test::MakeDir(root);
    for (const auto& f : files) {
      const std::u16string path = root + u"\\" + f.first;
      for (size_t sep = path.find(u'\\', root.size() + 1); sep != std::u16string::npos; sep = path.find(u'\\', sep + 1))
        if (!test::Exists(path.substr(0, sep))) test::MakeDir(path.substr(0, sep));
      test::WriteFile(path, f.second);
    }
  }
  // Promotes legacy from test to stable in dir/tree. The extra arguments come after the defaults;
  // the "nothing on the source channel" case shows a later --from or --to takes effect over an
  // earlier one.
  Result Promote(const std::vector<std::u16string>& more = {}) {
    std::vector<std::u16string> args = {u"promote", u"--key",  External(dir / u"test.key"), u"--domain", u"legacy",
                                        u"--from",  u"test",   u"--to",  u"stable", u"--out", External(dir / u"tree")};
    args.insert(args.end(), more.begin(), more.end());
    return Tool(args);
  }
  test::Files release;
  test::TreeSnapshot before;
};

TEST_F(ReleaseToolPromote, WritesOnlyTheTargetEnvelopeWhichAnUpdaterOnThatChannelInstalls) {
  // Promote reads the source envelope from the tree, asks the host, then writes only the target
  // envelope.
  const Result r = Promote();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string tree = test::Narrow(External(dir / u"tree"));
  // Same preamble form as publish, with "promoting"; the last line names the single file written.
  EXPECT_EQ(r.out, "promoting for " + WideToUtf8(RUDU_UPDATE_ORIGIN) + " with public key " + test::kTestPublicKeyHex +
                       " (built in)\nthe update host serves legacy: stable not published, test not published\n"
                       "promoted release 2.0.0 sequence 8 from legacy test to legacy stable: wrote " + tree +
                       "/RuduVodadu/channels/stable.signed.json only; upload it, its files are already published\n");
  // The tree gains only the stable envelope; the release files are reused as they are.
  EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(dir / u"tree")), "+ RuduVodadu\\channels\\stable.signed.json\n");
  // The same manifest but for its channel.
  UpdateManifest promoted, source;
  std::u16string error;
  const std::string stable = test::ReadFile(dir / u"tree\\RuduVodadu\\channels\\stable.signed.json");
  const std::string testing = test::ReadFile(dir / u"tree\\RuduVodadu\\channels\\test.signed.json");
  ASSERT_TRUE(VerifyAndParseEnvelope(std::vector<uint8_t>(stable.begin(), stable.end()), UpdateDomain::Legacy,
                                     u"stable", promoted, error))
      << test::Narrow(error);
  ASSERT_TRUE(VerifyAndParseEnvelope(std::vector<uint8_t>(testing.begin(), testing.end()), UpdateDomain::Legacy,
                                     u"test", source, error));
  // Same release id, sequence, base URL and files as the source; only the channel differs, so the
  // stable envelope points at files already published.
  EXPECT_EQ(promoted.release_id, source.release_id);
  EXPECT_EQ(promoted.sequence, source.sequence);
  EXPECT_EQ(promoted.base_url, source.base_url);
  ASSERT_EQ(promoted.files.size(), source.files.size());
  for (size_t i = 0; i < source.files.size(); ++i) {
    EXPECT_EQ(promoted.files[i].path, source.files[i].path);
    EXPECT_EQ(promoted.files[i].sha256, source.files[i].sha256);
  }

  // The real updater of a game on the stable channel installs it from the host.
  host.Serve(dir / u"tree");
  // A fresh game folder holding only a launcher, so the updater has to install the whole release.
  test::TempDir game;
  test::WriteProgram(game / u"ZodiDizorOri.exe", test::FakeLauncherBytes("shipped"));
  // The real updater, run as the launcher would start it, fetches the stable envelope from the
  // host, which now serves dir/tree.
  const test::UpdaterStart start = test::StartUpdaterAsLauncher(game.path(), UpdateDomain::Legacy);
  ASSERT_EQ(start.exit_code, 0);
  // The updater recorded the promoted sequence 8 as the highest it installed.
  EXPECT_EQ(test::ReadFile(game / u"_update\\highest-sequence.txt"), "8\r\n");
  for (const auto& f : release) EXPECT_EQ(test::ReadFile(game / f.first), f.second) << test::Narrow(f.first);
}

TEST_F(ReleaseToolPromote, RefusesWhatPlayersWouldNotTakeAndWritesNothing) {
  // A host that serves a later stable release than the test channel's.
  test::MakeDir(dir / u"later");
  // A later legacy release, published to a separate tree that one case serves.
  test::WriteFile(dir / u"later\\ZodiDizorOri.exe", "later login");
  // Stable at 3.0.0 with sequence 9, above the promoted release's 8.
  ASSERT_EQ(PublishTo(dir / u"uploaded", dir / u"later", u"stable", u"3.0.0", u"9").code, 0);
  // The uploaded tree must stay unchanged through every case.
  const test::TreeSnapshot uploaded = test::SnapshotTree(dir / u"uploaded");
  const std::string tree = test::Narrow(External(dir / u"tree"));
  const std::string origin = WideToUtf8(RUDU_UPDATE_ORIGIN);
  // A file of release 2.0.0 in the tree. Removing it makes the tree's release differ from the
  // envelope being promoted.
  const std::u16string picture = dir / u"tree\\RuduVodadu\\releases\\2.0.0\\files\\Rc\\PICINFO.BIN";
  // Each case sets a fault, runs promote with its extra arguments and expects a code and an stderr
  // prefix. Code 1 marks refusals by the release rules; code 2 marks invalid --from and --to.
  const struct {
    const char* name;
    std::function<void()> fault;
    std::vector<std::u16string> args;
    int code;
    std::string error;
  } cases[] = {
      {"nothing on the source channel", [] {}, {u"--from", u"stable", u"--to", u"test"}, 1,
       "rudu-release: refusing to promote: " + tree + "/RuduVodadu/channels/stable.signed.json does not exist: the "
       "legacy stable channel has nothing to promote in " + tree + "\n"},
      {"a later release on the host", [&] { host.Serve(dir / u"uploaded"); }, {}, 1,
       "rudu-release: refusing to promote: sequence 8 of release 2.0.0 is not above sequence 9 of release 3.0.0 in " +
           origin + "/RuduVodadu/channels/stable.signed.json; every player who has sequence 9 refuses it as older "
           "than the installed sequence. Publish release 2.0.0 with a sequence above 9.\n"},
      {"a file of the release gone from the tree", [&] { test::RemoveFile(picture); }, {}, 1,
       "rudu-release: refusing to promote: the release id is already published in " + tree +
           "/RuduVodadu/releases/2.0.0 with other content"},
      {"the same channel", [] {}, {u"--to", u"test"}, 2, "rudu-release: --from and --to name the same channel\n"},
      {"another channel", [] {}, {u"--to", u"beta"}, 2, "rudu-release: --from and --to must be stable or test\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty host is served before each fault, undoing the previous case's host.Serve.
    host.Serve(dir / u"served");
    c.fault();
    const test::TreeSnapshot start = test::SnapshotTree(dir / u"tree");
    const Result r = Promote(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, "");
    // A prefix test: a reuse refusal goes on with the difference lines.
    EXPECT_EQ(r.err.substr(0, c.error.size()), c.error);
    EXPECT_EQ(test::DiffTrees(start, test::SnapshotTree(dir / u"tree")), "");
    EXPECT_EQ(test::DiffTrees(uploaded, test::SnapshotTree(dir / u"uploaded")), "");
    // Puts the tree back to its state after SetUp, restoring the removed PICINFO.BIN before the
    // next case.
    test::RestoreTree(dir / u"tree", before);
  }
}

}  // namespace
