// `rudu-release check`, run as a publisher runs it, against the local update
// host (test::UpdateHost) serving trees the release tool published: a clean
// host, then one fault at a time through the host's control port, and an
// installed game root judged with --game.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "player.h"
#include "release_check.h"
#include "rudu_build_config.h"
#include "test_support.h"
#include "transaction_fixture.h"
#include "update_host_client.h"
#include "updater_run.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

using test::External;
using test::Files;
using test::Narrow;
using test::Widen;

const char kEnvelope[] = "/RuduVodadu/channels/stable.signed.json";
const std::string kOrigin = Narrow(RUDU_UPDATE_ORIGIN);

std::string FileUrlPath(const std::string& release, const std::string& path) {
  return "/RuduVodadu/releases/" + release + "/files/" + path;
}

std::string Slashed(const std::u16string& relative) {
  std::string out = Narrow(relative);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

bool HasLine(const std::string& text, const std::string& line) {
  const std::vector<std::string> lines = Lines(text);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Every regular file below `dir` with its bytes.
void Snapshot(const std::u16string& dir, const std::u16string& relative, Files& files) {
  std::vector<platform::DirectoryEntry> entries;
  uint32_t error = 0;
  ASSERT_TRUE(platform::ListDirectory(dir, entries, error)) << Narrow(dir);
  for (const auto& e : entries) {
    const std::u16string rel = relative.empty() ? e.name : relative + u"\\" + e.name;
    if (e.attributes & platform::kAttrDirectory)
      Snapshot(dir + u"\\" + e.name, rel, files);
    else
      files[rel] = test::ReadFile(dir + u"\\" + e.name);
  }
}

Files Snapshot(const std::u16string& dir) {
  Files files;
  Snapshot(dir, u"", files);
  return files;
}

// WinINet's text for one of its error codes, as the tool reports it.
std::string WinInetReason(unsigned code) {
#ifdef _WIN32
  wchar_t text[512];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                           GetModuleHandleW(L"wininet.dll"), code, 0, text, 512, nullptr);
  while (n > 0 && (text[n - 1] == L'\r' || text[n - 1] == L'\n' || text[n - 1] == L' ' || text[n - 1] == L'.')) --n;
  const std::string words = Narrow(std::u16string(reinterpret_cast<const char16_t*>(text), n));
  return (words.empty() ? "" : words + " ") + "(WinINet error " + std::to_string(code) + ")";
#else
  return std::to_string(code);
#endif
}

struct Result {
  int code = -1;
  std::string out, err;
};

class ReleaseCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    old_release = test::GameRelease(UpdateDomain::Legacy, "1");
    // The next release changes two of the three files.
    release = old_release;
    release[u"ZodiDizorOri.exe"] = test::FakeLauncherBytes("legacy-2");
    release[u"Rc\\PICINFO.BIN"] = "picture index 2" + std::string(5000, 'q');
    ASSERT_TRUE(test::Exists(temporary.path()));
    test::PublishRelease(work.path(), Tree(), UpdateDomain::Legacy, "r2", 2, release);
    host.Serve(Tree());
  }

  std::u16string Tree() const { return work / u"tree"; }

  // The release tool's check, with the system's directory for temporary
  // files pointed at a directory of the test's own.
  Result Check(std::vector<std::u16string> args) {
#ifdef _WIN32
    test::ScopedEnvironment tmp("TMP", Narrow(temporary.path()));
    test::ScopedEnvironment temp("TEMP", Narrow(temporary.path()));
#else
    test::ScopedEnvironment tmp("TMPDIR", Narrow(External(temporary.path())));
#endif
    args.insert(args.begin(), u"check");
    Result r;
    r.code = test::RunProcess(Tool(), args, &r.out, &r.err);
    // Nothing stays behind, whatever the outcome; and no progress when
    // standard error is not a terminal.
    std::vector<platform::DirectoryEntry> left;
    uint32_t error = 0;
    EXPECT_TRUE(platform::ListDirectory(temporary.path(), left, error) && left.empty());
    EXPECT_EQ(r.err, "");
    return r;
  }

  static std::u16string Tool() {
#ifdef _WIN32
    return test::ExecutableDirectory() + u"\\..\\rudu-release.exe";
#else
    return test::ExecutableDirectory() + u"\\..\\rudu-release";
#endif
  }

  std::string FileLine(const Files& files, const std::u16string& path, const std::string& outcome) {
    return "  " + outcome + std::string(8 - outcome.size(), ' ') + Slashed(path) + " (" +
           std::to_string(files.at(path).size()) + " bytes)";
  }

  // Installs `files` into the game root with the real updater, started as
  // the launcher starts it.
  void Install(const std::string& id, uint64_t sequence, const Files& files) {
    const std::u16string tree = work / Widen("installed-" + id);
    test::PublishRelease(work.path(), tree, UpdateDomain::Legacy, id, sequence, files);
    host.Serve(tree);
    if (!test::Exists(game / u"ZodiDizorOri.exe"))
      test::WriteProgram(game / u"ZodiDizorOri.exe", test::FakeLauncherBytes("shipped"));
    const test::UpdaterStart start = test::StartUpdaterAsLauncher(game.path(), UpdateDomain::Legacy);
    ASSERT_EQ(start.exit_code, 0);
    ASSERT_EQ(test::ReadFile(game / u"_update\\highest-sequence.txt"), std::to_string(sequence) + "\r\n");
    host.Reset();
    host.Serve(Tree());
  }

  test::TempDir work, game, temporary;
  test::UpdateHost host;
  Files old_release, release;
};

