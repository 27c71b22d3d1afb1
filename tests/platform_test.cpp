// The platform contract that both backends must meet identically.
#include <gtest/gtest.h>

#include <algorithm>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "platform/crypto.h"
#include "platform/platform.h"
#include "platform/work_progress.h"
#include "test_support.h"
#include "transaction_fixture.h"

namespace {

using test::FromHex;

TEST(Base64, CanonicalInputsDecodeAlikeOnBothTargets) {
  const struct {
    const char* text;
    const char* hex;
  } cases[] = {
      {"AA==", "00"},
      {"AAE=", "0001"},
      {"AAEC", "000102"},
      {"+/+/", "fbffbf"},
      {"TWFu", "4d616e"},
      {"TWE=", "4d61"},
      {"TQ==", "4d"},
      {"SGVsbG8sIHdvcmxkIQ==", "48656c6c6f2c20776f726c6421"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(platform::DecodeBase64(c.text, bytes)) << c.text;
    EXPECT_EQ(test::ToHex(bytes.data(), bytes.size()), c.hex) << c.text;
  }
}

TEST(Base64, MalformedInputsAreRefusedOnBothTargets) {
  const char* cases[] = {
      "TW=u",     // padding inside
      "TWFu!===", // character outside the alphabet
      "TW-u",     // URL-safe alphabet is not standard
      "TW_u",
      ("T\xc3\xa9" "Fu"),  // non-ASCII
      "====",
  };
  for (const char* text : cases) {
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(!platform::DecodeBase64(text, bytes) || bytes.empty()) << text;
  }
}

#ifndef _WIN32
// Windows' decoder is lenient where the format allows it (a short final group,
// white space); the POSIX decoder accepts canonical text only.
TEST(Base64, PosixDecoderAcceptsOnlyCanonicalText) {
  for (const char* text : {"A", "A===", "TWF=", "TR==", "TWFu\n", " TWFu", "TWE", "TWFuTQ"}) {
    std::vector<uint8_t> bytes;
    EXPECT_FALSE(platform::DecodeBase64(text, bytes)) << text;
  }
}
#endif

TEST(Ed25519, Rfc8032VectorsVerifyAndOneFlippedBitFails) {
  const struct {
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
  } vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
       "5141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
       "b00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
       "c027beceea1ec40a"},
  };
  for (const auto& v : vectors) {
    const auto seed = FromHex(v.seed), key = FromHex(v.public_key), message = FromHex(v.message);
    auto signature = FromHex(v.signature);
    EXPECT_EQ(crypto_ed25519_check(signature.data(), key.data(), message.data(), message.size()), 0) << v.public_key;

    uint8_t derived[32], made[64];
    ASSERT_EQ(crypto_ed25519_public_key(derived, seed.data()), 0);
    EXPECT_EQ(test::ToHex(derived, 32), v.public_key);
    ASSERT_EQ(crypto_ed25519_sign(made, seed.data(), message.data(), message.size()), 0);
    EXPECT_EQ(test::ToHex(made, 64), v.signature);

    for (size_t bit : {0u, 255u, 256u, 511u}) {
      auto flipped = signature;
      flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      EXPECT_NE(crypto_ed25519_check(flipped.data(), key.data(), message.data(), message.size()), 0) << bit;
    }
    auto other_message = message;
    other_message.push_back(0);
    EXPECT_NE(crypto_ed25519_check(signature.data(), key.data(), other_message.data(), other_message.size()), 0);
    auto other_key = key;
    other_key[0] ^= 1;
    EXPECT_NE(crypto_ed25519_check(signature.data(), other_key.data(), message.data(), message.size()), 0);
  }
}

// Messages longer than 64 KiB (signed payloads reach 512 KiB); the expected
// signature was made by an independent implementation (OpenSSL).
TEST(Ed25519, LongMessagesSignAndVerify) {
  std::vector<uint8_t> message(100000);
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i * 7 + 3);
  const auto seed = FromHex(test::kTestSeedHex), key = FromHex(test::kTestPublicKeyHex);
  const std::string expected =
      "bf37234a44f9e69770870c59c400cbb4960dd8b4fc7eb19e8403b03ede3104599a15f24a75003cf6e2ec9f6a64cff7827001171e4322fcc"
      "336a3a539bac51c03";
  uint8_t signature[64];
  ASSERT_EQ(crypto_ed25519_sign(signature, seed.data(), message.data(), message.size()), 0);
  EXPECT_EQ(test::ToHex(signature, 64), expected);
  EXPECT_EQ(crypto_ed25519_check(signature, key.data(), message.data(), message.size()), 0);
  message[70000] ^= 1;
  EXPECT_NE(crypto_ed25519_check(signature, key.data(), message.data(), message.size()), 0);
}

