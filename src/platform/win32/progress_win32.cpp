// Win32 backend of the bridge-mode progress window: the work runs on a worker
// thread while the calling thread owns the window and pumps its messages.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "platform/platform.h"

namespace platform {
namespace {

const wchar_t* W(const char16_t* s) { return reinterpret_cast<const wchar_t*>(s); }

const char16_t kClassName[] = u"RuduVodadurProgressV2";
// 登录器
const char16_t kTitle[] = u"\u767B\u5F55\u5668";
// 正在准备运行环境，请稍候…… / 下载失败会自动重试，请勿关闭登录器。
const char16_t kText[] =
    u"\u6B63\u5728\u51C6\u5907\u8FD0\u884C\u73AF\u5883\uFF0C\u8BF7\u7A0D\u5019\u2026\u2026"
    u"\r\n"
    u"\u4E0B\u8F7D\u5931\u8D25\u4F1A\u81EA\u52A8\u91CD\u8BD5\uFF0C\u8BF7\u52FF\u5173\u95ED\u767B\u5F55\u5668\u3002";
const char16_t kFontFace[] = u"Microsoft YaHei UI";

// Sizes at 96 DPI. The program declares itself DPI aware (its manifest), so
// Windows no longer stretches a 96-DPI bitmap of the window: every size is
// scaled here by the screen's DPI, and a 150 % or 200 % screen shows the window
// sharp and of the same physical size. At 96 DPI nothing changes.
constexpr int kWidth = 430;
constexpr int kHeight = 150;
constexpr int kTextX = 10;
constexpr int kTextY = 20;
constexpr int kTextWidth = 394;
constexpr int kTextHeight = 72;
constexpr UINT_PTR kShowTimer = 1;
constexpr UINT_PTR kMinimumTimer = 2;
constexpr UINT kShowDelayMs = 1000;
constexpr DWORD kMinimumVisibleMs = 1500;
constexpr UINT kCompletionMessage = WM_APP + 0x5B;  // 0x805B

struct UpdateProgressState {
  ProgressWork work = nullptr;
  void* context = nullptr;
  HWND window = nullptr;
  HFONT font = nullptr;
  bool shown = false;
  DWORD shown_at = 0;
  bool result = false;
  std::u16string error;
};

UpdateProgressState* StateOf(HWND window) {
  return reinterpret_cast<UpdateProgressState*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

void ShowProgress(HWND window, UpdateProgressState& state) {
  state.shown = true;
  state.shown_at = GetTickCount();
  ShowWindow(window, SW_SHOW);
  UpdateWindow(window);
}

// A destroyed window posts WM_QUIT; when no message loop follows, the quit
// must not stay queued for the caller's next loop on this thread.
void DestroyWithoutLoop(HWND window) {
  DestroyWindow(window);
  MSG msg;
  while (PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
  }
}

LRESULT CALLBACK UpdateProgressWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_CREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    return 0;
  }
  UpdateProgressState* state = StateOf(window);
  if (!state) return DefWindowProcW(window, message, wparam, lparam);

