// Dialing through real proxies on loopback. A missing proxy program fails these tests.

#include "support/peers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <string>

#include "engine/line.hpp"
#include "engine/udp.hpp"
#include "support/async.hpp"

namespace velk::engine {
namespace {

using test::MakeLine;
using test::RunTask;

Task<std::string> echoRoundTrip(Conn& c, std::string msg) {
  auto w = co_await c.Write(net::buffer(msg));
  if (!w) co_return "error: " + w.error().Text();
  std::string out(msg.size(), '\0');
  auto st = co_await ReadFull(c, net::buffer(out));
  if (!st) co_return "error: " + st.error().Text();
  co_return out;
}

// Sets an environment variable for the scope (the TLS roots are read from it once per line).
class EnvGuard {
 public:
  EnvGuard(const char* name, const std::string& value) : name_(name) {
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvGuard() { ::unsetenv(name_); }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  const char* name_;
};

class PeersTest : public ::testing::Test {
 protected:
  // Dials `target` through `line` and checks that bytes come back from the echo server.
  void expectEcho(const Line& line, const std::string& target) {
    auto r = RunTask(io, line.DialContext(Context(), "tcp", target));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(RunTask(io, echoRoundTrip(**r, "through the line")), "through the line");
    (*r)->Close();
  }
  void expectDialError(const Line& line, const std::string& target, const std::string& want) {
    auto r = RunTask(io, line.DialContext(Context(), "tcp", target));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), want);
  }

  net::io_context io;
  test::TcpEchoServer echo;  // dual stack
  std::string port = std::to_string(echo.Port());
};

TEST_F(PeersTest, Socks5ThroughMicrosocks) {
  test::MicrosocksPeer open;
  auto line = MakeLine(LineType::kSOCKS5, open.Port());
  for (const std::string& target : {"127.0.0.1:" + port, "[::1]:" + port, "localhost:" + port}) {
    SCOPED_TRACE(target);
    expectEcho(*line, target);
  }
  // A proxy that needs no authentication ignores the offered credentials.
  expectEcho(*MakeLine(LineType::kSOCKS5, open.Port(), "user", "pass"), "127.0.0.1:" + port);
}

TEST_F(PeersTest, Socks5AuthThroughMicrosocks) {
  test::MicrosocksPeer auth("velkuser", "s3cret");
  const std::string target = "127.0.0.1:" + port;
  expectEcho(*MakeLine(LineType::kSOCKS5, auth.Port(), "velkuser", "s3cret"), target);
  expectDialError(*MakeLine(LineType::kSOCKS5, auth.Port(), "velkuser", "wrong"), target,
                  "socks5: auth rejected");
  // A password alone is not an account: microsocks then finds no method it accepts.
  expectDialError(*MakeLine(LineType::kSOCKS5, auth.Port(), "", "s3cret"), target,
                  "socks5: no acceptable auth method");
}

TEST_F(PeersTest, HttpConnectThroughTinyproxy) {
  test::TinyproxyPeer open;
  expectEcho(*MakeLine(LineType::kHTTP, open.Port()), "127.0.0.1:" + port);
  expectEcho(*MakeLine(LineType::kHTTP, open.Port()), "localhost:" + port);

  test::TinyproxyPeer auth("velkuser", "s3cret");
  expectEcho(*MakeLine(LineType::kHTTP, auth.Port(), "velkuser", "s3cret"), "127.0.0.1:" + port);
  expectDialError(*MakeLine(LineType::kHTTP, auth.Port()), "127.0.0.1:" + port,
                  "http proxy CONNECT: 407 Proxy Authentication Required");
}

TEST_F(PeersTest, HttpsConnectThroughStunnel) {
  test::TinyproxyPeer proxy;
  test::StunnelPeer tls(proxy.Port());
  const std::string target = "127.0.0.1:" + port;

  // The self-signed certificate is not trusted by the system roots.
  auto line = MakeLine(LineType::kHTTPS, tls.Port());
  auto r = RunTask(io, line->DialContext(Context(), "tcp", target));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("https proxy tls: ", 0), 0u) << r.error().Text();
  EXPECT_NE(r.error().Text().find("certificate verify failed"), std::string::npos)
      << r.error().Text();

  line->Insecure = true;
  expectEcho(*line, target);
  auto named = MakeLine(LineType::kHTTPS, tls.Port(), "", "", "localhost");
  named->Insecure = true;
  expectEcho(*named, target);

