// Watching the progress window from another process (Windows only): runs
// tests/programs/progress_watcher_win32 and reads back what it saw.
#pragma once

#ifdef _WIN32

#include <cstdint>
#include <string>
#include <vector>

#include "test_support.h"

namespace test {

// True (with `why`) when no window can be made: under Wine with no X
// display, or in a Wine session whose desktop came up without one.
bool NoDisplay(std::string& why);

// The watcher's clock: milliseconds of the performance counter, which all
// processes share.
long long NowMs();

// UTF-16 units as hex, four digits each ("-" for none), and back.
std::string HexUnits(const std::u16string& text);
std::u16string FromHexUnits(const std::string& hex);

struct Sighting {
  long long at = 0;
  unsigned long long window = 0;  // 0: no window
  bool visible = false;
};

// A window as it looked when first seen visible.
struct WindowFacts {
  unsigned long long window = 0;
  std::u16string title;
  long left = 0, top = 0, right = 0, bottom = 0;
  unsigned long style = 0, exstyle = 0;
  unsigned long long menu = 0;
  int screen_cx = 0, screen_cy = 0;
  int children = 0;
  // The last child control.
  std::u16string child_class;
  unsigned long child_style = 0;
  long child_x = 0, child_y = 0, child_width = 0, child_height = 0;  // in the client area
  std::u16string child_text;
};

struct CloseAttempt {
  long long at = 0;
  unsigned long long window = 0;
  bool close_answered = false, syscommand_answered = false, still_there = false;
};

struct Watch {
  std::vector<Sighting> sightings;  // every change, in order
  std::vector<WindowFacts> windows;
  std::vector<CloseAttempt> closes;

  // When a window was first seen, first seen visible, and first seen hidden
  // or gone after that; -1 when it never was.
  struct Timeline {
    long long created = -1, shown = -1, gone = -1;
  };
  Timeline Of(unsigned long long window) const;
  // The windows seen, in order.
  std::vector<unsigned long long> Windows() const;
  // The sightings, one per line, for failure messages.
  std::string Describe() const;
};

// Runs progress_watcher_win32 for the life of the object, on the windows of
// class "RuduVodadurProgressV2" of process `pid` (0: of any process).
// Polling has begun when the constructor returns, unless problem() says why
// not.
class ProgressWatcher {
 public:
  ProgressWatcher(uint32_t pid, bool close);
  ~ProgressWatcher();
  ProgressWatcher(const ProgressWatcher&) = delete;
  ProgressWatcher& operator=(const ProgressWatcher&) = delete;
  const std::string& problem() const { return problem_; }
  // Ends the watch and reads what was seen.
  Watch Stop();

 private:
  TempDir dir_;
  std::u16string output_;
  void* ready_ = nullptr;
  void* stop_ = nullptr;
  void* process_ = nullptr;
  std::string problem_;
};

}  // namespace test

#endif  // _WIN32
