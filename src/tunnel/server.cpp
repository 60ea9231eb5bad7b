#include "tunnel/server.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/clock.hpp"
#include "common/format.hpp"
#include "common/hostport.hpp"
#include "common/log.hpp"
#include "common/relay_buffer.hpp"
#include "common/resolver.hpp"
#include "common/text.hpp"
#include "tunnel/handshake.hpp"
#include "tunnel/log_limit.hpp"
#include "tunnel/session.hpp"
#include "tunnel/stream.hpp"

namespace velk::tunnel {
namespace {

constexpr size_t kPeekSize = 4096;
constexpr size_t kFallbackChunk = 4096;
constexpr size_t kFallbackLimit = 16384;
constexpr size_t kReasonErrLimit = 120;
constexpr size_t kDatagramBuffer = 65535;
constexpr uint8_t kTLSHandshakeRecord = 0x16;

// Prefixes of the 68 bytes that make an HTTP request inside TLS worth the fallback page.
constexpr std::array<std::string_view, 7> kHTTPMethods = {"GET ",  "HEAD", "POST", "PUT ",
                                                          "OPTIO", "DELE", "PATC"};

constexpr std::string_view kFallbackPage =
    "<!DOCTYPE html>\n"
    "<html>\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<title>Welcome</title>\n"
    "<style>body{width:35em;margin:0 auto;font-family:Tahoma,Verdana,Arial,sans-serif;}</style>\n"
    "</head>\n"
    "<body>\n"
    "<h1>Welcome!</h1>\n"
    "<p>A web server has been installed on this host. It is up and working. "
    "The content of this site is being prepared and will be available soon.</p>\n"
    "</body>\n"
    "</html>\n";

using Cfg = std::shared_ptr<const ServerConfig>;

void logf(const ServerConfig& cfg, const std::string& line) {
  if (cfg.Log) {
    cfg.Log(line);
  } else {
    Log("info", line);
  }
}

void spawn(const net::any_io_executor& ex, Task<void> t, std::string_view what) {
  net::co_spawn(ex, std::move(t),
                [w = std::string(what)](std::exception_ptr e) { detail::LogEscaped(w, e); });
}

// The listener's budgets for failed-handshake lines, ticked once a period until the listener
// ends. TLS failures and wrong passwords have a budget each, so a scanner's noise cannot hide
// the line about a client with the wrong password.
class HandshakeFailures : public std::enable_shared_from_this<HandshakeFailures> {
 public:
  HandshakeFailures(const net::any_io_executor& ex, const Cfg& cfg)
      : tls(kHandshakeFailureLogBurst, kHandshakeFailureLogPeriod, "tls handshake failures",
            sink(cfg)),
        auth(kHandshakeFailureLogBurst, kHandshakeFailureLogPeriod, "auth failures", sink(cfg)),
        strand_(net::make_strand(ex)),
        timer_(strand_) {}

  void Start() { spawn(strand_, tick(shared_from_this()), "tunnel log ticker"); }
  /// Ends the ticker, which logs what is still held back. Thread-safe.
  void Stop() {
    net::post(strand_, [self = shared_from_this()] {
      self->stopped_ = true;
      self->timer_.cancel();
    });
  }

  LogLimiter tls;
  LogLimiter auth;

 private:
  static LogLimiter::Sink sink(const Cfg& cfg) {
    return [cfg](const std::string& line) { logf(*cfg, line); };
  }

  static Task<void> tick(std::shared_ptr<HandshakeFailures> self) {
    while (!self->stopped_) {
      self->timer_.expires_after(kHandshakeFailureLogPeriod);
      (void)co_await self->timer_.async_wait(kAwait);
      self->tls.Tick();
      self->auth.Tick();
    }
    self->tls.Flush();
    self->auth.Flush();
  }

