// What this build of the updater is: its host, port, key, version and commit,
// compiled in. The same facts are kept where they can be read without running
// the program (a resource on Windows, a marked string on Linux), so that
// support can tell from a player's copy which build it is.
#pragma once

#include <string>

// "updater 2.0.0, key 1a2b3c4d5e6f7a8b": the updater's own version and the
// fingerprint of the key it trusts, for the end of a run's first log line.
std::u16string BuildStampShortForm();

// 16 lowercase hex digits: the first 8 bytes of SHA-256 over the 32 bytes of
// the Ed25519 public key given as 64 hex digits; "" when `public_key_hex` is
// not 64 hex digits.
std::string KeyFingerprint(const std::string& public_key_hex);
