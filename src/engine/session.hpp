#pragma once
// What the listeners hand to the pipeline: one accepted client connection with its owner,
// destination and protocol reply.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "common/netio.hpp"

namespace velk::engine {

struct Session {
  uint32_t PID = 0;
  std::string Process;
  std::string Dst;  // "host:port", hosts with ':' in brackets
  std::shared_ptr<Conn> Client;
  /// Tells the client whether the upstream connection succeeded (protocol specific); absent for
  /// transparent sessions. Write errors are ignored.
  std::function<Task<void>(bool ok)> Reply;
  std::string Prelude;     // written upstream before relaying
  Bytes RedirectRecords;   // of a transparently redirected connection
};

class Inbound {
 public:
  virtual ~Inbound() = default;
  /// The next session; an EOF-kind error once the inbound is closed or its run scope ended.
  virtual Task<Result<std::shared_ptr<Session>>> Accept() = 0;
  virtual Status Close() = 0;
};

class Line;
using LinePtr = std::shared_ptr<Line>;

struct Resolved {
  LinePtr line;
  bool byRule = false;
};
/// The routing function: a line (possibly the direct pseudo line) or an error.
using Resolver = std::function<Result<Resolved>(const Session&)>;

}  // namespace velk::engine
