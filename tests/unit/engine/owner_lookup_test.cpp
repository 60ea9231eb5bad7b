// Process identification under load: connections whose owner cannot be found (programs of
// another user, sandboxed ones) must not hold up the io threads that carry everyone's relays.
// A bulk stream hardly shows such pauses (socket buffers absorb them); an interactive
// exchange, one message at a time, does.

#include <gtest/gtest.h>

#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "engine/manager.hpp"
#include "support/peers.hpp"
#include "support/sanitizers.hpp"

namespace velk::engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Root may look into every process; an ordinary user's proxy may not look into another user's.
// This drops, for the calling thread and the threads it starts from now on (capabilities are
// per thread and inherited), the capabilities that allow it, and gives them back at the end.
class WithoutPeeking {
 public:
  WithoutPeeking() {
    hdr_.version = _LINUX_CAPABILITY_VERSION_3;
    ok_ = ::syscall(SYS_capget, &hdr_, saved_.data()) == 0;
    auto data = saved_;
    for (int cap : {CAP_SYS_PTRACE, CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
      data[static_cast<size_t>(cap / 32)].effective &= ~(1u << (cap % 32));
    }
    ok_ = ok_ && ::syscall(SYS_capset, &hdr_, data.data()) == 0;
  }
  ~WithoutPeeking() { ::syscall(SYS_capset, &hdr_, saved_.data()); }
  bool ok() const { return ok_; }

 private:
  __user_cap_header_struct hdr_{};
  std::array<__user_cap_data_struct, 2> saved_{};
  bool ok_ = false;
};

// Idle processes that a full /proc scan must walk through, as on a desktop (a few hundred).
class IdleCrowd {
 public:
  explicit IdleCrowd(int n) {
    int p[2];
    if (::pipe(p) != 0) return;
    for (int i = 0; i < n; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(p[1]);
        char c;
        while (::read(p[0], &c, 1) > 0) {
        }
        ::_exit(0);
      }
      if (pid > 0) pids_.push_back(pid);
    }
    ::close(p[0]);
    release_ = p[1];
  }
  ~IdleCrowd() {
    if (release_ >= 0) ::close(release_);  // end of file ends them all
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
  int release_ = -1;
};

// Programs the proxy cannot look into: another user's, whose sockets are known to be out of
// sight at once, and our own user's made non-dumpable (as sandboxes do), which only a snapshot
// taken after the connection can rule out.
enum class Hidden { kOtherUser, kNotDumpable };

// Starts `procs` such processes, each opening `count` SOCKS5 connections to 127.0.0.1:dst
// through the proxy one after another (an echo of one byte each, then a short pause). Each
// exits with the number of connections that failed.
std::vector<pid_t> burstFrom(Hidden how, uint16_t proxy, uint16_t dst, int procs, int count) {
  // Everything the children use is prepared here: after fork only system calls are safe.
  std::string req("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
  req.push_back(static_cast<char>(dst >> 8));
  req.push_back(static_cast<char>(dst & 0xFF));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(proxy);
  std::vector<pid_t> pids;
  for (int p = 0; p < procs; ++p) {
    const pid_t pid = ::fork();
    if (pid != 0) {
      if (pid > 0) pids.push_back(pid);
      continue;
    }
    const bool hidden =
        how == Hidden::kOtherUser
            ? ::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
                  ::setresuid(65534, 65534, 65534) == 0
            : ::prctl(PR_SET_DUMPABLE, 0) == 0;
    if (!hidden) ::_exit(255);
    int failed = 0;
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      bool ok = fd >= 0 &&
                ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
                ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
      char rep[12];
      size_t got = 0;
      while (ok && got < sizeof rep) {
        const ssize_t n = ::recv(fd, rep + got, sizeof rep - got, 0);
        ok = n > 0;
        if (ok) got += static_cast<size_t>(n);
      }
      ok = ok && rep[1] == 0 && rep[3] == 0 && ::send(fd, "x", 1, MSG_NOSIGNAL) == 1 &&
           ::recv(fd, rep, 1, 0) == 1 && rep[0] == 'x';
      if (!ok) ++failed;
      if (fd >= 0) ::close(fd);
      const timespec pause{0, 10'000'000};
      ::nanosleep(&pause, nullptr);
    }
    ::_exit(failed > 254 ? 254 : failed);
  }
  return pids;
}

// A session through the proxy to the echo, kept busy by test threads: a bulk stream (one
// thread writes, one reads and counts bytes), or an interactive exchange (one message at a time,
// counting round trips), which feels every pause of the io threads.
class Relayed {
 public:
  enum Kind { kBulk, kInteractive };
  Relayed(Kind kind, const std::string& proxy, uint16_t echoPort) {
    auto colon = proxy.rfind(':');
    s_.connect(tcp::endpoint(net::ip::make_address(proxy.substr(0, colon)),
                             static_cast<uint16_t>(std::stoi(proxy.substr(colon + 1)))));
    s_.set_option(tcp::no_delay(true));
    std::string req("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
    req.push_back(static_cast<char>(echoPort >> 8));
    req.push_back(static_cast<char>(echoPort & 0xFF));
    net::write(s_, net::buffer(req));
    std::array<char, 12> rep{};
    net::read(s_, net::buffer(rep));
    ok_ = rep[1] == 0 && rep[3] == 0;
    if (!ok_) return;
    // Plain system calls: the threads share the descriptor, not an Asio object's state.
    const int fd = s_.native_handle();
    if (kind == kBulk) {
      threads_.emplace_back([this, fd] {
        const std::vector<char> out(64 * 1024, 'b');
        while (!stop_ && ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) > 0) {
        }
      });
      threads_.emplace_back([this, fd] {
        std::vector<char> in(64 * 1024);
        for (ssize_t n; (n = ::recv(fd, in.data(), in.size(), 0)) > 0;) {
          count_ += static_cast<uint64_t>(n);
        }
      });
    } else {
      threads_.emplace_back([this, fd] {
        const std::string msg(1024, 'i');
        std::vector<char> in(msg.size());
        while (!stop_ && ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) > 0 &&
               ::recv(fd, in.data(), in.size(), MSG_WAITALL) == static_cast<ssize_t>(in.size())) {
          ++count_;
        }
      });
    }
  }
  ~Relayed() {
    stop_ = true;
    ::shutdown(s_.native_handle(), SHUT_RDWR);
    for (auto& t : threads_) t.join();
  }
  bool ok() const { return ok_; }
  uint64_t Count() const { return count_.load(); }

