/*
 * Finds and validates the build stamp inside a program file's bytes without running it.
 * ReadBuildStamp picks a reader by the file's first bytes. For a Windows image, the reader walks
 * the headers, the section table and the three-level resource tree to an RCDATA resource of the
 * stamp's name, then to the version resource's FileVersion. For an ELF file, the reader scans for
 * the marker text. Both readers hand the marked text to ParseStampText, which checks every field
 * before filling the BuildStamp, and each failure comes back as false with a one-sentence reason.
 */
#include "release_build_stamp.h"

#include <cstring>

#include "build_stamp.h"

namespace release {

namespace {

// Every stamp starts with this exact text, newline included. sizeof counts the terminating zero,
// so the code uses sizeof kMarker - 1 as the marker's length.
constexpr char kMarker[] = "RUDU-BUILD-STAMP 1\n";
// A stamp is a few lines; anything longer is not one.
constexpr size_t kMaxStampBytes = 4096;
constexpr uint32_t kRtRcdata = 10;
constexpr uint32_t kRtVersion = 16;
constexpr char16_t kStampResourceName[] = u"RUDU_BUILD_STAMP";

// Little-endian reads that refuse to pass the end of the bytes.
struct Bytes {
  const std::vector<uint8_t>& data;
  // Tests offset first and then compares size with data.size() - offset, so a huge offset or size
  // cannot wrap a sum. With 10 bytes, Has(8, 2) holds and Has(9, 2) fails.
  bool Has(uint64_t offset, uint64_t size) const { return offset <= data.size() && size <= data.size() - offset; }
  bool U16(uint64_t offset, uint32_t& value) const {
    if (!Has(offset, 2)) return false;
    value = data[offset] | (data[offset + 1] << 8);
    return true;
  }
  bool U32(uint64_t offset, uint32_t& value) const {
    if (!Has(offset, 4)) return false;
    // Each byte is widened to uint32_t before shifting, so the top byte's shift by 24 stays
    // unsigned.
    value = static_cast<uint32_t>(data[offset]) | (static_cast<uint32_t>(data[offset + 1]) << 8) |
            (static_cast<uint32_t>(data[offset + 2]) << 16) | (static_cast<uint32_t>(data[offset + 3]) << 24);
    return true;
  }
};

// True for an empty string, so callers check the length separately. lower_only refuses A-F, as the
// public key and commit checks require.
bool IsHex(const std::string& text, bool lower_only) {
  for (char c : text) {
    const bool digit = c >= '0' && c <= '9';
    const bool lower = c >= 'a' && c <= 'f';
    const bool upper = c >= 'A' && c <= 'F';
    if (!digit && !lower && !(upper && !lower_only)) return false;
  }
  return true;
}

bool IsVersion(const std::string& text) {
  // Digits separated by single dots: "2.0.0" passes, while ".2", "2." and "2..0" fail. Since the
  // last character is not a dot, text[i + 1] is only read for a dot that has a character after it.
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '.' ? text[i + 1] == '.' : !(text[i] >= '0' && text[i] <= '9')) return false;
  }
  return true;
}

bool IsHostName(const std::string& text) {
  // Only letters, digits, dots and hyphens, at most 253 characters. Label lengths and where the
  // dots or hyphens fall are not checked.
  if (text.empty() || text.size() > 253) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-'))
      return false;
  }
  return true;
}

