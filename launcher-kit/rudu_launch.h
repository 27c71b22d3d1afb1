// rudu_launch.h: the game launcher's side of RuduVodadur, header-only, C++17,
// nothing beyond the operating system (Windows: kernel32 and shell32).
//
//   rudu::UpdaterRequest request;
//   if (!rudu::ThisLauncher(request)) ...             // root, launcher, pid, updater path
//   request.domain = rudu::Domain::V2;                 // channel, domain, mode as the game needs
//   unsigned long why = 0;
//   if (rudu::StartUpdater(request, &why)) return 0;   // exit now: the updater waits for this process
//   ... start the game: no updater, or it refused its command line (why == rudu::kUpdaterRefused)
//
// and at the launcher's next start:
//
//   const rudu::UpdateOutcome outcome = rudu::ReadUpdateOutcome();  // Windows; POSIX: (argc, argv)
//   if (outcome.checked) ... start the game; never the updater again
//
// Windows splits a command line back into words by the rules of
// CommandLineToArgvW (and the C runtime): backslashes are literal unless they
// come before a double quote, where each pair is one backslash and an odd one
// escapes the quote. So a root of C:\Games\My Game\ quoted naively, as
// "C:\Games\My Game\", ends in \" and swallows the rest of the line.
// QuoteArgument doubles such backslashes: "C:\Games\My Game\\".
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>
#else
#include <cerrno>
#include <climits>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace rudu {

// Paths and words as the system's calls take them: UTF-16 on Windows, UTF-8
// on POSIX.
#ifdef _WIN32
using Text = std::wstring;
#define RUDU_TEXT(s) L##s
#else
using Text = std::string;
#define RUDU_TEXT(s) s
#endif

enum class Domain { Legacy, V2 };
enum class LaunchMode { Latest, Bridge };

struct UpdaterRequest {
  Text updater;   // full path of RuduVodadur.exe
  Text root;      // the game's installation directory; a trailing separator is fine
  Text launcher;  // full path of this launcher's .exe, directly inside `root`
  uint32_t parent_pid = 0;  // this launcher's process id: the updater waits for it to end
  Text channel = RUDU_TEXT("stable");  // "stable" or "test"
  Domain domain = Domain::Legacy;
  LaunchMode mode = LaunchMode::Latest;
};

// One word as the command line's splitter gives it back, quoted only when it
// must be (empty, or holding white space or a quote). Not for the program
// name: that first word is split by a simpler rule (see CommandLine).
template <class Char>
std::basic_string<Char> QuoteArgument(const std::basic_string<Char>& word) {
  bool plain = !word.empty();
  for (Char c : word)
    if (c == Char(' ') || c == Char('\t') || c == Char('\n') || c == Char('\v') || c == Char('"')) plain = false;
  if (plain) return word;
  std::basic_string<Char> out(1, Char('"'));
  size_t backslashes = 0;
  for (Char c : word) {
    if (c == Char('\\')) {
      ++backslashes;
      continue;
    }
    // Backslashes count only in front of a quote: there each one is doubled,
    // and one more escapes the quote itself.
    out.append(c == Char('"') ? backslashes * 2 + 1 : backslashes, Char('\\'));
    out.push_back(c);
    backslashes = 0;
  }
  out.append(backslashes * 2, Char('\\'));  // in front of the closing quote
  out.push_back(Char('"'));
  return out;
}

template <class Char>
std::basic_string<Char> Widen(const char* ascii) {
  return std::basic_string<Char>(ascii, ascii + std::strlen(ascii));
}

// How long StartUpdater waits for the updater to end early. An updater that
// refuses its command line ends within milliseconds of its start (under a
// loaded Wine, about a second), with exit 2 and nothing done; one that
// accepts it waits for this launcher to exit (at most 30 s), so it never ends
// within this time. On Windows the updater says at once that it accepted its
// command line (a named event, below), and the launcher exits then: the wait
// runs its course only for an updater that says nothing (one older than this
// kit). On POSIX every start of the launcher lingers this long.
#ifdef _WIN32
constexpr unsigned long kUpdaterRefusalWaitMs = 5000;
#else
constexpr unsigned long kUpdaterRefusalWaitMs = 2000;
#endif

// StartUpdater's `system_error` when the updater started but refused its
// command line (exit 2): nobody will start the game, so the launcher does.
// (Bit 29 marks an application's own code, never a system error.)
constexpr unsigned long kUpdaterRefused = 0x20000002ul;

// The updater's exit code for a command line it refuses.
constexpr unsigned long kUpdaterExitBadCommandLine = 2;

