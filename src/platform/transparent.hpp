#pragma once
// Transparent TCP redirection, the OS side: the redirection controller (a privileged helper
// beside the program that installs and removes the redirect rules), what the component needs on
// this machine, and the original destination of a redirected connection.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/hostport.hpp"

namespace velk::platform {

/// The controller's file name beside the program's executable.
inline constexpr std::string_view kRedirectControllerFile = "velk-redirect";

/// What the component finds on this machine.
struct RedirectComponents {
  bool packetFilter = false;   // the nft program
  bool controller = false;     // the controller beside the executable
  bool kernelFilter = false;   // the kernel's netfilter netlink interface
};
RedirectComponents ProbeRedirectComponents();

/// The controller's limits: "READY" within `ready`, gone within `grace` after the stop line.
struct ControllerLimits {
  std::chrono::milliseconds ready{10000};
  std::chrono::milliseconds grace{3000};
};

/// A running controller. Close stops it once (the stop line, the grace period, then the kill);
/// later calls return the first result. Thread-safe.
class RedirectController {
 public:
  virtual ~RedirectController() = default;
  virtual Status Close() = 0;
};

/// Runs `argv` (argv[0] a path) as a controller: its standard input and output are pipes to
/// us, its standard error is ours. Succeeds once its first output line is "READY". Blocks for at
/// most `limits.ready` (plus the stop when it fails).
Result<std::unique_ptr<RedirectController>> StartControllerProcess(
    const std::vector<std::string>& argv, ControllerLimits limits = {});

/// Starts this machine's controller for the transparent listener on `port`: checks that the
/// engine can mark its sockets and that the controller exists, then runs it with the privilege
/// it needs (directly as root, through pkexec otherwise). VELK_REDIRECT_CONTROLLER names
/// another controller program (tests).
Result<std::unique_ptr<RedirectController>> StartRedirectController(uint16_t port);

/// The destination a redirected, accepted socket was originally headed to.
Result<std::pair<IP, uint16_t>> OriginalDestination(int fd, bool v6);

/// The socket mark the engine's redirected outbound connections carry (VELK_REDIRECT_MARK
/// overrides the default).
uint32_t RedirectMark();

}  // namespace velk::platform
