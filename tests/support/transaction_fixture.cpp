/*
 * Helpers for tests of the updater's transactions, built on the platform layer and the updater's
 * own path, hash and envelope code. SnapshotTree, RestoreTree and DiffTrees capture a directory
 * tree as a map of relative paths to entries, rebuild it, and report what changed. LegacyFixture
 * and V2Fixture build an old and a new release with signed manifests; InstallOldRelease lays the
 * old one out under a root, and PreStageNewRelease puts the new files where the updater stages
 * them. CheckSettled compares a root after a run with a snapshot taken before it and judges
 * whether exactly one release is installed. WriterCanOpen and ExclusiveHold show or imitate
 * another process holding a file.
 */
#include "transaction_fixture.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <stdexcept>

#include "platform/platform.h"
#include "release_lib.h"
#include "test_support.h"
#include "update_hash.h"
#include "update_policy.h"
#include "update_apply.h"
#include "update_files.h"
#include "update_recovery.h"
#include "update_state_files.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace test {

// ---- Directory trees ------------------------------------------------------------

namespace {

// Recurses depth first, so each directory's entry goes into `out` before anything below it.
// `relative` is empty only for the root itself.
void SnapshotInto(const std::u16string& root, const std::u16string& relative, TreeSnapshot& out) {
  const std::u16string directory = relative.empty() ? root : root + u"\\" + relative;
  std::vector<platform::DirectoryEntry> entries;
  uint32_t error = 0;
  // A directory that cannot be listed fails the snapshot instead of looking empty.
  if (!platform::ListDirectory(directory, entries, error)) throw std::runtime_error("cannot list " + Narrow(directory));
  for (const auto& e : entries) {
    const std::u16string rel = relative.empty() ? e.name : relative + u"\\" + e.name;
    const std::u16string full = root + u"\\" + rel;
    uint32_t attr_error = 0;
    const uint32_t attributes = platform::ReadAttributes(full, attr_error);
    TreeEntry entry;
    // Unreadable attributes, links, devices and sparse files are recorded as Other with no content
    // and are never descended into, so a directory link is not followed. RestoreTree refuses such
    // entries.
    if (attributes == platform::kInvalidAttributes ||
        (attributes & (platform::kAttrReparsePoint | platform::kAttrDevice | platform::kAttrSparse))) {
      entry.kind = EntryKind::Other;
      out[rel] = entry;
      continue;
    }
    if (attributes & platform::kAttrDirectory) {
      entry.kind = EntryKind::Directory;
      out[rel] = entry;
      SnapshotInto(root, rel, out);
      continue;
    }
    entry.kind = EntryKind::File;
    entry.content = ReadFile(full);
    // FileMode gives the read-only flag on Windows and the permission bits on POSIX, so snapshots
    // compare modes the way each platform keeps them.
    entry.mode = FileMode(full);
    out[rel] = entry;
  }
}

// A missing path is ignored. A real directory is emptied and then removed; anything else, a link
// to a directory included, is removed itself.
void RemoveEntry(const std::u16string& path) {
  uint32_t error = 0;
  const uint32_t attributes = platform::ReadAttributes(path, error);
  if (attributes == platform::kInvalidAttributes) return;
  if ((attributes & platform::kAttrDirectory) && !(attributes & platform::kAttrReparsePoint)) {
    RemoveTreeContents(path);
    if (!platform::DeleteDirectory(path, error)) throw std::runtime_error("cannot remove " + Narrow(path));
    return;
  }
  // Windows refuses to delete a read-only file.
  if (attributes & platform::kAttrReadOnly) platform::SetReadOnly(path, false, error);
  // A link is removed itself: unlink on POSIX, RemoveDirectoryW for a
  // directory link on Windows.
  if (!platform::RemoveFile(path, error) && !platform::DeleteDirectory(path, error))
    throw std::runtime_error("cannot remove " + Narrow(path));
}

}  // namespace

TreeSnapshot SnapshotTree(const std::u16string& root) {
  TreeSnapshot out;
  SnapshotInto(root, std::u16string(), out);
  return out;
}

