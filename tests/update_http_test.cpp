// HTTPS downloads against the local update host (real TLS on loopback with
// the test certificate authority).
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/platform.h"
#include "rudu_build_config.h"
#include "test_support.h"
#include "update_host_client.h"
#include "update_http.h"
#include "updater_run.h"

namespace {

using test::UpdateHost;

const char kEnvelopePath[] = "/RuduVodadu/channels/stable.signed.json";
const char kFilePath[] = "/RuduVodadu/releases/r1/files/Rc/PICINFO.BIN";

class Https : public ::testing::Test {
 protected:
  void SetUp() override {
    Put(kEnvelopePath, "{\"schema\":1}");
    Put(kFilePath, Body());
    Put("/RuduVodadu/v2/channels/stable.signed.json", "v2");
    host.Serve(tree.path());
  }
  void Put(const std::string& path, const std::string& bytes) {
    std::u16string p = tree.path();
    std::u16string rel = test::Widen(path);
    for (auto& c : rel)
      if (c == u'/') c = u'\\';
    size_t start = 1;
    for (;;) {
      const size_t sep = rel.find(u'\\', start);
      if (sep == std::u16string::npos) break;
      const std::u16string dir = p + rel.substr(0, sep);
      if (!test::Exists(dir)) test::MakeDir(dir);
      start = sep + 1;
    }
    test::WriteFile(p + rel, bytes);
  }
  static std::string Body() {
    std::string s(200000, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 7 + 3);
    return s;
  }
  test::TempDir tree;
  test::TempDir staging;
  UpdateHost host;
};

TEST_F(Https, DownloadsIntoMemoryAndIntoAFile) {
  std::vector<uint8_t> body;
  std::u16string error = u"untouched";
  ASSERT_TRUE(DownloadHttps(UpdateDomain::Legacy, UpdateHost::Url(kEnvelopePath), body, 1048576, error));
  EXPECT_EQ(std::string(body.begin(), body.end()), "{\"schema\":1}");
  EXPECT_EQ(error, u"untouched");
  const std::u16string file = staging / u"sub\\dir\\PICINFO.BIN";  // its directory is made
  ASSERT_TRUE(DownloadHttpsToFile(UpdateDomain::Legacy, UpdateHost::Url(kFilePath), staging.path(), file, Body().size(), error));
  EXPECT_EQ(test::ReadFile(file), Body());
  EXPECT_EQ(error, u"untouched");
  for (const auto& agent : host.UserAgents()) EXPECT_EQ(agent, "RuduVodadur/2.0");
  EXPECT_EQ(host.Requests(), (std::vector<std::string>{kEnvelopePath, kFilePath}));
}

// Refused before any connection: the host sees nothing.
TEST_F(Https, UrlsOutsideTheDomainTreeAreRefusedBeforeAnyRequest) {
  const std::string origin = test::Narrow(RUDU_UPDATE_ORIGIN);
  const std::string port = std::to_string(build_config::kUpdatePort);
  struct Case {
    UpdateDomain domain;
    std::string url;
  };
  const Case cases[] = {
      {UpdateDomain::Legacy, "https://example.invalid:" + port + "/RuduVodadu/channels/stable.signed.json"},
      {UpdateDomain::Legacy, "https://localhost:1" + port + "/RuduVodadu/channels/stable.signed.json"},
      {UpdateDomain::Legacy, "https://localhost/RuduVodadu/channels/stable.signed.json"},
      {UpdateDomain::Legacy, "https://user@localhost:" + port + "/RuduVodadu/channels/stable.signed.json"},
      {UpdateDomain::Legacy, "http://localhost:" + port + "/RuduVodadu/channels/stable.signed.json"},
      {UpdateDomain::Legacy, origin + "/RuduVodadu/channels/stable.signed.json?x=1"},
      {UpdateDomain::Legacy, origin + "/RuduVodadu/channels/stable.signed.json#frag"},
      {UpdateDomain::Legacy, origin + "/RuduVodadu/channels\\stable.signed.json"},
      {UpdateDomain::Legacy, origin + "/RuduVodadu/releases/../channels/stable.signed.json"},
      {UpdateDomain::Legacy, origin + "/RuduVodadu/v2/channels/stable.signed.json"},
      {UpdateDomain::Legacy, origin + "/RuduVodaduX/channels/stable.signed.json"},
      {UpdateDomain::V2, origin + "/RuduVodadu/channels/stable.signed.json"},
      {UpdateDomain::Legacy, origin + "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::u16string url = test::Widen(c.url);
    EXPECT_FALSE(IsAllowedHttpsUrl(c.domain, url));
    std::vector<uint8_t> body;
    std::u16string error;
    EXPECT_FALSE(DownloadHttps(c.domain, url, body, 1048576, error));
    EXPECT_EQ(error, u"Update URL is invalid.");
    // The file is created first and deleted again.
    const std::u16string file = staging / u"f.bin";
    test::WriteFile(file, "old");
    EXPECT_FALSE(DownloadHttpsToFile(c.domain, url, staging.path(), file, 3, error));
    EXPECT_EQ(error, u"Update URL is invalid.");
    EXPECT_FALSE(test::Exists(file));
  }
  EXPECT_TRUE(host.Requests().empty());
  // The prefix compares without regard to letter case; the host name too.
  EXPECT_TRUE(IsAllowedHttpsUrl(UpdateDomain::Legacy, test::Widen("HTTPS://LOCALHOST:" + port + "/RUDUVODADU/x")));
  EXPECT_TRUE(IsAllowedHttpsUrl(UpdateDomain::V2, test::Widen(origin + "/RuduVodadu/v2/channels/test.signed.json")));
}

TEST_F(Https, LimitsAreExact) {
  std::vector<uint8_t> body;
  std::u16string error;
  for (uint64_t limit : {uint64_t{0}, kMaxDownloadBytes + 1}) {
    EXPECT_FALSE(DownloadHttps(UpdateDomain::Legacy, UpdateHost::Url(kFilePath), body, limit, error));
    EXPECT_EQ(error, u"Update size limit is invalid.");
    EXPECT_FALSE(DownloadHttpsToFile(UpdateDomain::Legacy, UpdateHost::Url(kFilePath), staging.path(), staging / u"f", limit, error));
    EXPECT_EQ(error, u"Update file size is invalid.");
  }
  EXPECT_TRUE(host.Requests().empty());
  const uint64_t size = Body().size();
  ASSERT_TRUE(DownloadHttps(UpdateDomain::Legacy, UpdateHost::Url(kFilePath), body, size, error));
  EXPECT_EQ(body.size(), size);
  EXPECT_FALSE(DownloadHttps(UpdateDomain::Legacy, UpdateHost::Url(kFilePath), body, size - 1, error));
  EXPECT_EQ(error, u"HTTPS response exceeds the declared size limit. (/RuduVodadu/releases/r1/files/Rc/PICINFO.BIN)");
  // The largest limit is a valid one.
  EXPECT_TRUE(DownloadHttps(UpdateDomain::Legacy, UpdateHost::Url(kFilePath), body, kMaxDownloadBytes, error));

  // A file is exactly the manifest's size: one byte short or long leaves nothing.
  const std::u16string file = staging / u"f.bin";
  error = u"untouched";
  EXPECT_FALSE(DownloadHttpsToFile(UpdateDomain::Legacy, UpdateHost::Url(kFilePath), staging.path(), file, size + 1, error));
  EXPECT_EQ(error, u"HTTPS response size does not match the manifest. (/RuduVodadu/releases/r1/files/Rc/PICINFO.BIN)");
  EXPECT_FALSE(test::Exists(file));
  error = u"untouched";
  EXPECT_FALSE(DownloadHttpsToFile(UpdateDomain::Legacy, UpdateHost::Url(kFilePath), staging.path(), file, size - 1, error));
  EXPECT_EQ(error, u"untouched");  // a longer body stops without a message of its own
  EXPECT_FALSE(test::Exists(file));
  EXPECT_FALSE(DownloadHttpsToFile(UpdateDomain::Legacy, UpdateHost::Url(kFilePath), staging.path(), u"f.bin", size, error));
  EXPECT_EQ(error, u"Cannot create update staging directory.");
}

TEST_F(Https, BodiesThatEndWrongLeaveNoFile) {
  const uint64_t size = Body().size();
  const std::u16string file = staging / u"f.bin";
  std::u16string error;
  // A body that ends before its announced length ends there on both builds;
  // the size check names the fault.
  host.SetFault(kFilePath, UpdateHost::Fault::ShortBody, 1);
  EXPECT_FALSE(DownloadHttpsToFile(UpdateDomain::Legacy, UpdateHost::Url(kFilePath), staging.path(), file, size, error));
  EXPECT_EQ(error, u"HTTPS response size does not match the manifest. (/RuduVodadu/releases/r1/files/Rc/PICINFO.BIN)");
  EXPECT_FALSE(test::Exists(file));
  host.SetFault(kFilePath, UpdateHost::Fault::LongBody, 1);
  EXPECT_FALSE(DownloadHttpsToFile(UpdateDomain::Legacy, UpdateHost::Url(kFilePath), staging.path(), file, size, error));
  EXPECT_FALSE(test::Exists(file));
  ASSERT_TRUE(DownloadHttpsToFile(UpdateDomain::Legacy, UpdateHost::Url(kFilePath), staging.path(), file, size, error));
  EXPECT_EQ(test::ReadFile(file), Body());
}

TEST_F(Https, StatusOtherThan200AndRedirectsFail) {
  struct Case {
    UpdateHost::Fault fault;
    const char16_t* message;
  };
  // The message names the status and the path below the host.
  const Case cases[] = {
      {UpdateHost::Fault::Status404, u"HTTPS response status is not 200. (status 404: /RuduVodadu/channels/stable.signed.json)"},
      {UpdateHost::Fault::Status500, u"HTTPS response status is not 200. (status 500: /RuduVodadu/channels/stable.signed.json)"},
      {UpdateHost::Fault::Redirect, u"HTTPS response status is not 200. (status 302: /RuduVodadu/channels/stable.signed.json)"},
      {UpdateHost::Fault::Reset, u"HTTPS request failed. (/RuduVodadu/channels/stable.signed.json)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(test::Narrow(c.message));
    host.Reset();
    host.Serve(tree.path());
    host.SetFault(kEnvelopePath, c.fault, 1);
    std::vector<uint8_t> body;
    std::u16string error;
    EXPECT_FALSE(DownloadHttps(UpdateDomain::Legacy, UpdateHost::Url(kEnvelopePath), body, 1048576, error));
    if (c.fault == UpdateHost::Fault::Reset && test::RunningUnderWine()) {
      // Wine's WinINet may hand back a request whose connection was reset
      // before any answer and fail only when the status is read; Windows
      // fails the request itself.
      EXPECT_TRUE(error == u"HTTPS request failed. (/RuduVodadu/channels/stable.signed.json)" ||
                  error == u"HTTPS response status is not 200. (/RuduVodadu/channels/stable.signed.json)")
          << test::Narrow(error);
    } else {
      EXPECT_EQ(error, c.message);
    }
    // Only the one request: a redirect is never followed.
    EXPECT_EQ(host.Requests(), std::vector<std::string>{kEnvelopePath});
  }
}

TEST_F(Https, ACertificateThatIsUntrustedOrForAnotherHostFails) {
  for (const char* which : {"self_signed", "wrong_host"}) {
    SCOPED_TRACE(which);
    host.UseCertificate(which);
    std::vector<uint8_t> body;
    std::u16string error;
    EXPECT_FALSE(DownloadHttps(UpdateDomain::Legacy, UpdateHost::Url(kEnvelopePath), body, 1048576, error));
    EXPECT_EQ(error, u"HTTPS request failed. (/RuduVodadu/channels/stable.signed.json)");
    const std::u16string file = staging / u"f.bin";
    EXPECT_FALSE(DownloadHttpsToFile(UpdateDomain::Legacy, UpdateHost::Url(kFilePath), staging.path(), file, Body().size(), error));
    EXPECT_EQ(error, u"HTTPS request failed. (/RuduVodadu/releases/r1/files/Rc/PICINFO.BIN)");
    EXPECT_FALSE(test::Exists(file));
  }
}

// A watch hears what each response said about itself, through the platform
// layer (HttpQueryInfoW, libcurl's header callback), without changing the
// download. The host adds the fields; a repeated one reads as one list.
TEST_F(Https, AWatchReadsTheStatusTheHeaderFieldsAndTheBytesSoFar) {
  host.AddHeaders(kEnvelopePath, {{"Cache-Control", "public"}, {"cache-control", "max-age=600"}, {"Expires", "0"}});
  DownloadWatch watch;
  watch.header_names = {"CACHE-CONTROL", "Content-Encoding", "Content-Length", "expires"};
  std::vector<uint64_t> seen;
  watch.on_bytes = [&](uint64_t received) { seen.push_back(received); };
  std::vector<uint8_t> body;
  std::u16string error = u"untouched";
  ASSERT_TRUE(DownloadHttps(UpdateDomain::Legacy, UpdateHost::Url(kEnvelopePath), body, 1048576, error, &watch));
  EXPECT_EQ(std::string(body.begin(), body.end()), "{\"schema\":1}");
  EXPECT_EQ(error, u"untouched");
  EXPECT_EQ(watch.status, 200u);
  EXPECT_EQ(watch.header_values, (std::vector<std::string>{"public, max-age=600", "", "12", "0"}));
  EXPECT_EQ(seen, std::vector<uint64_t>{12});

  const std::u16string file = staging / u"f.bin";
  watch.header_names = {"Content-Type"};
  seen.clear();
  ASSERT_TRUE(DownloadHttpsToFile(UpdateDomain::Legacy, UpdateHost::Url(kFilePath), staging.path(), file,
                                  Body().size(), error, &watch));
  EXPECT_EQ(test::ReadFile(file), Body());
  EXPECT_EQ(watch.header_values, std::vector<std::string>{"application/octet-stream"});
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), Body().size());

  // A refused response tells its status, and no field.
  struct Case {
    UpdateHost::Fault fault;
    uint32_t status;
  } cases[] = {{UpdateHost::Fault::Status404, 404}, {UpdateHost::Fault::Redirect, 302}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    host.SetFault(kFilePath, c.fault, 1);
    EXPECT_FALSE(DownloadHttpsToFile(UpdateDomain::Legacy, UpdateHost::Url(kFilePath), staging.path(), file,
                                     Body().size(), error, &watch));
    EXPECT_EQ(error, u"HTTPS response status is not 200. (status " + test::Widen(std::to_string(c.status)) +
                         u": /RuduVodadu/releases/r1/files/Rc/PICINFO.BIN)");
    EXPECT_EQ(watch.status, c.status);
    EXPECT_EQ(watch.header_values, std::vector<std::string>{""});
    EXPECT_FALSE(test::Exists(file));
  }
  // Nothing is asked for by a URL refused before any connection.
  EXPECT_FALSE(DownloadHttps(UpdateDomain::V2, UpdateHost::Url(kEnvelopePath), body, 1048576, error, &watch));
  EXPECT_EQ(watch.status, 0u);
}

// WinINet's receive time-out governs the Windows build; libcurl's stall
// limit is the POSIX counterpart: a body that stops for 15 s ends the read.
TEST_F(Https, AStalledBodyEndsTheDownload) {
  if (test::RunningUnderWine())
    GTEST_SKIP() << "Wine's WinINet does not end a stalled body at its receive time-out: the read waits for the host";
  host.SetFault(kFilePath, UpdateHost::Fault::Stall, 1, 40000);
  const std::u16string file = staging / u"f.bin";
  std::u16string error;
  const uint32_t start = platform::TickCount();
  EXPECT_FALSE(DownloadHttpsToFile(UpdateDomain::Legacy, UpdateHost::Url(kFilePath), staging.path(), file, Body().size(), error));
  const uint32_t elapsed = platform::TickCount() - start;
  EXPECT_EQ(error, u"HTTPS response read failed. (/RuduVodadu/releases/r1/files/Rc/PICINFO.BIN)");
  EXPECT_FALSE(test::Exists(file));
  EXPECT_GE(elapsed, 14000u);
  EXPECT_LT(elapsed, 39000u);  // ended by the stall limit, not by the host
}

}  // namespace

