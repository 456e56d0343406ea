// A Qt generic plugin that lets an end-to-end test drive the real program
// through its controls' objectNames, as a person would through the screen.
// Loaded only when a test asks for it:
//   QT_PLUGIN_PATH=<folder holding generic/>  QT_QPA_GENERIC_PLUGINS=quillmeredriver:<socket path>
// It connects to the test's local socket and answers one JSON object per line:
//   {"op":"set","name":N,"text":T}   types T into the edit box N
//   {"op":"click","name":N}          clicks button N with the mouse (queued, like a real click)
//   {"op":"mouse","name":N}          clicks the window with the mouse at the centre of control N
//                                    (queued, through the window as the mouse comes)
//   {"op":"press","name":N}          presses button N as a tool does, the focus left where it is
//   {"op":"key","name":K,"text":M}   presses and lets go key K ("Tab", "Return", "Enter",
//                                    "Space", "F4") with modifiers M ("", "shift", "alt"),
//                                    through the window to the focused control (queued)
//   {"op":"type","text":T}           types T key by key into the focused control (queued)
//   {"op":"focus"}                   {"text"}: the name of the control with the keyboard
//   {"op":"get","name":N}            {"text","enabled","visible","value","maximum",
//                                    "left","top","width","height"}; N "window": the main
//                                    window, its caption, its frame's corner and client size
//   {"op":"boxes"}                   the message boxes on screen: [{"title":..,"text":..,"id":..}]
//   {"op":"accept"}                  presses OK on the message box on top
//   {"op":"close"}                   closes the main window as its title bar does
#include <QAbstractButton>
#include <QApplication>
#include <QGenericPlugin>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocalSocket>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QWindow>

namespace {

QWidget* MainWindow() {
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (top->isVisible() && qobject_cast<QMessageBox*>(top) == nullptr) return top;
  }
  return nullptr;
}

QWidget* FindWidget(const QString& name) {
  if (name == "window") return MainWindow();
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (top->objectName() == name) return top;
    if (auto* w = top->findChild<QWidget*>(name)) return w;
  }
  return nullptr;
}

QList<QMessageBox*> Boxes() {
  QList<QMessageBox*> boxes;
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(top); box != nullptr && box->isVisible()) boxes.append(box);
  }
  return boxes;
}

// A number per box, never reused (a new box may take an old one's address).
int IdOf(QMessageBox* box) {
  static int next = 0;
  QVariant id = box->property("quillmereDriverId");
  if (!id.isValid()) {
    id = ++next;
    box->setProperty("quillmereDriverId", id);
  }
  return id.toInt();
}

// Key events as a keyboard sends them: to the window, which hands them to
// the focused control.
void PostKey(QWindow* window, int key, Qt::KeyboardModifiers modifiers, const QString& text) {
  QCoreApplication::postEvent(window, new QKeyEvent(QEvent::KeyPress, key, modifiers, text));
  QCoreApplication::postEvent(window, new QKeyEvent(QEvent::KeyRelease, key, modifiers, text));
}

int KeyCode(const QString& name) {
  if (name == "Tab") return Qt::Key_Tab;
  if (name == "Return") return Qt::Key_Return;
  if (name == "Enter") return Qt::Key_Enter;
  if (name == "Space") return Qt::Key_Space;
  if (name == "F4") return Qt::Key_F4;
  return 0;
}

class Driver : public QObject {
 public:
  explicit Driver(const QString& socketPath) {
    connect(&socket_, &QLocalSocket::readyRead, this, [this] { Read(); });
    socket_.connectToServer(socketPath);
    socket_.waitForConnected(5000);
  }

 private:
  void Read() {
    while (socket_.canReadLine()) {
      const QJsonObject request = QJsonDocument::fromJson(socket_.readLine()).object();
      QJsonObject reply = Handle(request);
      socket_.write(QJsonDocument(reply).toJson(QJsonDocument::Compact) + "\n");
      socket_.flush();
    }
  }