TEST_F(ReleaseCheck, AReleasePublishedWithTheToolChecksCleanAndEveryFileIsFetched) {
  const Files v2 = test::GameRelease(UpdateDomain::V2, "7");
  test::PublishRelease(work.path(), Tree(), UpdateDomain::V2, "v7", 7, v2);
  const Result r = Check({});
  EXPECT_EQ(r.code, 0) << r.out;
  auto block = [&](const std::string& label, const std::string& id, uint64_t sequence, const Files& files) {
    uint64_t bytes = 0;
    for (const auto& f : files) bytes += f.second.size();
    std::vector<std::string> lines = {label + ": release " + id + ", sequence " + std::to_string(sequence) + ", " +
                                      std::to_string(files.size()) + " files, " + std::to_string(bytes) + " bytes"};
    for (const auto& f : files) lines.push_back(FileLine(files, f.first, "ok"));
    return lines;
  };
  auto not_published = [](const std::string& label, const std::string& path) {
    return label + ": not published: HTTPS response status is not 200. " + kOrigin + path + " (status 404)";
  };
  std::vector<std::string> expected = {"checking " + kOrigin + " with public key " + test::kTestPublicKeyHex +
                                       " (built in)"};
  for (const auto& line : block("legacy stable", "r2", 2, release)) expected.push_back(line);
  expected.push_back(not_published("legacy test", "/RuduVodadu/channels/test.signed.json"));
  for (const auto& line : block("v2 stable", "v7", 7, v2)) expected.push_back(line);
  expected.push_back(not_published("v2 test", "/RuduVodadu/v2/channels/test.signed.json"));
  expected.push_back("passed: every updater would accept and install what is served");
  // The first file proven is asked for once more, from its middle: the host
  // honours a Range as the updater sends it.
  const auto first = release.begin();
  const std::string size = std::to_string(first->second.size());
  const std::string half = std::to_string(first->second.size() / 2);
  expected.insert(expected.begin() + 3, "  range   " + Slashed(first->first) + " from byte " + half + ": 206, bytes " +
                                            half + "-" + std::to_string(first->second.size() - 1) + "/" + size +
                                            "; a partial download goes on where it stopped");
  EXPECT_EQ(Lines(r.out), expected);

  // Through the updater's own transfer: its user agent, every file once, and
  // each missing envelope asked for three times, as the updater would.
  const std::vector<test::UpdateHost::Request> log = host.Log();
  std::map<std::string, int> asked;
  for (const auto& request : log) {
    EXPECT_EQ(request.user_agent, "RuduVodadur/2.0");
    ++asked[request.path];
  }
  EXPECT_EQ(asked[kEnvelope], 1);
  for (const auto& f : release)
    EXPECT_EQ(asked[FileUrlPath("r2", Slashed(f.first))], f.first == first->first ? 2 : 1) << Narrow(f.first);
  EXPECT_EQ(asked["/RuduVodadu/v2/channels/stable.signed.json"], 1);
  for (const auto& f : v2) EXPECT_EQ(asked["/RuduVodadu/v2/releases/v7/files/" + Slashed(f.first)], 1);
  EXPECT_EQ(asked["/RuduVodadu/channels/test.signed.json"], 3);
  EXPECT_EQ(asked["/RuduVodadu/v2/channels/test.signed.json"], 3);
  EXPECT_EQ(log.size(), 2u + release.size() + 1u + v2.size() + 6u);
}

