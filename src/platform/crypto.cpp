// Ed25519 (RFC 8032, PureEdDSA with SHA-512) on libgcrypt's primitives.
//
// libgcrypt's own EdDSA entry points take the message inside an S-expression,
// whose atoms hold at most 65535 bytes: a longer message corrupts the
// expression and aborts the process. Signed payloads may be 512 KiB, so the
// scheme is composed here from libgcrypt's streaming SHA-512, its Ed25519
// point arithmetic and its big-number arithmetic. Verification follows the
// cofactorless equation and compares the encoding of [S]B - [k]A with the R
// bytes as given, so a non-canonical R is refused; S must be below the group
// order. Signing is for the release tool, run by the publisher; its scalar
// arithmetic is not hardened against timing observation.
#include "platform/crypto.h"

#include <gcrypt.h>

#include <cstring>
#include <mutex>

namespace {

bool Initialise() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    if (!gcry_check_version(GCRYPT_VERSION)) return;
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    ok = true;
  });
  return ok;
}

void Wipe(void* p, size_t n) {
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  while (n--) *v++ = 0;
}

// Owners of libgcrypt objects, released on every way out.
struct Mpi {
  gcry_mpi_t m = nullptr;
  Mpi() = default;
  explicit Mpi(gcry_mpi_t v) : m(v) {}
  ~Mpi() { gcry_mpi_release(m); }
  Mpi(const Mpi&) = delete;
  Mpi& operator=(const Mpi&) = delete;
};
struct Point {
  gcry_mpi_point_t p = gcry_mpi_point_new(0);
  ~Point() { gcry_mpi_point_release(p); }
  Point() = default;
  Point(const Point&) = delete;
  Point& operator=(const Point&) = delete;
};
struct Curve {
  gcry_ctx_t ctx = nullptr;
  gcry_mpi_t order = nullptr;  // L
  gcry_mpi_t prime = nullptr;  // p
  gcry_mpi_point_t base = nullptr;
  bool ok = false;
  Curve() {
    if (gcry_mpi_ec_new(&ctx, nullptr, "Ed25519")) return;
    order = gcry_mpi_ec_get_mpi("n", ctx, 1);
    prime = gcry_mpi_ec_get_mpi("p", ctx, 1);
    base = gcry_mpi_ec_get_point("g", ctx, 1);
    ok = order && prime && base;
  }
  ~Curve() {
    gcry_mpi_release(order);
    gcry_mpi_release(prime);
    gcry_mpi_point_release(base);
    gcry_ctx_release(ctx);
  }
};

// Little-endian bytes (the encoding of RFC 8032) to an unsigned integer.
gcry_mpi_t FromLittleEndian(const uint8_t* bytes, size_t size) {
  uint8_t be[64];
  for (size_t i = 0; i < size; ++i) be[i] = bytes[size - 1 - i];
  gcry_mpi_t m = nullptr;
  const bool bad = gcry_mpi_scan(&m, GCRYMPI_FMT_USG, be, size, nullptr) != 0;
  Wipe(be, sizeof be);
  if (bad) {
    gcry_mpi_release(m);
    return nullptr;
  }
  return m;
}

bool ToLittleEndian32(gcry_mpi_t m, uint8_t out[32]) {
  uint8_t be[32];
  size_t n = 0;
  if (gcry_mpi_print(GCRYMPI_FMT_USG, be, sizeof be, &n, m) || n > 32) return false;
  std::memset(out, 0, 32);
  for (size_t i = 0; i < n; ++i) out[i] = be[n - 1 - i];
  Wipe(be, sizeof be);
  return true;
}

bool Encode(const Curve& curve, gcry_mpi_point_t point, uint8_t out[32]) {
  Mpi x(gcry_mpi_new(0)), y(gcry_mpi_new(0));
  if (gcry_mpi_ec_get_affine(x.m, y.m, point, curve.ctx)) return false;
  if (!ToLittleEndian32(y.m, out)) return false;
  if (gcry_mpi_test_bit(x.m, 0)) out[31] |= 0x80;
  return true;
}

bool Decode(const Curve& curve, const uint8_t encoded[32], gcry_mpi_point_t out) {
  Mpi value(gcry_mpi_set_opaque_copy(nullptr, encoded, 256));
  return value.m && gcry_mpi_ec_decode_point(out, value.m, curve.ctx) == 0 &&
         gcry_mpi_ec_curve_point(out, curve.ctx);
}

// SHA-512 over the concatenation of up to three pieces, reduced mod L.
gcry_mpi_t HashToScalar(const Curve& curve, const uint8_t* a, size_t an, const uint8_t* b, size_t bn,
                        const uint8_t* m, size_t mn) {
  gcry_md_hd_t hd = nullptr;
  if (gcry_md_open(&hd, GCRY_MD_SHA512, 0)) return nullptr;
  gcry_md_write(hd, a, an);
  gcry_md_write(hd, b, bn);
  if (mn) gcry_md_write(hd, m, mn);
  gcry_mpi_t h = FromLittleEndian(gcry_md_read(hd, GCRY_MD_SHA512), 64);
  gcry_md_close(hd);
  if (h) gcry_mpi_mod(h, h, curve.order);
  return h;
}