  {
    // With the certificate trusted, it must still match the line's host.
    EnvGuard trust("SSL_CERT_FILE", tls.CertFile());
    expectEcho(*MakeLine(LineType::kHTTPS, tls.Port()), target);
    expectEcho(*MakeLine(LineType::kHTTPS, tls.Port(), "", "", "localhost"), target);
    auto other = MakeLine(LineType::kHTTPS, tls.Port(), "", "", "127.0.0.2");
    auto mismatch = RunTask(io, other->DialContext(Context(), "tcp", target));
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().Text().rfind("https proxy tls: ", 0), 0u);
    EXPECT_NE(mismatch.error().Text().find("certificate verify failed"), std::string::npos)
        << mismatch.error().Text();
    other->Insecure = true;
    expectEcho(*other, target);

    // A line loads the roots once and keeps them; a new line loads them again.
    auto kept = MakeLine(LineType::kHTTPS, tls.Port());
    expectEcho(*kept, target);
    ::setenv("SSL_CERT_FILE", "/dev/null", 1);
    expectEcho(*kept, target);
    auto fresh = RunTask(io, MakeLine(LineType::kHTTPS, tls.Port())->DialContext(Context(), "tcp", target));
    ASSERT_FALSE(fresh);
    EXPECT_NE(fresh.error().Text().find("certificate verify failed"), std::string::npos)
        << fresh.error().Text();
  }

  // Plain HTTP against the TLS port gets no proxy answer it can read.
  auto plain =
      RunTask(io, MakeLine(LineType::kHTTP, tls.Port())
                      ->DialContext(Context().WithTimeout(std::chrono::seconds(2)), "tcp", target));
  EXPECT_FALSE(plain);
}

TEST_F(PeersTest, UdpAssociateThroughDante) {
  test::DantePeer dante;
  test::UdpEchoServer udpEcho;
  const std::string dst = "127.0.0.1:" + std::to_string(udpEcho.Port());
  auto line = MakeLine(LineType::kSOCKS5, dante.Port());

  // The TCP side of the same proxy works too.
  expectEcho(*line, "127.0.0.1:" + port);

  auto u = RunTask(io, line->DialUDP(Context()));
  ASSERT_TRUE(u) << u.error().Text();
  for (const std::string msg : {"first datagram", "second"}) {
    auto st = RunTask(io, (*u)->SendTo(dst, msg));
    ASSERT_TRUE(st) << st.error().Text();
    std::array<char, 2048> buf{};
    auto got = RunTask(io, (*u)->RecvFrom(net::buffer(buf)), std::chrono::seconds(5));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->src, dst);
    EXPECT_EQ(std::string(buf.data(), got->n), msg);
  }
  EXPECT_TRUE((*u)->Close());
}

TEST_F(PeersTest, DirectUdpAssociation) {
  test::UdpEchoServer udpEcho;
  const std::string dst = "127.0.0.1:" + std::to_string(udpEcho.Port());
  auto u = RunTask(io, NewDirectLine()->DialUDP(Context()));
  ASSERT_TRUE(u) << u.error().Text();
  auto& conn = **u;

  auto roundTrip = [&](const std::string& msg, size_t bufSize) {
    auto st = RunTask(io, conn.SendTo(dst, msg));
    EXPECT_TRUE(st) << st.error().Text();
    std::vector<char> buf(bufSize);
    auto got = RunTask(io, conn.RecvFrom(net::buffer(buf)), std::chrono::seconds(5));
    EXPECT_TRUE(got) << got.error().Text();
    if (!got) return std::string();
    EXPECT_EQ(got->src, dst);
    return std::string(buf.data(), got->n);
  };
  EXPECT_EQ(roundTrip("hello", 64), "hello");
  EXPECT_EQ(roundTrip("0123456789", 4), "0123");  // cut to the caller's buffer

  // 255 more destinations fill the association; the 257th is refused.
  const uint16_t base = 20000;
  for (int i = 0; i < 255; ++i) {
    auto st = RunTask(io, conn.SendTo("127.0.0.1:" + std::to_string(base + i), "x"));
    ASSERT_TRUE(st) << i << ": " << st.error().Text();
  }
  auto over = RunTask(io, conn.SendTo("127.0.0.1:" + std::to_string(base + 255), "x"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "UDP 目标数量超过上限 256");
  EXPECT_EQ(roundTrip("still works", 64), "still works");

  // Replies queue up while nobody receives, and none of them is lost.
  for (int i = 0; i < 100; ++i) {
    auto st = RunTask(io, conn.SendTo(dst, "burst " + std::to_string(i)));
    ASSERT_TRUE(st) << st.error().Text();
  }
  for (int i = 0; i < 100; ++i) {
    std::array<char, 64> buf{};
    auto got = RunTask(io, conn.RecvFrom(net::buffer(buf)), std::chrono::seconds(5));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(std::string(buf.data(), got->n), "burst " + std::to_string(i));
  }

  EXPECT_TRUE(conn.Close());
  auto after = RunTask(io, conn.SendTo(dst, "x"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(), "use of closed network connection");
  test::Drain(io);
}

}  // namespace
}  // namespace velk::engine
