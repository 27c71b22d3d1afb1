// POSIX backend of the progress window: the program is headless here, so
// there is no window, but the work still runs on its own thread, as on
// Windows, and is joined before its result is handed back.
#include <system_error>
#include <thread>

#include "platform/platform.h"

namespace platform {

ProgressRunResult RunBehindProgressWindow(ProgressWork work, void* context, bool& result, std::u16string& error) {
  result = false;
  bool work_result = false;
  std::u16string work_error;
  std::thread worker;
  try {
    worker = std::thread([&] { work_result = work ? work(context, work_error) : false; });
  } catch (const std::system_error&) {
    return ProgressRunResult::WorkerFailed;
  }
  worker.join();
  result = work_result;
  error = work_error;
  return ProgressRunResult::Ran;
}

}  // namespace platform
