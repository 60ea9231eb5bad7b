#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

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

TEST(OwnerTable, CacheRefreshAndMissRules) {
  using namespace std::chrono;
  OwnerCache::Clock::time_point now{hours(1)};
  int queries = 0;
  bool fail = false;
  OwnerCache::Snapshot world{{1, 100}};
  OwnerCache cache(
      [&](OwnerCache::Snapshot& s) {
        ++queries;
        if (fail) return false;
        s = world;
        return true;
      },
      [&] { return now; });
  EXPECT_EQ(cache.Lookup(1), 100u);
  EXPECT_EQ(queries, 1);
  EXPECT_EQ(cache.Lookup(1), 100u);  // a burst shares the snapshot
  EXPECT_EQ(queries, 1);
  world[2] = 200;  // opened after the snapshot: found through one forced refresh
  EXPECT_EQ(cache.Lookup(2), 200u);
  EXPECT_EQ(queries, 2);
  EXPECT_EQ(cache.Lookup(3), 0u);  // miss: one forced refresh...
  EXPECT_EQ(queries, 3);
  EXPECT_EQ(cache.Lookup(3), 0u);  // ...and none again within 200 ms
  EXPECT_EQ(queries, 3);
  now += milliseconds(250);
  fail = true;  // failed queries keep the previous snapshot
  EXPECT_EQ(cache.Lookup(4), 0u);  // a stale snapshot is renewed, then forced once
  EXPECT_EQ(queries, 5);
  EXPECT_EQ(cache.Lookup(1), 100u);
  EXPECT_EQ(queries, 5);
}

TEST(OwnerTable, RecentOwnersAnswerBeforeAFullQuery) {
  int queries = 0;
  OwnerCache::Snapshot world{{1, 100}};
  OwnerCache cache(
      [&](OwnerCache::Snapshot& s) {
        ++queries;
        s = world;
        return true;
      },
      OwnerCache::Clock::now,
      [&](uint32_t pid, uint64_t key) { return world.count(key) && world[key] == pid; });
  EXPECT_EQ(cache.Lookup(1), 100u);
  EXPECT_EQ(queries, 1);
  world[2] = 100;  // a new connection of the same program
  EXPECT_EQ(cache.Lookup(2), 100u);
  EXPECT_EQ(queries, 1);
  world[3] = 300;  // another program: only a full query finds it
  EXPECT_EQ(cache.Lookup(3), 300u);
  EXPECT_EQ(queries, 2);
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
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(l.port);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  uint16_t cport = 0;
  int s = l.accept(cport);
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

}  // namespace
}  // namespace velk::platform
