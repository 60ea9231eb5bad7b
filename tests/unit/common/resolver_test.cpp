/*
 * Checks name lookup and TCP dialing against a fake DNS server: the addresses or error texts that
 * come back, how a deadline or a cancellation ends a lookup without a reply, and how lookups run
 * side by side. The fixture points the DNS setting at the fake server before a test and clears it
 * afterwards. Successful dials go on from the lookup to a real loopback listener, so both halves
 * of the path are exercised.
 */
#include "common/resolver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/async.hpp"
#include "support/fake_dns.hpp"

namespace velk {
namespace {

using namespace std::chrono_literals;
using test::RunTask;

// Lookups in these tests ask only the fake server, never the machine's DNS.
class Resolver : public ::testing::Test {
 protected:
  // Names not registered here, such as nx.test, are the missing-host case. stuck.test gets no
  // reply at all, so only a deadline or a cancellation can end its lookup.
  void SetUp() override {
    ASSERT_TRUE(SetDNSServers(dns.Addr()));
    dns.Answer("ok.test", "127.0.0.1");
    dns.Answer("dual.test", "127.0.0.1");
    dns.Answer("dual.test", "::1");
    dns.Answer("v6.test", "::1");
    dns.Rcode("servfail.test", 2);
    dns.Rcode("refused.test", 5);
    dns.Silent("stuck.test");
  }
  // The setting outlives the fixture while the fake server does not, so leaving it in place would
  // send later lookups to a server that is gone.
  void TearDown() override { EXPECT_TRUE(SetDNSServers("")); }

  // The dial's error text, or "ok" once it connected.
  Task<std::string> dial(std::string addr, SteadyClock::duration timeout = 5s) {
    // The context and the by-value address live in the coroutine frame, so they last across the
    // co_await even when the caller passed a temporary.
    const Context ctx;
    auto c = co_await DialTCP(ctx, "tcp", addr, timeout);
    if (!c) co_return c.error().Text();
    (*c)->Close();
    co_return "ok";
  }

  // The listener binds port 0 and the system picks a free one, so the port has to be read back.
  std::string listenerAddr(const std::string& host) {
    return host + ":" + std::to_string(listener.local_endpoint().port());
  }

  test::FakeDns dns;
  net::io_context io;
  // Nothing accepts on it: the kernel completes connections from the listen backlog, which is
  // enough for a dial to succeed. It must be declared after io, which it is built on.
  tcp::acceptor listener{io, tcp::endpoint(net::ip::address_v4::loopback(), 0)};
};

std::string texts(std::vector<net::ip::address> as) {
  std::vector<std::string> s;
  for (const auto& a : as) s.push_back(a.to_string());
  std::sort(s.begin(), s.end());
  std::string out;
  for (const auto& t : s) out += (out.empty() ? "" : " ") + t;
  return out;
}

TEST_F(Resolver, AnswersAndFailuresKeepTheSystemTexts) {
  struct Case {
    std::string host;
    std::string want;  // addresses, sorted, or the error text
    ErrorKind kind = ErrorKind::kNone;
  };
  // Letter case and a trailing dot don't matter, and address literals come back as they are.
  // Server failures and refusals are reported just like a missing name, as is a 300-character
  // name, which is longer than DNS permits.
  const std::vector<Case> cases = {
      {"ok.test", "127.0.0.1"},
      {"OK.Test.", "127.0.0.1"},
      {"dual.test", "127.0.0.1 ::1"},
      {"v6.test", "::1"},
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      {"nx.test", "no such host", ErrorKind::kNoSuchHost},
      {"servfail.test", "no such host", ErrorKind::kNoSuchHost},
      {"refused.test", "no such host", ErrorKind::kNoSuchHost},
      {std::string(300, 'a'), "no such host", ErrorKind::kNoSuchHost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host.substr(0, 20));
    auto r = RunTask(io, LookupIP(c.host, SteadyClock::now() + 10s));
    if (c.kind == ErrorKind::kNone) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(texts(*r), c.want);
    } else {
      ASSERT_FALSE(r) << texts(*r);
      EXPECT_EQ(r.error().Text(), c.want);
      EXPECT_TRUE(r.error().Is(c.kind));
    }
  }
  // The hosts file answers localhost without asking DNS.
  auto local = RunTask(io, LookupIP("localhost", std::nullopt));
  ASSERT_TRUE(local) << local.error().Text();
  // A hosts file may map localhost to ::1 as well, so only the IPv4 address is required.
  EXPECT_NE(texts(*local).find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(dns.Queries("localhost"), 0);

  EXPECT_EQ(RunTask(io, dial(listenerAddr("ok.test"))), "ok");
  EXPECT_EQ(RunTask(io, dial(listenerAddr("localhost"))), "ok");
  // The dial puts its own prefix and the host, without the port, before the lookup's text.
  EXPECT_EQ(RunTask(io, dial("nx.test:80")), "dial tcp: lookup nx.test: no such host");
}

TEST_F(Resolver, DeadlineEndsALookupTheServerNeverAnswers) {
  const auto start = SteadyClock::now();
  auto c = RunTask(io, DialTCP(Context(), "tcp", "stuck.test:80", 300ms));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "dial tcp: lookup stuck.test: i/o timeout");
  EXPECT_TRUE(c.error().Is(ErrorKind::kTimeout));
  // The lower bound rules out an early failure that merely carries the timeout text.
  EXPECT_GE(SteadyClock::now() - start, 300ms);
  EXPECT_GE(dns.Queries("stuck.test"), 1);

