#include "tunnel/stream.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "common/text.hpp"

namespace velk::tunnel {

namespace {

bool expired(TimePoint d) { return d != TimePoint{} && SteadyClock::now() >= d; }

Error timeoutError() { return Error(std::string(kErrTimeout), ErrorKind::kTimeout); }
Error canceledError() { return Error("operation was canceled", ErrorKind::kCanceled); }
Error eofError() { return Error("EOF", ErrorKind::kEOF); }

// A peer cannot run the window up without bound.
constexpr int64_t kMaxSendWin = int64_t{1} << 40;

}  // namespace

Stream::Stream(Passkey, std::shared_ptr<Session> s, uint32_t id, bool udp, std::string target)
    : id_(id),
      s_(std::move(s)),
      udp_(udp),
      target_(std::move(target)),
      readable_(s_->ex_),
      writable_(s_->ex_),
      rTimer_(s_->ex_),
      wTimer_(s_->ex_) {
  creditOp_.type = frameCredit;
  finOp_.type = frameFin;
  resetOp_.type = frameReset;
  creditOp_.id = finOp_.id = resetOp_.id = id_;
}

Stream::~Stream() = default;

net::any_io_executor Stream::Executor() const { return s_->ex_; }

TunnelAddr Stream::RemoteTunnelAddr() const {
  if (!target_.empty()) return {"tcp", target_};
  return {udp_ ? "udp" : "tcp", s_->remote_};
}

void Stream::wakeAll() {
  readable_.Notify();
  writable_.Notify();
}

// ---- reading ----

Task<Result<size_t>> Stream::ReadSome(net::mutable_buffer buf) {
  if (udp_) {
    auto r = co_await ReadFrom(buf);
    if (!r) co_return Fail(r.error());
    co_return r->n;
  }
  if (buf.size() == 0) co_return size_t{0};
  auto* out = static_cast<char*>(buf.data());
  for (;;) {
    size_t n = 0;
    int64_t credit = 0;
    {
      std::lock_guard lk(mu_);
      if (bufBytes_ == 0) {
        // Buffered data always goes out before end of stream or an error.
        if (rerr_) co_return Fail(*rerr_);
        if (eof_) co_return Fail(eofError());
        if (expired(rDeadline_)) co_return Fail(timeoutError());
      } else {
        while (n < buf.size() && !chunks_.empty()) {
          const std::string& c = chunks_.front();
          const size_t k = std::min(buf.size() - n, c.size() - head_);
          std::memcpy(out + n, c.data() + head_, k);
          n += k;
          head_ += k;
          if (head_ == c.size()) {
            chunks_.pop_front();
            head_ = 0;
          }
        }
        bufBytes_ -= static_cast<int64_t>(n);
        consumed_ += static_cast<int64_t>(n);
        if (consumed_ >= kCreditBatch) {
          credit = consumed_;
          consumed_ = 0;
        }
      }
    }
    if (n > 0) {
      if (credit > 0) queueCredit(credit);
      co_return n;
    }
    if (!co_await readable_.Wait()) co_return Fail(canceledError());
  }
}

Task<Result<Stream::Received>> Stream::ReadFrom(net::mutable_buffer buf) {
  if (!udp_) co_return Fail(std::string(kErrUseWrite));
  for (;;) {
    std::optional<std::string> chunk;
    {
      std::lock_guard lk(mu_);
      if (chunks_.empty()) {
        if (rerr_) co_return Fail(*rerr_);
        if (eof_) co_return Fail(eofError());
        if (expired(rDeadline_)) co_return Fail(timeoutError());
      } else {
        chunk = std::move(chunks_.front());
        chunks_.pop_front();
        bufBytes_ -= static_cast<int64_t>(chunk->size()) + chunk->empty();
      }
    }
    if (!chunk) {
      if (!co_await readable_.Wait()) co_return Fail(canceledError());
      continue;
    }
    // Datagram streams return credit per datagram, so one slow reader never stalls on a
    // half-filled batch.
    if (!chunk->empty()) queueCredit(static_cast<int64_t>(chunk->size()));
    auto d = decodeDatagram(*chunk);
    if (!d) co_return Fail(d.error());
    Received r;
    r.n = std::min(buf.size(), d->payload.size());
    if (r.n > 0) std::memcpy(buf.data(), d->payload.data(), r.n);
    r.src = std::string(d->addr);
    co_return r;
  }
}

// ---- writing ----

Task<Result<size_t>> Stream::Write(net::const_buffer buf) {
  auto r = co_await WriteCounted(buf);
  if (!r.err) co_return Fail(r.err.error());
  co_return r.n;
}

Task<Stream::WriteResult> Stream::WriteCounted(net::const_buffer buf) {
  if (udp_) co_return WriteResult{0, Fail(std::string(kErrUseWriteTo))};
  const auto* p = static_cast<const char*>(buf.data());
  const size_t total = buf.size();
  size_t sent = 0;
  while (sent < total) {
    size_t n = 0;
    {
      std::lock_guard lk(mu_);
      if (werr_) co_return WriteResult{sent, Fail(*werr_)};
      if (expired(wDeadline_)) co_return WriteResult{sent, Fail(timeoutError())};
      if (sendWin_ > 0) {
        n = std::min({static_cast<size_t>(sendWin_), total - sent, kMaxPayload});
        sendWin_ -= static_cast<int64_t>(n);
      }
    }
    if (n == 0) {
      if (!co_await writable_.Wait()) co_return WriteResult{sent, Fail(canceledError())};
      continue;
    }
    if (auto st = co_await s_->writeFrame(frameData, id_, std::string_view(p + sent, n)); !st) {
      failWrite(st.error());
      co_return WriteResult{sent, st};
    }
    sent += n;
  }
  co_return WriteResult{sent, Status{}};
}

Task<Status> Stream::WriteTo(std::string_view payload, std::string_view dst) {
  if (!udp_) co_return Fail(std::string(kErrUseWrite));
  auto size = datagramSize(dst, payload.size());
  if (!size) co_return Fail(size.error());
  const auto need = static_cast<int64_t>(*size);
  for (;;) {
    bool ready = false;
    {
      std::lock_guard lk(mu_);
      if (werr_) co_return Fail(*werr_);
      if (expired(wDeadline_)) co_return Fail(timeoutError());
      if (sendWin_ >= need) {
        sendWin_ -= need;
        ready = true;
      }
    }
    if (ready) break;
    if (!co_await writable_.Wait()) co_return Fail(canceledError());
  }
  std::array<uint8_t, 1 + kMaxDatagramAddr> prefix;
  const size_t pre = putDatagramPrefix(prefix.data(), dst);
  auto st = co_await s_->writeFrame(
      frameData, id_, std::string_view(reinterpret_cast<const char*>(prefix.data()), pre),
      payload);
  if (!st) failWrite(st.error());
  co_return st;
}

// ---- local ends ----

void Stream::discardLocked() {
  chunks_.clear();
  head_ = 0;
  bufBytes_ = 0;
}

void Stream::CloseWrite() {
  bool remove = false;
  {
    std::lock_guard lk(mu_);
    if (closed_ || finSent_) return;
    finSent_ = true;
    if (!werr_) werr_ = Error(std::string(kErrStreamClosed));
    remove = eof_;  // both directions are done
  }
  wakeAll();
  if (remove) s_->removeStream(id_, this);
  s_->sendControl(finOp_, shared_from_this());
}

void Stream::Close() {
  bool sendFin = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    if (!werr_) werr_ = Error(std::string(kErrStreamClosed));
    discardLocked();
    sendFin = !finSent_ && !resetSent_;
    finSent_ = true;
  }
  wakeAll();
  s_->removeStream(id_, this);
  if (sendFin) s_->sendControl(finOp_, shared_from_this());
}

