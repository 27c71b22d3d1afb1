// The doctor's one view of a game folder.
#include "release_doctor_folder.h"

#include "platform/platform.h"
#include "text_and_paths.h"

namespace release {

namespace {

// Deep enough for any game; a folder nested deeper (a link loop on a file
// system that hides links) is not walked further.
constexpr int kMaxDepth = 64;

// An empty parent yields the bare name, so top-level entries have no leading separator.
std::u16string Join(const std::u16string& a, const std::u16string& b) { return a.empty() ? b : a + u"\\" + b; }

// Produces "error N SYMBOL: path", with the symbol left out when the platform knows none for that
// code.
std::string SystemReason(uint32_t error, const std::u16string& path) {
  std::string symbol = platform::Win32ErrorSymbol(error) ? platform::Win32ErrorSymbol(error) : "";
  return "error " + std::to_string(error) + (symbol.empty() ? "" : " " + symbol) + ": " + WideToUtf8(path);
}

}  // namespace

bool FolderEntry::IsLink() const { return (attributes & platform::kAttrReparsePoint) != 0; }
bool FolderEntry::IsDirectory() const { return IsPlainDirectory(attributes); }
bool FolderEntry::IsReadOnly() const { return (attributes & platform::kAttrReadOnly) != 0; }

// Only ASCII letters are folded, and only where the platform ignores case in paths. "Game.EXE"
// then finds "game.exe", but non-ASCII letters must match exactly.
std::u16string FoldedPath(const std::u16string& relative) {
  if (!platform::kPathsIgnoreCase) return relative;
  std::u16string folded = relative;
  for (char16_t& c : folded) c = platform::AsciiLower(c);
  return folded;
}

// The whole tree is walked once, here; every later Find, LinkOnTheWay and Read answers from this
// snapshot.
FolderListing::FolderListing(const std::u16string& root) : root_(root) { List(u"", 0); }

// Walks depth first with each directory's entry pushed before its contents. A directory that
// cannot be listed is recorded in unlisted_ ("." for the root), and that branch is not walked.
void FolderListing::List(const std::u16string& relative, int depth) {
  const std::u16string directory = relative.empty() ? root_ : CombineUpdatePath(root_, relative);
  std::vector<platform::DirectoryEntry> found;
  uint32_t error = 0;
  if (!platform::ListDirectory(directory, found, error)) {
    unlisted_.push_back(SystemReason(error, relative.empty() ? u"." : relative));
    return;
  }
  for (const auto& e : found) {
    FolderEntry entry;
    entry.relative = Join(relative, e.name);
    entry.attributes = e.attributes;
    // Sizes are taken only for entries that are neither links, directories nor devices.
    if (!entry.IsLink() && (e.attributes & (platform::kAttrDirectory | platform::kAttrDevice)) == 0) {
      platform::File file;
      uint32_t open_error = 0;
      // The size from the open file; one held by a writer stays 0.
      if (platform::OpenForReadShared(CombineUpdatePath(root_, entry.relative), false, file, open_error))
        platform::FileSize(file, entry.size, open_error);
    }
    // When two names fold to the same key, the later one replaces the earlier in the index, though
    // both remain in entries_.
    index_[FoldedPath(entry.relative)] = entries_.size();
    entries_.push_back(entry);
    // A directory at depth 64 is still recorded as an entry, but its contents are not listed.
    if (entry.IsDirectory() && depth < kMaxDepth) List(entry.relative, depth + 1);
  }
}

// entries_ grows only during construction, so the returned pointer stays valid for the listing's
// lifetime.
const FolderEntry* FolderListing::Find(const std::u16string& relative) const {
  const auto it = index_.find(FoldedPath(relative));
  return it == index_.end() ? nullptr : &entries_[it->second];
}

// Checks each prefix from the shortest: "a\\b\\c" tests "a", then "a\\b", then the full path, so a
// link at the target itself is also found. The walk stops with "" at the first prefix not in the
// listing.
std::u16string FolderListing::LinkOnTheWay(const std::u16string& relative) const {
  for (size_t from = 0;;) {
    const size_t sep = relative.find(u'\\', from);
    const std::u16string prefix = relative.substr(0, sep);
    const FolderEntry* entry = Find(prefix);
    if (entry && entry->IsLink()) return prefix;
    if (!entry || sep == std::u16string::npos) return u"";
    from = sep + 1;
  }
}

// Links on the way and non-regular entries are refused from the snapshot before the file is
// opened. `limit` caps what is kept: head mode keeps the first `limit` bytes and stops reading,
// while tail mode reads to the end and keeps the last `limit` bytes.
bool FolderListing::Read(const std::u16string& relative, size_t limit, bool tail, std::vector<uint8_t>& bytes,
                         std::string& why) const {
  bytes.clear();
  const std::string shown = WideToUtf8(relative);
  const std::u16string link = LinkOnTheWay(relative);
  if (!link.empty()) {
    why = "a link or junction stands at " + WideToUtf8(link) + "; it is not followed.";
    return false;
  }
  const FolderEntry* entry = Find(relative);
  if (!entry) {
    why = shown + " is missing.";
    return false;
  }
  // Sparse files are refused along with directories and devices.
  if ((entry->attributes & (platform::kAttrDirectory | platform::kAttrDevice | platform::kAttrSparse)) != 0) {
    why = shown + " is not a regular file.";
    return false;
  }
  platform::File file;
  uint32_t error = 0;
  if (!platform::OpenForReadShared(CombineUpdatePath(root_, relative), true, file, error)) {
    why = "it cannot be opened (" + SystemReason(error, relative) + ").";
    return false;
  }
  std::vector<uint8_t> buffer(65536);
  for (;;) {
    size_t got = 0;
    if (!platform::ReadFromFile(file, buffer.data(), buffer.size(), got, error)) {
      why = "it cannot be read (" + SystemReason(error, relative) + ").";
      return false;
    }
    // A read returning no bytes marks the end of the file.
    if (got == 0) break;
    bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + got);
    // Trimming after every chunk bounds memory to `limit` plus one 64 KiB buffer. For example,
    // with limit 100 and a 150000-byte file in tail mode, the result holds bytes 149900 to 149999.
    if (bytes.size() > limit) {
      if (!tail) {
        bytes.resize(limit);
        break;
      }
      bytes.erase(bytes.begin(), bytes.end() - limit);
    }
  }
  return true;
}

}  // namespace release
