#include "app/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <type_traits>

#include "app/stored_form.h"
#include "platform/codepage/codepage.h"

namespace qm {
namespace {

QString ToQString(const Text& text) {
  const std::u16string wide = Cp936ToUtf16(text);
  return QString::fromUtf16(wide.data(), static_cast<qsizetype>(wide.size()));
}

Text FromQString(const QString& text) {
  return Utf16ToCp936(std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()),
                                          static_cast<std::size_t>(text.size())));
}

QString Name(Control control) {
  const std::string_view name = ControlName(control);
  return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

// A widget of the stored form, named, placed and with its first text.
template <typename W>
W* Place(QWidget* parent, Control control) {
  const StoredControl& stored = *StoredControlOf(control);
  auto* widget = new W(parent);
  widget->setObjectName(Name(control));
  widget->setGeometry(stored.left, stored.top, stored.width, stored.height);
  const QString text = QString::fromUtf8(stored.text);
  if constexpr (std::is_same_v<W, QPlainTextEdit>) {
    widget->setPlainText(text);
  } else if constexpr (!std::is_same_v<W, QProgressBar>) {
    widget->setText(text);
  }
  return widget;
}

}  // namespace

MainWindow::MainWindow() {
  resize(kStoredWidth, kStoredHeight);
  move(kStoredLeft, kStoredTop);
  controller_.Start();
}

MainWindow::~MainWindow() = default;

void MainWindow::CreateControls() {
  caption_ = Place<QLabel>(this, Control::标签1);
  shareBox_ = Place<QLineEdit>(this, Control::编辑框1);
  resolveButton_ = Place<QPushButton>(this, Control::按钮1);

  directBox_ = Place<QPlainTextEdit>(this, Control::编辑框2);
  directBox_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  directBox_->setWordWrapMode(QTextOption::WrapAnywhere);  // a long address has no spaces
  directBox_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  directBox_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  directBox_->setTabChangesFocus(true);

  downloadButton_ = Place<QPushButton>(this, Control::按钮2);

  progressBar_ = Place<QProgressBar>(this, Control::进度条1);
  progressBar_->setRange(0, kBarMaximum);
  progressBar_->setValue(0);
  progressBar_->setTextVisible(false);  // the percent label says it

  exitButton_ = Place<QPushButton>(this, Control::按钮3);
  sizeLabel_ = Place<QLabel>(this, Control::透明标签1);
  percentLabel_ = Place<QLabel>(this, Control::透明标签2);

  connect(resolveButton_, &QPushButton::clicked, this, [this] { controller_.OnResolveClicked(); });
  connect(downloadButton_, &QPushButton::clicked, this, [this] { controller_.OnDownloadClicked(); });
  connect(exitButton_, &QPushButton::clicked, this, [this] { controller_.OnExitClicked(); });
}

void MainWindow::SetCaption(const Text& caption) { setWindowTitle(ToQString(caption)); }

void MainWindow::StartTimer(std::chrono::milliseconds interval) {
  timer_ = new QTimer(this);
  timer_->setObjectName(Name(Control::时钟1));
  connect(timer_, &QTimer::timeout, this, [this] { controller_.OnTimer(); });
  timer_->start(interval);
}

void MainWindow::Pump() { QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents); }

void MainWindow::Close() { close(); }

void MainWindow::Quit(int exitCode) { QCoreApplication::exit(exitCode); }

void MainWindow::closeEvent(QCloseEvent* event) {
  if (!controller_.OnClose()) {
    event->ignore();
    return;
  }
  QWidget::closeEvent(event);
}

QWidget* MainWindow::Widget(Control control) const {
  switch (control) {
    case Control::标签1:
      return caption_;
    case Control::编辑框1:
      return shareBox_;
    case Control::按钮1:
      return resolveButton_;
    case Control::编辑框2:
      return directBox_;
    case Control::按钮2:
      return downloadButton_;
    case Control::进度条1:
      return progressBar_;
    case Control::按钮3:
      return exitButton_;
    case Control::透明标签1:
      return sizeLabel_;
    case Control::透明标签2:
      return percentLabel_;
    case Control::时钟1:
    case Control::ZIP压缩1:
      return nullptr;
  }
  return nullptr;
}

void MainWindow::SetText(Control control, const Text& text) {
  const QString value = ToQString(text);
  QWidget* widget = Widget(control);
  if (auto* label = qobject_cast<QLabel*>(widget)) {
    label->setText(value);
  } else if (auto* line = qobject_cast<QLineEdit*>(widget)) {
    line->setText(value);
  } else if (auto* box = qobject_cast<QPlainTextEdit*>(widget)) {
    box->setPlainText(value);
  } else if (auto* button = qobject_cast<QPushButton*>(widget)) {
    button->setText(value);
  }
}

Text MainWindow::GetText(Control control) {
  QWidget* widget = Widget(control);
  if (auto* label = qobject_cast<QLabel*>(widget)) return FromQString(label->text());
  if (auto* line = qobject_cast<QLineEdit*>(widget)) return FromQString(line->text());
  if (auto* box = qobject_cast<QPlainTextEdit*>(widget)) return FromQString(box->toPlainText());
  if (auto* button = qobject_cast<QPushButton*>(widget)) return FromQString(button->text());
  return {};
}

void MainWindow::SetEnabled(Control control, bool enabled) {
  if (QWidget* widget = Widget(control)) widget->setEnabled(enabled);
}

void MainWindow::SetBarPosition(std::int32_t position) { progressBar_->setValue(position); }

void MainWindow::ShowMessageBox(const Text& message, const Text& caption) {
  QMessageBox box(QMessageBox::NoIcon, ToQString(caption), ToQString(message), QMessageBox::Ok);
  box.exec();
}

int RunQuillmere(int argc, char** argv, const std::function<void(MainWindow&)>& afterShow) {
  QApplication app(argc, argv);
  return RunWindowProgram([&] {
    MainWindow window;
    window.show();
    if (afterShow) afterShow(window);
    return app.exec();
  });
}

}  // namespace qm
