// RuduVodadur on POSIX: the same run, headless. The words arrive already
// split, in UTF-8; one that is not valid UTF-8 cannot name a path or option,
// and the command line is refused as Windows refuses one it cannot split.
#include <string>
#include <vector>

#include "platform/platform.h"
#include "updater_main.h"

#ifdef RUDU_PROGRAM_FAULTS
#include "program_faults.h"
#endif

int main(int argc, char** argv) {
#ifdef RUDU_PROGRAM_FAULTS
  test::InstallProgramFaultsFromEnvironment();
#endif
  std::vector<std::u16string> words;
  for (int i = 0; i < argc; ++i) {
    std::u16string word;
    if (!platform::Utf8ToUtf16(argv[i], word)) {
      const std::string index = std::to_string(i);
      return ReportBadCommandLine(u"Updater command line is invalid. (word " +
                                  std::u16string(index.begin(), index.end()) + u" is not valid UTF-8)");
    }
    words.push_back(word);
  }
  std::vector<const char16_t*> pointers;
  for (const auto& w : words) pointers.push_back(w.c_str());
  pointers.push_back(nullptr);
  return RunUpdater(argc, pointers.data());
}
