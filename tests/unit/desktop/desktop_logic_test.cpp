// The application's tray, hotkey and window logic against a recording desktop shell.

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/desktop.hpp"
#include "support/process.hpp"
#include "unit/app/app_support.hpp"

namespace velk::app {
namespace {

using namespace std::chrono_literals;

// Stands in for the desktop: calls are recorded in public fields, and the handlers the application
// passes in are kept so that a test can fire them as a user would.
class fakeDesktop final : public DesktopShell {
 public:
  void ShowWindow() override { ++shown; }
  std::optional<placement::Rect> WindowRect() override { return rect; }
  placement::Screen Screen() override { return screen; }
  // Records order as well as the call: this turns true only if PlaceWindow has already given a
  // positive width.
  void RoundWindow() override { rounded = placed.w > 0; }
  void PlaceWindow(placement::Size s, std::optional<placement::Point> p) override {
    placed = s;
    placedAt = p;
  }
  void StartTray(TrayHandlers h) override { handlers = std::move(h); }
  void UpdateTray(const TrayView& v) override { views.push_back(v); }
  void SetTrayLine(const std::string& t) override { line = t; }
  void EndTray() override { ended = true; }
  // The handler is kept even when the grab is reported as failed; `grabOK` decides just the
  // answer.
  bool RegisterHotkey(std::function<void()> h) override {
    hotkey = std::move(h);
    return grabOK;
  }
  // The delay is dropped and the function is stored rather than run, so no test waits on a timer.
  void After(std::chrono::milliseconds, std::function<void()> fn) override { later.push_back(fn); }

