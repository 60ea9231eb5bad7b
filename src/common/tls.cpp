#include "common/tls.hpp"

#include <openssl/buffer.h>
#include <openssl/err.h>

#include <algorithm>

#include <boost/asio/ssl/error.hpp>

namespace velk {

namespace {

// A read takes one record's worth (16 KiB of data plus overhead), or four at once while a bulk
// transfer keeps filling it. A quiet connection, parked in a read, holds only the small one, and
// drops the send buffer of a large write once it is sent.
constexpr size_t kSmallChunk = 17 * 1024;
constexpr size_t kBulkChunk = 64 * 1024;

size_t memBioCapacity(BIO* b) {
  BUF_MEM* m = nullptr;
  BIO_get_mem_ptr(b, &m);
  return m != nullptr ? m->max : 0;
}

BIO* newMemBio(bool reading) {
  BIO* b = BIO_new(BIO_s_mem());
  // Empty means "want more", not end of stream.
  if (b != nullptr && reading) BIO_set_mem_eof_return(b, -1);
  return b;
}

}  // namespace

Result<std::unique_ptr<TlsConn>> TlsConn::New(ConnPtr inner, SSL_CTX* ctx, bool client) {
  SslPtr ssl(SSL_new(ctx));
  BIO* rbio = newMemBio(true);
  BIO* wbio = newMemBio(false);
  if (!ssl || rbio == nullptr || wbio == nullptr) {
    BIO_free(rbio);
    BIO_free(wbio);
    ERR_clear_error();
    return Fail("tls: out of memory");
  }
  SSL_set_bio(ssl.get(), rbio, wbio);
  // Idle connections give their record buffers back.
  SSL_set_mode(ssl.get(), SSL_MODE_RELEASE_BUFFERS);
  if (client) {
    SSL_set_connect_state(ssl.get());
  } else {
    SSL_set_accept_state(ssl.get());
  }
  return std::make_unique<TlsConn>(std::move(inner), std::move(ssl));
}

void TlsConn::KeepBuffers() {
  keepBuffers_ = true;
  // Record buffers released after every record would be allocated again for the next one.
  SSL_clear_mode(ssl_.get(), SSL_MODE_RELEASE_BUFFERS);
}

void TlsConn::ReleaseIdleBuffers() {
  if (keepBuffers_) return;
  in_.reset();
  inSize_ = 0;
  trimQuiet();
}

bool TlsConn::HasBuffered() const {
  SSL* ssl = ssl_.get();
  return SSL_pending(ssl) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0;
}

TlsConn::TlsConn(ConnPtr inner, SslPtr ssl)
    : inner_(std::move(inner)), ssl_(std::move(ssl)), sendDone_(inner_->Executor()) {}

Error TlsConn::sslError(int ret) {
  const int e = SSL_get_error(ssl_.get(), ret);
  if (e == SSL_ERROR_ZERO_RETURN) {
    ERR_clear_error();
    return Error("EOF", ErrorKind::kEOF);
  }
  if (errorText_) {
    Error err = errorText_(ssl_.get());
    ERR_clear_error();
    return err;
  }
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (e == SSL_ERROR_SSL && code != 0) {
    return Error::FromCode(
        boost::system::error_code(static_cast<int>(code), net::error::get_ssl_category()));
  }
  return Error("tls: internal error " + std::to_string(e));
}

Task<Status> TlsConn::flush() {
  // The reader and the writer may both have records to send; the second waits its turn, and
  // whoever sends takes everything queued by then.
  while (sending_) {
    (void)co_await sendDone_.async_wait(kAwait);
    auto cs = co_await net::this_coro::cancellation_state;
    if (cs.cancelled() != net::cancellation_type::none) {
      co_return Fail("operation was canceled", ErrorKind::kCanceled);
    }
  }
  sending_ = true;
  sendDone_.expires_at(TimePoint::max());
  struct Release {
    TlsConn* c;
    ~Release() {
      c->sending_ = false;
      c->sendDone_.cancel();
    }
  } release{this};
  for (;;) {
    // Looked up each time: a quiet reader may have swapped it while this waited its turn.
    BIO* wbio = SSL_get_wbio(ssl_.get());
    const size_t pending = BIO_ctrl_pending(wbio);
    if (pending == 0) co_return Status{};
    if (outSize_ < pending) {
      outSize_ = std::max(pending, keepBuffers_ ? kBulkChunk : size_t{0});
      out_ = std::make_unique_for_overwrite<char[]>(outSize_);
    }
    const int n = BIO_read(wbio, out_.get(), static_cast<int>(pending));
    if (n <= 0) co_return Status{};
    auto w = co_await inner_->Write(net::buffer(out_.get(), static_cast<size_t>(n)));
    if (!keepBuffers_ && outSize_ > kSmallChunk) {
      out_.reset();
      outSize_ = 0;
    }
    if (!w) co_return Fail(w.error());
  }
}

Task<Status> TlsConn::fill() {
  if (!in_) {
    inSize_ = keepBuffers_ ? kBulkChunk : kSmallChunk;
    in_ = std::make_unique_for_overwrite<char[]>(inSize_);
  }
  if (inSize_ == kSmallChunk) trimQuiet();
  auto r = co_await inner_->ReadSome(net::buffer(in_.get(), inSize_));
  if (!r) co_return Fail(r.error());
  BIO_write(SSL_get_rbio(ssl_.get()), in_.get(), static_cast<int>(*r));
  if (!keepBuffers_) {
    const size_t want = *r == inSize_ ? kBulkChunk : *r < kSmallChunk ? kSmallChunk : inSize_;
    if (want != inSize_) {
      inSize_ = want;
      in_ = std::make_unique_for_overwrite<char[]>(inSize_);
    }
  }
  co_return Status{};
}

void TlsConn::trimQuiet() {
  // Memory BIOs keep the largest size they ever held; swap an empty, grown one for a new one.
  SSL* ssl = ssl_.get();
  BIO* rbio = SSL_get_rbio(ssl);
  if (BIO_ctrl_pending(rbio) == 0 && memBioCapacity(rbio) > kSmallChunk) {
    if (BIO* fresh = newMemBio(true)) SSL_set0_rbio(ssl, fresh);
  }
  BIO* wbio = SSL_get_wbio(ssl);
  if (!sending_ && BIO_ctrl_pending(wbio) == 0 && memBioCapacity(wbio) > kSmallChunk) {
    if (BIO* fresh = newMemBio(false)) SSL_set0_wbio(ssl, fresh);
  }
}

Task<Status> TlsConn::Handshake(std::string_view alreadyRead) {
  if (!alreadyRead.empty()) {
    BIO_write(SSL_get_rbio(ssl_.get()), alreadyRead.data(), static_cast<int>(alreadyRead.size()));
  }
  for (;;) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_.get());
    if (r == 1) co_return co_await flush();
    if (SSL_get_error(ssl_.get(), r) != SSL_ERROR_WANT_READ) {
      Error err = sslError(r);
      (void)co_await flush();  // the alert, if any; the handshake has failed either way
      co_return Fail(std::move(err));
    }
    if (auto st = co_await flush(); !st) co_return st;
    if (!keepBuffers_) {
      // A peer may stop in the middle of the handshake: it waits without a read buffer.
      ReleaseIdleBuffers();
      if (auto st = co_await inner_->WaitReadable(); !st) co_return st;
    }
    if (auto st = co_await fill(); !st) co_return st;
  }
}

