// Line management as the front end drives it: imports and the background validation queue against a
// real SOCKS5 line and a local probe, keep-fastest's switching rule, edits, exports, the portable
// configuration file and dropped files.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/methods.hpp"
#include "app_support.hpp"
#include "common/format.hpp"
#include "support/eventually.hpp"
#include "support/http_server.hpp"
#include "support/peers.hpp"

namespace velk::app {
namespace {

using namespace std::chrono_literals;
using testing::AppDir;
using testing::readFile;
namespace fs = std::filesystem;

using test::eventually;


/// An App on a fresh data folder whose saves go to disk, with a shell attached.
struct LinesApp {
  AppDir dir;
  testing::RecordingShell shell;
  // Declared after dir and shell, so it is destroyed before them. The app holds a pointer to the
  // shell from startup on, and shell must not go first.
  std::unique_ptr<App> app = dir.make();
  LinesApp() {
    app->loadConfig();
    app->startup(&shell);
  }
  // A test may already have called shutdown itself, so a second call has to be harmless.
  ~LinesApp() { app->shutdown(); }
  engine::Pool& pool() { return app->Engine().GetPool(); }
  /// Adds lines without queueing them for validation.
  void seed(std::string_view text) { ASSERT_TRUE(app->Engine().AddLineText(text)); }
};

std::string configOf(const LinesApp& a) { return a.dir.config(); }

// ----- listing and the default line --------------------------------------------------------------

TEST(Lines, ViewKeysInOrderAndSummary) {
  LinesApp a;
  EXPECT_EQ(a.app->LineSummary(), "无线路");
  a.seed("2!,[2001:db8::1]:443,u,p#HK 01\n1.2.3.4:1080");
  const Json lines = a.app->Lines();
  ASSERT_EQ(lines.size(), 2u);
  std::vector<std::string> keys;
  for (auto it = lines[0].begin(); it != lines[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id",       "addr",     "type",     "healthy", "state",
                      "expired",  "egress_ip", "default", "label",   "ip",
                      "port",     "account",  "password", "end_time", "latency",
                      "history",  "cooldown", "fails",    "last_err", "err_ago",
                      "insecure", "pin",      "country"}));
  EXPECT_EQ(lines[0]["addr"], "[2001:db8::1]:443");
  EXPECT_EQ(lines[0]["type"], "https");
  EXPECT_EQ(lines[0]["insecure"], true);
  EXPECT_EQ(lines[0]["label"], "HK 01");
  EXPECT_EQ(a.app->LineSummary(), "自动 · 2 条");
  a.app->SetDefaultLine(2);
  EXPECT_EQ(a.app->LineSummary(), "#2 1.2.3.4:1080");
  EXPECT_EQ(a.app->Lines()[1]["default"], true);
  EXPECT_NE(configOf(a).find("\"default_line\": 2"), std::string::npos);
  a.app->SetDefaultLine(7);  // stored as given, but names no line
  EXPECT_EQ(a.app->LineSummary(), "自动 · 2 条");
}

TEST(Lines, CycleDefaultWrapsAndAnnounces) {
  LinesApp a;
  // With an empty pool the call returns the summary text and announces nothing.
  EXPECT_EQ(a.app->CycleDefaultLine(), "无线路");
  EXPECT_TRUE(a.shell.Events("lines:changed").empty());
  a.seed("1.1.1.1:1\n2.2.2.2:2\n3.3.3.3:3");
  EXPECT_EQ(a.app->CycleDefaultLine(), "#1 1.1.1.1:1");  // no default: the first
  EXPECT_EQ(a.app->CycleDefaultLine(), "#2 2.2.2.2:2");
  a.app->SetDefaultLine(3);
  EXPECT_EQ(a.app->CycleDefaultLine(),
            "#1 1.1.1.1:1");  // after the last comes the first
  a.app->SetDefaultLine(9);
  EXPECT_EQ(a.app->CycleDefaultLine(), "#1 1.1.1.1:1");  // not found: the first
  // One event for each of the four cycles that had lines to choose from. The SetDefaultLine calls
  // in between and the cycle on the empty pool add none.
  EXPECT_EQ(a.shell.Events("lines:changed").size(), 4u);
  EXPECT_NE(configOf(a).find("\"default_line\": 1"), std::string::npos);
}

TEST(Lines, MoveReorderDeleteAndUseFastest) {
  LinesApp a;
  a.seed("1.1.1.1:1\n2.2.2.2:2\n3.3.3.3:3");
  a.app->SetDefaultLine(1);
  Json l = a.app->MoveLine(1, +1);
  EXPECT_EQ(l[1]["ip"], "1.1.1.1");
  EXPECT_EQ(a.pool().Default(), 2);  // the default follows its line
  l = a.app->ReorderLines({3, 2, 1});
  EXPECT_EQ(l[0]["ip"], "3.3.3.3");
  EXPECT_EQ(l[1]["ip"], "1.1.1.1");
  // Id 1 appears twice and id 3 is missing, so the list is not a full reordering. Accepting it
  // would lose a line.
  EXPECT_EQ(a.app->ReorderLines({1, 1, 2})[0]["ip"],
            "3.3.3.3");  // refused, unchanged

  // Fastest: healthy, usable, latency above 0; the earlier wins a tie.
  auto lines = a.pool().List();
  lines[0]->SetLatency(50);
  lines[1]->SetLatency(30);
  lines[2]->SetLatency(30);
  lines[1]->Healthy.store(false);
  a.app->UseFastest();
  EXPECT_EQ(a.pool().Default(), 3);
  lines[1]->Healthy.store(true);
  a.app->UseFastest();
  EXPECT_EQ(a.pool().Default(), 2);

  // This removes the default line itself. The default falls back to 0, meaning none, instead of
  // passing to the line that moves up into position 2.
  a.app->DeleteLine(2);
  EXPECT_EQ(a.pool().Size(), 2u);
  EXPECT_EQ(a.pool().Default(), 0);
  EXPECT_EQ(configOf(a).find("1.1.1.1"), std::string::npos);
}

// ----- keep fastest ------------------------------------------------------------------------------

TEST(KeepFastest, SwitchesOnlyForAClearGain) {
  struct Case {
    const char* name;
    int64_t current;  // -1: the default failed the probe
    int64_t best;
    bool switches;
  };
  // A switch needs both a gap above 80 ms and a clear ratio. 170 against 100 has the ratio (1.7)
  // but a gap of only 70. 290 against 200 has the gap (90) but a ratio of 1.45. 240 against 160
  // sits exactly on both limits, 80 ms and 1.5 times, and stays. 300 against 100 passes both.
  const Case cases[] = {
      {"50 ms slower", 200, 150, false},
      {"70 ms slower", 170, 100, false},
      {"more than 80 ms but not 1.5 times", 290, 200, false},
      {"exactly 1.5 times and 80 ms more", 240, 160, false},
      {"both", 300, 100, true},
      {"default failed", -1, 400, true},
  };
  LinesApp a;
  a.seed("1.1.1.1:1\n2.2.2.2:2\n3.3.3.3:3");
  // Port 0 lets the system pick a free one. The engine has to run, because keepFastest does
  // nothing while it is stopped, as the next test shows.
  ASSERT_TRUE(a.app->Engine().SetListen("127.0.0.1:0"));
  ASSERT_TRUE(a.app->Engine().Start());
  a.app->SetAutoFastest(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a.app->SetDefaultLine(1);
    const auto lines = a.pool().List();
    a.app->setLatencyProbe([&] {
      App::LatencyMap m{{lines[1], c.best}, {lines[2], c.best + 500}};
      if (c.current >= 0) m[lines[0]] = c.current;
      return m;
    });
    // The shell keeps the events of earlier cases, so only the growth counts.
    const size_t before = a.shell.Events("auto:fastest").size();
    a.app->keepFastest();
    EXPECT_EQ(a.pool().Default(), c.switches ? 2 : 1);
    const auto ev = a.shell.Events("auto:fastest");
    ASSERT_EQ(ev.size(), before + (c.switches ? 1 : 0));
    if (c.switches) {
      // "from" carries the old latency, or 0 when the default gave none: the last case expects
      // latency 400 and from 0.
      EXPECT_EQ(ev.back().dump(), Sprintf(R"({"line":2,"latency":%d,"from":%d})", c.best,
                                          c.current < 0 ? 0 : c.current));
    }
  }
}

TEST(KeepFastest, StaysQuietWhenOffStoppedOrWithoutADefault) {
  LinesApp a;
  a.seed("1.1.1.1:1\n2.2.2.2:2");
  const auto lines = a.pool().List();
  // Counting the probes shows more than an unchanged default: each call below must return before
  // anything is measured.
  std::atomic<int> probes{0};
  a.app->setLatencyProbe([&] {
    ++probes;
    return App::LatencyMap{{lines[1], 10}};
  });
  a.app->SetDefaultLine(1);
  a.app->SetAutoFastest(true);
  a.app->keepFastest();  // engine not running
  ASSERT_TRUE(a.app->Engine().SetListen("127.0.0.1:0"));
  ASSERT_TRUE(a.app->Engine().Start());
  a.app->SetAutoFastest(false);
  a.app->keepFastest();
  a.app->SetAutoFastest(true);
  a.app->SetDefaultLine(0);
  a.app->keepFastest();
  a.app->SetDefaultLine(5);
  a.app->keepFastest();
  EXPECT_EQ(probes.load(), 0);
  EXPECT_EQ(a.pool().Default(), 5);
  EXPECT_TRUE(a.shell.Events("auto:fastest").empty());
}

// ----- import and the validation queue -----------------------------------------------------------

TEST(AddLines, FourMiBIsTheLimit) {
  LinesApp a;
  // A probe address on this machine keeps the background validation off the network.
  ASSERT_TRUE(a.app->Engine().SetProbe("http://127.0.0.1:1/ip"));
  const std::string line = "127.0.0.1:1\n#";
  // Fills the text to exactly 4 MiB, 4194304 bytes. The padding sits behind "#", so it is a
  // comment and the import counts one line added and none bad.
  std::string text = line + std::string(4 * 1024 * 1024 - line.size(), 'x');
  auto r = a.app->AddLines(text);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ToJSON().dump(), R"({"added":1,"skipped":0,"bad":0})");
  // One byte more is refused. The size in the message is rounded up, which is why 4 MiB plus one
  // byte reads as 5 MB.
  text += "x";
  r = a.app->AddLines(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "内容太大（5 MB），一次最多导入 4 MB 的线路文本");

