#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "app/methods.hpp"
#include "platform/facility.hpp"
#include "app_support.hpp"
#include "support/http_server.hpp"

namespace velk::app {
namespace {

using testing::AppDir;
using testing::readFile;
using namespace std::chrono_literals;


/// An App on a fresh data folder whose (absent) config has been loaded, so saves write.
struct Fixture {
  // Members are destroyed in reverse order: the table, the app, the folder, then the shell. Keep
  // this order when adding members, because the later ones depend on the earlier ones.
  testing::RecordingShell shell;  // outlives the app that may send to it
  AppDir d;
  std::unique_ptr<App> app = d.make();
  MethodTable t = BuildMethodTable(*app);

  Fixture() { app->loadConfig(); }
  // The destructor body runs before any member is destroyed, so shutdown still finds the shell and
  // the data folder in place.
  ~Fixture() { app->shutdown(); }
  CallResult call(std::string_view name, Json args = Json::array()) { return t.Call(name, args); }
  // Parses the file anew on each call, so a test sees what was written and not what the App holds
  // in memory. A file that does not parse gives a default Json, which then fails the comparison on
  // the expected key.
  Json saved() const {
    auto j = ParseJSON(d.config());
    return j ? *j : Json();
  }
};

uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Value-initialising leaves sin_port at 0, which asks the kernel to choose an unused port;
  // getsockname then reports the choice. The socket is closed before returning so that the engine
  // can bind the same number.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// True once the TCP handshake completes. A listening socket is enough for that: the server need
// not have accepted the connection yet. On loopback a closed port refuses at once, so the negative
// check does not wait for a timeout.
bool connects(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// Text for assertion messages. The first branch keeps error() from being read on a result that
// holds a value, which matters where a test expected a failure and got a success.
std::string failure(const CallResult& r) {
  if (r) return "(succeeded: " + MarshalJSON(*r) + ")";
  return r.error().reason;
}

// A call that arrives before boot applied config.json waits for it: it never sees the
// defaults, and its save never writes a file without the user's lines.
TEST(ServiceGate, CallsWaitForTheConfigurationAndNeverSaveAPartOfIt) {
  AppDir d;
  std::string lines;
  for (int i = 0; i < 2000; ++i) {
    lines += std::string(i ? "," : "") + "\"10." + std::to_string(i / 250) + "." +
             std::to_string(i % 250) + ".1:1080\"";
  }
  d.writeConfig(R"({"schema": 6, "rules": {"game.exe": "2"}, "rate_global": 77, "lines": [)" +
                lines + "]}");
  auto app = d.make();
  const MethodTable t = BuildMethodTable(*app);
  std::atomic<bool> answered{false};
  CallResult setRule;
  CallResult limits;
  std::thread page([&] {
    setRule = t.Call("SetRule", Json::parse(R"(["curl.exe", "direct"])"));
    limits = t.Call("RateLimits", Json::array());
    answered = true;
  });
  // Answered at once: nothing of the configuration in them.
  EXPECT_EQ(*t.Call("Version", Json::array()), Json(std::string(kVersion)));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(answered.load());
  app->loadConfig();
  page.join();
  ASSERT_TRUE(setRule);
  ASSERT_TRUE(limits);
  EXPECT_EQ((*limits)["global"], 77);
  auto saved = ParseJSON(d.config());
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["lines"].size(), 2000u);
  EXPECT_EQ((*saved)["rules"]["game.exe"], "2");
  EXPECT_EQ((*saved)["rules"]["curl.exe"], "direct");
  EXPECT_EQ((*saved)["rate_global"], 77);
  app->shutdown();
}

// The program ends before boot applied anything: waiting calls are refused as "starting" and
// the file stays as it was.
TEST(ServiceGate, AnEndBeforeTheLoadRefusesTheCallsAndSavesNothing) {
  AppDir d;
  const std::string file = R"({"schema": 6, "lines": ["1.1.1.1:1"]})";
  d.writeConfig(file);
  auto app = d.make();
  const MethodTable t = BuildMethodTable(*app);
  CallResult r;
  std::thread page([&] { r = t.Call("SetRateLimit", Json::parse("[5]")); });
  std::this_thread::sleep_for(20ms);
  app->shutdown();
  page.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CallFailure::kFailed);
  EXPECT_EQ(r.error().reason, kStartingMessage);
  EXPECT_TRUE(r.error().reason.starts_with("starting"));
  EXPECT_EQ(d.config(), file);
}

TEST(ServiceStatus, RecordKeysInOrderAndEgressChoice) {
  Fixture f;
  auto r = f.call("Status");
  ASSERT_TRUE(r) << failure(r);
  std::vector<std::string> keys;
  for (const auto& [k, v] : r->items()) keys.push_back(k);
  const std::vector<std::string> want = {
      "running",   "uptime",    "listen",     "probe",    "lines",      "healthy",
      "active",    "accepted",  "forwarded",  "failed",   "bytes_up",   "bytes_down",
      "egress_ip", "sys_proxy", "wfp_tcp",    "wfp_active", "day_up",   "day_down",
      "version",   "facility"};
  EXPECT_EQ(keys, want);
  // The Linux build names its own facilities.
  EXPECT_EQ((*r)["facility"].dump(),
            R"({"transparent":"透明接管 TCP（nftables）","autostart":"登录桌面后在托盘里启动","stop_to_change":"请先停止加速，再更改透明接管设置"})");
  EXPECT_EQ((*r)["running"], false);
  EXPECT_EQ((*r)["uptime"], 0);
  EXPECT_EQ((*r)["listen"], "127.0.0.1:1081");
  EXPECT_EQ((*r)["version"], "1.0.1");
  EXPECT_EQ(f.call("Status", Json::array({1})).error().kind, CallFailure::kBadArguments);

  // The default line's address when it is healthy and has one, else the first healthy one's.
  ASSERT_TRUE(f.app->Engine().AddLineText("1.2.3.4:80\n5.6.7.8:80\n9.9.9.9:80"));
  auto lines = f.app->Engine().GetPool().List();
  ASSERT_EQ(lines.size(), 3u);
  lines[0]->Healthy = false;
  lines[0]->SetEgressIP("203.0.113.1");
  lines[1]->Healthy = true;  // healthy, no address
  lines[2]->Healthy = true;
  lines[2]->SetEgressIP("203.0.113.3");
  f.app->Engine().GetPool().SetDefault(lines[0]->ID);
  auto s = f.app->GetStatus();
  EXPECT_EQ(s.egressIP, "203.0.113.3");
  EXPECT_EQ(s.lines, 3);
  EXPECT_EQ(s.healthy, 2);
  lines[0]->Healthy = true;
  EXPECT_EQ(f.app->GetStatus().egressIP, "203.0.113.1");
}

TEST(ServiceAccel, StartAndStopWithARealListenerPushStatus) {
  Fixture f;
  f.app->startup(&f.shell);
  const uint16_t port = freePort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  // The address has to be stored before the start, since the listener is opened on whatever is
  // configured at that moment.
  ASSERT_TRUE(f.call("SetListen", Json::array({listen})));

  auto started = f.call("StartEngine");
  ASSERT_TRUE(started) << failure(started);
  EXPECT_EQ((*started)["running"], true);
  EXPECT_EQ((*started)["listen"], listen);
  EXPECT_TRUE(connects(port));
  // A second start gets the engine's answer and changes nothing.
  auto again = f.call("StartEngine");
  ASSERT_FALSE(again);
  // kFailed marks a refusal by the engine; kBadArguments is kept for calls whose arguments have
  // the wrong form.
  EXPECT_EQ(again.error().kind, CallFailure::kFailed);
  EXPECT_EQ(again.error().reason, "引擎已在运行");

  // Waits for two pushes before looking, then requires all those recorded up to now to say
  // running. This must come before StopEngine, whose push says the opposite.
  ASSERT_TRUE(f.shell.WaitEvents("status", 2));
  for (const auto& s : f.shell.Events("status")) EXPECT_EQ(s["running"], true);

  auto stopped = f.call("StopEngine");
  ASSERT_TRUE(stopped) << failure(stopped);
  EXPECT_EQ((*stopped)["running"], false);
  EXPECT_FALSE(connects(port));
  // Looks at the last push alone, because the earlier ones from the run are still in the record
  // and say running.
  const auto after = f.shell.Events("status");
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back()["running"], false);
  EXPECT_EQ(after.back()["uptime"], 0);
  auto stopAgain = f.call("StopEngine");
  ASSERT_FALSE(stopAgain);
  EXPECT_EQ(stopAgain.error().reason, "引擎未运行");
}

