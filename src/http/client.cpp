/*
 * Carries out HTTP requests over a fresh connection per hop, with TLS, proxies, redirects and an
 * overall deadline. Do settles the deadline and turns exceptions into errors; doRequest then loops
 * over the hops, where parseTarget splits the URL, ProxyFor picks the proxy and roundTrip does the
 * exchange. openStream dials and sets up any tunnel, roundTrip adds TLS to the target, sends the
 * text from buildRequest and feeds the answer to ResponseParser, which fills the Response. The
 * only state shared between requests is the TLS context cache, guarded by its mutex.
 */
#include "http/client.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/codec.hpp"
#include "common/format.hpp"
#include "common/hostport.hpp"
#include "common/resolver.hpp"
#include "common/text.hpp"
#include "common/tls.hpp"

namespace velk::http {
namespace {

namespace beast = boost::beast;
namespace urls = boost::urls;

// ---------------------------------------------------------------------------------------------
// TLS settings. The connection itself is the common one, over any Conn, so the transport can be
// a proxied stream.

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtxPtr = std::shared_ptr<SSL_CTX>;

// Reports the newest entry of OpenSSL's per-thread error queue and empties the queue, so that a
// leftover entry is not mistaken for the cause of a later failure.
std::string openSSLReason() {
  unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return "handshake failure";
  const char* r = ERR_reason_error_string(e);
  return r != nullptr ? r : "error " + std::to_string(e);
}

// Builds a client context for TLS 1.2 or newer that trusts the platform's roots plus any
// certificates in extraCAPem. Text without a single readable certificate is an error, so a broken
// setting does not pass unnoticed.
Result<SslCtxPtr> newSslCtx(const std::string& extraCAPem) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()), SslCtxFree{});
  if (!ctx) return Fail("tls: " + openSSLReason());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_default_verify_paths(ctx.get());
  if (!extraCAPem.empty()) {
    // The memory BIO reads straight from extraCAPem without copying it, so the string must outlive
    // the loop.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(extraCAPem.data(), static_cast<int>(extraCAPem.size())), &BIO_free);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      // The store takes its own reference, so ours is released right after.
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
      ++added;
    }
    ERR_clear_error();  // the loop ends on a "no start line" error
    if (added == 0) return Fail("tls: no certificate found in the extra CA PEM");
  }
  return ctx;
}

// Loading the platform store costs milliseconds, so contexts are shared per CA set.
Result<SslCtxPtr> sslCtxFor(const std::string& extraCAPem) {
  // Keyed by the PEM text itself; the empty string stands for the platform roots alone.
  static std::mutex mu;
  static std::map<std::string, SslCtxPtr> cache;
  {
    std::lock_guard lock(mu);
    if (auto it = cache.find(extraCAPem); it != cache.end()) return it->second;
  }
  auto ctx = newSslCtx(extraCAPem);
  if (!ctx) return ctx;
  // The lock is not held while a context is built, so two threads may build the same one. emplace
  // keeps the first, and the other caller still gets a working context of its own.
  std::lock_guard lock(mu);
  // Keeps the cache at 16 entries at most by dropping them all before a 17th. Contexts still in
  // use survive through their shared pointers.
  if (cache.size() >= 16) cache.clear();
  cache.emplace(extraCAPem, *ctx);
  return ctx;
}

// TLS to `host` over `inner`: verified against the system's roots and any extra CAs unless the
// options say insecure, with this client's own wording of its errors.
Result<std::unique_ptr<TlsConn>> makeTLS(ConnPtr inner, const std::string& host, bool isIP,
                                         const ClientOptions& opt) {
  // Used for the target and for an https proxy alike, so the extra CAs and the insecure option
  // apply to both.
  auto ctx = sslCtxFor(opt.extraCAPem);
  if (!ctx) return Fail(ctx.error());
  auto made = TlsConn::New(std::move(inner), ctx->get(), true);
  if (!made) return Fail(made.error());
  auto& tls = *made;
  tls->KeepAlive(*ctx);
  SSL* ssl = tls->Native();
  // Server name indication carries DNS names only, so it is left out for IP addresses.
  if (!isIP) SSL_set_tlsext_host_name(ssl, host.c_str());
  if (opt.insecure) {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // Turns on the match between certificate and peer, which SSL_VERIFY_PEER alone does not do:
    // without it, any certificate with a valid chain would be accepted for any host. Addresses and
    // names are matched against different certificate entries.
    int ok = isIP ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                  : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    if (ok != 1) return Fail("tls: bad server name " + Quote(host));
  }
  tls->SetErrorText([verify = !opt.insecure](SSL* s) {
    if (verify) {
      // A refused certificate also shows up as a general handshake error, so the verification
      // result is looked at first to give the more exact reason.
      long v = SSL_get_verify_result(s);
      if (v != X509_V_OK) {
        return Error(std::string("tls: failed to verify certificate: x509: ") +
                     X509_verify_cert_error_string(v));
      }
    }
    return Error("tls: " + openSSLReason());
  });
  return std::move(*made);
}

// ---------------------------------------------------------------------------------------------
// Response parsing: Beast's parser with our own body handling, so a limit can cut the body
// without reading the rest.

