#include "app/win32/main_window.h"

// clang-format off
#include <commctrl.h>
#include <objbase.h>
// clang-format on

#include <string>

#include "app/stored_form.h"
#include "app/win32/window_font.h"
#include "platform/codepage/wide.h"

namespace qm {
namespace {

constexpr const wchar_t* kWindowClass = L"Quillmere";
constexpr UINT_PTR kTimerId = 1;  // 时钟1
constexpr int kFirstControlId = 101;
constexpr int kStoredDpi = 96;
// The stored form's size, given to the client area, as the Linux window does:
// at an outer size of 400 x 241 there is no room for the row of the size and
// percent labels under the bar, and a wide frame cuts into the buttons.
constexpr SIZE kClientSize{kStoredWidth, kStoredHeight};
constexpr POINT kStoredOrigin{kStoredLeft, kStoredTop};
constexpr DWORD kWindowStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;

// What each control of the stored form is made as, in the form's order
// (which is also the order of the child windows: by class and order is how
// a tool finds them).
struct NativeControl {
  Control control;
  const wchar_t* className;
  DWORD style;
  DWORD exStyle;
};

constexpr DWORD kLabel = SS_LEFT | SS_NOPREFIX | SS_CENTERIMAGE;
constexpr DWORD kOneLine = ES_LEFT | ES_AUTOHSCROLL | WS_TABSTOP;
constexpr DWORD kSeveralLines = ES_LEFT | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN | WS_TABSTOP;
constexpr DWORD kButton = BS_PUSHBUTTON | WS_TABSTOP;
constexpr DWORD kSunken = WS_EX_CLIENTEDGE;

// clang-format off
constexpr NativeControl kControls[] = {
    {Control::标签1,     L"STATIC",        kLabel,        0},
    {Control::编辑框1,   L"EDIT",          kOneLine,      kSunken},
    {Control::按钮1,     L"BUTTON",        kButton,       0},
    {Control::编辑框2,   L"EDIT",          kSeveralLines, kSunken},
    {Control::按钮2,     L"BUTTON",        kButton,       0},
    {Control::进度条1,   PROGRESS_CLASSW,  0,             0},
    {Control::按钮3,     L"BUTTON",        kButton,       0},
    {Control::透明标签1, L"STATIC",        kLabel,        0},
    {Control::透明标签2, L"STATIC",        kLabel,        0},
};
// clang-format on
constexpr bool InTheFormsOrder() {
  if (std::size(kControls) != kStoredControls.size()) return false;
  for (std::size_t i = 0; i < kStoredControls.size(); ++i) {
    if (kControls[i].control != kStoredControls[i].control) return false;
  }
  return true;
}
static_assert(InTheFormsOrder(), "one child window for each visible control of the form, in its order");

std::wstring WindowText(HWND window) {
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  return text;
}

int Scale(LONG value, UINT dpi) { return MulDiv(value, static_cast<int>(dpi), kStoredDpi); }

// Windows 10 1607 and later tell the DPI of each monitor; older ones have one
// for the whole system.
UINT DpiOf(HWND window) {
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  static const auto getDpiForWindow = reinterpret_cast<GetDpiForWindowFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  if (getDpiForWindow != nullptr) {
    if (const UINT dpi = getDpiForWindow(window); dpi != 0) return dpi;
  }
  const HDC screen = GetDC(nullptr);
  const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : kStoredDpi;
}

// The outer size of the window whose client area is the stored one at `dpi`.
SIZE OuterSize(UINT dpi) {
  RECT rect{0, 0, Scale(kClientSize.cx, dpi), Scale(kClientSize.cy, dpi)};
  using AdjustFn = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);
  static const auto adjustForDpi = reinterpret_cast<AdjustFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "AdjustWindowRectExForDpi")));
  if (adjustForDpi != nullptr) {
    adjustForDpi(&rect, kWindowStyle, FALSE, 0, dpi);
  } else {
    AdjustWindowRectEx(&rect, kWindowStyle, FALSE, 0);
  }
  return {rect.right - rect.left, rect.bottom - rect.top};
}

// Input that asks to close the window: a press on the title bar's close box, Alt+F4.
bool IsCloseGesture(const MSG& msg) {
  if (msg.message == WM_NCLBUTTONDOWN && msg.wParam == HTCLOSE) return true;
  return msg.message == WM_SYSKEYDOWN && msg.wParam == VK_F4;
}

bool IsDown(int key) { return (GetKeyState(key) & 0x8000) != 0; }

}  // namespace

MainWindow::MainWindow() = default;

