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

/// Runs one session to its end, on the executor of the thread that accepted its connection.
using SessionHandler = std::function<Task<void>(std::shared_ptr<Session>)>;

class Inbound {
 public:
  virtual ~Inbound() = default;
  /// Stops accepting; sessions under way go on until the run scope ends them.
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
