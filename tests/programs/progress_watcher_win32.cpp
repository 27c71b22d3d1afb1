// Watches the progress window from outside, as the user would see it: polls
// the top-level windows of class "RuduVodadurProgressV2" that belong to one
// process and writes what it sees, with times, to a file.
//
//   progress_watcher_win32 <pid> <ready-event> <stop-event> <output> [--close]
//
// A pid of 0 watches such windows of any process (for a program whose id is
// not known before it starts).
// The ready event is set once polling runs; polling ends when the stop event
// is set. With --close, WM_CLOSE and then SC_CLOSE (the title bar's close
// button and Alt+F4) are sent to each window the moment it is seen visible.
//
// Output lines (times are milliseconds of the performance counter, which all
// processes share; handles and styles in hex; texts as UTF-16 units in hex):
//   state <ms> <hwnd> <visible>       on every change; hwnd 0: no window
//   window <hwnd> <title> <left> <top> <right> <bottom> <style> <exstyle>
//          <menu> <screen-cx> <screen-cy>
//   text <hwnd> <class> <style> <x> <y> <width> <height> <text>
//                                     these two once a window is first visible
//   close <ms> <hwnd> <close-answered> <syscommand-answered> <still-there>
// Class data (style, brush, cursor) is left out: it can be read only inside
// the process that registered the class.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

namespace {

DWORD g_pid = 0;

long long NowMs() {
  LARGE_INTEGER frequency, counter;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&counter);
  return counter.QuadPart * 1000 / frequency.QuadPart;
}

std::string Hex(const wchar_t* text, int length) {
  std::string out;
  char unit[8];
  for (int i = 0; i < length; ++i) {
    snprintf(unit, sizeof unit, "%04x", static_cast<unsigned>(static_cast<unsigned short>(text[i])));
    out += unit;
  }
  return out.empty() ? "-" : out;
}

BOOL CALLBACK FindOurs(HWND window, LPARAM found) {
  wchar_t name[64];
  if (!GetClassNameW(window, name, 64) || wcscmp(name, L"RuduVodadurProgressV2") != 0) return TRUE;
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  if (g_pid != 0 && pid != g_pid) return TRUE;
  *reinterpret_cast<HWND*>(found) = window;
  return FALSE;
}

HWND FindProgressWindow() {
  HWND found = nullptr;
  EnumWindows(FindOurs, reinterpret_cast<LPARAM>(&found));
  return found;
}

void Describe(FILE* out, HWND window) {
  wchar_t title[256];
  int title_length = GetWindowTextW(window, title, 256);
  RECT r{};
  GetWindowRect(window, &r);
  fprintf(out, "window %llx %s %ld %ld %ld %ld %lx %lx %llu %d %d\n",
          static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(window)), Hex(title, title_length).c_str(),
          r.left, r.top, r.right, r.bottom, static_cast<unsigned long>(GetWindowLongW(window, GWL_STYLE)),
          static_cast<unsigned long>(GetWindowLongW(window, GWL_EXSTYLE)),
          static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(GetMenu(window))),
          GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
  for (HWND child = GetWindow(window, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
    wchar_t class_name[64];
    int class_length = GetClassNameW(child, class_name, 64);
    wchar_t text[512];
    DWORD_PTR length = 0;
    // WM_GETTEXT is marshalled across processes; the window's thread pumps.
    if (!SendMessageTimeoutW(child, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 5000,
                             &length))
      length = 0;
    RECT c{};
    GetWindowRect(child, &c);
    MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&c), 2);
    fprintf(out, "text %llx %s %lx %ld %ld %ld %ld %s\n",
            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(window)), Hex(class_name, class_length).c_str(),
            static_cast<unsigned long>(GetWindowLongW(child, GWL_STYLE)), c.left, c.top, c.right - c.left,
            c.bottom - c.top, Hex(text, static_cast<int>(length)).c_str());
  }
  fflush(out);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: progress_watcher_win32 <pid> <ready-event> <stop-event> <output> [--close]\n");
    return 2;
  }
  g_pid = wcstoul(argv[1], nullptr, 10);
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[2]);
  HANDLE stop = OpenEventW(SYNCHRONIZE, FALSE, argv[3]);
  FILE* out = _wfopen(argv[4], L"wb");
  const bool close = argc > 5 && wcscmp(argv[5], L"--close") == 0;
  if (!ready || !stop || !out) {
    fprintf(stderr, "progress_watcher_win32: cannot open the events or the output file\n");
    return 2;
  }

  std::set<HWND> described, closed;
  HWND last_window = reinterpret_cast<HWND>(-1);
  int last_visible = -1;
  bool signalled = false;
  for (;;) {
    const bool stopping = WaitForSingleObject(stop, 0) == WAIT_OBJECT_0;
    HWND window = FindProgressWindow();
    const int visible = window && IsWindowVisible(window) ? 1 : 0;
    const long long now = NowMs();
    if (window != last_window || visible != last_visible) {
      fprintf(out, "state %lld %llx %d\n", now, static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(window)),
              visible);
      fflush(out);
      last_window = window;
      last_visible = visible;
    }
    // Described once it is visible: by then its text control surely exists.
    if (visible && !described.count(window)) {
      described.insert(window);
      Describe(out, window);
    }
    if (close && visible && !closed.count(window)) {
      closed.insert(window);
      const long long at = NowMs();
      DWORD_PTR ignored = 0;
      const bool close_answered =
          SendMessageTimeoutW(window, WM_CLOSE, 0, 0, SMTO_ABORTIFHUNG, 5000, &ignored) != 0;
      const bool syscommand_answered =
          SendMessageTimeoutW(window, WM_SYSCOMMAND, SC_CLOSE, 0, SMTO_ABORTIFHUNG, 5000, &ignored) != 0;
      fprintf(out, "close %lld %llx %d %d %d\n", at,
              static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(window)), close_answered ? 1 : 0,
              syscommand_answered ? 1 : 0, IsWindow(window) ? 1 : 0);
      fflush(out);
    }
    if (!signalled) {
      SetEvent(ready);
      signalled = true;
    }
    if (stopping) break;
    Sleep(5);
  }
  fclose(out);
  return 0;
}