// A line too slow to bring the rest soon ends the download once one window
// of the build has passed (3 s in a test build): a rate below the floor, or
// more to come than the bound allows at the rate. The message names the rate
// and the path; a caller that asks keeps the bytes that came.
TEST_F(Https, ALineTooSlowToFinishEndsTheDownloadAndKeepsWhatCame) {
  const char kBigPath[] = "/RuduVodadu/releases/r1/files/Rc/big.dat";
  const std::string big(400 * 1024, 'b');  // at 1 KiB/s far beyond the bound
  Put(kBigPath, big);
  struct Case {
    const char* name;
    const char* path;
    int rate;
    std::string content;
  } cases[] = {{"below the floor", kFilePath, 2, Body()}, {"beyond the bound", kBigPath, 1024, big}};
  const std::u16string file = staging / u"slow.bin";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.Reset();
    host.SetTrickle(c.path, c.rate);
    FileDownload how;
    std::u16string error;
    EXPECT_FALSE(DownloadHttpsToFile(UpdateDomain::Legacy, UpdateHost::Url(c.path), staging.path(), file,
                                     c.content.size(), error, nullptr, &how));
    EXPECT_TRUE(IsTooSlowError(error)) << test::Narrow(error);
    const std::string text = test::Narrow(error);
    EXPECT_EQ(text.rfind("Update download is too slow to finish in this start. (", 0), 0u) << text;
    EXPECT_NE(text.find(" B/s over the last "), std::string::npos) << text;
    EXPECT_NE(text.find(std::string(" bytes to come: ") + c.path + ")"), std::string::npos) << text;
    EXPECT_GT(how.kept, 0u);
    EXPECT_LT(how.kept, c.content.size());
    EXPECT_TRUE(test::ReadFile(file) == c.content.substr(0, how.kept));
    EXPECT_EQ(host.Requests(), std::vector<std::string>{c.path});
    test::RemoveFile(file);
  }
  // The envelope keeps the same pace.
  host.Reset();
  host.SetTrickle(kEnvelopePath, 2);
  std::vector<uint8_t> body;
  std::u16string error;
  EXPECT_FALSE(DownloadHttps(UpdateDomain::Legacy, UpdateHost::Url(kEnvelopePath), body, 1048576, error));
  EXPECT_TRUE(IsTooSlowError(error)) << test::Narrow(error);
  EXPECT_NE(test::Narrow(error).find(std::string(" bytes to come: ") + kEnvelopePath + ")"), std::string::npos)
      << test::Narrow(error);
}

