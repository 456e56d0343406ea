// The main window on Windows: the stored form's controls as native controls
// of the wide API, a view of the window controller (ui/window_controller.h),
// which does the rest. The Linux window (app/main_window.*) is its Qt twin.
#pragma once

// clang-format off
#include <windows.h>
#include <shobjidl.h>
// clang-format on

#include <array>
#include <cstdint>
#include <memory>

#include "base/form.h"
#include "ui/window_controller.h"

namespace qm {

class MainWindow : public WindowView {
 public:
  MainWindow();
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Creates the window with its controls and runs the creation handler;
  // false when the system refused.
  bool Create(HINSTANCE instance);
  HWND Handle() const { return window_; }
  // The keys the window handles itself, before the dialog manager: Tab and
  // Shift+Tab from every control (the multi-line box would keep them),
  // Return in 编辑框1 and on a focused button. True when `msg` was one.
  bool HandleKey(const MSG& msg);

  // WindowView
  void CreateControls() override;
  void SetCaption(const Text& caption) override;
  void SetText(Control control, const Text& text) override;
  Text GetText(Control control) override;
  void SetEnabled(Control control, bool enabled) override;
  void SetBarPosition(std::int32_t position) override;
  void ShowTaskProgress(TaskProgress state, std::int32_t position) override;
  void ShowMessageBox(const Text& message, const Text& caption) override;
  void StartTimer(std::chrono::milliseconds interval) override;
  void Pump() override;
  void Close() override;
  void Quit(int exitCode) override;

 private:
  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam);

  // Places the controls and sets their font for `dpi` (96 is the stored form's).
  void Layout(UINT dpi);
  HWND Find(Control control) const;
  void OnCommand(int id);
  // Input that reaches 退出 while work runs, which lets it through.
  bool ForTheExitButton(const MSG& msg) const;
  // The user asks to close: the controller says whether the window goes now.
  void OnCloseAsked();
  // The shell made (or made again) the window's task bar button: from now on
  // it can show progress.
  void OnTaskbarButtonCreated();
  void ApplyTaskProgress();

  struct ComRelease {
    void operator()(IUnknown* object) const { object->Release(); }
  };

  HWND window_ = nullptr;
  std::array<HWND, 9> controls_{};  // the visible controls, in the order of the form
  HWND focused_ = nullptr;          // the control with the keyboard when the window was last active
  HFONT font_ = nullptr;
  UINT taskbarButtonCreated_ = 0;  // the shell's registered message; 0 when it could not be registered
  // None until the shell said the button is there (a system without task bar never does).
  std::unique_ptr<ITaskbarList3, ComRelease> taskbar_;
  TaskProgress taskState_ = TaskProgress::kNone;
  std::int32_t taskPosition_ = 0;
  WindowController controller_{*this};
};

// Starts the program as wWinMain does: window shown, message loop run, the
// program-wide state released at its end; the exit code.
int RunQuillmere(HINSTANCE instance, int showCommand);

}  // namespace qm