class ResponseParser final : public beast::http::basic_parser<false> {
 public:
  ResponseParser(Response& resp, const ClientOptions& opt) : resp_(resp), opt_(opt) {
    header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    // Turns off Beast's built-in body limit, which would fail the parse; append applies the
    // option's limit instead.
    body_limit(boost::none);
    // Lets one put call go on from the headers into the body.
    eager(true);
  }
  /// More body arrived than the limit allows.
  bool Over() const { return over_; }
  /// What the body sink refused with.
  const std::optional<Error>& SinkError() const { return sinkErr_; }

 private:
  void on_request_impl(beast::http::verb, beast::string_view, beast::string_view, int,
                       beast::error_code&) override {}
  void on_response_impl(int code, beast::string_view reason, int, beast::error_code&) override {
    resp_.status = code;
    resp_.reason = std::string(reason);
    // An informational answer writes into the same Response, so whatever it left behind is cleared
    // when the next status line arrives.
    resp_.headers.clear();
    resp_.body.clear();
    seen_ = 0;
  }
  void on_field_impl(beast::http::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    resp_.headers.push_back({std::string(name), std::string(value)});
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  // Reports all bytes as consumed even when append kept fewer, so the parser's own count of the
  // body stays right.
  size_t on_body_impl(beast::string_view s, beast::error_code& ec) override {
    append(s, ec);
    return s.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view s, beast::error_code& ec) override {
    append(s, ec);
    return s.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  // Stores at most the bytes left under the limit. With a limit of 4096, 4000 seen and 200
  // arriving, room is 96: 96 bytes are kept and over_ is set. A body of exactly 4096 bytes does
  // not set it.
  void append(beast::string_view s, beast::error_code& ec) {
    size_t take = s.size();
    if (opt_.bodyLimit) {
      const size_t room = *opt_.bodyLimit - std::min(*opt_.bodyLimit, seen_);
      if (take > room) over_ = true;
      take = std::min(room, take);
    }
    seen_ += take;
    if (!opt_.bodySink) {
      resp_.body.append(s.data(), take);
      return;
    }
    if (take == 0) return;
    if (auto st = opt_.bodySink(resp_, std::string_view(s.data(), take)); !st) {
      sinkErr_ = st.error();
      // Any error code stops the parser; roundTrip checks SinkError first and reports the sink's
      // own reason instead of this one.
      ec = net::error::operation_aborted;
    }
  }

  Response& resp_;
  const ClientOptions& opt_;
  size_t seen_ = 0;
  bool over_ = false;
  std::optional<Error> sinkErr_;
};

// ---------------------------------------------------------------------------------------------

// Go prints the method of a failed request as "Get", "Post", …
std::string urlErrorOp(std::string_view method) {
  if (method.empty()) return "Get";
  // Only the first letter keeps its case: "DELETE" becomes "Delete".
  return std::string(1, method[0]) + ToLowerASCII(method.substr(1));
}

struct Target {
  bool tls = false;
  std::string host;      // without brackets, decoded
  bool isIP = false;
  std::string address;   // "host:port" to dial
  std::string hostHeader;
  std::string path;      // origin-form request target
};

// Errors come back complete: Error::Url with op "parse" for text that is no URL at all.
Result<Target> parseTarget(const std::string& op, const std::string& text) {
  auto u = urls::parse_uri(text);
  if (!u) return Fail(Error::Url("parse", text, Error(u.error().message())));
  Target t;
  const std::string scheme = ToLowerASCII(std::string_view(u->scheme()));
  if (scheme != "http" && scheme != "https") {
    return Fail(Error::Url(op, text, Error("unsupported protocol scheme " + Quote(scheme))));
  }
  t.tls = scheme == "https";
  t.host = u->host_address();
  t.isIP = u->host_type() == urls::host_type::ipv4 || u->host_type() == urls::host_type::ipv6;
  if (t.host.empty()) return Fail(Error::Url(op, text, Error("http: no Host in request URL")));
  std::string port = u->has_port() ? std::string(u->port()) : (t.tls ? "443" : "80");
  t.address = JoinHostPort(t.host, port);
  // Takes the host and port as the URL spells them, so a port appears in the Host header only if
  // the URL names one.
  t.hostHeader = std::string(u->encoded_host_and_port());
  t.path = std::string(u->encoded_path());
  if (t.path.empty()) t.path = "/";
  if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
  return t;
}

// A CR or LF would end the header line early and let the rest of the value be read as further
// headers.
bool validHeaderText(std::string_view s) {
  return s.find_first_of("\r\n") == std::string_view::npos && s.find('\0') == std::string_view::npos;
}

// Accepts only the token characters HTTP allows in a method, so the method cannot contain a space
// or a line break and upset the request line.
bool validMethod(std::string_view m) {
  if (m.empty()) return false;
  for (char c : m) {
    const bool token = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!token) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Proxies.

std::string envAny(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    // A variable that is set but empty counts as unset, and the next name is tried.
    if (const char* v = std::getenv(n); v != nullptr && *v != '\0') return v;
  }
  return {};
}

// Serves both target URLs and proxy URLs that name no port.
std::string defaultPort(std::string_view scheme) {
  if (scheme == "https") return "443";
  if (scheme == "socks5" || scheme == "socks5h") return "1080";
  return "80";
}

/// "a.b.c.d/n" or "v6/n"; true when `ip` is inside.
std::optional<bool> cidrContains(std::string_view cidr, const IP& ip) {
  const size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto net = IP::Parse(cidr.substr(0, slash));
  int64_t bits = 0;
  // The digits test comes on top of ParseInt so that a prefix length with a sign is refused.
  if (!net || !ParseInt(cidr.substr(slash + 1), bits) || !AllDigits(cidr.substr(slash + 1))) {
    return std::nullopt;
  }
  const bool v4 = cidr.substr(0, slash).find(':') == std::string_view::npos;
  if (bits < 0 || bits > (v4 ? 32 : 128)) return std::nullopt;
  if (v4 != ip.Is4()) return false;
  // Both addresses are compared in their 16-byte form, where IPv4 occupies the last 4 bytes. A /8
  // therefore compares 96 + 8 = 104 bits.
  const int64_t total = v4 ? bits + 96 : bits;
  const auto& a = net->V16();
  const auto& b = ip.V16();
  for (int64_t i = 0; i < total; ++i) {
    const auto byte = static_cast<size_t>(i / 8);
    // Selects bits from the highest down: bit 9 is in byte 1, with mask 0x40.
    const int mask = 0x80 >> (i % 8);
    if ((a[byte] & mask) != (b[byte] & mask)) return false;
  }
  return true;
}

// Judges by the text alone, without any lookup: a name other than "localhost" is not loopback,
// even if it resolves to such an address.
bool isLoopbackHost(std::string_view host) {
  if (EqualFoldASCII(host, "localhost")) return true;
  auto ip = IP::Parse(host);
  return ip && ip->IsLoopback();
}

}  // namespace

ProxyConfig ProxyConfigFromEnv() {
  ProxyConfig c;
  // REQUEST_METHOD marks a CGI process, where a request's Proxy header arrives as HTTP_PROXY. Only
  // the lower-case name is read there, since that one cannot come from a header.
  const bool cgi = std::getenv("REQUEST_METHOD") != nullptr;
  c.httpProxy = cgi ? envAny({"http_proxy"}) : envAny({"HTTP_PROXY", "http_proxy"});
  c.httpsProxy = envAny({"HTTPS_PROXY", "https_proxy"});
  c.allProxy = envAny({"ALL_PROXY", "all_proxy"});
  c.noProxy = envAny({"NO_PROXY", "no_proxy"});
  return c;
}

// Walks the comma-separated list until one entry matches. Entries may be "*", an address range, an
// address or a name, the last two with an optional port; broken ranges are skipped.
bool NoProxyMatches(std::string_view noProxy, std::string_view hostIn, std::string_view port) {
  const std::string host = ToLowerASCII(TrimSpace(hostIn));
  const auto hostIP = IP::Parse(host);
  for (std::string_view raw : Split(noProxy, ",")) {
    const std::string entry = ToLowerASCII(TrimSpace(raw));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (hostIP && cidrContains(entry, *hostIP).value_or(false)) return true;
      continue;
    }
    std::string phost = entry;
    std::string pport;
    // "example.com:8080" is split into name and port and then matches that port only. An entry
    // without a port matches every port.
    if (auto hp = SplitHostPort(entry); hp && !hp->host.empty()) {
      phost = hp->host;
      pport = hp->port;
    } else if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') {
      phost = entry.substr(1, entry.size() - 2);
    }
    const bool portOK = pport.empty() || pport == port;
    if (auto pip = IP::Parse(phost)) {
      // Compares parsed addresses, not their text, so different spellings of one IPv6 address
      // still match.
      if (hostIP && *hostIP == *pip && portOK) return true;
      continue;
    }
    if (hostIP) continue;  // names never match an address
    // "*.example.com" and ".example.com": subdomains only; "example.com": itself too.
    if (phost.starts_with("*.")) phost.erase(0, 1);
    const bool matchSelf = phost.front() != '.';
    if (matchSelf) phost.insert(0, ".");
    if ((host.ends_with(phost) || (matchSelf && host == std::string_view(phost).substr(1))) &&
        portOK) {
      return true;
    }
  }
  return false;
}

