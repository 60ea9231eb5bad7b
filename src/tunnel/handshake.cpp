#include "tunnel/handshake.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ssl.hpp>
#include <cstring>

#include "common/codec.hpp"
#include "common/format.hpp"
#include "common/hostport.hpp"
#include "tunnel/fallback.hpp"

namespace velk::tunnel {
namespace {

// Borrows the array's memory, so the array must outlive the view. The length is N, not a search
// for a terminator, so binary data with zero bytes passes whole.
template <size_t N>
std::string_view view(const std::array<uint8_t, N>& a) {
  return {reinterpret_cast<const char*>(a.data()), N};
}

Status randomBytes(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    // Clears the thread's OpenSSL error queue, since a leftover entry could be taken for the
    // failure of a later TLS call on this thread.
    ERR_clear_error();
    return Fail("tunnel: cryptographic random source failed");
  }
  return {};
}

Tag hmac(const Key& key, std::string_view data) {
  Digest d = HmacSha256(view(key), data);
  Tag t;
  // The tag is the leading t.size() bytes of the digest, so Tag must not be larger than Digest.
  std::memcpy(t.data(), d.data(), t.size());
  return t;
}

// Accepts any chain: only the leaf's pin decides. Pure, as OpenSSL may call it several times
// for the same certificate; the verdict travels in the store's error.
struct PinCheck {
  std::string pin;
  bool operator()(bool /*preverified*/, net::ssl::verify_context& vc) const {
    X509_STORE_CTX* sc = vc.native_handle();
    // Depth 0 is the leaf. Certificates above it are waved through, because the chain has no say
    // in the verdict.
    if (X509_STORE_CTX_get_error_depth(sc) != 0) return true;
    X509* cert = X509_STORE_CTX_get_current_cert(sc);
    if (cert != nullptr && ConstantTimeEqual(Pin(cert), pin)) return true;
    // TLSClientHandshake looks for exactly this error to tell a wrong pin from other TLS failures.
    // A missing certificate ends here as well.
    X509_STORE_CTX_set_error(sc, X509_V_ERR_APPLICATION_VERIFICATION);
    return false;
  }
};

}  // namespace

Key DeriveKey(std::string_view password) {
  std::string in;
  in.reserve(kKeyLabel.size() + password.size());
  in.append(kKeyLabel);
  in.append(password);
  Digest d = Sha256(in);
  // Wipes this copy of the password before the string frees its memory. A plain memset here could
  // be dropped by the optimizer, as nothing reads the buffer afterwards.
  OPENSSL_cleanse(in.data(), in.size());
  Key k;
  std::memcpy(k.data(), d.data(), k.size());
  return k;
}

// The binding differs for each TLS connection, so a hello carried over to another connection does
// not verify there. Every field has a fixed size, so the input needs no separators.
Tag clientTag(const Key& key, const Nonce& clientNonce, const Binding& binding) {
  std::array<uint8_t, 1 + kNonceSize + kBindingSize> in;
  in[0] = kClientDirection;
  std::memcpy(in.data() + 1, clientNonce.data(), kNonceSize);
  std::memcpy(in.data() + 1 + kNonceSize, binding.data(), kBindingSize);
  return hmac(key, view(in));
}

// Covers both nonces: the client's makes an answer recorded for an earlier hello useless for a new
// one. The server's nonce comes first, and both sides must keep that order.
Tag serverTag(const Key& key, const Nonce& serverNonce, const Nonce& clientNonce,
              const Binding& binding) {
  std::array<uint8_t, 1 + 2 * kNonceSize + kBindingSize> in;
  in[0] = kServerDirection;
  std::memcpy(in.data() + 1, serverNonce.data(), kNonceSize);
  std::memcpy(in.data() + 1 + kNonceSize, clientNonce.data(), kNonceSize);
  std::memcpy(in.data() + 1 + 2 * kNonceSize, binding.data(), kBindingSize);
  return hmac(key, view(in));
}

// Lays out magic, nonce and tag in that order. The nonce starts at offset 4 here and in both
// readers, so the magic must stay four bytes long. With the nonce given, the result is fully
// determined; clientHello is the variant that draws a random one.
ClientHelloBytes encodeClientHello(const Key& key, const Nonce& clientNonce,
                                   const Binding& binding) {
  ClientHelloBytes out;
  std::memcpy(out.data(), kHelloMagic.data(), kHelloMagic.size());
  std::memcpy(out.data() + 4, clientNonce.data(), kNonceSize);
  Tag t = clientTag(key, clientNonce, binding);
  std::memcpy(out.data() + 4 + kNonceSize, t.data(), kTagSize);
  return out;
}

