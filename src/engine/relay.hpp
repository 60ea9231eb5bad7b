#pragma once
// Relaying one session's bytes in both directions with counting and rate limits.

#include <cstdint>
#include <memory>
#include <string>

#include "common/netio.hpp"

namespace velk::engine {

class Stats;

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

/// Size of relay copy buffers.
inline constexpr size_t kRelayBuffer = 32 * 1024;

}  // namespace velk::engine