void RemoveTreeContents(const std::u16string& root) {
  std::vector<platform::DirectoryEntry> entries;
  uint32_t error = 0;
  // A root that cannot be listed, such as a missing one, is left as it is without an error.
  if (!platform::ListDirectory(root, entries, error)) return;
  for (const auto& e : entries) RemoveEntry(root + u"\\" + e.name);
}

// Creates the root if needed and empties it, so entries not in the snapshot are gone afterwards.
void RestoreTree(const std::u16string& root, const TreeSnapshot& snapshot) {
  if (!Exists(root)) MakeDir(root);
  RemoveTreeContents(root);
  // A map orders a directory before everything below it.
  for (const auto& item : snapshot) {
    const std::u16string full = root + u"\\" + item.first;
    if (item.second.kind == EntryKind::Directory) {
      MakeDir(full);
    } else if (item.second.kind == EntryKind::File) {
      WriteFile(full, item.second.content);
      // The mode is set after the content is written, since a read-only mode would block the
      // write.
      SetFileMode(full, item.second.mode);
    } else {
      // The snapshot holds no data for an Other entry, so it cannot be rebuilt.
      throw std::runtime_error("cannot restore a special entry " + Narrow(item.first));
    }
  }
}

// Lists removed paths ("- ") and changed paths ("~ ") in the order of `before`, then added paths
// ("+ ") in the order of `after`, one per line. `ignore` may be empty, and then every path counts.
// An empty result means no differences.
std::string DiffTrees(const TreeSnapshot& before, const TreeSnapshot& after,
                      const std::function<bool(const std::u16string&)>& ignore) {
  std::string out;
  for (const auto& b : before) {
    if (ignore && ignore(b.first)) continue;
    auto a = after.find(b.first);
    if (a == after.end())
      out += "- " + Narrow(b.first) + "\n";
    else if (a->second != b.second)
      out += "~ " + Narrow(b.first) + "\n";
  }
  for (const auto& a : after) {
    if (ignore && ignore(a.first)) continue;
    if (!before.count(a.first)) out += "+ " + Narrow(a.first) + "\n";
  }
  return out;
}

#ifdef _WIN32
uint32_t FileMode(const std::u16string& path) {
  uint32_t error = 0;
  const uint32_t attributes = platform::ReadAttributes(path, error);
  // Mode 1 means read-only and 0 means writable; a path whose attributes cannot be read counts as
  // 0.
  return attributes != platform::kInvalidAttributes && (attributes & platform::kAttrReadOnly) ? 1 : 0;
}
void SetFileMode(const std::u16string& path, uint32_t mode) {
  uint32_t error = 0;
  if (!platform::RealFileSystemCalls().set_read_only(path, (mode & 1) != 0, error))
    throw std::runtime_error("cannot set the read-only attribute of " + Narrow(path));
}
#else
namespace {
// Turns the internal `\` separators into `/` for the POSIX calls.
std::string NativePath(const std::u16string& path) {
  std::string out = Narrow(path);
  for (auto& c : out)
    if (c == '\\') c = '/';
  return out;
}
}  // namespace
uint32_t FileMode(const std::u16string& path) {
  struct stat st;
  // lstat reports on a link itself, never on its target; a failed call gives mode 0.
  if (lstat(NativePath(path).c_str(), &st) != 0) return 0;
  return static_cast<uint32_t>(st.st_mode & 07777);
}
void SetFileMode(const std::u16string& path, uint32_t mode) {
  if (chmod(NativePath(path).c_str(), static_cast<mode_t>(mode)) != 0)
    throw std::runtime_error("chmod failed " + Narrow(path));
}
#endif

// ---- Releases -----------------------------------------------------------------------