MainWindow::~MainWindow() {
  if (window_ != nullptr) DestroyWindow(window_);
  if (font_ != nullptr) DeleteObject(font_);
}

bool MainWindow::Create(HINSTANCE instance) {
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = Procedure;
  windowClass.hInstance = instance;
  windowClass.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
  windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  windowClass.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
  windowClass.lpszClassName = kWindowClass;
  RegisterClassExW(&windowClass);  // fails harmlessly when already registered
  taskbarButtonCreated_ = RegisterWindowMessageW(L"TaskbarButtonCreated");

  // The stored caption is empty; the creation handler sets it.
  const SIZE size = OuterSize(kStoredDpi);
  if (CreateWindowExW(0, kWindowClass, L"", kWindowStyle, kStoredOrigin.x, kStoredOrigin.y, size.cx, size.cy,
                      nullptr, nullptr, instance, this) == nullptr) {
    return false;
  }
  controller_.Start();
  return true;
}

void MainWindow::CreateControls() {
  const auto instance = reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(window_, GWLP_HINSTANCE));
  for (std::size_t i = 0; i < std::size(kControls); ++i) {
    const NativeControl& native = kControls[i];
    controls_[i] =
        CreateWindowExW(native.exStyle, native.className, WideFromUtf8(kStoredControls[i].text).c_str(),
                        WS_CHILD | WS_VISIBLE | native.style, 0, 0, 0, 0, window_,
                        reinterpret_cast<HMENU>(static_cast<INT_PTR>(kFirstControlId + static_cast<int>(i))),
                        instance, nullptr);
  }
  // Both edit boxes take any length; the bar counts in hundredths of a percent.
  SendMessageW(Find(Control::编辑框1), EM_SETLIMITTEXT, 0, 0);
  SendMessageW(Find(Control::编辑框2), EM_SETLIMITTEXT, 0, 0);
  SendMessageW(Find(Control::进度条1), PBM_SETRANGE32, 0, kBarMaximum);
  SendMessageW(Find(Control::进度条1), PBM_SETPOS, 0, 0);
  focused_ = Find(Control::编辑框1);
  // The focus is shown from the start, not only once the keyboard was used.
  SendMessageW(window_, WM_CHANGEUISTATE, MAKEWPARAM(UIS_CLEAR, UISF_HIDEFOCUS), 0);

  const UINT dpi = DpiOf(window_);
  const SIZE scaled = OuterSize(dpi);
  SetWindowPos(window_, nullptr, Scale(kStoredOrigin.x, dpi), Scale(kStoredOrigin.y, dpi), scaled.cx,
               scaled.cy, SWP_NOZORDER | SWP_NOACTIVATE);
  Layout(dpi);
}

void MainWindow::Layout(UINT dpi) {
  const HFONT font = CreateWindowFont(dpi);
  for (std::size_t i = 0; i < std::size(kControls); ++i) {
    const StoredControl& place = kStoredControls[i];
    SetWindowPos(controls_[i], nullptr, Scale(place.left, dpi), Scale(place.top, dpi),
                 Scale(place.width, dpi), Scale(place.height, dpi), SWP_NOZORDER | SWP_NOACTIVATE);
    SendMessageW(controls_[i], WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  }
  if (font_ != nullptr) DeleteObject(font_);
  font_ = font;
}

HWND MainWindow::Find(Control control) const {
  for (std::size_t i = 0; i < std::size(kControls); ++i) {
    if (kControls[i].control == control) return controls_[i];
  }
  return nullptr;
}

LRESULT CALLBACK MainWindow::Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* self = static_cast<MainWindow*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    self->window_ = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<MainWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcW(window, message, wParam, lParam);
  if (message == WM_NCDESTROY) {
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    self->window_ = nullptr;
    return DefWindowProcW(window, message, wParam, lParam);
  }
  return self->OnMessage(message, wParam, lParam);
}

