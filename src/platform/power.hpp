#pragma once
// Notice of the computer going to sleep and waking up.

#include <functional>
#include <memory>

#include "common/error.hpp"

namespace velk::platform {

/// Watches while it lives; destroying it stops the callbacks (and waits for one under way).
class SleepWatch {
 public:
  virtual ~SleepWatch() = default;
};

/// Calls `onPrepare(true)` before the system sleeps and `onPrepare(false)` once it woke, on a
/// thread of the watch's own. Fails when the session manager cannot be reached (no system bus).
Result<std::unique_ptr<SleepWatch>> WatchSleep(std::function<void(bool sleeping)> onPrepare);

}  // namespace velk::platform