namespace {

const char16_t kOldBundle[] = u"_zada_doda_zavedo\\bin\\0123456789abcdef-0123456789abcdef-0123456789abcdef\\";
const char16_t kNewBundle[] = u"_zada_doda_zavedo\\bin\\fedcba9876543210-fedcba9876543210-fedcba9876543210\\";

// Distinct, recognisable content of a given size.
std::string Content(const std::string& tag, size_t size) {
  std::string out;
  while (out.size() < size) out += tag + " " + std::to_string(out.size()) + "\n";
  out.resize(size);
  return out;
}

// A launcher that runs where a shell does (the power-loss replay starts it
// through the real updater): it records its words in launcher-record.txt next
// to itself, as the launcher stand-in program does. Padded to `size`.
std::string LauncherScript(const std::string& tag, size_t size) {
  // The record is written under a temporary name and then moved, so a reader sees either no record
  // or a whole one.
  const std::string out = "#!/bin/sh\n# " + tag +
                          "\nd=$(dirname \"$0\")\ni=0\nfor a in \"$0\" \"$@\"; do printf 'argv[%d]=%s\\n' $i \"$a\"; "
                          "i=$((i+1)); done > \"$d/launcher-record.tmp\"\n"
                          "mv \"$d/launcher-record.tmp\" \"$d/launcher-record.txt\"\nexit 0\n";
  // The padding starts with "#"; its later lines are not comments, but `exit 0` ends the script
  // before the shell reaches them. The padding's length makes the whole text exactly `size` bytes.
  return out + "#" + Content(tag, size - out.size() - 1);
}

std::string Sha256Hex(const std::string& bytes) {
  std::string digest;
  std::u16string error;
  // The buffer length is passed as 32 bits, which covers the fixture sizes here.
  if (!ComputeBufferSha256(bytes.data(), static_cast<uint32_t>(bytes.size()), digest, error))
    throw std::runtime_error("SHA-256 failed");
  return digest;
}

// Manifests spell paths with `/`.
std::string JsonPath(const std::u16string& path) {
  std::string out = Narrow(path);
  for (auto& c : out)
    if (c == '\\') c = '/';
  return out;
}

// The new manifest is read back through ParseEnvelope, so tests work with the updater's own
// reading of the envelope they hand it.
void Finish(ReleaseFixture& f) {
  f.new_envelope = SignEnvelope(ManifestPayload(f.domain, f.new_release_id, f.new_sequence, f.new_files));
  f.new_manifest = ParseEnvelope(f.new_envelope, f.domain);
}

// Creates each directory on the way to `relative` in order; the last part is taken as the file.
// For "a\\b\\c.txt" it makes root\a and then root\a\b, skipping any that exist.
void EnsureParents(const std::u16string& root, const std::u16string& relative) {
  size_t pos = 0;
  for (;;) {
    const size_t sep = relative.find(u'\\', pos);
    if (sep == std::u16string::npos) return;
    const std::u16string dir = root + u"\\" + relative.substr(0, sep);
    if (!Exists(dir)) MakeDir(dir);
    pos = sep + 1;
  }
}

void PutFile(const std::u16string& root, const std::u16string& relative, const std::string& content) {
  EnsureParents(root, relative);
  WriteFile(root + u"\\" + relative, content);
}

}  // namespace

std::string ManifestPayload(UpdateDomain domain, const std::string& release_id, uint64_t sequence,
                            const std::vector<ReleaseFile>& files) {
  // V2 payloads say schema 2 and carry a "domain" field; legacy payloads say schema 1 and have no
  // such field.
  const bool v2 = domain == UpdateDomain::V2;
  std::string out = std::string("{\"schema\":") + (v2 ? "2" : "1") + ",\"releaseId\":" + release::JsonString(release_id) +
                    ",\"sequence\":" + std::to_string(sequence) + ",\"channel\":\"stable\"";
  if (v2) out += ",\"domain\":\"v2\"";
  // The base URL joins the domain's update prefix with "releases/<id>/files/".
  out += ",\"baseUrl\":" + release::JsonString(Narrow(GetUpdateUrlPrefix(domain)) + "releases/" + release_id + "/files/");
  out += ",\"files\":[";
  for (size_t i = 0; i < files.size(); ++i) {
    if (i) out += ",";
    // Each entry's size and SHA-256 come from the file's content, so the manifest always matches
    // the fixture bytes.
    out += "{\"path\":" + release::JsonString(JsonPath(files[i].path)) +
           ",\"size\":" + std::to_string(files[i].content.size()) + ",\"sha256\":\"" + Sha256Hex(files[i].content) +
           "\"}";
  }
  return out + "]}";
}

std::string SignEnvelope(const std::string& payload) {
  // Signs with the seed of the shared test key, the key whose file TestKeyFileText gives the
  // release tool.
  const std::vector<uint8_t> seed = FromHex(kTestSeedHex);
  std::string envelope;
  if (!release::MakeEnvelope(payload, seed.data(), envelope)) throw std::runtime_error("signing failed");
  return envelope;
}

