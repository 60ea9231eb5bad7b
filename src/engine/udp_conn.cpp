// Datagram associations through a line: SOCKS5 UDP ASSOCIATE and the direct pseudo line.
//
// Threading: an association's operations (SendTo, RecvFrom, Close) are issued from the
// executor that opened it, like the operations of a Conn.

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "common/format.hpp"
#include "common/hostport.hpp"
#include "common/log.hpp"
#include "common/resolver.hpp"
#include "common/text.hpp"
#include "engine/dial.hpp"
#include "engine/line.hpp"
#include "engine/udp.hpp"

namespace velk::engine {

namespace {
// A direct association opens one socket per destination text, up to this many.
constexpr size_t kMaxDirectTargets = 256;
// Received packets waiting for RecvFrom; readers wait for room instead of dropping.
constexpr size_t kDirectQueueSize = 64;
// Each reader's receive buffer: the largest UDP payload.
constexpr size_t kDirectReadBuffer = 64 * 1024;

// SOCKS5 UDP ASSOCIATE (RFC 1928): client address 0.0.0.0:0, i.e. "not known yet".
constexpr char kAssociateRequest[] = "\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00";
constexpr uint8_t kAtypIPv4 = 0x01;
constexpr uint8_t kAtypIPv6 = 0x04;

Error closedError() { return Error("use of closed network connection", ErrorKind::kClosed); }

Error udpError(const udp::socket& s, const boost::system::error_code& ec) {
  if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor) {
    if (!s.is_open()) return closedError();
    return Error("operation was canceled", ErrorKind::kCanceled);
  }
  return Error::FromCode(ec);
}

net::ip::address toAddress(const IP& ip) {
  if (ip.Is4()) return net::ip::address_v4(ip.V4());
  net::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), ip.V16().data(), 16);
  return net::ip::address_v6(b);
}

constexpr auto kUDPLookupTimeout = std::chrono::seconds(5);

// Resolves "host:port" to one UDP endpoint, preferring IPv4 as the system resolver's first
// choice for a dual-stack name.
Task<Result<udp::endpoint>> resolveUDP(const std::string& addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) co_return Fail(hp.error());
  int64_t port = 0;
  if (!ParseInt(hp->port, port) || port < 0 || port > 65535) {
    co_return Fail(Errorf("address %s: invalid port", hp->port));
  }
  if (auto ip = IP::Parse(hp->host)) {
    co_return udp::endpoint(toAddress(*ip), static_cast<uint16_t>(port));
  }
  // A name whose DNS server never answers must not hold the association's sender for long.
  auto lookup = LookupIP(hp->host, SteadyClock::now() + kUDPLookupTimeout);
  auto res = co_await std::move(lookup);  // no temporaries in a co_await (GCC 12)
  if (!res) co_return Fail(Errorf("lookup %s: %w", hp->host, res.error()));
  std::optional<net::ip::address> pick;
  for (const auto& a : *res) {
    if (!pick) pick = a;
    if (a.is_v4()) {
      pick = a;
      break;
    }
  }
  if (!pick) co_return Fail(Errorf("lookup %s: no such host", hp->host));
  co_return udp::endpoint(*pick, static_cast<uint16_t>(port));
}

Result<udp::socket> connectUDP(const net::any_io_executor& ex, const udp::endpoint& ep) {
  udp::socket s(ex);
  boost::system::error_code ec;
  s.open(ep.protocol(), ec);
  if (!ec) s.connect(ep, ec);
  // Sends try the socket directly and only wait when its buffer is full.
  if (!ec) s.non_blocking(true, ec);
  if (ec) return Fail(Errorf("dial udp %s: %w", EndpointText(ep), Error::FromCode(ec)));
  return s;
}

// Sends one datagram on a connected socket; `mu` (optional) serialises the send itself but is
// never held while waiting for buffer space.
Task<Status> sendDatagram(udp::socket& s, net::const_buffer b, std::mutex* mu) {
  for (;;) {
    boost::system::error_code ec;
    {
      std::unique_lock<std::mutex> lock;
      if (mu != nullptr) lock = std::unique_lock<std::mutex>(*mu);
      if (!s.is_open()) co_return Fail(closedError());
      s.send(b, 0, ec);
    }
    if (!ec) co_return Status{};
    if (ec != net::error::would_block && ec != net::error::try_again) {
      co_return Fail(udpError(s, ec));
    }
    auto [wec] = co_await s.async_wait(udp::socket::wait_write, kAwait);
    if (wec) co_return Fail(udpError(s, wec));
  }
}

class socks5UDPConn final : public UDPConn {
 public:
  socks5UDPConn(ConnPtr ctl, udp::socket u) : ctl_(std::move(ctl)), udp_(std::move(u)) {}
  ~socks5UDPConn() override { Close(); }