  // Counts and errors come from the engine's import; a failed one changes nothing.
  r = a.app->AddLines("127.0.0.1:1\nnot a line\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ToJSON().dump(), R"({"added":0,"skipped":1,"bad":1})");
  // Text without one usable line is an error, whereas the mixed text above succeeded and only
  // counted its bad line. The pool still holds the single line from the first import.
  r = a.app->AddLines("garbage");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "没有解析到有效线路");
  EXPECT_EQ(a.pool().Size(), 1u);
}

TEST(AddLines, QuickImportsShareOneDrain) {
  test::MicrosocksPeer socks;
  test::HttpServer probe;
  std::atomic<int> asked{0};
  probe.Handle("/ip", [&](const test::HttpRequest&) {
    ++asked;
    auto r = test::HttpReply::Text(200, "203.0.113.7");
    r.delay = 300ms;  // the second import arrives while the first line is validated
    return r;
  });
  // Declared after the peer and the probe server, so the app shuts down while both are still there
  // for a validation in progress.
  LinesApp a;
  ASSERT_TRUE(a.app->Engine().SetProbe(probe.URL("/ip")));
  const std::string port = std::to_string(socks.Port());

  ASSERT_TRUE(a.app->AddLines("127.0.0.1:" + port + ":a:pw"));
  EXPECT_TRUE(a.app->Validating());  // set before the import returns
  // The account is part of what makes a line distinct: "b" on the same address and port is new,
  // while the repeated "a" is skipped. That leaves two lines and, further down, two probe
  // requests.
  ASSERT_TRUE(a.app->AddLines("127.0.0.1:" + port + ":b:pw\n127.0.0.1:" + port + ":a:pw"));

  // validating stays set until both lines are done: one drain took both imports.
  const auto lines = a.pool().List();
  ASSERT_EQ(lines.size(), 2u);
  bool cleared = false;
  // The predicate also keeps a record: if validating is seen off while a line still lacks its
  // egress address, cleared stays true and the check after the wait fails.
  ASSERT_TRUE(eventually([&] {
    const bool done = !lines[0]->EgressIP().empty() && !lines[1]->EgressIP().empty();
    if (!done && !a.app->Validating()) cleared = true;
    return done;
  }));
  EXPECT_FALSE(cleared);
  // The flag goes off a little after the last line gets its result, so this is a second wait and
  // not a plain check.
  ASSERT_TRUE(eventually([&] { return !a.app->Validating(); }));
  EXPECT_EQ(asked.load(), 2);
  EXPECT_EQ(lines[1]->EgressIP(), "203.0.113.7");
  // One event per batch: two, or one when the second import was queued before the drain took
  // the first (a slow machine).
  const size_t batches = a.shell.Events("lines:changed").size();
  EXPECT_TRUE(batches == 1 || batches == 2) << batches;
}

