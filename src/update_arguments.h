// The updater's command line: the options the launcher passes, read and
// proven (the root, the launcher by its long name, the domain and channel).
#pragma once

#include <cstdint>
#include <string>

enum class UpdateDomain : uint32_t { Legacy = 1, V2 = 2 };

// The validated command line. `root` and `launcher` are full paths that passed
// every check of ParseUpdateArguments; nothing later checks them again.
struct UpdateArguments {
  std::u16string root;
  std::u16string launcher;
  std::u16string channel = u"stable";
  UpdateDomain domain = UpdateDomain::Legacy;
  bool bridge_mode = false;
  uint32_t parent_pid = 0;
};

// Reads option/value pairs from argv[1..argc-1] into `args` (expected fresh).
// An option given again replaces its earlier value. On failure `error` holds
// one fixed sentence and `args` must not be used; `detail`, when asked for,
// names what the sentence is about (the option, its value, the path and the
// system's error) for whoever started the program.
bool ParseUpdateArguments(int argc, const char16_t* const* argv, UpdateArguments& args, std::u16string& error,
                          std::u16string* detail = nullptr);

// "legacy" or "v2"; every value other than V2 counts as legacy.
const char16_t* UpdateDomainWord(UpdateDomain domain);
