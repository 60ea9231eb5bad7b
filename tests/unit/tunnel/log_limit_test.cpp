#include "tunnel/log_limit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk::tunnel {
namespace {

using namespace std::chrono_literals;

class LogLimiterTest : public ::testing::Test {
 protected:
  void Failures(int n) {
    for (int i = 0; i < n; ++i) {
      limiter.Line("tls handshake from 198.51.100.7:" + std::to_string(i));
    }
  }

  TimePoint now{};  // the fake clock; the limiter's first period starts here
  std::vector<std::string> lines;
  LogLimiter limiter{10, 1min, "tls handshake failures",
                     [this](const std::string& line) { lines.push_back(line); },
                     [this] { return now; }};
};

TEST_F(LogLimiterTest, BurstIsCutAndCountedOncePerPeriod) {
  Failures(1000);
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines.front(), "tls handshake from 198.51.100.7:0");
  EXPECT_EQ(lines.back(), "tls handshake from 198.51.100.7:9");

  now += 59s;
  limiter.Tick();
  Failures(5);  // still the same period
  EXPECT_EQ(lines.size(), 10u);

  now += 1s;
  limiter.Tick();
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines.back(), "995 more tls handshake failures suppressed");
  limiter.Tick();  // nothing more to say
  EXPECT_EQ(lines.size(), 11u);

  // A new period has a new budget; one that held nothing back ends without a summary.
  Failures(3);
  EXPECT_EQ(lines.size(), 14u);
  now += 1min;
  limiter.Tick();
  EXPECT_EQ(lines.size(), 14u);
}

TEST_F(LogLimiterTest, HeldLinesAreReportedByTheNextLineOrFlush) {
  Failures(12);
  // Periods later, without a tick: the next failure first reports the old count.
  now += 3min + 30s;
  Failures(1);
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[10], "2 more tls handshake failures suppressed");
  EXPECT_EQ(lines[11], "tls handshake from 198.51.100.7:0");

  // Periods stay aligned to the first: this one ends at 4 min, not 4.5 min.
  Failures(20);
  now = TimePoint{} + 4min;
  limiter.Tick();
  EXPECT_EQ(lines.back(), "11 more tls handshake failures suppressed");

  Failures(15);
  limiter.Flush();  // at shutdown
  EXPECT_EQ(lines.back(), "5 more tls handshake failures suppressed");
  limiter.Flush();
  EXPECT_EQ(lines.back(), "5 more tls handshake failures suppressed");
  EXPECT_EQ(lines.size(), 12u + 9u + 1u + 10u + 1u);
}

}  // namespace
}  // namespace velk::tunnel
