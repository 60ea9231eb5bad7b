#include "tunnel/handshake.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/codec.hpp"
#include "support/async.hpp"
#include "support/keypair.hpp"

namespace velk::tunnel {
namespace {

using namespace std::chrono_literals;
using test::RunTask;
using Kind = ServerHandshakeResult::Kind;

template <size_t N>
std::array<uint8_t, N> fromHex(std::string_view hex) {
  auto raw = HexDecode(hex);
  std::array<uint8_t, N> out{};
  if (!raw || raw->size() != N) {
    ADD_FAILURE() << "bad hex " << hex;
    return out;
  }
  std::memcpy(out.data(), raw->data(), N);
  return out;
}

// Fills the array with from, from + 1 and so on, wrapping at 256: counting<32>(0x40) gives 0x40 to
// 0x5f. Unequal neighbours make a shifted copy visible, which a constant fill would hide.
template <size_t N>
std::array<uint8_t, N> counting(uint8_t from) {
  std::array<uint8_t, N> a{};
  for (size_t i = 0; i < N; ++i) a[i] = static_cast<uint8_t>(from + i);
  return a;
}

template <size_t N>
std::string hex(const std::array<uint8_t, N>& a) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(a.data()), N));
}

// Completion of background test tasks: an escaped exception fails the test.
void failOnThrow(std::exception_ptr e) {
  if (e) ADD_FAILURE() << "background task threw";
}

// Values computed independently (Python hashlib/hmac) from the labels and layouts.
constexpr std::string_view kVectorPassword = "correct horse battery";
constexpr std::string_view kVectorKey =
    "271296ddf26b9d506e6efc43b2aca0a596cc70b63f59da927f50bdcb50fd7377";
constexpr std::string_view kVectorClientTag =
    "7f4703c7db5967c76f72e6f579805087a2b3b827e29a5a0706af354b7ccd1ec9";
constexpr std::string_view kVectorServerTag =
    "a23d3a1fe24122e5a2af7a253040d22f7cbd68f4a0223da3927073003084a812";

TEST(TunnelHello, LabelsHaveTheirFixedSizes) {
  // The 15 bytes include the label's final zero byte, which a length taken with strlen would lose.
  EXPECT_EQ(kKeyLabel.size(), 15u);
  EXPECT_EQ(kKeyLabel.back(), '\0');
  EXPECT_EQ(kExporterLabel.size(), 14u);
  EXPECT_NE(kClientDirection, kServerDirection);
}

TEST(TunnelHello, MatchesHandComputedVector) {
  const Key key = DeriveKey(kVectorPassword);
  EXPECT_EQ(hex(key), kVectorKey);
  // The three inputs cover separate ranges, 0x00 to 0x1f, 0x40 to 0x5f and 0x80 to 0x9f, so mixing
  // up two of them changes the tags.
  const Nonce cn = counting<32>(0x00);
  const Binding binding = counting<32>(0x40);
  const Nonce sn = counting<32>(0x80);

  // Client layout: magic at 0 to 3, nonce at 4 to 35, tag at 36 to 67, 68 bytes in total. The
  // server hello has no magic: nonce at 0 to 31, tag at 32 to 63.
  const ClientHelloBytes ch = encodeClientHello(key, cn, binding);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ch.data()), 4), "VKT1");
  EXPECT_EQ(HexEncode(std::string_view(reinterpret_cast<const char*>(ch.data()) + 4, 32)),
            hex(cn));
  EXPECT_EQ(HexEncode(std::string_view(reinterpret_cast<const char*>(ch.data()) + 36, 32)),
            kVectorClientTag);
  EXPECT_EQ(clientNonceOf(ch), cn);
  EXPECT_TRUE(verifyClientHello(key, binding, ch));

  // The server's tag also covers the client nonce, which ties the answer to this one hello. That
  // nonce is not among the 64 bytes sent, so the verifier has to be given it.
  const ServerHelloBytes sh = encodeServerHello(key, sn, cn, binding);
  EXPECT_EQ(HexEncode(std::string_view(reinterpret_cast<const char*>(sh.data()), 32)), hex(sn));
  EXPECT_EQ(HexEncode(std::string_view(reinterpret_cast<const char*>(sh.data()) + 32, 32)),
            kVectorServerTag);
  EXPECT_TRUE(verifyServerHello(key, cn, binding, sh));

  auto fresh = clientHello(key, binding);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(verifyClientHello(key, binding, *fresh));
  EXPECT_NE(clientNonceOf(*fresh), cn);
}

