#pragma once
// Datagram associations through a line, and the SOCKS5 UDP request header both the local
// relay and the upstream client speak.

#include <string>
#include <string_view>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "common/netio.hpp"

namespace velk::engine {

/// Header for a datagram to/from "host:port"; the caller appends the payload.
Result<std::string> buildUDPHeader(std::string_view addr);

struct UDPDatagram {
  std::string addr;          // "host:port", IPv6 and names with ':' in brackets
  std::string_view payload;  // view into the parsed datagram
};
Result<UDPDatagram> parseUDPHeader(std::string_view datagram);

/// A datagram association through a line.
class UDPConn {
 public:
  virtual ~UDPConn() = default;
  virtual Task<Status> SendTo(std::string dst, std::string_view payload) = 0;
  struct Received {
    std::string src;
    size_t n = 0;
  };
  /// Waits for the next datagram and copies its payload (cut to the buffer) to the buffer.
  virtual Task<Result<Received>> RecvFrom(net::mutable_buffer buf) = 0;
  virtual Status Close() = 0;
};

}  // namespace velk::engine
