/*
 * Checks the SHA-256 helpers ComputeBufferSha256 and ComputeFileSha256 against fixed digests and
 * against a second SHA-256 implementation. Pattern builds reproducible bytes, and kVectors pairs
 * lengths with the hex digest they must give. Each test works in a fresh test::TempDir and checks
 * both the return value and the output arguments. The cases cover buffers and files of lengths on
 * both sides of 65536, a multi-megabyte file, refused inputs that must clear every output, and a
 * file held open by a writer.
 */
#include <gtest/gtest.h>

#include "platform/crypto.h"
#include "platform/platform.h"
#include "test_support.h"
#include "update_hash.h"

namespace {

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // Each byte is (i*31+7) mod 256, the formula in the hashlib line above kVectors; for example i=0
  // gives 7 and i=9 gives 286&255=30.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + 7) & 255);
  return s;
}

// libgcrypt: an independent implementation beside the Windows build's
// CryptoAPI. On POSIX the product hashes with it too, so there the fixed
// vectors below (from Python's hashlib) are the reference.
std::string ReferenceDigest(const std::string& bytes) {
  crypto_sha256_ctx* ctx = crypto_sha256_begin();
  crypto_sha256_update(ctx, bytes.data(), bytes.size());
  uint8_t digest[32];
  // A non-fatal check, because gtest's ASSERT macros cannot be used in a function that returns a
  // value.
  EXPECT_EQ(crypto_sha256_finish(ctx, digest), 0);
  return test::ToHex(digest, 32);
}

// A pattern length and the lowercase hex digest that Pattern(size) must hash to.
struct Vector {
  size_t size;
  const char* sha256;
};
// hashlib.sha256(bytes((i*31+7)&255 for i in range(n))).hexdigest()
const Vector kVectors[] = {
    {0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {3, "647674a296197442f518bcca323ec605dd8d098b2d4f22ee1fdcdd2bb753a189"},
    {65535, "91d0a03af0efeeb5568bbdcf2bd7fe1c9d932c4d22db3643c7586c1bd1afbeb1"},
    {65536, "ef4636928161808e87035fa51983821677527ccd9661991c5d0126a778b2268a"},
    {65537, "74f3260f4a9adaf7271c910ba2d111dbae7a176afb487e1b7f655897eadf1093"},
    {200000, "8f9d1bf454d63cd9fc6edbe8f3f2331cc1f9b195c7ec90533717bf243ae966c7"},
};

TEST(Sha256, BuffersAndFilesMatchTheStandardDigest) {
  test::TempDir dir;
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.size);
    const std::string bytes = Pattern(v.size);
    // Sentinels: "stale" must be overwritten by a success, and "untouched" shows that a success
    // never writes the error.
    std::string digest = "stale";
    std::u16string error = u"untouched";
    ASSERT_TRUE(ComputeBufferSha256(bytes.data(), static_cast<uint32_t>(bytes.size()), digest, error));
    EXPECT_EQ(digest, v.sha256);
    EXPECT_EQ(error, u"untouched");
    // Checks the table entry itself against libgcrypt, so a wrong vector shows up here and not
    // only as a product mismatch.
    EXPECT_EQ(ReferenceDigest(bytes), v.sha256);

    const std::u16string file = dir / u"f.bin";
    test::WriteFile(file, bytes);
    // Starts at 99 so that a call which never writes the size fails even for the empty pattern,
    // whose size must become 0.
    uint64_t size = 99;
    ASSERT_TRUE(ComputeFileSha256(file, digest, size, error));
    EXPECT_EQ(digest, v.sha256);
    EXPECT_EQ(size, v.size);
  }
  std::string digest;
  std::u16string error;
  // A null pointer with length 0 is accepted and hashes as the empty input, the same digest as
  // kVectors[0].
  ASSERT_TRUE(ComputeBufferSha256(nullptr, 0, digest, error));
  EXPECT_EQ(digest, kVectors[0].sha256);
  ASSERT_TRUE(ComputeBufferSha256("abc", 3, digest, error));
  EXPECT_EQ(digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");  // FIPS 180-2 B.1
}

