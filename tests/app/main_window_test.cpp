// The real main window on the offscreen platform.
#include "app/main_window.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QtTest>
#include <cstdio>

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

}  // namespace

class MainWindowTest : public QObject {
  Q_OBJECT

 private slots:
  // The start-up page is the controller's (tests/ui): no desktop opener here.
  void initTestCase() { qputenv("PATH", "/nonexistent"); }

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

  void exitButtonAndClosingEndTheProgramWithZeroAfterTheCleanup() {
    for (const char* mode : {"--click-exit", "--close-window"}) {
      QProcess child;
      child.start(QCoreApplication::applicationFilePath(), {mode});
      QVERIFY(child.waitForFinished(30000));
      QCOMPARE(child.exitStatus(), QProcess::NormalExit);
      QCOMPARE(child.exitCode(), 0);
      QVERIFY2(child.readAllStandardOutput().contains("cleanup ran"), mode);
    }
  }
};

int main(int argc, char** argv) {
  // Child modes: the whole program as main() runs it, ended by the exit
  // button or by closing the window.
  if (argc > 1 && (std::string(argv[1]) == "--click-exit" || std::string(argv[1]) == "--close-window")) {
    const bool click = std::string(argv[1]) == "--click-exit";
    qputenv("PATH", "/nonexistent");  // no opener needed here
    RegisterCleanup([] {
      std::puts(g_shareUrl.empty() ? "cleanup ran" : "cleanup saw state");
      std::fflush(stdout);
    });
    int one = 1;
    return RunQuillmere(one, argv, [click](MainWindow& window) {
      QTimer::singleShot(100, [&window, click] {
        if (click) {
          QTest::mouseClick(window.Widget(Control::按钮3), Qt::LeftButton);
        } else {
          window.close();
        }
      });
    });
  }
  QApplication app(argc, argv);
  MainWindowTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "main_window_test.moc"
