#pragma once
// An in-memory duplex byte stream for tests: two Conns, each reading what the other writes.
// Each direction buffers at most `capacity` bytes, so a writer waits while its reader lags,
// as on a real connection. Safe to use from several threads.

#include <cstddef>
#include <memory>
#include <utility>

#include "common/netio.hpp"

namespace velk::test {

struct PipePair {
  std::shared_ptr<Conn> a;
  std::shared_ptr<Conn> b;
};

/// CloseWrite on one end gives the other end "EOF" once the buffer is drained; Close on one
/// end fails its own pending and later operations with "use of closed network connection",
/// gives the other end "EOF" on reads and "broken pipe" on writes.
PipePair MakePipe(const net::any_io_executor& ex, size_t capacity = 64 * 1024);

}  // namespace velk::test
