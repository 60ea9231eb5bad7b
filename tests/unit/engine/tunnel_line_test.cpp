// `velk` lines: refusals before any tunnel work, one client per line shared by concurrent first
// dials, and a fresh client and session after closeTunnel.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/dial.hpp"
#include "engine/line.hpp"
#include "engine/udp.hpp"
#include "support/async.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"

namespace velk::engine {
namespace {

constexpr std::string_view kPassword = "a-long-tunnel-password";

// Builds the line through LineSpec, the port going in as text. The password and pin may be empty,
// which the refusal test uses.
LinePtr velkLine(uint16_t port, std::string password, std::string pin) {
  LineSpec spec;
  spec.IP = "127.0.0.1";
  spec.Port = std::to_string(port);
  spec.Password = std::move(password);
  spec.Pin = std::move(pin);
  spec.Type = flexString{"velk"};
  auto l = spec.NewLine();
  l->ID = 7;
  return l;
}

// Moves on by one character after a hit, so overlapping matches count too: "aa" is found twice in
// "aaa".
size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Echoes one message through a stream of the line and returns what came back.
Task<std::string> echoThrough(const Line& l, uint16_t echoPort, std::string msg) {
  // Failures are returned as text with the name of the step, because gtest's ASSERT macros use a
  // plain return, which a coroutine does not allow. The caller's comparison then shows where it
  // stopped.
  auto c = co_await l.DialContext(Context(), "tcp", "127.0.0.1:" + std::to_string(echoPort));
  if (!c) co_return "dial: " + c.error().Text();
  // msg is taken by value and lives in the coroutine frame, so the buffer stays valid while the
  // write is suspended. The line is held by reference and must outlive the task.
  if (auto w = co_await (*c)->Write(net::buffer(msg)); !w) co_return "write: " + w.error().Text();
  std::string back(msg.size(), '\0');
  if (auto r = co_await ReadFull(**c, net::buffer(back)); !r) co_return "read: " + r.error().Text();
  (*c)->Close();
  co_return back;
}

TEST(TunnelLine, RefusalsBeforeAnyTunnelWork) {
  // Nothing listens on the port: any tunnel work would fail differently.
  const uint16_t port = test::FreePort();
  net::io_context io;
  struct Case {
    const char* name;
    std::string password;
    std::string target;
    bool udp;
    std::string want;
  };
  // An empty want means that the text must equal what validateDialAddr says for the same target.
  // DialUDP takes no target, so that field is unused in the UDP row.
  const Case cases[] = {
      {"no password, tcp", "", "127.0.0.1:80", false, "velk 线路缺少连接密码"},
      {"no password, udp", "", "", true, "velk 线路缺少连接密码"},
      {"bad port", std::string(kPassword), "127.0.0.1:http", false, ""},
      {"bad host", std::string(kPassword), "a b:80", false, ""},
      {"no port", std::string(kPassword), "example.com", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = velkLine(port, c.password, "");
    std::string got;
    if (c.udp) {
      auto r = test::RunTask(io, l->DialUDP(Context()));
      ASSERT_FALSE(r);
      got = r.error().Text();
    } else {
      auto r = test::RunTask(io, l->DialContext(Context(), "tcp", c.target));
      ASSERT_FALSE(r);
      got = r.error().Text();
      if (c.want.empty()) {
        auto v = validateDialAddr(c.target);
        ASSERT_FALSE(v);
        EXPECT_EQ(got, v.error().Text());
      }
    }
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want);
    }
    // A refused dial must not leave a client behind on the line.
    EXPECT_EQ(l->Tunnel(), nullptr);
  }
}

// Ten racing dials must share one client, and closing it must break its streams without spoiling
// the line for later dials. The server's log then tells how many sessions were really opened.
TEST(TunnelLine, OneClientPerLineAndAFreshOneAfterClose) {
  test::VelkTunnelPeer server(VELK_TUNNEL_BINARY, std::string(kPassword));
  test::TcpEchoServer echo;
  auto l = velkLine(server.Port(), std::string(kPassword), server.Pin());

  // Concurrent first dials from two threads.
  net::io_context io;
  // Keeps both run() calls from returning while no coroutine is queued, such as between two
  // spawns.
  auto guard = net::make_work_guard(io);
  std::thread t1([&] { io.run(); });
  std::thread t2([&] { io.run(); });
  std::vector<std::future<std::string>> got;
  for (int i = 0; i < 10; ++i) {
    // Each task has its own strand, so its steps never overlap while the ten tasks still race each
    // other on two threads.
    got.push_back(net::co_spawn(net::make_strand(io),
                                echoThrough(*l, echo.Port(), "hello " + std::to_string(i)),
                                net::use_future));
  }
  for (int i = 0; i < 10; ++i) EXPECT_EQ(got[i].get(), "hello " + std::to_string(i));
  const auto first = l->Tunnel();
  ASSERT_NE(first, nullptr);

  // A stream open across closeTunnel fails; the next dial builds a new client and session.
  // Callers run on strands, as the engine's relays do.
  auto open = net::co_spawn(net::make_strand(io),
                            l->DialContext(Context(), "tcp",
                                           "127.0.0.1:" + std::to_string(echo.Port())),
                            net::use_future)
                  .get();
  ASSERT_TRUE(open) << open.error().Text();
  l->closeTunnel();
  EXPECT_EQ(l->Tunnel(), nullptr);
  std::string buf(4, '\0');
  // The echo server was sent nothing on this stream, so no data can satisfy the read; it has to
  // end with the session's error.
  auto r = net::co_spawn(net::make_strand(io), (*open)->ReadSome(net::buffer(buf)),
                         net::use_future)
               .get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "tunnel: 会话已断开");
  open->reset();
  EXPECT_EQ(net::co_spawn(net::make_strand(io), echoThrough(*l, echo.Port(), "again"),
                          net::use_future)
                .get(),
            "again");
  EXPECT_NE(l->Tunnel(), first);
  // Closed before the guard goes, since anything the tunnel still had pending on io would keep
  // run() from returning and the joins below would wait.
  l->closeTunnel();

  guard.reset();
  t1.join();
  t2.join();
  const std::string log = server.Log();
  // One session for the ten dials and the open stream, one for the dial after closeTunnel. A count
  // above two would mean that racing dials built extra clients.
  EXPECT_EQ(count(log, "session from"), 2u) << log;
}

}  // namespace
}  // namespace velk::engine