// S must be below the group order; R must decode to a curve point.
TEST(Ed25519, RefusesMalleableOrMalformedSignatures) {
  const auto key = FromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto signature = FromHex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
      "5141438e7a100b");
  // S + L is the same scalar mod L and would verify if S were not range-checked.
  const auto order = FromHex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");  // L, little-endian
  auto malleable = signature;
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    const unsigned sum = malleable[32 + i] + order[i] + carry;
    malleable[32 + i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
  ASSERT_EQ(carry, 0u);
  EXPECT_NE(crypto_ed25519_check(malleable.data(), key.data(), nullptr, 0), 0);
  auto bad_r = signature;
  for (size_t i = 0; i < 32; ++i) bad_r[i] = 0xff;  // y >= p: no point
  EXPECT_NE(crypto_ed25519_check(bad_r.data(), key.data(), nullptr, 0), 0);
  auto bad_key = key;
  bad_key[31] ^= 0x7f;
  EXPECT_NE(crypto_ed25519_check(signature.data(), bad_key.data(), nullptr, 0), 0);
}

TEST(FullPath, NormalisesLexicallyLikeGetFullPathName) {
  test::TempDir dir;
  const std::u16string& d = dir.path();
  const struct {
    std::u16string in, out;
  } cases[] = {
      {d + u"\\a\\b\\..\\c\\.\\e", d + u"\\a\\c\\e"},
      {d + u"/a//b", d + u"\\a\\b"},
      {d + u"\\a\\", d + u"\\a\\"},
      {d + u"\\a\\.", d + u"\\a"},
      {d + u"\\a\\b\\..", d + u"\\a"},
  };
  for (const auto& c : cases) {
    std::u16string full;
    ASSERT_TRUE(platform::FullPath(c.in, full)) << test::Narrow(c.in);
    EXPECT_EQ(full, c.out);
  }
  test::ScopedWorkingDirectory cwd(d);
  std::u16string full;
  ASSERT_TRUE(platform::FullPath(u"x\\y", full));
  EXPECT_EQ(full, d + u"\\x\\y");
}

TEST(FullPath, RefusesResultsOf260UnitsOrMore) {
  test::TempDir dir;
  std::u16string full;
  const size_t fill = platform::kMaxPath - dir.path().size() - 1;  // "<dir>\" + fill = 260 units
  EXPECT_FALSE(platform::FullPath(dir.path() + u"\\" + std::u16string(fill, u'a'), full));
  ASSERT_TRUE(platform::FullPath(dir.path() + u"\\" + std::u16string(fill - 1, u'a'), full));
  EXPECT_EQ(full.size(), platform::kMaxPath - 1);
}

#ifndef _WIN32
TEST(FullPath, PosixRefusesABackslashInACommandLinePath) {
  std::u16string full;
  EXPECT_FALSE(platform::FullPathFromArgument(u"/tmp/a\\b", full));
  ASSERT_TRUE(platform::FullPathFromArgument(u"/tmp/a/b", full));
  EXPECT_EQ(full, u"\\tmp\\a\\b");
}
#endif

TEST(Attributes, ClassifyWhatIsOnDisk) {
  test::TempDir dir;
  test::WriteFile(dir / u"file", "x");
  uint32_t error = 0;
  EXPECT_EQ(platform::ReadAttributes(dir.path(), error) & (platform::kAttrDirectory | platform::kAttrReparsePoint),
            platform::kAttrDirectory);
  EXPECT_EQ(platform::ReadAttributes(dir / u"file", error) & platform::kAttrDirectory, 0u);
  EXPECT_EQ(platform::ReadAttributes(dir / u"none", error), platform::kInvalidAttributes);
  EXPECT_EQ(error, platform::kErrorFileNotFound);
  EXPECT_EQ(platform::ReadAttributes(dir / u"none\\deeper", error), platform::kInvalidAttributes);
  EXPECT_EQ(error, platform::kErrorPathNotFound);
}

