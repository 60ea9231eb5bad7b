#include "support/sshd.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace velk::test {

namespace {

namespace fs = std::filesystem;

// Runs the unit's ExecStart as its User, in the background, like systemd would; is-active
// tells whether that process still runs. journalctl shows the service's output.
constexpr const char* kSystemctl = R"SH(#!/bin/sh
T=@T@
UNIT=/etc/systemd/system/velk-tunnel.service
PIDFILE=$T/service.pid
# A zombie (nothing here may reap it) counts as gone.
running() {
  [ -f "$PIDFILE" ] && [ -r "/proc/$(cat "$PIDFILE")/status" ] &&
    ! grep -q '^State:[[:space:]]*Z' "/proc/$(cat "$PIDFILE")/status"
}
stop() {
  if running; then
    kill "$(cat "$PIDFILE")"
    i=0; while running && [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); done
  fi
  rm -f "$PIDFILE"
}
case "$1" in
  daemon-reload|enable) exit 0 ;;
  stop) stop ;;
  start|restart)
    stop
    [ -f "$UNIT" ] || { echo "Unit velk-tunnel.service not found." >&2; exit 5; }
    cmd=$(sed -n 's/^ExecStart=//p' "$UNIT")
    envf=$(sed -n 's/^EnvironmentFile=//p' "$UNIT")
    user=$(sed -n 's/^User=//p' "$UNIT")
    set -a; . "$envf"; set +a
    setsid setpriv --reuid="$user" --regid="$user" --init-groups $cmd </dev/null >>"$T/service.log" 2>&1 &
    echo $! > "$PIDFILE" ;;
  is-active)
    if running; then [ "$2" = --quiet ] || echo active; exit 0; fi
    [ "$2" = --quiet ] || echo inactive; exit 3 ;;
  *) echo "systemctl stand-in: unsupported: $*" >&2; exit 1 ;;
esac
)SH";

constexpr const char* kJournalctl = R"SH(#!/bin/sh
tail -n 15 @T@/service.log
)SH";

// A login shell whose PATH holds every program of the system but systemctl.
constexpr const char* kNoSystemdShell = R"SH(#!/bin/sh
PATH=@T@/nosys
export PATH
exec /bin/sh "$@"
)SH";

// Only "uname -m" is answered from the arch file, and only while that file has content. The real
// program is called by its full path, because a bare name could find this script again.
constexpr const char* kUname = R"SH(#!/bin/sh
if [ "$1" = -m ] && [ -s @T@/arch ]; then cat @T@/arch; exit 0; fi
exec /usr/bin/uname "$@"
)SH";

// Mounts the fixture's folders over the system's, for sshd and everything it starts.
constexpr const char* kNamespace = R"SH(set -e
T=@T@
mount --bind "$T/opt" /opt
mount --bind "$T/units" /etc/systemd/system
mount --bind "$T/sbin" /usr/local/sbin
mount --bind "$T/bin" /usr/local/bin
mount --bind "$T/sbin/systemctl" /usr/bin/systemctl
if [ -e /usr/bin/journalctl ]; then mount --bind "$T/sbin/journalctl" /usr/bin/journalctl; fi
mount -t tmpfs -o size=1m,mode=1777 tmpfs "$T/small"
mkdir -p /run/sshd
exec /usr/sbin/sshd -D -e -f "$T/sshd_config"
)SH";

// Replaces each marker with the directory, so "T=@T@" becomes "T=/tmp/velk-test-ab12cd". The
// search resumes at the start of the inserted text, so dir must not contain the marker itself or
// the loop would not end.
std::string fill(std::string text, const std::string& dir) {
  for (size_t at = text.find("@T@"); at != std::string::npos; at = text.find("@T@", at)) {
    text.replace(at, 3, dir);
  }
  return text;
}

void writeFile(const std::string& path, const std::string& text, fs::perms mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, mode);
}