  net::strand<net::any_io_executor> strand_;
  net::steady_timer timer_;  // strand only
  bool stopped_ = false;     // strand only
};

bool hasHTTPMethod(std::string_view head) {
  for (auto m : kHTTPMethods) {
    if (head.starts_with(m)) return true;
  }
  return false;
}

// Reads the rest of a request (what is already read counts) and answers with the page; the
// whole exchange is bounded by `deadline`. The caller closes the connection.
Task<void> serveFallback(Conn& c, std::string request, TimePoint deadline) {
  auto exchange = [&]() -> Task<Result<size_t>> {
    std::array<char, kFallbackChunk> buf;
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < kFallbackLimit) {
      const size_t want = std::min(buf.size(), kFallbackLimit - request.size());
      auto n = co_await c.ReadSome(net::buffer(buf.data(), want));
      if (!n) break;
      request.append(buf.data(), *n);
    }
    const std::string answer = FallbackResponse();
    co_return co_await c.Write(net::buffer(answer));
  };
  (void)co_await withDeadline(exchange(), deadline);
}

// ---- TCP streams ----------------------------------------------------------------------------

std::atomic<size_t> relayBuffersHeld{0};

// A buffer from the thread's relay pool for as long as it is in scope.
class HeldBuffer {
 public:
  HeldBuffer() : b_(TakeRelayBuffer()) { relayBuffersHeld.fetch_add(1, std::memory_order_relaxed); }
  ~HeldBuffer() {
    relayBuffersHeld.fetch_sub(1, std::memory_order_relaxed);
    ReturnRelayBuffer(std::move(b_));
  }
  HeldBuffer(const HeldBuffer&) = delete;
  HeldBuffer& operator=(const HeldBuffer&) = delete;

  RelayBuffer& Bytes() { return *b_; }

 private:
  std::unique_ptr<RelayBuffer> b_;
};

// Copies until either side fails; returns nothing, the caller decides how to end both. Each
// pass takes a buffer only once bytes are there and gives it back after its write, so a stream
// that goes quiet holds none (idle streams are the common case, and a buffer per direction
// would cost each 64 KiB), even after a read that filled it; while bytes keep coming the pool
// hands the same buffer straight back.
Task<void> copyConn(Conn& from, Conn& to) {
  for (;;) {
    if (auto ready = co_await from.WaitReadable(); !ready) co_return;
    HeldBuffer buf;
    auto n = co_await from.ReadSome(net::buffer(buf.Bytes()));
    if (!n) co_return;
    // Write returns once it no longer needs the bytes (a stream copies or sends them first).
    auto w = co_await to.Write(net::buffer(buf.Bytes().data(), *n));
    if (!w) co_return;
  }
}

Task<void> targetToStream(std::shared_ptr<Conn> target, std::shared_ptr<Stream> st) {
  co_await copyConn(*target, *st);
  // No half close: the target's end ends the stream, and with it the handler's reader.
  st->ExpireReads();
  st->Close();
}

Task<void> relayTCP(Cfg cfg, std::shared_ptr<Stream> st) {
  std::string network = "tcp";
  SocketHook hook;
  if (cfg->egressIP) {
    const auto ip = *cfg->egressIP;
    // The local address decides the family, as only targets of that family can be reached.
    network = ip.is_v4() ? "tcp4" : "tcp6";
    hook = [ip](tcp::socket& s) -> Status {
      boost::system::error_code ec;
      s.bind(tcp::endpoint(ip, 0), ec);
      if (ec) return Fail(Errorf("bind: %w", Error::FromCode(ec)));
      return {};
    };
  }
  auto dialed = co_await DialTCP(Context{}, network, st->Target(), cfg->DialTimeout, hook);
  if (!dialed) {
    st->Abort(ResetReason(kReasonDialPrefix, dialed.error().Text()));
    co_return;
  }
  std::shared_ptr<Conn> target(std::move(*dialed));
  const auto ex = co_await net::this_coro::executor;
  spawn(ex, targetToStream(target, st), "tunnel target relay");
  co_await copyConn(*st, *target);
  st->Close();
  target->Close();
}

// ---- UDP streams ----------------------------------------------------------------------------

// Name lookups of one relay: how long one may take, how many run at once, how many
// datagrams wait for each, and how long and how many answers are kept.
constexpr auto kUDPLookupTimeout = std::chrono::seconds(5);
constexpr size_t kUDPLookups = 4;
constexpr size_t kUDPLookupQueue = 4;
constexpr auto kUDPResolvedTTL = std::chrono::seconds(10);
constexpr size_t kUDPResolved = 64;

struct UDPRelay {
  explicit UDPRelay(const net::any_io_executor& ex) : sock(ex), ticker(ex), stopped(ex) {
    stopped.expires_at(TimePoint::max());
  }
  udp::socket sock;
  net::steady_timer ticker;
  std::atomic<int64_t> lastActive{0};  // Unix ms, written by both directions
  std::atomic<bool> done{false};

  // Used on the relay's strand only. Lookups run beside the reader, so a name whose DNS
  // server never answers delays only the datagrams sent to it.
  net::steady_timer stopped;  // cancelled when the relay ends, which ends its lookups
  std::map<std::string, std::vector<std::string>> pending;  // destination -> datagrams
  std::map<std::string, std::pair<udp::endpoint, TimePoint>> resolved;  // -> until

