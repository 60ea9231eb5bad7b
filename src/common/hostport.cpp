/*
 * Splits and joins host:port text and parses, classifies and prints IP addresses. An IP is always
 * 16 bytes: FromV4 puts the marker FF FF in bytes 10 and 11 and the address in the last four, and
 * Is4 looks for that marker. The other queries ask Is4 first and then read either the last four
 * bytes or all sixteen. An IPv4-mapped IPv6 literal therefore equals, and prints as, its dotted
 * form.
 */
#include "common/hostport.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace velk {

namespace {
Error addrError(std::string_view addr, std::string_view why) {
  std::string text(why);
  if (!addr.empty()) text = "address " + std::string(addr) + ": " + text;
  return Error(std::move(text), ErrorKind::kInvalid);
}
}  // namespace

Result<HostPort> SplitHostPort(std::string_view hp) {
  constexpr std::string_view missingPort = "missing port in address";
  constexpr std::string_view tooManyColons = "too many colons in address";
  size_t j = 0, k = 0;
  const size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return Fail(addrError(hp, missingPort));
  std::string_view host;
  // hp holds at least the colon found above, so index 0 exists.
  if (hp[0] == '[') {
    const size_t end = hp.find(']');
    if (end == std::string_view::npos) return Fail(addrError(hp, "missing ']' in address"));
    if (end + 1 == hp.size()) return Fail(addrError(hp, missingPort));
    // The last colon must directly follow the bracket. "[::1]:80" has ']' at 4 and the colon at 5,
    // giving host "::1" and port "80"; "[::1]:80:90" has too many colons.
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return Fail(addrError(hp, tooManyColons));
      return Fail(addrError(hp, missingPort));
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return Fail(addrError(hp, tooManyColons));
  }
  // j and k skip the one legal bracket pair. Without brackets both are 0, so a bracket anywhere is
  // refused.
  if (hp.substr(j).find('[') != std::string_view::npos) {
    return Fail(addrError(hp, "unexpected '[' in address"));
  }
  if (hp.substr(k).find(']') != std::string_view::npos) {
    return Fail(addrError(hp, "unexpected ']' in address"));
  }
  return HostPort{std::string(host), std::string(hp.substr(i + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // The host must come without brackets: "::1" gives "[::1]:80", but "[::1]" would be bracketed
  // twice.
  if (host.find(':') != std::string_view::npos) {
    out.reserve(host.size() + port.size() + 3);
    out += '[';
    out += host;
    out += "]:";
  } else {
    out.reserve(host.size() + port.size() + 1);
    out += host;
    out += ':';
  }
  out += port;
  return out;
}

std::optional<IP> IP::Parse(std::string_view text) {
  // The limit leaves room in buf for the terminating null that inet_pton needs.
  if (text.empty() || text.size() > 64) return std::nullopt;
  char buf[65];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  if (text.find(':') == std::string_view::npos) {
    std::array<uint8_t, 4> v4{};
    // glibc's inet_pton accepts exactly four decimal octets and refuses leading zeros.
    if (inet_pton(AF_INET, buf, v4.data()) != 1) return std::nullopt;
    return FromV4(v4);
  }
  std::array<uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, buf, v6.data()) != 1) return std::nullopt;
  return FromV6(v6);
}

IP IP::FromV4(const std::array<uint8_t, 4>& b) {
  IP ip;
  ip.b_[10] = 0xFF;
  ip.b_[11] = 0xFF;
  std::memcpy(ip.b_.data() + 12, b.data(), 4);
  return ip;
}

IP IP::FromV6(const std::array<uint8_t, 16>& b) {
  IP ip;
  ip.b_ = b;
  return ip;
}

bool IP::Is4() const {
  for (int i = 0; i < 10; ++i) {
    if (b_[static_cast<size_t>(i)] != 0) return false;
  }
  return b_[10] == 0xFF && b_[11] == 0xFF;
}

// Takes the last four bytes without checking, so callers test Is4 first.
std::array<uint8_t, 4> IP::V4() const { return {b_[12], b_[13], b_[14], b_[15]}; }

bool IP::IsLoopback() const {
  if (Is4()) return b_[12] == 127;
  static constexpr std::array<uint8_t, 16> kLoop{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return b_ == kLoop;
}

bool IP::IsUnspecified() const {
  if (Is4()) return V4() == std::array<uint8_t, 4>{0, 0, 0, 0};
  return b_ == std::array<uint8_t, 16>{};
}

std::string IP::String() const {
  char buf[64];
  if (Is4()) {
    auto v = V4();
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", v[0], v[1], v[2], v[3]);
    return buf;
  }
  // RFC 5952: lower-case hex, the longest run (leftmost on ties) of two or more zero groups
  // becomes "::".
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(b_[2 * i] << 8 | b_[2 * i + 1]);
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the leftmost of equal runs.
    if (j - i > bestLen) bestStart = i, bestLen = j - i;
    i = j;
  }
  // A single zero group is written as "0"; -1 matches no index below.
  if (bestLen < 2) bestStart = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // The loop's own ++i adds the last step. For 2001:db8::1 the run starts at 2 with length 5,
      // so i goes to 6 and then to 7.
      i += bestLen - 1;
      continue;
    }
    // No separator right after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

}  // namespace velk
