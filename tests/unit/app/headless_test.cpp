#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/app.hpp"
#include "app/applog.hpp"
#include "app/config.hpp"
#include "app/protect.hpp"
#include "support/bridge_client.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"
#include "support/stalled_sink.hpp"

namespace velk::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that does not exist yet gives an empty string rather than an error, which lets the
// polling loops below read a log before the child has created it.
std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(AppLog, LineFormatAndRotation) {
  test::TempDir dir;
  // Blanks at both ends are trimmed, and the CR and the LF each become one space, hence the two
  // spaces between the words. One call therefore stays one line in the log.
  appendAppLog(dir.Path(), "engine", "  two\r\nlines  ");
  std::string text = readFile(fs::path(dir.Path()) / "logs" / "app.log");
  // "YYYY-MM-DD hh:mm:ss [engine] two  lines\n"
  ASSERT_EQ(text.size(), 19 + std::string(" [engine] two  lines\n").size());
  // The first 19 characters are the timestamp: 10 for the date, one space, 8 for the time. Its
  // digits change from run to run, so only two separators are checked, at index 4 and index 13.
  EXPECT_EQ(text.substr(19), " [engine] two  lines\n");
  EXPECT_EQ(text[4], '-');
  EXPECT_EQ(text[13], ':');

  const fs::path log = fs::path(dir.Path()) / "logs" / "app.log";
  // One byte over the limit makes the next append rotate. The temporary stream closes at the end
  // of the statement, so the full size is on disk before appendAppLog looks at it. The "older"
  // file shows that rotation replaces an existing app.log.1.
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
    // The file is read only after Flush has returned and the sink is gone, so the checks do not
    // race with the thread that writes.
    sink.Flush();
  }
  std::string text = readFile(fs::path(dir.Path()) / "logs" / "app.log");
  EXPECT_NE(text.find("[engine] line 0\n"), std::string::npos);
  EXPECT_LT(text.find("line 0\n"), text.find("line 99\n"));
}

TEST(AppLog, ProcessWideOutputIsEngineAndThePageDefaultsToInfo) {
  test::TempDir dir;
  auto sink = std::make_shared<AppLogSink>(dir.Path());
  // The writer tags its lines "engine" whatever level it is given: "info" goes in here and
  // "[engine]" is expected below.
  engineLogWriter(sink)->Write("info", "from a component");
  AppOptions o;
  o.dataDir = dir.Path();
  o.log = sink;
  o.secrets = platform::NewSecretProtector();  // never used: nothing is saved
  auto app = App::NewApp(o);
  app->LogLine("", "from the page");
  app->LogLine("warn", "page warning");
  sink->Flush();
  const std::string log = readFile(fs::path(dir.Path()) / "logs" / "app.log");
  EXPECT_NE(log.find("[engine] from a component\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[info] from the page\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[warn] page warning\n"), std::string::npos) << log;
}

/// The built program on its own data folder and key folder.
class Program {
 public:
  // Only a reference is kept, so the TempDir has to outlive this object.
  explicit Program(const test::TempDir& dir) : dir_(dir) {}

