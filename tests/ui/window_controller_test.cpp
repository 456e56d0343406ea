// The window controller driving a view that records what it is asked, in
// order: what the window does, whichever toolkit draws it.
#include "ui/window_controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/busy.h"
#include "common/program_state.h"
#include "platform/codepage/codepage.h"
#include "platform/os/runtime.h"
#include "tests/share_service/share_service.h"
#include "tests/support/files.h"
#include "tests/support/scoped_env.h"
#include "ui/help_page.h"

namespace qm {
namespace {

using Calls = std::vector<std::string>;

// Each request as a line in UTF-8: "text 编辑框2 …", "enabled 按钮2 1",
// "bar 5023", "task running 5023", "box 信息：|解析失败", "pump", "close", "quit 0" …
class RecordingView : public WindowView {
 public:
  void CreateControls() override { calls.push_back("controls"); }
  void SetCaption(const Text& caption) override { calls.push_back("caption " + Cp936ToUtf8(caption)); }
  void SetText(Control control, const Text& text) override {
    texts[control] = text;
    calls.push_back("text " + std::string(ControlName(control)) + " " + Cp936ToUtf8(text));
  }
  Text GetText(Control control) override { return texts[control]; }
  void SetEnabled(Control control, bool enabled) override {
    calls.push_back("enabled " + std::string(ControlName(control)) + (enabled ? " 1" : " 0"));
  }
  void SetBarPosition(std::int32_t position) override {
    bar = position;
    calls.push_back("bar " + std::to_string(position));
  }
  void ShowMessageBox(const Text& message, const Text& caption) override {
    calls.push_back("box " + Cp936ToUtf8(caption) + "|" + Cp936ToUtf8(message));
  }
  void ShowTaskProgress(TaskProgress state, std::int32_t position) override {
    switch (state) {
      case TaskProgress::kNone:
        calls.push_back("task none");
        return;
      case TaskProgress::kRunning:
        calls.push_back("task running " + std::to_string(position));
        return;
      case TaskProgress::kFailed:
        calls.push_back("task failed " + std::to_string(position));
        return;
    }
  }
  void StartTimer(std::chrono::milliseconds interval) override {
    calls.push_back("timer " + std::to_string(interval.count()));
  }
  void Pump() override {
    calls.push_back("pump");
    if (atPump) atPump();
  }
  void Close() override { calls.push_back("close"); }
  void Quit(int exitCode) override { calls.push_back("quit " + std::to_string(exitCode)); }

  Calls calls;
  std::map<Control, Text> texts;
  std::int32_t bar = 0;
  std::function<void()> atPump;  // what the toolkit's pump meets: a close, say
};

// The calls without the pump's rounds, which come as the network waits.
Calls WithoutPumps(Calls calls) {
  std::erase(calls, "pump");
  return calls;
}

// Runs the busy pump for sure: it runs at most once per kPumpInterval.
void PumpNow() {
  std::this_thread::sleep_for(kPumpInterval + std::chrono::milliseconds(10));
  PumpWhileBusy();
}

class WindowControllerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ReleaseProgramState();
    ClearStopRequest();
  }

  RecordingView view_;
  WindowController controller_{view_};
};

