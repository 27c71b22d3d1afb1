/*
 * Verifies a signed update envelope and turns its payload into an UpdateManifest. The outer JSON
 * object must carry schema 1, the build's key id, and Base64 payload and signature fields. The
 * signature is checked over the decoded payload bytes before any of the payload is parsed. The
 * header, domain, baseUrl and each file entry are then checked against the rules in update_policy.
 * VerifyAndParseEnvelope fixes the key to the build's own, while VerifyAndParseEnvelopeWithKey
 * takes any 32-byte key and runs the same checks.
 */
#include "update_manifest.h"

#include <cstring>

#include "json_tokens.h"
#include "platform/crypto.h"
#include "platform/platform.h"
#include "rudu_build_config.h"
#include "text_and_paths.h"
#include "update_policy.h"

namespace {

// Cap on the decoded payload (512 KiB). Base64 grows it by 4/3, to about 699,052 characters, which
// still fits inside the 1 MiB envelope bound checked first.
constexpr size_t kMaxPayloadBytes = 524288;
// Checked only after every entry has been read. A V2 release must hold exactly nine files in any
// case.
constexpr size_t kMaxFiles = 64;

// An empty decode counts as failure, so an empty payloadBase64 or signatureBase64 string is
// rejected here.
bool DecodeBase64(const std::string& text, std::vector<uint8_t>& bytes) {
  return platform::DecodeBase64(text, bytes) && !bytes.empty();
}

// The build's public key; the build refuses anything but 64 hex digits.
const uint8_t* PublicKey() {
  // Decoded once, on the first call, through the function-local static initialisation below. Every
  // later call returns the same buffer.
  static uint8_t key[32];
  static const bool ready = [] {
    return FromHex(build_config::kPublicKeyHex, key, sizeof key);
  }();
  (void)ready;
  return key;
}

}  // namespace

bool VerifyAndParseEnvelope(const std::vector<uint8_t>& envelope, UpdateDomain domain, const std::u16string& channel,
                            UpdateManifest& manifest, std::u16string& error) {
  return VerifyAndParseEnvelopeWithKey(envelope, PublicKey(), domain, channel, manifest, error);
}

