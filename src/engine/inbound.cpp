#include "engine/inbound.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/url/parse.hpp>
#include <future>

#include "common/format.hpp"
#include "common/hostport.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "engine/dial.hpp"
#include "engine/line.hpp"
#include "engine/stats.hpp"
#include "engine/udp.hpp"
#include "platform/limits.hpp"

namespace velk::engine {

// ---------------------------------------------------------------------------------------------
// Listen address checks

bool isLoopbackAddr(std::string_view addr) {
  auto hp = SplitHostPort(addr);
  if (!hp || hp->host.empty()) return false;
  if (EqualFoldASCII(hp->host, "localhost")) return true;
  auto ip = IP::Parse(hp->host);
  return ip && ip->IsLoopback();
}

Status ValidateListenAddr(std::string_view raw) {
  std::string_view addr = TrimSpace(raw);
  if (addr.empty()) return Fail("监听地址不能为空");
  auto hp = SplitHostPort(addr);
  if (!hp) return Fail(Sprintf("监听地址 %q 格式应为 host:port", addr));
  int64_t port = 0;
  if (!ParseInt(hp->port, port) || port < 0 || port > 65535) {
    return Fail(Sprintf("监听端口 %q 无效", hp->port));
  }
  if (!isLoopbackAddr(addr)) {
    return Fail(Sprintf(
        "监听地址 %q 未限制在本机：本地代理无鉴权，只能绑定 127.0.0.1 / ::1 / localhost", addr));
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// What clients may take

namespace {
// Descriptors one more client connection may add before the next count: its own, its upstream
// connection and one to spare (a UDP relay socket, a tunnel's).
constexpr long kDescriptorsPerClient = 3;
// Counting walks the descriptor table: near the limit at most this often, refusing meanwhile
// while the estimate says the limit is near.
constexpr auto kRecountGap = std::chrono::milliseconds(20);
// Refusals for want of descriptors or UDP places are logged at most this often.
constexpr auto kRefusalLogGap = std::chrono::seconds(10);
}  // namespace

bool ClientPolicy::Permit(const platform::Owner& owner, std::string_view dst) {
  if (!owner.uid || *owner.uid == platform::CurrentUID() || allowOthers_.load()) return true;
  bool first = false;
  {
    std::lock_guard lk(refusedMu_);
    // Users are few; the bound only keeps a pathological system from growing the set.
    if (refusedUIDs_.size() < 4096) first = refusedUIDs_.insert(*owner.uid).second;
  }
  if (first) {
    Log("engine", Sprintf("[%s pid=%d] 拒绝其他用户（uid %d）的连接：本代理只为运行它的用户服务，"
                          "设置 allow_other_users 可放行",
                          dst, owner.pid, *owner.uid));
  }
  return false;
}

bool ClientPolicy::AdmitDescriptors() {
  const long limit = platform::OpenFileLimit();
  if (limit < 0) return true;
  long reserve = reserve_.load();
  if (reserve < 0) reserve = std::min(kDefaultDescriptorReserve, limit / 8);
  if (reserve == 0) return true;
  const long ceiling = limit - reserve;
  const auto now = std::chrono::steady_clock::now();
  long open = 0;
  {
    std::lock_guard lk(fdMu_);
    // Closes are not seen between counts, so the estimate only grows: it errs towards counting.
    long estimate = openAtCount_ + kDescriptorsPerClient * admittedSince_;
    if (counted_ && estimate + kDescriptorsPerClient <= ceiling) {
      ++admittedSince_;
      return true;
    }
    if (!counted_ || now - countedAt_ >= kRecountGap) {
      const long n = platform::CountOpenFiles();
      if (n < 0) return true;  // cannot tell: the kernel's own limit still holds
      counted_ = true;
      openAtCount_ = estimate = n;
      admittedSince_ = 0;
      countedAt_ = now;
      if (estimate + kDescriptorsPerClient <= ceiling) {
        ++admittedSince_;
        return true;
      }
    }
    open = estimate;
    if (now - loggedAt_ < kRefusalLogGap) return false;
    loggedAt_ = now;
  }
  Log("engine", Sprintf("打开的描述符已接近上限（约 %d / %d，保留 %d 个给界面与其余功能），"
                        "暂时拒绝新的连接",
                        open, limit, reserve));
  return false;
}

void ClientPolicy::SetUDPLimits(int perClient, int total) {
  std::lock_guard lk(udpMu_);
  udpPerClient_ = perClient > 0 ? perClient : kDefaultUDPPerClient;
  udpTotal_ = total > 0 ? total : kDefaultUDPTotal;
}

std::optional<ClientPolicy::UDPSlot> ClientPolicy::AcquireUDP(uint32_t pid) {
  bool log = false;
  int perClient = 0, total = 0;
  {
    std::lock_guard lk(udpMu_);
    perClient = udpPerClient_;
    total = udpTotal_;
    int& mine = udpByClient_[pid];
    if (udpHeld_ < udpTotal_ && mine < udpPerClient_) {
      ++mine;
      ++udpHeld_;
      return UDPSlot(shared_from_this(), pid);
    }
    if (mine == 0) udpByClient_.erase(pid);
    const auto now = std::chrono::steady_clock::now();
    if (now - udpLoggedAt_ >= kRefusalLogGap) {
      udpLoggedAt_ = now;
      log = true;
    }
  }
  if (log) {
    Log("engine", Sprintf("[pid=%d] UDP 关联数已达上限（每个程序 %d 个，共 %d 个），拒绝新的关联",
                          pid, perClient, total));
  }
  return std::nullopt;
}

void ClientPolicy::UDPSlot::release() noexcept {
  if (!p_) return;
  {
    std::lock_guard lk(p_->udpMu_);
    --p_->udpHeld_;
    auto it = p_->udpByClient_.find(client_);
    if (it != p_->udpByClient_.end() && --it->second <= 0) p_->udpByClient_.erase(it);
  }
  p_.reset();
}

int ClientPolicy::UDPCount() const {
  std::lock_guard lk(udpMu_);
  return udpHeld_;
}

// ---------------------------------------------------------------------------------------------
// Handshake reading

namespace {
constexpr size_t kReaderChunk = 4096;
}

HandshakeReader::HandshakeReader(Conn& c, TimePoint deadline)
    : c_(c), watchdog_(c.Executor(), deadline), watch_(std::make_shared<watch>()) {
  // A timer that expires the reads, not a race per read: a handshake takes several reads and
  // this runs for every connection.
  watchdog_.async_wait([&c, w = watch_](const boost::system::error_code& ec) {
    if (ec || !w->alive) return;
    w->expired = true;
    c.ExpireReads();
  });
}

HandshakeReader::~HandshakeReader() {
  watch_->alive = false;
  watchdog_.cancel();
}

Task<Status> HandshakeReader::fill() {
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  if (watch_->expired) co_return Fail("i/o timeout", ErrorKind::kTimeout);
  char tmp[kReaderChunk];
  auto r = co_await c_.ReadSome(net::buffer(tmp));
  if (watch_->expired) co_return Fail("i/o timeout", ErrorKind::kTimeout);
  if (!r) co_return Fail(r.error());
  buf_.append(tmp, *r);
  co_return Status{};
}

Task<Result<std::string>> HandshakeReader::ReadFull(size_t n) {
  while (buf_.size() - pos_ < n) {
    auto st = co_await fill();
    if (!st) co_return Fail(st.error());
  }
  std::string out = buf_.substr(pos_, n);
  pos_ += n;
  co_return out;
}

Task<Status> HandshakeReader::ReadSome(std::string& out, size_t max) {
  if (pos_ == buf_.size()) {
    auto st = co_await fill();
    if (!st) co_return st;
  }
  const size_t n = std::min(max, buf_.size() - pos_);
  out.append(buf_, pos_, n);
  pos_ += n;
  co_return Status{};
}

// ---------------------------------------------------------------------------------------------
// SOCKS5

namespace {

Task<void> writeIgnoringErrors(Conn& c, std::string bytes) {
  (void)co_await c.Write(net::buffer(bytes));
}

std::string hostText(const IP& ip) { return ip.String(); }

}  // namespace

Task<Result<Handshake>> socks5Exchange(Conn& c, HandshakeReader& r) {
  auto head = co_await r.ReadFull(2);
  if (!head) co_return Fail(head.error());
  if ((*head)[0] != 0x05) co_return Fail("not socks5");
  auto methods = co_await r.ReadFull(static_cast<unsigned char>((*head)[1]));
  if (!methods) co_return Fail(methods.error());
  static const std::string kNoAuth("\x05\x00", 2);
  if (auto w = co_await c.Write(net::buffer(kNoAuth)); !w) co_return Fail(w.error());

  auto req = co_await r.ReadFull(4);
  if (!req) co_return Fail(req.error());
  const int cmd = static_cast<unsigned char>((*req)[1]);
  if (cmd != 1 && cmd != 3) co_return Fail(Sprintf("socks5: cmd %d unsupported", cmd));
  std::string host;
  switch (static_cast<unsigned char>((*req)[3])) {
    case 1: {
      auto a = co_await r.ReadFull(4);
      if (!a) co_return Fail(a.error());
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), a->data(), 4);
      host = hostText(IP::FromV4(b));
      break;
    }
    case 3: {
      auto len = co_await r.ReadFull(1);
      if (!len) co_return Fail(len.error());
      auto name = co_await r.ReadFull(static_cast<unsigned char>((*len)[0]));
      if (!name) co_return Fail(name.error());
      host = std::move(*name);
      break;
    }
    case 4: {
      auto a = co_await r.ReadFull(16);
      if (!a) co_return Fail(a.error());
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), a->data(), 16);
      host = hostText(IP::FromV6(b));
      break;
    }
    default:
      co_return Fail("socks5: bad atyp");
  }
  auto portBytes = co_await r.ReadFull(2);
  if (!portBytes) co_return Fail(portBytes.error());
  const unsigned port = static_cast<unsigned char>((*portBytes)[0]) << 8 |
                        static_cast<unsigned char>((*portBytes)[1]);
  Handshake h;
  h.cmd = cmd;
  h.dst = JoinHostPort(host, std::to_string(port));
  if (auto st = validateDialAddr(h.dst); !st) co_return Fail(st.error());
  h.reply = [&c](bool ok) -> Task<void> {
    static const std::string kOK("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    static const std::string kFail("\x05\x01\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    // Chosen before the co_await: GCC 12 miscompiles temporaries of ?: in a co_await.
    std::string answer = ok ? kOK : kFail;
    co_await writeIgnoringErrors(c, std::move(answer));
  };
  co_return h;
}

