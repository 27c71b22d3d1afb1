// The journal and sequence readers take whatever a crash or a failing disk
// left in the state directory. Each input is written as the file and read by
// the updater's reader and by a reference built on the C library's own fgets
// and sscanf with the formats the files are written in; both must accept the
// same files, with the same values, and refuse the rest with the same
// message. An accepted journal written back must read back the same.
//
// The first byte picks the file (bit 0: journal or sequence) and the domain
// (bit 1: legacy or V2); the rest is the file's content.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "update_policy.h"
#include "update_apply.h"
#include "update_files.h"
#include "update_recovery.h"
#include "update_state_files.h"
#include "text_and_paths.h"
#include "update_arguments.h"

namespace {

struct Game {
  Game() {
    native = "/tmp/rudu-fuzz-state-" + std::to_string(getpid());
    mkdir(native.c_str(), 0700);
    mkdir((native + "/_update").c_str(), 0700);
    mkdir((native + "/_update/v2").c_str(), 0700);
    std::u16string wide;
    platform::Utf8ToUtf16(native, wide);
    platform::FullPath(wide, root);
  }
  ~Game() {
    for (const char* dir : {"/_update/v2/", "/_update/"})
      for (const char* name : {"transaction-state.txt", "transaction-state.txt.tmp", "highest-sequence.txt"})
        unlink((native + dir + name).c_str());
    rmdir((native + "/_update/v2").c_str());
    rmdir((native + "/_update").c_str());
    rmdir(native.c_str());
  }
  std::string native;
  std::u16string root;
};

const Game& TheGame() {
  static const Game game;
  return game;
}

UpdateArguments ArgsFor(UpdateDomain domain) {
  UpdateArguments args;
  args.root = TheGame().root;
  args.launcher = args.root + u"\\ZodiDizorOri.exe";
  args.domain = domain;
  return args;
}

std::string Native(const std::u16string& path) {
  std::string out;
  platform::Utf16ToUtf8(path, out);
  for (auto& c : out)
    if (c == '\\') c = '/';
  return out;
}

void WriteBytes(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

// The text of a number field as sscanf saw it: from `begin` to `end` (from
// %n). The writer never writes a sign or a value beyond 64 bits, and the
// reader refuses both where sscanf would wrap them.
bool PlainNumber(const char* line, int begin, int end, bool may_be_negative) {
  const char* p = line + begin;
  while (p < line + end && std::strchr(" \t\n\v\f\r", *p)) ++p;
  if (*p == '-' && !may_be_negative) return false;
  errno = 0;
  char* stop = nullptr;
  if (may_be_negative) {
    const long long v = std::strtoll(p, &stop, 10);
    return errno == 0 && v >= -0x7FFFFFFFLL && v <= 0x7FFFFFFFLL;
  }
  std::strtoull(p, &stop, 10);
  return errno == 0;
}

// The sequence file: the first line as "%llu %c" reads it (one number, then
// white space only), not 0, and nothing after that line.
bool ReferenceSequence(const std::string& path, uint64_t& value) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) std::abort();
  char line[96];
  bool ok = std::fgets(line, sizeof line, f) != nullptr;
  unsigned long long v = 0;
  char c = 0;
  int begin = 0, end = 0;
  ok = ok && std::sscanf(line, "%n%llu%n %c", &begin, &v, &end, &c) == 1 && PlainNumber(line, begin, end, false) &&
       v != 0 && std::fgetc(f) == EOF;
  std::fclose(f);
  value = v;
  return ok;
}

// The journal: the header "VARN1\t%15[^\t]\t%llu\t%64[^\r\n]" from a line of at
// most 255 bytes, then items "%d\t%240[^\r\n]" from lines of at most 511 bytes
// each (a longer line comes in pieces, each an item line of its own).
enum class Verdict { Accepted, BadHeader, BadList };

