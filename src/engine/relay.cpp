#include "engine/relay.hpp"

#include <array>
#include <cstdlib>
#include <string_view>
#include <mutex>
#include <vector>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/clock.hpp"
#include "engine/limit.hpp"
#include "engine/stats.hpp"
#include "platform/kernel_pipe.hpp"

namespace velk::engine {
namespace {

using Buffer = std::array<char, kRelayBuffer>;

// Buffers shared by all relays, so a relay allocates none per write and few per connection.
class BufferPool {
 public:
  std::unique_ptr<Buffer> Get() {
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        auto b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return std::make_unique<Buffer>();
  }
  void Put(std::unique_ptr<Buffer> b) {
    std::lock_guard lk(mu_);
    if (free_.size() < kMaxIdle) free_.push_back(std::move(b));
  }

 private:
  static constexpr size_t kMaxIdle = 1024;  // 32 MiB held at most
  std::mutex mu_;
  std::vector<std::unique_ptr<Buffer>> free_;
};

BufferPool& buffers() {
  static BufferPool pool;
  return pool;
}

// VELK_ZERO_COPY=0 turns kernel-side relaying off (for measurements and as an escape hatch).
bool zeroCopyEnabled() {
  static const bool on = [] {
    const char* v = std::getenv("VELK_ZERO_COPY");
    return v == nullptr || std::string_view(v) != "0";
  }();
  return on;
}

// Adds written bytes to every counter of one direction. The per-process, per-line and
// per-second entries are looked up once and again only when they may have changed.
class Tick {
 public:
  Tick(Stats& st, bool down, uint64_t trackerID, const std::string& process, int64_t lineID)
      : st_(st), down_(down), trackerID_(trackerID), process_(process), lineID_(lineID) {}

  void operator()(int64_t n) {
    (down_ ? st_.BytesDown : st_.BytesUp).fetch_add(n, std::memory_order_relaxed);
    (down_ ? st_.DayDown : st_.DayUp).fetch_add(n, std::memory_order_relaxed);
    total += n;
    if (trackerID_ != 0) {
      if (down_) {
        st_.Tracker.AddDown(trackerID_, n);
      } else {
        st_.Tracker.AddUp(trackerID_, n);
      }
    }
    const uint64_t gen = st_.TrafficGeneration();
    if (gen != gen_ || !fetched_) {
      proc_ = st_.procTotals(process_);
      line_ = st_.lineTotals(lineID_);
      gen_ = gen;
      fetched_ = true;
    }
    if (proc_) proc_->Add(down_, n);
    if (line_) line_->Add(down_, n);
    const int64_t sec = NowUnixMs() / 1000;
    if (sec != sec_ || !point_) {
      point_ = st_.Series.Point(sec);
      sec_ = sec;
    }
    point_->Add(down_, n);
  }

  int64_t total = 0;

 private:
  Stats& st_;
  bool down_;
  uint64_t trackerID_;
  const std::string& process_;
  int64_t lineID_;
  uint64_t gen_ = 0;
  bool fetched_ = false;
  std::shared_ptr<UpDown> proc_, line_, point_;
  int64_t sec_ = 0;
};

// Waits until `s` looks readable (data, end of stream or an error), so that an idle relay holds
// neither a buffer nor a pipe. A rare spurious wake-up only means the next read waits instead.
// False when the wait itself failed (cancelled, or the socket closed under it).
Task<bool> waitReadable(tcp::socket& s) {
  auto [ec] = co_await s.async_wait(tcp::socket::wait_read, kAwait);
  co_return !ec;
}

// Stop cancels both directions of every relay. The cancellation is seen as an error code, and
// a direction checks for one that arrived while it was not waiting; either way it ends like a
// closed connection, so the session keeps its counts and is recorded.
bool cancelled(const net::cancellation_state& cs) {
  return cs.cancelled() != net::cancellation_type::none;
}

enum class SpliceEnd { kDone, kCopy };

// Moves bytes socket to socket through a kernel pipe, counting them like the copy loop. Ends
// with kCopy when a rate limit applies (limits pace user-space writes) or no pipe is available.
Task<SpliceEnd> spliceDirection(tcp::socket& src, tcp::socket& dst, Stats& st, Tick& tick,
                                const std::string& process, int64_t lineID) {
  const auto cs = co_await net::this_coro::cancellation_state;
  for (;;) {
    if (cancelled(cs)) co_return SpliceEnd::kDone;
    if (st.Limiter.KBps(process, lineID) > 0) co_return SpliceEnd::kCopy;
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
        if (out.error != 0) co_return SpliceEnd::kDone;  // the pipe dies with its bytes
        if (out.wouldBlock) {
          auto [ec] = co_await dst.async_wait(tcp::socket::wait_write, kAwait);
          if (ec || !dst.is_open()) co_return SpliceEnd::kDone;
        }
      }
      tick(static_cast<int64_t>(in.n));
      if (st.Limiter.KBps(process, lineID) > 0) break;
    }
    platform::ReleaseKernelPipe(std::move(pipe));
    if (!co_await waitReadable(src)) co_return SpliceEnd::kDone;
  }
}

