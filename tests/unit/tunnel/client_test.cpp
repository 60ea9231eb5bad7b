#include "tunnel/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "support/peers.hpp"
#include "tunnel/proto.hpp"
#include "tunnel/server.hpp"
#include "tunnel/session.hpp"
#include "tunnel/stream.hpp"
#include "support/keypair.hpp"

namespace velk::tunnel {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPassword = "a-good-long-password";

// Short periods so that a silent session ends within a second or two.
const KeepAliveTiming kFast{100ms, 1000ms, 400ms};

const KeyPair& serverPair() { return test::LoopbackKeyPair(); }

void logEscape(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    ADD_FAILURE() << "test task threw: " << err.what();
  }
}

// A TCP relay in front of a server that the test can stall and cut. It counts the connections
// it accepts and the ones the client side ended (EOF or reset from the client).
class Gate {
 public:
  Gate(net::io_context& io, uint16_t backend)
      : io_(io), ln_(io, tcp::endpoint(net::ip::address_v4::loopback(), 0)), backend_(backend) {
    net::co_spawn(io_, acceptLoop(), logEscape);
  }

  std::string Addr() const {
    return "127.0.0.1:" + std::to_string(ln_.local_endpoint().port());
  }

  // While frozen, nothing is read or forwarded in either direction; new connections are
  // accepted and held.
  void Freeze(bool on) { frozen_ = on; }
  // Drops every relayed connection.
  void Cut() {
    net::post(io_, [this] {
      for (auto& w : pairs_) {
        if (auto p = w.lock()) p->close();
      }
      pairs_.clear();
    });
  }
  void Stop() {
    net::post(io_, [this] { ln_.close(); });
    Freeze(false);
    Cut();
  }

  std::atomic<int> accepts{0};
  std::atomic<int> clientEnded{0};

 private:
  struct Pair {
    Pair(net::io_context& io) : client(io), server(io) {}
    void close() {
      boost::system::error_code ec;
      client.close(ec);
      server.close(ec);
    }
    tcp::socket client;
    tcp::socket server;
  };

  Task<void> acceptLoop() {
    for (;;) {
      auto p = std::make_shared<Pair>(io_);
      auto [ec] = co_await ln_.async_accept(p->client, kAwait);
      if (ec) co_return;
      ++accepts;
      auto [cec] = co_await p->server.async_connect(
          tcp::endpoint(net::ip::address_v4::loopback(), backend_), kAwait);
      if (cec) {
        p->close();
        continue;
      }
      pairs_.push_back(p);
      net::co_spawn(io_, pump(p, true), logEscape);
      net::co_spawn(io_, pump(p, false), logEscape);
    }
  }

  Task<void> waitThawed() {
    net::steady_timer t(io_);
    while (frozen_) {
      t.expires_after(5ms);
      co_await t.async_wait(kAwait);
    }
  }

  Task<void> pump(std::shared_ptr<Pair> p, bool fromClient) {
    tcp::socket& src = fromClient ? p->client : p->server;
    tcp::socket& dst = fromClient ? p->server : p->client;
    char buf[16384];
    for (;;) {
      co_await waitThawed();
      auto [rec, n] = co_await src.async_read_some(net::buffer(buf), kAwait);
      if (rec) {
        if (fromClient && (rec == net::error::eof || rec == net::error::connection_reset)) {
          ++clientEnded;
        }
        p->close();
        co_return;
      }
      co_await waitThawed();
      auto [wec, wn] = co_await net::async_write(dst, net::buffer(buf, n), kAwait);
      (void)wn;
      if (wec) {
        p->close();
        co_return;
      }
    }
  }

  net::io_context& io_;
  tcp::acceptor ln_;
  uint16_t backend_;
  std::atomic<bool> frozen_{false};
  std::vector<std::weak_ptr<Pair>> pairs_;  // io thread only
};

// A scripted tunnel server: completes TLS, then either answers the hello with a wrong tag or
// runs the real hello exchange and then never sends another byte.
class FakeServer {
 public:
  enum class Mode { kWrongTag, kSilentAfterHello };

  FakeServer(net::io_context& io, Mode mode)
      : io_(io), ln_(io, tcp::endpoint(net::ip::address_v4::loopback(), 0)), mode_(mode) {
    auto ctx = ServerTLSConfig(serverPair());
    if (!ctx) throw std::runtime_error(ctx.error().Text());
    net::co_spawn(io_, acceptLoop(*ctx), logEscape);
  }