Verdict ReferenceJournal(const std::string& path, const UpdateArguments& args, JournalState& state) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) std::abort();
  char header[256];
  char word[16] = {0}, id[65] = {0};
  unsigned long long sequence = 0;
  int begin = 0, end = 0;
  const bool header_ok =
      std::fgets(header, sizeof header, f) != nullptr &&
      std::sscanf(header, "VARN1\t%15[^\t]\t%n%llu%n\t%64[^\r\n]", word, &begin, &sequence, &end, id) == 3 &&
      PlainNumber(header, begin, end, false) && (std::strcmp(word, "COMMITTED") == 0 || std::strcmp(word, "PENDING") == 0) &&
      sequence != 0 && IsSafeReleaseId(id);
  if (!header_ok) {
    std::fclose(f);
    return Verdict::BadHeader;
  }
  state.committed = std::strcmp(word, "COMMITTED") == 0;
  state.sequence = sequence;
  state.release_id = id;
  state.items.clear();
  const std::u16string directory = GetUpdateStateDirectory(args);
  const std::u16string rid = Utf8ToWide(state.release_id);
  char line[512];
  Verdict verdict = Verdict::Accepted;
  while (verdict == Verdict::Accepted && std::fgets(line, sizeof line, f)) {
    int flag = -1;
    char item_path[241] = {0};
    int flag_end = 0;
    if (std::sscanf(line, "%d%n\t%240[^\r\n]", &flag, &flag_end, item_path) != 2 ||
        !PlainNumber(line, 0, flag_end, true) || (flag != 0 && flag != 1)) {
      verdict = Verdict::BadList;
      break;
    }
    const std::u16string wpath = Utf8ToWide(item_path);
    const bool envelope = args.domain == UpdateDomain::V2 && wpath == kEnvelopeItemPath;
    bool ok = envelope || IsAllowedUpdatePath(args.domain, wpath);
    for (const auto& earlier : state.items) ok = ok && !platform::AsciiEqualsIgnoreCase(earlier.path, wpath);
    JournalItem item;
    item.path = wpath;
    item.existed = flag == 1;
    item.target_path = ResolveUpdateTarget(args, wpath);
    const std::u16string rel = envelope ? std::u16string(u"current.signed.json") : wpath;
    item.staging_path = CombineUpdatePath(CombineUpdatePath(CombineUpdatePath(directory, u"staging"), rid), rel);
    item.backup_path = CombineUpdatePath(CombineUpdatePath(CombineUpdatePath(directory, u"backup"), rid), rel);
    std::u16string ignored;
    ok = ok && ValidateUpdateTargetPath(args.root, item.target_path, true, ignored) &&
         ValidateUpdateTargetPath(directory, item.staging_path, true, ignored) &&
         ValidateUpdateTargetPath(directory, item.backup_path, true, ignored) && state.items.size() < 64;
    if (!ok) verdict = Verdict::BadList;
    state.items.push_back(item);
  }
  std::fclose(f);
  if (verdict == Verdict::Accepted && state.items.empty()) verdict = Verdict::BadList;
  return verdict;
}

bool SameJournal(const JournalState& a, const JournalState& b) {
  if (a.committed != b.committed || a.sequence != b.sequence || a.release_id != b.release_id ||
      a.items.size() != b.items.size())
    return false;
  for (size_t i = 0; i < a.items.size(); ++i)
    if (a.items[i].path != b.items[i].path || a.items[i].existed != b.items[i].existed ||
        a.items[i].target_path != b.items[i].target_path || a.items[i].staging_path != b.items[i].staging_path ||
        a.items[i].backup_path != b.items[i].backup_path)
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool journal = (data[0] & 1) != 0;
  const UpdateArguments args = ArgsFor((data[0] & 2) ? UpdateDomain::V2 : UpdateDomain::Legacy);
  const std::u16string file =
      journal ? JournalPath(args) : CombineUpdatePath(GetUpdateStateDirectory(args), u"highest-sequence.txt");
  const std::string native = Native(file);
  WriteBytes(native, data + 1, size - 1);

  std::u16string error;
  if (!journal) {
    uint64_t installed = 0, expected = 0;
    const bool ok = ReadInstalledSequence(args, installed, error);
    const bool reference = ReferenceSequence(native, expected);
    if (ok != reference) std::abort();
    if (ok && installed != expected) std::abort();
    if (!ok && error != u"Installed update sequence state is malformed.") std::abort();
    return 0;
  }

  JournalState state, expected;
  const bool ok = ReadJournal(args, state, error);
  const Verdict verdict = ReferenceJournal(native, args, expected);
  if (ok != (verdict == Verdict::Accepted)) std::abort();
  if (!ok) {
    const char16_t* message = verdict == Verdict::BadHeader ? u"Update transaction state is invalid."
                                                            : u"Update transaction file list is invalid.";
    if (error != message) std::abort();
    return 0;
  }
  if (!SameJournal(state, expected)) std::abort();
  // What is accepted reads back the same once written in the canonical form.
  if (!WriteJournal(args, state, error)) std::abort();
  JournalState again;
  if (!ReadJournal(args, again, error) || !SameJournal(state, again)) std::abort();
  return 0;
}
