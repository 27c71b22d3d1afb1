// The build stamp reader takes any file support is handed as a program: a
// player's copy, cut short or damaged. Each input is read as such a file; it
// must never be read past its end (the sanitizers watch), never hold the
// reader in a circle of the resource tree, and a stamp read must be well
// formed, its fingerprint that of its key. A refusal gives one sentence.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "build_origin.h"
#include "build_stamp.h"
#include "release_build_stamp.h"

namespace {

bool IsLowerHex(const std::string& text, size_t size) {
  if (text.size() != size) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  release::BuildStamp stamp;
  std::string why;
  if (!release::ReadBuildStamp(bytes, stamp, why)) {
    if (fuzz::MustAccept()) __builtin_trap();
    if (why.empty() || why.find('\n') != std::string::npos || !stamp.host.empty()) __builtin_trap();
    return 0;
  }
  if (!why.empty() || stamp.host.empty() || stamp.port == 0 || !IsLowerHex(stamp.public_key_hex, 64) ||
      stamp.key_fingerprint != KeyFingerprint(stamp.public_key_hex) || !IsLowerHex(stamp.key_fingerprint, 16) ||
      stamp.key_id.empty() || stamp.version.empty() ||
      !(stamp.commit == "unknown" || IsLowerHex(stamp.commit, 40)))
    __builtin_trap();
  if (stamp.format == "pe") {
    if (stamp.file_version.empty()) __builtin_trap();
  } else if (stamp.format != "elf" || !stamp.file_version.empty()) {
    __builtin_trap();
  }
  return 0;
}