// Every byte of a hello counts: nonce, tag and (for the client) the magic.
TEST(TunnelHello, AnyAlteredByteOrContextFailsVerification) {
  const Key key = DeriveKey(kVectorPassword);
  const Nonce cn = counting<32>(0x00);
  const Binding binding = counting<32>(0x40);
  const ClientHelloBytes ch = encodeClientHello(key, cn, binding);
  const ServerHelloBytes sh = encodeServerHello(key, counting<32>(0x80), cn, binding);

  for (size_t i = 0; i < ch.size(); ++i) {
    ClientHelloBytes bad = ch;
    bad[i] ^= 0x01;
    EXPECT_FALSE(verifyClientHello(key, binding, bad)) << "client byte " << i;
  }
  for (size_t i = 0; i < sh.size(); ++i) {
    ServerHelloBytes bad = sh;
    bad[i] ^= 0x80;
    EXPECT_FALSE(verifyServerHello(key, cn, binding, bad)) << "server byte " << i;
  }
  Binding otherBinding = binding;
  otherBinding[31] ^= 1;
  EXPECT_FALSE(verifyClientHello(key, otherBinding, ch));
  EXPECT_FALSE(verifyServerHello(key, cn, otherBinding, sh));
  EXPECT_FALSE(verifyClientHello(DeriveKey("correct horse batterY"), binding, ch));
  EXPECT_FALSE(verifyServerHello(key, counting<32>(0x01), binding, sh));
  // A client tag is no server tag: the direction label separates them.
  ServerHelloBytes mirrored{};
  std::memcpy(mirrored.data(), cn.data(), 32);
  std::memcpy(mirrored.data() + 32, ch.data() + 36, 32);
  EXPECT_FALSE(verifyServerHello(key, cn, binding, mirrored));
  // One byte short of a full hello, so the length has to be checked as well as the tag.
  EXPECT_FALSE(verifyClientHello(key, binding, std::span<const uint8_t>(ch).first(67)));
}

TEST(TunnelHello, AuthFailDelayStaysWithin100To499Ms) {
  EXPECT_EQ(authFailDelay(0), 100ms);
  EXPECT_EQ(authFailDelay(399), 499ms);
  EXPECT_EQ(authFailDelay(400), 100ms);
  // The delay is 100 ms plus the argument modulo 400. Since 10000 is a multiple of 400, the last
  // four digits decide: 6789 - 16 * 400 = 389.
  EXPECT_EQ(authFailDelay(1'700'000'000'123'456'789), 100ms + 389ms);
}

// ---- Over real TLS on loopback ------------------------------------------------------------

struct Fixture {
  KeyPair pair;
  std::shared_ptr<net::ssl::context> serverCtx;
};

// Built once on first use and then shared, so the pins used by the tests belong to the certificate
// the server presents. If building throws, the static stays uninitialised and the next call tries
// again.
const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture out;
    out.pair = test::LoopbackKeyPair();
    auto ctx = ServerTLSConfig(out.pair);
    if (!ctx) throw std::runtime_error(ctx.error().Text());
    out.serverCtx = *ctx;
    return out;
  }();
  return f;
}

