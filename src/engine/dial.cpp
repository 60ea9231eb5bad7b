#include "engine/dial.hpp"

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/format.hpp"
#include "common/hostport.hpp"
#include "common/resolver.hpp"
#include "common/text.hpp"
#include "platform/netlocal.hpp"
#include "platform/redirect.hpp"

namespace velk::engine {

namespace {
// SOCKS5 wire constants (RFC 1928 / RFC 1929).
constexpr uint8_t kSocksVersion = 0x05;
constexpr uint8_t kMethodNoAuth = 0x00;
constexpr uint8_t kMethodUserPass = 0x02;
constexpr uint8_t kMethodNoAcceptable = 0xFF;
constexpr uint8_t kUserPassVersion = 0x01;

constexpr size_t kMaxRedirectRecords = 4096;
}  // namespace

// The buffer only refers to `data`, so the caller's bytes must outlive the awaited write.
Task<Status> writeBy(Conn& c, std::string_view data, TimePoint deadline) {
  auto r = co_await withDeadline(c.Write(net::buffer(data)), deadline);
  if (!r) co_return Fail(r.error());
  co_return Status{};
}

Task<Status> readFullBy(Conn& c, net::mutable_buffer buf, TimePoint deadline) {
  co_return co_await withDeadline(ReadFull(c, buf), deadline);
}

Status setWFPRedirectRecords(int fd, const Bytes& records) {
  if (records.empty() || records.size() > kMaxRedirectRecords) {
    return Fail("wfp redirect records: invalid size");
  }
  return platform::AttachRedirectRecords(fd, records.data(), records.size());
}

std::optional<uint16_t> parseDialPort(std::string_view port) {
  int64_t v = 0;
  if (!ParseInt(port, v) || v < 0 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

namespace {

// The interface addresses change rarely (a new lease, a VPN coming up) and reading them takes a
// netlink dump: they are read again at most this often.
constexpr auto kInterfaceRefresh = std::chrono::seconds(2);

bool onInterface(const IP& ip) {
  static std::mutex mu;
  static std::vector<IP> addrs;
  static std::chrono::steady_clock::time_point readAt;
  std::lock_guard lk(mu);
  const auto now = std::chrono::steady_clock::now();
  if (readAt == std::chrono::steady_clock::time_point{} || now - readAt >= kInterfaceRefresh) {
    addrs = platform::InterfaceAddresses();
    readAt = now;
  }
  for (const IP& a : addrs) {
    if (a == ip) return true;
  }
  return false;
}

IP fromAsio(const net::ip::address& a) {
  if (a.is_v4()) return IP::FromV4(a.to_v4().to_bytes());
  std::array<uint8_t, 16> b{};
  const auto v6 = a.to_v6().to_bytes();
  std::memcpy(b.data(), v6.data(), 16);
  return IP::FromV6(b);
}

std::optional<uint32_t> parseAtonPart(std::string_view p) {
  if (p.empty()) return std::nullopt;
  unsigned base = 10;
  if (p.size() > 1 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p.remove_prefix(2);
  } else if (p.size() > 1 && p[0] == '0') {
    base = 8;
    p.remove_prefix(1);
  }
  if (p.empty()) return base == 16 ? std::nullopt : std::optional<uint32_t>(0);
  uint64_t v = 0;
  for (char c : p) {
    unsigned d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    v = v * base + d;
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

std::optional<IP> parseLooseIPv4(std::string_view text) {
  std::vector<uint32_t> parts;
  for (std::string_view p : Split(text, ".")) {
    auto v = parseAtonPart(p);
    if (!v || parts.size() == 4) return std::nullopt;
    parts.push_back(*v);
  }
  if (parts.empty()) return std::nullopt;
  uint32_t addr = 0;
  const size_t lead = parts.size() - 1;
  for (size_t i = 0; i < lead; ++i) {
    if (parts[i] > 0xFF) return std::nullopt;
    addr |= parts[i] << (24 - 8 * i);
  }
  // The last part fills what the others left: 32, 24, 16 or 8 bits.
  const uint32_t last = parts.back();
  if (lead > 0 && last >= (uint32_t{1} << (32 - 8 * lead))) return std::nullopt;
  addr |= last;
  return IP::FromV4({static_cast<uint8_t>(addr >> 24), static_cast<uint8_t>(addr >> 16),
                     static_cast<uint8_t>(addr >> 8), static_cast<uint8_t>(addr)});
}

bool isLocalIP(const IP& ip) {
  if (ip.IsLoopback() || ip.IsUnspecified()) return true;
  // 0.0.0.0/8 means "this host" to the stack as well.
  if (ip.Is4() && ip.V4()[0] == 0) return true;
  return onInterface(ip);
}

bool namesThisMachine(std::string_view host) {
  std::string_view h = host;
  if (h.size() > 1 && h.back() == '.') h.remove_suffix(1);
  // A zone names an interface, not another machine.
  if (const size_t zone = h.find('%'); zone != std::string_view::npos) h = h.substr(0, zone);
  if (EqualFoldASCII(h, "localhost")) return true;
  if (h.size() > 10 && EqualFoldASCII(h.substr(h.size() - 10), ".localhost")) return true;
  if (auto ip = IP::Parse(h)) return isLocalIP(*ip);
  if (auto ip = parseLooseIPv4(h)) return isLocalIP(*ip);
  const std::string self = platform::HostName();
  return !self.empty() && EqualFoldASCII(h, self);
}

namespace {

// A dial to one of the listeners' ports: the name is resolved here, the addresses checked, and
// exactly those addresses dialled, so a second lookup cannot answer differently.
Task<Result<ConnPtr>> dialCheckingSelf(const Context& ctx, std::string network, HostPort hp,
                                       SocketHook hook) {
  const std::string address = JoinHostPort(hp.host, hp.port);
  if (namesThisMachine(hp.host)) co_return Fail(std::string(kErrSelfTarget));
  if (IP::Parse(hp.host)) {
    co_return co_await DialTCP(ctx, network, address, kConnectTimeout, hook);
  }
  const auto deadline = ctx.WithTimeout(kConnectTimeout).Deadline();
  auto lookup = LookupIP(hp.host, deadline);  // no temporaries in a co_await (GCC 12)
  auto res = co_await std::move(lookup);
  if (!res) co_return Fail(Errorf("dial %s: lookup %s: %w", network, hp.host, res.error()));
  std::vector<std::string> targets;
  for (const auto& a : *res) {
    const IP ip = fromAsio(a);
    if (isLocalIP(ip)) co_return Fail(std::string(kErrSelfTarget));
    if ((network == "tcp4" && !ip.Is4()) || (network == "tcp6" && ip.Is4())) continue;
    targets.push_back(JoinHostPort(ip.String(), hp.port));
  }
  if (targets.empty()) {
    co_return Fail(Error("dial " + network + " " + address + ": no suitable address found"));
  }
  Error last;
  for (const auto& t : targets) {
    auto left = deadline ? *deadline - SteadyClock::now() : SteadyClock::duration(kConnectTimeout);
    if (left <= SteadyClock::duration::zero()) break;
    auto r = co_await DialTCP(ctx, network, t, left, hook);
    if (r) co_return r;
    last = r.error();
    if (last.Is(ErrorKind::kTimeout)) break;
  }
  if (last.Text().empty()) co_return Fail(Errorf("dial %s %s: i/o timeout", network, address));
  co_return Fail(std::move(last));
}

}  // namespace

Task<Result<ConnPtr>> dialTCP(const Context& ctx, std::string_view network,
                              std::string_view address, bool useRecords) {
  SocketHook hook;
  if (useRecords) {
    const Bytes* recs = ctx.Value(wfpRedirectRecordsKey);
    if (recs != nullptr && !recs->empty()) {
      hook = [records = *recs](tcp::socket& s) -> Status {
        return setWFPRedirectRecords(s.native_handle(), records);
      };
    }
  }
  if (const ListenerPorts* self = ctx.Value(listenerPortsKey); self != nullptr && self->n > 0) {
    if (auto hp = SplitHostPort(address)) {
      if (auto port = parseDialPort(hp->port); port && self->Has(*port)) {
        co_return co_await dialCheckingSelf(ctx, std::string(network), std::move(*hp), hook);
      }
    }
  }
  co_return co_await DialTCP(ctx, network, address, kConnectTimeout, hook);
}

TimePoint dialDeadline(const Context& ctx) {
  TimePoint d = SteadyClock::now() + kHandshakeTimeout;
  // The context can only shorten the budget: 3 s left gives 3 s, 30 s left still gives 10 s.
  if (auto cd = ctx.Deadline(); cd && *cd < d) d = *cd;
  return d;
}

Status validateDialAddr(std::string_view target) {
  auto hp = SplitHostPort(target);
  if (!hp) return Fail(Errorf("bad address %q: %w", target, hp.error()));
  int64_t port = 0;
  if (!ParseInt(hp->port, port)) return Fail(Errorf("bad port %q", hp->port));
  // IP literals skip the host name checks below.
  if (IP::Parse(hp->host)) return {};
  const std::string& host = hp->host;
  if (host.empty() || host.size() > 253) return Fail(Errorf("bad host %q", host));
  // Unsigned bytes keep UTF-8 names acceptable; as signed values, bytes from 0x80 up would be
  // negative and fail the `<= 0x20` test.
  for (unsigned char ch : host) {
    if (ch <= 0x20 || ch == 0x7F) return Fail(Errorf("illegal character in host %q", host));
    switch (ch) {
      case '"':
      case '<':
      case '>':
      case '\\':
      case '^':
      case '`':
      case '{':
      case '|':
      case '}':
        return Fail(Errorf("illegal character in host %q", host));
      default:
        break;
    }
  }
  return {};
}

Task<Status> socks5Negotiate(Conn& c, std::string_view account, std::string_view password,
                             TimePoint deadline) {
  // Offering user/password only makes sense with an account; a password alone is not one.
  std::string greeting =
      account.empty() ? std::string("\x05\x01\x00", 3) : std::string("\x05\x02\x00\x02", 4);
  if (auto st = co_await writeBy(c, greeting, deadline); !st) co_return st;
  uint8_t reply[2] = {};
  if (auto st = co_await readFullBy(c, net::buffer(reply), deadline); !st) co_return st;
  if (reply[0] != kSocksVersion) co_return Fail("socks5: bad version");
  switch (reply[1]) {
    case kMethodNoAuth:
      co_return Status{};
    case kMethodUserPass:
      if (account.empty()) {
        co_return Fail("socks5: proxy requires auth but the line has no account");
      }
      co_return co_await socks5UserPass(c, account, password, deadline);
    case kMethodNoAcceptable:
      co_return Fail("socks5: no acceptable auth method");
    default:
      co_return Fail(Errorf("socks5: unsupported method 0x%02x", static_cast<int>(reply[1])));
  }
}

Task<Status> socks5UserPass(Conn& c, std::string_view account, std::string_view password,
                            TimePoint deadline) {
  // Each length travels in one byte, so 255 is the limit; checking first means nothing is sent on
  // failure.
  if (account.size() >= 256 || password.size() >= 256) {
    co_return Fail("socks5: credential too long");
  }
  std::string req;
  // Three extra bytes hold the version and two lengths: "bob" with "pw" makes 3 + 3 + 2 = 8 bytes.
  req.reserve(3 + account.size() + password.size());
  req.push_back(static_cast<char>(kUserPassVersion));
  req.push_back(static_cast<char>(account.size()));
  req.append(account);
  req.push_back(static_cast<char>(password.size()));
  req.append(password);
  if (auto st = co_await writeBy(c, req, deadline); !st) co_return st;
  uint8_t reply[2] = {};
  if (auto st = co_await readFullBy(c, net::buffer(reply), deadline); !st) co_return st;
  if (reply[1] != 0x00) co_return Fail("socks5: auth rejected");
  co_return Status{};
}

}  // namespace velk::engine