// The seam through which crash tests stop or fail a mutating call.
TEST(FaultSeam, EveryMutatingCallGoesThroughTheTable) {
  static int calls = 0;
  calls = 0;
  auto& table = platform::MutatingCalls();
  const platform::FileSystemCalls saved = table;
  table.make_directory = [](const std::u16string&, uint32_t& error) {
    ++calls;
    error = platform::kErrorAccessDenied;
    return false;
  };
  table.append_bytes = [](const std::u16string& p, const std::string& b, uint32_t& e) {
    ++calls;
    return platform::RealFileSystemCalls().append_bytes(p, b, e);
  };
  test::TempDir dir;
  uint32_t error = 0;
  EXPECT_FALSE(platform::MakeDirectory(dir / u"x", error));
  EXPECT_EQ(error, platform::kErrorAccessDenied);
  EXPECT_TRUE(platform::AppendBytes(dir / u"f", "ab", error));
  EXPECT_TRUE(platform::AppendBytes(dir / u"f", "cd", error));
  table = saved;
  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(test::Exists(dir / u"x"));
  EXPECT_EQ(test::ReadFile(dir / u"f"), "abcd");
  EXPECT_TRUE(platform::MakeDirectory(dir / u"x", error));
  EXPECT_FALSE(platform::MakeDirectory(dir / u"x", error));
  EXPECT_EQ(error, platform::kErrorAlreadyExists);
  EXPECT_FALSE(platform::MakeDirectory(dir / u"y\\z", error));
  EXPECT_EQ(error, platform::kErrorPathNotFound);
  test::WriteFile(dir / u"x\\inner", "");
  EXPECT_FALSE(platform::DeleteDirectory(dir / u"x", error));
  EXPECT_EQ(error, platform::kErrorDirNotEmpty);
}

// The count the guard's heartbeat reads: each mutating call moves it, made
// or refused; a query does not.
TEST(WorkProgress, EveryMutatingCallMovesIt) {
  test::TempDir dir;
  uint32_t error = 0;
  const uint64_t before = platform::WorkProgress();
  EXPECT_TRUE(platform::MakeDirectory(dir / u"x", error));
  EXPECT_FALSE(platform::MakeDirectory(dir / u"x", error));
  EXPECT_EQ(platform::WorkProgress(), before + 2);
  EXPECT_NE(platform::ReadAttributes(dir / u"x", error), platform::kInvalidAttributes);
  EXPECT_EQ(platform::WorkProgress(), before + 2);
}

// The clock of the guard's waits is in milliseconds, as the tick count is,
// while the PC stays awake (that it stops in sleep no test here can show).
TEST(AwakeMilliseconds, KeepsPaceWithTheTickCountWhileAwake) {
  const uint64_t awake = platform::AwakeMilliseconds();
  const uint32_t tick = platform::TickCount();
  platform::SleepMilliseconds(300);
  const uint64_t awake_passed = platform::AwakeMilliseconds() - awake;
  const uint32_t tick_passed = platform::TickCount() - tick;
  EXPECT_GE(awake_passed, 280u);
  EXPECT_NEAR(static_cast<double>(awake_passed), static_cast<double>(tick_passed), 50.0);
}

}  // namespace

namespace {

// Every single system call of a durable replacement is its own seam entry,
// so a crash test can stop between any two of them.
TEST(FaultSeam, ADurableMoveIsMadeOfSingleCalls) {
  test::TempDir dir;
  test::WriteFile(dir / u"old", "old");
  static std::vector<std::string> calls;
  calls.clear();
  {
    platform::ScopedFileSystemCalls restore;
    auto& table = platform::MutatingCalls();
    table.create_file = [](const std::u16string& p, platform::File& f, uint32_t& e) {
      calls.push_back("create");
      return platform::RealFileSystemCalls().create_file(p, f, e);
    };
    table.write_file = [](platform::File& f, const void* d, size_t n, size_t& w, uint32_t& e) {
      calls.push_back("write");
      return platform::RealFileSystemCalls().write_file(f, d, n, w, e);
    };
    table.flush_file = [](platform::File& f, uint32_t& e) {
      calls.push_back("flush");
      return platform::RealFileSystemCalls().flush_file(f, e);
    };
    table.copy_permissions = [](const std::u16string& l, const std::u16string& p, uint32_t& e) {
      calls.push_back("permissions");
      return platform::RealFileSystemCalls().copy_permissions(l, p, e);
    };
    table.move_file = [](const std::u16string& f, const std::u16string& t, uint32_t& e) {
      calls.push_back("move");
      return platform::RealFileSystemCalls().move_file(f, t, e);
    };
    table.flush_directory = [](const std::u16string& p, uint32_t& e) {
      calls.push_back("flush directory");
      return platform::RealFileSystemCalls().flush_directory(p, e);
    };
    platform::File file;
    uint32_t error = 0;
    size_t written = 0;
    ASSERT_TRUE(platform::CreateFileForWrite(dir / u"new", file, error));
    ASSERT_TRUE(platform::WriteToFile(file, "new", 3, written, error));
    EXPECT_EQ(written, 3u);
    ASSERT_TRUE(platform::FlushFile(file, error));
    file.Close();
    ASSERT_TRUE(platform::CopyPermissions(dir / u"old", dir / u"new", error));
    ASSERT_TRUE(platform::MoveFileDurable(dir / u"new", dir / u"old", error));
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"create", "write", "flush", "permissions", "move", "flush directory"}));
  EXPECT_EQ(test::ReadFile(dir / u"old"), "new");
  EXPECT_FALSE(test::Exists(dir / u"new"));
  // The table is whole again: a call reaches the real entry, not the wrapper.
  uint32_t error = 0;
  ASSERT_TRUE(platform::MakeDirectory(dir / u"d", error));
  EXPECT_EQ(calls.size(), 6u);
}