UpdateManifest ParseEnvelope(const std::string& envelope, UpdateDomain domain) {
  UpdateManifest manifest;
  std::u16string error;
  const std::vector<uint8_t> bytes(envelope.begin(), envelope.end());
  // Verified against the "stable" channel that ArgsFor also uses; an envelope the updater would
  // refuse fails at once with the updater's reason.
  if (!VerifyAndParseEnvelope(bytes, domain, u"stable", manifest, error))
    throw std::runtime_error("fixture envelope refused: " + Narrow(error));
  return manifest;
}

ReleaseFixture LegacyFixture(bool unchanged_file) {
  ReleaseFixture f;
  f.domain = UpdateDomain::Legacy;
  f.old_release_id = "2026.04.01";
  f.new_release_id = "2026.05.01";
  f.old_sequence = 4;
  f.new_sequence = 5;
  // With `unchanged_file` set, the new release carries these same bytes, so the updater meets a
  // file it does not need to replace.
  const std::string picinfo_old = Content("old PICINFO", 70000);  // more than one write piece
  f.old_files = {{u"ZodiDizorOri.exe", LauncherScript("old launcher", 3000)}, {u"Rc\\PICINFO.BIN", picinfo_old}};
  // The new release replaces both old files and adds Rc\ZONINFO.BIN. No old file is dropped.
  f.new_files = {{u"ZodiDizorOri.exe", LauncherScript("new launcher", 3500)},
                 {u"Rc\\PICINFO.BIN", unchanged_file ? picinfo_old : Content("new PICINFO", 71000)},
                 {u"Rc\\ZONINFO.BIN", Content("new ZONINFO", 1200)}};
  // Files outside the release, which CheckSettled expects to stay untouched.
  f.other_files = {{u"Rc\\user.cfg", "volume=7\r\n"}, {u"saves\\slot1.sav", Content("save", 900)}};
  Finish(f);
  return f;
}

ReleaseFixture V2Fixture(bool unchanged_file) {
  ReleaseFixture f;
  f.domain = UpdateDomain::V2;
  f.old_release_id = "v2-2026.04.01";
  f.new_release_id = "v2-2026.05.01";
  f.old_sequence = 41;
  f.new_sequence = 42;
  // Each release keeps its own bundle directory.
  const std::u16string old_bundle = kOldBundle, new_bundle = kNewBundle;
  const std::string pakd3_old = Content("old pakd3", 5000);
  std::vector<ReleaseFile> old_release = {
      {u"ZodiDizorOri.exe", LauncherScript("old launcher", 4000)},
      {u"Rc\\pakd2.dat", Content("old pakd2", 66000)},
      {u"Rc\\pakd3.dat", pakd3_old},
      {u"Rc\\pakd4.dat", Content("old pakd4", 100)},
      {u"Rc\\KMQ.dll", Content("old KMQ", 700)},
      {u"Rc\\gfxdw.dll", Content("old gfxdw", 800)},
      {old_bundle + u"ZadaDodaZavedo.exe", Content("old client", 900)},
      {old_bundle + u"ZadaDodaZavedo.Hook.dll", Content("old hook", 300)},
      {old_bundle + u"ZadaDodaZavedo.TlsBackend.dll", Content("old tls", 400)}};
  // Installed: the old release without pakd4 and gfxdw, which this release adds.
  for (const auto& file : old_release)
    if (file.path != u"Rc\\pakd4.dat" && file.path != u"Rc\\gfxdw.dll" &&
        file.path.compare(0, old_bundle.size(), old_bundle) != 0)
      f.old_files.push_back(file);
  // The old bundle is left alone by a release that names another one.
  for (const auto& file : old_release)
    if (file.path.compare(0, old_bundle.size(), old_bundle) == 0) f.other_files.push_back(file);
  f.other_files.push_back({u"Rc\\user.cfg", "volume=7\r\n"});
  f.other_files.push_back({u"saves\\slot1.sav", Content("save", 900)});
  f.new_files = {{u"ZodiDizorOri.exe", LauncherScript("new launcher", 4100)},
                 {u"Rc\\pakd2.dat", Content("new pakd2", 67000)},
                 {u"Rc\\pakd3.dat", unchanged_file ? pakd3_old : Content("new pakd3", 5100)},
                 {u"Rc\\pakd4.dat", Content("new pakd4", 110)},
                 {u"Rc\\KMQ.dll", Content("new KMQ", 710)},
                 {u"Rc\\gfxdw.dll", Content("new gfxdw", 810)},
                 {new_bundle + u"ZadaDodaZavedo.exe", Content("new client", 910)},
                 {new_bundle + u"ZadaDodaZavedo.Hook.dll", Content("new hook", 310)},
                 {new_bundle + u"ZadaDodaZavedo.TlsBackend.dll", Content("new tls", 410)}};
  // The old envelope is signed over the whole old release, including the files left out above, and
  // it is what InstallOldRelease writes as the installed envelope.
  f.old_envelope = SignEnvelope(ManifestPayload(f.domain, f.old_release_id, f.old_sequence, old_release));
  Finish(f);
  return f;
}

