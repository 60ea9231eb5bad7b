#pragma once
// Asio plumbing shared by every networking module: the byte-stream interface that dialers,
// inbounds and the relay exchange, a TCP implementation, and "operation with deadline".

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/context.hpp"
#include "common/error.hpp"

namespace velk {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using udp = net::ip::udp;
template <class T>
using Task = net::awaitable<T>;

/// Completion token that reports errors as values.
inline constexpr auto kAwait = net::as_tuple(net::use_awaitable);

/// A connected byte stream. One reader and one writer may run at a time; Close may be called
/// from the owning executor at any time and fails pending operations.
class Conn {
 public:
  virtual ~Conn() = default;
  /// Reads at least one byte; an error (EOF included) otherwise.
  virtual Task<Result<size_t>> ReadSome(net::mutable_buffer buf) = 0;
  /// Writes the whole buffer.
  virtual Task<Result<size_t>> Write(net::const_buffer buf) = 0;
  /// Completes once a read would not wait (bytes are there, end of stream, an error, an
  /// expired read deadline, a closed connection), consuming nothing: an idle reader can wait
  /// without holding a buffer. It may complete early (the next read then waits). Fails only
  /// when the wait itself ends (cancelled, or the connection closed under it). Counts as the
  /// reader. The default completes at once.
  virtual Task<Status> WaitReadable() { co_return Status{}; }
  /// Ends the write direction (half close) where the transport has one.
  virtual void CloseWrite() = 0;
  virtual void Close() = 0;
  /// True when CloseWrite delivers end of stream while reads go on (plain TCP).
  virtual bool CanHalfClose() const { return false; }
  /// Makes pending and later reads fail at once (a read deadline of "now"). Transports without
  /// read deadlines close instead, which ends reads the same way.
  virtual void ExpireReads() { Close(); }
  virtual std::string RemoteAddr() const = 0;
  virtual std::string LocalAddr() const = 0;
  virtual net::any_io_executor Executor() const = 0;
  /// Moves the connection's I/O onto `ex` (its context's reactor); nothing may be pending.
  /// False where the transport cannot move: it then stays where it was.
  virtual bool MoveTo(const net::any_io_executor& ex) {
    (void)ex;
    return false;
  }
};
using ConnPtr = std::unique_ptr<Conn>;

/// Runs on a freshly opened socket before it connects (e.g. to attach redirect records).
using SocketHook = std::function<Status(tcp::socket&)>;

/// Resolves and connects "host:port" (trying each address in turn) within `timeout` and the
/// context's deadline. `network`: "tcp", "tcp4" or "tcp6". Errors read like
/// "dial tcp 1.2.3.4:80: connect: connection refused".
Task<Result<ConnPtr>> DialTCP(const Context& ctx, std::string_view network,
                              std::string_view address, SteadyClock::duration timeout,
                              SocketHook hook = {});

/// Reads exactly buf.size() bytes.
Task<Status> ReadFull(Conn& c, net::mutable_buffer buf);

/// Why the awaiting coroutine's context is over: "context canceled" when its cancellation slot
/// was triggered, "context deadline exceeded" past the context's deadline; none while it runs.
Task<std::optional<Error>> ContextEnded(const Context& ctx);

/// Runs `op`, failing with "i/o timeout" when `deadline` passes first; the operation is then
/// cancelled. No deadline runs the operation as it is. Like every awaitable operator, it must
/// run on a strand (or a one-thread context): its two branches may complete on two threads.
template <class T>
Task<Result<T>> withDeadline(Task<Result<T>> op, std::optional<TimePoint> deadline) {
  if (!deadline) co_return co_await std::move(op);
  using namespace net::experimental::awaitable_operators;
  net::steady_timer timer(co_await net::this_coro::executor, *deadline);
  auto r = co_await (std::move(op) || timer.async_wait(kAwait));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return Fail("i/o timeout", ErrorKind::kTimeout);
}

/// Text form "host:port" of an endpoint, IPv6 in brackets, IPv4-mapped shown dotted.
std::string EndpointText(const tcp::endpoint& ep);
std::string EndpointText(const udp::endpoint& ep);

/// A Conn over a connected TCP socket.
class TcpConn final : public Conn {
 public:
  explicit TcpConn(tcp::socket s) : s_(std::move(s)) {}
  Task<Result<size_t>> ReadSome(net::mutable_buffer buf) override;
  Task<Result<size_t>> Write(net::const_buffer buf) override;
  Task<Status> WaitReadable() override;
  void CloseWrite() override;
  void Close() override;
  bool CanHalfClose() const override { return true; }
  std::string RemoteAddr() const override;
  std::string LocalAddr() const override;
  net::any_io_executor Executor() const override {
    return const_cast<tcp::socket&>(s_).get_executor();
  }
  bool MoveTo(const net::any_io_executor& ex) override;
  tcp::socket& Socket() { return s_; }

 private:
  tcp::socket s_;
};

/// A Conn that first serves bytes already read from the stream (after a protocol header), then
/// reads from the stream itself; everything else goes straight to the stream.
class BufferedConn final : public Conn {
 public:
  BufferedConn(ConnPtr inner, std::string pending)
      : inner_(std::move(inner)), pending_(std::move(pending)) {}
  Task<Result<size_t>> ReadSome(net::mutable_buffer buf) override;
  Task<Result<size_t>> Write(net::const_buffer buf) override { return inner_->Write(buf); }
  Task<Status> WaitReadable() override;
  void CloseWrite() override { inner_->CloseWrite(); }
  void Close() override { inner_->Close(); }
  bool CanHalfClose() const override { return inner_->CanHalfClose(); }
  void ExpireReads() override { inner_->ExpireReads(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  net::any_io_executor Executor() const override { return inner_->Executor(); }
  bool MoveTo(const net::any_io_executor& ex) override { return inner_->MoveTo(ex); }
  size_t Pending() const { return pending_.size() - off_; }

 private:
  ConnPtr inner_;
  std::string pending_;
  size_t off_ = 0;
};

}  // namespace velk
