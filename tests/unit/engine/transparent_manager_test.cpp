// The engine's transparent start and stop with a stand-in controller: what Start undoes when a
// step fails, and the order Stop closes things in. No privilege needed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/manager.hpp"
#include "engine/transparent.hpp"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velk::engine {
namespace {

bool listening(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

struct FakeController final : platform::RedirectController {
  std::vector<std::string>* log;
  Status result;
  FakeController(std::vector<std::string>* l, Status r) : log(l), result(std::move(r)) {}
  Status Close() override {
    log->push_back("controller closed");
    return result;
  }
};

TEST(TransparentManager, FailedControllerUndoesTheStart) {
  Manager m("127.0.0.1:0", "", true);
  m.SetTransparentListen("127.0.0.1:0");
  std::string given;
  m.SetWFPControllerStarter([&](std::string_view addr)
                                -> Result<std::unique_ptr<platform::RedirectController>> {
    given = addr;
    return Fail("WFP 控制程序未返回 READY");
  });
  auto st = m.Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "启动 WFP TCP 透明代理失败: WFP 控制程序未返回 READY");
  EXPECT_FALSE(m.Running());
  EXPECT_FALSE(m.WFPActive());
  // The controller was given the transparent listener's bound address; that port is free again.
  auto port = wfpListenPort(given);
  ASSERT_TRUE(port) << given;
  EXPECT_NE(*port, 0);
  EXPECT_FALSE(listening(*port));
}

TEST(TransparentManager, StopClosesTheControllerFirstAndReportsIt) {
  std::vector<std::string> log;
  Manager m("127.0.0.1:0", "", true);
  m.SetTransparentListen("127.0.0.1:0");
  Status closeResult = Fail("停止 WFP 控制程序: exit status 2");
  m.SetWFPControllerStarter(
      [&](std::string_view) -> Result<std::unique_ptr<platform::RedirectController>> {
        return std::make_unique<FakeController>(&log, closeResult);
      });
  ASSERT_TRUE(m.Start());
  EXPECT_TRUE(m.WFPActive());
  // While running the switch is fixed.
  EXPECT_EQ(m.SetTransparentTCP(false).error().Text(), "引擎运行中，无法修改 WFP 设置");
  auto st = m.Stop();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "停止 WFP 控制程序: exit status 2");
  EXPECT_EQ(log, std::vector<std::string>{"controller closed"});
  EXPECT_FALSE(m.WFPActive());
  EXPECT_FALSE(m.Running());
}

}  // namespace
}  // namespace velk::engine