UpdateArguments ArgsFor(const std::u16string& root, UpdateDomain domain) {
  UpdateArguments args;
  args.root = root;
  // The launcher is the release's ZodiDizorOri.exe at the top of the root.
  args.launcher = root + u"\\ZodiDizorOri.exe";
  args.domain = domain;
  args.channel = u"stable";
  return args;
}

void InstallOldRelease(const ReleaseFixture& f, const UpdateArguments& args) {
  if (!Exists(args.root)) MakeDir(args.root);
  for (const auto& file : f.old_files) PutFile(args.root, file.path, file.content);
  for (const auto& file : f.other_files) PutFile(args.root, file.path, file.content);
#ifndef _WIN32
  // The launcher is made executable at the path where the updater resolves it, so replacing it can
  // be checked for keeping its mode.
  SetFileMode(ResolveUpdateTarget(args, u"ZodiDizorOri.exe"), 0755);
#endif
  const std::u16string state = GetUpdateStateDirectory(args);
  if (!EnsureUpdateDirectory(state)) throw std::runtime_error("cannot create the state directory");
  // The sequence is written with a CRLF ending, as CheckSettled expects to find it.
  WriteFile(state + u"\\highest-sequence.txt", std::to_string(f.old_sequence) + "\r\n");
  // Only V2 installs keep a copy of the installed envelope.
  if (f.domain == UpdateDomain::V2) WriteFile(GetInstalledV2EnvelopePath(args.root), f.old_envelope);
}

void PreStageNewRelease(const ReleaseFixture& f, const UpdateArguments& args) {
  // The new files go under staging\<release id> in the state directory.
  const std::u16string staging = GetUpdateStateDirectory(args) + u"\\staging\\" + Widen(f.new_release_id);
  if (!EnsureUpdateDirectory(staging)) throw std::runtime_error("cannot create the staging directory");
  for (const auto& file : f.new_files) PutFile(staging, file.path, file.content);
}

size_t CommitFrom(const std::vector<std::string>& calls) {
  // A call line may begin with a number and a space; that number is dropped. A line made only of
  // digits, or one that starts with a non-digit, stays as it is.
  auto call = [&](size_t i) {
    const std::string& line = calls[i];
    const size_t digits = line.find_first_not_of("0123456789");
    return digits != 0 && digits != std::string::npos && line[digits] == ' ' ? line.substr(digits + 1) : line;
  };
  // The journal is written whole under a temporary name and moved into
  // place: the first such move is the PENDING journal, the second COMMITTED.
  int journal_moves = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    const std::string c = call(i);
    if (c.rfind("move ", 0) != 0 || c.find("transaction-state.txt.tmp ") == std::string::npos) continue;
    if (++journal_moves < 2) continue;
    // Any flushdir calls that follow the COMMITTED move belong to the commit and are skipped.
    size_t next = i + 1;
    while (next < calls.size() && call(next).rfind("flushdir ", 0) == 0) ++next;
    // Returns the 1-based position of the first call after the commit. When there are fewer than
    // two journal moves, it returns one past the last call.
    return next + 1;
  }
  return calls.size() + 1;
}

const char* InstalledName(Installed which) {
  switch (which) {
    case Installed::Old: return "old";
    case Installed::New: return "new";
    case Installed::Mixed: return "mixed";
  }
  return "?";
}

