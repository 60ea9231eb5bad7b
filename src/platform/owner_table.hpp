#pragma once
// Owner tables of loopback clients, portable across OSes: parsing of the Windows TCP owner
// table, and the snapshot cache every OS uses so a burst of connections shares one query.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velk::platform {

/// Local TCP port -> owning PID from a GetExtendedTcpTable(TCP_TABLE_OWNER_PID_ALL) buffer.
/// Rows owned by PID 0 or 4 are skipped; short data gives an empty map.
using PortMap = std::unordered_map<uint16_t, uint32_t>;
PortMap parseTCPTable4(std::string_view data);
PortMap parseTCPTable6(std::string_view data);

/// A snapshot of key -> PID shared by every lookup: refreshed at most every 200 ms, one forced
/// refresh per missed key per 200 ms, a failed query keeps the previous snapshot.
class OwnerCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Snapshot = std::unordered_map<uint64_t, uint32_t>;
  /// Fills the snapshot; false when the query failed.
  using Query = std::function<bool(Snapshot&)>;

  /// Asks whether one process owns a key; much cheaper than a full query.
  using Owns = std::function<bool(uint32_t pid, uint64_t key)>;

  explicit OwnerCache(Query q, std::function<Clock::time_point()> now = Clock::now,
                      Owns owns = nullptr)
      : query_(std::move(q)), now_(std::move(now)), owns_(std::move(owns)) {}

  /// The PID that owns `key`, or 0.
  uint32_t Lookup(uint64_t key);
  int Refreshes() const;

 private:
  void refresh(bool force);  // caller holds mu_
  uint32_t find(uint64_t key) const;

  uint32_t askRecent(uint64_t key);  // caller holds mu_
  void noteOwner(uint32_t pid);      // caller holds mu_

  Query query_;
  std::function<Clock::time_point()> now_;
  Owns owns_;
  // Programs that opened connections lately usually open the next ones too: asking them first
  // spares a full query for most new connections.
  static constexpr size_t kRecent = 8;
  std::vector<uint32_t> recent_;
  mutable std::mutex mu_;
  Snapshot snap_;
  Clock::time_point last_{};
  bool everRefreshed_ = false;
  std::unordered_map<uint64_t, Clock::time_point> misses_;
  int refreshes_ = 0;
};

}  // namespace velk::platform