  void touch() { lastActive.store(NowUnixMs(), std::memory_order_relaxed); }
};

Status openUDP(udp::socket& s, const std::optional<net::ip::address>& egress) {
  boost::system::error_code ec;
  if (egress) {
    s.open(egress->is_v4() ? udp::v4() : udp::v6(), ec);
    if (!ec) s.bind(udp::endpoint(*egress, 0), ec);
    if (ec) return Fail(Errorf("listen udp %s: %w", EndpointText(udp::endpoint(*egress, 0)),
                               Error::FromCode(ec)));
    return {};
  }
  // Dual stack where the host has IPv6, so targets of either family can be reached.
  s.open(udp::v6(), ec);
  if (!ec) s.set_option(net::ip::v6_only(false), ec);
  if (!ec) s.bind(udp::endpoint(udp::v6(), 0), ec);
  if (!ec) return {};
  if (s.is_open()) s.close(ec);
  ec.clear();
  s.open(udp::v4(), ec);
  if (!ec) s.bind(udp::endpoint(udp::v4(), 0), ec);
  if (ec) return Fail(Errorf("listen udp 0.0.0.0:0: %w", Error::FromCode(ec)));
  return {};
}

// A destination "host:port" split, or none.
std::optional<std::pair<std::string, uint16_t>> splitUDPTarget(std::string_view dst) {
  auto hp = SplitHostPort(dst);
  if (!hp) return std::nullopt;
  int64_t port = 0;
  if (!ParseInt(hp->port, port) || port < 0 || port > 65535) return std::nullopt;
  return std::make_pair(std::move(hp->host), static_cast<uint16_t>(port));
}

// The first of `addrs` the socket can send to, or none.
std::optional<udp::endpoint> sendableEndpoint(const udp::socket& s,
                                              const std::vector<net::ip::address>& addrs,
                                              uint16_t port) {
  boost::system::error_code ec;
  const bool v6Socket = s.local_endpoint(ec).address().is_v6();
  for (const auto& a : addrs) {
    if (a.is_v6() && !v6Socket) continue;  // an IPv4 socket reaches IPv4 only
    if (a.is_v4() && v6Socket) {
      return udp::endpoint(net::ip::make_address_v6(net::ip::v4_mapped, a.to_v4()), port);
    }
    return udp::endpoint(a, port);
  }
  return std::nullopt;
}

// Looks `dst` up and sends the datagrams that wait for it; an unresolvable name drops them.
Task<void> resolveUDP(std::shared_ptr<UDPRelay> r, std::string dst, std::string host,
                      uint16_t port) {
  using namespace net::experimental::awaitable_operators;
  if (r->done.load()) co_return;  // ended before this task began: `stopped` fired already
  // Locals, not temporaries of the co_await: GCC 12 would destroy them twice.
  auto lookup = LookupIP(std::move(host), SteadyClock::now() + kUDPLookupTimeout);
  auto stop = r->stopped.async_wait(kAwait);
  auto found = co_await (std::move(lookup) || std::move(stop));
  auto waiting = std::move(r->pending[dst]);
  r->pending.erase(dst);
  if (found.index() != 0 || !std::get<0>(found) || r->done.load()) co_return;
  auto ep = sendableEndpoint(r->sock, *std::get<0>(found), port);
  if (!ep) co_return;
  const auto now = SteadyClock::now();
  if (r->resolved.size() >= kUDPResolved) {
    std::erase_if(r->resolved, [&](const auto& e) { return e.second.second <= now; });
    if (r->resolved.size() >= kUDPResolved) r->resolved.erase(r->resolved.begin());
  }
  r->resolved[dst] = {*ep, now + kUDPResolvedTTL};
  for (const auto& d : waiting) (void)co_await r->sock.async_send_to(net::buffer(d), *ep, kAwait);
}

// Sends one datagram from the stream: to an address at once, to a name once it is looked up.
Task<void> sendUDP(const std::shared_ptr<UDPRelay>& r, const std::string& dst,
                   std::string_view payload) {
  auto target = splitUDPTarget(dst);
  if (!target) co_return;
  if (auto ip = IP::Parse(target->first)) {
    std::vector<net::ip::address> addrs;
    if (ip->Is4()) {
      addrs.emplace_back(net::ip::address_v4(ip->V4()));
    } else {
      net::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), ip->V16().data(), b.size());
      addrs.emplace_back(net::ip::address_v6(b));
    }
    if (auto ep = sendableEndpoint(r->sock, addrs, target->second)) {
      (void)co_await r->sock.async_send_to(net::buffer(payload), *ep, kAwait);
    }
    co_return;
  }
  if (auto it = r->resolved.find(dst); it != r->resolved.end()) {
    if (it->second.second > SteadyClock::now()) {
      (void)co_await r->sock.async_send_to(net::buffer(payload), it->second.first, kAwait);
      co_return;
    }
    r->resolved.erase(it);
  }
  if (auto it = r->pending.find(dst); it != r->pending.end()) {
    if (it->second.size() < kUDPLookupQueue) it->second.emplace_back(payload);
    co_return;
  }
  if (r->pending.size() >= kUDPLookups) co_return;  // too many names at once: dropped
  r->pending[dst].emplace_back(payload);
  const auto ex = co_await net::this_coro::executor;
  spawn(ex, resolveUDP(r, dst, std::move(target->first), target->second), "tunnel udp lookup");
}

