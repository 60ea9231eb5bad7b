/*
 * Runs many streams over one connection with a single reader loop and a single writer loop. Create
 * starts the writer; Serve starts the reader, which cuts incoming bytes into frames and passes
 * them to streams, waiting pings or new handlers. Outgoing frames are queued as WriteOps on a
 * control or a data queue; the writer gathers them into a batch, sends it and then wakes the
 * coroutines waiting on it. CloseWith records the first error, endHere detaches the streams and
 * wakes waiters, and finishClose closes the connection in a later handler. Public coroutines move
 * to the session's executor before touching queues, stream table or buffers.
 */
#include "tunnel/session.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/concurrency_hint.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cstring>
#include <exception>

#include "common/clock.hpp"
#include "common/format.hpp"
#include "common/log.hpp"
#include "tunnel/stream.hpp"

namespace velk::tunnel {

namespace {

Error timeoutError() { return Error(std::string(kErrTimeout), ErrorKind::kTimeout); }

using IoExecutor = net::io_context::executor_type;

// An io_context made for one thread: Asio was told so (hint 1), or it takes no locks at all.
bool oneThread(net::io_context& ctx) {
  const int hint = net::use_service<net::detail::io_context_impl>(ctx).concurrency_hint();
  // A special hint holds flag bits in place of a thread count, so the locking test applies to
  // those alone; an ordinary hint such as 4 fails both halves and gives false.
  return hint == 1 || (BOOST_ASIO_CONCURRENCY_HINT_IS_SPECIAL(hint) &&
                       !BOOST_ASIO_CONCURRENCY_HINT_IS_LOCKING(SCHEDULER, hint));
}

}  // namespace

net::any_io_executor SerialExecutor(const net::any_io_executor& ex) {
  // target matches the exact type, so a strand over some other executor type is not recognised and
  // gets a second strand around it, which is still serial.
  if (ex.target<net::strand<IoExecutor>>() != nullptr ||
      ex.target<net::strand<net::any_io_executor>>() != nullptr) {
    return ex;
  }
  if (const auto* io = ex.target<IoExecutor>(); io != nullptr && oneThread(io->context())) {
    return ex;
  }
  return net::make_strand(ex);
}

// The kinds tested are those SerialExecutor can return, so a session's own executor is always
// recognised. For a bare io_context, being on its thread is proof enough only because
// SerialExecutor lets through just the one-thread ones.
bool RunningOn(const net::any_io_executor& ex) {
  if (const auto* io = ex.target<IoExecutor>()) return io->running_in_this_thread();
  if (const auto* s = ex.target<net::strand<IoExecutor>>()) return s->running_in_this_thread();
  if (const auto* s = ex.target<net::strand<net::any_io_executor>>()) {
    return s->running_in_this_thread();
  }
  return false;
}

void detail::OpQueue::Push(WriteOp& op) {
  // The link is inside the op, so an op can be in one queue at a time and must outlive its stay.
  // Pushing a queued op again would cut off whatever stands behind it, hence flags such as
  // pongQueued_.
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
  // Without this the next Push would link to the op just popped and leave head_ null, losing the
  // new one.
  if (head_ == nullptr) tail_ = nullptr;
  op->next = nullptr;
  return op;
}

Task<bool> detail::Event::Wait() {
  // The channel buffers one message: five Notify calls with nobody waiting give one wake-up. Fire
  // closes the channel, which arrives here as channel_closed and counts as a wake-up.
  auto [ec] = co_await ch_.async_receive(kAwait);
  co_return !ec || ec == net::experimental::error::channel_closed;
}

// Lives in the frame of ping(), while pings_ holds a plain pointer to it. The end of the session
// also notifies ev, so answered is what tells a pong from a shutdown.
struct Session::PingWaiter {
  uint32_t seq;
  detail::Event ev;
  bool answered = false;
};

// ex_ is built from conn_, not from the moved-from parameter, and the timers and events need ex_;
// this relies on the members being declared in that order.
Session::Session(std::shared_ptr<Conn> conn, bool client, const Key& key, std::string remote)
    : conn_(std::move(conn)),
      client_(client),
      key_(key),
      remote_(std::move(remote)),
      ex_(SerialExecutor(conn_->Executor())),
      rbuf_(std::make_unique_for_overwrite<uint8_t[]>(kReadChunk)),
      readWatch_(ex_),
      writeWatch_(ex_),
      writerWake_(ex_),
      pingSeq_(static_cast<uint32_t>(NowUnixMs())),
      done_(ex_),
      lastRecv_(NowUnixMs()) {
  // These two ops are reused for the whole session. Only the type is fixed; id and payload are
  // filled in by sessionControl when the frame is written.
  pongOp_.type = framePong;
  refuseOp_.type = frameReset;
}

Session::~Session() = default;

std::shared_ptr<Session> Session::Create(std::shared_ptr<Conn> conn, bool client,
                                         const Key& key, std::string remote) {
  std::shared_ptr<Session> s(new Session(std::move(conn), client, key, std::move(remote)));
  // writeLoop calls shared_from_this, so it can be spawned only after the shared_ptr exists, not
  // from the constructor.
  net::co_spawn(s->ex_, s->writeLoop(),
                [](std::exception_ptr e) { detail::LogEscaped("tunnel writer", e); });
  return s;
}

// finishClose takes the hook once, so it has to be set before then to be called.
void Session::SetOnClose(CloseHook f) {
  std::lock_guard lk(mu_);
  onClose_ = std::move(f);
}

std::chrono::milliseconds Session::IdleFor() const {
  return std::chrono::milliseconds(NowUnixMs() - LastRecv());
}

std::optional<Error> Session::Err() const {
  std::lock_guard lk(mu_);
  return err_;
}

Error Session::endError() const {
  std::lock_guard lk(mu_);
  return err_.value_or(Error(std::string(kErrSessionClosed)));
}

Task<void> Session::Done() {
  if ((co_await net::this_coro::executor) != ex_) {
    // The second Done runs with ex_ as its executor, so it passes the check above and waits there
    // instead of hopping again.
    auto t = Done();
    co_return co_await RunOn(ex_, std::move(t));
  }
  co_await done_.Wait();
}

void Session::Close() { CloseWith(Error(std::string(kErrSessionClosed))); }

void Session::CloseWith(Error err) {
  {
    std::lock_guard lk(mu_);
    // The mutex picks one winner: when two threads close at once, the later one returns here, its
    // reason is dropped and teardown is requested once.
    if (err_) return;
    err_ = err;
    // Set after err_, so whoever sees Ended() return true also finds the reason through endError.
    ended_.store(true, std::memory_order_release);
  }
  if (RunningOn(ex_)) {
    endHere(std::move(err));
  } else {
    net::post(ex_, [self = shared_from_this(), err = std::move(err)]() mutable {
      self->endHere(std::move(err));
    });
  }
}

void Session::endHere(Error err) {
  if (torn_) return;
  torn_ = true;
  // The table is emptied before the loop below, so a removeStream reached from there finds nothing
  // and cannot disturb the iteration. That is also why the loop calls uncount itself.
  auto taken = std::move(streams_);
  streams_.clear();
  // The waiters are notified but not marked answered, so ping() wakes, sees Ended() and returns
  // the end error.
  for (auto* p : pings_) p->ev.Notify();
  done_.Fire();
  for (auto& [id, s] : taken) {
    s->uncount();
    s->resetLocal(err);
  }
  writerWake_.Notify();
  // The writer or the reader may be inside the connection right now, further up this stack.
  net::post(ex_, [self = shared_from_this()] { self->finishClose(); });
}

void Session::finishClose() {
  conn_->Close();
  readWatch_.cancel();
  writeWatch_.cancel();
  CloseHook hook;
  {
    std::lock_guard lk(mu_);
    // The hook is taken under the lock but called without it: Err and SetOnClose lock mu_ too, and
    // a hook that used them would deadlock.
    hook = std::move(onClose_);
    onClose_ = nullptr;
  }
  if (hook) hook(*this);
}

std::shared_ptr<Stream> Session::lookup(uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void Session::removeStream(uint32_t id, const Stream* s) {
  auto it = streams_.find(id);
  // The pointer is compared because the id may have been reused: a late removal of an old stream
  // must not drop a new one under the same number.
  if (it != streams_.end() && it->second.get() == s) {
    auto gone = std::move(it->second);
    streams_.erase(it);
    gone->uncount();
  }
}

// ---- writing ----

void Session::complete(detail::WriteOp& op) {
  // `op` lives in the waiting coroutine's frame and may be gone once the handler has run.
  auto ex = std::move(op.doneEx);
  auto h = std::move(*op.done);
  op.done.reset();
  // Posted rather than called, so the waiter resumes in a later handler and not in the middle of
  // the writer's loop over its ops.
  net::post(ex, [h = std::move(h)]() mutable { h(); });
}

void Session::enqueue(detail::WriteOp& op, bool control) {
  // Nobody pops the queues once the writer has stopped, so the op is settled here: a tail goes
  // back to its stream and a waiter gets the end error.
  if (writerDone_) {
    if (op.tail) {
      if (auto owner = std::move(op.keep)) owner->tailWritten(op);
    }
    // The op belongs to the stream that keep points to, so leaving it set would make the stream
    // hold itself alive.
    op.keep.reset();
    if (op.done) {
      op.result = Fail(endError());
      complete(op);
    }
    return;
  }
  (control ? controlQ_ : dataQ_).Push(op);
  writerWake_.Notify();
}

void Session::queuePong(std::string_view payload) {
  if (writerDone_) return;
  // Stored before the check for a queued pong: pings 5 and 6 arriving before the writer runs leave
  // one pong carrying 6.
  pongPayload_.assign(payload);
  if (pongQueued_) return;
  pongQueued_ = true;
  controlQ_.Push(pongOp_);
  writerWake_.Notify();
}

void Session::queueRefusal(uint32_t id, std::string_view reason) {
  if (writerDone_ || refusals_.size() >= kMaxPendingRefusals) return;
  // The reason is kept as a view, so it must be a constant text. Three refusals before the writer
  // runs make three entries here but queue refuseOp_ once.
  refusals_.push_back({id, reason});
  if (refuseQueued_) return;
  refuseQueued_ = true;
  controlQ_.Push(refuseOp_);
  writerWake_.Notify();
}

bool Session::sessionControl(const detail::WriteOp& op, uint32_t& id) {
  if (&op == &pongOp_) {
    pongQueued_ = false;
    id = 0;
    detail::Append(wbatch_, pongPayload_);
    return true;
  }
  if (refusals_.empty()) {
    refuseQueued_ = false;
    return false;
  }
  // One op carries every pending refusal; each is a frame of its own, all in this batch.
  const Refusal r = refusals_.front();
  refusals_.pop_front();
  if (refusals_.empty()) {
    refuseQueued_ = false;
  } else {
    // Allowed because Pop has already unlinked the op. writeBatch drains the control queue until
    // it is empty, so it meets the op again in the same batch.
    controlQ_.Push(refuseOp_);
  }
  id = r.id;
  detail::Append(wbatch_, r.reason);
  return true;
}

// Needs n of at least 1. Only the last op carries the handler; the data queue is first in, first
// out, so when that one is sent the earlier ones have been taken too.
Task<Status> Session::writeFrames(detail::WriteOp* ops, size_t n) {
  if (Ended()) co_return Fail(endError());
  // The ops are queued from inside the initiation, after the coroutine's own cancellation
  // check, and nothing in the wait is cancellable: the writer may still be reading them and
  // their payloads, so this frame must not end before the writer is done with them.
  detail::WriteOp& last = ops[n - 1];
  co_await net::async_initiate<const net::use_awaitable_t<>&, void()>(
      [this, ops, n, &last](auto handler) {
        last.doneEx = net::get_associated_executor(handler, ex_);
        last.done.emplace(std::move(handler));
        for (size_t i = 0; i < n; ++i) enqueue(ops[i], false);
      },
      net::use_awaitable);
  co_return std::move(last.result);
}

Task<Status> Session::writeFrame(uint8_t type, uint32_t id, std::string_view payload,
                                 std::string_view more) {
  detail::WriteOp op;
  op.type = type;
  op.id = id;
  op.parts[0] = payload;
  op.parts[1] = more;
  co_return co_await writeFrames(&op, 1);
}

void Session::sendControl(detail::WriteOp& op, std::shared_ptr<Stream> owner) {
  // Keeps the stream alive while the op is queued, since the writer asks the stream for the
  // payload only when it builds the frame.
  op.keep = std::move(owner);
  // A fin or copied data must not overtake the stream's data; credit and resets may, and
  // credit is what the peer's blocked writers wait for.
  enqueue(op, op.type != frameFin && !op.tail);
}

Task<void> Session::writeLoop() {
  auto self = shared_from_this();
  for (;;) {
    // Both queues are checked again after each wake-up, because a notification may be left over
    // from ops an earlier batch already took.
    if (controlQ_.Empty() && dataQ_.Empty()) {
      if (Ended()) break;
      if (!co_await writerWake_.Wait()) break;
      continue;
    }
    if (Ended()) break;
    co_await writeBatch();
  }
  // Set before the queues are failed, so that an op enqueued from here on is settled by enqueue
  // instead of landing in a queue nobody drains.
  writerDone_ = true;
  failQueued();
}

void Session::failQueued() {
  const Error err = endError();
  auto drop = [&](detail::WriteOp* op) {
    // Taking keep out releases the stream when this call ends. An op with neither tail nor done,
    // such as a credit, is simply dropped.
    auto owner = std::move(op->keep);
    if (op->tail && owner) owner->tailWritten(*op);
    if (op->done) {
      op->result = Fail(err);
      complete(*op);
    }
  };
  while (auto* op = controlQ_.Pop()) drop(op);
  while (auto* op = dataQ_.Pop()) drop(op);
  pongQueued_ = false;
  refuseQueued_ = false;
  refusals_.clear();
}

bool Session::appendOp(detail::WriteOp& op, Stream* owner) {
  const size_t at = wbatch_.size();
  uint32_t id = op.id;
  // Room for the header comes first because the length is known only after the payload. On a batch
  // of 100 bytes, a 4-byte ping payload gives 100 + kHeaderSize + 4, so len is 4.
  wbatch_.resize(at + kHeaderSize);
  bool any = true;
  if (&op == &pongOp_ || &op == &refuseOp_) {
    any = sessionControl(op, id);
  } else if (owner != nullptr && !op.tail) {
    any = owner->controlPayload(op, wbatch_);
  } else {
    for (auto part : op.parts) detail::Append(wbatch_, part);
  }
  const size_t len = wbatch_.size() - at - kHeaderSize;
  if (!any || len > kMaxPayload) {
    // Cuts the batch back to where this frame began, so no partial frame is sent. Having nothing
    // to send is not an error; being too long is reported in the op's result.
    wbatch_.resize(at);
    if (any) op.result = Fail(Errorf(kErrFrameTooLong, len));
    return false;
  }
  // The address is taken only now, since appending the payload may have moved the vector's
  // storage.
  putHeader(wbatch_.data() + at, op.type, id, static_cast<uint16_t>(len));
  return true;
}

Task<void> Session::writeBatch() {
  wbatch_.clear();
  sent_.clear();
  sentOwners_.clear();
  while (auto* op = controlQ_.Pop()) {
    auto owner = std::move(op->keep);
    appendOp(*op, owner.get());
  }
  // Control bytes count towards the limit but are never held back by it. Ops left over are sent
  // next, as writeLoop returns here while a queue is not empty.
  while (wbatch_.size() < kMaxBatch) {
    auto* op = dataQ_.Pop();
    if (op == nullptr) break;
    op->result = Status{};
    auto owner = std::move(op->keep);
    appendOp(*op, owner.get());
    // Only these ops are looked at after the write. sentOwners_ runs parallel to sent_ and keeps a
    // tail's stream alive meanwhile; its entry is null for ops without an owner.
    if (op->done || op->tail) {
      sent_.push_back(op);
      sentOwners_.push_back(std::move(owner));
    }
  }
  Status st;
  if (Ended()) {
    st = Fail(endError());
  } else if (writeTimeout() > SteadyClock::duration::zero() && writeDeadline_ &&
             SteadyClock::now() >= *writeDeadline_) {
    // The deadline comes from the last read that completed a frame, so there is none before the
    // first. With a 60 s timeout and that read at second 100, a batch at second 160 ends the
    // session without being written.
    CloseWith(timeoutError());
    st = Fail(endError());
  } else if (!wbatch_.empty()) {
    writing_ = true;
    armWriteWatch();
    // wbatch_ must stay unchanged until this returns. Streams and the reader may run meanwhile,
    // but they only queue ops.
    auto r = co_await conn_->Write(net::buffer(wbatch_));
    writing_ = false;
    if (!r) {
      CloseWith(r.error());
      st = Fail(endError());
    }
  }
  for (size_t i = 0; i < sent_.size(); ++i) {
    detail::WriteOp& op = *sent_[i];
    if (op.tail) {
      if (sentOwners_[i]) sentOwners_[i]->tailWritten(op);
    } else {
      // A failed write replaces success only; an op whose frame was too long keeps its own error.
      if (!st && op.result) op.result = st;
      complete(op);
    }
  }
  sentOwners_.clear();
}

void Session::armWriteWatch() {
  if (writeWatchArmed_ || !writeDeadline_ || writeTimeout() <= SteadyClock::duration::zero()) {
    return;
  }
  // At most one wait is pending, and a received frame does not reschedule it. Armed for second 160
  // with the deadline since moved to 190, the timer fires at 160, finds time left and is armed
  // again for 190.
  writeWatchArmed_ = true;
  writeWatch_.expires_at(*writeDeadline_);
  // The weak pointer keeps a pending timer from prolonging the session's life.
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

// Works like the write watch: a read just updates readStart_ and reading_, and a timer already
// pending is left alone until it fires.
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
  // The open task owns this copy of the target, and the payload of its queued frame points into
  // it.
  auto t = open(frameOpen, std::string(target), false);
  if ((co_await net::this_coro::executor) != ex_) {
    co_return co_await RunOn(ex_, std::move(t));
  }
  co_return co_await std::move(t);
}

Task<Result<std::shared_ptr<Stream>>> Session::OpenUDP() {
  auto t = open(frameOpenUDP, std::string(), true);
  if ((co_await net::this_coro::executor) != ex_) {
    co_return co_await RunOn(ex_, std::move(t));
  }
  co_return co_await std::move(t);
}

Task<Result<std::shared_ptr<Stream>>> Session::open(uint8_t type, std::string target,
                                                    bool udp) {
  if (Ended()) co_return Fail(endError());
  if (streams_.size() >= kMaxStreams) co_return Fail(std::string(kErrTooManyStreams));
  uint32_t id = nextID_;
  // Ids stay odd through wrap-around; skip one still in use after 2^31 opens.
  while (streams_.contains(id)) id += 2;
  nextID_ = id + 2;
  auto st = std::make_shared<Stream>(Stream::Passkey{}, shared_from_this(), id, udp,
                                     std::string());
  // Listed before the open frame is written, so an answer that arrives while writeFrame is still
  // waiting finds the stream.
  streams_.emplace(id, st);
  streamCount_.fetch_add(1, std::memory_order_relaxed);
  if (auto w = co_await writeFrame(type, id, target); !w) {
    removeStream(id, st.get());
    st->resetLocal(w.error());
    co_return Fail(w.error());
  }
  co_return st;
}

// ---- pings ----

Task<Status> Session::SendPing() {
  // The session is passed as a parameter, which the coroutine frame copies; a capture would vanish
  // with the temporary lambda before the task runs.
  auto t = [](std::shared_ptr<Session> self) -> Task<Status> {
    uint8_t b[4];
    putUint32(b, self->pingSeq_++);
    co_return co_await self->writeFrame(framePing, 0,
                                        std::string_view(reinterpret_cast<const char*>(b), 4));
  }(shared_from_this());
  if ((co_await net::this_coro::executor) != ex_) {
    co_return co_await RunOn(ex_, std::move(t));
  }
  co_return co_await std::move(t);
}

Task<Status> Session::Ping() {
  auto t = ping();
  if ((co_await net::this_coro::executor) != ex_) {
    co_return co_await RunOn(ex_, std::move(t));
  }
  co_return co_await std::move(t);
}

Task<Status> Session::ping() {
  auto self = shared_from_this();
  if (Ended()) co_return Fail(endError());
  PingWaiter w{pingSeq_++, detail::Event(ex_)};
  // Listed before the ping is written, so a pong handled before this coroutine resumes is not
  // missed.
  pings_.push_back(&w);
  // Takes the pointer out of pings_ on any way out, including cancellation. It is declared after
  // w, so it is destroyed first.
  struct Unlist {
    Session* s;
    PingWaiter* w;
    ~Unlist() { std::erase(s->pings_, w); }
  } unlist{this, &w};
  uint8_t b[4];
  putUint32(b, w.seq);
  if (auto st = co_await writeFrame(framePing, 0,
                                    std::string_view(reinterpret_cast<const char*>(b), 4));
      !st) {
    co_return st;
  }
  for (;;) {
    // Tested before Ended(), so a pong that came in just before the session ended still counts as
    // success.
    if (w.answered) co_return Status{};
    if (Ended()) co_return Fail(endError());
    if (!co_await w.ev.Wait()) co_return Fail("operation was canceled", ErrorKind::kCanceled);
  }
}

void Session::notePong(std::string_view payload) {
  if (payload.size() != 4) return;
  // The signed difference copes with wrap-around: pong 2 answers ping 4294967295, as the
  // difference is 3, but not ping 5, where it is -3.
  const uint32_t seq = getUint32(reinterpret_cast<const uint8_t*>(payload.data()));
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
  auto t = serve(std::move(handler));
  if ((co_await net::this_coro::executor) != ex_) {
    co_return co_await RunOn(ex_, std::move(t));
  }
  co_return co_await std::move(t);
}

Task<Error> Session::serve(Handler handler) {
  auto self = shared_from_this();
  // A second reader would share rbuf_ and split the frames between the two loops.
  if (served_) co_return Error("tunnel: session already served");
  served_ = true;
  handler_ = std::move(handler);
  co_return co_await readLoop();
}

Task<Error> Session::readLoop() {
  size_t have = 0;  // bytes in rbuf_, all of them the start of a frame not yet complete
  for (;;) {
    if (readTimeout() > SteadyClock::duration::zero()) {
      // The deadline runs per frame: one already begun keeps its start.
      if (have == 0) readStart_ = SteadyClock::now();
      reading_ = true;
      armReadWatch();
    }
    // kHeaderSize + kMaxPayload must fit in kReadChunk; otherwise an unfinished frame could fill
    // the buffer and leave no room to read the rest.
    auto r = co_await conn_->ReadSome(net::buffer(rbuf_.get() + have, kReadChunk - have));
    reading_ = false;
    if (!r) {
      if (Ended()) co_return endError();
      Error e = r.error();
      if (e.Kind() == ErrorKind::kEOF) e = Error(std::string(kErrSessionClosed));
      CloseWith(e);
      // Returns the recorded reason rather than e, because another thread may have ended the
      // session first.
      co_return endError();
    }
    if (Ended()) co_return endError();
    have += *r;
    size_t off = 0;
    bool any = false;
    while (have - off >= kHeaderSize) {
      const FrameHeader h = parseHeader(rbuf_.get() + off);
      // Checked as soon as the header is in, before waiting for a payload that would not be
      // accepted.
      if (h.length > kMaxPayload) {
        CloseWith(Errorf(kErrFrameTooLong, h.length));
        co_return endError();
      }
      if (have - off < kHeaderSize + h.length) break;
      // The payload is a view into rbuf_ and holds only until the memmove below, so whatever
      // outlives dispatch has to be copied, as queuePong and acceptOpen do.
      const Frame f{h.type, h.id,
                    std::string_view(reinterpret_cast<const char*>(rbuf_.get()) + off +
                                         kHeaderSize,
                                     h.length)};
      off += kHeaderSize + h.length;
      any = true;
      if (auto st = dispatch(f); !st) {
        CloseWith(Error(std::string(kErrProtocol)));
        co_return endError();
      }
      if (Ended()) co_return endError();
    }
    if (off > 0) {
      // With 100 bytes read and 90 consumed, the last 10 move to the front and have becomes 10.
      // The ranges may overlap, hence memmove.
      std::memmove(rbuf_.get(), rbuf_.get() + off, have - off);
      have -= off;
    }
    // Only complete frames count as activity; a read that brings just part of one renews neither
    // the idle time nor the write deadline.
    if (any) {
      lastRecv_.store(NowUnixMs(), std::memory_order_relaxed);
      if (writeTimeout() > SteadyClock::duration::zero()) {
        writeDeadline_ = SteadyClock::now() + writeTimeout();
      }
    }
  }
}

Status Session::dispatch(const Frame& f) {
  switch (f.type) {
    case frameOpen:
    case frameOpenUDP:
      return acceptOpen(f);
    case frameData:
      // Frames for an id not in the table are dropped without error, since the stream may have
      // been removed here while the peer was still sending.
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
  // Without a handler, or with an id that is zero or even, the open is skipped unanswered; the
  // opening side in open() uses odd ids only.
  if (!handler_ || f.id == 0 || f.id % 2 == 0) return Status{};
  const bool udp = f.type == frameOpenUDP;
  if (!udp && !validTarget(f.payload)) {
    queueRefusal(f.id, kErrBadTarget);
    return Status{};
  }
  // Reusing a live id ends the session, because later frames could not be told apart, whereas a
  // bad target or a full table costs only that one open.
  if (streams_.contains(f.id)) return Fail(std::string(kErrProtocol));
  if (streams_.size() >= kMaxStreams) {
    queueRefusal(f.id, kErrTooManyStreams);
    return Status{};
  }
  auto st = std::make_shared<Stream>(Stream::Passkey{}, shared_from_this(), f.id, udp,
                                     udp ? std::string() : std::string(f.payload));
  streams_.emplace(f.id, st);
  streamCount_.fetch_add(1, std::memory_order_relaxed);
  // The handler runs as its own task, so the reader goes on at once. An exception from it is
  // logged and does not end the session.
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
    // This is how Asio reports cancellation. The clause must stand before std::exception, the base
    // of system_error, or it would never be reached.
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
