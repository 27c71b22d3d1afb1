// Reads the build stamp from a program file's bytes without running it: from
// the RCDATA resource of RuduVodadur.exe (and its FileVersion), or from the
// marked string kept in the Linux program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace release {

struct BuildStamp {
  std::string format;           // "pe" (RuduVodadur.exe, from its resource) or "elf" (the Linux program's marked string)
  std::string host;             // e.g. "updates.example.com"
  uint16_t port = 0;
  std::string public_key_hex;   // 64 lowercase hex digits
  std::string key_fingerprint;  // KeyFingerprint(public_key_hex)
  std::string key_id;           // "wutkigg-7814-x"
  std::string version;          // the updater's own version, e.g. "2.0.0"
  std::string commit;           // 40 hex digits, or "unknown"
  std::string file_version;     // PE only: the version resource's FileVersion; "" on ELF
};

// Reads the stamp from the bytes of a program file without running it. False
// with `why` (one sentence) when the bytes hold none or a malformed one. Never
// reads outside `bytes`.
bool ReadBuildStamp(const std::vector<uint8_t>& bytes, BuildStamp& stamp, std::string& why);

}  // namespace release
