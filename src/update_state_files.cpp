#include "update_state_files.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "text_and_paths.h"
#include "update_files.h"
#include "update_policy.h"

namespace {

constexpr size_t kMaxItems = 64;

// Line buffers of the readers, as fgets sees them (one byte is the terminator).
constexpr size_t kHeaderLineBuffer = 256;
constexpr size_t kItemLineBuffer = 512;
constexpr size_t kSequenceLineBuffer = 96;
constexpr size_t kStateWordWidth = 15;
constexpr size_t kReleaseIdWidth = 64;
constexpr size_t kItemPathWidth = 240;

const char16_t kJournalInvalid[] = u"Update transaction state is invalid.";
const char16_t kFileListInvalid[] = u"Update transaction file list is invalid.";
const char16_t kPersistFailed[] = u"Cannot persist update transaction state.";

// The readers are a small hand-written fgets and sscanf rather than the C
// library's. The files are opened through the platform layer with read
// sharing, which gives no FILE*; and msvcrt and glibc differ where these
// formats meet their edges (a %llu that overflows or carries a sign), while
// both targets must accept exactly the same files. Their behaviour is the C
// library's on every well-formed line, and the state-file fuzzer compares
// them with fgets and sscanf on every input it makes.
// fgets/fgetc over a file opened with read sharing. A long line comes out in
// pieces, as fgets gives it.
class LineReader {
 public:
  explicit LineReader(platform::File& file) : file_(file) {}

  // At most capacity - 1 bytes, up to and including the first LF. False at
  // end of file when nothing was read, and on a read error (see failed()).
  bool Gets(size_t capacity, std::string& line) {
    line.clear();
    while (line.size() + 1 < capacity) {
      char c;
      if (!Getc(c)) break;
      line.push_back(c);
      if (c == '\n') break;
    }
    return !line.empty() && !failed_;
  }

  bool Getc(char& c) {
    if (pos_ == end_ && !Fill()) return false;
    c = buffer_[pos_++];
    return true;
  }

  bool failed() const { return failed_; }

 private:
  bool Fill() {
    if (failed_) return false;
    size_t got = 0;
    uint32_t error = 0;
    if (!platform::ReadFromFile(file_, buffer_, sizeof buffer_, got, error)) {
      failed_ = true;
      return false;
    }
    pos_ = 0;
    end_ = got;
    return got > 0;
  }