// The codes the transaction meets, mapped with the call in mind.
TEST(FileCalls, FailuresReportWindowsCodes) {
  test::TempDir dir;
  uint32_t error = 0;
  platform::File file;
  EXPECT_FALSE(platform::CreateFileForWrite(dir / u"no\\such", file, error));
  EXPECT_EQ(error, platform::kErrorPathNotFound);
  EXPECT_FALSE(platform::RemoveFile(dir / u"missing", error));
  EXPECT_EQ(error, platform::kErrorFileNotFound);
  EXPECT_FALSE(platform::MoveFileDurable(dir / u"missing", dir / u"to", error));
  EXPECT_EQ(error, platform::kErrorFileNotFound);
  EXPECT_FALSE(platform::OpenForReadShared(dir / u"missing", false, file, error));
  EXPECT_EQ(error, platform::kErrorFileNotFound);
  test::MakeDir(dir / u"d");
  EXPECT_FALSE(platform::RemoveFile(dir / u"d", error));
  EXPECT_EQ(error, platform::kErrorAccessDenied);
  test::WriteFile(dir / u"f", "x");
  EXPECT_FALSE(platform::MoveFileDurable(dir / u"f", dir / u"d", error));  // never over a directory
  EXPECT_EQ(error, platform::kErrorAccessDenied);
  EXPECT_EQ(test::ReadFile(dir / u"f"), "x");

  // A writer keeps readers out, and a reader keeps writers out.
  platform::File writer, reader, second_reader;
  ASSERT_TRUE(platform::CreateFileForWrite(dir / u"w", writer, error));
  EXPECT_FALSE(platform::OpenForReadShared(dir / u"w", false, reader, error));
  EXPECT_EQ(error, platform::kErrorSharingViolation);
  writer.Close();
  test::WriteFile(dir / u"w", "kept");
  ASSERT_TRUE(platform::OpenForReadShared(dir / u"w", false, reader, error));
  ASSERT_TRUE(platform::OpenForReadShared(dir / u"w", true, second_reader, error));
  // A file is only ever created new: whatever lies at the name refuses it,
  // untouched (a held file as much as a free one).
  EXPECT_FALSE(platform::CreateFileForWrite(dir / u"w", writer, error));
  EXPECT_EQ(error, platform::kErrorFileExists);
  EXPECT_EQ(test::ReadFile(dir / u"w"), "kept");
  reader.Close();
  second_reader.Close();
  EXPECT_FALSE(platform::CreateFileForWrite(dir / u"w", writer, error));
  EXPECT_EQ(error, platform::kErrorFileExists);
  EXPECT_EQ(test::ReadFile(dir / u"w"), "kept");

  std::vector<platform::DirectoryEntry> entries;
  ASSERT_TRUE(platform::ListDirectory(dir.path(), entries, error));
  std::vector<std::u16string> names;
  for (const auto& e : entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::u16string>{u"d", u"f", u"w"}));
  for (const auto& e : entries) EXPECT_EQ((e.attributes & platform::kAttrDirectory) != 0, e.name == u"d");
}

