#pragma once
// The tunnel's connection handshake: TLS 1.3 with the server certificate checked against a pin,
// then a hello exchange inside TLS in which each side proves knowledge of the shared password,
// bound to that TLS connection by exported keying material so that a hello cannot be replayed
// on another connection.
//
//   client -> server  68 bytes  "VKT1" | client nonce (32) | client tag (32)
//   server -> client  64 bytes  server nonce (32) | server tag (32)
//
//   key        = SHA-256(kKeyLabel | password)
//   binding    = TLS exporter(kExporterLabel, no context, 32 bytes)
//   client tag = HMAC-SHA256(key, kClientDirection | client nonce | binding)
//   server tag = HMAC-SHA256(key, kServerDirection | server nonce | client nonce | binding)
//
// Client and server both take every constant from here, so they cannot drift apart.
//
// The coroutines below run on the connection's executor; a connection is used by one of them
// at a time. Every failing handshake step closes the TCP socket underneath (the one exception is a server
// hello that is not a tunnel hello, which the caller may still answer).

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

#include "common/netio.hpp"
#include "common/tls.hpp"
#include "tunnel/cert.hpp"

namespace velk::tunnel {

// ---- Wire constants -------------------------------------------------------------------------

/// First four bytes of the client hello.
inline constexpr std::string_view kHelloMagic = "VKT1";
inline constexpr size_t kNonceSize = 32;
inline constexpr size_t kTagSize = 32;
/// Bytes of exported keying material that bind a hello to its TLS connection.
inline constexpr size_t kBindingSize = 32;
inline constexpr size_t kClientHelloSize = 68;  // magic + nonce + tag
inline constexpr size_t kServerHelloSize = 64;  // nonce + tag
/// Prefix of the password in the key derivation: fourteen ASCII characters and a zero byte.
inline constexpr std::string_view kKeyLabel{"velk-tunnel-v1\0", 15};
/// Exporter label of the channel binding (fourteen ASCII characters, no context).
inline constexpr std::string_view kExporterLabel = "velk-tunnel-cb";
/// First byte of the HMAC input, one per direction, so that a tag of one side is never valid
/// for the other.
inline constexpr uint8_t kClientDirection = 'C';
inline constexpr uint8_t kServerDirection = 'S';

// ---- Timing ---------------------------------------------------------------------------------

/// Connect timeout of the client's TCP connection and bound of its TLS handshake.
inline constexpr auto kDialTimeout = std::chrono::seconds(10);
inline constexpr auto kTLSHandshakeTimeout = std::chrono::seconds(10);
/// Bound of the hello exchange, on each side.
inline constexpr auto kHelloTimeout = std::chrono::seconds(10);

// ---- Error texts ----------------------------------------------------------------------------

inline constexpr std::string_view kErrNoCertificate = "tunnel: 服务端没有发证书";
inline constexpr std::string_view kErrPinMismatch = "tunnel: 服务端证书指纹不匹配";
/// A wrong server tag, and the wrapped error when the server ends the hello exchange.
inline constexpr std::string_view kErrAuthFailed = "tunnel: 认证失败";
/// Format of a failed read of the server hello: (kErrAuthFailed, read error).
inline constexpr std::string_view kFmtServerRejected = "%w: 服务端拒绝了连接（%v）";

// ---- Pure handshake logic -------------------------------------------------------------------

using Key = std::array<uint8_t, 32>;
using Nonce = std::array<uint8_t, kNonceSize>;
using Tag = std::array<uint8_t, kTagSize>;
using Binding = std::array<uint8_t, kBindingSize>;
using ClientHelloBytes = std::array<uint8_t, kClientHelloSize>;
using ServerHelloBytes = std::array<uint8_t, kServerHelloSize>;

/// The session key of a password. The client trims the password first; the server uses it as
/// configured.
Key DeriveKey(std::string_view password);

Tag clientTag(const Key& key, const Nonce& clientNonce, const Binding& binding);
Tag serverTag(const Key& key, const Nonce& serverNonce, const Nonce& clientNonce,
              const Binding& binding);

/// A client hello with the given nonce.
ClientHelloBytes encodeClientHello(const Key& key, const Nonce& clientNonce,
                                   const Binding& binding);
/// A client hello with a fresh nonce; fails only when the random source does.
Result<ClientHelloBytes> clientHello(const Key& key, const Binding& binding);
/// The client nonce carried in a client hello.
Nonce clientNonceOf(const ClientHelloBytes& hello);
/// True when `hello` is 68 bytes, starts with the magic and carries a valid tag for this
/// connection. The tag is compared in constant time.
bool verifyClientHello(const Key& key, const Binding& binding, std::span<const uint8_t> hello);

/// A server hello with the given nonce.
ServerHelloBytes encodeServerHello(const Key& key, const Nonce& serverNonce,
                                   const Nonce& clientNonce, const Binding& binding);
/// A server hello with a fresh nonce; fails only when the random source does.
Result<ServerHelloBytes> serverHello(const Key& key, const Nonce& clientNonce,
                                     const Binding& binding);
/// True when `hello` is 64 bytes with the server tag for this client nonce and connection,
/// compared in constant time over all 32 bytes.
bool verifyServerHello(const Key& key, const Nonce& clientNonce, const Binding& binding,
                       std::span<const uint8_t> hello);

/// How long the server waits before closing on a wrong client tag: 100 ms plus the Unix time
/// in nanoseconds modulo 400 ms, so a prober learns nothing from the timing.
std::chrono::milliseconds authFailDelay(int64_t unixNanos);

// ---- TLS ------------------------------------------------------------------------------------

/// TLS client settings of one tunnel client, made once and shared by all its connections.
struct ClientTLS {
  std::shared_ptr<net::ssl::context> ctx;
  std::string serverName;  // sent as SNI unless empty or an IP literal
  std::string pin;         // empty: no certificate check at the TLS level
};

/// TLS 1.3 only; no chain or host-name verification. With a pin, the leaf certificate's pin
/// must equal it exactly (checked in the verify callback and once more after the handshake);
/// without one the server is authenticated by the hello exchange alone.
ClientTLS ClientTLSConfig(std::string_view serverName, std::string_view pin);
/// TLS 1.3 only, serving the one certificate; no session tickets (the client never resumes).
Result<std::shared_ptr<net::ssl::context>> ServerTLSConfig(const KeyPair& pair);

/// A TLS connection over `inner` with the settings of `ctx`, which it keeps alive.
Result<std::shared_ptr<TlsConn>> NewTlsConn(std::shared_ptr<net::ssl::context> ctx,
                                            ConnPtr inner, bool client);

/// The 32-byte channel binding of an established TLS connection.
Result<Binding> ExportBinding(TlsConn& c);

/// Runs the TLS client handshake within `deadline`. Pin failures come back as
/// kErrPinMismatch / kErrNoCertificate, other failures with the TLS library's text. Closes the
/// socket on failure.
Task<Status> TLSClientHandshake(TlsConn& c, const ClientTLS& tls,
                                std::optional<TimePoint> deadline);
/// Runs the TLS server handshake within `deadline`. `alreadyRead` holds bytes the caller has
/// already taken from the socket (the first byte, read to tell TLS from plain HTTP). Closes
/// the socket on failure.
Task<Status> TLSServerHandshake(TlsConn& c, std::string_view alreadyRead,
                                std::optional<TimePoint> deadline);

// ---- Hello exchange -------------------------------------------------------------------------

/// Client half, on an established TLS stream: writes a fresh client hello, reads the server
/// hello and checks its tag, all within `timeout`. Yields the session key. Failures:
///   write error                  -> the error unchanged
///   read error (server closed,   -> "tunnel: 认证失败: 服务端拒绝了连接（<read error>）",
///   rejected us, timed out)         wrapping kErrAuthFailed
///   wrong server tag             -> kErrAuthFailed
Task<Result<Key>> ClientHandshake(TlsConn& c, const Key& key,
                                  SteadyClock::duration timeout = kHelloTimeout);

/// What the server's hello exchange found.
struct ServerHandshakeResult {
  enum class Kind {
    kAuthenticated,  // the answer has been written; `key` is the session key
    kRejected,       // wrong tag: after the delay the socket was closed, nothing written
    kNotTunnel,      // the start of a web request, in `head`; the connection is left open
    kOther,          // neither: closed after the same delay as a wrong tag, nothing written
  };
  Kind kind = Kind::kRejected;
  Key key{};
  std::string head;
};

/// Server half, on an established TLS stream: reads the opening by `deadline` (none: the
/// caller bounds the wait). A 68-byte client hello is verified and answered within
/// kHelloTimeout; bytes that can start a web request come back at once (at most 68 of them);
/// anything else is closed like a wrong tag. Until bytes arrive it holds no read buffer. Read
/// and write errors close the socket and come back as errors.
Task<Result<ServerHandshakeResult>> ServerHandshake(TlsConn& c, const Key& key,
                                                    std::optional<TimePoint> deadline = {});

// ---- Connection -----------------------------------------------------------------------------

/// Client connection up to an authenticated hello exchange: TCP to `addr` within kDialTimeout
/// and the context (errors unchanged), TLS within kTLSHandshakeTimeout and the context, then
/// ClientHandshake. The result is ready for the opening side of a session.
Task<Result<std::shared_ptr<TlsConn>>> OpenAuthenticatedConn(const Context& ctx,
                                                             std::string_view addr,
                                                             const ClientTLS& tls,
                                                             const Key& key);

}  // namespace velk::tunnel