TEST(AddLines, ShutdownEndsADrainWaitingOnItsProbe) {
  test::MicrosocksPeer socks;
  test::HttpServer probe;
  std::atomic<bool> asked{false};
  probe.Handle("/ip", [&](const test::HttpRequest&) {
    asked = true;
    test::HttpReply r;
    // The server takes the request and leaves it unanswered, so the drain stays blocked until
    // something cancels it.
    r.silent = true;
    return r;
  });
  LinesApp a;
  ASSERT_TRUE(a.app->Engine().SetProbe(probe.URL("/ip")));
  ASSERT_TRUE(a.app->AddLines("127.0.0.1:" + std::to_string(socks.Port())));
  // Waiting for the request itself (not only the connection) puts the cancellation in the
  // wait for the answer, past the line's handshake and its own deadline.
  ASSERT_TRUE(eventually([&] { return asked.load(); }));
  // Without cancelling the drain this would wait out the 20 s validation.
  a.app->shutdown();
  // The flag is already off when shutdown returns, so shutdown waits for the drain to finish and
  // does not merely ask it to stop.
  EXPECT_FALSE(a.app->Validating());
  // Cancelled, not timed out: the validation ended with the shutdown.
  EXPECT_NE(a.pool().Get(1)->LastError().text.find("canceled"), std::string::npos)
      << a.pool().Get(1)->LastError().text;
  // A later import is taken but nothing is started any more.
  ASSERT_TRUE(a.app->AddLines("127.0.0.1:2"));
  EXPECT_FALSE(a.app->Validating());
}

