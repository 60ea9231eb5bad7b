#include "engine/relay.hpp"

#include <array>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/clock.hpp"
#include "engine/limit.hpp"
#include "engine/stats.hpp"
#include "platform/kernel_pipe.hpp"

namespace velk::engine {
namespace {

// VELK_ZERO_COPY=0 turns kernel-side relaying off (for measurements and as an escape hatch).
bool zeroCopyEnabled() {
  static const bool on = [] {
    const char* v = std::getenv("VELK_ZERO_COPY");
    return v == nullptr || std::string_view(v) != "0";
  }();
  return on;
}

// Waits until `s` looks readable (data, end of stream or an error), so that an idle relay holds
// neither a buffer nor a pipe. A rare spurious wake-up only means the next read waits instead.
// Its error is set when the wait itself failed (cancelled, or the socket closed under it).
// Not a coroutine of its own: idle relays are the common case, and each frame costs memory.
auto waitReadable(tcp::socket& s) { return s.async_wait(tcp::socket::wait_read, kAwait); }

// Stop cancels both directions of every relay. The cancellation is seen as an error code, and
// a direction checks for one that arrived while it was not waiting; either way it ends like a
// closed connection, so the session keeps its counts and is recorded.
bool cancelled(const net::cancellation_state& cs) {
  return cs.cancelled() != net::cancellation_type::none;
}

enum class SpliceEnd { kDone, kCopy };

// Moves bytes socket to socket through a kernel pipe, counting them like the copy loop. Ends
// with kCopy when a rate limit applies (limits pace user-space writes) or no pipe is available.
Task<SpliceEnd> spliceDirection(tcp::socket& src, tcp::socket& dst, RelayMeter& meter) {
  const auto cs = co_await net::this_coro::cancellation_state;
  for (;;) {
    if (cancelled(cs)) co_return SpliceEnd::kDone;
    if (meter.LimitKBps() > 0) co_return SpliceEnd::kCopy;
    if (!src.is_open() || !dst.is_open()) co_return SpliceEnd::kDone;
    auto pipe = platform::NewKernelPipe();
    if (!pipe) co_return SpliceEnd::kCopy;
    // Keep the pipe while bytes keep coming; give it back once the source runs dry.
    for (;;) {
      const platform::PipeIO in = pipe->Fill(src.native_handle(), pipe->Capacity());
      if (in.wouldBlock) break;
      if (in.eof || in.error != 0) {
        platform::ReleaseKernelPipe(std::move(pipe));
        co_return SpliceEnd::kDone;
      }
      while (pipe->Buffered() > 0) {
        const platform::PipeIO out = pipe->Drain(dst.native_handle());
        // Counted as they reach the destination: a relay blocked on a slow receiver, or
        // stopped while blocked, has every byte it delivered in the totals.
        if (out.n > 0) meter.Count(static_cast<int64_t>(out.n));
        if (out.error != 0) co_return SpliceEnd::kDone;  // the pipe dies with its bytes
        if (out.wouldBlock) {
          auto [ec] = co_await dst.async_wait(tcp::socket::wait_write, kAwait);
          if (ec || !dst.is_open()) co_return SpliceEnd::kDone;
        }
      }
      if (meter.LimitKBps() > 0) break;
    }
    platform::ReleaseKernelPipe(std::move(pipe));
    if (auto [ec] = co_await waitReadable(src); ec) co_return SpliceEnd::kDone;
  }
}

Task<int64_t> copyDirection(Conn& src, Conn& dst, Stats& st, bool down, uint64_t trackerID,
                            const std::string& process, int64_t lineID) {
  // A thrown cancellation would lose the session's record.
  co_await net::this_coro::throw_if_cancelled(false);
  const auto cs = co_await net::this_coro::cancellation_state;
  RelayMeter meter(st, down, trackerID, process, lineID);
  auto* tcpSrc = dynamic_cast<TcpConn*>(&src);
  auto* tcpDst = dynamic_cast<TcpConn*>(&dst);
  const bool canSplice = tcpSrc != nullptr && tcpDst != nullptr && zeroCopyEnabled();
  std::unique_ptr<RelayBuffer> buf;
  std::unique_ptr<tokenBucket> bucket;
  net::steady_timer sleep(co_await net::this_coro::executor);
  bool drained = true;
  for (;;) {
    if (cancelled(cs)) break;
    // Once a plain socket has run dry it is read only when data is there again, so idle
    // sessions hold no buffer. Other sources (tunnel streams) are waited on before every read:
    // their wait costs nothing while bytes are queued, and a read that took exactly a buffer's
    // worth (a whole frame) must not keep the buffer if the stream then goes quiet.
    if (tcpSrc != nullptr && drained) {
      if (buf) ReturnRelayBuffer(std::move(buf));
      if (auto [ec] = co_await waitReadable(tcpSrc->Socket()); ec) break;
      if (cancelled(cs)) break;
    } else if (tcpSrc == nullptr) {
      if (buf) ReturnRelayBuffer(std::move(buf));
      const Status ready = co_await src.WaitReadable();
      if (!ready || cancelled(cs)) break;
    }
    // Small exchanges are cheapest copied; a bulk transfer (a full buffer at a time) moves
    // kernel-side unless a rate limit has to pace it.
    if (canSplice && !drained && meter.LimitKBps() == 0) {
      if (buf) ReturnRelayBuffer(std::move(buf));
      if (co_await spliceDirection(tcpSrc->Socket(), tcpDst->Socket(), meter) ==
          SpliceEnd::kDone) {
        break;
      }
      drained = true;
      continue;
    }
    if (!buf) buf = TakeRelayBuffer();
    auto r = co_await src.ReadSome(net::buffer(*buf));
    if (!r) break;
    drained = *r < buf->size();
    const auto n = static_cast<int64_t>(*r);
    const int64_t kbps = meter.LimitKBps();
    if (kbps > 0) {
      if (!bucket || bucket->kbps() != kbps) {
        bucket = std::make_unique<tokenBucket>(kbps, tokenBucket::Clock::now());
      }
      auto wait = bucket->reserve(n, tokenBucket::Clock::now());
      if (wait > tokenBucket::Clock::duration::zero()) {
        sleep.expires_after(wait);
        auto [ec] = co_await sleep.async_wait(kAwait);
        if (ec) break;
        bucket->settle(tokenBucket::Clock::now());
      }
    }
    auto w = co_await dst.Write(net::buffer(buf->data(), *r));
    if (!w) break;
    meter.Count(n);
  }
  if (buf) ReturnRelayBuffer(std::move(buf));
  if (dst.CanHalfClose()) {
    dst.CloseWrite();
  } else {
    dst.ExpireReads();
  }
  co_return meter.Total();
}

}  // namespace

RelayMeter::RelayMeter(Stats& st, bool down, uint64_t trackerID, const std::string& process,
                       int64_t lineID)
    : st_(st),
      down_(down),
      process_(process),
      lineID_(lineID),
      limit_(st.Limiter, process, lineID),
      session_(trackerID != 0 ? st.Tracker.Bytes(trackerID) : nullptr) {}

void RelayMeter::Count(int64_t n) {
  (down_ ? st_.BytesDown : st_.BytesUp).fetch_add(n);
  st_.Day.Add(down_, n);
  total_ += n;
  if (session_) session_->Add(down_, n);
  const uint64_t gen = st_.TrafficGeneration();
  if (gen != gen_ || !fetched_) {
    proc_ = st_.procTotals(process_);
    line_ = st_.lineTotals(lineID_);
    gen_ = gen;
    fetched_ = true;
  }
  if (proc_) proc_->Add(down_, n);
  if (line_) line_->Add(down_, n);
  const int64_t sec = NowUnixSecCoarse();
  if (sec != sec_ || !point_) {
    point_ = st_.Series.Point(sec);
    sec_ = sec;
  }
  point_->Add(down_, n);
}

Task<SpliceResult> splice(std::shared_ptr<Conn> client, std::shared_ptr<Conn> upstream,
                          Stats& stats, uint64_t trackerID, const std::string& process,
                          int64_t lineID) {
  // The download direction runs in this frame and only the upload direction is spawned: idle
  // sessions are mostly coroutine state, and a parallel group would spawn both and keep a
  // shared state of its own. Both run on this executor (one thread, or a strand), so the
  // upload's state needs no lock.
  co_await net::this_coro::throw_if_cancelled(false);
  const auto cs = co_await net::this_coro::cancellation_state;
  const auto ex = co_await net::this_coro::executor;
  struct Upload {
    explicit Upload(const net::any_io_executor& e) : finished(e, TimePoint::max()) {}
    int64_t bytes = 0;
    bool done = false;
    net::steady_timer finished;  // cancelled when the upload ends
    net::cancellation_signal stop;
  };
  auto up = std::make_shared<Upload>(ex);
  net::co_spawn(ex, copyDirection(*client, *upstream, stats, false, trackerID, process, lineID),
                net::bind_cancellation_slot(up->stop.slot(),
                                            [up](std::exception_ptr, int64_t n) {
                                              up->bytes = n;
                                              up->done = true;
                                              up->finished.cancel();
                                            }));
  const int64_t down =
      co_await copyDirection(*upstream, *client, stats, true, trackerID, process, lineID);
  // A session that was stopped stops its upload too; otherwise the upload ends by itself once
  // the upstream has its end of stream (or the upstream's reads expired).
  while (!up->done) {
    if (cancelled(cs)) up->stop.emit(net::cancellation_type::terminal);
    (void)co_await up->finished.async_wait(kAwait);
  }
  co_return SpliceResult{up->bytes, down};
}

}  // namespace velk::engine