Task<void> udpToStream(std::shared_ptr<UDPRelay> r, std::shared_ptr<Stream> st) {
  std::vector<char> buf(kDatagramBuffer);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await r->sock.async_receive_from(net::buffer(buf), from, kAwait);
    if (ec) co_return;
    r->touch();
    auto w = co_await st->WriteTo(std::string_view(buf.data(), n), EndpointText(from));
    if (!w) co_return;
  }
}

Task<void> udpIdleWatch(std::shared_ptr<UDPRelay> r, std::shared_ptr<Stream> st,
                        SteadyClock::duration idle) {
  const auto idleMs = std::chrono::duration_cast<std::chrono::milliseconds>(idle).count();
  while (!r->done.load()) {
    r->ticker.expires_after(kUDPIdleCheck);
    auto [ec] = co_await r->ticker.async_wait(kAwait);
    if (ec || r->done.load()) co_return;
    if (NowUnixMs() - r->lastActive.load(std::memory_order_relaxed) > idleMs) {
      st->Abort(kReasonUDPIdle);
      st->ExpireReads();  // ends the stream-to-socket direction, which tears the relay down
      co_return;
    }
  }
}

Task<void> relayUDP(Cfg cfg, std::shared_ptr<Stream> st) {
  auto ex = co_await net::this_coro::executor;
  auto r = std::make_shared<UDPRelay>(ex);
  if (auto opened = openUDP(r->sock, cfg->egressIP); !opened) {
    st->Abort(ResetReason(kReasonUDPStartPrefix, opened.error().Text()));
    co_return;
  }
  r->touch();
  spawn(ex, udpToStream(r, st), "tunnel udp relay");
  spawn(ex, udpIdleWatch(r, st, cfg->UDPIdle), "tunnel udp idle watch");

  std::vector<char> buf(kDatagramBuffer);
  for (;;) {
    auto got = co_await st->ReadFrom(net::buffer(buf));
    if (!got) break;
    r->touch();
    co_await sendUDP(r, got->src, std::string_view(buf.data(), got->n));
  }
  r->done.store(true);
  r->ticker.cancel();
  r->stopped.cancel();
  boost::system::error_code ec;
  r->sock.close(ec);
  st->Close();
}

Task<void> handleStream(Cfg cfg, std::shared_ptr<Stream> st) {
  const bool udp = st->IsUDP();
  auto relay = udp ? relayUDP(std::move(cfg), std::move(st)) : relayTCP(std::move(cfg), std::move(st));
  co_await std::move(relay);
}

// ---- Connections ----------------------------------------------------------------------------

