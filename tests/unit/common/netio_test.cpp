#include "common/netio.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/async.hpp"
#include "support/pipe.hpp"

namespace velk {
namespace {

using namespace std::chrono_literals;
using test::RunTask;

// A connected loopback pair: `ours` under test, `theirs` the far end.
struct Pair {
  std::unique_ptr<TcpConn> ours;
  tcp::socket theirs;
};

Pair connectPair(net::io_context& io) {
  tcp::acceptor ln(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  tcp::socket a(io);
  a.connect(ln.local_endpoint());
  tcp::socket b = ln.accept();
  return {std::make_unique<TcpConn>(std::move(a)), std::move(b)};
}

void runFor(net::io_context& io, std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (io.stopped()) io.restart();
    io.run_one_for(5ms);
  }
}

// WaitReadable ends where a read would not wait, and takes nothing; it fails only when the
// connection is closed under it. A connection that buffers bytes itself is ready while it has
// some.
TEST(ConnWaitReadable, EndsWhereAReadWouldNotWait) {
  struct Case {
    std::string name;
    std::function<void(Pair&)> before;  // before the wait begins
    std::function<void(Pair&)> during;  // while it waits (none: it must end at once)
    std::string wait;                   // "" or the wait's error
    std::string read;                   // the read that follows: its bytes or its error
    std::string buffered;               // a BufferedConn over the pair with these bytes
  };
  auto send = [](std::string bytes) {
    return [bytes](Pair& p) { net::write(p.theirs, net::buffer(bytes)); };
  };
  const std::vector<Case> cases = {
      {"bytes arrive", {}, send("hello"), "", "hello", ""},
      {"bytes already there", send("early"), {}, "", "early", ""},
      {"peer ends", {}, [](Pair& p) { p.theirs.shutdown(tcp::socket::shutdown_send); }, "",
       "EOF", ""},
      {"closed under it", {}, [](Pair& p) { p.ours->Close(); },
       "use of closed network connection", "use of closed network connection", ""},
      {"bytes of its own", {}, {}, "", "head", "head"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context io;
    Pair p = connectPair(io);
    Conn* conn = p.ours.get();
    std::unique_ptr<BufferedConn> buffered;
    if (!c.buffered.empty()) {
      buffered = std::make_unique<BufferedConn>(std::move(p.ours), c.buffered);
      conn = buffered.get();
    }
    if (c.before) {
      c.before(p);
      runFor(io, 20ms);  // the bytes reach our socket
    }
    auto done = std::make_shared<std::optional<Status>>();
    net::co_spawn(io, conn->WaitReadable(),
                  [done](std::exception_ptr, Status st) { done->emplace(std::move(st)); });
    runFor(io, 10ms);
    if (c.during) {
      EXPECT_FALSE(done->has_value());
      c.during(p);
    }
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!done->has_value() && std::chrono::steady_clock::now() < until) runFor(io, 5ms);
    ASSERT_TRUE(done->has_value());
    EXPECT_EQ(**done ? std::string() : (*done)->error().Text(), c.wait);

    char buf[16];
    auto r = RunTask(io, conn->ReadSome(net::buffer(buf)));
    EXPECT_EQ(r ? std::string(buf, *r) : r.error().Text(), c.read);
  }

  // A connection with no wait of its own is taken as ready.
  net::io_context io;
  auto pipe = test::MakePipe(io.get_executor(), 1024);
  EXPECT_TRUE(RunTask(io, pipe.a->WaitReadable()));
}

}  // namespace
}  // namespace velk
