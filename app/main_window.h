// The main window: the stored form with its named controls, the five event
// handlers, and the Form interface through which the routines reach it.
#pragma once

#include <QWidget>
#include <functional>

#include "app/home.h"
#include "app/pending_display.h"
#include "base/form.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTimer;

namespace qm {

class MainWindow : public QWidget, public Form {
 public:
  // `endProgram` ends the program with an exit code (the exit button).
  explicit MainWindow(std::function<void(int)> endProgram);
  ~MainWindow() override;

  // Form
  using Form::ShowMessage;
  void SetText(Control control, const Text& text) override;
  Text GetText(Control control) override;
  void SetEnabled(Control control, bool enabled) override;
  void ShowMessage(const Text& message, const Text& caption) override;

  QWidget* Widget(Control control) const;

  // Runs one long operation (a resolve, a download): the window repaints
  // meanwhile but takes no input, and a second operation cannot start.
  void RunBusy(const std::function<void()>& work);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void ShowPosition(Control control, std::int32_t stored, std::int32_t written) override;

 private:
  void OnCreated();
  void OnResolveClicked();
  void OnDownloadClicked();
  void OnExitClicked();
  void OnTimer();
  // Puts the latest size, percent and bar position on the widgets.
  void ShowPending();

  std::function<void(int)> endProgram_;
  // The controls, named after their roles; their objectNames are the form names.
  QLabel* caption_;              // 标签1
  QLineEdit* shareBox_;          // 编辑框1
  QPushButton* resolveButton_;   // 按钮1
  QPlainTextEdit* directBox_;    // 编辑框2
  QPushButton* downloadButton_;  // 按钮2
  QProgressBar* progressBar_;    // 进度条1
  QPushButton* exitButton_;      // 按钮3
  QLabel* sizeLabel_;            // 透明标签1
  QLabel* percentLabel_;         // 透明标签2
  QTimer* timer_;                // 时钟1
  PendingDisplay pending_;       // the size, percent and bar as last written
  bool busy_ = false;
  bool leaving_ = false;  // closed while busy: the work is stopping, then the window closes
};

// Starts the program as main() does: clean-up registered, window shown,
// message loop run. `afterShow` lets a test act on the running window.
int RunQuillmere(int argc, char** argv, const std::function<void(MainWindow&)>& afterShow = {});

}  // namespace qm
