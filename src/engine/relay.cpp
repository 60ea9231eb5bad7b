#include "engine/relay.hpp"

#include <array>
#include <mutex>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/clock.hpp"
#include "engine/limit.hpp"
#include "engine/stats.hpp"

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

Task<int64_t> copyDirection(Conn& src, Conn& dst, Stats& st, bool down, uint64_t trackerID,
                            const std::string& process, int64_t lineID) {
  auto buf = buffers().Get();
  Tick tick(st, down, trackerID, process, lineID);
  std::unique_ptr<tokenBucket> bucket;
  net::steady_timer sleep(co_await net::this_coro::executor);
  for (;;) {
    auto r = co_await src.ReadSome(net::buffer(*buf));
    if (!r) break;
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
  buffers().Put(std::move(buf));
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
