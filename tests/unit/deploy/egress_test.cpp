// The multi-address egress check: the server's address list from the host probe, and whole
// checks against a real tunnel server holding many addresses in a network namespace of the
// test's own, with a probe that reports each connection's source address.

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "app/egress.hpp"
#include "engine/line.hpp"
#include "support/process.hpp"

namespace velk::app {
namespace {

using namespace std::chrono_literals;

TEST(ServerIPs, FromTheHostProbe) {
  struct Case {
    std::string name;
    std::string probe;
    std::vector<std::string> want;
  } cases[] = {
      {"global addresses, repeats and junk",
       "__IPS=203.0.113.6,203.0.113.5, 203.0.113.5,127.0.0.1,169.254.1.1,bad,,\n__LOCAL=\n",
       {"203.0.113.5", "203.0.113.6"}},
      {"a /29 from the written address to the end of the block",
       "__IPS=\n__LOCAL=127.0.0.0/8,127.0.0.1,198.51.100.8/29,\n",
       {"198.51.100.10", "198.51.100.11", "198.51.100.12", "198.51.100.13", "198.51.100.14",
        "198.51.100.15", "198.51.100.8", "198.51.100.9"}},
      {"a block written from its middle", "__LOCAL=10.0.0.6/30\n", {"10.0.0.6", "10.0.0.7"}},
      {"no markers", "nothing\n", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseServerIPs(c.probe);
    std::sort(c.want.begin(), c.want.end());  // text order here; numeric order checked below
    std::vector<std::string> sorted = got;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, c.want);
  }
  // Ascending numeric order, and a /16 stops at 1,024 in all.
  auto big = parseServerIPs("__IPS=9.9.9.9,\n__LOCAL=100.64.0.0/16,\n");
  ASSERT_EQ(big.size(), kMaxServerIPs);
  EXPECT_EQ(big[0], "9.9.9.9");
  EXPECT_EQ(big[1], "100.64.0.0");
  EXPECT_EQ(big[2], "100.64.0.1");
  EXPECT_EQ(big[257], "100.64.1.0");
  EXPECT_EQ(big.back(), "100.64.3.254");
}

TEST(ServerIPs, ProbeHostPortAndSummary) {
  EXPECT_EQ(probeHostPort("https://ifconfig.me/ip"), "ifconfig.me:443");
  EXPECT_EQ(probeHostPort("http://ifconfig.me/ip"), "ifconfig.me:80");
  EXPECT_EQ(probeHostPort("HTTP://x/"), "x:443");  // only exactly "http" means port 80
  EXPECT_EQ(probeHostPort("http://[::1]:8080/"), "[::1]:8080");
  // Without a scheme there is no host to take, and the result is empty.
  EXPECT_EQ(probeHostPort("ifconfig.me/ip"), "");
  EXPECT_EQ(ipSummary({}), "");
  // Only the status "ok" counts as a matching egress: two results were checked, one of them is
  // "ok".
  EXPECT_EQ(ipSummary({{"a", "", "ok", ""}, {"b", "", "target", "x"}}),
            "（检查 2 个 IP，出口一致 1 个）");
}

// ----- in a network namespace -----------------------------------------------------------------

constexpr int kOthers = 34;  // more than one gate of 32

/// A namespace "server" behind a veth pair: 10.231.0.1 on this side; 10.231.0.2 and up on
/// the other, where a real velk-tunnel listens on every address.
class EgressNet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
    // The process id keeps the names of parallel runs apart. At most five digits are used because
    // Linux limits interface names to 15 characters; "vkh12345" has 8.
    const std::string id = std::to_string(::getpid() % 100000);
    ns_ = "velkeg" + id;
    host_ = "vkh" + id;
    // set -e stops the chain at the first failing command, so a zero exit means that every step
    // worked.
    std::string cmd = "set -e; ip netns add " + ns_ + "; ip link add " + host_ +
                      " type veth peer name vkn" + id + " netns " + ns_ +
                      "; ip addr add 10.231.0.1/24 dev " + host_ + "; ip link set " + host_ +
                      " up; ip -n " + ns_ + " link set lo up; ip -n " + ns_ + " link set vkn" +
                      id + " up";
    for (int i = 2; i <= kOthers + 2; ++i) {
      cmd += "; ip -n " + ns_ + " addr add 10.231.0." + std::to_string(i) + "/24 dev vkn" + id;
    }
    // The parentheses make the redirection cover the whole chain, so the skip message can show
    // whichever command failed.
    auto r = test::RunCommand("(" + cmd + ") 2>&1");
    if (r.exit != 0) {
      // A chain that broke off halfway may leave the namespace or the link behind. It is removed
      // here because TearDown does nothing while made_ is false.
      test::RunCommand("ip netns del " + ns_ + " 2>/dev/null; ip link del " + host_ + " 2>/dev/null");
      GTEST_SKIP() << "cannot create a network namespace here: " << r.out;
    }
    // Set before anything is started, so that TearDown also cleans up when a later step skips the
    // test.
    made_ = true;

