#pragma once
// The multiplexed tunnel session: many streams (and datagram streams) over one byte stream,
// with credit-based flow control per stream. The same Session serves the opening side (the
// desktop client, which only opens streams) and the accepting side (the server, which hands
// every stream the peer opens to a handler).
//
// Threading: a session and all its streams live on one serial executor (SerialExecutor of the
// connection's): an io_context run by one thread, or a strand where the context has several.
// Its reader, its writer and every stream operation run there, so the byte path takes no lock
// and posts nothing to another thread. Public operations stay correct when called elsewhere:
// a coroutine whose executor is another is carried over to the session's for the call
// (co_spawn there and back; the check is on the coroutine's executor, not the thread, since a
// caller may be resumed inline inside the session's strand and then leave it), and the
// synchronous ones (closes, deadlines) are posted to it unless the thread runs it right now.
// Only the end reason, the close hook and a few counters are shared with other threads.
//
// The writer gathers everything queued when it runs, control frames (credit, resets, pong,
// refusals) first and then data in order up to kMaxBatch bytes, into one buffer: one TLS write
// and one send per batch. The reader takes up to kReadChunk bytes per read and hands out every
// complete frame in them.
//
// The reader never waits for the writer: the frames it answers with (pong, refusals of opens)
// and the credit and resets streams send are queued without waiting, each in bounded room,
// and go out ahead of data. A reader that waited behind data it cannot see drained would stall
// every stream, and two ends doing so at once would deadlock.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/netio.hpp"
#include "tunnel/proto.hpp"

namespace velk::tunnel {

class Stream;
class Session;

/// Data bytes one writer batch gathers (a frame that starts below it is taken whole).
inline constexpr size_t kMaxBatch = 256 * 1024;
/// Bytes the reader asks the connection for at once.
inline constexpr size_t kReadChunk = 64 * 1024;

/// The executor a session on `ex` runs on: `ex` itself when it runs one handler at a time (a
/// strand, or an io_context made for one thread, concurrency hint 1), else a new strand on it.
net::any_io_executor SerialExecutor(const net::any_io_executor& ex);
/// True when the calling thread is running `ex`'s handlers now: inside its strand, or on the
/// thread of its io_context. False for executors of other kinds (the caller then hops).
bool RunningOn(const net::any_io_executor& ex);

namespace detail {
/// What a hop to another executor and its caller share: the signal that cancels the hopped
/// task, and whether it has finished (both used on the task's executor only).
struct Hop {
  net::cancellation_signal sig;
  bool done = false;
};
/// How a task of T completes.
template <class T>
struct HopSignature {
  using type = void(std::exception_ptr, T);
};
template <>
struct HopSignature<void> {
  using type = void(std::exception_ptr);
};
}  // namespace detail

/// Runs `t` on `ex` and resumes the caller on its own executor with the result; cancellation of
/// the caller reaches `t` on `ex`.
///
/// Not co_spawn's own cancellation forwarding: it posts the emit with a pointer into the
/// caller's slot, which is gone once the task has finished and the caller moved on, so a
/// cancellation that crosses the task's end ran on freed memory (a UDP association whose
/// control connection closes during a send). Here the emit holds the shared state and is
/// skipped once the task has finished. `ex` is taken by value: the frame may start after the
/// call has returned.
template <class T>
Task<T> RunOn(net::any_io_executor ex, Task<T> t) {
  using Signature = typename detail::HopSignature<T>::type;
  auto hop = std::make_shared<detail::Hop>();
  auto run = [ex, hop, t = std::move(t)](auto handler) mutable {
    auto slot = net::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([ex, hop](net::cancellation_type type) {
        net::post(ex, [hop, type] {
          if (!hop->done) hop->sig.emit(type);
        });
      });
    }
    const auto back = net::get_associated_executor(handler);
    // The completion has no executor of its own, so it runs on `ex`, where `done` is kept.
    net::co_spawn(
        ex, std::move(t),
        net::bind_cancellation_slot(
            hop->sig.slot(),
            [hop, back, h = std::move(handler)](std::exception_ptr e, auto... v) mutable {
              hop->done = true;
              net::dispatch(back, [h = std::move(h), e, ... v = std::move(v)]() mutable {
                net::get_associated_cancellation_slot(h).clear();
                std::move(h)(e, std::move(v)...);
              });
            }));
  };
  co_return co_await net::async_initiate<const net::use_awaitable_t<>&, Signature>(
      std::move(run), net::use_awaitable);
}

namespace detail {

/// Appends `s` to `out` as one block copy (inserting chars into a byte vector would copy them
/// one at a time).
inline void Append(std::vector<uint8_t>& out, std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  out.insert(out.end(), p, p + s.size());
}

/// Logs what escaped a spawned tunnel task (cancellation aside) under `what`.
void LogEscaped(std::string_view what, std::exception_ptr e);

/// A sticky wake-up: Notify while nobody waits is kept for the next Wait, so a waiter that
/// checked its condition and then parks cannot miss it. One waiter at a time; spurious wake-ups
/// are possible, so waiters re-check their condition in a loop. Used on one serial executor.
/// The locked channel: Asio's unlocked one keeps a registry per execution context that a
/// context run by several threads would race on.
class Event {
 public:
  explicit Event(const net::any_io_executor& ex) : ch_(ex, 1) {}
  void Notify() { ch_.try_send(boost::system::error_code{}); }
  /// Signals for good: every pending and later Wait returns at once (any number of waiters).
  void Fire() { ch_.close(); }
  /// False when the waiting coroutine was cancelled.
  Task<bool> Wait();