// ---------------------------------------------------------------------------------------------
// HTTP proxy

namespace {

constexpr size_t kMaxHeader = 16384;
constexpr std::string_view kBadGateway =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

Task<Error> reject(Conn& c, std::string_view status, std::string_view reason) {
  std::string resp = "HTTP/1.1 " + std::string(status) + " " + std::string(reason) +
                     "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  (void)co_await c.Write(net::buffer(resp));
  co_return Error("http proxy: " + std::string(reason));
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpaceRune(static_cast<unsigned char>(line[i]))) ++i;
    size_t j = i;
    while (j < line.size() && !IsSpaceRune(static_cast<unsigned char>(line[j]))) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

std::string closeAfterResponse(std::string_view header, std::string_view rest) {
  std::string out;
  out.reserve(header.size() + rest.size() + 24);
  for (std::string_view line : Split(header, "\r\n")) {
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0) {
      const std::string key = ToLowerASCII(line.substr(0, colon));
      // Hop-by-hop headers go; so does our own proxy credential, which the origin must not see.
      if (key == "connection" || key == "proxy-connection" || key == "keep-alive" ||
          key == "proxy-authorization") {
        continue;
      }
    }
    out += line;
    out += "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  out += rest;
  return out;
}

std::optional<OriginRequest> originRequest(std::string_view header) {
  const size_t lf = header.find('\n');
  if (lf == std::string_view::npos) return std::nullopt;
  std::string_view line = header.substr(0, lf);
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto f = fields(line);
  if (f.size() < 2) return std::nullopt;
  auto url = boost::urls::parse_uri(f[1]);
  const std::string scheme = url ? ToLowerASCII(url->scheme()) : "";
  if (!url || !url->has_authority() || url->encoded_host().empty() ||
      (scheme != "http" && scheme != "https")) {
    return std::nullopt;
  }
  OriginRequest out;
  std::string host = url->host_type() == boost::urls::host_type::ipv6
                         ? "[" + std::string(url->host_address()) + "]"
                         : std::string(url->host_address());
  std::string port = url->has_port() ? std::string(url->port()) : "";
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  out.dst = host + ":" + port;

  // The request goes on in origin form although the client sent the absolute URL: the upstream
  // leg talks to the origin server (direct, or through a CONNECT tunnel), and RFC 9112 §3.2.1
  // requires the origin form there; many servers answer an absolute target with 404.
  std::string target(url->encoded_path());
  if (target.empty()) {
    // RFC 9112 §3.2.4: an OPTIONS for the server as a whole becomes "OPTIONS *".
    target = f[0] == "OPTIONS" && !url->has_query() ? "*" : "/";
  }
  if (url->has_query()) {
    target += '?';
    target += url->encoded_query();
  }
  const size_t at = static_cast<size_t>(f[1].data() - line.data());
  const std::string_view fieldLines = header.substr(lf + 1);
  out.header.reserve(header.size() + target.size() + 64);
  out.header.append(line.substr(0, at)).append(target).append(line.substr(at + f[1].size()));
  out.header += "\r\n";
  bool hasHost = false;
  for (std::string_view l : Split(fieldLines, "\r\n")) {
    const size_t colon = l.find(':');
    if (colon != std::string_view::npos && ToLowerASCII(l.substr(0, colon)) == "host") {
      hasHost = true;
      break;
    }
  }
  // The origin form no longer names the host, so a request without Host gets it from the URL.
  if (!hasHost) {
    out.header += "Host: ";
    out.header += url->encoded_host_and_port();
    out.header += "\r\n";
  }
  out.header += fieldLines;
  return out;
}

Task<Result<Handshake>> httpProxyAccept(Conn& c, HandshakeReader& r, char first) {
  std::string buf(1, first);
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHeader) {
      co_return Fail(co_await reject(c, "431 Request Header Fields Too Large", "header too large"));
    }
    auto st = co_await r.ReadSome(buf, kReaderChunk);
    if (!st) co_return Fail(st.error());
  }
  std::string_view requestLine(buf.data(), buf.find('\n'));
  while (!requestLine.empty() && requestLine.back() == '\r') requestLine.remove_suffix(1);
  auto f = fields(requestLine);
  if (f.size() < 3 || !ToUpperASCII(f[2]).starts_with("HTTP/")) {
    co_return Fail(co_await reject(c, "400 Bad Request", "bad request line"));
  }
  Handshake h;
  h.cmd = 1;
  if (ToUpperASCII(f[0]) == "CONNECT") {
    std::string_view target = TrimSpace(f[1]);
    auto hp = SplitHostPort(target);
    if (!hp || !AllDigits(hp->port)) {
      co_return Fail(co_await reject(c, "400 Bad Request", "bad CONNECT target"));
    }
    h.dst = std::string(target);
    // Tunnel bytes the client sent along with its request stay in the reader and are relayed.
    h.reply = [&c](bool ok) -> Task<void> {
      static const std::string kOK = "HTTP/1.1 200 Connection Established\r\n\r\n";
      std::string answer = ok ? kOK : std::string(kBadGateway);
      co_await writeIgnoringErrors(c, std::move(answer));
    };
    co_return h;
  }

  std::string_view header(buf.data(), end + 2);
  std::string_view rest(buf.data() + end + 4, buf.size() - end - 4);
  auto req = originRequest(header);
  if (!req) {
    co_return Fail(
        co_await reject(c, "400 Bad Request", "proxy requests must use an absolute URI"));
  }
  h.dst = std::move(req->dst);
  h.prelude = closeAfterResponse(req->header, rest);
  h.reply = [&c](bool ok) -> Task<void> {
    if (!ok) {
      std::string answer(kBadGateway);
      co_await writeIgnoringErrors(c, std::move(answer));
    }
  };
  co_return h;
}

