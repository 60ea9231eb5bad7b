// The real window under Xvfb: the embedded page, the native bridge, drops, close and second
// launch, the hotkey fired through the X server, and the tray menu.

#include "desktop/window.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "desktop/mainloop.hpp"
#include "platform/instance.hpp"
#include "support/process.hpp"
#include "unit/app/app_support.hpp"

namespace velk::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// One Xvfb for the test process, on a display number nobody uses.
class xserver {
 public:
  static xserver& get() {
    static xserver x;
    return x;
  }
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

 private:
  xserver() {
    if (test::FindProgram("Xvfb").empty()) {
      why_ = "Xvfb is not installed";
      return;
    }
    for (int n = 100 + int(::getpid() % 300); n < 1000; n += 7) {
      const std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
      if (fs::exists(sock) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
      proc_ = test::Subprocess::Start(
          {"Xvfb", ":" + std::to_string(n), "-screen", "0", "1366x768x24", "-nolisten", "tcp"});
      for (int i = 0; i < 200 && !fs::exists(sock); ++i) std::this_thread::sleep_for(25ms);
      if (!fs::exists(sock)) continue;
      ::setenv("DISPLAY", (":" + std::to_string(n)).c_str(), 1);
      ::unsetenv("WAYLAND_DISPLAY");
      // No session bus: the tray takes its XEmbed form. An address that cannot connect rather
      // than none, which would autolaunch a bus tied to this display; GDBus ends the process
      // with SIGTERM when that bus goes with the display.
      ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
      ::setenv("NO_AT_BRIDGE", "1", 1);
      int argc = 0;
      char** argv = nullptr;
      ok_ = gtk_init_check(&argc, &argv) != FALSE;
      if (!ok_) why_ = "GTK cannot open the Xvfb display";
      MarkMainThread();
      return;
    }
    why_ = "Xvfb did not start";
  }
  test::Subprocess proc_;
  bool ok_ = false;
  std::string why_;
};

/// Runs the GTK loop until `cond` holds; gives up after a minute so a fault fails, not hangs.
bool pumpUntil(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xserver::get().ok()) GTEST_SKIP() << xserver::get().why();
    d.writeConfig("{\"listen\": \"127.0.0.1:" + std::to_string(test::FreePort()) +
                  "\", \"probe\": \"http://127.0.0.1:9/ip\"}");
    a = d.make();
    a->setAutoStartEnv({fs::path(d.dir.Path()) / "autostart",
                        []() -> Result<std::string> { return std::string("/opt/velk"); }});
    WindowOptions o;
    o.app = a.get();
    o.table = app::BuildMethodTable(*a);
    o.assets = bridge::FrontendAssets();
    o.dataDir = d.data;
    win = Window::Create(std::move(o));
    a->setDesktop(win.get());
    a->setShellQuit([this] { quit = true; });
    a->startup(win.get());
    win->Load([this] { a->domReady(win.get()); });
    win->Present();
  }
  void TearDown() override {
    if (!win) return;
    win->CloseCalls();
    a->shutdown();
    win->Stop();
    a->setDesktop(nullptr);
    a.reset();
    win.reset();
  }

  /// The page's answer to `expr` as JSON text.
  std::string eval(const std::string& expr) {
    std::optional<std::string> out;
    win->Evaluate(expr, [&](std::string r) { out = std::move(r); });
    EXPECT_TRUE(pumpUntil([&] { return out.has_value(); }));
    return out.value_or("");
  }
  bool pageUntil(const std::string& expr, const std::string& want) {
    return pumpUntil([&] { return eval(expr) == want; });
  }
  void booted() {
    ASSERT_TRUE(pageUntil("document.getElementById('tb-version').textContent", "\"v1.0.1\""));
    ASSERT_TRUE(pageUntil("document.getElementById('app').inert", "false"));
  }

  app::testing::AppDir d;
  std::unique_ptr<app::App> a;
  std::unique_ptr<Window> win;
  bool quit = false;
};