  platform::File& file_;
  char buffer_[4096];
  size_t pos_ = 0;
  size_t end_ = 0;
  bool failed_ = false;
};

// The scanners below follow sscanf over a line as a C string (it ends at its
// first zero byte): a white-space directive skips any run of white space,
// numbers may carry leading white space, and %N[...] takes 1 to N bytes. They
// are stricter than sscanf in one respect: a number that is negative or does
// not fit is not read, where sscanf would wrap it silently.
bool IsScanSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

void SkipSpace(const char*& p) {
  while (*p && IsScanSpace(*p)) ++p;
}

bool ScanUnsigned(const char*& p, uint64_t& value) {
  const char* q = p;
  SkipSpace(q);
  if (*q == '+') ++q;
  if (*q < '0' || *q > '9') return false;
  uint64_t v = 0;
  for (; *q >= '0' && *q <= '9'; ++q) {
    const uint64_t digit = static_cast<uint64_t>(*q - '0');
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  value = v;
  p = q;
  return true;
}

bool ScanFlag(const char*& p, int& value) {
  const char* q = p;
  SkipSpace(q);
  bool negative = false;
  if (*q == '+' || *q == '-') negative = *q++ == '-';
  if (*q < '0' || *q > '9') return false;
  long long v = 0;
  for (; *q >= '0' && *q <= '9'; ++q) {
    v = v * 10 + (*q - '0');
    if (v > 0x7FFFFFFF) return false;
  }
  value = static_cast<int>(negative ? -v : v);
  p = q;
  return true;
}

// %N[^excluded]
bool ScanExcept(const char*& p, size_t width, const char* excluded, std::string& out) {
  out.clear();
  while (*p && out.size() < width && std::strchr(excluded, *p) == nullptr) out.push_back(*p++);
  return !out.empty();
}

// The line as sscanf sees it.
const char* AsCString(const std::string& line) { return line.c_str(); }

bool ParseHeaderLine(const std::string& line, std::string& word, uint64_t& sequence, std::string& id) {
  // "VARN1\t%15[^\t]\t%llu\t%64[^\r\n]"
  const char* p = AsCString(line);
  if (std::strncmp(p, "VARN1", 5) != 0) return false;
  p += 5;
  SkipSpace(p);
  if (!ScanExcept(p, kStateWordWidth, "\t", word)) return false;
  SkipSpace(p);
  if (!ScanUnsigned(p, sequence)) return false;
  SkipSpace(p);
  return ScanExcept(p, kReleaseIdWidth, "\r\n", id);
}

bool ParseItemLine(const std::string& line, int& flag, std::string& path) {
  // "%d\t%240[^\r\n]"
  const char* p = AsCString(line);
  if (!ScanFlag(p, flag)) return false;
  SkipSpace(p);
  return ScanExcept(p, kItemPathWidth, "\r\n", path);
}

// "%llu %c" assigning exactly one field: a number and nothing but white space.
bool ParseSequenceLine(const std::string& line, uint64_t& sequence) {
  const char* p = AsCString(line);
  if (!ScanUnsigned(p, sequence)) return false;
  SkipSpace(p);
  return *p == '\0';
}

}  // namespace

bool ReadInstalledSequence(const UpdatePaths& paths, uint64_t& installed, std::u16string& error) {
  installed = 0;
  const std::u16string& path = paths.sequence_file();
  UpdatePathState state = UpdatePathState::Missing;
  if (!QueryUpdatePathState(path, state, error)) return false;
  if (state == UpdatePathState::Missing) return true;
  if (state != UpdatePathState::RegularFile) {
    error = u"Installed update sequence state is invalid.";
    return false;
  }
  platform::File file;
  uint32_t last_error = 0;
  if (!platform::OpenForReadShared(path, false, file, last_error)) {
    error = u"Cannot read installed update sequence state.";
    return false;
  }
  LineReader reader(file);
  std::string line;
  uint64_t sequence = 0;
  char extra = 0;
  const bool well_formed = reader.Gets(kSequenceLineBuffer, line) && ParseSequenceLine(line, sequence) &&
                           sequence != 0 && !reader.Getc(extra) && !reader.failed();
  if (!well_formed) {
    error = u"Installed update sequence state is malformed.";
    return false;
  }
  installed = sequence;
  return true;
}


bool AtomicWriteText(const std::u16string& root, const std::u16string& path, const std::string& text,
                     std::u16string& error) {
  const std::u16string tmp = UpdatePaths::Tmp(path);
  NewFile file(root, tmp);
  if (!file.Create()) {
    error = WithSystemError(u"Cannot create update transaction state.", file.error(), root, tmp);
    return false;
  }
  // The old file is the updater's own: a read-only attribute on it (a game
  // folder copied from a disc) must not make Windows refuse the replace.
  uint32_t last_error = 0;
  bool present = false;
  std::u16string ignored;
  if (!file.WritePieces(text.data(), text.size()) || !file.Commit() ||
      !QueryRegularOrMissing(path, present, ignored) || (present && !MakeWritable(path)) ||
      !platform::MoveFileDurable(tmp, path, last_error)) {
    file.Discard();
    DeleteOwnedFile(root, tmp);
    error = WithSystemError(kPersistFailed, last_error ? last_error : file.error(), root, last_error ? path : tmp);
    return false;
  }
  return true;
}

bool WriteHighestSequence(const UpdatePaths& paths, uint64_t sequence, std::u16string& error) {
  const std::u16string& dir = paths.state_directory();
  DirectoryFailure failure;
  if (!EnsureDurableDirectory(dir, &failure)) {
    error = WithSystemError(u"Cannot create update state directory.", paths.root(), failure);
    return false;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%llu\r\n", static_cast<unsigned long long>(sequence));
  return AtomicWriteText(paths.root(), paths.sequence_file(), text, error);
}

bool WriteJournal(const UpdatePaths& paths, const JournalState& state, std::u16string& error) {
  const std::u16string& dir = paths.state_directory();
  DirectoryFailure failure;
  if (!EnsureDurableDirectory(dir, &failure)) {
    error = WithSystemError(u"Cannot create update transaction directory.", paths.root(), failure);
    return false;
  }
  char header[160];
  std::snprintf(header, sizeof header, "VARN1\t%s\t%llu\t%s\r\n", state.committed ? "COMMITTED" : "PENDING",
                static_cast<unsigned long long>(state.sequence), state.release_id.c_str());
  std::string text = header;
  for (const auto& item : state.items) {
    text += item.existed ? "1\t" : "0\t";
    text += WideToUtf8(item.path);
    text += "\r\n";
  }
  return AtomicWriteText(paths.root(), paths.journal(), text, error);
}

bool ReadJournal(const UpdatePaths& paths, JournalState& state, std::u16string& error) {
  const std::u16string& path = paths.journal();
  UpdatePathState path_state = UpdatePathState::Missing;
  if (!QueryUpdatePathState(path, path_state, error)) return false;
  if (path_state != UpdatePathState::RegularFile) {
    error = u"Update transaction state uses a forbidden file type.";
    return false;
  }
  platform::File file;
  uint32_t last_error = 0;
  if (!platform::OpenForReadShared(path, false, file, last_error)) {
    error = u"Cannot open update transaction state.";
    return false;
  }
  LineReader reader(file);

  std::string line, word, release_id;
  uint64_t sequence = 0;
  if (!reader.Gets(kHeaderLineBuffer, line) || !ParseHeaderLine(line, word, sequence, release_id) ||
      (word != "COMMITTED" && word != "PENDING") || sequence == 0 || !IsSafeReleaseId(release_id)) {
    error = kJournalInvalid;
    return false;
  }
  state.committed = word == "COMMITTED";
  state.sequence = sequence;
  state.release_id = release_id;
  state.items.clear();

  const std::u16string& directory = paths.state_directory();
  while (reader.Gets(kItemLineBuffer, line)) {
    int flag = -1;
    std::string item_path;
    if (!ParseItemLine(line, flag, item_path) || (flag != 0 && flag != 1)) {
      error = kFileListInvalid;
      return false;
    }
    const std::u16string wpath = Utf8ToWide(item_path);
    const bool envelope = paths.domain() == UpdateDomain::V2 && wpath == kEnvelopeItemPath;
    if (!envelope && !IsAllowedUpdatePath(paths.domain(), wpath)) {
      error = kFileListInvalid;
      return false;
    }
    for (const auto& earlier : state.items) {
      if (platform::AsciiEqualsIgnoreCase(earlier.path, wpath)) {
        error = kFileListInvalid;
        return false;
      }
    }
    UpdateFileEntry entry;
    entry.path = wpath;
    JournalItem item;
    static_cast<PendingUpdate&>(item) = paths.Item(release_id, entry);
    item.existed = flag == 1;
    std::u16string ignored;
    if (!ValidateUpdateTargetPath(paths.root(), item.target_path, true, ignored) ||
        !ValidateUpdateTargetPath(directory, item.staging_path, true, ignored) ||
        !ValidateUpdateTargetPath(directory, item.backup_path, true, ignored) || state.items.size() >= kMaxItems) {
      error = kFileListInvalid;
      return false;
    }
    state.items.push_back(item);
  }
  // A read error must not pass for the end of the list.
  if (reader.failed() || state.items.empty()) {
    error = kFileListInvalid;
    return false;
  }
  return true;
}

bool DeleteJournalFile(const UpdatePaths& paths, std::u16string& error) {
  // The proof's own message says why a journal that is not a plain file of
  // the state directory stays; only the deletion has a message of its own.
  if (!ValidateUpdateTargetPath(paths.state_directory(), paths.journal(), false, error)) return false;
  uint32_t system_error = 0;
  if (!DeleteOwnedFile(paths.state_directory(), paths.journal(), &system_error)) {
    error = WithSystemError(u"Cannot clear completed update transaction state.", system_error, paths.root(),
                            paths.journal());
    return false;
  }
  return true;
}