  std::string Addr() const {
    return "127.0.0.1:" + std::to_string(ln_.local_endpoint().port());
  }
  void Stop() {
    net::post(io_, [this] {
      ln_.close();
      for (auto& w : conns_) {
        if (auto c = w.lock()) c->Close();
      }
    });
  }

  std::atomic<int> accepts{0};

 private:
  Task<void> acceptLoop(std::shared_ptr<net::ssl::context> ctx) {
    for (;;) {
      auto [ec, sock] = co_await ln_.async_accept(kAwait);
      if (ec) co_return;
      ++accepts;
      auto made = NewTlsConn(ctx, std::make_unique<TcpConn>(std::move(sock)), false);
      if (!made) continue;
      auto conn = *made;
      conns_.push_back(conn);
      net::co_spawn(io_, serve(conn), logEscape);
    }
  }

  Task<void> serve(std::shared_ptr<TlsConn> conn) {
    if (!co_await TLSServerHandshake(*conn, "", SteadyClock::now() + 5s)) co_return;
    if (mode_ == Mode::kWrongTag) {
      std::string hello(kClientHelloSize, '\0');
      if (!co_await ReadFull(*conn, net::buffer(hello))) co_return;
      const std::string answer(kServerHelloSize, '\x5a');
      if (!co_await conn->Write(net::buffer(answer))) co_return;
    } else {
      auto hs = co_await ServerHandshake(*conn, DeriveKey(kPassword));
      if (!hs || hs->kind != ServerHandshakeResult::Kind::kAuthenticated) co_return;
    }
    char buf[4096];
    while (co_await conn->ReadSome(net::buffer(buf))) {
    }
    conn->Close();
  }

  net::io_context& io_;
  tcp::acceptor ln_;
  Mode mode_;
  std::vector<std::weak_ptr<TlsConn>> conns_;  // io thread only
};