Task<void> handleConn(tcp::socket sock, Cfg base, std::shared_ptr<net::ssl::context> tls,
                      std::shared_ptr<HandshakeFailures> failures) {
  auto cfg = std::make_shared<ServerConfig>(*base);
  boost::system::error_code ec;
  // Frames are written whole; Nagle would hold a small one back for the peer's delayed ack.
  sock.set_option(tcp::no_delay(true), ec);
  const auto local = sock.local_endpoint(ec);
  if (!ec) cfg->egressIP = EgressFor(local.address());
  const auto rep = sock.remote_endpoint(ec);
  const std::string remote = ec ? std::string("?") : EndpointText(rep);

  const auto preDeadline = SteadyClock::now() + kPreReadTimeout;
  std::string head(kPeekSize, '\0');
  auto peek = [&]() -> Task<Result<size_t>> {
    auto [rec, n] = co_await sock.async_read_some(net::buffer(head), kAwait);
    if (n == 0) co_return Fail(Error::FromCode(rec ? rec : net::error::eof));
    co_return n;
  };
  auto n = co_await withDeadline(peek(), preDeadline);
  if (!n) {
    sock.close(ec);
    co_return;
  }
  head.resize(*n);

  if (static_cast<uint8_t>(head[0]) != kTLSHandshakeRecord) {
    TcpConn plain(std::move(sock));
    co_await serveFallback(plain, std::move(head), SteadyClock::now() + kFallbackTimeout);
    plain.Close();
    co_return;
  }

  auto made = NewTlsConn(tls, std::make_unique<TcpConn>(std::move(sock)), false);
  if (!made) {
    failures->tls.Line(Sprintf("tls handshake from %s: %v", remote, made.error()));
    co_return;
  }
  auto conn = std::move(*made);
  if (auto st = co_await TLSServerHandshake(*conn, head, preDeadline); !st) {
    failures->tls.Line(Sprintf("tls handshake from %s: %v", remote, st.error()));
    co_return;
  }
  auto hs = co_await ServerHandshake(*conn, DeriveKey(cfg->PSK));
  if (!hs) co_return;  // the socket is closed
  switch (hs->kind) {
    case ServerHandshakeResult::Kind::kRejected:
      failures->auth.Line(Sprintf("auth failed from %s", remote));
      co_return;
    case ServerHandshakeResult::Kind::kNotTunnel:
      if (hasHTTPMethod(hs->head)) {
        co_await serveFallback(*conn, std::move(hs->head),
                               SteadyClock::now() + kFallbackTimeout);
      }
      conn->Close();
      co_return;
    case ServerHandshakeResult::Kind::kAuthenticated:
      break;
  }

  conn->KeepBuffers();
  auto session = Session::Create(conn, false, hs->key, remote);
  session->SetReadTimeout(cfg->IdleTimeout);
  session->SetWriteTimeout(kSessionWriteTimeout);
  logf(*cfg, Sprintf("session from %s", remote));
  // The handler and the awaited task are locals: GCC 12 destroys temporaries of a co_await
  // full-expression twice, which would release the captured configuration once too often.
  Session::Handler handler = [streamCfg = Cfg(cfg)](std::shared_ptr<Stream> st) {
    return handleStream(streamCfg, std::move(st));
  };
  auto serving = session->Serve(std::move(handler));
  (void)co_await std::move(serving);
  session->Close();
}

bool temporaryAcceptError(const boost::system::error_code& ec) {
  if (ec == net::error::timed_out || ec == net::error::try_again) return true;
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<net::ip::address> EgressFor(const net::ip::address& local) {
  net::ip::address a = local;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  }
  if (a.is_unspecified() || a.is_loopback() || a.is_multicast()) return std::nullopt;
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    if (b[0] == 169 && b[1] == 254) return std::nullopt;  // link-local unicast
    return a;
  }
  if (a.to_v6().is_link_local()) return std::nullopt;  // fe80::/10; ff02::/16 is multicast
  return a;
}

std::string ResetReason(std::string_view prefix, std::string_view errText) {
  std::string out(prefix);
  if (errText.size() > kReasonErrLimit) {
    out += TruncateUTF8(errText, kReasonErrLimit);
    out += "…";
  } else {
    out += errText;
  }
  out += kReasonSuffix;
  return out;
}

size_t RelayBuffersHeld() { return relayBuffersHeld.load(std::memory_order_relaxed); }

std::string FallbackResponse() {
  std::string out =
      "HTTP/1.1 200 OK\r\nServer: nginx\r\nContent-Type: text/html; charset=utf-8\r\n"
      "Content-Length: ";
  out += std::to_string(kFallbackPage.size());
  out += "\r\nConnection: close\r\n\r\n";
  out += kFallbackPage;
  return out;
}

