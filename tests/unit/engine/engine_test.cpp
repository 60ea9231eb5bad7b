// The engine end to end: real clients (curl and this test process) through the local listener,
// real upstream proxies, a local origin.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "common/clock.hpp"
#include "common/sigpipe.hpp"
#include "engine/inbound.hpp"
#include "engine/manager.hpp"
#include "platform/kernel_pipe.hpp"
#include "support/async.hpp"
#include "support/eventually.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"

namespace velk::engine {
namespace {

using namespace std::chrono_literals;

// Runs a shell command line built from trusted test values and collects its standard output.
test::CommandResult run(const std::string& cmd) { return test::RunCommand(cmd + " 2>/dev/null"); }

using test::eventually;

// A `velk` line to a tunnel server on loopback.
LineSpec tunnelSpec(const test::VelkTunnelPeer& server, const std::string& password) {
  LineSpec spec;
  spec.IP = "127.0.0.1";
  spec.Port = std::to_string(server.Port());
  spec.Password = password;
  spec.Pin = server.Pin();
  spec.Type = flexString{"velk"};
  return spec;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    origin_.Handle("/hello", [](const test::HttpRequest& r) {
      return test::HttpReply::Text(200, "hello " + r.Header("X-Test"));
    });
    origin_.Handle("/big", [](const test::HttpRequest&) {
      return test::HttpReply::Text(200, std::string(320 * 1024, 'x'));
    });
  }
  void TearDown() override {
    if (m_.Running()) (void)m_.Stop();
  }
  void start() {
    ASSERT_TRUE(m_.SetListen("127.0.0.1:0"));
    auto st = m_.Start();
    ASSERT_TRUE(st) << st.error().Text();
    addr_ = m_.BoundAddr();
  }
  // Line 1 through the SOCKS5 peer, line 2 through the tunnel server.
  void addSocksAndTunnelLines(const test::MicrosocksPeer& socks, const test::VelkTunnelPeer& server,
                              const std::string& password) {
    LineSpec viaSocks;
    viaSocks.IP = "127.0.0.1";
    viaSocks.Port = std::to_string(socks.Port());
    ASSERT_TRUE(m_.GetPool().Add(viaSocks.NewLine()).added);
    ASSERT_TRUE(m_.GetPool().Add(tunnelSpec(server, password).NewLine()).added);
  }
  std::string curl(const std::string& proxyArgs, const std::string& url) {
    return "curl -s -m 10 -H 'X-Test: t1' " + proxyArgs + " '" + url + "'";
  }

  test::HttpServer origin_;
  Manager m_{"", "", false};
  std::string addr_;
};

TEST_F(EngineTest, CurlThroughEveryInboundFormAndLine) {
  test::MicrosocksPeer socks;
  ASSERT_TRUE(m_.AddLineText("127.0.0.1:" + std::to_string(socks.Port())));
  start();
  const std::string url = origin_.URL("/hello");
  for (const std::string& proxy :
       {"--socks5-hostname " + addr_, "--socks5 " + addr_, "-x http://" + addr_,
        "-p -x http://" + addr_}) {
    SCOPED_TRACE(proxy);
    auto r = run(curl(proxy, url));
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.out, "hello t1");
  }
  ASSERT_TRUE(eventually([&] { return m_.GetStats().History.List().size() == 4; }));
  auto rec = m_.GetStats().History.List().front();
  EXPECT_EQ(rec.Process, "curl");
  EXPECT_GT(rec.PID, 0u);
  EXPECT_EQ(rec.LineID, 1);
  EXPECT_GT(rec.Up, 0);
  EXPECT_GT(rec.Down, 0);
  EXPECT_TRUE(rec.OK);
  auto& st = m_.GetStats();
  EXPECT_EQ(st.Accepted.load(), 4);
  EXPECT_EQ(st.Forwarded.load(), 4);
  EXPECT_EQ(st.Failed.load(), 0);
  EXPECT_EQ(st.Active.load(), 0);
  auto procs = st.TrafficByProcess();
  ASSERT_EQ(procs.size(), 1u);
  EXPECT_EQ(procs[0].Key, "curl");
  EXPECT_EQ(procs[0].Down, st.BytesDown.load());
  auto lines = st.TrafficByLine();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].ID, 1);
  int64_t seriesDown = 0;
  for (const auto& s : st.Series.Series(60, 10)) seriesDown += s.Down;
  EXPECT_EQ(seriesDown, st.BytesDown.load());
}

TEST_F(EngineTest, RulesRoutePerProgram) {
  ASSERT_TRUE(m_.SetRule("curl", "block"));
  start();
  // No line in the pool: only a direct rule lets a program through.
  auto blocked = run(curl("--socks5-hostname " + addr_, origin_.URL("/hello")));
  EXPECT_NE(blocked.exit, 0);
  EXPECT_EQ(blocked.out, "");
  auto viaHttp = run("curl -s -m 10 -o /dev/null -w '%{http_code}' -x http://" + addr_ + " '" +
                     origin_.URL("/hello") + "'");
  EXPECT_EQ(viaHttp.out, "502");
  EXPECT_EQ(m_.GetStats().Failed.load(), 2);

  ASSERT_TRUE(m_.SetRule("curl", "direct"));
  auto direct = run(curl("-x http://" + addr_, origin_.URL("/hello")));
  EXPECT_EQ(direct.out, "hello t1");
  ASSERT_TRUE(eventually([&] { return !m_.GetStats().History.List().empty(); }));
  EXPECT_EQ(m_.GetStats().History.List().front().LineID, 0);
  EXPECT_TRUE(m_.GetStats().TrafficByLine().empty());  // direct traffic has no line
}