// What one accepted connection went through on the server.
struct ServerSide {
  // The coroutine in Serve fills these in step by step, so an empty optional tells how far it got:
  // without tls the TLS handshake has not ended, without hello the password exchange has not. done
  // is set by the completion handler, so it also becomes true after an early return or an
  // exception.
  bool done = false;
  std::optional<Status> tls;
  std::optional<Result<ServerHandshakeResult>> hello;
  std::shared_ptr<TlsConn> conn;
};

class TunnelHandshake : public ::testing::Test {
 protected:
  net::io_context io;
  // Port 0 lets the system pick a free port, which Addr reads back. The acceptor is built from io,
  // so it must stay declared after it.
  tcp::acceptor acceptor{io, tcp::endpoint(net::ip::address_v4::loopback(), 0)};
  const Key key = DeriveKey("a shared password of the line");

  std::string Addr() const { return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }

  // Accepts one connection and runs the server's TLS handshake and hello exchange on it.
  std::shared_ptr<ServerSide> Serve(std::shared_ptr<net::ssl::context> ctx, Key serverKey,
                                    SteadyClock::duration helloTimeout = kHelloTimeout) {
    auto side = std::make_shared<ServerSide>();
    net::co_spawn(
        io,
        [this, side, ctx, serverKey, helloTimeout]() -> Task<void> {
          auto [ec, sock] = co_await acceptor.async_accept(kAwait);
          if (ec) co_return;
          auto made = NewTlsConn(ctx, std::make_unique<TcpConn>(std::move(sock)), false);
          if (!made) co_return;
          side->conn = *made;
          side->tls = co_await TLSServerHandshake(*side->conn, "", SteadyClock::now() + 5s);
          if (!*side->tls) co_return;
          side->hello = co_await ServerHandshake(*side->conn, serverKey,
                                                 SteadyClock::now() + helloTimeout);
        },
        [side](std::exception_ptr) { side->done = true; });
    return side;
  }

  void WaitDone(const ServerSide& side) {
    // The client can finish while the server still has work, for instance its delay before a
    // rejection. An io_context that ran out of work stays stopped and would return immediately,
    // hence the restart. The 50 ms slices let the loop look at done and the 10 s limit again.
    const auto until = SteadyClock::now() + 10s;
    while (!side.done && SteadyClock::now() < until) {
      if (io.stopped()) io.restart();
      io.run_one_for(50ms);
    }
    // ASSERT leaves this helper but not the calling test, so callers still check the optionals
    // before using them.
    ASSERT_TRUE(side.done) << "server side did not finish";
  }

  Result<std::shared_ptr<TlsConn>> Connect(const ClientTLS& tls, const Key& clientKey) {
    return RunTask(io, OpenAuthenticatedConn(Context(), Addr(), tls, clientKey));
  }
};