void Stream::Abort(std::string_view reason) {
  {
    std::lock_guard lk(mu_);
    if ((closed_ && eof_) || resetSent_) return;
    closed_ = true;
    if (!werr_) werr_ = Error(std::string(kErrStreamClosed));
    discardLocked();
  }
  wakeAll();
  s_->removeStream(id_, this);
  queueReset(reason);
}

void Stream::queueReset(std::string_view reason) {
  {
    std::lock_guard lk(mu_);
    if (resetSent_) return;
    resetSent_ = true;
    resetReason_ = std::string(TruncateUTF8(reason, kMaxPayload));
  }
  s_->sendControl(resetOp_, shared_from_this());
}

void Stream::queueCredit(int64_t n) {
  bool queue = false;
  {
    std::lock_guard lk(mu_);
    creditPending_ += n;
    if (!creditQueued_) {
      creditQueued_ = true;
      queue = true;
    }
  }
  if (queue) s_->sendControl(creditOp_, shared_from_this());
}

std::optional<size_t> Stream::controlPayload(const detail::WriteOp& op, uint8_t* out) {
  std::lock_guard lk(mu_);
  if (&op == &creditOp_) {
    // Credit read since the op was queued rides along in the same frame.
    const int64_t n = std::min<int64_t>(creditPending_, std::numeric_limits<uint32_t>::max());
    creditPending_ -= n;
    creditQueued_ = false;
    if (n <= 0) return std::nullopt;
    putUint32(out, static_cast<uint32_t>(n));
    return 4;
  }
  if (&op == &resetOp_) {
    if (!resetReason_.empty()) std::memcpy(out, resetReason_.data(), resetReason_.size());
    return resetReason_.size();
  }
  return 0;  // fin
}

