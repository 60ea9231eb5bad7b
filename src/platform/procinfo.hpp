#pragma once
// Process identification: who owns a loopback client connection, and what that program is.

#include <cstdint>
#include <memory>
#include <string>

#include "common/hostport.hpp"

namespace velk::platform {

struct Owner {
  uint32_t pid = 0;
  std::string name;  // image file name; "" when unreadable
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
  /// The owner of the client whose connection our listener sees as remote -> local.
  /// {0, ""} when it cannot be found. Thread-safe; may block briefly (call off the io threads
  /// when a burst is expected).
  virtual Owner PIDForRemote(const IP& remoteIP, uint16_t remotePort, const IP& localIP,
                             uint16_t localPort) = 0;
  virtual std::string processNameOf(uint32_t pid) = 0;
  /// The command line with arguments separated by blanks; "" when unreadable.
  virtual std::string commandLineOf(uint32_t pid) = 0;
  virtual DriverProbe DetectDriver() = 0;
};

/// The implementation for this OS.
std::unique_ptr<ProcessInfo> NewProcessInfo();

}  // namespace velk::platform
