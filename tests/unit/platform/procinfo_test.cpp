#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "engine/procid.hpp"
#include "platform/owner_table.hpp"
#include "platform/procinfo.hpp"
#include "support/process.hpp"

namespace velk::platform {
namespace {

void putLE32(std::string& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
}

// A table buffer: count, then rows with the port (network order) and PID at the given offsets.
std::string table(size_t rowSize, size_t portAt, size_t pidAt,
                  std::initializer_list<std::pair<uint16_t, uint32_t>> rows) {
  std::string b(4 + rows.size() * rowSize, '\0');
  putLE32(b, 0, static_cast<uint32_t>(rows.size()));
  size_t i = 0;
  for (auto [port, pid] : rows) {
    const size_t row = 4 + i++ * rowSize;
    b[row + portAt] = static_cast<char>(port >> 8);
    b[row + portAt + 1] = static_cast<char>(port & 0xFF);
    b[row + portAt + 2] = '\x7f';  // the high half of the field is not part of the port
    putLE32(b, row + pidAt, pid);
  }
  return b;
}

TEST(OwnerTable, ParsesWindowsRows) {
  auto v4 = table(24, 8, 20, {{443, 1234}, {80, 4}, {81, 0}, {443, 999}});
  auto m4 = parseTCPTable4(v4);
  ASSERT_EQ(m4.size(), 1u);
  EXPECT_EQ(m4.at(443), 999u);  // a later row for the same port wins; PIDs 0 and 4 skipped
  auto m6 = parseTCPTable6(table(56, 20, 52, {{50000, 77}}));
  EXPECT_EQ(m6.at(50000), 77u);
  EXPECT_TRUE(parseTCPTable4("").empty());
  EXPECT_TRUE(parseTCPTable4(v4.substr(0, v4.size() - 1)).empty());  // short data
  std::string huge(8, '\0');
  putLE32(huge, 0, 0xFFFFFFFFu);
  EXPECT_TRUE(parseTCPTable6(huge).empty());
}

// A cache over a scripted world, a hand-driven clock and a count of full queries.
struct CacheWorld {
  OwnerCache::Clock::time_point now{std::chrono::hours(1)};
  OwnerCache::Snapshot world{{1, 100}};
  std::unordered_set<uint32_t> hidden;
  int queries = 0;
  bool fail = false;
  OwnerCache cache{[this](OwnerCache::Scan& s) {
                     ++queries;
                     if (fail) return false;
                     s.owners = world;
                     s.hiddenGroups = hidden;
                     return true;
                   },
                   [this] { return now; },
                   [this](uint32_t pid, uint64_t key) {
                     auto it = world.find(key);
                     return it != world.end() && it->second == pid;
                   }};
  OwnerCache::Answer ask(uint64_t key) { return cache.TryLookup(key, now); }
};

TEST(OwnerTable, OneQueryPerPeriodAndFreshOwnersStillFound) {
  using namespace std::chrono;
  CacheWorld w;
  const auto t0 = w.now;
  EXPECT_EQ(w.ask(1).pid, 100u);  // the first lookup queries
  EXPECT_EQ(w.queries, 1);

  // A program started after the snapshot: nothing inside the period finds it, the next one does.
  w.world[2] = 200;
  w.now += milliseconds(10);
  const auto asked = w.now;
  auto a = w.ask(2);
  EXPECT_EQ(a.pid, 0u);
  ASSERT_TRUE(a.retryAt);
  EXPECT_EQ(*a.retryAt, t0 + OwnerCache::kPeriod);
  EXPECT_EQ(w.queries, 1);
  w.now = *a.retryAt;
  EXPECT_EQ(w.cache.TryLookup(2, asked).pid, 200u);
  EXPECT_EQ(w.queries, 2);

  // Many connections nobody can be found for (another user's programs): inside the period none
  // queries, at its end one query settles them all, and repeats answer at once.
  w.now += milliseconds(20);
  const auto burst = w.now;
  for (uint64_t k = 1000; k < 1100; ++k) {
    auto b = w.ask(k);
    EXPECT_EQ(b.pid, 0u);
    EXPECT_TRUE(b.retryAt);
  }
  EXPECT_EQ(w.queries, 2);
  w.now = burst + OwnerCache::kPeriod;
  for (uint64_t k = 1000; k < 1100; ++k) {
    auto b = w.cache.TryLookup(k, burst);
    EXPECT_EQ(b.pid, 0u);
    EXPECT_FALSE(b.retryAt);
  }
  EXPECT_EQ(w.queries, 3);
  w.now += milliseconds(100);
  for (uint64_t k = 1000; k < 1100; ++k) EXPECT_FALSE(w.ask(k).retryAt);  // remembered misses
  EXPECT_EQ(w.queries, 3);

  // A key that appears after its miss is found once the period is over.
  w.world[1000] = 300;
  EXPECT_EQ(w.ask(1000).pid, 0u);
  w.now += OwnerCache::kPeriod;
  EXPECT_EQ(w.ask(1000).pid, 300u);
  EXPECT_EQ(w.queries, 4);
}

// Keys of a user whose processes the query cannot see are misses at once, not after a wait;
// other users' new keys still wait for the next snapshot.
TEST(OwnerTable, HiddenGroupsMissWithoutWaiting) {
  CacheWorld w;
  w.hidden = {65534};
  EXPECT_EQ(w.ask(1).pid, 100u);
  w.now += std::chrono::milliseconds(10);
  auto a = w.cache.TryLookup(7, w.now, 65534);
  EXPECT_EQ(a.pid, 0u);
  EXPECT_FALSE(a.retryAt);
  EXPECT_TRUE(w.cache.TryLookup(8, w.now, 1000).retryAt);
  EXPECT_TRUE(w.cache.TryLookup(9, w.now).retryAt);
  EXPECT_EQ(w.queries, 1);
}

// The quick lookup an io thread makes never queries: it answers what the snapshot, the
// remembered misses and the recent owners know, and hands everything else on.
TEST(OwnerTable, QuickLookupNeverQueries) {
  using Mode = OwnerCache::Mode;
  CacheWorld w;
  auto quick = [&](uint64_t key, OwnerCache::Clock::time_point since) {
    return w.cache.TryLookup(key, since, std::nullopt, Mode::kQuick);
  };
  auto first = quick(1, w.now);  // nothing scanned yet
  EXPECT_TRUE(first.needsQuery);
  EXPECT_EQ(w.queries, 0);
  EXPECT_EQ(w.ask(1).pid, 100u);
  EXPECT_EQ(w.queries, 1);

  w.now += std::chrono::milliseconds(10);
  w.world[2] = 100;  // a new connection of a recent owner
  w.world[3] = 300;  // a program nobody asked about yet
  struct Case {
    uint64_t key;
    OwnerCache::Clock::time_point since;
    uint32_t pid;
    bool needsQuery;
  };
  const Case cases[] = {
      {1, w.now, 100, false},                                     // in the snapshot
      {2, w.now, 100, false},                                     // a recent owner holds it
      {3, w.now, 0, true},                                        // only a query can tell
      {4, w.now - std::chrono::milliseconds(20), 0, false},      // older than the snapshot: a miss
  };
  for (const auto& c : cases) {
    auto a = quick(c.key, c.since);
    EXPECT_EQ(a.pid, c.pid) << c.key;
    EXPECT_EQ(a.needsQuery, c.needsQuery) << c.key;
    EXPECT_FALSE(a.retryAt) << c.key;
  }
  EXPECT_EQ(w.queries, 1);
}

TEST(OwnerTable, FailedQueryKeepsTheSnapshotAndRetriesSooner) {
  using namespace std::chrono;
  CacheWorld w;
  EXPECT_EQ(w.ask(1).pid, 100u);
  w.now += OwnerCache::kPeriod;
  w.fail = true;
  auto a = w.ask(5);
  EXPECT_EQ(w.queries, 2);
  ASSERT_TRUE(a.retryAt);  // not settled by a failed query
  EXPECT_EQ(*a.retryAt, w.now + OwnerCache::kRetryAfterFailure);
  EXPECT_EQ(w.ask(1).pid, 100u);
  w.fail = false;
  w.world[5] = 500;
  w.now = *a.retryAt;
  EXPECT_EQ(w.ask(5).pid, 500u);
  EXPECT_EQ(w.queries, 3);
}

TEST(OwnerTable, RecentOwnersAnswerBeforeAFullQuery) {
  CacheWorld w;
  EXPECT_EQ(w.ask(1).pid, 100u);
  w.world[2] = 100;  // a new connection of the same program, inside the period
  EXPECT_EQ(w.ask(2).pid, 100u);
  EXPECT_EQ(w.queries, 1);
}

// A program that opens connection after connection, for hours: the recent owners answer each
// one, so no query ever runs again, and the cache must not keep a key per connection meanwhile.
TEST(OwnerTable, KeysAnsweredByRecentOwnersAreNotKept) {
  using namespace std::chrono;
  CacheWorld w;
  EXPECT_EQ(w.ask(1).pid, 100u);
  const size_t afterQuery = w.cache.Remembered();
  for (uint64_t k = 2; k < 20'000; ++k) {
    w.world[k] = 100;
    w.now += microseconds(200);  // well past many periods in all
    EXPECT_EQ(w.ask(k).pid, 100u);
    w.world.erase(k);  // the connection ends
  }
  EXPECT_EQ(w.queries, 1);
  EXPECT_EQ(w.cache.Remembered(), afterQuery);
}

TEST(OwnerTable, ConcurrentLookupsShareOneQuery) {
  std::mutex mu;
  std::condition_variable cv;
  bool inQuery = false, release = false;
  std::atomic<int> queries{0};
  OwnerCache cache([&](OwnerCache::Scan& s) {
    ++queries;
    std::unique_lock lk(mu);
    inQuery = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    for (uint64_t k = 1; k <= 8; ++k) s.owners[k] = static_cast<uint32_t>(100 + k);
    return true;
  });
  auto lookup = [&](uint64_t key) {
    return cache.TryLookup(key, OwnerCache::Clock::now()).pid;
  };
  std::thread first([&] { EXPECT_EQ(lookup(1), 101u); });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return inQuery; });
  }
  std::vector<std::thread> others;
  for (uint64_t k = 2; k <= 8; ++k) {
    others.emplace_back([&, k] { EXPECT_EQ(lookup(k), 100 + k); });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let them reach the cache
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  first.join();
  for (auto& t : others) t.join();
  EXPECT_EQ(queries.load(), 1);
}

