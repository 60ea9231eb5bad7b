#include "http/client.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/format.hpp"
#include "common/hostport.hpp"
#include "common/text.hpp"

namespace velk::http {
namespace {

namespace beast = boost::beast;
namespace urls = boost::urls;

// ---------------------------------------------------------------------------------------------
// TLS over any Conn, driven through memory BIOs so the transport can be a proxied stream.
// Used strictly sequentially by the client (write the request, then read the answer).

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using SslCtxPtr = std::shared_ptr<SSL_CTX>;

std::string openSSLReason() {
  unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return "handshake failure";
  const char* r = ERR_reason_error_string(e);
  return r != nullptr ? r : "error " + std::to_string(e);
}

Result<SslCtxPtr> newSslCtx(const std::string& extraCAPem) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()), SslCtxFree{});
  if (!ctx) return Fail("tls: " + openSSLReason());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_default_verify_paths(ctx.get());
  if (!extraCAPem.empty()) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(extraCAPem.data(), static_cast<int>(extraCAPem.size())), &BIO_free);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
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
  static std::mutex mu;
  static std::map<std::string, SslCtxPtr> cache;
  {
    std::lock_guard lock(mu);
    if (auto it = cache.find(extraCAPem); it != cache.end()) return it->second;
  }
  auto ctx = newSslCtx(extraCAPem);
  if (!ctx) return ctx;
  std::lock_guard lock(mu);
  if (cache.size() >= 16) cache.clear();
  cache.emplace(extraCAPem, *ctx);
  return ctx;
}

class TlsConn final : public Conn {
 public:
  TlsConn(ConnPtr inner, SslCtxPtr ctx, std::unique_ptr<SSL, SslFree> ssl, bool verify)
      : inner_(std::move(inner)), ctx_(std::move(ctx)), ssl_(std::move(ssl)), verify_(verify) {}

