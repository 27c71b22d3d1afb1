// Bridge mode: the update check on a worker thread behind the progress window.
// On Windows the window is watched from another process, as a user sees it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "progress_watch.h"
#endif

#include "test_support.h"
#include "update_progress.h"

namespace {

// What a work is told to do, and what it saw while doing it.
struct WorkRecord {
  int sleep_ms = 0;
  bool result = false;
  const char16_t* message = nullptr;  // written to the error when set
  void* expected_context = nullptr;
  // Written by the work.
  std::atomic<int> calls{0};
  std::thread::id thread;
  bool context_matched = false;
  bool finished = false;
};

bool RecordingWork(void* context, std::u16string& error) {
  auto* record = static_cast<WorkRecord*>(context);
  record->calls++;
  record->thread = std::this_thread::get_id();
  record->context_matched = context == record->expected_context;
  std::this_thread::sleep_for(std::chrono::milliseconds(record->sleep_ms));
  if (record->message) error = record->message;
  record->finished = true;
  return record->result;
}

#ifdef _WIN32
#define SKIP_WITHOUT_DISPLAY()                \
  do {                                        \
    std::string why_;                         \
    if (test::NoDisplay(why_)) GTEST_SKIP() << why_; \
  } while (0)
#else
#define SKIP_WITHOUT_DISPLAY() \
  do {                         \
  } while (0)
#endif

TEST(UpdateProgress, HandsBackTheWorksResultAndMessageFromAnotherThread) {
  SKIP_WITHOUT_DISPLAY();
  const struct {
    const char* name;
    int sleep_ms;
    bool result;
    const char16_t* message;
    bool expected_result;
    std::u16string expected_error;
  } cases[] = {
      {"success", 50, true, nullptr, true, u""},
      {"success with a message", 0, true, u"Note.", true, u"Note."},
      {"failure", 200, false, u"Cannot download the update envelope.", false, u"Cannot download the update envelope."},
      {"failure without a message", 0, false, nullptr, false, u""},
  };
  // Several calls in one process: the second and later reuse what the first set up.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkRecord record;
    record.sleep_ms = c.sleep_ms;
    record.result = c.result;
    record.message = c.message;
    record.expected_context = &record;
    bool result = !c.expected_result;
    std::u16string error = u"left over from before";
    ASSERT_TRUE(RunUpdateWithProgressWindow(RecordingWork, &record, result, error)) << test::Narrow(error);
    EXPECT_EQ(result, c.expected_result);
    EXPECT_EQ(test::Narrow(error), test::Narrow(c.expected_error));
    EXPECT_EQ(record.calls.load(), 1);
    EXPECT_TRUE(record.context_matched);
    EXPECT_TRUE(record.finished) << "returned before the work ended";
    EXPECT_NE(record.thread, std::this_thread::get_id()) << "the work ran on the calling thread";
  }
}

TEST(UpdateProgress, WithoutAWorkTheResultIsFalse) {
  SKIP_WITHOUT_DISPLAY();
  bool result = true;
  std::u16string error;
  ASSERT_TRUE(RunUpdateWithProgressWindow(nullptr, nullptr, result, error));
  EXPECT_FALSE(result);
}

#ifdef _WIN32

const wchar_t kClassName[] = L"RuduVodadurProgressV2";
const char16_t kTitle[] = u"\u767B\u5F55\u5668";
const char16_t kText[] =
    u"\u6B63\u5728\u51C6\u5907\u8FD0\u884C\u73AF\u5883\uFF0C\u8BF7\u7A0D\u5019\u2026\u2026\r\n"
    u"\u4E0B\u8F7D\u5931\u8D25\u4F1A\u81EA\u52A8\u91CD\u8BD5\uFF0C\u8BF7\u52FF\u5173\u95ED\u767B\u5F55\u5668\u3002";

HWND OwnProgressWindow() {
  for (HWND w = FindWindowExW(nullptr, nullptr, kClassName, nullptr); w;
       w = FindWindowExW(nullptr, w, kClassName, nullptr)) {
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    if (pid == GetCurrentProcessId()) return w;
  }
  return nullptr;
}

