#include "tunnel/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/resolver.hpp"
#include "support/async.hpp"
#include "support/fake_dns.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "tunnel/fallback.hpp"
#include "tunnel/handshake.hpp"
#include "tunnel/session.hpp"
#include "tunnel/stream.hpp"
#include "support/keypair.hpp"

namespace velk::tunnel {
namespace {

using namespace std::chrono_literals;
using test::RunTask;

constexpr std::string_view kPassword = "a-good-long-password";

// The server presents this certificate and the clients pin it, so both sides have to take it from
// the same pair.
const KeyPair& serverPair() { return test::LoopbackKeyPair(); }

// A real server on 127.0.0.1:0, served by a thread of its own; the test talks to it from its
// own io_context.
class TunnelServer : public ::testing::Test {
 protected:
  void SetUp() override { Start(ServerConfig{}); }
  void TearDown() override { Stop(); }

  // Port 0 lets the system choose a free port, which is read back before the thread starts. The
  // acceptor already listens by then, so a client may connect before the server's loop runs.
  void Start(ServerConfig cfg) {
    acceptor_ = std::make_unique<tcp::acceptor>(
        sio_, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    port_ = acceptor_->local_endpoint().port();
    cfg.Addr = Addr();
    cfg.PSK = std::string(kPassword);
    cfg.Cert = serverPair();
    // Called while the server's thread is working and read by the test's thread, hence the lock.
    cfg.Log = [this](const std::string& line) {
      std::lock_guard lk(logMu_);
      logs_.push_back(line);
    };
    // The server coroutine uses the acceptor by reference, so the acceptor is a member that
    // outlives it.
    net::co_spawn(sio_, ServeListener(*acceptor_, std::move(cfg)),
                  [](std::exception_ptr, Status) {});
    thread_ = std::thread([this] {
      // run() returns once no work is left, that is, after the listener and every connection have
      // ended. The flag tells Stop about it.
      sio_.run();
      drained_ = true;
    });
  }

  // Closing the listener lets the server run out of work once the clients have gone, so its
  // connections end on their own instead of being torn down mid-flight.
  void Stop() {
    // A test may call Stop itself to see the final log lines; the call from TearDown then finds no
    // thread and returns.
    if (!thread_.joinable()) return;
    test::Drain(io);
    // Posted because the acceptor is in use on the server's thread, and an asio socket object must
    // not be touched from two threads at once.
    net::post(sio_, [this] { acceptor_->close(); });
    for (int i = 0; i < 250 && !drained_; ++i) std::this_thread::sleep_for(20ms);
    if (!drained_) ADD_FAILURE() << "server connections did not end";
    // After five seconds without draining the failure is already recorded; stopping the context
    // keeps the join from hanging.
    sio_.stop();
    thread_.join();
  }

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  uint16_t Port() const { return port_; }

  // Waits up to a second for a log line that starts with `prefix`.
  bool WaitLogged(const std::string& prefix) {
    for (int i = 0; i < 50; ++i) {
      {
        // The lock covers one scan and is released before the sleep, or the server could not add
        // the line being waited for.
        std::lock_guard lk(logMu_);
        for (const auto& l : logs_) {
          if (l.starts_with(prefix)) return true;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Log lines that contain `text`.
  size_t CountLogged(std::string_view text) {
    std::lock_guard lk(logMu_);
    size_t n = 0;
    // Adds one per matching line, however often the text occurs in it.
    for (const auto& l : logs_) n += l.find(text) != std::string::npos;
    return n;
  }

  // Opens a connection and authenticates on it, but starts no session. The password is a parameter
  // so that tests can offer a wrong one.
  Result<std::shared_ptr<TlsConn>> Authenticate(std::string_view password) {
    return RunTask(io, OpenAuthenticatedConn(Context(), Addr(),
                                             ClientTLSConfig("", serverPair().pin),
                                             DeriveKey(password)));
  }

  // An authenticated client session; its reader runs on `io`.
  std::shared_ptr<Session> Connect() {
    auto conn = Authenticate(kPassword);
    if (!conn) {
      ADD_FAILURE() << conn.error().Text();
      return nullptr;
    }
    auto s = Session::Create(*conn, true, DeriveKey(kPassword), Addr());
    s->SetWriteTimeout(60s);
    // The reader makes progress only while a test runs `io`, so a session is idle between two
    // RunTask calls. On a failed login Connect returns null, which callers have to check.
    net::co_spawn(io, s->Serve(), [](std::exception_ptr, Error) {});
    return s;
  }

  // Bytes a raw TLS client gets back after sending `request` (until the server closes).
  std::string TLSExchange(const std::string& request) {
    // Speaks TLS without the tunnel's authentication. The context is left at its default of not
    // verifying the peer, so the test certificate is accepted without a pin.
    auto run = [&]() -> Task<std::string> {
      auto ctx = std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
      net::ssl::stream<tcp::socket> s(io, *ctx);
      auto [cec] = co_await s.next_layer().async_connect(
          tcp::endpoint(net::ip::address_v4::loopback(), port_), kAwait);
      if (cec) co_return "connect failed";
      auto [hec] = co_await s.async_handshake(net::ssl::stream_base::client, kAwait);
      if (hec) co_return "handshake failed";
      auto [wec, wn] = co_await net::async_write(s, net::buffer(request), kAwait);
      (void)wn;
      if (wec) co_return "write failed";
      std::string got;
      char buf[4096];
      for (;;) {
        auto [rec, n] = co_await s.async_read_some(net::buffer(buf), kAwait);
        // Appended before the error is looked at, so bytes that arrive together with the end of
        // the stream are kept.
        got.append(buf, n);
        if (rec) break;
      }
      co_return got;
    };
    return RunTask(io, run(), 15s);
  }

  net::io_context io;  // the client side

 private:
  net::io_context sio_;  // the server side
  // Declared after sio_ so that it is destroyed first; an acceptor must not outlive its
  // io_context.
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::thread thread_;
  std::atomic<bool> drained_{false};
  uint16_t port_ = 0;
  std::mutex logMu_;
  std::vector<std::string> logs_;
};

TEST_F(TunnelServer, RelaysTcpAndUdpStreamsToTheirTargets) {
  test::TcpEchoServer tcpEcho(false);
  test::UdpEchoServer udpEcho;
  auto s = Connect();
  ASSERT_TRUE(s);

  auto tcpRound = [&]() -> Task<std::string> {
    auto st = co_await s->Open("127.0.0.1:" + std::to_string(tcpEcho.Port()));
    if (!st) co_return st.error().Text();
    (*st)->SetReadDeadline(SteadyClock::now() + 5s);
    // More than one send window, so credit has to flow back through the server's relay.
    std::string payload(600 * 1024, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
    auto writer = [](std::shared_ptr<Stream> w, const std::string& p) -> Task<void> {
      (void)co_await w->Write(net::buffer(p));
    };
    // The writer runs beside the reads below. Writing everything first would stall once the window
    // is used up, because only reading returns credit.
    net::co_spawn(io, writer(*st, payload), [](std::exception_ptr) {});
    std::string got(payload.size(), '\0');
    if (auto r = co_await ReadFull(**st, net::buffer(got)); !r) co_return r.error().Text();
    (*st)->Close();
    co_return got == payload ? "ok" : "mismatch";
  };
  EXPECT_EQ(RunTask(io, tcpRound()), "ok");
  // The server logs on its own thread, so the line may not be there yet when the echo is back.
  EXPECT_TRUE(WaitLogged("session from 127.0.0.1:"));

  auto udpRound = [&]() -> Task<std::string> {
    auto st = co_await s->OpenUDP();
    if (!st) co_return st.error().Text();
    (*st)->SetReadDeadline(SteadyClock::now() + 5s);
    const std::string dst = "127.0.0.1:" + std::to_string(udpEcho.Port());
    if (auto w = co_await (*st)->WriteTo("datagram one", dst); !w) co_return w.error().Text();
    char buf[256];
    auto r = co_await (*st)->ReadFrom(net::buffer(buf));
    if (!r) co_return r.error().Text();
    (*st)->Close();
    // The source is returned with the text, so the test also checks that the reply names the echo
    // server as its sender.
    co_return r->src + " " + std::string(buf, r->n);
  };
  EXPECT_EQ(RunTask(io, udpRound()), "127.0.0.1:" + std::to_string(udpEcho.Port()) +
                                         " datagram one");
  s->Close();
}

// A relay direction holds a copy buffer only while it moves bytes: streams that have gone
// quiet hold none, whatever the size of their last read, and neither do streams that never
// carried a byte.
TEST_F(TunnelServer, QuietStreamsHoldNoRelayBuffer) {
  test::TcpEchoServer tcpEcho(false);
  auto s = Connect();
  ASSERT_TRUE(s);
  // The counter is not tied to one server object, so the test compares with its value from before
  // the streams were opened.
  const size_t before = RelayBuffersHeld();
  auto run = [&]() -> Task<std::string> {
    const std::string target = "127.0.0.1:" + std::to_string(tcpEcho.Port());
    std::vector<std::shared_ptr<Stream>> streams;
    // Nothing, a byte, exactly a buffer's worth, several buffers' worth.
    for (size_t size : {size_t{0}, size_t{1}, size_t{32 * 1024}, size_t{200 * 1024 + 5}}) {
      auto st = co_await s->Open(target);
      if (!st) co_return st.error().Text();
      // Keeps the stream open, and with it the server's relay, until the buffers have been
      // counted.
      streams.push_back(*st);
      if (size == 0) continue;
      (*st)->SetReadDeadline(SteadyClock::now() + 10s);
      std::string payload(size, '\0');
      for (size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 13);
      if (auto w = co_await (*st)->Write(net::buffer(payload)); !w) co_return w.error().Text();
      std::string got(size, '\0');
      if (auto r = co_await ReadFull(**st, net::buffer(got)); !r) co_return r.error().Text();
      if (got != payload) co_return "echo differs";
    }
    // The server answers the ping on its session's executor, after whatever the relays had
    // queued there by the time the echoes came back.
    if (auto p = co_await s->Ping(); !p) co_return p.error().Text();
    const size_t held = RelayBuffersHeld() - before;
    for (auto& st : streams) st->Close();
    co_return "held " + std::to_string(held);
  };
  EXPECT_EQ(RunTask(io, run()), "held 0");
  s->Close();
}

TEST_F(TunnelServer, UdpToANameWaitsOnlyForThatName) {
  test::FakeDns dns;
  ASSERT_TRUE(SetDNSServers(dns.Addr()));
  // Undoes the resolver override on every exit, including a failed ASSERT. It is declared after
  // `dns`, so the override is gone before the fake server is.
  struct Restore {
    ~Restore() { (void)SetDNSServers(""); }
  } restore;
  dns.Answer("slow.test", "127.0.0.1");
  // The query is received but its answer is kept back until Release, which makes the order of the
  // two replies certain.
  dns.Hold("slow.test");
  test::UdpEchoServer udpEcho;
  const std::string port = std::to_string(udpEcho.Port());
  auto s = Connect();
  ASSERT_TRUE(s);

  auto run = [&]() -> Task<std::string> {
    auto st = co_await s->OpenUDP();
    if (!st) co_return st.error().Text();
    (*st)->SetReadDeadline(SteadyClock::now() + 20s);
    auto next = [&]() -> Task<std::string> {
      char buf[256];
      auto r = co_await (*st)->ReadFrom(net::buffer(buf));
      co_return r ? r->src + " " + std::string(buf, r->n) : r.error().Text();
    };
    if (auto w = co_await (*st)->WriteTo("to a slow name", "slow.test:" + port); !w) {
      co_return w.error().Text();
    }
    net::steady_timer tick(io);
    // Waits up to ten seconds for the lookup to begin; sending the second datagram earlier would
    // prove nothing. It uses a timer rather than a sleep so that `io` keeps running the session.
    for (int i = 0; i < 500 && dns.Queries("slow.test") == 0; ++i) {
      tick.expires_after(20ms);
      (void)co_await tick.async_wait(kAwait);
    }
    if (dns.Queries("slow.test") == 0) co_return "the name was not looked up";
    // The name's server has not answered yet; a datagram to an address goes through meanwhile.
    if (auto w = co_await (*st)->WriteTo("to an address", "127.0.0.1:" + port); !w) {
      co_return w.error().Text();
    }
    // This reply must come from the second datagram, since the first still waits for its name.
    // Were the relay to handle datagrams strictly in turn, the read would run into its deadline.
    std::string out = co_await next();
    dns.Release("slow.test");
    out += " | " + co_await next();
    (*st)->Close();
    co_return out;
  };
  const std::string from = "127.0.0.1:" + port;
  EXPECT_EQ(RunTask(io, run(), 30s), from + " to an address | " + from + " to a slow name");
  s->Close();
}

TEST_F(TunnelServer, UnreachableTargetResetsTheStreamWithTheDialError) {
  const uint16_t closed = test::FreePort();
  auto s = Connect();
  ASSERT_TRUE(s);
  auto run = [&]() -> Task<std::string> {
    // Open succeeds although nothing listens on the target: it does not wait for the server's
    // dial. The failure arrives later as a reset and shows up in the first read.
    auto st = co_await s->Open("127.0.0.1:" + std::to_string(closed));
    if (!st) co_return "open: " + st.error().Text();
    (*st)->SetReadDeadline(SteadyClock::now() + 5s);
    char buf[16];
    auto r = co_await (*st)->ReadSome(net::buffer(buf));
    co_return r ? std::string("read data") : r.error().Text();
  };
  EXPECT_EQ(RunTask(io, run()), "tunnel: 目标连不上（dial tcp 127.0.0.1:" +
                                    std::to_string(closed) +
                                    ": connect: connection refused）");
  s->Close();
}

TEST_F(TunnelServer, WrongPasswordGetsNothingAndIsClosedAfterTheDelay) {
  const auto start = SteadyClock::now();
  auto conn = Authenticate("not the password of this server");
  const auto took = SteadyClock::now() - start;
  ASSERT_FALSE(conn);
  // Had the server answered, the client would have read 64 bytes and failed on the tag alone.
  EXPECT_TRUE(conn.error().Text().starts_with("tunnel: 认证失败: 服务端拒绝了连接（"))
      << conn.error().Text();
  // The lower bound shows that the server holds the connection for a while before closing it, the
  // upper bound that the wait stays short.
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 1500ms);
  EXPECT_TRUE(WaitLogged("auth failed from 127.0.0.1:"));
}

TEST_F(TunnelServer, FailedHandshakesAreLoggedWithinABudget) {
  // A client that opens with a TLS record the server cannot make sense of.
  auto junk = [&]() -> Task<void> {
    tcp::socket s(io);
    auto [cec] = co_await s.async_connect(tcp::endpoint(net::ip::address_v4::loopback(), Port()),
                                          kAwait);
    if (cec) throw std::runtime_error("connect: " + cec.message());
    // The length is explicit because of the zero byte: 5 header bytes and 5 of text make 10.
    const std::string hello("\x16\x03\x01\x00\x05hello", 10);
    (void)co_await net::async_write(s, net::buffer(hello), kAwait);
    char buf[512];
    for (;;) {  // until the server hangs up, after logging
      auto [ec, n] = co_await s.async_read_some(net::buffer(buf), kAwait);
      if (ec) break;
    }
  };
  // Each junk client finishes before the next starts. Five more than the burst are sent, so
  // exactly five failures go unlogged and have to appear in the summary.
  for (size_t i = 0; i < kHandshakeFailureLogBurst + 5; ++i) RunTask(io, junk());
  // Wrong passwords have a budget of their own.
  ASSERT_FALSE(Authenticate("not the password of this server"));

  Stop();  // a listener that ends reports what it held back
  EXPECT_EQ(CountLogged("tls handshake from 127.0.0.1:"), kHandshakeFailureLogBurst);
  EXPECT_EQ(CountLogged("5 more tls handshake failures suppressed"), 1u);
  EXPECT_EQ(CountLogged("auth failed from 127.0.0.1:"), 1u);
  // One line in total, so the single wrong password was logged in full and not counted against the
  // handshake budget.
  EXPECT_EQ(CountLogged("suppressed"), 1u);
}

// Status line of an answer, or "" for none.
std::string statusOf(const std::string& got) { return got.substr(0, got.find("\r\n")); }

// What a prober sees: nginx's answers, by transport, method and path.
TEST_F(TunnelServer, WebRequestsGetNginxAnswersPlainAndInsideTLS) {
  struct Case {
    const char* name;
    std::string cmd;
    std::string status;
  };
  const std::string url = "://" + Addr();
  const Case cases[] = {
      {"plain HTTP on the TLS port", "curl -s -i --max-time 10 http" + url + "/",
       "HTTP/1.1 400 Bad Request"},
      {"GET /", "curl -s -i -k --max-time 10 https" + url + "/", "HTTP/1.1 200 OK"},
      {"GET /index.html", "curl -s -i -k --max-time 10 https" + url + "/index.html",
       "HTTP/1.1 200 OK"},
      {"GET of another path", "curl -s -i -k --max-time 10 https" + url + "/admin",
       "HTTP/1.1 404 Not Found"},
      {"POST /", "curl -s -i -k --max-time 10 -d x=1 https" + url + "/",
       "HTTP/1.1 405 Not Allowed"},
      {"DELETE", "curl -s -i -k --max-time 10 -X DELETE https" + url + "/x",
       "HTTP/1.1 405 Not Allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = test::RunCommand(c.cmd).out;
    EXPECT_EQ(statusOf(got), c.status) << got;
    EXPECT_NE(got.find("\r\nServer: nginx\r\nDate: "), std::string::npos) << got;
  }
  const std::string page = test::RunCommand("curl -s -k --max-time 10 https" + url + "/").out;
  EXPECT_EQ(page, WebPage());
  // Keep-alive: two requests on one connection.
  const std::string two = test::RunCommand("curl -s -k -o /dev/null -o /dev/null -w '%{num_connects} ' --max-time 10 https" + url + "/ https" + url + "/index.html").out;
  EXPECT_EQ(two, "1 0 ") << two;
  // A request split over several reads inside TLS is still answered; HEAD has no body.
  const std::string head = TLSExchange(
      "HEAD / HTTP/1.0\r\nHost: example\r\nUser-Agent: probe/1.0 (x)\r\nAccept: */*\r\n\r\n");
  EXPECT_EQ(statusOf(head), "HTTP/1.1 200 OK");
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
  // A request line shorter than a hello is answered at once, not after a wait for 68 bytes.
  EXPECT_EQ(statusOf(TLSExchange("GET / HTTP/1.0\r\n\r\n")), "HTTP/1.1 200 OK");
  EXPECT_EQ(statusOf(TLSExchange("GARBAGE LINE\r\n\r\n")), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(statusOf(TLSExchange("SSH-2.0-OpenSSH_9.2\r\n")), "HTTP/1.1 400 Bad Request");
}

// Bytes that are neither a web request nor a valid hello get nothing and are closed after the
// same delay as a wrong password, so the two cannot be told apart by their timing.
TEST_F(TunnelServer, OtherBytesInsideTLSAreClosedWithoutAnswerAfterTheHelloDelay) {
  std::string fakeHello = "VKT1" + std::string(64, '\x5a');
  for (const std::string& bytes :
       {std::string(68, 'x'), std::string("\x01\x02\x03", 3), fakeHello}) {
    SCOPED_TRACE(bytes.substr(0, 8));
    const auto start = SteadyClock::now();
    EXPECT_EQ(TLSExchange(bytes), "");
    EXPECT_GE(SteadyClock::now() - start, 100ms);
  }
}

TEST(TunnelServerUDP, IdleRelayIsAbortedWithItsReason) {
  // Short idle limit; the relay checks every 5 seconds, so this takes up to 5 s.
  net::io_context sio;
  tcp::acceptor ln(sio, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  ServerConfig cfg;
  cfg.Addr = "127.0.0.1:" + std::to_string(ln.local_endpoint().port());
  cfg.PSK = std::string(kPassword);
  cfg.Cert = serverPair();
  cfg.UDPIdle = 1s;
  cfg.Log = [](const std::string&) {};
  // The configuration is passed as a copy because the client below still needs its address.
  net::co_spawn(sio, ServeListener(ln, cfg), [](std::exception_ptr, Status) {});
  std::atomic<bool> drained{false};
  std::thread th([&] {
    sio.run();
    drained = true;
  });

  net::io_context io;
  auto conn = RunTask(io, OpenAuthenticatedConn(Context(), cfg.Addr,
                                                ClientTLSConfig("", serverPair().pin),
                                                DeriveKey(kPassword)));
  ASSERT_TRUE(conn) << conn.error().Text();
  auto s = Session::Create(*conn, true, DeriveKey(kPassword), cfg.Addr);
  net::co_spawn(io, s->Serve(), [](std::exception_ptr, Error) {});
  auto run = [&]() -> Task<std::pair<std::string, SteadyClock::duration>> {
    auto st = co_await s->OpenUDP();
    if (!st) co_return std::make_pair(st.error().Text(), SteadyClock::duration{});
    // The clock starts once the stream is open, so connecting and logging in do not count as idle
    // time.
    const auto start = SteadyClock::now();
    (*st)->SetReadDeadline(start + 10s);
    char buf[64];
    auto r = co_await (*st)->ReadFrom(net::buffer(buf));
    co_return std::make_pair(r ? std::string("datagram") : r.error().Text(),
                             SteadyClock::now() - start);
  };
  // The read deadline of 10 s is shorter than this limit of 15 s, so a relay that is never aborted
  // shows up as a wrong text instead of a stuck task.
  auto [text, took] = RunTask(io, run(), 15s);
  EXPECT_EQ(text, "tunnel: UDP 中继空闲超时");
  EXPECT_GE(took, 1s);
  // A one-second limit is first noticed at the check after five seconds; the other two are slack
  // for a slow machine.
  EXPECT_LE(took, 7s);
  s->Close();
  test::Drain(io);
  // `ln` is a local used by the server's thread, so it is closed there and stays alive until the
  // join.
  net::post(sio, [&] { ln.close(); });
  for (int i = 0; i < 250 && !drained; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(drained) << "server connections did not end";
  sio.stop();
  th.join();
}

TEST(TunnelServerParts, EgressAddressSkipsNonRoutableLocals) {
  struct Case {
    const char* local;
    const char* egress;  // "" for none
  };
  // Two IPv4-mapped addresses are included: the public one comes out as plain IPv4, the loopback
  // one is refused like its IPv4 form.
  const Case cases[] = {
      {"203.0.113.7", "203.0.113.7"},   {"::ffff:198.51.100.2", "198.51.100.2"},
      {"2001:db8::5", "2001:db8::5"},   {"0.0.0.0", ""},
      {"::", ""},                       {"127.0.0.1", ""},
      {"::1", ""},                      {"169.254.3.4", ""},
      {"fe80::1", ""},                  {"224.0.0.1", ""},
      {"ff02::1", ""},                  {"::ffff:127.0.0.1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local);
    auto got = EgressFor(net::ip::make_address(c.local));
    EXPECT_EQ(got ? got->to_string() : "", c.egress);
    if (got) {
      // The family is checked apart from the text: a result is IPv4 exactly when its expected text
      // has no colon.
      EXPECT_EQ(got->is_v4(), std::string_view(c.egress).find(':') == std::string::npos);
    }
  }
}

TEST(TunnelServerParts, ResetReasonCutsLongErrorsOnACharacterBoundary) {
  EXPECT_EQ(ResetReason(kReasonDialPrefix, "dial tcp 1.2.3.4:5: i/o timeout"),
            "tunnel: 目标连不上（dial tcp 1.2.3.4:5: i/o timeout）");
  // At 120 bytes the error text still fits whole. One byte more, in the next case, and it is cut
  // back to 120 with an ellipsis.
  const std::string exact(120, 'a');
  EXPECT_EQ(ResetReason(kReasonUDPStartPrefix, exact),
            "tunnel: UDP 中继启动失败（" + exact + "）");
  EXPECT_EQ(ResetReason(kReasonDialPrefix, exact + "b"),
            "tunnel: 目标连不上（" + exact + "…）");
  // 119 ASCII bytes and a three-byte character: the character is not split.
  const std::string split = std::string(119, 'a') + "错误";
  EXPECT_EQ(ResetReason(kReasonDialPrefix, split),
            "tunnel: 目标连不上（" + std::string(119, 'a') + "…）");
}

}  // namespace
}  // namespace velk::tunnel