TEST_F(TunnelHandshake, SucceedsWithAndWithoutPinAndCarriesData) {
  struct Case {
    const char* name;
    std::string pin;
  };
  const Case cases[] = {{"pinned", fixture().pair.pin}, {"no pin", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto side = Serve(fixture().serverCtx, key);
    auto client = Connect(ClientTLSConfig("", c.pin), key);
    ASSERT_TRUE(client) << client.error().Text();
    WaitDone(*side);
    ASSERT_TRUE(side->hello.has_value());
    ASSERT_TRUE(*side->hello) << side->hello->error().Text();
    EXPECT_EQ((*side->hello)->kind, Kind::kAuthenticated);
    EXPECT_EQ((*side->hello)->key, key);
    ASSERT_EQ(SSL_version((*client)->Native()), TLS1_3_VERSION);

    // The connection goes on carrying bytes both ways after the exchange.
    auto roundTrip = [&]() -> Task<std::string> {
      // The ping is read directly after the hello, so a handshake that consumed too many or too
      // few bytes would garble it. A failed step returns its own text, which then shows up in the
      // comparison with "pong".
      std::string ping = "ping", got(4, '\0');
      if (!co_await (*client)->Write(net::buffer(ping))) co_return "client write failed";
      if (!co_await ReadFull(*side->conn, net::buffer(got))) co_return "server read failed";
      if (!co_await side->conn->Write(net::buffer(std::string_view("pong")))) co_return "w";
      if (!co_await ReadFull(**client, net::buffer(got))) co_return "client read failed";
      co_return got;
    };
    EXPECT_EQ(RunTask(io, roundTrip()), "pong");
    (*client)->Close();
    side->conn->Close();
  }
}

TEST_F(TunnelHandshake, PinDifferingInOneCharacterFailsTLS) {
  std::string pin = fixture().pair.pin;
  ASSERT_EQ(pin.size(), 43u);
  // Guarantees a different character at an unchanged length of 43, so the refusal comes from
  // comparing the pin and not from its size.
  pin[10] = pin[10] == 'A' ? 'B' : 'A';
  auto side = Serve(fixture().serverCtx, key);
  auto client = Connect(ClientTLSConfig("localhost", pin), key);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Text(), "tunnel: 服务端证书指纹不匹配");
  WaitDone(*side);
  // In TLS 1.3 the server's handshake ends with the client's last message. A client that refuses
  // the certificate does not send it, so the server fails too and does not reach the hello.
  ASSERT_TRUE(side->tls.has_value());
  EXPECT_FALSE(*side->tls);
  EXPECT_FALSE(side->hello.has_value());
}

TEST_F(TunnelHandshake, WrongPasswordIsClosedSilentlyAfterDelay) {
  auto side = Serve(fixture().serverCtx, key);
  const Key wrong = DeriveKey("another password entirely");
  // Goes through the connection steps one by one instead of using Connect, so that the clock
  // starts after TLS and measures the password exchange alone.
  auto run = [&]() -> Task<std::pair<Result<Key>, SteadyClock::duration>> {
    auto tcpConn = co_await DialTCP(Context(), "tcp", Addr(), 5s);
    if (!tcpConn) co_return std::pair{Result<Key>(Fail(tcpConn.error())), 0s};
    const ClientTLS tls = ClientTLSConfig("", fixture().pair.pin);
    auto conn = *NewTlsConn(tls.ctx, std::move(*tcpConn), true);
    auto st = co_await TLSClientHandshake(*conn, tls, SteadyClock::now() + 5s);
    if (!st) co_return std::pair{Result<Key>(Fail(st.error())), 0s};
    const auto t0 = SteadyClock::now();
    auto r = co_await ClientHandshake(*conn, wrong);
    co_return std::pair{std::move(r), SteadyClock::now() - t0};
  };
  auto [result, elapsed] = RunTask(io, run());
  ASSERT_FALSE(result);
  // Zero bytes before the close: the server wrote nothing, not even part of an answer.
  EXPECT_EQ(result.error().Text(), "tunnel: 认证失败: 服务端拒绝了连接（EOF）");
  ASSERT_NE(result.error().Cause(), nullptr);
  EXPECT_EQ(result.error().Cause()->Text(), "tunnel: 认证失败");
  EXPECT_GE(elapsed, 100ms);
  EXPECT_LT(elapsed, 499ms + 400ms);  // slack for a loaded machine
  WaitDone(*side);
  ASSERT_TRUE(side->hello.has_value());
  // A wrong password is a successful Result of kind kRejected, while a timeout comes back as an
  // error.
  ASSERT_TRUE(*side->hello);
  EXPECT_EQ((*side->hello)->kind, Kind::kRejected);
  EXPECT_FALSE(side->conn->IsOpen());
}