TEST(ImportSubscription, StoresTheURLOnlyAfterAFetch) {
  test::HttpServer sub;
  sub.Handle("/s", [](const test::HttpRequest&) {
    return test::HttpReply::Text(200, "127.0.0.1:1\n127.0.0.1:2");
  });
  LinesApp a;
  ASSERT_TRUE(a.app->Engine().SetProbe("http://127.0.0.1:1/ip"));
  // The failed fetch must leave the stored address empty, so that a mistyped one is not
  // remembered.
  auto r = a.app->ImportSubscription(sub.URL("/missing"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "订阅返回 HTTP 404");
  EXPECT_EQ(a.app->LastSubscription(), "");
  // Blanks around the address are trimmed before the fetch and the storing, while the query string
  // is kept as part of it.
  r = a.app->ImportSubscription("  " + sub.URL("/s?token=1") + " ");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->added, 2);
  EXPECT_EQ(a.app->LastSubscription(), sub.URL("/s?token=1"));
}

// ----- validation and benchmarks -----------------------------------------------------------------

TEST(Validate, ExplicitRunsDemoteAndKeepTheOutcome) {
  test::MicrosocksPeer socks;
  test::HttpServer probe;
  probe.Handle("/ip",
               [](const test::HttpRequest&) { return test::HttpReply::Text(200, "203.0.113.7"); });
  LinesApp a;
  ASSERT_TRUE(a.app->Engine().SetProbe(probe.URL("/ip")));
  a.seed("127.0.0.1:" + std::to_string(socks.Port()) + "\n127.0.0.1:1");
  EXPECT_EQ(a.app->LastValidation().dump(),
            R"({"ok":0,"failed":0,"demoted":0,"probe_suspect":false})");
  Json lines = a.app->ValidateAll();
  EXPECT_EQ(lines[0]["egress_ip"], "203.0.113.7");
  EXPECT_EQ(lines[1]["healthy"], false);
  EXPECT_EQ(a.app->LastValidation().dump(),
            R"({"ok":1,"failed":1,"demoted":1,"probe_suspect":false})");

  a.pool().List()[1]->Healthy.store(true);
  lines = a.app->ValidateOne(2);
  EXPECT_EQ(lines[1]["healthy"], false);
  EXPECT_NE(lines[1]["last_err"], "");
  EXPECT_EQ(a.app->LastValidation().dump(),
            R"({"ok":0,"failed":1,"demoted":1,"probe_suspect":false})");
  // An empty id list selects nothing here, though the call still returns the full view.
  // ExportLines reads an empty list the other way, as all lines.
  EXPECT_EQ(a.app->ValidateIDs({}).size(), 2u);  // nothing to do
  EXPECT_FALSE(a.app->Validating());

  const Json bench = a.app->BenchLines({1}, 2);
  ASSERT_EQ(bench.size(), 1u);
  EXPECT_EQ(bench[0]["id"], 1);
  // Two rounds were asked for and each must end as ok or fail. How they split is not fixed, only
  // their sum is.
  EXPECT_EQ(bench[0]["ok"].get<int>() + bench[0]["fail"].get<int>(), 2);
  EXPECT_FALSE(a.app->Benching());
}

// A refused, an unresolvable and a silent line next to a live one: however fast they failed,
// "切到最快线路" and keep-fastest pick the live line, and the view shows the dead ones without a
// latency, not healthy, and last when sorted by latency (0 = none).
TEST(UseFastest, SkipsLinesWhoseLastCheckFailed) {
  test::MicrosocksPeer socks;
  test::HttpServer probe;
  probe.Handle("/ip",
               [](const test::HttpRequest&) { return test::HttpReply::Text(200, "203.0.113.7"); });
  test::ScriptedPeer blackhole({test::ScriptedPeer::Hang()});
  LinesApp a;
  ASSERT_TRUE(a.app->Engine().SetProbe(probe.URL("/ip")));
  a.seed("127.0.0.1:1\nno-such-host.invalid:1080\n127.0.0.1:" + std::to_string(blackhole.Port()) +
         "\n127.0.0.1:" + std::to_string(socks.Port()));
  auto lines = a.pool().List();
  lines[0]->SetLatency(3);  // measured once, before it died

  // The silent line fails by the validator's own timeout: a connection never came up.
  Json view = a.app->ValidateAll();
  EXPECT_EQ(a.app->LastValidation().dump(),
            R"({"ok":1,"failed":3,"demoted":3,"probe_suspect":false})");
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(view[i]["latency"], 0);
    EXPECT_EQ(view[i]["healthy"], false);
    EXPECT_EQ(view[i]["state"], "failed");
    EXPECT_NE(view[i]["last_err"], "");
  }
  EXPECT_GE(view[3]["latency"].get<int64_t>(), 1);
  EXPECT_EQ(view[3]["state"], "ok");
  a.app->UseFastest();
  EXPECT_EQ(a.pool().Default(), 4);

  // The refused line's benchmark puts it into cooldown; once that ends the pool tries it again,
  // which is not the same as healthy.
  a.app->SetDefaultLine(0);
  (void)a.app->BenchLines({1}, 3);
  EXPECT_EQ(a.app->Lines()[0]["state"], "cooldown");
  lines[0]->downUntil.store(NowSteadyMs() - 1);
  EXPECT_EQ(a.pool().SweepCooldown(), 1);
  view = a.app->Lines();
  EXPECT_EQ(view[0]["state"], "retry");
  EXPECT_EQ(view[0]["healthy"], false);
  EXPECT_EQ(view[0]["latency"], 0);
  EXPECT_EQ(view[0]["fails"], 0);
  EXPECT_EQ(a.app->GetStatus().healthy, 1);
  a.app->UseFastest();
  EXPECT_EQ(a.pool().Default(), 4);

  // Keep-fastest with real probes: the dead default is replaced by the live line, never by a
  // line whose probe failed, however fast it failed.
  a.app->SetDefaultLine(1);
  a.app->SetAutoFastest(true);
  ASSERT_TRUE(a.app->Engine().Start());
  test::TcpEchoServer target;  // the probe's own target would be port 443 of the probe's host
  a.app->setLatencyProbe([&] {
    return a.app->Engine().ProbeLines(Context(), "127.0.0.1:" + std::to_string(target.Port()), 1s);
  });
  a.app->keepFastest();
  EXPECT_EQ(a.pool().Default(), 4);
  const auto ev = a.shell.Events("auto:fastest");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["line"], 4);
  EXPECT_GE(ev[0]["latency"].get<int64_t>(), 1);
  view = a.app->Lines();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(view[i]["latency"], 0) << i + 1;
  (void)a.app->Engine().Stop();
}

