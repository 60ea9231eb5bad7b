// The controller start/stop protocol against small scripted controllers: "READY" within the
// limit, the stop line, the grace period and the kill. Needs no privilege.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/transparent.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"

namespace velk::platform {
namespace {

using namespace std::chrono_literals;

// Short limits keep the waits of the slow cases short; nothing asserts how fast anything is.
constexpr ControllerLimits kQuick{400ms, 300ms};

// Each test gets a fresh fixture and so a fresh dir_, but the cases looped over inside one test
// share it. Files written by one case are still there for the next.
class ControllerProtocol : public ::testing::Test {
 protected:
  // Wraps the body in a shell script that first changes into dir_, so a relative name such as pid
  // or got is found again by read(). The directory is put between single quotes, so its path must
  // not contain one. Status 99 marks a failed cd, apart from the statuses the cases use.
  std::string script(const std::string& name, const std::string& body) {
    const std::string path = dir_.File(name);
    // Files the scripts write land in the test's own directory.
    dir_.Write(name, "#!/bin/sh\ncd '" + dir_.Path() + "' || exit 99\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // A file that does not exist reads as an empty string, which the tests use as "the script never
  // wrote it".
  std::string read(const std::string& name) {
    std::ifstream f(dir_.File(name));
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  test::TempDir dir_;
};

// READY has to be the whole first line: a blank line, another word or extra text before it refuses
// the start at once rather than waiting for a later match. Where a body uses exec, sleep takes
// over the shell's pid, so a kill reaches the sleeper itself and leaves no child of the shell
// running.
TEST_F(ControllerProtocol, StartRefusals) {
  struct Case {
    const char* name;
    std::string body;
    std::string err;
  } cases[] = {
      {"blank line before READY", "echo; echo READY; exec sleep 30", "WFP 控制程序未返回 READY"},
      {"another first line", "echo HELLO; exec sleep 30", "WFP 控制程序未返回 READY"},
      {"READY later in the line", "echo 'NOT READY'; exec sleep 30", "WFP 控制程序未返回 READY"},
      {"output closed", "exec >&-; exec sleep 30", "WFP 控制程序未返回 READY"},
      {"early exit", "exit 3", "WFP 控制程序提前退出: exit status 3"},
      {"silent", "echo $$ > pid; exec sleep 30", "等待 WFP 控制程序就绪超时"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = StartControllerProcess({script("ctl", c.body)}, kQuick);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.err);
  }
  // The silent controller was stopped, not left behind.
  const pid_t silent = std::atoi(read("pid").c_str());
  // A missing pid file would give 0 here, and kill with pid 0 addresses the caller's own process
  // group, so the probe below would prove nothing.
  ASSERT_GT(silent, 0);
  // Signal 0 only asks whether the pid exists. An unreaped zombie still exists, so this also
  // requires that the failed start has waited for its child.
  EXPECT_NE(::kill(silent, 0), 0);
}

// Blanks on both sides and a carriage return before the newline are dropped before the comparison,
// so "  READY \r\n" counts as READY.
TEST_F(ControllerProtocol, ReadyAcceptsSurroundingSpace) {
  auto r = StartControllerProcess({script("ctl", "printf '  READY \\r\\n'; read l; exit 0")},
                                  kQuick);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE((*r)->Close());
}

TEST_F(ControllerProtocol, StopSendsTheStopLineOnce) {
  // The second read makes the script's exit depend on its input being closed. With the pipe left
  // open it would block there until it was killed, and Close would return an error.
  const std::string ctl =
      script("ctl", "echo READY; read l; printf '%s' \"$l\" >> got; read more; exit 0");
  auto r = StartControllerProcess({ctl}, kQuick);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE((*r)->Close());
  EXPECT_TRUE((*r)->Close());
  // Input ends after the stop line: the second read saw end of input, not another line.
  EXPECT_EQ(read("got"), "S");
}

// The result of the first Close is kept: a second call returns the same success or the same error
// text, though the process is gone by then.
TEST_F(ControllerProtocol, StopResults) {
  struct Case {
    const char* name;
    std::string body;
    std::string err;  // "" for success
  } cases[] = {
      {"clean exit", "echo READY; read l; exit 0", ""},
      {"exit status", "echo READY; read l; exit 2", "停止 WFP 控制程序: exit status 2"},
      {"never reads its input", "echo READY; exec sleep 30",
       "WFP 控制程序停止超时后已终止: signal: killed"},
      {"already gone", "echo READY; exit 0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = StartControllerProcess({script("ctl", c.body)}, kQuick);
    ASSERT_TRUE(r) << r.error().Text();
    auto first = (*r)->Close();
    auto again = (*r)->Close();
    if (c.err.empty()) {
      EXPECT_TRUE(first) << first.error().Text();
      EXPECT_TRUE(again);
    } else {
      ASSERT_FALSE(first);
      EXPECT_EQ(first.error().Text(), c.err);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().Text(), c.err);
    }
  }
}

using test::eventually;

// A controller that ends on its own leaves rules nobody serves: the watch notices without any
// call of ours, runs the cleanup, reports, and the later stop answers the cleanup's result.
TEST_F(ControllerProtocol, EndNobodyAskedForRunsTheCleanup) {
  // The signal in each report comes from the SIGKILL sent below. The stop result never mentions
  // it: stopping a lost controller fails only if the cleanup did.
  struct Case {
    const char* name;
    std::string cleanup;  // "" for no cleanup program
    std::string report;
    std::string stop;  // "" for success
  } cases[] = {
      {"cleanup succeeds", "echo \"$*\" >> cleaned; exit 0",
       "WFP 控制程序意外退出（signal: killed），透明接管已停止，重定向规则已移除", ""},
      {"cleanup fails", "echo \"$*\" >> cleaned; exit 3",
       "WFP 控制程序意外退出（signal: killed），透明接管已停止；移除重定向规则失败: exit status 3",
       "移除 WFP 重定向规则失败: exit status 3"},
      {"no cleanup", "", "WFP 控制程序意外退出（signal: killed），透明接管已停止", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cleanup script appends, so lines from the previous case would spoil the count of runs.
    std::remove(dir_.File("cleaned").c_str());
    std::mutex mu;
    std::vector<std::string> reports;
    ControllerWatch watch;
    if (!c.cleanup.empty()) watch.cleanup = {script("clean", c.cleanup), "clean", "--pid", "7"};
    // The watch calls this from outside the test's own thread, hence the mutex. mu and reports are
    // declared before r, so they outlive the handle whose watch refers to them.
    watch.onLost = [&](const std::string& what) {
      std::lock_guard lk(mu);
      reports.push_back(what);
    };
    auto r = StartControllerProcess({script("ctl", "echo $$ > pid; echo READY; exec sleep 30")},
                                    kQuick, std::move(watch));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE((*r)->Running());
    // The script writes its pid before READY, so the file is complete once the start has returned.
    const pid_t pid = std::atoi(read("pid").c_str());
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lk(mu);
      return !reports.empty();
    }));
    EXPECT_FALSE((*r)->Running());
    {
      std::lock_guard lk(mu);
      EXPECT_EQ(reports, std::vector<std::string>{c.report});
    }
    auto st = (*r)->Close();
    if (c.stop.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.stop);
    }
    // A failed cleanup is tried once more by the stop.
    if (!c.cleanup.empty()) {
      // The first line comes from the watch. When that run exits with 3, Close runs the same
      // command again and adds the second line; after a success it adds none.
      EXPECT_EQ(read("cleaned"), c.stop.empty() ? "clean --pid 7\n" : "clean --pid 7\nclean --pid 7\n");
    }
    std::lock_guard lk(mu);
    EXPECT_EQ(reports.size(), 1u);
  }
}

// Here the stop is requested, so onLost must stay silent even when the controller has to be
// killed. The cleanup runs only in that killed case, not after an exit in answer to the stop line.
TEST_F(ControllerProtocol, AskedForStopReportsNoLossAndCleansOnlyAfterAKill) {
  struct Case {
    const char* name;
    std::string body;
    bool cleaned;
  } cases[] = {
      {"clean exit", "echo READY; read l; exit 0", false},
      {"never reads its input", "echo READY; exec sleep 30", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(dir_.File("cleaned").c_str());
    std::atomic<bool> lost{false};
    ControllerWatch watch;
    watch.cleanup = {script("clean", "echo x >> cleaned")};
    watch.onLost = [&](const std::string&) { lost = true; };
    auto r = StartControllerProcess({script("ctl", c.body)}, kQuick, std::move(watch));
    ASSERT_TRUE(r) << r.error().Text();
    (void)(*r)->Close();
    EXPECT_FALSE((*r)->Running());
    EXPECT_FALSE(lost);
    EXPECT_EQ(read("cleaned"), c.cleaned ? "x\n" : "");
  }
}

// Only the prefix is compared, since the rest of the message carries the cause of the failure.
TEST_F(ControllerProtocol, SpawnFailure) {
  auto r = StartControllerProcess({dir_.File("missing")}, kQuick);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("启动 WFP 控制程序失败: ", 0), 0u) << r.error().Text();
}

class ControllerEnv : public ControllerProtocol {
 protected:
  // The variable belongs to the whole test process and would otherwise redirect later tests.
  // TearDown also runs after a failed ASSERT or a skip in the test body.
  void TearDown() override { ::unsetenv("VELK_REDIRECT_CONTROLLER"); }
};

// The message gives the fixed name velk-redirect, not the overriding path set here.
TEST_F(ControllerEnv, MissingControllerNamesTheFile) {
  ::setenv("VELK_REDIRECT_CONTROLLER", dir_.File("absent").c_str(), 1);
  auto r = StartRedirectController(1091);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "缺少 WFP 驱动包文件 velk-redirect（需 WDK 构建并受信任签名）");
}

TEST_F(ControllerEnv, CommandLine) {
  if (::geteuid() != 0) GTEST_SKIP() << "marking sockets needs root; CI runs as root";
  ::setenv("VELK_REDIRECT_CONTROLLER",
           script("ctl", "echo \"$*\" > args; echo READY; read l; exit 0").c_str(), 1);
  auto r = StartRedirectController(1091);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE((*r)->Close());
  const std::string self = std::to_string(::getpid());
  // Both --pid and --parent-pid carry the pid of the calling process. The script saves its
  // arguments before READY, so the file is complete by now.
  EXPECT_EQ(read("args"), "run --port 1091 --pid " + self + " --parent-pid " + self +
                              " --mark " + std::to_string(RedirectMark()) + "\n");
}

}  // namespace
}  // namespace velk::platform
