#include "tests/e2e/program_run.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>
#include <QUrl>

namespace qm::test {
namespace {

QString WindowsBuild() { return qEnvironmentVariable("QUILLMERE_WINDOWS_BUILD"); }

// Opens nothing: writes the address it was given where the run says.
constexpr const char* kOpener = "#!/bin/sh\necho \"$1\" >> \"$QUILLMERE_OPENED_LOG\"\n";

bool WriteOpener(const QString& path) {
  QFile opener(path);
  if (!opener.open(QIODevice::WriteOnly) || opener.write(kOpener) < 0) return false;
  opener.close();
  return opener.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther |
                               QFile::ExeOther | QFile::ReadGroup | QFile::ExeGroup);
}

bool AddToWineRegistry(const QStringList& arguments) {
  QProcess reg;
  reg.start(QStringLiteral(QUILLMERE_WINE_RUN), QStringList{"reg", "add"} + arguments + QStringList{"/f"});
  return reg.waitForFinished(60000) && reg.exitStatus() == QProcess::NormalExit && reg.exitCode() == 0;
}

// Settings of the Wine prefix for every run in it. Wine opens web addresses
// with the programs of its WineBrowser key: the opener above. A page on the disk goes
// there too once ".html" names an HTML file, as on every Windows (a fresh
// prefix knows the kind, but not the name's ending).
bool PrepareWine() {
  static QTemporaryDir folder;
  static const bool ready = [] {
    const QString opener = folder.filePath("opener");
    if (!folder.isValid() || !WriteOpener(opener)) return false;
    return AddToWineRegistry(
               {"HKCU\\Software\\Wine\\WineBrowser", "/v", "Browsers", "/t", "REG_SZ", "/d", opener}) &&
           AddToWineRegistry({"HKCR\\.html", "/ve", "/t", "REG_SZ", "/d", "htmlfile"}) &&
           // No window manager runs on the test's display: a managed window
           // would wait two seconds for one to confirm each hide (the close
           // of the window among them).
           AddToWineRegistry(
               {"HKCU\\Software\\Wine\\X11 Driver", "/v", "Managed", "/t", "REG_SZ", "/d", "N"});
  }();
  return ready;
}

constexpr const char* kHelpPage = "quillmere-help.html";

// The help page from beside the built program to beside its copy.
void CopyHelpPage(const QString& from, const QString& to) {
  QFile::remove(to + "/" + kHelpPage);
  QFile::copy(from + "/" + kHelpPage, to + "/" + kHelpPage);
}

// Texts cross to the Windows driver in fields split by tabs.
QString Escaped(QString text) { return text.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n"); }

}  // namespace

bool ProgramRun::OnWindows() { return !WindowsBuild().isEmpty(); }

ProgramRun::ProgramRun(const QString& runFolder) : runFolder_(runFolder) {
  QDir().mkpath(runFolder_);
  if (OnWindows()) {
    StartOnWindows(QDir(runFolder_).filePath("quillmere.exe"), /*copy=*/true);
    return;
  }
  const QString program = QDir(runFolder_).filePath("quillmere");
  QFile::remove(program);
  if (!QFile::copy(QStringLiteral(QUILLMERE_PROGRAM), program)) return;
  CopyHelpPage(QFileInfo(QStringLiteral(QUILLMERE_PROGRAM)).absolutePath(), runFolder_);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("PATH", socketDir_.path() + ":" + env.value("PATH"));
  Start(program, {}, env);
}

ProgramRun::ProgramRun(const QString& program, const QString& user, const QString& home)
    : runFolder_(QFileInfo(program).absolutePath()) {
  // The user must reach the socket, the plugin and the opener: the folder is
  // opened for reading and passing through, and the plugin copied into it.
  QFile::setPermissions(socketDir_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                               QFile::ReadOther | QFile::ExeOther | QFile::ReadGroup |
                                               QFile::ExeGroup);
  server_.setSocketOptions(QLocalServer::WorldAccessOption);
  QProcessEnvironment env;
  env.insert("HOME", home);
  env.insert("PATH", socketDir_.path() + ":/usr/bin:/bin");
  env.insert("LANG", "C.UTF-8");
  const QStringList prefix =
      user.isEmpty() ? QStringList()
                     : QStringList{"setpriv", "--reuid=" + user, "--regid=" + user, "--init-groups", "--"};
  Start(program, prefix, env);
}

ProgramRun::ProgramRun(const InstalledOnWindows& installed)
    : runFolder_(QFileInfo(installed.program).absolutePath()) {
  StartOnWindows(installed.program, /*copy=*/false);
}

void ProgramRun::Start(const QString& program, const QStringList& prefix, QProcessEnvironment env) {
  // A URL opener that records, so the start-up page opens nowhere.
  WriteOpener(socketDir_.filePath("xdg-open"));
  env.insert("QUILLMERE_OPENED_LOG", socketDir_.filePath("opened"));
  // Made here, so that a program run as another user may add to it.
  QFile log(socketDir_.filePath("opened"));
  if (log.open(QIODevice::WriteOnly)) log.close();
  log.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther | QFile::WriteOther |
                     QFile::ReadGroup | QFile::WriteGroup);
  // The driver, from a copy in the socket's folder, which a user of the
  // machine may read whatever the build folder allows.
  const QString plugins = socketDir_.filePath("plugins");
  QDir().mkpath(plugins + "/generic");
  for (const QString& name :
       QDir(QStringLiteral(QUILLMERE_DRIVER_PLUGINS) + "/generic").entryList(QDir::Files)) {
    QFile::copy(QStringLiteral(QUILLMERE_DRIVER_PLUGINS) + "/generic/" + name, plugins + "/generic/" + name);
  }
  for (const QString& dir : {plugins, plugins + "/generic"}) {
    QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther |
                                   QFile::ExeOther | QFile::ReadGroup | QFile::ExeGroup);
  }

  const QString socketPath = socketDir_.filePath("driver");
  if (!server_.listen(socketPath)) return;
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("QT_PLUGIN_PATH", plugins);
  env.insert("QT_QPA_GENERIC_PLUGINS", "quillmeredriver:" + socketPath);
  process_.setProcessEnvironment(env);
  process_.setWorkingDirectory(QDir::tempPath());  // not the run folder: the program must find it itself
  process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  if (prefix.isEmpty()) {
    process_.start(program, {});
  } else {
    process_.start(prefix.front(), prefix.mid(1) + QStringList{program});
  }
  if (!process_.waitForStarted(10000)) return;
  if (!server_.waitForNewConnection(20000)) return;
  socket_ = server_.nextPendingConnection();
  // The driver is connected before the window exists: wait for the window.
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < 20000 && !Get("编辑框1")["ok"].toBool()) QThread::msleep(20);
  started_ = Get("编辑框1")["ok"].toBool();
}

