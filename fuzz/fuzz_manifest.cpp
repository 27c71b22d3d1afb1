// The manifest checks behind a valid signature: each input is signed with the
// test key as the payload, so the fuzzer reaches the header and entry checks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "release_lib.h"
#include "test_key.h"
#include "update_manifest.h"
#include "update_policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 524288) return 0;
  static uint8_t seed[32];
  static const bool ready = release::FromHex(test::kTestSeedHex, seed, 32);
  if (!ready) __builtin_trap();
  std::string envelope;
  if (!release::MakeEnvelope(std::string(reinterpret_cast<const char*>(data), size), seed, envelope)) return 0;
  const std::vector<uint8_t> bytes(envelope.begin(), envelope.end());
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
    }
  }
  return 0;
}
