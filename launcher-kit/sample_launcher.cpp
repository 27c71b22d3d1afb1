// A launcher built on rudu_launch.h, to copy from. Started by the player, it
// starts RuduVodadur beside itself and exits; started again by the updater,
// it reports the result and would start the game. Each start also appends
// one line to "sample-launcher.log" beside it, which is where a windowed
// launcher's output can be read.
//
//   sample_launcher [--root DIR] [--channel stable|test] [--domain legacy|v2] [--launch-mode latest|bridge]
//
// --root stands in for a root the launcher learnt elsewhere (an installer's
// registry entry, often with a trailing backslash); by default it is the
// launcher's own directory.
#include <cstdio>
#include <string>

#include "rudu_launch.h"

namespace {

#ifdef _WIN32
std::string Utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
  return out;
}
FILE* OpenAppend(const std::wstring& path) { return _wfopen(path.c_str(), L"ab"); }
const wchar_t kSeparator = L'\\';
#else
std::string Utf8(const std::string& text) { return text; }
FILE* OpenAppend(const std::string& path) { return std::fopen(path.c_str(), "ab"); }
const char kSeparator = '/';
#endif

// The line goes to standard output and to the log beside the program.
void Report(const rudu::Text& directory, const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  if (FILE* log = OpenAppend(directory + kSeparator + RUDU_TEXT("sample-launcher.log"))) {
    std::fprintf(log, "%s\n", line.c_str());
    std::fclose(log);
  }
}

int Run(int argc, const rudu::Text::value_type* const* argv) {
  rudu::UpdaterRequest request;
  unsigned long why = 0;
  if (!rudu::ThisLauncher(request, &why)) {
    std::fprintf(stderr, "sample launcher: cannot read its own path (system error %lu)\n", why);
    return 1;
  }
  const rudu::Text directory = request.root;

  const auto outcome = rudu::ReadUpdateOutcome(argc, argv);
  if (outcome.checked) {
    // Started again by the updater: the game starts now, whatever the word.
    // Starting the updater here would loop.
    Report(directory, std::string("update checked: result=") +
                          (outcome.result == rudu::UpdateResult::Success ? "success" : "failed") +
                          " channel=" + Utf8(outcome.channel) + " domain=" + Utf8(outcome.domain));
    return 0;
  }

  for (int i = 1; i + 1 < argc; i += 2) {
    const rudu::Text option = argv[i], value = argv[i + 1];
    if (option == RUDU_TEXT("--root")) {
      request.root = value;
    } else if (option == RUDU_TEXT("--channel")) {
      request.channel = value;
    } else if (option == RUDU_TEXT("--domain")) {
      request.domain = value == RUDU_TEXT("v2") ? rudu::Domain::V2 : rudu::Domain::Legacy;
    } else if (option == RUDU_TEXT("--launch-mode")) {
      request.mode = value == RUDU_TEXT("bridge") ? rudu::LaunchMode::Bridge : rudu::LaunchMode::Latest;
    } else {
      std::fprintf(stderr, "sample launcher: unknown option %s\n", Utf8(option).c_str());
      return 2;
    }
  }
  if (argc % 2 == 0) {
    std::fprintf(stderr, "sample launcher: %s has no value\n", Utf8(argv[argc - 1]).c_str());
    return 2;
  }

  uint32_t pid = 0;
  if (!rudu::StartUpdater(request, &why, &pid)) {
    // A launcher that cannot update still starts the game.
    if (why == rudu::kUpdaterRefused) {
      Report(directory, "the updater refused its command line (exit 2) " + Utf8(rudu::UpdaterCommandLine(request)) +
                            "; starting the game without an update");
    } else {
      Report(directory, "cannot start the updater " + Utf8(request.updater) + " (system error " + std::to_string(why) +
                            "); starting the game without an update");
    }
    return 0;
  }
  Report(directory, "updater started: pid=" + std::to_string(pid) + " " + Utf8(rudu::UpdaterCommandLine(request)));
  return 0;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) { return Run(argc, argv); }
#else
int main(int argc, char** argv) { return Run(argc, argv); }
#endif
