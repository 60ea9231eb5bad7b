#pragma once
// A small SSH client over libssh for deploying servers: password logins (plain password, then
// keyboard-interactive answered with the same password), a host key check the caller decides,
// and remote commands with standard input, captured output, exit status and a time limit.
// Host keys are never read from or written to ~/.ssh: the caller keeps its own record.
//
// Threading: a Connection is used by one thread at a time; every call blocks that thread and
// is bounded by its timeout.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace velk::ssh {

/// What an authentication failure says; callers match on it.
inline constexpr std::string_view kErrUnableToAuthenticate = "ssh: unable to authenticate";

struct ConnectOptions {
  std::string host;  // name or address, without brackets
  uint16_t port = 22;
  std::string user;
  std::string password;
  /// Limit of the TCP connect, the key exchange and each authentication step.
  std::chrono::milliseconds timeout{15000};
  /// Decides on the server's key ("SHA256:" and unpadded standard Base64 of the SHA-256 of the
  /// key's wire form) before any secret is sent; an error refuses the connection with it.
  /// `peer` is the address actually connected to in canonical text (IPv4 dotted, also when
  /// reached as IPv4-mapped IPv6; IPv6 in its shortest form), empty when it cannot be told.
  std::function<Status(const std::string& fingerprint, const std::string& peer)> checkHostKey;
};

/// How one remote command ended.
struct ExecOutcome {
  std::string out;
  std::string err;
  std::optional<int> exitStatus;  // none when killed by a signal or cut off
  std::string exitSignal;         // "KILL", … when the command died of a signal
  bool timedOut = false;          // the command was killed at its time limit
  std::optional<Error> transport;  // the session broke before the command ended
  bool outCut = false;             // standard output went beyond the limit; the rest was dropped
  bool Succeeded() const { return !timedOut && !transport && exitStatus == 0; }
};

class Connection {
 public:
  /// Connects, checks the host key and logs in. The password is handed to libssh only, never
  /// to a log or an error text.
  static Result<std::unique_ptr<Connection>> Connect(const ConnectOptions& opt);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& Fingerprint() const { return fingerprint_; }

  /// Runs `command` in a session of its own with `input` (when given) as standard input, then
  /// end of input. At `timeout` the command is sent SIGKILL and the session closed. At most
  /// `outLimit` bytes of standard output are kept (the first ones) and `kErrorLimit` bytes of
  /// standard error (the last ones, where a failing command says why).
  ExecOutcome Exec(std::string_view command, std::optional<std::string_view> input,
                   std::chrono::milliseconds timeout, size_t outLimit = kOutputLimit);

  /// Largest standard output kept by default; more is dropped (a command's chatter must not
  /// grow without bound).
  static constexpr size_t kOutputLimit = 4 * 1024 * 1024;
  /// Largest standard error kept.
  static constexpr size_t kErrorLimit = 64 * 1024;

 private:
  struct Private {};

 public:
  struct Impl;
  Connection(Private, std::unique_ptr<Impl> impl, std::string fingerprint);

 private:
  std::unique_ptr<Impl> impl_;
  std::string fingerprint_;
};

/// "SHA256:" + unpadded standard Base64 of a key's SHA-256 digest.
std::string FingerprintOfDigest(std::string_view digest);

}  // namespace velk::ssh