// ---------------------------------------------------------------------------------------------
// The listener

socks5Inbound::socks5Inbound(IoPool& io, std::shared_ptr<TaskGroup> run,
                             std::shared_ptr<platform::ProcessInfo> procs)
    : io_(io), run_(std::move(run)), procs_(std::move(procs)) {}

socks5Inbound::~socks5Inbound() = default;

namespace {

// Binds the listener's first socket: alone, so a port someone else holds (another instance,
// another proxy) is reported in use rather than shared. Only then does it join a port-sharing
// group, which the other contexts' sockets join too; a socket not in the group still cannot
// bind the port.
boost::system::error_code bindFirst(tcp::acceptor& ln, const tcp::endpoint& ep) {
  boost::system::error_code ec;
  ln.open(ep.protocol(), ec);
  if (!ec) ln.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) ln.bind(ep, ec);
  if (!ec) {
    const int on = 1;
    if (::setsockopt(ln.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
      ec.assign(errno, boost::system::system_category());
    }
  }
  if (!ec) ln.listen(net::socket_base::max_listen_connections, ec);
  return ec;
}

boost::system::error_code bindMember(tcp::acceptor& ln, const tcp::endpoint& ep) {
  boost::system::error_code ec;
  ln.open(ep.protocol(), ec);
  if (!ec) ln.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) {
    const int on = 1;
    if (::setsockopt(ln.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
      ec.assign(errno, boost::system::system_category());
    }
  }
  if (!ec) ln.bind(ep, ec);
  if (!ec) ln.listen(net::socket_base::max_listen_connections, ec);
  return ec;
}

}  // namespace