  switch (message) {
    case kCompletionMessage: {
      KillTimer(window, kShowTimer);
      if (!state->shown) {
        DestroyWindow(window);
        return 0;
      }
      const DWORD now = GetTickCount();
      const DWORD elapsed = now - state->shown_at;  // wraps like the tick count
      if (elapsed > kMinimumVisibleMs - 1) {
        DestroyWindow(window);
      } else {
        const DWORD rest = (state->shown_at + kMinimumVisibleMs) - now;
        if (!SetTimer(window, kMinimumTimer, rest, nullptr)) DestroyWindow(window);
      }
      return 0;
    }
    case WM_TIMER:
      if (wparam == kShowTimer) {
        KillTimer(window, kShowTimer);
        if (!state->shown) ShowProgress(window, *state);
      } else if (wparam == kMinimumTimer) {
        KillTimer(window, kMinimumTimer);
        DestroyWindow(window);
      }
      return 0;
    case WM_CLOSE:
      // The user cannot close it: the update must not be abandoned halfway.
      return 0;
    case WM_DESTROY:
      KillTimer(window, kShowTimer);
      KillTimer(window, kMinimumTimer);
      if (state->font) {
        DeleteObject(state->font);
        state->font = nullptr;
      }
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

DWORD WINAPI UpdateProgressWorker(LPVOID parameter) {
  auto* state = static_cast<UpdateProgressState*>(parameter);
  const bool result = state->work ? state->work(state->context, state->error) : false;
  state->result = result;
  // The only contact with the window. The message loop waits for this post,
  // so a full queue is waited out rather than given up on.
  while (!PostMessageW(state->window, kCompletionMessage, 0, 0)) {
    if (GetLastError() == ERROR_INVALID_WINDOW_HANDLE) break;
    Sleep(10);
  }
  return 0;
}

struct ScreenDpi {
  int x = 96;
  int y = 96;
};

ScreenDpi GetScreenDpi() {
  ScreenDpi dpi;
  if (HDC screen = GetDC(nullptr)) {
    const int x = GetDeviceCaps(screen, LOGPIXELSX);
    const int y = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    if (x > 0 && y > 0) dpi = {x, y};
  }
  return dpi;
}

int ScaleX(int value, const ScreenDpi& dpi) { return MulDiv(value, dpi.x, 96); }
int ScaleY(int value, const ScreenDpi& dpi) { return MulDiv(value, dpi.y, 96); }

HFONT MakeTextFont(const ScreenDpi& dpi) {
  return CreateFontW(-MulDiv(12, dpi.y, 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                     OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                     W(kFontFace));
}

}  // namespace

ProgressRunResult RunBehindProgressWindow(ProgressWork work, void* context, bool& result, std::u16string& error) {
  result = false;
  UpdateProgressState state;
  state.work = work;
  state.context = context;

  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW window_class{};
  window_class.style = 0;
  window_class.lpfnWndProc = UpdateProgressWindowProc;
  window_class.hInstance = instance;
  window_class.hCursor = LoadCursorW(nullptr, IDC_WAIT);
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
  window_class.lpszClassName = W(kClassName);
  if (!RegisterClassW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return ProgressRunResult::WindowFailed;

  const ScreenDpi dpi = GetScreenDpi();
  const int width = ScaleX(kWidth, dpi);
  const int height = ScaleY(kHeight, dpi);
  const int x = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
  const int y = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
  HWND window = CreateWindowExW(WS_EX_APPWINDOW, W(kClassName), W(kTitle), WS_CAPTION | WS_SYSMENU, x, y, width,
                                height, nullptr, nullptr, instance, &state);
  if (!window) return ProgressRunResult::WindowFailed;

  HWND text = CreateWindowExW(0, L"STATIC", W(kText), WS_CHILD | WS_VISIBLE | SS_CENTER, ScaleX(kTextX, dpi),
                              ScaleY(kTextY, dpi), ScaleX(kTextWidth, dpi), ScaleY(kTextHeight, dpi), window,
                              nullptr, instance, nullptr);
  if (text) {
    if (HFONT font = MakeTextFont(dpi)) {
      SendMessageW(text, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
      state.font = font;
    }
  }

  if (!SetTimer(window, kShowTimer, kShowDelayMs, nullptr)) ShowProgress(window, state);

  state.window = window;
  HANDLE worker = CreateThread(nullptr, 0, UpdateProgressWorker, &state, 0, nullptr);
  if (!worker) {
    DestroyWithoutLoop(window);
    return ProgressRunResult::WorkerFailed;
  }

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  WaitForSingleObject(worker, INFINITE);
  CloseHandle(worker);
  // Only a failed GetMessageW leaves the window behind; it must not outlive
  // the state its procedure points at.
  if (IsWindow(window)) DestroyWithoutLoop(window);

  result = state.result;
  error = state.error;
  return ProgressRunResult::Ran;
}

}  // namespace platform