void ProgramRun::StartOnWindows(const QString& program, bool copy) {
  onWindows_ = true;
  if (!PrepareWine()) return;
  if (copy) {
    QFile::remove(program);
    if (!QFile::copy(WindowsBuild() + "/app/win32/quillmere.exe", program)) return;
    CopyHelpPage(WindowsBuild() + "/app/win32", QFileInfo(program).absolutePath());
  }
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // Handed on by Wine to the opener that its browser key names.
  env.insert("QUILLMERE_OPENED_LOG", socketDir_.filePath("opened"));
  process_.setProcessEnvironment(env);
  process_.setWorkingDirectory(QDir::tempPath());  // not the run folder: the program must find it itself
  process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process_.start(QStringLiteral(QUILLMERE_WINE_RUN), {program});
  windowsDriver_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  windowsDriver_.start(QStringLiteral(QUILLMERE_WINE_RUN),
                       {WindowsBuild() + "/tests/e2e/win32_driver/quillmere-win32-driver.exe"});
  if (!process_.waitForStarted(10000) || !windowsDriver_.waitForStarted(10000)) return;
  started_ = Call({{"op", "find"}, {"name", "20000"}})["ok"].toBool();
}

ProgramRun::~ProgramRun() {
  if (process_.state() != QProcess::NotRunning) {
    process_.kill();
    process_.waitForFinished(5000);
  }
  if (windowsDriver_.state() != QProcess::NotRunning) {
    windowsDriver_.closeWriteChannel();  // the driver ends at the end of its input
    if (!windowsDriver_.waitForFinished(5000)) {
      windowsDriver_.kill();
      windowsDriver_.waitForFinished(5000);
    }
  }
}

QJsonObject ProgramRun::Call(const QJsonObject& request) {
  if (onWindows_) return CallWindowsDriver(request);
  if (socket_ == nullptr || socket_->state() != QLocalSocket::ConnectedState) return {{"ok", false}};
  socket_->write(QJsonDocument(request).toJson(QJsonDocument::Compact) + "\n");
  socket_->flush();
  QElapsedTimer clock;
  clock.start();
  while (!socket_->canReadLine()) {
    if (clock.elapsed() > 20000 || !socket_->waitForReadyRead(100)) {
      if (socket_->state() != QLocalSocket::ConnectedState || clock.elapsed() > 20000) return {{"ok", false}};
    }
  }
  return QJsonDocument::fromJson(socket_->readLine()).object();
}

QJsonObject ProgramRun::CallWindowsDriver(const QJsonObject& request) {
  if (windowsDriver_.state() != QProcess::Running) return {{"ok", false}};
  QString line = request["op"].toString();
  for (const char* field : {"name", "text"}) {
    if (request.contains(field)) line += "\t" + Escaped(request[field].toString());
  }
  windowsDriver_.write(line.toUtf8() + "\n");
  QElapsedTimer clock;
  clock.start();
  while (!windowsDriver_.canReadLine()) {
    if (clock.elapsed() > 30000 || windowsDriver_.state() != QProcess::Running) return {{"ok", false}};
    windowsDriver_.waitForReadyRead(100);
  }
  return QJsonDocument::fromJson(windowsDriver_.readLine()).object();
}