// A SOCKS5 CONNECT from this process; returns the connected socket after the reply.
struct SocksClient {
  net::io_context io;
  tcp::socket s{io};
  std::string reply;
  bool Connect(const std::string& proxy, const std::string& host, uint16_t port) {
    auto hp = SplitHostPort(proxy);
    s.connect(tcp::endpoint(net::ip::make_address(hp->host),
                            static_cast<uint16_t>(std::stoi(hp->port))));
    std::string req("\x05\x01\x00", 3);
    req += std::string("\x05\x01\x00\x03", 4);
    req.push_back(static_cast<char>(host.size()));
    req += host;
    req.push_back(static_cast<char>(port >> 8));
    req.push_back(static_cast<char>(port & 0xFF));
    net::write(s, net::buffer(req));
    std::array<char, 12> buf{};
    boost::system::error_code ec;
    net::read(s, net::buffer(buf), ec);
    reply.assign(buf.data(), 12);
    return !ec && buf[1] == 0 && buf[3] == 0;
  }
};

TEST_F(EngineTest, FailoverFromDeadLine) {
  test::MicrosocksPeer socks;
  const uint16_t dead = test::FreePort();
  ASSERT_TRUE(m_.AddLineText("127.0.0.1:" + std::to_string(dead) + "\n127.0.0.1:" +
                             std::to_string(socks.Port())));
  start();
  test::TcpEchoServer echo;
  SocksClient c;
  ASSERT_TRUE(c.Connect(addr_, "127.0.0.1", echo.Port()));
  net::write(c.s, net::buffer(std::string("ping")));
  std::array<char, 4> back{};
  net::read(c.s, net::buffer(back));
  EXPECT_EQ(std::string(back.data(), 4), "ping");
  auto first = m_.GetPool().Get(1);
  EXPECT_EQ(first->Fails.load(), 1);
  EXPECT_NE(first->LastError().text.find("connection refused"), std::string::npos);
  auto live = m_.GetStats().Tracker.List();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].LineID, 2);
}

TEST_F(EngineTest, KillAndStopEndRelaysAndRecordThem) {
  test::LogCapture log;
  ASSERT_TRUE(m_.SetRule("velk_engine_tests", "direct"));
  start();
  test::TcpEchoServer echo;
  SocksClient a, b;
  ASSERT_TRUE(a.Connect(addr_, "127.0.0.1", echo.Port()));
  ASSERT_TRUE(b.Connect(addr_, "127.0.0.1", echo.Port()));
  net::write(a.s, net::buffer(std::string("12345")));
  std::array<char, 5> back{};
  net::read(a.s, net::buffer(back));
  ASSERT_TRUE(eventually([&] { return m_.GetStats().Tracker.Count() == 2; }));
  auto live = m_.GetStats().Tracker.List();
  EXPECT_EQ(live[0].Process, "velk_engine_tests");
  // Kill the older session (a).
  ASSERT_TRUE(m_.GetStats().Tracker.Kill(live[1].ID));
  boost::system::error_code ec;
  std::array<char, 1> one{};
  net::read(a.s, net::buffer(one), ec);
  EXPECT_TRUE(ec);  // closed by the kill
  ASSERT_TRUE(eventually([&] { return m_.GetStats().History.List().size() == 1; }));
  EXPECT_EQ(m_.GetStats().History.List()[0].Up, 5);

  // Stop ends the live session (b) like a kill: recorded with what it moved so far.
  net::write(b.s, net::buffer(std::string("abc")));
  net::read(b.s, net::buffer(back.data(), 3));
  ASSERT_TRUE(eventually([&] {
    auto l = m_.GetStats().Tracker.List();
    return l.size() == 1 && l[0].Down == 3;
  }));
  ASSERT_TRUE(m_.Stop());
  net::read(b.s, net::buffer(one), ec);
  EXPECT_TRUE(ec);
  EXPECT_TRUE(eventually([&] { return m_.GetStats().Tracker.Count() == 0; }));
  ASSERT_TRUE(eventually([&] { return m_.GetStats().History.List().size() == 2; }));
  const ConnRecord stopped = m_.GetStats().History.List()[0];
  EXPECT_EQ(stopped.Up, 3);
  EXPECT_EQ(stopped.Down, 3);
  EXPECT_TRUE(stopped.OK);
  EXPECT_EQ(log.Matching("exception"), "");
  EXPECT_EQ(m_.Stop().error().Text(), "引擎未运行");
  // Nothing listens any more.
  tcp::socket probe(a.io);
  probe.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"),
                              static_cast<uint16_t>(std::stoi(SplitHostPort(addr_)->port))),
                ec);
  EXPECT_TRUE(ec);
}

TEST_F(EngineTest, RateLimitSlowsTransfer) {
  ASSERT_TRUE(m_.SetRule("curl", "direct"));
  m_.GetStats().Limiter.Set(256, {}, {});  // 262144 B/s, 64 KiB burst
  start();
  const auto t0 = std::chrono::steady_clock::now();
  auto r = run(curl("-x http://" + addr_, origin_.URL("/big")));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.out.size(), 320u * 1024);
  // (327680 - 65536) / 262144 = 1 s at least; an upper bound would only measure the machine.
  EXPECT_GE(took, 900ms);
}

