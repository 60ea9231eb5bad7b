/*
 * Converts between a "host:port" string and the SOCKS5 UDP header that precedes a datagram's
 * payload. buildUDPHeader writes three zero bytes, the address type, the address and the port;
 * parseUDPHeader checks the length before each read and hands back the address with the bytes that
 * follow the header. Both share the address type constants and keep the port in big-endian order.
 */
#include <cstdint>
#include <cstring>
#include <string>

#include "common/hostport.hpp"
#include "common/text.hpp"
#include "engine/udp.hpp"

namespace velk::engine {

namespace {
// Address types of the SOCKS5 UDP request header.
constexpr uint8_t kAtypIPv4 = 0x01;
constexpr uint8_t kAtypDomain = 0x03;
constexpr uint8_t kAtypIPv6 = 0x04;

// High byte first: port 443 (0x01BB) becomes the bytes 01 BB.
void appendPort(std::string& out, uint16_t port) {
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xFF));
}

uint16_t portAt(std::string_view d, size_t off) {
  // The uint8_t casts matter: a plain char of 0x80 or more may be negative and would set the upper
  // bits.
  return static_cast<uint16_t>((static_cast<uint8_t>(d[off]) << 8) |
                               static_cast<uint8_t>(d[off + 1]));
}
}  // namespace

Result<std::string> buildUDPHeader(std::string_view addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return Fail(hp.error());
  int64_t port = 0;
  if (!ParseInt(hp->port, port) || port < 0 || port > 65535) return Fail("udp: 端口非法");

  std::string h;
  h.reserve(4 + 1 + hp->host.size() + 2);
  // The explicit length is needed, since the literal consists of NUL bytes and would otherwise
  // count as empty.
  h.append("\x00\x00\x00", 3);  // RSV RSV FRAG
  if (auto ip = IP::Parse(hp->host)) {
    if (ip->Is4()) {
      h.push_back(static_cast<char>(kAtypIPv4));
      auto b = ip->V4();
      h.append(reinterpret_cast<const char*>(b.data()), b.size());
    } else {
      h.push_back(static_cast<char>(kAtypIPv6));
      const auto& b = ip->V16();
      h.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
  } else {
    // The length goes out as one byte, so 255 is the longest name it can state.
    if (hp->host.size() >= 256) return Fail("udp: 域名过长");
    h.push_back(static_cast<char>(kAtypDomain));
    h.push_back(static_cast<char>(hp->host.size()));
    h.append(hp->host);
  }
  appendPort(h, static_cast<uint16_t>(port));
  return h;
}

Result<UDPDatagram> parseUDPHeader(std::string_view d) {
  if (d.size() < 4) return Fail("udp: 报文过短");
  if (d[2] != 0) return Fail("udp: 不支持分片");
  std::string host;
  size_t portOff = 0;
  switch (static_cast<uint8_t>(d[3])) {
    case kAtypIPv4: {
      if (d.size() < 10) return Fail("udp: 报文过短");
      std::array<uint8_t, 4> b{};
      std::memcpy(b.data(), d.data() + 4, 4);
      host = IP::FromV4(b).String();
      portOff = 8;
      break;
    }
    case kAtypDomain: {
      if (d.size() < 5) return Fail("udp: 报文过短");
      const size_t n = static_cast<uint8_t>(d[4]);
      // 4 fixed bytes, 1 length byte, n name bytes and 2 port bytes: an 11-byte name needs 18.
      if (d.size() < 7 + n) return Fail("udp: 报文过短");
      host.assign(d.substr(5, n));
      portOff = 5 + n;
      break;
    }
    case kAtypIPv6: {
      if (d.size() < 22) return Fail("udp: 报文过短");
      std::array<uint8_t, 16> b{};
      std::memcpy(b.data(), d.data() + 4, 16);
      host = IP::FromV6(b).String();
      portOff = 20;
      break;
    }
    default:
      return Fail("udp: 未知地址类型");
  }
  UDPDatagram out;
  out.addr = JoinHostPort(host, std::to_string(portAt(d, portOff)));
  out.payload = d.substr(portOff + 2);
  return out;
}

}  // namespace velk::engine