// Windows paths, whatever this program is built for (the kit's tests run them
// on POSIX too). The directory that holds `path`: a launcher at the root of a
// drive lies in "X:\\", never in the bare drive "X:", which names that drive's
// current directory instead.
template <class Char>
std::basic_string<Char> WindowsDirectoryOf(const std::basic_string<Char>& path) {
  const size_t sep = path.find_last_of(Widen<Char>("\\/"));
  if (sep == std::basic_string<Char>::npos) return {};
  const bool drive_root = sep == 2 && path[1] == Char(':');
  return path.substr(0, drive_root || sep == 0 ? sep + 1 : sep);
}

// `name` inside `directory`, with one separator between them.
template <class Char>
std::basic_string<Char> WindowsPathIn(const std::basic_string<Char>& directory, const std::basic_string<Char>& name) {
  if (!directory.empty() && (directory.back() == Char('\\') || directory.back() == Char('/'))) return directory + name;
  return directory + Char('\\') + name;
}

inline const char* DomainWord(Domain domain) { return domain == Domain::V2 ? "v2" : "legacy"; }
inline const char* ModeWord(LaunchMode mode) { return mode == LaunchMode::Bridge ? "bridge" : "latest"; }

// The updater's words after its own name: what POSIX passes one by one, and
// what CommandLine quotes for Windows.
template <class Char>
std::vector<std::basic_string<Char>> UpdaterWords(const std::basic_string<Char>& root,
                                                  const std::basic_string<Char>& launcher, uint32_t parent_pid,
                                                  const std::basic_string<Char>& channel, Domain domain,
                                                  LaunchMode mode) {
  return {Widen<Char>("--root"),        root,
          Widen<Char>("--launcher"),    launcher,
          Widen<Char>("--parent-pid"),  Widen<Char>(std::to_string(parent_pid).c_str()),
          Widen<Char>("--channel"),     channel,
          Widen<Char>("--domain"),      Widen<Char>(DomainWord(domain)),
          Widen<Char>("--launch-mode"), Widen<Char>(ModeWord(mode))};
}

// The whole command line for CreateProcessW. The program's name is split up
// to the next quote with no escapes at all, so it is only wrapped in quotes;
// a name holding a quote (no Windows path can) gives an empty result.
template <class Char>
std::basic_string<Char> CommandLine(const std::basic_string<Char>& program,
                                    const std::vector<std::basic_string<Char>>& words) {
  if (program.find(Char('"')) != std::basic_string<Char>::npos) return {};
  std::basic_string<Char> line = Char('"') + program + Char('"');
  for (const auto& word : words) line += Char(' ') + QuoteArgument(word);
  return line;
}

inline std::vector<Text> UpdaterWords(const UpdaterRequest& r) {
  return UpdaterWords(r.root, r.launcher, r.parent_pid, r.channel, r.domain, r.mode);
}
inline Text UpdaterCommandLine(const UpdaterRequest& r) { return CommandLine(r.updater, UpdaterWords(r)); }

// What the updater told this launcher when it started it again.
enum class UpdateResult { NotChecked, Success, Failed };
template <class Char>
struct BasicUpdateOutcome {
  // --update-checked: the updater has run; do not start it again, start the game.
  bool checked = false;
  // Success: the channel's release is installed (now or already before).
  // Failed: it is not, and the installation is whole and unchanged. A
  // checked start without a known word counts as Failed.
  UpdateResult result = UpdateResult::NotChecked;
  std::basic_string<Char> channel;  // --update-channel, empty when absent
  std::basic_string<Char> domain;   // --update-domain: "legacy" or "v2"
};
using UpdateOutcome = BasicUpdateOutcome<Text::value_type>;

// Reads the updater's words from this launcher's argument vector (argv[0] is
// the program). Words it does not know are left to the launcher.
template <class Char>
BasicUpdateOutcome<Char> ReadUpdateOutcome(int argc, const Char* const* argv) {
  using S = std::basic_string<Char>;
  BasicUpdateOutcome<Char> out;
  bool success = false;
  for (int i = 1; i < argc; ++i) {
    const S word = argv[i];
    const bool has_value = i + 1 < argc;
    if (word == Widen<Char>("--update-checked")) {
      out.checked = true;
    } else if (has_value && word == Widen<Char>("--update-result")) {
      success = S(argv[++i]) == Widen<Char>("success");
    } else if (has_value && word == Widen<Char>("--update-channel")) {
      out.channel = argv[++i];
    } else if (has_value && word == Widen<Char>("--update-domain")) {
      out.domain = argv[++i];
    }
  }
  if (out.checked) out.result = success ? UpdateResult::Success : UpdateResult::Failed;
  return out;
}

#ifdef _WIN32

// This process's own command line, split as the updater's words were joined.
inline UpdateOutcome ReadUpdateOutcome() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) return {};
  const UpdateOutcome out = ReadUpdateOutcome<wchar_t>(argc, argv);
  LocalFree(argv);
  return out;
}

