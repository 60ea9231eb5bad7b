#pragma once
// Process identification: who owns a loopback client connection, and what that program is.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/hostport.hpp"

namespace velk::platform {

struct Owner {
  uint32_t pid = 0;
  std::string name;  // image file name; "" when unreadable
  /// The user the client's socket belongs to, when the system could tell (also when the
  /// process itself could not be found).
  std::optional<uint32_t> uid;
};

/// The user this program runs as (whose sockets are its own user's).
uint32_t CurrentUID();

/// One step of an owner lookup that never waits.
struct OwnerAttempt {
  Owner owner;
  /// Set when only a later snapshot of the owners can tell: try again at this time.
  std::optional<std::chrono::steady_clock::time_point> retryAt;
  /// Set by a quick attempt that only TryPIDForRemote can settle.
  bool needsFull = false;
};

/// What the foreign-driver probe found.
struct DriverProbe {
  bool present = false;
  bool running = false;
  std::string device;  // first control device found, or ""
};

class ProcessInfo {
 public:
  virtual ~ProcessInfo() = default;
  /// The owner of the client whose connection our listener sees as remote -> local, as far as
  /// the owner snapshot can tell now; `since` is when the caller first asked about this
  /// connection. Thread-safe; blocks for at most one snapshot (milliseconds), so never call it
  /// on an io thread.
  virtual OwnerAttempt TryPIDForRemote(const IP& remoteIP, uint16_t remotePort, const IP& localIP,
                                       uint16_t localPort,
                                       std::chrono::steady_clock::time_point since) = 0;

  /// The answer when the current snapshot or a check of a few recent owners gives it: no
  /// snapshot is taken and nothing waits, so an io thread may call it. Otherwise `needsFull`
  /// is set, and TryPIDForRemote (with the same `since`) goes on from there.
  virtual OwnerAttempt QuickPIDForRemote(const IP& remoteIP, uint16_t remotePort,
                                         const IP& localIP, uint16_t localPort,
                                         std::chrono::steady_clock::time_point since) {
    (void)remoteIP, (void)remotePort, (void)localIP, (void)localPort, (void)since;
    return {{}, {}, true};
  }

  /// The same, waiting for the next snapshot when it must (up to a few hundred ms).
  /// {0, ""} when the owner cannot be found.
  Owner PIDForRemote(const IP& remoteIP, uint16_t remotePort, const IP& localIP,
                     uint16_t localPort) {
    const auto since = std::chrono::steady_clock::now();
    // A few attempts bound the wait when snapshots keep failing.
    for (int attempt = 0;; ++attempt) {
      OwnerAttempt a = TryPIDForRemote(remoteIP, remotePort, localIP, localPort, since);
      if (!a.retryAt || attempt == 3) return std::move(a.owner);
      std::this_thread::sleep_until(*a.retryAt);
    }
  }

  /// Opens what the calling io thread keeps for its quick lookups, so that it exists from the
  /// thread's start instead of appearing with the first connection the thread happens to serve.
  virtual void PrepareThread() {}

  virtual std::string processNameOf(uint32_t pid) = 0;
  /// The command line with arguments separated by blanks; "" when unreadable.
  virtual std::string commandLineOf(uint32_t pid) = 0;
  virtual DriverProbe DetectDriver() = 0;
};

/// The implementation for this OS.
std::unique_ptr<ProcessInfo> NewProcessInfo();

}  // namespace velk::platform
