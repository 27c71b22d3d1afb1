// Shows the bridge-mode progress window for a while, for a screenshot:
//   show_progress_win32 <milliseconds>
// The work only waits, so the window stays up until it ends.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cwchar>

#include "update_progress.h"

namespace {
bool Wait(void* context, std::u16string&) {
  Sleep(*static_cast<DWORD*>(context));
  return true;
}
}  // namespace

int wmain(int argc, wchar_t** argv) {
  DWORD milliseconds = argc > 1 ? wcstoul(argv[1], nullptr, 10) : 10000;
  bool result = false;
  std::u16string error;
  if (!RunUpdateWithProgressWindow(Wait, &milliseconds, result, error)) {
    fprintf(stderr, "show_progress_win32: the progress window could not run\n");
    return 1;
  }
  return 0;
}
