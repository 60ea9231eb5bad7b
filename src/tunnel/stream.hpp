#pragma once
// One stream of a tunnel session. In stream mode it is a Conn (the relay uses it like a TCP
// connection; CloseWrite sends frameFin and keeps reading). In datagram mode it carries
// addressed datagrams through WriteTo/ReadFrom.
//
// Threading: a stream lives on its session's executor, where its state is used without locks;
// readers and writers wait on their Event, woken by the session's reader (data, fin, reset,
// credit), the writer (a copy sent), deadline timers, local close and the session's end. Every
// public operation may be called from elsewhere too (see Session). One reader and one writer
// at a time, as for any Conn.
//
// A write keeps the caller's last bytes (up to kTailSize) in one of two buffers of its own and
// returns once they are queued, so the caller reads its next bytes while the last are encrypted
// and sent; bytes before them go out straight from the caller's buffer, which the write holds
// until they are sent.

#include <cstdint>
#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/steady_timer.hpp>

#include "common/netio.hpp"
#include "tunnel/session.hpp"

namespace velk::tunnel {

/// Largest write a stream copies into a buffer of its own instead of holding the caller's.
inline constexpr size_t kTailSize = 2 * kMaxPayload;

/// Address of a stream: network "tcp" or "udp", and text.
struct TunnelAddr {
  std::string network;
  std::string addr;
  const std::string& Network() const { return network; }
  const std::string& String() const { return addr; }
};

class Stream final : public Conn, public std::enable_shared_from_this<Stream> {
 public:
  /// Made by the session only.
  struct Passkey {
   private:
    friend class Session;
    Passkey() = default;
  };
  Stream(Passkey, std::shared_ptr<Session> s, uint32_t id, bool udp, std::string target);
  ~Stream() override;

  uint32_t ID() const { return id_; }
  bool IsUDP() const { return udp_; }
  /// On the accepting side: the target text the peer asked for; empty on the opening side.
  const std::string& Target() const { return target_; }
  Session& Owner() const { return *s_; }

  /// Reads buffered bytes; waits while there are none. Buffered data comes before end of
  /// stream ("EOF") or the stream's error; an expired read deadline gives "i/o timeout". A
  /// datagram stream reads one datagram and drops its address.
  Task<Result<size_t>> ReadSome(net::mutable_buffer buf) override;
  /// Writes all bytes, waiting for credit; see WriteCounted.
  Task<Result<size_t>> Write(net::const_buffer buf) override;
  /// Completes once ReadSome (or ReadFrom) would not wait, by the same rules: buffered data,
  /// end of stream, the stream's error, the session's end, an expired read deadline. Like a
  /// read, it keeps waiting after Close. Counts as the reader.
  Task<Status> WaitReadable() override;

  struct WriteResult {
    size_t n = 0;  // bytes sent, also on failure
    Status err;
  };
  /// Sends `buf` as frames of at most 32768 bytes within the send window; returns once they are
  /// all queued or sent. Fails with the stream's write error, or "i/o timeout" once the write
  /// deadline has passed while waiting.
  Task<WriteResult> WriteCounted(net::const_buffer buf);

  struct Received {
    size_t n = 0;     // payload bytes copied (a longer payload is cut)
    std::string src;  // address text carried with the datagram
  };
  /// Datagram mode: the next datagram.
  Task<Result<Received>> ReadFrom(net::mutable_buffer buf);
  /// Datagram mode: sends one datagram to `dst`, waiting until the window covers all of it.
  Task<Status> WriteTo(std::string_view payload, std::string_view dst);

  /// Half close: sends frameFin; later writes fail with "tunnel: 流已关闭"; reads go on until
  /// the peer's fin. Only the opening side half-closes: on that side the peer's fin ends writes
  /// too (kErrPeerClosed), since the accepting side closes a stream whole.
  void CloseWrite() override;
  /// Closes both directions: sends frameFin (once), drops buffered and later data and leaves
  /// the session table. A read already waiting is woken but keeps waiting (until its deadline
  /// or the session's end): stop readers with a read deadline (ExpireReads).
  void Close() override;
  bool CanHalfClose() const override { return true; }
  /// Read deadline of now.
  void ExpireReads() override { SetReadDeadline(SteadyClock::now()); }
  /// Aborts: like Close, but sends frameReset with `reason` instead of frameFin. Nothing
  /// happens when the stream is already closed and at end of stream.
  void Abort(std::string_view reason);