// The real server on 127.0.0.1:0 behind a Gate, and room for fake servers, all served by one
// thread; the clients run on a small pool of their own.
class TunnelClient : public ::testing::Test {
 protected:
  void SetUp() override {
    acceptor_ = std::make_unique<tcp::acceptor>(
        sio_, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    ServerConfig cfg;
    cfg.Addr = "127.0.0.1:" + std::to_string(acceptor_->local_endpoint().port());
    cfg.PSK = std::string(kPassword);
    cfg.Cert = serverPair();
    cfg.Log = [this](const std::string& line) { Note(line); };
    net::co_spawn(sio_, ServeListener(*acceptor_, std::move(cfg)),
                  [](std::exception_ptr, Status) {});
    gate_ = std::make_unique<Gate>(sio_, acceptor_->local_endpoint().port());
    thread_ = std::thread([this] {
      sio_.run();
      drained_ = true;
    });
  }

  void TearDown() override {
    for (auto& c : clients_) c->Close();
    clients_.clear();
    gate_->Stop();
    for (auto& f : fakes_) f->Stop();
    net::post(sio_, [this] { acceptor_->close(); });
    for (int i = 0; i < 250 && !drained_; ++i) std::this_thread::sleep_for(20ms);
    if (!drained_) ADD_FAILURE() << "server connections did not end";
    sio_.stop();
    thread_.join();
    pool_.join();
  }

  std::shared_ptr<Client> NewClient(std::string addr, std::string pin,
                                    std::string psk = std::string(kPassword)) {
    Config cfg{std::move(addr), std::move(psk), std::move(pin), ""};
    auto c = Client::NewClient(pool_.get_executor(), cfg,
                               [this](const std::string& line) { Note("client: " + line); },
                               kFast);
    if (!c) throw std::runtime_error(c.error().Text());
    clients_.push_back(*c);
    return *c;
  }
  std::shared_ptr<Client> GatedClient() { return NewClient(gate_->Addr(), serverPair().pin); }

  FakeServer& Fake(FakeServer::Mode mode) {
    fakes_.push_back(std::make_unique<FakeServer>(sio_, mode));
    return *fakes_.back();
  }

  template <class T>
  std::future<T> Spawn(Task<T> t) {
    // Each caller on a strand of its own, as the engine's relays are.
    return net::co_spawn(net::make_strand(pool_), std::move(t), net::use_future);
  }
  template <class T>
  T Run(Task<T> t, SteadyClock::duration limit = 10s) {
    auto f = Spawn(std::move(t));
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
    return f.get();
  }

  static bool WaitFor(const std::function<bool()>& cond, SteadyClock::duration limit = 3s) {
    const auto until = SteadyClock::now() + limit;
    while (!cond()) {
      if (SteadyClock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  void Note(const std::string& line) {
    std::lock_guard lk(logMu_);
    logs_.push_back(line);
  }
  int Logged(const std::string& prefix) {
    std::lock_guard lk(logMu_);
    int n = 0;
    for (const auto& l : logs_) n += l.starts_with(prefix) ? 1 : 0;
    return n;
  }

  // "ok" when a stream to the echo server carries `msg` there and back.
  Task<std::string> Echo(std::shared_ptr<Client> c, uint16_t echoPort, std::string msg) {
    auto st = co_await c->Dial(Context(), "127.0.0.1:" + std::to_string(echoPort));
    if (!st) co_return "dial: " + st.error().Text();
    (*st)->SetReadDeadline(SteadyClock::now() + 5s);
    if (auto w = co_await (*st)->Write(net::buffer(msg)); !w) co_return w.error().Text();
    std::string got(msg.size(), '\0');
    if (auto r = co_await ReadFull(**st, net::buffer(got)); !r) co_return r.error().Text();
    (*st)->Close();
    co_return got == msg ? "ok" : "mismatch: " + got;
  }

  Task<Result<std::shared_ptr<Session>>> GetSession(std::shared_ptr<Client> c, Context ctx) {
    co_return co_await c->Session(ctx);
  }

  // Declared first so that it outlives everything bound to it.
  net::io_context sio_;
  net::thread_pool pool_{3};
  std::unique_ptr<Gate> gate_;

 private:
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::vector<std::unique_ptr<FakeServer>> fakes_;
  std::vector<std::shared_ptr<Client>> clients_;
  std::thread thread_;
  std::atomic<bool> drained_{false};
  std::mutex logMu_;
  std::vector<std::string> logs_;
};

TEST(TunnelClientConfig, ChecksAddressAndPasswordAfterTrimming) {
  net::io_context io;
  struct Case {
    const char* name;
    std::string addr, psk;
    std::string want;  // error text, or "" for success
  };
  const Case cases[] = {
      {"no port", "example.com", "pw", std::string(kErrBadServerAddr)},
      {"blank address", "  ", "pw", std::string(kErrBadServerAddr)},
      {"too many colons", "1::2:443", "pw", std::string(kErrBadServerAddr)},
      {"blank password", "example.com:443", " \t ", std::string(kErrNoPassword)},
      {"padded", "  example.com:443\n", " pw ", ""},
      {"bracketed IPv6", "[::1]:443", "pw", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Client::NewClient(io.get_executor(), Config{c.addr, c.psk, "", ""});
    if (!c.want.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.want);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ((*r)->Cfg().Addr, std::string(TrimSpace(c.addr)));
    EXPECT_EQ((*r)->Cfg().PSK, std::string(TrimSpace(c.psk)));
    EXPECT_EQ((*r)->Connects(), 0u);
  }
}

TEST_F(TunnelClient, ConcurrentDialsShareOneConnectionAndSession) {
  test::TcpEchoServer echo(false);
  // The password is trimmed before the key is derived, or the server would refuse us.
  auto c = NewClient(gate_->Addr(), serverPair().pin, "  " + std::string(kPassword) + " ");
  std::vector<std::future<std::string>> rounds;
  for (int i = 0; i < 10; ++i) {
    rounds.push_back(Spawn(Echo(c, echo.Port(), "stream number " + std::to_string(i))));
  }
  for (auto& r : rounds) {
    ASSERT_EQ(r.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(r.get(), "ok");
  }
  EXPECT_EQ(gate_->accepts.load(), 1);
  EXPECT_EQ(c->Connects(), 1u);
  EXPECT_EQ(Logged("session from "), 1);

  // The session stays the current one until it ends.
  auto a = Run(GetSession(c, Context()));
  auto b = Run(GetSession(c, Context()));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(c->Connects(), 1u);
}

TEST_F(TunnelClient, FailedHandshakesReturnTheirErrorsAndAreNotRetried) {
  auto& wrongTag = Fake(FakeServer::Mode::kWrongTag);
  std::string badPin = serverPair().pin;
  badPin[20] = badPin[20] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::shared_ptr<Client> client;
    std::string want;
    bool prefixOnly;
  };
  const Case cases[] = {
      {"pin differs in one character", NewClient(gate_->Addr(), badPin),
       std::string(kErrPinMismatch), false},
      {"wrong password", NewClient(gate_->Addr(), serverPair().pin, "not the password"),
       "tunnel: 认证失败: 服务端拒绝了连接（", true},
      {"wrong server tag", NewClient(wrongTag.Addr(), serverPair().pin),
       std::string(kErrAuthFailed), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Run(c.client->Dial(Context(), "127.0.0.1:9"));
    ASSERT_FALSE(r);
    if (c.prefixOnly) {
      EXPECT_TRUE(r.error().Text().starts_with(c.want)) << r.error().Text();
      EXPECT_TRUE(r.error().Text().ends_with("）")) << r.error().Text();
    } else {
      EXPECT_EQ(r.error().Text(), c.want);
    }
    EXPECT_EQ(c.client->Connects(), 1u);
  }
  EXPECT_EQ(Logged("session from "), 0);
}

TEST_F(TunnelClient, SessionThatStopsHearingFromTheServerEndsAndIsReplaced) {
  test::TcpEchoServer echo(false);
  auto c = GatedClient();
  auto first = Run(GetSession(c, Context()));
  ASSERT_TRUE(first) << first.error().Text();
  auto s = *first;

  // Answered pings keep an otherwise idle session alive well past the idle limit.
  std::this_thread::sleep_for(kFast.idle + 300ms);
  ASSERT_FALSE(s->Ended()) << s->Err()->Text();

  // The server falls silent: the first ping after the write deadline fails and ends it.
  gate_->Freeze(true);
  auto ended = Run([](std::shared_ptr<Session> sess) -> Task<int64_t> {
    co_await sess->Done();
    co_return NowUnixMs();
  }(s));
  const auto silentFor = std::chrono::milliseconds(ended - s->LastRecv());
  EXPECT_GE(silentFor, kFast.writeTimeout - 5ms);
  ASSERT_TRUE(s->Err());
  EXPECT_EQ(s->Err()->Text(), kErrTimeout);
  EXPECT_EQ(Logged("client: "), 0);

  gate_->Freeze(false);
  EXPECT_EQ(Run(Echo(c, echo.Port(), "after the silence")), "ok");
  EXPECT_EQ(c->Connects(), 2u);
  EXPECT_EQ(gate_->accepts.load(), 2);
}

TEST_F(TunnelClient, SessionThatNeverHearsAFrameEndsIdleAndIsReplaced) {
  auto& silent = Fake(FakeServer::Mode::kSilentAfterHello);
  auto c = NewClient(silent.Addr(), serverPair().pin);
  const auto start = SteadyClock::now();
  auto first = Run(GetSession(c, Context()));
  ASSERT_TRUE(first) << first.error().Text();
  auto s = *first;
  Run([](std::shared_ptr<Session> sess) -> Task<bool> {
    co_await sess->Done();
    co_return true;
  }(s));
  const auto took = SteadyClock::now() - start;
  ASSERT_TRUE(s->Err());
  EXPECT_EQ(s->Err()->Text(), kErrSessionIdle);
  EXPECT_GE(took, kFast.idle);
  EXPECT_EQ(Logged("client: session idle too long, closing"), 1);

  auto second = Run(GetSession(c, Context()));
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_NE(second->get(), s.get());
  EXPECT_EQ(c->Connects(), 2u);
  EXPECT_EQ(silent.accepts.load(), 2);
}

TEST_F(TunnelClient, WaitersFollowTheConnectInFlight) {
  auto c = GatedClient();
  // Held connections: the first caller's TLS handshake hangs.
  gate_->Freeze(true);
  auto connecting = Spawn(GetSession(c, Context()));
  ASSERT_TRUE(WaitFor([&] { return gate_->accepts.load() == 1; }));

  // A waiter whose context ends returns at once with the context's error.
  const auto t0 = SteadyClock::now();
  auto late = Run(GetSession(c, Context().WithTimeout(150ms)));
  const auto waited = SteadyClock::now() - t0;
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "context deadline exceeded");
  EXPECT_TRUE(late.error().Is(ErrorKind::kTimeout));
  EXPECT_GE(waited, 150ms);
  EXPECT_LT(waited, 1s);
  EXPECT_EQ(c->Connects(), 1u);

  // A waiter whose awaited attempt fails makes an attempt of its own.
  auto patient = Spawn(GetSession(c, Context()));
  std::this_thread::sleep_for(100ms);
  gate_->Cut();
  ASSERT_EQ(connecting.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(connecting.get());
  ASSERT_TRUE(WaitFor([&] { return gate_->accepts.load() == 2; }));
  gate_->Freeze(false);
  ASSERT_EQ(patient.wait_for(5s), std::future_status::ready);
  auto got = patient.get();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_FALSE((*got)->Ended());
  EXPECT_EQ(c->Connects(), 2u);
}

TEST_F(TunnelClient, CloseFailsOpenStreamsAndLaterCalls) {
  test::TcpEchoServer echo(false);
  auto c = GatedClient();
  auto tcp = Run(c->Dial(Context(), "127.0.0.1:" + std::to_string(echo.Port())));
  ASSERT_TRUE(tcp) << tcp.error().Text();
  auto udp = Run(c->OpenUDP(Context()));
  ASSERT_TRUE(udp) << udp.error().Text();

  c->Close();
  auto io = [](std::shared_ptr<Stream> t, std::shared_ptr<Stream> u) -> Task<std::string> {
    char buf[16];
    auto r = co_await t->ReadSome(net::buffer(buf));
    auto w = co_await t->Write(net::buffer(std::string_view("late")));
    auto ur = co_await u->ReadFrom(net::buffer(buf));
    auto uw = co_await u->WriteTo("late", "127.0.0.1:9");
    if (r || w || ur || uw) co_return "an operation succeeded";
    co_return r.error().Text() + "|" + w.error().Text() + "|" + ur.error().Text() + "|" +
        uw.error().Text();
  };
  const std::string closed(kErrSessionClosed);
  EXPECT_EQ(Run(io(*tcp, *udp)), closed + "|" + closed + "|" + closed + "|" + closed);

  auto d = Run(c->Dial(Context(), "127.0.0.1:9"));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), closed);
  auto u = Run(c->OpenUDP(Context()));
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Text(), closed);
  EXPECT_EQ(c->Connects(), 1u);
  EXPECT_TRUE(WaitFor([&] { return gate_->clientEnded.load() == 1; }));
}

TEST_F(TunnelClient, CloseDuringConnectEndsTheSessionItMakes) {
  auto c = GatedClient();
  gate_->Freeze(true);
  auto connecting = Spawn(GetSession(c, Context()));
  ASSERT_TRUE(WaitFor([&] { return gate_->accepts.load() == 1; }));
  auto waiting = Spawn(GetSession(c, Context()));
  std::this_thread::sleep_for(50ms);

  c->Close();
  // The waiter does not sit out the connect.
  ASSERT_EQ(waiting.wait_for(1s), std::future_status::ready);
  auto w = waiting.get();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), kErrSessionClosed);

  // So does the caller that started the connect.
  ASSERT_EQ(connecting.wait_for(1s), std::future_status::ready);
  // The connect completes (the server sees an authenticated session) and is ended at once.
  gate_->Freeze(false);
  auto r = connecting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), kErrSessionClosed);
  EXPECT_TRUE(WaitFor([&] { return Logged("session from ") == 1; }));
  EXPECT_TRUE(WaitFor([&] { return gate_->clientEnded.load() == 1; }));
  EXPECT_EQ(c->Connects(), 1u);
  EXPECT_EQ(gate_->accepts.load(), 1);
}

TEST_F(TunnelClient, DroppingTheClientEndsItsSession) {
  auto addr = gate_->Addr();
  Config cfg{addr, std::string(kPassword), serverPair().pin, ""};
  auto c = Client::NewClient(pool_.get_executor(), cfg, {}, kFast);
  ASSERT_TRUE(c);
  auto s = Run(GetSession(*c, Context()));
  ASSERT_TRUE(s) << s.error().Text();
  c->reset();
  ASSERT_TRUE(WaitFor([&] { return (*s)->Ended(); }));
  EXPECT_EQ((*s)->Err()->Text(), kErrSessionClosed);
  EXPECT_TRUE(WaitFor([&] { return gate_->clientEnded.load() == 1; }));
}

}  // namespace
}  // namespace velk::tunnel
