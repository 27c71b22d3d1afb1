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

namespace {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string KeyFingerprint(const std::string& public_key_hex) {
  if (public_key_hex.size() != 64) return "";
  uint8_t key[32];
  for (size_t i = 0; i < 32; ++i) {
    const int high = HexDigitValue(public_key_hex[2 * i]);
    const int low = HexDigitValue(public_key_hex[2 * i + 1]);
    if (high < 0 || low < 0) return "";
    key[i] = static_cast<uint8_t>(high * 16 + low);
  }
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