// A host that does not continue a file from its middle as the updater asks
// (it ignores the Range, or answers for other bytes) is a warning: the
// updater then fetches the whole file, but a slow line never gets it.
TEST_F(ReleaseCheck, AHostThatDoesNotHonourRangeIsAWarning) {
  const auto first = release.begin();
  const std::string path = FileUrlPath("r2", Slashed(first->first));
  const uint64_t size = first->second.size();
  const std::string half = std::to_string(size / 2);
  const std::string asked = "  warning: the host does not honour Range: asked for " + Slashed(first->first) +
                            " from byte " + half + ", it answered ";
  const std::string rest = "; a player whose download breaks off or is too slow for one start fetches the file "
                           "again from byte 0 at the next";
  struct Case {
    test::UpdateHost::Fault fault;
    std::string answer;
  } cases[] = {
      {test::UpdateHost::Fault::IgnoreRange, "status 200"},
      {test::UpdateHost::Fault::RangeOffset, "status 206 with Content-Range \"bytes " + std::to_string(size / 2 + 1) +
                                                 "-" + std::to_string(size - 1) + "/" + std::to_string(size) + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    host.Reset();
    host.Serve(Tree());
    host.SetFault(path, c.fault);
    const Result r = Check({u"--domain", u"legacy", u"--channel", u"stable"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(HasLine(r.out, asked + c.answer + rest)) << r.out;
    EXPECT_EQ(Lines(r.out).back(), "passed: every updater would accept and install what is served");
  }
}

// A check that cannot work on this machine says so with exit 2 and asks the
// host nothing.
TEST_F(ReleaseCheck, NoPlaceForTemporaryFilesIsALocalError) {
  const std::u16string missing = temporary / u"missing";
#ifdef _WIN32
  test::ScopedEnvironment tmp("TMP", Narrow(missing));
  test::ScopedEnvironment temp("TEMP", Narrow(missing));
#else
  test::ScopedEnvironment tmp("TMPDIR", Narrow(External(missing)));
#endif
  Result r;
  r.code = test::RunProcess(Tool(), {u"check"}, &r.out, &r.err);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("rudu-release: "), std::string::npos) << r.err;
  EXPECT_TRUE(host.Requests().empty());
  EXPECT_FALSE(test::Exists(missing));
}

// One fault at a time: each is what the updater would meet, named with its
// own message and the URL.
TEST_F(ReleaseCheck, EachFaultFailsWithTheUpdatersMessageAndItsUrl) {
  // The same release signed by a key the program does not trust.
  const std::u16string other_key = work / u"other.key";
  Result keygen;
  keygen.code = test::RunProcess(Tool(), {u"keygen", u"--out", External(other_key)}, &keygen.out, &keygen.err);
  ASSERT_EQ(keygen.code, 0) << keygen.err;
  const std::u16string other_public = Widen(keygen.out.substr(0, 64));
  // publish signs with the built-in key only: the same manifest, signed anew.
  const std::u16string foreign_tree = work / u"foreign";
  test::RestoreTree(foreign_tree, test::SnapshotTree(Tree()));
  const std::u16string envelope_file = foreign_tree + u"\\RuduVodadu\\channels\\stable.signed.json";
  test::WriteFile(work / u"foreign-payload.json", test::PayloadOf(test::ReadFile(envelope_file)));
  Result resigned;
  resigned.code = test::RunProcess(Tool(), {u"sign", u"--key", External(other_key), External(work / u"foreign-payload.json")},
                                   &resigned.out, &resigned.err);
  ASSERT_EQ(resigned.code, 0) << resigned.err;
  test::WriteFile(envelope_file, resigned.out);

  const std::u16string zone = Tree() + u"\\RuduVodadu\\releases\\r2\\files\\Rc\\ZONINFO.BIN";
  const std::string envelope_url = kOrigin + kEnvelope;
  auto file_url = [](const std::string& path) { return kOrigin + FileUrlPath("r2", path); };
  struct Case {
    const char* name;
    std::function<void()> fault;
    std::string line;  // the report's line for it
  } cases[] = {
      {"the envelope is up before its files",
       [&] { test::RemoveFile(zone); },
       FileLine(release, u"Rc\\ZONINFO.BIN", "FAILED") + ": HTTPS response status is not 200. " +
           file_url("Rc/ZONINFO.BIN") + " (status 404)"},
      {"a redirect",
       [&] { host.SetFault(kEnvelope, test::UpdateHost::Fault::Redirect); },
       "legacy stable: FAILED: HTTPS response status is not 200. " + envelope_url + " (status 302)"},
      {"wrong bytes in a file",
       [&] { host.SetFault(FileUrlPath("r2", "Rc/PICINFO.BIN"), test::UpdateHost::Fault::WrongBytes); },
       FileLine(release, u"Rc\\PICINFO.BIN", "FAILED") + ": Downloaded update file failed SHA-256 validation. " +
           file_url("Rc/PICINFO.BIN")},
      {"a body one byte short",
       [&] { host.SetFault(FileUrlPath("r2", "ZodiDizorOri.exe"), test::UpdateHost::Fault::ShortDeclared); },
       FileLine(release, u"ZodiDizorOri.exe", "FAILED") + ": HTTPS response size does not match the manifest. " +
           file_url("ZodiDizorOri.exe")},
      {"an envelope signed by another key",
       [&] { host.Serve(foreign_tree); },
       "legacy stable: FAILED: Update manifest signature verification failed. " + envelope_url},
      // With the reason, in libcurl's words or WinINet's.
      {"a certificate for another name",
       [&] { host.UseCertificate("wrong_host"); },
       "legacy stable: FAILED: HTTPS request failed. " + envelope_url +
           (test::RunningUnderWine() ? " (" + WinInetReason(12038) + ")"
                                     : " (SSL: no alternative certificate subject name matches target host name "
                                       "'localhost')")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.Reset();
    host.Serve(Tree());
    test::WriteFile(zone, release.at(u"Rc\\ZONINFO.BIN"));
    c.fault();
    const Result r = Check({u"--domain", u"legacy", u"--channel", u"stable"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(HasLine(r.out, c.line)) << "expected the line\n" << c.line << "\nin\n" << r.out;
    EXPECT_EQ(Lines(r.out).back(), "FAILED: 1 problem; an updater would refuse or fail") << r.out;
  }
  test::WriteFile(zone, release.at(u"Rc\\ZONINFO.BIN"));
  // The clean host passes; so does the foreign release, judged with its own key.
  host.Reset();
  host.Serve(Tree());
  Result r = Check({u"--domain", u"legacy", u"--channel", u"stable"});
  EXPECT_EQ(r.code, 0) << r.out;
  host.Serve(foreign_tree);
  r = Check({u"--domain", u"legacy", u"--channel", u"stable", u"--public-key", other_public});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(Lines(r.out).at(0), "checking " + kOrigin + " with public key " + Narrow(other_public) + " (given)");
}

// The check the README and the publishing page name after every upload,
// without a channel: a broken test channel fails it, where the stable
// channel's own check passes.
TEST_F(ReleaseCheck, TheDocumentedCheckLooksAtEveryChannel) {
  const Files candidate = test::GameRelease(UpdateDomain::Legacy, "3");
  const std::u16string source = work / u"candidate";
  test::MakeDir(source);
  test::MakeDir(source + u"\\Rc");
  for (const auto& f : candidate) test::WriteFile(source + u"\\" + f.first, f.second);
  Result published;
  published.code = test::RunProcess(
      Tool(),
      {u"publish", u"--key", External(work / u"test.key"), u"--domain", u"legacy", u"--channel", u"test",
       u"--release-id", u"r3", u"--sequence", u"3", u"--files", External(source), u"--out", External(Tree())},
      &published.out, &published.err);
  ASSERT_EQ(published.code, 0) << published.err;
  test::RemoveFile(Tree() + u"\\RuduVodadu\\releases\\r3\\files\\Rc\\PICINFO.BIN");
  const Files before = Snapshot(Tree());

  Result r = Check({});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_TRUE(HasLine(r.out, "legacy test: release r3, sequence 3, 3 files, " +
                                 std::to_string(candidate.at(u"Rc\\PICINFO.BIN").size() +
                                                candidate.at(u"Rc\\ZONINFO.BIN").size() +
                                                candidate.at(u"ZodiDizorOri.exe").size()) +
                                 " bytes"))
      << r.out;
  EXPECT_TRUE(HasLine(r.out, FileLine(candidate, u"Rc\\PICINFO.BIN", "FAILED") +
                                 ": HTTPS response status is not 200. " + kOrigin +
                                 FileUrlPath("r3", "Rc/PICINFO.BIN") + " (status 404)"))
      << r.out;
  EXPECT_EQ(Lines(r.out).back(), "FAILED: 1 problem; an updater would refuse or fail");
  r = Check({u"--domain", u"legacy", u"--channel", u"stable"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(Snapshot(Tree()), before);
}

// The Linux tool checks against another authority when told (a rehearsal's
// own); a certificate it cannot chain is named with libcurl's reason.
TEST_F(ReleaseCheck, ACertificateAuthorityFileIsTrustedWhenNamedAndTheTlsReasonIsShown) {
  if (test::RunningUnderWine()) {
    Result r;
    r.code = test::RunProcess(Tool(), {u"check", u"--ca-bundle", External(work / u"test.key")}, &r.out, &r.err);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "rudu-release: --ca-bundle is for the Linux tool: on Windows the system's certificate store "
                     "decides what is trusted\n");
    return;  // the Windows tool trusts the system's store only, as the updater does
  }
  // The test build trusts the test authority's ca.pem; beside it lies the
  // host's self-signed certificate, an authority that signed nothing served.
  const std::string good_ca = build_config::kCaBundle;
  const std::string pki = good_ca.substr(0, good_ca.rfind('/'));
  const std::string other_ca = pki + "/self-signed.pem";
  const std::string envelope_url = kOrigin + kEnvelope;
  const std::string unchained = "legacy stable: FAILED: HTTPS request failed. " + envelope_url +
                                " (SSL certificate problem: unable to get local issuer certificate)";
  const struct {
    const char* name;
    std::vector<std::u16string> args;
    std::string ssl_cert_file;
    int code;
    std::vector<std::string> lines;
  } cases[] = {
      {"another authority named", {u"--ca-bundle", Widen(other_ca)}, "", 1,
       {"trusting the certificate authorities in " + other_ca + " (--ca-bundle)", unchained}},
      // SSL_CERT_FILE stands in for the system's store only: this build
      // trusts an authority file of its own, and keeps it.
      {"another authority from the environment", {}, other_ca, 0, {"legacy stable: release r2, sequence 2, 3 files, " +
       std::to_string(release.at(u"Rc\\PICINFO.BIN").size() + release.at(u"Rc\\ZONINFO.BIN").size() +
                      release.at(u"ZodiDizorOri.exe").size()) + " bytes"}},
      {"the option wins over the environment", {u"--ca-bundle", Widen(good_ca)}, other_ca, 0,
       {"trusting the certificate authorities in " + good_ca + " (--ca-bundle)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnvironment environment("SSL_CERT_FILE", c.ssl_cert_file);
    std::vector<std::u16string> args = {u"--domain", u"legacy", u"--channel", u"stable"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = Check(args);
    EXPECT_EQ(r.code, c.code) << r.out;
    for (const auto& line : c.lines) EXPECT_TRUE(HasLine(r.out, line)) << line << "\nin\n" << r.out;
  }
  // A file that is not there is a local error: the host is not asked.
  host.Reset();
  Result missing;
  missing.code = test::RunProcess(Tool(), {u"check", u"--ca-bundle", Widen(pki + "/absent.pem")}, &missing.out,
                                  &missing.err);
  EXPECT_EQ(missing.code, 2);
  EXPECT_EQ(missing.err, "rudu-release: cannot read the certificate authority file " + pki +
                             "/absent.pem (--ca-bundle)\n");
  EXPECT_TRUE(host.Requests().empty());
}

// The updater accepts what it got on a later attempt: a warning that names
// the failed attempts, not a failure.
TEST_F(ReleaseCheck, AnEnvelopeThatTheRetriesRecoverIsAWarning) {
  host.SetFault(kEnvelope, test::UpdateHost::Fault::Status500, 2);
  const Result r = Check({u"--domain", u"legacy", u"--channel", u"stable"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(HasLine(r.out,
                      "  warning: the envelope arrived on attempt 3 of 3; "
                      "attempt 1: HTTPS response status is not 200.; attempt 2: HTTPS response status is not 200.; "
                      "an updater that meets this on every attempt fails"))
      << r.out;
  EXPECT_EQ(Lines(r.out).back(), "passed: every updater would accept and install what is served");
}

// A slow envelope: the first answer stalls halfway, the updater gives up on
// it after its stall limit, and the retry gets the whole envelope.
TEST_F(ReleaseCheck, ASlowEnvelopeThatTheRetriesRecoverIsAWarning) {
  if (test::RunningUnderWine()) GTEST_SKIP() << "the receive time-out is WinINet's own; shown on Linux";
  host.SetFault(kEnvelope, test::UpdateHost::Fault::Stall, 1, 40000);
  const Result r = Check({u"--domain", u"legacy", u"--channel", u"stable"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(HasLine(r.out,
                      "  warning: the envelope arrived on attempt 2 of 3; attempt 1: HTTPS response read failed.; an "
                      "updater that meets this on every attempt fails"))
      << r.out;
  // The first file twice: the second time from its middle, to see whether
  // the host honours a Range.
  EXPECT_EQ(host.Requests(), (std::vector<std::string>{kEnvelope, kEnvelope, FileUrlPath("r2", "Rc/PICINFO.BIN"),
                                                       FileUrlPath("r2", "Rc/PICINFO.BIN"),
                                                       FileUrlPath("r2", "Rc/ZONINFO.BIN"),
                                                       FileUrlPath("r2", "ZodiDizorOri.exe")}));
}

TEST_F(ReleaseCheck, AChannelThatIsNotPublishedFailsOnlyWhenAskedForByName) {
  const struct {
    std::vector<std::u16string> args;
    int code;
    std::vector<std::string> lines;
  } cases[] = {
      {{u"--domain", u"legacy", u"--channel", u"stable"}, 0, {}},
      {{u"--domain", u"v2", u"--channel", u"stable"},
       1,
       {"v2 stable: FAILED: not published: HTTPS response status is not 200. " + kOrigin +
        "/RuduVodadu/v2/channels/stable.signed.json (status 404)"}},
      {{u"--channel", u"test"},
       1,
       {"legacy test: FAILED: not published: HTTPS response status is not 200. " + kOrigin +
            "/RuduVodadu/channels/test.signed.json (status 404)",
        "v2 test: FAILED: not published: HTTPS response status is not 200. " + kOrigin +
            "/RuduVodadu/v2/channels/test.signed.json (status 404)",
        "FAILED: 2 problems; an updater would refuse or fail"}},
      {{u"--domain", u"legacy"},
       1,
       {"legacy test: FAILED: not published: HTTPS response status is not 200. " + kOrigin +
        "/RuduVodadu/channels/test.signed.json (status 404)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.args[0] + u" " + c.args[1]));
    const Result r = Check(c.args);
    EXPECT_EQ(r.code, c.code) << r.out;
    for (const auto& line : c.lines) EXPECT_TRUE(HasLine(r.out, line)) << line << "\nin\n" << r.out;
  }
  // Nothing published at all, nothing named: what an upload to another
  // bucket or prefix looks like, unless the publisher expects an empty host.
  test::TempDir empty;
  host.Serve(empty.path());
  const Result r = Check({});
  EXPECT_EQ(r.code, 1) << r.out;
  for (const char* path : {"/RuduVodadu/channels/stable.signed.json", "/RuduVodadu/channels/test.signed.json",
                           "/RuduVodadu/v2/channels/stable.signed.json", "/RuduVodadu/v2/channels/test.signed.json"})
    EXPECT_NE(r.out.find(path + std::string(" (status 404)")), std::string::npos) << path << "\n" << r.out;
  EXPECT_EQ(Lines(r.out).back(), "FAILED: nothing is published on " + kOrigin +
                                     "; was the tree uploaded to another bucket or prefix? (--allow-empty when an "
                                     "empty host is expected)");
  const Result allowed = Check({u"--allow-empty"});
  EXPECT_EQ(allowed.code, 0) << allowed.out;
  EXPECT_EQ(Lines(allowed.out).back(), "passed: nothing is published, as --allow-empty expects");
  // A host that serves a channel passes with or without the option.
  host.Serve(Tree());
  for (const std::vector<std::u16string>& args : {std::vector<std::u16string>{}, {u"--allow-empty"}}) {
    const Result some = Check(args);
    EXPECT_EQ(some.code, 0) << some.out;
    EXPECT_EQ(Lines(some.out).back(), "passed: every updater would accept and install what is served");
  }
}

TEST_F(ReleaseCheck, AGameRootTellsTheChangedFilesTheirBytesAndAnOlderReleaseRefused) {
  Install("r1", 1, old_release);
  const Files before = Snapshot(game.path());
  const std::u16string root = External(game.path());
  Result r = Check({u"--domain", u"legacy", u"--channel", u"stable", u"--game", root});
  EXPECT_EQ(r.code, 0) << r.out;
  // The files whose bytes differ between the two releases, and their sum.
  std::vector<std::string> changed;
  uint64_t bytes = 0;
  for (const auto& f : release) {
    if (old_release.at(f.first) == f.second) continue;
    changed.push_back("    " + Slashed(f.first) + " (" + std::to_string(f.second.size()) + " bytes)");
    bytes += f.second.size();
  }
  ASSERT_EQ(changed.size(), 2u);
  std::vector<std::string> expected = {"  game " + Narrow(root) +
                                       ": installed sequence 1; an updater there would download 2 files, " +
                                       std::to_string(bytes) + " bytes:"};
  expected.insert(expected.end(), changed.begin(), changed.end());
  std::vector<std::string> lines = Lines(r.out);
  const auto at = std::find(lines.begin(), lines.end(), expected[0]);
  ASSERT_NE(at, lines.end()) << r.out;
  EXPECT_EQ(std::vector<std::string>(at, std::min(lines.end(), at + 3)), expected);
  EXPECT_EQ(Snapshot(game.path()), before);  // only read

  // With this release installed there is nothing to fetch; with a later one
  // installed the served release is refused.
  Install("r2", 2, release);
  r = Check({u"--domain", u"legacy", u"--channel", u"stable", u"--game", root});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(
      HasLine(r.out, "  game " + Narrow(root) + ": installed sequence 2; an updater there would download nothing"))
      << r.out;
  Files later = release;
  later[u"Rc\\ZONINFO.BIN"] = "zone index 3";
  Install("r3", 3, later);
  const Files installed = Snapshot(game.path());
  r = Check({u"--domain", u"legacy", u"--channel", u"stable", u"--game", root});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_TRUE(HasLine(r.out, "  game " + Narrow(root) +
                                 ": installed sequence 3; refused: a release older than the installed one is never "
                                 "installed"))
      << r.out;
  EXPECT_EQ(Lines(r.out).back(), "FAILED: 1 problem; an updater would refuse or fail");
  EXPECT_EQ(Snapshot(game.path()), installed);
}

std::string HttpDate(std::time_t when) {
  char text[64];
  std::tm parts{};
#ifdef _WIN32
  gmtime_s(&parts, &when);
#else
  gmtime_r(&when, &parts);
#endif
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

// What the host says about caching and encoding, as the platform layer reads
// it from the real response.
TEST_F(ReleaseCheck, LongCachingAndContentEncodingAreWarnedAbout) {
  const std::string expires = HttpDate(std::time(nullptr) + 7200);
  const std::string advice =
      "; players would not see the next release for that long (serve it with Cache-Control: no-cache, or "
      "max-age=60 or less)";
  const std::string picture = FileUrlPath("r2", "Rc/PICINFO.BIN");
  const struct {
    const char* name;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    bool gzip;
    int code;
    std::string warning;  // "" for none
  } cases[] = {
      {"an hour", kEnvelope, {{"Cache-Control", "public, max-age=3600"}}, false, 0,
       "  warning: caches may keep the envelope for 3600 s (Cache-Control: public, max-age=3600)" + advice},
      {"a CDN's own lifetime", kEnvelope, {{"Cache-Control", "max-age=30, s-maxage=600"}}, false, 0,
       "  warning: caches may keep the envelope for 600 s (Cache-Control: max-age=30, s-maxage=600)" + advice},
      {"a minute", kEnvelope, {{"Cache-Control", "max-age=60"}}, false, 0, ""},
      {"no-cache wins over Expires", kEnvelope, {{"Cache-Control", "no-cache"}, {"Expires", expires}}, false, 0, ""},
      {"max-age wins over Expires", kEnvelope, {{"Cache-Control", "max-age=10"}, {"Expires", expires}}, false, 0, ""},
      {"a long Expires", kEnvelope, {{"Expires", expires}}, false, 0, "(Expires: " + expires},
      {"an Expires in the past", kEnvelope, {{"Expires", "0"}}, false, 0, ""},
      {"a compressed envelope", kEnvelope, {}, true, 1,
       "  warning: the envelope is sent with Content-Encoding: gzip; the updater never decodes, so it gets other "
       "bytes than were published"},
      {"a compressed file", picture, {}, true, 1,
       "  warning: Rc/PICINFO.BIN is sent with Content-Encoding: gzip; the updater never decodes, so it gets other "
       "bytes than were published"},
      {"an encoding that changes nothing", picture, {{"Content-Encoding", "identity"}}, false, 0,
       "  warning: Rc/PICINFO.BIN is sent with Content-Encoding: identity; the updater never decodes, so it gets "
       "other bytes than were published"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.Reset();
    host.Serve(Tree());
    if (!c.headers.empty()) host.AddHeaders(c.path, c.headers);
    if (c.gzip) host.SetFault(c.path, test::UpdateHost::Fault::Gzip);
    const Result r = Check({u"--domain", u"legacy", u"--channel", u"stable"});
    EXPECT_EQ(r.code, c.code) << r.out;
    std::vector<std::string> warnings;
    for (const auto& line : Lines(r.out))
      if (line.rfind("  warning: ", 0) == 0) warnings.push_back(line);
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << r.out;
    } else {
      ASSERT_EQ(warnings.size(), 1u) << r.out;
      EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
    }
  }
}

// The date forms HTTP allows, against the example of RFC 9110 (784111777 s),
// and the cache judgement on its own.
TEST(ReleaseCheckHeaders, HttpDatesAndCacheLifetimes) {
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994", "  Sun, 06 Nov 1994 08:49:37 GMT "}) {
    int64_t seconds = 0;
    EXPECT_TRUE(release::ParseHttpDate(text, seconds)) << text;
    EXPECT_EQ(seconds, 784111777) << text;
  }
  for (const char* text : {"0", "", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 31 Foo 1994 08:49:37 GMT",
                           "Sun, 06 Nov 1994 25:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT x"}) {
    int64_t seconds = 0;
    EXPECT_FALSE(release::ParseHttpDate(text, seconds)) << text;
  }
  const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
  const int64_t now = 784111777;
  const struct {
    std::string cache_control, expires, date;
    bool warned;
  } cases[] = {
      {"max-age=61", "", date, true},
      {"max-age=60", "", date, false},
      {"MAX-AGE=\"3600\"", "", date, true},
      {"no-store, max-age=3600", "", date, false},
      {"no-cache=\"Set-Cookie\", max-age=3600", "", date, true},
      {"public", "Sun, 06 Nov 1994 08:50:38 GMT", date, true},
      {"public", "Sun, 06 Nov 1994 08:50:37 GMT", date, false},
      {"", "Sun, 06 Nov 1994 09:49:37 GMT", "", true},  // no Date: against the clock given
      {"", "Sun, 06 Nov 1994 09:49:37 GMT", "Sun, 06 Nov 1994 09:49:00 GMT", false},
      {"max-age=banana", "", date, false},
      {"", "", date, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!release::EnvelopeCacheWarning(c.cache_control, c.expires, c.date, now).empty(), c.warned)
        << c.cache_control << " | " << c.expires << " | " << c.date;
  }
}

}  // namespace