// A hard link is a second name of one file: its data and its read-only
// attribute are shared. The read-only attribute is set and cleared by its own
// call; a replaced file's attribute (POSIX: permission bits) is copied on
// request, never by a move, which keeps the moved file's own.
TEST(FileCalls, LinksShareAFileAndPermissionsAreCopiedOnlyOnRequest) {
  test::TempDir dir;
  test::WriteFile(dir / u"installed", "old");
  uint32_t error = 0;
  ASSERT_TRUE(platform::LinkFile(dir / u"installed", dir / u"backup", error));
  EXPECT_EQ(test::ReadFile(dir / u"backup"), "old");
  EXPECT_FALSE(platform::LinkFile(dir / u"installed", dir / u"backup", error));  // never over a name
  EXPECT_EQ(error, platform::kErrorAlreadyExists);

  ASSERT_TRUE(platform::SetReadOnly(dir / u"installed", true, error));
  EXPECT_NE(platform::ReadAttributes(dir / u"installed", error) & platform::kAttrReadOnly, 0u);
  EXPECT_NE(platform::ReadAttributes(dir / u"backup", error) & platform::kAttrReadOnly, 0u);  // shared

  test::WriteFile(dir / u"staged", "new");
  EXPECT_EQ(platform::ReadAttributes(dir / u"staged", error) & platform::kAttrReadOnly, 0u);
  ASSERT_TRUE(platform::CopyPermissions(dir / u"installed", dir / u"staged", error));
  EXPECT_NE(platform::ReadAttributes(dir / u"staged", error) & platform::kAttrReadOnly, 0u);
  ASSERT_TRUE(platform::SetReadOnly(dir / u"installed", false, error));
  EXPECT_EQ(platform::ReadAttributes(dir / u"backup", error) & platform::kAttrReadOnly, 0u);
  ASSERT_TRUE(platform::MoveFileDurable(dir / u"staged", dir / u"installed", error));
  EXPECT_NE(platform::ReadAttributes(dir / u"installed", error) & platform::kAttrReadOnly, 0u);
  EXPECT_EQ(test::ReadFile(dir / u"installed"), "new");
  EXPECT_EQ(test::ReadFile(dir / u"backup"), "old");  // the old file lives on under its second name
#ifndef _WIN32
  // POSIX: the moved file keeps its own bits; the launcher's 0755 travels
  // only through CopyPermissions. A new file is 0644.
  test::WriteFile(dir / u"Launcher.exe", "old");
  test::SetFileMode(dir / u"Launcher.exe", 0755);
  platform::File file;
  size_t written = 0;
  ASSERT_TRUE(platform::CreateFileForWrite(dir / u"next", file, error));
  ASSERT_TRUE(platform::WriteToFile(file, "new", 3, written, error));
  file.Close();
  EXPECT_EQ(test::FileMode(dir / u"next"), 0644u);
  ASSERT_TRUE(platform::CopyPermissions(dir / u"Launcher.exe", dir / u"next", error));
  ASSERT_TRUE(platform::MoveFileDurable(dir / u"next", dir / u"Launcher.exe", error));
  EXPECT_EQ(test::FileMode(dir / u"Launcher.exe"), 0755u);
  // Read-only is no write bit at all; clearing gives the owner's back.
  ASSERT_TRUE(platform::SetReadOnly(dir / u"Launcher.exe", true, error));
  EXPECT_EQ(test::FileMode(dir / u"Launcher.exe"), 0555u);
  ASSERT_TRUE(platform::SetReadOnly(dir / u"Launcher.exe", false, error));
  EXPECT_EQ(test::FileMode(dir / u"Launcher.exe"), 0755u);
#endif
  ASSERT_TRUE(platform::SetReadOnly(dir / u"installed", false, error));
}

// A folder's volume is named for the log; natively one that is not there
// fails with the system's own code.
TEST(VolumeFileSystem, AFolderIsNamedAndAMissingOneFails) {
  test::TempDir dir;
  std::u16string name;
  uint32_t error = 0;
  ASSERT_TRUE(platform::VolumeFileSystemName(dir.path(), name, error)) << error;
  EXPECT_FALSE(name.empty());
#ifndef _WIN32
  // Windows finds a volume for a path that does not exist yet (the nearest
  // existing folder's); statfs needs the path itself.
  EXPECT_FALSE(platform::VolumeFileSystemName(dir / u"missing\\below", name, error));
  EXPECT_EQ(error, platform::kErrorFileNotFound) << error;
#endif
}

}  // namespace
