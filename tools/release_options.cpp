// The release tool's command line: parsing its words and checking options.
#include "release_options.h"

#include <algorithm>
#include <iterator>

namespace release {
namespace {

// Options that take no value.
const char* const kFlags[] = {"allow-empty", "offline", "json"};

}  // namespace

// The first word is the command; each later word is a help switch, a flag from kFlags, an option
// taking the next word whatever it is, or a positional, e.g. "--out --offline" sets out to
// "--offline", a repeated option keeps its last value, and "-x" is positional.
bool ParseArguments(const std::vector<std::string>& words, Arguments& args, std::string& error) {
  if (words.empty()) {
    error = "no command";
    return false;
  }
  args.command = words[0];
  // Help may be the command itself or any later -h or --help; parsing still continues over the
  // other words.
  if (args.command == "--help" || args.command == "-h" || args.command == "help") args.help = true;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--help" || w == "-h") {
      args.help = true;
    } else if (w == "--") {
      // A bare "--" is refused rather than ending the options.
      error = "'--' is not an option";
      return false;
    } else if (w.compare(0, 2, "--") == 0 &&
               std::any_of(std::begin(kFlags), std::end(kFlags), [&](const char* f) { return w.substr(2) == f; })) {
      args.flags.insert(w.substr(2));
    } else if (w.compare(0, 2, "--") == 0) {
      if (i + 1 >= words.size()) {
        error = "option " + w + " needs a value";
        return false;
      }
      args.options[w.substr(2)] = words[++i];
    } else {
      args.positional.push_back(w);
    }
  }
  return true;
}

bool Require(const Arguments& args, const char* name, std::string& value, std::string& error) {
  auto it = args.options.find(name);
  // An empty value counts as missing.
  if (it == args.options.end() || it->second.empty()) {
    error = std::string("missing --") + name;
    return false;
  }
  value = it->second;
  return true;
}

// Flags and valued options are checked against one list, so a command's known names cover both
// kinds; the first unknown name refuses.
bool CheckOptions(const Arguments& args, std::initializer_list<const char*> known, std::string& error) {
  for (const auto& flag : args.flags) {
    if (std::none_of(known.begin(), known.end(), [&](const char* k) { return flag == k; })) {
      error = "unknown option --" + flag + " for " + args.command;
      return false;
    }
  }
  for (const auto& option : args.options) {
    if (std::none_of(known.begin(), known.end(), [&](const char* k) { return option.first == k; })) {
      error = "unknown option --" + option.first + " for " + args.command;
      return false;
    }
  }
  return true;
}

bool ParseDomain(const std::string& word, UpdateDomain& domain, std::string& error) {
  // Matching is exact and case-sensitive: "V2" is refused.
  if (word == "legacy" || word == "v2") {
    domain = word == "v2" ? UpdateDomain::V2 : UpdateDomain::Legacy;
    return true;
  }
  error = "--domain must be legacy or v2";
  return false;
}

// Only checks the word; nothing is stored.
bool ParseChannel(const std::string& word, std::string& error) {
  if (word == "stable" || word == "test") return true;
  error = "--channel must be stable or test";
  return false;
}

}  // namespace release