TEST(ServiceSettings, ListenAndProbeAreStoredThenSaved) {
  Fixture f;
  ASSERT_TRUE(f.call("SetListen", Json::array({" 127.0.0.1:1082 "})));
  test::HttpServer probe;
  const std::string url = probe.URL("/ip");
  ASSERT_TRUE(f.call("SetProbe", Json::array({url})));
  // Read after both setters, so it also shows that storing the probe did not lose the listen
  // address saved before it.
  Json j = f.saved();
  EXPECT_EQ(j["listen"], "127.0.0.1:1082");  // trimmed by the engine
  EXPECT_EQ(j["probe"], url);

  // The engine's refusals come back unchanged and store nothing.
  auto badListen = f.call("SetListen", Json::array({"nonsense"}));
  ASSERT_FALSE(badListen);
  EXPECT_EQ(badListen.error().kind, CallFailure::kFailed);
  auto badProbe = f.call("SetProbe", Json::array({""}));
  ASSERT_FALSE(badProbe);
  EXPECT_EQ(badProbe.error().kind, CallFailure::kFailed);
  // Reads the file again: the copy taken above could not show a refused value that had been
  // written. The in-memory config is checked separately below.
  j = f.saved();
  EXPECT_EQ(j["listen"], "127.0.0.1:1082");
  EXPECT_EQ(j["probe"], url);
  EXPECT_EQ(f.app->ConfigSnapshot().Listen, "127.0.0.1:1082");

  EXPECT_EQ(*f.call("SetConcurrent", Json::array({true})), true);
  EXPECT_EQ(*f.call("ConcurrentMode"), true);
  EXPECT_EQ(f.saved()["concurrent"], true);
  // A string is not converted to a boolean, so "yes" is a bad argument and not true.
  EXPECT_EQ(f.call("SetConcurrent", Json::array({"yes"})).error().kind,
            CallFailure::kBadArguments);
}

