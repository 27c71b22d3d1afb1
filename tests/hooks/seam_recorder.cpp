/*
 * Records and steers the mutating file-system calls made during a test. While a SeamRecorder
 * lives, it swaps every entry of platform::MutatingCalls() for a Wrap function. Each Wrap function
 * builds a SeamRecord and passes it to SeamRecorder::Before. Before numbers the call, records it,
 * and may end the process, fail the call or refuse it. Only when Before returns 0 does the wrapper
 * forward to the saved table in g_wrapped. The free refusal rules and DeletePendingHolder imitate
 * Windows behaviour and are added through RefuseWhen and RefuseQueryWhen. Construction and
 * destruction must pair up, because the table and g_recorder are shared globals.
 */
#include "seam_recorder.h"

#include <cstdlib>
#include <stdexcept>

#include "platform/platform.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace test {

namespace {

// Narrows a path for the text that DescribeSeamRecord returns.
std::string Utf8(const std::u16string& text) {
  std::string out;
  platform::Utf16ToUtf8(text, out);
  return out;
}

// The one live recorder, set by the constructor and cleared by the destructor. The wrappers
// dereference it without a check, which holds only because they sit in the table only while it is
// set.
SeamRecorder* g_recorder = nullptr;
// The wrappers forward through this copy rather than through MutatingCalls(), which now holds the
// wrappers themselves; forwarding through the live table would loop back into them.
platform::FileSystemCalls g_wrapped;  // the table the active recorder wraps

// The failing form shared by every wrapped call: it stores the code in the caller's error and
// returns false.
bool Fail(uint32_t code, uint32_t& error) {
  error = code;
  return false;
}

// `second` stays empty unless the call has a second name, which is what lets the rules skip it
// with an emptiness check.
SeamRecord Record(SeamCall call, const std::u16string& path, const std::u16string& second = std::u16string()) {
  SeamRecord r;
  r.call = call;
  r.path = path;
  r.second = second;
  return r;
}

// Every wrapper follows this pattern: a nonzero code from Before fails the call without touching
// the file system, and 0 forwards the unchanged arguments to the saved table.
bool WrapCreate(const std::u16string& path, platform::File& file, uint32_t& error) {
  if (const uint32_t refused = g_recorder->Before(Record(SeamCall::Create, path))) return Fail(refused, error);
  return g_wrapped.create_file(path, file, error);
}
// A write records its size and a copy of its bytes, and Before drops the copy unless KeepData is
// on. On refusal `written` is set to 0 so the caller sees that nothing was written.
bool WrapWrite(platform::File& file, const void* data, size_t size, size_t& written, uint32_t& error) {
  SeamRecord r = Record(SeamCall::Write, file.path());
  r.bytes = size;
  r.data.assign(static_cast<const char*>(data), size);
  if (const uint32_t refused = g_recorder->Before(std::move(r))) {
    written = 0;
    return Fail(refused, error);
  }
  return g_wrapped.write_file(file, data, size, written, error);
}
bool WrapFlush(platform::File& file, uint32_t& error) {
  if (const uint32_t refused = g_recorder->Before(Record(SeamCall::Flush, file.path()))) return Fail(refused, error);
  return g_wrapped.flush_file(file, error);
}
bool WrapDelete(const std::u16string& path, uint32_t& error) {
  if (const uint32_t refused = g_recorder->Before(Record(SeamCall::Delete, path))) return Fail(refused, error);
  return g_wrapped.delete_file(path, error);
}
bool WrapMove(const std::u16string& from, const std::u16string& to, uint32_t& error) {
  if (const uint32_t refused = g_recorder->Before(Record(SeamCall::Move, from, to))) return Fail(refused, error);
  return g_wrapped.move_file(from, to, error);
}
// The names are recorded in swapped order: `path` is the file that takes the permissions and
// `second` the one they are copied from, as SeamRecord describes.
bool WrapCopyPermissions(const std::u16string& like, const std::u16string& path, uint32_t& error) {
  if (const uint32_t refused = g_recorder->Before(Record(SeamCall::CopyPermissions, path, like))) return Fail(refused, error);
  return g_wrapped.copy_permissions(like, path, error);
}
bool WrapFlushDirectory(const std::u16string& path, uint32_t& error) {
  if (const uint32_t refused = g_recorder->Before(Record(SeamCall::FlushDirectory, path))) return Fail(refused, error);
  return g_wrapped.flush_directory(path, error);
}
bool WrapMakeDirectory(const std::u16string& path, uint32_t& error) {
  if (const uint32_t refused = g_recorder->Before(Record(SeamCall::MakeDirectory, path))) return Fail(refused, error);
  return g_wrapped.make_directory(path, error);
}
bool WrapDeleteDirectory(const std::u16string& path, uint32_t& error) {
  if (const uint32_t refused = g_recorder->Before(Record(SeamCall::DeleteDirectory, path))) return Fail(refused, error);
  return g_wrapped.delete_directory(path, error);
}
// As with a write, the record carries both the byte count and the bytes; only the count survives
// when data is not kept.
bool WrapAppend(const std::u16string& path, const std::string& bytes, uint32_t& error) {
  SeamRecord r = Record(SeamCall::AppendBytes, path);
  r.bytes = bytes.size();
  r.data = bytes;
  if (const uint32_t refused = g_recorder->Before(std::move(r))) return Fail(refused, error);
  return g_wrapped.append_bytes(path, bytes, error);
}

bool WrapLink(const std::u16string& existing, const std::u16string& link, uint32_t& error) {
  if (const uint32_t refused = g_recorder->Before(Record(SeamCall::Link, existing, link))) return Fail(refused, error);
  return g_wrapped.link_file(existing, link, error);
}
// Unlike the other calls, this record also carries the requested flag, so DescribeSeamRecord can
// print "on" or "off".
bool WrapSetReadOnly(const std::u16string& path, bool read_only, uint32_t& error) {
  SeamRecord r = Record(SeamCall::SetReadOnly, path);
  r.read_only = read_only;
  if (const uint32_t refused = g_recorder->Before(std::move(r))) return Fail(refused, error);
  return g_wrapped.set_read_only(path, read_only, error);
}

bool WrapOpenLock(const std::u16string& path, platform::File& file, uint32_t& error) {
  if (const uint32_t refused = g_recorder->Before(Record(SeamCall::OpenLock, path))) return Fail(refused, error);
  return g_wrapped.open_lock_file(path, file, error);
}

bool WrapOpenAppend(const std::u16string& path, platform::File& file, uint64_t& size, uint32_t& error) {
  if (const uint32_t refused = g_recorder->Before(Record(SeamCall::OpenAppend, path))) return Fail(refused, error);
  return g_wrapped.open_to_append(path, file, size, error);
}

// Queries are neither counted nor recorded. The recorder's query rules come first, then whatever
// refuse_query the saved table had, and 0 when it had none.
uint32_t WrapQuery(const std::u16string& path) {
  if (const uint32_t refused = g_recorder->BeforeQuery(path)) return refused;
  return g_wrapped.refuse_query ? g_wrapped.refuse_query(path) : 0;
}

// Returns true only for an existing non-directory with the read-only bit set. A missing path gives
// kInvalidAttributes and so false, and the error code is discarded.
bool IsReadOnlyFile(const std::u16string& path) {
  uint32_t error = 0;
  const uint32_t a = platform::ReadAttributes(path, error);
  return a != platform::kInvalidAttributes && (a & platform::kAttrDirectory) == 0 && (a & platform::kAttrReadOnly);
}

}  // namespace

