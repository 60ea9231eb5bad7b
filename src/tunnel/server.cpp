#include "tunnel/server.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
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
#include "common/memory.hpp"
#include "common/relay_buffer.hpp"
#include "common/resolver.hpp"
#include "common/text.hpp"
#include "tunnel/fallback.hpp"
#include "tunnel/handshake.hpp"
#include "tunnel/log_limit.hpp"
#include "tunnel/session.hpp"
#include "tunnel/stream.hpp"

namespace velk::tunnel {
namespace {

constexpr size_t kPeekSize = 4096;
constexpr size_t kFallbackChunk = 4096;
constexpr size_t kReasonErrLimit = 120;
constexpr size_t kDatagramBuffer = 65535;
constexpr uint8_t kTLSHandshakeRecord = 0x16;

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
        dropped(kHandshakeFailureLogBurst, kHandshakeFailureLogPeriod,
                "connections dropped at the handshake limit", sink(cfg)),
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
  LogLimiter dropped;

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
      self->dropped.Tick();
    }
    self->tls.Flush();
    self->auth.Flush();
    self->dropped.Flush();
  }

  net::strand<net::any_io_executor> strand_;
  net::steady_timer timer_;  // strand only
  bool stopped_ = false;     // strand only
};


// Connections before login: admitted on accept, left once the hello is verified or the
// connection ends. Each bound drops its oldest connection when a new one would exceed it, so a
// flood cannot keep out a client that completes its handshake promptly, and keeping a flood
// in place costs its sender a steady effort instead of a one-off.
class Gate : public std::enable_shared_from_this<Gate> {
 public:
  // One admitted connection. `seq` and `source` are fixed before it is handed out; the rest is
  // used on the connection's executor only.
  struct Slot {
    explicit Slot(const net::any_io_executor& ex) : timer(ex) {}
    uint64_t seq = 0;
    std::string source;
    net::steady_timer timer;  // wakes the watchdog: the deadline moved, or eviction
    TimePoint deadline = TimePoint::max();
    bool evicted = false;

    void SetDeadline(TimePoint d) {
      deadline = d;
      timer.cancel();
    }
  };

  Gate(const net::any_io_executor& ex, size_t total, size_t perSource)
      : total_(std::max<size_t>(total, 1)),
        perSource_(std::max<size_t>(perSource, 1)),
        strand_(net::make_strand(ex)),
        trimTimer_(strand_) {}

  /// Admits a connection from `source` on `ex`; `dropped` receives the sources of connections
  /// dropped to make room. Thread-safe.
  std::shared_ptr<Slot> Admit(std::string source, const net::any_io_executor& ex,
                              std::vector<std::string>& dropped) {
    auto slot = std::make_shared<Slot>(ex);
    slot->source = std::move(source);
    std::vector<std::shared_ptr<Slot>> victims;
    {
      std::lock_guard lk(mu_);
      slot->seq = next_++;
      auto& mine = bySource_[slot->source];
      if (mine.size() >= perSource_) victims.push_back(removeLocked(*mine.begin()));
      if (order_.size() >= total_) victims.push_back(removeLocked(order_.begin()->first));
      order_.emplace(slot->seq, slot);
      bySource_[slot->source].insert(slot->seq);
    }
    for (auto& v : victims) {
      dropped.push_back(v->source);
      net::post(v->timer.get_executor(), [v] {
        v->evicted = true;
        v->timer.cancel();
      });
    }
    return slot;
  }

  /// The connection logged in or ended. Thread-safe; a dropped one is already gone.
  void Leave(const Slot& s) {
    std::lock_guard lk(mu_);
    if (order_.count(s.seq) != 0) (void)removeLocked(s.seq);
  }

  /// A connection ended. What a wave of them freed stays with the allocator, scattered between
  /// live blocks, until it is handed back: once enough have ended, a trim follows shortly.
  /// Thread-safe.
  void Ended() {
    {
      std::lock_guard lk(mu_);
      if (++ended_ < kTrimAfterEnded || trimPending_ || stopped_) return;
      trimPending_ = true;
    }
    net::post(strand_, [self = shared_from_this()] {
      self->trimTimer_.expires_after(kTrimDelay);
      self->trimTimer_.async_wait([self](const boost::system::error_code& ec) {
        if (!ec) ReturnFreeMemory();
        std::lock_guard lk(self->mu_);
        self->ended_ = 0;
        self->trimPending_ = false;
      });
    });
  }

