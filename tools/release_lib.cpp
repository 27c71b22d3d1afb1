/*
 * Makes the bytes the release tool writes: Base64 and lowercase hex, the key file's text and its
 * parsing, JSON string literals and signed envelopes. KeyFileText and ParseKeyFile are inverses
 * over the header, 64 hex digits and a line end. MakeEnvelope joins the rest: it signs the raw
 * payload with the seed, Base64-encodes payload and signature, and quotes each with JsonString
 * into a JSON object with a fixed field order.
 */
#include "release_lib.h"
#include "text_and_paths.h"

#include <cstdio>

#include "platform/crypto.h"

namespace release {

std::string EncodeBase64(const std::string& bytes) {
  static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Casting through uint8_t keeps bytes above 0x7f from sign-extending into the 24-bit group.
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[k])); };
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(table[(v >> shift) & 63]);
  }
  // Only whole triples are taken above; a rest of one byte gives two characters and "==", e.g. "M"
  // (0x4D) gives indices 19 and 16, "TQ==".
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    const uint32_t v = (at(i) << 16) | (rest == 2 ? at(i + 1) << 8 : 0);
    out.push_back(table[(v >> 18) & 63]);
    out.push_back(table[(v >> 12) & 63]);
    out.push_back(rest == 2 ? table[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string ToHex(const uint8_t* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

std::string KeyFileText(const uint8_t seed[32]) { return kKeyFileHeader + ToHex(seed, 32) + "\n"; }

bool ParseKeyFile(const std::string& text, uint8_t seed[32]) {
  const std::string header = kKeyFileHeader;
  if (text.compare(0, header.size(), header) != 0) return false;
  std::string hex = text.substr(header.size());
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  return FromHex(hex, seed, 32);
}

std::string JsonString(const std::string& utf8) {
  std::string out = "\"";
  for (unsigned char c : utf8) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

bool MakeEnvelope(const std::string& payload, const uint8_t seed[32], std::string& envelope) {
  uint8_t signature[64];
  if (crypto_ed25519_sign(signature, seed, reinterpret_cast<const uint8_t*>(payload.data()), payload.size()) != 0)
    return false;
  envelope = std::string("{\"schema\":1,\"keyId\":") + JsonString(kKeyId) +
             ",\"payloadBase64\":" + JsonString(EncodeBase64(payload)) +
             ",\"signatureBase64\":" + JsonString(EncodeBase64(std::string(reinterpret_cast<char*>(signature), 64))) +
             "}";
  return true;
}

}  // namespace release
