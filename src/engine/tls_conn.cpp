/*
 * Presents an Asio TLS client stream as a Conn: each operation awaits the stream and passes its
 * error code through one shared mapper, and Handshake has to succeed before reads and writes can
 * carry data.
 */
#include "engine/tls_conn.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

namespace velk::engine {

Error TlsConn::mapError(const boost::system::error_code& ec) const {
  // Asio reports both a closed socket and a cancelled operation as operation_aborted; whether the
  // socket is still open tells them apart.
  if (ec == net::error::operation_aborted) {
    if (!s_.lowest_layer().is_open()) {
      return Error("use of closed network connection", ErrorKind::kClosed);
    }
    return Error("operation was canceled", ErrorKind::kCanceled);
  }
  return Error::FromCode(ec);
}

Task<Status> TlsConn::Handshake() {
  auto [ec] = co_await s_.async_handshake(net::ssl::stream_base::client, kAwait);
  if (ec) co_return Fail(mapError(ec));
  co_return Status{};
}

Task<Result<size_t>> TlsConn::ReadSome(net::mutable_buffer buf) {
  auto [ec, n] = co_await s_.async_read_some(buf, kAwait);
  // Bytes that arrived together with an error are delivered first.
  if (n > 0) co_return n;
  if (!ec) co_return Fail("EOF", ErrorKind::kEOF);
  co_return Fail(mapError(ec));
}

Task<Result<size_t>> TlsConn::Write(net::const_buffer buf) {
  // async_write repeats until the whole buffer is sent or an error occurs.
  auto [ec, n] = co_await net::async_write(s_, buf, kAwait);
  if (ec) co_return Fail(mapError(ec));
  co_return n;
}

void TlsConn::Close() {
  boost::system::error_code ec;
  s_.lowest_layer().close(ec);
}

std::string TlsConn::RemoteAddr() const {
  boost::system::error_code ec;
  auto ep = s_.lowest_layer().remote_endpoint(ec);
  return ec ? std::string() : EndpointText(ep);
}

std::string TlsConn::LocalAddr() const {
  boost::system::error_code ec;
  auto ep = s_.lowest_layer().local_endpoint(ec);
  return ec ? std::string() : EndpointText(ep);
}

}  // namespace velk::engine
