/*
 * Checks VerifyAndParseEnvelope by building manifest payloads as JSON text, wrapping them in
 * signed envelopes with test::MakeEnvelope, and comparing the returned error message or the filled
 * UpdateManifest. Payload keeps raw JSON member texts in a std::map, so Json() writes members in
 * alphabetical key order; InOrder and WithLeading produce other orders, to show that results
 * depend on member names and not on position. Verify presets the error to a sentinel so a success
 * can also prove the message was left alone. Off Windows, the parsed result is also compared with
 * what python3's json module reads from the same payload.
 */
#include <gtest/gtest.h>

#include <map>

#include "platform/crypto.h"
#include "platform/platform.h"
#include "test_support.h"
#include "update_manifest.h"
#include "update_policy.h"

namespace {

// Sixty-four lowercase hex digits; every entry built by Entry carries this digest, and the entry
// tests vary it one character at a time.
const std::string kSha = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// Directory prefix for V2 bundle files; the count test swaps its first 16-digit group to make
// distinct allowed paths.
const std::string kBundle = "_zada_doda_zavedo/bin/0123456789abcdef-0123456789abcdef-0123456789abcdef/";

// Narrowed once here so the URL prefix can be joined with plain std::string pieces.
std::string Prefix(UpdateDomain domain) { return test::Narrow(GetUpdateUrlPrefix(domain)); }

// Every entry gets size 10 and kSha. `extra` is pasted inside the braces verbatim, so it must
// begin with a comma, e.g. ",\"restart\":false".
std::string Entry(const std::string& path, const std::string& extra = "") {
  return "{\"path\":\"" + path + "\",\"size\":10,\"sha256\":\"" + kSha + "\"" + extra + "}";
}

// A manifest payload whose members can be replaced or removed one at a time.
struct Payload {
  // Each member value is raw JSON text, so string values carry their own quotes. A V2 payload
  // differs in three ways: schema 2, a "domain" member, and nine files.
  explicit Payload(UpdateDomain domain = UpdateDomain::Legacy) {
    const bool v2 = domain == UpdateDomain::V2;
    members["schema"] = v2 ? "2" : "1";
    members["releaseId"] = "\"r1\"";
    members["sequence"] = "5";
    members["channel"] = "\"stable\"";
    if (v2) members["domain"] = "\"v2\"";
    // The header tests show baseUrl must be the domain's prefix followed by
    // "releases/<releaseId>/files/", so any test that changes releaseId also rewrites this.
    members["baseUrl"] = "\"" + Prefix(domain) + "releases/r1/files/\"";
    if (v2) {
      // These nine paths pass the V2 completeness check; a subset fails it (see the single-file
      // case in the count test).
      members["files"] = "[" + Entry("ZodiDizorOri.exe") + "," + Entry("Rc/pakd2.dat") + "," + Entry("Rc/pakd3.dat") +
                         "," + Entry("Rc/pakd4.dat") + "," + Entry("Rc/KMQ.dll") + "," + Entry("Rc/gfxdw.dll") + "," +
                         Entry(kBundle + "ZadaDodaZavedo.exe") + "," + Entry(kBundle + "ZadaDodaZavedo.Hook.dll") + "," +
                         Entry(kBundle + "ZadaDodaZavedo.TlsBackend.dll") + "]";
    } else {
      // The second entry sets restart to false so one parse can check both the default and the
      // explicit value.
      members["files"] = "[" + Entry("ZodiDizorOri.exe") + "," + Entry("Rc/PICINFO.BIN", ",\"restart\":false") + "]";
    }
  }
  // Overwrites or adds a member and returns *this, so Set and Drop calls can be chained on a
  // temporary.
  Payload& Set(const std::string& key, const std::string& json) {
    members[key] = json;
    return *this;
  }
  Payload& Drop(const std::string& key) {
    members.erase(key);
    return *this;
  }
  // Alphabetical map order: baseUrl, channel, domain, files, releaseId, schema, sequence.
  std::string Json() const {
    std::string out = "{";
    // `out.size() > 1` means something follows the opening brace, so every member after the first
    // gets a leading comma.
    for (const auto& m : members) out += (out.size() > 1 ? "," : "") + ("\"" + m.first + "\":" + m.second);
    return out + "}";
  }
  std::map<std::string, std::string> members;
};

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Returns u"" on success and the error text on failure. The manifest is copied out even on
// failure, so callers may look at partial fields.
std::u16string Verify(const std::string& envelope, UpdateDomain domain, const std::u16string& channel = u"stable",
                      UpdateManifest* out = nullptr) {
  UpdateManifest manifest;
  // Sentinel value: a successful call must not write to the error, which the EXPECT below checks.
  std::u16string error = u"untouched";
  const bool ok = VerifyAndParseEnvelope(Bytes(envelope), domain, channel, manifest, error);
  if (out) *out = manifest;
  if (ok) {
    EXPECT_EQ(error, u"untouched");
    return u"";
  }
  return error;
}

std::u16string VerifyPayload(const Payload& p, UpdateDomain domain = UpdateDomain::Legacy,
                             const std::u16string& channel = u"stable") {
  return Verify(test::MakeEnvelope(p.Json()), domain, channel);
}

// The payload's members written in the given order, any others after them.
std::string InOrder(const Payload& p, const std::vector<std::string>& keys) {
  // Works on a copy so the caller's payload is unchanged. Keys absent from the payload are
  // skipped, and each key written is dropped so the final loop writes only the rest, in map order.
  Payload rest = p;
  std::string out = "{";
  for (const auto& k : keys) {
    if (!rest.members.count(k)) continue;
    out += (out.size() > 1 ? "," : "") + ("\"" + k + "\":" + rest.members[k]);
    rest.Drop(k);
  }
  for (const auto& m : rest.members) out += (out.size() > 1 ? "," : "") + ("\"" + m.first + "\":" + m.second);
  return out + "}";
}

// `members` written before all others.
std::string WithLeading(const std::string& json, const std::string& members) { return "{" + members + "," + json.substr(1); }

// The manifest as one line: channel, release id, sequence, base URL, paths as written.
std::string Summary(const UpdateManifest& m) {
  // Built from the parsed fields so two manifests, or one manifest and python's reading, can be
  // compared as a single string.
  std::string out = test::Narrow(m.channel) + " " + m.release_id + " " + std::to_string(m.sequence) + " " +
                    test::Narrow(m.base_url);
  // Strips base_url from each file URL, which keeps the forward slashes as written in the payload;
  // f.path has them turned into backslashes.
  for (const auto& f : m.files) out += " " + test::Narrow(f.url.substr(m.base_url.size()));
  return out;
}

#ifndef _WIN32
// The same line as python's json module reads it from the payload.
std::string PythonSummary(const std::string& payload) {
  // Non-dict elements of "files" are skipped in the script, matching the parser's rule that other
  // elements are ignored.
  std::string out, err;
  const int code = test::RunProcess(
      u"\\usr\\bin\\env",
      {u"python3", u"-c",
       u"import json, sys\n"
       u"d = json.loads(sys.argv[1])\n"
       u"print(' '.join([d['channel'], d['releaseId'], str(d['sequence']), d['baseUrl']] +\n"
       u"               [e['path'] for e in d['files'] if isinstance(e, dict)]))\n",
       test::Widen(payload)},
      &out, &err);
  // A nonzero exit, for example when python3 is missing, fails the test and shows stderr.
  EXPECT_EQ(code, 0) << "python3 is needed: " << err;
  // print() ends with a newline, which Summary does not.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}
#endif

// The empty channel-free defaults are checked here: restart defaults to true, paths get
// backslashes, and URLs are the base URL plus the path as written.
TEST(VerifyAndParseEnvelope, AcceptsALegacyReleaseAndFillsTheManifest) {
  UpdateManifest m;
  ASSERT_EQ(Verify(test::MakeEnvelope(Payload().Json()), UpdateDomain::Legacy, u"stable", &m), u"");
  EXPECT_EQ(m.domain, UpdateDomain::Legacy);
  EXPECT_EQ(m.channel, u"stable");
  EXPECT_EQ(m.release_id, "r1");
  EXPECT_EQ(m.sequence, 5u);
  EXPECT_EQ(m.base_url, test::Widen(Prefix(UpdateDomain::Legacy) + "releases/r1/files/"));
  ASSERT_EQ(m.files.size(), 2u);
  EXPECT_EQ(m.files[0].path, u"ZodiDizorOri.exe");
  EXPECT_EQ(m.files[0].size, 10u);
  EXPECT_EQ(m.files[0].sha256, kSha);
  EXPECT_TRUE(m.files[0].restart);  // absent means true
  // The path uses a backslash, while the URL on the next line keeps the forward slash.
  EXPECT_EQ(m.files[1].path, u"Rc\\PICINFO.BIN");
  EXPECT_EQ(m.files[1].url, m.base_url + u"Rc/PICINFO.BIN");
  EXPECT_FALSE(m.files[1].restart);
}

// Also shows that an empty requested channel accepts any channel the payload declares.
TEST(VerifyAndParseEnvelope, AcceptsACompleteV2ReleaseWithForwardSlashPaths) {
  UpdateManifest m;
  ASSERT_EQ(Verify(test::MakeEnvelope(Payload(UpdateDomain::V2).Json()), UpdateDomain::V2, u"stable", &m), u"");
  ASSERT_EQ(m.files.size(), 9u);
  EXPECT_EQ(m.files[1].path, u"Rc\\pakd2.dat");
  EXPECT_EQ(m.files[1].url, test::Widen(Prefix(UpdateDomain::V2) + "releases/r1/files/Rc/pakd2.dat"));
  // No channel requested: none is demanded.
  EXPECT_EQ(Verify(test::MakeEnvelope(Payload(UpdateDomain::V2).Set("channel", "\"test\"").Json()), UpdateDomain::V2,
                   u""),
            u"");
}

// The envelope may be at most 1048576 bytes. Trailing spaces after the object count toward that
// bound but are otherwise accepted as whitespace.
TEST(VerifyAndParseEnvelope, BoundsTheEnvelopeAndChecksItsFields) {
  const std::string good = test::MakeEnvelope(Payload().Json());
  const std::u16string kSize = u"Signed envelope size is invalid.";
  const std::u16string kFields = u"Signed envelope fields are invalid.";
  const std::u16string kBase64 = u"Signed envelope Base64 is invalid.";
  EXPECT_EQ(Verify("", UpdateDomain::Legacy), kSize);
  EXPECT_EQ(Verify(good + std::string(1048576 - good.size(), ' '), UpdateDomain::Legacy), u"");  // exactly 1 MiB
  EXPECT_EQ(Verify(good + std::string(1048577 - good.size(), ' '), UpdateDomain::Legacy), kSize);
  // An unfinished document is reported as incomplete JSON before its type is checked.
  EXPECT_EQ(Verify("{\"schema\":1", UpdateDomain::Legacy), u"JSON document is incomplete.");
  EXPECT_EQ(Verify("[" + good + "]", UpdateDomain::Legacy), u"Signed envelope is not a JSON object.");

  const std::string payload = Payload().Json();
  // Wrong key id, then envelope schema 2, then schema written as a string: all three report the
  // same fields error.
  EXPECT_EQ(Verify(test::MakeEnvelope(payload, "wutkigg-7814-y"), UpdateDomain::Legacy), kFields);
  EXPECT_EQ(Verify(test::MakeEnvelope(payload, "wutkigg-7814-x", "2"), UpdateDomain::Legacy), kFields);
  EXPECT_EQ(Verify(test::MakeEnvelope(payload, "wutkigg-7814-x", "\"1\""), UpdateDomain::Legacy), kFields);

  // Fails the test when `from` is absent, so a replacement that never happened cannot pass
  // silently.
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // A Base64 text written with an escape is never read.
  const std::string b64 = test::Base64(payload);
  // Drops the fifth character of the Base64 text and inserts a JSON escape instead; the escape
  // alone makes the fields invalid, before any decoding.
  EXPECT_EQ(Verify(replace(good, b64.substr(0, 8), b64.substr(0, 4) + "\\/" + b64.substr(5, 3)), UpdateDomain::Legacy),
            kFields);
  // Renaming the member leaves the envelope without its signature field.
  EXPECT_EQ(Verify(replace(good, "\"signatureBase64\"", "\"signature\""), UpdateDomain::Legacy), kFields);

  // Bad characters and an empty payload text both fail at decoding, not at the signature.
  EXPECT_EQ(Verify(replace(good, b64, "!!!!"), UpdateDomain::Legacy), kBase64);
  EXPECT_EQ(Verify(replace(good, b64, ""), UpdateDomain::Legacy), kBase64);
  // A decoded payload over 524288 bytes is rejected with the Base64 error.
  EXPECT_EQ(Verify(test::MakeEnvelope(std::string(524289, ' ')), UpdateDomain::Legacy), kBase64);
  // 512 KiB exactly passes the bound and the signature; the blank text then has no token.
  EXPECT_EQ(Verify(test::MakeEnvelope(std::string(524288, ' ')), UpdateDomain::Legacy), u"JSON document is incomplete.");
  // 19 is the length of the text "signatureBase64":" including both quotes and the colon, so
  // sig_at points at the first Base64 character.
  const size_t sig_at = good.find("\"signatureBase64\":\"") + 19;
  const std::string sig = good.substr(sig_at, good.find('"', sig_at) - sig_at);
  std::vector<uint8_t> raw;
  ASSERT_TRUE(platform::DecodeBase64(sig, raw));
  const std::string raw_sig(raw.begin(), raw.end());
  // The decoded signature must be exactly 64 bytes; 63 or 65 bytes report the Base64 error.
  EXPECT_EQ(Verify(replace(good, sig, test::Base64(raw_sig.substr(0, 63))), UpdateDomain::Legacy), kBase64);
  EXPECT_EQ(Verify(replace(good, sig, test::Base64(raw_sig + "x")), UpdateDomain::Legacy), kBase64);
}

TEST(VerifyAndParseEnvelope, RefusesAnythingTheKeyDidNotSign) {
  const std::string payload = Payload().Json();
  const std::string good = test::MakeEnvelope(payload);
  std::string changed = payload;
  // Changes one character at the first "r1" in the text; the envelope is re-encoded so only the
  // signature check can fail.
  changed[changed.find("r1")] = 's';  // one payload byte, re-encoded correctly
  std::string tampered = good;
  const std::string b64 = test::Base64(payload);
  tampered.replace(tampered.find(b64), b64.size(), test::Base64(changed));
  EXPECT_EQ(Verify(tampered, UpdateDomain::Legacy), u"Update manifest signature verification failed.");

  // A valid signature, made with another key.
  const std::vector<uint8_t> other_seed(32, 7);
  // Signs the unchanged payload with a seed of 32 bytes of 7; the call must return 0 for the test
  // to go on.
  uint8_t signature[64];
  ASSERT_EQ(crypto_ed25519_sign(signature, other_seed.data(), reinterpret_cast<const uint8_t*>(payload.data()),
                                payload.size()),
            0);
  // The envelope is written by hand with the accepted key id, so the fields and Base64 checks pass
  // and only the signature fails.
  const std::string foreign = "{\"schema\":1,\"keyId\":\"wutkigg-7814-x\",\"payloadBase64\":\"" + b64 +
                              "\",\"signatureBase64\":\"" +
                              test::Base64(std::string(reinterpret_cast<char*>(signature), 64)) + "\"}";
  EXPECT_EQ(Verify(foreign, UpdateDomain::Legacy), u"Update manifest signature verification failed.");
}

// Header rules traced by the cases: schema must match the domain, releaseId is 1 to 64 characters
// from a restricted set and not only dots or ending in a dot, sequence is a positive JSON number,
// channel must be a known lowercase name, and legacy payloads must have no "domain" member at all,
// not even null.
TEST(VerifyAndParseEnvelope, ChecksThePayloadHeader) {
  const std::u16string kHeader = u"Signed manifest header is invalid.";
  const UpdateDomain L = UpdateDomain::Legacy, V = UpdateDomain::V2;
  const struct {
    Payload payload;
    UpdateDomain domain;
    std::u16string message;
  } cases[] = {
      {Payload(V).Set("schema", "1"), V, kHeader},
      {Payload().Set("schema", "2"), L, kHeader},
      {Payload().Drop("schema"), L, kHeader},
      {Payload().Set("releaseId", "\".\""), L, kHeader},
      {Payload().Set("releaseId", "\"..\""), L, kHeader},
      // Windows drops a trailing dot: "r1." would share the directories of "r1".
      {Payload().Set("releaseId", "\"r1.\"").Set("baseUrl", "\"" + Prefix(L) + "releases/r1./files/\""), L, kHeader},
      {Payload().Set("releaseId", "\"...\"").Set("baseUrl", "\"" + Prefix(L) + "releases/.../files/\""), L, kHeader},
      {Payload().Set("releaseId", "\"a/b\""), L, kHeader},
      {Payload().Set("releaseId", "\"\""), L, kHeader},
      {Payload().Set("releaseId", "\"a b\""), L, kHeader},
      {Payload().Set("releaseId", "\"" + std::string(65, 'a') + "\""), L, kHeader},
      {Payload().Set("releaseId", "7"), L, kHeader},
      {Payload().Set("sequence", "0"), L, kHeader},
      {Payload().Set("sequence", "\"5\""), L, kHeader},
      {Payload().Set("sequence", "-5"), L, kHeader},
      {Payload().Set("channel", "\"Stable\""), L, kHeader},
      {Payload().Set("channel", "\"beta\""), L, kHeader},
      {Payload().Drop("baseUrl"), L, kHeader},
      {Payload().Set("channel", "\"test\""), L, u"Signed manifest channel does not match the requested channel."},
      {Payload(V).Drop("domain"), V, u"Signed manifest domain is invalid."},
      {Payload(V).Set("domain", "\"V2\""), V, u"Signed manifest domain is invalid."},
      {Payload(V).Set("domain", "2"), V, u"Signed manifest domain is invalid."},
      {Payload().Set("domain", "\"legacy\""), L, u"Legacy signed manifest must not declare a V2 domain."},
      {Payload().Set("domain", "null"), L, u"Legacy signed manifest must not declare a V2 domain."},
      {Payload().Set("baseUrl", "\"" + Prefix(L) + "releases/r1/files\""), L, u"Signed manifest baseUrl is not allowed."},
      {Payload().Set("baseUrl", "\"" + Prefix(V) + "releases/r1/files/\""), L, u"Signed manifest baseUrl is not allowed."},
      {Payload(V).Set("baseUrl", "\"" + Prefix(L) + "releases/r1/files/\""), V, u"Signed manifest baseUrl is not allowed."},
      {Payload().Set("baseUrl", "\"" + Prefix(L) + "Releases/r1/files/\""), L, u"Signed manifest baseUrl is not allowed."},
      {Payload().Set("baseUrl", "\"https://evil.example/RuduVodadu/releases/r1/files/\""), L,
       u"Signed manifest baseUrl is not allowed."},
      {Payload().Set("files", "{}"), L, u"Signed manifest files array is missing."},
      {Payload().Drop("files"), L, u"Signed manifest files array is missing."},
  };
  // Prints the payload on failure, since the cases share messages.
  for (const auto& c : cases) EXPECT_EQ(VerifyPayload(c.payload, c.domain), c.message) << c.payload.Json();

  // 64 characters is the longest releaseId accepted; the 65-character case above is refused.
  const std::string id64(64, 'z');
  EXPECT_EQ(VerifyPayload(Payload()
                              .Set("releaseId", "\"" + id64 + "\"")
                              .Set("baseUrl", "\"" + Prefix(L) + "releases/" + id64 + "/files/\"")),
            u"");
  // Dots, underscores and hyphens are allowed inside an id.
  EXPECT_EQ(VerifyPayload(Payload()
                              .Set("releaseId", "\"1.2.3_rc-1\"")
                              .Set("baseUrl", "\"" + Prefix(L) + "releases/1.2.3_rc-1/files/\"")),
            u"");
  // The payload itself must be a JSON object.
  EXPECT_EQ(Verify(test::MakeEnvelope("[1]"), L), u"Signed manifest is not a JSON object.");
  // Truncated payload JSON is reported the same way as truncated envelope JSON.
  EXPECT_EQ(Verify(test::MakeEnvelope("{\"schema\":"), L), u"JSON document is incomplete.");
}

// Entry rules: size from 1 to 134217728, a 64-digit lowercase sha256, a non-empty path, restart as
// a JSON boolean, and paths that are relative, in this domain's allowed set, valid UTF-8, and
// unique ignoring case.
TEST(VerifyAndParseEnvelope, ChecksEveryFileEntry) {
  const std::u16string kEntry = u"Signed manifest file entry is invalid.";
  const std::u16string kCount = u"Signed manifest file count is invalid.";
  auto files = [](const std::string& entries) { return Payload().Set("files", "[" + entries + "]"); };
  const std::string bad_size0 = "{\"path\":\"ZodiDizorOri.exe\",\"size\":0,\"sha256\":\"" + kSha + "\"}";
  const std::string bad_size_max = "{\"path\":\"ZodiDizorOri.exe\",\"size\":134217729,\"sha256\":\"" + kSha + "\"}";
  const std::string max_size = "{\"path\":\"ZodiDizorOri.exe\",\"size\":134217728,\"sha256\":\"" + kSha + "\"}";
  std::string upper_sha = kSha;
  // One uppercase hex digit is enough to reject the digest.
  upper_sha[10] = 'A';
  const struct {
    Payload payload;
    std::u16string message;
  } cases[] = {
      {files(bad_size0), kEntry},
      {files(bad_size_max), kEntry},
      {files(max_size), u""},
      {files("{\"path\":\"ZodiDizorOri.exe\",\"size\":10,\"sha256\":\"" + upper_sha + "\"}"), kEntry},
      {files("{\"path\":\"ZodiDizorOri.exe\",\"size\":10,\"sha256\":\"" + kSha.substr(1) + "\"}"), kEntry},
      {files("{\"path\":\"\",\"size\":10,\"sha256\":\"" + kSha + "\"}"), kEntry},
      {files("{\"size\":10,\"sha256\":\"" + kSha + "\"}"), kEntry},
      {files("{\"path\":\"ZodiDizorOri.exe\",\"size\":\"10\",\"sha256\":\"" + kSha + "\"}"), kEntry},
      {files(Entry("ZodiDizorOri.exe", ",\"restart\":\"true\"")), u"Signed manifest restart value is invalid."},
      {files(Entry("ZodiDizorOri.exe", ",\"restart\":1")), u"Signed manifest restart value is invalid."},
      {files(Entry("Rc/../ZodiDizorOri.exe")), u"Signed manifest contains a forbidden path."},
      {files(Entry("Rc/pakd2.dat")), u"Signed manifest contains a forbidden path."},
      {files(Entry("/ZodiDizorOri.exe")), u"Signed manifest contains a forbidden path."},
      {files(Entry("Rc/PICINFO.BIN\xff")), u"Signed manifest contains a forbidden path."},  // not UTF-8
      {files(Entry("ZodiDizorOri.exe") + "," + Entry("zodidizorori.EXE")), u"Signed manifest contains a duplicate path."},
      {files(""), kCount},
      {files("1,\"two\",[3]"), kCount},
      {files(Entry("ZodiDizorOri.exe") + ",1,null"), u""},  // other elements are skipped
  };
  // Each case runs against a legacy payload, so the V2-only path "Rc/pakd2.dat" counts as
  // forbidden here.
  for (const auto& c : cases) EXPECT_EQ(VerifyPayload(c.payload), c.message) << c.payload.Json();
}

// At most 64 entries are accepted. Entries are checked one by one before the count, and the V2 set
// is checked last.
TEST(VerifyAndParseEnvelope, CountsEntriesAfterReadingThemAndThenChecksTheV2Set) {
  // 65 distinct allowed V2 paths: bundle members of 65 identities.
  std::string entries;
  for (int i = 0; i < 65; ++i) {
    char id[17];
    // Formats i as 16 hex digits; the buffer of 17 holds them and the terminating NUL.
    snprintf(id, sizeof id, "%016x", i);
    entries += (i ? "," : "") + Entry(std::string("_zada_doda_zavedo/bin/") + id + "-0123456789abcdef-0123456789abcdef/" +
                                      "ZadaDodaZavedo.exe");
  }
  // Every one of the 65 entries is valid, so only the count can fail.
  EXPECT_EQ(VerifyPayload(Payload(UpdateDomain::V2).Set("files", "[" + entries + "]"), UpdateDomain::V2),
            u"Signed manifest file count is invalid.");
  // 64 pass the count and reach the V2 completeness check.
  const std::string sixty_four = entries.substr(0, entries.rfind(",{"));
  // rfind(",{") cuts off the last entry, leaving exactly 64.
  EXPECT_EQ(VerifyPayload(Payload(UpdateDomain::V2).Set("files", "[" + sixty_four + "]"), UpdateDomain::V2),
            u"V2 manifest does not describe the complete target state.");
  // A bad entry among 65 reports the entry.
  EXPECT_EQ(VerifyPayload(Payload(UpdateDomain::V2).Set("files", "[" + entries + "," + Entry("x") + "]"),
                          UpdateDomain::V2),
            u"Signed manifest contains a forbidden path.");
  // A single valid entry passes the count but not the completeness check.
  EXPECT_EQ(VerifyPayload(Payload(UpdateDomain::V2).Set("files", "[" + Entry("ZodiDizorOri.exe") + "]"),
                          UpdateDomain::V2),
            u"V2 manifest does not describe the complete target state.");
}

// Each id is used in both domains, and each id must still yield the full file list for its domain.
TEST(VerifyAndParseEnvelope, AcceptsReleaseIdsThatSpellMemberNames) {
  // Written in the release tool's member order, the id stands right before
  // the next key; only keys may be taken for member names.
  const std::vector<std::string> tool_order = {"schema", "releaseId", "sequence", "channel", "domain", "baseUrl", "files"};
  for (const UpdateDomain domain : {UpdateDomain::Legacy, UpdateDomain::V2}) {
    for (const char* id : {"files", "channel", "sequence", "baseUrl", "domain", "schema", "releaseId", "path"}) {
      const Payload p = Payload(domain)
                            .Set("releaseId", "\"" + std::string(id) + "\"")
                            .Set("baseUrl", "\"" + Prefix(domain) + "releases/" + id + "/files/\"");
      UpdateManifest m;
      // The tool order writes releaseId just before sequence, so an id such as "sequence" appears
      // right before the key of the same name.
      EXPECT_EQ(Verify(test::MakeEnvelope(InOrder(p, tool_order)), domain, u"stable", &m), u"") << InOrder(p, tool_order);
      EXPECT_EQ(m.release_id, id);
      EXPECT_EQ(m.files.size(), domain == UpdateDomain::V2 ? 9u : 2u) << id;
    }
  }
}

// An unknown "note" member placed first, whose value spells a known name, must change nothing in
// the payload, in a file entry, or in the envelope.
TEST(VerifyAndParseEnvelope, IgnoresUnknownMembersWhoseValuesSpellMemberNames) {
  const UpdateDomain L = UpdateDomain::Legacy, V = UpdateDomain::V2;
  UpdateManifest plain;
  ASSERT_EQ(Verify(test::MakeEnvelope(Payload().Json()), L, u"stable", &plain), u"");
  for (const UpdateDomain domain : {L, V}) {
    for (const char* name : {"schema", "releaseId", "sequence", "channel", "domain", "baseUrl", "files"}) {
      // WithLeading puts the note ahead of every real member.
      const std::string payload = WithLeading(Payload(domain).Json(), "\"note\":\"" + std::string(name) + "\"");
      UpdateManifest m;
      EXPECT_EQ(Verify(test::MakeEnvelope(payload), domain, u"stable", &m), u"") << payload;
      EXPECT_EQ(m.release_id, "r1") << payload;
    }
  }
  // In an entry.
  for (const char* name : {"path", "size", "sha256", "restart"}) {
    // The entry keeps the default restart of true because the note only spells "restart".
    const Payload p = Payload().Set(
        "files", "[" + WithLeading(Entry("Rc/PICINFO.BIN"), "\"note\":\"" + std::string(name) + "\"") + "]");
    UpdateManifest m;
    EXPECT_EQ(Verify(test::MakeEnvelope(p.Json()), L, u"stable", &m), u"") << p.Json();
    ASSERT_EQ(m.files.size(), 1u) << name;
    EXPECT_EQ(m.files[0].path, u"Rc\\PICINFO.BIN");
    EXPECT_EQ(m.files[0].size, 10u);
    EXPECT_EQ(m.files[0].sha256, kSha);
    EXPECT_TRUE(m.files[0].restart);
  }
  // In the envelope.
  const std::string envelope = test::MakeEnvelope(Payload().Json());
  // Envelope field names as note values must not stand in for the real fields either.
  for (const char* name : {"schema", "keyId", "payloadBase64", "signatureBase64"}) {
    UpdateManifest m;
    EXPECT_EQ(Verify(WithLeading(envelope, "\"note\":\"" + std::string(name) + "\""), L, u"stable", &m), u"") << name;
    // Summary comparison shows the envelope note left every parsed field the same as the plain
    // run.
    EXPECT_EQ(Summary(m), Summary(plain)) << name;
  }
}

// Each payload is checked twice: for "stable", which gives stable_result, and for no channel,
// whose Summary must match the expected line and, off Windows, python's reading.
TEST(VerifyAndParseEnvelope, ReadsSignedTextAsAJsonReaderDoes) {
  const std::string legacy_base = Prefix(UpdateDomain::Legacy) + "releases/r1/files/";
  const struct {
    std::string payload;
    std::u16string stable_result;  // verified for the channel "stable"
    std::string summary;           // verified for no channel in particular
  } cases[] = {
      // A value "channel" before a member named like a channel.
      {WithLeading(Payload().Set("channel", "\"test\"").Json(), R"("note":"channel","stable":0)"),
       u"Signed manifest channel does not match the requested channel.",
       "test r1 5 " + legacy_base + " ZodiDizorOri.exe Rc/PICINFO.BIN"},
      {WithLeading(Payload().Json(), R"("note":"channel","test":0)"), u"",
       "stable r1 5 " + legacy_base + " ZodiDizorOri.exe Rc/PICINFO.BIN"},
      // A value "path" before a member named like an allowed path.
      {Payload()
           .Set("files", "[" + WithLeading(Entry("Rc/PICINFO.BIN"), R"("x":"path","Rc/ZONINFO.BIN":0)") + "]")
           .Json(),
       u"", "stable r1 5 " + legacy_base + " Rc/PICINFO.BIN"},
      // An unknown member "note":"domain" ahead of another member of a legacy payload.
      {InOrder(Payload().Set("note", "\"domain\""), {"note", "schema"}), u"",
       "stable r1 5 " + legacy_base + " ZodiDizorOri.exe Rc/PICINFO.BIN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Verify(test::MakeEnvelope(c.payload), UpdateDomain::Legacy, u"stable"), c.stable_result) << c.payload;
    UpdateManifest m;
    // An empty channel must accept every case, including the one whose channel is "test".
    EXPECT_EQ(Verify(test::MakeEnvelope(c.payload), UpdateDomain::Legacy, u"", &m), u"") << c.payload;
    EXPECT_EQ(Summary(m), c.summary) << c.payload;
#ifndef _WIN32
    EXPECT_EQ(PythonSummary(c.payload), c.summary) << c.payload;
#endif
  }
}

}  // namespace
