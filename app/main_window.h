// The main window: the stored form's controls as Qt widgets, a view of the
// window controller (ui/window_controller.h), which does the rest. Every
// control is reached by keyboard: Tab and Shift+Tab, Return in 编辑框1
// presses 解析链接, Return or Space presses the focused button, Alt+F4
// closes.
#pragma once

#include <QWidget>
#include <functional>

#include "base/form.h"
#include "ui/window_controller.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTimer;

namespace qm {

class MainWindow : public QWidget, public WindowView {
 public:
  MainWindow();
  ~MainWindow() override;

  // The Form through which the routines reach this window, and its handlers.
  WindowController& Controller() { return controller_; }
  QWidget* Widget(Control control) const;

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

 protected:
  void closeEvent(QCloseEvent* event) override;
  // The window's keys, and its input while work runs (QApplication-wide, so
  // that input is met before a widget acts on it).
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // While work runs: whether `event`, an input event for `watched` (this
  // window's QWindow or one of its widgets), goes to 退出.
  bool ForTheExitButton(QObject* watched, QEvent* event) const;

  // The controls, named after their roles; their objectNames are the form names.
  QLabel* caption_ = nullptr;              // 标签1
  QLineEdit* shareBox_ = nullptr;          // 编辑框1
  QPushButton* resolveButton_ = nullptr;   // 按钮1
  QPlainTextEdit* directBox_ = nullptr;    // 编辑框2
  QPushButton* downloadButton_ = nullptr;  // 按钮2
  QProgressBar* progressBar_ = nullptr;    // 进度条1
  QPushButton* exitButton_ = nullptr;      // 按钮3
  QLabel* sizeLabel_ = nullptr;            // 透明标签1
  QLabel* percentLabel_ = nullptr;         // 透明标签2
  QTimer* timer_ = nullptr;                // 时钟1
  WindowController controller_{*this};
};

// Starts the program as main() does: window shown, message loop run, the
// program-wide state released at its end. `afterShow` lets a test act on the
// running window.
int RunQuillmere(int argc, char** argv, const std::function<void(MainWindow&)>& afterShow = {});

}  // namespace qm
