// What other programs and users of this machine can do to the proxy: loop it back into itself,
// use it from another account, exhaust its descriptors or pile up UDP associations.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "app/config.hpp"
#include "common/hostport.hpp"
#include "common/resolver.hpp"
#include "engine/dial.hpp"
#include "engine/inbound.hpp"
#include "engine/manager.hpp"
#include "platform/limits.hpp"
#include "platform/netlocal.hpp"
#include "support/eventually.hpp"
#include "support/fake_dns.hpp"
#include "support/log_capture.hpp"
#include "support/peers.hpp"

namespace velk::engine {
namespace {

using namespace std::chrono_literals;

using test::eventually;

tcp::endpoint endpointOf(const std::string& addr) {
  auto hp = SplitHostPort(addr);
  return {net::ip::make_address(hp->host), static_cast<uint16_t>(std::stoi(hp->port))};
}

// Reads up to `n` bytes, until the peer closes, or until 5 s pass: a proxy that fails to refuse
// fails the test instead of hanging it. `closed` tells whether the peer closed.
std::string readUpTo(tcp::socket& s, size_t n, bool* closed = nullptr) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + 5s;
  if (closed != nullptr) *closed = false;
  while (out.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{s.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t got = ::recv(s.native_handle(), buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) {
      if (closed != nullptr) *closed = true;
      break;
    }
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

// A SOCKS5 request for a host given by name (ATYP 3), as any client may spell it.
std::string socksRequest(int cmd, const std::string& host, uint16_t port) {
  std::string req("\x05\x01\x00\x05", 4);
  req.push_back(static_cast<char>(cmd));
  req += std::string("\x00\x03", 2);
  req.push_back(static_cast<char>(host.size()));
  req += host;
  req.push_back(static_cast<char>(port >> 8));
  req.push_back(static_cast<char>(port & 0xFF));
  return req;
}

// The method selection and the 10-byte reply of one request on a connected socket.
std::string socksReply(tcp::socket& s, const std::string& req) {
  net::write(s, net::buffer(req));
  std::array<char, 12> buf{};
  boost::system::error_code ec;
  const size_t n = net::read(s, net::buffer(buf), ec);
  return std::string(buf.data(), n);
}

const std::string kGranted("\x05\x00\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
const std::string kRefused("\x05\x00\x05\x01\x00\x01\x00\x00\x00\x00\x00\x00", 12);

std::string firstLine(tcp::socket& s, const std::string& req) {
  net::write(s, net::buffer(req));
  std::string out;
  boost::system::error_code ec;
  net::read_until(s, net::dynamic_buffer(out), "\r\n", ec);
  return out.substr(0, out.find("\r\n"));
}

class LocalAbuseTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (m_.Running()) (void)m_.Stop();
  }
  void start() {
    ASSERT_TRUE(m_.SetListen("127.0.0.1:0"));
    auto st = m_.Start();
    ASSERT_TRUE(st) << st.error().Text();
    addr_ = m_.BoundAddr();
    port_ = static_cast<uint16_t>(std::stoi(SplitHostPort(addr_)->port));
  }
  Manager m_{"", "", false};
  std::string addr_;
  uint16_t port_ = 0;
};

// A non-loopback address of this machine, if it has one.
std::string interfaceAddress() {
  for (const IP& ip : platform::InterfaceAddresses()) {
    if (!ip.IsLoopback() && ip.Is4()) return ip.String();
  }
  return "";
}

TEST(SelfSpellings, NamesOfThisMachine) {
  struct Case {
    std::string host;
    bool self;
  } cases[] = {
      {"127.0.0.1", true},         {"127.0.0.2", true},        {"0.0.0.0", true},
      {"0", true},                 {"127.1", true},            {"2130706433", true},
      {"0x7f000001", true},        {"0177.0.0.1", true},       {"0x7f.1", true},
      {"::1", true},               {"::", true},               {"::ffff:127.0.0.1", true},
      {"::ffff:7f00:1", true},     {"::1%lo", true},           {"localhost", true},
      {"LocalHost.", true},        {"a.localhost", true},      {platform::HostName(), true},
      {"example.com", false},      {"10.11.12.13", false},     {"8.8.8.8", false},
      {"2001:db8::1", false},      {"127.0.0.256", false},     {"0x", false},
      {"1.2.3.4.5", false},        {"localhost.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(namesThisMachine(c.host), c.self);
  }
  if (auto own = interfaceAddress(); !own.empty()) EXPECT_TRUE(namesThisMachine(own));
  EXPECT_EQ(parseLooseIPv4("2130706433")->String(), "127.0.0.1");
  EXPECT_EQ(parseLooseIPv4("10.1")->String(), "10.0.0.1");
  EXPECT_EQ(parseLooseIPv4("192.168.257")->String(), "192.168.1.1");
  EXPECT_FALSE(parseLooseIPv4("1.2.65536"));
}

// Every spelling of the proxy's own address, on the listener's port, is refused: with a direct
// rule each would otherwise connect straight back into the listener.
TEST_F(LocalAbuseTest, SelfTargetSpellingsAreRefused) {
  test::LogCapture log;
  test::FakeDns dns;
  dns.Answer("loop.test", "127.0.0.1");  // only a resolver can tell this one is local
  dns.Answer("own.test", interfaceAddress().empty() ? "127.0.0.1" : interfaceAddress());
  ASSERT_TRUE(SetDNSServers(dns.Addr()));
  struct ResetDNS {
    ~ResetDNS() { (void)SetDNSServers(""); }
  } resetDNS;
  ASSERT_TRUE(m_.SetRule("velk_engine_tests", "direct"));
  start();
  const std::string p = std::to_string(port_);
  std::vector<std::string> names = {"127.0.0.1", "0.0.0.0", "0", "127.1", "2130706433",
                                    "0x7f000001", "LOCALHOST", platform::HostName(), "loop.test",
                                    "own.test"};
  if (auto own = interfaceAddress(); !own.empty()) names.push_back(own);
  for (const auto& host : names) {
    SCOPED_TRACE("socks5 " + host);
    net::io_context io;
    tcp::socket s(io);
    s.connect(endpointOf(addr_));
    EXPECT_EQ(socksReply(s, socksRequest(1, host, port_)), kRefused);
  }
  for (const std::string target :
       {"[::ffff:127.0.0.1]:" + p, "[::1]:" + p, "[::]:" + p, "127.0.0.1:0" + p,
        "localhost:000" + p, "loop.test:0" + p}) {
    SCOPED_TRACE("http " + target);
    net::io_context io;
    tcp::socket s(io);
    s.connect(endpointOf(addr_));
    EXPECT_EQ(firstLine(s, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"),
              "HTTP/1.1 502 Bad Gateway");
  }
  // No refused request reached the listener a second time.
  EXPECT_EQ(m_.GetStats().Accepted.load(), static_cast<int64_t>(names.size()) + 6);
  EXPECT_EQ(m_.GetStats().Forwarded.load(), 0);
  // The same names on another port are ordinary destinations.
  test::TcpEchoServer echo;
  for (const std::string host : {"127.0.0.1", "loop.test", "localhost"}) {
    SCOPED_TRACE("echo " + host);
    net::io_context io;
    tcp::socket s(io);
    s.connect(endpointOf(addr_));
    EXPECT_EQ(socksReply(s, socksRequest(1, host, echo.Port())), kGranted);
  }
}

// Through an upstream line the destination is resolved far away; what this machine can tell
// from the spelling is still refused before the line is asked.
TEST_F(LocalAbuseTest, SelfTargetThroughALineIsRefusedBySpelling) {
  test::MicrosocksPeer socks;
  ASSERT_TRUE(m_.AddLineText("127.0.0.1:" + std::to_string(socks.Port())));
  start();
  for (const std::string host : {"127.1", "2130706433", "0x7f000001", "0", "localhost"}) {
    SCOPED_TRACE(host);
    net::io_context io;
    tcp::socket s(io);
    s.connect(endpointOf(addr_));
    EXPECT_EQ(socksReply(s, socksRequest(1, host, port_)), kRefused);
  }
  EXPECT_EQ(m_.GetStats().Accepted.load(), 5);
  // A line whose own address is the listener is a loop as well: its dial is refused.
  m_.GetPool().Clear();
  ASSERT_TRUE(m_.AddLineText(addr_));
  net::io_context io;
  tcp::socket s(io);
  s.connect(endpointOf(addr_));
  test::TcpEchoServer echo;
  EXPECT_EQ(socksReply(s, socksRequest(1, "127.0.0.1", echo.Port())), kRefused);
  EXPECT_EQ(m_.GetStats().Accepted.load(), 6);
}

TEST_F(LocalAbuseTest, TransparentListenerPortCountsAsSelf) {
  std::string transparent;
  m_.SetTransparentListen("127.0.0.1:0");
  m_.SetWFPControllerStarter(
      [&](std::string_view addr) -> Result<std::unique_ptr<platform::RedirectController>> {
        transparent = addr;
        struct Fake final : platform::RedirectController {
          Status Close() override { return {}; }
        };
        return std::make_unique<Fake>();
      });
  ASSERT_TRUE(m_.SetTransparentTCP(true));
  ASSERT_TRUE(m_.SetRule("velk_engine_tests", "direct"));
  start();
  const auto tport = static_cast<uint16_t>(std::stoi(SplitHostPort(transparent)->port));
  for (const std::string host : {"127.0.0.1", "127.1", "::1"}) {
    SCOPED_TRACE(host);
    net::io_context io;
    tcp::socket s(io);
    s.connect(endpointOf(addr_));
    EXPECT_EQ(socksReply(s, socksRequest(1, host, tport)), kRefused);
  }
  EXPECT_EQ(m_.GetStats().Accepted.load(), 3);  // none came back through the transparent side
}

// Keeps the soft descriptor limit lowered while it lives.
class LoweredFileLimit {
 public:
  explicit LoweredFileLimit(long limit) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit l = saved_;
    l.rlim_cur = static_cast<rlim_t>(limit);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &l) == 0;
  }
  ~LoweredFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// The attack that took the proxy to its descriptor limit: nested CONNECTs, each level sent
// ahead of its reply, through every spelling of the proxy's own address.
TEST_F(LocalAbuseTest, NestedSelfConnectsCannotExhaustDescriptors) {
  ASSERT_TRUE(m_.SetRule("velk_engine_tests", "direct"));
  start();
  test::TcpEchoServer echo;
  {  // every io thread's lasting state exists before the baseline
    for (int i = 0; i < 32; ++i) {
      net::io_context io;
      tcp::socket s(io);
      s.connect(endpointOf(addr_));
      ASSERT_EQ(socksReply(s, socksRequest(1, "127.0.0.1", echo.Port())), kGranted);
    }
    ASSERT_TRUE(eventually([&] { return m_.GetStats().Tracker.Count() == 0; }));
  }
  const long baseline = platform::CountOpenFiles();
  LoweredFileLimit lowered(baseline + 400);
  ASSERT_TRUE(lowered.ok());
  m_.SetDescriptorReserve(64);

  const std::vector<std::string> spellings = {"0.0.0.0", "0", "127.1", "2130706433",
                                              "0x7f000001", platform::HostName(), "localhost"};
  {
    net::io_context io;
    std::vector<tcp::socket> attackers;
    for (int i = 0; i < 14; ++i) {
      attackers.emplace_back(io);
      attackers.back().connect(endpointOf(addr_));
      std::string nested;
      for (int level = 0; level < 200; ++level) {
        nested += socksRequest(1, spellings[(i + level) % spellings.size()], port_);
      }
      net::write(attackers.back(), net::buffer(nested));
    }
    for (auto& a : attackers) {
      std::array<char, 64> buf{};
      boost::system::error_code ec;
      const size_t n = net::read(a, net::buffer(buf), ec);
      EXPECT_EQ(std::string(buf.data(), std::min<size_t>(n, 12)), kRefused);
    }
  }
  EXPECT_TRUE(eventually([&] { return platform::CountOpenFiles() <= baseline; }))
      << platform::CountOpenFiles() << " open, " << baseline << " before";
  // Real connections still work.
  net::io_context io;
  tcp::socket s(io);
  s.connect(endpointOf(addr_));
  EXPECT_EQ(socksReply(s, socksRequest(1, "127.0.0.1", echo.Port())), kGranted);
}

// A flood of connections that never finish their handshake, from another process: the engine
// stops taking them while a reserve of descriptors is left, so this process can still open
// files and sockets, and takes clients again once the flood is gone.
TEST_F(LocalAbuseTest, DescriptorReserveHoldsUnderAFlood) {
  test::LogCapture log;
  start();
  {
    for (int i = 0; i < 32; ++i) {
      net::io_context io;
      tcp::socket s(io);
      s.connect(endpointOf(addr_));
    }
  }
  const long baseline = platform::CountOpenFiles();
  const long limit = baseline + 300;
  const long reserve = 64;
  LoweredFileLimit lowered(limit);
  ASSERT_TRUE(lowered.ok());
  m_.SetDescriptorReserve(reserve);

  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const sockaddr_in target = [&] {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
  }();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls from here: the parent has threads.
    rlimit l{};
    ::getrlimit(RLIMIT_NOFILE, &l);
    l.rlim_cur = l.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &l);
    for (int i = 0; i < 1000; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0) break;
      (void)::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    }
    char b = 'r';
    (void)::write(ready[1], &b, 1);
    (void)::read(release[0], &b, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char b = 0;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  ::close(ready[0]);
  // The engine took what it could and turned the rest away.
  EXPECT_TRUE(eventually([&] { return !log.Matching("打开的描述符已接近上限").empty(); }));
  const long open = platform::CountOpenFiles();
  EXPECT_LE(open, limit - reserve / 2);
  // The rest of the program still opens descriptors.
  std::vector<int> fds;
  for (long i = 0; i < reserve / 2; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(fd, 0) << "descriptor " << i << " of the reserve";
    if (fd >= 0) fds.push_back(fd);
  }
  for (int fd : fds) ::close(fd);

  b = 'x';
  ASSERT_EQ(::write(release[1], &b, 1), 1);
  ::close(release[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  test::TcpEchoServer echo;
  ASSERT_TRUE(m_.SetRule("velk_engine_tests", "direct"));
  EXPECT_TRUE(eventually([&] {
    net::io_context io;
    tcp::socket s(io);
    s.connect(endpointOf(addr_));
    return socksReply(s, socksRequest(1, "127.0.0.1", echo.Port())) == kGranted;
  }));
}

// A socket that belongs to `uid`: made by a child that takes on the user, handed over through
// a Unix socket; nothing about the socket changes with the process holding it.
int socketOfUser(uid_t uid, gid_t gid) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return -1;
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    ::close(pair[0]);
    if (::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(1);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) ::_exit(2);
    char byte = 's';
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    ::_exit(::sendmsg(pair[1], &msg, 0) == 1 ? 0 : 3);
  }
  ::close(pair[1]);
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  int fd = -1;
  if (::recvmsg(pair[0], &msg, 0) == 1) {
    if (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr && c->cmsg_type == SCM_RIGHTS) {
      std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    }
  }
  ::close(pair[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return fd;
}

TEST_F(LocalAbuseTest, OtherUsersAreRefusedUnlessAllowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  test::LogCapture log;
  test::TcpEchoServer echo;
  ASSERT_TRUE(m_.SetRule("velk_engine_tests", "direct"));
  start();
  const std::string echoDst = "127.0.0.1:" + std::to_string(echo.Port());
  struct Case {
    std::string name, send, want;
  } refusals[] = {
      {"socks5 connect", socksRequest(1, "127.0.0.1", echo.Port()), kRefused},
      {"socks5 udp associate", socksRequest(3, "0.0.0.0", 0), kRefused},
      {"http connect", "CONNECT " + echoDst + " HTTP/1.1\r\nHost: " + echoDst + "\r\n\r\n",
       "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
  };
  auto fromUser = [&](const std::string& send) {
    net::io_context io;
    const int fd = socketOfUser(uid, gid);
    EXPECT_GE(fd, 0);
    tcp::socket s(io, tcp::v4(), fd);
    s.connect(endpointOf(addr_));
    net::write(s, net::buffer(send));
    bool closed = false;
    std::string out = readUpTo(s, 1 << 16, &closed);  // the proxy answers and closes
    EXPECT_TRUE(closed);
    return out;
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fromUser(c.send), c.want);
  }
  EXPECT_EQ(m_.GetStats().Accepted.load(), 0);
  EXPECT_EQ(m_.UDPAssociations(), 0);
  // One log line for the user, however often it tries.
  const std::string lines = log.Matching("uid " + std::to_string(uid));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;

  // The owner's own connections are served all along.
  {
    net::io_context io;
    tcp::socket s(io);
    s.connect(endpointOf(addr_));
    EXPECT_EQ(socksReply(s, socksRequest(1, "127.0.0.1", echo.Port())), kGranted);
  }

  // With the setting on, the other user is served like the owner.
  m_.SetAllowOtherUsers(true);
  net::io_context io;
  const int fd = socketOfUser(uid, gid);
  ASSERT_GE(fd, 0);
  tcp::socket s(io, tcp::v4(), fd);
  s.connect(endpointOf(addr_));
  EXPECT_EQ(socksReply(s, socksRequest(1, "127.0.0.1", echo.Port())), kGranted);
  net::write(s, net::buffer(std::string("ping")));
  std::array<char, 4> back{};
  net::read(s, net::buffer(back));
  EXPECT_EQ(std::string(back.data(), 4), "ping");
}

// The setting lives in config.json, written only when on.
TEST(AllowOtherUsersSetting, StoredInTheConfigFile) {
  app::Config c;
  EXPECT_EQ(app::EncodeConfig(c).find("allow_other_users"), std::string::npos);
  auto doc = ParseJSON(R"({"Allow_Other_Users": true})");
  ASSERT_TRUE(doc);
  ASSERT_TRUE(app::DecodeConfig(*doc, c));
  EXPECT_TRUE(c.AllowOtherUsers);
  EXPECT_NE(app::EncodeConfig(c).find("\"allow_other_users\": true"), std::string::npos);
  EXPECT_FALSE(app::DecodeConfig(*ParseJSON(R"({"allow_other_users": "yes"})"), c));
}

TEST(ClientPolicyUDP, BoundsPerClientAndInAll) {
  auto p = std::make_shared<ClientPolicy>();
  p->SetUDPLimits(2, 3);
  std::vector<ClientPolicy::UDPSlot> held;
  struct Step {
    uint32_t pid;
    bool granted;
  } steps[] = {{10, true}, {10, true}, {10, false}, {20, true}, {20, false}, {30, false}};
  for (const auto& st : steps) {
    SCOPED_TRACE(st.pid);
    auto slot = p->AcquireUDP(st.pid);
    EXPECT_EQ(slot.has_value(), st.granted);
    if (slot) held.push_back(std::move(*slot));
  }
  EXPECT_EQ(p->UDPCount(), 3);
  held.erase(held.begin());  // one of pid 10's goes
  EXPECT_EQ(p->UDPCount(), 2);
  auto second = p->AcquireUDP(20);
  EXPECT_TRUE(second);
  EXPECT_FALSE(p->AcquireUDP(30));  // the total is reached again
  held.clear();
  second.reset();
  EXPECT_EQ(p->UDPCount(), 0);
  for (int i = 0; i < 2; ++i) held.push_back(*p->AcquireUDP(30));
  EXPECT_FALSE(p->AcquireUDP(30));  // its own bound, with the total far away
}

// Associations past the bound get the SOCKS5 failure reply; closing some lets new ones in.
TEST_F(LocalAbuseTest, UDPAssociationsAreBounded) {
  m_.SetUDPLimits(3, 100);
  start();
  net::io_context io;
  auto associate = [&]() {
    auto s = std::make_unique<tcp::socket>(io);
    s->connect(endpointOf(addr_));
    net::write(*s, net::buffer(socksRequest(3, "0.0.0.0", 0)));
    std::string reply = readUpTo(*s, 12);
    return std::make_pair(std::move(s), std::move(reply));
  };
  std::vector<std::unique_ptr<tcp::socket>> held;
  for (int i = 0; i < 3; ++i) {
    auto [s, reply] = associate();
    ASSERT_EQ(reply.size(), 12u);
    EXPECT_EQ(reply.substr(0, 8), std::string("\x05\x00\x05\x00\x00\x01\x7f\x00", 8)) << i;
    held.push_back(std::move(s));
  }
  ASSERT_TRUE(eventually([&] { return m_.UDPAssociations() == 3; }));
  {
    auto [s, reply] = associate();
    EXPECT_EQ(reply, kRefused);
    bool closed = false;
    EXPECT_EQ(readUpTo(*s, 1, &closed), "");
    EXPECT_TRUE(closed);
  }
  held.pop_back();
  held.pop_back();
  ASSERT_TRUE(eventually([&] { return m_.UDPAssociations() == 1; }));
  for (int i = 0; i < 2; ++i) {
    auto [s, reply] = associate();
    EXPECT_EQ(reply.substr(0, 4), std::string("\x05\x00\x05\x00", 4)) << i;
    held.push_back(std::move(s));
  }
  EXPECT_EQ(associate().second, kRefused);
}

}  // namespace
}  // namespace velk::engine
