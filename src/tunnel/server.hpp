#pragma once
// The tunnel server: accepts TLS connections, authenticates the client with the shared
// password, runs the accepting side of the session and relays every stream the client opens to
// its TCP target or, for datagram streams, through a UDP socket. Connections that do not speak
// the protocol get an ordinary-looking web page (plain HTTP, or HTTP inside TLS) or silence.
//
// Threading: accepted connections are dealt round-robin over the worker executors (the command
// line runs one io_context per core, each on one thread); a connection, its session, its
// streams and their outbound dials stay on the one it was given, with no strand where the
// worker runs on one thread. Nothing but the configuration (copied per connection) and the
// handshake-failure log budget is shared between connections.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "common/netio.hpp"
#include "tunnel/cert.hpp"

namespace velk::tunnel {

/// Program name and version text printed by the command line and logged at start-up.
inline constexpr std::string_view kServerName = "velk-tunnel";
inline constexpr std::string_view kServerVersion = "1.0.1";

inline constexpr auto kDefaultDialTimeout = std::chrono::seconds(10);
inline constexpr auto kDefaultIdleTimeout = std::chrono::seconds(120);
inline constexpr auto kDefaultUDPIdle = std::chrono::seconds(60);

/// Connections that have not yet proved the password (from accept until the hello is verified,
/// web-server answers included) are what anyone on the internet can open: at most this many
/// at once from one source (an IPv4 address, an IPv6 /64) and in all. A new one beyond either
/// bound drops the oldest of that source, or of all.
inline constexpr size_t kDefaultMaxHandshakes = 1024;
inline constexpr size_t kDefaultMaxHandshakesPerSource = 64;
/// After this many connections have ended, free heap memory goes back to the system, a
/// little later so that one wave of closes is handled by one trim.
inline constexpr size_t kTrimAfterEnded = 64;
inline constexpr auto kTrimDelay = std::chrono::seconds(1);
/// Session write deadline, renewed by every received frame.
inline constexpr auto kSessionWriteTimeout = std::chrono::seconds(60);
/// How often a UDP relay checks for idleness.
inline constexpr auto kUDPIdleCheck = std::chrono::seconds(5);

/// Failed handshakes are what a stranger can make the server log at will (a scanner does so by
/// the thousand): of each kind, this many are logged per period, the rest counted in one line.
inline constexpr size_t kHandshakeFailureLogBurst = 10;
inline constexpr auto kHandshakeFailureLogPeriod = std::chrono::minutes(1);

/// Stream reset reasons.
inline constexpr std::string_view kReasonDialPrefix = "tunnel: 目标连不上（";
inline constexpr std::string_view kReasonUDPStartPrefix = "tunnel: UDP 中继启动失败（";
inline constexpr std::string_view kReasonSuffix = "）";
inline constexpr std::string_view kReasonUDPIdle = "tunnel: UDP 中继空闲超时";

/// One listener's settings; copied per connection.
struct ServerConfig {
  std::string Addr;  // listen address "host:port"; an empty host listens on every address
  std::string PSK;   // connection password, used as given
  KeyPair Cert;
  SteadyClock::duration DialTimeout{};  // 0: 10 s
  SteadyClock::duration IdleTimeout{};  // per-frame read timeout of a session; 0: 120 s
  SteadyClock::duration UDPIdle{};      // 0: 60 s
  size_t MaxHandshakes = 0;             // connections before login, in all; 0: 1024
  size_t MaxHandshakesPerSource = 0;    // the same per source address; 0: 64
  /// Log sink for one formatted line; none: the process log at level "info".
  std::function<void(const std::string&)> Log;

  /// The local address the connection came in on, when usable as an egress address; filled
  /// per connection.
  std::optional<net::ip::address> egressIP;
};

/// Executors that accepted connections are dealt over; empty: the listener's own.
using Workers = std::vector<net::any_io_executor>;

/// Listens on cfg.Addr and runs ServeListener. Ends when the calling coroutine is cancelled
/// (returns an error of kind kCanceled) or on an accept error.
Task<Status> Serve(ServerConfig cfg, Workers workers = {});

/// Accepts on `ln` until it is closed (returns success), the calling coroutine is cancelled
/// (kCanceled) or accepting fails for another reason (that error). Each connection goes to the
/// next of `workers` (SerialExecutor of it); connections already accepted keep running there.
Task<Status> ServeListener(tcp::acceptor& ln, ServerConfig cfg, Workers workers = {});

/// The egress address for a connection accepted on `local`: the address unless it is
/// unspecified, loopback, link-local or multicast; IPv4-mapped IPv6 becomes IPv4.
std::optional<net::ip::address> EgressFor(const net::ip::address& local);

/// Reason text of a stream reset: prefix, the error text cut at 120 bytes (on a character
/// boundary, "…" appended when cut) and suffix.
std::string ResetReason(std::string_view prefix, std::string_view errText);

/// Copy buffers the TCP stream relays of this process hold right now, all threads together. A
/// relay direction holds one only while bytes are moving, so idle streams hold none.
size_t RelayBuffersHeld();

/// Ready-to-use listener for "host:port" (empty host: every address, dual stack when possible).
Result<tcp::acceptor> Listen(const net::any_io_executor& ex, std::string_view addr);

}  // namespace velk::tunnel