Result<ClientHelloBytes> clientHello(const Key& key, const Binding& binding) {
  Nonce n;
  if (auto st = randomBytes(n); !st) return Fail(st.error());
  return encodeClientHello(key, n, binding);
}

Nonce clientNonceOf(const ClientHelloBytes& hello) {
  Nonce n;
  std::memcpy(n.data(), hello.data() + 4, kNonceSize);
  return n;
}

// The size check comes first because the reads below use fixed offsets. The magic is public and
// can be compared plainly, but the tag needs a comparison whose time does not reveal how many
// leading bytes matched.
bool verifyClientHello(const Key& key, const Binding& binding, std::span<const uint8_t> hello) {
  if (hello.size() != kClientHelloSize) return false;
  if (std::memcmp(hello.data(), kHelloMagic.data(), kHelloMagic.size()) != 0) return false;
  Nonce n;
  std::memcpy(n.data(), hello.data() + 4, kNonceSize);
  Tag want = clientTag(key, n, binding);
  return CRYPTO_memcmp(want.data(), hello.data() + 4 + kNonceSize, kTagSize) == 0;
}

// Nonce and tag with no magic in front, so the nonce starts at offset 0, unlike in the client
// hello.
ServerHelloBytes encodeServerHello(const Key& key, const Nonce& serverNonce,
                                   const Nonce& clientNonce, const Binding& binding) {
  ServerHelloBytes out;
  std::memcpy(out.data(), serverNonce.data(), kNonceSize);
  Tag t = serverTag(key, serverNonce, clientNonce, binding);
  std::memcpy(out.data() + kNonceSize, t.data(), kTagSize);
  return out;
}

Result<ServerHelloBytes> serverHello(const Key& key, const Nonce& clientNonce,
                                     const Binding& binding) {
  Nonce n;
  if (auto st = randomBytes(n); !st) return Fail(st.error());
  return encodeServerHello(key, n, clientNonce, binding);
}

// The client nonce must be the one this client sent on this connection. The server's nonce is
// taken from the answer itself, and the tag vouches for it.
bool verifyServerHello(const Key& key, const Nonce& clientNonce, const Binding& binding,
                       std::span<const uint8_t> hello) {
  if (hello.size() != kServerHelloSize) return false;
  Nonce sn;
  std::memcpy(sn.data(), hello.data(), kNonceSize);
  Tag want = serverTag(key, sn, clientNonce, binding);
  return CRYPTO_memcmp(want.data(), hello.data() + kNonceSize, kTagSize) == 0;
}

// Gives 100 to 499 ms from the clock's remainder: 1234 leaves 34, so 134 ms. The % operator keeps
// the sign of a negative time, hence the correction: -1 becomes 399, so 499 ms.
std::chrono::milliseconds authFailDelay(int64_t unixNanos) {
  int64_t r = unixNanos % 400;
  if (r < 0) r += 400;
  return std::chrono::milliseconds(100 + r);
}

ClientTLS ClientTLSConfig(std::string_view serverName, std::string_view pin) {
  auto ctx = std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_3_VERSION);
  boost::system::error_code ec;
  if (pin.empty()) {
    // Any certificate is accepted here, which leaves the password exchange, tied to this TLS
    // session by the binding, to tell whether the server is the right one.
    ctx->set_verify_mode(net::ssl::verify_none, ec);
  } else {
    ctx->set_verify_mode(net::ssl::verify_peer, ec);
    ctx->set_verify_callback(PinCheck{std::string(pin)}, ec);
  }
  return ClientTLS{std::move(ctx), std::string(serverName), std::string(pin)};
}

