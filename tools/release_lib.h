// What the release tool makes: key files, JSON text, signed envelopes. Shared
// with the tests so that both build envelopes the same way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rudu_build_config.h"

namespace release {

// One definition with the updater, which checks what the tool writes.
using build_config::kKeyId;
constexpr char kKeyFileHeader[] = "RUDU-ED25519-PRIVATE-KEY ";

std::string EncodeBase64(const std::string& bytes);
std::string ToHex(const uint8_t* data, size_t size);

// Key file: the header, 64 hex digits of the 32-byte seed, a line end.
std::string KeyFileText(const uint8_t seed[32]);
bool ParseKeyFile(const std::string& text, uint8_t seed[32]);

// A JSON string literal with every character the format requires escaped.
std::string JsonString(const std::string& utf8);

// Signs `payload` and wraps it: schema 1, the key id, Base64 payload and
// signature. False when signing fails.
bool MakeEnvelope(const std::string& payload, const uint8_t seed[32], std::string& envelope);

}  // namespace release
