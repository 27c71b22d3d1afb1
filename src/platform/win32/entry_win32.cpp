// RuduVodadur.exe: a windowed program without a console. The command line is
// read with GetCommandLineW; the parameters Windows passes are not used.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "updater_main.h"

#ifdef RUDU_PROGRAM_FAULTS
#include "program_faults.h"
#endif

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
#ifdef RUDU_PROGRAM_FAULTS
  test::InstallProgramFaultsFromEnvironment();
#endif
  int argc = 0;
  LPWSTR* split = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!split) return ReportBadCommandLine(u"Windows cannot split it (error " + platform::DescribeSystemError(GetLastError()) + u").");
  // The words are copied so that the vector is released before the run.
  std::vector<std::u16string> words;
  for (int i = 0; i < argc; ++i) words.emplace_back(reinterpret_cast<const char16_t*>(split[i]));
  LocalFree(split);
  std::vector<const char16_t*> argv;
  for (const auto& w : words) argv.push_back(w.c_str());
  argv.push_back(nullptr);
  return RunUpdater(argc, argv.data());
}
