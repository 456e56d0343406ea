// The whole road in the real program: quillmere copied into a fresh run
// folder, started on Qt's offscreen platform with the driver plugin (or
// quillmere.exe under Wine with the Windows driver: tests/e2e/program_run.h),
// used through its controls against the local share service.
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>
#include <functional>

#include "tests/e2e/program_run.h"
#include "tests/share_service/share_service.h"
#include "tests/support/archive_samples.h"
#include "tests/support/zip_builder.h"

using namespace qm::test;

namespace {

QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray Bytes(const std::string& s) { return QByteArray(s.data(), static_cast<qsizetype>(s.size())); }

const Box kDone{"更新完毕", "恭喜您，本次更新完毕！"};

QRect Place(const QJsonObject& control) {
  return QRect(control["left"].toInt(), control["top"].toInt(), control["width"].toInt(),
               control["height"].toInt());
}

bool WaitFor(const std::function<bool()>& done, int timeoutMs = 20000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeoutMs) return false;
    QTest::qWait(20);
  }
  return true;
}

// Everything in `folder`, hidden files too, sorted by bytes.
QStringList Entries(const QString& folder) {
  QStringList entries = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
  entries.sort();
  return entries;
}

QString ProgramName() { return ProgramRun::OnWindows() ? "quillmere.exe" : "quillmere"; }

constexpr const char* kHelpPage = "quillmere-help.html";

// `files` and the program with its help page, as Entries lists them.
QStringList WithProgram(QStringList files) {
  files << ProgramName() << kHelpPage;
  files.sort();
  return files;
}

// A Windows program of the build, run under the test's Wine prefix; its exit
// code, or -1 when it did not end within a minute.
int WineRun(const QStringList& arguments) {
  QProcess wine;
  wine.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  wine.start(QStringLiteral(QUILLMERE_WINE_RUN), arguments);
  if (!wine.waitForFinished(60000)) {
    wine.kill();
    wine.waitForFinished(5000);
    return -1;
  }
  return wine.exitStatus() == QProcess::NormalExit ? wine.exitCode() : -1;
}

// What an installer may change in a Wine prefix: the files of its C: drive
// (folders end in "/"), and the registry of the user and the machine's
// software as `reg export` writes it, each key with its value lines.
struct WineState {
  QStringList files;
  QMap<QString, QStringList> keys;

  static WineState Take() {
    WineState state;
    const QDir drive(qEnvironmentVariable("WINEPREFIX") + "/drive_c");
    QDirIterator it(drive.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
      it.next();
      state.files << drive.relativeFilePath(it.filePath()) + (it.fileInfo().isDir() ? "/" : "");
    }
    state.files.sort();
    QTemporaryDir dir;
    for (const char* root : {"HKCU\\Software", "HKLM\\Software"}) {
      const QString file = dir.filePath("export.reg");
      if (WineRun({"reg", "export", root, file, "/y"}) != 0) return {};
      QFile reg(file);
      if (!reg.open(QIODevice::ReadOnly)) return {};
      // UTF-16 with a byte order mark; a long value goes on in lines after a "\\".
      const QByteArray bytes = reg.readAll();
      QString text =
          QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes.constData()), bytes.size() / 2);
      if (text.startsWith(QChar(0xFEFF))) text.remove(0, 1);
      text.replace("\\\r\n  ", "");
      QString key;
      for (const QString& line : text.split("\r\n")) {
        if (line.startsWith('[')) {
          key = line.mid(1, line.size() - 2);
          state.keys[key];
        } else if (!line.isEmpty() && !key.isEmpty()) {
          state.keys[key] << line;
        }
      }
    }
    return state;
  }

  // The key whose value line `line` is, among the keys under `top`.
  QString KeyWith(const QString& top, const QString& line) const {
    for (auto it = keys.begin(); it != keys.end(); ++it) {
      if (it.key().startsWith(top) && it.value().contains(line)) return it.key();
    }
    return {};
  }
};

// The display scale of the Wine prefix, for the programs started after it.
bool SetWineDpi(int dpi) {
  QProcess reg;
  reg.start(QStringLiteral(QUILLMERE_WINE_RUN),
            {"reg", "add", "HKCU\\Control Panel\\Desktop", "/v", "LogPixels", "/t", "REG_DWORD", "/d",
             QString::number(dpi), "/f"});
  return reg.waitForFinished(60000) && reg.exitStatus() == QProcess::NormalExit && reg.exitCode() == 0;
}

}  // namespace

class EndToEndTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    QVERIFY(scratch_.isValid());
    // The run folder sits two levels down, so that an escape upwards shows.
    runFolder_ = scratch_.filePath("a/b/run");
  }

  void cleanup() { QDir(scratch_.filePath("a")).removeRecursively(); }

  // The window of the stored form: caption, texts, places (the size and
  // percent labels in a row under the bar), the bar's range, the help page
  // beside the program opened at start; the timer keeps 按钮2 enabled
  // exactly while 编辑框2 is not empty.
  void windowOpensAsStoredAndItsTimerFollowsTheOutputBox() {
    ProgramRun program(runFolder_);
    QVERIFY(program.Started());
    const QJsonObject window = program.Get("window");
    QCOMPARE(window["text"].toString(), QString("Quillmere by Tobrin"));
    QCOMPARE(Place(window), QRect(50, 50, 400, 241));  // where the frame is, the size inside it
    const struct {
      const char* name;
      const char* text;
      QRect place;
    } controls[] = {
        {"标签1", "网盘地址：", {6, 12, 55, 24}}, {"编辑框1", "", {64, 8, 240, 32}},
        {"按钮1", "解析链接", {312, 8, 80, 32}},  {"编辑框2", "quillmere-help.html", {3, 43, 300, 133}},
        {"按钮2", "下载", {312, 43, 80, 133}},    {"进度条1", "", {3, 184, 296, 24}},
        {"按钮3", "退出", {312, 184, 80, 24}},    {"透明标签1", "", {3, 213, 146, 24}},
        {"透明标签2", "", {153, 213, 146, 24}},
    };
    for (const auto& expected : controls) {
      const QJsonObject control = program.Get(expected.name);
      QVERIFY2(control["ok"].toBool(), expected.name);
      QCOMPARE(control["text"].toString(), QString(expected.text));
      QCOMPARE(Place(control), expected.place);
      QVERIFY2(control["enabled"].toBool() && control["visible"].toBool(), expected.name);
    }
    QCOMPARE(program.Get("进度条1")["value"].toInt(), 0);
    QCOMPARE(program.Get("进度条1")["maximum"].toInt(), 10000);
    QVERIFY(WaitFor([&] { return !program.OpenedAddresses().isEmpty(); }));
    QCOMPARE(program.OpenedAddresses().size(), 1);
    const QString page = ProgramRun::LocalFileOf(program.OpenedAddresses().front());
    QCOMPARE(page, QFileInfo(runFolder_ + "/" + kHelpPage).canonicalFilePath());
    QVERIFY(ReadAll(page).startsWith("<!DOCTYPE html>"));

    program.Type("编辑框2", "");
    QVERIFY(WaitFor([&] { return !program.Get("按钮2")["enabled"].toBool(); }, 3000));
    program.Type("编辑框2", "x");
    QVERIFY(WaitFor([&] { return program.Get("按钮2")["enabled"].toBool(); }, 3000));
    program.Click("按钮3");
    QCOMPARE(program.WaitForExit(), 0);
    QVERIFY(program.Boxes().isEmpty());
  }

  void zipShareIsSavedUnpackedAndReported() {
    const std::string archive = BuildZip({ZipFile("readme.txt", "read me\n"), ZipFolder("docs/"),
                                          ZipFile("docs/guide.txt", std::string(5000, 'g'))});
    const std::string share = service_.Share({"pack.zip", archive});
    ProgramRun program(runFolder_);
    QVERIFY(program.Started());
    QCOMPARE(program.Text("编辑框2"), QString("quillmere-help.html"));

    QVERIFY(ResolveAndDownload(program, share));
    QCOMPARE(program.AcceptNextBox(), (Box{kDone.title, kDone.text + " 1"}));
    QCOMPARE(program.Get("进度条1")["value"].toInt(), 10000);
    QCOMPARE(program.Text("透明标签2"), QString("进度：100%"));
    QVERIFY(program.Text("透明标签1").startsWith("Size：") && program.Text("透明标签1").endsWith(" MB"));
    program.Click("按钮3");
    QCOMPARE(program.WaitForExit(), 0);

    QCOMPARE(program.Boxes().size(), 1);
    QCOMPARE(ReadAll(runFolder_ + "/pack.zip"), Bytes(archive));
    QCOMPARE(ReadAll(runFolder_ + "/pack/readme.txt"), QByteArray("read me\n"));
    QCOMPARE(ReadAll(runFolder_ + "/pack/docs/guide.txt"), QByteArray(5000, 'g'));
  }

  // RAR and 7z shares one after the other in one run of the window, each
  // unpacked beside it and reported with its result.
  void rarAnd7zSharesAreUnpacked() {
    const std::string rar = RarSample("test_read_format_rar5_stored.rar");
    const std::string sevenZip =
        SevenZipOf({{"readme.txt", "read me\n"}, {"docs/guide.txt", std::string(5000, 'g')}});
    QVERIFY(!rar.empty() && !sevenZip.empty());
    ProgramRun program(runFolder_);
    QVERIFY(program.Started());
    QVERIFY(ResolveAndDownload(program, service_.Share({"pack.rar", rar})));
    QCOMPARE(program.AcceptNextBox(), (Box{kDone.title, kDone.text + " 1"}));
    QVERIFY(ResolveAndDownload(program, service_.Share({"资料.7z", sevenZip})));
    QCOMPARE(program.AcceptNextBox(), (Box{kDone.title, kDone.text + " 1"}));
    program.Click("按钮3");
    QCOMPARE(program.WaitForExit(), 0);

    QCOMPARE(ReadAll(runFolder_ + "/pack.rar"), Bytes(rar));
    QCOMPARE(ReadAll(runFolder_ + "/pack/helloworld.txt").size(), 29);
    QCOMPARE(ReadAll(runFolder_ + "/资料.7z"), Bytes(sevenZip));
    QCOMPARE(ReadAll(runFolder_ + "/资料/readme.txt"), QByteArray("read me\n"));
    QCOMPARE(ReadAll(runFolder_ + "/资料/docs/guide.txt"), QByteArray(5000, 'g'));
  }

  void plainShareIsSavedUnderItsChineseName() {
    const std::string share = service_.Share({"说明.txt", "plain text"});
    ProgramRun program(runFolder_);
    QVERIFY(program.Started());
    QVERIFY(ResolveAndDownload(program, share));
    QCOMPARE(program.AcceptNextBox(), kDone);
    program.Click("按钮3");
    QCOMPARE(program.WaitForExit(), 0);
    QCOMPARE(ReadAll(runFolder_ + "/说明.txt"), QByteArray("plain text"));
    QCOMPARE(Entries(runFolder_), WithProgram({"说明.txt"}));
  }

  void removedShareSaysResolveFailed() {
    const std::string share = service_.Share({"gone.zip", "x", ShareScenario::kNoFrame});
    ProgramRun program(runFolder_);
    QVERIFY(program.Started());
    program.Type("编辑框1", QString::fromStdString(share));
    program.Click("按钮1");
    QCOMPARE(program.AcceptNextBox(), (Box{"信息：", "解析失败"}));
    QCOMPARE(program.Text("编辑框2"), QString("quillmere-help.html"));
    program.Click("按钮3");
    QCOMPARE(program.WaitForExit(), 0);
    QCOMPARE(program.Boxes().size(), 1);
  }

  void downloadBreakingHalfwayKeepsTheEarlierFileAndGoesOnNextTime() {
    QVERIFY(WriteEarlierFile("data.bin"));
    const std::string bytes = NoiseBytes(200000);
    const std::string share = service_.Share({"data.bin", bytes, ShareScenario::kBreaksHalfway});
    ProgramRun program(runFolder_);
    QVERIFY(program.Started());
    // Broken off half-way, then refused: the earlier file stays, and what
    // came waits beside it; nothing is written under the real name.
    QVERIFY(ResolveAndDownload(program, share));
    QCOMPARE(program.AcceptNextBox(), (Box{"信息：", "下载失败!"}));
    QCOMPARE(ReadAll(runFolder_ + "/data.bin"), QByteArray("the earlier file"));
    QCOMPARE(QFileInfo(runFolder_ + "/.data.bin.quillmere-part").size(), qint64(bytes.size()));

    // The host serves again: the next click asks only for the rest.
    service_.ClearLog();
    program.Click("按钮2");
    QCOMPARE(program.AcceptNextBox(), kDone);
    QCOMPARE(ReadAll(runFolder_ + "/data.bin"), Bytes(bytes));
    QCOMPARE(FileRanges(), QStringList{"bytes=100000-199999"});
    program.Click("按钮3");
    QCOMPARE(program.WaitForExit(), 0);
    QCOMPARE(program.Boxes().size(), 2);
    QCOMPARE(Entries(runFolder_), WithProgram({"data.bin"}));
  }

  // Hosts that break the rules of ranges, with a file large enough for
  // several connections: the file comes whole, as the host last served it.
  void hostThatIgnoresRangesOrReplacesTheFileGivesTheWholeFile_data() {
    QTest::addColumn<int>("scenario");
    QTest::addColumn<bool>("replaced");  // the new version is the one to have
    QTest::newRow("ranges answered with 200 and the whole file")
        << int(ShareScenario::kRangesIgnored) << false;
    QTest::newRow("a new version from the second request on") << int(ShareScenario::kReplaced) << true;
  }

  void hostThatIgnoresRangesOrReplacesTheFileGivesTheWholeFile() {
    QFETCH(int, scenario);
    QFETCH(bool, replaced);
    const std::string first = NoiseBytes(12 << 20);
    const std::string second = NoiseBytes(12 << 20, 2);
    ShareFile file{"big.bin", first, static_cast<ShareScenario>(scenario)};
    file.laterBytes = second;
    const std::string share = service_.Share(file);
    ProgramRun program(runFolder_);
    QVERIFY(program.Started());
    QVERIFY(ResolveAndDownload(program, share));
    QCOMPARE(program.AcceptNextBox(), kDone);
    program.Click("按钮3");
    QCOMPARE(program.WaitForExit(), 0);
    QCOMPARE(program.Boxes().size(), 1);
    QVERIFY(ReadAll(runFolder_ + "/big.bin") == Bytes(replaced ? second : first));
    // The host's habit was met: a range was asked for.
    QVERIFY(!FileRanges().filter("bytes=").isEmpty());
    QCOMPARE(Entries(runFolder_), WithProgram({"big.bin"}));
  }

  void fileNameThatTriesToLeaveTheFolderStaysInside() {
    const std::string share = service_.Share({"../../evil.txt", "payload"});
    ProgramRun program(runFolder_);
    QVERIFY(program.Started());
    QVERIFY(ResolveAndDownload(program, share));
    QCOMPARE(program.AcceptNextBox(), kDone);
    program.Click("按钮3");
    QCOMPARE(program.WaitForExit(), 0);
    QVERIFY(!QFile::exists(scratch_.filePath("a/evil.txt")));
    QVERIFY(!QFile::exists(scratch_.filePath("evil.txt")));
    const QStringList saved = QDir(runFolder_).entryList({"*evil.txt"}, QDir::Files | QDir::Hidden);
    QCOMPARE(saved.size(), 1);
    QCOMPARE(ReadAll(runFolder_ + "/" + saved.front()), QByteArray("payload"));
  }

  void zipWithATraversalEntryUnpacksTheRestAndSaysZero() {
    const std::string archive =
        BuildZip({ZipFile("../../outside.txt", "escaped"), ZipFile("ok.txt", "fine")});
    const std::string share = service_.Share({"mixed.zip", archive});
    ProgramRun program(runFolder_);
    QVERIFY(program.Started());
    QVERIFY(ResolveAndDownload(program, share));
    QCOMPARE(program.AcceptNextBox(), (Box{kDone.title, kDone.text + " 0"}));
    program.Click("按钮3");
    QCOMPARE(program.WaitForExit(), 0);
    QCOMPARE(ReadAll(runFolder_ + "/mixed/ok.txt"), QByteArray("fine"));
    QVERIFY(!QFile::exists(scratch_.filePath("a/b/outside.txt")));
    QVERIFY(!QFile::exists(scratch_.filePath("a/outside.txt")));
    QVERIFY(!QFile::exists(runFolder_ + "/outside.txt"));
  }

  // While a download runs, the window shows it moving and clicks start
  // nothing; closing the window stops it: no message, exit code 0, the
  // earlier file whole, and what came kept for the next run, which asks
  // only for the rest.
  void closingTheWindowDuringADownloadStopsItAndTheNextRunGoesOn() {
    QVERIFY(WriteEarlierFile("big.bin"));
    const std::string bytes = NoiseBytes(16 << 20);
    ShareFile file{"big.bin", bytes};
    file.trickle = true;  // about eight seconds
    const std::string share = service_.Share(file);
    {
      ProgramRun program(runFolder_);
      QVERIFY(program.Started());
      QVERIFY(ResolveAndDownload(program, share));
      QVERIFY(WaitFor([&] { return program.Get("进度条1")["value"].toInt() > 0; }));
      QVERIFY(program.Get("进度条1")["value"].toInt() < 10000);
      QVERIFY(program.Text("透明标签2").startsWith("进度："));
      QVERIFY(program.Text("透明标签1").startsWith("Size："));
      const std::size_t requests = service_.Log().size();
      program.Click("按钮1");
      program.Click("按钮2");
      program.Close();
      // A message box would hold the program open.
      QCOMPARE(program.WaitForExit(), 0);
      QCOMPARE(service_.Log().size(), requests);
    }
    QCOMPARE(ReadAll(runFolder_ + "/big.bin"), QByteArray("the earlier file"));
    QCOMPARE(Entries(runFolder_),
             WithProgram({".big.bin.quillmere-part", ".big.bin.quillmere-part.info", "big.bin"}));

    service_.ClearLog();
    ProgramRun again(runFolder_);
    QVERIFY(again.Started());
    QVERIFY(ResolveAndDownload(again, share));
    QCOMPARE(again.AcceptNextBox(), kDone);
    QCOMPARE(ReadAll(runFolder_ + "/big.bin"), Bytes(bytes));
    // A file this large comes over several connections: the next run asks
    // for what each of them left, never for the file from its start again.
    const QStringList ranges = FileRanges();
    QVERIFY(!ranges.isEmpty());
    for (const QString& range : ranges) {
      QVERIFY2(range.startsWith("bytes=") && !range.startsWith("bytes=0-"), qPrintable(ranges.join(" ")));
    }
    again.Click("按钮3");
    QCOMPARE(again.WaitForExit(), 0);
    QCOMPARE(Entries(runFolder_), WithProgram({"big.bin"}));
  }

  // A session by keyboard alone, as a person gives it: the keyboard starts
  // in 编辑框1 and typing lands there; Tab and Shift+Tab go round the five
  // controls (编辑框2 keeps no tab); Return in 编辑框1 resolves, Space on
  // 下载 downloads, Return on 退出 ends the program with 0.
  void everyControlIsReachedAndPressedByKeyboard() {
    const std::string share = service_.Share({"说明.txt", "plain text"});
    ProgramRun program(runFolder_);
    QVERIFY(program.Started());
    QVERIFY(WaitFor([&] { return program.Focus() == "编辑框1"; }));
    program.TypeKeys(QString::fromStdString(share));
    QVERIFY(WaitFor([&] { return program.Text("编辑框1") == QString::fromStdString(share); }));
    const QStringList order{"按钮1", "编辑框2", "按钮2", "按钮3", "编辑框1"};
    const auto moveTo = [&](const QString& control, const QString& modifiers) {
      program.Key("Tab", modifiers);
      return WaitFor([&] { return program.Focus() == control; }, 5000);
    };
    for (const QString& next : order) QVERIFY2(moveTo(next, ""), qPrintable(next));
    for (qsizetype i = order.size() - 1; i-- > 0;) QVERIFY2(moveTo(order[i], "shift"), qPrintable(order[i]));
    QVERIFY(moveTo("编辑框1", "shift"));
    QCOMPARE(program.Text("编辑框2"), QString(kHelpPage));

    program.Key("Return");
    QVERIFY(program.WaitForText("编辑框2", QString::fromStdString(service_.DirectAddress(share))));
    // Tab passes over 下载 until the window's tick turns it on.
    QVERIFY(WaitFor([&] { return program.Get("按钮2")["enabled"].toBool(); }, 5000));
    for (const char* next : {"按钮1", "编辑框2", "按钮2"}) QVERIFY2(moveTo(next, ""), next);
    program.Key("Space");
    QCOMPARE(program.AcceptNextBox(), kDone);
    // The keyboard comes back to 下载 once the window is active again; a Tab
    // before that would reach no window. Under Wine without a window manager
    // the desktop now and then keeps the foreground after a box: a person
    // clicks into the window then, which must bring the keyboard back to
    // the same control.
    if (!WaitFor([&] { return program.Focus() == "按钮2"; }, 3000)) program.MouseClick("透明标签1");
    QVERIFY2(WaitFor([&] { return program.Focus() == "按钮2"; }, 5000),
             qPrintable("the keyboard is at " + program.Focus()));
    QVERIFY(moveTo("按钮3", ""));
    program.Key("Return");
    QCOMPARE(program.WaitForExit(), 0);
    QCOMPARE(program.Boxes().size(), 1);
    QCOMPARE(ReadAll(runFolder_ + "/说明.txt"), QByteArray("plain text"));
  }

  // Against a host that stalls, the user leaves in the middle of a resolve or
  // a download: a click on 退出 (with the mouse, or by a tool), Return or
  // Space on it, Alt+F4, the close box. The work stops at once, no message
  // is shown, what came is kept, and the program ends with 0 within two
  // seconds. Alt+F4 ends an idle window too.
  void leavingDuringStalledWorkEndsTheProgramAtOnce_data() {
    QTest::addColumn<QString>("work");  // "resolve", "download" or "none"
    QTest::addColumn<QString>("way");
    for (const char* way : {"mouse", "Alt+F4"})
      QTest::newRow(qPrintable(QString("resolve, ") + way)) << "resolve" << way;
    for (const char* way : {"mouse", "tool", "Return", "Space", "Alt+F4", "close box"}) {
      QTest::newRow(qPrintable(QString("download, ") + way)) << "download" << way;
    }
    QTest::newRow("idle, Alt+F4") << "none"
                                  << "Alt+F4";
  }

  void leavingDuringStalledWorkEndsTheProgramAtOnce() {
    QFETCH(QString, work);
    QFETCH(QString, way);
    const std::string share =
        service_.Share({"stall.bin", NoiseBytes(1 << 20),
                        work == "resolve" ? ShareScenario::kPageStalls : ShareScenario::kFileStalls});
    ProgramRun program(runFolder_);
    QVERIFY(program.Started());
    program.Type("编辑框1", QString::fromStdString(share));
    // The keyboard on 退出 before the work starts; a tool starts it, which
    // leaves the focus there.
    QVERIFY(WaitFor([&] { return program.Focus() == "编辑框1"; }));
    program.Key("Tab", "shift");
    QVERIFY(WaitFor([&] { return program.Focus() == "按钮3"; }, 5000));
    if (work != "none") program.Press("按钮1");
    if (work == "download") {
      QVERIFY(program.WaitForText("编辑框2", QString::fromStdString(service_.DirectAddress(share))));
      program.Press("按钮2");
      QVERIFY(WaitFor([&] { return program.Get("进度条1")["value"].toInt() > 0; }));
    } else if (work == "resolve") {
      QVERIFY(WaitFor([&] { return !service_.Log().empty(); }));
      QTest::qWait(200);  // well into the wait for the page
    }

    QElapsedTimer clock;
    clock.start();
    if (way == "mouse") program.MouseClick("按钮3");
    if (way == "tool") program.Click("按钮3");
    if (way == "Return" || way == "Space") program.Key(way);
    if (way == "Alt+F4") program.Key("F4", "alt");
    if (way == "close box") program.Close();
    const int exitCode = program.WaitForExit(2000 - static_cast<int>(clock.elapsed()));
    QCOMPARE(exitCode, 0);  // a message box would hold it open
    QVERIFY(program.Boxes().isEmpty());
    if (work == "download") {
      QCOMPARE(Entries(runFolder_),
               WithProgram({".stall.bin.quillmere-part", ".stall.bin.quillmere-part.info"}));
    }
  }

  // At 150 % the Windows program lays its stored form out half as large
  // again: it is DPI aware by its manifest, and does its own scaling.
  void windowsProgramScalesWithTheDisplay() {
    if (!ProgramRun::OnWindows()) QSKIP("the Windows program only");
    QVERIFY(SetWineDpi(144));
    const auto restore = qScopeGuard([] { SetWineDpi(96); });
    ProgramRun program(runFolder_);
    QVERIFY(program.Started());
    QCOMPARE(Place(program.Get("window")), QRect(75, 75, 600, 362));
    QCOMPARE(Place(program.Get("按钮2")), QRect(468, 65, 120, 200));
    QCOMPARE(Place(program.Get("透明标签2")), QRect(230, 320, 219, 36));
    program.Click("按钮3");
    QCOMPARE(program.WaitForExit(), 0);
  }

  // Installed under Program Files, where downloads never go, the Windows
  // program saves into the user's Downloads known folder.
  void windowsProgramUnderProgramFilesSavesIntoDownloads() {
    if (!ProgramRun::OnWindows()) QSKIP("the Windows program only");
    const QString programFolder = qEnvironmentVariable("WINEPREFIX") + "/drive_c/Program Files/Quillmere";
    const std::string archive = BuildZip({ZipFile("readme.txt", "read me\n")});
    const QString name = "quillmere-e2e-" + QString::number(QCoreApplication::applicationPid());
    const std::string share = service_.Share({(name + ".zip").toStdString(), archive});
    const auto removeProgram = qScopeGuard([&] { QDir(programFolder).removeRecursively(); });
    ProgramRun program(programFolder);
    QVERIFY(program.Started());
    const QString downloads = program.DownloadFolder();
    // Never into a folder of a real user: the prefix of scripts/test-windows keeps its own.
    if (downloads.isEmpty() ||
        !downloads.startsWith(QFileInfo(qEnvironmentVariable("WINEPREFIX")).canonicalFilePath() + "/")) {
      QSKIP("the Downloads folder of this Wine prefix lies outside it");
    }
    const auto removeDownload = qScopeGuard([&] {
      QFile::remove(downloads + "/" + name + ".zip");
      QDir(downloads + "/" + name).removeRecursively();
    });
    QVERIFY(ResolveAndDownload(program, share));
    QCOMPARE(program.AcceptNextBox(), (Box{kDone.title, kDone.text + " 1"}));
    program.Click("按钮3");
    QCOMPARE(program.WaitForExit(), 0);
    QCOMPARE(ReadAll(downloads + "/" + name + ".zip"), Bytes(archive));
    QCOMPARE(ReadAll(downloads + "/" + name + "/readme.txt"), QByteArray("read me\n"));
    QCOMPARE(Entries(programFolder), WithProgram({}));
  }

  // The installer (x64) puts the programs and the help page into the user's
  // own program files without an administrator, with a Start menu shortcut
  // and an uninstall entry (version, publisher, the program's icon). The
  // program of the shortcut opens the help page beside it and saves into
  // Downloads, its folder being one of installed software; told of a task
  // bar button, as Windows' shell tells it, it takes Wine's task bar list and
  // shows progress through it. The uninstall takes away every file and
  // registry value the install added.
  void windowsInstallerInstallsForTheUserAndRemovesEverything() {
    if (!ProgramRun::OnWindows()) QSKIP("the Windows program only");
    const QString build = qEnvironmentVariable("QUILLMERE_WINDOWS_BUILD");
    // The 64-bit build's or the 32-bit one's.
    QString msi = build + "/quillmere-windows-x64.msi";
    if (!QFile::exists(msi)) msi = build + "/quillmere-windows-x86.msi";
    if (!QFile::exists(msi)) QSKIP("no installer in this Windows build");
    const WineState before = WineState::Take();
    QVERIFY(!before.files.isEmpty());
    QCOMPARE(WineRun({"msiexec", "/i", msi, "/qn"}), 0);
    auto uninstall = qScopeGuard([&] {
      WineRun({"msiexec", "/x", msi, "/qn"});
    });  // when the test ends early
    const WineState installed = WineState::Take();

    // What was added, without the names Windows Installer makes up.
    QStringList added;
    for (const QString& file : installed.files) {
      if (file.endsWith('/') || before.files.contains(file)) continue;
      added << QString(file)
                   .replace(QRegularExpression("^users/[^/]+/"), "users/*/")
                   .replace(QRegularExpression("\\{[0-9A-F-]+\\}"), "{*}")
                   .replace(QRegularExpression("^windows/Installer/[^/]+\\.msi$"), "windows/Installer/*.msi");
    }
    added.sort();
    QCOMPARE(added,
             (QStringList{"users/*/AppData/Local/Programs/Quillmere/quillmere-cli.exe",
                          "users/*/AppData/Local/Programs/Quillmere/quillmere-help.html",
                          "users/*/AppData/Local/Programs/Quillmere/quillmere.exe",
                          "users/*/AppData/Roaming/Microsoft/Installer/{*}/quillmere.ico",
                          "users/*/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Quillmere.lnk",
                          "windows/Installer/*.msi"}));
    // The uninstall entry, and the icon Windows shows in it.
    const QString entry =
        installed.KeyWith("HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\",
                          "\"DisplayName\"=\"Quillmere\"");
    QVERIFY(!entry.isEmpty());
    QVERIFY(installed.keys[entry].contains("\"DisplayVersion\"=\"" QUILLMERE_VERSION "\""));
    QVERIFY(installed.keys[entry].contains("\"Publisher\"=\"Quillmere developers\""));
    const QString product = installed.KeyWith("HKEY_CURRENT_USER\\Software\\Microsoft\\Installer\\Products\\",
                                              "\"ProductName\"=\"Quillmere\"");
    QString icon;
    for (const QString& line : installed.keys.value(product)) {
      if (line.startsWith("\"ProductIcon\"=\"")) icon = line.mid(15, line.size() - 16).replace("\\\\", "\\");
    }
    QCOMPARE(ReadAll(ProgramRun::LocalPathOfWindows(icon)), ReadAll(build + "/package/quillmere.ico"));

    const QString program = ProgramRun::WindowsShortcutTarget("Quillmere");
    QVERIFY(program.endsWith("/AppData/Local/Programs/Quillmere/quillmere.exe"));
    const QString installFolder = QFileInfo(program).absolutePath();
    for (const char* file : {"quillmere.exe", "quillmere-cli.exe", kHelpPage}) {
      QCOMPARE(ReadAll(installFolder + "/" + file), ReadAll(build + "/package/" + file));
    }
    {
      const std::string archive = BuildZip({ZipFile("readme.txt", "read me\n")});
      const QString name = "quillmere-msi-" + QString::number(QCoreApplication::applicationPid());
      const std::string share = service_.Share({(name + ".zip").toStdString(), archive});
      ProgramRun run(ProgramRun::InstalledOnWindows{program});
      QVERIFY(run.Started());
      QVERIFY(WaitFor([&] { return !run.OpenedAddresses().isEmpty(); }));
      QCOMPARE(ProgramRun::LocalFileOf(run.OpenedAddresses().front()), installFolder + "/" + kHelpPage);
      run.TellTaskbarButtonMade();
      const QString downloads = run.DownloadFolder();
      if (downloads.isEmpty() ||
          !downloads.startsWith(QFileInfo(qEnvironmentVariable("WINEPREFIX")).canonicalFilePath() + "/")) {
        QSKIP("the Downloads folder of this Wine prefix lies outside it");
      }
      const auto removeDownload = qScopeGuard([&] {
        QFile::remove(downloads + "/" + name + ".zip");
        QDir(downloads + "/" + name).removeRecursively();
      });
      QVERIFY(ResolveAndDownload(run, share));
      QCOMPARE(run.AcceptNextBox(), (Box{kDone.title, kDone.text + " 1"}));
      run.Click("按钮3");
      QCOMPARE(run.WaitForExit(), 0);
      QCOMPARE(ReadAll(downloads + "/" + name + ".zip"), Bytes(archive));
      QCOMPARE(Entries(installFolder), (QStringList{"quillmere-cli.exe", kHelpPage, "quillmere.exe"}));
    }

    uninstall.dismiss();
    QCOMPARE(WineRun({"msiexec", "/x", msi, "/qn"}), 0);
    const WineState removed = WineState::Take();
    QStringList left;
    for (const QString& file : removed.files) {
      if (before.files.contains(file)) continue;
      // Windows Installer's own folders, which it keeps, empty.
      if (file == "windows/Installer/" ||
          QRegularExpression("^users/[^/]+/AppData/Roaming/Microsoft/Installer/$").match(file).hasMatch()) {
        continue;
      }
      left << file;
    }
    for (auto it = removed.keys.begin(); it != removed.keys.end(); ++it) {
      // Wine's own settings: those the runs above made (the recording
      // browser, no window manager) and what every program with a window writes.
      if (it.key().startsWith("HKEY_CURRENT_USER\\Software\\Wine\\")) continue;
      const bool known = before.keys.contains(it.key());
      for (const QString& line : it.value()) {
        if (!known || !before.keys[it.key()].contains(line)) left << it.key() + ": " + line;
      }
      // Windows Installer keeps its own keys, empty; none of ours stays.
      if (!known && !it.key().contains("\\Installer\\") && !it.key().endsWith("\\Installer"))
        left << it.key();
    }
    QVERIFY2(left.isEmpty(), qPrintable("left behind:\n" + left.join('\n')));
  }

  // The package test installs the program and names it here with the user
  // to run it as and a fresh home; elsewhere there is no installed copy to run.
  void installedProgramSavesIntoTheUsersDownloadFolder() {
    const QString program = qEnvironmentVariable("QUILLMERE_INSTALLED_PROGRAM");
    if (program.isEmpty()) QSKIP("only against an installed program (tests/install/package_test.sh)");
    const QString user = qEnvironmentVariable("QUILLMERE_TEST_USER");
    const QString home = qEnvironmentVariable("QUILLMERE_TEST_HOME");
    QVERIFY(!home.isEmpty() && !QDir(home + "/Downloads").exists());
    const std::string archive =
        BuildZip({ZipFile("readme.txt", "read me\n"), ZipFile("docs/guide.txt", "g")});
    const std::string share = service_.Share({"pack.zip", archive});
    const QString programFolder = QFileInfo(program).absolutePath();
    const QStringList before = QDir(programFolder).entryList(QDir::AllEntries | QDir::Hidden);

    ProgramRun run(program, user, home);
    QVERIFY(run.Started());
    // The help page of the installed copy is in the share folder of its prefix.
    QVERIFY(WaitFor([&] { return !run.OpenedAddresses().isEmpty(); }));
    QCOMPARE(ProgramRun::LocalFileOf(run.OpenedAddresses().front()),
             QFileInfo(programFolder + "/../share/quillmere/" + kHelpPage).canonicalFilePath());
    QVERIFY(QFileInfo(programFolder + "/../share/quillmere/" + kHelpPage).isFile());
    QVERIFY(ResolveAndDownload(run, share));
    QCOMPARE(run.AcceptNextBox(), (Box{kDone.title, kDone.text + " 1"}));
    run.Click("按钮3");
    QCOMPARE(run.WaitForExit(), 0);

    QCOMPARE(ReadAll(home + "/Downloads/pack.zip"), Bytes(archive));
    QCOMPARE(ReadAll(home + "/Downloads/pack/readme.txt"), QByteArray("read me\n"));
    QCOMPARE(ReadAll(home + "/Downloads/pack/docs/guide.txt"), QByteArray("g"));
    QCOMPARE(QFileInfo(home + "/Downloads/pack.zip").owner(), user);
    QCOMPARE(QDir(programFolder).entryList(QDir::AllEntries | QDir::Hidden), before);
  }

 private:
  // A file of the share's name in the run folder, from an earlier download.
  bool WriteEarlierFile(const QString& name) {
    QDir().mkpath(runFolder_);
    QFile earlier(runFolder_ + "/" + name);
    return earlier.open(QIODevice::WriteOnly) && earlier.write("the earlier file") == 16;
  }

  // The Range headers of the requests for a file itself, in order.
  QStringList FileRanges() const {
    QStringList ranges;
    for (const ServiceRequest& r : service_.Log()) {
      if (r.server == "download" && r.request.target.starts_with("/dl/")) {
        ranges.append(QString::fromStdString(r.request.Header("Range")));
      }
    }
    return ranges;
  }

  // Pastes the share address, resolves it, and starts the download once the
  // direct address shows.
  bool ResolveAndDownload(ProgramRun& program, const std::string& share) {
    program.Type("编辑框1", QString::fromStdString(share));
    program.Click("按钮1");
    if (!program.WaitForText("编辑框2", QString::fromStdString(service_.DirectAddress(share)))) return false;
    // 下载 comes on at the window's next tick (up to a second): a click before
    // is a click on a disabled button, which a person could not make either.
    if (!WaitFor([&] { return program.Get("按钮2")["enabled"].toBool(); }, 5000)) return false;
    program.Click("按钮2");
    return true;
  }

  ShareService service_;
  QTemporaryDir scratch_;
  QString runFolder_;
};

QTEST_GUILESS_MAIN(EndToEndTest)
#include "e2e_test.moc"