    // The probe answers with the source address it sees; 10.231.0.4 stands for a server
    // whose traffic leaves through another address.
    probePort_ = test::FreePort();
    dir_.Write("probe.py", R"PY(import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        ip = self.client_address[0]
        body = ("10.231.0.99" if ip == "10.231.0.4" else ip) if self.path == "/ip" else "none"
        self.send_response(200 if self.path == "/ip" else 404)
        self.end_headers()
        self.wfile.write(("origin: " + body + "\n").encode())
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer(("10.231.0.1", int(sys.argv[1])), H).serve_forever()
)PY");
    probe_ = test::Subprocess::Start({"python3", dir_.File("probe.py"), std::to_string(probePort_)});

    // gen-cert has to come first: print-pin and the server both work on the certificate it puts in
    // dir_.
    pin_ = test::CommandOutput(std::string("'") + VELK_TUNNEL_BINARY + "' gen-cert --cert-dir '" +
                               dir_.Path() + "' --host 10.231.0.2 | tail -n 1");
    pin_ = test::CommandOutput(std::string("'") + VELK_TUNNEL_BINARY + "' print-pin --cert-dir '" +
                               dir_.Path() + "'");
    // Gives a port from 20000 to 39999. The server listens inside the namespace, whose ports are
    // separate from those on this side.
    port_ = 20000 + static_cast<int>(::getpid() % 20000);
    server_ = test::Subprocess::Start(
        {"ip", "netns", "exec", ns_, "env", "VELK_LISTEN=:" + std::to_string(port_),
         "VELK_PASSWORD=" + password_, "VELK_CERT_DIR=" + dir_.Path(), VELK_TUNNEL_BINARY,
         "serve"},
        dir_.File("server.log"));
    // The server is tried from inside its namespace over loopback and the probe from this side,
    // each where it listens.
    if (!waitTCP("ip netns exec " + ns_ + " ", "127.0.0.1", port_) ||
        !waitTCP("", "10.231.0.1", probePort_)) {
      GTEST_SKIP() << "the tunnel server or the probe did not start: "
                   << test::CommandOutput("cat " + dir_.File("server.log"));
    }
    // deployMultiIP hands its outcome back as a plain return value, so the test's thread is busy
    // during a check and io_ needs a thread of its own. Until then work_ keeps run() from
    // returning for lack of work.
    thread_ = std::thread([this] { io_.run(); });
  }
  // The order matters. Dropping the work guard and cancelling the tasks lets io_.run() return,
  // without which join() would wait forever. The processes are stopped next, and the link and the
  // namespace go last.
  void TearDown() override {
    if (!made_) return;
    work_.reset();
    tasks_->CancelAll();
    // The thread does not exist when SetUp skipped because the server or the probe failed to
    // start.
    if (thread_.joinable()) thread_.join();
    server_.Stop();
    probe_.Stop();
    test::RunCommand("ip link del " + host_ + " 2>/dev/null; ip netns del " + ns_ + " 2>/dev/null");
  }

