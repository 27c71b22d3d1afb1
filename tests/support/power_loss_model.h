// Power-loss replay: record what an update does to the file system through
// the fault seam, then build the file-system states that a power cut after
// any call may leave, under a stated persistence model:
//
// - Data. A file's writes and truncations are durable once the file has been
//   flushed. An unflushed one may be lost (with every later unflushed one of
//   that file), cut short (likewise), or land as zeros while later ones land
//   (out-of-order write-back).
// - Names. Creating, renaming, linking and deleting a file, making and
//   removing a directory and changing a file's permission bits are operations
//   on the directory that holds the name (a hard link: the new name's). They persist in call order per directory
//   (a prefix of each directory's operations), and all of a directory's
//   operations so far persist once the directory is flushed. A file flush
//   persists no name.
// - A rename between two directories is one atomic operation in the order of
//   both: it lands whole or not at all, after everything before it in either
//   directory, and a flush of either directory makes it durable.
//
// Every state ext4 with data=ordered can leave for these calls is a state of
// this model (ext4 journals all names and permission changes in call order,
// across directories, and commits them with any fsync), so a proof under the
// model holds on ext4.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace powerloss {

// A game root in memory: every file and directory below it by relative path
// (`\` separated; the root itself is left out).
struct Node {
  bool directory = false;
  uint32_t mode = 0;    // permission bits
  std::string content;  // files only
};
using Tree = std::map<std::u16string, Node>;

// Reads the tree below `root` (links are not followed; a link or special file
// is reported through `problem`).
Tree ReadTree(const std::u16string& root, std::string* problem = nullptr);
// Creates `root` (which must not exist) holding exactly `tree`.
void WriteTree(const std::u16string& root, const Tree& tree);
// SHA-256 of the tree's canonical form: equal trees, equal keys.
std::string TreeKey(const Tree& tree);
// One line per difference, for messages.
std::string DescribeDifference(const Tree& expected, const Tree& actual, size_t limit = 12);

// Link: a second name for an existing file, in the directory of the new name;
// both names share the file's data and permission bits.
enum class OpKind { CreateFile, Truncate, Write, FlushFile, Unlink, Rename, Mkdir, Rmdir, FlushDir, Chmod, Link };

// One effect of a seam call on the model.
struct Op {
  OpKind kind = OpKind::Write;
  int call = 0;    // index of the seam call that made it
  int inode = -1;  // the file or directory concerned
  int dir = -1;    // the directory of `name` (rename: the source)
  std::u16string name;
  int dir2 = -1;  // rename: the target directory
  std::u16string name2;
  uint64_t offset = 0;   // Write
  std::string bytes;     // Write
  uint32_t mode = 0;     // CreateFile, Mkdir, Chmod: the mode it gives
  std::u16string path;   // relative path, for messages (rename: source)
  std::u16string path2;  // rename: target
  bool IsName() const;   // an operation of a directory's order
  bool IsData() const { return kind == OpKind::Truncate || kind == OpKind::Write; }
  std::string Describe() const;
};

struct Call {
  std::string entry;           // the seam entry's name
  std::u16string path, path2;  // relative where below the root
  bool ok = false;
  std::vector<int> ops;  // indices into Record::ops
};

struct Inode {
  bool directory = false;
  bool initial = false;  // present in the initial snapshot
  uint32_t initial_mode = 0;
  std::string initial_content;
};

struct Record {
  Tree initial;               // the snapshot taken before the first call
  std::vector<Inode> inodes;  // 0 is the root
  std::map<int, std::map<std::u16string, int>> initial_entries;
  std::vector<Call> calls;
  std::vector<Op> ops;
  std::vector<std::string> problems;  // calls the model could not follow
};

// Wraps the fault seam while it lives: every mutating call is passed on and
// its effect recorded. Only one may be active at a time.
class Recorder {
 public:
  explicit Recorder(const std::u16string& root);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  // Restores the seam (also done on destruction) and hands the record over.
  Record Finish();
  // Calls for which `predicate` holds report a failure (kErrorGeneric)
  // instead of being made; they are recorded without effect.
  void FailWhen(std::function<bool(const Call& call)> predicate);
  // Call `index` (from 0) is not made: Killed is thrown instead, so that the
  // caller unwinds as far as the test catches it, leaving the disk (and what
  // is unflushed on it) as a killed process would. Later calls are recorded
  // as usual, such as those of a recovery in the same boot.
  void KillAt(int index);
  struct Killed {};

