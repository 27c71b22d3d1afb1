#include "build_stamp.h"

#include <cstdint>

#include "rudu_build_config.h"
#include "text_and_paths.h"
#include "update_hash.h"

// The stamp as a marked string that the linker keeps, so that the Linux
// program's stamp is found in its bytes; the Windows program holds the same
// text as a resource as well.
extern "C" {
extern const char rudu_build_stamp[];
__attribute__((used)) const char rudu_build_stamp[] = RUDU_BUILD_STAMP_TEXT;
}

std::string KeyFingerprint(const std::string& public_key_hex) {
  uint8_t key[32];
  if (!FromHex(public_key_hex, key, sizeof key)) return "";
  std::string digest;
  std::u16string error;
  // A hash that cannot start names no key; the caller shows none.
  if (!ComputeBufferSha256(key, sizeof key, digest, error)) return "";
  return digest.substr(0, 16);
}

std::u16string BuildStampShortForm() {
  return u"updater " + Utf8ToWide(build_config::kUpdaterVersion) + u", key " +
         Utf8ToWide(KeyFingerprint(build_config::kPublicKeyHex));
}
