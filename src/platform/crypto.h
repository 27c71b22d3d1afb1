// The one adapter to the crypto library (libgcrypt): it owns the library's
// start-up and offers Ed25519 (both targets) and SHA-256 (the POSIX backend;
// the Windows product hashes with CryptoAPI). Swapping the library means
// changing crypto.cpp alone.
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

// Streaming SHA-256. crypto_sha256_begin returns null when the library cannot
// start; the context is freed by crypto_sha256_finish or crypto_sha256_free.
struct crypto_sha256_ctx;
crypto_sha256_ctx* crypto_sha256_begin();
void crypto_sha256_update(crypto_sha256_ctx* ctx, const void* data, size_t size);
// Writes the digest and frees the context. 0 on success.
int crypto_sha256_finish(crypto_sha256_ctx* ctx, uint8_t digest[32]);
void crypto_sha256_free(crypto_sha256_ctx* ctx);
