// The local update host itself, seen from a client that is not the updater's:
// libcurl on Linux, WinINet under Wine. The updater's own HTTPS tests lean on
// these switches, so each is shown to do what it says.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "rudu_build_config.h"
#include "test_support.h"
#include "update_host_client.h"

#ifdef _WIN32
#include <windows.h>
#include <wininet.h>
#else
#include <curl/curl.h>
#endif

namespace {

using test::UpdateHost;

// One response as seen by a client that is not the updater's; Fetch fills it on both builds.
struct Fetched {
  bool complete = false;  // the client saw the whole response without a transport error
  int status = 0;         // 0 when no response arrived
  std::string body;
  std::string headers;  // the response's header lines, each ending in CR LF
  std::string error;
  long code = 0;  // GetLastError() of the failed WinINet call, or the CURLcode
};

// The host's user-agent check compares against this constant, so the literal given to
// InternetOpenW must stay the same.
const char kUserAgent[] = "update-host-test/1";

#ifdef _WIN32

Fetched Fetch(const std::u16string& url) {
  Fetched f;
  HINTERNET session = InternetOpenW(L"update-host-test/1", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  if (!session) {
    f.error = "InternetOpenW failed: " + std::to_string(GetLastError());
    return f;
  }
  DWORD timeout = 30000;
  InternetSetOptionW(session, INTERNET_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout);
  // NO_AUTO_REDIRECT keeps a 302 visible as status 302, and the host logs only one request for it.
  // The cache flags make every fetch reach the host, so the host's log counts each one.
  const DWORD flags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_SECURE |
                      INTERNET_FLAG_NO_AUTO_REDIRECT | INTERNET_FLAG_NO_UI | INTERNET_FLAG_PRAGMA_NOCACHE;
  HINTERNET request =
      InternetOpenUrlW(session, reinterpret_cast<const wchar_t*>(url.c_str()), nullptr, 0, flags, 0);
  if (!request) {
    f.code = static_cast<long>(GetLastError());
    f.error = "InternetOpenUrlW failed: " + std::to_string(f.code);
    InternetCloseHandle(session);
    return f;
  }
  DWORD status = 0, size = sizeof status;
  // Wine's WinINet opens a request whose connection was reset before any
  // answer, and then reports status 0 for it.
  if (!HttpQueryInfoW(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr) ||
      status == 0) {
    f.error = "no status line: " + std::to_string(GetLastError());
    InternetCloseHandle(request);
    InternetCloseHandle(session);
    return f;
  }
  f.status = static_cast<int>(status);
  // raw_size is a byte count both in and out, hence the division by sizeof(wchar_t). If the
  // headers do not fit into 16384 wide characters, the query fails and headers stays empty.
  std::vector<wchar_t> raw(16384);
  DWORD raw_size = static_cast<DWORD>(raw.size() * sizeof(wchar_t));
  if (HttpQueryInfoW(request, HTTP_QUERY_RAW_HEADERS_CRLF, raw.data(), &raw_size, nullptr))
    f.headers = test::Narrow(std::u16string(reinterpret_cast<const char16_t*>(raw.data()), raw_size / sizeof(wchar_t)));
  // complete becomes true only when InternetReadFile reports 0 bytes. A failed read leaves it
  // false and keeps the body received so far.
  for (;;) {
    char buffer[16384];
    DWORD got = 0;
    if (!InternetReadFile(request, buffer, sizeof buffer, &got)) {
      f.error = "InternetReadFile failed: " + std::to_string(GetLastError());
      break;
    }
    if (got == 0) {
      f.complete = true;
      break;
    }
    f.body.append(buffer, got);
  }
  InternetCloseHandle(request);
  InternetCloseHandle(session);
  return f;
}

#else

// Serves as both the body and the header callback. Returning size*count tells libcurl that every
// byte was taken; any other count would abort the transfer.
size_t Append(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

Fetched Fetch(const std::u16string& url) {
  // A function-local static, so curl_global_init runs once, on the first Fetch. If it failed,
  // every later Fetch reports that libcurl cannot start.
  static const bool started = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  Fetched f;
  CURL* curl = started ? curl_easy_init() : nullptr;
  if (!curl) {
    f.error = "libcurl cannot start";
    return f;
  }
  const std::string narrow_url = test::Narrow(url);
  char message[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_URL, narrow_url.c_str());
  // Trusts only the build's CA bundle; kTrustHint explains what a failure here usually means.
  curl_easy_setopt(curl, CURLOPT_CAINFO, build_config::kCaBundle);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &f.body);
  // libcurl passes each header line, including the status line, with its CR LF, so f.headers can
  // be searched for whole "Name: value\r\n" lines.
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, Append);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &f.headers);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
  const CURLcode result = curl_easy_perform(curl);
  long status = 0;
  // The status is read even after a failure: a reset before any answer leaves 0, while a short
  // body still reports 200.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  f.status = static_cast<int>(status);
  f.complete = result == CURLE_OK;
  // The CURLcode is kept so that the certificate test can compare it with
  // CURLE_PEER_FAILED_VERIFICATION.
  f.code = result;
  if (!f.complete) f.error = std::string(curl_easy_strerror(result)) + ": " + message;
  curl_easy_cleanup(curl);
  return f;
}

