// Transparent redirection for real, inside two network namespaces this test creates: "a" runs
// the engine, the controller with its nftables table, curl and a SOCKS5 line (microsocks, as
// another user); "b", across a veth pair, runs the origin server. Nothing outside the two
// namespaces is touched. Needs root (as CI has); skips only when the namespaces cannot be made.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "engine/manager.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"

namespace velk::engine {
namespace {

using namespace std::chrono_literals;

const std::string kSuffix = std::to_string(::getpid());
const std::string kNsA = "velk-rd-a-" + kSuffix;
const std::string kNsB = "velk-rd-b-" + kSuffix;
constexpr const char* kOriginV4 = "10.231.0.2";
constexpr const char* kOriginV6 = "fd00:231::2";
constexpr const char* kLineAddr = "10.231.0.1";   // microsocks listens here (not loopback)
constexpr const char* kLineEgress = "10.231.0.3";  // and connects from here
constexpr uint16_t kOriginPort = 8080;
constexpr uint16_t kLinePort = 1080;

bool sh(const std::string& cmd) { return test::RunCommand(cmd + " >/dev/null 2>&1").exit == 0; }
std::string out(const std::string& cmd) { return test::RunCommand(cmd + " 2>&1").out; }

std::string describe(const std::vector<ConnRecord>& recs) {
  std::string s;
  for (const auto& r : recs) {
    s += r.Process + " " + r.Dst + " line " + std::to_string(r.LineID) + "\n";
  }
  return s;
}

using test::eventually;

// Moves the calling thread (and every thread and child it starts later) into a namespace.
bool enter(const std::string& ns) {
  const std::string path = ns.empty() ? "" : "/run/netns/" + ns;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

bool canConnect(const char* ip, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &sa.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// The origin in namespace b: answers every connection with a small HTTP response and records
// the address it came from.
class Origin {
 public:
  Origin() {
    for (int family : {AF_INET, AF_INET6}) {
      const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_storage ss{};
      socklen_t len = 0;
      if (family == AF_INET) {
        auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
        sa->sin_family = AF_INET;
        sa->sin_port = htons(kOriginPort);
        len = sizeof *sa;
      } else {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
        sa->sin6_family = AF_INET6;
        sa->sin6_port = htons(kOriginPort);
        len = sizeof *sa;
      }
      if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 && ::listen(fd, 16) == 0) {
        fds_.push_back(fd);
      } else {
        ::close(fd);
      }
    }
    thread_ = std::thread([this] { loop(); });
  }
  ~Origin() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }
  bool Ok() const { return fds_.size() == 2; }
  std::vector<std::string> Peers() {
    std::lock_guard lk(mu_);
    return peers_;
  }

 private:
  void loop() {
    while (!stop_) {
      std::vector<pollfd> p;
      for (int fd : fds_) p.push_back({fd, POLLIN, 0});
      if (::poll(p.data(), p.size(), 50) <= 0) continue;
      for (const auto& e : p) {
        if (e.revents == 0) continue;
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        const int c = ::accept4(e.fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
        if (c < 0) continue;
        char host[INET6_ADDRSTRLEN] = {};
        if (ss.ss_family == AF_INET) {
          ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, host, sizeof host);
        } else {
          ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, host,
                      sizeof host);
        }
        {
          std::lock_guard lk(mu_);
          peers_.push_back(host);
        }
        static constexpr std::string_view kReply =
            "HTTP/1.0 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\norigin";
        (void)::send(c, kReply.data(), kReply.size(), MSG_NOSIGNAL);
        ::shutdown(c, SHUT_WR);
        char drain[512];
        pollfd d{c, POLLIN, 0};
        while (::poll(&d, 1, 1000) > 0 && ::recv(c, drain, sizeof drain, 0) > 0) {
        }
        ::close(c);
      }
    }
  }
  std::vector<int> fds_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> peers_;
};

class RedirectNetns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) {
      skip_ = "transparent redirection tests need root to create network namespaces";
      return;
    }
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const std::string va = "vrda" + kSuffix.substr(0, 9), vb = "vrdb" + kSuffix.substr(0, 9);
    const bool made =
        sh("ip netns add " + kNsA) && sh("ip netns add " + kNsB) &&
        sh("ip -n " + kNsA + " link add " + va + " type veth peer name " + vb + " netns " +
           kNsB) &&
        sh("ip -n " + kNsA + " addr add 10.231.0.1/24 dev " + va) &&
        sh("ip -n " + kNsA + " addr add 10.231.0.3/24 dev " + va) &&
        sh("ip -n " + kNsA + " addr add fd00:231::1/64 dev " + va + " nodad") &&
        sh("ip -n " + kNsB + " addr add 10.231.0.2/24 dev " + vb) &&
        sh("ip -n " + kNsB + " addr add fd00:231::2/64 dev " + vb + " nodad") &&
        sh("ip -n " + kNsA + " link set lo up") && sh("ip -n " + kNsA + " link set " + va + " up") &&
        sh("ip -n " + kNsB + " link set lo up") && sh("ip -n " + kNsB + " link set " + vb + " up");
    if (!made || home_ < 0) {
      skip_ = "cannot create network namespaces with a veth pair here (ip netns / veth)";
      return;
    }
    if (test::FindProgram("curl").empty() || test::FindProgram("nft").empty() ||
        test::FindProgram("microsocks").empty() || test::FindProgram("setpriv").empty()) {
      throw std::runtime_error("curl, nft, microsocks and setpriv are needed");
    }
    if (!enter(kNsB)) throw std::runtime_error("setns b");
    origin_ = new Origin();  // its sockets stay in b
    if (!enter(kNsA)) throw std::runtime_error("setns a");
    if (!origin_->Ok()) throw std::runtime_error("origin listen failed");
    // The line runs as another user, whose connections are not redirected, and connects out
    // from its own address, so the origin can tell relayed connections from direct ones.
    socks_ = new test::Subprocess(test::Subprocess::Start(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "microsocks", "-i",
         kLineAddr, "-p", std::to_string(kLinePort), "-b", kLineEgress}));
    if (!eventually([] { return canConnect(kLineAddr, kLinePort); })) {
      throw std::runtime_error("microsocks did not come up");
    }
    ::setenv("VELK_REDIRECT_CONTROLLER", VELK_REDIRECT_BINARY, 1);
    // An unrelated table of someone else's, which must survive everything below.
    sh("nft add table inet bystander");
  }
  static void TearDownTestSuite() {
    delete socks_;
    socks_ = nullptr;
    if (home_ >= 0) {
      ::setns(home_, CLONE_NEWNET);
      ::close(home_);
      home_ = -1;
    }
    delete origin_;
    origin_ = nullptr;
    sh("ip netns del " + kNsA);
    sh("ip netns del " + kNsB);
    ::unsetenv("VELK_REDIRECT_CONTROLLER");
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  std::unique_ptr<Manager> engine() { return std::make_unique<Manager>("127.0.0.1:0", "", true); }
  static void addLine(Manager& m) {
    m.GetPool().Add(test::MakeLine(LineType::kSOCKS5, kLinePort, "", "", kLineAddr));
  }
  // The validation at start reaches the line with an unmarked connection of the engine's own,
  // which comes back redirected and goes on direct: wait for it, so the counts below are the
  // programs' alone.
  static std::vector<ConnRecord> afterValidation(Manager& m) {
    eventually([&] {
      for (const auto& r : m.GetStats().History.List()) {
        if (r.Dst == std::string(kLineAddr) + ":1080") return true;
      }
      return false;
    });
    return m.GetStats().History.List();
  }
  static std::vector<ConnRecord> since(Manager& m, size_t n) {
    auto all = m.GetStats().History.List();
    // Newest first.
    all.resize(all.size() - std::min(n, all.size()));
    return all;
  }
  static std::string curl(const std::string& url) {
    return test::RunCommand("curl --noproxy '*' -sS -m 10 " + url + " 2>/dev/null").out;
  }
  // The engine's user's table (the tests run as root).
  static std::string ourName() { return "inet velk_redirect_" + std::to_string(::geteuid()); }
  static bool ourTable() { return sh("nft list table " + ourName()); }

  static inline std::string skip_;
  static inline int home_ = -1;
  static inline Origin* origin_ = nullptr;
  static inline test::Subprocess* socks_ = nullptr;
};

