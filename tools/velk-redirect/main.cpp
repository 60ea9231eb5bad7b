// velk-redirect: the transparent-redirection controller. Run by the engine with root's rights
// (directly when the engine is root, through pkexec otherwise), it installs one nftables table
// of its own that redirects the engine user's new TCP connections to the transparent listener,
// answers "READY", and removes the table again on "S", when its input ends, when the engine
// exits, or on a termination signal. A keeper process, forked before "READY" and outside our
// session, removes the table when this process ends without doing so itself (SIGKILL, a crash):
// redirection never outlives the controller that serves it. The engine can also remove the
// table of a controller of its own that died ("clean").
//
// Every engine user has a table of their own, "inet velk_redirect_<uid>": the engines of two
// users on one machine never replace or remove each other's rules. A table of the same user
// left by a controller that was killed is replaced when the next one starts, and so is that
// user's table under the name older builds used ("inet velk_redirect") once its engine is gone.
// No other table is ever touched.
//
//   velk-redirect run --port N --pid P --parent-pid P [--mark M]
//   velk-redirect clean --pid P [--uid U]
//
// The rules are applied with the nft program (one atomic transaction per change) rather than
// libnftables: the program is what every distribution ships with the kernel's tables, and a
// failed transaction changes nothing.

#include <fcntl.h>
#include <pwd.h>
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
#include <vector>

namespace {

// The table name older builds shared between all users.
constexpr std::string_view kLegacyTable = "inet velk_redirect";
constexpr uint32_t kDefaultMark = 0x564b;

// The table of one engine user.
std::string tableOf(uid_t uid) {
  return std::string(kLegacyTable) + "_" + std::to_string(static_cast<unsigned long>(uid));
}

struct Options {
  uint16_t port = 0;
  pid_t pid = 0;
  pid_t parentPid = 0;
  uint32_t mark = kDefaultMark;
  std::optional<uid_t> uid;  // clean only: whose table
};

void usage() {
  std::fprintf(stderr,
               "usage: velk-redirect run --port N --pid P --parent-pid P [--mark M]\n"
               "       velk-redirect clean --pid P [--uid U]\n");
}

// A decimal (or 0x) number from 1 to `max`; with `zero`, 0 too.
std::optional<uint64_t> parseNumber(const char* s, uint64_t max, bool zero = false) {
  if (s == nullptr || *s == '\0') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(s, &end, 0);
  if (errno != 0 || *end != '\0' || s[0] == '-' || (v == 0 && !zero) || v > max) {
    return std::nullopt;
  }
  return v;
}

std::optional<Options> parseArgs(int argc, char** argv, bool clean) {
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
    } else if (flag == "--uid" && clean) {
      auto v = parseNumber(value, 0xfffffffe, true);
      if (!v) return std::nullopt;
      o.uid = static_cast<uid_t>(*v);
    } else {
      return std::nullopt;
    }
  }
  if (clean) return o.pid != 0 && o.port == 0 && o.parentPid == 0 ? std::optional(o) : std::nullopt;
  if (o.port == 0 || o.pid == 0 || o.parentPid == 0) return std::nullopt;
  return o;
}

// The user pkexec ran us for: kDirect when we were started directly, nothing when the value
// cannot be read (then nobody is trusted).
constexpr int64_t kDirect = -1;
std::optional<int64_t> pkexecCaller() {
  const char* caller = std::getenv("PKEXEC_UID");
  if (caller == nullptr) return kDirect;
  auto uid = parseNumber(caller, 0xfffffffe, true);
  if (!uid) return std::nullopt;
  return static_cast<int64_t>(*uid);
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
  const auto caller = pkexecCaller();
  if (!caller) return std::nullopt;
  if (*caller != kDirect && st.st_uid != *caller) {
    std::fprintf(stderr, "velk-redirect: process %d does not belong to the caller\n",
                 static_cast<int>(pid));
    return std::nullopt;
  }
  return st.st_uid;
}

// Whose table a "clean" removes: the user named, the engine's, else the one running us. Under
// pkexec only the caller's own.
std::optional<uid_t> cleanUser(const Options& o) {
  const auto caller = pkexecCaller();
  if (!caller) return std::nullopt;
  uid_t uid = 0;
  struct stat st {};
  if (o.uid) {
    uid = *o.uid;
  } else if (*caller != kDirect) {
    uid = static_cast<uid_t>(*caller);
  } else if (::stat(("/proc/" + std::to_string(o.pid)).c_str(), &st) == 0) {
    uid = st.st_uid;
  } else {
    uid = ::getuid();
  }
  if (*caller != kDirect && uid != *caller) {
    std::fprintf(stderr, "velk-redirect: the rules of user %u are not the caller's\n",
                 static_cast<unsigned>(uid));
    return std::nullopt;
  }
  return uid;
}

