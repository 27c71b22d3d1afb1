// Stands in for the game's launcher: records how it was started (its words,
// on Windows also the raw command line, and its working directory) in
// "launcher-record.txt" next to itself, then exits. Started as
// "--linger READY RELEASE" it is a launcher that outlives the updater's wait
// instead: it writes READY, runs until RELEASE exists (at most 120 s) and
// records nothing. Tests install it into a
// game root as ZodiDizorOri.exe and give each installed copy a version line
// appended to the program file, which the record repeats, so that a test can
// tell which copy the updater started. RUDU_TEST_LAUNCHER_RECORD, inherited
// through the updater that starts it, names the record instead, so that the
// launchers of two updaters on one root keep records of their own.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <climits>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
std::string Utf8(const std::u16string& text) {
  std::string out;
  platform::Utf16ToUtf8(text, out);
  return out;
}
#endif

std::string ReadAll(const std::string& path) {
  std::string out;
#ifdef _WIN32
  std::u16string wide;
  platform::Utf8ToUtf16(path, wide);
  FILE* f = _wfopen(reinterpret_cast<const wchar_t*>(wide.c_str()), L"rb");
#else
  FILE* f = std::fopen(path.c_str(), "rb");
#endif
  if (!f) return out;
  char buf[65536];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, got);
  std::fclose(f);
  return out;
}

// The text after the last version key in the program file, up to the line
// end. The key is put together at run time so that the program's own
// constants never match it.
std::string VersionOf(const std::string& program) {
  std::string key = "RUDU-FAKE-LAUNCHER";
  key += "-VERSION=";
  const std::string bytes = ReadAll(program);
  const size_t at = bytes.rfind(key);
  if (at == std::string::npos) return "none";
  const size_t start = at + key.size();
  const size_t end = bytes.find('\n', start);
  return bytes.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool WriteRecord(const std::string& directory, const std::string& text) {
  // Written whole under another name first, so a reader never sees half.
  const char* name = std::getenv("RUDU_TEST_LAUNCHER_RECORD");
  const std::string final_name = directory + "/" + (name && *name ? name : "launcher-record.txt");
  const std::string temporary = final_name + ".tmp";
#ifdef _WIN32
  std::u16string wtmp, wfinal;
  platform::Utf8ToUtf16(temporary, wtmp);
  platform::Utf8ToUtf16(final_name, wfinal);
  FILE* f = _wfopen(reinterpret_cast<const wchar_t*>(wtmp.c_str()), L"wb");
#else
  FILE* f = std::fopen(temporary.c_str(), "wb");
#endif
  if (!f) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !ok) return false;
#ifdef _WIN32
  return MoveFileExW(reinterpret_cast<const wchar_t*>(wtmp.c_str()), reinterpret_cast<const wchar_t*>(wfinal.c_str()),
                     MOVEFILE_REPLACE_EXISTING) != 0;
#else
  return std::rename(temporary.c_str(), final_name.c_str()) == 0;
#endif
}

bool Exists(const std::string& path) {
#ifdef _WIN32
  std::u16string wide;
  platform::Utf8ToUtf16(path, wide);
  return GetFileAttributesW(reinterpret_cast<const wchar_t*>(wide.c_str())) != INVALID_FILE_ATTRIBUTES;
#else
  return access(path.c_str(), F_OK) == 0;
#endif
}

int Linger(const std::string& ready, const std::string& release) {
#ifdef _WIN32
  std::u16string wide;
  platform::Utf8ToUtf16(ready, wide);
  FILE* f = _wfopen(reinterpret_cast<const wchar_t*>(wide.c_str()), L"wb");
#else
  FILE* f = std::fopen(ready.c_str(), "wb");
#endif
  if (!f) return 1;
  std::fclose(f);
  for (int i = 0; i < 1200 && !Exists(release); ++i) {
#ifdef _WIN32
    Sleep(100);
#else
    usleep(100000);
#endif
  }
  return 0;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> words;
  for (int i = 0; i < argc; ++i) words.push_back(Utf8(reinterpret_cast<const char16_t*>(argv[i])));
  wchar_t buf[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  std::string program = Utf8(std::u16string(reinterpret_cast<const char16_t*>(buf), n));
  wchar_t cwd[MAX_PATH];
  const DWORD c = GetCurrentDirectoryW(MAX_PATH, cwd);
  const std::string directory_now = Utf8(std::u16string(reinterpret_cast<const char16_t*>(cwd), c));
  const std::string command_line = Utf8(reinterpret_cast<const char16_t*>(GetCommandLineW()));
  const size_t sep = program.find_last_of("\\/");
#else
int main(int argc, char** argv) {
  std::vector<std::string> words(argv, argv + argc);
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string program = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  char cwd[PATH_MAX];
  const std::string directory_now = getcwd(cwd, sizeof cwd) ? cwd : "";
  const size_t sep = program.find_last_of('/');
#endif
  if (sep == std::string::npos) return 1;
  if (words.size() == 4 && words[1] == "--linger") return Linger(words[2], words[3]);
  std::string record = "version=" + VersionOf(program) + "\n";
  record += "cwd=" + directory_now + "\n";
#ifdef _WIN32
  record += "cmdline=" + command_line + "\n";
#endif
  record += "argc=" + std::to_string(words.size()) + "\n";
  for (size_t i = 0; i < words.size(); ++i) record += "argv[" + std::to_string(i) + "]=" + words[i] + "\n";
  return WriteRecord(program.substr(0, sep), record) ? 0 : 1;
}