TEST_F(RedirectNetns, ProgramIgnoringProxiesIsRelayedThroughTheLine) {
  auto m = engine();
  ASSERT_TRUE(m->Start()) << "start";
  addLine(*m);
  const size_t settled = afterValidation(*m).size();
  const int64_t accepted = m->GetStats().Accepted.load();
  EXPECT_TRUE(m->WFPActive());
  ASSERT_TRUE(ourTable());
  const size_t before = origin_->Peers().size();

  EXPECT_EQ(curl(std::string("http://") + kOriginV4 + ":8080/"), "origin");
  // The connection reached the origin from the line's address: microsocks carried it.
  ASSERT_EQ(origin_->Peers().size(), before + 1);
  EXPECT_EQ(origin_->Peers().back(), kLineEgress);

  // IPv6, sent direct by a rule: the session's direct connection carries the mark too.
  ASSERT_TRUE(m->SetRule("curl", "direct"));
  EXPECT_EQ(curl(std::string("http://[") + kOriginV6 + "]:8080/"), "origin");
  ASSERT_EQ(origin_->Peers().size(), before + 2);
  EXPECT_EQ(origin_->Peers().back(), "fd00:231::1");

  // One session per program connection: the engine's own connections (to the line at a
  // non-loopback address, and direct), made by the same user, were not redirected back to it.
  ASSERT_TRUE(eventually([&] { return since(*m, settled).size() == 2; }))
      << describe(m->GetStats().History.List());
  EXPECT_EQ(m->GetStats().Accepted.load(), accepted + 2);
  std::map<std::string, int64_t> lineOf;
  for (const auto& rec : since(*m, settled)) {
    EXPECT_EQ(rec.Process, "curl");
    lineOf[rec.Dst] = rec.LineID;
  }
  EXPECT_EQ(lineOf, (std::map<std::string, int64_t>{{"10.231.0.2:8080", 1},
                                                    {"[fd00:231::2]:8080", 0}}));

  ASSERT_TRUE(m->Stop());
  EXPECT_FALSE(m->WFPActive());
  // Stop leaves no rule behind and the bystander alone; programs connect directly again.
  EXPECT_FALSE(ourTable());
  EXPECT_TRUE(sh("nft list table inet bystander"));
  EXPECT_EQ(curl(std::string("http://") + kOriginV4 + ":8080/"), "origin");
  EXPECT_EQ(origin_->Peers().back(), "10.231.0.1");
}