// Fills the request for the running launcher: its own path, its directory as
// root, its process id and RuduVodadur.exe beside it. False (with the
// system's error) when the path cannot be read whole.
inline bool ThisLauncher(UpdaterRequest& r, unsigned long* system_error = nullptr) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
    if (n == 0) {
      if (system_error) *system_error = GetLastError();
      return false;
    }
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  const size_t sep = path.find_last_of(L"\\/");
  if (sep == std::wstring::npos) {
    if (system_error) *system_error = ERROR_BAD_PATHNAME;
    return false;
  }
  r.launcher = path;
  r.root = WindowsDirectoryOf(path);
  r.updater = WindowsPathIn(r.root, std::wstring(L"RuduVodadur.exe"));
  r.parent_pid = GetCurrentProcessId();
  return true;
}

// Starts the updater and waits kUpdaterRefusalWaitMs for it to end early;
// true when it is at work, and the caller exits right after. No handle of the
// launcher's reaches it. False, and the launcher starts the game itself, with
// the system's error from CreateProcessW (ERROR_FILE_NOT_FOUND: no updater
// beside the launcher), or kUpdaterRefused when the updater refused its
// command line (its reason is on its standard error).
inline bool StartUpdater(const UpdaterRequest& r, unsigned long* system_error = nullptr, uint32_t* pid = nullptr) {
  std::wstring line = UpdaterCommandLine(r);
  if (line.empty()) {
    if (system_error) *system_error = ERROR_BAD_PATHNAME;
    return false;
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // CreateProcessW may write into the command line it is given. Suspended,
  // so that the event the updater sets once it accepted its command line is
  // made, under the updater's process id, before the updater looks for it.
  if (!CreateProcessW(r.updater.c_str(), &line[0], nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                      &startup, &process)) {
    if (system_error) *system_error = GetLastError();
    return false;
  }
  if (pid) *pid = process.dwProcessId;
  wchar_t name[64];
  wsprintfW(name, L"Local\\RuduVodadur-Accepted-%lu", process.dwProcessId);
  HANDLE accepted = CreateEventW(nullptr, TRUE, FALSE, name);
  // An event that existed already is someone else's: not a word of the updater's.
  if (accepted && GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(accepted);
    accepted = nullptr;
  }
  ResumeThread(process.hThread);
  CloseHandle(process.hThread);
  const HANDLE waits[2] = {process.hProcess, accepted};
  DWORD code = 0;
  const bool refused =
      WaitForMultipleObjects(accepted ? 2 : 1, waits, FALSE, kUpdaterRefusalWaitMs) == WAIT_OBJECT_0 &&
      GetExitCodeProcess(process.hProcess, &code) && code == kUpdaterExitBadCommandLine;
  if (accepted) CloseHandle(accepted);
  CloseHandle(process.hProcess);
  if (refused) {
    if (system_error) *system_error = kUpdaterRefused;
    return false;
  }
  return true;
}

#else  // POSIX: the words travel one by one, no quoting involved.

inline UpdateOutcome ReadUpdateOutcome(int argc, const char* const* argv) {
  return ReadUpdateOutcome<char>(argc, argv);
}

inline bool ThisLauncher(UpdaterRequest& r, unsigned long* system_error = nullptr) {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) {
    if (system_error) *system_error = static_cast<unsigned long>(errno);
    return false;
  }
  const std::string path(buf, static_cast<size_t>(n));
  const size_t sep = path.rfind('/');
  r.launcher = path;
  r.root = sep == 0 ? "/" : path.substr(0, sep);
  r.updater = path.substr(0, sep) + "/RuduVodadur";
  r.parent_pid = static_cast<uint32_t>(getpid());
  return true;
}

inline bool StartUpdater(const UpdaterRequest& r, unsigned long* system_error = nullptr, uint32_t* pid = nullptr) {
  std::vector<std::string> words = UpdaterWords(r);
  words.insert(words.begin(), r.updater);
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  int rc = posix_spawn_file_actions_init(&actions);
  if (rc != 0) {
    if (system_error) *system_error = static_cast<unsigned long>(rc);
    return false;
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // As on Windows, nothing of the launcher's but the standard streams.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  pid_t child = 0;
  rc = posix_spawn(&child, r.updater.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    if (system_error) *system_error = static_cast<unsigned long>(rc);
    return false;
  }
  if (pid) *pid = static_cast<uint32_t>(child);
  // The updater is this process's child: an early end is reaped here.
  for (unsigned long waited = 0; waited < kUpdaterRefusalWaitMs; waited += 10) {
    int status = 0;
    const pid_t ended = waitpid(child, &status, WNOHANG);
    if (ended == child) {
      if (WIFEXITED(status) && static_cast<unsigned long>(WEXITSTATUS(status)) == kUpdaterExitBadCommandLine) {
        if (system_error) *system_error = kUpdaterRefused;
        return false;
      }
      break;
    }
    if (ended < 0 && errno != EINTR) break;
    usleep(10000);
  }
  return true;
}

#endif

}  // namespace rudu