std::string findNft() {
  for (const char* p : {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft", "/bin/nft"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

enum class NftOutput { kToStderr, kCapture, kDiscard };

// Runs `nft [-a] -f -` with `script` on its input; true when the transaction was applied. With
// kCapture, `captured` receives nft's normal output and its complaints are dropped (a listing
// of a table that is not there); with kDiscard nothing of it is shown (an expected refusal,
// such as removing a table that is gone already).
bool runNft(const std::string& nft, const std::string& script, NftOutput mode = NftOutput::kToStderr,
            std::string* captured = nullptr, bool handles = false) {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return false;
  int out[2] = {-1, -1};
  if (mode == NftOutput::kCapture && ::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return false;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    for (int fd : {in[0], in[1], out[0], out[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return false;
  }
  if (child == 0) {
    ::dup2(in[0], 0);
    if (mode == NftOutput::kCapture) {
      ::dup2(out[1], 1);
      const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      ::dup2(null, 2);
    } else if (mode == NftOutput::kDiscard) {
      const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      ::dup2(null, 1);
      ::dup2(null, 2);
    } else {
      // nft's diagnostics belong on our error output; its normal output is not ours to print.
      ::dup2(2, 1);
    }
    char* const withHandles[] = {const_cast<char*>(nft.c_str()), const_cast<char*>("-a"),
                                 const_cast<char*>("-f"), const_cast<char*>("-"), nullptr};
    char* const plain[] = {const_cast<char*>(nft.c_str()), const_cast<char*>("-f"),
                           const_cast<char*>("-"), nullptr};
    char* const env[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
    ::execve(nft.c_str(), handles ? withHandles : plain, env);
    ::_exit(127);
  }
  ::close(in[0]);
  if (out[1] >= 0) ::close(out[1]);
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
  if (out[0] >= 0) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (captured != nullptr && captured->size() < (1u << 20)) {
        captured->append(buf, static_cast<size_t>(n));
      }
    }
    ::close(out[0]);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return left == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Which engine a table serves, written into the table itself so that a later "clean" removes
// only the table of that engine's controller.
std::string ownerComment(pid_t enginePid) {
  return "velk engine " + std::to_string(static_cast<long>(enginePid));
}

struct TableInfo {
  uint64_t handle = 0;
  std::string comment;
  std::string listing;
};

// A table as `nft -a list` prints it: "table inet velk_redirect_1000 { # handle 7", then
// optionally `comment "..."`.
std::optional<TableInfo> readTable(const std::string& nft, const std::string& table) {
  std::string listing;
  if (!runNft(nft, "list table " + table + "\n", NftOutput::kCapture, &listing, true)) {
    return std::nullopt;
  }
  TableInfo t;
  const size_t h = listing.find("# handle ");
  const size_t eol = listing.find('\n');
  if (h == std::string::npos || (eol != std::string::npos && h > eol)) return std::nullopt;
  t.handle = std::strtoull(listing.c_str() + h + 9, nullptr, 10);
  if (t.handle == 0) return std::nullopt;
  if (const size_t c = listing.find("\n\tcomment \""); c != std::string::npos) {
    const size_t from = c + 11;
    const size_t to = listing.find('"', from);
    if (to != std::string::npos) t.comment = listing.substr(from, to - from);
  }
  t.listing = std::move(listing);
  return t;
}

// Table handles are never reused in a network namespace: deleting by handle can only remove
// the table this controller installed, never a later controller's.
bool deleteByHandle(const std::string& nft, uint64_t handle) {
  return runNft(nft, "delete table inet handle " + std::to_string(handle) + "\n",
                NftOutput::kDiscard);
}

// Removes `table` if it serves `enginePid`; true when no such table is left.
bool cleanFor(const std::string& nft, const std::string& table, pid_t enginePid) {
  const auto t = readTable(nft, table);
  if (!t || t->comment != ownerComment(enginePid)) return true;
  return deleteByHandle(nft, t->handle) || !readTable(nft, table);
}

// Whether a rule of the listing redirects `uid`'s connections (nft prints the user as a
// number, or with some versions and options as the name).
bool redirectsUser(const std::string& listing, uid_t uid) {
  std::vector<std::string> spellings{std::to_string(static_cast<unsigned long>(uid))};
  if (const passwd* pw = ::getpwuid(uid); pw != nullptr && pw->pw_name != nullptr) {
    spellings.push_back(pw->pw_name);
    spellings.push_back("\"" + std::string(pw->pw_name) + "\"");
  }
  for (const auto& name : spellings) {
    const std::string rule = "meta skuid " + name;
    for (size_t at = listing.find(rule); at != std::string::npos;
         at = listing.find(rule, at + 1)) {
      const char next = at + rule.size() < listing.size() ? listing[at + rule.size()] : '\n';
      if (next == ' ' || next == '\n') return true;
    }
  }
  return false;
}

// The table older builds shared, when it holds `uid`'s rules and the engine it names is gone:
// left behind by a controller of this user's that was killed. Another user's table under that
// name, or one whose engine still runs, stays.
void removeLegacyTable(const std::string& nft, uid_t uid) {
  const auto t = readTable(nft, std::string(kLegacyTable));
  if (!t || !redirectsUser(t->listing, uid)) return;
  constexpr std::string_view kOwner = "velk engine ";
  if (t->comment.rfind(kOwner, 0) == 0) {
    const auto pid = parseNumber(t->comment.c_str() + kOwner.size(), 0x7fffffff);
    if (pid && (::kill(static_cast<pid_t>(*pid), 0) == 0 || errno == EPERM)) return;
  }
  (void)deleteByHandle(nft, t->handle);
}

std::string installScript(const Options& o, uid_t uid) {
  const std::string table = tableOf(uid);
  char buf[1024];
  // "add" then "delete" drops a table this user's killed controller left in the same
  // transaction that installs the new one. Loopback destinations stay untouched: the local
  // proxy and every other local service are reached as they are. Sockets carrying the engine's
  // mark are its own outbound connections and must not come back to it.
  std::snprintf(buf, sizeof buf,
                "add table %s\n"
                "delete table %s\n"
                "table %s {\n"
                "  comment \"%s\"\n"
                "  chain output {\n"
                "    type nat hook output priority -100; policy accept;\n"
                "    meta mark 0x%" PRIx32 " return\n"
                "    ip daddr 127.0.0.0/8 return\n"
                "    ip6 daddr ::1 return\n"
                "    meta skuid %u meta l4proto tcp redirect to :%u\n"
                "  }\n"
                "}\n",
                table.c_str(), table.c_str(), table.c_str(), ownerComment(o.pid).c_str(), o.mark,
                static_cast<unsigned>(uid), static_cast<unsigned>(o.port));
  return buf;
}

// Forks the keeper. It leaves our session (no terminal or group signal reaches it; the signals
// we block stay blocked in it), holds none of the engine's pipes, and waits until the returned
// write end is gone in every process, that is, until this controller has ended, however it
// ended. Then it removes the table by the handle it was told, or, when the controller died
// before telling it, the engine's table found by its comment. After a normal stop the table is
// gone already and the removal changes nothing. -1 when the keeper cannot be started.
int startKeeper(const std::string& nft, const std::string& table, pid_t enginePid) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  const pid_t k = ::fork();
  if (k < 0) {
    ::close(p[0]);
    ::close(p[1]);
    return -1;
  }
  if (k == 0) {
    ::close(p[1]);
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ::dup2(null, 0);
    ::dup2(null, 1);
    std::string told;
    char buf[64];
    for (;;) {
      const ssize_t n = ::read(p[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (told.size() < 64) told.append(buf, static_cast<size_t>(n));
    }
    const uint64_t handle = std::strtoull(told.c_str(), nullptr, 10);
    if (handle != 0) {
      (void)deleteByHandle(nft, handle);
    } else {
      (void)cleanFor(nft, table, enginePid);
    }
    ::_exit(0);
  }
  ::close(p[0]);
  return p[1];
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
  const std::string_view verb = argc >= 2 ? argv[1] : "";
  const bool clean = verb == "clean";
  auto opts = verb == "run" || clean ? parseArgs(argc, argv, clean) : std::nullopt;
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

  const std::string nft = findNft();
  if (nft.empty()) {
    std::fprintf(stderr, "velk-redirect: the nft program is not installed\n");
    return 1;
  }
  if (clean) {
    // The engine that asks may have ended already: only the table's comment says whose it is.
    const auto user = cleanUser(*opts);
    if (!user) return 1;
    if (!cleanFor(nft, tableOf(*user), opts->pid)) {
      std::fprintf(stderr, "velk-redirect: removing the redirect rules failed\n");
      return 1;
    }
    return 0;
  }
  auto uid = engineUser(opts->pid);
  if (!uid) return 1;
  const std::string table = tableOf(*uid);
  const int keeper = startKeeper(nft, table, opts->pid);
  if (keeper < 0) {
    std::fprintf(stderr, "velk-redirect: starting the keeper: %s\n", std::strerror(errno));
    return 1;
  }
  removeLegacyTable(nft, *uid);
  if (!runNft(nft, installScript(*opts, *uid))) {
    std::fprintf(stderr, "velk-redirect: installing the redirect rules failed\n");
    return 1;
  }
  uint64_t installed = 0;
  if (const auto t = readTable(nft, table); t && t->comment == ownerComment(opts->pid)) {
    installed = t->handle;
    const std::string h = std::to_string(t->handle) + "\n";
    (void)!::write(keeper, h.data(), h.size());
  }
  std::fputs("READY\n", stdout);
  std::fflush(stdout);

  waitForStop(opts->parentPid);

  // Only the table this controller installed: a later controller of the same user may have
  // replaced it (then its keeper and its stop are the ones to remove it).
  auto gone = [&] {
    const auto t = readTable(nft, table);
    return !t || t->handle != installed;
  };
  const bool removed = installed != 0 ? deleteByHandle(nft, installed) || gone()
                                      : cleanFor(nft, table, opts->pid);
  if (!removed) {
    std::fprintf(stderr, "velk-redirect: removing the redirect rules failed\n");
    return 1;
  }
  return 0;
}
