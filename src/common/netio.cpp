/*
 * Implements the byte streams that coroutines read and write, reporting I/O failures as error
 * values. DialTCP turns an address into endpoints, tries them in order and wraps the first
 * connected socket in a TcpConn. BufferedConn sits over another stream and hands out its held
 * bytes before reading from it. Asio reports closing and cancelling with the same code, so TcpConn
 * tells them apart by whether its socket is still open.
 */
#include "common/netio.hpp"

#include <unistd.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

#include "common/format.hpp"
#include "common/hostport.hpp"
#include "common/resolver.hpp"
#include "common/text.hpp"

namespace velk {

Task<std::optional<Error>> ContextEnded(const Context& ctx) {
  // Cancellation is tested first, so a context both cancelled and past its deadline reports
  // "context canceled".
  auto cs = co_await net::this_coro::cancellation_state;
  if (cs.cancelled() != net::cancellation_type::none) {
    co_return Error("context canceled", ErrorKind::kCanceled);
  }
  if (auto d = ctx.Deadline(); d && SteadyClock::now() >= *d) {
    co_return Error("context deadline exceeded", ErrorKind::kTimeout);
  }
  co_return std::nullopt;
}

// Loops because one read may deliver less than asked: 10 bytes can arrive as 4, then 6. An EOF
// before the first byte is passed on unchanged, which lets a caller tell a finished stream from a
// truncated one. An empty buffer succeeds without touching the connection.
Task<Status> ReadFull(Conn& c, net::mutable_buffer buf) {
  auto* p = static_cast<char*>(buf.data());
  size_t got = 0;
  while (got < buf.size()) {
    auto r = co_await c.ReadSome(net::buffer(p + got, buf.size() - got));
    if (!r) {
      // A stream that ends part-way through a fixed-size read is an unexpected EOF.
      if (got > 0 && r.error().Kind() == ErrorKind::kEOF) {
        co_return Fail("unexpected EOF", ErrorKind::kEOF);
      }
      co_return Fail(r.error());
    }
    got += *r;
  }
  co_return Status{};
}

namespace {
template <class Ep>
std::string endpointText(const Ep& ep) {
  auto a = ep.address();
  std::string host;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    host = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6()).to_string();
  } else if (a.is_v6()) {
    // Only the 16 address bytes are carried over, so a scope id never shows in the text.
    auto b = a.to_v6().to_bytes();
    std::array<uint8_t, 16> raw{};
    std::memcpy(raw.data(), b.data(), 16);
    host = IP::FromV6(raw).String();
  } else {
    host = a.to_string();
  }
  return JoinHostPort(host, std::to_string(ep.port()));
}
}  // namespace

std::string EndpointText(const tcp::endpoint& ep) { return endpointText(ep); }
std::string EndpointText(const udp::endpoint& ep) { return endpointText(ep); }

Task<Result<ConnPtr>> DialTCP(const Context& ctx, std::string_view network,
                              std::string_view address, SteadyClock::duration timeout,
                              SocketHook hook) {
  const std::string net(network);
  const std::string addr(address);
  if (net != "tcp" && net != "tcp4" && net != "tcp6") {
    co_return Fail("dial " + net + ": unknown network " + net);
  }
  auto hp = SplitHostPort(addr);
  if (!hp) co_return Fail(Errorf("dial %s %s: %w", net, addr, hp.error()));
  // Parsed wide so the range check sees the real number; cast straight to 16 bits, 70000 would
  // become port 4464.
  int64_t port = 0;
  if (!ParseInt(hp->port, port) || port < 0 || port > 65535) {
    co_return Fail("dial " + net + " " + addr + ": address " + addr + ": invalid port");
  }
  // One absolute deadline covers the lookup and every connect attempt. With a 10 s timeout, a 3 s
  // lookup leaves 7 s for all addresses together.
  const auto deadline = ctx.WithTimeout(timeout).Deadline();
  auto ex = co_await net::this_coro::executor;

  std::vector<tcp::endpoint> eps;
  if (auto ip = IP::Parse(hp->host)) {
    net::ip::address a;
    if (ip->Is4()) {
      a = net::ip::address_v4(ip->V4());
    } else {
      net::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), ip->V16().data(), 16);
      a = net::ip::address_v6(b);
    }
    eps.emplace_back(a, static_cast<uint16_t>(port));
  } else {
    auto lookup = LookupIP(hp->host, deadline);  // no temporaries in a co_await (GCC 12)
    auto res = co_await std::move(lookup);
    if (!res) {
      co_return Fail(Errorf("dial %s: lookup %s: %w", net, hp->host, res.error()));
    }
    for (const auto& a : *res) eps.emplace_back(a, static_cast<uint16_t>(port));
  }
  if (net == "tcp4" || net == "tcp6") {
    std::erase_if(eps, [&](const tcp::endpoint& e) {
      bool v4 = e.address().is_v4() ||
                (e.address().is_v6() && e.address().to_v6().is_v4_mapped());
      // True erases the endpoint: "tcp4" with an IPv6 address gives true != false, "tcp6" with an
      // IPv4 one false != true. IPv4-mapped addresses count as IPv4.
      return (net == "tcp4") != v4;
    });
  }
  if (eps.empty()) {
    co_return Fail(Error("dial " + net + " " + addr + ": no suitable address found"));
  }

  // Holds the latest attempt's failure, which is what the caller gets if no address connects.
  Error last;
  for (const auto& ep : eps) {
    tcp::socket s(ex);
    boost::system::error_code ec;
    s.open(ep.protocol(), ec);
    if (ec) {
      last = Errorf("dial %s %s: socket: %w", net, EndpointText(ep), Error::FromCode(ec));
      continue;
    }
    // A hook failure ends the whole dial, unlike a failed open or connect, which moves on to the
    // next address.
    if (hook) {
      if (auto st = hook(s); !st) {
        co_return Fail(Errorf("dial %s %s: %w", net, EndpointText(ep), st.error()));
      }
    }
    // Captures by reference, so the closure, socket and endpoint must outlive the coroutine. They
    // do: withDeadline returns only after the cancelled connect has completed.
    auto connect = [&]() -> Task<Status> {
      auto [cec] = co_await s.async_connect(ep, kAwait);
      if (cec) co_return Fail(Error::FromCode(cec));
      co_return Status{};
    };
    auto r = co_await withDeadline(connect(), deadline);
    if (r) {
      // Turns off Nagle's algorithm so small writes go out at once; a failure here does not fail
      // the dial.
      s.set_option(tcp::no_delay(true), ec);
      co_return std::make_unique<TcpConn>(std::move(s));
    }
    const bool timedOut = r.error().Is(ErrorKind::kTimeout);
    last = Errorf(timedOut ? "dial %s %s: %w" : "dial %s %s: connect: %w", net,
                  EndpointText(ep), r.error());
    // The deadline is shared, so later addresses would have no time left.
    if (timedOut) break;
  }
  co_return Fail(std::move(last));
}

