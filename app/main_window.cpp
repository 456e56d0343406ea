/*
 * The Qt window of the program builds the stored form's controls as widgets and hands their
 * clicks, the timer and close requests to the window controller. It also carries the controller's
 * texts, enabling and progress back to those widgets, converting between the controller's Cp936
 * Text and Qt's UTF-16 strings. An application-wide event filter sees every input event before a
 * widget acts on it. While the controller is busy, the filter drops all input except what goes to
 * 退出; it also makes Return press a focused button and Alt+F4 close. Pump lets queued events reach
 * that filter while work runs.
 */
#include "app/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QWindow>
#include <type_traits>

#include "app/stored_form.h"
#include "platform/codepage/codepage.h"

namespace qm {
namespace {

QString ToQString(const Text& text) {
  // Text holds Cp936 bytes; the UTF-16 result is copied by its length, not up to a terminator.
  const std::u16string wide = Cp936ToUtf16(text);
  return QString::fromUtf16(wide.data(), static_cast<qsizetype>(wide.size()));
}

Text FromQString(const QString& text) {
  // utf16() gives the string's 16-bit units, read here as char16_t of the same size; size() counts
  // those units, not characters.
  return Utf16ToCp936(std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()),
                                          static_cast<std::size_t>(text.size())));
}

QString Name(Control control) {
  // ControlName gives UTF-8; the result becomes the widget's objectName, so each widget carries
  // its form name.
  const std::string_view name = ControlName(control);
  return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

// A widget of the stored form, named, placed and with its first text.
template <typename W>
W* Place(QWidget* parent, Control control) {
  // Dereferenced unchecked: only controls the form shows may be placed, since the timer has no
  // stored entry and gets null.
  const StoredControl& stored = *StoredControlOf(control);
  auto* widget = new W(parent);
  widget->setObjectName(Name(control));
  widget->setGeometry(stored.left, stored.top, stored.width, stored.height);
  const QString text = QString::fromUtf8(stored.text);
  // Chosen at compile time, because QProgressBar has no setText and QPlainTextEdit takes its text
  // through setPlainText.
  if constexpr (std::is_same_v<W, QPlainTextEdit>) {
    widget->setPlainText(text);
  } else if constexpr (!std::is_same_v<W, QProgressBar>) {
    widget->setText(text);
  }
  return widget;
}

// Input events only; paint, timer and show events pass the filter untouched, so the window still
// draws and counts while busy.
bool IsInput(QEvent::Type type) {
  switch (type) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::InputMethod:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::NativeGesture:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
      return true;
    default:
      return false;
  }
}

bool IsKey(QEvent::Type type) { return type == QEvent::KeyPress || type == QEvent::KeyRelease; }

bool IsMouse(QEvent::Type type) {
  return type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease ||
         type == QEvent::MouseButtonDblClick || type == QEvent::MouseMove;
}

