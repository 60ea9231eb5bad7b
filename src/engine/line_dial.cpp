// Opening byte streams through a line: direct, SOCKS5, HTTP and HTTPS CONNECT.

// GCC 12 misreads Asio's coroutine frame allocator (aligned_alloc paired with its own free)
// as a new/delete mismatch once the frames are inlined here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ssl.hpp>
#include <string>

#include "common/codec.hpp"
#include "common/format.hpp"
#include "common/hostport.hpp"
#include "common/text.hpp"
#include "common/tls.hpp"
#include "engine/dial.hpp"
#include "engine/line.hpp"
#include "engine/udp.hpp"

namespace velk::engine {

// Picks a dial path by the line's kind, connects to the target or proxy, and for a proxy runs its
// handshake until the stream carries the target's bytes. The SOCKS5 and HTTP paths share one
// order: check the target, connect, fix a deadline, negotiate, and hand over the connection or an
// error. HTTPS lines add a TLS layer before the CONNECT request, using settings cached on the
// line. The handshake must not lose tunnelled bytes: the SOCKS5 side reads exact lengths, while
// the HTTP side reads in chunks and passes any surplus on with the connection.
struct TlsSettings {
  // The Insecure value that ctx was built for; tlsSettings compares it with the line's flag to
  // decide whether the cached context still fits.
  bool insecure = false;
  std::shared_ptr<net::ssl::context> ctx;
};

namespace {
// SOCKS5 CONNECT (RFC 1928).
constexpr uint8_t kSocksVersion = 0x05;
constexpr uint8_t kCmdConnect = 0x01;
constexpr uint8_t kAtypIPv4 = 0x01;
constexpr uint8_t kAtypDomain = 0x03;
constexpr uint8_t kAtypIPv6 = 0x04;

// The proxy's answer is read through a reader of this size; bytes past the answer that it
// already holds belong to the tunnelled stream.
constexpr size_t kHTTPReaderSize = 4096;
// A proxy that never ends its header must not make us buffer without bound.
constexpr size_t kMaxHTTPHeader = 64 * 1024;

bool isTCPNetwork(std::string_view n) { return n == "tcp" || n == "tcp4" || n == "tcp6"; }

// Expects socks5Negotiate to have succeeded on c. It leaves c open on failure, so the caller has
// to close it.
Task<Status> socks5Connect(Conn& c, const std::string& target, TimePoint deadline) {
  auto hp = SplitHostPort(target);
  if (!hp) co_return Fail(hp.error());
  int64_t port = 0;
  if (!ParseInt(hp->port, port) || port < 1 || port > 65535) {
    co_return Fail(Errorf("socks5: bad port %q", hp->port));
  }
  // The explicit length keeps the reserved zero byte, at which a plain C string would end. The
  // bytes are version, CONNECT and reserved.
  std::string req("\x05\x01\x00", 3);
  // IP literals are sent in binary form; a name is sent as text, which leaves its resolution to
  // the proxy.
  if (auto ip = IP::Parse(hp->host)) {
    if (ip->Is4()) {
      req.push_back(static_cast<char>(kAtypIPv4));
      auto b = ip->V4();
      req.append(reinterpret_cast<const char*>(b.data()), b.size());
    } else {
      req.push_back(static_cast<char>(kAtypIPv6));
      req.append(reinterpret_cast<const char*>(ip->V16().data()), 16);
    }
  } else {
    // The length travels in one byte, so a 256-byte name would be announced as length 0.
    if (hp->host.size() > 255) co_return Fail("socks5: host too long");
    req.push_back(static_cast<char>(kAtypDomain));
    req.push_back(static_cast<char>(hp->host.size()));
    req.append(hp->host);
  }
  // The port goes high byte first: 443 is 0x01BB and is sent as 01 BB.
  req.push_back(static_cast<char>(port >> 8));
  req.push_back(static_cast<char>(port & 0xFF));
  if (auto st = co_await writeBy(c, req, deadline); !st) co_return st;

  // Version, reply code, reserved byte and address type. Only these four are read at first,
  // because the type decides how long the rest is.
  uint8_t head[4] = {};
  if (auto st = co_await readFullBy(c, net::buffer(head), deadline); !st) co_return st;
  if (head[0] != kSocksVersion) co_return Fail("socks5: bad reply version");
  if (head[1] != 0x00) {
    co_return Fail(Errorf("socks5: connect rejected code=0x%02x", static_cast<int>(head[1])));
  }
  // Bytes still to come: the bound address plus two for its port. A domain reply with length byte
  // 11 leaves 13.
  size_t skip = 0;
  switch (head[3]) {
    case kAtypIPv4:
      skip = 4 + 2;
      break;
    case kAtypIPv6:
      skip = 16 + 2;
      break;
    case kAtypDomain: {
      uint8_t n = 0;
      if (auto st = co_await readFullBy(c, net::buffer(&n, 1), deadline); !st) co_return st;
      skip = size_t{n} + 2;
      break;
    }
    default:
      co_return Fail(Errorf("socks5: bad atyp 0x%02x", static_cast<int>(head[3])));
  }
  // The bound address is not used but has to be consumed, or it would appear as the first bytes
  // from the target. The largest skip, 255 + 2 = 257, fits the buffer.
  uint8_t bound[257 + 2] = {};
  co_return co_await readFullBy(c, net::buffer(bound, skip), deadline);
}

// "HTTP/<digit>.<digit>", as HTTP/1.x clients accept it.
bool validHTTPVersion(std::string_view v) {
  // The size test comes first so that the indexes up to 7 are in range.
  return v.size() == 8 && v.substr(0, 5) == "HTTP/" && v[5] >= '0' && v[5] <= '9' && v[6] == '.' &&
         v[7] >= '0' && v[7] <= '9';
}

struct ProxyAnswer {
  std::string status;  // "407 Proxy Authentication Required"
  bool ok = false;     // exactly 200
  std::string rest;    // bytes read past the header
};

// Reads and parses the proxy's answer to CONNECT. No body is read: a CONNECT answer has none
// that belongs to us.
Task<Result<ProxyAnswer>> readConnectAnswer(Conn& c, TimePoint deadline) {
  // Holds everything read so far. The views taken after the loop point into it, so it must not
  // change once parsing starts.
  std::string buf;
  size_t end = std::string::npos;  // index just past the empty line
  size_t scanFrom = 0;
  std::array<char, kHTTPReaderSize> chunk{};
  for (;;) {
    // The header ends at a line feed followed by another, or by CRLF, so bare line feeds are
    // accepted as well.
    for (size_t i = scanFrom; i < buf.size(); ++i) {
      if (buf[i] != '\n') continue;
      if (i + 1 < buf.size() && buf[i + 1] == '\n') {
        end = i + 2;
        break;
      }
      if (i + 2 < buf.size() && buf[i + 1] == '\r' && buf[i + 2] == '\n') {
        end = i + 3;
        break;
      }
    }
    if (end != std::string::npos) break;
    // The terminator may be split between reads. If the buffer ends in "\n\r", stepping back two
    // bytes lets the next scan start at that "\n" and match once the final "\n" arrives.
    scanFrom = buf.size() >= 2 ? buf.size() - 2 : 0;
    // Tested after the scan and before the next read, so the buffer can reach 65535 + 4096 = 69631
    // bytes, and a header completed within that is still accepted.
    if (buf.size() >= kMaxHTTPHeader) co_return Fail("http proxy CONNECT: header too large");
    auto r = co_await withDeadline(c.ReadSome(net::buffer(chunk)), deadline);
    if (!r) {
      // An end of stream in the middle of an answer gets its own text but keeps the kEOF kind; one
      // before any byte is passed on unchanged.
      if (!buf.empty() && r.error().Is(ErrorKind::kEOF)) {
        co_return Fail("unexpected EOF", ErrorKind::kEOF);
      }
      co_return Fail(r.error());
    }
    buf.append(chunk.data(), *r);
  }

  // The range ends with a line feed, so the find in the loop succeeds for each line and nl + 1
  // stays within head.
  std::string_view head(buf.data(), end);
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head.remove_prefix(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  // lines: status line, header lines, the empty line.
  std::string_view statusLine = lines.front();
  size_t sp = statusLine.find(' ');
  if (sp == std::string_view::npos) {
    co_return Fail(Errorf("malformed HTTP response %q", statusLine));
  }
  std::string_view proto = statusLine.substr(0, sp);
  std::string_view status = statusLine.substr(sp + 1);
  while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
  // With no space after the code, find gives npos and the whole status is taken, so "HTTP/1.1 200"
  // without a reason phrase parses.
  std::string_view code = status.substr(0, status.find(' '));
  if (code.size() != 3 || !AllDigits(code)) {
    co_return Fail(Errorf("malformed HTTP status code %q", code));
  }
  if (!validHTTPVersion(proto)) co_return Fail(Errorf("malformed HTTP version %q", proto));
  // Skips the status line and the closing empty line. The lines between cannot be empty, since the
  // first empty one ended the scan, so front() is valid. A leading space or tab marks a
  // continuation, which needs no colon.
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    std::string_view l = lines[i];
    if (l.find(':') == std::string_view::npos && l.front() != ' ' && l.front() != '\t') {
      co_return Fail(Errorf("malformed MIME header line: %s", l));
    }
  }
  ProxyAnswer a;
  a.status = std::string(status);
  a.ok = code == "200";
  a.rest = buf.substr(end);
  co_return a;
}

// Wraps a freshly connected proxy connection in TLS. The proxy's certificate is checked
// against the line's host (IP literal or name) with the system's roots unless the line says
// otherwise.
Task<Result<ConnPtr>> startTLS(ConnPtr conn, std::shared_ptr<const TlsSettings> settings,
                               const std::string& serverName, TimePoint deadline) {
  // Taken from the settings rather than the line, so the name check below agrees with the verify
  // mode of this context.
  const bool insecure = settings->insecure;
  auto ctx = settings->ctx;
  auto made = TlsConn::New(std::move(conn), ctx->native_handle(), true);
  if (!made) co_return Fail(made.error());
  auto tls = std::move(*made);
  // Gives the connection a share of the context, which the line's cache may drop when Insecure
  // changes.
  tls->KeepAlive(std::move(ctx));
  SSL* ssl = tls->Native();
  const bool isIP = IP::Parse(serverName).has_value();
  // TLS forbids IP literals in SNI; the name is still what the certificate must match.
  if (!isIP && !serverName.empty()) SSL_set_tlsext_host_name(ssl, serverName.c_str());
  if (!insecure) {
    // Borrowed from ssl and not to be freed. The expected address or name must be set before the
    // handshake, which checks the certificate against it.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    int ok = isIP ? X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str())
                  : X509_VERIFY_PARAM_set1_host(param, serverName.c_str(), serverName.size());
    if (ok != 1) {
      tls->Close();
      co_return Fail(Errorf("tls: bad server name %q", serverName));
    }
  }
  auto st = co_await withDeadline(tls->Handshake(), deadline);
  if (!st) {
    tls->Close();
    co_return Fail(st.error());
  }
  co_return ConnPtr(std::move(tls));
}
}  // namespace

// Published settings are not modified. A changed flag leads to a new object, while dials under way
// keep the old one through their shared pointer.
std::shared_ptr<const TlsSettings> Line::tlsSettings() const {
  auto cur = tls_.load();
  if (cur && cur->insecure == Insecure) return cur;
  auto made = std::make_shared<TlsSettings>();
  made->insecure = Insecure;
  made->ctx = std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
  boost::system::error_code ec;
  if (made->insecure) {
    made->ctx->set_verify_mode(net::ssl::verify_none, ec);
  } else {
    made->ctx->set_default_verify_paths(ec);
    made->ctx->set_verify_mode(net::ssl::verify_peer, ec);
  }
  // Two first dials at once may both build one; either serves.
  std::shared_ptr<const TlsSettings> out = made;
  tls_.store(out);
  return out;
}

Task<Result<ConnPtr>> Line::DialContext(const Context& ctx, std::string_view network,
                                        std::string_view target) const {
  // Owned copies, because the coroutine suspends below and the views are valid only while the
  // caller's text is.
  const std::string netw(network);
  const std::string tgt(target);
  if (!isTCPNetwork(netw)) {
    co_return Fail(Errorf("line: network %q unsupported (udp needs a session table)", netw));
  }
  // Tested before Type, whose default is kSOCKS5, so a direct line left at that default is not
  // dialled as a proxy. This path alone passes the network on; SOCKS5 and HTTP lines connect with
  // "tcp".
  if (Direct) {
    if (auto st = validateDialAddr(tgt); !st) co_return Fail(st.error());
    co_return co_await wfpDial(ctx, netw, tgt);
  }
  switch (Type) {
    case LineType::kSOCKS5:
      co_return co_await dialSOCKS5(ctx, tgt);
    case LineType::kHTTP:
      co_return co_await dialHTTP(ctx, tgt, false);
    case LineType::kHTTPS:
      co_return co_await dialHTTP(ctx, tgt, true);
    case LineType::kVELK:
      co_return co_await dialVELK(ctx, tgt);
  }
  // Each enumerator has a case above, so this is reached only when Type holds some other integer.
  co_return Fail(Errorf("line: unknown type %d", static_cast<int>(Type)));
}

Task<Result<ConnPtr>> Line::dialSOCKS5(const Context& ctx, std::string_view target) const {
  const std::string tgt(target);
  // Checked before connecting, so a rejected target costs no connection to the proxy.
  if (auto st = validateDialAddr(tgt); !st) co_return Fail(st.error());
  const std::string addr = Address();
  auto dialed = co_await wfpDial(ctx, "tcp", addr);
  if (!dialed) co_return Fail(Errorf("line dial %s: %w", addr, dialed.error()));
  ConnPtr conn = std::move(*dialed);
  // One point in time covers both the negotiation and the request; the steps do not get a fresh
  // allowance each.
  const TimePoint deadline = dialDeadline(ctx);

  auto st = co_await socks5Negotiate(*conn, Account, Password, deadline);
  // Runs only after a successful negotiation, and both failures share the close below.
  if (st) st = co_await socks5Connect(*conn, tgt, deadline);
  if (!st) {
    conn->Close();
    co_return Fail(st.error());
  }
  co_return conn;
}

Task<Result<ConnPtr>> Line::dialHTTP(const Context& ctx, std::string_view target,
                                     bool useTLS) const {
  const std::string tgt(target);
  if (auto st = validateDialAddr(tgt); !st) co_return Fail(st.error());
  const std::string addr = Address();
  auto dialed = co_await wfpDial(ctx, "tcp", addr);
  if (!dialed) co_return Fail(Errorf("http proxy dial %s: %w", addr, dialed.error()));
  ConnPtr conn = std::move(*dialed);
  const TimePoint deadline = dialDeadline(ctx);

  if (useTLS) {
    // conn is moved into startTLS, so this failure path has no connection left to close.
    auto tls = co_await startTLS(std::move(conn), tlsSettings(), IP, deadline);
    if (!tls) co_return Fail(Errorf("https proxy tls: %w", tls.error()));
    conn = std::move(*tls);
  }

  std::string req = "CONNECT " + tgt + " HTTP/1.1\r\nHost: " + tgt + "\r\n";
  // An empty account means no credentials are sent, even if a password is set. Account "user" with
  // password "pass" is encoded as dXNlcjpwYXNz.
  if (!Account.empty()) {
    req += "Proxy-Authorization: Basic " + Base64Std(Account + ":" + Password) + "\r\n";
  }
  req += "Proxy-Connection: keep-alive\r\n\r\n";
  if (auto st = co_await writeBy(*conn, req, deadline); !st) {
    conn->Close();
    co_return Fail(st.error());
  }
  auto answer = co_await readConnectAnswer(*conn, deadline);
  if (!answer) {
    conn->Close();
    co_return Fail(answer.error());
  }
  // A well-formed answer other than 200 ends the dial, and its status text, such as "407 Proxy
  // Authentication Required", becomes the error.
  if (!answer->ok) {
    conn->Close();
    co_return Fail(Errorf("http proxy CONNECT: %s", answer->status));
  }
  // A target that speaks first can have its bytes arrive in the same read as the proxy's header.
  // Returning the bare connection would drop them.
  if (!answer->rest.empty()) {
    co_return ConnPtr(std::make_unique<BufferedConn>(std::move(conn), std::move(answer->rest)));
  }
  co_return conn;
}

}  // namespace velk::engine