TEST(DriverStatus, LinuxReportsServiceAbsent) {
  auto info = NewProcessInfo();
  auto st = engine::DetectDriver(*info);
  EXPECT_FALSE(st.Present);
  EXPECT_FALSE(st.DeviceOK);
  EXPECT_EQ(st.Path, R"(\\.\CtrlSMzvnet)");
  EXPECT_EQ(st.Message, "没有检测到可接入的内核驱动，进程识别使用系统连接表");
  EXPECT_EQ(engine::makeDriverStatus(true, true, R"(\\.\zvnet)").Message,
            "检测到岚舟同源的内核驱动，尚未接入，进程识别使用系统连接表");
}

struct Listener {
  int fd = -1;
  uint16_t port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  // Connects a client of our own and accepts it: {client, accepted}; fills its port.
  std::pair<int, int> connectSelf(uint16_t& clientPort) {
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(c);
      return {-1, -1};
    }
    return {c, accept(clientPort)};
  }
  // Accepts one client; returns its port.
  int accept(uint16_t& clientPort) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int c = ::accept(fd, reinterpret_cast<sockaddr*>(&a), &len);
    clientPort = ntohs(a.sin_port);
    return c;
  }
};

TEST(ProcessInfo, FindsTheClientProgram) {
  auto info = NewProcessInfo();
  const IP lo = *IP::Parse("127.0.0.1");
  Listener l;

  // Our own connection.
  uint16_t cport = 0;
  auto [c, s] = l.connectSelf(cport);
  ASSERT_GE(c, 0);
  Owner me = info->PIDForRemote(lo, cport, lo, l.port);
  EXPECT_EQ(me.pid, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(me.name, "velk_platform_tests");
  EXPECT_NE(info->commandLineOf(me.pid).find("velk_platform_tests"), std::string::npos);
  ::close(s);
  ::close(c);

  // Another program: curl, connecting to us.
  auto curl = test::Subprocess::Start(
      {"curl", "-s", "-m", "5", "http://127.0.0.1:" + std::to_string(l.port) + "/"});
  s = l.accept(cport);
  ASSERT_GE(s, 0);
  Owner other = info->PIDForRemote(lo, cport, lo, l.port);
  EXPECT_EQ(other.pid, static_cast<uint32_t>(curl.Pid()));
  EXPECT_EQ(other.name, "curl");
  EXPECT_NE(info->commandLineOf(other.pid).find("curl -s -m 5"), std::string::npos);
  ::close(s);

  // Nobody owns a port that is not connected.
  EXPECT_EQ(info->PIDForRemote(lo, 1, lo, l.port).pid, 0u);
  EXPECT_EQ(info->PIDForRemote(lo, 0, lo, l.port).pid, 0u);
}

// Inodes of the NETLINK_SOCK_DIAG sockets this process holds.
std::set<uint64_t> diagSockets() {
  std::set<uint64_t> diag;
  std::ifstream nl("/proc/self/net/netlink");
  std::string line;
  std::getline(nl, line);
  while (std::getline(nl, line)) {
    std::istringstream in(line);
    std::string sk, skip;
    int proto = -1;
    uint64_t inode = 0;
    in >> sk >> proto;
    for (int i = 0; i < 7; ++i) in >> skip;
    if (in >> inode && proto == 4) diag.insert(inode);  // 4: NETLINK_SOCK_DIAG
  }
  std::set<uint64_t> mine;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string link = std::filesystem::read_symlink(e.path(), ec).string();
    if (!link.starts_with("socket:[")) continue;
    const uint64_t ino = std::stoull(link.substr(8));
    if (diag.contains(ino)) mine.insert(ino);
  }
  return mine;
}

// A thread's lookups share one sock_diag socket, kept open between them.
TEST(ProcessInfo, LookupsOfAThreadShareOneDiagSocket) {
  auto info = NewProcessInfo();
  const IP lo = *IP::Parse("127.0.0.1");
  Listener l;
  uint16_t cport = 0;
  auto [c, s] = l.connectSelf(cport);
  ASSERT_GE(c, 0);
  EXPECT_EQ(info->PIDForRemote(lo, cport, lo, l.port).pid, static_cast<uint32_t>(::getpid()));
  const auto first = diagSockets();
  EXPECT_EQ(first.size(), 1u);
  for (int i = 0; i < 20; ++i) info->PIDForRemote(lo, cport, lo, l.port);
  EXPECT_EQ(diagSockets(), first);
  // Another thread has a socket of its own, closed when the thread ends.
  std::thread([&] {
    EXPECT_EQ(info->PIDForRemote(lo, cport, lo, l.port).pid, static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(diagSockets().size(), 2u);
  }).join();
  EXPECT_EQ(diagSockets(), first);
  ::close(s);
  ::close(c);
}

}  // namespace
}  // namespace velk::platform
