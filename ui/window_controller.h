// What the main window does, once for both windows (Qt on Linux, native on
// Windows): the five handlers, the busy work and a close in the middle of
// it, the end of the program, what a download writes to the size and percent
// labels and the bar, and the message guard. A window is a WindowView: it
// does only what its toolkit must (controls, texts, the timer, the pump) and
// hands every event to its controller.
// (No names of controls in this header: moc reads it through the Qt
// window's and cannot parse them.)
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/form.h"
#include "base/text.h"
#include "ui/pending_display.h"

namespace qm {

// The bar counts in hundredths of a percent: its range is 0..kBarMaximum.
inline constexpr std::int32_t kBarMaximum = 10000;

// What the window's button in the task bar (or the launcher's entry) shows of
// a download: nothing, its progress, or that it failed.
enum class TaskProgress { kNone, kRunning, kFailed };

// A window as its controller drives it. Texts are code page 936; the window
// converts them for its toolkit.
class WindowView {
 public:
  virtual ~WindowView() = default;

  // Makes the controls of the stored form with their first texts.
  virtual void CreateControls() = 0;
  virtual void SetCaption(const Text& caption) = 0;
  virtual void SetText(Control control, const Text& text) = 0;
  virtual Text GetText(Control control) = 0;
  virtual void SetEnabled(Control control, bool enabled) = 0;
  // Draws the bar at a position within 0..kBarMaximum.
  virtual void SetBarPosition(std::int32_t position) = 0;
  // Shows `state` on the window's task bar button, with `position` (within
  // 0..kBarMaximum, the bar's) as its progress unless the state is kNone. A
  // system without such a button shows nothing; nothing fails.
  virtual void ShowTaskProgress(TaskProgress state, std::int32_t position) = 0;
  // Modal, one OK button, no owner window; returns when it was closed.
  virtual void ShowMessageBox(const Text& message, const Text& caption) = 0;
  // Calls the controller's OnTimer every `interval` from now on.
  virtual void StartTimer(std::chrono::milliseconds interval) = 0;
  // One round of the busy window's pump: paints and answers the system, but
  // drops the user's input; a close asked for meanwhile goes to OnClose.
  virtual void Pump() = 0;
  // Closes the window; the program then ends as when the user closes it.
  virtual void Close() = 0;
  // Leaves the message loop, which ends the program with `exitCode`.
  virtual void Quit(int exitCode) = 0;
};

// The Form through which the routines reach the window, and the window's
// handlers. One per window; it lives as long as its view.
class WindowController : public Form {
 public:
  explicit WindowController(WindowView& view) : view_(view) {}
  ~WindowController() override;
  WindowController(const WindowController&) = delete;
  WindowController& operator=(const WindowController&) = delete;

  // The window's creation: controls, the creation handler (caption, the
  // help page in the browser), then the timer.
  void Start();

  // The handlers. A click or a tick while work runs does nothing (a message
  // box of the work may be up, or a tool may click by message), except 退出,
  // which then does what OnClose does.
  void OnResolveClicked();
  void OnDownloadClicked();
  void OnExitClicked();
  void OnTimer();
  // The user asks to close the window; true when it may close now. While
  // work runs it may not: the work is asked to stop, and the window closes
  // once it has unwound.
  bool OnClose();

  // Runs one long operation (a resolve, a download): the window repaints
  // meanwhile but takes no input, and a second operation cannot start.
  void RunBusy(const std::function<void()>& work);
  // RunBusy for a download: the task bar button follows the bar from its
  // first write on, turns to failed while 下载失败! or 保存失败! is up and is
  // cleared when that box closes, at any other message and at the end.
  void RunDownload(const std::function<void()>& work);
  bool Busy() const { return busy_; }

  // Form
  using Form::ShowMessage;
  void SetText(Control control, const Text& text) override;
  Text GetText(Control control) override;
  void SetEnabled(Control control, bool enabled) override;
  void ShowMessage(const Text& message, const Text& caption) override;

 protected:
  void ShowPosition(Control control, std::int32_t stored, std::int32_t written) override;

 private:
  // The end processing: the clean-up routines, then out of the message loop.
  void EndProgram(int exitCode);
  // Puts the latest size, percent and bar position on the view, and the
  // task bar button's progress while a download runs.
  void ShowPending();
  void ShowPendingDisplay();
  // Puts `state` on the task bar button when it or the bar's position changed.
  void ShowTask(TaskProgress state);

  WindowView& view_;
  PendingDisplay pending_;  // the size, percent and bar as last written
  // What the view shows of them, so that what did not change is not written again.
  Text shownSize_;
  Text shownPercent_;
  std::int32_t shownPosition_ = 0;
  // The task bar button as shown, and whether the bar was written since it
  // was last cleared (it shows progress from then on).
  TaskProgress shownTask_ = TaskProgress::kNone;
  std::int32_t shownTaskPosition_ = 0;
  bool downloading_ = false;
  bool taskRunning_ = false;
  bool busy_ = false;
  bool leaving_ = false;  // closed while busy: the work is stopping, then the window closes
};

// A window program's run around its message loop: the program-wide state
// is released when it ends, however it ended. `loop` shows the window and
// runs the loop; its exit code is the program's.
int RunWindowProgram(const std::function<int()>& loop);

}  // namespace qm
