#include "ui/window_controller.h"

#include <algorithm>

#include "base/busy.h"
#include "common/program_state.h"
#include "download/download_command.h"
#include "platform/os/runtime.h"
#include "resolve/resolver.h"
#include "ui/help_page.h"

namespace qm {

WindowController::~WindowController() { SetBusyPump({}); }

void WindowController::Start() {
  view_.CreateControls();
  // The creation handler.
  view_.SetCaption("Quillmere by Tobrin");
  // The help page that came with the program; none found, nothing opened.
  if (const Text page = HelpPageAddress(RunDirectory()); !page.empty()) {
    StartProgram("explorer " + page, kWindowNormal, /*waitForExit=*/false);
  }
  view_.StartTimer(std::chrono::milliseconds(1000));
}

void WindowController::OnResolveClicked() {
  RunBusy([this] {
    g_shareUrl = GetText(Control::编辑框1);
    ResolveShareLink(g_shareUrl, *this);
  });
}

void WindowController::OnDownloadClicked() {
  RunDownload([this] { DownloadAndUnpack(*this); });
}

void WindowController::OnExitClicked() {
  // While work runs, 退出 is the user leaving as a close is: the work stops
  // at its next bound and the window closes once it has unwound.
  if (busy_) {
    OnClose();
    return;
  }
  EndProgram(0);
}

void WindowController::OnTimer() {
  if (busy_) return;  // ticks belong to the idle window only
  view_.SetEnabled(Control::按钮2, !view_.GetText(Control::编辑框2).empty());
}

bool WindowController::OnClose() {
  // Closing in the middle of a download would end the program under it and
  // leave its file half-written: the work is asked to stop instead.
  if (!busy_) return true;
  leaving_ = true;
  RequestStop();
  return false;
}

void WindowController::RunBusy(const std::function<void()>& work) {
  if (busy_) return;
  busy_ = true;
  SetBusyPump([this] {
    ShowPending();
    view_.Pump();
  });
  work();
  SetBusyPump({});
  busy_ = false;
  ShowPending();
  if (downloading_) {
    downloading_ = false;
    taskRunning_ = false;
    ShowTask(TaskProgress::kNone);  // before a close, while the window is there
  }
  if (leaving_) {
    ClearStopRequest();
    view_.Close();
  }
}

void WindowController::RunDownload(const std::function<void()>& work) {
  if (busy_) return;
  downloading_ = true;
  RunBusy(work);
}

void WindowController::EndProgram(int exitCode) {
  // Out of the message loop rather than std::exit: the window and what the
  // program set up around it are taken down in order.
  RunCleanups();
  view_.Quit(exitCode);
}

void WindowController::ShowPending() {
  ShowPendingDisplay();
  if (taskRunning_) ShowTask(TaskProgress::kRunning);
}

void WindowController::ShowPendingDisplay() {
  if (!pending_.TakeChanges()) return;
  if (pending_.Size() != shownSize_) {
    shownSize_ = pending_.Size();
    view_.SetText(Control::透明标签1, shownSize_);
  }
  if (pending_.Percent() != shownPercent_) {
    shownPercent_ = pending_.Percent();
    view_.SetText(Control::透明标签2, shownPercent_);
  }
  // The stored position may go beyond the bar's range.
  if (const std::int32_t position = std::min(pending_.Position(), kBarMaximum); position != shownPosition_) {
    shownPosition_ = position;
    view_.SetBarPosition(position);
  }
}

void WindowController::ShowTask(TaskProgress state) {
  const std::int32_t position = state == TaskProgress::kNone ? 0 : shownPosition_;
  if (state == shownTask_ && position == shownTaskPosition_) return;
  shownTask_ = state;
  shownTaskPosition_ = position;
  view_.ShowTaskProgress(state, position);
}

void WindowController::SetText(Control control, const Text& text) {
  // A download writes the size and percent labels after every piece of 1 KB,
  // mostly with the text they show already: they are kept and shown at the
  // pump (at once when idle), and only when they changed. Only this Form
  // writes these labels.
  if (PendingDisplay::Holds(control)) {
    if (pending_.SetText(control, text) && !busy_) ShowPending();
    PumpWhileBusy();
    return;
  }
  view_.SetText(control, text);
  PumpWhileBusy();
}

Text WindowController::GetText(Control control) {
  ShowPending();
  return view_.GetText(control);
}

void WindowController::SetEnabled(Control control, bool enabled) { view_.SetEnabled(control, enabled); }

void WindowController::ShowPosition(Control control, std::int32_t stored, std::int32_t /*written*/) {
  if (control != Control::进度条1) return;
  // The button shows the download once its bar was written: the first write
  // may leave the position as an earlier download left it.
  if (downloading_) taskRunning_ = true;
  if (pending_.SetPosition(stored) && !busy_) ShowPending();
  PumpWhileBusy();
}

void WindowController::ShowMessage(const Text& message, const Text& caption) {
  if (leaving_) return;  // the user closed the window and is not waiting for news
  ShowPending();         // the window behind the message shows where things stand
  if (downloading_) {
    // The download is over, for now: the next write of the bar starts it again.
    taskRunning_ = false;
    ShowTask(IsFailureMessage(message) ? TaskProgress::kFailed : TaskProgress::kNone);
  }
  view_.ShowMessageBox(message, caption);
  if (downloading_) ShowTask(TaskProgress::kNone);
}

int RunWindowProgram(const std::function<int()>& loop) {
  RegisterCleanup(ReleaseProgramState);
  const int exitCode = loop();
  RunCleanups();
  return exitCode;
}

}  // namespace qm
