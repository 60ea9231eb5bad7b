#pragma once
// The ordered pool of lines: numbering, default line, picking, health and cooldown.

#include <atomic>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "engine/line.hpp"

namespace velk::engine {

/// Published after every change of line numbers.
struct Renumber {
  int64_t Removed = 0;
  bool Cleared = false;
  std::map<int64_t, int64_t> OldToNew;  // empty when Cleared
};

class Pool {
 public:
  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  struct AddResult {
    int64_t id = 0;
    bool added = false;
  };
  AddResult Add(LinePtr line);
  std::vector<LinePtr> List() const;
  LinePtr Get(int64_t id) const;
  int64_t Default() const;
  void SetDefault(int64_t id);
  Result<LinePtr> Pick(const std::string& process, bool sticky);
  Result<LinePtr> PickAlternative(const LinePtr& failed);
  static void Report(const LinePtr& line, bool ok) { ReportErr(line, ok, ""); }
  static void ReportErr(const LinePtr& line, bool ok, std::string errorText);
  int SweepCooldown();
  void Remove(int64_t id);
  bool Replace(int64_t id, LinePtr line);
  void Clear();
  bool Move(int64_t id, int64_t delta);
  bool Reorder(const std::vector<int64_t>& ids);
  void AddRenumberHook(std::function<void(const Renumber&)> hook);
  size_t Size() const;
  /// Room for `extra` more lines, so a large import does not rehash its index as it grows.
  void Reserve(size_t extra);

 private:
  // Implementation defined by the pool's source file.
  mutable std::shared_mutex mu_;
  std::vector<LinePtr> lines_;
  std::atomic<uint64_t> rr_{0};
  std::unordered_map<std::string, LinePtr> stick_;
  int64_t defaultID_ = 0;
  std::vector<std::function<void(const Renumber&)>> renumberOn_;
  // Hash of the endpoint (IP, Port, Account) -> pooled lines with that hash, so Add stays O(1).
  // Lookups compare the fields themselves; hash collisions only cost a comparison.
  std::unordered_multimap<uint64_t, Line*> byEndpoint_;

  void unindex(const Line* line);
  /// Calls the hooks (copied under the read lock) on the calling thread; no lock held.
  void notify(const Renumber& notice);
};

/// A line is usable when not expired, healthy and not in cooldown.
bool lineUsable(const Line& l);

}  // namespace velk::engine