void ProgramRun::Close() { Call({{"op", "close"}}); }

QStringList ProgramRun::OpenedAddresses() const {
  QFile log(socketDir_.filePath("opened"));
  if (!log.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts);
}

QString ProgramRun::LocalFileOf(const QString& address) {
  const QUrl url(address);
  if (!url.isLocalFile()) return {};
  QString path = url.toLocalFile();
  // "/Z:/tmp/…": a drive of the prefix, a link in its dosdevices.
  if (path.size() >= 3 && path[0] == '/' && path[2] == ':') {
    path = qEnvironmentVariable("WINEPREFIX") + "/dosdevices/" + path.mid(1, 2).toLower() + path.mid(3);
  }
  return QFileInfo(path).canonicalFilePath();
}

QString ProgramRun::DownloadFolder() {
  if (!onWindows_) return {};
  return LocalPathOfWindows(Call({{"op", "downloads"}})["text"].toString());
}

QString ProgramRun::LocalPathOfWindows(const QString& windowsPath) {
  // "C:\\users\\..." is the drive's link in the prefix's dosdevices, then the rest.
  const QString prefix = qEnvironmentVariable("WINEPREFIX");
  if (prefix.isEmpty() || windowsPath.size() < 3 || windowsPath[1] != ':') return {};
  const QString drive = prefix + "/dosdevices/" + windowsPath.left(2).toLower();
  return QFileInfo(drive + "/" + QString(windowsPath.mid(3)).replace('\\', '/')).canonicalFilePath();
}

QString ProgramRun::WindowsShortcutTarget(const QString& name) {
  // The driver reads it through the shell's link object, for one request.
  QProcess driver;
  driver.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  driver.start(QStringLiteral(QUILLMERE_WINE_RUN),
               {WindowsBuild() + "/tests/e2e/win32_driver/quillmere-win32-driver.exe"});
  if (!driver.waitForStarted(10000)) return {};
  driver.write(("shortcut\t" + Escaped(name) + "\n").toUtf8());
  driver.closeWriteChannel();
  if (!driver.waitForFinished(30000)) {
    driver.kill();
    driver.waitForFinished(5000);
    return {};
  }
  const QJsonObject reply = QJsonDocument::fromJson(driver.readAllStandardOutput()).object();
  return reply["ok"].toBool() ? LocalPathOfWindows(reply["text"].toString()) : QString();
}

void ProgramRun::TellTaskbarButtonMade() { Call({{"op", "taskbarbutton"}}); }

void ProgramRun::Type(const QString& control, const QString& text) {
  Call({{"op", "set"}, {"name", control}, {"text", text}});
}

void ProgramRun::Click(const QString& control) { Call({{"op", "click"}, {"name", control}}); }

void ProgramRun::MouseClick(const QString& control) { Call({{"op", "mouse"}, {"name", control}}); }

void ProgramRun::Press(const QString& control) { Call({{"op", "press"}, {"name", control}}); }

void ProgramRun::Key(const QString& key, const QString& modifiers) {
  Call({{"op", "key"}, {"name", key}, {"text", modifiers}});
}

void ProgramRun::TypeKeys(const QString& text) { Call({{"op", "type"}, {"text", text}}); }

QString ProgramRun::Focus() { return Call({{"op", "focus"}})["text"].toString(); }

QJsonObject ProgramRun::Get(const QString& control) { return Call({{"op", "get"}, {"name", control}}); }

bool ProgramRun::BoxShown() { return !Call({{"op", "boxes"}})["boxes"].toArray().isEmpty(); }

bool ProgramRun::WaitForText(const QString& control, const QString& text, int timeoutMs) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < timeoutMs) {
    if (Text(control) == text) return true;
    if (BoxShown()) return false;
    QThread::msleep(20);
  }
  return false;
}

Box ProgramRun::AcceptNextBox(int timeoutMs) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < timeoutMs) {
    const QJsonArray boxes = Call({{"op", "boxes"}})["boxes"].toArray();
    if (!boxes.isEmpty()) {
      const QJsonObject top = boxes.last().toObject();
      Box box{top["title"].toString(), top["text"].toString()};
      boxes_.append(box);
      Call({{"op", "accept"}});
      // Wait until this box is gone, so the next wait does not see it again.
      const int id = top["id"].toInt();
      const auto stillShown = [&] {
        for (const auto& b : Call({{"op", "boxes"}})["boxes"].toArray()) {
          if (b.toObject()["id"].toInt() == id) return true;
        }
        return false;
      };
      while (clock.elapsed() < timeoutMs && stillShown()) QThread::msleep(10);
      return box;
    }
    if (process_.state() == QProcess::NotRunning) break;
    QThread::msleep(20);
  }
  return {};
}

int ProgramRun::WaitForExit(int timeoutMs) {
  if (!process_.waitForFinished(timeoutMs)) return -1;
  return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
}

}  // namespace qm::test
