/*
 * Computes SHA-256 digests of a memory buffer or of a file, feeding the hash in pieces of at most
 * 64 KiB and noting work progress after each piece. Both public functions begin the hash through
 * CreateSha256 and end it through FinishSha256, which renders the 32-byte result as text; every
 * failure sets one fixed sentence in `error`.
 */
#include "update_hash.h"

#include <vector>

#include "platform/platform.h"
#include "platform/work_progress.h"

namespace {

constexpr uint32_t kPiece = 65536;

// High nibble first: a byte 0x3a becomes "3a", so 32 bytes give exactly 64 characters.
std::string ToText(const uint8_t digest[32]) {
  static const char kHex[] = "0123456789abcdef";
  std::string text(64, '0');
  for (size_t i = 0; i < 32; ++i) {
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return text;
}

bool CreateSha256(platform::Sha256& hash, std::u16string& error) {
  if (hash.Begin()) return true;
  error = u"SHA-256 provider is unavailable.";
  return false;
}

bool FinishSha256(platform::Sha256& hash, std::string& digest, std::u16string& error) {
  uint8_t value[32];
  if (!hash.Finish(value)) {
    error = u"SHA-256 finalization failed.";
    return false;
  }
  digest = ToText(value);
  return true;
}

}  // namespace

bool ComputeBufferSha256(const void* data, uint32_t size, std::string& digest, std::u16string& error) {
  digest.clear();
  if (!data && size != 0) {
    error = u"SHA-256 input is invalid.";
    return false;
  }
  platform::Sha256 hash;
  if (!CreateSha256(hash, error)) return false;
  const auto* bytes = static_cast<const uint8_t*>(data);
  // Each piece is the smaller of what is left and kPiece: 100000 bytes go in as 65536, then 34464.
  for (uint32_t done = 0; done < size;) {
    const uint32_t piece = size - done < kPiece ? size - done : kPiece;
    if (!hash.Update(bytes + done, piece)) {
      error = u"SHA-256 update failed.";
      return false;
    }
    done += piece;
    platform::NoteWorkProgress();
  }
  return FinishSha256(hash, digest, error);
}

bool ComputeFileSha256(const std::u16string& path, std::string& digest, uint64_t& size, std::u16string& error) {
  digest.clear();
  size = 0;
  uint32_t last_error = 0;
  // Checked before opening, so a missing name, directory, sparse file or reparse point fails
  // without a handle.
  const uint32_t attributes = platform::ReadAttributes(path, last_error);
  if (attributes == platform::kInvalidAttributes ||
      (attributes & (platform::kAttrDirectory | platform::kAttrSparse | platform::kAttrReparsePoint))) {
    error = u"Cannot hash a missing or forbidden file type.";
    return false;
  }
  platform::File file;
  if (!platform::OpenForReadShared(path, true, file, last_error)) {
    error = u"Cannot open file for SHA-256.";
    return false;
  }
  uint64_t length = 0;
  if (!platform::FileSize(file, length, last_error)) {
    error = u"Cannot query file size.";
    return false;
  }
  platform::Sha256 hash;
  if (!CreateSha256(hash, error)) return false;
  std::vector<uint8_t> buffer(kPiece);
  // Reads until a read returns no bytes; the size reported is the length queried above, not a
  // count of what was hashed.
  for (;;) {
    size_t got = 0;
    if (!platform::ReadFromFile(file, buffer.data(), buffer.size(), got, last_error)) {
      error = u"File read failed during SHA-256.";
      return false;
    }
    if (got == 0) break;
    // The cast cannot lose bits: a read brings at most kPiece bytes.
    if (!hash.Update(buffer.data(), static_cast<uint32_t>(got))) {
      error = u"SHA-256 update failed.";
      return false;
    }
    platform::NoteWorkProgress();
  }
  file.Close();
  size = length;
  return FinishSha256(hash, digest, error);
}