  Task<Status> SendTo(std::string dst, std::string_view payload) override {
    auto h = buildUDPHeader(dst);
    if (!h) co_return Fail(h.error());
    h->append(payload);
    co_return co_await sendDatagram(udp_, net::buffer(*h), &mu_);
  }

  Task<Result<Received>> RecvFrom(net::mutable_buffer buf) override {
    auto [ec, n] = co_await udp_.async_receive(buf, kAwait);
    if (ec) co_return Fail(udpError(udp_, ec));
    auto d = parseUDPHeader(std::string_view(static_cast<const char*>(buf.data()), n));
    if (!d) co_return Fail(d.error());
    const size_t len = d->payload.size();
    std::memmove(buf.data(), d->payload.data(), len);
    co_return Received{std::move(d->addr), len};
  }

  Status Close() override {
    std::call_once(once_, [this] {
      boost::system::error_code ec;
      {
        std::lock_guard lock(mu_);
        udp_.close(ec);
      }
      ctl_->Close();
    });
    return {};
  }

 private:
  ConnPtr ctl_;  // keeps the association alive at the proxy
  udp::socket udp_;
  std::mutex mu_;
  std::once_flag once_;
};

struct directPacket {
  std::string src;
  std::string data;
};

class directUDPConn final : public UDPConn {
 public:
  explicit directUDPConn(const net::any_io_executor& ex)
      : st_(std::make_shared<State>(ex)), ex_(ex) {}
  ~directUDPConn() override { Close(); }

  Task<Status> SendTo(std::string dst, std::string_view payload) override {
    auto s = co_await socketFor(dst);
    if (!s) co_return Fail(s.error());
    co_return co_await sendDatagram(**s, net::buffer(payload), nullptr);
  }

  Task<Result<Received>> RecvFrom(net::mutable_buffer buf) override {
    if (st_->closed.load()) co_return Fail(closedError());
    auto [ec, pkt] = co_await st_->out.async_receive(kAwait);
    if (ec) {
      if (st_->closed.load() || ec == net::experimental::channel_errc::channel_closed) {
        co_return Fail(closedError());
      }
      co_return Fail("operation was canceled", ErrorKind::kCanceled);
    }
    const size_t n = std::min(buf.size(), pkt.data.size());
    std::memcpy(buf.data(), pkt.data.data(), n);
    co_return Received{std::move(pkt.src), n};
  }

  Status Close() override {
    std::call_once(st_->once, [st = st_] {
      std::map<std::string, std::shared_ptr<udp::socket>> socks;
      {
        std::lock_guard lock(st->mu);
        st->closed.store(true);
        socks.swap(st->con);
      }
      // Readers end on the read error; a reader waiting for room ends on the closed queue.
      st->out.close();
      for (auto& [dst, s] : socks) {
        boost::system::error_code ec;
        s->close(ec);
      }
    });
    return {};
  }

 private:
  using PacketQueue =
      net::experimental::concurrent_channel<void(boost::system::error_code, directPacket)>;
  // Shared with the reader tasks, which may outlive the association object by a little.
  struct State {
    explicit State(const net::any_io_executor& ex) : out(ex, kDirectQueueSize) {}
    std::mutex mu;
    std::map<std::string, std::shared_ptr<udp::socket>> con;
    PacketQueue out;
    std::atomic<bool> closed{false};
    std::once_flag once;
  };

  Task<Result<std::shared_ptr<udp::socket>>> socketFor(const std::string& dst) {
    {
      std::lock_guard lock(st_->mu);
      if (st_->closed.load()) co_return Fail(closedError());
      if (auto it = st_->con.find(dst); it != st_->con.end()) co_return it->second;
      if (st_->con.size() >= kMaxDirectTargets) {
        co_return Fail(Errorf("UDP 目标数量超过上限 %d", kMaxDirectTargets));
      }
    }
    // Resolving may wait, so it runs outside the lock; the checks are repeated afterwards.
    auto ep = co_await resolveUDP(dst);
    if (!ep) co_return Fail(ep.error());
    auto sock = connectUDP(ex_, *ep);
    if (!sock) co_return Fail(sock.error());
    auto s = std::make_shared<udp::socket>(std::move(*sock));
    {
      std::lock_guard lock(st_->mu);
      Status refuse;
      if (st_->closed.load()) {
        refuse = Fail(closedError());
      } else if (auto it = st_->con.find(dst); it != st_->con.end()) {
        s->close();
        co_return it->second;
      } else if (st_->con.size() >= kMaxDirectTargets) {
        refuse = Fail(Errorf("UDP 目标数量超过上限 %d", kMaxDirectTargets));
      }
      if (!refuse) {
        boost::system::error_code ec;
        s->close(ec);
        co_return Fail(refuse.error());
      }
      st_->con.emplace(dst, s);
    }
    net::co_spawn(ex_, reader(st_, s), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        Log("engine", std::string("direct udp reader: ") + ex.what());
      }
    });
    co_return s;
  }

  static Task<void> reader(std::shared_ptr<State> st, std::shared_ptr<udp::socket> s) {
    std::vector<char> buf(kDirectReadBuffer);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await s->async_receive_from(net::buffer(buf), from, kAwait);
      if (ec) co_return;
      // The queued copy has its own exact-size buffer, so the receive buffer is reused at once.
      directPacket p{EndpointText(from), std::string(buf.data(), n)};
      auto [sec] = co_await st->out.async_send(boost::system::error_code{}, std::move(p), kAwait);
      if (sec) co_return;
    }
  }

  std::shared_ptr<State> st_;
  net::any_io_executor ex_;
};