// Windows hands the help page to its shell: the end-to-end test sees it there.
#ifndef _WIN32
TEST_F(WindowControllerTest, CreationMakesTheControlsSetsTheCaptionOpensTheHelpPageThenStartsTheTimer) {
  const test::ScratchDir dir;
  const test::fs::path record = dir.path() / "opened.txt";
  const test::fs::path opener = dir.path() / "xdg-open";
  test::WriteFile(opener, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() + ".tmp'\nmv '" +
                              record.string() + ".tmp' '" + record.string() + "'\n");
  test::fs::permissions(opener, test::fs::perms::owner_all);
  const char* oldPath = std::getenv("PATH");
  const test::ScopedEnv path("PATH", dir.path().string() + ":" + (oldPath != nullptr ? oldPath : ""));
  // The page beside the program, as in a portable copy.
  const test::fs::path page = test::fs::path(Cp936ToUtf8(RunDirectory())) / kHelpPageName;
  test::WriteFile(page, "<!doctype html>");
  struct Remove {
    test::fs::path page;
    ~Remove() { test::fs::remove(page); }
  } remove{page};

  controller_.Start();
  EXPECT_EQ(view_.calls, (Calls{"controls", "caption Quillmere by Tobrin", "timer 1000"}));
  for (int i = 0; i < 500 && !test::fs::exists(record); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(test::ReadFile(record), FileAddress(page.string()) + "\n");
}
#endif

// The help page of a portable copy lies beside the program; that of an
// installed one in the share folder of its prefix. Neither: no address, and
// nothing is opened.
TEST_F(WindowControllerTest, TheHelpPageIsFoundBesideTheProgramElseInTheShareFolder) {
  const struct {
    bool beside, shared;
    const char* found;  // below the scratch folder
  } cases[] = {{true, true, "/bin/quillmere-help.html"},
               {false, true, "/share/quillmere/quillmere-help.html"},
               {true, false, "/bin/quillmere-help.html"},
               {false, false, nullptr}};
  for (const auto& c : cases) {
    const test::ScratchDir dir;
    test::fs::create_directories(dir.path() / "bin");
    test::fs::create_directories(dir.path() / "share" / "quillmere");
    if (c.beside) test::WriteFile(dir.path() / "bin" / kHelpPageName, "page");
    if (c.shared) test::WriteFile(dir.path() / "share" / "quillmere" / kHelpPageName, "page");
    // A folder of that name is no page.
    if (!c.beside) test::fs::create_directories(dir.path() / "bin" / kHelpPageName);
    const Text address = HelpPageAddress(Utf8ToCp936((dir.path() / "bin").string()));
    EXPECT_EQ(address, c.found != nullptr ? FileAddress(dir.path().generic_string() + c.found) : Text())
        << c.beside << c.shared;
  }
  EXPECT_EQ(HelpPageAddress(""), Text());
}

TEST_F(WindowControllerTest, FileAddressesEncodeWhatAnAddressCannotCarry) {
  const struct {
    const char* path;
    const char* address;
  } cases[] = {
      {"/usr/share/quillmere/quillmere-help.html", "file:///usr/share/quillmere/quillmere-help.html"},
      {"C:/Program Files/Quillmere/quillmere-help.html",
       "file:///C:/Program%20Files/Quillmere/quillmere-help.html"},
      {"//server/share/quillmere-help.html", "file://server/share/quillmere-help.html"},
      {"/home/u/下载/a#b?c%d'e\"f&g:h\\i.html",
       "file:///home/u/%E4%B8%8B%E8%BD%BD/a%23b%3Fc%25d%27e%22f%26g%3Ah%5Ci.html"},
      {"/a b~c_d-e.f", "file:///a%20b~c_d-e.f"},
  };
  for (const auto& c : cases) EXPECT_EQ(FileAddress(c.path), Text(c.address)) << c.path;
}

TEST_F(WindowControllerTest, TheTimerEnablesTheDownloadButtonExactlyWhileTheOutputBoxHoldsText) {
  const struct {
    const char* box;
    const char* call;
  } cases[] = {{"", "enabled 按钮2 0"}, {"x", "enabled 按钮2 1"}, {"quillmere-help.html", "enabled 按钮2 1"}};
  for (const auto& c : cases) {
    view_.texts[Control::编辑框2] = c.box;
    view_.calls.clear();
    controller_.OnTimer();
    EXPECT_EQ(view_.calls, Calls{c.call}) << c.box;
  }
}

// Clicks and ticks that reach the window while work runs start nothing: a
// message box of the work may be up, or a tool clicks by message. (退出
// stops the work: below.)
TEST_F(WindowControllerTest, ClicksAndTicksWhileBusyDoNothing) {
  view_.texts[Control::编辑框1] = "http://127.0.0.1:1/s/never";
  bool inner = false;
  controller_.RunBusy([&] {
    EXPECT_TRUE(controller_.Busy());
    view_.calls.clear();
    controller_.OnResolveClicked();
    controller_.OnDownloadClicked();
    controller_.OnTimer();
    controller_.RunBusy([&] { inner = true; });
    EXPECT_EQ(view_.calls, Calls{});
  });
  EXPECT_FALSE(inner);
  EXPECT_FALSE(controller_.Busy());
  EXPECT_TRUE(g_shareUrl.empty());
}

// 解析链接 copies 编辑框1 into g_shareUrl as it is and resolves through the
// controller: the direct address in 编辑框2, or the message.
TEST_F(WindowControllerTest, ResolveCopiesTheShareAddressAndShowsTheOutcome) {
  test::ShareService service;
  const struct {
    test::ShareScenario scenario;
    bool resolves;
  } cases[] = {{test::ShareScenario::kNormal, true}, {test::ShareScenario::kNoFrame, false}};
  for (const auto& c : cases) {
    const std::string share = service.Share({"setup.zip", "bytes", c.scenario});
    view_.texts[Control::编辑框1] = Utf8ToCp936(share);
    view_.calls.clear();
    controller_.OnResolveClicked();
    EXPECT_EQ(g_shareUrl, Utf8ToCp936(share));
    EXPECT_EQ(WithoutPumps(view_.calls),
              Calls{c.resolves ? "text 编辑框2 " + service.DirectAddress(share) : "box 信息：|解析失败"});
    ReleaseProgramState();
  }
}

// 下载 runs the download command as busy work: with no file name it fails
// at once with its message, shown while the window is still busy.
TEST_F(WindowControllerTest, DownloadRunsTheDownloadCommandWhileBusy) {
  bool busyAtMessage = false;
  struct MessageView : RecordingView {
    std::function<void()> atMessage;
    void ShowMessageBox(const Text& message, const Text& caption) override {
      atMessage();
      RecordingView::ShowMessageBox(message, caption);
    }
  } view;
  WindowController controller(view);
  view.atMessage = [&] { busyAtMessage = controller.Busy(); };
  controller.OnDownloadClicked();
  EXPECT_EQ(WithoutPumps(view.calls), (Calls{"task failed 0", "box 信息：|保存失败!", "task none"}));
  EXPECT_TRUE(busyAtMessage);
  EXPECT_FALSE(controller.Busy());
}

// The task bar button during a download: from the bar's first write on it
// shows the bar's position (as drawn); 下载失败! and 保存失败! turn it to
// failed while their box is up; any other message, the box's closing and the
// end of the download clear it. Other busy work leaves it alone.
TEST_F(WindowControllerTest, TheTaskBarButtonFollowsADownloadAndShowsItsFailure) {
  const struct {
    const char* name;
    bool download;
    // "bar N": the download writes the bar, then the pump runs; "box TEXT":
    // it shows a message; "close": the user closes the window.
    std::vector<std::string> steps;
    Calls calls;  // without the pumps and the labels
  } cases[] = {
      {"whole",
       true,
       {"bar 0", "bar 5000", "bar 10000", "box 恭喜您，本次更新完毕！"},
       {"task running 0", "bar 5000", "task running 5000", "bar 10000", "task running 10000", "task none",
        "box 信息：|恭喜您，本次更新完毕！"}},
      {"failed midway",
       true,
       {"bar 3000", "box 下载失败!"},
       {"bar 3000", "task running 3000", "task failed 3000", "box 信息：|下载失败!", "task none"}},
      {"not saved, beyond the bar's range",
       true,
       {"bar 15000", "box 保存失败!"},
       {"bar 10000", "task running 10000", "task failed 10000", "box 信息：|保存失败!", "task none"}},
      {"never started", true, {"box 不能打开该URL!"}, {"box 信息：|不能打开该URL!"}},
      {"two downloads of one click",
       true,
       {"bar 10000", "box 恭喜您，本次更新完毕！", "bar 0", "bar 10000", "box 恭喜您，本次更新完毕！"},
       {"bar 10000", "task running 10000", "task none", "box 信息：|恭喜您，本次更新完毕！", "bar 0",
        "task running 0", "bar 10000", "task running 10000", "task none",
        "box 信息：|恭喜您，本次更新完毕！"}},
      {"ended without a message", true, {"bar 4000"}, {"bar 4000", "task running 4000", "task none"}},
      {"closed while running",
       true,
       {"bar 3000", "close", "box 下载失败!"},
       {"bar 3000", "task running 3000", "task none", "close"}},
      {"not a download", false, {"bar 3000", "box 下载失败!"}, {"bar 3000", "box 信息：|下载失败!"}},
  };
  for (const auto& c : cases) {
    RecordingView view;
    WindowController controller(view);
    const auto work = [&] {
      for (const std::string& step : c.steps) {
        if (step.starts_with("bar ")) {
          controller.SetPosition(Control::进度条1, std::stoi(step.substr(4)));
          PumpNow();
        } else if (step.starts_with("box ")) {
          controller.ShowMessage(Utf8ToCp936(step.substr(4)));
        } else {
          EXPECT_FALSE(controller.OnClose());
        }
      }
    };
    if (c.download) {
      controller.RunDownload(work);
    } else {
      controller.RunBusy(work);
    }
    ClearStopRequest();
    EXPECT_EQ(WithoutPumps(view.calls), c.calls) << c.name;
  }
}

// 退出 ends the program through the end processing: the clean-up routines
// run, then the message loop is left with 0.
TEST_F(WindowControllerTest, ExitRunsTheCleanupsThenLeavesTheLoopWithZero) {
  RegisterCleanup([this] { view_.calls.push_back("cleanup"); });
  controller_.OnExitClicked();
  EXPECT_EQ(view_.calls, (Calls{"cleanup", "quit 0"}));
}

TEST_F(WindowControllerTest, TheWindowProgramReleasesTheProgramStateWhenItsLoopEnds) {
  const int code = RunWindowProgram([] {
    g_shareUrl = "share";
    g_directUrl = "direct";
    g_fileName = "name";
    return 7;
  });
  EXPECT_EQ(code, 7);
  EXPECT_TRUE(g_shareUrl.empty() && g_directUrl.empty() && g_fileName.empty());
}

// A close or a click on 退出 while work runs (from the window, or met at
// the pump) asks the work to stop; no message follows, and once the work has
// unwound the stop request is cleared and the window closes. An idle window
// closes at once.
TEST_F(WindowControllerTest, ClosingOrExitWhileBusyStopsTheWorkThenClosesTheWindow) {
  EXPECT_TRUE(controller_.OnClose());
  EXPECT_EQ(view_.calls, Calls{});

  for (const bool exit : {false, true}) {
    for (const bool atPump : {false, true}) {
      RecordingView view;
      WindowController controller(view);
      const auto leave = [&] {
        if (exit) {
          controller.OnExitClicked();
        } else {
          EXPECT_FALSE(controller.OnClose());
        }
      };
      view.atPump = leave;
      controller.RunBusy([&] {
        if (atPump) {
          PumpNow();
        } else {
          leave();
        }
        EXPECT_TRUE(StopRequested());
        controller.ShowMessage(Cp936("下载失败!"));
      });
      EXPECT_FALSE(StopRequested());
      EXPECT_EQ(view.calls, atPump ? (Calls{"pump", "close"}) : Calls{"close"}) << exit << atPump;
    }
  }
}

// What a download writes to the size and percent labels and the bar: shown
// at once while idle, only when it changed, and the bar drawn within its
// range whatever position is stored.
TEST_F(WindowControllerTest, IdleWritesOfTheLabelsAndTheBarShowAtOnceWhenTheyChange) {
  controller_.SetText(Control::透明标签1, Cp936("Size：1.5 MB"));
  controller_.SetText(Control::透明标签1, Cp936("Size：1.5 MB"));
  controller_.SetText(Control::透明标签2, Cp936("进度：50%"));
  EXPECT_EQ(view_.calls, (Calls{"text 透明标签1 Size：1.5 MB", "text 透明标签2 进度：50%"}));

  const struct {
    std::int32_t written, stored, drawn;
  } cases[] = {{5023, 5023, 5023}, {15000, 15000, 10000}, {40000, 32767, 10000}, {-5, 0, 0}};
  for (const auto& c : cases) {
    controller_.SetPosition(Control::进度条1, c.written);
    EXPECT_EQ(controller_.GetPosition(Control::进度条1), c.stored) << c.written;
    EXPECT_EQ(view_.bar, c.drawn) << c.written;
  }
}

// While busy the writes are kept, and the latest is shown at the pump, before
// a text is read, before a message and when the work ends.
TEST_F(WindowControllerTest, BusyWritesOfTheLabelsAndTheBarShowTheLatestAtThePump) {
  view_.texts[Control::编辑框1] = "share";
  controller_.RunBusy([&] {
    PumpNow();
    controller_.SetText(Control::透明标签2, Cp936("进度：1%"));
    controller_.SetText(Control::透明标签2, Cp936("进度：2%"));
    controller_.SetPosition(Control::进度条1, 200);
    EXPECT_EQ(view_.calls, Calls{"pump"});
    PumpNow();
    EXPECT_EQ(view_.calls, (Calls{"pump", "text 透明标签2 进度：2%", "bar 200", "pump"}));

    view_.calls.clear();
    controller_.SetText(Control::透明标签1, Cp936("Size：0.05 MB"));
    EXPECT_EQ(controller_.GetText(Control::编辑框1), Text("share"));
    controller_.SetText(Control::透明标签2, Cp936("进度：100%"));
    controller_.ShowMessage(Cp936("恭喜您，本次更新完毕！"), Cp936("更新完毕"));
    controller_.SetPosition(Control::进度条1, 10000);
    EXPECT_EQ(view_.calls, (Calls{"text 透明标签1 Size：0.05 MB", "text 透明标签2 进度：100%",
                                  "box 更新完毕|恭喜您，本次更新完毕！"}));
    view_.calls.clear();
  });
  EXPECT_EQ(view_.calls, Calls{"bar 10000"});
}

// Other controls are written through at once, and a message is shown with
// the default caption when none is given.
TEST_F(WindowControllerTest, OtherTextsAndStatesAndMessagesGoStraightToTheView) {
  controller_.SetText(Control::编辑框2, Cp936("http://127.0.0.1/直链"));
  controller_.SetEnabled(Control::按钮1, false);
  controller_.ShowMessage(Cp936("解析失败"));
  EXPECT_EQ(controller_.GetText(Control::编辑框2), Cp936("http://127.0.0.1/直链"));
  EXPECT_EQ(view_.calls,
            (Calls{"text 编辑框2 http://127.0.0.1/直链", "enabled 按钮1 0", "box 信息：|解析失败"}));
}

}  // namespace
}  // namespace qm