LRESULT MainWindow::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_COMMAND:
      if (HIWORD(wParam) == BN_CLICKED && lParam != 0) OnCommand(LOWORD(wParam));
      return 0;
    case WM_TIMER:
      if (wParam == kTimerId) controller_.OnTimer();
      return 0;
    case WM_CLOSE:
      OnCloseAsked();
      return 0;
    case WM_ACTIVATE:
      // The control that had the keyboard gets it back, as in a dialog.
      if (LOWORD(wParam) == WA_INACTIVE) {
        if (const HWND focus = GetFocus(); focus != nullptr && IsChild(window_, focus)) focused_ = focus;
      } else if (focused_ != nullptr) {
        SetFocus(focused_);
      }
      return 0;
    case WM_DESTROY:
      KillTimer(window_, kTimerId);
      PostQuitMessage(0);
      return 0;
    case WM_DPICHANGED: {
      // Moved to a monitor of another scale: the suggested place, our own size.
      const UINT dpi = HIWORD(wParam);
      const auto* suggested = reinterpret_cast<const RECT*>(lParam);
      const SIZE size = OuterSize(dpi);
      SetWindowPos(window_, nullptr, suggested->left, suggested->top, size.cx, size.cy,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      Layout(dpi);
      return 0;
    }
    default:
      if (taskbarButtonCreated_ != 0 && message == taskbarButtonCreated_) {
        OnTaskbarButtonCreated();
        return 0;
      }
      return DefWindowProcW(window_, message, wParam, lParam);
  }
}

void MainWindow::OnTaskbarButtonCreated() {
  if (!taskbar_) {
    ITaskbarList3* list = nullptr;
    if (FAILED(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3,
                                reinterpret_cast<void**>(&list))) ||
        list == nullptr) {
      return;  // a shell without one: the button shows no progress
    }
    taskbar_.reset(list);
    if (FAILED(taskbar_->HrInit())) {
      taskbar_.reset();
      return;
    }
  }
  // A shell that started again made a new button: it gets what the old one showed.
  ApplyTaskProgress();
}

void MainWindow::ApplyTaskProgress() {
  if (!taskbar_ || window_ == nullptr) return;
  if (taskState_ == TaskProgress::kNone) {
    taskbar_->SetProgressState(window_, TBPF_NOPROGRESS);
    return;
  }
  taskbar_->SetProgressValue(window_, static_cast<ULONGLONG>(taskPosition_), kBarMaximum);
  taskbar_->SetProgressState(window_, taskState_ == TaskProgress::kFailed ? TBPF_ERROR : TBPF_NORMAL);
}

void MainWindow::OnCommand(int id) {
  const int index = id - kFirstControlId;
  if (index < 0 || index >= static_cast<int>(std::size(kControls))) return;
  switch (kControls[index].control) {
    case Control::按钮1:
      controller_.OnResolveClicked();
      break;
    case Control::按钮2:
      controller_.OnDownloadClicked();
      break;
    case Control::按钮3:
      controller_.OnExitClicked();
      break;
    default:
      break;
  }
}

bool MainWindow::HandleKey(const MSG& msg) {
  if (msg.message != WM_KEYDOWN || window_ == nullptr || !IsChild(window_, msg.hwnd)) return false;
  if (IsDown(VK_CONTROL)) return false;
  if (msg.wParam == VK_TAB) {
    // As a dialog moves on: the next control that takes the keyboard, an
    // edit box with its text selected.
    const HWND next = GetNextDlgTabItem(window_, msg.hwnd, IsDown(VK_SHIFT) ? TRUE : FALSE);
    if (next == nullptr) return true;
    SetFocus(next);
    if ((SendMessageW(next, WM_GETDLGCODE, 0, 0) & DLGC_HASSETSEL) != 0) SendMessageW(next, EM_SETSEL, 0, -1);
    return true;
  }
  if (msg.wParam == VK_RETURN) {
    HWND button = msg.hwnd;
    if (button == Find(Control::编辑框1)) button = Find(Control::按钮1);
    if (button != Find(Control::按钮1) && button != Find(Control::按钮2) && button != Find(Control::按钮3)) {
      return false;  // a new line in 编辑框2
    }
    // Held down, the key repeats: one press.
    if ((msg.lParam & (1 << 30)) == 0 && IsWindowEnabled(button)) OnCommand(GetDlgCtrlID(button));
    return true;
  }
  return false;
}

bool MainWindow::ForTheExitButton(const MSG& msg) const {
  if (msg.hwnd != Find(Control::按钮3)) return false;
  // The mouse: a press there holds it until it is let go.
  if (msg.message >= WM_MOUSEFIRST && msg.message <= WM_MOUSELAST) return true;
  // The keyboard, while 退出 has the focus: Space and Return press it.
  return (msg.message == WM_KEYDOWN || msg.message == WM_KEYUP) &&
         (msg.wParam == VK_SPACE || msg.wParam == VK_RETURN);
}

void MainWindow::OnCloseAsked() {
  if (controller_.OnClose()) DestroyWindow(window_);
}

void MainWindow::Close() { DestroyWindow(window_); }

void MainWindow::Quit(int exitCode) { PostQuitMessage(exitCode); }