Result<std::shared_ptr<net::ssl::context>> ServerTLSConfig(const KeyPair& pair) {
  if (!pair.cert || !pair.key) return Fail("tls: no certificate configured");
  auto ctx = std::make_shared<net::ssl::context>(net::ssl::context::tls_server);
  SSL_CTX* c = ctx->native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
  if (SSL_CTX_use_certificate(c, pair.cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(c, pair.key.get()) != 1 || SSL_CTX_check_private_key(c) != 1) {
    // The reason must be read before the queue is cleared. OpenSSL has no text for some codes and
    // returns null, which the fallback wording covers.
    unsigned long code = ERR_peek_last_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    std::string text = std::string("tls: ") + (reason != nullptr ? reason : "bad certificate");
    ERR_clear_error();
    return Fail(std::move(text));
  }
  // Without tickets a client has nothing to resume from, so each connection goes through a full
  // handshake.
  SSL_CTX_set_num_tickets(c, 0);
  return ctx;
}

Result<std::shared_ptr<TlsConn>> NewTlsConn(std::shared_ptr<net::ssl::context> ctx,
                                            ConnPtr inner, bool client) {
  // The raw context pointer is taken here, before ctx is moved away below.
  auto c = TlsConn::New(std::move(inner), ctx->native_handle(), client);
  if (!c) return Fail(c.error());
  (*c)->KeepAlive(std::move(ctx));
  return std::shared_ptr<TlsConn>(std::move(*c));
}

// Needs a finished TLS handshake. Both ends get the same bytes only if they use the same label,
// length and absent context, so a change to one of these must reach both.
Result<Binding> ExportBinding(TlsConn& c) {
  Binding b;
  if (SSL_export_keying_material(c.Native(), b.data(), b.size(), kExporterLabel.data(),
                                 kExporterLabel.size(), nullptr, 0, 0) != 1) {
    ERR_clear_error();
    return Fail("tunnel: exporting keying material failed");
  }
  return b;
}

Task<Status> TLSClientHandshake(TlsConn& c, const ClientTLS& tls,
                                std::optional<TimePoint> deadline) {
  SSL* ssl = c.Native();
  // SNI carries names only; an IP literal is never sent.
  if (!tls.serverName.empty() && !IP::Parse(tls.serverName)) {
    SSL_set_tlsext_host_name(ssl, tls.serverName.c_str());
  }
  auto st = co_await withDeadline(c.Handshake(), deadline);
  if (!st) {
    Error e = st.error();
    // The callback's refusal surfaces as a general TLS error; the stored verify result lets it be
    // reported as a pin mismatch instead.
    if (!tls.pin.empty() && SSL_get_verify_result(ssl) == X509_V_ERR_APPLICATION_VERIFICATION) {
      e = Error(std::string(kErrPinMismatch));
    }
    c.Close();
    co_return Fail(std::move(e));
  }
  if (!tls.pin.empty()) {
    // The callback has already decided; this guards against a handshake that never showed it
    // the leaf (no certificate at all).
    X509* peer = SSL_get0_peer_certificate(ssl);
    if (peer == nullptr) {
      c.Close();
      co_return Fail(std::string(kErrNoCertificate));
    }
    if (!ConstantTimeEqual(Pin(peer), tls.pin)) {
      c.Close();
      co_return Fail(std::string(kErrPinMismatch));
    }
  }
  co_return Status{};
}

Task<Status> TLSServerHandshake(TlsConn& c, std::string_view alreadyRead,
                                std::optional<TimePoint> deadline) {
  auto st = co_await withDeadline(c.Handshake(alreadyRead), deadline);
  if (!st) c.Close();
  co_return st;
}

Task<Result<Key>> ClientHandshake(TlsConn& c, const Key& key, SteadyClock::duration timeout) {
  auto binding = ExportBinding(c);
  if (!binding) {
    c.Close();
    co_return Fail(binding.error());
  }
  auto hello = clientHello(key, *binding);
  if (!hello) {
    c.Close();
    co_return Fail(hello.error());
  }
  ServerHelloBytes answer{};
  // Tells the two kinds of failure apart. A server that rejects the password closes without
  // answering, so an error or timeout after the hello went out is reported as a rejection, with
  // the cause attached. An error before that is passed on as it is.
  bool wrote = false;
  auto exchange = [&]() -> Task<Status> {
    if (auto w = co_await c.Write(net::buffer(*hello)); !w) co_return Fail(w.error());
    wrote = true;
    co_return co_await ReadFull(c, net::buffer(answer));
  };
  // One deadline spans both the write and the read.
  auto st = co_await withDeadline(exchange(), SteadyClock::now() + timeout);
  if (!st) {
    c.Close();
    if (!wrote) co_return Fail(st.error());
    co_return Fail(Errorf(kFmtServerRejected, Error(std::string(kErrAuthFailed)), st.error()));
  }
  // This is where the server proves itself: a peer without the key cannot make a tag for this
  // nonce and binding.
  if (!verifyServerHello(key, clientNonceOf(*hello), *binding, answer)) {
    c.Close();
    co_return Fail(std::string(kErrAuthFailed));
  }
  co_return key;
}

Task<Result<ServerHandshakeResult>> ServerHandshake(TlsConn& c, const Key& key,
                                                    std::optional<TimePoint> deadline) {
  auto binding = ExportBinding(c);
  if (!binding) {
    c.Close();
    co_return Fail(binding.error());
  }
  // The opening is read as it comes, never past the 68 bytes of a hello: a web request is
  // recognised from its first bytes, as a web server would, instead of after a wait for 68.
  std::string head;
  auto readOpening = [&]() -> Task<Status> {
    for (;;) {
      if (head.size() >= kClientHelloSize) co_return Status{};
      const bool helloSoFar = head.size() >= kHelloMagic.size()
                                  ? head.starts_with(kHelloMagic)
                                  : kHelloMagic.starts_with(head);
      if (!head.empty() && !helloSoFar &&
          (!MayBeWebRequest(head) || head.find_first_not_of("\r\n") != std::string::npos)) {
        co_return Status{};
      }
      // A client that never speaks waits without a read buffer.
      if (!c.HasBuffered()) {
        c.ReleaseIdleBuffers();
        if (auto st = co_await c.Inner().WaitReadable(); !st) co_return st;
      }
      const size_t had = head.size();
      head.resize(kClientHelloSize);
      auto n = co_await c.ReadSome(net::buffer(head.data() + had, kClientHelloSize - had));
      if (!n) co_return Fail(n.error());
      head.resize(had + *n);
    }
  };
  if (auto st = co_await withDeadline(readOpening(), deadline); !st) {
    c.Close();
    co_return Fail(st.error());
  }

  ServerHandshakeResult out;
  if (!head.starts_with(kHelloMagic) && MayBeWebRequest(head)) {
    out.kind = ServerHandshakeResult::Kind::kNotTunnel;
    out.head = std::move(head);
    co_return out;
  }
  ClientHelloBytes hello{};
  std::memcpy(hello.data(), head.data(), std::min(head.size(), hello.size()));
  if (!head.starts_with(kHelloMagic) || !verifyClientHello(key, *binding, hello)) {
    // Nothing is written: a prober cannot tell a wrong password from a dead end, and the same
    // delay for both, whatever the check took, hides which one it was.
    const auto unixNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    net::steady_timer wait(c.Executor(), authFailDelay(static_cast<int64_t>(unixNanos)));
    co_await wait.async_wait(kAwait);
    c.Close();
    out.kind = head.starts_with(kHelloMagic) ? ServerHandshakeResult::Kind::kRejected
                                             : ServerHandshakeResult::Kind::kOther;
    co_return out;
  }

  auto answer = serverHello(key, clientNonceOf(hello), *binding);
  if (!answer) {
    c.Close();
    co_return Fail(answer.error());
  }
  auto writeAnswer = [&]() -> Task<Status> {
    auto w = co_await c.Write(net::buffer(*answer));
    if (!w) co_return Fail(w.error());
    co_return Status{};
  };
  if (auto st = co_await withDeadline(writeAnswer(), SteadyClock::now() + kHelloTimeout); !st) {
    c.Close();
    co_return Fail(st.error());
  }
  out.kind = ServerHandshakeResult::Kind::kAuthenticated;
  out.key = key;
  co_return out;
}

Task<Result<std::shared_ptr<TlsConn>>> OpenAuthenticatedConn(const Context& ctx,
                                                             std::string_view addr,
                                                             const ClientTLS& tls,
                                                             const Key& key) {
  auto tcpConn = co_await DialTCP(ctx, "tcp", addr, kDialTimeout);
  if (!tcpConn) co_return Fail(tcpConn.error());
  auto conn = NewTlsConn(tls.ctx, std::move(*tcpConn), true);
  if (!conn) co_return Fail(conn.error());
  auto st = co_await TLSClientHandshake(**conn, tls,
                                        ctx.WithTimeout(kTLSHandshakeTimeout).Deadline());
  if (!st) co_return Fail(st.error());
  // The context is not passed on, so this step has just its own default timeout unless the caller
  // bounds the whole call, as Client::connect does. The key that comes back is the one passed in,
  // so only success matters.
  auto k = co_await ClientHandshake(**conn, key);
  if (!k) co_return Fail(k.error());
  co_return conn;
}

}  // namespace velk::tunnel
