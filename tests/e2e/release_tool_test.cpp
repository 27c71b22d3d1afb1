// The release tool, run as a separate process exactly as a publisher runs it.
#include <gtest/gtest.h>

#include "platform/crypto.h"
#include "release_lib.h"
#include "test_support.h"
#include "update_manifest.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

using test::External;

struct Result {
  int code;
  std::string out, err;
};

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

class ReleaseTool : public ::testing::Test {
 protected:
  void SetUp() override {
    test::WriteFile(dir / u"test.key", test::TestKeyFileText());
    test::MakeDir(dir / u"legacy");
    test::MakeDir(dir / u"legacy\\Rc");
    test::WriteFile(dir / u"legacy\\ZodiDizorOri.exe", "new login");
    test::WriteFile(dir / u"legacy\\Rc\\PICINFO.BIN", std::string(1000, 'p'));
  }
  Result Publish(const std::u16string& files, const std::u16string& domain = u"legacy",
                 const std::u16string& release_id = u"1.0.0", const std::u16string& sequence = u"7") {
    return Tool({u"publish", u"--key", External(dir / u"test.key"), u"--domain", domain, u"--channel", u"stable",
                 u"--release-id", release_id, u"--sequence", sequence, u"--files", External(files), u"--out",
                 External(dir / u"tree")});
  }
  test::TempDir dir;
};

TEST_F(ReleaseTool, PublishedReleasePassesTheUpdatersVerification) {
  const Result r = Publish(dir / u"legacy");
  ASSERT_EQ(r.code, 0) << r.err;
  const std::u16string envelope_file = dir / u"tree\\RuduVodadu\\channels\\stable.signed.json";
  const std::string envelope = test::ReadFile(envelope_file);
  UpdateManifest manifest;
  std::u16string error;
  // The program built with the test key accepts it, unchanged.
  ASSERT_TRUE(VerifyAndParseEnvelope(std::vector<uint8_t>(envelope.begin(), envelope.end()), UpdateDomain::Legacy,
                                     u"stable", manifest, error))
      << test::Narrow(error);
  EXPECT_EQ(manifest.release_id, "1.0.0");
  EXPECT_EQ(manifest.sequence, 7u);
  ASSERT_EQ(manifest.files.size(), 2u);
  EXPECT_EQ(manifest.files[0].path, u"Rc\\PICINFO.BIN");
  EXPECT_EQ(manifest.files[1].path, u"ZodiDizorOri.exe");
  // Every file lies where its URL points, byte for byte.
  EXPECT_EQ(test::ReadFile(dir / u"tree\\RuduVodadu\\releases\\1.0.0\\files\\ZodiDizorOri.exe"), "new login");
  EXPECT_EQ(test::ReadFile(dir / u"tree\\RuduVodadu\\releases\\1.0.0\\files\\Rc\\PICINFO.BIN"), std::string(1000, 'p'));

  const Result v = Tool({u"verify", u"--public-key", test::Widen(test::kTestPublicKeyHex), u"--domain", u"legacy",
                         u"--channel", u"stable", External(envelope_file)});
  EXPECT_EQ(v.code, 0) << v.err;
  EXPECT_EQ(v.out, "release 1.0.0 sequence 7\n"
                   "Rc/PICINFO.BIN 1000 " +
                       manifest.files[0].sha256 + "\nZodiDizorOri.exe 9 " + manifest.files[1].sha256 + "\n");
  EXPECT_EQ(r.out, v.out);

  // The same envelope, judged for another channel or key, is refused with the updater's words.
  const Result wrong_channel = Tool({u"verify", u"--public-key", test::Widen(test::kTestPublicKeyHex), u"--domain",
                                     u"legacy", u"--channel", u"test", External(envelope_file)});
  EXPECT_EQ(wrong_channel.code, 1);
  EXPECT_EQ(wrong_channel.err, std::string("Signed manifest channel does not match the requested channel.") + "\n");
  const Result wrong_key = Tool({u"verify", u"--public-key", std::u16string(64, u'a'), u"--domain", u"legacy",
                                 u"--channel", u"stable", External(envelope_file)});
  EXPECT_EQ(wrong_key.code, 1);
  EXPECT_NE(wrong_key.err.find("Update manifest signature verification failed."), std::string::npos) << wrong_key.err;
}