#endif

std::string Pattern(size_t size) {
  std::string out(size, '\0');
  // Repeats the lowercase alphabet; 1000 bytes give 38 full alphabets followed by "abcdefghijkl".
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

// Appended to the failure message of fetches that should succeed, since a trust mismatch is the
// likely cause.
const char kTrustHint[] =
    " (the host must present build/test-pki's server certificate and this client must trust build/test-pki/ca.pem:"
    " RUDU_CA_BUNDLE on Linux, the CTest fixture wine_trust_test_ca under Wine)";

class UpdateHostTest : public testing::Test {
 protected:
  void SetUp() override {
    // The served tree sits inside dir_, and secret.txt sits beside it, outside the tree, so the
    // traversal cases can show that it never leaks.
    tree_ = dir_ / u"tree";
    test::MakeDir(tree_);
    for (const char16_t* d : {u"RuduVodadu", u"RuduVodadu\\channels", u"RuduVodadu\\releases",
                              u"RuduVodadu\\releases\\r1", u"RuduVodadu\\releases\\r1\\files"})
      test::MakeDir(tree_ + u"\\" + d);
    test::WriteFile(tree_ + u"\\RuduVodadu\\channels\\stable.signed.json", kEnvelope);
    // The target of the Redirect fault in the fault test, which is never fetched because redirects
    // are not followed.
    test::WriteFile(tree_ + u"\\RuduVodadu\\channels\\test.signed.json", "moved here");
    test::WriteFile(tree_ + u"\\RuduVodadu\\releases\\r1\\files\\Game.bin", content_);
    test::WriteFile(dir_ / u"secret.txt", "outside the tree");
    // Serve comes last, after every file the cases expect is in place.
    host_.Serve(tree_);
  }

  const std::string kEnvelope = "{\"schema\":1}";
  const std::string kFile = "/RuduVodadu/releases/r1/files/Game.bin";
  const std::string content_ = Pattern(1000);
  test::TempDir dir_;
  std::u16string tree_;
  // Declared last, so it is destroyed before dir_ and the tree it serves are removed.
  UpdateHost host_;
};

TEST_F(UpdateHostTest, ServesFilesOfTheTreeAndNothingElse) {
  struct Case {
    std::string path;
    int status;
    std::string body;  // checked when the status is 200
  } cases[] = {
      {"/RuduVodadu/channels/stable.signed.json", 200, kEnvelope},
      {kFile, 200, content_},
      {"/RuduVodadu/channels/missing.signed.json", 404, ""},
      {"/RuduVodadu/channels/", 404, ""},  // never a listing
      {"/RuduVodadu/channels", 404, ""},   // a directory is no object
      {"/%2e%2e/secret.txt", 404, ""},
      {"/RuduVodadu/..%2f..%2fsecret.txt", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Every case, including the 404s, must finish without a transport error; only the status
    // differs.
    const Fetched f = Fetch(UpdateHost::Url(c.path));
    ASSERT_TRUE(f.complete) << f.error << kTrustHint;
    EXPECT_EQ(f.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(f.body, c.body);
    }
  }
  const std::vector<UpdateHost::Request> log = host_.Log();
  // Each fetch, refused or not, is logged exactly once by the host.
  ASSERT_EQ(log.size(), sizeof cases / sizeof cases[0]);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].path, cases[0].path);
  EXPECT_EQ(log[0].fault, "");
  EXPECT_EQ(log[1].path, kFile);
  // Every request in the log carried kUserAgent.
  for (const std::string& agent : host_.UserAgents()) EXPECT_EQ(agent, kUserAgent);
}

