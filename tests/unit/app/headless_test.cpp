#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/applog.hpp"
#include "app/headless.hpp"
#include "engine/manager.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"

namespace velk::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(AppLog, LineFormatAndRotation) {
  test::TempDir dir;
  appendAppLog(dir.Path(), "engine", "  two\r\nlines  ");
  std::string text = readFile(fs::path(dir.Path()) / "logs" / "app.log");
  // "YYYY-MM-DD hh:mm:ss [engine] two  lines\n"
  ASSERT_EQ(text.size(), 19 + std::string(" [engine] two  lines\n").size());
  EXPECT_EQ(text.substr(19), " [engine] two  lines\n");
  EXPECT_EQ(text[4], '-');
  EXPECT_EQ(text[13], ':');

  const fs::path log = fs::path(dir.Path()) / "logs" / "app.log";
  std::ofstream(log, std::ios::binary) << std::string(kLogRotateBytes + 1, 'x');
  std::ofstream(fs::path(dir.Path()) / "logs" / "app.log.1") << "older";
  appendAppLog(dir.Path(), "info", "fresh");
  EXPECT_EQ(fs::file_size(fs::path(dir.Path()) / "logs" / "app.log.1"), kLogRotateBytes + 1);
  EXPECT_NE(readFile(log).find("[info] fresh"), std::string::npos);
  EXPECT_LT(fs::file_size(log), 100u);
}

TEST(AppLog, SinkWritesInOrderOffTheCallersThread) {
  test::TempDir dir;
  {
    AppLogSink sink(dir.Path());
    for (int i = 0; i < 100; ++i) sink.Write("engine", "line " + std::to_string(i));
    sink.Flush();
  }
  std::string text = readFile(fs::path(dir.Path()) / "logs" / "app.log");
  EXPECT_NE(text.find("[engine] line 0\n"), std::string::npos);
  EXPECT_LT(text.find("line 0\n"), text.find("line 99\n"));
}

TEST(Headless, AppliesEngineSettingsFromConfig) {
  test::TempDir dir;
  dir.Write("config.json", R"({
    "Listen": "127.0.0.1:01090", "lines": ["{\"ip\":\"1.2.3.4\",\"port\":\"1080\"}", "5.6.7.8:80"],
    "rules": {"Curl": "direct", "x": "block"}, "default_line": 2, "concurrent": true,
    "rate_global": 5, "rate_proc": {"a": 7}, "rate_line": {"2": 9}, "auto_start": true})");
  engine::Manager m("", "", false);
  EXPECT_TRUE(applyConfigFile(m, fs::path(dir.Path()) / "config.json"));
  EXPECT_EQ(m.Listen(), "127.0.0.1:1090");
  EXPECT_EQ(m.GetPool().Size(), 2u);
  EXPECT_EQ(m.GetPool().Default(), 2);
  EXPECT_TRUE(m.Concurrent());
  EXPECT_EQ(m.Rules().Match("curl").action, engine::Action::kDirect);
  EXPECT_EQ(m.GetStats().Limiter.KBps("a", 2), 7);
  EXPECT_EQ(m.GetStats().Limiter.KBps("b", 2), 9);
  EXPECT_EQ(m.GetStats().Limiter.KBps("b", 1), 5);
  engine::Manager none("", "", false);
  EXPECT_FALSE(applyConfigFile(none, fs::path(dir.Path()) / "missing.json"));
}

// The built program: start it on a data folder, relay a request, stop it with SIGTERM.
TEST(Headless, ProgramRelaysAndStopsOnSignal) {
  test::TempDir dir;
  test::HttpServer origin;
  origin.Handle("/x", [](const test::HttpRequest&) { return test::HttpReply::Text(200, "ok"); });
  const uint16_t port = test::FreePort();
  dir.Write("config.json", "{\"listen\": \"127.0.0.1:" + std::to_string(port) +
                               "\", \"rules\": {\"curl\": \"direct\"}}");
  ::setenv("VELK_DATA_DIR", dir.Path().c_str(), 1);
  auto prog = test::Subprocess::Start({VELK_BINARY}, dir.File("stderr.txt"));
  ::unsetenv("VELK_DATA_DIR");
  ASSERT_TRUE(test::WaitForPort(port)) << readFile(dir.File("stderr.txt"));
  std::string cmd = "curl -s -m 5 -x http://127.0.0.1:" + std::to_string(port) + " '" +
                    origin.URL("/x") + "'";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  char buf[64] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  EXPECT_EQ(std::string(buf, n), "ok");

  ::kill(prog.Pid(), SIGTERM);
  for (int i = 0; i < 300 && prog.Running(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(prog.Running());
  std::string log = readFile(fs::path(dir.Path()) / "logs" / "app.log");
  EXPECT_NE(log.find("[info] acceleration started on 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[info] acceleration stopped"), std::string::npos) << log;
}

}  // namespace
}  // namespace velk::app