using test::CloseAttempt;
using test::HexUnits;
using test::NowMs;
using test::Watch;
using test::WindowFacts;

// Watches this process's progress window.
class Watcher : public test::ProgressWatcher {
 public:
  explicit Watcher(bool close) : ProgressWatcher(GetCurrentProcessId(), close) {}
};

std::string Describe(const Watch& watch) { return watch.Describe(); }

// One watched run of a work of `work_ms`.
struct WatchedRun {
  long long started = 0, work_ended = 0, returned = 0;
  bool ran = false, result = false;
  Watch watch;
  Watch::Timeline timeline;
};

struct TimedWork {
  int sleep_ms;
  long long ended = 0;
};

bool SleepingWork(void* context, std::u16string& error) {
  auto* work = static_cast<TimedWork*>(context);
  Sleep(work->sleep_ms);
  work->ended = NowMs();
  error = u"Finished.";
  return true;
}

WatchedRun RunWatched(int work_ms, bool close) {
  WatchedRun run;
  Watcher watcher(close);
  EXPECT_EQ(watcher.problem(), "");
  if (!watcher.problem().empty()) return run;
  TimedWork work{work_ms};
  std::u16string error;
  run.started = NowMs();
  run.ran = RunUpdateWithProgressWindow(SleepingWork, &work, run.result, error);
  run.returned = NowMs();
  run.work_ended = work.ended;
  run.watch = watcher.Stop();
  EXPECT_EQ(watcher.problem(), "");
  EXPECT_TRUE(run.ran) << test::Narrow(error);
  EXPECT_TRUE(run.result);
  EXPECT_EQ(test::Narrow(error), "Finished.");
  // One window, found by its class while still hidden, gone by the return.
  const auto windows = run.watch.Windows();
  EXPECT_EQ(windows.size(), 1u) << Describe(run.watch);
  if (windows.size() == 1) run.timeline = run.watch.Of(windows[0]);
  // Milliseconds from the call, kept in the test report.
  auto record = [&](const char* name, long long at) {
    testing::Test::RecordProperty(name, at < 0 ? std::string("never") : std::to_string(at - run.started));
  };
  record("created_ms", run.timeline.created);
  record("shown_ms", run.timeline.shown);
  record("gone_ms", run.timeline.gone);
  record("work_ended_ms", run.work_ended);
  EXPECT_GE(run.timeline.created, 0) << Describe(run.watch);
  EXPECT_GE(run.timeline.gone, 0) << "the window outlived the call\n" << Describe(run.watch);
  EXPECT_EQ(OwnProgressWindow(), nullptr) << "the window outlived the call";
  return run;
}

// Bounds are wide because Wine and Xvfb are slow; the order is what must hold.
// The watcher samples every few milliseconds but may lag under load, so a
// measured visible time can fall a little short of the real one.
constexpr long long kShowNotBefore = 950;      // hidden for the first second
constexpr long long kShowNotAfter = 3000;      // ... and then shown
constexpr long long kMinimumVisibleSeen = 1400;  // kept for 1.5 s once shown
constexpr long long kSlack = 1500;

TEST(ProgressWindow, ShortWorkNeverShowsTheWindow) {
  SKIP_WITHOUT_DISPLAY();
  WatchedRun run = RunWatched(300, false);
  EXPECT_LT(run.timeline.shown, 0) << Describe(run.watch);
  // Nor is a minimum visible time waited out for a window never shown.
  EXPECT_LT(run.returned - run.started, 1500) << "a short work kept the caller waiting";
}