TEST_F(UpdateHostTest, EachFaultHitsTheNextRequestThenThePathIsServedAgain) {
  struct Case {
    UpdateHost::Fault fault;
    const char* name;
    int parameter_ms;
    // The cases use captureless lambdas, which convert to this plain function pointer.
    void (*check)(const Fetched& f, const std::string& content);
  } cases[] = {
      {UpdateHost::Fault::Reset, "reset", 0,
       [](const Fetched& f, const std::string&) {
         EXPECT_FALSE(f.complete);
         EXPECT_EQ(f.status, 0);
       }},
      {UpdateHost::Fault::Status500, "status500", 0,
       [](const Fetched& f, const std::string&) { EXPECT_EQ(f.status, 500); }},
      {UpdateHost::Fault::Status404, "status404", 0,
       [](const Fetched& f, const std::string&) { EXPECT_EQ(f.status, 404); }},
      {UpdateHost::Fault::Redirect, "redirect", 0,
       [](const Fetched& f, const std::string&) { EXPECT_EQ(f.status, 302); }},
      {UpdateHost::Fault::WrongBytes, "wrong_bytes", 0,
       [](const Fetched& f, const std::string& content) {
         EXPECT_EQ(f.status, 200);
         EXPECT_EQ(f.body.size(), content.size());
         EXPECT_NE(f.body, content);
       }},
      {UpdateHost::Fault::ShortBody, "short", 0,
       [](const Fetched& f, const std::string& content) {
         EXPECT_EQ(f.status, 200);
         EXPECT_EQ(f.body, content.substr(0, content.size() - 1));
#ifndef _WIN32
         EXPECT_FALSE(f.complete) << "a body shorter than its Content-Length is a transport error for libcurl";
#endif
       }},
      {UpdateHost::Fault::ShortDeclared, "short_declared", 0,
       [](const Fetched& f, const std::string& content) {
         EXPECT_TRUE(f.complete) << f.error;
         EXPECT_EQ(f.body, content.substr(0, content.size() - 1));
       }},
      {UpdateHost::Fault::LongBody, "long", 0,
       [](const Fetched& f, const std::string& content) {
         EXPECT_TRUE(f.complete) << f.error;
         EXPECT_EQ(f.body, content + '\0');
       }},
      {UpdateHost::Fault::Stall, "stall", 500,
       [](const Fetched& f, const std::string& content) {
         EXPECT_EQ(f.status, 200);
         // Half of the 1000-byte content arrives, the first 500 bytes, before the host stops
         // sending.
         EXPECT_EQ(f.body, content.substr(0, content.size() / 2));
#ifndef _WIN32
         EXPECT_FALSE(f.complete);
#endif
       }},
      {UpdateHost::Fault::Slow, "slow", 300,
       [](const Fetched& f, const std::string& content) {
         EXPECT_TRUE(f.complete) << f.error;
         EXPECT_EQ(f.body, content);
       }},
      {UpdateHost::Fault::Gzip, "gzip", 0,
       [](const Fetched& f, const std::string& content) {
         EXPECT_TRUE(f.complete) << f.error;
         EXPECT_EQ(f.status, 200);
         EXPECT_NE(f.headers.find("Content-Encoding: gzip\r\n"), std::string::npos) << f.headers;
         // Neither client asked for decoding: the compressed bytes arrive.
         EXPECT_EQ(f.body.substr(0, 2), "\x1f\x8b");
         EXPECT_NE(f.body, content);
       }},
  };
  const std::string target = "/RuduVodadu/channels/test.signed.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the log and the faults, so each case starts with an empty log and the log holds
    // exactly its two requests.
    host_.Reset();
    // A count of 1 hits only the first request; the second fetch must then be a plain 200 with the
    // full content.
    host_.SetFault(kFile, c.fault, 1, c.parameter_ms, target);
    c.check(Fetch(UpdateHost::Url(kFile)), content_);
    const Fetched again = Fetch(UpdateHost::Url(kFile));
    EXPECT_TRUE(again.complete) << again.error << kTrustHint;
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, content_);
    const std::vector<UpdateHost::Request> log = host_.Log();
    ASSERT_EQ(log.size(), 2u) << "a redirect is not followed; nothing else is asked for";
    EXPECT_EQ(log[0].fault, c.name);
    EXPECT_EQ(log[1].fault, "");
    EXPECT_EQ(log[1].status, 200);
  }
}