// ----- edit --------------------------------------------------------------------------------------

TEST(UpdateLine, ChecksInOrder) {
  LinesApp a;
  a.seed("1.1.1.1:1:u:p\n2.2.2.2:2:acc:pw");
  struct Case {
    const char* name;
    int64_t id;
    std::string spec;
    std::string want;
  };
  const Case cases[] = {
      {"no host", 1, R"({"ip":" ","port":"80","type":"0"})",
       "地址或端口不对：地址要有 IP 或域名，端口是 1–65535"},
      {"port 0", 1, R"({"ip":"1.1.1.1","port":"0","type":"0"})",
       "地址或端口不对：地址要有 IP 或域名，端口是 1–65535"},
      {"type 4", 1, R"({"ip":"1.1.1.1","port":"1","type":4})",
       "线路类型不对（0=SOCKS5 1=HTTP 2=HTTPS 3=VELK）"},
      {"type word", 1, R"({"ip":"1.1.1.1","port":"1","type":"http"})",
       "线路类型不对（0=SOCKS5 1=HTTP 2=HTTPS 3=VELK）"},
      {"country zz", 1, R"({"ip":"1.1.1.1","port":"1","type":0,"country":" zz "})", "地区代码不对"},
      {"country too long", 1, R"({"ip":"1.1.1.1","port":"1","type":0,"country":"HKG"})",
       "地区代码不对"},
      {"missing line", 9, R"({"ip":"9.9.9.9","port":"9","type":0})", "线路 #9 不存在"},
      {"same endpoint", 1, R"({"ip":" 2.2.2.2","port":"2 ","account":"acc","type":1})",
       "和线路 #2 是同一个地址、端口和账号"},
      {"tunnel without password", 1, R"({"ip":"1.1.1.1","port":"1","type":"3"})",
       "VELK 线路需要连接密码"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The specs are parsed from text, so they arrive in the same JSON form the page would send.
    auto r = a.app->UpdateLine(c.id, Json::parse(c.spec));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
  }
  EXPECT_EQ(a.pool().List()[0]->Address(), "1.1.1.1:1");
  EXPECT_TRUE(a.shell.Events("lines:changed").empty());
}

TEST(UpdateLine, LabelOnlyEditKeepsStateAndEndpointEditRevalidates) {
  LinesApp a;
  ASSERT_TRUE(a.app->Engine().SetProbe("http://127.0.0.1:1/ip"));
  ASSERT_TRUE(a.app->Engine().AddLineText(
      R"([{"ip":"127.0.0.1","port":"1","password":"pw","type":"3","pin":"abc","country":"HK"}])"));
  // Kept to compare identities later. The values set on it differ from those of a new line
  // (healthy, latency 0), so it shows whether the state was carried over.
  auto old = a.pool().Get(1);
  old->Healthy.store(false);
  old->SetLatency(123);

  // Address, port, password, type and pin match the stored line once trimmed, so only the label
  // changes.
  auto r = a.app->UpdateLine(
      1, Json::parse(
             R"({"ip":" 127.0.0.1 ","port":"1","password":"pw","type":3,"pin":"abc",
                         "label":" 香港 "})"));
  ASSERT_TRUE(r) << r.error().Text();
  const Json& v = (*r)[0];
  EXPECT_EQ(v["label"], "香港");
  EXPECT_EQ(v["healthy"], false);
  EXPECT_EQ(v["latency"], 123);
  EXPECT_EQ(v["history"], Json::array({123}));
  EXPECT_EQ(v["country"], "HK");  // the edit left it empty
  // Even a label edit puts a new object into the pool. Code that holds the old pointer keeps the
  // line as it was, and the state seen above had to be copied over.
  EXPECT_NE(a.pool().Get(1), old);
  EXPECT_EQ(a.shell.Events("lines:changed").size(), 1u);
  a.app->flushLog();
  // Only a changed endpoint is logged, so the log must not mention the label edit.
  EXPECT_EQ(a.dir.log().find("已修改"), std::string::npos);

  // A new endpoint: a fresh line, logged and validated again in the background.
  r = a.app->UpdateLine(1, Json::parse(R"({"ip":"127.0.0.1","port":"2","type":"0"})"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)[0]["healthy"], true);
  EXPECT_EQ((*r)[0]["latency"], 0);
  // The third event comes from the background validation. The first two were the label edit and
  // this endpoint edit.
  EXPECT_TRUE(eventually([&] { return a.shell.Events("lines:changed").size() == 3; }));
  EXPECT_EQ(a.pool().Get(1)->Healthy.load(), false);  // the explicit run demotes
  a.app->flushLog();
  EXPECT_NE(a.dir.log().find("[info] 线路 #1 已修改（端点变了，重新验证）"), std::string::npos);
}

// ----- export ------------------------------------------------------------------------------------

TEST(ExportLines, FormatsAndSkippedLines) {
  LinesApp a;
  a.seed(
      R"([{"ip":"1.2.3.4","port":"1080","account":"u","password":"p","type":"0"},
             {"ip":"h.example","port":"443","type":"2","insecure":true,"label":"a,b"},
             {"ip":"2001:db8::1","port":"8443","password":"pw","type":"3","insecure":true,
              "pin":"x","label":"东京"}])");
  struct Case {
    std::vector<int64_t> ids;
    std::string format;
    std::string want;
  };
  const std::string header =
      "# 线路 #2 的账号 / 密码 / "
      "名称里有逗号或井号，通用文本写不了，已跳过；要完整分享请用「VELK "
      "线路文件」格式\n";
  const Case cases[] = {
      {{2}, "text", header},
      {{}, "text", header + "0,1.2.3.4:1080,u,p\n3,[2001:db8::1]:8443,,pw#东京\n"},
      {{1},
       "velk",
       "[\n  {\n    \"ip\": \"1.2.3.4\",\n    \"port\": \"1080\",\n    "
       "\"account\": \"u\",\n"
       "    \"password\": \"p\",\n    \"type\": \"0\"\n  }\n]"},
      {{1, 1}, "", "*same as velk"},
      {{7}, "text", "!没有可导出的线路"},
      {{1}, "csv", "!不认识的导出格式"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format + " " + ::testing::PrintToString(c.ids));
    auto r = a.app->ExportLines(c.ids, c.format);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.want.substr(1));
    } else if (c.want.starts_with("*")) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *a.app->ExportLines({1}, "velk"));
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, c.want);
    }
  }
  // The text form reads back as the same lines.
  LinesApp b;
  ASSERT_TRUE(b.app->Engine().AddLineText(*a.app->ExportLines({1, 3}, "text")));
  ASSERT_EQ(b.pool().Size(), 2u);
  EXPECT_EQ(b.pool().Get(2)->IP, "2001:db8::1");
  EXPECT_EQ(b.pool().Get(2)->Password, "pw");
}

