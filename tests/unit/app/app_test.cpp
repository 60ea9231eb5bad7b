/*
 * Drives an App on a temporary data folder through boot, window closing and shutdown, with a
 * RecordingShell in place of the front end, and checks the parsed command line separately. The
 * lifecycle tests call the App's methods in the order the shell would: startup, domReady, then
 * waitBoot or shutdown. Results are read from four places: the recorded events, the engine's
 * running state, the log and the config file. Log lines are looked up after flushLog.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "app/cmdline.hpp"
#include "common/format.hpp"
#include "app_support.hpp"
#include "support/http_server.hpp"

namespace velk::app {
namespace {

using testing::AppDir;


/// Holds 127.0.0.1:port so that nobody else can listen there (best effort).
struct PortBlocker {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // When the port is taken already, bind fails and listen is skipped; whoever holds the port then
  // blocks it just as well.
  explicit PortBlocker(uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) ::listen(fd, 1);
  }
  // Closing the descriptor also frees the port for later tests.
  ~PortBlocker() { ::close(fd); }
};

TEST(Boot, ReportsProgressAndStartsAccelerationWhenAsked) {
  struct Case {
    const char* name;
    bool autoStart;
    bool resume;
    bool probeUp;
  };
  // Either switch alone must start acceleration; the last row has neither, and also a probe that
  // cannot be reached.
  const Case cases[] = {
      {"auto_start", true, false, true},
      {"resume flag", false, true, false},
      {"neither", false, false, false},
  };
  // The probe answers 503 and still counts as reachable in the report: what matters is that an
  // HTTP answer came.
  test::HttpServer probe;
  probe.Handle("/ip", [](const test::HttpRequest&) { return test::HttpReply::Text(503, "x"); });
  // The compatibility API cannot have its port: acceleration starts all the same.
  PortBlocker blocked(22999);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppDir d;
    const std::string probeURL = c.probeUp ? probe.URL("/ip") : "http://127.0.0.1:1/ip";
    // Listening on port 0 lets the system choose, so a real listener on this machine is no
    // obstacle; compat_api is on to make the App want the blocked port.
    d.writeConfig(R"({"schema": 6, "listen": "127.0.0.1:0", "compat_api": true, "probe": ")" +
                  probeURL + R"(", "lines": ["1.2.3.4:80"], "auto_start": )" +
                  (c.autoStart ? "true" : "false") + "}");
    auto app = d.make(nullptr, c.resume);
    testing::RecordingShell sink;
    app->startup(&sink);
    app->domReady(&sink);
    app->domReady(&sink);  // a reload does not boot twice
    app->waitBoot();

    // Status pushes (the end of boot, and every 500 ms after a start) are checked elsewhere.
    std::vector<std::pair<std::string, Json>> ev;
    bool pushed = false;
    bool updateState = false;
    for (auto& e : sink.Events()) {
      if (e.first == "status") {
        pushed = true;
      } else if (e.first == "update:state") {
        updateState = true;  // the updater's first state, as it starts
      } else {
        ev.push_back(std::move(e));
      }
    }
    EXPECT_TRUE(pushed);
    EXPECT_TRUE(updateState);
    const std::vector<std::pair<int, std::string>> steps = {
        {5, "初始化运行环境"}, {18, "载入线路库与配置"}, {36, "检查网络探针"}, {56, "注册系统托盘"},
        {74, "校验加速内核"},   {90, "构建界面资源"},     {100, "就绪"}};
    // Seven steps plus boot:done and boot:report make nine events. It has to be an ASSERT, because
    // the checks below index up to ev[8].
    ASSERT_EQ(ev.size(), steps.size() + 2);
    for (size_t i = 0; i < steps.size(); ++i) {
      EXPECT_EQ(ev[i].first, "boot");
      EXPECT_EQ(MarshalJSON(ev[i].second), Sprintf(R"({"pct":%d,"label":"%s"})",
                                                   steps[i].first, steps[i].second));
    }
    EXPECT_EQ(ev[7].first, "boot:done");
    EXPECT_TRUE(ev[7].second.is_null());
    EXPECT_EQ(ev[8].first, "boot:report");
    EXPECT_EQ(MarshalJSON(ev[8].second),
              Sprintf(R"({"probe":%s,"engine":true,"lines":1})", c.probeUp ? "true" : "false"));

    const bool started = c.autoStart || c.resume;
    EXPECT_EQ(app->Engine().Running(), started);
    app->shutdown();
    EXPECT_FALSE(app->Engine().Running());
    app->flushLog();
    // The complaint about the compatibility port must appear exactly when acceleration started, so
    // comparing two booleans checks both directions.
    EXPECT_EQ(d.log().find("兼容接口未启动：") != std::string::npos, started) << d.log();
    EXPECT_NE(d.config().find("\"schema\": 6"), std::string::npos);
  }
}

TEST(Lifecycle, CloseHidesUntilQuitAndNothingIsSavedBeforeLoading) {
  AppDir d;
  auto app = d.make();
  app->saveConfig();  // before the file was read: would replace it with defaults
  EXPECT_FALSE(std::filesystem::exists(d.data / "config.json"));
  app->loadConfig();
  int quits = 0;
  app->setShellQuit([&] { ++quits; });
  EXPECT_TRUE(app->beforeClose());  // stays open, hidden
  EXPECT_TRUE(app->WindowHidden());
  // The same path was absent after the first save; with the configuration loaded, the file may now
  // be written.
  EXPECT_TRUE(std::filesystem::exists(d.data / "config.json"));
  app->Quit();
  EXPECT_EQ(quits, 1);
  EXPECT_TRUE(app->Quitting());
  // Once Quit has been called the close is let through, where the same call returned true before.
  EXPECT_FALSE(app->beforeClose());
}

TEST(Lifecycle, StartHiddenAndShutdownDuringBoot) {
  AppDir d;
  d.writeConfig(R"({"schema": 6, "listen": "127.0.0.1:0", "probe": "http://127.0.0.1:1/"})");
  AppOptions o;
  o.dataDir = d.data;
  o.secrets = d.key;
  o.startHidden = true;
  o.resumeAccel = true;
  auto app = App::NewApp(o);
  testing::RecordingShell sink;
  app->startup(&sink);
  EXPECT_TRUE(app->WindowHidden());
  app->domReady(&sink);
  const auto t0 = std::chrono::steady_clock::now();
  app->shutdown();  // ends the boot's pauses instead of waiting them out
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  EXPECT_FALSE(app->Engine().Running());
  // Without this event the boot was really cut short, not merely finished quickly.
  for (const auto& [name, data] : sink.Events()) EXPECT_NE(name, "boot:done");
}

TEST(CommandLine, Table) {
  struct Case {
    std::vector<std::string> args;
    CommandLine want;
  };
  // Applies f to a default CommandLine, so a row names just the fields that differ from the
  // defaults.
  auto cl = [](auto f) {
    CommandLine c;
    f(c);
    return c;
  };
  const Case cases[] = {
      {{}, {}},
      {{"--hidden", "--resume-accel", "--headless"}, cl([](CommandLine& c) {
         c.hidden = c.resumeAccel = c.headless = true;
       })},
      {{"--updated-from", "1.0.0", "--update-rollback", "/tmp/r", "--update-ok-file", "/tmp/ok"},
       cl([](CommandLine& c) {
         c.updatedFrom = "1.0.0";
         c.updateRollback = "/tmp/r";
         c.updateOkFile = "/tmp/ok";
       })},
      // A value is taken as it is, even when it looks like an option.
      {{"--updated-from", "--hidden"}, cl([](CommandLine& c) { c.updatedFrom = "--hidden"; })},
      {{"--update-ok-file"}, {}},
      {{"--apply-update", "--hidden", "x"}, cl([](CommandLine& c) {
         // What follows a leading --apply-update goes to the helper unparsed, so "--hidden" lands
         // in helperArgs and hidden stays false.
         c.applyUpdate = true;
         c.helperArgs = {"--hidden", "x"};
       })},
      {{"--hidden", "--apply-update"}, cl([](CommandLine& c) { c.hidden = true; })},
      {{"--HIDDEN", "--hidden=1", "-hidden", "stray"}, {}},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const CommandLine got = ParseCommandLine(c.args);
    // Comparing field by field makes a failure name the field that differs.
    EXPECT_EQ(got.applyUpdate, c.want.applyUpdate);
    EXPECT_EQ(got.helperArgs, c.want.helperArgs);
    EXPECT_EQ(got.hidden, c.want.hidden);
    EXPECT_EQ(got.resumeAccel, c.want.resumeAccel);
    EXPECT_EQ(got.headless, c.want.headless);
    EXPECT_EQ(got.updatedFrom, c.want.updatedFrom);
    EXPECT_EQ(got.updateRollback, c.want.updateRollback);
    EXPECT_EQ(got.updateOkFile, c.want.updateOkFile);
  }
}

}  // namespace
}  // namespace velk::app
