/*
 * Tests the build stamp: KeyFingerprint over a hex key, BuildStampShortForm, and
 * release::ReadBuildStamp reading the stamp out of a program file. The reader is run on the
 * updater this build made, on small ELF images that Stamp and ElfWith put together around a stamp
 * text, and on copies of the real program that are cut short or have PE header fields rewritten
 * through U32At and PutU32. Any stamp that fails to read must leave a one-line reason and must not
 * crash the reader.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "build_stamp.h"
#include "release_build_stamp.h"
#include "rudu_build_config.h"
#include "test_support.h"
#include "updater_run.h"

namespace {

// Copies the file's bytes unchanged into the vector form that ReadBuildStamp takes.
std::vector<uint8_t> FileBytes(const std::u16string& path) {
  const std::string text = test::ReadFile(path);
  return std::vector<uint8_t>(text.begin(), text.end());
}

// A key text and its expected fingerprint. An empty fingerprint means KeyFingerprint must reject
// the key.
struct FingerprintCase {
  const char* key;
  const char* fingerprint;
};
// The references: `printf KEY | xxd -r -p | openssl dgst -sha256`, first 16 digits.
const FingerprintCase kFingerprints[] = {
    {"26cb2e80feb0fe8017a24d733703dd66a3d5425cfe3c07347cb095ad0f053d0d", "eedf10b3d1fab8ec"},
    {"26CB2E80FEB0FE8017A24D733703DD66A3D5425CFE3C07347CB095AD0F053D0D", "eedf10b3d1fab8ec"},
    {"0000000000000000000000000000000000000000000000000000000000000000", "66687aadf862bd77"},
    {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", "af9613760f72635f"},
    {"", ""},
    {"26cb2e80feb0fe8017a24d733703dd66a3d5425cfe3c07347cb095ad0f053d0", ""},
    {"26cb2e80feb0fe8017a24d733703dd66a3d5425cfe3c07347cb095ad0f053d0d0", ""},
    {"g6cb2e80feb0fe8017a24d733703dd66a3d5425cfe3c07347cb095ad0f053d0d", ""},
    {"26cb2e80feb0fe8017a24d733703dd66a3d5425cfe3c07347cb095ad0f053d 0", ""},
};

// Upper-case and lower-case spellings of one key give the same fingerprint. A key that is empty,
// one digit short, one digit long, or holds a non-hex character or a space gives "".
TEST(BuildStampTest, KeyFingerprintIsTheStartOfSha256OverTheKeyBytes) {
  for (const auto& c : kFingerprints) EXPECT_EQ(KeyFingerprint(c.key), c.fingerprint) << c.key;
}

// The first check builds the expected text from the config pieces and the second spells it out, so
// any change to the configured version or key fails here.
TEST(BuildStampTest, ShortFormNamesTheVersionAndTheKeysFingerprint) {
  EXPECT_EQ(test::Narrow(BuildStampShortForm()),
            std::string("updater ") + build_config::kUpdaterVersion + ", key " + KeyFingerprint(build_config::kPublicKeyHex));
  EXPECT_EQ(test::Narrow(BuildStampShortForm()), "updater 2.0.0, key eedf10b3d1fab8ec");
}

// The program this build made, read as support reads a player's copy.
TEST(BuildStampTest, TheBuiltUpdaterCarriesThisBuildsStamp) {
  release::BuildStamp stamp;
  std::string why;
  ASSERT_TRUE(release::ReadBuildStamp(FileBytes(test::UpdaterProgram()), stamp, why)) << why;
#ifdef _WIN32
  EXPECT_EQ(stamp.format, "pe");
  EXPECT_EQ(stamp.file_version, std::string(build_config::kUpdaterVersion) + ".0");
#else
  EXPECT_EQ(stamp.format, "elf");
  EXPECT_EQ(stamp.file_version, "");
#endif
  EXPECT_EQ(stamp.host, test::Narrow(build_config::kUpdateHost));
  EXPECT_EQ(stamp.port, build_config::kUpdatePort);
  EXPECT_EQ(stamp.public_key_hex, build_config::kPublicKeyHex);
  EXPECT_EQ(stamp.key_fingerprint, "eedf10b3d1fab8ec");
  EXPECT_EQ(stamp.key_id, "wutkigg-7814-x");
  EXPECT_EQ(stamp.version, build_config::kUpdaterVersion);
  EXPECT_EQ(stamp.commit, build_config::kBuildCommit);
}

// The ELF identification bytes, padded with zeros to 16, then the text and a closing NUL. This is
// just enough for the reader to take the image as ELF and search it for the marker.
std::vector<uint8_t> ElfWith(const std::string& text) {
  std::string bytes = std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(9, '\0') + text + std::string(1, '\0');
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

const char kKey[] = "26cb2e80feb0fe8017a24d733703dd66a3d5425cfe3c07347cb095ad0f053d0d";
const char kCommit[] = "0123456789abcdef0123456789abcdef01234567";

// The marker line comes first, then host, port, public_key, a fixed key_id and version, and
// commit, each as key=value ending in a newline. `extra` is appended after the commit line.
std::string Stamp(const std::string& host, const std::string& port, const std::string& key, const std::string& commit,
                  const std::string& extra = "") {
  return "RUDU-BUILD-STAMP 1\nhost=" + host + "\nport=" + port + "\npublic_key=" + key +
         "\nkey_id=wutkigg-7814-x\nversion=2.0.0\ncommit=" + commit + "\n" + extra;
}

// `why` is the exact reason the reader must give.
struct TextCase {
  const char* name;
  std::string text;
  const char* why;  // "" when the stamp is read
};

TEST(BuildStampTest, MarkedStringsAreReadOnlyWhenWhole) {
  const TextCase cases[] = {
      {"whole", Stamp("updates.example.com", "443", kKey, kCommit), ""},
      {"unknown commit, later keys", Stamp("h", "65535", kKey, "unknown", "signed_by=ci\n"), ""},
      {"no commit", "RUDU-BUILD-STAMP 1\nhost=h\nport=1\npublic_key=" + std::string(kKey) +
                        "\nkey_id=k\nversion=2\n", "The build stamp has no commit."},
      {"host twice", Stamp("h", "443", kKey, kCommit, "host=other\n"), "The build stamp names host twice."},
      {"port 0", Stamp("h", "0", kKey, kCommit), "The build stamp's port is not 1..65535."},
      {"port too big", Stamp("h", "65536", kKey, kCommit), "The build stamp's port is not 1..65535."},
      {"upper-case key", Stamp("h", "443", "26CB2E80FEB0FE8017A24D733703DD66A3D5425CFE3C07347CB095AD0F053D0D", kCommit),
       "The build stamp's public key is not 64 lowercase hex digits."},
      {"short commit", Stamp("h", "443", kKey, "0123abc"),
       "The build stamp's commit is neither 40 hex digits nor unknown."},
      {"host with a slash", Stamp("h/x", "443", kKey, kCommit), "The build stamp's host is not a host name."},
      {"unended line", Stamp("h", "443", kKey, kCommit) + "more", "The build stamp's last line does not end."},
      {"not key=value", Stamp("h", "443", kKey, kCommit, "junk\n"), "A line of the build stamp is not key=value."},
      {"no marker", "host=h\n", "The Linux program holds no build stamp."},
  };
  // The read result must match whether `why` is empty, and the reason must match exactly. On
  // success the fingerprint is computed from the key. On failure the host stays empty.
  for (const auto& c : cases) {
    release::BuildStamp stamp;
    std::string why;
    const bool read = release::ReadBuildStamp(ElfWith(c.text), stamp, why);
    EXPECT_EQ(read, std::string(c.why).empty()) << c.name << ": " << why;
    EXPECT_EQ(why, c.why) << c.name;
    if (read) {
      EXPECT_EQ(stamp.format, "elf") << c.name;
      EXPECT_EQ(stamp.key_fingerprint, "eedf10b3d1fab8ec") << c.name;
    } else {
      EXPECT_EQ(stamp.host, "") << c.name;
    }
  }
  // The marker's words elsewhere in a program do not hide the stamp after them.
  release::BuildStamp stamp;
  // A bare marker line ended by a NUL comes before a whole stamp. The reader must skip it, go on
  // to the later marker and read that stamp's commit.
  std::string why;
  ASSERT_TRUE(release::ReadBuildStamp(ElfWith(std::string("RUDU-BUILD-STAMP 1\n", 19) + std::string(1, '\0') +
                                              Stamp("h", "443", kKey, kCommit)),
                                      stamp, why))
      << why;
  EXPECT_EQ(stamp.commit, kCommit);
}

uint32_t U32At(const std::vector<uint8_t>& b, size_t at) {
  // Little-endian. The last byte is widened before the shift by 24 so that the shift does not
  // overflow a signed int.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
void PutU32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The real program file, cut or bent where a reader that trusts offsets
// would read outside it or walk in a circle.
TEST(BuildStampTest, DamagedProgramFilesGiveAReasonNotACrash) {
  const std::vector<uint8_t> program = FileBytes(test::UpdaterProgram());
  // The cut sizes below must fall inside the file.
  ASSERT_GT(program.size(), 4096u);
  std::vector<std::vector<uint8_t>> damaged;
  // Cut inside the stamp (the resource's copy is the last on Windows).
  const std::string marker = "RUDU-BUILD-STAMP 1\n";
  const auto last = std::find_end(program.begin(), program.end(), marker.begin(), marker.end());
  ASSERT_NE(last, program.end());
  // The cut falls 40 bytes past the start of the last marker, which is 21 bytes past the 19-byte
  // marker line. For example, a marker at 1000 leaves a 1040-byte file.
  const size_t inside = static_cast<size_t>(last - program.begin()) + 40;
  for (size_t size : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{64}, size_t{512}, inside}) {
    damaged.emplace_back(program.begin(), program.begin() + static_cast<std::ptrdiff_t>(size));
  }
  std::vector<uint8_t> other = program;
  // A new first byte breaks both the PE magic and the ELF magic.
  other[0] = 'X';
  damaged.push_back(other);
#ifdef _WIN32
  // Offset 0x3c holds the PE header's offset. It is replaced with a value near the 32-bit limit,
  // then with one two bytes before the end of the file, then with zero.
  const size_t pe = U32At(program, 0x3c);
  for (uint32_t bad_offset : {0xfffffff0u, static_cast<uint32_t>(program.size() - 2), 0u}) {
    std::vector<uint8_t> b = program;
    PutU32(b, 0x3c, bad_offset);
    damaged.push_back(b);
  }
  // The stamp's name, changed in the resource directory: a program without one.
  std::vector<uint8_t> renamed = program;
  const char16_t name[] = u"RUDU_BUILD_STAMP";
  // The search covers the name's 32 bytes, which are 16 UTF-16 units without the terminator. Only
  // the first byte is changed.
  auto at = std::search(renamed.begin(), renamed.end(), reinterpret_cast<const uint8_t*>(name),
                        reinterpret_cast<const uint8_t*>(name) + 32);
  ASSERT_NE(at, renamed.end());
  *at = 'X';
  damaged.push_back(renamed);
  // Every section as large as the address space, and pointing past the file.
  const uint32_t sections = program[pe + 6] | (program[pe + 7] << 8);
  const uint32_t optional_size = program[pe + 20] | (program[pe + 21] << 8);
  std::vector<uint8_t> huge = program;
  for (uint32_t i = 0; i < sections; ++i) {
    PutU32(huge, pe + 24 + optional_size + 40 * i + 16, 0xffffffffu);
    PutU32(huge, pe + 24 + optional_size + 40 * i + 20, 0xfffffff0u);
  }
  damaged.push_back(huge);
#endif
  // Every damaged copy must fail with a reason that is non-empty and one line long.
  for (size_t i = 0; i < damaged.size(); ++i) {
    release::BuildStamp stamp;
    std::string why;
    EXPECT_FALSE(release::ReadBuildStamp(damaged[i], stamp, why)) << "case " << i;
    EXPECT_FALSE(why.empty()) << "case " << i;
    EXPECT_EQ(why.find('\n'), std::string::npos) << why;
  }
  (void)U32At;
  (void)PutU32;
}

}  // namespace
