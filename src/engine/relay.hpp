#pragma once
// Relaying one session's bytes in both directions with counting and rate limits.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "common/netio.hpp"
#include "common/relay_buffer.hpp"
#include "engine/limit.hpp"

namespace velk::engine {

class Stats;
class UpDown;
struct SessionBytes;

struct SpliceResult {
  int64_t up = 0;
  int64_t down = 0;
};

/// Copies client->upstream and upstream->client until both directions end. Each direction uses
/// a pooled 32 KiB buffer; a direction that ends half-closes a TCP destination, or expires the
/// reads of any other kind so the relay ends.
Task<SpliceResult> splice(std::shared_ptr<Conn> client, std::shared_ptr<Conn> upstream,
                          Stats& stats, uint64_t trackerID, const std::string& process,
                          int64_t lineID);

/// The accounting of one relay direction: the limit that applies, and the counters every
/// relayed chunk adds to. Everything shared is looked up once and again only when a generation
/// says it changed, so a chunk costs atomic adds on the thread's own cache lines.
class RelayMeter {
 public:
  /// `process` must outlive the meter.
  RelayMeter(Stats& st, bool down, uint64_t trackerID, const std::string& process,
             int64_t lineID);
  /// The rate limit in KB/s that applies now; 0 for none.
  int64_t LimitKBps() { return limit_.KBps(); }
  /// Adds n relayed bytes to every counter of the direction.
  void Count(int64_t n);
  int64_t Total() const { return total_; }

 private:
  Stats& st_;
  bool down_;
  const std::string& process_;
  int64_t lineID_;
  CachedLimit limit_;
  std::shared_ptr<SessionBytes> session_;
  int64_t total_ = 0;
  uint64_t gen_ = 0;
  bool fetched_ = false;
  std::shared_ptr<UpDown> proc_, line_, point_;
  int64_t sec_ = 0;
};

}  // namespace velk::engine