  test::Subprocess Start(std::vector<std::string> args = {}) const {
    // The child inherits the environment of this process, so the variables are set just before the
    // start and put back straight after it, and later code in the test sees the old values.
    setEnv();
    args.insert(args.begin(), VELK_BINARY);
    auto p = test::Subprocess::Start(args, dir_.File("stderr.txt"));
    restoreEnv();
    return p;
  }
  /// Runs the program to its end; its exit code. Its process id is written to "pid" first.
  int Run(const std::string& args = "") const {
    // $$ is the shell's process id, and exec replaces the shell without changing it, so "pid"
    // names the program itself. The arguments are left unquoted for the shell to split, while the
    // paths are quoted. Output is appended, so stderr.txt gathers all runs on one folder.
    const std::string cmd = "echo $$ >'" + dir_.File("pid") + "'; VELK_DATA_DIR='" +
                            dir_.Path() + "' XDG_DATA_HOME='" + xdg() + "' exec '" +
                            VELK_BINARY + "' " + args + " >>'" + dir_.File("stderr.txt") +
                            "' 2>&1";
    int st = std::system(cmd.c_str());
    // Death by a signal gives -1, which no exit code can equal because those run from 0 to 255.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  std::string xdg() const { return dir_.File("xdg"); }
  std::string Log() const { return readFile(fs::path(dir_.Path()) / "logs" / "app.log"); }
  bool WaitForLog(const std::string& text) const {
    // 300 tries 10 ms apart give the text about 3 seconds to appear.
    for (int i = 0; i < 300; ++i) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  void setEnv() const {
    ::setenv("VELK_DATA_DIR", dir_.Path().c_str(), 1);
    const char* old = std::getenv("XDG_DATA_HOME");
    hadXdg_ = old != nullptr;
    // Copied before the next setenv, which may invalidate the pointer getenv returned. hadXdg_
    // tells a variable that was unset from one that was set but empty.
    if (old) oldXdg_ = old;
    ::setenv("XDG_DATA_HOME", xdg().c_str(), 1);
  }
  void restoreEnv() const {
    ::unsetenv("VELK_DATA_DIR");
    if (hadXdg_) {
      ::setenv("XDG_DATA_HOME", oldXdg_.c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
  }

  const test::TempDir& dir_;
  mutable bool hadXdg_ = false;
  mutable std::string oldXdg_;
};

bool waitExit(test::Subprocess& p) {
  // Waits about 5 seconds at most. Running is asked once more after the loop, so an exit during
  // the last sleep still counts.
  for (int i = 0; i < 500 && p.Running(); ++i) std::this_thread::sleep_for(10ms);
  return !p.Running();
}

// Start on a data folder, relay a request, stop with SIGTERM: the configuration is saved in
// the current format with its password protected.
TEST(Headless, ProgramRelaysAndSavesOnSignal) {
  test::TempDir dir;
  test::HttpServer origin;
  origin.Handle("/x", [](const test::HttpRequest&) { return test::HttpReply::Text(200, "ok"); });
  const uint16_t port = test::FreePort();
  // An older schema with the password in plain text. The rule sends curl direct, so the request
  // does not depend on the line at port 9.
  dir.Write("config.json", "{\"schema\": 3, \"listen\": \"127.0.0.1:" + std::to_string(port) +
                               "\", \"probe\": \"" + origin.URL("/ip") +
                               "\", \"compat_api\": false, \"rules\": {\"curl\": \"direct\"}, "
                               "\"lines\": [\"127.0.0.1:9:user:sw0rdfish\"]}");
  Program velk(dir);
  auto prog = velk.Start({"--headless", "--resume-accel"});
  ASSERT_TRUE(test::WaitForPort(port)) << readFile(dir.File("stderr.txt"));
  std::string cmd = "curl -s -m 5 -x http://127.0.0.1:" + std::to_string(port) + " '" +
                    origin.URL("/x") + "'";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  char buf[64] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  EXPECT_EQ(std::string(buf, n), "ok");

  ::kill(prog.Pid(), SIGTERM);
  ASSERT_TRUE(waitExit(prog));
  const std::string log = velk.Log();
  EXPECT_NE(log.find("[info] acceleration started on 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[info] acceleration stopped"), std::string::npos) << log;

  // Read only after the process has ended, because the file is rewritten on the way out.
  const std::string saved = readFile(dir.File("config.json"));
  EXPECT_NE(saved.find("\"schema\": 6"), std::string::npos) << saved;
  EXPECT_NE(saved.find(kProtectedPrefix), std::string::npos) << saved;
  EXPECT_EQ(saved.find("sw0rdfish"), std::string::npos) << saved;
  // The quotes are matched with backslashes before them: the line is stored as JSON text inside a
  // JSON string. The account stays readable there and only the password is protected.
  EXPECT_NE(saved.find("\\\"account\\\":\\\"user\\\""), std::string::npos) << saved;
  struct stat st{};
  ASSERT_EQ(::stat((velk.xdg() + "/velk/secret.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Headless, SecondLaunchHandsOverAndAKilledInstanceDoesNotBlock) {
  test::TempDir dir;
  const uint16_t port = test::FreePort();
  dir.Write("config.json", "{\"schema\": 6, \"listen\": \"127.0.0.1:" + std::to_string(port) +
                               "\", \"probe\": \"http://127.0.0.1:1/\"}");
  Program velk(dir);
  auto first = velk.Start({"--resume-accel"});
  ASSERT_TRUE(test::WaitForPort(port)) << readFile(dir.File("stderr.txt"));

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(velk.Run("--hidden"), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  // The running instance writes this message, possibly after the second process has already
  // returned, so it is polled for.
  EXPECT_TRUE(velk.WaitForLog(std::string("[info] ") + std::string(kSecondLaunchMessage)))
      << velk.Log();
  EXPECT_TRUE(first.Running());

  ::kill(first.Pid(), SIGKILL);
  // SIGKILL leaves the first instance no chance to clean up, and the next start on the same folder
  // must still open the port.
  ASSERT_TRUE(waitExit(first));
  auto next = velk.Start({"--resume-accel"});
  EXPECT_TRUE(test::WaitForPort(port)) << readFile(dir.File("stderr.txt"));
  EXPECT_TRUE(next.Running());
}

TEST(Headless, ApplyUpdateFirstExitsWithCodeTwo) {
  test::TempDir dir;
  Program velk(dir);
  // Helper mode without its options: nothing starts; the reason is in the log.
  EXPECT_EQ(velk.Run("--apply-update --x"), 2);
  EXPECT_NE(readFile(dir.File("logs/app.log")).find("[update] 助手进程参数不全"), std::string::npos);
}

// Without --resume-accel nothing starts acceleration, yet the program keeps running with the
// front end served until the page says Quit; it then exits normally.
TEST(Headless, ServesTheFrontEndUntilQuit) {
  test::TempDir dir;
  const uint16_t port = test::FreePort();
  const uint16_t ui = test::FreePort();
  dir.Write("config.json", "{\"schema\": 6, \"listen\": \"127.0.0.1:" + std::to_string(port) +
                               "\", \"probe\": \"http://127.0.0.1:1/\"}");
  Program velk(dir);
  std::atomic<int> code{-1};
  // Run blocks until the program ends, so it gets its own thread and code stays -1 until then.
  // Each way out of the test must join the thread, since destroying a joinable std::thread ends
  // the process.
  std::thread run([&] { code = velk.Run("--headless --ui-listen 127.0.0.1:" + std::to_string(ui)); });
  const std::string prefix = "UI: http://127.0.0.1:" + std::to_string(ui) + "/?token=";
  std::string url;
  for (int i = 0; i < 500 && url.empty(); ++i) {
    const std::string out = readFile(dir.File("stderr.txt"));
    if (const size_t at = out.find(prefix); at != std::string::npos) {
      const size_t end = out.find('\n', at);
      // The address is taken only once its newline has arrived, otherwise the token could be cut
      // short. The 4 skips "UI: ".
      if (end != std::string::npos) url = out.substr(at + 4, end - at - 4);
    }
    if (url.empty()) std::this_thread::sleep_for(10ms);
  }
  const auto stop = [&] {
    // A missing or empty pid file reads as 0, and kill with 0 would signal the whole process group
    // of the test, so only positive ids are used.
    if (const int pid = std::atoi(readFile(dir.File("pid")).c_str()); pid > 0) ::kill(pid, SIGKILL);
    run.join();
  };
  if (url.empty()) {
    stop();
    FAIL() << readFile(dir.File("stderr.txt"));
  }
  // prefix still counts the 4 characters of "UI: " that url no longer has.
  const std::string token = url.substr(prefix.size() - 4);
  EXPECT_EQ(token.size(), 32u);

  const test::BridgeClient page = test::BridgeClient::FromTokenURL(url);
  EXPECT_EQ(page.Call("Version").JSON(), Json(std::string(kVersion)));
  // The newline right after the slash shows that the log gives the address without the token.
  EXPECT_TRUE(velk.WaitForLog("[info] UI: http://127.0.0.1:" + std::to_string(ui) + "/\n"));
  EXPECT_EQ(velk.Log().find(token), std::string::npos);
  EXPECT_EQ(velk.Log().find("acceleration started"), std::string::npos);

  EXPECT_EQ(page.Call("Quit").status, 200);
  for (int i = 0; i < 500 && code == -1; ++i) std::this_thread::sleep_for(10ms);
  if (code == -1) {
    stop();
    FAIL() << "still running after Quit";
  }
  run.join();
  EXPECT_EQ(code.load(), 0) << readFile(dir.File("stderr.txt"));
  EXPECT_TRUE(velk.WaitForLog("[info] acceleration stopped"));
}

// The page's first calls arrive while boot is still loading a big config.json: they wait for
// it, so the updater starts with the stored settings and the rule's save keeps every line.
TEST(Headless, CallsRightAtStartWaitForTheConfiguration) {
  test::TempDir dir;
  const uint16_t port = test::FreePort();
  const uint16_t ui = test::FreePort();
  std::string lines;
  for (int i = 0; i < 2000; ++i) {
    lines += std::string(i ? "," : "") + "\"10." + std::to_string(i / 250) + "." +
             std::to_string(i % 250) + ".1:1080\"";
  }
  dir.Write("config.json", "{\"schema\": 6, \"listen\": \"127.0.0.1:" + std::to_string(port) +
                               "\", \"probe\": \"http://127.0.0.1:1/\", \"auto_update\": false, "
                               "\"rules\": {\"game.exe\": \"7\"}, \"lines\": [" +
                               lines + "]}");
  Program velk(dir);
  std::atomic<int> code{-1};
  std::thread run([&] { code = velk.Run("--headless --ui-listen 127.0.0.1:" + std::to_string(ui)); });
  const std::string prefix = "UI: http://127.0.0.1:" + std::to_string(ui) + "/?token=";
  std::string url;
  for (int i = 0; i < 1000 && url.empty(); ++i) {
    const std::string out = readFile(dir.File("stderr.txt"));
    if (const size_t at = out.find(prefix); at != std::string::npos) {
      const size_t end = out.find('\n', at);
      if (end != std::string::npos) url = out.substr(at + 4, end - at - 4);
    }
    if (url.empty()) std::this_thread::sleep_for(1ms);
  }
  const auto kill = [&] {
    if (const int pid = std::atoi(readFile(dir.File("pid")).c_str()); pid > 0) ::kill(pid, SIGKILL);
    run.join();
  };
  if (url.empty()) {
    kill();
    FAIL() << readFile(dir.File("stderr.txt"));
  }
  const test::BridgeClient page = test::BridgeClient::FromTokenURL(url);
  const test::BridgeReply update = page.Call("GetUpdateState");
  const test::BridgeReply rule = page.Call("SetRule", Json::parse(R"(["curl.exe", "direct"])"));
  EXPECT_EQ(page.Call("Quit").status, 200);
  for (int i = 0; i < 1000 && code == -1; ++i) std::this_thread::sleep_for(10ms);
  if (code == -1) {
    kill();
    FAIL() << "still running after Quit";
  }
  run.join();
  EXPECT_EQ(update.status, 200) << update.body;
  EXPECT_EQ(update.JSON()["enabled"], Json(false)) << update.body;
  EXPECT_EQ(rule.status, 200) << rule.body;
  auto saved = ParseJSON(readFile(dir.File("config.json")));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["lines"].size(), 2000u);
  EXPECT_EQ((*saved)["rules"]["game.exe"], "7");
  EXPECT_EQ((*saved)["rules"]["curl.exe"], "direct");
  EXPECT_EQ((*saved)["auto_update"], Json(false));
}

TEST(Headless, UiListenOnlyOnLoopback) {
  test::TempDir dir;
  Program velk(dir);
  // A wildcard address, an address outside loopback, a host name, and a loopback address without a
  // port. Each is refused with exit code 2.
  for (const char* bad : {"0.0.0.0:0", "192.0.2.1:8080", "example.com:80", "127.0.0.1"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(velk.Run(std::string("--headless --ui-listen ") + bad), 2);
  }
  EXPECT_NE(readFile(dir.File("stderr.txt")).find("--ui-listen: 0.0.0.0:0 is not a loopback"),
            std::string::npos)
      << readFile(dir.File("stderr.txt"));
}

}  // namespace
}  // namespace velk::app

namespace velk::app {
namespace {

// "--help" and "--version" answer and exit at once: no data folder is created or rewritten,
// neither the one named by VELK_DATA_DIR nor the default one under the home folder.
TEST(Headless, HelpAndVersionPrintAndTouchNothing) {
  test::TempDir dir;
  const std::string data = dir.File("data");
  fs::create_directories(data);
  const std::string config = "{\"schema\": 3, \"listen\": \"127.0.0.1:1\"}";
  dir.Write("data/config.json", config);
  fs::create_directories(dir.File("home"));
  const std::string env = "env -u XDG_CONFIG_HOME -u XDG_DATA_HOME HOME='" + dir.File("home") + "' ";
  const std::string exe = std::string("'") + VELK_BINARY + "'";
  struct Case {
    std::string args;
    std::string want;  // the start of standard output
  } cases[] = {
      {"--help", "Usage: velk"},
      {"--hidden --help --no-such-option", "Usage: velk"},
      {"--version", "velk " + RunningVersion() + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    for (const std::string& folder : {"VELK_DATA_DIR='" + data + "' ", std::string()}) {
      const test::CommandResult r =
          test::RunCommand(env + folder + "timeout 10 " + exe + " " + c.args + " 2>&1");
      EXPECT_EQ(r.exit, 0) << r.out;
      EXPECT_TRUE(r.out.starts_with(c.want)) << r.out;
    }
  }
  EXPECT_NE(test::RunCommand(env + "timeout 10 " + exe + " --help").out.find("--resume-accel"),
            std::string::npos);
  EXPECT_EQ(readFile(fs::path(data) / "config.json"), config);
  EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_empty(dir.File("home")));
}

// SIGTERM while a transfer is live (its relay blocked on a slow receiver): the saved day
// totals hold every byte that reached the receiver, on top of the day's earlier totals.
TEST(Headless, SignalMidTransferSavesEveryRelayedByte) {
  test::TempDir dir;
  const uint16_t port = test::FreePort();
  dir.Write("config.json", "{\"schema\": 6, \"listen\": \"127.0.0.1:" + std::to_string(port) +
                               "\", \"probe\": \"http://127.0.0.1:1/\", \"compat_api\": false, "
                               "\"sys_proxy\": false, \"rules\": {\"velk_app_tests\": \"direct\"}, "
                               "\"traffic_date\": \"" + LocalDate() +
                               "\", \"traffic_up\": 1000, \"traffic_down\": 2000}");
  Program velk(dir);
  auto prog = velk.Start({"--headless", "--resume-accel"});
  ASSERT_TRUE(test::WaitForPort(port)) << readFile(dir.File("stderr.txt"));
  test::StalledSink sink(int64_t{3} << 20);
  {
    test::Uploader up(port, sink.Port());
    ASSERT_TRUE(up.Connected());
    ASSERT_TRUE(test::WaitStalled(sink));
    ::kill(prog.Pid(), SIGTERM);
    ASSERT_TRUE(waitExit(prog));
  }
  sink.Release();
  for (int i = 0; i < 500 && !sink.Ended(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(sink.Ended());
  const Json saved = Json::parse(readFile(dir.File("config.json")));
  EXPECT_EQ(saved.at("traffic_date"), LocalDate());
  EXPECT_EQ(saved.at("traffic_up").get<int64_t>(), 1000 + sink.Received());
  EXPECT_EQ(saved.at("traffic_down").get<int64_t>(), 2000);
}

}  // namespace
}  // namespace velk::app