Result<tcp::acceptor> Listen(const net::any_io_executor& ex, std::string_view addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return Fail(Errorf("listen tcp %s: %w", addr, hp.error()));
  int64_t port = 0;
  if (!ParseInt(hp->port, port) || port < 0 || port > 65535) {
    return Fail(Sprintf("listen tcp %s: address %s: invalid port", addr, hp->port));
  }
  std::vector<tcp::endpoint> eps;
  const auto p = static_cast<uint16_t>(port);
  if (hp->host.empty()) {
    eps.emplace_back(tcp::v6(), p);
    eps.emplace_back(tcp::v4(), p);
  } else if (auto ip = IP::Parse(hp->host)) {
    boost::system::error_code ec;
    eps.emplace_back(net::ip::make_address(ip->String(), ec), p);
  } else {
    tcp::resolver r(ex);
    boost::system::error_code ec;
    auto res = r.resolve(hp->host, hp->port, ec);
    if (ec) {
      return Fail(Errorf("listen tcp %s: lookup %s: %w", addr, hp->host, Error::FromCode(ec)));
    }
    for (const auto& e : res) eps.push_back(e.endpoint());
  }
  Error last("listen tcp " + std::string(addr) + ": no suitable address found");
  for (const auto& ep : eps) {
    tcp::acceptor ln(ex);
    boost::system::error_code ec;
    ln.open(ep.protocol(), ec);
    if (!ec) ln.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec && ep.protocol() == tcp::v6() && hp->host.empty()) {
      ln.set_option(net::ip::v6_only(false), ec);
    }
    if (!ec) ln.bind(ep, ec);
    if (!ec) ln.listen(net::socket_base::max_listen_connections, ec);
    if (!ec) return ln;
    last = Errorf("listen tcp %s: bind: %w", addr, Error::FromCode(ec));
  }
  return Fail(std::move(last));
}

Task<Status> ServeListener(tcp::acceptor& ln, ServerConfig cfg, Workers workers) {
  if (cfg.DialTimeout <= SteadyClock::duration::zero()) cfg.DialTimeout = kDefaultDialTimeout;
  if (cfg.IdleTimeout <= SteadyClock::duration::zero()) cfg.IdleTimeout = kDefaultIdleTimeout;
  if (cfg.UDPIdle <= SteadyClock::duration::zero()) cfg.UDPIdle = kDefaultUDPIdle;
  // Cancellation ends the loop through the accept result, not by throwing.
  co_await net::this_coro::throw_if_cancelled(false);
  auto tls = ServerTLSConfig(cfg.Cert);
  if (!tls) co_return Fail(tls.error());
  auto base = std::make_shared<const ServerConfig>(std::move(cfg));
  auto ex = ln.get_executor();
  if (workers.empty()) workers.push_back(ex);
  size_t next = 0;
  auto failures = std::make_shared<HandshakeFailures>(ex, base);
  failures->Start();
  // Without its ticker the listener's executor runs out of work once the listener ends.
  struct StopTicker {
    HandshakeFailures& f;
    ~StopTicker() { f.Stop(); }
  } stopTicker{*failures};
  for (;;) {
    // A cancellation that arrived while no accept was pending would otherwise be missed.
    if ((co_await net::this_coro::cancellation_state).cancelled() !=
        net::cancellation_type::none) {
      co_return Fail("context canceled", ErrorKind::kCanceled);
    }
    // The socket is made on the worker's executor, so it never moves between threads.
    const auto connEx = SerialExecutor(workers[next]);
    next = (next + 1) % workers.size();
    auto [ec, sock] = co_await ln.async_accept(connEx, kAwait);
    if (!ec) {
      spawn(connEx, handleConn(std::move(sock), base, *tls, failures), "tunnel connection");
      continue;
    }
    auto cs = co_await net::this_coro::cancellation_state;
    if (cs.cancelled() != net::cancellation_type::none) {
      co_return Fail("context canceled", ErrorKind::kCanceled);
    }
    if (!ln.is_open() || ec == net::error::operation_aborted ||
        ec == net::error::bad_descriptor) {
      co_return Status{};  // closed by its owner
    }
    if (temporaryAcceptError(ec)) {
      // Out of descriptors or a connection that died in the queue: the server keeps running.
      net::steady_timer backoff(ex, std::chrono::milliseconds(50));
      (void)co_await backoff.async_wait(kAwait);
      continue;
    }
    co_return Fail(Errorf("accept tcp %s: %w", base->Addr, Error::FromCode(ec)));
  }
}

Task<Status> Serve(ServerConfig cfg, Workers workers) {
  co_await net::this_coro::throw_if_cancelled(false);
  auto ex = co_await net::this_coro::executor;
  auto ln = Listen(ex, cfg.Addr);
  if (!ln) co_return Fail(ln.error());
  auto serving = ServeListener(*ln, std::move(cfg), std::move(workers));
  co_return co_await std::move(serving);
}

}  // namespace velk::tunnel