// An empty optional means a direct connection; an error means that the URL or the proxy setting is
// unusable. The exceptions are checked before the proxy text is parsed, so a broken proxy setting
// does not disturb exempt hosts.
Result<std::optional<ProxyServer>> ProxyFor(const ProxyConfig& cfg, std::string_view url) {
  auto u = urls::parse_uri(url);
  if (!u) return Fail(Error(u.error().message()));
  const std::string scheme = ToLowerASCII(std::string_view(u->scheme()));
  const std::string host = u->host_address();
  const std::string port = u->has_port() ? std::string(u->port()) : defaultPort(scheme);
  if (host.empty()) return std::optional<ProxyServer>();
  if (cfg.directLoopback && isLoopbackHost(host)) return std::optional<ProxyServer>();
  if (NoProxyMatches(cfg.noProxy, host, port)) return std::optional<ProxyServer>();
  std::string text = scheme == "https" ? cfg.httpsProxy : cfg.httpProxy;
  // The general proxy is only a fallback for when the one for the scheme is empty.
  if (text.empty()) text = cfg.allProxy;
  text = std::string(TrimSpace(text));
  if (text.empty()) return std::optional<ProxyServer>();
  // A bare "host:port" is taken as an HTTP proxy.
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto pu = urls::parse_uri(text);
  if (!pu) return Fail(Error("http: invalid proxy URL: " + pu.error().message()));
  ProxyServer p;
  p.scheme = ToLowerASCII(std::string_view(pu->scheme()));
  if (p.scheme != "http" && p.scheme != "https" && p.scheme != "socks5" &&
      p.scheme != "socks5h") {
    return Fail(Error("http: unsupported proxy scheme " + Quote(p.scheme)));
  }
  p.host = pu->host_address();
  if (p.host.empty()) return Fail(Error("http: invalid proxy URL: no host"));
  p.port = pu->has_port() ? std::string(pu->port()) : defaultPort(p.scheme);
  if (pu->has_userinfo()) {
    p.hasAuth = true;
    p.user = pu->user();
    p.password = pu->password();
  }
  return std::optional<ProxyServer>(std::move(p));
}

