// Envelope verification on raw downloaded bytes, for both domains.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "update_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> envelope(data, data + size);
  for (UpdateDomain domain : {UpdateDomain::Legacy, UpdateDomain::V2}) {
    UpdateManifest manifest;
    std::u16string error;
    if (!VerifyAndParseEnvelope(envelope, domain, u"stable", manifest, error) && error.empty()) __builtin_trap();
  }
  return 0;
}