Result<std::shared_ptr<socks5Inbound>> socks5Inbound::Open(
    IoPool& io, std::shared_ptr<TaskGroup> run, std::string_view addr,
    std::shared_ptr<platform::ProcessInfo> procs, SessionHandler onSession, Resolver resolve,
    Stats* stats, std::shared_ptr<ClientPolicy> policy) {
  if (auto st = ValidateListenAddr(addr); !st) return Fail(st.error());
  const std::string text(TrimSpace(addr));
  auto hp = SplitHostPort(text);
  int64_t port = 0;
  ParseInt(hp->port, port);
  net::ip::address ip;
  if (auto lit = IP::Parse(hp->host)) {
    ip = lit->Is4() ? net::ip::address(net::ip::address_v4(lit->V4()))
                    : net::ip::address(net::ip::make_address_v6(hp->host));
  } else {
    ip = net::ip::address_v4::loopback();  // "localhost"
  }
  std::shared_ptr<socks5Inbound> in(new socks5Inbound(io, std::move(run), std::move(procs)));
  in->onSession_ = std::move(onSession);
  in->resolve_ = std::move(resolve);
  in->stats_ = stats;
  in->policy_ = policy ? std::move(policy) : std::make_shared<ClientPolicy>();
  tcp::endpoint ep(ip, static_cast<uint16_t>(port));
  for (size_t i = 0; i < io.Size(); ++i) {
    in->lns_.push_back(std::make_unique<tcp::acceptor>(io.At(i).get_executor()));
    auto& ln = *in->lns_.back();
    const auto ec = i == 0 ? bindFirst(ln, ep) : bindMember(ln, ep);
    if (ec == net::error::address_in_use && i == 0) {
      return Fail(Sprintf(
          "监听地址 %s 被占用（是否有另一个 VELK 实例，或别的代理软件在用这个端口）", text));
    }
    if (ec) return Fail(Errorf("listen tcp %s: %w", text, Error::FromCode(ec)));
    // A port of 0 asks for any free one: the rest of the group binds the one it got.
    if (i == 0) ep = ln.local_endpoint();
  }
  in->addr_ = EndpointText(ep);
  in->local_ = ep;
  for (auto& ln : in->lns_) {
    if (!in->run_->Spawn(ln->get_executor(), in->acceptLoop(*ln), "accept")) {
      return Fail("engine stopping");
    }
  }
  return in;
}

