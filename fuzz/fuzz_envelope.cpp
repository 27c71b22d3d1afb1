// Envelope verification on raw downloaded bytes, for both domains.
//
// The seeds are envelopes signed with the test key over payloads that name
// the update host at some port. Where an input's payload carries the test
// key's valid signature, its origin is moved to the build's (build_origin.h)
// and it is signed again in place, leaving the rest of the envelope's text
// as it was, so that the checks behind the signature stay reachable.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "build_origin.h"
#include "platform/crypto.h"
#include "platform/platform.h"
#include "release_lib.h"
#include "strict_json.h"
#include "test_key.h"
#include "text_and_paths.h"
#include "update_manifest.h"

namespace {

std::string ToBuildOrigin(const std::string& text) {
  std::vector<strict_json::Node> nodes;
  if (!strict_json::Reader(text).Read(nodes) || nodes.empty() || nodes[0].kind != strict_json::Kind::Object)
    return text;
  // A string node spans its text between the quotes.
  const strict_json::Node* payload_node = nullptr;
  const strict_json::Node* signature_node = nullptr;
  for (const auto& member : nodes[0].members) {
    const strict_json::Node& key = nodes[static_cast<size_t>(member.first)];
    const strict_json::Node& value = nodes[static_cast<size_t>(member.second)];
    const std::string name = text.substr(key.begin, key.end - key.begin);
    if (value.kind != strict_json::Kind::String) continue;
    if (name == "payloadBase64") payload_node = &value;
    if (name == "signatureBase64") signature_node = &value;
  }
  if (!payload_node || !signature_node) return text;
  auto inner = [&](const strict_json::Node& n) { return text.substr(n.begin, n.end - n.begin); };
  std::vector<uint8_t> payload, signature;
  if (!platform::DecodeBase64(inner(*payload_node), payload) ||
      !platform::DecodeBase64(inner(*signature_node), signature) || signature.size() != 64)
    return text;
  static uint8_t seed[32], key[32];
  static const bool ready = FromHex(test::kTestSeedHex, seed, 32) && FromHex(test::kTestPublicKeyHex, key, 32);
  if (!ready) __builtin_trap();
  if (crypto_ed25519_check(signature.data(), key, payload.data(), payload.size()) != 0) return text;
  const std::string old_payload(payload.begin(), payload.end());
  const std::string new_payload = fuzz::WithBuildOrigin(old_payload);
  if (new_payload == old_payload) return text;
  std::string envelope;
  if (!release::MakeEnvelope(new_payload, seed, envelope)) __builtin_trap();
  // MakeEnvelope writes both values without escapes.
  auto value_of = [&](const std::string& name) {
    const size_t at = envelope.find("\"" + name + "\":\"") + name.size() + 4;
    return envelope.substr(at, envelope.find('"', at) - at);
  };
  std::string out = text;
  const bool payload_first = payload_node->begin < signature_node->begin;
  const strict_json::Node& later = payload_first ? *signature_node : *payload_node;
  const strict_json::Node& earlier = payload_first ? *payload_node : *signature_node;
  out.replace(later.begin, later.end - later.begin, value_of(payload_first ? "signatureBase64" : "payloadBase64"));
  out.replace(earlier.begin, earlier.end - earlier.begin, value_of(payload_first ? "payloadBase64" : "signatureBase64"));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = ToBuildOrigin(std::string(reinterpret_cast<const char*>(data), size));
  const std::vector<uint8_t> envelope(text.begin(), text.end());
  bool accepted = false;
  for (UpdateDomain domain : {UpdateDomain::Legacy, UpdateDomain::V2}) {
    UpdateManifest manifest;
    std::u16string error;
    if (VerifyAndParseEnvelope(envelope, domain, u"stable", manifest, error)) {
      accepted = true;
    } else if (error.empty()) {
      __builtin_trap();
    }
  }
  if (fuzz::MustAccept() && !accepted) __builtin_trap();
  return 0;
}