TEST(ServiceSettings, CompatAPIWhileStoppedOnlyStores) {
  Fixture f;
  EXPECT_EQ(*f.call("CompatAPI"), false);
  auto r = f.call("SetCompatAPI", Json::array({true}));
  ASSERT_TRUE(r) << failure(r);
  EXPECT_EQ(*r, true);
  EXPECT_EQ(*f.call("CompatAPI"), true);
  // The switch reads true while the API has no address: with the engine stopped, nothing has been
  // opened for it.
  EXPECT_EQ(f.app->Engine().APIAddr(), "");
  EXPECT_EQ(f.saved()["compat_api"], true);
}

TEST(ServiceSettings, TransparentTCPSwitch) {
  Fixture f;
  // Without the controller beside the program, switching on fails with the check's message.
  ::setenv("VELK_REDIRECT_CONTROLLER", "/nonexistent/velk-redirect", 1);
  auto on = f.call("SetWFPTCP", Json::array({true}));
  auto st = f.call("WFPStatus");
  ::unsetenv("VELK_REDIRECT_CONTROLLER");
  ASSERT_FALSE(on);
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["controller_file"], false);
  EXPECT_EQ((*st)["available"], false);
  EXPECT_EQ((*st)["configured"], false);
  EXPECT_EQ((*st)["active"], false);
  const std::string msg = (*st)["message"];
  EXPECT_EQ(on.error().reason, std::string(platform::Facility().componentsMissing) + msg);
  // The nft program comes first (the packet filter), then the controller.
  EXPECT_EQ(msg, (*st)["driver_file"] == true ? "缺少 velk-redirect 控制程序"
                                                : "缺少 nft 程序；现有显式代理照常工作");

  int checks = 0;
  f.app->setWFPCheck([&] {
    ++checks;
    App::WFPDriverStatus s;
    s.available = true;
    s.message = "ready";
    return s;
  });
  EXPECT_EQ(*f.call("SetWFPTCP", Json::array({false})), false);
  EXPECT_EQ(checks, 0);

  EXPECT_EQ(*f.call("SetWFPTCP", Json::array({true})), true);
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(*f.call("WFPTCP"), true);
  EXPECT_TRUE(f.app->Engine().TransparentTCP());
  EXPECT_EQ(f.saved()["wfp_tcp"], true);
  auto w = f.app->WFPStatus();
  EXPECT_TRUE(w.configured);
  EXPECT_EQ(w.message, "ready；开关已开，启动时会校验驱动/过滤器，失败将回滚本次启动");
}

