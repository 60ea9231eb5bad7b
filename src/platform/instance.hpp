#pragma once
// One running instance per user: the first launch holds a lock and listens for later
// launches, which hand over to it and end.

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "common/error.hpp"

namespace velk::platform {

/// Held by the running instance; releasing it (destruction) lets the next launch become the
/// running instance. The lock dies with the process, so a crashed run never blocks a start.
class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
};

struct InstanceClaim {
  /// Set when this process is the running instance.
  std::unique_ptr<InstanceLock> lock;
  /// Another instance runs and acknowledged this launch.
  bool handedOver = false;
};

/// Claims the instance named `id` with a lock and a channel in `dir`. In the running instance,
/// `onSecondLaunch` runs on a thread of the lock's own once for every later launch, before
/// that launch is acknowledged. Fails only when the lock itself cannot be taken or checked.
Result<InstanceClaim> ClaimSingleInstance(const std::filesystem::path& dir, std::string_view id,
                                          std::function<void()> onSecondLaunch);

}  // namespace velk::platform
