// An updater stand-in for the launcher kit's tests: whatever its command
// line, it says at once that it accepted it, as the updater does, and then
// ends a second later with the refusal's exit code 2. A launcher that heard
// the acceptance has already gone on; one that did not takes the late exit
// for a refusal.
#include "platform/platform.h"

#ifdef _WIN32
int wmain() {
#else
int main() {
#endif
  platform::AnnounceCommandLineAccepted();
  platform::SleepMilliseconds(1000);
  return 2;
}