Task<void> socks5Inbound::acceptLoop(tcp::acceptor& ln) {
  auto self = shared_from_this();
  for (;;) {
    tcp::endpoint peer;
    auto [ec, s] = co_await ln.async_accept(peer, kAwait);
    if (ec) {
      if (ec == net::error::operation_aborted || !ln.is_open() || closed_) co_return;
      // Out of descriptors and similar: back off briefly instead of spinning.
      net::steady_timer t(ln.get_executor(), std::chrono::milliseconds(50));
      co_await t.async_wait(kAwait);
      continue;
    }
    // Near the descriptor limit a client is turned away at once, before it can hold a
    // descriptor for its handshake: what is left belongs to the rest of the program.
    if (!policy_->AdmitDescriptors()) {
      boost::system::error_code cec;
      s.close(cec);
      continue;
    }
    run_->Spawn(ln.get_executor(), handshake(std::move(s), peer), "session");
  }
}

namespace {

// Owner lookups that need a snapshot block (a snapshot of /proc takes milliseconds), so they
// run on a thread of their own and the io threads only await them. One per context is plenty: the snapshot is shared,
// taken at most every 200 ms, and everything else takes microseconds. The thread belongs to the
// context as one of its services: its shutdown joins it before anything a lookup resumes into is
// destroyed.
class OwnerLookups final : public net::execution_context::service {
 public:
  static inline net::execution_context::id id;
  explicit OwnerLookups(net::execution_context& ctx) : service(ctx) {}
  net::thread_pool::executor_type Executor() { return pool_.get_executor(); }