// The result is 3 + 16 = 19 characters. None of them is a quote or a colon, which launch depends
// on when it puts the password in single quotes and in chpasswd's user:password lines. The - 1
// keeps the string's closing zero byte out of the choice.
std::string randomPassword() {
  std::random_device rd;
  static constexpr char kChars[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string s = "Vk-";
  for (int i = 0; i < 16; ++i) s += kChars[rd() % (sizeof kChars - 1)];
  return s;
}

bool userExists(const std::string& user) {
  return RunCommand("id -u " + user + " >/dev/null 2>&1").exit == 0;
}

// The -f is needed because userdel otherwise refuses an account that still seems to be in use, and
// the root test user shares uid 0 with the system's own processes.
void removeUser(const std::string& user) {
  if (userExists(user)) RunCommand("userdel -f " + user + " >/dev/null 2>&1");
}

// Mode 0755: other users, such as the sudo test user, can enter the folders and run the scripts
// but not change them.
constexpr fs::perms kExec = fs::perms::owner_all | fs::perms::group_read |
                            fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec;

}  // namespace

std::unique_ptr<SSHServer> SSHServer::Start(std::string& why) {
  if (::geteuid() != 0) {
    why = "the SSH deployment tests need root (they add test users and mount folders)";
    return nullptr;
  }
  for (const char* tool : {"/usr/sbin/sshd", "ssh-keygen", "unshare", "setpriv", "useradd",
                           "chpasswd", "sudo"}) {
    if (FindProgram(tool).empty() && !fs::exists(tool)) {
      why = std::string("missing ") + tool + " (openssh-server, util-linux, passwd, sudo)";
      return nullptr;
    }
  }
  std::unique_ptr<SSHServer> s(new SSHServer());
  // When launch fails halfway, s is destroyed on return, and its destructor undoes whatever was
  // set up by then.
  if (!s->launch(why)) return nullptr;
  return s;
}

bool SSHServer::launch(std::string& why) {
  const std::string t = dir_.Path();
  // mkdtemp creates the directory for its owner alone; the sudo test user must be able to pass
  // through it to reach its home and the scripts.
  fs::permissions(t, kExec);
  for (const char* d : {"opt", "units", "sbin", "bin", "small", "home", "home/root", "home/sudo"}) {
    fs::create_directories(dir_.File(d));
    fs::permissions(dir_.File(d), kExec);
  }
  writeFile(dir_.File("sbin/systemctl"), fill(kSystemctl, t), kExec);
  writeFile(dir_.File("sbin/journalctl"), fill(kJournalctl, t), kExec);
  writeFile(dir_.File("bin/uname"), fill(kUname, t), kExec);
  writeFile(dir_.File("namespace.sh"), fill(kNamespace, t), kExec);
  writeFile(dir_.File("nosys-shell"), fill(kNoSystemdShell, t), kExec);
  RunCommand("mkdir -p " + dir_.File("nosys") + " && for f in /usr/bin/* /usr/sbin/*; do "
             "n=${f##*/}; [ \"$n\" = systemctl ] || ln -sf \"$f\" " + dir_.File("nosys") +
             "/\"$n\"; done");

  // Test users, removed again by the destructor; leftovers of an aborted run go first.
  hadTunnelUser_ = userExists("velk-tunnel");
  removeUser(rootUser_);
  removeUser(sudoUser_);
  password_ = randomPassword();
  // Set before useradd runs, so that the destructor also cleans up when only the first of the two
  // accounts was made.
  usersMade_ = true;
  // With -o -u 0 the first account is a second name for root, with its own password and home. The
  // homes exist already, hence -M, and the sudo user's must be handed over with chown.
  const auto made =
      RunCommand("useradd -o -u 0 -g 0 -M -d " + dir_.File("home/root") + " -s /bin/bash " +
                 rootUser_ + " && useradd -M -d " + dir_.File("home/sudo") + " -s /bin/bash " +
                 sudoUser_ + " && chown " + sudoUser_ + " " + dir_.File("home/sudo") +
                 " && printf '%s\\n' '" + rootUser_ + ":" + password_ + "' '" + sudoUser_ + ":" +
                 password_ + "' | chpasswd 2>&1");
  if (made.exit != 0) {
    why = "could not create the test users: " + made.out;
    return false;
  }
  // Mode 0440 is what sudo expects of its policy files.
  writeFile("/etc/sudoers.d/velk-deploy-test", sudoUser_ + " ALL=(ALL) ALL\n",
            fs::perms::owner_read | fs::perms::group_read);

  RunCommand("ssh-keygen -q -t ed25519 -N '' -f " + dir_.File("host_key") + " >/dev/null 2>&1");
  port_ = FreePort();
  writeFile(dir_.File("sshd_config"),
            "Port " + std::to_string(port_) +
                "\nListenAddress 127.0.0.1\nHostKey " + dir_.File("host_key") +
                "\nPidFile " + dir_.File("sshd.pid") +
                "\nUsePAM no\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
                "PubkeyAuthentication no\nPermitRootLogin yes\nStrictModes no\n"
                "AuthorizedKeysFile none\nUseDNS no\nLogLevel ERROR\nAllowUsers " +
                rootUser_ + " " + sudoUser_ + "\n",
            fs::perms::owner_read | fs::perms::owner_write);
  // unshare, sh and sshd replace one another through exec and sshd stays in the foreground, so the
  // pid held here ends up being sshd's and Stop reaches it. Private propagation keeps the mounts
  // out of the host's view.
  sshd_ = Subprocess::Start({"unshare", "--mount", "--propagation", "private", "sh",
                             dir_.File("namespace.sh")},
                            dir_.File("sshd.log"));
  if (!WaitForPort(port_, 10000)) {
    why = "sshd did not start: " + CommandOutput("cat " + dir_.File("sshd.log"));
    return false;
  }
  return true;
}

