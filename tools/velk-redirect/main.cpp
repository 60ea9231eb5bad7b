// velk-redirect: the transparent-redirection controller. Run by the engine with root's rights
// (directly when the engine is root, through pkexec otherwise), it installs one nftables table
// of its own that redirects the engine user's new TCP connections to the transparent listener,
// answers "READY", and removes the table again on "S", when its input ends, when the engine
// exits, or on a termination signal. A table left by a controller that was killed is replaced
// when the next one starts. No other table is ever touched.
//
//   velk-redirect run --port N --pid P --parent-pid P [--mark M]
//
// The rules are applied with the nft program (one atomic transaction per change) rather than
// libnftables: the program is what every distribution ships with the kernel's tables, and a
// failed transaction changes nothing.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kTable = "inet velk_redirect";
constexpr uint32_t kDefaultMark = 0x564b;

struct Options {
  uint16_t port = 0;
  pid_t pid = 0;
  pid_t parentPid = 0;
  uint32_t mark = kDefaultMark;
};

void usage() {
  std::fprintf(stderr,
               "usage: velk-redirect run --port N --pid P --parent-pid P [--mark M]\n");
}

std::optional<uint64_t> parseNumber(const char* s, uint64_t max) {
  if (s == nullptr || *s == '\0') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(s, &end, 0);
  if (errno != 0 || *end != '\0' || s[0] == '-' || v == 0 || v > max) return std::nullopt;
  return v;
}

std::optional<Options> parseArgs(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != "run") return std::nullopt;
  Options o;
  for (int i = 2; i < argc; i += 2) {
    const std::string_view flag = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (flag == "--port") {
      auto v = parseNumber(value, 65535);
      if (!v) return std::nullopt;
      o.port = static_cast<uint16_t>(*v);
    } else if (flag == "--pid" || flag == "--parent-pid") {
      auto v = parseNumber(value, 0x7fffffff);
      if (!v) return std::nullopt;
      (flag == "--pid" ? o.pid : o.parentPid) = static_cast<pid_t>(*v);
    } else if (flag == "--mark") {
      auto v = parseNumber(value, 0xffffffff);
      if (!v) return std::nullopt;
      o.mark = static_cast<uint32_t>(*v);
    } else {
      return std::nullopt;
    }
  }
  if (o.port == 0 || o.pid == 0 || o.parentPid == 0) return std::nullopt;
  return o;
}

// Whose programs are redirected: the engine's user. Under pkexec the caller must own the
// engine process it names, so no user can redirect another user's connections.
std::optional<uid_t> engineUser(pid_t pid) {
  struct stat st {};
  const std::string proc = "/proc/" + std::to_string(pid);
  if (::stat(proc.c_str(), &st) != 0) {
    std::fprintf(stderr, "velk-redirect: engine process %d: %s\n", static_cast<int>(pid),
                 std::strerror(errno));
    return std::nullopt;
  }
  if (const char* caller = std::getenv("PKEXEC_UID")) {
    auto uid = parseNumber(caller, 0xffffffff);
    if (!uid && std::string_view(caller) != "0") return std::nullopt;
    const uid_t want = uid ? static_cast<uid_t>(*uid) : 0;
    if (st.st_uid != want) {
      std::fprintf(stderr, "velk-redirect: process %d does not belong to the caller\n",
                   static_cast<int>(pid));
      return std::nullopt;
    }
  }
  return st.st_uid;
}

std::string findNft() {
  for (const char* p : {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft", "/bin/nft"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

// Runs `nft -f -` with `script` on its input; true when the transaction was applied.
bool runNft(const std::string& nft, const std::string& script) {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return false;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(in[0]);
    ::close(in[1]);
    return false;
  }
  if (child == 0) {
    ::dup2(in[0], 0);
    // nft's diagnostics belong on our error output; its normal output is not ours to print.
    ::dup2(2, 1);
    char* const args[] = {const_cast<char*>(nft.c_str()), const_cast<char*>("-f"),
                          const_cast<char*>("-"), nullptr};
    char* const env[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
    ::execve(nft.c_str(), args, env);
    ::_exit(127);
  }
  ::close(in[0]);
  const char* p = script.data();
  size_t left = script.size();
  while (left > 0) {
    const ssize_t n = ::write(in[1], p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(in[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return left == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string installScript(const Options& o, uid_t uid) {
  char buf[1024];
  // "add" then "delete" drops a table left by a killed controller in the same transaction that
  // installs the new one. Loopback destinations stay untouched: the local proxy and every other
  // local service are reached as they are. Sockets carrying the engine's mark are its own
  // outbound connections and must not come back to it.
  std::snprintf(buf, sizeof buf,
                "add table %s\n"
                "delete table %s\n"
                "table %s {\n"
                "  chain output {\n"
                "    type nat hook output priority -100; policy accept;\n"
                "    meta mark 0x%" PRIx32 " return\n"
                "    ip daddr 127.0.0.0/8 return\n"
                "    ip6 daddr ::1 return\n"
                "    meta skuid %u meta l4proto tcp redirect to :%u\n"
                "  }\n"
                "}\n",
                kTable.data(), kTable.data(), kTable.data(), o.mark, static_cast<unsigned>(uid),
                static_cast<unsigned>(o.port));
  return buf;
}

std::string removeScript() {
  return "add table " + std::string(kTable) + "\ndelete table " + std::string(kTable) + "\n";
}

// Waits for the stop line, the end of our input, the engine's exit or a termination signal.
void waitForStop(pid_t parent) {
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGHUP);
  const int sfd = ::signalfd(-1, &sigs, SFD_CLOEXEC);
  const int pfd = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
  if (pfd < 0 && errno == ESRCH) return;  // the engine is gone already
  std::string line;
  for (;;) {
    pollfd fds[3] = {{0, POLLIN, 0}, {sfd, POLLIN, 0}, {pfd, POLLIN, 0}};
    const int r = ::poll(fds, 3, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0 || fds[2].revents != 0) return;
    if (fds[0].revents != 0) {
      char c[256];
      const ssize_t n = ::read(0, c, sizeof c);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      line.append(c, static_cast<size_t>(n));
      size_t nl;
      while ((nl = line.find('\n')) != std::string::npos) {
        std::string_view cmd(line.data(), nl);
        if (!cmd.empty() && cmd.back() == '\r') cmd.remove_suffix(1);
        if (cmd == "S") return;
        line.erase(0, nl + 1);
      }
      if (line.size() > 4096) line.clear();  // not a command; keep listening
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto opts = parseArgs(argc, argv);
  if (!opts) {
    usage();
    return 2;
  }
  // Signals are taken from a signalfd; blocked before anything can deliver them.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGHUP);
  sigprocmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto uid = engineUser(opts->pid);
  if (!uid) return 1;
  const std::string nft = findNft();
  if (nft.empty()) {
    std::fprintf(stderr, "velk-redirect: the nft program is not installed\n");
    return 1;
  }
  if (!runNft(nft, installScript(*opts, *uid))) {
    std::fprintf(stderr, "velk-redirect: installing the redirect rules failed\n");
    return 1;
  }
  std::fputs("READY\n", stdout);
  std::fflush(stdout);

  waitForStop(opts->parentPid);

  if (!runNft(nft, removeScript())) {
    std::fprintf(stderr, "velk-redirect: removing the redirect rules failed\n");
    return 1;
  }
  return 0;
}
