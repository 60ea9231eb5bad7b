#include "tunnel/session.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <exception>

#include "common/clock.hpp"
#include "common/format.hpp"
#include "common/log.hpp"
#include "tunnel/stream.hpp"

namespace velk::tunnel {

namespace {

Error timeoutError() { return Error(std::string(kErrTimeout), ErrorKind::kTimeout); }

}  // namespace

void detail::OpQueue::Push(WriteOp& op) {
  op.next = nullptr;
  if (tail_ != nullptr) {
    tail_->next = &op;
  } else {
    head_ = &op;
  }
  tail_ = &op;
}

detail::WriteOp* detail::OpQueue::Pop() {
  WriteOp* op = head_;
  if (op == nullptr) return nullptr;
  head_ = op->next;
  if (head_ == nullptr) tail_ = nullptr;
  op->next = nullptr;
  return op;
}

Task<bool> detail::Event::Wait() {
  auto [ec] = co_await ch_.async_receive(kAwait);
  co_return !ec || ec == net::experimental::error::channel_closed;
}

struct Session::PingWaiter {
  uint32_t seq;
  detail::Event ev;
  bool answered = false;
};

Session::Session(std::shared_ptr<Conn> conn, bool client, const Key& key, std::string remote)
    : conn_(std::move(conn)),
      client_(client),
      key_(key),
      remote_(std::move(remote)),
      ex_(conn_->Executor()),
      strand_(net::make_strand(ex_)),
      wbuf_(kFrameBufSize),
      rbuf_(kFrameBufSize),
      readWatch_(strand_),
      writeWatch_(strand_),
      writerWake_(ex_),
      done_(ex_),
      lastRecv_(NowUnixMs()),
      pingSeq_(static_cast<uint32_t>(NowUnixMs())) {
  pongOp_.type = framePong;
  refuseOp_.type = frameReset;
}

Session::~Session() = default;

std::shared_ptr<Session> Session::Create(std::shared_ptr<Conn> conn, bool client,
                                         const Key& key, std::string remote) {
  std::shared_ptr<Session> s(new Session(std::move(conn), client, key, std::move(remote)));
  net::co_spawn(s->strand_, s->writeLoop(),
                [](std::exception_ptr e) { detail::LogEscaped("tunnel writer", e); });
  return s;
}

void Session::SetOnClose(CloseHook f) {
  std::lock_guard lk(mu_);
  onClose_ = std::move(f);
}

std::chrono::milliseconds Session::IdleFor() const {
  return std::chrono::milliseconds(NowUnixMs() - LastRecv());
}

size_t Session::Streams() const {
  std::lock_guard lk(mu_);
  return streams_.size();
}

std::optional<Error> Session::errSnapshot() const {
  std::lock_guard lk(mu_);
  return err_;
}

std::optional<Error> Session::Err() const { return errSnapshot(); }

Task<void> Session::Done() { co_await done_.Wait(); }

void Session::Close() { CloseWith(Error(std::string(kErrSessionClosed))); }

void Session::CloseWith(Error err) {
  std::unordered_map<uint32_t, std::shared_ptr<Stream>> taken;
  {
    std::lock_guard lk(mu_);
    if (err_) return;
    err_ = err;
    ended_.store(true, std::memory_order_release);
    taken.swap(streams_);
    // Waiters leave the list under mu_, so waking them here cannot touch a finished Ping.
    for (auto* p : pings_) p->ev.Notify();
  }
  done_.Fire();
  for (auto& [id, s] : taken) s->resetLocal(err);
  writerWake_.Notify();
  // The connection belongs to the strand; the writer may be in the middle of a frame.
  net::post(strand_, [self = shared_from_this()] { self->finishClose(); });
}

void Session::finishClose() {
  conn_->Close();
  readWatch_.cancel();
  writeWatch_.cancel();
  CloseHook hook;
  {
    std::lock_guard lk(mu_);
    hook = std::move(onClose_);
    onClose_ = nullptr;
  }
  if (hook) hook(*this);
}

std::shared_ptr<Stream> Session::lookup(uint32_t id) const {
  std::lock_guard lk(mu_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void Session::removeStream(uint32_t id, const Stream* s) {
  std::shared_ptr<Stream> gone;  // released after the lock
  std::lock_guard lk(mu_);
  auto it = streams_.find(id);
  if (it != streams_.end() && it->second.get() == s) {
    gone = std::move(it->second);
    streams_.erase(it);
  }
}

// ---- writing ----

void Session::complete(detail::WriteOp& op) {
  // `op` lives in the waiting coroutine's frame and may be gone once the handler has run.
  auto ex = std::move(op.doneEx);
  auto h = std::move(*op.done);
  op.done.reset();
  net::post(ex, [h = std::move(h)]() mutable { h(); });
}

void Session::enqueue(detail::WriteOp& op, bool control) {
  std::lock_guard lk(wqMu_);
  if (writerDone_) {
    op.keep.reset();
    if (op.done) {
      op.result = Fail(errSnapshot().value_or(Error(std::string(kErrSessionClosed))));
      complete(op);
    }
    return;
  }
  (control ? controlQ_ : dataQ_).Push(op);
  writerWake_.Notify();
}

void Session::queuePong(std::string_view payload) {
  std::lock_guard lk(wqMu_);
  if (writerDone_) return;
  pongPayload_.assign(payload);
  if (pongQueued_) return;
  pongQueued_ = true;
  controlQ_.Push(pongOp_);
  writerWake_.Notify();
}

void Session::queueRefusal(uint32_t id, std::string_view reason) {
  std::lock_guard lk(wqMu_);
  if (writerDone_ || refusals_.size() >= kMaxPendingRefusals) return;
  refusals_.push_back({id, reason});
  if (refuseQueued_) return;
  refuseQueued_ = true;
  controlQ_.Push(refuseOp_);
  writerWake_.Notify();
}

bool Session::sessionControl(const detail::WriteOp& op, uint32_t& id, uint8_t* out,
                             size_t& len) {
  std::lock_guard lk(wqMu_);
  if (&op == &pongOp_) {
    pongQueued_ = false;
    id = 0;
    len = pongPayload_.size();
    if (len > 0) std::memcpy(out, pongPayload_.data(), len);
    return true;
  }
  if (refusals_.empty()) {
    refuseQueued_ = false;
    return false;
  }
  const Refusal r = refusals_.front();
  refusals_.pop_front();
  // One op carries the refusals one frame at a time; it stays queued while any are left.
  if (refusals_.empty()) {
    refuseQueued_ = false;
  } else {
    controlQ_.Push(refuseOp_);
  }
  id = r.id;
  len = r.reason.size();
  std::memcpy(out, r.reason.data(), len);
  return true;
}

Task<Status> Session::writeFrame(uint8_t type, uint32_t id, std::string_view payload,
                                 std::string_view more) {
  if (Ended()) co_return Fail(*errSnapshot());
  detail::WriteOp op;
  op.type = type;
  op.id = id;
  op.parts[0] = payload;
  op.parts[1] = more;
  // The op is queued from inside the initiation, after the coroutine's own cancellation
  // check, and nothing in the wait is cancellable: the writer may still be reading `op` and
  // the payload, so this frame must not end before the writer is done with them.
  co_await net::async_initiate<const net::use_awaitable_t<>&, void()>(
      [this, &op](auto handler) {
        op.doneEx = net::get_associated_executor(handler, ex_);
        op.done.emplace(std::move(handler));
        enqueue(op, false);
      },
      net::use_awaitable);
  co_return std::move(op.result);
}

void Session::sendControl(detail::WriteOp& op, std::shared_ptr<Stream> owner) {
  op.keep = std::move(owner);
  // A fin must not overtake the stream's data; credit and resets may, and credit is what the
  // peer's blocked writers wait for.
  enqueue(op, op.type != frameFin);
}

Task<void> Session::writeLoop() {
  auto self = shared_from_this();
  for (;;) {
    detail::WriteOp* op = nullptr;
    std::shared_ptr<Stream> owner;
    bool finished = false;
    {
      std::lock_guard lk(wqMu_);
      op = controlQ_.Pop();
      if (op == nullptr) op = dataQ_.Pop();
      if (op != nullptr) {
        owner = std::move(op->keep);
      } else if (Ended()) {
        writerDone_ = true;
        finished = true;
      }
    }
    if (finished) break;
    if (op == nullptr) {
      if (!co_await writerWake_.Wait()) break;
      continue;
    }
    Status st = co_await writeOne(*op, owner.get());
    if (op->done) {
      op->result = std::move(st);
      complete(*op);
    }
  }
}

Task<Status> Session::writeOne(detail::WriteOp& op, Stream* control) {
  if (Ended()) co_return Fail(*errSnapshot());
  if (writeTimeout() > SteadyClock::duration::zero() && writeDeadline_ &&
      SteadyClock::now() >= *writeDeadline_) {
    CloseWith(timeoutError());
    co_return Fail(*errSnapshot());
  }
  uint8_t* payload = wbuf_.data() + kHeaderSize;
  uint32_t id = op.id;
  size_t len = 0;
  if (&op == &pongOp_ || &op == &refuseOp_) {
    if (!sessionControl(op, id, payload, len)) co_return Status{};
  } else if (control != nullptr) {
    auto n = control->controlPayload(op, payload);
    if (!n) co_return Status{};
    len = *n;
  } else {
    for (auto part : op.parts) {
      if (part.empty()) continue;
      if (len + part.size() > kMaxPayload) {
        co_return Fail(Errorf(kErrFrameTooLong, len + part.size()));
      }
      std::memcpy(payload + len, part.data(), part.size());
      len += part.size();
    }
  }
  putHeader(wbuf_.data(), op.type, id, static_cast<uint16_t>(len));
  writing_ = true;
  armWriteWatch();
  auto r = co_await conn_->Write(net::buffer(wbuf_.data(), kHeaderSize + len));
  writing_ = false;
  if (!r) {
    CloseWith(r.error());
    co_return Fail(*errSnapshot());
  }
  co_return Status{};
}

void Session::armWriteWatch() {
  if (writeWatchArmed_ || !writeDeadline_ || writeTimeout() <= SteadyClock::duration::zero()) {
    return;
  }
  writeWatchArmed_ = true;
  writeWatch_.expires_at(*writeDeadline_);
  writeWatch_.async_wait([w = weak_from_this()](boost::system::error_code ec) {
    auto s = w.lock();
    if (!s) return;
    s->writeWatchArmed_ = false;
    if (ec || s->Ended() || !s->writing_) return;
    if (SteadyClock::now() < *s->writeDeadline_) {
      s->armWriteWatch();  // a frame arrived meanwhile and moved the deadline
      return;
    }
    s->CloseWith(timeoutError());
  });
}

void Session::armReadWatch() {
  if (readWatchArmed_ || readTimeout() <= SteadyClock::duration::zero()) return;
  readWatchArmed_ = true;
  readWatch_.expires_at(readStart_ + readTimeout());
  readWatch_.async_wait([w = weak_from_this()](boost::system::error_code ec) {
    auto s = w.lock();
    if (!s) return;
    s->readWatchArmed_ = false;
    if (ec || s->Ended() || !s->reading_) return;
    if (SteadyClock::now() < s->readStart_ + s->readTimeout()) {
      s->armReadWatch();  // armed for an earlier frame
      return;
    }
    s->CloseWith(timeoutError());
  });
}

// ---- opening ----

Task<Result<std::shared_ptr<Stream>>> Session::Open(std::string_view target) {
  // The peer would refuse it anyway; refusing here keeps a bad target off the wire and out of
  // the stream table.
  if (!validTarget(target)) co_return Fail(std::string(kErrBadTarget));
  co_return co_await open(frameOpen, target, false);
}

Task<Result<std::shared_ptr<Stream>>> Session::OpenUDP() {
  co_return co_await open(frameOpenUDP, {}, true);
}

Task<Result<std::shared_ptr<Stream>>> Session::open(uint8_t type, std::string_view target,
                                                    bool udp) {
  std::shared_ptr<Stream> st;
  {
    std::lock_guard lk(mu_);
    if (err_) co_return Fail(*err_);
    if (streams_.size() >= kMaxStreams) co_return Fail(std::string(kErrTooManyStreams));
    uint32_t id = nextID_;
    // Ids stay odd through wrap-around; skip one still in use after 2^31 opens.
    while (streams_.contains(id)) id += 2;
    nextID_ = id + 2;
    st = std::make_shared<Stream>(Stream::Passkey{}, shared_from_this(), id, udp, std::string());
    streams_.emplace(id, st);
  }
  if (auto w = co_await writeFrame(type, st->ID(), target); !w) {
    removeStream(st->ID(), st.get());
    st->resetLocal(w.error());
    co_return Fail(w.error());
  }
  co_return st;
}

// ---- pings ----

Task<Status> Session::SendPing() {
  uint8_t b[4];
  putUint32(b, pingSeq_.fetch_add(1, std::memory_order_relaxed));
  co_return co_await writeFrame(framePing, 0,
                                std::string_view(reinterpret_cast<const char*>(b), 4));
}

Task<Status> Session::Ping() {
  PingWaiter w{pingSeq_.fetch_add(1, std::memory_order_relaxed), detail::Event(ex_)};
  {
    std::lock_guard lk(mu_);
    if (err_) co_return Fail(*err_);
    pings_.push_back(&w);
  }
  struct Unlist {
    Session* s;
    PingWaiter* w;
    ~Unlist() {
      std::lock_guard lk(s->mu_);
      std::erase(s->pings_, w);
    }
  } unlist{this, &w};
  uint8_t b[4];
  putUint32(b, w.seq);
  if (auto st = co_await writeFrame(framePing, 0,
                                    std::string_view(reinterpret_cast<const char*>(b), 4));
      !st) {
    co_return st;
  }
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (w.answered) co_return Status{};
      if (err_) co_return Fail(*err_);
    }
    if (!co_await w.ev.Wait()) co_return Fail("operation was canceled", ErrorKind::kCanceled);
  }
}

void Session::notePong(std::string_view payload) {
  if (payload.size() != 4) return;
  const uint32_t seq = getUint32(reinterpret_cast<const uint8_t*>(payload.data()));
  std::lock_guard lk(mu_);
  for (auto* p : pings_) {
    // A peer whose writer is backed up answers only the latest of several pings (queuePong),
    // so a pong also answers every ping sent before it (sequence numbers wrap).
    if (static_cast<int32_t>(seq - p->seq) >= 0) {
      p->answered = true;
      p->ev.Notify();
    }
  }
}

// ---- reading ----

Task<Error> Session::Serve(Handler handler) {
  auto self = shared_from_this();
  {
    std::lock_guard lk(mu_);
    if (served_) co_return Error("tunnel: session already served");
    served_ = true;
    handler_ = std::move(handler);
  }
  co_return co_await net::co_spawn(strand_, readLoop(), net::use_awaitable);
}

Task<Error> Session::readLoop() {
  for (;;) {
    if (readTimeout() > SteadyClock::duration::zero()) {
      readStart_ = SteadyClock::now();
      reading_ = true;
      armReadWatch();
    }
    auto f = co_await readFrame(*conn_, rbuf_);
    reading_ = false;
    if (!f) {
      if (auto ended = errSnapshot()) co_return *ended;
      Error e = f.error();
      if (e.Kind() == ErrorKind::kEOF) e = Error(std::string(kErrSessionClosed));
      CloseWith(e);
      co_return *errSnapshot();
    }
    lastRecv_.store(NowUnixMs(), std::memory_order_relaxed);
    if (writeTimeout() > SteadyClock::duration::zero()) {
      writeDeadline_ = SteadyClock::now() + writeTimeout();
    }
    if (auto st = dispatch(*f); !st) {
      CloseWith(Error(std::string(kErrProtocol)));
      co_return *errSnapshot();
    }
  }
}

Status Session::dispatch(const Frame& f) {
  switch (f.type) {
    case frameOpen:
    case frameOpenUDP:
      return acceptOpen(f);
    case frameData:
      if (auto s = lookup(f.id)) s->push(f.payload);
      break;
    case frameFin:
      if (auto s = lookup(f.id)) s->fin();
      break;
    case frameReset:
      if (auto s = lookup(f.id)) s->reset(f.payload);
      break;
    case frameCredit:
      if (f.payload.size() == 4) {
        if (auto s = lookup(f.id)) {
          s->addCredit(getUint32(reinterpret_cast<const uint8_t*>(f.payload.data())));
        }
      }
      break;
    case framePing:
      // A failed pong write ends the session with the write error, which the next read reports.
      queuePong(f.payload);
      break;
    case framePong:
      notePong(f.payload);
      break;
    default:
      break;  // unknown types are skipped for forward compatibility
  }
  return Status{};
}

Status Session::acceptOpen(const Frame& f) {
  if (client_) return Fail(std::string(kErrProtocol));
  if (!handler_ || f.id == 0 || f.id % 2 == 0) return Status{};
  const bool udp = f.type == frameOpenUDP;
  if (!udp && !validTarget(f.payload)) {
    queueRefusal(f.id, kErrBadTarget);
    return Status{};
  }
  std::shared_ptr<Stream> st;
  bool full = false;
  {
    std::lock_guard lk(mu_);
    if (err_) return Status{};
    if (streams_.contains(f.id)) return Fail(std::string(kErrProtocol));
    if (streams_.size() >= kMaxStreams) {
      full = true;
    } else {
      st = std::make_shared<Stream>(Stream::Passkey{}, shared_from_this(), f.id, udp,
                                    udp ? std::string() : std::string(f.payload));
      streams_.emplace(f.id, st);
    }
  }
  if (full) {
    queueRefusal(f.id, kErrTooManyStreams);
    return Status{};
  }
  net::co_spawn(ex_, handler_(std::move(st)),
                [](std::exception_ptr e) { detail::LogEscaped("tunnel stream handler", e); });
  return Status{};
}

namespace detail {

void LogEscaped(std::string_view what, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    if (se.code() == net::error::operation_aborted) return;
    Log("info", std::string(what) + ": " + se.what());
  } catch (const std::exception& err) {
    Log("info", std::string(what) + ": " + err.what());
  } catch (...) {
    Log("info", std::string(what) + ": unknown exception");
  }
}

}  // namespace detail

}  // namespace velk::tunnel
