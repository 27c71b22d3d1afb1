/*
 * Runs a separate watcher program against the progress window and turns its line-based report into
 * a Watch. The ProgressWatcher constructor names two manual-reset events after this process and a
 * counter, starts the watcher with those names and an output file in its temporary directory, then
 * waits for the ready event. Stop signals the stop event, waits for a zero exit code and parses
 * the file line by line, choosing a record type by each line's first word. Watch's queries work
 * over the sightings in the order they were recorded. The hex helpers carry UTF-16 text as one
 * token with no whitespace.
 */
#include "progress_watch.h"

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <sstream>

namespace test {

bool NoDisplay(std::string& why) {
  if (!RunningUnderWine()) return false;
  wchar_t display[256];
  DWORD n = GetEnvironmentVariableW(L"DISPLAY", display, 256);
  // GetEnvironmentVariableW returns 0 when DISPLAY is not set, and a size of 256 or more when the
  // value does not fit the buffer; either counts as no display.
  if (n == 0 || n >= 256) {
    why = "no X display for Wine (run under Xvfb)";
    return true;
  }
  // The first process of a Wine session sets up its desktop; one started
  // without a display leaves the whole session unable to make windows.
  HWND probe = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  // A 1x1 popup without WS_VISIBLE is never shown, and it is enough to learn whether this session
  // can make windows; it is destroyed at once.
  if (probe) {
    DestroyWindow(probe);
    return false;
  }
  why = "Wine cannot make any window: this session's desktop has no X display (stop its wineserver, run under Xvfb)";
  return true;
}

// Converts ticks to milliseconds: a frequency of 10,000,000 and a counter of 25,000,000 give 2500.
long long NowMs() {
  LARGE_INTEGER frequency, counter;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&counter);
  return counter.QuadPart * 1000 / frequency.QuadPart;
}

// Each unit becomes four lowercase hex digits, so u"A" gives "0041". An empty text gives "-"
// because Stop reads fields with >>, where an empty field would vanish and shift every later
// field.
std::string HexUnits(const std::u16string& text) {
  std::string out;
  char unit[8];
  for (char16_t c : text) {
    snprintf(unit, sizeof unit, "%04x", static_cast<unsigned>(c));
    out += unit;
  }
  return out.empty() ? "-" : out;
}

// Reads four digits at a time, so a trailing group shorter than four is ignored; "-" gives the
// empty text.
std::u16string FromHexUnits(const std::string& hex) {
  std::u16string out;
  if (hex == "-") return out;
  for (size_t i = 0; i + 4 <= hex.size(); i += 4)
    out += static_cast<char16_t>(std::stoul(hex.substr(i, 4), nullptr, 16));
  return out;
}

// The first sighting of `window` sets created, its first visible sighting sets shown, and once
// shown, a hidden sighting sets gone. Any sighting of another window, including 0, after creation
// also sets gone. Example: (10, A, hidden), (20, A, visible), (35, 0, hidden) gives created 10,
// shown 20, gone 35.
Watch::Timeline Watch::Of(unsigned long long window) const {
  Timeline t;
  for (const auto& s : sightings) {
    if (s.window == window) {
      if (t.created < 0) t.created = s.at;
      if (s.visible && t.shown < 0) t.shown = s.at;
      if (!s.visible && t.shown >= 0 && t.gone < 0) t.gone = s.at;
    } else if (t.created >= 0 && t.gone < 0) {
      t.gone = s.at;
    }
  }
  return t;
}

// Only consecutive repeats are merged and zeros skipped, so A, A, 0, B, A gives A, B, A.
std::vector<unsigned long long> Watch::Windows() const {
  std::vector<unsigned long long> out;
  for (const auto& s : sightings)
    if (s.window && (out.empty() || out.back() != s.window)) out.push_back(s.window);
  return out;
}

std::string Watch::Describe() const {
  std::string out;
  for (const auto& s : sightings)
    out += "  " + std::to_string(s.at) + " window " + std::to_string(s.window) + (s.visible ? " visible\n" : " hidden\n");
  return out;
}

