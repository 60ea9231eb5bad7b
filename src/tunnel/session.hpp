#pragma once
// The multiplexed tunnel session: many streams (and datagram streams) over one byte stream,
// with credit-based flow control per stream. The same Session serves the opening side (the
// desktop client, which only opens streams) and the accepting side (the server, which hands
// every stream the peer opens to a handler).
//
// Threading: the session owns a strand. Its two long-running tasks, the frame reader (Serve)
// and the single frame writer, run on it and alone touch the connection and the two 32775-byte
// frame buffers, so a TLS connection is never used from two threads. Everything else may be
// called from any coroutine on any thread: the stream table, nextID and the end reason are
// guarded by `mu_`, the write queues by `wqMu_` (taken before `mu_`, never after), and each
// stream's state by its own mutex. No lock is held across co_await; waiters park on Events
// and are woken explicitly by data, credit, fin, reset, deadlines or the session's end.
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

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "common/netio.hpp"
#include "tunnel/proto.hpp"

namespace velk::tunnel {

class Stream;
class Session;

namespace detail {

/// Logs what escaped a spawned tunnel task (cancellation aside) under `what`.
void LogEscaped(std::string_view what, std::exception_ptr e);

/// A sticky wake-up: Notify while nobody waits is kept for the next Wait, so a waiter that
/// checked its condition, released its lock and then parks cannot miss it. One waiter at a
/// time; spurious wake-ups are possible, so waiters re-check their condition in a loop.
/// Thread-safe.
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
/// its completion (`done` set), or is a control frame sent without waiting whose payload its
/// owner supplies when the frame is written: a stream's credit, fin or reset (`keep` set while
/// queued), or the session's own pong or refusal.
struct WriteOp {
  WriteOp* next = nullptr;
  uint8_t type = 0;
  uint32_t id = 0;
  std::string_view parts[2];  // payload, copied behind the header in this order
  std::shared_ptr<Stream> keep;
  Status result;
  // The waiting coroutine; writeFrame always awaits with use_awaitable, so the handler type is
  // fixed and needs no type-erased (allocating) holder.
  std::optional<net::detail::awaitable_handler<net::any_io_executor>> done;
  net::any_io_executor doneEx;  // where `done` runs
};

/// An intrusive FIFO of WriteOps. Not thread-safe: the session guards it.
class OpQueue {
 public:
  void Push(WriteOp& op);
  WriteOp* Pop();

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
  /// Runs, on a task of its own, for every stream the peer opens (accepting side).
  using Handler = std::function<Task<void>(std::shared_ptr<Stream>)>;
  using CloseHook = std::function<void(Session&)>;

  /// A live session over `conn`. `client`: the opening side, which refuses streams opened by
  /// the peer. `key` is kept for the owner; `remote` is the remote address of streams without
  /// a target. The frame writer starts at once; the reader starts with Serve. The session
  /// stays alive until it ends (CloseWith, or Serve meeting an error).
  static std::shared_ptr<Session> Create(std::shared_ptr<Conn> conn, bool client,
                                         const Key& key, std::string remote);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  /// Per-frame read deadline (0: none). Set before Serve.
  void SetReadTimeout(SteadyClock::duration d) { readTimeout_.store(d.count()); }
  /// Write deadline renewed to now + d after each received frame (0: none). Set before Serve.
  void SetWriteTimeout(SteadyClock::duration d) { writeTimeout_.store(d.count()); }
  /// Called once, last, when the session has ended and its connection is closed.
  void SetOnClose(CloseHook f);

  /// The reading loop: runs until the session ends and returns the reason. Call once. With a
  /// handler, streams opened by the peer are accepted and handed to it.
  Task<Error> Serve(Handler handler = {});

  /// Opens a stream to "host:port". Returns at once after the open frame is written; a peer
  /// that cannot reach the target resets the stream, whose reads and writes then fail with its
  /// reason.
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
  /// Number of live streams.
  size_t Streams() const;