// Echoes `size` bytes of a pattern through the session and checks every byte comes back.
bool echoRoundTrip(tcp::socket& s, size_t size, uint8_t seed) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 31 + seed) & 0xFF);
  std::thread writer([&] { net::write(s, net::buffer(out)); });
  std::string back(size, '\0');
  boost::system::error_code ec;
  net::read(s, net::buffer(back), ec);
  writer.join();
  return !ec && back == out;
}

// A bulk transfer moves kernel-side: every byte arrives and is counted; a limit set mid-way
// still paces the rest of the same session.
TEST_F(EngineTest, BulkTransferIsExactCountedAndStillLimitable) {
  ASSERT_TRUE(m_.SetRule("velk_engine_tests", "direct"));
  test::TcpEchoServer echo;
  start();
  SocksClient c;
  ASSERT_TRUE(c.Connect(addr_, "127.0.0.1", echo.Port()));
  constexpr size_t kBulk = 8u << 20;
  ASSERT_TRUE(echoRoundTrip(c.s, kBulk, 7));
  auto& st = m_.GetStats();
  // Bytes count once they reach the other side, which the relay learns just after the client
  // may have read them.
  EXPECT_TRUE(eventually([&] {
    return st.BytesUp.load() == static_cast<int64_t>(kBulk) &&
           st.BytesDown.load() == static_cast<int64_t>(kBulk);
  })) << st.BytesUp.load() << " up, " << st.BytesDown.load() << " down";

  st.Limiter.Set(512, {}, {});  // 524288 B/s per direction, 64 KiB burst
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(echoRoundTrip(c.s, 1u << 20, 9));
  // (1 MiB - 64 KiB) / 512 KiB/s = 1.875 s at least.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1500ms);
  c.s.close();
  ASSERT_TRUE(eventually([&] { return st.History.List().size() == 1; }));
  const auto rec = st.History.List().front();
  EXPECT_EQ(rec.Up, static_cast<int64_t>(kBulk + (1u << 20)));
  EXPECT_EQ(rec.Down, static_cast<int64_t>(kBulk + (1u << 20)));
}