TEST(SaveLinesFile, WritesThroughTheDialogAndCleansUpAFailedRename) {
  LinesApp a;
  a.seed("1.2.3.4:1080");
  // The shell has no answer set yet, which acts as a cancelled dialog: success with an empty path,
  // so the page can tell it from an error.
  auto r = a.app->SaveLinesFile({}, "text");  // cancelled dialog
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
  const auto dlg = a.shell.Dialogs().at(0);
  EXPECT_EQ(dlg.title, "导出线路");
  std::string date = LocalDate();
  // The suggested name carries the date without its dashes.
  std::erase(date, '-');
  EXPECT_EQ(dlg.defaultName, "proxy-lines-" + date + ".txt");
  ASSERT_EQ(dlg.filters.size(), 2u);
  EXPECT_EQ(dlg.filters[1].name, "全部文件");

  test::TempDir out;
  a.shell.saveAnswer = out.File("lines.txt");
  r = a.app->SaveLinesFile({}, "velk");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, out.File("lines.txt"));
  // The file must hold exactly what ExportLines returns for the same ids and format, byte for
  // byte.
  EXPECT_EQ(readFile(*r), *a.app->ExportLines({}, "velk"));
  EXPECT_EQ(a.shell.Dialogs().back().defaultName, "velk-lines-" + date + ".txt");

  // A folder with content where the file should go: the rename fails.
  fs::create_directories(out.File("busy/inner"));
  a.shell.saveAnswer = out.File("busy");
  r = a.app->SaveLinesFile({}, "text");
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(out.File("busy.tmp")));
  EXPECT_TRUE(fs::is_directory(out.File("busy")));

  r = a.app->SaveLinesFile({5}, "text");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "没有可导出的线路");
}

TEST(Shell, MethodsNeedingItFailWithoutOne) {
  // Built by hand because LinesApp attaches a shell in its constructor.
  AppDir d;
  auto app = d.make();
  app->loadConfig();
  ASSERT_TRUE(app->Engine().AddLineText("1.2.3.4:1"));
  const std::string want = "界面还没准备好";
  EXPECT_EQ(app->CopyText("x").error().Text(), want);
  EXPECT_EQ(app->SaveLinesFile({}, "text").error().Text(), want);
  EXPECT_EQ(app->ExportConfig().error().Text(), want);
  EXPECT_EQ(app->ImportConfig(true).error().Text(), want);

  testing::RecordingShell shell;
  app->startup(&shell);
  ASSERT_TRUE(app->CopyText("1.2.3.4:1"));
  EXPECT_EQ(shell.clipboard, "1.2.3.4:1");
  // shell was declared after app and is destroyed first, so the app has to be shut down before the
  // scope ends.
  app->shutdown();
}