  int shown = 0;
  std::optional<placement::Rect> rect;
  placement::Screen screen;
  placement::Size placed;
  bool rounded = false;  // after the window was placed
  std::optional<placement::Point> placedAt;
  TrayHandlers handlers;
  std::vector<TrayView> views;
  std::string line;
  bool ended = false;
  std::function<void()> hotkey;
  bool grabOK = true;
  std::vector<std::function<void()>> later;
};

// Members are destroyed in reverse order, so `desk` and `shell` go before `a`. The destructor
// therefore shuts the application down and detaches the desktop while both still exist.
struct desktopApp {
  testing::AppDir d;
  std::unique_ptr<App> a = d.make();
  fakeDesktop desk;
  testing::RecordingShell shell;
  desktopApp() {
    a->setDesktop(&desk);
    a->startup(&shell);
  }
  ~desktopApp() {
    a->shutdown();
    a->setDesktop(nullptr);
  }
};

TEST(DesktopTray, MenuFollowsTheEngineAndTheLines) {
  desktopApp t;
  EXPECT_TRUE(t.a->AddLines("1.1.1.1:1080\n2.2.2.2:1080\n3.3.3.3:1080"));
  t.a->SetDefaultLine(3);
  t.a->trayApply(true);  // before the menu exists: remembered
  t.a->initTray();
  ASSERT_TRUE(t.desk.handlers.ready);
  EXPECT_TRUE(t.desk.views.empty());
  t.desk.handlers.ready();
  // Becoming ready yields two views: the idle one the menu starts with, then the running state
  // remembered from the earlier trayApply(true).
  ASSERT_EQ(t.desk.views.size(), 2u);
  EXPECT_EQ(t.desk.views[0].status, kTrayStatusIdle);
  EXPECT_EQ(t.desk.views[0].tooltip, kTrayTipIdle);
  EXPECT_EQ(t.desk.views[1].status, kTrayStatusRunning);
  EXPECT_EQ(t.desk.views[1].toggle, kTrayStop);
  EXPECT_EQ(t.desk.views[1].tooltip, kTrayTipRunning);
  EXPECT_TRUE(t.desk.views[1].running);
  EXPECT_EQ(t.desk.line, std::string(kTrayLinePrefix) + t.a->LineSummary());

  // The line item on three lines with line 3 as default makes line 1 the default.
  t.desk.handlers.line();
  EXPECT_EQ(t.a->Engine().GetPool().Default(), 1);
  EXPECT_EQ(t.desk.line, std::string(kTrayLinePrefix) + t.a->LineSummary());

  // The running view came from trayApply alone and no engine was started, so asking the engine
  // again brings the menu back to idle.
  t.a->refreshTray();  // the engine is stopped
  EXPECT_EQ(t.desk.views.back().status, kTrayStatusIdle);
  EXPECT_EQ(t.desk.views.back().toggle, kTrayStart);

  t.desk.handlers.show();
  EXPECT_EQ(t.desk.shown, 1);
  EXPECT_FALSE(t.a->WindowHidden());
  t.desk.handlers.quit();
  EXPECT_TRUE(t.a->Quitting());
  EXPECT_TRUE(t.desk.ended);
}

TEST(DesktopHotkey, TogglesAndReports) {
  desktopApp t;
  // A free port lets the engine really start when the hotkey fires below.
  ASSERT_TRUE(t.a->SetListen("127.0.0.1:" + std::to_string(test::FreePort())));
  t.a->initTray();
  t.desk.handlers.ready();
  t.a->setupHotkey();
  ASSERT_TRUE(t.desk.hotkey);
  // The log is flushed before the file is read, so the message is there to be found.
  t.a->flushLog();
  EXPECT_NE(t.d.log().find(std::string(kHotkeyOK)), std::string::npos);

  t.desk.hotkey();
  EXPECT_TRUE(t.a->Engine().Running());
  EXPECT_EQ(t.desk.views.back().status, kTrayStatusRunning);
  t.desk.hotkey();
  EXPECT_FALSE(t.a->Engine().Running());
  EXPECT_EQ(t.desk.views.back().status, kTrayStatusIdle);
  // One event per press, each carrying the state after the toggle.
  const auto toggles = t.shell.Events("hotkey:toggle");
  ASSERT_EQ(toggles.size(), 2u);
  EXPECT_EQ(toggles[0], (Json{{"running", true}}));
  EXPECT_EQ(toggles[1], (Json{{"running", false}}));
}

TEST(DesktopHotkey, AStartThatFailsIsLoggedAndChangesNothing) {
  desktopApp t;
  // Something else holds the listen address.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `sa` is still zero here, so the system picks one; getsockname below reads it back
  // for the listen setting.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ASSERT_TRUE(t.a->SetListen("127.0.0.1:" + std::to_string(ntohs(sa.sin_port))));
  t.a->initTray();
  t.desk.handlers.ready();
  // Counted once the menu is ready, so any view added by the failed start would show up as a
  // difference.
  const size_t views = t.desk.views.size();
  t.desk.grabOK = false;
  t.a->setupHotkey();
  // Called directly, since this test is about the start failing and not about how the key arrives.
  t.a->hotkeyToggle();
  ::close(fd);
  EXPECT_FALSE(t.a->Engine().Running());
  EXPECT_TRUE(t.shell.Events("hotkey:toggle").empty());
  EXPECT_EQ(t.desk.views.size(), views);
  t.a->flushLog();
  const std::string log = t.d.log();
  EXPECT_NE(log.find(std::string(kHotkeyFailed)), std::string::npos);
  EXPECT_NE(log.find(std::string(kHotkeyStartFailed)), std::string::npos) << log;
}

TEST(DesktopWindow, PlacementAndSavedState) {
  desktopApp t;
  // The first rectangle is the whole monitor and the second its work area; here they are equal.
  t.desk.screen.monitors = {{{0, 0, 1366, 768}, {0, 0, 1366, 768}}};
  t.desk.screen.windowMonitor = 0;
  t.a->fitToDPI();
  // The width keeps its default of 1080, while the height of 720 is cut to 691, nine tenths of 768
  // rounded down.
  EXPECT_EQ(t.desk.placed, (placement::Size{1080, 691}));
  EXPECT_TRUE(t.desk.rounded);
  EXPECT_FALSE(t.desk.placedAt);

  t.desk.rect = placement::Rect{100, 50, 1080, 691};
  EXPECT_TRUE(t.a->beforeClose());  // hides and saves the window's place
  EXPECT_TRUE(t.a->WindowHidden());
  Config c = t.a->ConfigSnapshot();
  EXPECT_EQ(c.WinW, 1080);
  EXPECT_EQ(c.WinX, 100);
  EXPECT_EQ(c.WinY, 50);
  t.a->fitToDPI();
  // The saved corner lies on the monitor, so it is handed back; on the first call nothing was
  // saved and the position was empty.
  EXPECT_EQ(t.desk.placedAt, (placement::Point{100, 50}));

  // A window reported smaller than a real one keeps the old place with the default size.
  t.desk.rect = placement::Rect{400, 400, 300, 200};
  t.a->saveWindowState();
  c = t.a->ConfigSnapshot();
  // The 300x200 report is refused as a whole: the size falls back to 1080x720, and x stays at 100
  // instead of becoming 400.
  EXPECT_EQ(c.WinW, 1080);
  EXPECT_EQ(c.WinH, 720);
  EXPECT_EQ(c.WinX, 100);

  // A second launch brings back the window that beforeClose hid.
  t.a->onSecondInstanceLaunch();
  EXPECT_EQ(t.desk.shown, 1);
  EXPECT_FALSE(t.a->WindowHidden());
}

}  // namespace
}  // namespace velk::app