TEST_F(WindowTest, ShowsTheEmbeddedPageAndCallsThroughTheNativeBridge) {
  booted();
  EXPECT_EQ(eval("document.title"), "\"VELK加速器\"");
  EXPECT_EQ(eval("location.href"), "\"velk://app/index.html\"");
  // The window's own buttons appear in the frameless title bar.
  EXPECT_EQ(eval("document.getElementById('tb-close').hidden"), "false");

  // Calls straight through the message handler: a result, an unknown method, bad arguments.
  eval(R"((() => { window.__got = {}; const orig = window.__velk.reply;
    window.__velk.reply = (id, st, v) => { if (id >= 9000) window.__got[id] = [st, v]; else orig(id, st, v); };
    const post = (id, method, args) => window.webkit.messageHandlers.velk.postMessage(
      JSON.stringify({ op: 'call', id, method, args }));
    post(9001, 'Version', []); post(9002, 'NoSuchMethod', []); post(9003, 'SetAutoStart', ['yes']);
    post(9004, 'SetAutoStart', [true]); return 0; })())");
  ASSERT_TRUE(pageUntil("Object.keys(window.__got).length", "4"));
  EXPECT_EQ(eval("JSON.stringify(window.__got[9001])"), R"("[200,\"1.0.1\"]")");
  EXPECT_EQ(eval("window.__got[9002][0]"), "404");
  EXPECT_EQ(eval("window.__got[9003][0]"), "400");
  EXPECT_EQ(eval("JSON.stringify(window.__got[9004])"), R"("[200,true]")");
  EXPECT_TRUE(a->AutoStart());

  // The picture, kept for a person to look at, once the boot screen has faded.
  const auto faded = std::chrono::steady_clock::now() + 2s;
  pumpUntil([&] { return std::chrono::steady_clock::now() > faded; });
  const fs::path dir = VELK_ARTEFACTS;
  fs::create_directories(dir);
  std::optional<bool> shot;
  win->Snapshot(dir / "window.png", [&](bool ok) { shot = ok; });
  ASSERT_TRUE(pumpUntil([&] { return shot.has_value(); }));
  EXPECT_TRUE(*shot);
  EXPECT_GT(fs::file_size(dir / "window.png"), 20000u);
}