// ----- portable configuration --------------------------------------------------------------------

TEST(PortableConfig, ExportThenImportMergedOrReplacing) {
  test::TempDir files;
  const std::string path = files.File("velk-config.json");
  {
    // The source app is gone by the end of this block, so the imports below depend on the file
    // alone.
    LinesApp src;
    src.seed(R"([{"ip":"1.1.1.1","port":"1","password":"secret","type":"0"},
                 {"ip":"2.2.2.2","port":"2","type":"1","label":"b"}])");
    src.app->SetDefaultLine(2);
    ASSERT_TRUE(src.app->Engine().SetRule("game.exe", "2"));
    ASSERT_TRUE(src.app->Engine().SetRule("a.exe", "direct"));
    src.app->Engine().SetConcurrent(true);
    ASSERT_TRUE(src.app->Engine().SetProbe("http://probe.example/ip"));
    src.shell.saveAnswer = path;
    auto r = src.app->ExportConfig();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(src.shell.Dialogs().at(0).defaultName, "velk-config.json");
  }
  const std::string text = readFile(path);
  // The whole text is compared, which fixes the key order, the indent and the form of each value.
  // Fields without a value, such as the first line's account and label, are left out. The rules
  // come out sorted by name although game.exe was set first.
  EXPECT_EQ(text, R"({
  "listen": "127.0.0.1:1081",
  "probe": "http://probe.example/ip",
  "concurrent": true,
  "default_line": 2,
  "lines": [
    {
      "ip": "1.1.1.1",
      "port": "1",
      "password": "secret",
      "type": "0"
    },
    {
      "ip": "2.2.2.2",
      "port": "2",
      "type": "1",
      "label": "b"
    }
  ],
  "rules": {
    "a.exe": "direct",
    "game.exe": "2"
  }
})");

  struct Case {
    bool merge;
    std::vector<std::string> ips;
    int64_t defaultLine;
  };
  for (const Case& c :
       {Case{true, {"9.9.9.9", "1.1.1.1", "2.2.2.2"}, 2}, Case{false, {"1.1.1.1", "2.2.2.2"}, 2}}) {
    SCOPED_TRACE(c.merge);
    LinesApp dst;
    dst.seed("9.9.9.9:9\n1.1.1.1:1");  // 1.1.1.1:1 is already there when merging
    ASSERT_TRUE(dst.app->Engine().SetRule("old.exe", "block"));
    dst.shell.openPath = path;
    auto r = dst.app->ImportConfig(c.merge);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, path);
    std::vector<std::string> ips;
    for (const auto& l : dst.pool().List()) ips.push_back(l->IP);
    EXPECT_EQ(ips, c.ips);
    EXPECT_EQ(dst.pool().Default(), c.defaultLine);
    // old.exe exists only in the target, so its rule survives a merge and disappears on a
    // replacement.
    EXPECT_EQ(dst.app->Engine().Rules().Match("old.exe").action,
              c.merge ? engine::Action::kBlock : engine::Action::kNone);
    EXPECT_EQ(dst.app->Engine().Rules().Match("game.exe").lineID, 2);
    EXPECT_TRUE(dst.app->Engine().Concurrent());
    EXPECT_EQ(dst.app->Engine().Probe(), "http://probe.example/ip");
    EXPECT_NE(dst.dir.config().find("http://probe.example/ip"), std::string::npos);
    EXPECT_FALSE(dst.app->Validating());  // imported lines are not validated here
  }

  // A file that does not decode changes nothing; a cancelled dialog is no error.
  LinesApp dst;
  dst.seed("9.9.9.9:9");
  // The port is a number here where the format has a string. This one bad field rejects the whole
  // file, so even a replacing import must keep the old line.
  files.Write("bad.json", R"({"lines": [{"ip": "1.1.1.1", "port": 1}]})");
  dst.shell.openPath = files.File("bad.json");
  EXPECT_FALSE(dst.app->ImportConfig(false));
  EXPECT_EQ(dst.pool().Size(), 1u);
  dst.shell.openPath = "";
  auto r = dst.app->ImportConfig(false);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
  EXPECT_EQ(dst.pool().Size(), 1u);
}

// ----- dropped files -----------------------------------------------------------------------------