namespace {

Task<Result<ConnPtr>> dialAddress(const Context& ctx, const std::string& address,
                                  const ClientOptions& opt) {
  // (GCC 12 miscompiles co_await inside a conditional expression.)
  Result<ConnPtr> dialed = Fail("no dialler");
  // A dial hook replaces the built-in dialler completely, for the connection to a proxy as well.
  if (opt.dial) {
    dialed = co_await opt.dial(ctx, "tcp", address);
  } else {
    dialed = co_await DialTCP(ctx, "tcp", address, kDefaultDialTimeout);
  }
  co_return dialed;
}

// The bytes are not copied, so the caller must keep them alive until the await is over.
Task<Status> writeAll(Conn& c, std::string_view bytes) {
  auto w = co_await c.Write(net::buffer(bytes.data(), bytes.size()));
  if (!w) co_return Fail(w.error());
  co_return Status{};
}

// Takes no byte beyond n. socksConnect depends on this: whatever follows the proxy's reply already
// belongs to the tunnelled stream.
Task<Result<std::string>> readExactly(Conn& c, size_t n) {
  std::string out(n, '\0');
  auto st = co_await ReadFull(c, net::buffer(out));
  if (!st) co_return Fail(st.error());
  co_return out;
}

const char* socksReplyText(unsigned char code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown error";
  }
}

/// SOCKS5 CONNECT (RFC 1928) with RFC 1929 authentication when the proxy URL has a user.
Task<Status> socksConnect(Conn& c, const ProxyServer& px, const Target& t) {
  const std::string where =
      "socks connect tcp " + JoinHostPort(px.host, px.port) + "->" + t.address + ": ";
  // Offers "no authentication" and, if the proxy URL has a user, also user name and password
  // (method 2). The lengths are explicit because the literals contain NUL bytes.
  std::string hello = px.hasAuth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (auto st = co_await writeAll(c, hello); !st) co_return Fail(Errorf("%s%w", where, st.error()));
  auto chosen = co_await readExactly(c, 2);
  if (!chosen) co_return Fail(Errorf("%s%w", where, chosen.error()));
  if ((*chosen)[0] != 5) co_return Fail(where + "unexpected protocol version");
  const auto method = static_cast<unsigned char>((*chosen)[1]);
  // The proxy makes the choice. Method 2 without credentials at hand falls through to the refusal
  // below, and method 0 goes on without authentication.
  if (method == 2 && px.hasAuth) {
    // Each of the two is sent behind a length of one byte.
    if (px.user.size() > 255 || px.password.size() > 255) {
      co_return Fail(where + "user name or password too long");
    }
    std::string auth(1, '\x01');
    auth += static_cast<char>(px.user.size());
    auth += px.user;
    auth += static_cast<char>(px.password.size());
    auth += px.password;
    if (auto st = co_await writeAll(c, auth); !st) co_return Fail(Errorf("%s%w", where, st.error()));
    auto ok = co_await readExactly(c, 2);
    if (!ok) co_return Fail(Errorf("%s%w", where, ok.error()));
    if ((*ok)[1] != 0) co_return Fail(where + "username/password authentication failed");
  } else if (method != 0) {
    co_return Fail(where + "no acceptable authentication methods");
  }

  auto hp = SplitHostPort(t.address);
  if (!hp) co_return Fail(hp.error());
  int64_t portNum = 0;
  if (!ParseInt(hp->port, portNum) || portNum < 0 || portNum > 65535) {
    co_return Fail(where + "bad port");
  }
  std::string req("\x05\x01\x00", 3);
  auto ip = IP::Parse(hp->host);
  if (!ip && px.scheme == "socks5") {
    // socks5: names are resolved here; socks5h leaves that to the proxy.
    // The request's deadline cancels the lookup with everything else.
    auto lookup = LookupIP(hp->host, std::nullopt);
    auto results = co_await std::move(lookup);  // no temporaries in a co_await (GCC 12)
    if (!results || results->empty()) {
      co_return Fail(Errorf("%s%w", where, results ? Error("no such host") : results.error()));
    }
    // Only the first address found is tried.
    ip = IP::Parse(results->front().to_string());
  }
  if (ip && ip->Is4()) {
    req += '\x01';
    for (uint8_t b : ip->V4()) req += static_cast<char>(b);
  } else if (ip) {
    req += '\x04';
    for (uint8_t b : ip->V16()) req += static_cast<char>(b);
  } else {
    // The length field is a single byte, as in the UDP header.
    if (hp->host.size() > 255) co_return Fail(where + "host name too long");
    req += '\x03';
    req += static_cast<char>(hp->host.size());
    req += hp->host;
  }
  // The port goes out high byte first: 8080 (0x1F90) becomes 1F 90.
  req += static_cast<char>((portNum >> 8) & 0xff);
  req += static_cast<char>(portNum & 0xff);
  if (auto st = co_await writeAll(c, req); !st) co_return Fail(Errorf("%s%w", where, st.error()));
  auto head = co_await readExactly(c, 4);
  if (!head) co_return Fail(Errorf("%s%w", where, head.error()));
  if ((*head)[0] != 5) co_return Fail(where + "unexpected protocol version");
  if ((*head)[1] != 0) {
    co_return Fail(where + "unknown error " + socksReplyText(static_cast<unsigned char>((*head)[1])));
  }
  // The reply ends with an address and a port that nobody needs, but they must be read in full, or
  // they would appear as the first bytes from the target. A 9-byte name leaves 9 + 2 = 11 bytes
  // after its length byte.
  size_t rest = 0;
  switch ((*head)[3]) {
    case 1: rest = 4 + 2; break;
    case 4: rest = 16 + 2; break;
    case 3: {
      auto len = co_await readExactly(c, 1);
      if (!len) co_return Fail(Errorf("%s%w", where, len.error()));
      rest = static_cast<unsigned char>((*len)[0]) + 2u;
      break;
    }
    default: co_return Fail(where + "unknown address type");
  }
  auto bound = co_await readExactly(c, rest);
  if (!bound) co_return Fail(Errorf("%s%w", where, bound.error()));
  co_return Status{};
}

