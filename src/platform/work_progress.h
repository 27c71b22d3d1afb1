// The work this process has done, as a count that only grows: bytes received,
// bytes hashed, a change made on disk. The guard's heartbeat moves the guard's
// time stamp only while this count moves, so an update whose work has stopped
// (a hung thread, a loop that waits for nothing) reads as quiet to the
// updater that waits for it, however alive the process is.
#pragma once

#include <cstdint>

namespace platform {

// One step of work done. Any thread; costs one relaxed atomic increment.
void NoteWorkProgress();
// The steps so far; only compared with an earlier reading.
uint64_t WorkProgress();

}  // namespace platform