TEST(ProgressWindow, WorkOfAboutASecondShowsAtOneSecondAndKeepsTheMinimum) {
  SKIP_WITHOUT_DISPLAY();
  WatchedRun run = RunWatched(1200, false);
  const auto& t = run.timeline;
  ASSERT_GE(t.shown, 0) << Describe(run.watch);
  EXPECT_GE(t.shown - run.started, kShowNotBefore) << Describe(run.watch);
  EXPECT_LE(t.shown - run.started, kShowNotAfter) << Describe(run.watch);
  EXPECT_LT(t.shown, run.work_ended) << "shown only after the work had ended";
  EXPECT_GE(t.gone - t.shown, kMinimumVisibleSeen) << Describe(run.watch);
  EXPECT_LE(t.gone - t.shown, 1500 + kSlack) << Describe(run.watch);
  EXPECT_GE(run.returned, t.gone - 50) << "returned while the window was still up";
}

TEST(ProgressWindow, LongWorkShowsAtOneSecondAndGoesRightAfterCompletion) {
  SKIP_WITHOUT_DISPLAY();
  WatchedRun run = RunWatched(4000, false);
  const auto& t = run.timeline;
  ASSERT_GE(t.shown, 0) << Describe(run.watch);
  EXPECT_GE(t.shown - run.started, kShowNotBefore) << Describe(run.watch);
  EXPECT_LE(t.shown - run.started, kShowNotAfter) << Describe(run.watch);
  EXPECT_GE(t.gone, run.work_ended) << "gone before the work ended\n" << Describe(run.watch);
  // Shown long before, so no minimum is left to wait out.
  EXPECT_LE(t.gone - run.work_ended, 1000) << Describe(run.watch);
}

TEST(ProgressWindow, CloseFromOutsideLeavesItOpen) {
  SKIP_WITHOUT_DISPLAY();
  WatchedRun run = RunWatched(1200, true);
  const auto& t = run.timeline;
  ASSERT_GE(t.shown, 0) << Describe(run.watch);
  ASSERT_EQ(run.watch.closes.size(), 1u) << Describe(run.watch);
  const CloseAttempt& c = run.watch.closes[0];
  EXPECT_TRUE(c.close_answered);
  EXPECT_TRUE(c.syscommand_answered);
  EXPECT_TRUE(c.still_there);
  EXPECT_GE(t.gone - t.shown, kMinimumVisibleSeen) << "closed by WM_CLOSE or SC_CLOSE\n" << Describe(run.watch);
  EXPECT_GE(t.gone, run.work_ended) << Describe(run.watch);
}

// Looks at the window from inside the process, on the worker thread, while
// the calling thread pumps it: the font and the cursor are handles that only
// this process can read.
struct Inspection {
  HFONT font = nullptr;
  LOGFONTW logfont{};
  bool got_font = false;
  int dpi = 0;
  bool wait_cursor = false;
  unsigned long class_style = 0xFFFFFFFF;
  ULONG_PTR background = 0, icon = 1;
  // Characters of the text that the font as chosen cannot draw.
  int missing_glyphs = -1;
  std::wstring face_drawn;
};