SSHServer::~SSHServer() {
  stopService();
  sshd_.Stop();
  if (usersMade_) {
    removeUser(rootUser_);
    removeUser(sudoUser_);
    std::error_code ec;
    fs::remove("/etc/sudoers.d/velk-deploy-test", ec);
    if (!hadTunnelUser_) removeUser("velk-tunnel");
  }
}

std::string SSHServer::ServiceLog() const { return CommandOutput("cat " + dir_.File("service.log") + " 2>/dev/null"); }

// Returns -1 when there is no pid file or the process is gone. The state line reads like "S
// (sleeping)", so its first letter is enough to decide.
int SSHServer::ServicePid() const {
  const std::string pid = CommandOutput("cat " + dir_.File("service.pid") + " 2>/dev/null");
  if (pid.empty()) return -1;
  const int p = std::stoi(pid);
  // Nothing may reap the service once its starter is gone: a zombie is gone too.
  const std::string state =
      CommandOutput("sed -n 's/^State:\\s*//p' /proc/" + pid + "/status 2>/dev/null");
  return !state.empty() && state[0] != 'Z' ? p : -1;
}

void SSHServer::stopService() {
  const int pid = ServicePid();
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // Signal 0 delivers nothing and only tells whether the pid exists. The service has 100 polls of
  // 20 ms, about two seconds, before SIGKILL.
  for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
}

void SSHServer::SetArch(const std::string& arch) {
  writeFile(dir_.File("arch"), arch.empty() ? "" : arch + "\n", kExec);
}

// Swaps the login shell of the sudo user only, so it counts from that user's next login and leaves
// the root test user as it was.
void SSHServer::SetSystemd(bool present) {
  RunCommand("usermod -s " + (present ? std::string("/bin/bash") : dir_.File("nosys-shell")) +
             " " + sudoUser_ + " >/dev/null 2>&1");
}

// The small folder is a 1 MB tmpfs inside sshd's mount namespace, so uploads to this home run out
// of space early.
void SSHServer::SetSmallHome(bool small) {
  RunCommand("usermod -d " + dir_.File(small ? "small" : "home/sudo") + " " + sudoUser_ +
             " >/dev/null 2>&1");
}

// Port and configuration stay the same, so a client meets a different key at a known address. The
// old files must go first, since ssh-keygen asks before overwriting a key. Installed files survive
// because the new namespace mounts the same folders again.
bool SSHServer::ChangeHostKey() {
  sshd_.Stop();
  RunCommand("rm -f " + dir_.File("host_key") + "*; ssh-keygen -q -t ed25519 -N '' -f " +
             dir_.File("host_key") + " >/dev/null 2>&1");
  sshd_ = Subprocess::Start({"unshare", "--mount", "--propagation", "private", "sh",
                             dir_.File("namespace.sh")},
                            dir_.File("sshd.log"));
  return WaitForPort(port_, 10000);
}

// Empties the folders but keeps them, because they are the sources of the running sshd's bind
// mounts. Users, host key and the chosen arch stay as they are.
void SSHServer::ResetInstall() {
  stopService();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir_.File("opt"), ec)) fs::remove_all(e.path(), ec);
  for (const auto& e : fs::directory_iterator(dir_.File("units"), ec)) fs::remove_all(e.path(), ec);
  fs::remove(dir_.File("service.log"), ec);
}

}  // namespace velk::test
