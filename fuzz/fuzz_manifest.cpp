// The manifest checks behind a valid signature: each input is signed with the
// test key as the payload, so the fuzzer reaches the header and entry checks.
// The payload names the build's own origin (build_origin.h). An accepted
// payload that is strict JSON must also say what any JSON reader reads from
// it.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "build_origin.h"
#include "release_lib.h"
#include "strict_json.h"
#include "test_key.h"
#include "update_manifest.h"
#include "update_policy.h"
#include "text_and_paths.h"
#include "update_arguments.h"

namespace {

using strict_json::Kind;
using strict_json::Node;

// Readers differ only over keys written with escapes or written twice; where
// neither occurs, the accepted manifest must hold exactly the reader's members.
void CompareWithReader(const std::string& payload, const UpdateManifest& m) {
  std::vector<Node> nodes;
  if (!strict_json::Reader(payload).Read(nodes)) return;
  auto raw = [&](int index) {
    const Node& n = nodes[static_cast<size_t>(index)];
    return payload.substr(n.begin, n.end - n.begin);
  };
  for (const Node& n : nodes) {
    std::set<std::string> keys;
    for (const auto& member : n.members) {
      const std::string key = raw(member.first);
      if (key.find('\\') != std::string::npos || !keys.insert(key).second) return;
    }
  }
  // The value of member `name` of `object`, which must be there with `kind`.
  auto member = [&](int object, const char* name, Kind kind) {
    for (const auto& mem : nodes[static_cast<size_t>(object)].members) {
      if (raw(mem.first) != name) continue;
      if (nodes[static_cast<size_t>(mem.second)].kind != kind) __builtin_trap();
      return raw(mem.second);
    }
    __builtin_trap();
  };
  if (nodes.empty() || nodes[0].kind != Kind::Object) __builtin_trap();
  if (member(0, "channel", Kind::String) != WideToUtf8(m.channel) ||
      member(0, "releaseId", Kind::String) != m.release_id ||
      member(0, "sequence", Kind::Number) != std::to_string(m.sequence) ||
      member(0, "baseUrl", Kind::String) != WideToUtf8(m.base_url))
    __builtin_trap();
  int files = -1;
  for (const auto& mem : nodes[0].members)
    if (raw(mem.first) == "files") files = mem.second;
  if (files < 0 || nodes[static_cast<size_t>(files)].kind != Kind::Array) __builtin_trap();
  size_t i = 0;
  for (int element : nodes[static_cast<size_t>(files)].elements) {
    if (nodes[static_cast<size_t>(element)].kind != Kind::Object) continue;
    if (i >= m.files.size()) __builtin_trap();
    const UpdateFileEntry& f = m.files[i++];
    if (member(element, "path", Kind::String) != WideToUtf8(f.url.substr(m.base_url.size())) ||
        member(element, "size", Kind::Number) != std::to_string(f.size) ||
        member(element, "sha256", Kind::String) != f.sha256)
      __builtin_trap();
    bool has_restart = false;
    for (const auto& mem : nodes[static_cast<size_t>(element)].members)
      if (raw(mem.first) == "restart") has_restart = true;
    if (has_restart ? member(element, "restart", Kind::Literal) != (f.restart ? "true" : "false") : !f.restart)
      __builtin_trap();
  }
  if (i != m.files.size()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 524288) return 0;
  static uint8_t seed[32];
  static const bool ready = FromHex(test::kTestSeedHex, seed, 32);
  if (!ready) __builtin_trap();
  const std::string payload = fuzz::WithBuildOrigin(std::string(reinterpret_cast<const char*>(data), size));
  std::string envelope;
  if (!release::MakeEnvelope(payload, seed, envelope)) return 0;
  const std::vector<uint8_t> bytes(envelope.begin(), envelope.end());
  bool accepted = false;
  for (UpdateDomain domain : {UpdateDomain::Legacy, UpdateDomain::V2}) {
    for (const char16_t* channel : {u"stable", u""}) {
      UpdateManifest m;
      std::u16string error;
      if (!VerifyAndParseEnvelope(bytes, domain, channel, m, error)) {
        if (error.empty() || error == u"Update manifest signature verification failed.") __builtin_trap();
        continue;
      }
      // What passes must hold every invariant the rest of the updater relies on.
      if (m.files.empty() || m.files.size() > 64 || m.sequence == 0 || m.domain != domain) __builtin_trap();
      for (const auto& f : m.files) {
        if (!IsAllowedUpdatePath(domain, f.path) || f.size == 0 || f.size > 134217728 || f.sha256.size() != 64 ||
            f.url.compare(0, m.base_url.size(), m.base_url) != 0)
          __builtin_trap();
      }
      CompareWithReader(payload, m);
      accepted = true;
    }
  }
  if (fuzz::MustAccept() && !accepted) __builtin_trap();
  return 0;
}