  // Python and the server start slowly on a loaded machine.
  static bool waitTCP(const std::string& prefix, const std::string& host, int port) {
    // Up to 300 tries with 50 ms between them, so at least 15 seconds pass before giving up.
    // Opening bash's /dev/tcp path makes a TCP connection, and the prefix lets the same command
    // run inside the namespace.
    for (int i = 0; i < 300; ++i) {
      if (test::RunCommand(prefix + "bash -c 'exec 3<>/dev/tcp/" + host + "/" +
                           std::to_string(port) + "' 2>/dev/null")
              .exit == 0) {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Both ends are included: addresses(2, 3) gives two entries.
  std::vector<std::string> addresses(int from, int to) const {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back("10.231.0." + std::to_string(i));
    return out;
  }
  // Runs a whole check as a deployment would: host is the address the user entered, list is what
  // the server reports as its own, and probePath selects whether the probe answers with an address
  // ("/ip") or with a 404. The host does not have to be in the list.
  MultiIPOutcome check(const std::string& host, std::vector<std::string> list,
                       const std::string& probePath) {
    engine::LineSpec spec;
    spec.IP = host;
    spec.Port = std::to_string(port_);
    spec.Password = password_;
    spec.Type.value = "3";
    spec.Label = "自建";
    spec.Pin = pin_;
    DeployParams p{host, port_, password_,
                   "http://10.231.0.1:" + std::to_string(probePort_) + probePath, spec.ToJSON()};
    // The check runs on io_ and in the same task group that TearDown cancels.
    DeployRunner run{[this]() -> net::io_context& { return io_; }, tasks_};
    return deployMultiIP(run, pin_, std::move(list),
                         [this](const std::string& s) {
                           // progress_ is written here and read by saw(), possibly on different
                           // threads, so both take mu_.
                           std::lock_guard lk(mu_);
                           progress_.push_back(s);
                         },
                         p);
  }
  bool saw(const std::string& s) {
    std::lock_guard lk(mu_);
    return std::find(progress_.begin(), progress_.end(), s) != progress_.end();
  }

  test::TempDir dir_;
  std::string ns_, host_;
  bool made_ = false;
  uint16_t probePort_ = 0;
  int port_ = 0;
  std::string pin_;
  std::string password_ = "egress-test-password";
  test::Subprocess probe_, server_;
  net::io_context io_;
  // Declared after io_, whose executor it needs. It is optional so that TearDown can destroy the
  // guard while the context is still in use.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_{io_.get_executor()};
  std::shared_ptr<TaskGroup> tasks_ = TaskGroup::Create();
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> progress_;
};

TEST_F(EgressNet, EveryAddressCheckedInParallel) {
  // .2 entry, .3 … .36 the others; .4 leaves elsewhere; .250 is nobody's.
  auto list = addresses(2, kOthers + 2);
  list.push_back("10.231.0.250");
  auto out = check("10.231.0.2", list, "/ip");
  // 36 results: the 35 addresses of the server and 10.231.0.250. The entry comes first.
  ASSERT_EQ(out.results.size(), list.size());
  EXPECT_EQ(out.note, "");
  EXPECT_EQ(out.results[0].IP, "10.231.0.2");
  EXPECT_EQ(out.results[0].Status, "ok") << out.results[0].Err;
  EXPECT_EQ(out.results[0].Egress, "10.231.0.2");
  // Counts the good addresses for the checks below. With one mismatch and one unreachable address
  // it ends at 34.
  int ok = 0;
  for (const auto& r : out.results) {
    SCOPED_TRACE(r.IP);
    if (r.IP == "10.231.0.4") {
      EXPECT_EQ(r.Status, "mismatch");
      EXPECT_EQ(r.Err, "实际出口是 10.231.0.99");
    } else if (r.IP == "10.231.0.250") {
      EXPECT_EQ(r.Status, "unreachable");
      EXPECT_FALSE(r.Err.empty());
    } else {
      EXPECT_EQ(r.Status, "ok") << r.Err;
      ++ok;
    }
  }
  // Lines: the entered one, then every other "ok" address in address order.
  ASSERT_EQ(out.lines.size(), static_cast<size_t>(ok));
  EXPECT_EQ(out.lines[0]["ip"], "10.231.0.2");
  EXPECT_EQ(out.lines[1]["ip"], "10.231.0.3");
  EXPECT_EQ(out.lines[2]["ip"], "10.231.0.5");
  EXPECT_EQ(out.lines[1]["pin"], pin_);
  const int total = static_cast<int>(list.size());
  EXPECT_TRUE(saw("服务器上有 " + std::to_string(total) + " 个 IP，逐个确认「从哪个 IP 进、就从哪个 IP 出」…"));
  EXPECT_TRUE(saw("已检查 33/" + std::to_string(total) + " 个 IP …"));
  EXPECT_TRUE(saw("检查完 " + std::to_string(total) + " 个 IP：出口一致 " + std::to_string(ok) +
                  " 个，出口未确认 0 个，未通过 2 个"));
}

// The tunnel works but the probe names no address, so nothing can be said about the egress. The
// entry's result carries the details and the other one just says that the probe is unusable.
// Unconfirmed addresses do not count as failed, and both still become lines.
TEST_F(EgressNet, ProbeWithoutAddressLeavesTheEgressUnconfirmed) {
  auto out = check("10.231.0.2", addresses(2, 3), "/none");
  ASSERT_EQ(out.results.size(), 2u);
  EXPECT_EQ(out.results[0].Status, "unverified");
  EXPECT_EQ(out.results[0].Err, "探针没返回 IP（探针返回 HTTP 404，内容里没有 IP），出口未确认");
  EXPECT_EQ(out.results[1].Status, "unverified");
  EXPECT_EQ(out.results[1].Err, "探针不可用，出口未确认");
  EXPECT_EQ(out.lines.size(), 2u);
  EXPECT_TRUE(saw("检查完 2 个 IP：出口一致 0 个，出口未确认 2 个，未通过 0 个"));
}

// The entry is listed last and still comes first in the results. As it cannot be reached, the
// other two are marked as skipped although the server does listen on them, and a single line is
// left.
TEST_F(EgressNet, UnreachableEntrySkipsTheRest) {
  auto out = check("10.231.0.250", {"10.231.0.2", "10.231.0.3", "10.231.0.250"}, "/ip");
  ASSERT_EQ(out.results.size(), 3u);
  EXPECT_EQ(out.results[0].IP, "10.231.0.250");
  EXPECT_EQ(out.results[0].Status, "unreachable");
  EXPECT_EQ(out.results[1].Status, "skipped");
  EXPECT_EQ(out.results[1].Err, "本机连不上服务器，没能检查");
  EXPECT_EQ(out.lines.size(), 1u);
}

// An entered address that the server does not hold itself, as behind NAT, cannot be compared with
// the list, so there are no results. The note mentions the server's own addresses, two of them
// here, and it is left out when there is just one.
TEST_F(EgressNet, EntryOutsideTheListIsOneLineWithANote) {
  auto out = check("203.0.113.7", addresses(2, 3), "/ip");
  EXPECT_TRUE(out.results.empty());
  EXPECT_EQ(out.lines.size(), 1u);
  EXPECT_TRUE(out.note.starts_with("服务器地址 203.0.113.7 不在服务器本机的 IPv4 地址里"));
  EXPECT_NE(out.note.find("其余 2 个地址"), std::string::npos);
  // A single address behind NAT: no note either.
  EXPECT_EQ(check("203.0.113.7", addresses(2, 2), "/ip").note, "");
}

}  // namespace
}  // namespace velk::app