  // The context's deadline bounds the lookup as well.
  auto ctx = Context().WithTimeout(200ms);
  // The dial's own limit is 60 s here, so the context's 200 ms is the nearer one.
  auto c2 = RunTask(io, DialTCP(ctx, "tcp", "stuck.test:80", 60s));
  ASSERT_FALSE(c2);
  EXPECT_EQ(c2.error().Text(), "dial tcp: lookup stuck.test: i/o timeout");
}

TEST_F(Resolver, OtherLookupsGoOnWhileOneWaitsAndCancellingItEndsIt) {
  // Stays empty while the dial is pending; the completion handler fills it with the dial's result.
  std::optional<std::string> stuck;
  net::cancellation_signal cancel;
  net::co_spawn(io, dial("stuck.test:80", 60s),
                net::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, std::string s) {
                  stuck = e ? "exception" : s;
                }));
  while (dns.Queries("stuck.test") == 0 && !stuck) io.run_one_for(20ms);
  // The server has seen the query by now, so the dial is truly waiting for DNS and not just
  // queued.
  ASSERT_FALSE(stuck.has_value()) << *stuck;

  // These use the same io_context as the waiting dial, so a lookup that blocked its thread would
  // hold them up.
  EXPECT_EQ(RunTask(io, dial(listenerAddr("ok.test"))), "ok");
  EXPECT_EQ(RunTask(io, dial(listenerAddr("localhost"))), "ok");
  EXPECT_EQ(RunTask(io, dial("nx.test:80")), "dial tcp: lookup nx.test: no such host");
  EXPECT_FALSE(stuck.has_value()) << *stuck;

  // The caller's cancellation ends the lookup without an answer from the server.
  cancel.emit(net::cancellation_type::terminal);
  while (!stuck) io.run_one_for(20ms);
  // The text differs from the deadline's "i/o timeout", which tells the two endings apart.
  EXPECT_EQ(*stuck, "dial tcp: lookup stuck.test: operation was canceled");
}

TEST_F(Resolver, ConcurrentLookupsOnAThreadPool) {
  // Coroutines on strands of a context run by two threads, as the engine runs them.
  net::io_context pool;
  // Without the guard, run() could return in both threads before the first coroutine is spawned.
  auto guard = net::make_work_guard(pool);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { pool.run(); });

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ok.test", "127.0.0.1"},
      {"dual.test", "127.0.0.1 ::1"},
      {"nx.test", "no such host"},
      {"stuck.test", "i/o timeout"},
  };
  std::vector<std::future<std::string>> got;
  for (int round = 0; round < 8; ++round) {
    for (const auto& c : cases) {
      // The host is a parameter and not a capture because the lambda dies at the end of the
      // iteration while its coroutine may still run; parameters are kept in the coroutine frame.
      auto task = [](std::string host) -> Task<std::string> {
        // The limit is chosen before the next line moves host away.
        const auto limit = host == "stuck.test" ? 300ms : 10s;
        auto lookup = LookupIP(std::move(host), SteadyClock::now() + limit);
        auto r = co_await std::move(lookup);
        co_return r ? texts(*r) : r.error().Text();
      };
      // Each lookup has its own strand, so different ones can run on both threads at once while
      // the steps of one never overlap.
      got.push_back(net::co_spawn(net::make_strand(pool), task(c.first), net::use_future));
    }
  }
  // Futures were stored in table order, round after round, so the index modulo 4 finds the case:
  // entry 6 is nx.test in the second round.
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].get(), cases[i % cases.size()].second) << cases[i % cases.size()].first;
  }
  // The guard must go before the joins, or run() would never return and join() would wait forever.
  guard.reset();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace velk