void MainWindow::SetCaption(const Text& caption) { SetWindowTextW(window_, WideFromCp936(caption).c_str()); }

void MainWindow::StartTimer(std::chrono::milliseconds interval) {
  SetTimer(window_, kTimerId, static_cast<UINT>(interval.count()), nullptr);
}

void MainWindow::Pump() {
  // Every PeekMessage also answers the messages other threads and programs
  // send (a screen reader reading a text, for one).
  MSG msg;
  // Input is dropped, so that nothing the user does starts a second
  // operation; asking to close is noticed (Alt+F4 comes to the control
  // with the focus), and 退出 by mouse or keyboard, which leaves as a close does.
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE | PM_QS_INPUT)) {
    if ((msg.hwnd == window_ || IsChild(window_, msg.hwnd)) && IsCloseGesture(msg)) {
      OnCloseAsked();
    } else if (ForTheExitButton(msg) && !HandleKey(msg)) {
      DispatchMessageW(&msg);
    }
  }
  // Closing through the title bar, the system menu, the task bar or the
  // window manager arrives as SC_CLOSE; other system commands (moving,
  // sizing) would run loops of their own and are dropped.
  while (PeekMessageW(&msg, nullptr, WM_SYSCOMMAND, WM_SYSCOMMAND, PM_REMOVE)) {
    if (msg.hwnd == window_ && (msg.wParam & 0xFFF0) == SC_CLOSE) OnCloseAsked();
  }
  while (PeekMessageW(&msg, window_, WM_CLOSE, WM_CLOSE, PM_REMOVE)) OnCloseAsked();
  // A click posted as a message (by an automation tool) is a click too:
  // dropped, but on 退出.
  while (PeekMessageW(&msg, nullptr, BM_CLICK, BM_CLICK, PM_REMOVE)) {
    if (msg.hwnd == Find(Control::按钮3)) DispatchMessageW(&msg);
  }
  // The bar animates towards a new position on timers of its own.
  while (PeekMessageW(&msg, Find(Control::进度条1), WM_TIMER, WM_TIMER, PM_REMOVE)) DispatchMessageW(&msg);
  // Painting, bounded in case a window never validates.
  for (int i = 0; i < 64 && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE | PM_QS_PAINT); ++i)
    DispatchMessageW(&msg);
}

void MainWindow::SetText(Control control, const Text& text) {
  if (const HWND window = Find(control)) SetWindowTextW(window, WideFromCp936(text).c_str());
}

Text MainWindow::GetText(Control control) {
  const HWND window = Find(control);
  return window != nullptr ? Cp936FromWide(WindowText(window)) : Text();
}

void MainWindow::SetEnabled(Control control, bool enabled) {
  if (const HWND window = Find(control)) EnableWindow(window, enabled ? TRUE : FALSE);
}

void MainWindow::SetBarPosition(std::int32_t position) {
  SendMessageW(Find(Control::进度条1), PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

void MainWindow::ShowTaskProgress(TaskProgress state, std::int32_t position) {
  taskState_ = state;
  taskPosition_ = position;
  ApplyTaskProgress();
}

void MainWindow::ShowMessageBox(const Text& message, const Text& caption) {
  // No owner window; task-modal, so that the main window takes no input meanwhile.
  MessageBoxW(nullptr, WideFromCp936(message).c_str(), WideFromCp936(caption).c_str(), MB_OK | MB_TASKMODAL);
  // The window was disabled while the box was up, so nothing took the
  // keyboard back when it closed: it goes back to the window, to the control
  // that had it.
  if (window_ != nullptr && IsWindowVisible(window_)) SetForegroundWindow(window_);
}

int RunQuillmere(HINSTANCE instance, int showCommand) {
  // The shell, which opens the start-up address, wants COM on its thread.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&controls);
  const int exitCode = RunWindowProgram([&] {
    MainWindow window;
    if (!window.Create(instance)) return 1;
    ShowWindow(window.Handle(), showCommand);
    UpdateWindow(window.Handle());
    MSG msg{};
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      // Tab, Shift+Tab and Return as in a dialog; the dialog manager does
      // the rest of the keyboard (Space on a button, arrows between them).
      if (window.HandleKey(msg)) continue;
      if (window.Handle() != nullptr && IsDialogMessageW(window.Handle(), &msg)) continue;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    // The code of WM_QUIT: the exit button's, or 0 once the window is gone.
    return static_cast<int>(msg.wParam);
  });
  if (SUCCEEDED(com)) CoUninitialize();
  return exitCode;
}

}  // namespace qm
