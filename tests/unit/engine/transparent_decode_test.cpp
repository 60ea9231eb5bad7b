// The redirect-context record, the listen-port helper and the component status texts: pure
// logic, no sockets.

#include <gtest/gtest.h>

#include "engine/transparent.hpp"

namespace velk::engine {
namespace {

// Builds a record without checking it, so tests can make bad ones. The fixed part is 14 bytes:
// four of magic, four single-byte fields, a little-endian PID and a big-endian port. A 4-byte
// address makes 18 bytes in total and a 16-byte one 30. Port 443 is written as 01 BB.
Bytes record(uint8_t version, uint8_t family, uint8_t proto, uint8_t flags, uint32_t pid,
             uint16_t port, const Bytes& addr) {
  Bytes b{'V', 'K', 'W', 'R', version, family, proto, flags};
  for (int s = 0; s < 32; s += 8) b.push_back(static_cast<uint8_t>(pid >> s));
  b.push_back(static_cast<uint8_t>(port >> 8));
  b.push_back(static_cast<uint8_t>(port));
  b.insert(b.end(), addr.begin(), addr.end());
  return b;
}

const Bytes kV4{10, 1, 2, 3};
const Bytes kV6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

TEST(RedirectContext, RefusesInOrder) {
  const std::string magic = "wfp redirect context: bad magic or truncated header";
  const std::string unsupported = "wfp redirect context: unsupported version, protocol or flags";
  const std::string invalid = "wfp redirect context: invalid PID or destination";
  // One byte short of the 14-byte fixed part.
  Bytes thirteen = record(1, 4, 6, 0, 7, 80, kV4);
  thirteen.resize(13);
  Bytes otherMagic = record(1, 4, 6, 0, 7, 80, kV4);
  otherMagic[0] = 'X';
  // The expected texts pin the order of the checks: magic and minimum length, then version,
  // protocol and flags, then address family with its exact length, then PID, port and address. A
  // record with several faults reports the earliest, as the header-only row does with its unknown
  // family 9.
  struct Case {
    const char* name;
    Bytes in;
    std::string err;
  } cases[] = {
      {"13 bytes", thirteen, magic},
      {"other magic", otherMagic, magic},
      {"empty", {}, magic},
      {"version 2", record(2, 4, 6, 0, 7, 80, kV4), unsupported},
      // The header is judged before the length: a bad version with a short record.
      {"version 2, header only", record(2, 9, 6, 0, 7, 80, {}), unsupported},
      {"UDP", record(1, 4, 17, 0, 7, 80, kV4), unsupported},
      {"flags", record(1, 4, 6, 1, 7, 80, kV4), unsupported},
      {"family 4 with 30 bytes", record(1, 4, 6, 0, 7, 80, kV6),
       "wfp redirect context: invalid IPv4 length"},
      {"family 6 with 18 bytes", record(1, 6, 6, 0, 7, 80, kV4),
       "wfp redirect context: invalid IPv6 length"},
      {"family 5", record(1, 5, 6, 0, 7, 80, kV4), "wfp redirect context: invalid address family"},
      {"PID 0", record(1, 4, 6, 0, 0, 80, kV4), invalid},
      {"port 0", record(1, 4, 6, 0, 7, 0, kV4), invalid},
      {"0.0.0.0", record(1, 4, 6, 0, 7, 80, {0, 0, 0, 0}), invalid},
      {"IPv4 multicast", record(1, 4, 6, 0, 7, 80, {224, 0, 0, 1}), invalid},
      {"::", record(1, 6, 6, 0, 7, 80, Bytes(16, 0)), invalid},
      {"IPv6 multicast", record(1, 6, 6, 0, 7, 80, {0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
       invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeWFPRedirectContext(c.in);
    // Must be an ASSERT, because error() below may only be read from a failed result.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.err);
  }
}

TEST(RedirectContext, DecodesBothFamilies) {
  auto v4 = DecodeWFPRedirectContext(record(1, 4, 6, 0, 0x01020304, 443, kV4));
  ASSERT_TRUE(v4) << v4.error().Text();
  EXPECT_EQ(v4->PID, 0x01020304u);  // little-endian on the wire
  EXPECT_EQ(v4->Protocol, 6);
  EXPECT_EQ(v4->Dst(), "10.1.2.3:443");

  auto v6 = DecodeWFPRedirectContext(record(1, 6, 6, 0, 99, 8080, kV6));
  ASSERT_TRUE(v6) << v6.error().Text();
  EXPECT_EQ(v6->Dst(), "[2001:db8::1]:8080");

  // What the Linux inbound builds decodes to what it was built from.
  for (const RedirectContext& c : {*v4, *v6}) {
    auto back = DecodeWFPRedirectContext(EncodeWFPRedirectContext(c));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->PID, c.PID);
    EXPECT_EQ(back->Dst(), c.Dst());
  }
  // The round trip alone would pass if encoder and decoder shared a wrong layout. Comparing with
  // bytes built independently by record pins the layout itself.
  EXPECT_EQ(EncodeWFPRedirectContext(*v4), record(1, 4, 6, 0, 0x01020304, 443, kV4));
}

TEST(RedirectContext, ListenPort) {
  // Port 0 is accepted as a number, with or without a bracketed IPv6 host. A missing port and a
  // service name in place of a number are both errors.
  EXPECT_EQ(*wfpListenPort("127.0.0.1:1091"), 1091);
  EXPECT_EQ(*wfpListenPort("[::1]:0"), 0);
  EXPECT_EQ(wfpListenPort("127.0.0.1").error().Text(),
            "address 127.0.0.1: missing port in address");
  EXPECT_FALSE(wfpListenPort("127.0.0.1:http"));
}

// This build's words: nftables and its controller, never the other platform's driver.
TEST(RedirectContext, StatusMessageFirstMatchWins) {
  // Six flags go in; availability and one message come out. The files decide availability, so it
  // stays true when the service is absent or stopped and only the message changes. When several
  // things are missing, the first match in a fixed order supplies the text.
  struct Case {
    bool driver, catalog, inf, controller, present, running;
    bool available;
    std::string msg;
  } cases[] = {
      {false, false, false, false, false, false, false, "缺少 nft 程序；现有显式代理照常工作"},
      // Controller missing wins over a missing catalog.
      {true, false, true, false, true, true, false, "缺少 velk-redirect 控制程序"},
      {true, true, false, true, true, true, false, "缺少 velk-redirect 控制程序"},
      {true, true, true, true, false, false, true,
       "内核不支持 nftables 重定向；现有显式代理照常工作"},
      {true, true, true, true, true, false, true,
       "内核不支持 nftables 重定向；现有显式代理照常工作"},
      {true, true, true, true, true, true, true,
       "nftables 已就绪；规则仅在透明接管开关启用且引擎运行时生效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    // Each row starts from a fresh status and sets all six flags, so nothing carries over from the
    // row before.
    WFPDriverStatus s;
    s.DriverFile = c.driver;
    s.CatalogFile = c.catalog;
    s.InfFile = c.inf;
    s.ControllerFile = c.controller;
    s.ServicePresent = c.present;
    s.ServiceRunning = c.running;
    // Derives Available and Message from the flags set above, so it has to come after them.
    finishWFPStatus(s);
    EXPECT_EQ(s.Available, c.available);
    EXPECT_EQ(s.Message, c.msg);
  }
}

}  // namespace
}  // namespace velk::engine
