// The build stamp compiled into the updater. Portable, no platform calls.
#pragma once

#include <string>

// "updater 2.0.0, key 1a2b3c4d5e6f7a8b": appended to the first line of each run in the log as
// " (updater 2.0.0, key 1a2b3c4d5e6f7a8b)".
std::u16string BuildStampShortForm();
// 16 lowercase hex digits: the first 8 bytes of SHA-256 over the 32 bytes of the Ed25519 public key
// given as 64 hex digits; "" when `public_key_hex` is not 64 hex digits.
std::string KeyFingerprint(const std::string& public_key_hex);