// Returns an empty string when the root is settled; otherwise it returns one line per problem.
// `before` is compared for modes and for changes outside the release, and `which` is set even when
// problems are found.
std::string CheckSettled(const ReleaseFixture& f, const UpdateArguments& args, const TreeSnapshot& before,
                         Installed& which) {
  which = Installed::Mixed;
  std::string problems;
  const TreeSnapshot after = SnapshotTree(args.root);
  const std::u16string root_prefix = args.root + u"\\";
  // Assumes every path it is given lies under the root.
  auto relative = [&](const std::u16string& full) { return full.substr(root_prefix.size()); };
  const std::u16string state = relative(GetUpdateStateDirectory(args));

  if (after.count(state + u"\\transaction-state.txt")) problems += "a journal remains\n";

  // Expected content of each release path, old and new (absent: no entry).
  std::map<std::u16string, std::string> old_state, new_state;
  std::set<std::u16string> release_paths;
  for (const auto& file : f.old_files) {
    const std::u16string rel = relative(ResolveUpdateTarget(args, file.path));
    old_state[rel] = file.content;
    // An old file that the new release does not name must keep its old content in the new state as
    // well.
    new_state[rel] = file.content;  // untouched unless the new release names it
    release_paths.insert(rel);
  }
  for (const auto& file : f.new_files) {
    const std::u16string rel = relative(ResolveUpdateTarget(args, file.path));
    new_state[rel] = file.content;
    release_paths.insert(rel);
  }
  if (f.domain == UpdateDomain::V2) {
    const std::u16string rel = relative(GetInstalledV2EnvelopePath(args.root));
    // Before a first update there is no old envelope, so in the old state the envelope must be
    // absent.
    if (!f.old_envelope.empty()) old_state[rel] = f.old_envelope;  // none before a first update
    new_state[rel] = f.new_envelope;
    release_paths.insert(rel);
  }
  // A state matches only when every release path is a file with the expected content, and every
  // path the state expects to be absent is absent.
  auto matches = [&](const std::map<std::u16string, std::string>& expected) {
    for (const auto& path : release_paths) {
      auto e = expected.find(path);
      auto a = after.find(path);
      if (e == expected.end()) {
        if (a != after.end()) return false;
      } else if (a == after.end() || a->second.kind != EntryKind::File || a->second.content != e->second) {
        return false;
      }
    }
    return true;
  };
  // The old state is tried first, so a root that matches both counts as Old.
  if (matches(old_state)) {
    which = Installed::Old;
  } else if (matches(new_state)) {
    which = Installed::New;
  } else {
    problems += "the installed files mix the releases:\n";
    for (const auto& path : release_paths) {
      auto a = after.find(path);
      const std::string* content = a == after.end() ? nullptr : &a->second.content;
      // Each path is shown as absent, matching the old content, matching the new content, or
      // neither, with old checked before new.
      const char* judged = !content                                                       ? "absent"
                           : old_state.count(path) && old_state[path] == *content       ? "old"
                           : new_state.count(path) && new_state[path] == *content       ? "new"
                                                                                          : "neither";
      problems += "  " + Narrow(path) + ": " + judged + "\n";
    }
  }

  // The highest sequence names the release that is installed.
  const std::u16string sequence_file = state + u"\\highest-sequence.txt";
  auto seq = after.find(sequence_file);
  const std::string expected_sequence =
      std::to_string(which == Installed::New ? f.new_sequence : f.old_sequence) + "\r\n";
  // The sequence is judged only when one release is installed; for a mix the file list above
  // already explains the problem.
  if (which != Installed::Mixed && (seq == after.end() || seq->second.content != expected_sequence))
    problems += "highest sequence is '" + (seq == after.end() ? std::string("missing") : seq->second.content) +
                "', expected '" + expected_sequence + "'\n";

  // Permission bits of replaced files are those of the files they replaced.
  for (const auto& file : f.old_files) {
    const std::u16string rel = relative(ResolveUpdateTarget(args, file.path));
    auto b = before.find(rel);
    auto a = after.find(rel);
    // Only old files present both before and after are compared, so added files are not checked
    // here.
    if (b != before.end() && a != after.end() && a->second.mode != b->second.mode)
      problems += "mode of " + Narrow(rel) + " changed\n";
  }

  // Backups are restored or deleted once a transaction is settled.
  const std::u16string backup_prefix = state + u"\\backup\\";
  // Empty backup directories may remain; any non-directory entry under backup fails the check.
  for (const auto& a : after)
    if (a.first.compare(0, backup_prefix.size(), backup_prefix) == 0 && a.second.kind != EntryKind::Directory)
      problems += "backup left: " + Narrow(a.first) + "\n";

  // Nothing else outside the state directory changed. Directories on the way
  // to a release file may come and go (a rolled-back new file can leave its
  // empty directory behind).
  const std::u16string state_prefix = state + u"\\";
  // A directory on the way to a release path is ignored only if it was a directory or absent both
  // before and after. A file that turns into a directory there is still reported.
  auto ignore = [&](const std::u16string& path) {
    if (path == state || path.compare(0, state_prefix.size(), state_prefix) == 0) return true;
    if (release_paths.count(path)) return true;
    for (const auto& r : release_paths)
      if (r.size() > path.size() && r.compare(0, path.size(), path) == 0 && r[path.size()] == u'\\') {
        auto a = after.find(path);
        auto b = before.find(path);
        return (a == after.end() || a->second.kind == EntryKind::Directory) &&
               (b == before.end() || b->second.kind == EntryKind::Directory);
      }
    // The state directory's parents (V2: _update) are the updater's too.
    if (state.size() > path.size() && state.compare(0, path.size(), path) == 0 && state[path.size()] == u'\\')
      return true;
    // So is the guard every run holds in _update, whatever its domain.
    if (path == u"_update\\update.lock") return true;
    return false;
  };
  const std::string outside = DiffTrees(before, after, ignore);
  if (!outside.empty()) problems += "changed outside the release:\n" + outside;
  return problems;
}

