#pragma once
// The redirect-aware outbound dialler and the helpers the upstream dialers share.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/codec.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/hostport.hpp"
#include "common/netio.hpp"

namespace velk::engine {

/// Connect timeout of every outbound TCP connection.
inline constexpr std::chrono::seconds kConnectTimeout{8};
/// Handshake budget of a proxy dial when the caller's context has no earlier deadline.
inline constexpr std::chrono::seconds kHandshakeTimeout{10};

/// The redirect records of a transparently redirected session ride in the dial's context under
/// this key; the dialler attaches them to the new socket before it connects.
inline constexpr ContextKey<Bytes> wfpRedirectRecordsKey{"wfp-redirect-records"};

/// The ports the engine's own listeners are bound to. A dial carrying them in its context (under
/// `listenerPortsKey`) refuses to connect to this machine on any of them, after resolving: such a
/// connection comes back into the proxy, which would dial again, and so on until the process
/// runs out of descriptors.
struct ListenerPorts {
  std::array<uint16_t, 2> ports{};
  size_t n = 0;
  void Add(uint16_t p) {
    if (n < ports.size()) ports[n++] = p;
  }
  bool Has(uint16_t p) const {
    for (size_t i = 0; i < n; ++i) {
      if (ports[i] == p) return true;
    }
    return false;
  }
};
inline constexpr ContextKey<ListenerPorts> listenerPortsKey{"listener-ports"};

/// The refusal of a destination that is the proxy itself.
inline constexpr std::string_view kErrSelfTarget = "目标不能是本代理的监听地址";

/// A port as the dialler reads it (decimal, leading zeros allowed); none outside 0..65535.
std::optional<uint16_t> parseDialPort(std::string_view port);
/// Whether an address is this machine's: loopback, unspecified, or configured on one of its
/// interfaces (IPv4-mapped addresses count as the IPv4 address they carry).
bool isLocalIP(const IP& ip);
/// Whether a host, as spelled, certainly names this machine without asking a resolver: an IP
/// literal of this machine in any form resolvers accept ("127.1", "2130706433", "0x7f000001",
/// "0", "[::ffff:127.0.0.1]"), "localhost" and names under it, or the machine's host name.
bool namesThisMachine(std::string_view host);
/// IPv4 in the forms inet_aton accepts: one to four parts, each decimal, octal (leading 0) or
/// hexadecimal (0x), the last part filling the remaining bytes.
std::optional<IP> parseLooseIPv4(std::string_view text);

/// Attaches redirect records (1..4096 bytes) to a socket that has not connected yet.
Status setWFPRedirectRecords(int fd, const Bytes& records);

/// Dials "host:port" over TCP with the 8-second connect timeout (and the context's deadline
/// when earlier). With `useRecords`, records found in the context are attached first.
/// `network`: "tcp", "tcp4" or "tcp6".
Task<Result<ConnPtr>> dialTCP(const Context& ctx, std::string_view network,
                              std::string_view address, bool useRecords);

/// The dialler of every direct and proxy connection (with the records hook).
inline Task<Result<ConnPtr>> wfpDial(const Context& ctx, std::string_view network,
                                     std::string_view address) {
  return dialTCP(ctx, network, address, true);
}

/// Now + 10 s, or the context's deadline when that is earlier.
TimePoint dialDeadline(const Context& ctx);

Status validateDialAddr(std::string_view target);

/// Handshake I/O bounded by an absolute deadline; a passed deadline fails with "i/o timeout".
Task<Status> writeBy(Conn& c, std::string_view data, TimePoint deadline);
Task<Status> readFullBy(Conn& c, net::mutable_buffer buf, TimePoint deadline);

Task<Status> socks5Negotiate(Conn& c, std::string_view account, std::string_view password,
                             TimePoint deadline);
Task<Status> socks5UserPass(Conn& c, std::string_view account, std::string_view password,
                            TimePoint deadline);

}  // namespace velk::engine
