// The real quillmere program, copied into a fresh run folder (or an installed
// copy, as a user of the machine) and started so that a test can use it
// through its controls as a person would: type, click, use the keyboard,
// read, and answer message boxes. A run folder gets the help page beside the
// program, as the portable copies have it. The Linux program is driven through the driver plugin;
// when QUILLMERE_WINDOWS_BUILD names a Windows build, its quillmere.exe runs
// under Wine instead, driven from outside by the Windows driver program
// (tests/e2e/win32_driver) through window messages.
#pragma once

#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

namespace qm::test {

struct Box {
  QString title;
  QString text;
  bool operator==(const Box&) const = default;
};

// For QCOMPARE's report: which box came (an empty one when none did).
inline char* toString(const Box& box) { return QTest::toString(QString("[%1] %2").arg(box.title, box.text)); }

class ProgramRun {
 public:
  // Copies the program into `runFolder` (created when missing) and starts it.
  explicit ProgramRun(const QString& runFolder);
  // Starts `program` where it is, as `user` (setpriv; empty: as the test)
  // with `home` as HOME and no other settings of the test's environment.
  ProgramRun(const QString& program, const QString& user, const QString& home);
  // Starts the Windows program `program` where it is (the installer's copy).
  struct InstalledOnWindows {
    QString program;
  };
  explicit ProgramRun(const InstalledOnWindows& installed);
  ~ProgramRun();

  // True when the runs start the Windows program under Wine.
  static bool OnWindows();

  bool Started() const { return started_; }
  QString RunFolder() const { return runFolder_; }

  void Type(const QString& control, const QString& text);
  void Click(const QString& control);
  // Input as a person gives it: the mouse on the window at the centre of
  // `control`; a key ("Tab", "Return", "Enter", "Space", "F4") with
  // `modifiers` held ("", "shift", "alt"); text typed key by key.
  void MouseClick(const QString& control);
  void Key(const QString& key, const QString& modifiers = {});
  void TypeKeys(const QString& text);
  // The control with the keyboard ("" when none).
  QString Focus();
  // Presses a button as a tool does, leaving the focus where it is.
  void Press(const QString& control);
  QJsonObject Get(const QString& control);
  QString Text(const QString& control) { return Get(control)["text"].toString(); }

  // Waits until `control` shows `text` or a message box appears; true when
  // the control shows it.
  bool WaitForText(const QString& control, const QString& text, int timeoutMs = 20000);
  // Waits for a message box, records it, presses OK. An empty Box on time-out.
  Box AcceptNextBox(int timeoutMs = 30000);
  // Every box accepted so far, in order.
  const QList<Box>& Boxes() const { return boxes_; }
  // True when a message box is on screen now.
  bool BoxShown();

  // Closes the window as its title bar does.
  void Close();
  // The addresses the program asked the desktop to open, in order.
  QStringList OpenedAddresses() const;
  // The file of this machine that a file: address names (through the drives
  // of the Wine prefix for a Windows path); empty for another address.
  static QString LocalFileOf(const QString& address);
  // The Windows program's Downloads known folder as a path of this machine
  // (empty for the Linux program).
  QString DownloadFolder();

  // Tells the Windows program that its task bar button was made, as the
  // shell of Windows does and Wine's does not.
  void TellTaskbarButtonMade();
  // The program that the shortcut `name` of the user's Start menu starts,
  // as a path of this machine; empty when there is none.
  static QString WindowsShortcutTarget(const QString& name);
  // A path of the Wine prefix ("C:\\users\\…") as a path of this machine.
  static QString LocalPathOfWindows(const QString& windowsPath);

  // Waits for the program to end; its exit code, or -1 when it did not end.
  int WaitForExit(int timeoutMs = 10000);

 private:
  // `environment`: the whole environment of the program, without the
  // driver's settings, which are added.
  void Start(const QString& program, const QStringList& prefix, QProcessEnvironment environment);
  // `copy`: the built program is copied to `program` first, with its help page.
  void StartOnWindows(const QString& program, bool copy);
  QJsonObject Call(const QJsonObject& request);
  QJsonObject CallWindowsDriver(const QJsonObject& request);

  QString runFolder_;
  QTemporaryDir socketDir_;
  QLocalServer server_;
  QLocalSocket* socket_ = nullptr;
  QProcess process_;
  QProcess windowsDriver_;
  bool onWindows_ = false;
  bool started_ = false;
  QList<Box> boxes_;
};

}  // namespace qm::test