std::string basicAuth(const ProxyServer& px) {
  return "Basic " + Base64Std(px.user + ":" + px.password);
}

/// HTTP CONNECT to the target through an HTTP proxy; bytes that follow the proxy's answer stay
/// readable on the returned stream.
Task<Result<ConnPtr>> httpConnect(ConnPtr conn, const ProxyServer& px, const Target& t) {
  std::string req = "CONNECT " + t.address + " HTTP/1.1\r\nHost: " + t.address + "\r\n";
  if (px.hasAuth) req += "Proxy-Authorization: " + basicAuth(px) + "\r\n";
  req += "\r\n";
  if (auto st = co_await writeAll(*conn, req); !st) co_return Fail(st.error());
  std::string got;
  std::array<char, 4096> chunk{};
  size_t end = std::string::npos;
  while ((end = got.find("\r\n\r\n")) == std::string::npos) {
    // Tested before each read, so the buffer can pass the limit by no more than one chunk of 4096
    // bytes.
    if (got.size() > kHeaderLimit) co_return Fail("proxy: CONNECT answer headers too long");
    auto n = co_await conn->ReadSome(net::buffer(chunk));
    if (!n) co_return Fail(n.error());
    got.append(chunk.data(), *n);
  }
  // "HTTP/1.1 200 Connection established"
  const std::string_view line = std::string_view(got).substr(0, got.find("\r\n"));
  const size_t sp = line.find(' ');
  if (!line.starts_with("HTTP/") || sp == std::string_view::npos) {
    co_return Fail("malformed HTTP response " + Quote(line));
  }
  const std::string_view status = line.substr(sp + 1);
  // Only a status beginning with 200 opens the tunnel; other 2xx codes are treated as a refusal.
  if (!status.starts_with("200")) {
    // The status text alone, as the standard clients report a refused CONNECT.
    const size_t sp2 = status.find(' ');
    if (sp2 == std::string_view::npos) co_return Fail("unknown status code");
    co_return Fail(std::string(TrimSpace(status.substr(sp2 + 1))));
  }
  // Reads come in chunks, so bytes from the target may have arrived together with the proxy's
  // answer. BufferedConn hands these out before it reads on.
  std::string rest = got.substr(end + 4);
  if (rest.empty()) co_return conn;
  co_return ConnPtr(std::make_unique<BufferedConn>(std::move(conn), std::move(rest)));
}

