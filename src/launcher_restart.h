// The launcher's start after an update check, with the result words it reads.
#pragma once

#include <string>

#include "update_arguments.h"

// The launcher's command line after an update check: the quoted launcher path,
// then --update-checked --update-result success|failed --update-channel
// <channel> --update-domain legacy|v2.
std::u16string LauncherCommandLine(const UpdateArguments& args, bool update_succeeded);

// Starts the launcher with that command line and the game root as working
// directory, and does not wait for it. On false `error` holds
// "Failed to restart the launcher executable.".
bool StartLauncher(const UpdateArguments& args, bool update_succeeded, std::u16string& error);
