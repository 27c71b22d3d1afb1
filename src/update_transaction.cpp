#include "update_transaction.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "update_hash.h"
#include "update_policy.h"
#include "update_staging.h"

namespace {

constexpr size_t kMaxItems = 64;

// Line buffers of the readers, as fgets sees them (one byte is the terminator).
constexpr size_t kHeaderLineBuffer = 256;
constexpr size_t kItemLineBuffer = 512;
constexpr size_t kSequenceLineBuffer = 96;
constexpr size_t kStateWordWidth = 15;
constexpr size_t kReleaseIdWidth = 64;
constexpr size_t kItemPathWidth = 240;

const char16_t kJournalName[] = u"transaction-state.txt";
const char16_t kSequenceName[] = u"highest-sequence.txt";
const char16_t kEnvelopeFileName[] = u"current.signed.json";
const char16_t kLauncherPath[] = u"ZodiDizorOri.exe";

const char16_t kForbiddenTransactionPath[] = u"Update transaction path uses a forbidden file type.";
const char16_t kJournalInvalid[] = u"Update transaction state is invalid.";
const char16_t kFileListInvalid[] = u"Update transaction file list is invalid.";
const char16_t kPersistFailed[] = u"Cannot persist update transaction state.";

// ---- Reading small state files -------------------------------------------------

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

// ---- Small helpers --------------------------------------------------------------------

// EnsureUpdateDirectory, and then each directory it had to create is made
// durable in its parent: a file moved into a new directory survives a power
// cut only when the directory itself does.
bool EnsureDurableDirectory(const std::u16string& path) {
  std::vector<std::u16string> created;
  for (std::u16string level = path;;) {
    uint32_t ignored = 0;
    if (platform::ReadAttributes(level, ignored) != platform::kInvalidAttributes) break;
    created.push_back(level);
    const size_t sep = level.find_last_of(u"\\/");
    if (sep == std::u16string::npos || sep < platform::kRootLength) break;
    level.resize(sep);
  }
  if (!EnsureUpdateDirectory(path)) return false;
  for (auto it = created.rbegin(); it != created.rend(); ++it) {
    const std::u16string parent = platform::ParentDirectory(*it);
    uint32_t ignored = 0;
    if (!parent.empty() && !platform::FlushDirectory(parent, ignored)) return false;
  }
  return true;
}

// The levels between the game root and the state directory must be plain
// directories (or not exist yet): a link there would carry the journal, the
// staging tree and the backups out of the game root, and every check made
// against the state directory as base would be made on the far side.
bool StateDirectoryStaysInRoot(const UpdateArguments& args, std::u16string& error) {
  std::u16string level = CombineUpdatePath(args.root, u"_update");
  for (int depth = 0;; ++depth) {
    UpdatePathState state = UpdatePathState::Missing;
    if (!QueryUpdatePathState(level, state, error)) return false;
    if (state == UpdatePathState::Forbidden) {
      error = u"Update target uses a forbidden file type.";
      return false;
    }
    if (state == UpdatePathState::RegularFile) {
      error = u"Update target parent is not a directory.";
      return false;
    }
    if (state == UpdatePathState::Missing || args.domain != UpdateDomain::V2 || depth == 1) return true;
    level = CombineUpdatePath(level, u"v2");
  }
}

bool MoveDurably(const std::u16string& from, const std::u16string& to) {
  uint32_t ignored = 0;
  return platform::MoveFileDurable(from, to, ignored);
}

bool DeleteFileAt(const std::u16string& path) {
  uint32_t ignored = 0;
  return platform::RemoveFile(path, ignored);
}

bool IsReadOnly(const std::u16string& path) {
  uint32_t ignored = 0;
  const uint32_t attributes = platform::ReadAttributes(path, ignored);
  return attributes != platform::kInvalidAttributes && (attributes & platform::kAttrReadOnly) != 0;
}

// Windows refuses to delete or replace a read-only file. The attribute is
// cleared only on a file that the transaction owns, just before it goes.
bool MakeWritable(const std::u16string& path) {
  uint32_t ignored = 0;
  return !IsReadOnly(path) || platform::SetReadOnly(path, false, ignored);
}

// Deletes a file the transaction owns (a backup, a staged or a withdrawn new
// file), read-only or not.
bool DeleteOwnedFile(const std::u16string& path) { return MakeWritable(path) && DeleteFileAt(path); }

// Whether two files hold the same bytes (two names of one file do).
bool SameContent(const std::u16string& a, const std::u16string& b) {
  platform::File fa, fb;
  uint32_t error = 0;
  uint64_t size_a = 0, size_b = 0;
  if (!platform::OpenForReadShared(a, true, fa, error) || !platform::OpenForReadShared(b, true, fb, error) ||
      !platform::FileSize(fa, size_a, error) || !platform::FileSize(fb, size_b, error) || size_a != size_b)
    return false;
  std::vector<char> ba(65536), bb(65536);
  for (uint64_t done = 0; done < size_a;) {
    size_t got_a = 0, got_b = 0;
    if (!platform::ReadFromFile(fa, ba.data(), ba.size(), got_a, error) || got_a == 0) return false;
    for (size_t filled = 0; filled < got_a; filled += got_b)
      if (!platform::ReadFromFile(fb, bb.data() + filled, got_a - filled, got_b, error) || got_b == 0) return false;
    if (std::memcmp(ba.data(), bb.data(), got_a) != 0) return false;
    done += got_a;
  }
  return true;
}

const PendingUpdate* FindItem(const std::vector<PendingUpdate>* items, const std::u16string& path) {
  if (!items) return nullptr;
  for (const auto& item : *items)
    if (platform::AsciiEqualsIgnoreCase(item.path, path)) return &item;
  return nullptr;
}

}  // namespace

