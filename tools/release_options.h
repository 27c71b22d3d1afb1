// The release tool's command line: its words as a command with options, and
// the checks of options that every command makes alike.
#pragma once

#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "update_arguments.h"

namespace release {

struct Arguments {
  std::string command;
  std::map<std::string, std::string> options;
  std::set<std::string> flags;
  std::vector<std::string> positional;
  bool help = false;
};

// `words` without the program's name. False, with `error`, when there is no
// command or an option lacks its value.
bool ParseArguments(const std::vector<std::string>& words, Arguments& args, std::string& error);

// The value of a required option, or an error naming it.
bool Require(const Arguments& args, const char* name, std::string& value, std::string& error);

// False, with `error`, for an option or flag the command does not know.
bool CheckOptions(const Arguments& args, std::initializer_list<const char*> known, std::string& error);

bool ParseDomain(const std::string& word, UpdateDomain& domain, std::string& error);
bool ParseChannel(const std::string& word, std::string& error);

}  // namespace release