  /// No more trims; a pending one is cancelled. Thread-safe.
  void Stop() {
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
    }
    net::post(strand_, [self = shared_from_this()] { self->trimTimer_.cancel(); });
  }

 private:
  std::shared_ptr<Slot> removeLocked(uint64_t seq) {
    auto it = order_.find(seq);
    auto slot = std::move(it->second);
    order_.erase(it);
    auto bs = bySource_.find(slot->source);
    bs->second.erase(seq);
    if (bs->second.empty()) bySource_.erase(bs);
    return slot;
  }

  const size_t total_;
  const size_t perSource_;
  std::mutex mu_;
  uint64_t next_ = 0;                                     // guarded by mu_
  std::map<uint64_t, std::shared_ptr<Slot>> order_;       // oldest first; guarded by mu_
  std::unordered_map<std::string, std::set<uint64_t>> bySource_;  // guarded by mu_
  size_t ended_ = 0;                                      // guarded by mu_
  bool trimPending_ = false;                              // guarded by mu_
  bool stopped_ = false;                                  // guarded by mu_
  net::strand<net::any_io_executor> strand_;
  net::steady_timer trimTimer_;  // strand only
};

// The source a connection is counted under: its IPv4 address, or the /64 of an IPv6 one (the
// smallest block a single IPv6 host is commonly given).
std::string sourceOf(const net::ip::address& addr) {
  net::ip::address a = addr;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v4()) return a.to_string();
  auto b = a.to_v6().to_bytes();
  std::fill(b.begin() + 8, b.end(), 0);
  return net::ip::address_v6(b).to_string() + "/64";
}

// Ends when the slot's deadline passes or the gate drops the connection; a moved deadline
// re-arms it.
Task<void> watchdog(std::shared_ptr<Gate::Slot> slot) {
  for (;;) {
    if (slot->evicted || SteadyClock::now() >= slot->deadline) co_return;
    slot->timer.expires_at(slot->deadline);
    (void)co_await slot->timer.async_wait(kAwait);
    auto cs = co_await net::this_coro::cancellation_state;
    if (cs.cancelled() != net::cancellation_type::none) co_return;
  }
}

// Reads what the peer sends next onto `buf`, holding no read buffer while it is silent.
Task<bool> readMore(Conn& c, TlsConn* tls, std::string& buf) {
  if (tls == nullptr || !tls->HasBuffered()) {
    if (tls != nullptr) tls->ReleaseIdleBuffers();
    Conn& raw = tls != nullptr ? tls->Inner() : c;
    if (!co_await raw.WaitReadable()) co_return false;
  }
  const size_t had = buf.size();
  buf.resize(had + kFallbackChunk);
  auto n = co_await c.ReadSome(net::buffer(buf.data() + had, kFallbackChunk));
  if (!n) co_return false;
  buf.resize(had + *n);
  co_return true;
}

