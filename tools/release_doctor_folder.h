// A game folder as the doctor reads it: one listing of everything below the
// root, taken without entering a link or junction, and reads of files that
// the listing proves lie below the root with no link on the way. Nothing
// here writes, creates, renames or locks a file for writing.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace release {

struct FolderEntry {
  std::u16string relative;  // '\' separated below the root
  uint32_t attributes = 0;  // as platform::ReadAttributes reports them
  uint64_t size = 0;        // regular files only
  bool IsLink() const;
  bool IsDirectory() const;  // a plain directory, never a link to one
  bool IsReadOnly() const;
};

class FolderListing {
 public:
  // Lists `root` (a full path, internal form) and every plain directory below
  // it; a link is listed, never entered.
  explicit FolderListing(const std::u16string& root);

  const std::u16string& root() const { return root_; }
  const std::vector<FolderEntry>& entries() const { return entries_; }
  // Directories that could not be listed, with the system's reason.
  const std::vector<std::string>& unlisted() const { return unlisted_; }
  // The entry at `relative`, nullptr when the listing has none (names
  // compared as the platform compares them).
  const FolderEntry* Find(const std::u16string& relative) const;
  // The link met first on the way to `relative` (itself included), "" when
  // none; a path the listing lacks counts as reachable only through plain
  // directories it does list.
  std::u16string LinkOnTheWay(const std::u16string& relative) const;
  // At most `limit` bytes of the regular file at `relative`, read only when
  // no link lies on the way; `tail` keeps the last `limit` bytes instead of
  // the first. False with `why` (one sentence).
  bool Read(const std::u16string& relative, size_t limit, bool tail, std::vector<uint8_t>& bytes,
            std::string& why) const;

 private:
  void List(const std::u16string& relative, int depth);
  std::u16string root_;
  std::vector<FolderEntry> entries_;
  std::map<std::u16string, size_t> index_;  // folded name -> entry
  std::vector<std::string> unlisted_;
};

// The listing's spelling of a name for lookup: letters folded where the
// platform ignores case.
std::u16string FoldedPath(const std::u16string& relative);

}  // namespace release