// One UDP ASSOCIATE through the listener at `proxy`: a datagram to the echo at 127.0.0.1:port
// must come back with the same header (the echo's address) and payload.
void udpAssociateEcho(const std::string& proxy, uint16_t port) {
  net::io_context io;
  tcp::socket ctl(io);
  auto hp = SplitHostPort(proxy);
  ctl.connect(tcp::endpoint(net::ip::make_address(hp->host),
                            static_cast<uint16_t>(std::stoi(hp->port))));
  net::write(ctl, net::buffer(std::string("\x05\x01\x00\x05\x03\x00\x01\0\0\0\0\0\0", 13)));
  std::array<unsigned char, 12> rep{};
  net::read(ctl, net::buffer(rep));
  ASSERT_EQ(rep[3], 0);  // request accepted
  EXPECT_EQ(rep[5], 1);  // after the 2-byte method answer: VER REP RSV ATYP ADDR PORT
  ASSERT_EQ(rep[6], 0x7f);
  const uint16_t relayPort = static_cast<uint16_t>(rep[10] << 8 | rep[11]);
  udp::socket u(io, udp::endpoint(net::ip::address_v4::loopback(), 0));
  std::string dg("\0\0\0\x01\x7f\0\0\x01", 8);
  dg.push_back(static_cast<char>(port >> 8));
  dg.push_back(static_cast<char>(port & 0xFF));
  dg += "datagram";
  udp::endpoint relay(net::ip::address_v4::loopback(), relayPort);
  u.send_to(net::buffer(dg), relay);
  std::array<char, 2048> in{};
  udp::endpoint from;
  size_t n = 0;
  for (int i = 0; i < 100 && n == 0; ++i) {
    if (u.available() > 0) {
      n = u.receive_from(net::buffer(in), from);
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_EQ(n, dg.size());
  EXPECT_EQ(std::string(in.data(), n), dg);
}

TEST_F(EngineTest, UdpAssociateDirectAndThroughDante) {
  test::UdpEchoServer echo;
  test::DantePeer dante;
  ASSERT_TRUE(m_.AddLineText("127.0.0.1:" + std::to_string(dante.Port())));
  start();
  for (bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct" : "dante");
    if (direct) {
      ASSERT_TRUE(m_.SetRule("velk_engine_tests", "direct"));
    } else {
      m_.RemoveRule("velk_engine_tests");
    }
    udpAssociateEcho(addr_, echo.Port());
  }
  EXPECT_GT(m_.GetStats().BytesUp.load(), 0);
}

// curl and this process through a `velk` line to the real tunnel server: every TCP connection
// and the UDP association travel as streams of one tunnel session.
TEST_F(EngineTest, TunnelLineEndToEnd) {
  const std::string password = "a-long-tunnel-password";
  test::VelkTunnelPeer server(VELK_TUNNEL_BINARY, password);
  test::TcpEchoServer echo;
  test::UdpEchoServer udpEcho;
  std::string body(3u << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7919) % 26);
  origin_.Handle("/large", [&](const test::HttpRequest&) { return test::HttpReply::Text(200, body); });
  ASSERT_TRUE(m_.GetPool().Add(tunnelSpec(server, password).NewLine()).added);
  start();

  for (const std::string& proxy : {"--socks5-hostname " + addr_, "-p -x http://" + addr_}) {
    SCOPED_TRACE(proxy);
    auto r = run(curl(proxy, origin_.URL("/large")));
    EXPECT_EQ(r.exit, 0);
    EXPECT_TRUE(r.out == body) << "got " << r.out.size() << " bytes";
  }

  // Many concurrent streams on the one session.
  constexpr int kStreams = 24;
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kStreams; ++i) {
    clients.emplace_back([&, i] {
      SocksClient c;
      if (c.Connect(addr_, "127.0.0.1", echo.Port()) &&
          echoRoundTrip(c.s, 200u << 10, static_cast<uint8_t>(i))) {
        ++ok;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), kStreams);

  udpAssociateEcho(addr_, udpEcho.Port());

  const std::string log = server.Log();
  size_t sessions = 0;
  for (size_t at = log.find("session from"); at != std::string::npos;
       at = log.find("session from", at + 1)) {
    ++sessions;
  }
  EXPECT_EQ(sessions, 1u) << log;
  ASSERT_TRUE(eventually([&] { return m_.GetStats().History.List().size() >= kStreams + 2; }));
  for (const auto& rec : m_.GetStats().History.List()) {
    EXPECT_EQ(rec.LineID, 1);
  }
}

// Validation, probes and benchmarks give a stopped engine's tunnel line a live client on the
// manager's io_context; destroying the manager must take that client down before the context
// (under ASan a wrong order is a use after free).
TEST(ManagerTeardown, TunnelClientMadeWhileStoppedGoesBeforeTheContext) {
  const std::string password = "a-long-tunnel-password";
  test::VelkTunnelPeer server(VELK_TUNNEL_BINARY, password);
  test::HttpServer origin;
  origin.Handle("/ip", [](const test::HttpRequest&) { return test::HttpReply::Text(200, "127.0.0.1"); });
  test::TcpEchoServer echo;
  const std::string echoAddr = "127.0.0.1:" + std::to_string(echo.Port());
  struct Case {
    const char* name;
    std::function<void(Manager&, const LinePtr&)> use;
  };
  const Case cases[] = {
      {"validate", [](Manager& m, const LinePtr&) { (void)m.ValidateIDs(Context(), {1}); }},
      {"probe",
       [&](Manager& m, const LinePtr& l) {
         EXPECT_TRUE(m.ProbeLatency(Context(), l, echoAddr, 5s).Err);
       }},
      {"bench", [](Manager& m, const LinePtr&) { (void)m.Bench(Context(), {1}, 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = std::make_unique<Manager>("127.0.0.1:0", "", false);
    ASSERT_TRUE(m->SetProbe(origin.URL("/ip")));
    ASSERT_TRUE(m->GetPool().Add(tunnelSpec(server, password).NewLine()).added);
    {
      const LinePtr line = m->GetPool().Get(1);
      c.use(*m, line);
      ASSERT_NE(line->Tunnel(), nullptr);
    }
    m.reset();
  }
}

// Sends raw bytes to the listener and returns everything it answers until it closes.
std::string rawExchange(const std::string& addr, const std::string& bytes) {
  net::io_context io;
  tcp::socket s(io);
  auto hp = SplitHostPort(addr);
  s.connect(tcp::endpoint(net::ip::make_address(hp->host),
                          static_cast<uint16_t>(std::stoi(hp->port))));
  net::write(s, net::buffer(bytes));
  s.shutdown(tcp::socket::shutdown_send);  // no more bytes: a short request fails at once
  std::string out;
  boost::system::error_code ec;
  net::read(s, net::dynamic_buffer(out), ec);
  return out;
}

TEST_F(EngineTest, HandshakeRefusals) {
  start();
  const std::string tail = "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string name, send, want;
  } cases[] = {
      {"origin-form", "GET /x HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 400 Bad Request proxy requests must use an absolute URI" + tail},
      {"no version", "GET http://a/\r\n\r\n", "HTTP/1.1 400 Bad Request bad request line" + tail},
      {"connect no port", "connect example.com HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request bad CONNECT target" + tail},
      {"connect bad port", "CONNECT example.com:44a HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request bad CONNECT target" + tail},
      {"header too large", "GET http://a/ HTTP/1.1\r\nX: " + std::string(17000, 'a'),
       "HTTP/1.1 431 Request Header Fields Too Large header too large" + tail},
      {"socks bind", std::string("\x05\x01\x00\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50", 13),
       std::string("\x05\x00", 2)},
      {"socks empty name", std::string("\x05\x01\x02\x05\x01\x00\x03\x00\x00\x50", 10),
       std::string("\x05\x00", 2)},
      {"self target", std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11) +
                          std::string(1, static_cast<char>(std::stoi(SplitHostPort(addr_)->port) >> 8)) +
                          std::string(1, static_cast<char>(std::stoi(SplitHostPort(addr_)->port) & 0xFF)),
       std::string("\x05\x00\x05\x01\x00\x01\x00\x00\x00\x00\x00\x00", 12)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rawExchange(addr_, c.send), c.want);
  }
  EXPECT_EQ(m_.GetStats().Accepted.load(), 1);  // only the self-target request became a session
}

int openFds() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Many clients, good and bad, some vanishing mid-way: every descriptor comes back.
TEST_F(EngineTest, NoDescriptorLeaks) {
  ASSERT_TRUE(m_.SetRule("velk_engine_tests", "direct"));
  test::TcpEchoServer echo;
  start();
  // Warm up every io thread: first uses create lasting state (io_context services, thread
  // pools), and connections spread over the threads.
  for (int i = 0; i < 16; ++i) {
    SocksClient warm;
    ASSERT_TRUE(warm.Connect(addr_, "127.0.0.1", echo.Port()));
  }
  ASSERT_TRUE(eventually([&] { return m_.GetStats().Tracker.Count() == 0; }));
  platform::TrimKernelPipes();  // relays keep a few idle pipes for reuse
  const int before = openFds();
  for (int round = 0; round < 3; ++round) {
    std::vector<std::unique_ptr<SocksClient>> clients;
    for (int i = 0; i < 50; ++i) {
      auto c = std::make_unique<SocksClient>();
      ASSERT_TRUE(c->Connect(addr_, "127.0.0.1", echo.Port()));
      clients.push_back(std::move(c));
    }
    EXPECT_EQ(rawExchange(addr_, "\x16\x03\x01 garbage\r\n\r\n"),
              "HTTP/1.1 400 Bad Request bad request line\r\nContent-Length: 0\r\n"
              "Connection: close\r\n\r\n");
    EXPECT_EQ(rawExchange(addr_, std::string("\x05\x01\x00\x05\x01", 5)), std::string("\x05\x00", 2));
    clients.clear();  // clients vanish without a word
  }
  ASSERT_TRUE(eventually([&] { return m_.GetStats().Tracker.Count() == 0; }));
  EXPECT_TRUE(eventually([&] {
    platform::TrimKernelPipes();
    return openFds() == before;
  })) << [&] {
    std::string names;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      names += e.path().filename().string() + "->" +
               std::filesystem::read_symlink(e.path()).string() + " ";
    }
    return names;
  }() << " vs " << before;
  ASSERT_TRUE(m_.Stop());
}

// A thousand sessions at once: all relayed, all counted live, all gone after the clients leave.
TEST_F(EngineTest, ThousandConcurrentSessions) {
  ASSERT_TRUE(m_.SetRule("velk_engine_tests", "direct"));
  test::TcpEchoServer echo;
  start();
  auto hp = SplitHostPort(addr_);
  const tcp::endpoint proxy(net::ip::make_address(hp->host),
                            static_cast<uint16_t>(std::stoi(hp->port)));
  std::string req("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
  req.push_back(static_cast<char>(echo.Port() >> 8));
  req.push_back(static_cast<char>(echo.Port() & 0xFF));
  net::io_context io;
  constexpr int kSessions = 1000;
  std::vector<tcp::socket> socks;
  socks.reserve(kSessions);
  for (int i = 0; i < kSessions; ++i) {
    tcp::socket& s = socks.emplace_back(io);
    s.connect(proxy);
    net::write(s, net::buffer(req));  // greeting and request in one write
  }
  std::array<char, 12> reply{};
  for (auto& s : socks) {
    net::read(s, net::buffer(reply));
    ASSERT_EQ(reply[1], 0);
    net::write(s, net::buffer("ping", 4));
  }
  std::array<char, 4> back{};
  for (auto& s : socks) {
    net::read(s, net::buffer(back));
    ASSERT_EQ(std::string(back.data(), 4), "ping");
  }
  EXPECT_EQ(m_.GetStats().Tracker.Count(), kSessions);
  EXPECT_EQ(m_.GetStats().Active.load(), kSessions);
  socks.clear();
  EXPECT_TRUE(eventually([&] { return m_.GetStats().Tracker.Count() == 0; }, 10s));
  EXPECT_EQ(m_.GetStats().Forwarded.load(), kSessions);
}

// Every step of a session runs on the thread that accepted it; a tunnel line's sessions move
// once, after the dial, onto the thread of the line's tunnel session and stay there.
TEST_F(EngineTest, SessionsStayOnTheirThread) {
  const std::string password = "a-long-tunnel-password";
  test::VelkTunnelPeer server(VELK_TUNNEL_BINARY, password);
  test::MicrosocksPeer socks;
  test::TcpEchoServer echo;
  addSocksAndTunnelLines(socks, server, password);

  std::mutex mu;
  using Steps = std::vector<std::pair<std::string, std::thread::id>>;
  std::vector<Steps> steps;
  std::map<const Session*, size_t> live;  // a session's address is reused once it is gone
  m_.SetStepHook([&](const Session& s, std::string_view what) {
    std::lock_guard lk(mu);
    if (what == "accepted") {
      live[&s] = steps.size();
      steps.emplace_back();
    }
    steps[live.at(&s)].emplace_back(std::string(what), std::this_thread::get_id());
  });
  start();

  constexpr int kPerRoute = 12;
  for (const char* route : {"direct", "1", "2"}) {
    SCOPED_TRACE(route);
    {
      std::lock_guard lk(mu);
      steps.clear();
      live.clear();
    }
    ASSERT_TRUE(m_.SetRule("velk_engine_tests", route));
    for (int i = 0; i < kPerRoute; ++i) {
      SocksClient c;
      ASSERT_TRUE(c.Connect(addr_, "127.0.0.1", echo.Port()));
      ASSERT_TRUE(echoRoundTrip(c.s, 4096, static_cast<uint8_t>(i)));
    }
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lk(mu);
      size_t done = 0;
      for (const auto& v : steps) done += !v.empty() && v.back().first == "recorded";
      return done == kPerRoute;
    }));
    std::lock_guard lk(mu);
    std::set<std::thread::id> acceptors, relayers;
    for (const auto& v : steps) {
      ASSERT_EQ(v.size(), 5u);
      acceptors.insert(v[0].second);
      relayers.insert(v[3].second);
      // Accept, route and dial share a thread; so do relay and record.
      EXPECT_EQ(v[1].second, v[0].second);
      EXPECT_EQ(v[2].second, v[0].second);
      EXPECT_EQ(v[4].second, v[3].second);
      if (std::string(route) != "2") {
        EXPECT_EQ(v[3].second, v[0].second);
      }
    }
    // The tunnel session lives on one thread, so every relay through it does too.
    if (std::string(route) == "2") {
      EXPECT_EQ(relayers.size(), 1u);
    }
  }
}

