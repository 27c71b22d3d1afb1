/* A stand-in for a game's launcher, for the rehearsal walkthrough. Started by
 * the player (no arguments) it starts RuduVodadur.exe beside it with the
 * launcher's command line and exits, as a launcher does. Started again by the
 * updater (--update-checked ...) it appends that command line to
 * launcher-started.txt beside it, so the walkthrough sees the result word.
 *
 *   x86_64-w64-mingw32-gcc-posix -municode -o ZodiDizorOri.exe rehearsal_launcher.c
 */
#include <windows.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

static int Record(const wchar_t* dir) {
  wchar_t path[MAX_PATH + 32];
  _snwprintf(path, MAX_PATH + 32, L"%ls\\launcher-started.txt", dir);
  path[MAX_PATH + 31] = 0;
  FILE* f = _wfopen(path, L"ab");
  if (!f) {
    fwprintf(stderr, L"launcher: cannot open %ls\n", path);
    return 1;
  }
  char line[4096];
  const int n = WideCharToMultiByte(CP_UTF8, 0, GetCommandLineW(), -1, line, sizeof line, NULL, NULL);
  const int ok = n > 0 && fprintf(f, "%s\r\n", line) > 0;
  return fclose(f) == 0 && ok ? 0 : 1;
}

int wmain(int argc, wchar_t** argv) {
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(NULL, self, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 1;
  wchar_t dir[MAX_PATH];
  wcscpy(dir, self);
  *wcsrchr(dir, L'\\') = 0;
  if (argc > 1 && wcscmp(argv[1], L"--update-checked") == 0) return Record(dir);

  /* The folder never ends in a backslash here (it is not a drive's root), so
   * plain quotes are exact. */
  wchar_t command[4 * MAX_PATH];
  _snwprintf(command, 4 * MAX_PATH,
             L"\"%ls\\RuduVodadur.exe\" --root \"%ls\" --launcher \"%ls\" --parent-pid %lu --domain legacy "
             L"--channel stable",
             dir, dir, self, (unsigned long)GetCurrentProcessId());
  command[4 * MAX_PATH - 1] = 0;
  STARTUPINFOW si;
  PROCESS_INFORMATION pi;
  memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  if (!CreateProcessW(NULL, command, NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) {
    fwprintf(stderr, L"launcher: cannot start %ls\\RuduVodadur.exe (error %lu)\n", dir, GetLastError());
    return 1;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return 0;
}