bool InspectingWork(void* context, std::u16string&) {
  auto* inspection = static_cast<Inspection*>(context);
  // A fresh Wine session may still be bringing up its desktop.
  HWND window = nullptr;
  for (int i = 0; i < 250 && !(window = OwnProgressWindow()); ++i) Sleep(20);
  if (!window) return false;
  if (HDC screen = GetDC(nullptr)) {
    inspection->dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
  }
  inspection->class_style = GetClassLongW(window, GCL_STYLE);
  inspection->background = GetClassLongPtrW(window, GCLP_HBRBACKGROUND);
  inspection->icon = GetClassLongPtrW(window, GCLP_HICON);
  inspection->wait_cursor =
      reinterpret_cast<HCURSOR>(GetClassLongPtrW(window, GCLP_HCURSOR)) == LoadCursorW(nullptr, IDC_WAIT);
  HWND text = GetWindow(window, GW_CHILD);
  DWORD_PTR font = 0;
  if (text && SendMessageTimeoutW(text, WM_GETFONT, 0, 0, SMTO_BLOCK, 10000, &font) && font) {
    inspection->font = reinterpret_cast<HFONT>(font);
    inspection->got_font = GetObjectW(inspection->font, sizeof(LOGFONTW), &inspection->logfont) != 0;
    if (HDC dc = CreateCompatibleDC(nullptr)) {
      HGDIOBJ previous = SelectObject(dc, inspection->font);
      wchar_t face[LF_FACESIZE] = {};
      GetTextFaceW(dc, LF_FACESIZE, face);
      inspection->face_drawn = face;
      std::wstring text;
      for (char16_t c : std::u16string(kText))
        if (c != u'\r' && c != u'\n') text += static_cast<wchar_t>(c);
      std::vector<WORD> glyphs(text.size());
      if (GetGlyphIndicesW(dc, text.c_str(), static_cast<int>(text.size()), glyphs.data(),
                           GGI_MARK_NONEXISTING_GLYPHS) == text.size()) {
        inspection->missing_glyphs = 0;
        for (WORD g : glyphs) inspection->missing_glyphs += g == 0xFFFF ? 1 : 0;
      }
      SelectObject(dc, previous);
      DeleteDC(dc);
    }
  }
  Sleep(1200);  // long enough to be seen
  return true;
}

TEST(ProgressWindow, ReadsBackAsDrawn) {
  SKIP_WITHOUT_DISPLAY();
  Watcher watcher(false);
  ASSERT_EQ(watcher.problem(), "");
  Inspection inspection;
  bool result = false;
  std::u16string error;
  ASSERT_TRUE(RunUpdateWithProgressWindow(InspectingWork, &inspection, result, error)) << test::Narrow(error);
  EXPECT_TRUE(result) << "the work did not find its window";
  Watch watch = watcher.Stop();
  ASSERT_EQ(watcher.problem(), "");
  ASSERT_EQ(watch.windows.size(), 1u) << Describe(watch);
  const WindowFacts& f = watch.windows[0];

  EXPECT_EQ(HexUnits(f.title), HexUnits(kTitle));
  EXPECT_EQ(f.right - f.left, 430);
  EXPECT_EQ(f.bottom - f.top, 150);
  EXPECT_EQ(f.left, (f.screen_cx - 430) / 2) << "screen " << f.screen_cx << "x" << f.screen_cy;
  EXPECT_EQ(f.top, (f.screen_cy - 150) / 2) << "screen " << f.screen_cx << "x" << f.screen_cy;
  // The system adds WS_CLIPSIBLINGS to every top-level window and
  // WS_EX_WINDOWEDGE to every captioned one.
  EXPECT_EQ(f.style & ~static_cast<unsigned long>(WS_CLIPSIBLINGS | WS_VISIBLE), 0x00C80000ul) << std::hex << f.style;
  EXPECT_EQ(f.exstyle & ~static_cast<unsigned long>(WS_EX_WINDOWEDGE), 0x00040000ul) << std::hex << f.exstyle;
  EXPECT_EQ(f.menu, 0ull);

  ASSERT_EQ(f.children, 1);
  EXPECT_TRUE(test::Narrow(f.child_class) == "Static" || test::Narrow(f.child_class) == "STATIC")
      << test::Narrow(f.child_class);
  EXPECT_EQ(f.child_style, 0x50000001ul) << std::hex << f.child_style;
  EXPECT_EQ(f.child_x, 10);
  EXPECT_EQ(f.child_y, 20);
  EXPECT_EQ(f.child_width, 394);
  EXPECT_EQ(f.child_height, 72);
  EXPECT_EQ(HexUnits(f.child_text), HexUnits(kText));

  // Class data is the registering process's own; read inside it.
  EXPECT_EQ(inspection.class_style, 0ul);
  EXPECT_EQ(inspection.background, static_cast<ULONG_PTR>(COLOR_WINDOW + 1));
  EXPECT_EQ(inspection.icon, 0u);
  EXPECT_TRUE(inspection.wait_cursor);
  ASSERT_TRUE(inspection.got_font) << "the text has no font of its own";
  const LOGFONTW& lf = inspection.logfont;
  ASSERT_GT(inspection.dpi, 0);
  EXPECT_EQ(lf.lfHeight, -MulDiv(12, inspection.dpi, 72)) << "dpi " << inspection.dpi;
  EXPECT_EQ(lf.lfWidth, 0);
  EXPECT_EQ(lf.lfWeight, FW_NORMAL);
  EXPECT_EQ(lf.lfItalic, 0);
  EXPECT_EQ(lf.lfUnderline, 0);
  EXPECT_EQ(lf.lfStrikeOut, 0);
  EXPECT_EQ(lf.lfCharSet, DEFAULT_CHARSET);
  EXPECT_EQ(lf.lfOutPrecision, OUT_DEFAULT_PRECIS);
  EXPECT_EQ(lf.lfClipPrecision, CLIP_DEFAULT_PRECIS);
  EXPECT_EQ(lf.lfQuality, CLEARTYPE_QUALITY);
  EXPECT_EQ(lf.lfPitchAndFamily, DEFAULT_PITCH | FF_DONTCARE);
  EXPECT_EQ(std::wstring(lf.lfFaceName), L"Microsoft YaHei UI");
  // Deleted with the window.
  LOGFONTW after{};
  EXPECT_EQ(GetObjectW(inspection.font, sizeof after, &after), 0) << "the font outlived the window";
}

