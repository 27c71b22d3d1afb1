/*
 * Records the mutating file-system calls a test makes below a root directory and replays them into
 * the trees a power cut could leave behind. A Recorder snapshots the root, then swaps the
 * platform's mutating-call table for recording functions that pass each call on and log it as
 * operations on numbered inodes, kept in call order. A Replay takes that Record, cuts it after a
 * number of calls, and assembles trees. In them, name operations not made durable by a directory
 * flush survive only as a per-directory prefix, and unflushed data writes may be lost, cut short
 * or zeroed. States are keyed by a SHA-256 over a canonical form, so equal trees get equal keys
 * without being compared byte for byte. Only one Recorder may be active, and Finish must run to
 * put the original calls back.
 */
#include "power_loss_model.h"

#ifndef _WIN32

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "platform/platform.h"
#include "test_support.h"
#include "update_hash.h"

namespace powerloss {
namespace {

// Turns a backslash-separated UTF-16 path into a narrow path with forward slashes, the form the
// POSIX calls below take.
std::string Native(const std::u16string& path) {
  std::string out = test::Narrow(path);
  for (auto& c : out)
    if (c == '\\') c = '/';
  return out;
}

// An empty parent stands for the root, so a top-level name is its own relative path; Join(u"a",
// u"b") gives "a\b".
std::u16string Join(const std::u16string& parent, const std::u16string& name) {
  return parent.empty() ? name : parent + u'\\' + name;
}

// "a\b\c" gives "a\b"; a name with no separator gives the empty string, which is the root.
std::u16string ParentOf(const std::u16string& relative) {
  const size_t sep = relative.rfind(u'\\');
  return sep == std::u16string::npos ? std::u16string() : relative.substr(0, sep);
}

// "a\b\c" gives "c"; a name with no separator is returned whole.
std::u16string NameOf(const std::u16string& relative) {
  const size_t sep = relative.rfind(u'\\');
  return sep == std::u16string::npos ? relative : relative.substr(sep + 1);
}

// Fills `tree` with every entry below `native`, keyed by backslash-joined paths relative to the
// listing's root. lstat does not follow symbolic links, so these and other special entries are
// reported to `problem` when it is given, and skipped silently when it is null.
void ReadTreeAt(const std::string& native, const std::u16string& relative, Tree& tree, std::string* problem) {
  DIR* d = opendir(native.c_str());
  if (!d) throw std::runtime_error("cannot list " + native);
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  // Names are gathered and the listing closed before descending, so at most one directory stream
  // is open at any time, whatever the depth.
  closedir(d);
  for (const auto& name : names) {
    const std::string path = native + "/" + name;
    const std::u16string rel = Join(relative, test::Widen(name));
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
    Node node;
    // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
    // bits.
    node.mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) {
      node.directory = true;
      // A directory gets its entry before its children are read; the map would order it first
      // anyway.
      tree[rel] = node;
      ReadTreeAt(path, rel, tree, problem);
    } else if (S_ISREG(st.st_mode)) {
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw std::runtime_error("cannot open " + path);
      char buffer[65536];
      ssize_t got;
      while ((got = read(fd, buffer, sizeof buffer)) > 0) node.content.append(buffer, static_cast<size_t>(got));
      close(fd);
      tree[rel] = node;
    } else if (problem) {
      *problem += "not a file or directory: " + test::Narrow(rel) + "\n";
    }
  }
}

// Returns 0 when the path cannot be stat'ed, so a vanished file records mode 0 rather than failing
// the call.
uint32_t ModeOf(const std::u16string& full) {
  struct stat st;
  if (lstat(Native(full).c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Returns 0 when the path cannot be stat'ed; RecAppendBytes relies on this to clamp its offset.
uint64_t SizeOf(const std::u16string& full) {
  struct stat st;
  if (lstat(Native(full).c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace

// The root itself is not an entry of the result; only what lies below it is.
Tree ReadTree(const std::u16string& root, std::string* problem) {
  Tree tree;
  ReadTreeAt(Native(root), std::u16string(), tree, problem);
  return tree;
}

void WriteTree(const std::u16string& root, const Tree& tree) {
  const std::string base = Native(root);
  // The root must not exist yet: mkdir fails on an existing directory and this throws.
  if (mkdir(base.c_str(), 0755) != 0) throw std::runtime_error("cannot create " + base);
  // Parents sort before their children; modes are set afterwards so that a
  // read-only directory cannot stop its own filling.
  for (const auto& [rel, node] : tree) {
    const std::string path = base + "/" + Native(rel);
    if (node.directory) {
      if (mkdir(path.c_str(), 0755) != 0) throw std::runtime_error("cannot create " + path);
      continue;
    }
    // Files are created owner-only; their recorded modes are applied in the second pass.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    size_t done = 0;
    while (done < node.content.size()) {
      const ssize_t w = write(fd, node.content.data() + done, node.content.size() - done);
      // A zero or negative return ends the loop; the size check below turns a short write into an
      // exception.
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
    close(fd);
    if (done != node.content.size()) throw std::runtime_error("cannot write " + path);
  }
  // Walking in reverse sets each entry's mode before its parent's, so a parent whose mode removes
  // search or write permission is changed last.
  for (auto it = tree.rbegin(); it != tree.rend(); ++it)
    chmod((base + "/" + Native(it->first)).c_str(), it->second.mode);
}

namespace {

// Digest of a byte string in the form ComputeBufferSha256 produces; its UTF-16 out-parameter is
// discarded.
std::string Sha256Of(const std::string& bytes) {
  std::string digest;
  std::u16string ignored;
  ComputeBufferSha256(bytes.data(), static_cast<uint32_t>(bytes.size()), digest, ignored);
  return digest;
}

// One entry of a tree's canonical form; a file's bytes enter by their digest,
// so that the replay, which knows the digests of the contents it builds, keys
// a state without hashing its bytes again.
void AddKeyEntry(std::string& canonical, const std::u16string& rel, bool directory, uint32_t mode, size_t size,
                 const std::string& digest) {
  // The path's UTF-16 code units as they are: a conversion per entry of
  // every state cost more than the hash.
  canonical.append(reinterpret_cast<const char*>(rel.data()), rel.size() * sizeof(char16_t));
  // Two zero bytes, one whole zero code unit, end the raw UTF-16 path bytes before the fields that
  // follow.
  canonical += '\0';
  canonical += '\0';
  canonical += directory ? 'd' : 'f';
  // Mode and size are written in decimal, each closed by a zero byte; a directory passes size 0
  // and an empty digest.
  canonical += std::to_string(mode);
  canonical += '\0';
  canonical += std::to_string(size);
  canonical += '\0';
  canonical += digest;
  canonical += '\0';
}

}  // namespace

// Iterates the sorted map, so equal trees always give the same key. For a tree whose directories
// hold no content, as ReadTree and TreeOf produce, this equals the key Replay::Fill builds from a
// layout.
std::string TreeKey(const Tree& tree) {
  std::string canonical;
  for (const auto& [rel, node] : tree)
    AddKeyEntry(canonical, rel, node.directory, node.mode, node.content.size(),
                node.directory ? std::string() : Sha256Of(node.content));
  return Sha256Of(canonical);
}

// One line per differing path, checking missing, type, content and mode in that order and
// reporting only the first that differs. Lines past `limit` are counted but not added; with a
// limit of 2 and 5 differences the output holds 2 lines and "... 3 more".
std::string DescribeDifference(const Tree& expected, const Tree& actual, size_t limit) {
  std::string out;
  size_t lines = 0;
  auto add = [&](const std::string& line) {
    if (lines++ < limit) out += "    " + line + "\n";
  };
  for (const auto& [rel, node] : expected) {
    auto it = actual.find(rel);
    if (it == actual.end()) {
      add("missing: " + test::Narrow(rel));
    } else if (it->second.directory != node.directory) {
      add("changed type: " + test::Narrow(rel));
    } else if (it->second.content != node.content) {
      add("changed content: " + test::Narrow(rel) + " (" + std::to_string(node.content.size()) + " -> " +
          std::to_string(it->second.content.size()) + " bytes)");
    } else if (it->second.mode != node.mode) {
      add("changed mode: " + test::Narrow(rel));
    }
  }
  for (const auto& [rel, node] : actual)
    if (!expected.count(rel)) add("unexpected: " + test::Narrow(rel) + (node.directory ? "\\" : ""));
  if (lines > limit) out += "    ... " + std::to_string(lines - limit) + " more\n";
  return out;
}

// ---- Ops ---------------------------------------------------------------------------

bool Op::IsName() const {
  // Name operations are the ones ordered with a directory and made durable by flushing it; Chmod
  // counts among them. FlushDir and the data operations fall to the default.
  switch (kind) {
    case OpKind::CreateFile:
    case OpKind::Unlink:
    case OpKind::Rename:
    case OpKind::Mkdir:
    case OpKind::Rmdir:
    case OpKind::Chmod:
    case OpKind::Link: return true;
    default: return false;
  }
}

std::string Op::Describe() const {
  const std::string p = test::Narrow(path);
  switch (kind) {
    case OpKind::CreateFile: return "create " + p;
    case OpKind::Truncate: return "truncate " + p;
    case OpKind::Write: return "write " + p + " @" + std::to_string(offset) + " +" + std::to_string(bytes.size());
    case OpKind::FlushFile: return "flush " + p;
    case OpKind::Unlink: return "delete " + p;
    case OpKind::Rename: return "rename " + p + " -> " + test::Narrow(path2);
    case OpKind::Mkdir: return "mkdir " + p;
    case OpKind::Rmdir: return "rmdir " + p;
    // The root's relative path is empty, so it is shown as "<root>".
    case OpKind::FlushDir: return "flush dir " + (p.empty() ? std::string("<root>") : p);
    case OpKind::Chmod: return "chmod " + p;
    case OpKind::Link: return "link " + p + " -> " + test::Narrow(path2);
  }
  // Reached only for a kind value outside those listed.
  return "?";
}

std::string Fault::Describe(const Record& record) const {
  // `op` must index an existing operation of `record`.
  const std::string what = record.ops[op].Describe();
  switch (kind) {
    case DropName: return "lost: " + what;
    case LoseWrite: return "lost: " + what;
    case CutWrite: return "cut to " + std::to_string(cut) + " bytes: " + what;
    case ZeroWrite: return "zeros: " + what;
  }
  return "?";
}

const Tree& CrashState::tree() const {
  // Builds on first access and caches the result; with neither a tree nor a builder set, the state
  // reads as an empty tree. The shared pointer lets copies of a state share one built tree.
  if (!tree_) tree_ = std::make_shared<const Tree>(build_ ? build_() : Tree());
  return *tree_;
}

void CrashState::SetTree(Tree tree) {
  // The key is computed from the tree before it is moved into the cache.
  key = TreeKey(tree);
  tree_ = std::make_shared<const Tree>(std::move(tree));
  build_ = nullptr;
}

void CrashState::SetBuilder(std::function<Tree()> build) {
  build_ = std::move(build);
  // Drops any cached tree so the next tree() call runs the new builder; the key is left as is, so
  // the caller sets it (Replay::Fill does so first).
  tree_.reset();
}

std::string CrashState::Describe(const Record& record) const {
  // `point` counts the calls that happened before the cut, so the last of them is calls[point -
  // 1].
  std::string out = "cut after " + std::to_string(point) + " calls";
  if (point > 0) {
    const Call& last = record.calls[point - 1];
    out += " (last: " + last.entry + " " + test::Narrow(last.path);
    if (!last.path2.empty()) out += " -> " + test::Narrow(last.path2);
    out += ")";
  }
  if (minimal)
    out += "; only what was flushed persisted";
  else if (faults.empty())
    out += "; everything persisted";
  for (const auto& f : faults) out += "; " + f.Describe(record);
  return out;
}

// ---- Recorder ----------------------------------------------------------------------

struct Recorder::Impl {
  std::u16string root;
  // The table as it was before recording; the recording functions pass calls through it and Finish
  // restores it.
  platform::FileSystemCalls saved{};
  bool active = false;
  Record record;
  // Per directory inode, name to inode, updated only after a call succeeds, so it reflects the
  // names the program sees at that moment.
  std::map<int, std::map<std::u16string, int>> entries;  // the live namespace
  // What a handle opened through the seam refers to, and where its next write lands.
  struct OpenFile {
    int inode;
    uint64_t offset;
    std::u16string path;  // as opened; a reused handle of another open differs
  };
  std::map<intptr_t, OpenFile> open;
  // When set, a call for which it returns true fails with a generic error before the real call is
  // made.
  std::function<bool(const Call&)> fail_when;

  // Index in record.calls at which to throw Killed; -1 means never.
  int kill_at = -1;

  // Runs right after BeginCall and before the real call. On the kill index it removes the
  // just-begun call, so the record holds only calls made before the kill, and resets kill_at so
  // the kill happens once. A call failed by the predicate stays in the record, but the real call
  // is never made.
  bool Fails(int call, uint32_t& error) {
    if (call == kill_at) {
      record.calls.pop_back();
      kill_at = -1;
      throw Recorder::Killed();
    }
    if (!fail_when || !fail_when(record.calls[call])) return false;
    error = platform::kErrorGeneric;
    return true;
  }

  // Relative form of a full path below the root ("" for the root).
  bool Relative(const std::u16string& full, std::u16string& rel) const {
    // Slashes become backslashes and trailing separators are dropped, keeping a one-character path
    // intact. With root u"C:\game", u"C:/game/save/a.dat\" gives "save\a.dat"; the comparison is
    // code unit for code unit.
    std::u16string p = full;
    for (auto& c : p)
      if (c == u'/') c = u'\\';
    while (p.size() > 1 && p.back() == u'\\') p.pop_back();
    if (p == root) {
      rel.clear();
      return true;
    }
    // The separator check keeps a sibling such as u"C:\game2" from counting as below u"C:\game".
    if (p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == u'\\') {
      rel = p.substr(root.size() + 1);
      return true;
    }
    return false;
  }

  // Walks the live namespace one component at a time from inode 0. Returns -1 when a component is
  // missing, or when an intermediate entry has no entries map, meaning it is not a directory; the
  // empty path is the root, 0.
  int Lookup(const std::u16string& rel) {
    int inode = 0;
    if (rel.empty()) return 0;
    size_t start = 0;
    for (;;) {
      const size_t sep = rel.find(u'\\', start);
      const std::u16string name = rel.substr(start, sep == std::u16string::npos ? std::u16string::npos : sep - start);
      auto dir = entries.find(inode);
      if (dir == entries.end()) return -1;
      auto it = dir->second.find(name);
      if (it == dir->second.end()) return -1;
      inode = it->second;
      if (sep == std::u16string::npos) return inode;
      start = sep + 1;
    }
  }

  // The directory that holds `rel` and the name in it.
  bool Place(const std::u16string& rel, int& dir, std::u16string& name) {
    // The root has no name in any directory, so it cannot be placed.
    if (rel.empty()) return false;
    dir = Lookup(ParentOf(rel));
    name = NameOf(rel);
    // The short-circuit keeps a -1 directory from indexing record.inodes.
    return dir >= 0 && record.inodes[dir].directory;
  }

  // An inode's number is its index in record.inodes; a new directory gets an empty entries map so
  // Lookup can descend into it.
  int NewInode(bool directory) {
    Inode inode;
    inode.directory = directory;
    record.inodes.push_back(inode);
    if (directory) entries[static_cast<int>(record.inodes.size()) - 1];
    return static_cast<int>(record.inodes.size()) - 1;
  }

  int BeginCall(const char* entry, const std::u16string& full, const std::u16string& full2 = std::u16string()) {
    Call call;
    call.entry = entry;
    std::u16string rel;
    // A path outside the root is kept in full, so problems and descriptions still show it.
    call.path = Relative(full, rel) ? rel : full;
    if (!full2.empty()) call.path2 = Relative(full2, rel) ? rel : full2;
    record.calls.push_back(call);
    return static_cast<int>(record.calls.size()) - 1;
  }

  // Links the operation and its call both ways. Operations are appended in call order, which
  // OpsBefore relies on.
  void Add(int call, Op op) {
    op.call = call;
    record.ops.push_back(op);
    record.calls[call].ops.push_back(static_cast<int>(record.ops.size()) - 1);
  }

  void Problem(int call, const std::string& what) {
    const Call& c = record.calls[call];
    record.problems.push_back(what + ": " + c.entry + " " + test::Narrow(c.path) +
                              (c.path2.empty() ? "" : " -> " + test::Narrow(c.path2)));
  }
};

namespace {

// The active recorder that the free recording functions reach; set by the constructor and cleared
// by Finish.
Recorder::Impl* g_impl = nullptr;

// How a path-based call finds the file or directory its operation concerns.
enum class Subject {
  Made,             // a new directory at the path
  MadeUnlessThere,  // the file at the path, a new one when there is none
  There,            // the entry at the path
  AtSecondPath,     // the file at the second path (a link's existing name)
  Flushed,          // the directory at the path, the root included (it has no name to place)
};

// A path-based seam entry and the operation a call of it that took effect
// records. A rename also places its second path; a link takes only the
// relative form of its existing name.
struct NameCall {
  const char* entry;
  OpKind kind;
  Subject subject;
  const char* unplaced;  // the problem when a call cannot be placed; null: such a call changes nothing followed
};

// One row per path-based entry. Both create_file and append_bytes record CreateFile, and only when
// no file was at the path. Both copy_permissions and set_read_only record Chmod. flush_directory
// has no problem text, so an unplaced flush passes silently.
constexpr NameCall kNameCalls[] = {
    {"create_file", OpKind::CreateFile, Subject::MadeUnlessThere, "outside the game root"},
    {"append_bytes", OpKind::CreateFile, Subject::MadeUnlessThere, "outside the game root"},
    {"make_directory", OpKind::Mkdir, Subject::Made, "outside the game root"},
    {"delete_file", OpKind::Unlink, Subject::There, "deletion the record cannot place"},
    {"delete_directory", OpKind::Rmdir, Subject::There, "directory removal the record cannot place"},
    {"move_file", OpKind::Rename, Subject::There, "move the record cannot place"},
    {"copy_permissions", OpKind::Chmod, Subject::There, "permission change the record cannot place"},
    {"set_read_only", OpKind::Chmod, Subject::There, "permission change the record cannot place"},
    {"link_file", OpKind::Link, Subject::AtSecondPath, "link the record cannot place"},
    {"flush_directory", OpKind::FlushDir, Subject::Flushed, nullptr},
};

// What follows a recorded name operation: the call, the file or directory it
// concerns, whether that was there before, and the relative path.
using AfterName = std::function<void(int call, int inode, bool was_there, const std::u16string& rel)>;

// Passes a call of `entry` on through `real` and records the operation it
// made; `after` records what follows that operation (such as its data).
bool RecordNameCall(const char* entry, const std::u16string& path, const std::u16string& path2, uint32_t& error,
                    const std::function<bool()>& real, const AfterName& after = nullptr) {
  // Linear search by entry name; an entry with no row is a logic error in the caller.
  const NameCall* found = nullptr;
  for (const auto& row : kNameCalls)
    if (std::string(row.entry) == entry) found = &row;
  if (!found) throw std::logic_error(std::string("no row for ") + entry);
  const NameCall& c = *found;
  auto& r = *g_impl;
  // The call is recorded before the real one, so a kill or injected failure finds it in the
  // record.
  const int call = r.BeginCall(c.entry, path, path2);
  if (r.Fails(call, error)) return false;
  std::u16string rel, rel2, name, name2;
  int dir = -1, dir2 = -1;
  // A flush needs only a relative path, so the root can be flushed; it leaves `dir` at -1.
  bool below = r.Relative(path, rel) && (c.subject == Subject::Flushed || r.Place(rel, dir, name));
  if (c.kind == OpKind::Rename) below = below && r.Relative(path2, rel2) && r.Place(rel2, dir2, name2);
  // For a link, `path` is the new name and `path2` the existing file, whose relative form is
  // looked up below.
  if (c.subject == Subject::AtSecondPath) below = below && r.Relative(path2, rel2);
  // The lookup happens before the real call, so it names what the path held beforehand; a new
  // directory is never looked up.
  int inode = below && c.subject != Subject::Made ? r.Lookup(c.subject == Subject::AtSecondPath ? rel2 : rel) : -1;
  const bool ok = real();
  r.record.calls[call].ok = ok;
  // A failed call stays in the record with ok false and records no operation.
  if (!ok) return false;
  // A call that makes a name is placed by its directory, the others by what they concern.
  const bool makes = c.subject == Subject::Made || c.subject == Subject::MadeUnlessThere;
  // An unplaced call still returns success, since the real call succeeded; it only adds a problem
  // and skips `after`.
  if (makes ? !below : inode < 0) {
    if (c.unplaced) r.Problem(call, c.unplaced);
    return true;
  }
  const bool was_there = inode >= 0;
  // Creating a file that already exists records no CreateFile, but `after` still runs, and
  // create_file uses it to record the truncation.
  if (!makes || !was_there) {
    Op op;
    op.kind = c.kind;
    op.inode = makes ? r.NewInode(c.kind == OpKind::Mkdir) : inode;
    op.dir = dir;
    op.name = name;
    op.dir2 = dir2;
    op.name2 = name2;
    op.path = rel;
    op.path2 = rel2;
    // The mode is read from disk after the real call; an unreadable path gives 0.
    if (c.kind == OpKind::CreateFile || c.kind == OpKind::Mkdir || c.kind == OpKind::Chmod) op.mode = ModeOf(path);
    switch (c.kind) {
      case OpKind::CreateFile:
      case OpKind::Mkdir:
      // A link maps the new name to the existing file's inode, so both names share one content.
      case OpKind::Link: r.entries[dir][name] = op.inode; break;
      case OpKind::Unlink:
      case OpKind::Rmdir: r.entries[dir].erase(name); break;
      case OpKind::Rename:
        r.entries[dir].erase(name);
        // A rename onto an existing name just replaces the mapping; the replaced inode gets no
        // Unlink operation.
        r.entries[dir2][name2] = op.inode;
        break;
      default: break;
    }
    // For a making call this is the new inode, which `after` receives.
    inode = op.inode;
    r.Add(call, op);
  }
  if (after) after(call, inode, was_there, rel);
  return true;
}

bool RecCreateFile(const std::u16string& path, platform::File& file, uint32_t& error) {
  return RecordNameCall(
      "create_file", path, std::u16string(), error, [&] { return g_impl->saved.create_file(path, file, error); },
      [&](int call, int inode, bool was_there, const std::u16string& rel) {
        // The handle starts at offset 0, whether the file was new or truncated.
        g_impl->open[file.handle_] = {inode, 0, path};
        if (!was_there) return;
        Op op;
        op.kind = OpKind::Truncate;
        op.inode = inode;
        op.path = rel;
        g_impl->Add(call, op);
      });
}

bool RecWriteFile(platform::File& file, const void* data, size_t size, size_t& written, uint32_t& error) {
  auto& r = *g_impl;
  // Writes go through a handle, so the call is recorded under the handle's current path.
  const int call = r.BeginCall("write_file", file.path());
  if (r.Fails(call, error)) {
    written = 0;
    return false;
  }
  const bool ok = r.saved.write_file(file, data, size, written, error);
  r.record.calls[call].ok = ok;
  // Only the bytes actually written are recorded, and a zero-length write records nothing.
  if (!ok || written == 0) return ok;
  auto it = r.open.find(file.handle_);
  // A handle number may have been reused by another open; the path check keeps its writes from
  // being charged to the old file.
  if (it == r.open.end() || it->second.path != file.path()) {
    r.Problem(call, "write to a file the record did not see opened");
    return ok;
  }
  Op op;
  op.kind = OpKind::Write;
  op.inode = it->second.inode;
  op.offset = it->second.offset;
  op.bytes.assign(static_cast<const char*>(data), written);
  std::u16string rel;
  op.path = r.Relative(file.path(), rel) ? rel : file.path();
  // Advancing by the written count lays consecutive writes end to end; RecOpenToAppend seeds this
  // offset at the file's size.
  it->second.offset += written;
  r.Add(call, op);
  return ok;
}

bool RecFlushFile(platform::File& file, uint32_t& error) {
  auto& r = *g_impl;
  const int call = r.BeginCall("flush_file", file.path());
  if (r.Fails(call, error)) return false;
  const bool ok = r.saved.flush_file(file, error);
  r.record.calls[call].ok = ok;
  if (!ok) return false;
  // A file may be opened for the flush alone (not through the seam): it is
  // found by the name it was opened with.
  std::u16string rel;
  // The file is found first by its current name; a directory at that name does not count.
  int inode = r.Relative(file.path(), rel) ? r.Lookup(rel) : -1;
  if (inode >= 0 && r.record.inodes[inode].directory) inode = -1;
  if (inode < 0) {
    // Falls back to the handle, whose path must still match, for a file whose name is no longer in
    // the live namespace.
    auto it = r.open.find(file.handle_);
    if (it != r.open.end() && it->second.path == file.path()) inode = it->second.inode;
  }
  if (inode < 0) {
    r.Problem(call, "flush of a file the record cannot place");
    return true;
  }
  Op op;
  op.kind = OpKind::FlushFile;
  op.inode = inode;
  op.path = r.Relative(file.path(), rel) ? rel : file.path();
  r.Add(call, op);
  return true;
}

bool RecDeleteFile(const std::u16string& path, uint32_t& error) {
  return RecordNameCall("delete_file", path, std::u16string(), error,
                        [&] { return g_impl->saved.delete_file(path, error); });
}

bool RecMoveFile(const std::u16string& from, const std::u16string& to, uint32_t& error) {
  return RecordNameCall("move_file", from, to, error, [&] { return g_impl->saved.move_file(from, to, error); });
}

bool RecCopyPermissions(const std::u16string& like, const std::u16string& path, uint32_t& error) {
  // Only the target path is recorded; the mode it ends up with is read from disk after the call,
  // and `like` is not looked at.
  return RecordNameCall("copy_permissions", path, std::u16string(), error,
                        [&] { return g_impl->saved.copy_permissions(like, path, error); });
}

bool RecSetReadOnly(const std::u16string& path, bool read_only, uint32_t& error) {
  return RecordNameCall("set_read_only", path, std::u16string(), error,
                        [&] { return g_impl->saved.set_read_only(path, read_only, error); });
}

bool RecLinkFile(const std::u16string& existing, const std::u16string& link, uint32_t& error) {
  // The new name goes in as the first path and the existing file as the second, matching the
  // AtSecondPath row.
  return RecordNameCall("link_file", link, existing, error,
                        [&] { return g_impl->saved.link_file(existing, link, error); });
}

bool RecFlushDirectory(const std::u16string& path, uint32_t& error) {
  return RecordNameCall("flush_directory", path, std::u16string(), error,
                        [&] { return g_impl->saved.flush_directory(path, error); });
}

bool RecMakeDirectory(const std::u16string& path, uint32_t& error) {
  return RecordNameCall("make_directory", path, std::u16string(), error,
                        [&] { return g_impl->saved.make_directory(path, error); });
}

bool RecDeleteDirectory(const std::u16string& path, uint32_t& error) {
  return RecordNameCall("delete_directory", path, std::u16string(), error,
                        [&] { return g_impl->saved.delete_directory(path, error); });
}

// Appending may create the file, which records CreateFile, and always records one Write of the
// appended bytes.
bool RecAppendBytes(const std::u16string& path, const std::string& bytes, uint32_t& error) {
  return RecordNameCall(
      "append_bytes", path, std::u16string(), error, [&] { return g_impl->saved.append_bytes(path, bytes, error); },
      [&](int call, int inode, bool, const std::u16string& rel) {
        Op op;
        op.kind = OpKind::Write;
        op.inode = inode;
        op.path = rel;
        op.bytes = bytes;
        // The offset is the file's size after the call minus what was appended: a 10-byte file
        // after appending 4 bytes gives offset 6. A smaller size, such as 0 from a failed stat,
        // clamps it to 0.
        const uint64_t size = SizeOf(path);
        op.offset = size >= bytes.size() ? size - bytes.size() : 0;
        g_impl->Add(call, op);
      });
}

// Opening changes nothing on the disk: the writes that follow land at the
// file's end, where the record places them.
bool RecOpenToAppend(const std::u16string& path, platform::File& file, uint64_t& size, uint32_t& error) {
  auto& r = *g_impl;
  // Recorded as a call with no operation; only the handle is registered.
  const int call = r.BeginCall("open_to_append", path);
  if (r.Fails(call, error)) return false;
  const bool ok = r.saved.open_to_append(path, file, size, error);
  r.record.calls[call].ok = ok;
  if (!ok) return false;
  std::u16string rel;
  const int inode = r.Relative(path, rel) ? r.Lookup(rel) : -1;
  if (inode < 0) {
    r.Problem(call, "append to a file the record cannot place");
    return true;
  }
  // The handle's offset starts at the size the real call reported, so later writes are placed at
  // the end.
  r.open[file.handle_] = {inode, size, path};
  return true;
}

}  // namespace

Recorder::Recorder(const std::u16string& root) : impl_(new Impl) {
  // Only one recorder may be active, because the recording functions reach it through g_impl.
  if (g_impl) throw std::runtime_error("a recorder is already active");
  impl_->root = root;
  while (impl_->root.size() > 1 && impl_->root.back() == u'\\') impl_->root.pop_back();
  Record& rec = impl_->record;
  // Without a problem pointer, entries that are neither files nor directories are left out of the
  // snapshot.
  rec.initial = ReadTree(root);
  // Inodes of the snapshot: the root, then every entry (parents sort first).
  std::map<std::u16string, int> numbers;
  // The root is inode 0, which Lookup and Assemble start from.
  rec.inodes.push_back(Inode{true, true, ModeOf(root), std::string()});
  numbers[std::u16string()] = 0;
  impl_->entries[0];
  for (const auto& [rel, node] : rec.initial) {
    const int number = static_cast<int>(rec.inodes.size());
    rec.inodes.push_back(Inode{node.directory, true, node.mode, node.content});
    numbers[rel] = number;
    if (node.directory) impl_->entries[number];
    // A parent's path is a prefix of its child's and so sorts first, so numbers.at finds the
    // parent already numbered.
    impl_->entries[numbers.at(ParentOf(rel))][NameOf(rel)] = number;
  }
  // Replay starts every assembled state from this copy of the snapshot's namespace.
  rec.initial_entries = impl_->entries;
  platform::FileSystemCalls& table = platform::MutatingCalls();
  impl_->saved = table;
  // g_impl is set before the table is rewritten, so any call through the new entries finds the
  // recorder.
  g_impl = impl_;
  impl_->active = true;
  table.create_file = RecCreateFile;
  table.write_file = RecWriteFile;
  table.flush_file = RecFlushFile;
  table.delete_file = RecDeleteFile;
  table.move_file = RecMoveFile;
  table.copy_permissions = RecCopyPermissions;
  table.flush_directory = RecFlushDirectory;
  table.make_directory = RecMakeDirectory;
  table.delete_directory = RecDeleteDirectory;
  table.append_bytes = RecAppendBytes;
  table.link_file = RecLinkFile;
  table.set_read_only = RecSetReadOnly;
  table.open_to_append = RecOpenToAppend;
}

void Recorder::FailWhen(std::function<bool(const Call& call)> predicate) { impl_->fail_when = std::move(predicate); }
// `index` is a position in record.calls, counting from 0 over every recorded call.
void Recorder::KillAt(int index) { impl_->kill_at = index; }

// Finish can be called more than once: only the first restores the table, and each returns a copy
// of the record.
Record Recorder::Finish() {
  if (impl_->active) {
    platform::MutatingCalls() = impl_->saved;
    g_impl = nullptr;
    impl_->active = false;
  }
  return impl_->record;
}

Recorder::~Recorder() {
  Finish();
  delete impl_;
}

// ---- Replay ------------------------------------------------------------------------

namespace {

// The directories whose order an operation belongs to.
void DirsOf(const Op& op, int dirs[2]) {
  // A rename between two directories belongs to the order of both; any other name operation
  // belongs only to its own directory.
  dirs[0] = op.dir;
  dirs[1] = (op.kind == OpKind::Rename && op.dir2 != op.dir) ? op.dir2 : -1;
}

// Operations are stored in call order, so this counts those made by the first `point` calls.
size_t OpsBefore(const Record& record, int point) {
  size_t n = 0;
  while (n < record.ops.size() && record.ops[n].call < point) ++n;
  return n;
}

// Name operations that a flush has made durable: everything up to a flush of
// its directory, closed under the order of both directories of a rename.
std::vector<bool> ForcedNames(const Record& record, size_t count) {
  // Starts each directory's horizon at its last flush. A forced rename raises the horizon of its
  // other directory to its own index, which forces earlier operations there too. With ops 0 create
  // in A, 1 rename A to B, 2 flush B: op 1 is forced through B, A's horizon rises to 1, then op 0
  // is forced. The loop repeats until no horizon rises.
  std::map<int, long> horizon;  // per directory: ops at or below this index are durable
  for (size_t i = 0; i < count; ++i) {
    const Op& op = record.ops[i];
    if (op.kind == OpKind::FlushDir) horizon[op.inode] = static_cast<long>(i);
  }
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t i = 0; i < count; ++i) {
      const Op& op = record.ops[i];
      if (!op.IsName()) continue;
      int dirs[2];
      DirsOf(op, dirs);
      bool forced = false;
      for (int d : dirs)
        if (d >= 0 && horizon.count(d) && horizon[d] >= static_cast<long>(i)) forced = true;
      if (!forced) continue;
      for (int d : dirs) {
        if (d < 0) continue;
        long& h = horizon[d];
        if (h < static_cast<long>(i)) {
          h = static_cast<long>(i);
          changed = true;
        }
      }
    }
  }
  // A final pass marks every name operation that lies at or below a horizon of one of its
  // directories.
  std::vector<bool> forced(count, false);
  for (size_t i = 0; i < count; ++i) {
    const Op& op = record.ops[i];
    if (!op.IsName()) continue;
    int dirs[2];
    DirsOf(op, dirs);
    for (int d : dirs)
      if (d >= 0 && horizon.count(d) && horizon[d] >= static_cast<long>(i)) forced[i] = true;
  }
  return forced;
}

// Data operations not yet covered by a flush of their file.
std::vector<bool> PendingData(const Record& record, size_t count) {
  // A data operation is pending unless a flush of its file comes after it within the first `count`
  // operations.
  std::map<int, long> last_flush;
  for (size_t i = 0; i < count; ++i)
    if (record.ops[i].kind == OpKind::FlushFile) last_flush[record.ops[i].inode] = static_cast<long>(i);
  std::vector<bool> pending(count, false);
  for (size_t i = 0; i < count; ++i) {
    const Op& op = record.ops[i];
    if (!op.IsData()) continue;
    auto it = last_flush.find(op.inode);
    pending[i] = it == last_flush.end() || it->second < static_cast<long>(i);
  }
  return pending;
}

// A truncation empties the content. Any other operation writes `length` bytes at its offset,
// growing the content with zeros first. "abc" with "XY" at offset 5 becomes "abc\0\0XY"; a cut
// passes a length shorter than the op's bytes.
void ApplyData(std::string& content, const Op& op, uint64_t length, bool zeros) {
  if (op.kind == OpKind::Truncate) {
    content.clear();
    return;
  }
  const uint64_t end = op.offset + length;
  if (content.size() < end) content.resize(static_cast<size_t>(end), '\0');
  if (zeros)
    content.replace(static_cast<size_t>(op.offset), static_cast<size_t>(length), static_cast<size_t>(length), '\0');
  else
    content.replace(static_cast<size_t>(op.offset), static_cast<size_t>(length), op.bytes, 0, static_cast<size_t>(length));
}

}  // namespace

// Each unforced name operation can be dropped. Each pending data operation can be lost, and a
// pending write can also land as zeros or be cut at one of up to cut_points_ positions.
std::vector<Fault> Replay::PossibleFaults(int point) const {
  const size_t count = OpsBefore(record_, point);
  const std::vector<bool> forced = ForcedNames(record_, count);
  const std::vector<bool> pending = PendingData(record_, count);
  std::vector<Fault> faults;
  for (size_t i = 0; i < count; ++i) {
    const Op& op = record_.ops[i];
    Fault f;
    f.op = static_cast<int>(i);
    if (op.IsName() && !forced[i]) {
      f.kind = Fault::DropName;
      faults.push_back(f);
    } else if (op.IsData() && pending[i]) {
      f.kind = Fault::LoseWrite;
      faults.push_back(f);
      if (op.kind != OpKind::Write) continue;
      f.kind = Fault::ZeroWrite;
      faults.push_back(f);
      const uint64_t size = op.bytes.size();
      // Evenly spaced from after the first byte to before the last.
      std::set<uint64_t> cuts;
      // Evenly spaced cuts: size 10 with three cut points gives 1, 5 and 9; one cut point gives
      // size / 2. Writes under 2 bytes get no cuts, and the set merges repeats, so size 3 with
      // three points gives only 1 and 2.
      for (int i = 0; i < cut_points_ && size >= 2; ++i)
        cuts.insert(cut_points_ == 1 ? size / 2 : 1 + (size - 2) * static_cast<uint64_t>(i) / (cut_points_ - 1));
      for (uint64_t c : cuts) {
        if (c == 0 || c >= size) continue;
        f.kind = Fault::CutWrite;
        f.cut = c;
        faults.push_back(f);
      }
    }
  }
  return faults;
}

Tree Replay::Build(int point, const std::vector<Fault>& faults, bool minimal) const {
  return TreeOf(Place(point, faults, minimal));
}

// The layout is sorted like the tree, so each insertion at the end is a constant-time hint.
Tree Replay::TreeOf(const Layout& layout) {
  Tree tree;
  for (const auto& [path, placed] : layout) {
    Node& node = tree.emplace_hint(tree.end(), path, Node())->second;
    node.directory = placed.directory;
    node.mode = placed.mode;
    if (placed.content) node.content = placed.content->bytes;
  }
  return tree;
}

// Builds the key from the layout's stored digests, in the same canonical form TreeKey uses, so no
// file is hashed again. The tree is only built if the visitor asks for it.
void Replay::Fill(CrashState& state, Layout layout) {
  std::string canonical;
  for (const auto& [path, placed] : layout)
    AddKeyEntry(canonical, path, placed.directory, placed.mode, placed.content ? placed.content->bytes.size() : 0,
                placed.content ? placed.content->digest : std::string());
  state.key = Sha256Of(canonical);
  auto shared = std::make_shared<const Layout>(std::move(layout));
  state.SetBuilder([shared] { return TreeOf(*shared); });
}

// Decides which name operations are dropped, then leaves the rest to Assemble.
Replay::Layout Replay::Place(int point, const std::vector<Fault>& faults, bool minimal) const {
  const Record& rec = record_;
  const size_t count = OpsBefore(rec, point);
  const std::vector<bool> forced = ForcedNames(rec, count);

  // Names: a dropped operation takes every later one of its directories.
  std::set<int> dropped_roots;
  // A data fault is keyed by its operation; a later fault for the same operation replaces an
  // earlier one.
  std::map<int, Fault> data_faults;
  for (const auto& f : faults) {
    if (f.kind == Fault::DropName)
      dropped_roots.insert(f.op);
    else
      data_faults[f.op] = f;
  }
  std::vector<bool> dropped(count, false);
  std::set<int> cut_dirs;
  for (size_t i = 0; i < count; ++i) {
    const Op& op = rec.ops[i];
    if (!op.IsName()) continue;
    int dirs[2];
    DirsOf(op, dirs);
    // Minimal drops every unforced name operation; otherwise only the DropName faults are dropped
    // at first.
    bool drop = minimal ? !forced[i] : dropped_roots.count(static_cast<int>(i)) > 0;
    for (int d : dirs)
      if (d >= 0 && cut_dirs.count(d)) drop = true;
    // Only a DropName fault aimed at a forced operation reaches this, since any cascade only meets
    // operations after the horizon.
    if (drop && forced[i]) throw std::logic_error("a fault would drop a flushed operation: " + op.Describe());
    if (!drop) continue;
    dropped[i] = true;
    for (int d : dirs)
      if (d >= 0) cut_dirs.insert(d);
  }
  return Assemble(point, dropped, data_faults, minimal);
}

// Contents are memoised by inode and by the exact list of landed operations, so a content shared
// by many states is built and hashed once. The reference stays valid because map nodes do not
// move.
const Replay::Content& Replay::ContentOf(int inode, const std::vector<uint64_t>& made) const {
  auto [it, added] = contents_.try_emplace(std::make_pair(inode, made));
  if (!added) return it->second;
  std::string& content = it->second.bytes;
  content = record_.inodes[inode].initial_content;
  for (size_t i = 0; i < made.size(); ++i) {
    // Each entry packs an operation index above two tag bits; a cut entry is followed by one more
    // entry holding its length.
    const Op& op = record_.ops[static_cast<size_t>(made[i] >> 2)];
    switch (made[i] & 3) {
      case kWhole: ApplyData(content, op, op.bytes.size(), false); break;
      case kZeros: ApplyData(content, op, op.bytes.size(), true); break;
      case kCut: ApplyData(content, op, made[++i], false); break;
    }
  }
  it->second.digest = Sha256Of(content);
  return it->second;
}

// Applies the kept name operations in order to the snapshot's namespace and modes, then walks the
// result from the root. A flushed data operation always lands whole. A pending one lands whole, as
// zeros, cut short or not at all, depending on the faults and `lose_pending_data`.
Replay::Layout Replay::Assemble(int point, const std::vector<bool>& dropped, const std::map<int, Fault>& data_faults,
                                bool lose_pending_data) const {
  const Record& rec = record_;
  const size_t count = OpsBefore(rec, point);
  const std::vector<bool> pending = PendingData(rec, count);
  std::map<int, std::map<std::u16string, int>> entries = rec.initial_entries;
  std::vector<uint32_t> modes(rec.inodes.size());
  for (size_t i = 0; i < rec.inodes.size(); ++i) modes[i] = rec.inodes[i].initial_mode;
  // Per file, the data operations that land and how: its content follows from
  // them alone, so each content is built and hashed once per replay.
  std::vector<std::vector<uint64_t>> made(rec.inodes.size());
  // A LoseWrite or CutWrite stops its file: that write is lost or shortened, and every later
  // pending write to the file is lost.
  std::set<int> stopped;  // files whose later unflushed writes are lost
  for (size_t i = 0; i < count; ++i) {
    const Op& op = rec.ops[i];
    if (op.IsName()) {
      if (dropped[i]) continue;
      switch (op.kind) {
        case OpKind::CreateFile:
        case OpKind::Mkdir:
          entries[op.dir][op.name] = op.inode;
          modes[op.inode] = op.mode;
          // A new directory gets an entries map so the walk below can list it, even when empty.
          if (op.kind == OpKind::Mkdir) entries[op.inode];
          break;
        case OpKind::Unlink:
        case OpKind::Rmdir: {
          auto& dir = entries[op.dir];
          auto it = dir.find(op.name);
          // The name is removed only if it still maps to this inode, since a dropped earlier
          // operation may have left another inode or none there.
          if (it != dir.end() && it->second == op.inode) dir.erase(it);
          break;
        }
        case OpKind::Rename: {
          auto& from = entries[op.dir];
          auto it = from.find(op.name);
          if (it != from.end() && it->second == op.inode) from.erase(it);
          entries[op.dir2][op.name2] = op.inode;
          break;
        }
        case OpKind::Chmod: modes[op.inode] = op.mode; break;
        case OpKind::Link: entries[op.dir][op.name] = op.inode; break;
        default: break;
      }
    } else if (op.IsData()) {
      std::vector<uint64_t>& landed = made[op.inode];
      if (!pending[i]) {
        // A flushed write lands whole whatever the faults, because a flush of its file followed
        // it.
        landed.push_back(i << 2 | kWhole);
        continue;
      }
      if (lose_pending_data || stopped.count(op.inode)) continue;
      auto f = data_faults.find(static_cast<int>(i));
      if (f == data_faults.end()) {
        landed.push_back(i << 2 | kWhole);
      } else if (f->second.kind == Fault::LoseWrite) {
        stopped.insert(op.inode);
      } else if (f->second.kind == Fault::CutWrite) {
        landed.push_back(i << 2 | kCut);
        landed.push_back(f->second.cut);
        stopped.insert(op.inode);
      } else {
        // A ZeroWrite lands as zeros and does not stop the file's later writes.
        landed.push_back(i << 2 | kZeros);
      }
    }
  }

  Layout layout;
  // A depth-first walk from inode 0; paths are built from the names met on the way.
  std::vector<std::pair<int, std::u16string>> stack = {{0, std::u16string()}};
  std::set<int> seen = {0};
  while (!stack.empty()) {
    auto [dir, rel] = stack.back();
    stack.pop_back();
    for (const auto& [name, inode] : entries[dir]) {
      const std::u16string path = Join(rel, name);
      Placed& placed = layout[path];
      placed.directory = rec.inodes[inode].directory;
      placed.mode = modes[inode];
      // A hard-linked file appears under each of its names, sharing one memoised content.
      placed.content = placed.directory ? nullptr : &ContentOf(inode, made[inode]);
      // Each directory inode is descended into once, even if reached by more than one name.
      if (placed.directory && seen.insert(inode).second) stack.push_back({inode, path});
    }
  }
  return layout;
}

// Enumerates the model's crash states exhaustively. Each directory keeps a prefix of its unflushed
// name operations, and each file with unflushed data gets one of its data variants, with at most
// `max_files` files deviating from landing whole. Stops after `limit` states, so a run cut short
// returns limit + 1: with a limit of 100 and more states, it returns 101.
long Replay::ForEachModelState(int point, int max_files, long limit,
                               const std::function<void(const CrashState&)>& visit) const {
  const Record& rec = record_;
  const size_t count = OpsBefore(rec, point);
  const std::vector<bool> forced = ForcedNames(rec, count);
  const std::vector<bool> pending = PendingData(rec, count);

  // Each directory's unflushed operations; a state keeps a prefix of each.
  std::map<int, std::vector<int>> queues;
  for (size_t i = 0; i < count; ++i) {
    const Op& op = rec.ops[i];
    if (!op.IsName() || forced[i]) continue;
    int dirs[2];
    DirsOf(op, dirs);
    for (int d : dirs)
      if (d >= 0) queues[d].push_back(static_cast<int>(i));
  }
  std::vector<std::vector<int>> lists;
  for (auto& [d, ops] : queues) lists.push_back(ops);

  // Per file with unflushed data: a prefix of its writes lands, the last of
  // them possibly cut short, and at most one of those that land as zeros.
  std::map<int, std::vector<int>> pending_by_file;
  for (size_t i = 0; i < count; ++i)
    if (rec.ops[i].IsData() && pending[i]) pending_by_file[rec.ops[i].inode].push_back(static_cast<int>(i));
  const std::vector<Fault> possible = PossibleFaults(point);
  std::vector<std::vector<std::vector<Fault>>> data_variants;
  for (auto& [inode, ops] : pending_by_file) {
    // Each file's first variant, with no stop and no zeros, lands every pending write whole.
    std::vector<Fault> stops = {Fault()};  // op -1: nothing stops
    std::map<int, Fault> zeros;
    for (const auto& f : possible) {
      if (std::find(ops.begin(), ops.end(), f.op) == ops.end()) continue;
      if (f.kind == Fault::ZeroWrite)
        zeros[f.op] = f;
      else
        stops.push_back(f);
    }
    std::vector<std::vector<Fault>> variants;
    for (const auto& stop : stops) {
      variants.push_back(stop.op < 0 ? std::vector<Fault>() : std::vector<Fault>{stop});
      for (const auto& [op, zero] : zeros) {
        if (stop.op >= 0 && op >= stop.op) continue;  // only a write that lands can land as zeros
        std::vector<Fault> v = {zero};
        if (stop.op >= 0) v.push_back(stop);
        variants.push_back(v);
      }
    }
    data_variants.push_back(variants);
  }

  long visited = 0;
  std::vector<int> decided(count, -1);  // per unflushed name op: 1 kept, 0 dropped
  std::vector<size_t> variant(data_variants.size(), 0);
  CrashState state;
  state.point = point;
  std::function<bool(size_t)> names = [&](size_t which) -> bool {
    if (which == lists.size()) {
      std::vector<bool> dropped(count, false);
      std::vector<Fault> name_faults;
      for (size_t i = 0; i < count; ++i)
        if (decided[i] == 0) {
          dropped[i] = true;
          Fault f;
          f.kind = Fault::DropName;
          f.op = static_cast<int>(i);
          name_faults.push_back(f);
        }
      // The files' data variants, with at most `max_files` files not
      // landing whole.
      std::function<bool(size_t, int)> data = [&](size_t file, int deviating) -> bool {
        if (file == data_variants.size()) {
          // Returning false unwinds both recursions, ending the enumeration.
          if (++visited > limit) return false;
          std::map<int, Fault> data_faults;
          state.faults = name_faults;
          for (size_t k = 0; k < data_variants.size(); ++k)
            for (const auto& f : data_variants[k][variant[k]]) {
              data_faults[f.op] = f;
              state.faults.push_back(f);
            }
          // Pending data is not lost wholesale here; losses come only from the stops in the chosen
          // variants.
          Fill(state, Assemble(point, dropped, data_faults, false));
          visit(state);
          return true;
        }
        for (size_t v = 0; v < data_variants[file].size(); ++v) {
          // Variant 0 lands whole, so it is always allowed; the others count toward `max_files`.
          if (v > 0 && deviating >= max_files) break;
          variant[file] = v;
          if (!data(file + 1, deviating + (v > 0 ? 1 : 0))) return false;
        }
        return true;
      };
      return data(0, 0);
    }
    const std::vector<int>& ops = lists[which];
    // Keeping 0 up to all of a directory's queue tries every prefix of it.
    for (size_t keep = 0; keep <= ops.size(); ++keep) {
      // A rename already decided by its other directory must agree.
      bool consistent = true;
      for (size_t j = 0; j < ops.size() && consistent; ++j) {
        const int want = j < keep ? 1 : 0;
        if (decided[ops[j]] != -1 && decided[ops[j]] != want) consistent = false;
      }
      if (!consistent) continue;
      std::vector<int> newly;
      for (size_t j = 0; j < ops.size(); ++j)
        if (decided[ops[j]] == -1) {
          // Only operations still undecided are set, and `newly` records them so they are cleared
          // after the recursive call returns.
          decided[ops[j]] = j < keep ? 1 : 0;
          newly.push_back(ops[j]);
        }
      const bool go_on = names(which + 1);
      for (int op : newly) decided[op] = -1;
      if (!go_on) return false;
    }
    return true;
  };
  names(0);
  return visited;
}

// Visits the state where everything persisted, then the minimal one, then every set of up to
// `max_faults` faults from PossibleFaults with at most one per operation. Indices only grow within
// a set, so each set is visited once. One CrashState is reused, so the visitor must copy what it
// keeps.
void Replay::ForEachState(int point, int max_faults, const std::function<void(const CrashState&)>& visit) const {
  CrashState state;
  state.point = point;
  Fill(state, Place(point, {}, false));
  visit(state);
  state.minimal = true;
  Fill(state, Place(point, {}, true));
  visit(state);
  state.minimal = false;
  const std::vector<Fault> all = PossibleFaults(point);
  std::vector<size_t> chosen;
  std::function<void(size_t)> choose = [&](size_t from) {
    if (!chosen.empty()) {
      state.faults.clear();
      for (size_t c : chosen) state.faults.push_back(all[c]);
      Fill(state, Place(point, state.faults, false));
      visit(state);
    }
    // Sets already at the fault limit are visited but not extended.
    if (static_cast<int>(chosen.size()) >= max_faults) return;
    for (size_t i = from; i < all.size(); ++i) {
      bool same_op = false;
      for (size_t c : chosen)
        if (all[c].op == all[i].op) same_op = true;
      if (same_op) continue;
      chosen.push_back(i);
      choose(i + 1);
      chosen.pop_back();
    }
  };
  choose(0);
}

}  // namespace powerloss

#endif  // !_WIN32
