#pragma once
// Transparent TCP redirection, the OS side: the redirection controller (a privileged helper
// beside the program that installs and removes the redirect rules), what the component needs on
// this machine, and the original destination of a redirected connection.

#include <chrono>
#include <cstdint>
#include <functional>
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
  /// False once the controller has ended on its own: its rules no longer lead to a listener.
  virtual bool Running() const { return true; }
};

/// What happens when a controller ends without being asked to (killed, crashed, exited).
struct ControllerWatch {
  /// Run at once to remove the rules the controller left (empty: nothing to run). Its exit
  /// status 0 means they are gone.
  std::vector<std::string> cleanup;
  /// Told at once, on a thread of the watch, with a text naming how the controller ended and
  /// what became of its rules.
  std::function<void(const std::string&)> onLost;
};

/// Runs `argv` (argv[0] a path) as a controller: its standard input and output are pipes to
/// us, its standard error is ours. Succeeds once its first output line is "READY". Blocks for at
/// most `limits.ready` (plus the stop when it fails). From then on its end is watched: an end
/// nobody asked for runs `watch.cleanup`, tells `watch.onLost`, makes Running false and makes
/// Close answer the cleanup's result. A stop whose controller was killed runs the cleanup too.
Result<std::unique_ptr<RedirectController>> StartControllerProcess(
    const std::vector<std::string>& argv, ControllerLimits limits = {}, ControllerWatch watch = {});

/// Starts this machine's controller for the transparent listener on `port`: checks that the
/// engine can mark its sockets and that the controller exists, then runs it with the privilege
/// it needs (directly as root, through pkexec otherwise). VELK_REDIRECT_CONTROLLER names
/// another controller program (tests). The controller's own keeper removes its rules if it is
/// killed; as root the engine also removes them itself ("clean"), without asking anyone.
Result<std::unique_ptr<RedirectController>> StartRedirectController(
    uint16_t port, std::function<void(const std::string&)> onLost = {});

/// The destination a redirected, accepted socket was originally headed to.
Result<std::pair<IP, uint16_t>> OriginalDestination(int fd, bool v6);

/// The socket mark the engine's redirected outbound connections carry (VELK_REDIRECT_MARK
/// overrides the default).
uint32_t RedirectMark();

}  // namespace velk::platform