 private:
  net::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

/// One frame for the session's writer. Either lives in the frame of the coroutine that awaits
/// its completion (`done` set on the last of a group, completed once the batch holding it is
/// sent), or belongs to a stream (`keep` set while queued): its credit, fin or reset, whose
/// payload the stream supplies when the frame is written, or a frame of data the stream has
/// copied (`tail`), which it is told about once sent. The session's own pong and refusals are
/// members of the session.
struct WriteOp {
  WriteOp* next = nullptr;
  uint8_t type = 0;
  uint32_t id = 0;
  bool tail = false;
  std::string_view parts[2];  // payload, copied behind the header in this order
  std::shared_ptr<Stream> keep;
  Status result;
  // The waiting coroutine; writeFrame always awaits with use_awaitable, so the handler type is
  // fixed and needs no type-erased (allocating) holder.
  std::optional<net::detail::awaitable_handler<net::any_io_executor>> done;
  net::any_io_executor doneEx;  // where `done` runs
};

/// An intrusive FIFO of WriteOps.
class OpQueue {
 public:
  void Push(WriteOp& op);
  WriteOp* Pop();
  bool Empty() const { return head_ == nullptr; }

 private:
  WriteOp* head_ = nullptr;
  WriteOp* tail_ = nullptr;
};

}  // namespace detail

/// Refusals of peer opens (bad target, too many streams) waiting for the writer. A conforming
/// peer never has more than kMaxStreams opens awaiting an answer; twice that leaves room for
/// ones it has already given up on. Beyond it refusals are dropped: only a peer that floods
/// opens while not reading gets there.
inline constexpr size_t kMaxPendingRefusals = 2 * kMaxStreams;

class Session : public std::enable_shared_from_this<Session> {
 public:
  using Key = std::array<uint8_t, 32>;
  /// Runs, on a task of its own on the session's executor, for every stream the peer opens
  /// (accepting side).
  using Handler = std::function<Task<void>(std::shared_ptr<Stream>)>;
  using CloseHook = std::function<void(Session&)>;

  /// A live session over `conn`, on SerialExecutor(conn->Executor()). `client`: the opening
  /// side, which refuses streams opened by the peer. `key` is kept for the owner; `remote` is
  /// the remote address of streams without a target. The frame writer starts at once; the
  /// reader starts with Serve. The session stays alive until it ends (CloseWith, or Serve
  /// meeting an error).
  static std::shared_ptr<Session> Create(std::shared_ptr<Conn> conn, bool client,
                                         const Key& key, std::string remote);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  /// Per-frame read deadline (0: none). Set before Serve.
  void SetReadTimeout(SteadyClock::duration d) { readTimeout_.store(d.count()); }
  /// Write deadline renewed to now + d after each received frame (0: none). Set before Serve.
  void SetWriteTimeout(SteadyClock::duration d) { writeTimeout_.store(d.count()); }
  /// Called once, last, when the session has ended and its connection is closed; on the
  /// session's executor. Thread-safe.
  void SetOnClose(CloseHook f);

  /// The reading loop: runs until the session ends and returns the reason. Call once. With a
  /// handler, streams opened by the peer are accepted and handed to it.
  Task<Error> Serve(Handler handler = {});

  /// Opens a stream to "host:port". Returns once the open frame is written; a peer that cannot
  /// reach the target resets the stream, whose reads and writes then fail with its reason.
  Task<Result<std::shared_ptr<Stream>>> Open(std::string_view target);
  /// Opens a datagram stream.
  Task<Result<std::shared_ptr<Stream>>> OpenUDP();

  /// Sends a ping (4-byte payload) and returns once it is written. The keep-alive uses this.
  Task<Status> SendPing();
  /// Sends a ping and waits for its pong, or fails with the session's end error.
  Task<Status> Ping();

  /// Unix milliseconds of the last received frame (creation time before the first).
  int64_t LastRecv() const { return lastRecv_.load(std::memory_order_relaxed); }
  std::chrono::milliseconds IdleFor() const;
  /// Number of live streams; a stream being closed from another thread counts no more.
  size_t Streams() const { return streamCount_.load(std::memory_order_relaxed); }

  /// Completes when the session has ended (at once if it has).
  Task<void> Done();
  bool Ended() const { return ended_.load(std::memory_order_acquire); }
  /// Why the session ended; none while it is alive. Thread-safe.
  std::optional<Error> Err() const;

  /// Ends the session once: records `err`, fails every stream's pending and later reads and
  /// writes with it, fires Done, closes the connection, then calls the close hook. Later calls
  /// do nothing. Thread-safe: from another thread the reason is recorded (and Ended is true)
  /// at once, the rest follows on the session's executor.
  void CloseWith(Error err);
  /// CloseWith("tunnel: 会话已断开").
  void Close();