TEST_F(UpdateHostTest, FaultCountsRunDownPerPathAndStarCoversEveryPath) {
  const std::string envelope = "/RuduVodadu/channels/stable.signed.json";
  // The exact path fails twice with 500; the "*" fault with count -1 then answers 404 to every
  // later request.
  host_.SetFault(kFile, UpdateHost::Fault::Status500, 2);
  host_.SetFault("*", UpdateHost::Fault::Status404, -1);
  // The exact path wins while its count lasts; then "*" takes over.
  const int expected[] = {500, 500, 404, 404};
  for (int status : expected) EXPECT_EQ(Fetch(UpdateHost::Url(kFile)).status, status);
  EXPECT_EQ(Fetch(UpdateHost::Url(envelope)).status, 404);
  host_.ClearFault("*");
  EXPECT_EQ(Fetch(UpdateHost::Url(kFile)).status, 200);
  EXPECT_EQ(Fetch(UpdateHost::Url(envelope)).status, 200);
  const std::vector<std::string> paths = host_.Requests();
  // Four kFile fetches, one envelope fetch and two fetches after the clear: seven in all, with the
  // envelope fetch at index 4.
  ASSERT_EQ(paths.size(), 7u);
  EXPECT_EQ(paths[4], envelope);

  // Without a count, the fault keeps failing every request, as the loop below checks.
  host_.SetFault(envelope, UpdateHost::Fault::Reset);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(Fetch(UpdateHost::Url(envelope)).complete) << "-1 fails every request";
  host_.Reset();
  EXPECT_EQ(Fetch(UpdateHost::Url(envelope)).status, 200);
  EXPECT_EQ(host_.Requests(), std::vector<std::string>{envelope}) << "a reset clears the log";
}

TEST_F(UpdateHostTest, OnlyTheGoodCertificateIsTrusted) {
#ifdef _WIN32
  // WinINet tells a wrong host name apart from an untrusted issuer, while libcurl reports both as
  // CURLE_PEER_FAILED_VERIFICATION.
  const long kWrongName = ERROR_INTERNET_SEC_CERT_CN_INVALID, kUntrusted = ERROR_INTERNET_INVALID_CA;
#else
  const long kWrongName = CURLE_PEER_FAILED_VERIFICATION, kUntrusted = CURLE_PEER_FAILED_VERIFICATION;
#endif
  struct Case {
    const char* certificate;
    bool accepted;
    long code;  // why the client refuses
  } cases[] = {{"good", true, 0}, {"wrong_host", false, kWrongName}, {"self_signed", false, kUntrusted}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.certificate);
    host_.Reset();
    host_.UseCertificate(c.certificate);
    const Fetched f = Fetch(UpdateHost::Url(kFile));
    if (c.accepted) {
      EXPECT_TRUE(f.complete) << f.error << kTrustHint;
      EXPECT_EQ(f.body, content_);
      EXPECT_EQ(host_.Requests().size(), 1u);
    } else {
      EXPECT_FALSE(f.complete);
      EXPECT_EQ(f.code, c.code) << f.error;
      EXPECT_EQ(f.status, 0);
      // The handshake fails before any HTTP request is sent, so the host logs nothing.
      EXPECT_TRUE(host_.Requests().empty()) << "no request passes a refused certificate";
    }
  }
  host_.Reset();
  EXPECT_TRUE(Fetch(UpdateHost::Url(kFile)).complete) << "a reset brings back the good certificate";
}

TEST_F(UpdateHostTest, RefusesToServeAMissingTree) {
  // Both calls throw: Serve on a missing directory, and SetFault on a path that neither starts
  // with "/" nor is "*".
  EXPECT_THROW(host_.Serve(dir_ / u"missing"), std::runtime_error);
  EXPECT_THROW(host_.SetFault("no-slash", UpdateHost::Fault::Reset), std::runtime_error);
}

// Header fields that a CDN would add: on 200 answers of the path only, in the
// order given, repeated names kept, gone after a reset.
TEST_F(UpdateHostTest, AddedHeaderFieldsComeWithEveryAnswerOfThePath) {
  host_.AddHeaders(kFile, {{"Cache-Control", "public"}, {"Cache-Control", "max-age=600"}, {"Expires", "0"}});
  // The added fields must appear together, in the order given, with the repeated Cache-Control
  // kept as two lines.
  const std::string fields = "Cache-Control: public\r\nCache-Control: max-age=600\r\nExpires: 0\r\n";
  Fetched f = Fetch(UpdateHost::Url(kFile));
  ASSERT_TRUE(f.complete) << f.error << kTrustHint;
  EXPECT_EQ(f.body, content_);
  EXPECT_NE(f.headers.find(fields), std::string::npos) << f.headers;
  f = Fetch(UpdateHost::Url("/RuduVodadu/channels/stable.signed.json"));
  // Another path gets none of the added fields.
  EXPECT_EQ(f.headers.find("Cache-Control"), std::string::npos) << f.headers;
  // A faulted 404 answer carries no added field; only 200 answers of the path get them.
  host_.SetFault(kFile, UpdateHost::Fault::Status404, 1);
  f = Fetch(UpdateHost::Url(kFile));
  EXPECT_EQ(f.status, 404);
  EXPECT_EQ(f.headers.find("Cache-Control"), std::string::npos) << f.headers;
  // Reset removes the added fields as well as the faults and the log.
  host_.Reset();
  f = Fetch(UpdateHost::Url(kFile));
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.headers.find("Cache-Control"), std::string::npos) << f.headers;
}

}  // namespace