  struct Impl;

 private:
  Impl* impl_;
};

// One way a crash state differs from "every call so far persisted".
struct Fault {
  enum Kind { DropName, LoseWrite, CutWrite, ZeroWrite } kind = DropName;
  int op = -1;
  uint64_t cut = 0;  // CutWrite: bytes of the write that land
  std::string Describe(const Record& record) const;
};

struct CrashState {
  int point = 0;              // calls made before the cut
  bool minimal = false;       // nothing unflushed persisted
  std::vector<Fault> faults;  // otherwise: everything persisted but these
  std::string key;            // TreeKey(tree()), known to the replay without building the tree
  // The state's files, built on first use (while its replay lives): most
  // states a walk builds equal one seen before, and of those only the key is
  // looked at.
  const Tree& tree() const;
  void SetTree(Tree tree);  // and its key
  void SetBuilder(std::function<Tree()> build);
  std::string Describe(const Record& record) const;

 private:
  std::function<Tree()> build_;
  mutable std::shared_ptr<const Tree> tree_;
};

class Replay {
 public:
  explicit Replay(const Record& record, int cut_points = 3) : record_(record), cut_points_(cut_points) {}
  int Points() const { return static_cast<int>(record_.calls.size()) + 1; }
  // The faults possible at `point`: one per unflushed name operation, and
  // per unflushed write: lost, zeros, and cut at `cut_points` places evenly
  // spread from after its first byte to before its last (3: after 1 byte,
  // half, all but 1 byte).
  std::vector<Fault> PossibleFaults(int point) const;
  // The state with every call before `point` persisted except `faults`
  // (a dropped name operation takes every later one of its directories along;
  // a lost or cut write every later write of its file). `minimal`: only what
  // was flushed.
  Tree Build(int point, const std::vector<Fault>& faults, bool minimal = false) const;
  // Calls `visit` for the states at `point` with at most `max_faults` faults,
  // plus the minimal state.
  void ForEachState(int point, int max_faults, const std::function<void(const CrashState&)>& visit) const;
  // Calls `visit` for every state of the model at `point`, with the data
  // bounded: each directory keeps any prefix of its unflushed operations (a
  // rename in both of its directories or in neither), combined with, for at
  // most `max_files` files with unflushed data, a prefix of its unflushed
  // writes landing, the last one possibly cut as above, and at most one of
  // the others landing as zeros (the other files' data lands whole). Stops
  // after `limit` states; returns how many it visited (limit + 1 when it
  // stopped).
  long ForEachModelState(int point, int max_files, long limit,
                         const std::function<void(const CrashState&)>& visit) const;

 private:
  // A file's content follows from the data operations that landed on it,
  // each as (op index << 2 | how), a cut one followed by the bytes that land.
  enum : uint64_t { kWhole = 0, kZeros = 1, kCut = 2 };
  struct Content {
    std::string bytes;
    std::string digest;  // SHA-256 of bytes
  };
  const Record& record_;
  int cut_points_;
  // Hundreds of thousands of states share a few hundred contents: each is
  // built and hashed once.
  mutable std::map<std::pair<int, std::vector<uint64_t>>, Content> contents_;
  const Content& ContentOf(int inode, const std::vector<uint64_t>& made) const;
  // Where each file and directory of a state lies, its content not yet copied.
  struct Placed {
    bool directory = false;
    uint32_t mode = 0;
    const Content* content = nullptr;  // files only
  };
  using Layout = std::map<std::u16string, Placed>;
  static Tree TreeOf(const Layout& layout);
  // The state's key, and its tree to be built when asked for.
  static void Fill(CrashState& state, Layout layout);
  Layout Place(int point, const std::vector<Fault>& faults, bool minimal) const;
  Layout Assemble(int point, const std::vector<bool>& dropped, const std::map<int, Fault>& data_faults,
                  bool lose_pending_data) const;
};

}  // namespace powerloss