 private:
  void shutdown() override {
    pool_.stop();
    pool_.join();
  }
  net::thread_pool pool_{1};
};

}  // namespace

// A lookup the current snapshot cannot answer waits here, on a timer, for the next one; no
// thread and no lock is held meanwhile.
Task<platform::Owner> findOwner(platform::ProcessInfo& procs,
                                tcp::endpoint rem, tcp::endpoint loc) {
  auto toIP = [](const net::ip::address& a) {
    if (a.is_v4()) return IP::FromV4(a.to_v4().to_bytes());
    auto b = a.to_v6().to_bytes();
    std::array<uint8_t, 16> raw;
    std::memcpy(raw.data(), b.data(), 16);
    return IP::FromV6(raw);
  };
  const IP remIP = toIP(rem.address()), locIP = toIP(loc.address());
  const auto since = std::chrono::steady_clock::now();
  // Most connections come from a program the snapshot or the recent owners know: answered
  // here, without two hops to the lookup thread and back.
  if (auto quick = procs.QuickPIDForRemote(remIP, rem.port(), locIP, loc.port(), since);
      !quick.needsFull && !quick.retryAt) {
    co_return std::move(quick.owner);
  }
  auto& ctx = net::query(co_await net::this_coro::executor, net::execution::context);
  auto pool = net::use_service<OwnerLookups>(ctx).Executor();
  // Failed snapshots retry sooner; a few attempts bound the wait when they keep failing.
  for (int attempt = 0;; ++attempt) {
    // Not cancellable: a lookup takes at most one scan, and a cancellation forwarded to the
    // lookup thread could arrive after the lookup finished and its signal was gone.
    auto lookup = net::co_spawn(
        pool,
        [&]() -> Task<platform::OwnerAttempt> {
          co_return procs.TryPIDForRemote(remIP, rem.port(), locIP, loc.port(), since);
        },
        net::bind_cancellation_slot(net::cancellation_slot(), net::use_awaitable));
    platform::OwnerAttempt a = co_await std::move(lookup);
    if (!a.retryAt || attempt == 3) co_return std::move(a.owner);
    net::steady_timer t(co_await net::this_coro::executor, *a.retryAt);
    if (auto [ec] = co_await t.async_wait(kAwait); ec) co_return platform::Owner{};
  }
}