// A file far larger than the read buffer, against the other implementation.
TEST(Sha256, AFileReadInManyPiecesMatchesTheReference) {
  test::TempDir dir;
  // 3145745 bytes: 17 bytes past a whole number of MiB.
  std::string bytes = Pattern(3 * 1024 * 1024 + 17);
  test::WriteFile(dir / u"big", bytes);
  std::string digest;
  uint64_t size = 0;
  std::u16string error;
  ASSERT_TRUE(ComputeFileSha256(dir / u"big", digest, size, error));
  EXPECT_EQ(size, bytes.size());
#ifdef _WIN32
  EXPECT_EQ(digest, ReferenceDigest(bytes));
#else
  // The product hashes with libgcrypt here; openssl is the other implementation.
  std::string output;
  // With -r, openssl prints the 64 hex digits first and then the file name, so only the first 64
  // characters are compared.
  ASSERT_EQ(test::RunProcess(u"/usr/bin/openssl", {u"dgst", u"-sha256", u"-r", test::External(dir / u"big")}, &output),
            0);
  EXPECT_EQ(digest, output.substr(0, 64));
#endif
}

TEST(Sha256, RefusalsCarryTheirMessagesAndLeaveNothing) {
  test::TempDir dir;
  std::string digest = "stale";
  std::u16string error;
  EXPECT_FALSE(ComputeBufferSha256(nullptr, 1, digest, error));
  EXPECT_EQ(error, u"SHA-256 input is invalid.");
  EXPECT_EQ(digest, "");

  test::MakeDir(dir / u"directory");
  test::WriteFile(dir / u"target", "x");
  struct Case {
    std::u16string path;
    const char* what;
  };
  std::vector<Case> cases = {{dir / u"missing", "missing"}, {dir / u"directory", "directory"}};
  std::string why;
  // A link case is added only when the link could be made; why keeps the reason it could not.
  if (test::MakeDirectoryLink(dir / u"dirlink", dir / u"directory", why)) cases.push_back({dir / u"dirlink", "link"});
  const bool file_link = test::MakeFileLink(dir / u"filelink", dir / u"target", why);
  if (file_link) cases.push_back({dir / u"filelink", "file link"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Reset on every round, so each case shows for itself that a refusal zeroes the size and
    // empties the digest.
    uint64_t size = 7;
    digest = "stale";
    EXPECT_FALSE(ComputeFileSha256(c.path, digest, size, error));
    EXPECT_EQ(error, u"Cannot hash a missing or forbidden file type.");
    EXPECT_EQ(digest, "");
    EXPECT_EQ(size, 0u);
  }
  // The skip comes after the loop, so the other cases have already run; it reports why the
  // file-link case was missing.
  if (!file_link) GTEST_SKIP() << why;
}

// A writer holding the file keeps the hash out (Windows: share mode; POSIX:
// the cooperating writer's advisory lock).
TEST(Sha256, AFileHeldByAWriterCannotBeOpened) {
  test::TempDir dir;
  platform::File writer;
  uint32_t last_error = 0;
  ASSERT_TRUE(platform::CreateFileForWrite(dir / u"busy", writer, last_error));
  std::string digest;
  uint64_t size = 0;
  std::u16string error;
  EXPECT_FALSE(ComputeFileSha256(dir / u"busy", digest, size, error));
  EXPECT_EQ(error, u"Cannot open file for SHA-256.");
  writer.Close();
  // Once the writer is closed, the same empty file opens and hashes to the empty-input digest.
  EXPECT_TRUE(ComputeFileSha256(dir / u"busy", digest, size, error));
  EXPECT_EQ(digest, kVectors[0].sha256);
}

}  // namespace
