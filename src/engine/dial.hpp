#pragma once
// The redirect-aware outbound dialler and the helpers the upstream dialers share.

#include <chrono>
#include <string_view>

#include "common/codec.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/netio.hpp"

namespace velk::engine {

/// Connect timeout of every outbound TCP connection.
inline constexpr std::chrono::seconds kConnectTimeout{8};
/// Handshake budget of a proxy dial when the caller's context has no earlier deadline.
inline constexpr std::chrono::seconds kHandshakeTimeout{10};

/// The redirect records of a transparently redirected session ride in the dial's context under
/// this key; the dialler attaches them to the new socket before it connects.
inline constexpr ContextKey<Bytes> wfpRedirectRecordsKey{"wfp-redirect-records"};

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