// The keys that press a focused button.
bool IsPressKey(const QKeyEvent& key) {
  // The keypad flag is masked so that keypad Enter counts; Shift+Return or Ctrl+Space do not.
  return (key.key() == Qt::Key_Return || key.key() == Qt::Key_Enter || key.key() == Qt::Key_Space) &&
         (key.modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

}  // namespace

MainWindow::MainWindow() {
  // The stored client size and place, in unscaled pixels.
  resize(kStoredWidth, kStoredHeight);
  move(kStoredLeft, kStoredTop);
  controller_.Start();
  // Installed on the application rather than this widget, so events for children and for the
  // QWindow are seen first; the destructor removes it.
  qApp->installEventFilter(this);
}

MainWindow::~MainWindow() {
  // qApp is null once the QApplication is gone, so there is nothing to remove.
  if (qApp != nullptr) qApp->removeEventFilter(this);
}

void MainWindow::CreateControls() {
  caption_ = Place<QLabel>(this, Control::标签1);
  shareBox_ = Place<QLineEdit>(this, Control::编辑框1);
  resolveButton_ = Place<QPushButton>(this, Control::按钮1);

  directBox_ = Place<QPlainTextEdit>(this, Control::编辑框2);
  directBox_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  directBox_->setWordWrapMode(QTextOption::WrapAnywhere);  // a long address has no spaces
  directBox_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  directBox_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Tab moves on, as in a dialog: a tab character is no use in an address.
  directBox_->setTabChangesFocus(true);

  downloadButton_ = Place<QPushButton>(this, Control::按钮2);

  progressBar_ = Place<QProgressBar>(this, Control::进度条1);
  // Positions from SetBarPosition are in these units, with kBarMaximum meaning done.
  progressBar_->setRange(0, kBarMaximum);
  progressBar_->setValue(0);
  progressBar_->setTextVisible(false);  // the percent label says it

  exitButton_ = Place<QPushButton>(this, Control::按钮3);
  sizeLabel_ = Place<QLabel>(this, Control::透明标签1);
  percentLabel_ = Place<QLabel>(this, Control::透明标签2);

  // Tab follows the form's order; the keyboard starts in 编辑框1.
  setTabOrder(shareBox_, resolveButton_);
  setTabOrder(resolveButton_, directBox_);
  setTabOrder(directBox_, downloadButton_);
  setTabOrder(downloadButton_, exitButton_);
  shareBox_->setFocus();

  // Return in 编辑框1 goes through click(), which does nothing on a disabled button, so it follows
  // 按钮1's enabled state.
  connect(shareBox_, &QLineEdit::returnPressed, resolveButton_, &QPushButton::click);
  connect(resolveButton_, &QPushButton::clicked, this, [this] { controller_.OnResolveClicked(); });
  connect(downloadButton_, &QPushButton::clicked, this, [this] { controller_.OnDownloadClicked(); });
  connect(exitButton_, &QPushButton::clicked, this, [this] { controller_.OnExitClicked(); });
}

void MainWindow::SetCaption(const Text& caption) { setWindowTitle(ToQString(caption)); }

void MainWindow::StartTimer(std::chrono::milliseconds interval) {
  timer_ = new QTimer(this);
  // Named 时钟1 like the form's timer, so it can be found by name.
  timer_->setObjectName(Name(Control::时钟1));
  connect(timer_, &QTimer::timeout, this, [this] { controller_.OnTimer(); });
  timer_->start(interval);
}

// Input is let in to be sorted by eventFilter: all but 退出's is dropped,
// rather than kept back for after the work.
void MainWindow::Pump() { QCoreApplication::processEvents(); }

void MainWindow::Close() { close(); }

void MainWindow::Quit(int exitCode) { QCoreApplication::exit(exitCode); }

void MainWindow::closeEvent(QCloseEvent* event) {
  // The controller may refuse; ignoring the event keeps the window open.
  if (!controller_.OnClose()) {
    event->ignore();
    return;
  }
  QWidget::closeEvent(event);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (!IsInput(event->type())) return false;
  auto* widget = qobject_cast<QWidget*>(watched);
  // Key and mouse events reach the QWindow object before any widget, so `watched` may be the
  // window handle rather than a widget.
  const bool window = windowHandle() != nullptr && watched == windowHandle();
  if (!window && (widget == nullptr || widget->window() != this)) return false;  // a message box's, say
  if (event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    // Where no window manager takes Alt+F4 for itself, it closes all the same.
    if (key->key() == Qt::Key_F4 && key->modifiers() == Qt::AltModifier) {
      // Checked before the busy test, so Alt+F4 still asks the controller even while work runs;
      // close() goes through closeEvent.
      close();
      return true;
    }
  }
  // Returning true swallows the event.
  if (controller_.Busy() && !ForTheExitButton(watched, event)) return true;
  // Return presses a focused button as Space does (a button outside a
  // dialog takes only Space).
  if (auto* button = qobject_cast<QPushButton*>(widget); button != nullptr && IsKey(event->type())) {
    const auto* key = static_cast<QKeyEvent*>(event);
    // Space is left to the button's own handling; for Return and Enter, both press and release are
    // swallowed so the button never sees half a press.
    if (IsPressKey(*key) && key->key() != Qt::Key_Space) {
      // One click per hold: repeats and releases do nothing.
      if (event->type() == QEvent::KeyPress && !key->isAutoRepeat()) button->click();
      return true;
    }
  }
  return false;
}

bool MainWindow::ForTheExitButton(QObject* watched, QEvent* event) const {
  const QEvent::Type type = event->type();
  if (IsKey(type)) {
    // The window hands keys to the focused widget.
    const bool toExit = watched == exitButton_ || (watched == windowHandle() && focusWidget() == exitButton_);
    // Only Return, Enter or Space without modifiers reach 退出, so Tab cannot move the focus away
    // while busy.
    return toExit && IsPressKey(*static_cast<QKeyEvent*>(event));
  }
  if (!IsMouse(type)) return false;
  // Once 退出 is down, its release must reach it wherever the mouse is, or the press never ends.
  if (watched == exitButton_ || exitButton_->isDown()) return true;  // a press there holds the mouse
  if (watched != windowHandle()) return false;
  // For window-level mouse events, the widget under the cursor decides.
  return childAt(static_cast<QMouseEvent*>(event)->position().toPoint()) == exitButton_;
}

// The timer and ZIP压缩1 have no widget; for them SetText, GetText and SetEnabled do nothing or give
// empty text.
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
  // qobject_cast on null gives null, so a control without a widget falls through every branch.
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
  // For example, 进度条1 is none of these types and gives empty Text.
  return {};
}

void MainWindow::SetEnabled(Control control, bool enabled) {
  if (QWidget* widget = Widget(control)) widget->setEnabled(enabled);
}

void MainWindow::SetBarPosition(std::int32_t position) { progressBar_->setValue(position); }

void MainWindow::ShowTaskProgress(TaskProgress state, std::int32_t position) {
  // The launcher-entry signal, which the docks of KDE Plasma and GNOME's dock
  // extensions show on the icon of the desktop entry. Only on a session bus
  // that is there already: asking for one without it may start a daemon.
  if (!qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS")) return;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  QDBusMessage update = QDBusMessage::createSignal(QStringLiteral("/example/quillmere/Quillmere"),
                                                   QStringLiteral("com.canonical.Unity.LauncherEntry"),
                                                   QStringLiteral("Update"));
  // progress is a fraction; a position of half kBarMaximum sends 0.5, and urgent is set only on
  // failure.
  update << QStringLiteral("application://quillmere.desktop")
         << QVariantMap{{QStringLiteral("progress"), static_cast<double>(position) / kBarMaximum},
                        {QStringLiteral("progress-visible"), state != TaskProgress::kNone},
                        {QStringLiteral("urgent"), state == TaskProgress::kFailed}};
  bus.send(update);
}

void MainWindow::ShowMessageBox(const Text& message, const Text& caption) {
  // exec() runs its own loop; the filter lets the box's input through because its widgets belong
  // to another window.
  QMessageBox box(QMessageBox::NoIcon, ToQString(caption), ToQString(message), QMessageBox::Ok);
  box.exec();
}

int RunQuillmere(int argc, char** argv, const std::function<void(MainWindow&)>& afterShow) {
  // The QApplication is made first and outlives the window, which is destroyed inside the lambda
  // before app goes.
  QApplication app(argc, argv);
  return RunWindowProgram([&] {
    MainWindow window;
    window.show();
    if (afterShow) afterShow(window);
    return app.exec();
  });
}

}  // namespace qm
