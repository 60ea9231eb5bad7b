#pragma once
// Owner tables of loopback clients, portable across OSes: parsing of the Windows TCP owner
// table, and the snapshot cache every OS uses so a burst of connections shares one query.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace velk::platform {

/// Local TCP port -> owning PID from a GetExtendedTcpTable(TCP_TABLE_OWNER_PID_ALL) buffer.
/// Rows owned by PID 0 or 4 are skipped; short data gives an empty map.
using PortMap = std::unordered_map<uint16_t, uint32_t>;
PortMap parseTCPTable4(std::string_view data);
PortMap parseTCPTable6(std::string_view data);

/// A snapshot of key -> PID shared by every lookup. A query (a full scan, milliseconds) runs at
/// most once per period: concurrent lookups share it, and a key missing from the snapshot waits
/// for the next period instead of forcing one. A failed query keeps the previous snapshot.
class OwnerCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Snapshot = std::unordered_map<uint64_t, uint32_t>;
  /// What one full query found. Keys may belong to a group (on Linux the socket's user); the
  /// query names the groups it could see none of the processes of: their keys never appear.
  struct Scan {
    Snapshot owners;
    std::unordered_set<uint32_t> hiddenGroups;
  };
  /// Fills the scan; false when the query failed.
  using Query = std::function<bool(Scan&)>;
  /// Asks whether one process owns a key; much cheaper than a full query.
  using Owns = std::function<bool(uint32_t pid, uint64_t key)>;

  static constexpr Clock::duration kPeriod = std::chrono::milliseconds(200);
  /// After a failed query the next may run this much sooner than a period.
  static constexpr Clock::duration kRetryAfterFailure = std::chrono::milliseconds(50);

  struct Answer {
    uint32_t pid = 0;
    /// Set when only a snapshot not yet allowed can tell: ask again at this time.
    std::optional<Clock::time_point> retryAt;
    /// Set by a quick lookup that only a query (or waiting for one) can settle.
    bool needsQuery = false;
  };

  /// kQuick never queries and never waits: it answers from the snapshot, the misses and the
  /// recent owners, or says it needs a query.
  enum class Mode { kFull, kQuick };

  explicit OwnerCache(Query q, std::function<Clock::time_point()> now = Clock::now,
                      Owns owns = nullptr)
      : query_(std::move(q)), now_(std::move(now)), owns_(std::move(owns)) {}

  /// One step of a lookup that never waits for the period. `since` is when the caller first
  /// asked about `key`: a snapshot begun at or after it settles a miss, and so does a hidden
  /// `group`. Blocks at most for one query (its own or a concurrent one it shares).
  Answer TryLookup(uint64_t key, Clock::time_point since,
                   std::optional<uint32_t> group = std::nullopt, Mode mode = Mode::kFull);

  /// How many keys the cache holds (the last snapshot's and the remembered misses): bounded by
  /// what one query found, however many lookups ran since.
  size_t Remembered() const;

 private:
  uint32_t askRecent(uint64_t key, size_t most);  // caller holds mu_
  void noteOwner(uint32_t pid);      // caller holds mu_
  void scan(std::unique_lock<std::mutex>& lk, Clock::time_point start);

  Query query_;
  std::function<Clock::time_point()> now_;
  Owns owns_;
  // Programs that opened connections lately usually open the next ones too: asking them first
  // spares a full query for most new connections.
  static constexpr size_t kRecent = 8;
  static constexpr size_t kQuickRecent = 2;
  std::vector<uint32_t> recent_;
  mutable std::mutex mu_;
  std::condition_variable scanned_;
  bool scanning_ = false;
  Snapshot snap_;
  std::unordered_set<uint32_t> hidden_;
  bool everScanned_ = false;                 // a query was attempted
  std::optional<Clock::time_point> okFrom_;  // start of the last successful query
  Clock::time_point next_{};                 // no query before this
  // Keys a settled snapshot did not hold, for one period: asked again, they answer at once.
  std::unordered_map<uint64_t, Clock::time_point> misses_;
};

}  // namespace velk::platform
