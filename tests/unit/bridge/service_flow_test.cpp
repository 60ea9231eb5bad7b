// The service interface end to end: a real App behind the browser bridge, driven over loopback
// HTTP the way the page drives it, with real SOCKS5 lines, a local probe and a real client
// relayed through the proxy.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/methods.hpp"
#include "bridge/bridge.hpp"
#include "common/format.hpp"
#include "support/bridge_client.hpp"
#include "support/http_server.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "unit/app/app_support.hpp"

namespace velk::bridge {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string fetchThroughProxy(uint16_t proxyPort, const std::string& url) {
  const std::string cmd =
      "curl -s -m 10 -x http://127.0.0.1:" + std::to_string(proxyPort) + " '" + url + "'";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

/// The CSV the history export must produce for `history` (records as ConnHistory answers).
std::string expectedCSV(const Json& history) {
  auto cell = [](std::string v) {
    if (!v.empty() && (v[0] == '=' || v[0] == '+' || v[0] == '-' || v[0] == '@')) v = "'" + v;
    return v;
  };
  auto field = [](const std::string& v) {
    if (v.find_first_of(",\"\r\n") == std::string::npos && (v.empty() || v[0] != ' ')) return v;
    std::string q = "\"";
    for (char c : v) q += (c == '"') ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
  };
  std::string out = "\xEF\xBB\xBF";
  out += "时间,进程,PID,目标地址,线路,时长(ms),上行(字节),下行(字节),结果\n";
  for (const Json& r : history) {
    std::string when;
    const int64_t start = r.at("started_ms").get<int64_t>();
    if (start > 0) {
      const std::time_t t = static_cast<std::time_t>(start / 1000);
      std::tm tm{};
      ::localtime_r(&t, &tm);
      char b[32];
      std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
      when = b;
    }
    std::vector<std::string> row = {
        when,
        cell(r.at("process").get<std::string>()),
        cell(std::to_string(r.at("pid").get<int64_t>())),
        cell(r.at("dst").get<std::string>()),
        cell("#" + std::to_string(r.at("line_id").get<int64_t>())),
        cell(std::to_string(r.at("dur_ms").get<int64_t>())),
        cell(std::to_string(r.at("up").get<int64_t>())),
        cell(std::to_string(r.at("down").get<int64_t>())),
        r.at("ok").get<bool>() ? "成功" : "失败"};
    for (size_t i = 0; i < row.size(); ++i) out += (i ? "," : "") + field(row[i]);
    out += "\n";
  }
  return out;
}

struct EventLog {
  test::EventStream stream;
  std::vector<std::pair<std::string, Json>> seen;
  /// Reads events until one named `name` satisfying `pred` arrives; false when none came.
  template <class Pred>
  bool waitFor(std::string_view name, Pred pred, std::chrono::milliseconds wait = 30s) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      auto e = stream.Next(1s);
      if (!e) continue;
      Json data = ParseJSON(e->second).value_or(Json());
      seen.emplace_back(e->first, data);
      if (e->first == name && pred(data)) return true;
    }
    return false;
  }
  bool waitFor(std::string_view name) {
    return waitFor(name, [](const Json&) { return true; });
  }
};