Task<Result<size_t>> TcpConn::ReadSome(net::mutable_buffer buf) {
  auto [ec, n] = co_await s_.async_read_some(buf, kAwait);
  if (n > 0) co_return n;
  if (ec == net::error::operation_aborted && !s_.is_open()) {
    co_return Fail("use of closed network connection", ErrorKind::kClosed);
  }
  if (ec == net::error::operation_aborted) co_return Fail("operation was canceled", ErrorKind::kCanceled);
  co_return Fail(Error::FromCode(ec));
}

Task<Result<size_t>> TcpConn::Write(net::const_buffer buf) {
  // The composed write repeats until the whole buffer is sent; on an error the count of bytes
  // already sent is dropped.
  auto [ec, n] = co_await net::async_write(s_, buf, kAwait);
  if (ec) {
    if (ec == net::error::operation_aborted && !s_.is_open()) {
      co_return Fail("use of closed network connection", ErrorKind::kClosed);
    }
    if (ec == net::error::operation_aborted) co_return Fail("operation was canceled", ErrorKind::kCanceled);
    co_return Fail(Error::FromCode(ec));
  }
  co_return n;
}

Task<Status> TcpConn::WaitReadable() {
  // Bytes already there need no trip through the reactor.
  boost::system::error_code aec;
  // Zero also means end of stream, so that case goes on to the wait, which then completes at once.
  if (s_.available(aec) > 0 && !aec) co_return Status{};
  auto [ec] = co_await s_.async_wait(tcp::socket::wait_read, kAwait);
  if (!ec) co_return Status{};
  if (!s_.is_open()) co_return Fail("use of closed network connection", ErrorKind::kClosed);
  if (ec == net::error::operation_aborted) {
    co_return Fail("operation was canceled", ErrorKind::kCanceled);
  }
  co_return Fail(Error::FromCode(ec));
}

void TcpConn::CloseWrite() {
  boost::system::error_code ec;
  s_.shutdown(tcp::socket::shutdown_send, ec);
}

bool TcpConn::MoveTo(const net::any_io_executor& ex) {
  boost::system::error_code ec;
  // Read before the release, because assign needs the protocol (IPv4 or IPv6) and the old socket
  // can't tell it afterwards.
  const auto ep = s_.local_endpoint(ec);
  if (ec) return false;
  tcp::socket moved(ex);
  // Releasing takes the descriptor out of this context's reactor; assigning registers it with
  // the other's. A failed assign must not leak it.
  const int fd = s_.release(ec);
  if (ec) return false;
  moved.assign(ep.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return false;
  }
  // The move assignment brings the new executor along, so Executor() reports it from here on.
  s_ = std::move(moved);
  return true;
}

void TcpConn::Close() {
  boost::system::error_code ec;
  s_.close(ec);
}

std::string TcpConn::RemoteAddr() const {
  boost::system::error_code ec;
  auto ep = s_.remote_endpoint(ec);
  return ec ? std::string() : EndpointText(ep);
}

std::string TcpConn::LocalAddr() const {
  boost::system::error_code ec;
  auto ep = s_.local_endpoint(ec);
  return ec ? std::string() : EndpointText(ep);
}

// Held bytes are never combined with a stream read: 10 pending bytes and a 4-byte buffer give 4, 4
// and 2, and only the next call reaches the inner connection.
Task<Result<size_t>> BufferedConn::ReadSome(net::mutable_buffer buf) {
  if (off_ < pending_.size()) {
    size_t n = std::min(buf.size(), pending_.size() - off_);
    std::memcpy(buf.data(), pending_.data() + off_, n);
    off_ += n;
    if (off_ == pending_.size()) {
      pending_.clear();
      pending_.shrink_to_fit();
      // Must go back to zero with the cleared string, or Pending() would subtract past zero and
      // wrap.
      off_ = 0;
    }
    co_return n;
  }
  co_return co_await inner_->ReadSome(buf);
}

Task<Status> BufferedConn::WaitReadable() {
  // Held bytes count as readable; waiting on the stream instead could stall while data is already
  // here.
  if (off_ < pending_.size()) co_return Status{};
  co_return co_await inner_->WaitReadable();
}

}  // namespace velk
