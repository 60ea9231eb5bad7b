#pragma once
// The multi-address egress check of a deployment: which IPv4 addresses the server has, and
// for each, whether traffic entering the tunnel server there also leaves the server from it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/deploy.hpp"
#include "common/context.hpp"
#include "common/netio.hpp"
#include "common/run_wait.hpp"
#include "common/taskgroup.hpp"

namespace velk::tunnel {
class Client;
}

namespace velk::app {

inline constexpr size_t kMaxServerIPs = 1024;
/// Checks of one deployment in flight at once.
inline constexpr int kDeployIPParallel = 32;
/// The outside target tried after the probe URL's host.
inline constexpr std::string_view kPublicTarget = "1.1.1.1:443";

/// The server's IPv4 addresses from the host probe's IPS and LOCAL markers: ascending, unique,
/// without loopback and link-local ones, at most kMaxServerIPs.
std::vector<std::string> parseServerIPs(std::string_view probeOutput);
/// "host:port" of a URL (port 80 for "http", else 443 when none is written); empty without a
/// host.
std::string probeHostPort(std::string_view url);
/// The part of the deploy log line about the checked addresses; empty without results.
std::string ipSummary(const std::vector<DeployIPResult>& results);

/// Where engine work of a deployment runs: on `io`, under `tasks` (which shutdown cancels).
struct DeployRunner {
  std::function<net::io_context&()> io;
  std::shared_ptr<TaskGroup> tasks;

  /// Runs `task` there and waits for it; none when the group was or got cancelled.
  template <class T>
  std::optional<T> Run(Task<T> task) const {
    return RunAndWait(*tasks, io().get_executor(), std::move(task), "deploy");
  }
};

/// What the deployment knows about the server it checks.
struct DeployParams {
  std::string host;  // as entered
  int64_t port = 0;
  std::string password;
  std::string probeURL;
  Json line;  // the entered line's specification
};

struct MultiIPOutcome {
  std::vector<Json> lines;  // specifications, the entered line first
  std::vector<DeployIPResult> results;
  std::string note;
};

/// Checks the entry address, then the others (kDeployIPParallel at a time), and returns a line
/// for each address whose traffic leaves where it entered.
MultiIPOutcome deployMultiIP(const DeployRunner& run, std::string_view pin,
                             std::vector<std::string> list, const Progress& progress,
                             const DeployParams& p);

/// One address: tunnel session, then the probe (when `useProbe`), then the outside targets.
Task<DeployIPResult> checkDeployIP(std::string addr, int64_t port, std::string password,
                                   std::string pin, std::string probeURL,
                                   std::vector<std::string> targets, bool useProbe);
/// The first IPv4 address in the probe's answer fetched through the tunnel.
Task<Result<std::string>> probeEgress(Context ctx, std::shared_ptr<tunnel::Client> client,
                                      std::string url);
/// Opens a stream to `target` through the tunnel and waits briefly for it to be accepted.
Task<Status> dialPublic(std::shared_ptr<tunnel::Client> client, std::string target);

}  // namespace velk::app