// A scripted server: completes TLS, reads the client hello, writes `answer`, then either holds
// the connection until the client gives up or closes it.
Task<void> scriptedServer(tcp::acceptor& acceptor, std::shared_ptr<net::ssl::context> ctx,
                          std::string answer, bool hold) {
  auto [ec, sock] = co_await acceptor.async_accept(kAwait);
  if (ec) co_return;
  auto conn = *NewTlsConn(ctx, std::make_unique<TcpConn>(std::move(sock)), false);
  if (!co_await TLSServerHandshake(*conn, "", SteadyClock::now() + 5s)) co_return;
  // Reading the whole hello matters for the close below: a TCP socket closed with unread input may
  // send a reset, and the client would then not see an EOF.
  std::string hello(kClientHelloSize, '\0');
  if (!co_await ReadFull(*conn, net::buffer(hello))) co_return;
  if (!answer.empty()) co_await conn->Write(net::buffer(answer));
  if (!hold) {
    conn->Close();
    co_return;
  }
  // Waits here until the client closes. conn is local, so returning at once would drop the
  // connection and turn the silent case into an EOF.
  std::string rest(1, '\0');
  co_await conn->ReadSome(net::buffer(rest));
}

TEST_F(TunnelHandshake, ClientRejectsBadOrMissingServerAnswer) {
  struct Case {
    const char* name;
    std::string answer;
    bool hold;
    std::string want;
  };
  // The first answer has the full 64 bytes and fails on its tag, which gives the bare error. The
  // others stop after 10 bytes: a close there reads as unexpected EOF, unlike the plain EOF after
  // zero bytes, and silence runs into the 300 ms timeout passed below.
  const Case cases[] = {
      {"wrong tag", std::string(kServerHelloSize, '\x5a'), true, "tunnel: 认证失败"},
      {"short answer, then close", std::string(10, '\x5a'), false,
       "tunnel: 认证失败: 服务端拒绝了连接（unexpected EOF）"},
      {"short answer, then silence", std::string(10, '\x5a'), true,
       "tunnel: 认证失败: 服务端拒绝了连接（i/o timeout）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::co_spawn(io, scriptedServer(acceptor, fixture().serverCtx, c.answer, c.hold),
                  failOnThrow);
    auto run = [&]() -> Task<Result<Key>> {
      auto tcpConn = co_await DialTCP(Context(), "tcp", Addr(), 5s);
      if (!tcpConn) co_return Fail(tcpConn.error());
      const ClientTLS tls = ClientTLSConfig("", "");
      auto conn = *NewTlsConn(tls.ctx, std::move(*tcpConn), true);
      auto st = co_await TLSClientHandshake(*conn, tls, SteadyClock::now() + 5s);
      if (!st) co_return Fail(st.error());
      auto r = co_await ClientHandshake(*conn, key, 300ms);
      EXPECT_FALSE(conn->IsOpen()) << "failed handshake left it open";
      co_return r;
    };
    auto r = RunTask(io, run());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST_F(TunnelHandshake, ServerHandsBackNonTunnelBytesAndTimesOutSilentClients) {
  // 68 bytes of an HTTP request inside TLS: left open for the caller's fallback answer.
  std::string request = "GET / HTTP/1.1\r\nHost: example\r\nUser-Agent: probe\r\nAccept: */*\r\n";
  // The text is 63 bytes long, and five 'x' bring it to the 68 of a client hello, so the whole
  // request can come back in head.
  request.resize(kClientHelloSize, 'x');
  {
    auto side = Serve(fixture().serverCtx, key);
    auto run = [&]() -> Task<Status> {
      auto tcpConn = co_await DialTCP(Context(), "tcp", Addr(), 5s);
      if (!tcpConn) co_return Fail(tcpConn.error());
      const ClientTLS tls = ClientTLSConfig("", "");
      auto conn = *NewTlsConn(tls.ctx, std::move(*tcpConn), true);
      if (auto st = co_await TLSClientHandshake(*conn, tls, std::nullopt); !st) co_return st;
      if (auto w = co_await conn->Write(net::buffer(request)); !w) co_return Fail(w.error());
      std::string reply(2, '\0');
      co_return co_await ReadFull(*conn, net::buffer(reply));
    };
    net::co_spawn(io, [&]() -> Task<void> {
      // Serve does not signal when hello is set, so this task polls every 10 ms and then plays the
      // caller that sends the fallback answer. The client receiving it shows that the connection
      // was left open.
      while (!side->hello) {
        net::steady_timer t(io, 10ms);
        co_await t.async_wait(kAwait);
      }
      co_await side->conn->Write(net::buffer(std::string_view("ok")));
    }, failOnThrow);
    EXPECT_TRUE(RunTask(io, run()));
    WaitDone(*side);
    ASSERT_TRUE(side->hello && *side->hello);
    EXPECT_EQ((*side->hello)->kind, Kind::kNotTunnel);
    EXPECT_EQ((*side->hello)->head, request);
  }
  {
    // A client that completes TLS and then says nothing.
    auto side = Serve(fixture().serverCtx, key, 200ms);
    // The client has no deadline of its own here, so its read ends when the server gives up after
    // 200 ms and closes.
    auto run = [&]() -> Task<Status> {
      auto tcpConn = co_await DialTCP(Context(), "tcp", Addr(), 5s);
      if (!tcpConn) co_return Fail(tcpConn.error());
      const ClientTLS tls = ClientTLSConfig("", "");
      auto conn = *NewTlsConn(tls.ctx, std::move(*tcpConn), true);
      if (auto st = co_await TLSClientHandshake(*conn, tls, std::nullopt); !st) co_return st;
      std::string b(1, '\0');
      co_return co_await ReadFull(*conn, net::buffer(b));
    };
    auto st = RunTask(io, run());
    EXPECT_FALSE(st);
    WaitDone(*side);
    ASSERT_TRUE(side->hello);
    ASSERT_FALSE(*side->hello);
    EXPECT_EQ(side->hello->error().Text(), "i/o timeout");
    EXPECT_FALSE(side->conn->IsOpen());
  }
}

// TLS 1.2 is refused in both directions: an old client by our server, an old server by our
// client.
TEST_F(TunnelHandshake, Tls12IsRefusedBothWays) {
  {
    auto side = Serve(fixture().serverCtx, key);
    auto oldClient = std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
    // The context is made by hand because it must be capped at TLS 1.2. Verification is off, so
    // the certificate cannot be the cause of the failure.
    SSL_CTX_set_max_proto_version(oldClient->native_handle(), TLS1_2_VERSION);
    oldClient->set_verify_mode(net::ssl::verify_none);
    ClientTLS tls{oldClient, "", ""};
    auto client = Connect(tls, key);
    ASSERT_FALSE(client);
    EXPECT_NE(client.error().Text().find("protocol version"), std::string::npos)
        << client.error().Text();
    WaitDone(*side);
    ASSERT_TRUE(side->tls);
    EXPECT_FALSE(*side->tls);
  }
  {
    auto oldServer = std::make_shared<net::ssl::context>(net::ssl::context::tls_server);
    SSL_CTX* c = oldServer->native_handle();
    SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
    // With a real certificate on the server and its matching pin on the client, the protocol
    // version is left as the reason to fail.
    ASSERT_EQ(SSL_CTX_use_certificate(c, fixture().pair.cert.get()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(c, fixture().pair.key.get()), 1);
    auto side = Serve(oldServer, key);
    auto client = Connect(ClientTLSConfig("", fixture().pair.pin), key);
    ASSERT_FALSE(client);
    WaitDone(*side);
    ASSERT_TRUE(side->tls);
    EXPECT_FALSE(*side->tls);
  }
}

TEST_F(TunnelHandshake, DialErrorsComeBackUnchanged) {
  // Addr asks the acceptor for its port, which fails once it is closed, so the text is saved
  // first.
  const std::string addr = Addr();
  acceptor.close();
  auto client = RunTask(io, OpenAuthenticatedConn(Context(), addr, ClientTLSConfig("", ""), key));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Text(), "dial tcp " + addr + ": connect: connection refused");
}

}  // namespace
}  // namespace velk::tunnel