Task<std::shared_ptr<Session>> socks5Inbound::exchange(tcp::socket s, const tcp::endpoint& peer,
                                                       int& cmd) {
  auto tcpConn = std::make_unique<TcpConn>(std::move(s));
  TcpConn& conn = *tcpConn;
  HandshakeReader r(conn, SteadyClock::now() + kHandshakeDeadline);
  auto first = co_await r.ReadFull(1);
  if (!first) {
    conn.Close();
    co_return nullptr;
  }
  Result<Handshake> h;
  if ((*first)[0] == 0x05) {
    r.Unread(*first);
    h = co_await socks5Exchange(conn, r);
  } else {
    h = co_await httpProxyAccept(conn, r, (*first)[0]);
  }
  if (!h) {
    conn.Close();
    co_return nullptr;
  }

  platform::Owner owner;
  // Both addresses are known without asking the socket: two system calls fewer per connection.
  if (procs_) owner = co_await findOwner(*procs_, peer, local_);
  if (!policy_->Permit(owner, h->dst)) {
    if (h->reply) co_await h->reply(false);
    conn.Close();
    co_return nullptr;
  }

  auto sess = std::make_shared<Session>();
  sess->PID = owner.pid;
  sess->Process = owner.name.empty() ? "dev" : std::move(owner.name);
  // Bytes the client sent after its request are relayed, not dropped. The reply callbacks keep
  // writing to the TCP connection itself, which the wrapper owns.
  if (std::string rest = r.Leftover(); !rest.empty()) {
    sess->Client = std::make_shared<BufferedConn>(std::move(tcpConn), std::move(rest));
  } else {
    sess->Client = std::shared_ptr<Conn>(std::move(tcpConn));
  }
  cmd = h->cmd;
  sess->Dst = std::move(h->dst);
  sess->Reply = std::move(h->reply);
  sess->Prelude = std::move(h->prelude);
  co_return sess;
}

Task<void> socks5Inbound::handshake(tcp::socket s, tcp::endpoint peer) {
  // Kept apart from the exchange so that what only the handshake needs (its reader, buffers and
  // watchdog) is gone while the session relays: this frame lives as long as the connection.
  auto self = shared_from_this();
  int cmd = 0;
  auto sess = co_await exchange(std::move(s), peer, cmd);
  if (!sess) co_return;
  if (closed_ || run_->Cancelled()) {
    sess->Client->Close();
    co_return;
  }
  if (cmd == 3) {
    if (resolve_ && stats_ != nullptr) co_await udpRelay(sess->Client, sess->PID, sess->Process);
    sess->Client->Close();
    co_return;
  }
  co_await onSession_(std::move(sess));
}

Status socks5Inbound::Close() {
  std::call_once(closeOnce_, [&] {
    closed_ = true;
    // Each acceptor is closed on its own thread, where its accept is pending.
    std::vector<std::promise<void>> done(lns_.size());
    for (size_t i = 0; i < lns_.size(); ++i) {
      tcp::acceptor& ln = *lns_[i];
      auto doClose = [&ln, self = shared_from_this()] {
        boost::system::error_code ec;
        ln.close(ec);
      };
      if (io_.Current() == &io_.At(i)) {
        doClose();
        done[i].set_value();
      } else {
        net::post(ln.get_executor(), [&, i, doClose] {
          doClose();
          done[i].set_value();
        });
      }
    }
    for (auto& d : done) d.get_future().wait();
  });
  return {};
}

namespace {

// State shared by the tasks of one UDP association (all on the association's strand).
struct UDPAssoc {
  explicit UDPAssoc(net::any_io_executor ex) : sock(ex), ready(ex, TimePoint::max()) {}
  udp::socket sock;
  std::unique_ptr<UDPConn> upstream;
  std::optional<udp::endpoint> client;
  net::steady_timer ready;  // cancelled once the upstream exists (or at cleanup)
  bool readyFired = false;
  bool closed = false;
  void fireReady() {
    if (!readyFired) {
      readyFired = true;
      ready.cancel();
    }
  }
};

void countUDP(Stats& st, const std::string& process, bool down, int64_t n) {
  (down ? st.BytesDown : st.BytesUp).fetch_add(n, std::memory_order_relaxed);
  st.Day.Add(down, n);
  st.addProcTraffic(process, down, n);
  st.Series.Add(down, n);
}

Task<void> udpControlWatcher(Conn& control) {
  char buf[512];
  for (;;) {
    auto r = co_await control.ReadSome(net::buffer(buf));
    if (!r) co_return;
  }
}

Task<void> udpDownstream(std::shared_ptr<UDPAssoc> a, Stats& st, std::string process) {
  co_await a->ready.async_wait(kAwait);
  std::vector<char> buf(64 * 1024);
  for (;;) {
    if (!a->upstream || a->closed) co_return;
    auto got = co_await a->upstream->RecvFrom(net::buffer(buf));
    if (!got) co_return;
    if (!a->client) continue;
    auto header = buildUDPHeader(got->src);
    if (!header) continue;
    std::string datagram = std::move(*header);
    datagram.append(buf.data(), got->n);
    auto [ec, n] = co_await a->sock.async_send_to(net::buffer(datagram), *a->client, kAwait);
    if (ec) co_return;
    countUDP(st, process, true, static_cast<int64_t>(got->n));
  }
}

}  // namespace

