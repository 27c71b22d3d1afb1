// Bridge mode: the update check runs on a worker thread behind a small
// progress window (Windows), or on a plain worker thread (headless POSIX).
#pragma once

#include <string>

#include "platform/platform.h"

// Runs work(context, error) on a worker thread and returns once it has ended.
// True when the work ran: `result` and `error` are then the work's own. False
// when the window or the worker could not be made: the work has not run,
// `result` is false and `error` tells why.
bool RunUpdateWithProgressWindow(platform::ProgressWork work, void* context, bool& result, std::u16string& error);
