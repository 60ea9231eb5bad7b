/*
 * Builds wrapped errors, turns platform error codes into fixed texts and kinds, and searches a
 * chain for a kind. Url goes through Wrapped, which holds the cause behind a shared pointer, so
 * copies of an error share one chain. Find walks that chain from the outermost error inwards, and
 * Is only asks whether Find got a match.
 */
#include "common/error.hpp"

#include "common/format.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/error_code.hpp>

namespace velk {

Error Error::Wrapped(std::string text, Error cause, ErrorKind kind) {
  Error e(std::move(text), kind);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::Url(std::string op, std::string url, Error cause) {
  // Built first, because the lines below move from cause, op and url.
  std::string text = op + " " + Quote(url) + ": " + cause.Text();
  Error e = Wrapped(std::move(text), std::move(cause), ErrorKind::kURL);
  e.url_ = UrlOp{std::move(op), std::move(url)};
  return e;
}

Error Error::FromCode(const std::error_code& ec) {
  namespace ae = boost::asio::error;
  const int v = ec.value();
  // These numbers mean errno values only in these categories, so the category is tested before the
  // value. An errno without a case falls through to the category's own message, with kind kNone.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category() ||
      ec.category() == boost::system::system_category()) {
    switch (v) {
      case ECONNREFUSED: return Error("connection refused", ErrorKind::kRefused);
      case ECONNRESET: return Error("connection reset by peer", ErrorKind::kReset);
      case ETIMEDOUT: return Error("i/o timeout", ErrorKind::kTimeout);
      case ECANCELED: return Error("operation was canceled", ErrorKind::kCanceled);
      case EPIPE: return Error("broken pipe", ErrorKind::kReset);
      case EBADF: return Error("use of closed network connection", ErrorKind::kClosed);
      case ENETUNREACH: return Error("network is unreachable");
      case EHOSTUNREACH: return Error("no route to host");
      case EADDRINUSE: return Error("address already in use");
      case EADDRNOTAVAIL: return Error("cannot assign requested address");
      default: break;
    }
  }
  // Boost categories that do not map onto errno values.
  const auto& cat = ec.category();
  if (cat == ae::get_misc_category() && v == ae::eof) return Error("EOF", ErrorKind::kEOF);
  // A lookup that might succeed on retry gets the same kind as a definite miss.
  if (cat == ae::get_netdb_category() &&
      (v == ae::host_not_found || v == ae::host_not_found_try_again || v == ae::no_data)) {
    return Error("no such host", ErrorKind::kNoSuchHost);
  }
  // The peer dropped the connection without a TLS close; the kind matches a plain EOF, only the
  // text differs.
  if (cat == boost::asio::ssl::error::get_stream_category() &&
      v == boost::asio::ssl::error::stream_truncated) {
    return Error("unexpected EOF", ErrorKind::kEOF);
  }
  return Error(ec.message());
}

bool Error::Is(ErrorKind kind) const { return Find(kind) != nullptr; }

const Error* Error::Find(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return e;
  }
  return nullptr;
}

}  // namespace velk