TEST_F(RedirectNetns, BlockRuleClosesWithoutBytes) {
  auto m = engine();
  ASSERT_TRUE(m->SetRule("curl", "block"));
  ASSERT_TRUE(m->Start());
  addLine(*m);
  const size_t before = origin_->Peers().size();
  auto r = test::RunCommand("curl --noproxy '*' -s -m 10 -o /dev/null -w '%{http_code} %{size_download}' http://" +
                            std::string(kOriginV4) + ":8080/");
  // Connected (redirected), then closed: an empty reply or a reset, never a byte.
  EXPECT_TRUE(r.exit == 52 || r.exit == 56) << r.exit;
  EXPECT_EQ(r.out, "000 0");
  EXPECT_EQ(origin_->Peers().size(), before);
  EXPECT_TRUE(eventually([&] { return m->GetStats().Failed.load() == 1; }));
  ASSERT_TRUE(m->Stop());
}

TEST_F(RedirectNetns, EngineOwnUnmarkedConnectionGoesStraightOn) {
  // A browser-style session through the main listener, routed direct: the engine's dial to the
  // origin carries no mark, is redirected like any program's, and must still reach the origin
  // once, directly, instead of being routed a second time.
  auto m = engine();
  ASSERT_TRUE(m->SetRule("curl", "direct"));
  ASSERT_TRUE(m->Start());
  addLine(*m);
  const size_t settled = afterValidation(*m).size();
  const std::string proxy = m->BoundAddr();
  auto r = test::RunCommand("curl -sS -m 10 -x socks5://" + proxy + " http://" +
                            std::string(kOriginV4) + ":8080/ 2>&1");
  EXPECT_EQ(r.out, "origin");
  EXPECT_EQ(origin_->Peers().back(), "10.231.0.1");
  ASSERT_TRUE(eventually([&] { return since(*m, settled).size() == 2; }))
      << describe(m->GetStats().History.List());
  for (const auto& rec : since(*m, settled)) EXPECT_EQ(rec.LineID, 0) << rec.Process;
  ASSERT_TRUE(m->Stop());
}