// ---- Other processes' view ------------------------------------------------------------

#ifdef _WIN32
namespace {
// The cast relies on wchar_t and char16_t having the same size on Windows.
const wchar_t* W(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }
}  // namespace

bool WriterCanOpen(const std::u16string& path) {
  // Opens for writing while sharing everything, so it fails only when another handle denies write
  // sharing or the file cannot be opened.
  HANDLE h = CreateFileW(W(path), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

ExclusiveHold::ExclusiveHold(const std::u16string& path) {
  // Share mode 0 keeps every other open out while the handle lives. On failure `handle_` is not
  // set, and the destructor closes only a value other than -1.
  HANDLE h = CreateFileW(W(path), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) handle_ = reinterpret_cast<intptr_t>(h);
}
ExclusiveHold::~ExclusiveHold() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::u16string ProgramPath(const std::string& name) { return ExecutableDirectory() + u"\\" + Widen(name) + u".exe"; }
#else
bool WriterCanOpen(const std::u16string& path) {
  // O_NONBLOCK keeps the open of a FIFO with no reader from waiting; such an open fails instead.
  const int fd = open(NativePath(path).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  // flock fails while another descriptor holds the lock, which is what ExclusiveHold takes.
  // Closing the descriptor releases the lock.
  const bool locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return locked;
}

ExclusiveHold::ExclusiveHold(const std::u16string& path) {
  const int fd = open(NativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  // A hold that cannot take the lock at once keeps nothing open.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return;
  }
  handle_ = fd;
}
ExclusiveHold::~ExclusiveHold() {
  if (handle_ != -1) close(static_cast<int>(handle_));
}

// POSIX program names have no extension.
std::u16string ProgramPath(const std::string& name) { return ExecutableDirectory() + u"\\" + Widen(name); }
#endif

// Replaces the hex run after each ".rudu-deleted-" with "*", so texts can be compared whatever
// number was chosen. For example, "x.rudu-deleted-1f3c y" becomes "x.rudu-deleted-* y". The next
// search starts just past the "*"; a mark with no hex after it still gets a "*".
std::string WithoutAsideNumber(std::string text) {
  const std::string mark = ".rudu-deleted-";
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + mark.size() + 1)) {
    size_t end = at + mark.size();
    while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end]))) ++end;
    text.replace(at + mark.size(), end - at - mark.size(), "*");
  }
  return text;
}

}  // namespace test
