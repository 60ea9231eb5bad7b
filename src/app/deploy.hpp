#pragma once
// Server deployment over SSH: the request and result records, the pieces of the remote side
// (host probe, install script, environment file, service unit), the known-hosts record and
// the SSH helpers the deployment runs commands with.

#include <chrono>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "ssh/ssh.hpp"

namespace velk::app {

class App;
class MethodTable;

struct DeployRequest {
  std::string Host;
  int64_t SSHPort = 0;
  std::string User;
  std::string Password;
  int64_t ListenPort = 0;
  std::string TunnelKey;
  bool MultiIP = false;
  /// Missing keys keep their zero values; a key of the wrong type is an error.
  static Result<DeployRequest> FromJSON(const Json& j);
};

struct DeployIPResult {
  std::string IP;
  std::string Egress;
  std::string Status;
  std::string Err;
  Json ToJSON() const;
};

struct DeployResult {
  std::string Line;
  std::string Host;
  int64_t Port = 0;
  std::string Pin;
  std::string Arch;
  std::string Warning;
  std::vector<DeployIPResult> IPs;
  std::string Note;
  int64_t Imported = 0;
  std::string ImportError;
  Json ToJSON() const;
};

/// The server's files and the unit it runs as.
inline constexpr std::string_view kRemoteDir = "/opt/velk-tunnel";
inline constexpr std::string_view kKnownHostsFile = "known_hosts.json";

/// An IP literal (brackets allowed) or a DNS name of letters, digits, inner hyphens and dots.
bool validHost(std::string_view text);
/// The value of the "__<name>=" line of the host probe's output, trimmed; empty when none.
std::string markerVal(std::string_view output, std::string_view name);
/// The error text cut to 120 bytes (then "…"), trimmed.
std::string shortErr(const Error& err);
/// One single-quoted shell word.
std::string shellQuote(std::string_view s);
/// "host:port", the host in brackets when it holds a colon.
std::string joinAddr(std::string_view host, int64_t port);

/// The command that prints the ARCH, UID, SYSTEMD, HOME, IPS and LOCAL markers.
extern const std::string_view kHostProbe;
/// The systemd unit installed as velk-tunnel.service, byte for byte.
extern const std::string_view kServiceUnit;
/// The environment file of the server.
std::string envFile(int64_t listenPort, std::string_view password);
/// The install script with its placeholders filled ({{TMP}} with the quoted folder).
std::string installScript(std::string_view quotedTmp, std::string_view certHost,
                          int64_t listenPort);

/// The tunnel server build for a processor name reported by `uname -m`, or none when the
/// processor is not supported; empty when this build of the program carries no such server.
std::optional<std::string_view> serverBinaryFor(std::string_view arch);
/// The embedded builds (generated from the build's own server binaries).
std::string_view TunnelServer_x86_64();
std::string_view TunnelServer_arm64();

// ----- known hosts: SSH address -> "SHA256:…"
std::filesystem::path knownHostsPath(const std::filesystem::path& dataDir);
/// A host without brackets (any number of them), an IP literal in canonical text (IPv4-mapped
/// IPv6 as IPv4, IPv6 in its shortest form), a name in lower case without its final dot.
std::string normalHost(std::string_view host);
/// The form in which known-hosts addresses are compared: "host:port" with `normalHost` and the
/// port in plain decimal, the host in brackets when it holds a colon. Empty for text that is
/// not a host and a port. Entries written by older builds (the host as typed) compare so too.
std::string normalHostKey(std::string_view address);
/// An unreadable or malformed file reads as empty.
std::map<std::string, std::string> loadKnownHosts(const std::filesystem::path& file);
/// Two-space indented JSON, owner-only permissions.
Status saveKnownHosts(const std::filesystem::path& file,
                      const std::map<std::string, std::string>& hosts);

// ----- SSH
using Progress = std::function<void(const std::string&)>;

/// Logs in with the known-hosts check. One server is known by the host as typed (`address`)
/// and by the address actually connected to, both in `normalHostKey` form: a key recorded
/// under either that differs is refused naming both fingerprints; what is not yet recorded is
/// remembered after the login succeeded (a first contact is reported through `progress`).
Result<std::unique_ptr<ssh::Connection>> sshConnect(const std::filesystem::path& knownHosts,
                                                    std::string_view address,
                                                    std::string_view host, uint16_t port,
                                                    std::string_view user,
                                                    std::string_view password,
                                                    const Progress& progress,
                                                    std::chrono::milliseconds timeout);

struct SSHOutput {
  std::string out;
  std::string err;
};
/// Runs a remote command. A failure's text is the last line of its standard error, else
/// "退出码 N", else the transport's error; a command still running at `timeout` is killed and
/// fails with "命令超时（20s）". The outputs come back either way.
/// At most `outLimit` bytes of standard output are taken; a command that prints more fails
/// with "输出超过 N 字节". Standard error is kept to its last part, its last line to a short text.
SSHOutput runSSH(ssh::Connection& conn, std::string_view command,
                 std::optional<std::string_view> input, std::chrono::milliseconds timeout,
                 std::optional<Error>& err, size_t outLimit = ssh::Connection::kOutputLimit);

/// A pin as the tunnel client checks it: 43 characters of unpadded base64url.
bool validPin(std::string_view pin);

/// Test seam: rewrites the remote command of a deployment step before it runs (steps "probe",
/// "read-key", "print-pin", "install"), so that a test can make a real server answer as a
/// hostile one would. Unset in the program.
using DeployCommandHook = std::function<std::string(std::string_view step, std::string command)>;
void SetDeployCommandHookForTest(DeployCommandHook hook);

/// Go's time.Duration text for whole seconds: "20s", "5m0s", "1h0m0s".
std::string durationText(std::chrono::milliseconds d);

void RegisterDeployMethods(MethodTable& t, App& app);

}  // namespace velk::app