// ---- deadlines ----

void Stream::armTimer(net::steady_timer& timer, TimePoint t) {
  timer.cancel();
  if (t == TimePoint{}) return;
  timer.expires_at(t);
  timer.async_wait([w = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto s = w.lock()) s->wakeAll();
  });
}

void Stream::SetReadDeadline(TimePoint t) {
  std::lock_guard lk(mu_);
  rDeadline_ = t;
  armTimer(rTimer_, t);
}

void Stream::SetWriteDeadline(TimePoint t) {
  std::lock_guard lk(mu_);
  wDeadline_ = t;
  armTimer(wTimer_, t);
}

void Stream::SetDeadline(TimePoint t) {
  std::lock_guard lk(mu_);
  rDeadline_ = wDeadline_ = t;
  armTimer(rTimer_, t);
  armTimer(wTimer_, t);
}

// ---- called by the session ----

void Stream::push(std::string_view payload) {
  bool overrun = false;
  {
    std::lock_guard lk(mu_);
    if (closed_ || rerr_) return;
    // An empty datagram frame still queues an entry, so it is charged a byte: a peer must not
    // grow the queue without bound at no cost to its window.
    const int64_t charge = static_cast<int64_t>(payload.size()) + (udp_ && payload.empty());
    if (bufBytes_ + charge > kRecvLimit) {
      overrun = true;
    } else if (charge > 0) {
      // The read buffer is reused by the next frame, so the payload is copied.
      chunks_.emplace_back(payload);
      bufBytes_ += charge;
    }
  }
  if (overrun) {
    resetLocal(Error(std::string(kErrFlowControl)));
    s_->removeStream(id_, this);
    queueReset(kResetFlowViolation);
    return;
  }
  readable_.Notify();
}

void Stream::fin() {
  bool remove = false;
  {
    std::lock_guard lk(mu_);
    eof_ = true;
    remove = closed_ || finSent_;
  }
  readable_.Notify();
  if (remove) s_->removeStream(id_, this);
}

void Stream::reset(std::string_view reason) {
  if (reason.empty() || reason.size() > kMaxResetReason) {
    resetLocal(Error(std::string(kErrPeerReset)));
  } else {
    resetLocal(Error(std::string(reason)));
  }
  s_->removeStream(id_, this);
}

void Stream::addCredit(uint32_t n) {
  {
    std::lock_guard lk(mu_);
    sendWin_ = std::min(sendWin_ + static_cast<int64_t>(n), kMaxSendWin);
  }
  writable_.Notify();
}

void Stream::resetLocal(const Error& err) {
  {
    std::lock_guard lk(mu_);
    if (!rerr_) rerr_ = err;
    if (!werr_) werr_ = err;
  }
  wakeAll();
}

void Stream::failWrite(const Error& err) {
  {
    std::lock_guard lk(mu_);
    if (!werr_) werr_ = err;
  }
  wakeAll();
}

}  // namespace velk::tunnel