/// A stream on which the request can be written: to the target itself, or through the proxy
/// (for an http target via an HTTP proxy, to the proxy, which takes the absolute form).
Task<Result<ConnPtr>> openStream(const Context& ctx, const Target& t, const ProxyServer* px,
                                 const ClientOptions& opt) {
  // Without a proxy the stream leads straight to the target, and roundTrip adds TLS if the URL
  // asks for it.
  if (px == nullptr) co_return co_await dialAddress(ctx, t.address, opt);
  auto dialed = co_await dialAddress(ctx, JoinHostPort(px->host, px->port), opt);
  if (!dialed) co_return Fail(Errorf("proxyconnect tcp: %w", dialed.error()));
  ConnPtr conn = std::move(*dialed);
  // TLS to the proxy itself. For an https target, the target's own TLS later runs inside this one.
  if (px->scheme == "https") {
    auto tls = makeTLS(std::move(conn), px->host, IP::Parse(px->host).has_value(), opt);
    if (!tls) co_return Fail(Errorf("proxyconnect tcp: %w", tls.error()));
    auto hs = co_await (*tls)->Handshake();
    if (!hs) co_return Fail(Errorf("proxyconnect tcp: %w", hs.error()));
    conn = std::move(*tls);
  }
  if (px->scheme == "socks5" || px->scheme == "socks5h") {
    auto st = co_await socksConnect(*conn, *px, t);
    if (!st) co_return Fail(st.error());
    co_return conn;
  }
  // A plain http request needs no tunnel: the proxy reads the request and forwards it.
  if (!t.tls) co_return conn;
  co_return co_await httpConnect(std::move(conn), *px, t);
}

// `px`: an HTTP proxy that forwards this plain-http request (absolute form, its credentials).
Result<std::string> buildRequest(const Request& req, const Target& t, const ProxyServer* px) {
  if (!validMethod(req.method)) return Fail("net/http: invalid method " + Quote(req.method));
  const std::string target = px != nullptr ? "http://" + t.hostHeader + t.path : t.path;
  std::string out = req.method + " " + target + " HTTP/1.1\r\n";
  bool hasHost = false;
  for (const auto& h : req.headers) {
    // A Host header from the caller replaces the one derived from the URL, so that two are never
    // sent by this function's own doing.
    if (EqualFoldASCII(h.name, "Host")) hasHost = true;
  }
  if (!hasHost) out += "Host: " + t.hostHeader + "\r\n";
  for (const auto& h : req.headers) {
    if (h.name.empty() || !validHeaderText(h.name) || h.name.find(':') != std::string::npos) {
      return Fail("net/http: invalid header field name " + Quote(h.name));
    }
    if (!validHeaderText(h.value)) {
      return Fail("net/http: invalid header field value for " + Quote(h.name));
    }
    // Framing and connection reuse are ours to decide.
    if (EqualFoldASCII(h.name, "Connection") || EqualFoldASCII(h.name, "Content-Length") ||
        EqualFoldASCII(h.name, "Transfer-Encoding")) {
      continue;
    }
    // Proxy credentials come from the proxy URL only, and only go to that proxy.
    if (EqualFoldASCII(h.name, "Proxy-Authorization")) continue;
    out += h.name + ": " + h.value + "\r\n";
  }
  if (px != nullptr && px->hasAuth) out += "Proxy-Authorization: " + basicAuth(*px) + "\r\n";
  // These methods state their length even when the body is empty, so the server sees
  // "Content-Length: 0" instead of guessing.
  const bool bodyMethod = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (!req.body.empty() || bodyMethod) {
    out += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  }
  // Each connection serves a single request, so the server is asked to close it afterwards.
  out += "Connection: close\r\n\r\n";
  out += req.body;
  return out;
}

