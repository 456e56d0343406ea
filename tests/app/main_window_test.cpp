// The real main window on the offscreen platform.
#include "app/main_window.h"

#include <QApplication>
#include <QDBusConnection>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QTimer>
#include <QtTest>
#include <cstdio>
#include <string>

#include "base/busy.h"
#include "common/program_state.h"
#include "platform/codepage/codepage.h"
#include "platform/os/runtime.h"
#include "tests/support/message_boxes.h"

using namespace qm;

namespace {

using qm::test::AcceptNextMessage;

template <typename W>
W* Find(QWidget& window, const char* name) {
  return window.findChild<W*>(QString::fromUtf8(name));
}

QString FocusName() {
  QWidget* focus = QApplication::focusWidget();
  return focus != nullptr ? focus->objectName() : QString();
}

// A key as the keyboard sends it: to the window, which hands it to the
// focused widget.
void Key(QWidget& window, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QTest::keyClick(window.windowHandle(), key, modifiers);
}

// A click as the mouse makes it: on the window, at the centre of `control`.
void Click(QWidget& window, const char* control) {
  QWidget* widget = Find<QWidget>(window, control);
  QTest::mouseClick(window.windowHandle(), Qt::LeftButton, Qt::NoModifier,
                    widget->mapTo(&window, widget->rect().center()));
}

void Type(QWidget& window, const char* text) {
  for (const char* c = text; *c != '\0'; ++c) QTest::keyClick(window.windowHandle(), *c);
}

// Shown and active, so that the keyboard reaches it.
bool ShowActive(QWidget& window) {
  window.show();
  return QTest::qWaitForWindowActive(&window);
}

}  // namespace

// Keeps the launcher-entry signals a bus carries.
class LauncherEntryListener : public QObject {
  Q_OBJECT

 public slots:
  void Update(const QString& application, const QVariantMap& properties) {
    updates.append({application, properties});
  }

 public:
  QList<QPair<QString, QVariantMap>> updates;
};

class MainWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    // The start-up page is the controller's (tests/ui): no desktop opener here.
    qputenv("PATH", "/nonexistent");
    // A session bus of the test's own, so that no window here reaches the
    // desktop's dock; none when there is no dbus-daemon.
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    bus_.start("/usr/bin/dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    if (bus_.waitForStarted(10000) && bus_.waitForReadyRead(10000)) {
      busAddress_ = QString::fromUtf8(bus_.readLine()).trimmed();
      qputenv("DBUS_SESSION_BUS_ADDRESS", busAddress_.toUtf8());
    }
  }

  void cleanupTestCase() {
    bus_.kill();
    bus_.waitForFinished(5000);
  }

  // The download's progress on the task bar button is the launcher-entry
  // signal on the session bus, which docks show on the desktop entry's icon.
  void taskProgressGoesOutAsTheLauncherEntrySignal() {
    if (busAddress_.isEmpty()) QSKIP("no dbus-daemon for a bus of the test's own");
    QDBusConnection listener = QDBusConnection::connectToBus(busAddress_, "listener");
    const auto leave = qScopeGuard([] { QDBusConnection::disconnectFromBus("listener"); });
    LauncherEntryListener received;
    QVERIFY(listener.connect({}, {}, "com.canonical.Unity.LauncherEntry", "Update", &received,
                             SLOT(Update(QString, QVariantMap))));
    MainWindow window;
    const struct {
      TaskProgress state;
      std::int32_t position;
      double progress;
      bool visible, urgent;
    } cases[] = {{TaskProgress::kRunning, 2500, 0.25, true, false},
                 {TaskProgress::kFailed, 5000, 0.5, true, true},
                 {TaskProgress::kNone, 0, 0.0, false, false}};
    for (const auto& c : cases) {
      received.updates.clear();
      window.ShowTaskProgress(c.state, c.position);
      QTRY_VERIFY(!received.updates.isEmpty());
      QCOMPARE(received.updates.front().first, QString("application://quillmere.desktop"));
      const QVariantMap& properties = received.updates.front().second;
      QCOMPARE(properties.value("progress").toDouble(), c.progress);
      QCOMPARE(properties.value("progress-visible").toBool(), c.visible);
      QCOMPARE(properties.value("urgent").toBool(), c.urgent);
    }
  }

  void startsWithTheStoredForm() {
    MainWindow window;
    QCOMPARE(window.windowTitle(), QString("Quillmere by Tobrin"));
    QCOMPARE(Find<QLabel>(window, "标签1")->text(), QString("网盘地址："));
    QCOMPARE(Find<QLineEdit>(window, "编辑框1")->text(), QString());
    QCOMPARE(Find<QPushButton>(window, "按钮1")->text(), QString("解析链接"));
    QCOMPARE(Find<QPlainTextEdit>(window, "编辑框2")->toPlainText(), QString("quillmere-help.html"));
    QCOMPARE(Find<QPushButton>(window, "按钮2")->text(), QString("下载"));
    QVERIFY(Find<QPushButton>(window, "按钮2")->isEnabled());
    QCOMPARE(Find<QPushButton>(window, "按钮3")->text(), QString("退出"));
    auto* bar = Find<QProgressBar>(window, "进度条1");
    QCOMPARE(bar->minimum(), 0);
    QCOMPARE(bar->maximum(), 10000);
    QCOMPARE(bar->value(), 0);
    QCOMPARE(Find<QLineEdit>(window, "编辑框1")->geometry(), QRect(64, 8, 240, 32));
    QCOMPARE(Find<QPushButton>(window, "按钮2")->geometry(), QRect(312, 43, 80, 133));
    QVERIFY(window.findChild<QTimer*>(QString::fromUtf8("时钟1")) != nullptr);
  }

  void sizeAndPercentLabelsAreVisibleSideBySide() {
    MainWindow window;
    window.show();
    const QRect size = Find<QLabel>(window, "透明标签1")->geometry();
    const QRect percent = Find<QLabel>(window, "透明标签2")->geometry();
    QVERIFY(!size.intersects(percent));
    QVERIFY(window.rect().contains(size));
    QVERIFY(window.rect().contains(percent));
    for (const char* name : {"进度条1", "按钮3", "编辑框2"}) {
      QWidget* other = window.findChild<QWidget*>(QString::fromUtf8(name));
      QVERIFY2(!size.intersects(other->geometry()) && !percent.intersects(other->geometry()), name);
    }
  }

  void downloadButtonFollowsTheOutputBoxWithinOneTick() {
    MainWindow window;
    auto* box = Find<QPlainTextEdit>(window, "编辑框2");
    auto* button = Find<QPushButton>(window, "按钮2");
    box->clear();
    QTRY_VERIFY_WITH_TIMEOUT(!button->isEnabled(), 1500);
    box->setPlainText("x");
    QTRY_VERIFY_WITH_TIMEOUT(button->isEnabled(), 1500);
    window.SetText(Control::编辑框2, "");
    QTRY_VERIFY_WITH_TIMEOUT(!button->isEnabled(), 1500);
  }

  void resolveButtonPassesTheShareAddressUnchanged() {
    MainWindow window;
    window.show();
    // Nothing listens on port 1: the resolve fails at once and says so.
    Find<QLineEdit>(window, "编辑框1")->setText(QString::fromUtf8("  http://127.0.0.1:1/a 文 "));
    QStringList seen;
    AcceptNextMessage(&seen);
    QTest::mouseClick(Find<QPushButton>(window, "按钮1"), Qt::LeftButton);
    QCOMPARE(g_shareUrl, Cp936("  http://127.0.0.1:1/a 文 "));
    QCOMPARE(seen, QStringList({"信息：|解析失败"}));
  }

  // The keyboard starts in 编辑框1; Tab and Shift+Tab go round the five
  // controls that take it, 编辑框2 included, which keeps no tab character.
  void everyControlIsReachedWithTabAndShiftTab() {
    MainWindow window;
    QVERIFY(ShowActive(window));
    QCOMPARE(FocusName(), QString("编辑框1"));
    Type(window, "ab");
    QCOMPARE(Find<QLineEdit>(window, "编辑框1")->text(), QString("ab"));
    const QStringList order{"按钮1", "编辑框2", "按钮2", "按钮3", "编辑框1"};
    for (const QString& next : order) {
      Key(window, Qt::Key_Tab);
      QCOMPARE(FocusName(), next);
    }
    for (qsizetype i = order.size() - 1; i-- > 0;) {
      Key(window, Qt::Key_Tab, Qt::ShiftModifier);
      QCOMPARE(FocusName(), order[i]);
    }
    Key(window, Qt::Key_Backtab, Qt::ShiftModifier);
    QCOMPARE(FocusName(), QString("编辑框1"));
    QCOMPARE(Find<QPlainTextEdit>(window, "编辑框2")->toPlainText(), QString("quillmere-help.html"));
  }

  // Return in 编辑框1 presses 解析链接; Return, Enter or Space on a focused
  // button presses it. (解析链接 fails at once against port 1; 下载 with
  // nothing resolved cannot save.)
  void returnInTheShareBoxAndReturnOrSpaceOnAButtonPressIt() {
    const struct {
      const char* focus;
      Qt::Key key;
      const char* message;
    } cases[] = {
        {"编辑框1", Qt::Key_Return, "信息：|解析失败"}, {"编辑框1", Qt::Key_Enter, "信息：|解析失败"},
        {"按钮1", Qt::Key_Return, "信息：|解析失败"},   {"按钮1", Qt::Key_Space, "信息：|解析失败"},
        {"按钮2", Qt::Key_Return, "信息：|保存失败!"},  {"按钮2", Qt::Key_Space, "信息：|保存失败!"},
    };
    for (const auto& c : cases) {
      MainWindow window;
      QVERIFY(ShowActive(window));
      Find<QLineEdit>(window, "编辑框1")->setText("http://127.0.0.1:1/s/x");
      Find<QWidget>(window, c.focus)->setFocus(Qt::TabFocusReason);
      QStringList seen;
      AcceptNextMessage(&seen);
      Key(window, c.key, c.key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
      QCOMPARE(seen, QStringList{c.message});
      ReleaseProgramState();
    }
  }

  // While work runs, the window drops the user's input (typing, Tab, Return,
  // clicks on the other buttons), except what leaves: a click on 退出,
  // Return or Space on it, Alt+F4. Leaving asks the work to stop, and the
  // window closes once it has unwound.
  void whileBusyOnlyExitAndAltF4GetThroughAndTheyStopTheWork() {
    const char* const ways[] = {"click", "Return", "Space", "Alt+F4"};
    for (const char* way : ways) {
      MainWindow window;
      QVERIFY(ShowActive(window));
      auto* share = Find<QLineEdit>(window, "编辑框1");
      share->setText("http://127.0.0.1:1/s/x");
      window.Controller().RunBusy([&] {
        Type(window, "zz");
        Key(window, Qt::Key_Return);
        Key(window, Qt::Key_Tab);
        for (const char* other : {"按钮1", "按钮2", "编辑框2"}) Click(window, other);
        QCOMPARE(FocusName(), QString("编辑框1"));
        QCOMPARE(share->text(), QString("http://127.0.0.1:1/s/x"));
        QVERIFY(g_shareUrl.empty());
        QVERIFY(!StopRequested());

        Find<QPushButton>(window, "按钮3")->setFocus(Qt::TabFocusReason);
        if (way == std::string("click")) {
          Click(window, "按钮3");
        } else if (way == std::string("Return")) {
          Key(window, Qt::Key_Return);
        } else if (way == std::string("Space")) {
          Key(window, Qt::Key_Space);
        } else {
          Key(window, Qt::Key_F4, Qt::AltModifier);
        }
        QVERIFY2(StopRequested(), way);
        QVERIFY2(window.isVisible(), way);
      });
      QVERIFY2(!window.isVisible(), way);
      QVERIFY(!StopRequested());
    }
  }

  void textsCrossTheWindowInCodePage936() {
    MainWindow window;
    window.SetText(Control::透明标签1, Cp936("Size：1.5 MB"));
    QCOMPARE(Find<QLabel>(window, "透明标签1")->text(), QString("Size：1.5 MB"));
    Find<QLineEdit>(window, "编辑框1")->setText(QString::fromUtf8("文件"));
    QCOMPARE(window.GetText(Control::编辑框1), Text("\xCE\xC4\xBC\xFE"));
  }

  void messagesAreModalWithOneOkButton() {
    MainWindow window;
    QStringList seen;
    AcceptNextMessage(&seen);
    window.Controller().ShowMessage(Cp936("解析失败"));
    AcceptNextMessage(&seen);
    window.Controller().ShowMessage(Cp936("恭喜您，本次更新完毕！"), Cp936("更新完毕"));
    QCOMPARE(seen, QStringList({"信息：|解析失败", "更新完毕|恭喜您，本次更新完毕！"}));
  }

  // 退出 by mouse or keyboard, closing, Alt+F4: the program ends with 0
  // after its clean-up.
  void exitButtonAndClosingEndTheProgramWithZeroAfterTheCleanup() {
    for (const char* mode : {"click-exit", "return-on-exit", "space-on-exit", "close-window", "alt-f4"}) {
      QProcess child;
      child.start(QCoreApplication::applicationFilePath(), {"--child", mode});
      QVERIFY(child.waitForFinished(30000));
      QCOMPARE(child.exitStatus(), QProcess::NormalExit);
      QCOMPARE(child.exitCode(), 0);
      QVERIFY2(child.readAllStandardOutput().contains("cleanup ran"), mode);
    }
  }

 private:
  QProcess bus_;
  QString busAddress_;
};

