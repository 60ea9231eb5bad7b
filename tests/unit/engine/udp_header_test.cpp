/*
 * Checks the SOCKS5 UDP header in both directions on plain byte strings, without sockets.
 * buildUDPHeader turns "host:port" into two reserved bytes, a fragment byte, an address type, the
 * address and a big-endian port; parseUDPHeader splits a datagram back into address and payload.
 * Tables fix the exact bytes and error texts of each, and a round trip shows that the two agree.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/udp.hpp"

namespace velk::engine {
namespace {

// Takes ints so that values above 127 need no cast at the call, and keeps zero bytes, at which a
// string built from a C literal would end.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

TEST(UDPHeader, Build) {
  const std::string name11 = "example.com";
  struct Case {
    std::string addr;
    std::string want;     // header bytes when ok
    std::string wantErr;  // error text otherwise
  };
  // An IPv4-mapped IPv6 address is written in the short IPv4 form. A name's length has one byte,
  // so 255 characters fit and 256 are refused. Port 0 is allowed here.
  const std::vector<Case> cases = {
      {"1.2.3.4:53", bytes({0, 0, 0, 1, 1, 2, 3, 4, 0, 0x35}), ""},
      {"[::1]:53", bytes({0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0x35}),
       ""},
      {"[::ffff:1.2.3.4]:53", bytes({0, 0, 0, 1, 1, 2, 3, 4, 0, 0x35}), ""},
      {name11 + ":80", bytes({0, 0, 0, 3, 11}) + name11 + bytes({0, 0x50}), ""},
      {"1.2.3.4:0", bytes({0, 0, 0, 1, 1, 2, 3, 4, 0, 0}), ""},
      {"1.2.3.4:65535", bytes({0, 0, 0, 1, 1, 2, 3, 4, 0xFF, 0xFF}), ""},
      {std::string(255, 'a') + ":1",
       bytes({0, 0, 0, 3, 255}) + std::string(255, 'a') + bytes({0, 1}), ""},
      {"1.2.3.4:65536", "", "udp: 端口非法"},
      {"1.2.3.4:-1", "", "udp: 端口非法"},
      {"1.2.3.4:http", "", "udp: 端口非法"},
      {std::string(256, 'a') + ":1", "", "udp: 域名过长"},
      {"1.2.3.4", "", "address 1.2.3.4: missing port in address"},
  };
  for (const auto& c : cases) {
    // Keeps the 255-character names from flooding the failure output.
    SCOPED_TRACE(c.addr.substr(0, 40));
    auto r = buildUDPHeader(c.addr);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.wantErr);
    }
  }
}

TEST(UDPHeader, Parse) {
  struct Case {
    std::string name;
    std::string datagram;
    std::string wantAddr;
    std::string wantPayload;
    std::string wantErr;
  };
  // A complete IPv6 header of 4 + 16 + 2 = 22 bytes; the short case below drops its last byte.
  const std::string v6 =
      bytes({0, 0, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53});
  // The smallest IPv4 datagram is 4 + 4 + 2 = 10 bytes with an empty payload. A name of n bytes
  // needs 5 + n + 2, so "a.b" needs 10 and the cut case has 9. A name holding a colon comes back
  // in brackets, so that its port can still be told apart.
  const std::vector<Case> cases = {
      {"ipv4 with payload", bytes({0, 0, 0, 1, 10, 0, 0, 1, 0x1F, 0x90}) + "hi", "10.0.0.1:8080",
       "hi", ""},
      {"ipv4 exactly 10 bytes", bytes({0, 0, 0, 1, 1, 2, 3, 4, 0, 53}), "1.2.3.4:53", "", ""},
      {"ipv4 9 bytes", bytes({0, 0, 0, 1, 1, 2, 3, 4, 0}), "", "", "udp: 报文过短"},
      {"ipv6", v6 + "x", "[2001:db8::1]:53", "x", ""},
      {"ipv6 short", v6.substr(0, 21), "", "", "udp: 报文过短"},
      {"domain", bytes({0, 0, 0, 3, 3}) + "a.b" + bytes({0, 80}) + "pp", "a.b:80", "pp", ""},
      {"domain with colon", bytes({0, 0, 0, 3, 3}) + "a:b" + bytes({0, 80}), "[a:b]:80", "", ""},
      {"domain without length", bytes({0, 0, 0, 3}), "", "", "udp: 报文过短"},
      {"domain cut", bytes({0, 0, 0, 3, 3}) + "a.b" + bytes({0}), "", "", "udp: 报文过短"},
      {"three bytes", bytes({0, 0, 0}), "", "", "udp: 报文过短"},
      {"fragment", bytes({0, 0, 1, 1, 1, 2, 3, 4, 0, 53}), "", "", "udp: 不支持分片"},
      {"unknown atyp", bytes({0, 0, 0, 2, 1, 2, 3, 4, 0, 53}), "", "", "udp: 未知地址类型"},
      {"rsv ignored", bytes({9, 9, 0, 1, 1, 2, 3, 4, 0, 53}), "1.2.3.4:53", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseUDPHeader(c.datagram);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->addr, c.wantAddr);
      EXPECT_EQ(r->payload, c.wantPayload);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.wantErr);
    }
  }
}

TEST(UDPHeader, RoundTrip) {
  for (std::string addr : {"8.8.8.8:53", "[2001:db8::1]:443", "dns.example:5353"}) {
    SCOPED_TRACE(addr);
    auto h = buildUDPHeader(addr);
    ASSERT_TRUE(h);
    std::string d = *h + "payload";
    auto p = parseUDPHeader(d);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->addr, addr);
    EXPECT_EQ(p->payload, "payload");
  }
}

}  // namespace
}  // namespace velk::engine
