#pragma once
// The compatibility HTTP API: a small loopback interface through which companion tools import
// lines, list them, trigger validation and read the counters. No authentication; a guard keeps
// browser pages out (Host, Origin and content-type checks).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace velk::engine {

class Manager;

/// The address the application serves the API on when the user switches it on.
inline constexpr std::string_view kAPIDefaultAddr = "127.0.0.1:22999";

// Limits of the server, per connection.
inline constexpr std::chrono::seconds kAPIReadHeaderTimeout{5};  // request line and headers
inline constexpr std::chrono::seconds kAPIReadTimeout{15};       // whole request, body included
inline constexpr std::chrono::seconds kAPIWriteTimeout{60};      // handler and response
inline constexpr std::chrono::seconds kAPIIdleTimeout{60};       // keep-alive wait
inline constexpr size_t kAPIHeaderLimit = 16384;                 // request line and headers
/// Import bodies are cut at this size.
inline constexpr size_t kAPIBodyLimit = 1 << 20;
/// `/Validate` gives validation this long.
inline constexpr std::chrono::seconds kAPIValidateDeadline{30};
/// Open connections beyond this are closed on accept, so a flood cannot grow memory unbounded.
inline constexpr size_t kAPIMaxConns = 256;

/// One running API server. It serves on the manager's io threads; the listener and every
/// connection are owned by the tasks that use them, so the object itself may outlive the io
/// context safely. Thread-safe.
class apiServer : public std::enable_shared_from_this<apiServer> {
 public:
  /// Opens the listener on `addr` (a loopback "host:port", port 0 for any) and starts serving.
  /// A listen failure is returned as the listener reported it.
  static Result<std::shared_ptr<apiServer>> Listen(Manager& m, std::string_view addr);
  ~apiServer();
  apiServer(const apiServer&) = delete;
  apiServer& operator=(const apiServer&) = delete;

  /// The bound address ("127.0.0.1:22999").
  const std::string& Addr() const { return addr_; }
  /// Closes the listener and every open connection; later calls do nothing. Returns once the
  /// listener is closed (unless called from an io thread, where it only schedules the close).
  void Close();

  /// True while a validation started by an import runs; concurrent imports start at most one.
  std::atomic<bool> validating{false};

 private:
  struct Impl;
  apiServer() = default;

  std::string addr_;
  std::weak_ptr<Impl> impl_;
  std::atomic<bool> closed_{false};
};

}  // namespace velk::engine
