#pragma once
// The engine manager. This part holds the pool and the import operations; the session
// pipeline, listeners and background tasks attach here.

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "engine/line.hpp"
#include "engine/pool.hpp"

namespace velk::engine {

struct Config {
  std::string Listen;
  std::string Probe;
  bool TransparentTCP = false;
};

inline constexpr std::string_view kDefaultListen = "127.0.0.1:1081";

class Manager {
 public:
  /// Empty arguments take the defaults.
  Manager(std::string listen, std::string probe, bool transparentTCP);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  Pool& GetPool() { return pool_; }
  std::string Listen() const;
  std::string Probe() const;
  bool TransparentTCP() const;

  /// Imports pasted text or JSON specs; returns how many lines were added.
  Result<int> AddLineText(std::string_view text);
  struct AddCounts {
    int added = 0;
    int skipped = 0;
  };
  AddCounts addSpecs(const std::vector<LineSpec>& specs);
  void setImportStats(int skipped, int bad);
  int LastSkipped() const;
  int LastBad() const;

 private:
  mutable std::shared_mutex mu_;
  Config cfg_;
  Pool pool_;
  int lastSkipped_ = 0;
  int lastBad_ = 0;
};

}  // namespace velk::engine