TEST_F(WindowTest, DroppedFilesReachThePage) {
  booted();
  const fs::path lines = fs::path(d.dir.Path()) / "my lines.txt";
  std::ofstream(lines) << "5.6.7.8:1080\n";
  // Record the events as the page receives them.
  eval("(() => { window.__ev = []; const e = window.__velk.emit;"
       " window.__velk.emit = (n, p) => { window.__ev.push([n, p]); e(n, p); }; return 0; })()");
  win->DeliverDrop({"file:///opt/tools/game.exe"});
  ASSERT_TRUE(pageUntil("JSON.stringify(window.__ev.find(e => e[0] === 'procs:dropped'))",
                        R"("[\"procs:dropped\",[\"game.exe\"]]")"));
  win->DeliverDrop({"file://" + std::string(d.dir.Path()) + "/my%20lines.txt"});
  ASSERT_TRUE(pageUntil("window.__ev.some(e => e[0] === 'lines:dropped' && e[1].includes('5.6.7.8:1080'))",
                        "true"));
  ASSERT_TRUE(pageUntil("document.getElementById('page-lines').hidden", "false"));
}

TEST_F(WindowTest, CloseHidesAndASecondLaunchShowsIt) {
  booted();
  test::TempDir lockDir;
  auto first = platform::ClaimSingleInstance(lockDir.Path(), app::kInstanceID,
                                             [this] { a->onSecondInstanceLaunch(); });
  ASSERT_TRUE(first && first->lock);

  gtk_window_close(win->gtkWindow());
  ASSERT_TRUE(pumpUntil([&] { return !win->Visible(); }));
  EXPECT_TRUE(a->WindowHidden());
  EXPECT_FALSE(quit);

  std::optional<bool> handedOver;
  std::thread second([&] {
    auto c = platform::ClaimSingleInstance(lockDir.Path(), app::kInstanceID, [] {});
    handedOver = c && !c->lock && c->handedOver;
  });
  ASSERT_TRUE(pumpUntil([&] { return win->Visible(); }));
  second.join();
  EXPECT_TRUE(handedOver.value_or(false));
  EXPECT_FALSE(a->WindowHidden());
  a->flushLog();
  EXPECT_NE(d.log().find(std::string(app::kSecondLaunchMessage)), std::string::npos);
}

TEST_F(WindowTest, HotkeyTogglesAcceleration) {
  if (test::FindProgram("xdotool").empty()) GTEST_SKIP() << "xdotool is not installed";
  booted();
  a->flushLog();
  ASSERT_NE(d.log().find(std::string(app::kHotkeyOK)), std::string::npos) << d.log();
  ASSERT_EQ(test::RunCommand("xdotool key ctrl+alt+s").exit, 0);
  ASSERT_TRUE(pumpUntil([&] { return a->Engine().Running(); }));
  ASSERT_TRUE(pageUntil("document.getElementById('tb-state').textContent.includes('已暂停')", "false"));
  ASSERT_EQ(test::RunCommand("xdotool key ctrl+alt+s").exit, 0);
  ASSERT_TRUE(pumpUntil([&] { return !a->Engine().Running(); }));
}

TEST_F(WindowTest, TrayMenuShowsTheStateAndToggles) {
  booted();
  ASSERT_TRUE(pumpUntil([&] { return win->tray() != nullptr; }));
  Tray* t = win->tray();
  EXPECT_EQ(t->kind(), Tray::Kind::kXEmbed);
  auto label = [](GtkMenuItem* i) { return std::string(gtk_menu_item_get_label(i)); };
  ASSERT_TRUE(pumpUntil([&] { return label(t->lineItem()).rfind("线路：", 0) == 0 &&
                                     label(t->lineItem()).size() > std::string("线路：").size(); }));
  EXPECT_EQ(label(t->statusItem()), "状态：未启动");
  EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(t->statusItem())));
  EXPECT_EQ(label(t->showItem()), "打开主面板");
  EXPECT_EQ(label(t->toggleItem()), "开始加速");
  EXPECT_EQ(label(t->quitItem()), "退出");
  EXPECT_EQ(t->Tooltip(), "VELK加速器 · 未启动");
  gchar* tip = gtk_widget_get_tooltip_text(GTK_WIDGET(t->toggleItem()));
  EXPECT_STREQ(tip, "启动或停止加速引擎");
  g_free(tip);

  gtk_menu_item_activate(t->toggleItem());
  ASSERT_TRUE(pumpUntil([&] { return label(t->statusItem()) == "状态：加速中"; }));
  EXPECT_TRUE(a->Engine().Running());
  EXPECT_EQ(label(t->toggleItem()), "停止加速");
  EXPECT_EQ(t->Tooltip(), "VELK加速器 · 加速中");
  EXPECT_TRUE(t->Running());
  gtk_menu_item_activate(t->toggleItem());
  ASSERT_TRUE(pumpUntil([&] { return label(t->statusItem()) == "状态：未启动"; }));
  EXPECT_FALSE(a->Engine().Running());

  gtk_window_close(win->gtkWindow());
  ASSERT_TRUE(pumpUntil([&] { return !win->Visible(); }));
  gtk_menu_item_activate(t->showItem());
  ASSERT_TRUE(pumpUntil([&] { return win->Visible(); }));
  gtk_menu_item_activate(t->quitItem());
  ASSERT_TRUE(pumpUntil([&] { return quit; }));
  EXPECT_TRUE(a->Quitting());
}

}  // namespace
}  // namespace velk::desktop
