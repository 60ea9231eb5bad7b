#pragma once
// TLS over any Conn, driving OpenSSL through memory buffers. A read takes up to 64 KiB from the
// connection underneath at once, which may hold several records, and a write sends all the
// records one call produced in a single write. (Asio's TLS stream moves at most 17 KiB per
// system call, which costs three sends for one tunnel frame.)

#include <openssl/ssl.h>

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "common/netio.hpp"

namespace velk {

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

class TlsConn final : public Conn {
 public:
  /// A connection whose TLS settings come from `ctx`; the caller may adjust `Native()` (server
  /// name, verification) before the handshake. Fails only when OpenSSL is out of memory.
  static Result<std::unique_ptr<TlsConn>> New(ConnPtr inner, SSL_CTX* ctx, bool client);

  SSL* Native() const { return ssl_.get(); }
  /// How a TLS failure reads, from the connection and OpenSSL's error queue (which is cleared
  /// afterwards). By default: OpenSSL's reason and library, as Asio words them.
  using ErrorText = std::function<Error(SSL*)>;
  void SetErrorText(ErrorText f) { errorText_ = std::move(f); }
  /// Keeps `p` alive as long as the connection (the settings object behind the SSL_CTX, whose
  /// callbacks the handshake calls).
  void KeepAlive(std::shared_ptr<const void> p) { keep_ = std::move(p); }
  /// False once Close has run.
  bool IsOpen() const { return open_; }
  /// For a long-lived connection that carries many streams: its read and send buffers stay at
  /// their bulk size instead of being given back whenever it goes quiet.
  void KeepBuffers();
  /// Gives back the read staging buffer and any memory buffer grown past one record, for a
  /// connection about to wait long for a few bytes (a handshake that nobody may finish). The
  /// next read takes a small buffer again. Bytes already received stay buffered.
  void ReleaseIdleBuffers();
  /// True when bytes already received wait to be decrypted or read.
  bool HasBuffered() const;

  /// Runs the handshake. `alreadyRead`: bytes the caller took from the connection before (the
  /// server peeks at the first one). Failures carry OpenSSL's reason; any alert is sent first.
  Task<Status> Handshake(std::string_view alreadyRead = {});

  /// One reader and one writer may run at the same time, on the connection's executor (one
  /// thread or a strand). A read returns every record already received that fits `buf`, and
  /// sends what TLS has to answer (a renegotiation, a key update) itself, one sender at a time.
  /// A write encrypts `buf` in one go and sends all its records with one send.
  Task<Result<size_t>> ReadSome(net::mutable_buffer buf) override;
  Task<Result<size_t>> Write(net::const_buffer buf) override;
  /// No-op: TLS has no half close short of close_notify; the write side ends with Close.
  void CloseWrite() override {}
  void Close() override;
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  net::any_io_executor Executor() const override { return inner_->Executor(); }
  Conn& Inner() { return *inner_; }

  TlsConn(ConnPtr inner, SslPtr ssl);

 private:
  Error sslError(int ret);
  /// Decrypts into `p` what is already buffered, without waiting; returns the bytes.
  size_t readMore(char* p, size_t room);
  Task<Status> flush();
  Task<Status> fill();
  // Gives back buffers grown by bulk transfers before a quiet connection parks in a read.
  void trimQuiet();

  ConnPtr inner_;
  SslPtr ssl_;
  std::shared_ptr<const void> keep_;
  ErrorText errorText_;
  bool open_ = true;
  bool keepBuffers_ = false;
  bool sending_ = false;
  net::steady_timer sendDone_;  // its waits end when a send finishes
  // Not vectors: a resize would clear bytes that are about to be overwritten anyway.
  std::unique_ptr<char[]> in_;
  size_t inSize_ = 0;
  std::unique_ptr<char[]> out_;
  size_t outSize_ = 0;
};

}  // namespace velk
