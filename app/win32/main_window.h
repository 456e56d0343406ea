// The main window on Windows: native controls of the wide API, laid out from
// the stored form, the five event handlers, and the Form through which the
// routines reach it. The Linux window (app/main_window.*) is its Qt twin.
#pragma once

// clang-format off
#include <windows.h>
// clang-format on

#include <array>
#include <cstdint>
#include <functional>

#include "app/pending_display.h"
#include "base/form.h"

namespace qm {

class MainWindow : public Form {
 public:
  MainWindow();
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Creates the window with its controls and runs the creation handler;
  // false when the system refused.
  bool Create(HINSTANCE instance);
  HWND Handle() const { return window_; }

  // Form
  using Form::ShowMessage;
  void SetText(Control control, const Text& text) override;
  Text GetText(Control control) override;
  void SetEnabled(Control control, bool enabled) override;
  void ShowMessage(const Text& message, const Text& caption) override;

  // Runs one long operation (a resolve, a download) on the window thread: the
  // window repaints meanwhile but takes no input, and a second operation
  // cannot start. Closing the window meanwhile stops the work.
  void RunBusy(const std::function<void()>& work);

 protected:
  void ShowPosition(Control control, std::int32_t stored, std::int32_t written) override;

 private:
  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam);

  void CreateControls();
  // Places the controls and sets their font for `dpi` (96 is the stored form's).
  void Layout(UINT dpi);
  HWND Find(Control control) const;

  void OnCreated();
  void OnCommand(int id);
  void OnResolveClicked();
  void OnDownloadClicked();
  void OnTimer();
  void OnClose();
  // What the busy window does at each pump: paints, notices a close, drops input.
  void PumpWhileWorking();
  // Puts the latest size, percent and bar position on the controls.
  void ShowPending();

  HWND window_ = nullptr;
  std::array<HWND, 9> controls_{};  // the visible controls, in the order of the form
  HWND focused_ = nullptr;          // the control with the keyboard when the window was last active
  HFONT font_ = nullptr;
  PendingDisplay pending_;  // the size, percent and bar as last written
  bool busy_ = false;
  bool leaving_ = false;  // closed while busy: the work is stopping, then the window closes
};

// Starts the program as wWinMain does: clean-up registered, window shown,
// message loop run; the exit code.
int RunQuillmere(HINSTANCE instance, int showCommand);

}  // namespace qm