// One request on one fresh connection. Errors are bare causes; the caller adds op and URL.
// `headersDone` tells the caller whether a deadline hit while reading the body.
Task<Status> roundTrip(const Context& ctx, const Request& req, const Target& t,
                       const ProxyServer* px, const ClientOptions& opt, Response& resp,
                       bool& headersDone) {
  // True only where the proxy itself reads the request. Through a SOCKS proxy or a CONNECT tunnel
  // the request reaches the target, which gets the ordinary path and no proxy credentials.
  const bool forwarded = px != nullptr && !t.tls && (px->scheme == "http" || px->scheme == "https");
  // Built before dialling, so an invalid method or header costs no connection.
  auto built = buildRequest(req, t, forwarded ? px : nullptr);
  if (!built) co_return Fail(built.error());

  auto dialed = co_await openStream(ctx, t, px, opt);
  if (!dialed) co_return Fail(dialed.error());
  ConnPtr conn = std::move(*dialed);
  // Refers to the variable, not to the stream it holds now, so it closes the TLS stream once that
  // has taken over. After the move into makeTLS the pointer can be null, hence the test.
  struct Closer {
    ConnPtr& c;
    ~Closer() {
      if (c) c->Close();
    }
  } closer{conn};

  if (t.tls) {
    auto tls = makeTLS(std::move(conn), t.host, t.isIP, opt);
    if (!tls) co_return Fail(tls.error());
    auto hs = co_await (*tls)->Handshake();
    // Stored before the handshake result is checked, so that Closer closes the stream after a
    // failed handshake too.
    conn = std::move(*tls);
    if (!hs) co_return hs;
  }

  auto w = co_await conn->Write(net::buffer(*built));
  if (!w) co_return Fail(w.error());

  beast::flat_buffer buf(kHeaderLimit + 16 * 1024);
  std::optional<ResponseParser> parser;
  parser.emplace(resp, opt);
  // An answer to HEAD may state a length but carries no body; without this the parser would wait
  // for one.
  if (req.method == "HEAD") parser->skip(true);
  bool sawBytes = false;
  // Decides what a failure while reading means: once the headers are in and the caller accepts
  // partial bodies, the error goes into resp.bodyError and the exchange counts as successful.
  auto fail = [&](Error e) -> Status {
    if (headersDone && opt.keepPartialBody) {
      resp.bodyError = std::move(e);
      return Status{};
    }
    return Fail(std::move(e));
  };

  for (;;) {
    // Feed what is buffered before reading more.
    while (buf.size() > 0 && !parser->is_done()) {
      beast::error_code ec;
      size_t used = parser->put(buf.data(), ec);
      buf.consume(used);
      // Not a failure: the parser lacks the rest of a line or of the headers, and the read below
      // fetches more.
      if (ec == beast::http::error::need_more) break;
      if (parser->SinkError()) co_return fail(*parser->SinkError());
      if (ec) {
        if (ec == beast::http::error::header_limit) {
          co_return Fail("net/http: server response headers exceeded " +
                         std::to_string(kHeaderLimit) + " bytes; aborted");
        }
        co_return fail(Error("malformed HTTP response: " + ec.message()));
      }
      if (used == 0) break;
    }
    if (parser->is_header_done() && !headersDone) {
      // Informational answers precede the real one.
      if (resp.status >= 100 && resp.status < 200 && resp.status != 101) {
        // A parser handles a single message, so the final answer needs a new one. Its first bytes
        // may already be in buf, which is why the loop restarts without reading.
        parser.emplace(resp, opt);
        if (req.method == "HEAD") parser->skip(true);
        continue;
      }
      headersDone = true;
    }
    // Checked before is_done, so a body that arrives whole but is too long is still cut or
    // refused.
    if (parser->Over()) {
      if (opt.bodyLimitMode == BodyLimit::kCut) {
        resp.truncated = true;
        co_return Status{};
      }
      co_return Fail("http: response body too large");
    }
    if (parser->is_done()) co_return Status{};

    // Asks for at most 16 KiB at a time and never for more than the buffer may hold, since prepare
    // throws beyond its maximum size.
    const size_t room = std::min<size_t>(16 * 1024, buf.max_size() - buf.size());
    if (room == 0) {
      co_return Fail("net/http: server response headers exceeded " +
                     std::to_string(kHeaderLimit) + " bytes; aborted");
    }
    auto space = buf.prepare(room);
    auto n = co_await conn->ReadSome(space);
    if (!n) {
      if (n.error().Kind() != ErrorKind::kEOF) co_return fail(n.error());
      // The peer closed without sending anything; the caller gets a plain EOF instead of a parse
      // error.
      if (!sawBytes) co_return Fail("EOF", ErrorKind::kEOF);
      beast::error_code ec;
      // For a body without a stated length, closing the connection is the regular end. If a length
      // or the chunked framing promised more, put_eof reports an error.
      parser->put_eof(ec);
      if (ec) co_return fail(Error("unexpected EOF", ErrorKind::kEOF));
      if (parser->is_done()) {
        headersDone = true;
        co_return Status{};
      }
      continue;
    }
    sawBytes = true;
    buf.commit(*n);
  }
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Headers meant for the first host only; doRequest drops them once a redirect leads to a different
// one.
const char* const kSensitiveHeaders[] = {"Authorization", "Www-Authenticate", "Cookie",
                                         "Cookie2"};

// Kept outside the coroutine that fills it, so doRequest can still see how far an exchange got
// after it has failed or timed out.
struct Attempt {
  Response resp;
  bool headersDone = false;
};

// Turns the Status of roundTrip into a Result with a value, which doRequest can overwrite with
// true when it accepts a partial body.
Task<Result<bool>> attempt(Context ctx, const Request& req, const Target& t,
                           const ProxyServer* px, const ClientOptions& opt, Attempt& a) {
  auto st = co_await roundTrip(ctx, req, t, px, opt, a.resp, a.headersDone);
  if (!st) co_return Fail(st.error());
  co_return true;
}

// `clientTimeout`: the deadline comes from ClientOptions::timeout rather than the context.
Task<Result<Response>> doRequest(const Context& ctx, Request req, const ClientOptions& opt,
                                 std::optional<TimePoint> deadline, bool clientTimeout) {
  if (req.method.empty()) req.method = "GET";
  const std::string op = urlErrorOp(req.method);
  // The deadline is fixed once for the whole request, so redirects share the time and do not each
  // get a fresh allowance.
  const Context rtCtx = deadline ? ctx.WithDeadline(*deadline) : ctx;
  std::string url = req.url;
  std::string firstHost;
  for (int redirects = 0;; ++redirects) {
    auto t = parseTarget(op, url);
    if (!t) co_return Fail(t.error());
    if (redirects == 0) firstHost = t->host;

    std::optional<ProxyServer> px;
    if (opt.proxy) {
      auto chosen = ProxyFor(*opt.proxy, url);
      if (!chosen) co_return Fail(Error::Url(op, url, chosen.error()));
      px = std::move(*chosen);
    }

    // Starts fresh for each hop, so headers and body of a redirect answer do not leak into the
    // next response.
    Attempt a;
    a.resp.url = url;
    auto r = co_await withDeadline(attempt(rtCtx, req, *t, px ? &*px : nullptr, opt, a),
                                   deadline);
    if (!r && deadline && SteadyClock::now() >= *deadline) {
      // Whatever failed last, the deadline is what ended the exchange.
      std::string text = "context deadline exceeded";
      if (clientTimeout) {
        text += a.headersDone ? " (Client.Timeout or context cancellation while reading body)"
                              : " (Client.Timeout exceeded while awaiting headers)";
      }
      Error te(std::move(text), ErrorKind::kTimeout);
      // A deadline that strikes within the body still delivers the part received so far, with the
      // timeout noted in bodyError.
      if (a.headersDone && opt.keepPartialBody) {
        a.resp.bodyError = std::move(te);
        r = true;
      } else {
        r = Fail(std::move(te));
      }
    }
    if (!r) co_return Fail(Error::Url(op, url, r.error()));
    Response& resp = a.resp;

    if (!isRedirect(resp.status)) co_return resp;
    std::string_view loc = HeaderValue(resp.headers, "Location");
    // A redirect status without a Location is handed to the caller as an ordinary response.
    if (loc.empty()) co_return resp;

    // Resolve the new location against the current URL.
    auto base = urls::parse_uri(url);
    auto ref = urls::parse_uri_reference(loc);
    if (!base || !ref) {
      co_return Fail(Error::Url(op, url,
                                Error("failed to parse Location header " + Quote(loc) + ": " +
                                      (ref ? std::string("bad base URL") : ref.error().message()))));
    }
    urls::url next;
    auto res = urls::resolve(*base, *ref, next);
    if (!res) {
      co_return Fail(Error::Url(op, url,
                                Error("failed to parse Location header " + Quote(loc) + ": " +
                                      res.error().message())));
    }
    std::string nextURL(next.buffer());

    // With maxRedirects at 10, ten redirects are followed and the eleventh fails; with 0, the
    // first one does.
    if (redirects + 1 > opt.maxRedirects) {
      co_return Fail(Error::Url(op, nextURL,
                                Error("stopped after " + std::to_string(opt.maxRedirects) +
                                      " redirects")));
    }
    // These three turn any method but HEAD into GET and drop the body along with the header
    // describing it. 307 and 308 repeat the request with method and body unchanged.
    if (resp.status == 301 || resp.status == 302 || resp.status == 303) {
      if (req.method != "GET" && req.method != "HEAD") req.method = "GET";
      req.body.clear();
      std::erase_if(req.headers, [](const Header& h) {
        return EqualFoldASCII(h.name, "Content-Type") || EqualFoldASCII(h.name, "Content-Length");
      });
    }
    auto nt = parseTarget(op, nextURL);
    // The comparison is with the first host, not the previous one, and the headers are erased for
    // good: a later redirect back to the first host does not restore them. A location that fails
    // to parse is left to the next turn of the loop, which reports it.
    if (nt && nt->host != firstHost) {
      std::erase_if(req.headers, [](const Header& h) {
        for (const char* s : kSensitiveHeaders) {
          if (EqualFoldASCII(h.name, s)) return true;
        }
        return false;
      });
    }
    url = std::move(nextURL);
  }
}

}  // namespace