Task<void> socks5Inbound::udpRelay(std::shared_ptr<Conn> control, uint32_t pid,
                                   std::string process) {
  using namespace net::experimental::awaitable_operators;
  const Resolver& resolve = resolve_;
  Stats* stats = stats_;
  auto ex = co_await net::this_coro::executor;
  // Each association holds a socket and two 64 KiB buffers: a bounded number per client and in
  // all, refused like any other failed request.
  auto slot = policy_->AcquireUDP(pid);
  if (!slot) {
    static const std::string kFail("\x05\x01\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    co_await writeIgnoringErrors(*control, kFail);
    co_return;
  }
  auto a = std::make_shared<UDPAssoc>(ex);
  const std::string clientHost = SplitHostPort(control->RemoteAddr()).value_or(HostPort{}).host;
  // The relay socket takes the listener's family: a client of a [::1] listener sends from ::1,
  // which an IPv4 relay could neither receive nor match with the control connection's peer.
  const auto local = IP::Parse(SplitHostPort(control->LocalAddr()).value_or(HostPort{}).host);
  const bool v6 = local && !local->Is4();
  const net::ip::address relayIP = v6 ? net::ip::address(net::ip::address_v6::loopback())
                                      : net::ip::address(net::ip::address_v4::loopback());
  boost::system::error_code ec;
  a->sock.open(v6 ? udp::v6() : udp::v4(), ec);
  if (!ec) a->sock.bind(udp::endpoint(relayIP, 0), ec);
  if (ec) co_return;
  const uint16_t port = a->sock.local_endpoint(ec).port();
  // BND.ADDR is the relay's own loopback address: 127.0.0.1 (ATYP 1) or ::1 (ATYP 4).
  std::string reply;
  if (v6) {
    reply.assign("\x05\x00\x00\x04", 4);
    reply.append(15, '\0');
    reply.push_back('\x01');
  } else {
    reply.assign("\x05\x00\x00\x01\x7f\x00\x00\x01", 8);
  }
  reply.push_back(static_cast<char>(port >> 8));
  reply.push_back(static_cast<char>(port & 0xFF));
  if (auto w = co_await control->Write(net::buffer(reply)); !w) co_return;

  auto upstreamLoop = [&]() -> Task<void> {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      if (run_->Cancelled()) co_return;
      udp::endpoint from;
      auto recv = [&]() -> Task<Result<size_t>> {
        auto [rec, n] = co_await a->sock.async_receive_from(net::buffer(buf), from, kAwait);
        if (rec) co_return Fail(Error::FromCode(rec));
        co_return n;
      };
      auto got = co_await withDeadline(recv(), SteadyClock::now() + kUDPIdle);
      if (!got) co_return;  // idle, stopped or a socket error
      // Only the client that asked for the association may use it.
      if (SplitHostPort(EndpointText(from)).value_or(HostPort{}).host != clientHost) continue;
      auto d = parseUDPHeader(std::string_view(buf.data(), *got));
      if (!d || d->payload.empty() || !validateDialAddr(d->addr)) continue;
      a->client = from;
      if (!a->upstream) {
        Session probe;
        probe.PID = pid;
        probe.Process = process;
        probe.Dst = d->addr;
        auto route = resolve(probe);
        if (!route) continue;
        auto conn = co_await route->line->DialUDP(Context{});
        if (!conn) continue;
        a->upstream = std::move(*conn);
        a->fireReady();
      }
      auto sent = co_await a->upstream->SendTo(d->addr, d->payload);
      if (!sent) continue;
      countUDP(*stats, process, false, static_cast<int64_t>(d->payload.size()));
    }
  };
  auto loopThenCleanup = [&]() -> Task<void> {
    co_await (upstreamLoop() || udpControlWatcher(*control));
    a->closed = true;
    a->fireReady();
    if (a->upstream) (void)a->upstream->Close();
    a->sock.close(ec);
  };
  co_await (loopThenCleanup() && udpDownstream(a, *stats, process));
}


}  // namespace velk::engine