  QJsonObject Handle(const QJsonObject& request) {
    const QString op = request["op"].toString();
    QJsonObject reply{{"ok", true}};
    if (op == "boxes") {
      QJsonArray list;
      for (QMessageBox* box : Boxes())
        list.append(QJsonObject{{"title", box->windowTitle()}, {"text", box->text()}, {"id", IdOf(box)}});
      reply["boxes"] = list;
      return reply;
    }
    if (op == "accept") {
      const QList<QMessageBox*> boxes = Boxes();
      if (boxes.isEmpty()) return QJsonObject{{"ok", false}, {"error", "no message box"}};
      QMessageBox* box = boxes.last();
      QTimer::singleShot(0, box, [box] { box->accept(); });
      return reply;
    }
    if (op == "key" || op == "type" || op == "focus") {
      QWidget* window = MainWindow();
      if (window == nullptr || window->windowHandle() == nullptr)
        return QJsonObject{{"ok", false}, {"error", "no window"}};
      if (op == "focus") {
        // The window's own: offscreen, no window manager makes it active again after a message box.
        reply["text"] = window->focusWidget() != nullptr ? window->focusWidget()->objectName() : "";
      } else if (op == "type") {
        for (const QChar c : request["text"].toString()) PostKey(window->windowHandle(), c.unicode(), {}, c);
      } else {
        const int key = KeyCode(request["name"].toString());
        if (key == 0) return QJsonObject{{"ok", false}, {"error", "unknown key"}};
        const QString modifiers = request["text"].toString();
        Qt::KeyboardModifiers mods = modifiers == "shift" ? Qt::ShiftModifier
                                     : modifiers == "alt" ? Qt::AltModifier
                                                          : Qt::NoModifier;
        int code = key;
        if (key == Qt::Key_Tab && mods == Qt::ShiftModifier)
          code = Qt::Key_Backtab;  // as Qt's platforms send it
        if (key == Qt::Key_Enter) mods |= Qt::KeypadModifier;
        PostKey(window->windowHandle(), code, mods, key == Qt::Key_Space ? " " : QString());
      }
      return reply;
    }
    if (op == "close") {
      QWidget* window = MainWindow();
      if (window == nullptr) return QJsonObject{{"ok", false}, {"error", "no window"}};
      QTimer::singleShot(0, window, [window] { window->close(); });
      return reply;
    }
    QWidget* widget = FindWidget(request["name"].toString());
    if (widget == nullptr)
      return QJsonObject{{"ok", false}, {"error", "no control " + request["name"].toString()}};
    if (op == "set") {
      const QString text = request["text"].toString();
      if (auto* line = qobject_cast<QLineEdit*>(widget)) {
        line->setText(text);
      } else if (auto* box = qobject_cast<QPlainTextEdit*>(widget)) {
        box->setPlainText(text);
      } else {
        return QJsonObject{{"ok", false}, {"error", "not an edit box"}};
      }
    } else if (op == "click") {
      // Posted mouse events: while the program is busy they wait, like a real click.
      const QPointF at = QRectF(widget->rect()).center();
      const QPointF global = widget->mapToGlobal(at);
      QCoreApplication::postEvent(widget, new QMouseEvent(QEvent::MouseButtonPress, at, global,
                                                          Qt::LeftButton, Qt::LeftButton, Qt::NoModifier));
      QCoreApplication::postEvent(widget, new QMouseEvent(QEvent::MouseButtonRelease, at, global,
                                                          Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
    } else if (op == "mouse") {
      QWidget* window = widget->window();
      if (window->windowHandle() == nullptr) return QJsonObject{{"ok", false}, {"error", "no window"}};
      const QPointF at = widget->mapTo(window, QRectF(widget->rect()).center().toPoint());
      const QPointF global = window->mapToGlobal(at);
      QCoreApplication::postEvent(window->windowHandle(),
                                  new QMouseEvent(QEvent::MouseButtonPress, at, global, Qt::LeftButton,
                                                  Qt::LeftButton, Qt::NoModifier));
      QCoreApplication::postEvent(window->windowHandle(),
                                  new QMouseEvent(QEvent::MouseButtonRelease, at, global, Qt::LeftButton,
                                                  Qt::NoButton, Qt::NoModifier));
    } else if (op == "press") {
      auto* button = qobject_cast<QPushButton*>(widget);
      if (button == nullptr) return QJsonObject{{"ok", false}, {"error", "not a button"}};
      QTimer::singleShot(0, button, [button] { button->click(); });
    } else if (op == "get") {
      QString text;
      if (auto* line = qobject_cast<QLineEdit*>(widget)) text = line->text();
      if (auto* box = qobject_cast<QPlainTextEdit*>(widget)) text = box->toPlainText();
      if (auto* label = qobject_cast<QLabel*>(widget)) text = label->text();
      if (auto* button = qobject_cast<QAbstractButton*>(widget)) text = button->text();
      if (widget->isWindow()) text = widget->windowTitle();
      reply["text"] = text;
      reply["enabled"] = widget->isEnabled();
      reply["visible"] = widget->isVisible();
      if (auto* bar = qobject_cast<QProgressBar*>(widget)) {
        reply["value"] = bar->value();
        reply["maximum"] = bar->maximum();
      }
      // A window: where its frame is and the size inside it; a control: its place in the window.
      const QRect place =
          widget->isWindow() ? QRect(widget->frameGeometry().topLeft(), widget->size()) : widget->geometry();
      reply["left"] = place.left();
      reply["top"] = place.top();
      reply["width"] = place.width();
      reply["height"] = place.height();
    } else {
      return QJsonObject{{"ok", false}, {"error", "unknown op " + op}};
    }
    return reply;
  }

  QLocalSocket socket_;
};

class DriverPlugin : public QGenericPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "driver.json")

 public:
  QObject* create(const QString& key, const QString& socketPath) override {
    if (key.compare("quillmeredriver", Qt::CaseInsensitive) != 0) return nullptr;
    return new Driver(socketPath);
  }
};

}  // namespace

#include "driver_plugin.moc"