// The controller the engine runs: the velk-redirect whose parent is this process.
pid_t engineController() {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream st(e.path() / "stat");
    std::string line((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
    // "pid (comm) state ppid ...": the command may hold spaces, the last ')' ends it.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != ::getpid()) continue;
    const pid_t pid = std::stoi(name);
    std::ifstream f("/proc/" + name + "/cmdline");
    std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (cmd.find("velk-redirect") != std::string::npos &&
        cmd.find(std::string("run") + '\0') != std::string::npos) {
      return pid;
    }
  }
  return 0;
}

TEST_F(RedirectNetns, KilledControllerTakesItsRulesWithIt) {
  test::LogCapture log;
  auto m = engine();
  ASSERT_TRUE(m->Start());
  addLine(*m);
  afterValidation(*m);
  ASSERT_TRUE(ourTable());
  const pid_t ctl = engineController();
  ASSERT_GT(ctl, 0);
  ASSERT_EQ(::kill(ctl, SIGKILL), 0);

  // Noticed without anyone asking: the status says so, the log says why, and no rule is left
  // that would send the user's connections to a listener nobody serves.
  ASSERT_TRUE(eventually([&] { return !m->WFPActive(); }));
  ASSERT_TRUE(eventually([] { return !ourTable(); }));
  EXPECT_TRUE(m->Running());
  ASSERT_TRUE(eventually([&] { return !log.Matching("WFP 控制程序意外退出").empty(); }));
  EXPECT_EQ(log.Matching("WFP 控制程序意外退出"),
            "engine WFP 控制程序意外退出（signal: killed），透明接管已停止，重定向规则已移除\n");
  EXPECT_TRUE(sh("nft list table inet bystander"));
  const size_t before = origin_->Peers().size();
  EXPECT_EQ(curl(std::string("http://") + kOriginV4 + ":8080/"), "origin");
  ASSERT_EQ(origin_->Peers().size(), before + 1);
  EXPECT_EQ(origin_->Peers().back(), "10.231.0.1");  // direct, not through the line

  auto st = m->Stop();
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_FALSE(ourTable());
  // The next start installs the rules again.
  ASSERT_TRUE(m->Start());
  EXPECT_TRUE(m->WFPActive());
  EXPECT_TRUE(ourTable());
  ASSERT_TRUE(m->Stop());
  EXPECT_FALSE(ourTable());
}

TEST_F(RedirectNetns, ControllerKeeperRemovesRulesWhenNobodyElseCan) {
  // Without the engine's own cleanup (an engine without root's rights), a controller killed
  // with SIGKILL still leaves nothing behind: its keeper removes the table.
  struct Case {
    const char* name;
    bool killEngine;  // the engine dies instead: the controller removes its table itself
  } cases[] = {{"controller killed", false}, {"engine killed", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pidFile = "/tmp/velk-rd-ctl-" + kSuffix;
    const std::string self = std::to_string(::getpid());
    auto parent = test::Subprocess::Start({"sleep", "60"});
    auto ctl = platform::StartControllerProcess(
        {"/bin/sh", "-c", "echo $$ > " + pidFile + "; exec \"$0\" \"$@\"", VELK_REDIRECT_BINARY,
         "run", "--port", "4321", "--pid", self, "--parent-pid",
         std::to_string(c.killEngine ? parent.Pid() : ::getpid())});
    ASSERT_TRUE(ctl) << ctl.error().Text();
    std::ifstream f(pidFile);
    pid_t pid = 0;
    f >> pid;
    std::remove(pidFile.c_str());
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(ourTable());
    EXPECT_NE(out("nft list table " + ourName()).find(":4321"), std::string::npos);
    ASSERT_EQ(::kill(c.killEngine ? parent.Pid() : pid, SIGKILL), 0);
    EXPECT_TRUE(eventually([] { return !ourTable(); }));
    EXPECT_TRUE(eventually([&] { return !(*ctl)->Running(); }));
    auto st = (*ctl)->Close();
    EXPECT_TRUE(st) << st.error().Text();
    EXPECT_TRUE(sh("nft list table inet bystander"));
  }
}

TEST_F(RedirectNetns, LeftoverTableIsReplacedAtTheNextStart) {
  // A table of a controller that could not remove it (here: put there by hand, as a killed
  // controller whose keeper was killed too would leave it).
  ASSERT_TRUE(sh("nft add table " + ourName()));
  ASSERT_TRUE(sh("nft add chain " + ourName() + " output '{ type nat hook output priority -100; }'"));
  ASSERT_TRUE(sh("nft add rule " + ourName() + " output meta l4proto tcp redirect to :4321"));
  auto m = engine();
  ASSERT_TRUE(m->Start());
  addLine(*m);
  const std::string rules = out("nft list table " + ourName());
  EXPECT_EQ(rules.find(":4321"), std::string::npos) << rules;
  EXPECT_NE(rules.find(":1091"), std::string::npos) << rules;
  EXPECT_EQ(curl(std::string("http://") + kOriginV4 + ":8080/"), "origin");
  ASSERT_TRUE(m->Stop());
  EXPECT_FALSE(ourTable());
  EXPECT_TRUE(sh("nft list table inet bystander"));
}

TEST_F(RedirectNetns, TableOfOlderBuildsGoesOnlyWhenItIsThisUsersLeftover) {
  // Older builds named every user's table "inet velk_redirect". A start removes it when it
  // redirects this user's connections and its engine is gone; another user's, or one whose
  // engine still runs, is not ours to remove.
  auto live = test::Subprocess::Start({"sleep", "60"});
  struct Case {
    const char* name;
    std::string comment;  // "" for none
    uid_t user;
    bool removed;
  } cases[] = {
      {"this user's, no engine named", "", ::geteuid(), true},
      {"this user's, engine gone", "velk engine 2147483646", ::geteuid(), true},
      {"this user's, engine running", "velk engine " + std::to_string(live.Pid()), ::geteuid(),
       false},
      {"another user's", "velk engine 2147483646", 65534, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sh("nft delete table inet velk_redirect");
    ASSERT_TRUE(sh("nft add table inet velk_redirect" +
                   (c.comment.empty() ? std::string() : " '{ comment \"" + c.comment + "\"; }'")));
    ASSERT_TRUE(sh("nft add chain inet velk_redirect output '{ type nat hook output priority -100; }'"));
    ASSERT_TRUE(sh("nft add rule inet velk_redirect output meta skuid " + std::to_string(c.user) +
                   " meta l4proto tcp redirect to :4321"));
    auto m = engine();
    ASSERT_TRUE(m->Start());
    EXPECT_TRUE(ourTable());
    EXPECT_EQ(sh("nft list table inet velk_redirect"), !c.removed);
    ASSERT_TRUE(m->Stop());
    EXPECT_FALSE(ourTable());
    EXPECT_EQ(sh("nft list table inet velk_redirect"), !c.removed);
    EXPECT_TRUE(sh("nft list table inet bystander"));
  }
  sh("nft delete table inet velk_redirect");
}

TEST_F(RedirectNetns, EnginesOfTwoUsersKeepTheirOwnTables) {
  // The engine runs as this user; another user's engine (a process of a user with no other
  // process here: the line's user must stay unredirected) gets a controller of its own,
  // started as the engine would start it. Neither start, stop, kill nor clean-up of one
  // touches the other's rules.
  const std::string theirs = "inet velk_redirect_61234";
  auto other = test::Subprocess::Start(
      {"setpriv", "--reuid=61234", "--regid=61234", "--clear-groups", "sleep", "60"});
  ASSERT_TRUE(eventually([&] {
    return out("stat -c %u /proc/" + std::to_string(other.Pid())) == "61234\n";
  }));
  const std::string pidFile = "/tmp/velk-rd-other-" + kSuffix;
  auto startTheirs = [&]() -> std::pair<std::unique_ptr<platform::RedirectController>, pid_t> {
    const std::string pid = std::to_string(other.Pid());
    auto ctl = platform::StartControllerProcess(
        {"/bin/sh", "-c", "echo $$ > " + pidFile + "; exec \"$0\" \"$@\"", VELK_REDIRECT_BINARY,
         "run", "--port", "4321", "--pid", pid, "--parent-pid", pid});
    if (!ctl) {
      ADD_FAILURE() << ctl.error().Text();
      return {};
    }
    std::ifstream f(pidFile);
    pid_t p = 0;
    f >> p;
    std::remove(pidFile.c_str());
    return {std::move(*ctl), p};
  };
  auto relayed = [&] {
    const size_t before = origin_->Peers().size();
    return curl(std::string("http://") + kOriginV4 + ":8080/") == "origin" &&
           origin_->Peers().size() == before + 1 && origin_->Peers().back() == kLineEgress;
  };

  // Ours first, then theirs: theirs does not replace ours.
  auto m = engine();
  ASSERT_TRUE(m->Start());
  addLine(*m);
  afterValidation(*m);
  auto [ctl, ctlPid] = startTheirs();
  ASSERT_TRUE(ctl);
  ASSERT_TRUE(ourTable());
  ASSERT_TRUE(sh("nft list table " + theirs));
  EXPECT_NE(out("nft list table " + theirs).find("meta skuid 61234"), std::string::npos);
  EXPECT_NE(out("nft list table " + ourName()).find(":1091"), std::string::npos);
  EXPECT_TRUE(relayed());

  // Their stop removes their table only.
  EXPECT_TRUE(ctl->Close());
  EXPECT_FALSE(sh("nft list table " + theirs));
  EXPECT_TRUE(ourTable());
  EXPECT_TRUE(m->WFPActive());
  EXPECT_TRUE(relayed());

  // Their controller killed: its keeper removes their table, not ours.
  std::tie(ctl, ctlPid) = startTheirs();
  ASSERT_TRUE(ctl);
  ASSERT_GT(ctlPid, 0);
  ASSERT_EQ(::kill(ctlPid, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return !sh("nft list table " + theirs); }));
  EXPECT_TRUE(ourTable());
  EXPECT_TRUE(relayed());
  (void)ctl->Close();

  // Ours killed while theirs runs: our engine's clean-up and keeper leave theirs alone.
  std::tie(ctl, ctlPid) = startTheirs();
  ASSERT_TRUE(ctl);
  const pid_t mine = engineController();
  ASSERT_GT(mine, 0);
  ASSERT_EQ(::kill(mine, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !m->WFPActive(); }));
  ASSERT_TRUE(eventually([] { return !ourTable(); }));
  EXPECT_TRUE(sh("nft list table " + theirs));
  (void)m->Stop();

  // Ours started while theirs runs, then stopped: theirs stays throughout.
  ASSERT_TRUE(m->Start());
  EXPECT_TRUE(ourTable());
  EXPECT_TRUE(sh("nft list table " + theirs));
  EXPECT_TRUE(relayed());
  ASSERT_TRUE(m->Stop());
  EXPECT_FALSE(ourTable());
  EXPECT_TRUE(sh("nft list table " + theirs));
  EXPECT_TRUE(ctl->Close());
  EXPECT_FALSE(sh("nft list table " + theirs));
  EXPECT_TRUE(sh("nft list table inet bystander"));
}

TEST_F(RedirectNetns, ControllerWithoutPrivilegeFailsStartAndChangesNothing) {
  // The controller run as an ordinary user: nft refuses, and the engine must not come up.
  test::TempDir dir;
  dir.Write("ctl", std::string("#!/bin/sh\nexec setpriv --reuid=65534 --regid=65534 "
                               "--clear-groups ") +
                       VELK_REDIRECT_BINARY + " \"$@\"\n");
  ::chmod(dir.File("ctl").c_str(), 0755);
  ::setenv("VELK_REDIRECT_CONTROLLER", dir.File("ctl").c_str(), 1);
  const std::string before = out("nft list ruleset");
  auto m = engine();
  auto st = m->Start();
  ::setenv("VELK_REDIRECT_CONTROLLER", VELK_REDIRECT_BINARY, 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "启动 WFP TCP 透明代理失败: WFP 控制程序提前退出: exit status 1");
  EXPECT_FALSE(m->Running());
  EXPECT_FALSE(m->WFPActive());
  EXPECT_EQ(out("nft list ruleset"), before);
  // Everything this start opened is closed again: the transparent port is free.
  EXPECT_EQ(test::RunCommand("curl -s -m 2 http://127.0.0.1:1091/ >/dev/null 2>&1; echo $?").out,
            "7\n");
}

}  // namespace
}  // namespace velk::engine
