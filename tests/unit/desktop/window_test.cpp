// The real window under Xvfb: the embedded page, the native bridge, drops, close and second
// launch, the hotkey fired through the X server, and the tray menu.

#include "desktop/window.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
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
  // Started by the first test that asks and then shared, since GTK is initialised once for the
  // process.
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
    // Starting from the process id spreads test processes running side by side over different
    // displays; a number with a socket or lock file is passed over.
    for (int n = 100 + int(::getpid() % 300); n < 1000; n += 7) {
      const std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
      if (fs::exists(sock) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
      proc_ = test::Subprocess::Start(
          {"Xvfb", ":" + std::to_string(n), "-screen", "0", "1366x768x24", "-nolisten", "tcp"});
      // Waits up to five seconds (200 times 25 ms) for the socket that shows the server is
      // accepting clients. If it does not appear, the next number is tried.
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
      // The check form reports failure instead of ending the process, so the tests can be skipped
      // with a reason.
      ok_ = gtk_init_check(&argc, &argv) != FALSE;
      if (!ok_) why_ = "GTK cannot open the Xvfb display";
      // Runs on the thread that initialised GTK, which is also the one that pumps the loop in the
      // tests.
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
  // The condition is tested before the clock, so one that already holds succeeds without a turn of
  // the loop.
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Handles whatever is ready without blocking; the short sleep below keeps the wait from using
    // a whole processor.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Runs the real application and window together for each test, with configuration, data and
// autostart entry all in a temporary folder. The application and the window refer to each other by
// raw pointer, so the order in SetUp and TearDown matters.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping leaves `win` null, which TearDown checks because it still runs after a skipped
    // SetUp.
    if (!xserver::get().ok()) GTEST_SKIP() << xserver::get().why();
    d.writeConfig("{\"listen\": \"127.0.0.1:" + std::to_string(test::FreePort()) +
                  "\", \"probe\": \"http://127.0.0.1:9/ip\"}");
    a = d.make();
    // Keeps the SetAutoStart call made through the page away from the real user's login entries.
    a->setAutoStartEnv({fs::path(d.dir.Path()) / "autostart",
                        []() -> Result<std::string> { return std::string("/opt/velk"); }});
    WindowOptions o;
    o.app = a.get();
    // The table is bound to this application object, so calls from the page must have ended before
    // it is destroyed.
    o.table = app::BuildMethodTable(*a);
    o.assets = bridge::FrontendAssets();
    o.dataDir = d.data;
    win = Window::Create(std::move(o));
    // The desktop is attached before startup, so the tray and hotkey set up from then on have a
    // window to work with.
    a->setDesktop(win.get());
    // Quitting sets a flag in place of ending the test process.
    a->setShellQuit([this] { quit = true; });
    a->startup(win.get());
    win->Load([this] { a->domReady(win.get()); });
    win->Present();
  }
  void TearDown() override {
    if (!win) return;
    // Calls from the page are cut off first, then the application shuts down while its desktop is
    // still attached. After that the window is stopped and detached, so the application holds no
    // pointer to it when both are freed.
    win->CloseCalls();
    a->shutdown();
    win->Stop();
    a->setDesktop(nullptr);
    a.reset();
    win.reset();
  }

  /// The page's answer to `expr` as JSON text.
  std::string eval(const std::string& expr) {
    // Filled by a callback that runs in the GTK loop, hence the pumping before it is read. Strings
    // come back with their JSON quotes, so a title reads as "\"...\"", and a timeout gives an
    // empty string.
    std::optional<std::string> out;
    win->Evaluate(expr, [&](std::string r) { out = std::move(r); });
    EXPECT_TRUE(pumpUntil([&] { return out.has_value(); }));
    return out.value_or("");
  }
  // Each check is a full round trip to the page, with its own pumpUntil nested inside this one.
  bool pageUntil(const std::string& expr, const std::string& want) {
    return pumpUntil([&] { return eval(expr) == want; });
  }
  // Returns void because the ASSERT macros leave the function with a bare return. It waits for the
  // version label to be filled and then for the page to accept input.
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
  // Replies arrive through the loop, so all four must be in before any is checked. The wrapper
  // above keeps ids from 9000 up for the test and passes the page's own replies on.
  ASSERT_TRUE(pageUntil("Object.keys(window.__got).length", "4"));
  // Encoded twice, once by JSON.stringify in the page and once by Evaluate, which is why the inner
  // quotes are escaped.
  EXPECT_EQ(eval("JSON.stringify(window.__got[9001])"), R"("[200,\"1.0.1\"]")");
  EXPECT_EQ(eval("window.__got[9002][0]"), "404");
  // The argument was the string 'yes' where a boolean is expected; the call is refused instead of
  // converting it.
  EXPECT_EQ(eval("window.__got[9003][0]"), "400");
  EXPECT_EQ(eval("JSON.stringify(window.__got[9004])"), R"("[200,true]")");
  // Confirms on the native side that call 9004 took effect, beyond its reply of true.
  EXPECT_TRUE(a->AutoStart());

  // The picture, kept for a person to look at, once the boot screen has faded.
  const auto faded = std::chrono::steady_clock::now() + 2s;
  // A plain delay that keeps the loop turning so the page can go on animating; a sleep would
  // freeze it.
  pumpUntil([&] { return std::chrono::steady_clock::now() > faded; });
  const fs::path dir = VELK_ARTEFACTS;
  fs::create_directories(dir);
  std::optional<bool> shot;
  win->Snapshot(dir / "window.png", [&](bool ok) { shot = ok; });
  ASSERT_TRUE(pumpUntil([&] { return shot.has_value(); }));
  EXPECT_TRUE(*shot);
  // A floor on the file size, so that a nearly empty picture does not pass merely because a file
  // was written.
  EXPECT_GT(fs::file_size(dir / "window.png"), 20000u);
}

TEST_F(WindowTest, DroppedFilesReachThePage) {
  booted();
  const fs::path lines = fs::path(d.dir.Path()) / "my lines.txt";
  std::ofstream(lines) << "5.6.7.8:1080\n";
  // Record the events as the page receives them.
  eval("(() => { window.__ev = []; const e = window.__velk.emit;"
       " window.__velk.emit = (n, p) => { window.__ev.push([n, p]); e(n, p); }; return 0; })()");
  // The test creates no such program. The page is expected to get the bare file name, without its
  // folder.
  win->DeliverDrop({"file:///opt/tools/game.exe"});
  ASSERT_TRUE(pageUntil("JSON.stringify(window.__ev.find(e => e[0] === 'procs:dropped'))",
                        R"("[\"procs:dropped\",[\"game.exe\"]]")"));
  // The space in the name arrives as %20 and has to be decoded before the file can be opened. This
  // time the event carries the file's contents, not its name.
  win->DeliverDrop({"file://" + std::string(d.dir.Path()) + "/my%20lines.txt"});
  ASSERT_TRUE(pageUntil("window.__ev.some(e => e[0] === 'lines:dropped' && e[1].includes('5.6.7.8:1080'))",
                        "true"));
  ASSERT_TRUE(pageUntil("document.getElementById('page-lines').hidden", "false"));
}

TEST_F(WindowTest, CloseHidesAndASecondLaunchShowsIt) {
  booted();
  test::TempDir lockDir;
  // The lock lives in a folder of the test's own, so a running copy of the program does not
  // interfere.
  auto first = platform::ClaimSingleInstance(lockDir.Path(), app::kInstanceID,
                                             [this] { a->onSecondInstanceLaunch(); });
  ASSERT_TRUE(first && first->lock);

  // The request is handled later by the loop, like a click on the close button, so the result has
  // to be waited for.
  gtk_window_close(win->gtkWindow());
  ASSERT_TRUE(pumpUntil([&] { return !win->Visible(); }));
  EXPECT_TRUE(a->WindowHidden());
  EXPECT_FALSE(quit);

  std::optional<bool> handedOver;
  // The second claim runs on its own thread so that this one can go on pumping the loop that shows
  // the window.
  std::thread second([&] {
    auto c = platform::ClaimSingleInstance(lockDir.Path(), app::kInstanceID, [] {});
    handedOver = c && !c->lock && c->handedOver;
  });
  ASSERT_TRUE(pumpUntil([&] { return win->Visible(); }));
  second.join();
  // `handedOver` is read after the join, so the two threads do not touch it at the same time. It
  // is true only when the second claim got no lock and its launch was passed on.
  EXPECT_TRUE(handedOver.value_or(false));
  EXPECT_FALSE(a->WindowHidden());
  a->flushLog();
  EXPECT_NE(d.log().find(std::string(app::kSecondLaunchMessage)), std::string::npos);
}

TEST_F(WindowTest, HotkeyTogglesAcceleration) {
  if (test::FindProgram("xdotool").empty()) GTEST_SKIP() << "xdotool is not installed";
  booted();
  a->flushLog();
  // Without a successful grab the key presses below would reach nobody, so this fails early and
  // prints the log.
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
  // The bus address set up with the display cannot connect, which rules out the StatusNotifier
  // form.
  EXPECT_EQ(t->kind(), Tray::Kind::kXEmbed);
  auto label = [](GtkMenuItem* i) { return std::string(gtk_menu_item_get_label(i)); };
  // Looking for the prefix at position 0 is a starts-with test. The longer length shows that the
  // summary has been filled in after it.
  ASSERT_TRUE(pumpUntil([&] { return label(t->lineItem()).rfind("线路：", 0) == 0 &&
                                     label(t->lineItem()).size() > std::string("线路：").size(); }));
  EXPECT_EQ(label(t->statusItem()), "状态：未启动");
  // The state line is there to be read, so it must not react to clicks.
  EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(t->statusItem())));
  EXPECT_EQ(label(t->showItem()), "打开主面板");
  EXPECT_EQ(label(t->toggleItem()), "开始加速");
  EXPECT_EQ(label(t->quitItem()), "退出");
  EXPECT_EQ(t->Tooltip(), "VELK加速器 · 未启动");
  gchar* tip = gtk_widget_get_tooltip_text(GTK_WIDGET(t->toggleItem()));
  EXPECT_STREQ(tip, "启动或停止加速引擎");
  // GTK returns a newly allocated copy of the tooltip, which the caller must free.
  g_free(tip);

  // Activating the item emits the same signal as a click, so the whole path from menu to engine
  // and back to the label is covered.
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
  // The tray's quit item ends in the callback given to setShellQuit, which sets this flag.
  ASSERT_TRUE(pumpUntil([&] { return quit; }));
  EXPECT_TRUE(a->Quitting());
}

// ----- the StatusNotifier tray, against a watcher of our own on a private session bus -------

constexpr const char* kWatcherXML = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)";