  bool IsClient() const { return client_; }
  const Key& SessionKey() const { return key_; }
  const std::string& Remote() const { return remote_; }
  /// The serial executor every task of the session runs on.
  net::any_io_executor Executor() const { return ex_; }

 private:
  friend class Stream;
  struct PingWaiter;
  Session(std::shared_ptr<Conn> conn, bool client, const Key& key, std::string remote);

  Task<Error> serve(Handler handler);
  Task<Error> readLoop();
  Status dispatch(const Frame& f);
  Status acceptOpen(const Frame& f);
  Task<void> writeLoop();
  Task<void> writeBatch();
  /// Appends op's frame to the batch; false when it has nothing to send.
  bool appendOp(detail::WriteOp& op, Stream* owner);
  /// Fails every queued frame with the end reason, once the writer has stopped.
  void failQueued();
  /// Answers a ping without waiting. At most one pong is pending: a later ping replaces the
  /// payload of one not yet written, so a ping flood costs one payload of memory.
  void queuePong(std::string_view payload);
  /// Refuses a peer's open without waiting (bounded by kMaxPendingRefusals).
  void queueRefusal(uint32_t id, std::string_view reason);
  /// Writer side: id and payload of the session's own queued frame (pong or refusal), appended
  /// to the batch; false when there is nothing to send.
  bool sessionControl(const detail::WriteOp& op, uint32_t& id);
  /// Queues `n` frames and waits until the batch holding the last is sent (or the session has
  /// ended). The payloads must stay valid until then; the wait cannot be cancelled for that
  /// reason.
  Task<Status> writeFrames(detail::WriteOp* ops, size_t n);
  Task<Status> writeFrame(uint8_t type, uint32_t id, std::string_view payload,
                          std::string_view more = {});
  /// Queues a stream's own frame without waiting.
  void sendControl(detail::WriteOp& op, std::shared_ptr<Stream> owner);
  /// `control`: ahead of data frames; the frame's order against the stream's data does not
  /// matter.
  void enqueue(detail::WriteOp& op, bool control);
  static void complete(detail::WriteOp& op);
  Task<Result<std::shared_ptr<Stream>>> open(uint8_t type, std::string target, bool udp);
  Task<Status> ping();
  std::shared_ptr<Stream> lookup(uint32_t id) const;
  void removeStream(uint32_t id, const Stream* s);
  /// The end reason; only once Ended().
  Error endError() const;
  void endHere(Error err);
  void notePong(std::string_view payload);
  void armReadWatch();
  void armWriteWatch();
  void finishClose();

  const std::shared_ptr<Conn> conn_;
  const bool client_;
  const Key key_;
  const std::string remote_;
  const net::any_io_executor ex_;

  // Set by the owner, read on the executor.
  std::atomic<SteadyClock::rep> readTimeout_{0};
  std::atomic<SteadyClock::rep> writeTimeout_{0};
  SteadyClock::duration readTimeout() const { return SteadyClock::duration(readTimeout_.load()); }
  SteadyClock::duration writeTimeout() const {
    return SteadyClock::duration(writeTimeout_.load());
  }

  // Everything below but the shared part at the end is used on the executor only.
  std::unique_ptr<uint8_t[]> rbuf_;
  std::vector<uint8_t> wbatch_;
  std::vector<detail::WriteOp*> sent_;  // told once the batch is sent
  std::vector<std::shared_ptr<Stream>> sentOwners_;
  net::steady_timer readWatch_;
  net::steady_timer writeWatch_;
  bool readWatchArmed_ = false;
  bool writeWatchArmed_ = false;
  bool reading_ = false;
  bool writing_ = false;
  TimePoint readStart_{};
  std::optional<TimePoint> writeDeadline_;

  struct Refusal {
    uint32_t id;
    std::string_view reason;  // one of the protocol's constant texts
  };
  detail::OpQueue dataQ_;     // data, open, ping and fin frames, in order
  detail::OpQueue controlQ_;  // pong, refusals, credit and resets: written first
  detail::WriteOp pongOp_;
  std::string pongPayload_;
  bool pongQueued_ = false;
  detail::WriteOp refuseOp_;
  std::deque<Refusal> refusals_;
  bool refuseQueued_ = false;
  bool writerDone_ = false;
  detail::Event writerWake_;

  std::unordered_map<uint32_t, std::shared_ptr<Stream>> streams_;
  uint32_t nextID_ = 1;
  std::vector<PingWaiter*> pings_;
  uint32_t pingSeq_;
  Handler handler_;  // set once by Serve, then read by the reader only
  bool served_ = false;
  bool torn_ = false;  // endHere has run
  detail::Event done_;

  // Shared with other threads.
  mutable std::mutex mu_;  // err_ and onClose_
  std::optional<Error> err_;
  CloseHook onClose_;
  std::atomic<bool> ended_{false};
  std::atomic<size_t> streamCount_{0};
  std::atomic<int64_t> lastRecv_;
};

}  // namespace velk::tunnel