namespace {

// A raw SOCKS5 client with bounded waits, for clients that must never hang on a session the
// engine ends under them.
class RawSocks {
 public:
  ~RawSocks() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Connect(uint16_t proxy, uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(proxy);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    std::string req("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
    req.push_back(static_cast<char>(port >> 8));
    req.push_back(static_cast<char>(port & 0xFF));
    if (!Send(req)) return false;
    std::string reply;
    return Recv(reply, 12) && reply[1] == 0;
  }
  bool Send(const std::string& data) {
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  bool Recv(std::string& out, size_t n) {
    out.clear();
    char buf[4096];
    while (out.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) return false;
      const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) return false;
      out.append(buf, static_cast<size_t>(got));
    }
    return true;
  }

 private:
  int fd_ = -1;
};

}  // namespace

// Kill, Stop, Start, rule changes and limit changes, all at once against live relays: nothing
// crashes or races (this test is meant for the thread sanitizer), and the engine ends clean.
TEST_F(EngineTest, ControlOperationsRaceLiveRelays) {
  test::LogCapture log;
  test::MicrosocksPeer socks;
  test::TcpEchoServer echo;
  LineSpec viaSocks;
  viaSocks.IP = "127.0.0.1";
  viaSocks.Port = std::to_string(socks.Port());
  ASSERT_TRUE(m_.GetPool().Add(viaSocks.NewLine()).added);
  ASSERT_TRUE(m_.SetRule("velk_engine_tests", "direct"));
  start();
  // Restarts keep the port the first start got.
  ASSERT_TRUE(m_.Stop());
  ASSERT_TRUE(m_.SetListen(addr_));
  ASSERT_TRUE(m_.Start());
  const auto port = static_cast<uint16_t>(std::stoi(SplitHostPort(addr_)->port));

  std::atomic<bool> done{false};
  std::atomic<int> relayed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      const std::string chunk(8192, static_cast<char>('a' + i));
      while (!done.load()) {
        RawSocks c;
        if (!c.Connect(port, echo.Port())) continue;
        std::string back;
        if (c.Send(chunk) && c.Recv(back, chunk.size()) && back == chunk) ++relayed;
      }
    });
  }
  threads.emplace_back([&] {
    while (!done.load()) {
      for (const auto& s : m_.GetStats().Tracker.List()) {
        if (s.ID % 3 == 0) m_.GetStats().Tracker.Kill(s.ID);
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; !done.load(); ++i) {
      (void)m_.SetRule("velk_engine_tests", i % 2 == 0 ? "1" : "direct");
      m_.RemoveRule("other");
      (void)m_.SetRule("other", "block");
      std::this_thread::sleep_for(2ms);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; !done.load(); ++i) {
      m_.GetStats().Limiter.Set(i % 3 == 0 ? 0 : 4096, {{"other", 64}}, {{1, 8192}});
      m_.GetStats().Limiter.SetProcess("velk_engine_tests", i % 2 == 0 ? 0 : 16384);
      m_.GetStats().Limiter.SetLine(1, i % 4 == 0 ? 0 : 2048);
      std::this_thread::sleep_for(1ms);
    }
  });
  // This thread restarts the engine and decides how long the others run: each round waits for
  // some relays to complete between restarts.
  bool ok = true;
  for (int i = 0; i < 15 && ok; ++i) {
    ok = eventually([&] { return relayed.load() >= 10 * (i + 1); }, 10s);
    EXPECT_TRUE(ok) << "round " << i << ": relays stalled at " << relayed.load();
    if (auto st = m_.Stop(); !st) {
      ADD_FAILURE() << st.error().Text();
      ok = false;
    }
    std::this_thread::sleep_for(3ms);
    if (auto st = m_.Start(); !st) {
      ADD_FAILURE() << st.error().Text();
      ok = false;
    }
  }
  done = true;
  for (auto& t : threads) t.join();
  ASSERT_TRUE(ok);
  ASSERT_TRUE(m_.Stop());
  EXPECT_TRUE(eventually([&] { return m_.GetStats().Tracker.Count() == 0; }));
  EXPECT_TRUE(eventually([&] { return m_.GetStats().Active.load() == 0; }));
  EXPECT_EQ(log.Matching("exception"), "");
}