namespace {
std::wstring Wide(const std::u16string& s) { return std::wstring(s.begin(), s.end()); }
}  // namespace

ProgressWatcher::ProgressWatcher(uint32_t pid, bool close) {
  // The process id plus this counter keeps event names distinct between watchers in one process
  // and between test processes.
  static int counter = 0;
  const std::wstring base = L"Local\\rudu-progress-watch-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(counter++);
  ready_ = CreateEventW(nullptr, TRUE, FALSE, (base + L"-ready").c_str());
  stop_ = CreateEventW(nullptr, TRUE, FALSE, (base + L"-stop").c_str());
  output_ = dir_ / u"watch.txt";
  const std::u16string program = ExecutableDirectory() + u"\\progress_watcher_win32.exe";
  std::wstring command = L"\"" + Wide(program) + L"\" " + std::to_wstring(pid) + L" " + base + L"-ready " + base +
                         L"-stop \"" + Wide(output_) + L"\"" + (close ? L" --close" : L"");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!ready_ || !stop_ ||
      !CreateProcessW(Wide(program).c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    problem_ = "cannot start progress_watcher_win32.exe";
    return;
  }
  CloseHandle(pi.hThread);
  process_ = pi.hProcess;
  // WAIT_OBJECT_0 means ready was signaled. A watcher that exits first, or the two-minute timeout,
  // sets problem_, but process_ is kept so the destructor still reaps the process.
  HANDLE waits[2] = {ready_, process_};
  // Wine may take a while to start a process on a busy machine.
  if (WaitForMultipleObjects(2, waits, FALSE, 120000) != WAIT_OBJECT_0) problem_ = "the watcher did not start";
}

ProgressWatcher::~ProgressWatcher() {
  if (process_) {
    SetEvent(stop_);
    if (WaitForSingleObject(process_, 30000) != WAIT_OBJECT_0) TerminateProcess(process_, 1);
    CloseHandle(process_);
  }
  if (ready_) CloseHandle(ready_);
  if (stop_) CloseHandle(stop_);
}

// An empty Watch comes back when the watcher never started or did not exit with code 0 within 60
// seconds.
Watch ProgressWatcher::Stop() {
  Watch watch;
  if (!process_) return watch;
  SetEvent(stop_);
  DWORD code = 1;
  if (WaitForSingleObject(process_, 60000) != WAIT_OBJECT_0 || !GetExitCodeProcess(process_, &code) || code != 0) {
    problem_ = "the watcher failed";
    return watch;
  }
  std::istringstream lines(ReadFile(output_));
  std::string line;
  // A fresh stream per line keeps one line's std::hex from carrying into the next; unknown first
  // words are skipped.
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "state") {
      Sighting s;
      int visible = 0;
      in >> s.at >> std::hex >> s.window >> std::dec >> visible;
      s.visible = visible != 0;
      watch.sightings.push_back(s);
    } else if (kind == "window") {
      WindowFacts f;
      std::string title;
      in >> std::hex >> f.window >> title >> std::dec >> f.left >> f.top >> f.right >> f.bottom >> std::hex >>
          f.style >> f.exstyle >> std::dec >> f.menu >> f.screen_cx >> f.screen_cy;
      f.title = FromHexUnits(title);
      watch.windows.push_back(f);
    } else if (kind == "text" && !watch.windows.empty()) {
      WindowFacts& f = watch.windows.back();
      std::string child_class, text;
      unsigned long long window = 0;
      in >> std::hex >> window >> child_class >> f.child_style >> std::dec >> f.child_x >> f.child_y >>
          f.child_width >> f.child_height >> text;
      f.child_class = FromHexUnits(child_class);
      f.child_text = FromHexUnits(text);
      f.children++;
    } else if (kind == "close") {
      CloseAttempt c;
      int a = 0, b = 0, there = 0;
      in >> c.at >> std::hex >> c.window >> std::dec >> a >> b >> there;
      c.close_answered = a != 0;
      c.syscommand_answered = b != 0;
      c.still_there = there != 0;
      watch.closes.push_back(c);
    }
  }
  return watch;
}

}  // namespace test

#endif  // _WIN32