/// A connection of its own to the bus at `addr`; null when it cannot connect.
GDBusConnection* busConnection(const std::string& addr) {
  // A private connection, not the one GLib shares within the process, so each user gets its own
  // unique bus name. The caller owns the reference.
  return g_dbus_connection_new_for_address_sync(
      addr.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

/// A StatusNotifier watcher with a host, as a desktop panel provides: records the items that
/// register. It answers on a thread and main context of its own, as another process would (the
/// tray asks it synchronously from the GTK thread).
class fakeWatcher {
 public:
  // Blocks until the thread reports whether the watcher is up, so ok() is settled on return and a
  // tray created afterwards finds the name taken.
  explicit fakeWatcher(const std::string& addr) {
    std::promise<bool> up;
    auto ready = up.get_future();
    thread_ = std::thread([this, addr, &up] {
      GMainContext* ctx = g_main_context_new();
      // Pushed before the connection is made and the object registered, because GDBus delivers an
      // object's calls on the context that was the thread's default at registration.
      g_main_context_push_thread_default(ctx);
      loop_ = g_main_loop_new(ctx, FALSE);
      c_ = busConnection(addr);
      bool ok = c_ != nullptr;
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXML, nullptr);
      // There is no setter, since all three properties are read-only.
      const GDBusInterfaceVTable vt{&fakeWatcher::onCall, &fakeWatcher::onGet, nullptr, {}};
      ok = ok && g_dbus_connection_register_object(c_, "/StatusNotifierWatcher",
                                                   info->interfaces[0], &vt, this, nullptr,
                                                   nullptr) > 0;
      if (ok) {
        // The name is requested after the object is registered, so a client that sees the name can
        // already call it.
        GVariant* owned = g_dbus_connection_call_sync(
            c_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        ok = owned != nullptr;
        if (owned != nullptr) g_variant_unref(owned);
      }
      up.set_value(ok);
      if (ok) g_main_loop_run(loop_);
      if (c_ != nullptr) g_object_unref(c_);
      g_dbus_node_info_unref(info);
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(ctx);
      g_main_context_unref(ctx);
    });
    ok_ = ready.get();
  }
  ~fakeWatcher() {
    while (loop_ != nullptr && !g_main_loop_is_running(loop_) && ok_) std::this_thread::yield();
    // Quitting a loop that has not started yet has no effect, as running it sets the flag again;
    // the wait above closes that gap.
    if (ok_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool ok() const { return ok_; }
  /// Who registered, and the object path (or bus name) it gave; empty until then.
  std::pair<std::string, std::string> item() {
    // The strings are written on the watcher's thread, so they are copied out under the lock.
    std::lock_guard lk(mu_);
    return {sender_, item_};
  }

 private:
  static void onCall(GDBusConnection*, const gchar* from, const gchar*, const gchar*,
                     const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                     gpointer self) {
    auto* w = static_cast<fakeWatcher*>(self);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      const gchar* arg = nullptr;
      // The `&s` format borrows the text from `params`; the assignment to `item_` makes the copy
      // that outlives the call.
      g_variant_get(params, "(&s)", &arg);
      std::lock_guard lk(w->mu_);
      w->sender_ = from;
      w->item_ = arg;
    }
    // Reached for host registration too: each invocation needs exactly one answer, and null stands
    // for an empty result.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
  static GVariant* onGet(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* prop, GError**, gpointer self) {
    auto* w = static_cast<fakeWatcher*>(self);
    const std::string_view p(prop);
    // Claims that a panel is present, so an item has a reason to use this watcher.
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    // What remains is the list of items, empty until one has registered. An entry joins sender and
    // item, such as ":1.5" and "/path" into ":1.5/path".
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard lk(w->mu_);
    if (!w->item_.empty()) g_variant_builder_add(&b, "s", (w->sender_ + w->item_).c_str());
    return g_variant_builder_end(&b);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* c_ = nullptr;
  bool ok_ = false;
  std::mutex mu_;
  std::string sender_, item_;
};

/// Calls a method through `c` without blocking the loop the answering object needs.
GVariant* callPumping(GDBusConnection* c, const std::string& dest, const std::string& path,
                      const char* iface, const char* method, GVariant* params) {
  // Lives on the stack while the call is pending. The call times out after 5 seconds, well within
  // pumpUntil's minute, so the callback has normally run before this goes out of scope.
  struct answer {
    GVariant* v = nullptr;
    bool done = false;
  } a;
  g_dbus_connection_call(
      c, dest.c_str(), path.c_str(), iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr,
      +[](GObject* src, GAsyncResult* res, gpointer p) {
        auto* out = static_cast<answer*>(p);
        // An error gives null but still counts as done, so callers must test for null. Otherwise
        // they own the returned value.
        out->v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, nullptr);
        out->done = true;
      },
      &a);
  EXPECT_TRUE(pumpUntil([&] { return a.done; }));
  return a.v;
}

/// The labels of a dbusmenu layout, depth first; separators as "-".
void menuLabels(GVariant* node, std::vector<std::pair<int, std::string>>& out) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  // The `@` formats hand out new references, released at the end. Labels are only borrowed from
  // `props`, so they are copied into `out` before that.
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  const gchar* label = nullptr;
  const gchar* type = nullptr;
  // A missing key, or one of another type, makes the lookup false, so an item with neither a type
  // nor a label adds nothing.
  if (g_variant_lookup(props, "type", "&s", &type) && std::string_view(type) == "separator") {
    out.emplace_back(id, "-");
  } else if (g_variant_lookup(props, "label", "&s", &label) && id != 0) {
    out.emplace_back(id, label);
  }
  GVariantIter it;
  g_variant_iter_init(&it, children);
  while (GVariant* child = g_variant_iter_next_value(&it)) {
    // Children are wrapped in a variant each, so there are two references to release per child.
    GVariant* inner = g_variant_get_variant(child);
    menuLabels(inner, out);
    g_variant_unref(inner);
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
}

// Tests the tray on its own, without an application or window. The bus and the watcher must be up
// before the tray is constructed, since its kind is checked straight afterwards.
TEST(TrayStatusNotifier, RegistersItsItemAndMenuWithTheWatcher) {
  if (!xserver::get().ok()) GTEST_SKIP() << xserver::get().why();
  if (test::FindProgram("dbus-daemon").empty()) GTEST_SKIP() << "dbus-daemon is not installed";
  test::TempDir dir;
  const std::string addr = "unix:path=" + dir.File("bus");
  auto bus = test::Subprocess::Start({"dbus-daemon", "--session", "--nofork", "--address=" + addr});
  // The socket file shows that the daemon is listening; connecting earlier could fail.
  ASSERT_TRUE(pumpUntil([&] { return fs::exists(dir.File("bus")); }));
  ::setenv("DBUS_SESSION_BUS_ADDRESS", addr.c_str(), 1);

  fakeWatcher w(addr);
  ASSERT_TRUE(w.ok());
  // The test's own calls to the item go through a connection answered on this thread's loop.
  GDBusConnection* c = busConnection(addr);
  ASSERT_NE(c, nullptr);

  int toggled = 0;
  app::TrayHandlers h;
  h.toggle = [&] { ++toggled; };
  {
    // The function given to the tray runs work at once on the calling thread and tolerates an
    // empty one.
    Tray tray(fs::path(dir.Path()) / "icons", h, [](std::function<void()> fn) {
      if (fn) fn();
    });
    ASSERT_EQ(tray.kind(), Tray::Kind::kStatusNotifier);
    // Registration reaches the watcher on its own thread, so it may come after the constructor has
    // returned.
    ASSERT_TRUE(pumpUntil([&] { return !w.item().second.empty(); }));
    const auto [sender, given] = w.item();
    // An item may register with an object path or with a bus name. A leading slash means a path,
    // to be called at the sender; otherwise the text is the name to call and the usual path
    // applies.
    const std::string path = given[0] == '/' ? given : "/StatusNotifierItem";
    const std::string owner = given[0] == '/' ? sender : given;

    auto itemProp = [&](const char* name) {
      // The tray answers from this very thread, so a blocking call would wait on itself;
      // callPumping keeps the loop turning.
      GVariant* r = callPumping(c, owner, path, "org.freedesktop.DBus.Properties", "Get",
                                g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
      std::string out;
      if (r == nullptr) return out;
      GVariant* v = nullptr;
      g_variant_get(r, "(v)", &v);
      // The Menu property is an object path and the others asked for here are strings; another
      // type, or an error, gives an empty string.
      if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ||
          g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)) {
        out = g_variant_get_string(v, nullptr);
      }
      g_variant_unref(v);
      g_variant_unref(r);
      return out;
    };
    EXPECT_EQ(itemProp("Title"), "VELK加速器 · 未启动");
    EXPECT_EQ(itemProp("IconName"), "velk-idle");
    EXPECT_EQ(itemProp("Status"), "Active");
    const std::string menuPath = itemProp("Menu");
    ASSERT_FALSE(menuPath.empty());

    auto layout = [&] {
      std::vector<std::pair<int, std::string>> labels;
      // Parent 0 and depth -1 ask for the whole tree, and the empty list asks for every property.
      GVariant* r = callPumping(c, owner, menuPath, "com.canonical.dbusmenu", "GetLayout",
                                g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
      if (r == nullptr) return labels;
      GVariant* root = nullptr;
      guint32 revision = 0;
      g_variant_get(r, "(u@(ia{sv}av))", &revision, &root);
      menuLabels(root, labels);
      g_variant_unref(root);
      g_variant_unref(r);
      return labels;
    };
    auto texts = [](const std::vector<std::pair<int, std::string>>& l) {
      std::vector<std::string> out;
      for (const auto& [id, t] : l) out.push_back(t);
      return out;
    };
    auto items = layout();
    // No application has supplied a line summary, so the second label is the bare prefix.
    EXPECT_EQ(texts(items), (std::vector<std::string>{"状态：未启动", "线路：", "-", "打开主面板",
                                                      "开始加速", "-", "退出"}));

    // The host's click on "开始加速" reaches the handler.
    int toggleId = -1;
    // The tray chooses the ids, so the one to click is looked up by its label.
    for (const auto& [id, t] : items) {
      if (t == "开始加速") toggleId = id;
    }
    ASSERT_GE(toggleId, 0);
    GVariant* ev = callPumping(c, owner, menuPath, "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", toggleId, "clicked",
                                             g_variant_new_int32(0), 0u));
    if (ev != nullptr) g_variant_unref(ev);
    // The call's reply says nothing about the handler, so the counter is what proves the click
    // arrived.
    EXPECT_TRUE(pumpUntil([&] { return toggled == 1; }));

    // Accelerating: the other icon, the tooltip as title, and the menu's new texts.
    tray.Update({true, "VELK加速器 · 加速中", "状态：加速中", "", "停止加速"});
    // Changes may take a few turns of the loop to show, so the property is asked for again until
    // it matches.
    EXPECT_TRUE(pumpUntil([&] { return itemProp("IconName") == "velk-accel"; }));
    EXPECT_EQ(itemProp("Title"), "VELK加速器 · 加速中");
    EXPECT_TRUE(pumpUntil([&] {
      const auto l = texts(layout());
      // Index 4 is the toggle in the order checked above; the size test comes first so that a
      // shorter layout is not indexed past its end.
      return l.size() > 4 && l[0] == "状态：加速中" && l[4] == "停止加速";
    }));
  }
  // The tray has gone with the inner scope, while the bus and watcher were still alive. The
  // address is then set back so that trays created by later tests take the XEmbed form again.
  g_object_unref(c);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
}

}  // namespace
}  // namespace velk::desktop