bool VerifyAndParseEnvelopeWithKey(const std::vector<uint8_t>& envelope, const uint8_t public_key[32],
                                   UpdateDomain domain, const std::u16string& channel, UpdateManifest& manifest,
                                   std::u16string& error) {
  // The size bound is checked before the bytes are copied into a string or tokenized.
  if (envelope.empty() || envelope.size() > kMaxEnvelopeBytes) {
    error = u"Signed envelope size is invalid.";
    return false;
  }
  const std::string outer(envelope.begin(), envelope.end());
  std::vector<JsonToken> tokens;
  if (!TokenizeJson(outer, tokens, error)) return false;
  // Token 0 is the root value. Every field lookup below uses it as the parent object.
  if (tokens[0].type != JsonTokenType::Object) {
    error = u"Signed envelope is not a JSON object.";
    return false;
  }

  uint64_t schema = 0;
  std::string key_id, payload_text, signature_text;
  // The envelope schema is 1 for both domains. The key id must equal the build's own even when
  // another public key is passed in.
  if (!GetJsonUInt64(outer, tokens, FindJsonObjectValue(outer, tokens, 0, "schema"), schema) || schema != 1 ||
      !GetJsonString(outer, tokens, FindJsonObjectValue(outer, tokens, 0, "keyId"), key_id) || key_id != build_config::kKeyId ||
      !GetJsonString(outer, tokens, FindJsonObjectValue(outer, tokens, 0, "payloadBase64"), payload_text) ||
      !GetJsonString(outer, tokens, FindJsonObjectValue(outer, tokens, 0, "signatureBase64"), signature_text)) {
    error = u"Signed envelope fields are invalid.";
    return false;
  }

  std::vector<uint8_t> payload, signature;
  // An Ed25519 signature is exactly 64 bytes. The payload must decode to at most kMaxPayloadBytes.
  if (!DecodeBase64(payload_text, payload) || payload.size() > kMaxPayloadBytes ||
      !DecodeBase64(signature_text, signature) || signature.size() != 64) {
    error = u"Signed envelope Base64 is invalid.";
    return false;
  }

  // A nonzero return means the signature does not match. Nothing in the payload has been read up
  // to this point.
  if (crypto_ed25519_check(signature.data(), public_key, payload.data(), payload.size()) != 0) {
    error = u"Update manifest signature verification failed.";
    return false;
  }

  const std::string text(payload.begin(), payload.end());
  // The payload reuses the token vector. The outer envelope's tokens are not needed after this.
  if (!TokenizeJson(text, tokens, error)) return false;
  if (tokens[0].type != JsonTokenType::Object) {
    error = u"Signed manifest is not a JSON object.";
    return false;
  }

  std::string release_id, manifest_channel, base_url;
  uint64_t sequence = 0;
  // The payload's schema depends on the domain: 2 for V2, 1 for legacy.
  const uint64_t expected_schema = domain == UpdateDomain::V2 ? 2 : 1;
  if (!GetJsonUInt64(text, tokens, FindJsonObjectValue(text, tokens, 0, "schema"), schema) ||
      schema != expected_schema ||
      !GetJsonString(text, tokens, FindJsonObjectValue(text, tokens, 0, "releaseId"), release_id) ||
      !IsSafeReleaseId(release_id) ||
      !GetJsonUInt64(text, tokens, FindJsonObjectValue(text, tokens, 0, "sequence"), sequence) || sequence == 0 ||
      !GetJsonString(text, tokens, FindJsonObjectValue(text, tokens, 0, "channel"), manifest_channel) ||
      (manifest_channel != "stable" && manifest_channel != "test") ||
      !GetJsonString(text, tokens, FindJsonObjectValue(text, tokens, 0, "baseUrl"), base_url)) {
    error = u"Signed manifest header is invalid.";
    return false;
  }

  const std::u16string wide_channel = Utf8ToWide(manifest_channel);
  // An empty requested channel accepts either "stable" or "test". Otherwise the signed channel
  // must match exactly.
  if (!channel.empty() && wide_channel != channel) {
    error = u"Signed manifest channel does not match the requested channel.";
    return false;
  }

  // A V2 manifest must say "domain": "v2". A legacy one is refused if the key is present at all,
  // whatever its value.
  const int domain_index = FindJsonObjectValue(text, tokens, 0, "domain");
  if (domain == UpdateDomain::V2) {
    std::string domain_word;
    if (!GetJsonString(text, tokens, domain_index, domain_word) || domain_word != "v2") {
      error = u"Signed manifest domain is invalid.";
      return false;
    }
  } else if (domain_index >= 0) {
    error = u"Legacy signed manifest must not declare a V2 domain.";
    return false;
  }

  const std::u16string wide_base_url = Utf8ToWide(base_url);
  // Only one baseUrl is allowed per release. For release "r1" it is the domain's prefix followed
  // by "releases/r1/files/", compared exactly.
  const std::u16string allowed_base_url =
      std::u16string(GetUpdateUrlPrefix(domain)) + u"releases/" + Utf8ToWide(release_id) + u"/files/";
  if (wide_base_url != allowed_base_url) {
    error = u"Signed manifest baseUrl is not allowed.";
    return false;
  }

  const int files = FindJsonObjectValue(text, tokens, 0, "files");
  if (files < 0 || tokens[static_cast<size_t>(files)].type != JsonTokenType::Array) {
    error = u"Signed manifest files array is missing.";
    return false;
  }

  // The header is stored before the files are read. On a later failure the manifest holds a
  // partial state and must be dropped.
  manifest.domain = domain;
  manifest.channel = wide_channel;
  manifest.release_id = release_id;
  manifest.sequence = sequence;
  manifest.base_url = wide_base_url;
  manifest.files.clear();

  // Takes only the direct object elements of the files array, recognised by parent index. Nested
  // objects have another parent, and non-object elements are skipped without error.
  for (size_t k = static_cast<size_t>(files) + 1; k < tokens.size(); ++k) {
    if (tokens[k].parent != files || tokens[k].type != JsonTokenType::Object) continue;
    const int entry = static_cast<int>(k);
    std::string path_text, sha256;
    uint64_t size = 0;
    if (!GetJsonString(text, tokens, FindJsonObjectValue(text, tokens, entry, "path"), path_text) ||
        path_text.empty() ||
        !GetJsonUInt64(text, tokens, FindJsonObjectValue(text, tokens, entry, "size"), size) || size == 0 ||
        size > kMaxUpdateFileBytes ||
        !GetJsonString(text, tokens, FindJsonObjectValue(text, tokens, entry, "sha256"), sha256) ||
        !IsLowerHexSha256(sha256)) {
      error = u"Signed manifest file entry is invalid.";
      return false;
    }
    UpdateFileEntry file;
    // "restart" is optional. When it is absent, the entry keeps its default of true; when present,
    // it must be a JSON boolean.
    const int restart = FindJsonObjectValue(text, tokens, entry, "restart");
    if (restart >= 0 && !GetJsonBool(text, tokens, restart, file.restart)) {
      error = u"Signed manifest restart value is invalid.";
      return false;
    }
    // The URL keeps the path as written, and the stored path uses backslashes. For example,
    // "Rc/KMQ.dll" becomes path "Rc\KMQ.dll" with URL base_url + "Rc/KMQ.dll". The conversion must
    // come first because the policy refuses '/'.
    const std::u16string written = Utf8ToWide(path_text);
    file.path = written;
    for (auto& c : file.path)
      if (c == u'/') c = u'\\';
    if (!IsAllowedUpdatePath(domain, file.path)) {
      error = u"Signed manifest contains a forbidden path.";
      return false;
    }
    // Duplicates are compared ignoring ASCII letter case, so "rc\kmq.dll" after "Rc\KMQ.dll" is
    // refused.
    for (const auto& earlier : manifest.files) {
      if (platform::AsciiEqualsIgnoreCase(earlier.path, file.path)) {
        error = u"Signed manifest contains a duplicate path.";
        return false;
      }
    }
    file.size = size;
    file.sha256 = sha256;
    file.url = manifest.base_url + written;
    manifest.files.push_back(file);
  }

  if (manifest.files.empty() || manifest.files.size() > kMaxFiles) {
    error = u"Signed manifest file count is invalid.";
    return false;
  }
  // V2 further requires the complete target state: the six runtime files and one whole bundle.
  if (domain == UpdateDomain::V2) return IsCompleteV2Manifest(manifest, error);
  return true;
}
