#include "tunnel/stream.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <limits>

#include <boost/asio/post.hpp>

#include "common/text.hpp"

namespace velk::tunnel {

namespace {

bool expired(TimePoint d) { return d != TimePoint{} && SteadyClock::now() >= d; }

Error timeoutError() { return Error(std::string(kErrTimeout), ErrorKind::kTimeout); }
Error canceledError() { return Error("operation was canceled", ErrorKind::kCanceled); }
Error eofError() { return Error("EOF", ErrorKind::kEOF); }

// A peer cannot run the window up without bound.
constexpr int64_t kMaxSendWin = int64_t{1} << 40;
// Frames of the caller's buffer one write queues at once (a window's worth).
constexpr size_t kGroupFrames = kInitialWindow / kMaxPayload;
// A drained receive queue keeps at most this much room: an idle stream costs no more, and
// small exchanges do not allocate per frame.
constexpr size_t kKeepRecv = 4 * 1024;
// Send buffers kept per thread for the next stream that writes.
constexpr size_t kPooledTails = 64;

// Send buffers of the streams on this thread: a stream holds one only while its bytes are
// queued, so idle streams cost none and busy ones do not allocate per write.
std::vector<std::unique_ptr<uint8_t[]>>& tailPool() {
  thread_local std::vector<std::unique_ptr<uint8_t[]>> pool;
  return pool;
}

std::unique_ptr<uint8_t[]> takeTail() {
  auto& pool = tailPool();
  if (pool.empty()) return std::make_unique_for_overwrite<uint8_t[]>(kTailSize);
  auto b = std::move(pool.back());
  pool.pop_back();
  return b;
}

void giveTail(std::unique_ptr<uint8_t[]> b) {
  auto& pool = tailPool();
  if (pool.size() < kPooledTails) pool.push_back(std::move(b));
}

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
  for (auto& t : tails_) {
    for (auto& op : t.ops) {
      op.type = frameData;
      op.id = id_;
      op.tail = true;
    }
  }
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

template <class F>
bool Stream::here(F&& f) {
  if (RunningOn(s_->ex_)) return true;
  net::post(s_->ex_, [self = shared_from_this(), f = std::forward<F>(f)]() mutable { f(*self); });
  return false;
}

std::optional<Error> Stream::sessionEnded() const {
  if (!s_->Ended()) return std::nullopt;
  return s_->endError();
}

void Stream::uncount() {
  if (counted_.exchange(false, std::memory_order_relaxed)) {
    s_->streamCount_.fetch_sub(1, std::memory_order_relaxed);
  }
}

// ---- reading ----

Task<Result<size_t>> Stream::ReadSome(net::mutable_buffer buf) {
  if ((co_await net::this_coro::executor) != s_->ex_) {
    auto t = readSome(buf);
    co_return co_await RunOn(s_->ex_, std::move(t));
  }
  co_return co_await readSome(buf);
}

bool Stream::readReady() const {
  return bufBytes_ > 0 || rerr_ || eof_ || s_->Ended() || expired(rDeadline_);
}

void Stream::drained() {
  rq_.clear();
  rqHead_ = 0;
  if (rq_.capacity() > kKeepRecv) rq_ = {};
}

Task<Status> Stream::WaitReadable() {
  if ((co_await net::this_coro::executor) != s_->ex_) {
    auto t = waitReadable();
    co_return co_await RunOn(s_->ex_, std::move(t));
  }
  co_return co_await waitReadable();
}

Task<Status> Stream::waitReadable() {
  while (!readReady()) {
    // Not `if (!co_await ...)`: GCC 12 lays out the frame of a coroutine like this one, whose
    // only co_await is an if condition, 8 bytes off its handle, so its first resumption runs
    // on garbage (SIGSEGV or SIGILL).
    const bool woke = co_await readable_.Wait();
    if (!woke) co_return Fail(canceledError());
  }
  co_return Status{};
}

Task<Result<size_t>> Stream::readSome(net::mutable_buffer buf) {
  if (udp_) {
    auto r = co_await readFrom(buf);
    if (!r) co_return Fail(r.error());
    co_return r->n;
  }
  if (buf.size() == 0) co_return size_t{0};
  for (;;) {
    if (bufBytes_ == 0) {
      // Buffered data always goes out before end of stream or an error.
      if (rerr_) co_return Fail(*rerr_);
      if (eof_) co_return Fail(eofError());
      if (auto ended = sessionEnded()) co_return Fail(std::move(*ended));
      if (expired(rDeadline_)) co_return Fail(timeoutError());
      if (!co_await readable_.Wait()) co_return Fail(canceledError());
      continue;
    }
    const size_t n = std::min(buf.size(), rq_.size() - rqHead_);
    std::memcpy(buf.data(), rq_.data() + rqHead_, n);
    rqHead_ += n;
    if (rqHead_ == rq_.size()) drained();
    bufBytes_ -= static_cast<int64_t>(n);
    consumed_ += static_cast<int64_t>(n);
    if (consumed_ >= kCreditBatch) {
      queueCredit(consumed_);
      consumed_ = 0;
    }
    co_return n;
  }
}

Task<Result<Stream::Received>> Stream::ReadFrom(net::mutable_buffer buf) {
  if ((co_await net::this_coro::executor) != s_->ex_) {
    auto t = readFrom(buf);
    co_return co_await RunOn(s_->ex_, std::move(t));
  }
  co_return co_await readFrom(buf);
}

Task<Result<Stream::Received>> Stream::readFrom(net::mutable_buffer buf) {
  if (!udp_) co_return Fail(std::string(kErrUseWrite));
  while (rqHead_ == rq_.size()) {
    if (rerr_) co_return Fail(*rerr_);
    if (eof_) co_return Fail(eofError());
    if (auto ended = sessionEnded()) co_return Fail(std::move(*ended));
    if (expired(rDeadline_)) co_return Fail(timeoutError());
    if (!co_await readable_.Wait()) co_return Fail(canceledError());
  }
  const size_t len = getUint32(rq_.data() + rqHead_);
  const std::string_view chunk(reinterpret_cast<const char*>(rq_.data()) + rqHead_ + 4, len);
  rqHead_ += 4 + len;
  bufBytes_ -= static_cast<int64_t>(len) + (len == 0);
  // Datagram streams return credit per datagram, so one slow reader never stalls on a
  // half-filled batch.
  if (len > 0) queueCredit(static_cast<int64_t>(len));
  auto d = decodeDatagram(chunk);
  Received r;
  if (d) {
    r.n = std::min(buf.size(), d->payload.size());
    if (r.n > 0) std::memcpy(buf.data(), d->payload.data(), r.n);
    r.src = std::string(d->addr);
  }
  if (rqHead_ == rq_.size()) drained();
  if (!d) co_return Fail(d.error());
  co_return r;
}

// ---- writing ----

Task<Result<size_t>> Stream::Write(net::const_buffer buf) {
  auto r = co_await WriteCounted(buf);
  if (!r.err) co_return Fail(r.err.error());
  co_return r.n;
}

Task<Stream::WriteResult> Stream::WriteCounted(net::const_buffer buf) {
  if ((co_await net::this_coro::executor) != s_->ex_) {
    auto t = writeCounted(buf);
    co_return co_await RunOn(s_->ex_, std::move(t));
  }
  co_return co_await writeCounted(buf);
}

bool Stream::queueTail(const char* p, size_t n) {
  Tail* t = nullptr;
  for (auto& c : tails_) {
    if (c.unsent == 0) {
      t = &c;
      break;
    }
  }
  if (t == nullptr) return false;
  if (!t->buf) t->buf = takeTail();
  std::memcpy(t->buf.get(), p, n);
  const auto* b = reinterpret_cast<const char*>(t->buf.get());
  const size_t frames = (n + kMaxPayload - 1) / kMaxPayload;
  // Counted before any is queued: a session that has ended hands each back at once.
  t->unsent = frames;
  for (size_t i = 0; i < frames; ++i) {
    const size_t off = i * kMaxPayload;
    t->ops[i].parts[0] = std::string_view(b + off, std::min(kMaxPayload, n - off));
    s_->sendControl(t->ops[i], shared_from_this());
  }
  return true;
}

void Stream::tailWritten(detail::WriteOp& op) {
  for (auto& t : tails_) {
    if (&op != &t.ops[0] && &op != &t.ops[1]) continue;
    if (--t.unsent == 0) {
      giveTail(std::move(t.buf));
      writable_.Notify();
    }
    return;
  }
}

Task<Stream::WriteResult> Stream::writeCounted(net::const_buffer buf) {
  if (udp_) co_return WriteResult{0, Fail(std::string(kErrUseWriteTo))};
  const auto* p = static_cast<const char*>(buf.data());
  const size_t total = buf.size();
  size_t sent = 0;
  while (sent < total) {
    if (werr_) co_return WriteResult{sent, Fail(*werr_)};
    if (auto ended = sessionEnded()) co_return WriteResult{sent, Fail(std::move(*ended))};
    if (expired(wDeadline_)) co_return WriteResult{sent, Fail(timeoutError())};
    const size_t rest = total - sent;
    const size_t win = static_cast<size_t>(std::max<int64_t>(sendWin_, 0));
    if (win > 0 && rest <= kTailSize) {
      // The last bytes: copied, so the caller goes on while they are sent.
      const size_t n = std::min(rest, win);
      if (queueTail(p + sent, n)) {
        sendWin_ -= static_cast<int64_t>(n);
        sent += n;
        continue;
      }
    } else if (win > 0) {
      // Frames from the caller's buffer, cut where a single write would cut them, leaving at
      // least one tail's worth.
      const size_t upTo = (rest - kTailSize + kMaxPayload - 1) / kMaxPayload * kMaxPayload;
      const size_t n = std::min({win, upTo, kGroupFrames * kMaxPayload});
      std::array<detail::WriteOp, kGroupFrames> ops;
      size_t k = 0;
      for (size_t off = 0; off < n; off += kMaxPayload, ++k) {
        ops[k].type = frameData;
        ops[k].id = id_;
        ops[k].parts[0] = std::string_view(p + sent + off, std::min(kMaxPayload, n - off));
      }
      sendWin_ -= static_cast<int64_t>(n);
      if (auto st = co_await s_->writeFrames(ops.data(), k); !st) {
        failWrite(st.error());
        co_return WriteResult{sent, st};
      }
      sent += n;
      continue;
    }
    // No window, or both buffers still being sent.
    if (!co_await writable_.Wait()) co_return WriteResult{sent, Fail(canceledError())};
  }
  co_return WriteResult{sent, Status{}};
}

Task<Status> Stream::WriteTo(std::string_view payload, std::string_view dst) {
  if ((co_await net::this_coro::executor) != s_->ex_) {
    auto t = writeTo(payload, dst);
    co_return co_await RunOn(s_->ex_, std::move(t));
  }
  co_return co_await writeTo(payload, dst);
}

Task<Status> Stream::writeTo(std::string_view payload, std::string_view dst) {
  if (!udp_) co_return Fail(std::string(kErrUseWrite));
  auto size = datagramSize(dst, payload.size());
  if (!size) co_return Fail(size.error());
  const auto need = static_cast<int64_t>(*size);
  for (;;) {
    if (werr_) co_return Fail(*werr_);
    if (auto ended = sessionEnded()) co_return Fail(std::move(*ended));
    if (expired(wDeadline_)) co_return Fail(timeoutError());
    if (sendWin_ >= need) break;
    if (!co_await writable_.Wait()) co_return Fail(canceledError());
  }
  sendWin_ -= need;
  std::array<uint8_t, 1 + kMaxDatagramAddr> prefix;
  const size_t pre = putDatagramPrefix(prefix.data(), dst);
  auto st = co_await s_->writeFrame(
      frameData, id_, std::string_view(reinterpret_cast<const char*>(prefix.data()), pre),
      payload);
  if (!st) failWrite(st.error());
  co_return st;
}

// ---- local ends ----

void Stream::discard() {
  rq_ = {};
  rqHead_ = 0;
  bufBytes_ = 0;
}

void Stream::CloseWrite() {
  if (here([](Stream& s) { s.closeWrite(); })) closeWrite();
}

void Stream::closeWrite() {
  if (closed_ || finSent_) return;
  finSent_ = true;
  if (!werr_) werr_ = Error(std::string(kErrStreamClosed));
  wakeAll();
  if (eof_) s_->removeStream(id_, this);  // both directions are done
  s_->sendControl(finOp_, shared_from_this());
}

void Stream::Close() {
  if (!RunningOn(s_->ex_)) uncount();  // gone for the count at once, from the table soon
  if (here([](Stream& s) { s.close(); })) close();
}

void Stream::close() {
  if (closed_) return;
  closed_ = true;
  if (!werr_) werr_ = Error(std::string(kErrStreamClosed));
  discard();
  const bool sendFin = !finSent_ && !resetSent_;
  finSent_ = true;
  wakeAll();
  s_->removeStream(id_, this);
  if (sendFin) s_->sendControl(finOp_, shared_from_this());
}

void Stream::Abort(std::string_view reason) {
  if (here([r = std::string(reason)](Stream& s) { s.abort(r); })) abort(reason);
}

void Stream::abort(std::string_view reason) {
  if ((closed_ && eof_) || resetSent_) return;
  closed_ = true;
  if (!werr_) werr_ = Error(std::string(kErrStreamClosed));
  discard();
  wakeAll();
  s_->removeStream(id_, this);
  queueReset(reason);
}

void Stream::queueReset(std::string_view reason) {
  if (resetSent_) return;
  resetSent_ = true;
  resetReason_ = std::string(TruncateUTF8(reason, kMaxPayload));
  s_->sendControl(resetOp_, shared_from_this());
}

void Stream::queueCredit(int64_t n) {
  creditPending_ += n;
  if (creditQueued_) return;
  creditQueued_ = true;
  s_->sendControl(creditOp_, shared_from_this());
}

bool Stream::controlPayload(const detail::WriteOp& op, std::vector<uint8_t>& out) {
  if (&op == &creditOp_) {
    // Credit read since the op was queued rides along in the same frame.
    const int64_t n = std::min<int64_t>(creditPending_, std::numeric_limits<uint32_t>::max());
    creditPending_ -= n;
    creditQueued_ = false;
    if (n <= 0) return false;
    uint8_t b[4];
    putUint32(b, static_cast<uint32_t>(n));
    out.insert(out.end(), b, b + 4);
    return true;
  }
  if (&op == &resetOp_) detail::Append(out, resetReason_);
  return true;  // a fin has no payload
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

void Stream::setDeadlines(std::optional<TimePoint> r, std::optional<TimePoint> w) {
  if (r) {
    rDeadline_ = *r;
    armTimer(rTimer_, *r);
  }
  if (w) {
    wDeadline_ = *w;
    armTimer(wTimer_, *w);
  }
  // A deadline already past takes effect at once.
  if ((r && expired(*r)) || (w && expired(*w))) wakeAll();
}

void Stream::SetReadDeadline(TimePoint t) {
  if (here([t](Stream& s) { s.setDeadlines(t, std::nullopt); })) setDeadlines(t, std::nullopt);
}

void Stream::SetWriteDeadline(TimePoint t) {
  if (here([t](Stream& s) { s.setDeadlines(std::nullopt, t); })) setDeadlines(std::nullopt, t);
}

void Stream::SetDeadline(TimePoint t) {
  if (here([t](Stream& s) { s.setDeadlines(t, t); })) setDeadlines(t, t);
}

// ---- called by the session ----

void Stream::push(std::string_view payload) {
  if (closed_ || rerr_) return;
  // An empty datagram frame still queues an entry, so it is charged a byte: a peer must not
  // grow the queue without bound at no cost to its window.
  const int64_t charge = static_cast<int64_t>(payload.size()) + (udp_ && payload.empty());
  if (bufBytes_ + charge > kRecvLimit) {
    resetLocal(Error(std::string(kErrFlowControl)));
    s_->removeStream(id_, this);
    queueReset(kResetFlowViolation);
    return;
  }
  if (charge == 0) return;
  // A reader that never quite catches up would otherwise keep every byte it has read.
  if (rqHead_ > kKeepRecv && rqHead_ >= rq_.size() - rqHead_) {
    rq_.erase(rq_.begin(), rq_.begin() + static_cast<std::ptrdiff_t>(rqHead_));
    rqHead_ = 0;
  }
  if (udp_) {
    uint8_t len[4];
    putUint32(len, static_cast<uint32_t>(payload.size()));
    rq_.insert(rq_.end(), len, len + 4);
  }
  detail::Append(rq_, payload);
  bufBytes_ += charge;
  readable_.Notify();
}

void Stream::fin() {
  eof_ = true;
  // The accepting side never half-closes: its fin closes the stream whole, and what reaches it
  // afterwards is dropped without credit. A writer here would wait for that credit for good
  // (a client uploading to a target that has closed), so writes fail from now on, as a write
  // to a closed TCP peer does.
  if (s_->client_) failWrite(Error(std::string(kErrPeerClosed)));
  readable_.Notify();
  if (closed_ || finSent_) s_->removeStream(id_, this);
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
  sendWin_ = std::min(sendWin_ + static_cast<int64_t>(n), kMaxSendWin);
  writable_.Notify();
}

void Stream::resetLocal(const Error& err) {
  if (!rerr_) rerr_ = err;
  if (!werr_) werr_ = err;
  wakeAll();
}

void Stream::failWrite(const Error& err) {
  if (!werr_) werr_ = err;
  wakeAll();
}

}  // namespace velk::tunnel