// Serves web requests as nginx would, starting with the bytes in `buf`, until an answer closes
// the connection, the peer goes or a deadline passes (nginx's timeouts, kept by the slot). The
// caller closes the connection.
Task<void> serveWeb(Conn& c, TlsConn* tls, std::string buf, WebTransport transport,
                    Gate::Slot& slot) {
  for (int served = 0;;) {
    auto answer = AnswerWebRequest(buf, transport, NowUnixMs() / 1000,
                                   served + 1 >= kWebKeepAliveRequests);
    if (!answer) {
      if (!co_await readMore(c, tls, buf)) co_return;
      continue;
    }
    slot.SetDeadline(SteadyClock::now() + kWebSendTimeout);
    auto w = co_await c.Write(net::buffer(answer->bytes));
    if (!w) co_return;
    if (answer->close) {
      c.CloseWrite();
      co_return;
    }
    ++served;
    buf.erase(0, answer->consumed);
    // A request body is read and dropped (nginx's client_body_timeout is 60 s too).
    slot.SetDeadline(SteadyClock::now() + kWebHeaderTimeout);
    for (int64_t body = answer->body; body > 0;) {
      if (buf.empty() && !co_await readMore(c, tls, buf)) co_return;
      const size_t drop = static_cast<size_t>(std::min<int64_t>(body, static_cast<int64_t>(buf.size())));
      buf.erase(0, drop);
      body -= static_cast<int64_t>(drop);
    }
    if (buf.empty()) {
      std::string().swap(buf);
      slot.SetDeadline(SteadyClock::now() + kWebKeepAliveTimeout);
      if (!co_await readMore(c, tls, buf)) co_return;
    }
    // The next request has begun: it has the header timeout.
    slot.SetDeadline(SteadyClock::now() + kWebHeaderTimeout);
  }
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

// Bytes up to the end of the first TLS record in `head`, once its header is there: header and
// announced length, the length capped at the largest record TLS allows (a larger one fails the
// handshake all the same).
size_t firstRecordSize(std::string_view head) {
  constexpr size_t kHeader = 5;
  constexpr size_t kLargestRecord = 16384 + 2048;
  if (head.size() < kHeader) return kHeader;
  const size_t len = static_cast<size_t>(static_cast<uint8_t>(head[3])) << 8 |
                     static_cast<uint8_t>(head[4]);
  return kHeader + std::min(len, kLargestRecord);
}

// What every connection of one listener shares.
struct Listener {
  Cfg cfg;
  std::shared_ptr<net::ssl::context> tls;
  std::shared_ptr<HandshakeFailures> failures;
  std::shared_ptr<Gate> gate;
  Key key;
};
using ListenerPtr = std::shared_ptr<const Listener>;

struct LoggedIn {
  std::shared_ptr<TlsConn> conn;
  Key key;
};

// Everything before login: the first bytes, plain or TLS, the hello or the fallback answer.
// Bounded by the slot's deadlines and ended early when the gate drops the connection (the
// watchdog); on every way out but a login the socket goes with this frame.
Task<std::optional<LoggedIn>> beforeLogin(tcp::socket sock, ListenerPtr l,
                                          std::shared_ptr<Gate::Slot> slot,
                                          std::string remote) {
  // A web server's wait for a request, which covers its TLS handshake too.
  slot->SetDeadline(SteadyClock::now() + kWebHeaderTimeout);
  // No buffer until bytes are there: a silent connection holds none.
  if (auto [wec] = co_await sock.async_wait(tcp::socket::wait_read, kAwait); wec) {
    co_return std::nullopt;
  }
  boost::system::error_code ec;
  const size_t avail = sock.available(ec);
  std::string head(std::clamp<size_t>(avail, 1, kPeekSize), '\0');
  auto [rec, n] = co_await sock.async_read_some(net::buffer(head), kAwait);
  if (n == 0) co_return std::nullopt;
  head.resize(n);

  if (static_cast<uint8_t>(head[0]) != kTLSHandshakeRecord) {
    // A first byte with the top bit set is an old TLS hello to a web server, which fails
    // that handshake and hangs up; anything else is read as a plain web request.
    if ((static_cast<uint8_t>(head[0]) & 0x80) != 0) co_return std::nullopt;
    TcpConn plain(std::move(sock));
    co_await serveWeb(plain, nullptr, std::move(head), WebTransport::kPlain, *slot);
    plain.Close();
    co_return std::nullopt;
  }

  // The TLS state costs tens of kilobytes from the first record on: it is made only once the
  // whole first record is here, so a sender that stops in the middle holds only its bytes.
  for (;;) {
    const size_t want = firstRecordSize(head);
    if (head.size() >= want) break;
    if (auto [wec] = co_await sock.async_wait(tcp::socket::wait_read, kAwait); wec) {
      co_return std::nullopt;
    }
    const size_t more = std::clamp<size_t>(sock.available(ec), 1, want - head.size());
    const size_t had = head.size();
    head.resize(had + more);
    auto [mec, m] = co_await sock.async_read_some(net::buffer(head.data() + had, more), kAwait);
    if (m == 0) co_return std::nullopt;
    head.resize(had + m);
  }

  auto made = NewTlsConn(l->tls, std::make_unique<TcpConn>(std::move(sock)), false);
  if (!made) {
    l->failures->tls.Line(Sprintf("tls handshake from %s: %v", remote, made.error()));
    co_return std::nullopt;
  }
  auto conn = std::move(*made);
  if (auto st = co_await TLSServerHandshake(*conn, head, std::nullopt); !st) {
    l->failures->tls.Line(Sprintf("tls handshake from %s: %v", remote, st.error()));
    co_return std::nullopt;
  }
  std::string().swap(head);
  // As long as a web server waits for a request after its TLS handshake.
  slot->SetDeadline(SteadyClock::now() + kWebHeaderTimeout);
  auto hs = co_await ServerHandshake(*conn, l->key, std::nullopt);
  if (!hs) co_return std::nullopt;  // the socket is closed
  switch (hs->kind) {
    case ServerHandshakeResult::Kind::kRejected:
      l->failures->auth.Line(Sprintf("auth failed from %s", remote));
      co_return std::nullopt;
    case ServerHandshakeResult::Kind::kOther:
      co_return std::nullopt;
    case ServerHandshakeResult::Kind::kNotTunnel:
      co_await serveWeb(*conn, conn.get(), std::move(hs->head), WebTransport::kTLS, *slot);
      conn->Close();
      co_return std::nullopt;
    case ServerHandshakeResult::Kind::kAuthenticated:
      break;
  }
  co_return LoggedIn{std::move(conn), hs->key};
}

Task<void> handleConn(tcp::socket sock, ListenerPtr l) {
  boost::system::error_code ec;
  // Frames are written whole; Nagle would hold a small one back for the peer's delayed ack.
  sock.set_option(tcp::no_delay(true), ec);
  const auto local = sock.local_endpoint(ec);
  std::optional<net::ip::address> egress;
  if (!ec) egress = EgressFor(local.address());
  const auto rep = sock.remote_endpoint(ec);
  const std::string remote = ec ? std::string("?") : EndpointText(rep);

  struct Ended {
    Gate& g;
    ~Ended() { g.Ended(); }
  } ended{*l->gate};
  std::optional<LoggedIn> in;
  {
    std::vector<std::string> dropped;
    auto slot = l->gate->Admit(ec ? std::string("?") : sourceOf(rep.address()),
                               sock.get_executor(), dropped);
    for (const auto& from : dropped) {
      l->failures->dropped.Line(
          Sprintf("handshake limit reached: dropped the oldest connection from %s", from));
    }
    struct Leave {
      Gate& g;
      const Gate::Slot& s;
      ~Leave() { g.Leave(s); }
    } leave{*l->gate, *slot};
    // Locals, not temporaries of the co_await: GCC 12 would destroy them twice.
    auto phase = beforeLogin(std::move(sock), l, slot, remote);
    auto watch = watchdog(slot);
    using namespace net::experimental::awaitable_operators;
    auto r = co_await (std::move(phase) || std::move(watch));
    if (r.index() != 0) co_return;  // dropped, or a deadline passed
    in = std::move(std::get<0>(r));
  }
  if (!in) co_return;

  auto cfg = std::make_shared<ServerConfig>(*l->cfg);
  cfg->egressIP = egress;
  auto conn = std::move(in->conn);
  conn->KeepBuffers();
  auto session = Session::Create(conn, false, in->key, remote);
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
  if (cfg.MaxHandshakes == 0) cfg.MaxHandshakes = kDefaultMaxHandshakes;
  if (cfg.MaxHandshakesPerSource == 0) cfg.MaxHandshakesPerSource = kDefaultMaxHandshakesPerSource;
  auto base = std::make_shared<const ServerConfig>(std::move(cfg));
  auto ex = ln.get_executor();
  if (workers.empty()) workers.push_back(ex);
  size_t next = 0;
  auto shared = std::make_shared<Listener>();
  shared->cfg = base;
  shared->tls = *tls;
  shared->failures = std::make_shared<HandshakeFailures>(ex, base);
  shared->gate = std::make_shared<Gate>(ex, base->MaxHandshakes, base->MaxHandshakesPerSource);
  shared->key = DeriveKey(base->PSK);
  const ListenerPtr listener = shared;
  shared->failures->Start();
  // Without its ticker the listener's executor runs out of work once the listener ends.
  struct StopTicker {
    HandshakeFailures& f;
    Gate& g;
    ~StopTicker() {
      f.Stop();
      g.Stop();
    }
  } stopTicker{*shared->failures, *shared->gate};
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
      spawn(connEx, handleConn(std::move(sock), listener), "tunnel connection");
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
