#pragma once
// One stream of a tunnel session. In stream mode it is a Conn (the relay uses it like a TCP
// connection; CloseWrite sends frameFin and keeps reading). In datagram mode it carries
// addressed datagrams through WriteTo/ReadFrom.
//
// Threading: state is guarded by `mu_`; readers and writers wait on their Event, woken by the
// session's reader (data, fin, reset, credit), deadline timers, local close and the session's
// end. One reader and one writer at a time, as for any Conn.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/steady_timer.hpp>

#include "common/netio.hpp"
#include "tunnel/session.hpp"

namespace velk::tunnel {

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

  struct WriteResult {
    size_t n = 0;  // bytes sent, also on failure
    Status err;
  };
  /// Sends `buf` as frames of at most 32768 bytes within the send window. Fails with the
  /// stream's write error, or "i/o timeout" once the write deadline has passed while waiting.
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
  /// the peer's fin.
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

  // Called by the session's reader.
  void push(std::string_view payload);
  void fin();
  void reset(std::string_view reason);
  void addCredit(uint32_t n);
  // Called on local ends and the session's end.
  void resetLocal(const Error& err);
  void failWrite(const Error& err);
  /// Writer side: the payload of one of this stream's control frames, written to `out`; none
  /// when there is nothing to send.
  std::optional<size_t> controlPayload(const detail::WriteOp& op, uint8_t* out);

  void queueCredit(int64_t n);
  void queueReset(std::string_view reason);
  void discardLocked();
  void armTimer(net::steady_timer& timer, TimePoint t);
  void wakeAll();

  const uint32_t id_;
  const std::shared_ptr<Session> s_;
  const bool udp_;
  const std::string target_;

  mutable std::mutex mu_;
  detail::Event readable_;
  detail::Event writable_;
  std::deque<std::string> chunks_;
  size_t head_ = 0;
  int64_t bufBytes_ = 0;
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

  // Control frames, queued without waiting.
  detail::WriteOp creditOp_;
  detail::WriteOp finOp_;
  detail::WriteOp resetOp_;
  int64_t creditPending_ = 0;
  bool creditQueued_ = false;
  std::string resetReason_;
};

}  // namespace velk::tunnel
