// The update log: one time-stamped line per event, appended to
// <state directory>\logs\update.log.
#pragma once

#include <string>

#include "update_paths.h"

// Appends one time-stamped line to the run's update log. Never fails visibly:
// when the log cannot be written the line is lost.
void WriteUpdateLog(const UpdatePaths& paths, const std::u16string& message);
