/*
 * Turns the platform progress-window runner's outcome into a bool and a fixed error sentence.
 * Every outcome other than a completed run leaves `result` false.
 */
#include "update_progress.h"

bool RunUpdateWithProgressWindow(platform::ProgressWork work, void* context, bool& result, std::u16string& error) {
  result = false;
  switch (platform::RunBehindProgressWindow(work, context, result, error)) {
    case platform::ProgressRunResult::Ran:
      return true;
    case platform::ProgressRunResult::WindowFailed:
      result = false;
      error = u"Cannot create the update progress window.";
      return false;
    case platform::ProgressRunResult::WorkerFailed:
      result = false;
      error = u"Cannot start the update worker.";
      return false;
  }
  // Reached only for a value outside the three handled outcomes.
  result = false;
  error = u"Cannot start the update worker.";
  return false;
}
