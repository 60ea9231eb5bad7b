/*
 * Runs an HTTP or HTTPS server on one background thread, with a coroutine for each connection, and
 * builds the certificates it needs in memory. A connection goes from acceptLoop() to session(),
 * which does the TLS handshake if there is one, and on to serve(), which reads one request, asks
 * dispatch() for the reply, sends it and closes. Routes, recorded requests and the accept count
 * are shared with the test's thread under one mutex. Handlers run on the server thread, so one
 * that blocks stalls all other connections; a slow answer should use the reply's delay instead.
 */
#include "support/http_server.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/netio.hpp"
#include "common/text.hpp"

namespace velk::test {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

// The context carries issuer and subject because "hash" and "keyid" are worked out from their
// keys. The subject's public key must therefore be set, and the issuer must already have its key
// identifier, before this is called.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so the extension is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// With a null issuer the result is a self-signed CA; otherwise it is a server certificate signed
// with `issuerKey`.
X509Ptr newCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey) {
  X509Ptr x(X509_new());
  check(x != nullptr, "X509_new");
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the serial fits a positive DER integer of at most eight bytes, with no
  // padding byte in front.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  // Starts an hour in the past, so a small clock difference does not make the certificate "not yet
  // valid".
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 30L * 24 * 3600);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // For a CA the signer is the certificate itself, so its subject name has to be filled in before
  // it is copied as the issuer name.
  X509* signer = issuer != nullptr ? issuer : x.get();
  X509_set_issuer_name(x.get(), X509_get_subject_name(signer));
  if (issuer == nullptr) {
    addExt(x.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(x.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExt(x.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    addExt(x.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExt(x.get(), signer, NID_key_usage, "critical,digitalSignature");
    addExt(x.get(), signer, NID_ext_key_usage, "serverAuth");
    addExt(x.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
    addExt(x.get(), signer, NID_authority_key_identifier, "keyid");
  }
  // The signature covers all the fields above, so signing comes last; X509_sign returns the
  // signature size, or zero on failure.
  check(X509_sign(x.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0, "sign");
  return x;
}

std::string certPem(X509* x) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(b.get(), x);
  char* p = nullptr;
  // `p` points into memory the BIO owns, so the text is copied before the BIO is freed.
  long n = BIO_get_mem_data(b.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

std::string keyPem(EVP_PKEY* k) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

// Adds a Content-Length only when the handler gave no framing header, which lets a test declare a
// length that differs from the body. For the body "not found" it adds "Content-Length: 9".
std::string formatReply(const HttpReply& r) {
  std::string reason = r.reason;
  if (reason.empty()) {
    reason = std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(r.status)));
  }
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason + "\r\n";
  bool framed = false;
  for (const auto& [k, v] : r.headers) {
    if (EqualFoldASCII(k, "Content-Length") || EqualFoldASCII(k, "Transfer-Encoding")) {
      framed = true;
    }
    out += k + ": " + v + "\r\n";
  }
  if (!framed) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += r.body;
  return out;
}

}  // namespace

// The CA's private key is dropped on return, so no further certificate can be issued under this
// CA.
TestPKI MakeTestPKI() {
  PkeyPtr caKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  PkeyPtr leafKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(caKey && leafKey, "keygen");
  X509Ptr ca = newCert(caKey.get(), "VELK Test CA", nullptr, nullptr);
  X509Ptr leaf = newCert(leafKey.get(), "localhost", ca.get(), caKey.get());
  return TestPKI{certPem(ca.get()), certPem(leaf.get()), keyPem(leafKey.get())};
}

const TestPKI& DefaultTestPKI() {
  static const TestPKI pki = MakeTestPKI();
  return pki;
}

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return {};
}

HttpReply HttpReply::Text(int status, std::string body) {
  HttpReply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

HttpReply HttpReply::Redirect(int status, std::string location) {
  HttpReply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// Owns the event loop and what runs on it. `io` is declared before the acceptor, so it is built
// first and destroyed last of the two.
struct HttpServer::Impl {
  HttpServer& owner;
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  std::optional<ssl::context> tls;
  std::thread thread;

  explicit Impl(HttpServer& o) : owner(o) {}

  Task<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kAwait);
      // The first accept error ends the loop for good.
      if (ec) co_return;
      {
        std::lock_guard lock(owner.mu_);
        ++owner.accepted_;
      }
      net::co_spawn(io, session(std::move(sock)), net::detached);
    }
  }

  Task<void> session(tcp::socket sock) {
    if (!tls) {
      co_await serve(sock);
      co_return;
    }
    ssl::stream<tcp::socket> s(std::move(sock), *tls);
    auto [ec] = co_await s.async_handshake(ssl::stream_base::server, kAwait);
    // A failed handshake leaves no recorded request, though the connection was already counted as
    // accepted.
    if (ec) co_return;
    co_await serve(s);
  }

  template <class Stream>
  Task<void> serve(Stream& s) {
    beast::flat_buffer buf;
    bhttp::request_parser<bhttp::string_body> p;
    // A request over 64 KiB of headers or 64 MiB of body fails the read, and the connection closes
    // without a reply.
    p.header_limit(64 * 1024);
    p.body_limit(64 * 1024 * 1024);
    auto [ec, n] = co_await bhttp::async_read(s, buf, p, kAwait);
    if (ec) co_return;
    const auto& m = p.get();
    HttpRequest req;
    req.method = std::string(m.method_string());
    req.target = std::string(m.target());
    req.path = req.target.substr(0, req.target.find('?'));
    // Requests relayed by a proxy carry the absolute form; route them by their path.
    if (req.path.starts_with("http://") || req.path.starts_with("https://")) {
      const size_t slash = req.path.find('/', req.path.find("//") + 2);
      req.path = slash == std::string::npos ? "/" : req.path.substr(slash);
    }
    for (const auto& f : m) req.headers.emplace_back(f.name_string(), f.value());
    req.body = m.body();
    HttpReply reply = owner.dispatch(req);

    // Only this coroutine waits; other connections are served meanwhile.
    if (reply.delay.count() > 0) {
      net::steady_timer t(io, reply.delay);
      co_await t.async_wait(kAwait);
    }
    if (reply.silent) {
      // Hold the connection until the client gives up.
      char c;
      // Ends when the client closes, and also if it sends one more byte.
      co_await s.async_read_some(net::buffer(&c, 1), kAwait);
      co_return;
    }
    // `out` lives in the coroutine frame and so outlasts the asynchronous write that reads from
    // it. With `raw` set, status, headers and body are ignored.
    const std::string out = reply.raw ? *reply.raw : formatReply(reply);
    co_await net::async_write(s, net::buffer(out), kAwait);
    boost::system::error_code ignored;
    s.lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
    // Let the client read everything before the socket goes away.
    char c;
    // Closing a socket that has unread input can reset the connection and lose data in flight, so
    // wait for the client to close, for five seconds at most.
    net::steady_timer t(io, std::chrono::seconds(5));
    using namespace net::experimental::awaitable_operators;
    co_await (s.async_read_some(net::buffer(&c, 1), kAwait) || t.async_wait(kAwait));
  }
};

// The accept loop is queued before the thread starts, since run() returns at once when it has no
// work. A caller's PKI is kept by pointer and read again by CAPem(), so it must outlive the
// server.
HttpServer::HttpServer(Options opt) : opt_(opt), impl_(std::make_unique<Impl>(*this)) {
  if (opt_.tls) {
    const TestPKI& pki = opt_.pki != nullptr ? *opt_.pki : DefaultTestPKI();
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(net::buffer(pki.certPem));
    impl_->tls->use_private_key(net::buffer(pki.keyPem), ssl::context::pem);
  }
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  net::co_spawn(impl_->io, impl_->acceptLoop(), net::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

HttpServer::~HttpServer() {
  // Stopping abandons open connections where they are; the join must follow before Impl, with its
  // loop and thread object, is destroyed.
  impl_->io.stop();
  impl_->thread.join();
}

void HttpServer::Handle(std::string path, HttpHandler h) {
  std::lock_guard lock(mu_);
  routes_[std::move(path)] = std::move(h);
}

void HttpServer::Fallback(HttpHandler h) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(h);
}

HttpReply HttpServer::dispatch(const HttpRequest& r) {
  // The handler is copied under the lock and called outside it, so it may itself call Handle() or
  // Requests() without a deadlock. The request is recorded first, so the handler already finds it
  // in Requests().
  HttpHandler h;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(r);
    if (auto it = routes_.find(r.path); it != routes_.end()) {
      h = it->second;
    } else {
      h = fallback_;
    }
  }
  if (!h) return HttpReply::Text(404, "not found");
  return h(r);
}

std::string HttpServer::URL(std::string_view path) const {
  return std::string(opt_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         std::string(path);
}

const std::string& HttpServer::CAPem() const {
  return (opt_.pki != nullptr ? *opt_.pki : DefaultTestPKI()).caPem;
}

std::vector<HttpRequest> HttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int HttpServer::Accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

}  // namespace velk::test