// The stamp's lines after the marker, each "key=value"; every key once, the
// six known ones present and well formed. Unknown keys are skipped, so that a
// later build may say more.
bool ParseStampText(const std::string& text, BuildStamp& stamp, std::string& why) {
  // The caller must already have matched the marker at the start of text; the body is everything
  // after it.
  const std::string body = text.substr(sizeof kMarker - 1);
  const char* keys[] = {"host", "port", "public_key", "key_id", "version", "commit"};
  std::string values[6];
  bool seen[6] = {};
  size_t start = 0;
  while (start < body.size()) {
    size_t end = body.find('\n', start);
    // Every line, the last included, must end in a newline. Text after the final newline is an
    // error rather than a silently cut value.
    if (end == std::string::npos) {
      why = "The build stamp's last line does not end.";
      return false;
    }
    std::string line = body.substr(start, end - start);
    start = end + 1;
    // Accepts CRLF line ends by dropping one carriage return.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // An empty line has no '=' and so fails too. The key runs up to the first '=', so a value may
    // itself contain '=' signs.
    const size_t equals = line.find('=');
    if (equals == std::string::npos) {
      why = "A line of the build stamp is not key=value.";
      return false;
    }
    const std::string key = line.substr(0, equals);
    // A key matches at most one of the six names. Unknown keys fall through untouched, and a
    // repeated unknown key is not an error.
    for (size_t i = 0; i < 6; ++i) {
      if (key != keys[i]) continue;
      if (seen[i]) {
        why = "The build stamp names " + key + " twice.";
        return false;
      }
      seen[i] = true;
      values[i] = line.substr(equals + 1);
    }
  }
  for (size_t i = 0; i < 6; ++i) {
    if (!seen[i]) {
      why = std::string("The build stamp has no ") + keys[i] + ".";
      return false;
    }
  }
  // From here, why doubles as the result: the first failing field check sets it, and a nonempty
  // why returns before any field of stamp is written.
  why.clear();
  const std::string& port = values[1];
  uint32_t port_number = 0;
  // Port: one to five digits with no leading zero, summed only while every character so far is a
  // digit. "443" builds 4, 44, 443. "0", "0443" and "8a0" fail, and "65536" passes this loop but
  // fails the range test below.
  bool port_ok = !port.empty() && port.size() <= 5 && port[0] != '0';
  for (char c : port) {
    if (c < '0' || c > '9') port_ok = false;
    if (port_ok) port_number = port_number * 10 + static_cast<uint32_t>(c - '0');
  }
  // The checks run in this order, so the reason names only the first bad field.
  if (!IsHostName(values[0])) why = "The build stamp's host is not a host name.";
  else if (!port_ok || port_number > 65535) why = "The build stamp's port is not 1..65535.";
  else if (values[2].size() != 64 || !IsHex(values[2], true)) why = "The build stamp's public key is not 64 lowercase hex digits.";
  else if (values[3].empty()) why = "The build stamp's key id is empty.";
  else if (!IsVersion(values[4])) why = "The build stamp's version is not numbers joined by dots.";
  else if (values[5] != "unknown" && (values[5].size() != 40 || !IsHex(values[5], true)))
    why = "The build stamp's commit is neither 40 hex digits nor unknown.";
  if (!why.empty()) return false;
  // Fields are written only after every check passed, so a failed parse leaves stamp as the caller
  // gave it.
  stamp.host = values[0];
  stamp.port = static_cast<uint16_t>(port_number);
  stamp.public_key_hex = values[2];
  stamp.key_fingerprint = KeyFingerprint(values[2]);
  stamp.key_id = values[3];
  stamp.version = values[4];
  stamp.commit = values[5];
  return true;
}

// ---- PE -------------------------------------------------------------------------

struct Section {
  // Raw offset and raw size locate the section in the file. The virtual address places it in the
  // loaded image, the address space that resource addresses use.
  uint32_t virtual_address, virtual_size, raw_size, raw_offset;
};

struct PeImage {
  const Bytes& bytes;
  std::vector<Section> sections;
  uint64_t resource_offset = 0;  // file offset of the resource directory
  // Image address and size of the resource directory, taken from data directory entry 2.
  uint32_t resource_rva = 0, resource_size = 0;

  // The file offset of `size` bytes at `rva`, wholly inside one section's
  // raw data and the file.
  bool FileOffset(uint32_t rva, uint32_t size, uint64_t& offset) const {
    // The first section whose raw data contains the start of the range and all `size` bytes after
    // it decides. into > raw_size is tested first, so raw_size - into cannot wrap.
    for (const Section& s : sections) {
      if (rva < s.virtual_address) continue;
      const uint64_t into = rva - s.virtual_address;
      if (into > s.raw_size || size > s.raw_size - into) continue;
      offset = static_cast<uint64_t>(s.raw_offset) + into;
      // A section's raw offset may itself point past the file, hence this final bounds check.
      return bytes.Has(offset, size);
    }
    return false;
  }
};