  /// Deadlines; TimePoint{} clears. A deadline that has passed wakes waiters at once.
  void SetDeadline(TimePoint t);
  void SetReadDeadline(TimePoint t);
  void SetWriteDeadline(TimePoint t);

  /// "tcp" and the target when the stream has one; otherwise "udp" (datagram stream) or
  /// "tcp", and the session's remote text.
  TunnelAddr RemoteTunnelAddr() const;
  /// "tcp" "0.0.0.0:0".
  TunnelAddr LocalTunnelAddr() const { return {"tcp", "0.0.0.0:0"}; }
  std::string RemoteAddr() const override { return RemoteTunnelAddr().addr; }
  std::string LocalAddr() const override { return LocalTunnelAddr().addr; }
  net::any_io_executor Executor() const override;

 private:
  friend class Session;
  struct Tail {
    std::unique_ptr<uint8_t[]> buf;  // kTailSize bytes while in use
    std::array<detail::WriteOp, 2> ops;
    size_t unsent = 0;  // ops still queued or in the batch being sent
  };

  // The public operations, on the session's executor.
  Task<Result<size_t>> readSome(net::mutable_buffer buf);
  Task<Status> waitReadable();
  /// A read would not wait.
  bool readReady() const;
  /// The receive queue has been read to its end.
  void drained();
  Task<WriteResult> writeCounted(net::const_buffer buf);
  Task<Result<Received>> readFrom(net::mutable_buffer buf);
  Task<Status> writeTo(std::string_view payload, std::string_view dst);
  void closeWrite();
  void close();
  void abort(std::string_view reason);
  void setDeadlines(std::optional<TimePoint> r, std::optional<TimePoint> w);
  /// False when called off the session's executor, after posting `f` there.
  template <class F>
  bool here(F&& f);

  /// Queues up to two frames of `buf` (at most kTailSize bytes) copied into a free buffer of
  /// the stream's own; false when both are still being sent.
  bool queueTail(const char* p, size_t n);

  // Called by the session's reader.
  void push(std::string_view payload);
  void fin();
  void reset(std::string_view reason);
  void addCredit(uint32_t n);
  // Called on local ends and the session's end.
  void resetLocal(const Error& err);
  void failWrite(const Error& err);
  /// Writer side: appends the payload of one of this stream's own frames to `out`; false when
  /// there is nothing to send.
  bool controlPayload(const detail::WriteOp& op, std::vector<uint8_t>& out);
  /// Writer side: a copied frame has been sent (or dropped with the session).
  void tailWritten(detail::WriteOp& op);
  /// Takes the stream out of the session's count, once.
  void uncount();
  /// The session's end reason once it has ended.
  std::optional<Error> sessionEnded() const;

  void queueCredit(int64_t n);
  void queueReset(std::string_view reason);
  void discard();
  void armTimer(net::steady_timer& timer, TimePoint t);
  void wakeAll();

  const uint32_t id_;
  const std::shared_ptr<Session> s_;
  const bool udp_;
  const std::string target_;

  detail::Event readable_;
  detail::Event writable_;
  // Unread bytes are rq_[rqHead_, end); a datagram stream keeps each datagram behind a
  // 4-byte length.
  std::vector<uint8_t> rq_;
  size_t rqHead_ = 0;
  int64_t bufBytes_ = 0;  // charged against kRecvLimit
  int64_t consumed_ = 0;
  bool eof_ = false;
  std::optional<Error> rerr_;
  int64_t sendWin_ = kInitialWindow;
  std::optional<Error> werr_;
  bool closed_ = false;
  bool finSent_ = false;
  bool resetSent_ = false;
  TimePoint rDeadline_{};
  TimePoint wDeadline_{};
  net::steady_timer rTimer_;
  net::steady_timer wTimer_;
  std::array<Tail, 2> tails_;
  std::atomic<bool> counted_{true};

  // Control frames, queued without waiting.
  detail::WriteOp creditOp_;
  detail::WriteOp finOp_;
  detail::WriteOp resetOp_;
  int64_t creditPending_ = 0;
  bool creditQueued_ = false;
  std::string resetReason_;
};

}  // namespace velk::tunnel