TEST(ServiceRules, SortedTargetsSavedAndRemoved) {
  Fixture f;
  ASSERT_TRUE(f.call("SetRule", Json::array({"b.exe", "direct"})));
  // Names are trimmed and lower-cased before they are stored, so " A.EXE " becomes a.exe. It is
  // set second yet listed first, which shows that the list is sorted and not in order of entry.
  ASSERT_TRUE(f.call("SetRule", Json::array({" A.EXE ", "block"})));
  ASSERT_TRUE(f.call("SetRule", Json::array({"c.exe", "2"})));
  EXPECT_EQ(MarshalJSON(*f.call("Rules")),
            R"([{"process":"a.exe","target":"block"},{"process":"b.exe","target":"direct"},)"
            R"({"process":"c.exe","target":"2"}])");
  EXPECT_EQ(MarshalJSON(f.saved()["rules"]), R"({"a.exe":"block","b.exe":"direct","c.exe":"2"})");

  // A name of blanks is empty after trimming and is refused, so no rule with an empty key can be
  // stored.
  auto empty = f.call("SetRule", Json::array({"  ", "direct"}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().reason, "进程名不能为空");

  // Deletion normalises the name in the same way: "B.exe" removes the rule stored as b.exe.
  auto del = f.call("DelRule", Json::array({"B.exe"}));
  ASSERT_TRUE(del);
  EXPECT_TRUE(del->is_null());
  EXPECT_EQ(MarshalJSON(f.saved()["rules"]), R"({"a.exe":"block","c.exe":"2"})");
}

TEST(ServiceRates, SettersKeepEachOtherAndFollowRenumbering) {
  Fixture f;
  EXPECT_EQ(MarshalJSON(*f.call("RateLimits")), R"({"global":0,"proc":{},"line":{}})");
  ASSERT_TRUE(f.app->Engine().AddLineText("1.2.3.4:80\n5.6.7.8:80\n9.9.9.9:80"));
  // Unlike a rule's process name, the name here keeps its case: the reply and the file both show
  // Game.exe.
  EXPECT_TRUE(f.call("SetProcessRate", Json::array({"Game.exe", 50}))->is_null());
  EXPECT_TRUE(f.call("SetProcessRate", Json::array({"gone.exe", 70}))->is_null());
  // A rate of 0 deletes the entry instead of storing a zero, so gone.exe appears neither in the
  // reply nor in the file.
  EXPECT_TRUE(f.call("SetProcessRate", Json::array({"gone.exe", 0}))->is_null());
  for (int64_t id : {1, 2, 3}) ASSERT_TRUE(f.call("SetLineRate", Json::array({id, id * 100})));
  EXPECT_TRUE(f.call("SetRateLimit", Json::array({512}))->is_null());
  EXPECT_EQ(MarshalJSON(*f.call("RateLimits")),
            R"({"global":512,"proc":{"Game.exe":50},"line":{"1":100,"2":200,"3":300}})");
  Json j = f.saved();
  EXPECT_EQ(j["rate_global"], 512);
  EXPECT_EQ(MarshalJSON(j["rate_proc"]), R"({"Game.exe":50})");

  // Removing line 2 of 3 moves line 3's limit onto its new id.
  f.app->Engine().GetPool().Remove(2);
  EXPECT_EQ(MarshalJSON((*f.call("RateLimits"))["line"]), R"({"1":100,"2":300})");
  // The line was removed directly in the pool and not through a table call, so the test saves
  // explicitly before reading the file.
  f.app->saveConfig();
  EXPECT_EQ(MarshalJSON(f.saved()["rate_line"]), R"({"1":100,"2":300})");

  EXPECT_EQ(f.call("SetLineRate", Json::array({1})).error().kind, CallFailure::kBadArguments);
}

TEST(ServiceTraffic, HandThroughToStatistics) {
  Fixture f;
  // Zeros select the defaults: 1800 seconds divided by 10 gives 180 steps, and counting both ends
  // gives 181 points.
  auto series = f.call("TrafficSeries", Json::array({0, 0}));
  ASSERT_TRUE(series) << failure(series);
  ASSERT_EQ(series->size(), 181u);  // 30 minutes in 10-second steps, both ends included
  for (size_t i = 1; i < series->size(); ++i) {
    EXPECT_EQ((*series)[i]["ts"].get<int64_t>() - (*series)[i - 1]["ts"].get<int64_t>(), 10);
  }
  // A window of any size is bounded.
  auto huge = f.call("TrafficSeries", Json::array({int64_t{1} << 40, 1}));
  ASSERT_TRUE(huge);
  // A day in one-second steps is 86,400 points; the two extra leave room for the ends of the
  // window.
  EXPECT_LE(huge->size(), 24u * 3600 + 2);

  for (const char* m : {"Sessions", "TrafficByProcess", "TrafficByLine", "ConnHistory"}) {
    SCOPED_TRACE(m);
    EXPECT_EQ(MarshalJSON(*f.call(m)), "[]");
  }
  // An unknown but well-formed id is an ordinary false, whereas a negative one is a bad argument.
  EXPECT_EQ(*f.call("KillSession", Json::array({12345})), false);
  EXPECT_EQ(f.call("KillSession", Json::array({-1})).error().kind, CallFailure::kBadArguments);
  EXPECT_TRUE(f.call("ResetTraffic")->is_null());
}

/// Pins local time to UTC for the test's duration.
struct UTCZone {
  std::string old;
  // Tells an unset TZ from one set to an empty string; the destructor has to restore these two
  // cases differently.
  bool had = false;
  UTCZone() {
    if (const char* tz = std::getenv("TZ")) {
      // Copied at once, because the pointer from getenv may become invalid when setenv changes the
      // variable.
      old = tz;
      had = true;
    }
    setenv("TZ", "UTC", 1);
    // Makes the C library read TZ again; changing the variable alone need not affect conversions
    // to local time.
    tzset();
  }
  ~UTCZone() {
    if (had) {
      setenv("TZ", old.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
};

TEST(ServiceFiles, HistoryCSVByteForByte) {
  // Declared before the fixture, so the zone is put back only after the app has shut down.
  UTCZone utc;
  Fixture f;
  const std::string bom = "\xEF\xBB\xBF";
  const std::string header = "时间,进程,PID,目标地址,线路,时长(ms),上行(字节),下行(字节),结果\n";

  // Without a shell there is nothing to ask: an empty path and no error.
  EXPECT_EQ(*f.call("ExportHistoryCSV"), "");
  f.app->startup(&f.shell);
  EXPECT_EQ(*f.call("ExportHistoryCSV"), "");  // cancelled
  const auto dialogs = f.shell.Dialogs();
  // Two exports were requested but one dialog was shown, which confirms that the call made before
  // startup() never got as far as asking.
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "导出连接历史");
  EXPECT_EQ(dialogs[0].defaultName, "velk-history.csv");
  ASSERT_EQ(dialogs[0].filters.size(), 1u);
  EXPECT_EQ(dialogs[0].filters[0].name, "CSV (*.csv)");
  EXPECT_EQ(dialogs[0].filters[0].pattern, "*.csv");

  const std::string path = (f.d.data / "h.csv").string();
  f.shell.saveAnswer = path;
  ASSERT_EQ(*f.call("ExportHistoryCSV"), path);
  // An empty history still produces a file, made of the byte order mark and the header row.
  EXPECT_EQ(readFile(path), bom + header);

  auto& h = f.app->Engine().GetStats().History;
  // The time is in milliseconds: 1700000000123 is written as 2023-11-14 22:13:20, without the
  // remaining 123 ms.
  h.Push({42, "chrome", "example.com:443", 3, 1700000000123, 1500, 100, 2000, true});
  // A time of 0, like the -5 below, gives an empty time cell. A leading =, - or @ gets an
  // apostrophe in front, so that a spreadsheet shows the text instead of evaluating it as a
  // formula.
  h.Push({7, "=cmd", "-evil:80", 0, 0, 0, 0, 0, false});
  // Commas, quotes, line breaks and a leading space cause a field to be quoted, with inner quotes
  // doubled: a,"b" becomes "a,""b""".
  h.Push({9, "a,\"b\"", " lead:1", 12, 1700000060000, 10, 1, 2, true});
  h.Push({1, "@x", "line\nbreak:2", 1, -5, 1, 1, 1, true});
  ASSERT_EQ(*f.call("ExportHistoryCSV"), path);
  // Rows come newest first by order of insertion, not by timestamp: the entry pushed last, whose
  // time is -5, leads the file.
  EXPECT_EQ(readFile(path), bom + header +
                                ",'@x,1,\"line\nbreak:2\",#1,1,1,1,成功\n"
                                "2023-11-14 22:14:20,\"a,\"\"b\"\"\",9,\" lead:1\",#12,10,1,2,成功\n"
                                ",'=cmd,7,'-evil:80,#0,0,0,0,失败\n"
                                "2023-11-14 22:13:20,chrome,42,example.com:443,#3,1500,100,2000,成功\n");

  // The parent folder does not exist. The export does not create it but fails, with the chosen
  // path in the reason.
  f.shell.saveAnswer = (f.d.data / "missing" / "h.csv").string();
  auto bad = f.call("ExportHistoryCSV");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().reason, "open " + *f.shell.saveAnswer + ": no such file or directory");
}

TEST(ServiceFiles, SaveEvents) {
  Fixture f;
  f.app->startup(&f.shell);
  // The outer array is the argument list and the inner one is the single list argument.
  EXPECT_EQ(*f.call("SaveEvents", Json::array({Json::array({"a"})})), "");  // cancelled
  const std::string path = (f.d.data / "events.txt").string();
  // The old content is longer than the new, so an export that overwrote without truncating would
  // leave a tail. The temporary stream closes, and so flushes, at the end of this statement.
  std::ofstream(path) << "older and longer content";
  f.shell.saveAnswer = path;
  // The empty string in the middle must survive as a blank line, since each entry ends with its
  // own newline.
  ASSERT_EQ(*f.call("SaveEvents", Json::array({Json::array({"10:00 启动", "", "done"})})), path);
  EXPECT_EQ(readFile(path), "10:00 启动\n\ndone\n");
  const auto d = f.shell.Dialogs().back();
  EXPECT_EQ(d.title, "导出事件");
  EXPECT_EQ(d.defaultName, "velk-events.txt");
  ASSERT_EQ(d.filters.size(), 1u);
  EXPECT_EQ(d.filters[0].name, "文本 (*.txt)");
  EXPECT_EQ(d.filters[0].pattern, "*.txt");
  EXPECT_EQ(f.call("SaveEvents", Json::array({"a"})).error().kind, CallFailure::kBadArguments);
}

TEST(ServiceProbe, FirstIPv4OfTheAnswer) {
  // Declared before the fixture, so the server is still there while the app shuts down.
  test::HttpServer probe;
  probe.Handle("/ip", [](const test::HttpRequest&) {
    // The address is followed by a comma and a second address: the search must stop at the comma
    // and keep the first match.
    return test::HttpReply::Text(200, "your address: 203.0.113.9, via 10.0.0.1\n");
  });
  probe.Handle("/html", [](const test::HttpRequest&) {
    // The "1.2" in the page has too few parts for an IPv4 address. The reason reported is the
    // missing address and not the 502 status.
    return test::HttpReply::Text(502, "<html><body>Bad gateway v1.2</body></html>");
  });
  Fixture f;
  ASSERT_TRUE(f.call("SetProbe", Json::array({probe.URL("/ip")})));
  auto ip = f.call("ProbeTest");
  ASSERT_TRUE(ip) << failure(ip);
  EXPECT_EQ(*ip, "203.0.113.9");
  EXPECT_EQ(probe.Requests().back().Header("User-Agent"), "Mozilla/5.0");

  ASSERT_TRUE(f.call("SetProbe", Json::array({probe.URL("/html")})));
  auto none = f.call("ProbeTest");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().reason, "响应中没有 IP");

  // Nothing listens here: the transport error comes back as it is.
  ASSERT_TRUE(f.call("SetProbe", Json::array({"http://127.0.0.1:1/ip"})));
  auto down = f.call("ProbeTest");
  ASSERT_FALSE(down);
  // Matches a part of the text, leaving the rest of the transport's wording open.
  EXPECT_NE(down.error().reason.find("connection refused"), std::string::npos)
      << down.error().reason;
}

TEST(ServiceDriver, ReportsTheProbe) {
  Fixture f;
  auto r = f.call("DriverStatus");
  ASSERT_TRUE(r);
  // A missing driver is a normal state: the call succeeds and reports it in the record.
  EXPECT_EQ((*r)["present"], false);
  EXPECT_EQ((*r)["message"], "没有检测到可接入的内核驱动，进程识别使用系统连接表");
}

}  // namespace
}  // namespace velk::app