TEST(HttpInbound, HeaderRewrite) {
  std::string got = closeAfterResponse(
      "GET http://a/ HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\nPROXY-CONNECTION: x\r\n"
      "Keep-Alive: 5\r\nProxy-Authorization: Basic eDp5\r\nX-A: 1\r\n",
      "body");
  EXPECT_EQ(got, "GET http://a/ HTTP/1.1\r\nHost: a\r\nX-A: 1\r\nConnection: close\r\n\r\nbody");
}

TEST(ManagerConfig, ListenAddressChecks) {
  Manager m("", "", false);
  EXPECT_EQ(m.Listen(), "127.0.0.1:1081");
  struct Case {
    std::string in, stored, err;
  } cases[] = {
      {" 127.0.0.1:01081 ", "127.0.0.1:1081", ""},
      {"[::1]:1081", "[::1]:1081", ""},
      {"localhost:1081", "localhost:1081", ""},
      {"127.0.0.1:0", "127.0.0.1:0", ""},
      {"", "", "监听地址不能为空"},
      {"1081", "", "监听地址 \"1081\" 格式应为 host:port"},
      {"127.0.0.1:65536", "", "监听端口 \"65536\" 无效"},
      {"127.0.0.1:-1", "", "监听端口 \"-1\" 无效"},
      {"0.0.0.0:1081", "",
       "监听地址 \"0.0.0.0:1081\" 未限制在本机：本地代理无鉴权，只能绑定 127.0.0.1 / ::1 / localhost"},
      {"192.168.1.2:1081", "",
       "监听地址 \"192.168.1.2:1081\" 未限制在本机：本地代理无鉴权，只能绑定 127.0.0.1 / ::1 / localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto st = m.SetListen(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(m.Listen(), c.stored);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.err);
    }
  }
  EXPECT_EQ(m.SetRule("  ", "3").error().Text(), "进程名不能为空");
}