// Legible text needs a font with Chinese glyphs behind "Microsoft YaHei UI".
// A Wine prefix has none until one is installed and substituted for it.
TEST(ProgressWindow, TextIsDrawnWithChineseGlyphs) {
  SKIP_WITHOUT_DISPLAY();
  Inspection inspection;
  bool result = false;
  std::u16string error;
  ASSERT_TRUE(RunUpdateWithProgressWindow(InspectingWork, &inspection, result, error)) << test::Narrow(error);
  ASSERT_TRUE(result) << "the work did not find its window";
  ASSERT_TRUE(inspection.got_font);
  ASSERT_GE(inspection.missing_glyphs, 0) << "glyphs could not be looked up";
  if (inspection.missing_glyphs > 0 && test::RunningUnderWine())
    GTEST_SKIP() << "no font with Chinese glyphs stands in for Microsoft YaHei UI in this Wine prefix "
                    "(install fonts-wqy-microhei and add it under FontSubstitutes)";
  EXPECT_EQ(inspection.missing_glyphs, 0) << "drawn with " << test::Narrow(std::u16string(
                                                 inspection.face_drawn.begin(), inspection.face_drawn.end()));
}

LRESULT CALLBACK RefusingWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) return FALSE;
  return DefWindowProcW(window, message, wparam, lparam);
}

// A class of that name registered already is used as it is; here it is one
// whose windows refuse to be created.
TEST(ProgressWindow, AWindowThatCannotBeCreatedFailsBeforeTheWorkRuns) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  UnregisterClassW(kClassName, instance);
  WNDCLASSW refusing{};
  refusing.lpfnWndProc = RefusingWindowProc;
  refusing.hInstance = instance;
  refusing.lpszClassName = kClassName;
  ASSERT_NE(RegisterClassW(&refusing), 0);
  WorkRecord record;
  record.result = true;
  bool result = true;
  std::u16string error;
  const bool ran = RunUpdateWithProgressWindow(RecordingWork, &record, result, error);
  UnregisterClassW(kClassName, instance);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(result);
  EXPECT_EQ(test::Narrow(error), "Cannot create the update progress window.");
  EXPECT_EQ(record.calls.load(), 0);

  // With the class gone, the next call registers its own again.
  std::string why;
  if (test::NoDisplay(why)) return;
  error.clear();
  ASSERT_TRUE(RunUpdateWithProgressWindow(RecordingWork, &record, result, error)) << test::Narrow(error);
  EXPECT_TRUE(result);
  EXPECT_EQ(record.calls.load(), 1);
}

#endif  // _WIN32

}  // namespace