  /// Completes when the session has ended (at once if it has).
  Task<void> Done();
  bool Ended() const { return ended_.load(std::memory_order_acquire); }
  /// Why the session ended; none while it is alive.
  std::optional<Error> Err() const;

  /// Ends the session once: records `err`, fails every stream's pending and later reads and
  /// writes with it, fires Done, closes the connection, then calls the close hook. Later calls
  /// do nothing. Thread-safe.
  void CloseWith(Error err);
  /// CloseWith("tunnel: 会话已断开").
  void Close();

  bool IsClient() const { return client_; }
  const Key& SessionKey() const { return key_; }
  const std::string& Remote() const { return remote_; }
  net::any_io_executor Executor() const { return ex_; }

 private:
  friend class Stream;
  struct PingWaiter;
  Session(std::shared_ptr<Conn> conn, bool client, const Key& key, std::string remote);

  Task<Error> readLoop();
  Status dispatch(const Frame& f);
  Status acceptOpen(const Frame& f);
  Task<void> writeLoop();
  Task<Status> writeOne(detail::WriteOp& op, Stream* control);
  /// Answers a ping without waiting. At most one pong is pending: a later ping replaces the
  /// payload of one not yet written, so a ping flood costs one payload of memory.
  void queuePong(std::string_view payload);
  /// Refuses a peer's open without waiting (bounded by kMaxPendingRefusals).
  void queueRefusal(uint32_t id, std::string_view reason);
  /// Writer side: id and payload of the session's own queued frame (pong or refusal); false
  /// when there is nothing to send.
  bool sessionControl(const detail::WriteOp& op, uint32_t& id, uint8_t* out, size_t& len);
  /// Queues a frame and waits until it is written (or the session has ended). The payload
  /// parts must stay valid until then; the wait cannot be cancelled for that reason.
  Task<Status> writeFrame(uint8_t type, uint32_t id, std::string_view payload,
                          std::string_view more = {});
  /// Queues a stream's control frame without waiting.
  void sendControl(detail::WriteOp& op, std::shared_ptr<Stream> owner);
  /// `control`: ahead of data frames; the frame's order against the stream's data does not
  /// matter.
  void enqueue(detail::WriteOp& op, bool control);
  static void complete(detail::WriteOp& op);
  Task<Result<std::shared_ptr<Stream>>> open(uint8_t type, std::string_view target, bool udp);
  std::shared_ptr<Stream> lookup(uint32_t id) const;
  void removeStream(uint32_t id, const Stream* s);
  std::optional<Error> errSnapshot() const;
  void notePong(std::string_view payload);
  void armReadWatch();
  void armWriteWatch();
  void finishClose();

  const std::shared_ptr<Conn> conn_;
  const bool client_;
  const Key key_;
  const std::string remote_;
  const net::any_io_executor ex_;
  net::strand<net::any_io_executor> strand_;

  // Set by the owner, read on the strand.
  std::atomic<SteadyClock::rep> readTimeout_{0};
  std::atomic<SteadyClock::rep> writeTimeout_{0};
  SteadyClock::duration readTimeout() const { return SteadyClock::duration(readTimeout_.load()); }
  SteadyClock::duration writeTimeout() const {
    return SteadyClock::duration(writeTimeout_.load());
  }

  // Strand only: the frame buffers and the deadline watchdogs.
  std::vector<uint8_t> wbuf_;
  std::vector<uint8_t> rbuf_;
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
  std::mutex wqMu_;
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

  mutable std::mutex mu_;
  std::unordered_map<uint32_t, std::shared_ptr<Stream>> streams_;
  uint32_t nextID_ = 1;
  std::optional<Error> err_;
  std::vector<PingWaiter*> pings_;
  CloseHook onClose_;
  Handler handler_;  // set once by Serve, then read by the reader only
  bool served_ = false;

  std::atomic<bool> ended_{false};
  detail::Event done_;
  std::atomic<int64_t> lastRecv_;
  std::atomic<uint32_t> pingSeq_;
};

}  // namespace velk::tunnel