TEST(FileDrop, ProgramsTextsAndRefusals) {
  LinesApp a;
  test::TempDir in;
  const std::string utf16 = [] {
    // Each character is followed by a zero byte, which is UTF-16 in little-endian order without a
    // byte order mark. The reader has to recognise it from the content.
    std::string s;
    for (char c : std::string("1.2.3.4:1080\r\n")) s += {c, '\0'};
    return s;
  }();
  // The upper-case extension must be accepted like ".txt".
  in.Write("a.TXT", utf16);
  in.Write("gb.txt", "5.6.7.8:80#\xD6\xD0\xCE\xC4\n");  // label 中文 in GB18030
  in.Write("blank.txt", "  \n");
  in.Write("big.txt", std::string(5 * 1024 * 1024, 'a'));
  in.Write("notes.md", "1.1.1.1:1");
  // One drop mixes every outcome: a program, two readable texts, a blank one that adds nothing,
  // two that cannot be read and are logged, and two names that are neither programs nor texts and
  // are passed over.
  a.app->fileDrop({in.File("a.TXT"), "C:\\Games\\Game.EXE", in.File("gb.txt"), in.File("blank.txt"),
                   in.File("big.txt"), in.File("missing.txt"), in.File("notes.md"),
                   in.File("noext")});
  const auto procs = a.shell.Events("procs:dropped");
  ASSERT_EQ(procs.size(), 1u);
  // Only the file name is kept, in lower case. The path uses backslashes, so they have to count as
  // separators on this system too.
  EXPECT_EQ(procs[0], Json::array({"game.exe"}));
  const auto texts = a.shell.Events("lines:dropped");
  ASSERT_EQ(texts.size(), 1u);
  // Both texts arrive in one event, converted to UTF-8 and joined by a newline. The first keeps
  // its own CR LF, which makes an empty line in between, and the end of the joined text has no
  // newline.
  EXPECT_EQ(texts[0], "1.2.3.4:1080\r\n\n5.6.7.8:80#中文");

  a.app->flushLog();
  const std::string log = a.dir.log();
  // The log names the file without its folder and then gives the reason.
  EXPECT_NE(log.find("[info] 拖入的文件没有读取：big.txt：文件超过 4 MB"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[info] 拖入的文件没有读取：missing.txt：open "), std::string::npos) << log;

  // The dropped text imports as it is.
  auto r = a.app->AddLines(texts[0].get<std::string>());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->added, 2);
  EXPECT_EQ(a.pool().Get(2)->Label, "中文");
}

TEST(FileDrop, NothingWithoutAShell) {
  AppDir d;
  // startup is never called, so no shell is attached. The file is too large, which would normally
  // be logged, so the silent log shows that the drop is dismissed before it is handled.
  auto app = d.make();
  test::TempDir in;
  in.Write("big.txt", std::string(5 * 1024 * 1024, 'a'));
  app->fileDrop({in.File("big.txt")});
  app->flushLog();
  EXPECT_EQ(d.log().find("拖入"), std::string::npos);
}

// ----- method table ------------------------------------------------------------------------------

TEST(LineMethods, BoundWithTheirArguments) {
  LinesApp a;
  // The table is bound to this app, so it must not be used after the app is gone.
  const MethodTable t = BuildMethodTable(*a.app);
  for (const char* name : {"Lines",
                           "LineSummary",
                           "SetDefaultLine",
                           "CycleDefaultLine",
                           "MoveLine",
                           "ReorderLines",
                           "DeleteLine",
                           "UseFastest",
                           "AutoFastest",
                           "SetAutoFastest",
                           "AddLines",
                           "ImportSubscription",
                           "LastSubscription",
                           "ImportConfig",
                           "ExportConfig",
                           "ValidateAll",
                           "ValidateIDs",
                           "ValidateOne",
                           "LastValidation",
                           "BenchLines",
                           "UpdateLine",
                           "ExportLines",
                           "SaveLinesFile",
                           "CopyText"}) {
    EXPECT_TRUE(t.Has(name)) << name;
  }
  ASSERT_TRUE(a.app->Engine().SetProbe("http://127.0.0.1:1/ip"));
  // Arguments are passed by position in a JSON array, and the result comes back as the JSON form
  // of what the method returns.
  auto r = t.Call("AddLines", Json::array({"1.2.3.4:1\n5.6.7.8:2"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(), R"({"added":2,"skipped":0,"bad":0})");
  r = t.Call("AddLines", Json::array({"nothing"}));
  ASSERT_FALSE(r);
  // A method that ran and failed reports kFailed with its own message. An argument of the wrong
  // shape, like the string given to UpdateLine below, reports kBadArguments, so the caller can
  // tell the two apart.
  EXPECT_EQ(r.error().kind, CallFailure::kFailed);
  EXPECT_EQ(r.error().reason, "没有解析到有效线路");
  r = t.Call("SetAutoFastest", Json::array({true}));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, true);
  r = t.Call("UpdateLine", Json::array({1, "1.2.3.4:1"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CallFailure::kBadArguments);
  // null in place of the id list is read as an empty one, which exports all lines.
  r = t.Call("ExportLines", Json::array({nullptr, "text"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "0,1.2.3.4:1,,\n0,5.6.7.8:2,,\n");
  r = t.Call("MoveLine", Json::array({2, -1}));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0]["ip"], "5.6.7.8");
  // A method without a result answers with JSON null. Two lines minus this one leave the count of
  // 1 in the summary.
  EXPECT_EQ(t.Call("DeleteLine", Json::array({1}))->dump(), "null");
  EXPECT_EQ(*t.Call("LineSummary", Json::array()), "自动 · 1 条");
}

}  // namespace
}  // namespace velk::app