TEST_F(ReleaseTool, HandlesDirectoriesWithNonAsciiNames) {
  test::MakeDir(dir / u"r\u00e9lease");
  test::WriteFile(dir / u"r\u00e9lease\\ZodiDizorOri.exe", "x");
  const Result r = Tool({u"publish", u"--key", External(dir / u"test.key"), u"--domain", u"legacy", u"--channel",
                         u"test", u"--release-id", u"2", u"--sequence", u"1", u"--files",
                         External(dir / u"r\u00e9lease"), u"--out", External(dir / u"\u00e4\u00f6")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(test::ReadFile(dir / u"\u00e4\u00f6\\RuduVodadu\\releases\\2\\files\\ZodiDizorOri.exe"), "x");
  EXPECT_TRUE(test::Exists(dir / u"\u00e4\u00f6\\RuduVodadu\\channels\\test.signed.json"));
}

TEST_F(ReleaseTool, PublishesACompleteV2Release) {
  const std::u16string bundle = u"_zada_doda_zavedo\\bin\\0123456789abcdef-0123456789abcdef-0123456789abcdef";
  for (const char16_t* d : {u"v2", u"v2\\Rc", u"v2\\_zada_doda_zavedo", u"v2\\_zada_doda_zavedo\\bin"})
    test::MakeDir(dir / d);
  test::MakeDir(dir / (u"v2\\" + bundle));
  for (const std::u16string& f : std::vector<std::u16string>{u"ZodiDizorOri.exe", u"Rc\\pakd2.dat", u"Rc\\pakd3.dat", u"Rc\\pakd4.dat",
                                  u"Rc\\KMQ.dll", u"Rc\\gfxdw.dll", bundle + u"\\ZadaDodaZavedo.exe",
                                  bundle + u"\\ZadaDodaZavedo.Hook.dll"})
    test::WriteFile(dir / (u"v2\\" + f), test::Narrow(f));

  // Without the third bundle member the updater would refuse it: nothing is written.
  Result r = Publish(dir / u"v2", u"v2");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, std::string("V2 manifest does not describe the complete target state.") + "\n");
  EXPECT_FALSE(test::Exists(dir / u"tree"));

  test::WriteFile(dir / (u"v2\\" + bundle + u"\\ZadaDodaZavedo.TlsBackend.dll"), "tls");
  r = Publish(dir / u"v2", u"v2");
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string envelope = test::ReadFile(dir / u"tree\\RuduVodadu\\v2\\channels\\stable.signed.json");
  UpdateManifest manifest;
  std::u16string error;
  ASSERT_TRUE(VerifyAndParseEnvelope(std::vector<uint8_t>(envelope.begin(), envelope.end()), UpdateDomain::V2,
                                     u"stable", manifest, error))
      << test::Narrow(error);
  EXPECT_EQ(manifest.files.size(), 9u);
  EXPECT_EQ(test::ReadFile(dir / (u"tree\\RuduVodadu\\v2\\releases\\1.0.0\\files\\" + bundle + u"\\ZadaDodaZavedo.exe")),
            test::Narrow(bundle + u"\\ZadaDodaZavedo.exe"));
}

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
      const std::u16string out = dir / (u"tree-" + d.domain_word + u"-" + id);
      const Result r =
          Tool({u"publish", u"--key", External(dir / u"test.key"), u"--domain", d.domain_word, u"--channel", u"stable",
                u"--release-id", id, u"--sequence", u"7", u"--files", External(dir / d.domain_word), u"--out",
                External(out)});
      ASSERT_EQ(r.code, 0) << r.err;
      const std::u16string envelope_file = out + u"\\" + d.channels + u"\\stable.signed.json";
      const Result v = Tool({u"verify", u"--public-key", test::Widen(test::kTestPublicKeyHex), u"--domain",
                             d.domain_word, u"--channel", u"stable", External(envelope_file)});
      EXPECT_EQ(v.code, 0) << v.err;
      EXPECT_EQ(v.out.substr(0, v.out.find('\n')), "release " + test::Narrow(id) + " sequence 7");
      EXPECT_EQ(v.out, r.out);

      const std::string envelope = test::ReadFile(envelope_file);
      UpdateManifest manifest;
      std::u16string error;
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

TEST_F(ReleaseTool, RefusesWhatTheUpdaterWouldRefuseAndWritesNothing) {
  test::MakeDir(dir / u"extra");
  test::WriteFile(dir / u"extra\\ZodiDizorOri.exe", "x");
  test::WriteFile(dir / u"extra\\readme.txt", "x");
  test::MakeDir(dir / u"empty_file");
  test::WriteFile(dir / u"empty_file\\ZodiDizorOri.exe", "");
  test::MakeDir(dir / u"nothing");
  const struct {
    std::u16string files, release_id, sequence;
    std::string message;
  } cases[] = {
      {dir / u"extra", u"1.0.0", u"7", "Signed manifest contains a forbidden path."},
      {dir / u"empty_file", u"1.0.0", u"7", "Signed manifest file entry is invalid."},
      {dir / u"nothing", u"1.0.0", u"7", "Signed manifest file count is invalid."},
      {dir / u"legacy", u"..", u"7", "Signed manifest header is invalid."},
      {dir / u"legacy", u"../escape", u"7", "Signed manifest header is invalid."},
      {dir / u"legacy", u"a\"b", u"7", "Signed manifest header is invalid."},
      {dir / u"legacy", std::u16string(65, u'r'), u"7", "Signed manifest header is invalid."},
      {dir / u"legacy", u"1.0.0", u"0", "Signed manifest header is invalid."},
  };
  for (const auto& c : cases) {
    const Result r = Publish(c.files, u"legacy", c.release_id, c.sequence);
    EXPECT_EQ(r.code, 1) << test::Narrow(c.release_id);
    EXPECT_EQ(r.err, c.message + "\n") << test::Narrow(c.files);
    EXPECT_FALSE(test::Exists(dir / u"tree"));
  }
}

TEST_F(ReleaseTool, KeygenWritesAPrivateKeyAndPrintsOnlyThePublicHalf) {
  const Result r = Tool({u"keygen", u"--out", External(dir / u"new.key")});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(r.out.size(), 65u);
  const std::string text = test::ReadFile(dir / u"new.key");
  uint8_t seed[32], derived[32];
  ASSERT_TRUE(release::ParseKeyFile(text, seed));
  ASSERT_EQ(crypto_ed25519_public_key(derived, seed), 0);
  EXPECT_EQ(r.out, release::ToHex(derived, 32) + "\n");
  EXPECT_EQ(r.out.find(release::ToHex(seed, 32)), std::string::npos);
#ifndef _WIN32
  struct stat st;
  ASSERT_EQ(stat(test::Narrow(External(dir / u"new.key")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  // An existing key is never overwritten.
  const Result again = Tool({u"keygen", u"--out", External(dir / u"new.key")});
  EXPECT_EQ(again.code, 2);
  EXPECT_EQ(test::ReadFile(dir / u"new.key"), text);
}

TEST_F(ReleaseTool, SignWrapsArbitraryPayloadsThatVerifyButMayBeRefused) {
  test::WriteFile(dir / u"payload.json", "{\"schema\":1}");
  const Result r = Tool({u"sign", u"--key", External(dir / u"test.key"), External(dir / u"payload.json")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, test::MakeEnvelope("{\"schema\":1}"));
  // The signature is good; the header is what the updater refuses.
  UpdateManifest manifest;
  std::u16string error;
  EXPECT_FALSE(VerifyAndParseEnvelope(std::vector<uint8_t>(r.out.begin(), r.out.end()), UpdateDomain::Legacy,
                                      u"stable", manifest, error));
  EXPECT_EQ(error, u"Signed manifest header is invalid.");
}

TEST_F(ReleaseTool, ExplainsUsageAndFileErrors) {
  test::WriteFile(dir / u"bad.key", "not a key\n");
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
  };
  for (const auto& c : cases) {
    const Result r = Tool(c.args);
    EXPECT_EQ(r.code, c.code) << test::Narrow(c.args[0]) << " " << r.err;
    if (c.code == 0) {
      EXPECT_NE(r.out.find("usage:"), std::string::npos);
    } else {
      EXPECT_NE(r.err.find(c.error_part), std::string::npos) << r.err;
    }
  }
  EXPECT_FALSE(test::Exists(dir / u"tree"));
  EXPECT_FALSE(test::Exists(dir / u"k"));

  // No arguments at all is a usage error like any other.
  const Result none = Tool({});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err.rfind("usage:\n", 0), 0u) << none.err;
  EXPECT_NE(none.err.find("rudu-release: no command\n"), std::string::npos) << none.err;
}

}  // namespace