 private:
  net::io_context io_;
  tcp::socket s_{io_};
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> count_{0};
  std::vector<std::thread> threads_;
};

// Per-second progress of each session while `during` runs.
template <class F>
std::vector<double> ratesWhile(const std::vector<const Relayed*>& sessions, F during) {
  std::vector<uint64_t> at;
  for (const auto* s : sessions) at.push_back(s->Count());
  const auto t0 = Clock::now();
  during();
  const std::chrono::duration<double> took = Clock::now() - t0;
  std::vector<double> rates;
  for (size_t i = 0; i < sessions.size(); ++i) {
    rates.push_back(static_cast<double>(sessions[i]->Count() - at[i]) / took.count());
  }
  return rates;
}

TEST(OwnerLookupLoad, UnidentifiableBurstsLeaveRelaysMoving) {
  WithoutPeeking unprivileged;
  ASSERT_TRUE(unprivileged.ok());
  IdleCrowd crowd(250);  // first, so that it holds none of the descriptors below
  ASSERT_EQ(crowd.size(), 250u);
  test::TcpEchoServer echo;
  Manager m{"", "", false};  // its io threads start here, without the capabilities
  ASSERT_TRUE(m.SetRule("velk_engine_tests", "direct"));
  ASSERT_TRUE(m.SetRule("dev", "direct"));  // the name of connections without an owner
  m.SetAllowOtherUsers(true);  // served, so that their lookups run in full
  ASSERT_TRUE(m.SetListen("127.0.0.1:0"));
  ASSERT_TRUE(m.Start());
  const std::string addr = m.BoundAddr();
  const auto proxyPort = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  Relayed bulk(Relayed::kBulk, addr, echo.Port()), chat(Relayed::kInteractive, addr, echo.Port());
  ASSERT_TRUE(bulk.ok());
  ASSERT_TRUE(chat.ok());
  std::this_thread::sleep_for(300ms);

  struct Case {
    const char* name;
    Hidden how;
    int procs, each;
  };
  // Enough programs at once that, were lookups to scan on the io threads, every io thread
  // would be busy with one. A non-dumpable program's connection waits for the next snapshot
  // (up to 200 ms), so fewer of those.
  for (const Case& c : {Case{"other user", Hidden::kOtherUser, 4, 100},
                        Case{"not dumpable", Hidden::kNotDumpable, 4, 10}}) {
    SCOPED_TRACE(c.name);
    const auto before = ratesWhile({&bulk, &chat}, [] { std::this_thread::sleep_for(1s); });
    int failed = 0;
    const auto during = ratesWhile({&bulk, &chat}, [&] {
      for (pid_t pid : burstFrom(c.how, proxyPort, echo.Port(), c.procs, c.each)) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        failed += WIFEXITED(status) ? WEXITSTATUS(status) : 255;
      }
    });
    EXPECT_EQ(failed, 0);

    // The burst really was of connections nobody could be found for.
    const auto n = static_cast<size_t>(c.procs * c.each);
    std::vector<ConnRecord> recs;
    for (auto until = Clock::now() + 3s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
      recs = m.GetStats().History.List();  // newest first, at most 200
      if (recs.size() >= std::min<size_t>(n, 200)) break;
    }
    recs.resize(std::min({recs.size(), n, size_t{200}}));
    EXPECT_EQ(recs.size(), std::min<size_t>(n, 200));
    EXPECT_EQ(std::count_if(recs.begin(), recs.end(),
                            [](const ConnRecord& r) { return r.Process == "dev"; }),
              static_cast<ptrdiff_t>(recs.size()));

    std::printf("%s: bulk %.1f -> %.1f MB/s (%.0f%%), interactive %.0f -> %.0f round trips/s "
                "(%.0f%%)\n",
                c.name, before[0] / 1e6, during[0] / 1e6, 100 * during[0] / before[0], before[1],
                during[1], 100 * during[1] / before[1]);
    if (!test::kThreadSanitizer) {
      EXPECT_GE(during[0], 0.3 * before[0]) << "bulk";
      EXPECT_GE(during[1], 0.3 * before[1]) << "interactive";
    }
  }
  (void)m.Stop();
}

}  // namespace
}  // namespace velk::engine