bool IdentityOf(const std::u16string& path, FileIdentity& id) {
  if (path.empty()) return false;
#ifdef _WIN32
  // The file is opened with no access rights and every share mode. FILE_FLAG_BACKUP_SEMANTICS lets
  // directories open too, and FILE_FLAG_OPEN_REPARSE_POINT keeps a final link from being followed.
  HANDLE h = CreateFileW(reinterpret_cast<const wchar_t*>(path.c_str()), 0,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const BOOL ok = GetFileInformationByHandle(h, &info);
  CloseHandle(h);
  if (!ok) return false;
  id.volume = info.dwVolumeSerialNumber;
  // The index is two 32-bit halves joined; for example high 1 and low 2 give 0x100000002.
  id.index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
#else
  std::string native;
  if (!platform::Utf16ToUtf8(path, native)) return false;
  // Paths may arrive with backslash separators, which POSIX calls do not treat as separators.
  for (char& c : native)
    if (c == '\\') c = '/';
  struct stat st;
  // lstat rather than stat, so that a symbolic link gives its own identity instead of its
  // target's.
  if (lstat(native.c_str(), &st) != 0) return false;
  id.volume = static_cast<uint64_t>(st.st_dev);
  id.index = static_cast<uint64_t>(st.st_ino);
#endif
  return true;
}


// Each check reads the attributes at the time of the call, before the call is made. A move is
// judged by its destination, the file that would be replaced.
uint32_t WindowsRefusal(const SeamRecord& record) {
  if (record.call == SeamCall::Delete && IsReadOnlyFile(record.path)) return platform::kErrorAccessDenied;
  if (record.call == SeamCall::Move && IsReadOnlyFile(record.second)) return platform::kErrorAccessDenied;
  if (record.call == SeamCall::AppendBytes && IsReadOnlyFile(record.path)) return platform::kErrorAccessDenied;
  if (record.call == SeamCall::OpenLock && IsReadOnlyFile(record.path)) return platform::kErrorAccessDenied;
  if (record.call == SeamCall::OpenAppend && IsReadOnlyFile(record.path)) return platform::kErrorAccessDenied;
  return 0;
}

// The path is captured by value, so the rule stays valid after the caller's string is gone. A
// create at the path, or a link whose new name is the path, is refused as well.
std::function<uint32_t(const SeamRecord&)> HeldFileRefusal(const std::u16string& path) {
  return [path](const SeamRecord& record) -> uint32_t {
    const bool names = platform::PathsEqual(record.path, path) ||
                       (!record.second.empty() && platform::PathsEqual(record.second, path));
    return names ? platform::kErrorSharingViolation : 0;
  };
}

std::function<uint32_t(const SeamRecord&)> RunningProgramRefusal(const std::u16string& path) {
  // Windows keeps every name of a running program's file: a hard link made
  // as its backup cannot be deleted either. The file is the one at `path`
  // when the rule is made; without one there, the name alone stands for it.
  FileIdentity running;
  // The identity is taken once, when the rule is made. A different file that later appears at
  // `path` is not covered while `known` is true.
  const bool known = IdentityOf(path, running);
  auto names = [path, running, known](const std::u16string& other) {
    FileIdentity id;
    // With an identity, any name is matched by the file it reaches, so a name with nothing at it
    // never matches. Without an identity, only an equal path matches.
    return known ? IdentityOf(other, id) && id == running : platform::PathsEqual(other, path);
  };
  return [names](const SeamRecord& record) -> uint32_t {
    switch (record.call) {
      case SeamCall::Delete:
      case SeamCall::AppendBytes:
      case SeamCall::OpenAppend:
        return names(record.path) ? platform::kErrorAccessDenied : 0;
      case SeamCall::Move:
        // Only a move onto the file is refused. Moving the file itself away (its name as the
        // source) goes through, which is the renaming the header allows.
        return names(record.second) ? platform::kErrorAccessDenied : 0;
      default:
        return 0;
    }
  };
}

DeletePendingHolder::DeletePendingHolder(std::u16string path) : path_(std::move(path)) {}

// Both lambdas capture `this`, which is why the holder must outlive the recorder.
void DeletePendingHolder::HoldDuring(SeamRecorder& recorder) {
  recorder.RefuseWhen([this](const SeamRecord& record) { return Rule(record); });
  recorder.RefuseQueryWhen([this](const std::u16string& name) { return Query(name); });
}

// A name is pending only while it is listed and nothing is found at it now. The first equal entry
// decides the answer.
bool DeletePendingHolder::Pending(const std::u16string& name) const {
  if (name.empty()) return false;
  for (const auto& p : pending_) {
    // A deletion that did not happen after all (another rule refused it,
    // or the system did) left the file at its name: nothing is pending.
    if (!platform::PathsEqual(p, name)) continue;
    FileIdentity id;
    return !IdentityOf(name, id);
  }
  return false;
}

// Stores the identity of whatever is at `name` at this moment. It does nothing when nothing is
// there or when that identity is already held.
void DeletePendingHolder::NoteHeldFile(const std::u16string& name) {
  FileIdentity id;
  if (!IdentityOf(name, id)) return;
  for (const auto& h : held_)
    if (h == id) return;
  held_.push_back(id);
}

uint32_t DeletePendingHolder::Rule(const SeamRecord& record) {
  // Pending("") is false, so a record without a second name is never refused through it.
  if (Pending(record.path) || Pending(record.second)) return platform::kErrorAccessDenied;
  // A directory that still holds a pending name reports not empty. This is checked only after the
  // refusal above, so an rmdir naming a pending path itself is denied access instead.
  if (record.call == SeamCall::DeleteDirectory) {
    for (const auto& p : pending_)
      if (Pending(p) && platform::PathsEqual(platform::ParentDirectory(p), record.path))
        return platform::kErrorDirNotEmpty;
  }
  // The holder opens its file as soon as it is there, and keeps it across
  // renames.
  if (!path_.empty()) {
    // Rules run before the call is made, so the identity noted is that of the file at path_ before
    // this call changes anything. A move away from path_ thus notes the file that is about to take
    // the new name.
    if (platform::PathsEqual(record.path, path_)) NoteHeldFile(record.path);
    if (platform::PathsEqual(record.second, path_)) NoteHeldFile(record.second);
  }
  if (record.call != SeamCall::Delete) return 0;
  // With an empty path_, each file about to be deleted is noted just before its deletion.
  if (path_.empty()) NoteHeldFile(record.path);
  FileIdentity id;
  // When nothing is at the name, the delete is let through to fail on its own.
  if (!IdentityOf(record.path, id)) return 0;
  for (auto h = held_.begin(); h != held_.end(); ++h) {
    if (!(*h == id)) continue;
    // Only the name is recorded, and the rule still returns 0. The real delete then happens, so
    // Pending later finds nothing at the name and reports it as pending.
    pending_.push_back(record.path);
    // Its last name gone, the file has no other to be found by; the system
    // may give its number to a new file, which this holder never opened.
    uint32_t names = 0, error = 0;
    // If CountNames fails, the identity stays held.
    if (platform::CountNames(record.path, names, error) && names == 1) held_.erase(h);
    break;
  }
  return 0;
}

uint32_t DeletePendingHolder::Query(const std::u16string& name) const {
  return Pending(name) ? platform::kErrorAccessDenied : 0;
}

// Names whose file has reappeared are left out, because Pending rechecks each entry.
std::vector<std::u16string> DeletePendingHolder::PendingNames() const {
  std::vector<std::u16string> names;
  for (const auto& p : pending_)
    if (Pending(p)) names.push_back(p);
  return names;
}

uint32_t NoHardLinksRefusal(const SeamRecord& record) {
  return record.call == SeamCall::Link ? platform::kErrorNotSupported : 0;
}

// "?" covers any value outside the listed enumerators.
const char* SeamCallName(SeamCall call) {
  switch (call) {
    case SeamCall::Create: return "create";
    case SeamCall::Write: return "write";
    case SeamCall::Flush: return "flush";
    case SeamCall::Delete: return "delete";
    case SeamCall::Move: return "move";
    case SeamCall::CopyPermissions: return "chmod";
    case SeamCall::FlushDirectory: return "flushdir";
    case SeamCall::MakeDirectory: return "mkdir";
    case SeamCall::DeleteDirectory: return "rmdir";
    case SeamCall::AppendBytes: return "append";
    case SeamCall::Link: return "link";
    case SeamCall::SetReadOnly: return "readonly";
    case SeamCall::OpenLock: return "lock";
    case SeamCall::OpenAppend: return "append-open";
  }
  return "?";
}

// For example, a move from a to b gives "move a b", a 5-byte write to f gives "write f 5", and
// setting p read-only gives "readonly p on".
std::string DescribeSeamRecord(const SeamRecord& record) {
  std::string out = std::string(SeamCallName(record.call)) + " " + Utf8(record.path);
  if (!record.second.empty()) out += " " + Utf8(record.second);
  if (record.call == SeamCall::SetReadOnly) out += record.read_only ? " on" : " off";
  if (record.call == SeamCall::Write || record.call == SeamCall::AppendBytes)
    out += " " + std::to_string(record.bytes);
  return out;
}

SeamRecorder::SeamRecorder() {
  if (g_recorder) throw std::logic_error("only one seam recorder at a time");
  // The saved table lives on the heap behind a void* member, and the destructor copies it back.
  // The check above runs first, so a second recorder throws before it touches anything.
  auto* saved = new platform::FileSystemCalls(platform::MutatingCalls());
  saved_ = saved;
  g_wrapped = *saved;
  g_recorder = this;
  platform::FileSystemCalls& table = platform::MutatingCalls();
  table.create_file = WrapCreate;
  table.write_file = WrapWrite;
  table.flush_file = WrapFlush;
  table.delete_file = WrapDelete;
  table.move_file = WrapMove;
  table.copy_permissions = WrapCopyPermissions;
  table.flush_directory = WrapFlushDirectory;
  table.make_directory = WrapMakeDirectory;
  table.delete_directory = WrapDeleteDirectory;
  table.append_bytes = WrapAppend;
  table.link_file = WrapLink;
  table.set_read_only = WrapSetReadOnly;
  table.open_lock_file = WrapOpenLock;
  table.open_to_append = WrapOpenAppend;
  table.refuse_query = WrapQuery;
}

// Restores every entry at once and clears g_recorder, after which a new recorder may be made.
SeamRecorder::~SeamRecorder() {
  auto* saved = static_cast<platform::FileSystemCalls*>(saved_);
  platform::MutatingCalls() = *saved;
  delete saved;
  g_recorder = nullptr;
}

// Calls are numbered from 1, so FailAt(1) fails the first call. FailAt, FailFrom and FailWhen
// share one predicate, so each replaces the others.
void SeamRecorder::FailAt(size_t n) {
  fail_when_ = [n](size_t index, const SeamRecord&) { return index == n; };
}

void SeamRecorder::FailFrom(size_t n) {
  fail_when_ = [n](size_t index, const SeamRecord&) { return index >= n; };
}

void SeamRecorder::FailWhen(std::function<bool(size_t, const SeamRecord&)> predicate) {
  fail_when_ = std::move(predicate);
}

// crash_at_ starts at 0, which never matches, because Before's count is at least 1.
void SeamRecorder::CrashAt(size_t n, int exit_code, std::function<void()> last_words) {
  crash_at_ = n;
  crash_code_ = exit_code;
  last_words_ = std::move(last_words);
}

void SeamRecorder::RefuseQueryWhen(std::function<uint32_t(const std::u16string&)> rule) {
  query_rules_.push_back(std::move(rule));
}

// Rules are tried in the order they were added, and the first nonzero code is returned.
uint32_t SeamRecorder::BeforeQuery(const std::u16string& path) const {
  for (const auto& rule : query_rules_)
    if (const uint32_t code = rule(path)) return code;
  return 0;
}

void SeamRecorder::BeforeEachCall(std::function<void(size_t, const SeamRecord&)> hook) { hook_ = std::move(hook); }

void SeamRecorder::RefuseWhen(std::function<uint32_t(const SeamRecord&)> rule) { rules_.push_back(std::move(rule)); }

// The steps run in a fixed order: record, hook, crash, failure predicate, then refusal rules. A
// call that crashes or fails is still recorded and counted.
uint32_t SeamRecorder::Before(SeamRecord record) {
  if (!keep_data_) record.data.clear();
  records_.push_back(std::move(record));
  const size_t n = records_.size();
  const SeamRecord& r = records_.back();
  // The hook runs before any crash or failure, so it also observes the call that is about to end
  // the process.
  if (hook_) hook_(n, r);
  if (n == crash_at_) {
    if (last_words_) last_words_();
    TerminateProcessNow(crash_code_);
  }
  // A failure chosen by the predicate wins over every refusal rule.
  if (fail_when_ && fail_when_(n, r)) {
    if (quarantine_ && r.call == SeamCall::Move) {
      // Past every rule: the antivirus removes the file, the updater does not.
      uint32_t ignored = 0;
      // The delete goes through the saved table, so it is neither recorded nor refused, and its
      // error is ignored.
      g_wrapped.delete_file(r.path, ignored);
    }
    // A fail_code_ of 0 stands for kErrorGeneric.
    return fail_code_ ? fail_code_ : platform::kErrorGeneric;
  }
  for (const auto& rule : rules_)
    if (const uint32_t code = rule(r)) return code;
  return 0;
}

// TerminateProcess on the current process does not return, so on Windows the process ends there.
// On other systems std::_Exit ends it without running atexit handlers or flushing streams.
void TerminateProcessNow(int code) {
#ifdef _WIN32
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
#endif
  std::_Exit(code);
}

}  // namespace test