TEST(ManagerConfig, TransparentModeWithoutRedirectionFailsToStart) {
  Manager m("127.0.0.1:0", "", true);
  auto st = m.Start();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("启动 WFP TCP 透明代理失败: "));
  EXPECT_FALSE(m.Running());
}

// Start publishes the run and releases its lock before it starts serving; a Stop in between
// takes the inbound away, and Start must carry on with its own.
TEST(ManagerConfig, StartAndStopRacingFromTwoThreads) {
  Manager m("127.0.0.1:0", "", false);
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    while (!done.load()) (void)m.Stop();
  });
  for (int started = 0; started < 300;) {
    if (m.Start()) ++started;
  }
  done = true;
  stopper.join();
  if (m.Running()) {
    ASSERT_TRUE(m.Stop());
  }
  ASSERT_TRUE(m.Start());
  EXPECT_NE(m.BoundAddr(), "");
  ASSERT_TRUE(m.Stop());
}

TEST(ManagerConfig, PortInUseAndDoubleStart) {
  Manager a("127.0.0.1:0", "", false);
  ASSERT_TRUE(a.Start());
  EXPECT_EQ(a.Start().error().Text(), "引擎已在运行");
  Manager b(a.BoundAddr(), "", false);
  auto st = b.Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "监听 " + a.BoundAddr() + " 失败: 监听地址 " + a.BoundAddr() +
                                   " 被占用（是否有另一个 VELK 实例，或别的代理软件在用这个端口）");
  ASSERT_TRUE(a.Stop());
}


// ---- sessions that must end: targets that close under an upload, kills, UDP associations ----

