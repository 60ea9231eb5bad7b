// The real `velk-tunnel` binary: egress binding, and a flood of bogus connections.
// Egress: a server with two addresses sends each client's traffic out of the address that
// client came in on. Loopback addresses never count as an egress, so that test builds a
// network namespace whose host has two ordinary addresses.

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <boost/asio/ssl.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/limits.hpp"
#include "support/async.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "tunnel/client.hpp"
#include "tunnel/server.hpp"
#include "tunnel/stream.hpp"

namespace velk::tunnel {
namespace {

constexpr const char* kPassword = "egress-test-password";
constexpr uint16_t kServerPort = 14443;
constexpr uint16_t kReportPort = 7000;

// A named network namespace with 10.77.0.2 and 10.77.0.3 on its loopback device.
class NetNS {
 public:
  // The process id in the name keeps test processes that run at the same time from claiming the
  // same namespace.
  NetNS() : name_("velk-egress-" + std::to_string(::getpid())) {
    const std::string n = name_;
    // The steps are chained with &&, so ok_ becomes true only if the namespace, the loopback link
    // and both addresses were all set up. The first failure skips the rest.
    ok_ = std::system(("ip netns add " + n + " 2>/dev/null && ip -n " + n +
                       " link set lo up && ip -n " + n + " addr add 10.77.0.2/32 dev lo && ip -n " +
                       n + " addr add 10.77.0.3/32 dev lo")
                          .c_str()) == 0;
  }
  // Runs on every way out of the test, a failed ASSERT included, because the object is a local
  // there. After a failed setup the delete may fail too, and its result is ignored.
  ~NetNS() { (void)std::system(("ip netns del " + name_ + " 2>/dev/null").c_str()); }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool ok_ = false;
};

// Answers every TCP connection and every datagram with the sender's address text.
Task<void> tcpReporter(tcp::acceptor& ln) {
  // Serves one connection at a time until the acceptor is closed, which fails the pending accept
  // and ends the coroutine.
  for (;;) {
    auto [ec, s] = co_await ln.async_accept(kAwait);
    if (ec) co_return;
    const std::string who = EndpointText(s.remote_endpoint());
    // The socket is destroyed at the end of this round. That closes the connection and gives the
    // reader in throughServerAt its end of stream.
    co_await net::async_write(s, net::buffer(who), kAwait);
  }
}

// Replies go to the address each datagram came from, so one socket serves every sender. Closing
// the socket fails the pending receive and ends the loop.
Task<void> udpReporter(udp::socket& s) {
  std::array<char, 512> buf;
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await s.async_receive_from(net::buffer(buf), from, kAwait);
    if (ec) co_return;
    const std::string who = EndpointText(from);
    co_await s.async_send_to(net::buffer(who), from, kAwait);
  }
}

// Each field holds either the address the reporter saw or the failed step with its error, such as
// "dial: ...", so a failed prefix check prints its cause.
struct Seen {
  std::string tcp;
  std::string udp;
};

// Sends one TCP stream and one datagram through the server at `via` and returns what the reporters
// answered. The strings are taken by value so that the coroutine keeps its own copies while
// suspended.
Task<Seen> throughServerAt(net::any_io_executor ex, std::string via, std::string pin) {
  Seen seen;
  auto c = Client::NewClient(ex, Config{via + ":" + std::to_string(kServerPort), kPassword, pin, ""});
  if (!c) co_return Seen{"new: " + c.error().Text(), ""};
  const std::string report = "10.77.0.2:" + std::to_string(kReportPort);
  if (auto st = co_await (*c)->Dial(Context().WithTimeout(std::chrono::seconds(10)), report); st) {
    std::array<char, 128> buf;
    // The reporter's text may arrive in pieces, so reads are appended until one fails. End of
    // stream counts as such a failure and is the normal way out.
    for (;;) {
      auto n = co_await (*st)->ReadSome(net::buffer(buf));
      if (!n) break;
      seen.tcp.append(buf.data(), *n);
    }
  } else {
    seen.tcp = "dial: " + st.error().Text();
  }
  // The UDP half runs even if the TCP half failed, so one run reports on both.
  if (auto st = co_await (*c)->OpenUDP(Context().WithTimeout(std::chrono::seconds(10))); st) {
    if (auto w = co_await (*st)->WriteTo("who", report); !w) seen.udp = "send: " + w.error().Text();
    std::array<char, 128> buf;
    // A lost datagram closes nothing, so only the five-second deadline ends this wait. If the send
    // had already failed, its error is kept and not replaced by "recv: ...".
    if (auto r = co_await withDeadline((*st)->ReadFrom(net::buffer(buf)),
                                       SteadyClock::now() + std::chrono::seconds(5))) {
      seen.udp.assign(buf.data(), r->n);
    } else if (seen.udp.empty()) {
      seen.udp = "recv: " + r.error().Text();
    }
  } else {
    seen.udp = "open: " + st.error().Text();
  }
  (*c)->Close();
  co_return seen;
}

TEST(TunnelEgress, TrafficLeavesFromTheAddressTheClientCameInOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  NetNS ns;
  if (!ns.ok()) GTEST_SKIP() << "cannot create a network namespace here";
  test::TempDir dir;
  const std::string certDir = dir.File("cert");
  const std::string pin = test::CommandOutput(std::string("'") + VELK_TUNNEL_BINARY + "' gen-cert --cert-dir '" +
                                      certDir + "' --host 10.77.0.2");
  // Any other length, such as the empty output of a failed command, ends the test before a server
  // is started.
  ASSERT_EQ(pin.size(), 43u);
  // The listen address names no host because the server has to be reachable on both namespace
  // addresses.
  auto server = test::Subprocess::Start(
      {"ip", "netns", "exec", ns.name(), "env", std::string("VELK_PASSWORD=") + kPassword,
       VELK_TUNNEL_BINARY, "serve", "--listen", ":" + std::to_string(kServerPort), "--cert-dir",
       certDir},
      dir.File("server.log"));

  // Everything on the client side runs on a thread that has entered the namespace.
  Seen via2, via3;
  std::string failure;
  // setns moves only the calling thread, so the rest of the test process stays in its own network.
  // Failures go into a string because a fatal assertion here would leave only the lambda; the test
  // checks the string after the join.
  std::thread inside([&] {
    const std::string path = "/var/run/netns/" + ns.name();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      failure = "setns failed";
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    // Sockets belong to the namespace their thread is in when they are created, so everything that
    // opens one comes after setns.
    net::io_context io;
    const auto reportAddr = net::ip::make_address("10.77.0.2");
    tcp::acceptor ln(io, tcp::endpoint(reportAddr, kReportPort));
    udp::socket us(io, udp::endpoint(reportAddr, kReportPort));
    net::co_spawn(io, tcpReporter(ln), net::detached);
    net::co_spawn(io, udpReporter(us), net::detached);
    bool up = false;
    // Tries for about five seconds (250 times 20 ms) to connect, with a fresh socket each time,
    // since the server process needs time to start listening.
    for (int i = 0; i < 250 && !up; ++i) {
      tcp::socket probe(io);
      boost::system::error_code ec;
      probe.connect(tcp::endpoint(reportAddr, kServerPort), ec);
      up = !ec;
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!up) {
      failure = "server did not listen";
      return;
    }
    via2 = test::RunTask(io, throughServerAt(io.get_executor(), "10.77.0.2", pin));
    // The telling case: for a local destination Linux by default picks that same address as the
    // source, so the reporter would see .2 unless the server binds its outgoing sockets.
    via3 = test::RunTask(io, throughServerAt(io.get_executor(), "10.77.0.3", pin));
    // Closing both sockets ends the reporters, and the drain lets them finish while the sockets
    // they refer to still exist.
    ln.close();
    us.close();
    test::Drain(io);
  });
  inside.join();
  ASSERT_EQ(failure, "");
  // The colon ends the address, so a longer one that merely starts the same does not match; the
  // port after it may be anything.
  EXPECT_TRUE(via2.tcp.starts_with("10.77.0.2:")) << via2.tcp;
  EXPECT_TRUE(via3.tcp.starts_with("10.77.0.3:")) << via3.tcp;
  EXPECT_TRUE(via2.udp.starts_with("10.77.0.2:")) << via2.udp;
  EXPECT_TRUE(via3.udp.starts_with("10.77.0.3:")) << via3.udp;
}

// A thousand connections that never speak the protocol (silent, plain garbage, TLS-looking
// garbage, HTTP) neither crash the server nor keep a real client out while they are open.
TEST(TunnelServerBinary, BogusConnectionFloodLeavesRealClientsServed) {
  platform::RaiseOpenFileLimit();  // this process holds the thousand sockets too
  // Bounds above the flood, so that every bogus connection is held (none dropped early).
  test::VelkTunnelPeer server(VELK_TUNNEL_BINARY, kPassword,
                              {"--max-handshakes", "5000", "--max-handshakes-per-ip", "5000"});
  test::TcpEchoServer echo;
  net::io_context io;
  const tcp::endpoint at(net::ip::address_v4::loopback(), server.Port());
  std::vector<tcp::socket> bogus;
  const std::string payloads[] = {"", std::string(300, '\xff'),
                                  std::string("\x16\x03\x01\x00\x05garbage", 12),
                                  "GET / HTTP/1.1\r\nHost: x\r\n\r\n"};
  for (int i = 0; i < 1000; ++i) {
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(at, ec);
    ASSERT_FALSE(ec) << i << ": " << ec.message();
    const std::string& p = payloads[i % 4];
    if (!p.empty()) net::write(s, net::buffer(p), ec);
    bogus.push_back(std::move(s));
  }
  auto c = Client::NewClient(io.get_executor(),
                             Config{"127.0.0.1:" + std::to_string(server.Port()), kPassword,
                                    server.Pin(), ""});
  ASSERT_TRUE(c);
  auto echoed = test::RunTask(io, [&]() -> Task<std::string> {
    auto st = co_await (*c)->Dial(Context().WithTimeout(std::chrono::seconds(10)),
                                  "127.0.0.1:" + std::to_string(echo.Port()));
    if (!st) co_return "dial: " + st.error().Text();
    if (auto w = co_await (*st)->Write(net::buffer(std::string("ping")));
        !w) {
      co_return "write: " + w.error().Text();
    }
    std::string back(4, '\0');
    if (auto r = co_await ReadFull(**st, net::buffer(back)); !r) co_return "read: " + r.error().Text();
    co_return back;
  }());
  EXPECT_EQ(echoed, "ping");
  (*c)->Close();
  // The plain HTTP ones got nginx's answer to plain HTTP on its TLS port, the rest nothing.
  std::string page;
  boost::system::error_code ec;
  net::read(bogus[3], net::dynamic_buffer(page), ec);
  EXPECT_TRUE(page.starts_with("HTTP/1.1 400 Bad Request\r\nServer: nginx\r\n"))
      << page.substr(0, 60);
  bogus.clear();
  test::Drain(io);
  EXPECT_EQ(::kill(server.Pid(), 0), 0) << "server died:\n" << server.Log();
}


// Resident memory of a process in KiB (0 when it is gone).
long residentKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

using TlsSocket = net::ssl::stream<tcp::socket>;

// Opens `n` TLS connections to `at` that complete the handshake and then say nothing, at most
// 200 handshakes at a time. Those the server closes mid-handshake are gone; the rest are kept.
std::vector<std::unique_ptr<TlsSocket>> openSilentTLS(net::io_context& io, net::ssl::context& ctx,
                                                      const tcp::endpoint& at, int n) {
  std::vector<std::unique_ptr<TlsSocket>> open;
  auto one = [&]() -> Task<void> {
    auto s = std::make_unique<TlsSocket>(io, ctx);
    auto [cec] = co_await s->next_layer().async_connect(at, kAwait);
    if (cec) co_return;
    auto [hec] = co_await s->async_handshake(net::ssl::stream_base::client, kAwait);
    if (!hec) open.push_back(std::move(s));
  };
  for (int done = 0; done < n;) {
    const int batch = std::min(200, n - done);
    int left = batch;
    for (int i = 0; i < batch; ++i) {
      net::co_spawn(io, one(), [&](std::exception_ptr) { --left; });
    }
    while (left > 0) {
      if (io.stopped()) io.restart();
      io.run_one_for(std::chrono::milliseconds(50));
    }
    done += batch;
  }
  return open;
}

// An authenticated stream through the server to an echo target: "ping" when it works.
std::string echoThrough(net::io_context& io, const test::VelkTunnelPeer& server, uint16_t echo) {
  auto c = Client::NewClient(io.get_executor(),
                             Config{"127.0.0.1:" + std::to_string(server.Port()), kPassword,
                                    server.Pin(), ""});
  if (!c) return "new: " + c.error().Text();
  auto got = test::RunTask(io, [&]() -> Task<std::string> {
    auto st = co_await (*c)->Dial(Context().WithTimeout(std::chrono::seconds(20)),
                                  "127.0.0.1:" + std::to_string(echo));
    if (!st) co_return "dial: " + st.error().Text();
    if (auto w = co_await (*st)->Write(net::buffer(std::string("ping"))); !w) {
      co_return "write: " + w.error().Text();
    }
    std::string back(4, '\0');
    if (auto r = co_await ReadFull(**st, net::buffer(back)); !r) co_return "read: " + r.error().Text();
    co_return back;
  }(), std::chrono::seconds(60));
  (*c)->Close();
  test::Drain(io);
  return got;
}

// Thousands of TLS connections that never send the hello, all from one address: the server
// holds only what its bounds allow, a real client still gets in while they are open, and once
// they are gone the server's memory comes back near where it started. Each connection costs
// the server some 34 KiB while it is held (the TLS state alone about 20 KiB).
TEST(TunnelServerBinary, SilentTLSFloodIsBoundedAndItsMemoryGivenBack) {
  platform::RaiseOpenFileLimit();  // this process holds the connections too
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' allocators keep freed memory in quarantine and grow every block: only the
  // flood itself and the real client are checked, on a smaller scale.
  constexpr bool kMeasure = false;
  constexpr int kScale = 5;
#else
  constexpr bool kMeasure = true;
  constexpr int kScale = 1;
#endif
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int flood;
    bool allHeld;  // the bounds admit the whole flood
  };
  const Case cases[] = {
      {"default bounds: one address holds at most its share", {}, 2000 / kScale, false},
      {"a low bound in all drops the oldest",
       {"--max-handshakes", "300", "--max-handshakes-per-ip", "5000"}, 2000 / kScale, false},
      {"bounds above the flood: everything is held, then given back",
       {"--max-handshakes", "5000", "--max-handshakes-per-ip", "5000"}, 3000 / kScale, true},
  };
  test::TcpEchoServer echo;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::VelkTunnelPeer server(VELK_TUNNEL_BINARY, kPassword, c.args);
    net::io_context io;
    net::ssl::context ctx(net::ssl::context::tls_client);
    const tcp::endpoint at(net::ip::address_v4::loopback(), server.Port());
    // The baseline counts what every worker thread allocates for itself: a session, and a
    // round of connections over every worker, gone again.
    ASSERT_EQ(echoThrough(io, server, echo.Port()), "ping");
    openSilentTLS(io, ctx, at, 200).clear();
    test::Drain(io);
    std::this_thread::sleep_for(kTrimDelay * 3);
    const long base = residentKiB(server.Pid());
    ASSERT_GT(base, 0);