bool ReadPeHeaders(const Bytes& bytes, PeImage& pe, std::string& why) {
  // Preset as the reason for every header failure below, and cleared only on success.
  why = "The file is not a Windows program with resources.";
  uint32_t pe_offset = 0, signature = 0, sections = 0, optional_size = 0, magic = 0;
  // The 32-bit value at 0x3c gives the header offset. The file header follows its signature, with
  // the section count 6 bytes in and the optional header's size 20 bytes in.
  if (!bytes.U32(0x3c, pe_offset) || !bytes.U32(pe_offset, signature) || signature != 0x00004550 ||
      !bytes.U16(pe_offset + 6, sections) || !bytes.U16(pe_offset + 20, optional_size))
    return false;
  const uint64_t optional = static_cast<uint64_t>(pe_offset) + 24;
  if (!bytes.U16(optional, magic)) return false;
  // The data directories' count and table, after the standard and Windows fields.
  uint64_t directories = 0;
  // The two accepted magic values put the data directory count at different offsets; any other
  // magic is refused.
  if (magic == 0x10b) directories = optional + 92;
  else if (magic == 0x20b) directories = optional + 108;
  else return false;
  uint32_t count = 0;
  // Needs at least three directory entries of 8 bytes each (address, then size), all inside the
  // declared optional header; the resource entry is index 2.
  if (!bytes.U32(directories, count) || count < 3 || directories + 4 + 3 * 8 > optional + optional_size) return false;
  if (!bytes.U32(directories + 4 + 2 * 8, pe.resource_rva) || !bytes.U32(directories + 8 + 2 * 8, pe.resource_size))
    return false;
  // The section table follows the optional header at its declared size. Each entry is 40 bytes, of
  // which the fields at 8, 12, 16 and 20 are read.
  const uint64_t table = optional + optional_size;
  for (uint32_t i = 0; i < sections; ++i) {
    const uint64_t at = table + 40ull * i;
    Section s{};
    if (!bytes.U32(at + 8, s.virtual_size) || !bytes.U32(at + 12, s.virtual_address) ||
        !bytes.U32(at + 16, s.raw_size) || !bytes.U32(at + 20, s.raw_offset))
      return false;
    pe.sections.push_back(s);
  }
  // 16 bytes is one directory header, the least a resource tree can be. The whole directory must
  // lie in one section's raw data.
  if (pe.resource_rva == 0 || pe.resource_size < 16 ||
      !pe.FileOffset(pe.resource_rva, pe.resource_size, pe.resource_offset)) {
    why = "The Windows program has no resources.";
    return false;
  }
  why.clear();
  return true;
}

// One step down the resource tree: the entry of the directory at `directory`
// (offset within the resources) whose id is `id`, or whose name is `name`
// when given, or the first entry when `id` is 0 and no name. Gives the
// entry's target: a subdirectory's offset when `want_directory`, else a data
// entry's. The tree has three levels, walked one call each: no cycle can
// hold the reader.
bool ResourceEntry(const PeImage& pe, uint32_t directory, uint32_t id, const char16_t* name, bool want_directory,
                   uint32_t& target) {
  const Bytes& b = pe.bytes;
  const uint64_t base = pe.resource_offset;
  // directory is relative to the resource start and must leave room for its 16-byte header within
  // resource_size.
  if (directory > pe.resource_size || pe.resource_size - directory < 16) return false;
  uint32_t named = 0, ids = 0;
  // Counts of named and numbered entries. All their 8-byte entries, which follow the header, must
  // fit in the resources.
  if (!b.U16(base + directory + 12, named) || !b.U16(base + directory + 14, ids)) return false;
  const uint64_t entries = static_cast<uint64_t>(directory) + 16;
  if ((named + ids) * 8ull > pe.resource_size - entries) return false;
  for (uint32_t i = 0; i < named + ids; ++i) {
    uint32_t key = 0, value = 0;
    if (!b.U32(base + entries + 8ull * i, key) || !b.U32(base + entries + 8ull * i + 4, value)) return false;
    bool match = false;
    if (name) {
      // With a name, only keys with the top bit set are considered. Their low 31 bits give the
      // offset, within the resources, of a length-prefixed UTF-16 string.
      if (!(key & 0x80000000u)) continue;
      const uint32_t at = key & 0x7fffffffu;
      uint32_t length = 0;
      if (at > pe.resource_size - 2 || !b.U16(base + at, length)) continue;
      const size_t expected = std::char_traits<char16_t>::length(name);
      // The comparison is exact, unit by unit, so a name differing only in case does not match;
      // the string must lie inside the resources.
      if (length != expected || 2ull * length > pe.resource_size - at - 2) continue;
      match = true;
      for (uint32_t c = 0; c < length && match; ++c) {
        uint32_t unit = 0;
        match = b.U16(base + at + 2 + 2ull * c, unit) && unit == name[c];
      }
    } else {
      // Id 0 takes the first entry, named or not. Any other id needs a numbered entry with exactly
      // that id.
      match = id == 0 || (!(key & 0x80000000u) && key == id);
    }
    if (!match) continue;
    // The top bit of value marks a subdirectory. A matching entry of the wrong kind ends the
    // search with false rather than trying later entries.
    if (((value & 0x80000000u) != 0) != want_directory) return false;
    target = value & 0x7fffffffu;
    return true;
  }
  return false;
}

