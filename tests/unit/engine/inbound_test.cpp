// The local listener's request handling: plain HTTP requests reach real origin servers in the
// form they accept, and UDP associations work on listeners of either address family.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "common/hostport.hpp"
#include "engine/inbound.hpp"
#include "engine/manager.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"

namespace velk::engine {
namespace {

using namespace std::chrono_literals;

TEST(HttpInbound, PlainRequestGoesOnInOriginForm) {
  struct Case {
    std::string name, in, dst, out;
  } cases[] = {
      {"path and query",
       "GET http://example.com:8080/a/b?x=1&y=%20 HTTP/1.1\r\nHost: example.com:8080\r\n",
       "example.com:8080", "GET /a/b?x=1&y=%20 HTTP/1.1\r\nHost: example.com:8080\r\n"},
      {"no path and no Host: both from the URL",
       "GET http://example.com HTTP/1.0\r\nAccept: */*\r\n", "example.com:80",
       "GET / HTTP/1.0\r\nHost: example.com\r\nAccept: */*\r\n"},
      {"query without a path", "HEAD https://example.com?q=1 HTTP/1.1\r\nHost: example.com\r\n",
       "example.com:443", "HEAD /?q=1 HTTP/1.1\r\nHost: example.com\r\n"},
      {"IPv6 host with port", "POST http://[::1]:8000/p HTTP/1.1\r\nContent-Length: 0\r\n",
       "[::1]:8000", "POST /p HTTP/1.1\r\nHost: [::1]:8000\r\nContent-Length: 0\r\n"},
      {"Host kept as sent", "GET http://example.com/x HTTP/1.1\r\nX-A: 1\r\nhost:  other:81 \r\n",
       "example.com:80", "GET /x HTTP/1.1\r\nX-A: 1\r\nhost:  other:81 \r\n"},
      {"user info and fragment stay behind", "GET http://u:p@example.com/a#top HTTP/1.1\r\n",
       "example.com:80", "GET /a HTTP/1.1\r\nHost: example.com\r\n"},
      {"method, spacing and version text kept", "get  http://a/x  HTTP/1.1 more\r\nHost: a\r\n",
       "a:80", "get  /x  HTTP/1.1 more\r\nHost: a\r\n"},
      {"OPTIONS for the whole server", "OPTIONS http://a HTTP/1.1\r\nHost: a\r\n", "a:80",
       "OPTIONS * HTTP/1.1\r\nHost: a\r\n"},
      {"OPTIONS for a path", "OPTIONS http://a/ HTTP/1.1\r\nHost: a\r\n", "a:80",
       "OPTIONS / HTTP/1.1\r\nHost: a\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = originRequest(c.in);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->dst, c.dst);
    EXPECT_EQ(got->header, c.out);
  }
  // Only an absolute http(s) URL names the server to go to.
  for (std::string in : {"GET /x HTTP/1.1\r\nHost: a\r\n", "OPTIONS * HTTP/1.1\r\nHost: a\r\n",
                         "GET ftp://a/x HTTP/1.1\r\n", "GET http:///x HTTP/1.1\r\nHost: a\r\n"}) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(originRequest(in));
  }
}

// Python's http.server on 127.0.0.1 serving one file: an origin that, like many, answers a
// request whose target is an absolute URL with 404.
class PythonOrigin {
 public:
  PythonOrigin() {
    std::ofstream(dir_.Path() + "/page") << "page body\n";
    port_ = test::FreePort();
    proc_ = test::Subprocess::Start({"python3", "-m", "http.server", std::to_string(port_),
                                     "--bind", "127.0.0.1", "--directory", dir_.Path()});
    if (!test::WaitForPort(port_, 15000)) {
      throw std::runtime_error("python3 http.server did not start");
    }
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  test::TempDir dir_;
  test::Subprocess proc_;
  uint16_t port_ = 0;
};

// Direct, and through an HTTP proxy line, whose leg is a CONNECT tunnel to the origin.
TEST(HttpInbound, CurlAndWgetReachARealOrigin) {
  PythonOrigin origin;
  test::TinyproxyPeer tinyproxy;
  Manager m("127.0.0.1:0", "", false);
  LineSpec spec;
  spec.IP = "127.0.0.1";
  spec.Port = std::to_string(tinyproxy.Port());
  spec.Type = flexString{"http"};
  ASSERT_TRUE(m.GetPool().Add(spec.NewLine()).added);
  auto st = m.Start();
  ASSERT_TRUE(st) << st.error().Text();
  const std::string proxy = "http://" + m.BoundAddr();
  const std::string url = origin.URL("/page?x=1");
  // Each prints the body, then 200: curl the status it got, wget only when it succeeded.
  struct Client {
    std::string name, cmd;
  } clients[] = {
      {"curl", "curl -s -m 10 -w '%{http_code}' -x " + proxy + " '" + url + "' 2>/dev/null"},
      {"wget", "env -u no_proxy -u NO_PROXY http_proxy=" + proxy +
                   " wget -q -T 10 -t 1 -O - '" + url + "' 2>/dev/null && printf 200"},
  };
  for (bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct" : "http line");
    for (const auto& c : clients) {
      SCOPED_TRACE(c.name);
      if (direct) {
        ASSERT_TRUE(m.SetRule(c.name, "direct"));
      } else {
        m.RemoveRule(c.name);
      }
      auto r = test::RunCommand(c.cmd);
      EXPECT_EQ(r.exit, 0);
      EXPECT_EQ(r.out, "page body\n200");
    }
  }
  EXPECT_EQ(m.GetStats().Forwarded.load(), 4);
  EXPECT_EQ(m.GetStats().TrafficByLine().size(), 1u);  // the line carried the second round
  ASSERT_TRUE(m.Stop());
}

// A UDP ASSOCIATE on a listener at `listen` with this process routed direct: the reply names
// the relay in the listener's own family, and a datagram sent there to the UDP echo comes back
// with the same header and payload.
void udpEchoThroughListener(const std::string& listen, uint16_t echoPort) {
  Manager m(listen, "", false);
  ASSERT_TRUE(m.SetRule("velk_engine_tests", "direct"));
  auto st = m.Start();
  ASSERT_TRUE(st) << st.error().Text();
  auto hp = SplitHostPort(m.BoundAddr());
  ASSERT_TRUE(hp);
  const net::ip::address listenIP = net::ip::make_address(hp->host);

  net::io_context io;
  tcp::socket ctl(io);
  ctl.connect(tcp::endpoint(listenIP, static_cast<uint16_t>(std::stoi(hp->port))));
  net::write(ctl, net::buffer(std::string("\x05\x01\x00\x05\x03\x00\x01\0\0\0\0\0\0", 13)));
  std::array<unsigned char, 6> head{};  // method answer, then VER REP RSV ATYP
  net::read(ctl, net::buffer(head));
  ASSERT_EQ(head[3], 0);  // request accepted
  ASSERT_TRUE(head[5] == 1 || head[5] == 4);
  const bool v6 = head[5] == 4;
  std::array<unsigned char, 18> bnd{};
  net::read(ctl, net::buffer(bnd.data(), v6 ? 18 : 6));
  net::ip::address relayIP;
  if (v6) {
    net::ip::address_v6::bytes_type b;
    std::copy_n(bnd.begin(), 16, b.begin());
    relayIP = net::ip::address_v6(b);
  } else {
    relayIP = net::ip::address_v4({bnd[0], bnd[1], bnd[2], bnd[3]});
  }
  EXPECT_EQ(relayIP, listenIP);
  const size_t portAt = v6 ? 16 : 4;
  const udp::endpoint relay(relayIP, static_cast<uint16_t>(bnd[portAt] << 8 | bnd[portAt + 1]));

  // The client goes where the reply says, from the loopback address of that family.
  udp::socket u(io, udp::endpoint(relayIP, 0));
  std::string dg("\0\0\0\x01\x7f\0\0\x01", 8);
  dg.push_back(static_cast<char>(echoPort >> 8));
  dg.push_back(static_cast<char>(echoPort & 0xFF));
  dg += "datagram";
  u.send_to(net::buffer(dg), relay);
  std::array<char, 2048> in{};
  size_t n = 0;
  for (int i = 0; i < 500 && n == 0; ++i) {  // a lost datagram fails here instead of hanging
    if (u.available() > 0) {
      n = u.receive(net::buffer(in));
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_EQ(std::string(in.data(), n), dg);
  // Counted right after the send, so possibly a moment after the datagram arrived.
  for (int i = 0; i < 100 && m.GetStats().BytesDown.load() == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(m.GetStats().BytesDown.load(), 8);
  ASSERT_TRUE(m.Stop());
}

TEST(UdpAssociate, RelaysOnListenersOfEitherFamily) {
  test::UdpEchoServer echo;
  for (const std::string listen : {"127.0.0.1:0", "[::1]:0"}) {
    SCOPED_TRACE(listen);
    udpEchoThroughListener(listen, echo.Port());
  }
}

}  // namespace
}  // namespace velk::engine
