/*
 * Opens outbound TCP connections and runs the client side of SOCKS5 authentication on them.
 * Redirect records found in the context are handed to the dial as a socket hook. The handshake
 * steps share one absolute deadline, so a slow peer cannot gain time by stretching several small
 * reads. Negotiation comes first on a fresh connection and moves to the credential exchange only
 * if the proxy selects it; the proxy request itself is left to the caller.
 */
#include "engine/dial.hpp"

#include <string>

#include "common/format.hpp"
#include "common/hostport.hpp"
#include "common/text.hpp"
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

Task<Result<ConnPtr>> dialTCP(const Context& ctx, std::string_view network,
                              std::string_view address, bool useRecords) {
  SocketHook hook;
  if (useRecords) {
    const Bytes* recs = ctx.Value(wfpRedirectRecordsKey);
    if (recs != nullptr && !recs->empty()) {
      // The hook captures its own copy of the records, so it does not depend on the context's
      // storage. Missing or empty records leave the hook unset, giving a plain dial rather than an
      // invalid-size error.
      hook = [records = *recs](tcp::socket& s) -> Status {
        return setWFPRedirectRecords(s.native_handle(), records);
      };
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
