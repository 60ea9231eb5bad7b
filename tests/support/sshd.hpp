#pragma once
// A real OpenSSH server on loopback for the deployment tests, with its own host key and
// configuration on a spare port, a root login and a sudo user with passwords. It runs in a
// mount namespace of its own, where /opt, /etc/systemd/system and /usr/local/{bin,sbin} are
// folders of the fixture: an installation through it stays inside the fixture, and a
// `systemctl` stand-in there runs the installed service itself (there is no systemd here).
// Needs root; Start says why it cannot run otherwise.

#include <cstdint>
#include <memory>
#include <string>

#include "support/process.hpp"

namespace velk::test {

class SSHServer {
 public:
  /// Null with the reason in `why` when the machine cannot host it (not root, no sshd…).
  static std::unique_ptr<SSHServer> Start(std::string& why);
  ~SSHServer();
  SSHServer(const SSHServer&) = delete;
  SSHServer& operator=(const SSHServer&) = delete;

  uint16_t Port() const { return port_; }
  /// A login with user ID 0 (an alias of root, so the machine's root password is untouched).
  const std::string& RootUser() const { return rootUser_; }
  /// An ordinary user allowed everything through sudo with its password.
  const std::string& SudoUser() const { return sudoUser_; }
  const std::string& Password() const { return password_; }

  /// The home folder of the root alias or of the sudo user.
  std::string Home(bool root) const { return dir_.File(root ? "home/root" : "home/sudo"); }
  /// The namespace's /opt as seen from outside.
  std::string Opt() const { return dir_.File("opt"); }
  /// The namespace's /etc/systemd/system as seen from outside.
  std::string Units() const { return dir_.File("units"); }
  /// Output of the service the stand-in runs.
  std::string ServiceLog() const;
  /// Pid of the service the stand-in runs, or -1.
  int ServicePid() const;
  /// `uname -m` answers this from now on (empty: the real answer).
  void SetArch(const std::string& arch);
  /// Hides systemctl from the sudo user's logins, or shows it again. (The root alias cannot be
  /// changed while anything runs as root.)
  void SetSystemd(bool present);
  /// Gives the sudo user a home on a 1 MiB file system, or back its own.
  void SetSmallHome(bool small);
  /// A new host key: the server restarts on the same port.
  bool ChangeHostKey();
  /// Stops the service and removes what an installation left in the namespace.
  void ResetInstall();

 private:
  SSHServer() = default;
  bool launch(std::string& why);
  void stopService();

  TempDir dir_;
  Subprocess sshd_;
  uint16_t port_ = 0;
  std::string rootUser_ = "velkdep-root";
  std::string sudoUser_ = "velkdep-sudo";
  std::string password_;
  bool hadTunnelUser_ = false;
  bool usersMade_ = false;
};

}  // namespace velk::test
