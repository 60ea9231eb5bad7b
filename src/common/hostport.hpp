#pragma once
// Host/port and IP literal helpers with Go's net package rules and error texts.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace velk {

struct HostPort {
  std::string host;
  std::string port;
};

/// Go's net.SplitHostPort; errors read "address <addr>: missing port in address" etc.
Result<HostPort> SplitHostPort(std::string_view hostport);
/// Go's net.JoinHostPort: brackets a host that contains ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);

/// An IP address in 16-byte form (IPv4 held as IPv4-mapped IPv6), like Go's net.IP.
class IP {
 public:
  /// Parses an IPv4 dotted literal (no leading zeros) or an IPv6 literal (no zone, no brackets).
  static std::optional<IP> Parse(std::string_view text);
  static IP FromV4(const std::array<uint8_t, 4>& b);
  static IP FromV6(const std::array<uint8_t, 16>& b);

  /// True for IPv4 and IPv4-mapped IPv6 addresses.
  bool Is4() const;
  std::array<uint8_t, 4> V4() const;  // valid when Is4()
  const std::array<uint8_t, 16>& V16() const { return b_; }
  bool IsLoopback() const;
  bool IsUnspecified() const;
  /// Canonical text: dotted for IPv4 (also when mapped), RFC 5952 for IPv6.
  std::string String() const;

  bool operator==(const IP&) const = default;

 private:
  std::array<uint8_t, 16> b_{};
};

}  // namespace velk
