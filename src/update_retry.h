// How often a step that another program may refuse for a moment is tried:
// a download, or the launcher's start just after a scanner opened it.
#pragma once

#include <cstdint>

// Three tries: 250 ms after the first, 750 ms after the second.
constexpr int kRetryAttempts = 3;
constexpr uint32_t kRetryWaitsMs[kRetryAttempts - 1] = {250, 750};