// ---- Journal and sequence files ------------------------------------------------

bool ReadInstalledSequence(const UpdateArguments& args, uint64_t& installed, std::u16string& error) {
  installed = 0;
  const std::u16string path = CombineUpdatePath(GetUpdateStateDirectory(args), kSequenceName);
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

std::u16string JournalPath(const UpdateArguments& args) {
  return CombineUpdatePath(GetUpdateStateDirectory(args), kJournalName);
}

bool AtomicWriteText(const std::u16string& root, const std::u16string& path, const std::string& text,
                     std::u16string& error) {
  const std::u16string tmp = path + u".tmp";
  NewFile file(root, tmp);
  if (!file.Create()) {
    error = u"Cannot create update transaction state.";
    return false;
  }
  uint32_t last_error = 0;
  if (!file.WritePieces(text.data(), text.size()) || !file.Commit() ||
      !platform::MoveFileDurable(tmp, path, last_error)) {
    file.Discard();
    DeleteProvenFile(root, tmp);
    error = kPersistFailed;
    return false;
  }
  return true;
}

bool WriteHighestSequence(const UpdateArguments& args, uint64_t sequence, std::u16string& error) {
  const std::u16string dir = GetUpdateStateDirectory(args);
  if (!EnsureDurableDirectory(dir)) {
    error = u"Cannot create update state directory.";
    return false;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%llu\r\n", static_cast<unsigned long long>(sequence));
  return AtomicWriteText(args.root, CombineUpdatePath(dir, kSequenceName), text, error);
}

bool WriteJournal(const UpdateArguments& args, const JournalState& state, std::u16string& error) {
  const std::u16string dir = GetUpdateStateDirectory(args);
  if (!EnsureDurableDirectory(dir)) {
    error = u"Cannot create update transaction directory.";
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
  return AtomicWriteText(args.root, JournalPath(args), text, error);
}

bool ReadJournal(const UpdateArguments& args, JournalState& state, std::u16string& error) {
  const std::u16string path = JournalPath(args);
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

  const std::u16string directory = GetUpdateStateDirectory(args);
  const std::u16string rid = Utf8ToWide(release_id);
  const std::u16string staging_root = CombineUpdatePath(CombineUpdatePath(directory, u"staging"), rid);
  const std::u16string backup_root = CombineUpdatePath(CombineUpdatePath(directory, u"backup"), rid);
  while (reader.Gets(kItemLineBuffer, line)) {
    int flag = -1;
    std::string item_path;
    if (!ParseItemLine(line, flag, item_path) || (flag != 0 && flag != 1)) {
      error = kFileListInvalid;
      return false;
    }
    const std::u16string wpath = Utf8ToWide(item_path);
    const bool envelope = args.domain == UpdateDomain::V2 && wpath == kEnvelopeItemPath;
    if (!envelope && !IsAllowedUpdatePath(args.domain, wpath)) {
      error = kFileListInvalid;
      return false;
    }
    for (const auto& earlier : state.items) {
      if (platform::AsciiEqualsIgnoreCase(earlier.path, wpath)) {
        error = kFileListInvalid;
        return false;
      }
    }
    JournalItem item;
    item.path = wpath;
    item.size = 0;
    item.sha256.clear();
    item.url.clear();
    item.restart = true;
    item.target_path = ResolveUpdateTarget(args, wpath);
    const std::u16string rel = envelope ? std::u16string(kEnvelopeFileName) : wpath;
    item.staging_path = CombineUpdatePath(staging_root, rel);
    item.backup_path = CombineUpdatePath(backup_root, rel);
    item.existed = flag == 1;
    std::u16string ignored;
    if (!ValidateUpdateTargetPath(args.root, item.target_path, true, ignored) ||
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

bool DeleteJournalFile(const UpdateArguments& args, std::u16string& error) {
  const std::u16string path = JournalPath(args);
  if (!ValidateUpdateTargetPath(GetUpdateStateDirectory(args), path, false, error)) return false;
  bool exists = false;
  std::u16string ignored;
  if (!QueryRegularOrMissing(path, exists, ignored) || !exists || !DeleteFileAt(path)) {
    error = u"Cannot clear completed update transaction state.";
    return false;
  }
  return true;
}

// ---- Work items and locks -----------------------------------------------------------

std::u16string ResolveUpdateTarget(const UpdateArguments& args, const std::u16string& path) {
  if (args.domain == UpdateDomain::V2 && path == kEnvelopeItemPath) return GetInstalledV2EnvelopePath(args.root);
  if (platform::AsciiEqualsIgnoreCase(path, kLauncherPath) && !args.launcher.empty()) return args.launcher;
  return CombineUpdatePath(args.root, path);
}

bool QueryRegularOrMissing(const std::u16string& path, bool& exists, std::u16string& error) {
  UpdatePathState state = UpdatePathState::Missing;
  if (!QueryUpdatePathState(path, state, error)) return false;
  if (state == UpdatePathState::Missing) {
    exists = false;
    return true;
  }
  if (state == UpdatePathState::RegularFile) {
    exists = true;
    return true;
  }
  error = kForbiddenTransactionPath;
  return false;
}

bool FileMatchesEntry(const std::u16string& path, const UpdateFileEntry& entry, const char16_t* message,
                      std::u16string& error) {
  std::string digest;
  uint64_t size = 0;
  std::u16string ignored;
  if (ComputeFileSha256(path, digest, size, ignored) && size == entry.size && digest == entry.sha256) return true;
  error = message;
  return false;
}

bool LockRegularFile(const std::u16string& path, const char16_t* message, LockList& locks, std::u16string& error) {
  platform::File file;
  uint32_t last_error = 0;
  if (!platform::OpenForReadShared(path, false, file, last_error)) {
    error = message;
    return false;
  }
  locks.push_back(std::move(file));
  return true;
}

void CloseHandles(LockList& locks) {
  for (auto& file : locks) file.Close();
  locks.clear();
}

bool LockAndValidateManifestTargets(const UpdateArguments& args, const UpdateManifest& manifest,
                                    const std::vector<PendingUpdate>* items, LockList& locks, std::u16string& error) {
  const std::u16string state = GetUpdateStateDirectory(args);
  for (const auto& entry : manifest.files) {
    const PendingUpdate* item = FindItem(items, entry.path);
    bool ok;
    if (item) {
      ok = ValidateUpdateTargetPath(state, item->staging_path, false, error) &&
           FileMatchesEntry(item->staging_path, entry, u"Complete staged update set failed validation.", error);
    } else {
      // Locked before it is hashed, so the content vouched for is the content
      // that stays: nobody can write the file between the hash and the lock.
      const std::u16string target = ResolveUpdateTarget(args, entry.path);
      ok = ValidateUpdateTargetPath(args.root, target, false, error) &&
           LockRegularFile(target, u"Cannot lock the complete installed update set.", locks, error) &&
           ValidateUpdateTargetPath(args.root, target, false, error) &&
           FileMatchesEntry(target, entry, u"Complete installed update set failed validation.", error);
    }
    if (!ok) {
      CloseHandles(locks);
      return false;
    }
  }
  return true;
}

bool ValidateV2EnvelopeState(const UpdateArguments& args, const PendingUpdate& envelope,
                             const std::vector<PendingUpdate>* items, bool lock, LockList& locks,
                             std::u16string& error) {
  const PendingUpdate* staged = FindItem(items, kEnvelopeItemPath);
  const std::u16string base = staged ? GetUpdateStateDirectory(args) : args.root;
  const std::u16string file = staged ? staged->staging_path : envelope.target_path;
  if (!ValidateUpdateTargetPath(base, file, false, error)) return false;
  if (!staged && lock && !LockRegularFile(file, u"Cannot lock the installed V2 manifest envelope.", locks, error))
    return false;
  if (!ValidateUpdateTargetPath(base, file, false, error)) return false;
  return FileMatchesEntry(file, envelope,
                          staged ? u"Staged V2 manifest envelope failed validation."
                                 : u"Installed V2 manifest envelope failed validation.",
                          error);
}

// ---- Apply --------------------------------------------------------------------------

namespace {

// One apply, from its plan to its settled end. The lock lists close
// themselves; they are closed by hand only where the order matters: before a
// rollback, so that the held files can be moved back.
struct Transaction {
  Transaction(const UpdateArguments& a, const UpdateManifest& m)
      : args(a), manifest(m), state(GetUpdateStateDirectory(a)) {}
  const UpdateArguments& args;
  const UpdateManifest& manifest;
  const std::u16string state;
  std::vector<PendingUpdate> items;  // commit order
  PendingUpdate envelope;            // V2: the verified envelope as an item
  bool has_envelope = false;
  JournalState journal;
  LockList first_locks, second_locks;
};

bool FileMatches(const std::u16string& path, const UpdateFileEntry& entry) {
  std::u16string ignored;
  return FileMatchesEntry(path, entry, u"", ignored);
}

// Metadata, the installed sequence, and one staged item per file that differs
// from the installed one; V2 adds its envelope; the launcher moves last.
bool PlanAndStage(Transaction& t, const std::vector<uint8_t>* envelope_bytes, std::u16string& error) {
  const UpdateArguments& args = t.args;
  const UpdateManifest& manifest = t.manifest;
  if (manifest.domain != args.domain || !IsSafeReleaseId(manifest.release_id) || manifest.sequence == 0 ||
      manifest.files.empty() || manifest.files.size() > kMaxItems) {
    error = u"Update transaction metadata is invalid.";
    return false;
  }
  if (args.domain == UpdateDomain::V2 && !IsCompleteV2Manifest(manifest, error)) return false;

  // A journal written now would overwrite the only record of an unfinished
  // transaction; the caller recovers first.
  if (!StateDirectoryStaysInRoot(args, error)) return false;
  UpdatePathState journal_state = UpdatePathState::Missing;
  if (!QueryUpdatePathState(JournalPath(args), journal_state, error)) return false;
  if (journal_state != UpdatePathState::Missing) {
    error = u"Update transaction state remains after recovery.";
    return false;
  }

  uint64_t installed = 0;
  if (!ReadInstalledSequence(args, installed, error)) return false;
  if (manifest.sequence < installed) {
    error = u"Signed manifest sequence is older than the installed sequence.";
    return false;
  }

  const std::u16string rel = Utf8ToWide(manifest.release_id);
  const std::u16string staging_root = CombineUpdatePath(CombineUpdatePath(t.state, u"staging"), rel);
  const std::u16string backup_root = CombineUpdatePath(CombineUpdatePath(t.state, u"backup"), rel);

  for (const auto& entry : manifest.files) {
    if (!IsAllowedUpdatePath(args.domain, entry.path) || entry.size < 1 || entry.size > kMaxUpdateFileBytes ||
        !IsLowerHexSha256(entry.sha256)) {
      error = u"Update transaction file metadata is invalid.";
      return false;
    }
    const std::u16string target = ResolveUpdateTarget(args, entry.path);
    bool exists = false;
    if (!ValidateUpdateTargetPath(args.root, target, true, error) || !QueryRegularOrMissing(target, exists, error))
      return false;
    if (exists && FileMatches(target, entry)) continue;
    PendingUpdate item;
    static_cast<UpdateFileEntry&>(item) = entry;
    item.target_path = target;
    item.staging_path = CombineUpdatePath(staging_root, entry.path);
    item.backup_path = CombineUpdatePath(backup_root, entry.path);
    if (!StageRemoteUpdate(args, item, error)) {
      if (error.empty()) error = u"Downloaded update file failed SHA-256 validation.";
      return false;
    }
    t.items.push_back(item);
  }

  if (args.domain == UpdateDomain::V2) {
    if (!envelope_bytes || envelope_bytes->empty() || envelope_bytes->size() > kMaxEnvelopeBytes) {
      error = u"Verified V2 manifest envelope is unavailable.";
      return false;
    }
    PendingUpdate& envelope = t.envelope;
    envelope.path = kEnvelopeItemPath;
    envelope.size = envelope_bytes->size();
    if (!ComputeBufferSha256(envelope_bytes->data(), static_cast<uint32_t>(envelope_bytes->size()), envelope.sha256,
                             error))
      return false;
    envelope.url.clear();
    envelope.restart = true;
    envelope.target_path = GetInstalledV2EnvelopePath(args.root);
    envelope.staging_path = CombineUpdatePath(staging_root, kEnvelopeFileName);
    envelope.backup_path = CombineUpdatePath(backup_root, kEnvelopeFileName);
    bool exists = false;
    if (!ValidateUpdateTargetPath(args.root, envelope.target_path, true, error) ||
        !QueryRegularOrMissing(envelope.target_path, exists, error))
      return false;
    if (exists && FileMatches(envelope.target_path, envelope)) {
      if (!ValidateV2EnvelopeState(args, envelope, nullptr, true, t.first_locks, error)) return false;
    } else {
      if (!StageMemoryUpdate(args, envelope, *envelope_bytes, error)) return false;
      t.items.push_back(envelope);
    }
    t.has_envelope = true;
  }

  // The launcher moves last, so that a rollback restores it first.
  for (size_t i = 0; i < t.items.size(); ++i) {
    if (platform::AsciiEqualsIgnoreCase(t.items[i].path, kLauncherPath)) {
      PendingUpdate launcher = t.items[i];
      t.items.erase(t.items.begin() + static_cast<std::ptrdiff_t>(i));
      t.items.push_back(launcher);
      break;
    }
  }
  return true;
}

// The complete future file set, with every unchanged file held from here to
// the commit point.
bool ValidateFutureSet(Transaction& t, std::u16string& error) {
  return LockAndValidateManifestTargets(t.args, t.manifest, &t.items, t.first_locks, error) &&
         (!t.has_envelope || ValidateV2EnvelopeState(t.args, t.envelope, &t.items, false, t.first_locks, error));
}

// What must hold before the journal names the items: no leftover at a backup
// path, every staged file on disk, the state directory itself on disk.
bool PrepareForJournal(Transaction& t, std::u16string& error) {
  JournalState& journal = t.journal;
  journal.committed = false;
  journal.sequence = t.manifest.sequence;
  journal.release_id = t.manifest.release_id;
  for (const auto& item : t.items) {
    JournalItem journal_item;
    static_cast<PendingUpdate&>(journal_item) = item;
    if (!QueryRegularOrMissing(item.target_path, journal_item.existed, error)) return false;
    journal.items.push_back(journal_item);
  }
  // With no journal on disk, a file at a backup path is a leftover of an
  // earlier run (for instance one whose deletion a power cut undid). Rollback
  // takes whatever lies there for this transaction's backup and moves it over
  // the installed file, so none may remain once the journal names the path.
  for (const auto& item : journal.items) {
    for (const std::u16string& stale : {item.backup_path, item.backup_path + u".tmp"}) {
      bool present = false;
      uint32_t remove_error = 0;
      if (!ValidateUpdateTargetPath(t.state, stale, true, error) || !QueryRegularOrMissing(stale, present, error))
        return false;
      if (present &&
          (!DeleteOwnedFile(stale) || !platform::FlushDirectory(platform::ParentDirectory(stale), remove_error))) {
        error = u"Cannot remove a completed update backup.";
        return false;
      }
    }
  }
  // A staged file may be one that an earlier, killed run wrote completely but
  // never flushed; once the old file has gone to its backup, nothing else
  // would keep a power cut from leaving the new one empty.
  for (const auto& item : journal.items) {
    platform::File staged;
    uint32_t flush_error = 0;
    if (!platform::OpenForFlush(item.staging_path, staged, flush_error) ||
        !platform::FlushFile(staged, flush_error)) {
      error = u"Complete staged update set failed validation.";
      return false;
    }
  }
  // The journal counts only when the state directory itself is on disk.
  uint32_t flush_error = 0;
  if (!platform::FlushDirectory(t.args.root, flush_error) ||
      (t.args.domain == UpdateDomain::V2 &&
       !platform::FlushDirectory(CombineUpdatePath(t.args.root, u"_update"), flush_error))) {
    error = u"Cannot create update transaction directory.";
    return false;
  }
  return true;
}

bool WritePendingJournal(Transaction& t, std::u16string& error) {
  if (WriteJournal(t.args, t.journal, error)) return true;
  // A write that failed after its final rename leaves a journal of a
  // transaction that moved nothing; it goes, so a failed run leaves none.
  bool left = false;
  std::u16string ignored;
  if (QueryRegularOrMissing(JournalPath(t.args), left, ignored) && left) DeleteJournalFile(t.args, ignored);
  return false;
}

// A flushed copy of the installed file as its backup, for a read-only file
// (a link would share the attribute, which must be cleared before the
// replace) and for a volume without hard links. It is written under a
// temporary name and moved into place whole, so that a crash never leaves a
// half-written backup for a rollback to restore.
bool CopyBackup(const Transaction& t, const JournalItem& item) {
  const std::u16string tmp = item.backup_path + u".tmp";
  platform::File source;
  uint32_t error = 0;
  if (!platform::OpenForReadShared(item.target_path, true, source, error)) return false;
  NewFile copy(t.args.root, tmp);
  if (!copy.Create()) return false;
  std::vector<uint8_t> buffer(65536);
  for (;;) {
    size_t got = 0;
    if (!platform::ReadFromFile(source, buffer.data(), buffer.size(), got, error)) return false;
    if (got == 0) break;
    if (!copy.WritePieces(buffer.data(), got)) return false;
  }
  if (!copy.Commit()) return false;
  if (platform::CopyPermissions(item.target_path, tmp, error) && platform::MoveFileDurable(tmp, item.backup_path, error))
    return true;
  DeleteOwnedFile(tmp);
  return false;
}

// The backup of an installed file, made without taking its name away: a hard
// link to it, durable in its directory before the target is replaced; where
// the volume has no hard links, a copy.
bool LinkBackup(const Transaction& t, const JournalItem& item) {
  uint32_t error = 0;
  if (platform::LinkFile(item.target_path, item.backup_path, error))
    return platform::FlushDirectory(platform::ParentDirectory(item.backup_path), error);
  return CopyBackup(t, item);
}

// One item. The installed file keeps its name until the staged file replaces
// it in one move, so that no crash can leave the launcher (or any file)
// missing: first the backup, then the replace.
bool CommitItem(Transaction& t, const JournalItem& item, std::u16string& error) {
  const std::u16string target_dir = platform::ParentDirectory(item.target_path);
  const std::u16string backup_dir = platform::ParentDirectory(item.backup_path);
  if (target_dir.empty() || backup_dir.empty() || !EnsureDurableDirectory(target_dir) ||
      !EnsureDurableDirectory(backup_dir)) {
    error = u"Cannot create update target or backup directory.";
    return false;
  }

  std::u16string ignored;
  bool target_exists = false, staged_exists = false, backup_exists = true;
  if (!ValidateUpdateTargetPath(t.args.root, item.target_path, !item.existed, ignored) ||
      !ValidateUpdateTargetPath(t.state, item.staging_path, false, ignored) ||
      !ValidateUpdateTargetPath(t.state, item.backup_path, true, ignored) ||
      !QueryRegularOrMissing(item.target_path, target_exists, ignored) || target_exists != item.existed ||
      !QueryRegularOrMissing(item.staging_path, staged_exists, ignored) || !staged_exists ||
      !QueryRegularOrMissing(item.backup_path, backup_exists, ignored) || backup_exists) {
    error = u"Update transaction paths changed before commit.";
    return false;
  }

  // A staged file that took a read-only attribute and stays behind is made
  // writable again, so that a later run can still replace or delete it.
  auto fail = [&](const char16_t* message) {
    error = message;
    if (item.existed) MakeWritable(item.staging_path);
    return false;
  };
  uint32_t last_error = 0;
  if (item.existed) {
    // The new file takes the replaced file's permission bits (POSIX: a
    // replaced launcher stays executable) and read-only attribute.
    if (!platform::CopyPermissions(item.target_path, item.staging_path, last_error))
      return fail(u"Cannot commit staged update file.");
    const bool read_only = IsReadOnly(item.target_path);
    if (read_only) {
      if (!CopyBackup(t, item)) return fail(u"Cannot move current file to update backup.");
      if (!MakeWritable(item.target_path)) return fail(u"Cannot commit staged update file.");
    }
    // A file that cannot be replaced now (Windows: a program still running,
    // such as a launcher that outlived the wait) fails the item before a link
    // to it exists: the rollback could not remove one.
    if (!platform::FileIsReplaceable(item.target_path, last_error)) return fail(u"Cannot commit staged update file.");
    if (!read_only && !LinkBackup(t, item)) return fail(u"Cannot move current file to update backup.");
  }

  staged_exists = false;
  if (!ValidateUpdateTargetPath(t.state, item.staging_path, false, ignored) ||
      !QueryRegularOrMissing(item.staging_path, staged_exists, ignored) || !staged_exists ||
      !MoveDurably(item.staging_path, item.target_path))
    return fail(u"Cannot commit staged update file.");
  return true;
}

// The complete installed set, every file held until the commit point.
bool ValidateInstalledSet(Transaction& t, std::u16string& error) {
  return LockAndValidateManifestTargets(t.args, t.manifest, nullptr, t.second_locks, error) &&
         (!t.has_envelope || ValidateV2EnvelopeState(t.args, t.envelope, nullptr, true, t.second_locks, error));
}

// Undoes the moves after a failure between the PENDING journal and the commit
// point. The held files are let go first, so that they can be moved back.
bool RollBack(Transaction& t, std::u16string& error) {
  CloseHandles(t.first_locks);
  CloseHandles(t.second_locks);
  RollbackFromJournal(t.args, t.journal, error);
  return false;
}

// The COMMITTED journal. When its write fails, it may still have put the
// COMMITTED journal in place; rolling back under it would let a crash in the
// rollback be "finished" by recovery with half the files restored. So the
// journal says PENDING again first, or, when that fails too, the complete new
// set stays and recovery settles whichever journal is on disk.
bool WriteCommitPoint(Transaction& t, std::u16string& error) {
  t.journal.committed = true;
  if (WriteJournal(t.args, t.journal, error)) return true;
  CloseHandles(t.first_locks);
  CloseHandles(t.second_locks);
  t.journal.committed = false;
  std::u16string pending_error;
  if (!WriteJournal(t.args, t.journal, pending_error)) {
    error += u" Rollback failed: ";
    error += pending_error;
    return false;
  }
  return RollBack(t, error);
}

// Sequence, backups, journal. No rollback from here on: a failure leaves the
// COMMITTED journal for the next recovery to finish.
bool Settle(Transaction& t, std::u16string& error) {
  if (!WriteHighestSequence(t.args, t.manifest.sequence, error)) return false;
  if (!CleanupCommittedBackups(t.args, t.journal, error)) return false;
  std::u16string ignored;
  if (!DeleteJournalFile(t.args, ignored)) {
    error = u"Cannot clear committed update transaction state.";
    return false;
  }
  return true;
}

}  // namespace

bool ApplyVerifiedUpdate(const UpdateArguments& args, const UpdateManifest& manifest,
                         const std::vector<uint8_t>& envelope, std::u16string& error) {
  Transaction t(args, manifest);
  if (!PlanAndStage(t, &envelope, error) || !ValidateFutureSet(t, error)) return false;
  // Nothing to change: only the sequence is recorded, no journal is written.
  if (t.items.empty()) return WriteHighestSequence(args, manifest.sequence, error);
  if (!PrepareForJournal(t, error) || !WritePendingJournal(t, error)) return false;
  for (const auto& item : t.journal.items)
    if (!CommitItem(t, item, error)) return RollBack(t, error);
  if (!ValidateInstalledSet(t, error)) return RollBack(t, error);
  if (!WriteCommitPoint(t, error)) return false;
  // Committed: the installed files may change hands again.
  CloseHandles(t.first_locks);
  CloseHandles(t.second_locks);
  return Settle(t, error);
}

// ---- Rollback and recovery --------------------------------------------------------

namespace {

// Deletes a file the transaction left at `path` below `state` (nothing there
// is fine), durably: a journal deleted next must not outlive it.
bool RemoveLeftover(const std::u16string& state, const std::u16string& path) {
  std::u16string ignored;
  bool present = false;
  if (!ValidateUpdateTargetPath(state, path, true, ignored) || !QueryRegularOrMissing(path, present, ignored))
    return false;
  uint32_t error = 0;
  return !present ||
         (DeleteOwnedFile(path) && platform::FlushDirectory(platform::ParentDirectory(path), error));
}

// Puts the old file back from its backup. A target that still holds the
// backup's bytes was never replaced (the backup is a second name of it, or
// a copy): it takes the backup's permissions back and the backup goes. POSIX
// would not even rename one name of a file over another, and Windows cannot
// replace a program that still runs. Otherwise the backup is moved over the
// target.
bool RestoreBackup(const std::u16string& state, const JournalItem& item, bool target_present) {
  uint32_t error = 0;
  if (target_present && SameContent(item.target_path, item.backup_path))
    return platform::CopyPermissions(item.backup_path, item.target_path, error) &&
           RemoveLeftover(state, item.backup_path);
  return (!target_present || MakeWritable(item.target_path)) && MoveDurably(item.backup_path, item.target_path);
}

}  // namespace

bool RollbackPendingState(const UpdateArguments& args, const JournalState& journal, std::u16string& error) {
  const std::u16string state = GetUpdateStateDirectory(args);
  for (auto it = journal.items.rbegin(); it != journal.items.rend(); ++it) {
    const JournalItem& item = *it;
    bool target = false, staged = false, backup = false;
    if (!ValidateUpdateTargetPath(args.root, item.target_path, true, error) ||
        !ValidateUpdateTargetPath(state, item.staging_path, true, error) ||
        !ValidateUpdateTargetPath(state, item.backup_path, true, error) ||
        !QueryRegularOrMissing(item.target_path, target, error) ||
        !QueryRegularOrMissing(item.staging_path, staged, error) ||
        !QueryRegularOrMissing(item.backup_path, backup, error))
      return false;

    std::u16string ignored;
    if (item.existed) {
      // A backup copy that a crash cut short was never the backup.
      if (!RemoveLeftover(state, item.backup_path + u".tmp")) {
        error = u"Cannot restore an interrupted update backup.";
        return false;
      }
      if (backup) {
        bool present = false;
        if (!ValidateUpdateTargetPath(state, item.backup_path, false, ignored) ||
            !QueryRegularOrMissing(item.backup_path, present, ignored) || !present ||
            !QueryRegularOrMissing(item.target_path, target, ignored) || !RestoreBackup(state, item, target)) {
          error = u"Cannot restore an interrupted update backup.";
          return false;
        }
      } else if (!target) {
        error = u"Interrupted update lost both its target and backup.";
        return false;
      }
      continue;
    }

    if (!target) continue;
    if (staged) {
      error = u"Interrupted new update file state is ambiguous.";
      return false;
    }
    // The new file leaves through the staging tree, where it is deleted.
    const std::u16string staging_dir = platform::ParentDirectory(item.staging_path);
    bool present = false;
    if (staging_dir.empty() || !EnsureUpdateDirectory(staging_dir) ||
        !ValidateUpdateTargetPath(args.root, item.target_path, false, ignored) ||
        !QueryRegularOrMissing(item.target_path, present, ignored) || !present ||
        !MoveDurably(item.target_path, item.staging_path)) {
      error = u"Cannot remove an interrupted new update file.";
      return false;
    }
    present = false;
    if (!ValidateUpdateTargetPath(state, item.staging_path, false, ignored) ||
        !QueryRegularOrMissing(item.staging_path, present, ignored) || !present ||
        !DeleteOwnedFile(item.staging_path)) {
      error = u"Cannot clear an interrupted new update file.";
      return false;
    }
  }
  return true;
}

void RollbackFromJournal(const UpdateArguments& args, const JournalState& journal, std::u16string& error) {
  std::u16string message;
  if (RollbackPendingState(args, journal, message) && DeleteJournalFile(args, message)) return;
  if (message.empty()) message = u"Cannot clear rolled back update transaction state.";
  if (!error.empty()) error += u' ';
  error += u"Rollback failed: ";
  error += message;
}

bool CleanupCommittedBackups(const UpdateArguments& args, const JournalState& journal, std::u16string& error) {
  const std::u16string state = GetUpdateStateDirectory(args);
  for (const auto& item : journal.items) {
    if (!item.existed) continue;
    if (!ValidateUpdateTargetPath(state, item.backup_path, true, error)) return false;
    UpdatePathState backup = UpdatePathState::Missing;
    if (!QueryUpdatePathState(item.backup_path, backup, error)) return false;
    if (backup == UpdatePathState::Missing) continue;
    if (backup != UpdatePathState::RegularFile) {
      error = kForbiddenTransactionPath;
      return false;
    }
    bool present = false;
    std::u16string ignored;
    if (!ValidateUpdateTargetPath(state, item.backup_path, false, ignored) ||
        !QueryRegularOrMissing(item.backup_path, present, ignored) || !present ||
        !DeleteOwnedFile(item.backup_path)) {
      error = u"Cannot remove a completed update backup.";
      return false;
    }
  }
  // The journal is deleted next. A power cut must not keep a backup whose
  // journal is gone: nothing would ever remove it, and a later transaction of
  // the same release would find its backup path taken. So every deletion
  // (also one made by an earlier, interrupted clean-up) is made durable in
  // its directory, or in the nearest one left when the directory is gone.
  std::vector<std::u16string> flushed;
  for (const auto& item : journal.items) {
    if (!item.existed) continue;
    std::u16string dir = platform::ParentDirectory(item.backup_path);
    uint32_t last_error = 0;
    while (dir.size() > state.size() && platform::ReadAttributes(dir, last_error) == platform::kInvalidAttributes)
      dir = platform::ParentDirectory(dir);
    bool done = false;
    for (const auto& f : flushed) done = done || platform::PathsEqual(f, dir);
    if (done) continue;
    if (!platform::FlushDirectory(dir, last_error)) {
      error = u"Cannot remove a completed update backup.";
      return false;
    }
    flushed.push_back(dir);
  }
  return true;
}

bool RecoverInterruptedUpdate(const UpdateArguments& args, std::u16string& error) {
  UpdatePathState state = UpdatePathState::Missing;
  if (!QueryUpdatePathState(JournalPath(args), state, error)) return false;
  if (state == UpdatePathState::Missing) return true;
  if (state != UpdatePathState::RegularFile) {
    error = u"Update transaction state uses a forbidden file type.";
    return false;
  }
  JournalState journal;
  if (!StateDirectoryStaysInRoot(args, error) || !ReadJournal(args, journal, error)) return false;
  if (journal.committed) {
    return WriteHighestSequence(args, journal.sequence, error) && CleanupCommittedBackups(args, journal, error) &&
           DeleteJournalFile(args, error);
  }
  return RollbackPendingState(args, journal, error) && DeleteJournalFile(args, error);
}

bool EnsureUpdateRestartSafe(const UpdateArguments& args, std::u16string& error) {
  if (!RecoverInterruptedUpdate(args, error)) return false;
  UpdatePathState state = UpdatePathState::Missing;
  if (!QueryUpdatePathState(JournalPath(args), state, error)) return false;
  if (state != UpdatePathState::Missing) {
    error = u"Update transaction state remains after recovery.";
    return false;
  }
  return true;
}

void RemoveEmptyDirectoryTree(const std::u16string& directory) {
  constexpr uint32_t kMask = platform::kAttrDirectory | platform::kAttrSparse | platform::kAttrReparsePoint;
  uint32_t last_error = 0;
  const uint32_t attributes = platform::ReadAttributes(directory, last_error);
  if (attributes == platform::kInvalidAttributes || (attributes & kMask) != platform::kAttrDirectory) return;
  std::vector<platform::DirectoryEntry> entries;
  if (platform::ListDirectory(directory, entries, last_error)) {
    for (const auto& entry : entries) {
      if ((entry.attributes & (platform::kAttrDirectory | platform::kAttrReparsePoint)) == platform::kAttrDirectory)
        RemoveEmptyDirectoryTree(CombineUpdatePath(directory, entry.name));
    }
  }
  platform::DeleteDirectory(directory, last_error);
}

void CleanupEmptyUpdateDirectories(const UpdateArguments& args) {
  std::u16string ignored;
  if (!StateDirectoryStaysInRoot(args, ignored)) return;
  const std::u16string state = GetUpdateStateDirectory(args);
  RemoveEmptyDirectoryTree(CombineUpdatePath(state, u"staging"));
  RemoveEmptyDirectoryTree(CombineUpdatePath(state, u"backup"));
}
