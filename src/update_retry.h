// How often a step that another program may refuse for a moment is tried:
// a download, or the launcher's start just after a scanner opened it.
#pragma once

#include <cstdint>

#include "rudu_build_config.h"

// Three tries: 250 ms after the first, 750 ms after the second (a test
// build: 100 ms and 300 ms).
constexpr int kRetryAttempts = 3;
constexpr uint32_t kRetryWaitsMs[kRetryAttempts - 1] = {build_config::kRetryFirstWaitMs,
                                                        3 * build_config::kRetryFirstWaitMs};