TEST(ServiceOverBridge, ManagesLinesRulesLimitsAndAcceleration) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  test::MicrosocksPeer s1, s2;
  test::HttpServer probe;
  probe.Handle("/ip", [](const test::HttpRequest&) {
    return test::HttpReply::Text(200, "<html>you are 203.0.113.7</html>");
  });
  probe.Handle("/x", [](const test::HttpRequest&) { return test::HttpReply::Text(200, "relayed"); });
  const uint16_t proxyPort = test::FreePort();

  app::testing::AppDir dir;
  dir.writeConfig("{\"schema\": 6, \"listen\": \"127.0.0.1:" + std::to_string(proxyPort) +
                  "\", \"probe\": \"" + probe.URL("/ip") + "\"}");
  auto app = dir.make();
  BridgeOptions opt;
  opt.dataDir = dir.data;
  auto br = Bridge::Start(app::BuildMethodTable(*app), opt);
  ASSERT_TRUE(br) << br.error().Text();
  app->startup(br->get());
  app->domReady(br->get());
  app->waitBoot();

  const auto c = test::BridgeClient::FromTokenURL((*br)->TokenURL());
  ASSERT_FALSE(c.Token().empty());
  EventLog ev{c.Events(), {}};
  ASSERT_EQ(ev.stream.Status(), 200);

  auto call = [&](std::string_view m, Json args = Json::array()) {
    auto r = c.Call(m, args);
    EXPECT_EQ(r.status, 200) << m << ": " << r.body;
    return r.JSON();
  };

  // Window methods answer in the browser too.
  EXPECT_EQ(call("IsMaximised"), false);
  EXPECT_EQ(call("ShowWindow"), nullptr);
  EXPECT_EQ(call("OpenLogDir"), nullptr);
  EXPECT_TRUE(fs::is_directory(dir.data / "logs"));

  // Import: two working lines, a duplicate, a line that is not one.
  const std::string p1 = std::to_string(s1.Port()), p2 = std::to_string(s2.Port());
  EXPECT_EQ(call("AddLines", {"127.0.0.1:" + p1 + "\n127.0.0.1:" + p2 + "\n127.0.0.1:" + p1 +
                                  "\nthis is no line"}),
            Json::parse(R"({"added":2,"skipped":1,"bad":1})"));
  // Validation runs behind the import and tells the page when it is done.
  ASSERT_TRUE(ev.waitFor("lines:changed"));
  Json lines = call("Lines");
  ASSERT_EQ(lines.size(), 2u);
  for (const Json& l : lines) {
    EXPECT_TRUE(l["healthy"].get<bool>()) << l.dump();
    EXPECT_EQ(l["egress_ip"], "203.0.113.7");
    EXPECT_EQ(l["type"], "socks5");
  }

  // Other formats of the import: the comma form and the line file (a JSON list of specs).
  Json r = call("AddLines", {"127.0.0.1,9,u,p\n"});
  EXPECT_EQ(r["added"], 1) << r.dump();
  r = call("AddLines", {R"([{"type":"1","ip":"127.0.0.1","port":"8","label":"web"}])"});
  EXPECT_EQ(r["added"], 1) << r.dump();
  lines = call("Lines");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2]["account"], "u");
  EXPECT_EQ(lines[3]["type"], "http");
  EXPECT_EQ(lines[3]["label"], "web");

  // Per-line limits follow their lines when the pool renumbers.
  call("SetLineRate", {3, 100});
  call("SetLineRate", {4, 300});
  call("DeleteLine", {3});
  EXPECT_EQ(call("RateLimits"), Json::parse(R"({"global":0,"proc":{},"line":{"3":300}})"));
  call("DeleteLine", {3});
  call("SetRateLimit", {0});

  // Order and the default line.
  lines = call("ReorderLines", {Json::array({2, 1})});
  EXPECT_EQ(lines[0]["addr"], "127.0.0.1:" + p2);
  lines = call("MoveLine", {2, -1});
  EXPECT_EQ(lines[0]["addr"], "127.0.0.1:" + p1);
  lines = call("SetDefaultLine", {2});
  EXPECT_TRUE(lines[1]["default"].get<bool>());
  EXPECT_EQ(call("LineSummary"), "#2 127.0.0.1:" + p2);
  // A label-only edit keeps the line's state.
  Json spec = {{"type", "0"}, {"ip", "127.0.0.1"}, {"port", p2}, {"label", "second"}};
  lines = call("UpdateLine", {2, spec});
  EXPECT_EQ(lines[1]["label"], "second");
  EXPECT_TRUE(lines[1]["healthy"].get<bool>());
  EXPECT_EQ(call("ExportLines", {Json::array(), "text"}),
            "0,127.0.0.1:" + p1 + ",,\n0,127.0.0.1:" + p2 + ",,#second\n");

  // Rules, listed in name order.
  call("SetRule", {"zz.exe", "block"});
  call("SetRule", {" Curl ", "2"});
  EXPECT_EQ(call("Rules"),
            Json::parse(R"([{"process":"curl","target":"2"},{"process":"zz.exe","target":"block"}])"));
  const auto refused = c.Call("SetRule", {"", "direct"});
  EXPECT_EQ(refused.status, 422) << refused.body;

  // Acceleration: start, relay a real request, watch the status events, export the history.
  Json st = call("StartEngine");
  EXPECT_TRUE(st["running"].get<bool>()) << st.dump();
  EXPECT_EQ(st["listen"], "127.0.0.1:" + std::to_string(proxyPort));
  ASSERT_TRUE(ev.waitFor("status", [](const Json& s) { return s["running"].get<bool>(); }));
  ASSERT_EQ(fetchThroughProxy(proxyPort, probe.URL("/x")), "relayed");
  Json hist;
  for (int i = 0; i < 500; ++i) {
    hist = call("ConnHistory");
    if (hist.is_array() && !hist.empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(hist.size(), 1u) << hist.dump();
  EXPECT_EQ(hist[0]["line_id"], 2) << hist.dump();  // curl's rule
  const Json path = call("ExportHistoryCSV");
  ASSERT_TRUE(path.is_string()) << path.dump();
  const auto file = c.Request("GET", "/api/download/" + fs::path(path.get<std::string>()).filename().string());
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, expectedCSV(hist));
  EXPECT_FALSE(fs::exists(path.get<std::string>()));  // handed over, then removed

  // Validation on demand, and the portable configuration out through a download and back in
  // through an upload.
  lines = call("ValidateAll");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0]["healthy"].get<bool>()) << lines.dump();
  const Json cfgPath = call("ExportConfig");
  ASSERT_TRUE(cfgPath.is_string()) << cfgPath.dump();
  const auto cfg = c.Request(
      "GET", "/api/download/" + fs::path(cfgPath.get<std::string>()).filename().string());
  ASSERT_EQ(cfg.status, 200);
  const Json portable = cfg.JSON();
  ASSERT_EQ(portable["lines"].size(), 2u) << cfg.body;
  EXPECT_EQ(portable["default_line"], 2);
  call("DeleteLine", {1});
  ASSERT_EQ(c.Upload("/api/upload", "velk-config.json", cfg.body).status, 200);
  EXPECT_FALSE(call("ImportConfig", {false}).get<std::string>().empty());
  lines = call("Lines");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["label"], "second");
  EXPECT_TRUE(lines[1]["default"].get<bool>());
  // No upload waiting: the open dialog counts as cancelled.
  EXPECT_EQ(call("ImportConfig", {true}), "");

  st = call("StopEngine");
  EXPECT_FALSE(st["running"].get<bool>());
  ASSERT_TRUE(ev.waitFor("status", [](const Json& s) { return !s["running"].get<bool>(); }));

  // Every change above was saved: a fresh App on the same folder sees it.
  app->shutdown();
  (*br)->Stop();
  auto again = dir.make();
  again->loadConfig();
  EXPECT_EQ(again->Engine().GetPool().Size(), 2u);
  EXPECT_EQ(again->ConfigSnapshot().Rules.at("curl"), "2");
}

}  // namespace
}  // namespace velk::bridge