// The bytes of the resource of `type` named `name` (or the first of the type
// when no name), in its first language.
bool FindResource(const PeImage& pe, uint32_t type, const char16_t* name, uint64_t& offset, uint32_t& size) {
  // Type, then name, then language. The first language entry is taken, whatever its language id.
  uint32_t names = 0, languages = 0, data = 0;
  if (!ResourceEntry(pe, 0, type, nullptr, true, names) || !ResourceEntry(pe, names, 0, name, true, languages) ||
      !ResourceEntry(pe, languages, 0, nullptr, false, data))
    return false;
  uint32_t rva = 0;
  // A data entry begins with the image address and the size of the bytes. That address is not
  // relative to the resources, so it goes through FileOffset.
  if (data > pe.resource_size || pe.resource_size - data < 16 || !pe.bytes.U32(pe.resource_offset + data, rva) ||
      !pe.bytes.U32(pe.resource_offset + data + 4, size))
    return false;
  return pe.FileOffset(rva, size, offset);
}

// FileVersion from the version resource: VS_VERSIONINFO > StringFileInfo >
// the first string table > "FileVersion". Each node is wLength, wValueLength,
// wType, a zero-ended UTF-16 key, its value and its children, 4-byte aligned.
struct VersionNode {
  // All file offsets: start and end bound the node, value is where its value begins, and children
  // is the aligned offset after the value.
  uint64_t start = 0, end = 0, value = 0, children = 0;
  uint32_t value_length = 0, type = 0;
  std::u16string key;
};

bool ReadVersionNode(const Bytes& b, uint64_t at, uint64_t limit, VersionNode& node) {
  uint32_t length = 0;
  // A length below 6 cannot hold the three header words, and a node running past its parent's
  // limit is refused.
  if (!b.U16(at, length) || !b.U16(at + 2, node.value_length) || !b.U16(at + 4, node.type) || length < 6 ||
      at + length > limit)
    return false;
  node.start = at;
  node.end = at + length;
  uint64_t p = at + 6;
  node.key.clear();
  for (;;) {
    uint32_t unit = 0;
    // The key must end with a zero unit inside the node; a key with no terminator fails.
    if (p + 2 > node.end || !b.U16(p, unit)) return false;
    p += 2;
    if (unit == 0) break;
    node.key.push_back(static_cast<char16_t>(unit));
  }
  // Round up to a multiple of 4: 0x26 becomes 0x28, and 0x28 stays.
  p = (p + 3) & ~3ull;
  node.value = p;
  // Type 1 marks a text value, whose length counts 16-bit units; otherwise the length is in bytes.
  const uint64_t value_bytes = node.type == 1 ? 2ull * node.value_length : node.value_length;
  if (p + value_bytes > node.end) return false;
  node.children = (p + value_bytes + 3) & ~3ull;
  return true;
}

// The child of `parent` keyed `key` (any child when `key` is null).
bool FindVersionChild(const Bytes& b, const VersionNode& parent, const char16_t* key, VersionNode& child) {
  // Siblings are walked from the first child to the parent's end, each at the aligned end of the
  // one before. A malformed sibling stops the walk with false.
  for (uint64_t at = parent.children; at + 6 <= parent.end;) {
    if (!ReadVersionNode(b, at, parent.end, child)) return false;
    // With a null key the first child is taken, so the first string table wins, whatever its
    // language.
    if (!key || child.key == key) return true;
    at = (child.end + 3) & ~3ull;
  }
  return false;
}

bool ReadFileVersion(const PeImage& pe, std::string& file_version) {
  uint64_t offset = 0;
  uint32_t size = 0;
  if (!FindResource(pe, kRtVersion, nullptr, offset, size)) return false;
  VersionNode root, strings, table, entry;
  if (!ReadVersionNode(pe.bytes, offset, offset + size, root) || root.key != u"VS_VERSION_INFO" ||
      !FindVersionChild(pe.bytes, root, u"StringFileInfo", strings) ||
      !FindVersionChild(pe.bytes, strings, nullptr, table) ||
      !FindVersionChild(pe.bytes, table, u"FileVersion", entry))
    return false;
  file_version.clear();
  // Reads at most value_length units and stops early at a zero; an empty result counts as no
  // FileVersion.
  for (uint32_t i = 0; i < entry.value_length; ++i) {
    uint32_t unit = 0;
    if (!pe.bytes.U16(entry.value + 2ull * i, unit)) return false;
    if (unit == 0) break;
    if (unit > 0x7e || unit < 0x20) return false;  // a version is ASCII
    file_version.push_back(static_cast<char>(unit));
  }
  return !file_version.empty();
}