// Returns the first match as a view into h, valid only while h is unchanged. A missing header and
// an empty one look the same.
std::string_view HeaderValue(const Headers& h, std::string_view name) {
  for (const auto& f : h) {
    if (EqualFoldASCII(f.name, name)) return f.value;
  }
  return {};
}

// GCC 12 misreads Asio's aligned coroutine-frame allocation once a coroutine has a handler.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<Result<Response>> Do(const Context& ctx, Request req, const ClientOptions& opt) {
  std::optional<TimePoint> deadline = ctx.Deadline();
  bool clientTimeout = false;
  if (opt.timeout > SteadyClock::duration::zero()) {
    const TimePoint own = SteadyClock::now() + opt.timeout;
    // The earlier limit wins. With 5 s left in the context and a timeout of 10 s, the context's
    // deadline stays and the error text does not mention Client.Timeout.
    clientTimeout = !deadline || own < *deadline;
    if (clientTimeout) deadline = own;
  }
  // Nothing below is expected to throw, but a library throwing (or an operation resumed after
  // cancellation) must not escape as an exception.
  const std::string op = urlErrorOp(req.method);
  // Copied beforehand because req is moved into doRequest. An exception is therefore reported with
  // the original URL, even if it came after a redirect.
  const std::string url = req.url;
  std::optional<Error> thrown;
  try {
    co_return co_await doRequest(ctx, std::move(req), opt, deadline, clientTimeout);
  } catch (const boost::system::system_error& e) {
    thrown = Error::FromCode(e.code());
  } catch (const std::exception& e) {
    thrown = Error(e.what());
  }
  co_return Fail(Error::Url(op, url, *thrown));
}
#pragma GCC diagnostic pop

}  // namespace velk::http