Task<Result<std::unique_ptr<UDPConn>>> dialSOCKS5UDP(const Context& ctx, const Line& line) {
  const std::string addr = line.Address();
  auto dialed = co_await dialTCP(ctx, "tcp", addr, false);
  if (!dialed) co_return Fail(Errorf("udp associate dial: %w", dialed.error()));
  ConnPtr ctl = std::move(*dialed);
  const TimePoint deadline = dialDeadline(ctx);

  auto fail = [&ctl](Error e) -> Result<std::unique_ptr<UDPConn>> {
    ctl->Close();
    return Fail(std::move(e));
  };
  if (auto st = co_await socks5Negotiate(*ctl, line.Account, line.Password, deadline); !st) {
    co_return fail(st.error());
  }
  if (auto st = co_await writeBy(*ctl, std::string_view(kAssociateRequest, 10), deadline); !st) {
    co_return fail(st.error());
  }
  uint8_t head[4] = {};
  if (auto st = co_await readFullBy(*ctl, net::buffer(head), deadline); !st) {
    co_return fail(st.error());
  }
  if (head[0] != 0x05) co_return fail(Error("udp: bad reply version"));
  if (head[1] != 0x00) co_return fail(Errorf("udp associate 被拒绝 code=%d", int{head[1]}));

  std::string relayHost;
  uint8_t raw[18] = {};
  uint16_t port = 0;
  if (head[3] == kAtypIPv4) {
    if (auto st = co_await readFullBy(*ctl, net::buffer(raw, 6), deadline); !st) {
      co_return fail(st.error());
    }
    std::array<uint8_t, 4> b{raw[0], raw[1], raw[2], raw[3]};
    IP ip = IP::FromV4(b);
    if (ip.IsUnspecified()) {
      // The proxy relays on the address we reached it at.
      auto hp = SplitHostPort(addr);
      if (!hp) co_return fail(hp.error());
      relayHost = hp->host;
    } else {
      relayHost = ip.String();
    }
    port = static_cast<uint16_t>((raw[4] << 8) | raw[5]);
  } else if (head[3] == kAtypIPv6) {
    if (auto st = co_await readFullBy(*ctl, net::buffer(raw, 18), deadline); !st) {
      co_return fail(st.error());
    }
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), raw, 16);
    relayHost = IP::FromV6(b).String();
    port = static_cast<uint16_t>((raw[16] << 8) | raw[17]);
  } else {
    co_return fail(Error("udp: 无法解析中继地址"));
  }

  auto ep = co_await resolveUDP(JoinHostPort(relayHost, std::to_string(port)));
  if (!ep) co_return fail(ep.error());
  auto sock = connectUDP(co_await net::this_coro::executor, *ep);
  if (!sock) co_return fail(sock.error());
  co_return std::make_unique<socks5UDPConn>(std::move(ctl), std::move(*sock));
}
}  // namespace

Task<Result<std::unique_ptr<UDPConn>>> Line::DialUDP(const Context& ctx) const {
  if (Direct) {
    co_return std::make_unique<directUDPConn>(co_await net::this_coro::executor);
  }
  switch (Type) {
    case LineType::kVELK:
      co_return co_await dialVELKUDP(ctx);
    case LineType::kHTTP:
    case LineType::kHTTPS:
      co_return Fail("该线路协议不支持 UDP（SOCKS5 和 VELK 线路可用）");
    case LineType::kSOCKS5:
      co_return co_await dialSOCKS5UDP(ctx, *this);
  }
  co_return Fail(Errorf("line: unknown type %d", static_cast<int>(Type)));
}

}  // namespace velk::engine