// Expands a seed into the clamped secret scalar and the nonce prefix.
bool ExpandSeed(const uint8_t seed[32], uint8_t scalar[32], uint8_t prefix[32]) {
  uint8_t h[64];
  gcry_md_hash_buffer(GCRY_MD_SHA512, h, seed, 32);
  h[0] &= 248;
  h[31] &= 127;
  h[31] |= 64;
  std::memcpy(scalar, h, 32);
  std::memcpy(prefix, h + 32, 32);
  Wipe(h, sizeof h);
  return true;
}

}  // namespace

int crypto_ed25519_check(const uint8_t signature[64], const uint8_t public_key[32], const uint8_t* message,
                         size_t size) {
  if (!Initialise()) return -1;
  Curve curve;
  if (!curve.ok) return -1;
  Point a;
  if (!Decode(curve, public_key, a.p)) return -1;
  Mpi s(FromLittleEndian(signature + 32, 32));
  if (!s.m || gcry_mpi_cmp(s.m, curve.order) >= 0) return -1;
  Mpi k(HashToScalar(curve, signature, 32, public_key, 32, message, size));
  if (!k.m) return -1;

  // [S]B - [k]A, with the negation done on x so that torsion in A is kept.
  Point sb, ka, check;
  gcry_mpi_ec_mul(sb.p, s.m, curve.base, curve.ctx);
  gcry_mpi_ec_mul(ka.p, k.m, a.p, curve.ctx);
  Mpi x(gcry_mpi_new(0)), y(gcry_mpi_new(0)), zero(gcry_mpi_set_ui(nullptr, 0)), one(gcry_mpi_set_ui(nullptr, 1));
  if (gcry_mpi_ec_get_affine(x.m, y.m, ka.p, curve.ctx)) return -1;
  gcry_mpi_subm(x.m, zero.m, x.m, curve.prime);
  gcry_mpi_point_set(ka.p, x.m, y.m, one.m);
  gcry_mpi_ec_add(check.p, sb.p, ka.p, curve.ctx);

  uint8_t encoded[32];
  if (!Encode(curve, check.p, encoded)) return -1;
  return std::memcmp(encoded, signature, 32) == 0 ? 0 : -1;
}

int crypto_ed25519_public_key(uint8_t public_key[32], const uint8_t seed[32]) {
  if (!Initialise()) return -1;
  Curve curve;
  if (!curve.ok) return -1;
  uint8_t scalar[32], prefix[32];
  ExpandSeed(seed, scalar, prefix);
  Mpi a(FromLittleEndian(scalar, 32));
  Wipe(scalar, sizeof scalar);
  Wipe(prefix, sizeof prefix);
  if (!a.m) return -1;
  Point pub;
  gcry_mpi_ec_mul(pub.p, a.m, curve.base, curve.ctx);
  return Encode(curve, pub.p, public_key) ? 0 : -1;
}

int crypto_ed25519_sign(uint8_t signature[64], const uint8_t seed[32], const uint8_t* message, size_t size) {
  if (!Initialise()) return -1;
  Curve curve;
  if (!curve.ok) return -1;
  uint8_t scalar[32], prefix[32], public_key[32], r_bytes[32];
  ExpandSeed(seed, scalar, prefix);
  Mpi a(FromLittleEndian(scalar, 32));
  Wipe(scalar, sizeof scalar);
  Mpi r(HashToScalar(curve, prefix, 32, nullptr, 0, message, size));
  Wipe(prefix, sizeof prefix);
  if (!a.m || !r.m) return -1;

  Point pub, big_r;
  gcry_mpi_ec_mul(pub.p, a.m, curve.base, curve.ctx);
  gcry_mpi_ec_mul(big_r.p, r.m, curve.base, curve.ctx);
  if (!Encode(curve, pub.p, public_key) || !Encode(curve, big_r.p, r_bytes)) return -1;

  Mpi k(HashToScalar(curve, r_bytes, 32, public_key, 32, message, size));
  if (!k.m) return -1;
  Mpi s(gcry_mpi_new(0));
  gcry_mpi_mulm(s.m, k.m, a.m, curve.order);
  gcry_mpi_addm(s.m, s.m, r.m, curve.order);
  std::memcpy(signature, r_bytes, 32);
  return ToLittleEndian32(s.m, signature + 32) ? 0 : -1;
}

int crypto_random_bytes(uint8_t* out, size_t size) {
  if (!Initialise()) return -1;
  gcry_randomize(out, size, GCRY_VERY_STRONG_RANDOM);
  return 0;
}

struct crypto_sha256_ctx {
  gcry_md_hd_t hd = nullptr;
};

crypto_sha256_ctx* crypto_sha256_begin() {
  if (!Initialise()) return nullptr;
  auto* ctx = new crypto_sha256_ctx;
  if (gcry_md_open(&ctx->hd, GCRY_MD_SHA256, 0) != 0) {
    delete ctx;
    return nullptr;
  }
  return ctx;
}

void crypto_sha256_update(crypto_sha256_ctx* ctx, const void* data, size_t size) {
  if (size != 0) gcry_md_write(ctx->hd, data, size);
}

int crypto_sha256_finish(crypto_sha256_ctx* ctx, uint8_t digest[32]) {
  const unsigned char* value = gcry_md_read(ctx->hd, GCRY_MD_SHA256);
  if (value) std::memcpy(digest, value, 32);
  crypto_sha256_free(ctx);
  return value ? 0 : -1;
}

void crypto_sha256_free(crypto_sha256_ctx* ctx) {
  if (!ctx) return;
  gcry_md_close(ctx->hd);
  delete ctx;
}
