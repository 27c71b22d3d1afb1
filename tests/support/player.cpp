/*
 * Builds and judges the game installations the updater's end-to-end tests work on. GameRelease
 * gives a release's files, PublishRelease writes them into a source directory under `work` and
 * runs the release tool to sign them into the host tree, and StartUpdaterAsLauncher runs the
 * updater with the launcher's command line while ScopedEnvironment objects set its test variables
 * for that one start. Afterwards JudgeInstallation walks the whole game root, splits it into game
 * files and the updater's `_update` state, and compares files, sequence and, for V2, the envelope
 * with each release. GameFilesHold and LauncherCanStart make narrower checks of the same tree;
 * every path uses `\` as its separator.
 */
#include "player.h"

#include <cstdlib>
#include <stdexcept>

#include "platform/platform.h"
#include "test_support.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace test {

// Passed as the --parent-pid of every launcher-style start.
const char16_t kNoProcess[] = u"2147483000";

namespace {

// The two FileClient bundle directories of a V2 release, chosen by GameRelease's `bundle` index.
const char16_t* const kBundles[2] = {u"_zada_doda_zavedo\\bin\\0123456789abcdef-0123456789abcdef-0123456789abcdef",
                                     u"_zada_doda_zavedo\\bin\\fedcba9876543210-fedcba9876543210-fedcba9876543210"};

std::u16string Word(UpdateDomain domain) { return UpdateDomainWord(domain); }

std::u16string ReleaseToolPath() {
#ifdef _WIN32
  return ExecutableDirectory() + u"\\..\\rudu-release.exe";
#else
  return ExecutableDirectory() + u"\\..\\rudu-release";
#endif
}

// Creates each missing directory between `base` and the last component of `path`; the search
// starts past base.size() + 1, so neither `base` nor the file itself is made. For base "w\s" and
// path "w\s\Rc\a.dat" the first separator found is at 6, making "w\s\Rc", and the next search
// finds none.
void MakeParents(const std::u16string& base, const std::u16string& path) {
  for (size_t sep = path.find(u'\\', base.size() + 1); sep != std::u16string::npos; sep = path.find(u'\\', sep + 1))
    if (!Exists(path.substr(0, sep))) MakeDir(path.substr(0, sep));
}

// Every regular file below `dir`, by relative path.
void Collect(const std::u16string& dir, const std::u16string& relative, Files& files) {
  // A directory that cannot be listed adds nothing. Directories that are reparse points are not
  // descended into but read as entries, so the walk does not follow links; keys are relative, such
  // as "Rc\pakd2.dat".
  std::vector<platform::DirectoryEntry> entries;
  uint32_t error = 0;
  if (!platform::ListDirectory(dir, entries, error)) return;
  for (const auto& e : entries) {
    const std::u16string rel = relative.empty() ? e.name : relative + u"\\" + e.name;
    if ((e.attributes & platform::kAttrDirectory) && !(e.attributes & platform::kAttrReparsePoint))
      Collect(dir + u"\\" + e.name, rel, files);
    else
      files[rel] = ReadFile(dir + u"\\" + e.name);
  }
}

// True when `text` begins with `prefix`; a shorter text compares unequal and an empty prefix
// always matches.
bool StartsWith(const std::u16string& text, const std::u16string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// The tag appears in every file, so two releases with different tags differ in each file, and the
// launcher carries "<domain word>-<tag>". Some files are padded with thousands of repeated bytes;
// Legacy releases ignore `bundle`.
Files GameRelease(UpdateDomain domain, const std::string& tag, int bundle) {
  const std::string version = Narrow(Word(domain)) + "-" + tag;
  if (domain == UpdateDomain::Legacy)
    return {{u"ZodiDizorOri.exe", FakeLauncherBytes(version)},
            {u"Rc\\PICINFO.BIN", "picture index " + tag + std::string(3000, 'p')},
            {u"Rc\\ZONINFO.BIN", "zone index " + tag + std::string(70000, 'z')}};
  const std::u16string b = kBundles[bundle];
  return {{u"ZodiDizorOri.exe", FakeLauncherBytes(version)},
          {u"Rc\\pakd2.dat", "pack two " + tag + std::string(66000, '2')},
          {u"Rc\\pakd3.dat", "pack three " + tag},
          {u"Rc\\pakd4.dat", "pack four " + tag},
          {u"Rc\\KMQ.dll", "KMQ library " + tag},
          {u"Rc\\gfxdw.dll", "graphics library " + tag},
          {b + u"\\ZadaDodaZavedo.exe", "file client " + tag},
          {b + u"\\ZadaDodaZavedo.Hook.dll", "hook " + tag},
          {b + u"\\ZadaDodaZavedo.TlsBackend.dll", "tls backend " + tag}};
}

// The key file is made once per `work` and reused. The source directory is per domain and id and
// is not cleared, so files from an earlier call with the same id stay beside those written now.
// The tool runs with --offline, and a non-zero exit throws with its standard output and error.
void PublishRelease(const std::u16string& work, const std::u16string& tree, UpdateDomain domain,
                    const std::string& id, uint64_t sequence, const Files& files) {
  const std::u16string key = work + u"\\test.key";
  if (!Exists(key)) WriteFile(key, TestKeyFileText());
  const std::u16string source = work + u"\\source-" + Word(domain) + u"-" + Widen(id);
  if (!Exists(source)) MakeDir(source);
  for (const auto& f : files) {
    const std::u16string path = source + u"\\" + f.first;
    MakeParents(source, path);
    WriteFile(path, f.second);
  }
  if (!Exists(tree)) MakeDir(tree);
  std::string out, err;
  const int code = RunProcess(ReleaseToolPath(),
                              {u"publish", u"--key", External(key), u"--domain", Word(domain), u"--channel", u"stable",
                               u"--release-id", Widen(id), u"--sequence", Widen(std::to_string(sequence)), u"--files",
                               External(source), u"--out", External(tree), u"--offline"},
                              &out, &err);
  if (code != 0) throw std::runtime_error("rudu-release publish failed: " + out + err);
}

std::vector<std::u16string> LauncherStartsUpdater(const std::u16string& root, UpdateDomain domain) {
  return {u"--root",       External(root), u"--launcher", External(root + u"\\ZodiDizorOri.exe"),
          u"--parent-pid", kNoProcess,     u"--channel",  u"stable",
          u"--domain",     Word(domain),   u"--launch-mode", u"latest"};
}

// On Windows the old value is read into 2048 wide characters: n is its length when it fits, 0 when
// unset or empty, and the needed size when too long, so only 1 to 2047 count as had. A null value
// pointer removes the variable. On POSIX the old value is copied before setenv or unsetenv can
// invalidate getenv's pointer.
ScopedEnvironment::ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
#ifdef _WIN32
  const std::u16string wide = Widen(name_);
  wchar_t buffer[2048];
  const DWORD n = GetEnvironmentVariableW(reinterpret_cast<const wchar_t*>(wide.c_str()), buffer, 2048);
  had_ = n > 0 && n < 2048;
  if (had_) old_ = Narrow(std::u16string(reinterpret_cast<const char16_t*>(buffer), n));
  const std::u16string v = Widen(value);
  SetEnvironmentVariableW(reinterpret_cast<const wchar_t*>(wide.c_str()),
                          value.empty() ? nullptr : reinterpret_cast<const wchar_t*>(v.c_str()));
#else
  const char* old = std::getenv(name);
  had_ = old != nullptr;
  if (had_) old_ = old;
  if (value.empty())
    unsetenv(name);
  else
    setenv(name, value.c_str(), 1);
#endif
}

// Puts back the value seen at construction, or removes the variable when none was seen.
ScopedEnvironment::~ScopedEnvironment() {
#ifdef _WIN32
  const std::u16string wide = Widen(name_), v = Widen(old_);
  SetEnvironmentVariableW(reinterpret_cast<const wchar_t*>(wide.c_str()),
                          had_ ? reinterpret_cast<const wchar_t*>(v.c_str()) : nullptr);
#else
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
#endif
}

// The three variables exist only until this function returns, so the updater child inherits them
// and later starts do not; a zero count or empty log path leaves its variable removed. The
// launcher record is awaited only after exit 0, and removed after reading because it lies outside
// `_update` and JudgeInstallation would otherwise count it as a game file.
UpdaterStart StartUpdaterAsLauncher(const std::u16string& root, UpdateDomain domain, size_t crash_at,
                                    const std::u16string& call_log, size_t fail_at) {
  ScopedEnvironment crash("RUDU_TEST_CRASH_AT", crash_at ? std::to_string(crash_at) : std::string());
  ScopedEnvironment fail("RUDU_TEST_FAIL_AT", fail_at ? std::to_string(fail_at) : std::string());
  ScopedEnvironment log("RUDU_TEST_CALL_LOG", call_log.empty() ? std::string() : Narrow(External(call_log)));
  UpdaterStart start;
  start.exit_code = RunProcess(UpdaterProgram(), LauncherStartsUpdater(root, domain));
  if (start.exit_code == 0) {
    start.launcher = WaitForLauncherRecord(root);
    if (start.launcher.present) RemoveFile(root + u"\\launcher-record.txt");
  }
  return start;
}

// "?" is reached only for a value outside the three enumerators.
const char* HoldsName(Holds holds) {
  switch (holds) {
    case Holds::Old: return "old";
    case Holds::New: return "new";
    case Holds::Neither: return "neither";
  }
  return "?";
}

// Every path not under `_update\` is a game file. Under it, the guard is skipped; a Legacy run
// tolerates `_update\v2\`, but a V2 run reports any file directly under `_update\`. Inside the
// domain's state only staging, logs, the sequence file, the envelope and the two temporary names
// are allowed; a journal or backup is named as such.
std::string JudgeInstallation(const std::u16string& root, const InstalledRelease& r, Holds& holds) {
  Files all;
  Collect(root, u"", all);
  const std::u16string state = r.domain == UpdateDomain::V2 ? u"_update\\v2\\" : u"_update\\";
  Files game;  // outside the updater's state
  std::string problems;
  for (const auto& [path, content] : all) {
    if (!StartsWith(path, u"_update\\")) {
      game[path] = content;
      continue;
    }
    const std::u16string rel = path.substr(state.size());
    // The guard every run holds; nothing is ever written to it.
    if (path == u"_update\\update.lock") continue;
    if (!StartsWith(path, state)) {
      // The other domain's state directory is not this run's to touch.
      if (!(r.domain == UpdateDomain::Legacy && StartsWith(path, u"_update\\v2\\")))
        problems += "unexpected state file " + Narrow(path) + "\n";
    } else if (rel == u"transaction-state.txt") {
      problems += "a journal remains\n";
    } else if (StartsWith(rel, u"backup\\")) {
      problems += "a backup remains: " + Narrow(path) + "\n";
    } else if (!StartsWith(rel, u"staging\\") && !StartsWith(rel, u"logs\\") && rel != u"highest-sequence.txt" &&
               rel != u"current.signed.json" && rel != u"highest-sequence.txt.tmp" &&
               rel != u"transaction-state.txt.tmp") {
      problems += "unexpected state file " + Narrow(path) + "\n";
    }
  }
  // The new release is the old files overlaid with the new ones, so a file only the old release
  // has is still expected: old {a, b} and new {a'} give {a', b}.
  Files expect_old = r.old_files, expect_new = r.old_files;
  for (const auto& f : r.new_files) expect_new[f.first] = f.second;
  // A release counts as installed when the game files match it exactly and the sequence file holds
  // the number and "\r\n", as "7\r\n" for 7; V2 also needs the envelope byte for byte.
  auto installed = [&](const Files& expected, uint64_t seq, const std::string& envelope) {
    if (game != expected) return false;
    auto s = all.find(state + u"highest-sequence.txt");
    if (s == all.end() || s->second != std::to_string(seq) + "\r\n") return false;
    if (r.domain == UpdateDomain::V2) {
      auto e = all.find(state + u"current.signed.json");
      if (e == all.end() || e->second != envelope) return false;
    }
    return true;
  };
  // A missing file reads as kInvalidAttributes and is not reported here; the file comparison shows
  // it instead.
  for (const auto& path : r.read_only) {
    uint32_t error = 0;
    const uint32_t attributes = platform::ReadAttributes(root + u"\\" + path, error);
    if (attributes != platform::kInvalidAttributes && !(attributes & platform::kAttrReadOnly))
      problems += Narrow(path) + " is no longer read-only\n";
  }
  // Old is tried first, so two identical releases judge as Old.
  if (installed(expect_old, r.old_sequence, r.old_envelope)) {
    holds = Holds::Old;
  } else if (installed(expect_new, r.new_sequence, r.new_envelope)) {
    holds = Holds::New;
  } else {
    // Lists the union of expected-new and present game paths, each as absent, old, new or other; a
    // file equal in both releases shows as old.
    holds = Holds::Neither;
    problems += "the installation is neither release wholly:\n";
    std::map<std::u16string, int> paths;
    for (const auto& f : expect_new) paths[f.first] = 0;
    for (const auto& f : game) paths[f.first] = 0;
    for (const auto& p : paths) {
      auto a = game.find(p.first);
      const char* what = a == game.end()                                                  ? "absent"
                         : expect_old.count(p.first) && expect_old.at(p.first) == a->second ? "old"
                         : expect_new.count(p.first) && expect_new.at(p.first) == a->second ? "new"
                                                                                           : "other";
      problems += "  " + Narrow(p.first) + ": " + what + "\n";
    }
    auto s = all.find(state + u"highest-sequence.txt");
    // The sequence file's content is printed as it stands, its own line end included.
    problems += "  sequence: " + (s == all.end() ? std::string("missing") : s->second) + "\n";
  }
  return problems;
}

// Sequence, journal and everything else under `_update` are ignored; only the V2 envelope, at its
// fixed `_update\v2\` path, is checked, and for Legacy envelope_is is always true.
Holds GameFilesHold(const std::u16string& root, const InstalledRelease& r) {
  Files all;
  Collect(root, u"", all);
  Files game;
  for (const auto& [path, content] : all)
    if (!StartsWith(path, u"_update\\")) game[path] = content;
  Files expect_new = r.old_files;
  for (const auto& f : r.new_files) expect_new[f.first] = f.second;
  auto envelope = all.find(u"_update\\v2\\current.signed.json");
  auto envelope_is = [&](const std::string& expected) {
    return r.domain != UpdateDomain::V2 || (envelope != all.end() && envelope->second == expected);
  };
  if (game == r.old_files && envelope_is(r.old_envelope)) return Holds::Old;
  if (game == expect_new && envelope_is(r.new_envelope)) return Holds::New;
  return Holds::Neither;
}

// The launcher must equal one release's launcher byte for byte. `at` throws std::out_of_range when
// a release lacks it; GameRelease puts it in every release.
bool LauncherCanStart(const std::u16string& root, const InstalledRelease& r) {
  const std::u16string launcher = root + u"\\ZodiDizorOri.exe";
  if (!Exists(launcher)) return false;
  const std::string bytes = ReadFile(launcher);
  return bytes == r.old_files.at(u"ZodiDizorOri.exe") || bytes == r.new_files.at(u"ZodiDizorOri.exe");
}

}  // namespace test