Task<int64_t> copyDirection(Conn& src, Conn& dst, Stats& st, bool down, uint64_t trackerID,
                            const std::string& process, int64_t lineID) {
  // Each direction is a coroutine of its own under the relay's `&&`; a thrown cancellation
  // would make the pair rethrow and lose the session's record.
  co_await net::this_coro::throw_if_cancelled(false);
  const auto cs = co_await net::this_coro::cancellation_state;
  Tick tick(st, down, trackerID, process, lineID);
  auto* tcpSrc = dynamic_cast<TcpConn*>(&src);
  auto* tcpDst = dynamic_cast<TcpConn*>(&dst);
  const bool canSplice = tcpSrc != nullptr && tcpDst != nullptr && zeroCopyEnabled();
  std::unique_ptr<Buffer> buf;
  std::unique_ptr<tokenBucket> bucket;
  net::steady_timer sleep(co_await net::this_coro::executor);
  bool drained = true;
  for (;;) {
    if (cancelled(cs)) break;
    // Once a plain socket has run dry it is read only when data is there again, so idle
    // sessions hold no buffer.
    if (tcpSrc != nullptr && drained) {
      if (buf) buffers().Put(std::move(buf));
      if (!co_await waitReadable(tcpSrc->Socket())) break;
      if (cancelled(cs)) break;
    }
    // Small exchanges are cheapest copied; a bulk transfer (a full buffer at a time) moves
    // kernel-side unless a rate limit has to pace it.
    if (canSplice && !drained && st.Limiter.KBps(process, lineID) == 0) {
      if (buf) buffers().Put(std::move(buf));
      if (co_await spliceDirection(tcpSrc->Socket(), tcpDst->Socket(), st, tick, process,
                                   lineID) == SpliceEnd::kDone) {
        break;
      }
      drained = true;
      continue;
    }
    if (!buf) buf = buffers().Get();
    auto r = co_await src.ReadSome(net::buffer(*buf));
    if (!r) break;
    drained = *r < buf->size();
    const auto n = static_cast<int64_t>(*r);
    const int64_t kbps = st.Limiter.KBps(process, lineID);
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
    tick(n);
  }
  if (buf) buffers().Put(std::move(buf));
  if (dst.CanHalfClose()) {
    dst.CloseWrite();
  } else {
    dst.ExpireReads();
  }
  co_return tick.total;
}

}  // namespace

Task<SpliceResult> splice(std::shared_ptr<Conn> client, std::shared_ptr<Conn> upstream,
                          Stats& stats, uint64_t trackerID, const std::string& process,
                          int64_t lineID) {
  using namespace net::experimental::awaitable_operators;
  auto [up, down] = co_await (
      copyDirection(*client, *upstream, stats, false, trackerID, process, lineID) &&
      copyDirection(*upstream, *client, stats, true, trackerID, process, lineID));
  co_return SpliceResult{up, down};
}

}  // namespace velk::engine