Task<Result<size_t>> TlsConn::ReadSome(net::mutable_buffer buf) {
  if (buf.size() == 0) co_return size_t{0};
  for (;;) {
    ERR_clear_error();
    size_t n = 0;
    const int r = SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &n);
    if (r == 1) co_return n + readMore(static_cast<char*>(buf.data()) + n, buf.size() - n);
    if (SSL_get_error(ssl_.get(), r) != SSL_ERROR_WANT_READ) co_return Fail(sslError(r));
    if (BIO_ctrl_pending(SSL_get_wbio(ssl_.get())) > 0) {
      if (auto st = co_await flush(); !st) co_return Fail(st.error());
    }
    // A connection that ends between records or inside one ends the stream all the same.
    if (auto st = co_await fill(); !st) co_return Fail(st.error());
  }
}

size_t TlsConn::readMore(char* p, size_t room) {
  // Records already received decrypt without waiting; whatever stops this (no whole record
  // left, an alert, an error) is met again by the next read.
  size_t got = 0;
  SSL* ssl = ssl_.get();
  while (room > got && (SSL_pending(ssl) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0)) {
    size_t n = 0;
    if (SSL_read_ex(ssl, p + got, room - got, &n) != 1) {
      ERR_clear_error();
      break;
    }
    got += n;
  }
  return got;
}

Task<Result<size_t>> TlsConn::Write(net::const_buffer buf) {
  const auto* p = static_cast<const char*>(buf.data());
  size_t done = 0;
  while (done < buf.size()) {
    ERR_clear_error();
    size_t n = 0;
    // A memory sink takes every record at once, so this only fails on a broken connection.
    const int r = SSL_write_ex(ssl_.get(), p + done, buf.size() - done, &n);
    if (r != 1) co_return Fail(sslError(r));
    done += n;
  }
  if (auto st = co_await flush(); !st) co_return Fail(st.error());
  co_return done;
}

void TlsConn::Close() {
  open_ = false;
  inner_->Close();
}

}  // namespace velk
