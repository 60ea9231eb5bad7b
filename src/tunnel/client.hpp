#pragma once
// The tunnel client of one server: one TLS connection at a time, authenticated by the password
// handshake, carrying one multiplexed session that every stream and datagram stream of the line
// shares. The session is made on first use and again after it ends; one connect runs at a time
// and concurrent callers share its result. A keep-alive task pings the server and ends a session
// that has gone silent.
//
// Threading: the client, its connects, sessions, keep-alive and streams all run on one serial
// executor (SerialExecutor of the one given: the engine hands it an io_context run by one
// thread). Every member may be called from any thread; a coroutine on another executor is
// carried over to the client's for the call and back (Session, Dial, OpenUDP), so a caller on
// the client's own thread pays no hop. `mu_` guards the session slot, the attempt in flight and
// the flag (Close and Connects may come from anywhere), and is never held during network I/O
// or across co_await.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/netio.hpp"
#include "tunnel/handshake.hpp"
#include "tunnel/session.hpp"

namespace velk::tunnel {

class Session;
class Stream;

inline constexpr std::string_view kErrBadServerAddr = "tunnel: 服务端地址要写成 host:port";
inline constexpr std::string_view kErrNoPassword = "tunnel: 缺少连接密码";
inline constexpr std::string_view kErrSessionIdle = "tunnel: 会话空闲超时";

struct Config {
  std::string Addr;        // server "host:port"
  std::string PSK;         // connection password
  std::string Pin;         // certificate pin; empty: none checked at the TLS level
  std::string ServerName;  // TLS server name; empty: none sent
};

/// Keep-alive periods; tests shorten them.
struct KeepAliveTiming {
  SteadyClock::duration interval = std::chrono::seconds(30);
  SteadyClock::duration idle = std::chrono::seconds(90);
  SteadyClock::duration writeTimeout = std::chrono::seconds(60);
};

/// Receives one formatted message per event.
using ClientLog = std::function<void(const std::string&)>;

class Client : public std::enable_shared_from_this<Client> {
 public:
  /// Fails with kErrBadServerAddr or kErrNoPassword. The client's tasks run on
  /// SerialExecutor(ex).
  static Result<std::shared_ptr<Client>> NewClient(net::any_io_executor ex, Config cfg,
                                                   ClientLog log = {},
                                                   KeepAliveTiming timing = {});
  /// Closes (see Close). Must run while the executor's context is still alive.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// The live session, connecting when there is none. The context bounds the connect this call
  /// starts and the wait for one in flight; a caller whose context ends returns at once while
  /// the connect goes on for the others. kErrSessionClosed once the client is closed.
  Task<Result<std::shared_ptr<tunnel::Session>>> Session(const Context& ctx);
  /// A stream to "host:port" on the session. The context bounds only getting the session.
  Task<Result<std::shared_ptr<Stream>>> Dial(const Context& ctx, std::string_view target);
  /// A datagram stream on the session.
  Task<Result<std::shared_ptr<Stream>>> OpenUDP(const Context& ctx);
  /// Ends the current session with kErrSessionClosed (failing its streams); later calls fail
  /// with kErrSessionClosed, and callers waiting for a connect in flight fail at once. That
  /// connect still runs to its end; the session it makes is ended straight away, so nothing
  /// outlives Close. The destructor closes as well.
  void Close();

  const Config& Cfg() const { return cfg_; }
  /// Connect attempts made so far (TCP connections opened).
  uint64_t Connects() const;

 private:
  struct Private {};

 public:
  Client(Private, net::any_io_executor ex, Config cfg, ClientLog log, KeepAliveTiming timing);

 private:
  struct Attempt;
  Task<Result<std::shared_ptr<tunnel::Session>>> session(Context ctx);
  Task<Result<std::shared_ptr<Stream>>> dial(Context ctx, std::string target, bool udp);
  // One connect, run apart from every caller on the client's executor, which becomes the
  // connection's. It holds copies of what it needs and only a weak reference to the client, so
  // a client may go away while it runs.
  static Task<void> attempt(std::weak_ptr<Client> weak, std::shared_ptr<Attempt> att,
                            std::optional<TimePoint> deadline);
  static Task<Result<std::shared_ptr<tunnel::Session>>> connect(std::weak_ptr<Client> weak,
                                                               const Attempt& att,
                                                               std::optional<TimePoint> deadline);
  static Task<void> keepalive(std::shared_ptr<tunnel::Session> s, ClientLog log,
                              KeepAliveTiming timing);

  net::any_io_executor ex_;
  Config cfg_;
  Key key_{};
  ClientTLS tlsConf_;
  ClientLog log_;
  KeepAliveTiming timing_;

  mutable std::mutex mu_;
  std::shared_ptr<tunnel::Session> sess_;
  std::shared_ptr<Attempt> attempt_;  // the connect in flight, if any
  bool closed_ = false;
  uint64_t connects_ = 0;
};

}  // namespace velk::tunnel