  static Result<std::unique_ptr<TlsConn>> Make(ConnPtr inner, const std::string& host,
                                               bool isIP, const ClientOptions& opt) {
    auto ctx = sslCtxFor(opt.extraCAPem);
    if (!ctx) return Fail(ctx.error());
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx->get()));
    if (!ssl) return Fail("tls: " + openSSLReason());
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(BIO_s_mem());
    if (rbio == nullptr || wbio == nullptr) {
      BIO_free(rbio);
      BIO_free(wbio);
      return Fail("tls: out of memory");
    }
    BIO_set_mem_eof_return(rbio, -1);  // empty means "want more", not EOF
    SSL_set_bio(ssl.get(), rbio, wbio);
    SSL_set_connect_state(ssl.get());
    if (!isIP) SSL_set_tlsext_host_name(ssl.get(), host.c_str());
    if (opt.insecure) {
      SSL_set_verify(ssl.get(), SSL_VERIFY_NONE, nullptr);
    } else {
      SSL_set_verify(ssl.get(), SSL_VERIFY_PEER, nullptr);
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
      int ok = isIP ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                    : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
      if (ok != 1) return Fail("tls: bad server name " + Quote(host));
    }
    return std::make_unique<TlsConn>(std::move(inner), std::move(*ctx), std::move(ssl),
                                      !opt.insecure);
  }

  Task<Status> Handshake() {
    for (;;) {
      ERR_clear_error();
      int r = SSL_do_handshake(ssl_.get());
      int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), r);
      auto flushed = co_await flush();
      if (!flushed) co_return flushed;
      if (r == 1) co_return Status{};
      if (e == SSL_ERROR_WANT_READ) {
        auto filled = co_await fill();
        if (!filled) co_return filled;
        continue;
      }
      co_return Fail(sslError());
    }
  }

  Task<Result<size_t>> ReadSome(net::mutable_buffer buf) override {
    for (;;) {
      ERR_clear_error();
      size_t n = 0;
      int r = SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &n);
      if (r == 1) co_return n;
      int e = SSL_get_error(ssl_.get(), r);
      if (e == SSL_ERROR_ZERO_RETURN) co_return Fail("EOF", ErrorKind::kEOF);
      if (e != SSL_ERROR_WANT_READ) co_return Fail(sslError());
      // Post-handshake messages may need an answer before more data arrives.
      auto flushed = co_await flush();
      if (!flushed) co_return Fail(flushed.error());
      auto filled = co_await fill();
      if (!filled) co_return Fail(filled.error());
    }
  }

  Task<Result<size_t>> Write(net::const_buffer buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      ERR_clear_error();
      size_t n = 0;
      int r = SSL_write_ex(ssl_.get(), static_cast<const char*>(buf.data()) + done,
                           buf.size() - done, &n);
      if (r == 1) {
        done += n;
        continue;
      }
      int e = SSL_get_error(ssl_.get(), r);
      if (e != SSL_ERROR_WANT_READ) co_return Fail(sslError());
      auto flushed = co_await flush();
      if (!flushed) co_return Fail(flushed.error());
      auto filled = co_await fill();
      if (!filled) co_return Fail(filled.error());
    }
    auto flushed = co_await flush();
    if (!flushed) co_return Fail(flushed.error());
    co_return done;
  }

  void CloseWrite() override { inner_->CloseWrite(); }
  void Close() override { inner_->Close(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  net::any_io_executor Executor() const override { return inner_->Executor(); }

 private:
  Error sslError() {
    if (verify_) {
      long v = SSL_get_verify_result(ssl_.get());
      if (v != X509_V_OK) {
        ERR_clear_error();
        return Error(std::string("tls: failed to verify certificate: x509: ") +
                     X509_verify_cert_error_string(v));
      }
    }
    return Error("tls: " + openSSLReason());
  }

  // Sends whatever the TLS engine has queued for the peer.
  Task<Status> flush() {
    BIO* wbio = SSL_get_wbio(ssl_.get());
    while (BIO_ctrl_pending(wbio) > 0) {
      int n = BIO_read(wbio, io_.data(), static_cast<int>(io_.size()));
      if (n <= 0) break;
      auto w = co_await inner_->Write(net::buffer(io_.data(), static_cast<size_t>(n)));
      if (!w) co_return Fail(w.error());
    }
    co_return Status{};
  }

  // Moves the next bytes from the peer into the TLS engine.
  Task<Status> fill() {
    auto r = co_await inner_->ReadSome(net::buffer(io_));
    if (!r) co_return Fail(r.error());
    BIO_write(SSL_get_rbio(ssl_.get()), io_.data(), static_cast<int>(*r));
    co_return Status{};
  }

  ConnPtr inner_;
  SslCtxPtr ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  bool verify_;
  std::array<char, 16 * 1024> io_{};
};

// ---------------------------------------------------------------------------------------------
// Response parsing: Beast's parser with our own body handling, so a limit can cut the body
// without reading the rest.

class ResponseParser final : public beast::http::basic_parser<false> {
 public:
  ResponseParser(Response& resp, const ClientOptions& opt) : resp_(resp), opt_(opt) {
    header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    body_limit(boost::none);
    eager(true);
  }
  /// More body arrived than the limit allows.
  bool Over() const { return over_; }

 private:
  void on_request_impl(beast::http::verb, beast::string_view, beast::string_view, int,
                       beast::error_code&) override {}
  void on_response_impl(int code, beast::string_view reason, int, beast::error_code&) override {
    resp_.status = code;
    resp_.reason = std::string(reason);
    resp_.headers.clear();
    resp_.body.clear();
  }
  void on_field_impl(beast::http::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    resp_.headers.push_back({std::string(name), std::string(value)});
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  size_t on_body_impl(beast::string_view s, beast::error_code&) override {
    append(s);
    return s.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view s, beast::error_code&) override {
    append(s);
    return s.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  void append(beast::string_view s) {
    if (!opt_.bodyLimit) {
      resp_.body.append(s.data(), s.size());
      return;
    }
    size_t room = *opt_.bodyLimit - std::min(*opt_.bodyLimit, resp_.body.size());
    if (s.size() > room) over_ = true;
    resp_.body.append(s.data(), std::min(room, s.size()));
  }

  Response& resp_;
  const ClientOptions& opt_;
  bool over_ = false;
};

// ---------------------------------------------------------------------------------------------

// Go prints the method of a failed request as "Get", "Post", …
std::string urlErrorOp(std::string_view method) {
  if (method.empty()) return "Get";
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
  t.hostHeader = std::string(u->encoded_host_and_port());
  t.path = std::string(u->encoded_path());
  if (t.path.empty()) t.path = "/";
  if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
  return t;
}

bool validHeaderText(std::string_view s) {
  return s.find_first_of("\r\n") == std::string_view::npos && s.find('\0') == std::string_view::npos;
}

bool validMethod(std::string_view m) {
  if (m.empty()) return false;
  for (char c : m) {
    const bool token = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!token) return false;
  }
  return true;
}

Result<std::string> buildRequest(const Request& req, const Target& t) {
  if (!validMethod(req.method)) return Fail("net/http: invalid method " + Quote(req.method));
  std::string out = req.method + " " + t.path + " HTTP/1.1\r\n";
  bool hasHost = false;
  for (const auto& h : req.headers) {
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
    out += h.name + ": " + h.value + "\r\n";
  }
  const bool bodyMethod = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (!req.body.empty() || bodyMethod) {
    out += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  out += req.body;
  return out;
}

// One request on one fresh connection. Errors are bare causes; the caller adds op and URL.
// `headersDone` tells the caller whether a deadline hit while reading the body.
Task<Status> roundTrip(const Context& ctx, const Request& req, const Target& t,
                       const ClientOptions& opt, Response& resp, bool& headersDone) {
  auto built = buildRequest(req, t);
  if (!built) co_return Fail(built.error());

  // (GCC 12 miscompiles co_await inside a conditional expression.)
  Result<ConnPtr> dialed = Fail("no dialler");
  if (opt.dial) {
    dialed = co_await opt.dial(ctx, "tcp", t.address);
  } else {
    dialed = co_await DialTCP(ctx, "tcp", t.address, kDefaultDialTimeout);
  }
  if (!dialed) co_return Fail(dialed.error());
  ConnPtr conn = std::move(*dialed);
  struct Closer {
    ConnPtr& c;
    ~Closer() {
      if (c) c->Close();
    }
  } closer{conn};

  if (t.tls) {
    auto tls = TlsConn::Make(std::move(conn), t.host, t.isIP, opt);
    if (!tls) co_return Fail(tls.error());
    auto hs = co_await (*tls)->Handshake();
    conn = std::move(*tls);
    if (!hs) co_return hs;
  }

  auto w = co_await conn->Write(net::buffer(*built));
  if (!w) co_return Fail(w.error());

  beast::flat_buffer buf(kHeaderLimit + 16 * 1024);
  std::optional<ResponseParser> parser;
  parser.emplace(resp, opt);
  if (req.method == "HEAD") parser->skip(true);
  bool sawBytes = false;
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
      if (ec == beast::http::error::need_more) break;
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
        parser.emplace(resp, opt);
        if (req.method == "HEAD") parser->skip(true);
        continue;
      }
      headersDone = true;
    }
    if (parser->Over()) {
      if (opt.bodyLimitMode == BodyLimit::kCut) {
        resp.truncated = true;
        co_return Status{};
      }
      co_return Fail("http: response body too large");
    }
    if (parser->is_done()) co_return Status{};

    const size_t room = std::min<size_t>(16 * 1024, buf.max_size() - buf.size());
    if (room == 0) {
      co_return Fail("net/http: server response headers exceeded " +
                     std::to_string(kHeaderLimit) + " bytes; aborted");
    }
    auto space = buf.prepare(room);
    auto n = co_await conn->ReadSome(space);
    if (!n) {
      if (n.error().Kind() != ErrorKind::kEOF) co_return fail(n.error());
      if (!sawBytes) co_return Fail("EOF", ErrorKind::kEOF);
      beast::error_code ec;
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

const char* const kSensitiveHeaders[] = {"Authorization", "Www-Authenticate", "Cookie",
                                         "Cookie2"};

struct Attempt {
  Response resp;
  bool headersDone = false;
};

Task<Result<bool>> attempt(Context ctx, const Request& req, const Target& t,
                           const ClientOptions& opt, Attempt& a) {
  auto st = co_await roundTrip(ctx, req, t, opt, a.resp, a.headersDone);
  if (!st) co_return Fail(st.error());
  co_return true;
}

// `clientTimeout`: the deadline comes from ClientOptions::timeout rather than the context.
Task<Result<Response>> doRequest(const Context& ctx, Request req, const ClientOptions& opt,
                                 std::optional<TimePoint> deadline, bool clientTimeout) {
  if (req.method.empty()) req.method = "GET";
  const std::string op = urlErrorOp(req.method);
  const Context rtCtx = deadline ? ctx.WithDeadline(*deadline) : ctx;
  std::string url = req.url;
  std::string firstHost;
  for (int redirects = 0;; ++redirects) {
    auto t = parseTarget(op, url);
    if (!t) co_return Fail(t.error());
    if (redirects == 0) firstHost = t->host;

    Attempt a;
    a.resp.url = url;
    auto r = co_await withDeadline(attempt(rtCtx, req, *t, opt, a), deadline);
    if (!r && deadline && SteadyClock::now() >= *deadline) {
      // Whatever failed last, the deadline is what ended the exchange.
      std::string text = "context deadline exceeded";
      if (clientTimeout) {
        text += a.headersDone ? " (Client.Timeout or context cancellation while reading body)"
                              : " (Client.Timeout exceeded while awaiting headers)";
      }
      Error te(std::move(text), ErrorKind::kTimeout);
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

    if (redirects + 1 > opt.maxRedirects) {
      co_return Fail(Error::Url(op, nextURL,
                                Error("stopped after " + std::to_string(opt.maxRedirects) +
                                      " redirects")));
    }
    if (resp.status == 301 || resp.status == 302 || resp.status == 303) {
      if (req.method != "GET" && req.method != "HEAD") req.method = "GET";
      req.body.clear();
      std::erase_if(req.headers, [](const Header& h) {
        return EqualFoldASCII(h.name, "Content-Type") || EqualFoldASCII(h.name, "Content-Length");
      });
    }
    auto nt = parseTarget(op, nextURL);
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
    clientTimeout = !deadline || own < *deadline;
    if (clientTimeout) deadline = own;
  }
  // Nothing below is expected to throw, but a library throwing (or an operation resumed after
  // cancellation) must not escape as an exception.
  const std::string op = urlErrorOp(req.method);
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
