#pragma once
// A Conn over a client TLS stream on a TCP socket.

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>

#include "common/netio.hpp"

namespace velk::engine {

class TlsConn final : public Conn {
 public:
  using Stream = net::ssl::stream<tcp::socket>;

  /// `ctx` is kept alive with the stream: the stream's verify settings live in it.
  TlsConn(std::shared_ptr<net::ssl::context> ctx, tcp::socket s)
      : ctx_(std::move(ctx)), s_(std::move(s), *ctx_) {}

  Stream& Raw() { return s_; }
  /// Runs the client handshake; TLS alerts and verification failures come back as errors.
  Task<Status> Handshake();

  Task<Result<size_t>> ReadSome(net::mutable_buffer buf) override;
  Task<Result<size_t>> Write(net::const_buffer buf) override;
  /// No-op: a TLS half close would need close_notify, which Asio can only send through a full
  /// shutdown that also reads and so races the connection's reader. The write side ends with
  /// Close.
  void CloseWrite() override {}
  void Close() override;
  std::string RemoteAddr() const override;
  std::string LocalAddr() const override;
  net::any_io_executor Executor() const override { return const_cast<Stream&>(s_).get_executor(); }

 private:
  Error mapError(const boost::system::error_code& ec) const;

  std::shared_ptr<net::ssl::context> ctx_;
  Stream s_;
};

}  // namespace velk::engine
