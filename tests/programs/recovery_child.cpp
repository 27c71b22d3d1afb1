// Runs the recovery that a player's next start makes first, in a process of
// its own, and nothing else:
//
//   recovery_child <legacy|v2> <root>
//
// The launcher is <root>\ZodiDizorOri.exe. Output: "result ok" or "result
// failed <message>"; exit code 0 for ok, 1 for failed, 2 for a usage error.
//
// transaction_child does the same, but it links the transfer code (its apply
// stages files), and so, on Linux, libcurl with its thirty libraries, whose
// loading is most of a start's cost. The power-loss replay starts a recovery
// for each of its tens of thousands of distinct states, so this one links
// only what a recovery calls.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "update_arguments.h"
#include "update_recovery.h"

namespace {

int Run(const std::vector<std::u16string>& words) {
  if (words.size() != 3) {
    std::fprintf(stderr, "usage: recovery_child <legacy|v2> <root>\n");
    return 2;
  }
  UpdateArguments args;
  if (words[1] == u"legacy")
    args.domain = UpdateDomain::Legacy;
  else if (words[1] == u"v2")
    args.domain = UpdateDomain::V2;
  else
    return 2;
  if (!platform::FullPath(words[2], args.root)) return 2;
  args.launcher = args.root + u"\\ZodiDizorOri.exe";
  args.channel = u"stable";
  std::u16string error;
  const bool ok = EnsureUpdateRestartSafe(args, error);
  std::string message;
  platform::Utf16ToUtf8(error, message);
  if (ok)
    std::printf("result ok\n");
  else
    std::printf("result failed %s\n", message.c_str());
  std::fflush(stdout);
  return ok ? 0 : 1;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  std::vector<std::u16string> words;
  for (int i = 0; i < argc; ++i) words.emplace_back(reinterpret_cast<const char16_t*>(argv[i]));
  return Run(words);
}
#else
int main(int argc, char** argv) {
  std::vector<std::u16string> words;
  for (int i = 0; i < argc; ++i) {
    std::u16string word;
    platform::Utf8ToUtf16(argv[i], word);
    words.push_back(word);
  }
  return Run(words);
}
#endif