    auto flood = openSilentTLS(io, ctx, at, c.flood);
    const size_t opened = flood.size();
    if (c.allHeld) EXPECT_EQ(flood.size(), static_cast<size_t>(c.flood));
    const long during = residentKiB(server.Pid());
    // A real client gets in and its stream works while the flood is held.
    EXPECT_EQ(echoThrough(io, server, echo.Port()), "ping");
    if (kMeasure && !c.allHeld) {
      // Unbounded, 2000 of them took some 100 MiB.
      EXPECT_LT(during - base, 40 * 1024) << "base " << base << " KiB, during " << during;
    }

    flood.clear();
    test::Drain(io);
    // The server sees the closes at once and trims soon after; the wait is generous for a
    // loaded machine and only bounds how long a failure takes to show.
    long after = residentKiB(server.Pid());
    const long want = base + std::max(16L * 1024, (during - base) / 4);
    for (int i = 0; kMeasure && i < 300 && after > want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      after = residentKiB(server.Pid());
    }
    if (kMeasure) EXPECT_LE(after, want) << "base " << base << " KiB, during " << during << ", after " << after;
    EXPECT_EQ(::kill(server.Pid(), 0), 0) << "server died:\n" << server.Log();
    std::printf("[ %s ] RSS base %ld KiB, during %ld KiB (%zu opened), after %ld KiB\n",
                c.name, base, during, opened, after);
  }
}

}  // namespace
}  // namespace velk::tunnel
