// The one adapter to the Ed25519 implementation (libgcrypt on both targets).
// Swapping the crypto library means changing crypto_ed25519.cpp alone.
#pragma once

#include <cstddef>
#include <cstdint>

// RFC 8032 Ed25519 (SHA-512) verification. 0 when `signature` is a valid
// signature of `message` under `public_key`, non-zero otherwise.
int crypto_ed25519_check(const uint8_t signature[64], const uint8_t public_key[32], const uint8_t* message,
                         size_t size);

// Signing and key generation, for the release tool and the tests only; the
// updater never signs. 0 on success.
int crypto_ed25519_sign(uint8_t signature[64], const uint8_t seed[32], const uint8_t* message, size_t size);
int crypto_ed25519_public_key(uint8_t public_key[32], const uint8_t seed[32]);
// Fills `out` from the library's strong random source. 0 on success.
int crypto_random_bytes(uint8_t* out, size_t size);
