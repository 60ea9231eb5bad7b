#pragma once
// The main local listener: SOCKS5 and HTTP proxy on one loopback port, plus the SOCKS5 UDP
// relay.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "common/netio.hpp"
#include "common/taskgroup.hpp"
#include "engine/session.hpp"
#include "platform/procinfo.hpp"

namespace velk::engine {

class Stats;

/// Handshake budget of a new client connection.
inline constexpr std::chrono::seconds kHandshakeDeadline{10};
/// A UDP association ends after this long without a datagram from the client.
inline constexpr std::chrono::seconds kUDPIdle{60};

/// Buffered reads over a connection during a protocol handshake.
class HandshakeReader {
 public:
  HandshakeReader(Conn& c, TimePoint deadline) : c_(c), deadline_(deadline) {}
  /// Reads exactly n bytes.
  Task<Result<std::string>> ReadFull(size_t n);
  /// Reads at most `max` more bytes (at least one) and appends them to `out`.
  Task<Status> ReadSome(std::string& out, size_t max);
  /// Pushes back bytes already taken (they are read again first).
  void Unread(std::string_view bytes) { buf_.insert(pos_, bytes); }
  /// Bytes read from the connection but not consumed.
  std::string Leftover() const { return buf_.substr(pos_); }

 private:
  Task<Status> fill();
  Conn& c_;
  TimePoint deadline_;
  std::string buf_;
  size_t pos_ = 0;
};

/// What a protocol handshake yields.
struct Handshake {
  int cmd = 0;  // 1 TCP request, 3 UDP ASSOCIATE
  std::string dst;
  std::string prelude;
  std::function<Task<void>(bool ok)> reply;
};

/// SOCKS5 exchange on a reader whose first byte (0x05) is still unread.
Task<Result<Handshake>> socks5Exchange(Conn& c, HandshakeReader& r);
/// HTTP proxy exchange; `first` was already taken from the reader.
Task<Result<Handshake>> httpProxyAccept(Conn& c, HandshakeReader& r, char first);
/// The header rewrite of forwarded plain requests.
std::string closeAfterResponse(std::string_view header, std::string_view rest);

/// A plain (non-CONNECT) proxy request as its origin server receives it.
struct OriginRequest {
  std::string dst;     // "host:port", the URL's port or the scheme's default
  std::string header;  // request line and header lines, each ending in CR LF
};
/// Reads a plain request's header (request line and header lines, each ending in CR LF): the
/// target must be an absolute http or https URL; none otherwise. The header comes back with the
/// target in origin form and a Host line taken from the URL when the client sent none.
std::optional<OriginRequest> originRequest(std::string_view header);

class socks5Inbound final : public Inbound, public std::enable_shared_from_this<socks5Inbound> {
 public:
  /// Opens the listener on `addr` (checked with ValidateListenAddr) and starts accepting; every
  /// task it starts belongs to `run`.
  static Result<std::shared_ptr<socks5Inbound>> Open(net::io_context& ioc,
                                                      std::shared_ptr<TaskGroup> run,
                                                      std::string_view addr,
                                                      std::shared_ptr<platform::ProcessInfo> procs);
  ~socks5Inbound() override;

  Task<Result<std::shared_ptr<Session>>> Accept() override;
  Status Close() override;
  void setUDP(Resolver resolve, Stats* stats);
  /// The bound address ("127.0.0.1:1081").
  std::string Addr() const { return addr_; }

 private:
  socks5Inbound(net::io_context& ioc, std::shared_ptr<TaskGroup> run,
                std::shared_ptr<platform::ProcessInfo> procs);
  Task<void> acceptLoop();
  Task<void> handshake(tcp::socket s);
  Task<void> udpRelay(std::shared_ptr<Conn> control, uint32_t pid, std::string process);

  net::io_context& ioc_;
  net::strand<net::io_context::executor_type> strand_;
  tcp::acceptor ln_;
  std::string addr_;
  std::shared_ptr<TaskGroup> run_;
  std::shared_ptr<platform::ProcessInfo> procs_;
  net::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<Session>)>
      ch_;
  std::once_flag closeOnce_;
  std::atomic<bool> closed_{false};
  std::shared_mutex mu_;
  Resolver resolve_;
  Stats* stats_ = nullptr;
};

/// Checks a listen address: host:port, port 0..65535, a loopback host.
Status ValidateListenAddr(std::string_view addr);
bool isLoopbackAddr(std::string_view addr);

}  // namespace velk::engine