int main(int argc, char** argv) {
  // Child modes: the whole program as main() runs it, ended by the exit
  // button (a click, Return or Space on it), by closing the window or by Alt+F4.
  if (argc > 2 && std::string(argv[1]) == "--child") {
    const std::string mode = argv[2];
    qputenv("PATH", "/nonexistent");  // no opener needed here
    RegisterCleanup([] {
      std::puts(g_shareUrl.empty() ? "cleanup ran" : "cleanup saw state");
      std::fflush(stdout);
    });
    int one = 1;
    return RunQuillmere(one, argv, [mode](MainWindow& window) {
      QTimer::singleShot(100, [&window, mode] {
        QWidget* exit = window.Widget(Control::按钮3);
        if (mode == "click-exit") {
          QTest::mouseClick(exit, Qt::LeftButton);
        } else if (mode == "close-window") {
          window.close();
        } else {
          if (!QTest::qWaitForWindowActive(&window)) return;
          exit->setFocus(Qt::TabFocusReason);
          if (mode == "return-on-exit") Key(window, Qt::Key_Return);
          if (mode == "space-on-exit") Key(window, Qt::Key_Space);
          if (mode == "alt-f4") Key(window, Qt::Key_F4, Qt::AltModifier);
        }
      });
    });
  }
  QApplication app(argc, argv);
  MainWindowTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "main_window_test.moc"