// A partial file goes on from its end with "Range: bytes=N-": a 206 for
// exactly the rest of exactly this file is appended; a host that ignores the
// Range sends the whole, which starts the file again; a 206 naming another
// offset or another total is refused and leaves no file. A file that is not
// as long as the caller says is not continued at all.
TEST_F(Https, APartialFileGoesOnFromItsEndOnlyWithExactlyTheRest) {
  const std::string whole = Body();
  const uint64_t half = whole.size() / 2;
  const std::string asked = "bytes=" + std::to_string(half) + "-";
  const std::u16string file = staging / u"partial.bin";
  struct Case {
    const char* name;
    bool faulty;
    UpdateHost::Fault fault;
    uint64_t resume_from;
    std::string range;  // the request's
    int status;         // the host's answer
    const char16_t* error;
  } cases[] = {
      {"an exact 206", false, UpdateHost::Fault::Reset, half, asked, 206, nullptr},
      {"a host that ignores Range", true, UpdateHost::Fault::IgnoreRange, half, asked, 200, nullptr},
      {"a file of another length", false, UpdateHost::Fault::Reset, half + 1, "", 200, nullptr},
      {"another offset", true, UpdateHost::Fault::RangeOffset, half, asked, 206,
       u"Content-Range \"bytes 100001-199999/200000\""},
      {"another total", true, UpdateHost::Fault::RangeTotal, half, asked, 206,
       u"Content-Range \"bytes 100000-199999/200001\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.Reset();
    if (c.faulty) host.SetFault(kFilePath, c.fault, 1);
    test::WriteFile(file, whole.substr(0, half));
    FileDownload how;
    how.resume_from = c.resume_from;
    std::u16string error;
    const bool ok = DownloadHttpsToFile(UpdateDomain::Legacy, UpdateHost::Url(kFilePath), staging.path(), file,
                                        whole.size(), error, nullptr, &how);
    const std::vector<UpdateHost::Request> log = host.Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].range, c.range);
    EXPECT_EQ(log[0].status, c.status);
    EXPECT_EQ(how.kept, 0u);
    if (!c.error) {
      EXPECT_TRUE(ok) << test::Narrow(error);
      EXPECT_TRUE(test::ReadFile(file) == whole);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error, u"HTTPS response range does not continue the staged file. (status 206, " +
                           std::u16string(c.error) + u": " + test::Widen(kFilePath) + u")");
      EXPECT_FALSE(test::Exists(file));
    }
  }
  // A host whose file is no longer than the partial one answers 416: the
  // partial file is of no use, and goes.
  host.Reset();
  host.SetFault(kFilePath, UpdateHost::Fault::ShortDeclared, 1);
  test::WriteFile(file, whole.substr(0, whole.size() - 1));
  FileDownload how;
  how.resume_from = whole.size() - 1;
  std::u16string error;
  EXPECT_FALSE(DownloadHttpsToFile(UpdateDomain::Legacy, UpdateHost::Url(kFilePath), staging.path(), file,
                                   whole.size(), error, nullptr, &how));
  EXPECT_EQ(error, u"HTTPS response status is not 200. (status 416: " + test::Widen(kFilePath) + u")");
  EXPECT_EQ(how.kept, 0u);
  EXPECT_FALSE(test::Exists(file));
}