bool ReadPeStamp(const Bytes& bytes, BuildStamp& stamp, std::string& why) {
  PeImage pe{bytes, {}};
  if (!ReadPeHeaders(bytes, pe, why)) return false;
  uint64_t offset = 0;
  uint32_t size = 0;
  if (!FindResource(pe, kRtRcdata, kStampResourceName, offset, size)) {
    why = "The Windows program holds no build stamp resource.";
    return false;
  }
  const std::string text(reinterpret_cast<const char*>(bytes.data.data() + offset), size);
  // A resource shorter than the marker also fails the compare, which keeps ParseStampText's
  // precondition.
  if (size > kMaxStampBytes || text.compare(0, sizeof kMarker - 1, kMarker) != 0) {
    why = "The build stamp resource does not hold a build stamp.";
    return false;
  }
  // why comes from the parser here. The FileVersion is sought only once the stamp itself is well
  // formed.
  if (!ParseStampText(text, stamp, why)) return false;
  if (!ReadFileVersion(pe, stamp.file_version)) {
    why = "The Windows program's version resource has no FileVersion.";
    return false;
  }
  stamp.format = "pe";
  return true;
}

// ---- ELF ------------------------------------------------------------------------

// The marked string ends at its zero byte. The first marker whose text
// parses is the stamp: the marker's words may occur elsewhere in a program.
bool ReadElfStamp(const Bytes& bytes, BuildStamp& stamp, std::string& why) {
  const std::vector<uint8_t>& data = bytes.data;
  const size_t marker = sizeof kMarker - 1;
  // Preset reason. Each failed candidate overwrites it, so a false return carries the reason of
  // the last marker tried.
  why = "The Linux program holds no build stamp.";
  for (size_t at = 0; data.size() >= marker && at <= data.size() - marker; ++at) {
    // memchr jumps to the next byte equal to the marker's first character. The search span ends
    // where a whole marker could no longer fit.
    const void* next = std::memchr(data.data() + at, kMarker[0], data.size() - marker + 1 - at);
    if (!next) break;
    // When the candidate is skipped, the loop's ++at moves one byte past it, so overlapping
    // candidates are still found.
    at = static_cast<size_t>(static_cast<const uint8_t*>(next) - data.data());
    if (std::memcmp(data.data() + at, kMarker, marker) != 0) continue;
    size_t end = at;
    while (end < data.size() && end - at <= kMaxStampBytes && data[end] != 0) ++end;
    // The text must reach a zero byte within kMaxStampBytes of the marker. An unended candidate is
    // skipped, not fatal.
    if (end == data.size() || end - at > kMaxStampBytes) {
      why = "The Linux program's build stamp does not end.";
      continue;
    }
    // Parsed into a fresh stamp, so the caller's stamp is assigned only on success.
    BuildStamp found;
    if (!ParseStampText(std::string(reinterpret_cast<const char*>(data.data() + at), end - at), found, why))
      continue;
    found.format = "elf";
    stamp = found;
    why.clear();
    return true;
  }
  return false;
}

}  // namespace

bool ReadBuildStamp(const std::vector<uint8_t>& bytes, BuildStamp& stamp, std::string& why) {
  stamp = BuildStamp{};
  why.clear();
  const Bytes b{bytes};
  bool ok = false;
  // Chosen by the first bytes alone: "MZ" for a Windows image, or 0x7f followed by "ELF" for a
  // Linux program.
  if (bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z') {
    ok = ReadPeStamp(b, stamp, why);
  } else if (bytes.size() >= 4 && bytes[0] == 0x7f && bytes[1] == 'E' && bytes[2] == 'L' && bytes[3] == 'F') {
    ok = ReadElfStamp(b, stamp, why);
  } else {
    why = "The file is neither a Windows nor a Linux program.";
  }
  // The PE path may already have filled stamp before its FileVersion read fails. The reset makes
  // every false return come with an empty stamp.
  if (!ok) stamp = BuildStamp{};
  return ok;
}

}  // namespace release