// A target that reads a little of each connection and closes it with the rest unread, as an
// HTTP server answering 413 does: the close resets the connection.
class ClosingTarget {
 public:
  ClosingTarget() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd_, 64) != 0 ||
        ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("closing target: listen failed");
    }
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] { run(); });
  }
  ~ClosingTarget() {
    stop_ = true;
    th_.join();
    ::close(lfd_);
  }
  uint16_t Port() const { return port_; }

 private:
  void run() {
    while (!stop_.load()) {
      pollfd p{lfd_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      const int c = ::accept(lfd_, nullptr, nullptr);
      if (c < 0) continue;
      char buf[4096];
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 5000) == 1) (void)::recv(c, buf, sizeof buf, 0);
      const std::string answer =
          "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  int lfd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// A SOCKS5 CONNECT through the listener on `proxy` to 127.0.0.1:port; the socket, or -1.
int socksConnect(uint16_t proxy, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(proxy);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string req("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
  req.push_back(static_cast<char>(port >> 8));
  req.push_back(static_cast<char>(port & 0xFF));
  char reply[12];
  size_t got = 0;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  while (ok && got < sizeof reply) {
    pollfd p{fd, POLLIN, 0};
    const ssize_t n = ::poll(&p, 1, 10000) == 1 ? ::recv(fd, reply + got, sizeof reply - got, 0) : -1;
    ok = n > 0;
    if (ok) got += static_cast<size_t>(n);
  }
  if (!ok || reply[3] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Keeps sending until the connection refuses more bytes (reset or closed under the sender);
// false when it still took them, or kept the sender waiting, after `limit`.
bool uploadUntilRefused(int fd, std::chrono::milliseconds limit) {
  const std::string chunk(64 * 1024, 'u');
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLOUT, 0};
    (void)::poll(&p, 1, 200);
    const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
  }
  return false;
}

// A client that keeps uploading to a target that has read a little and closed: through a
// SOCKS5 line and through a tunnel line alike, the client's sends fail, the session is
// recorded and nothing stays live. Several at once, as a multi-stream upload does.
TEST_F(EngineTest, UploadToATargetThatClosesEndsTheSession) {
  // As in the programs: a relay splicing into a socket its peer has reset gets EPIPE, not the
  // signal.
  IgnoreSIGPIPE();
  const std::string password = "a-long-tunnel-password";
  test::VelkTunnelPeer server(VELK_TUNNEL_BINARY, password);
  test::MicrosocksPeer socks;
  ClosingTarget target;
  addSocksAndTunnelLines(socks, server, password);
  start();
  const auto port = static_cast<uint16_t>(std::stoi(SplitHostPort(addr_)->port));
  auto& st = m_.GetStats();
  constexpr int kClients = 8;
  for (const char* route : {"1", "2"}) {
    SCOPED_TRACE(std::string("line ") + route);
    ASSERT_TRUE(m_.SetRule("velk_engine_tests", route));
    const size_t recorded = st.History.List().size();
    std::atomic<int> refused{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&] {
        const int fd = socksConnect(port, target.Port());
        if (fd < 0) return;
        if (uploadUntilRefused(fd, 20s)) ++refused;
        ::close(fd);
      });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(refused.load(), kClients);
    EXPECT_TRUE(eventually([&] { return st.History.List().size() == recorded + kClients; }, 10s))
        << st.History.List().size() - recorded << " recorded";
    EXPECT_TRUE(eventually([&] { return st.Tracker.Count() == 0 && st.Active.load() == 0; }))
        << st.Tracker.Count() << " live, " << st.Active.load() << " active";
    for (const auto& rec : st.History.List()) EXPECT_GT(rec.Up, 0);
  }
  // The tunnel session took every stream back: a full session's worth of new ones still open.
  ASSERT_TRUE(m_.SetRule("velk_engine_tests", "2"));
  test::TcpEchoServer echo;
  std::vector<int> held;
  for (int i = 0; i < 128; ++i) {
    const int fd = socksConnect(port, echo.Port());
    if (fd < 0) break;
    held.push_back(fd);
  }
  EXPECT_EQ(held.size(), 128u);
  std::string back(4, '\0');
  for (const int fd : held) {
    ASSERT_EQ(::send(fd, "ping", 4, MSG_NOSIGNAL), 4);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    EXPECT_EQ(::recv(fd, back.data(), 4, MSG_WAITALL), 4);
    ::close(fd);
  }
}

// A kill ends the session through any line: the client is closed, the session recorded with
// what it moved, and nothing stays live.
TEST_F(EngineTest, KillEndsSessionsOfEveryLineKind) {
  const std::string password = "a-long-tunnel-password";
  test::VelkTunnelPeer server(VELK_TUNNEL_BINARY, password);
  test::MicrosocksPeer socks;
  test::TcpEchoServer echo;
  addSocksAndTunnelLines(socks, server, password);
  start();
  const auto port = static_cast<uint16_t>(std::stoi(SplitHostPort(addr_)->port));
  auto& st = m_.GetStats();
  constexpr int kSessions = 10;
  for (const char* route : {"direct", "1", "2"}) {
    SCOPED_TRACE(route);
    ASSERT_TRUE(m_.SetRule("velk_engine_tests", route));
    const size_t recorded = st.History.List().size();
    std::vector<std::unique_ptr<RawSocks>> clients;
    for (int i = 0; i < kSessions; ++i) {
      auto c = std::make_unique<RawSocks>();
      ASSERT_TRUE(c->Connect(port, echo.Port()));
      std::string back;
      ASSERT_TRUE(c->Send("12345") && c->Recv(back, 5));
      clients.push_back(std::move(c));
    }
    ASSERT_TRUE(eventually([&] { return st.Tracker.Count() == kSessions; }));
    for (const auto& s : st.Tracker.List()) EXPECT_TRUE(st.Tracker.Kill(s.ID));
    for (auto& c : clients) {
      std::string more;
      EXPECT_FALSE(c->Recv(more, 1));  // closed by the kill
    }
    EXPECT_TRUE(eventually([&] { return st.Tracker.Count() == 0 && st.Active.load() == 0; }, 10s))
        << st.Tracker.Count() << " live, " << st.Active.load() << " active";
    ASSERT_TRUE(eventually([&] { return st.History.List().size() == recorded + kSessions; }))
        << st.History.List().size() - recorded << " recorded";
    const auto list = st.History.List();
    for (int i = 0; i < kSessions; ++i) {
      EXPECT_EQ(list[static_cast<size_t>(i)].Up, 5);
      EXPECT_EQ(list[static_cast<size_t>(i)].Down, 5);
    }
  }
}

// UDP associations through a tunnel line give everything back once their control connection
// closes: descriptors return to the baseline.
TEST_F(EngineTest, UdpAssociationsThroughATunnelLineReleaseEverything) {
  const std::string password = "a-long-tunnel-password";
  test::VelkTunnelPeer server(VELK_TUNNEL_BINARY, password);
  test::UdpEchoServer echo;
  ASSERT_TRUE(m_.GetPool().Add(tunnelSpec(server, password).NewLine()).added);
  start();
  // Warm every io thread (each control connection lands on one by the listeners' port hash)
  // and the tunnel session: first uses create lasting per-thread state.
  const int threads = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  for (int i = 0; i < 16 * threads; ++i) udpAssociateEcho(addr_, echo.Port());
  if (HasFatalFailure()) return;
  auto fdsSettled = [&](int want) {
    return eventually([&] {
      platform::TrimKernelPipes();
      return openFds() == want;
    }, 10s);
  };
  // The baseline is taken once the warm-up's own associations have ended (or stopped
  // changing the count, whatever they leave behind).
  int before = -1;
  for (int stable = 0, i = 0; stable < 5 && i < 100; ++i) {
    std::this_thread::sleep_for(100ms);
    platform::TrimKernelPipes();
    const int now = openFds();
    stable = now == before ? stable + 1 : 0;
    before = now;
  }
  for (int i = 0; i < 60; ++i) udpAssociateEcho(addr_, echo.Port());
  if (HasFatalFailure()) return;
  EXPECT_TRUE(fdsSettled(before)) << openFds() << " descriptors vs " << before;
  ASSERT_TRUE(m_.Stop());
}

}  // namespace
}  // namespace velk::engine
