// Validation through a probe, latency probes and benchmarks: real SOCKS5 lines (microsocks) in
// front of local probe servers that answer well, badly, slowly or never.

#include "engine/validate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include "common/clock.hpp"
#include "common/codec.hpp"
#include "common/log.hpp"
#include "engine/manager.hpp"
#include "support/async.hpp"
#include "support/eventually.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/peers.hpp"

namespace velk::engine {
namespace {

using namespace std::chrono_literals;
using test::HttpReply;
using test::HttpRequest;

// Nothing listens on port 1 of the loopback address: dials through such a line are refused.
constexpr uint16_t kDeadPort = 1;

using test::eventually;

// ----- Pure helpers ------------------------------------------------------------------------

TEST(FirstIPv4, FindsTheFirstParsableWholeWordMatch) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"203.0.113.9\n", "203.0.113.9"},
      {"ip=999.1.1.1 real=10.0.0.2", "10.0.0.2"},
      {"no address here", ""},
      {"", ""},
      {"{\"origin\":\"198.51.100.7\"}", "198.51.100.7"},
      {"01.2.3.4 8.8.8.8", "8.8.8.8"},  // leading zeros do not parse
      {"a1.2.3.4 5.6.7.8", "5.6.7.8"},  // no word boundary before the first
      {"_1.2.3.4", ""},                 // '_' is a word character
      {"1.2.3.4a 9.9.9.9", "9.9.9.9"},  // nor after it
      {"1234.1.1.1", ""},               // four digits never start a match
      {"1.2.3.1234", ""},
      {"1.2.3.4.5.6.7.8", "1.2.3.4"},
      {"300.1.1.1.1", ""},  // the failed match consumes "300.1.1.1"; ".1" is left
      {"256.1.1.1.2.2.2.2", "2.2.2.2"},
      {"出口 8.8.4.4 中", "8.8.4.4"},  // non-ASCII bytes are not word characters
      {"0.0.0.0", "0.0.0.0"},
      {"1.2.3", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FirstIPv4(c.text), c.want);
  }
}

TEST(FirstIPv4, StaysLinearOnHostileInput) {
  std::string text;
  // This makes 800,000 bytes in which 50,000 candidates match the pattern but fail to parse. A
  // search that went back over the text after each failure would miss the one-second limit.
  for (int i = 0; i < 200000; ++i) text += "999.";
  text += " 7.7.7.7";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(FirstIPv4(text), "7.7.7.7");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(ValidateProbeURL, ChecksParseSchemeAndHost) {
  struct Case {
    std::string url;
    std::string want;  // empty: accepted; otherwise the whole message or, ending in '*', its start
  };
  // Blanks around the URL and an upper-case scheme are accepted. The rows that fail cover a wrong
  // or absent scheme, an absent host with and without a port, and text that does not parse.
  const Case cases[] = {
      {"https://ifconfig.me/ip", ""},
      {"  HTTP://127.0.0.1:8080/ip?x=1  ", ""},
      {"http://[::1]:80/", ""},
      {"ftp://example.com/ip", "探针地址必须以 http:// 或 https:// 开头"},
      {"example.com/ip", "探针地址必须以 http:// 或 https:// 开头"},
      {"http:///ip", "探针地址缺少主机名"},
      {"https://:8443/ip", "探针地址缺少主机名"},
      {"http://exa mple.com/", "探针地址无法解析：parse \"http://exa mple.com/\": *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto st = ValidateProbeURL(c.url);
    // The star row compares just the start of the message, so the parser's closing words may vary.
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else if (c.want.back() == '*') {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Text().starts_with(c.want.substr(0, c.want.size() - 1)))
          << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.want);
    }
  }
}

TEST(BenchmarkTarget, UsesTheProbeHostOnPort443) {
  struct Case {
    std::string url;
    std::string want;
  };
  // The scheme, port, path and query of the probe URL are dropped and only its host is kept; an
  // IPv6 host keeps its brackets. A URL without a host, or one that does not parse, gives the
  // default target.
  const Case cases[] = {
      {"https://ifconfig.me/ip", "ifconfig.me:443"},
      {"http://probe.example:8080/x?y", "probe.example:443"},
      {"http://[2001:db8::1]:80/", "[2001:db8::1]:443"},
      {"", std::string(kDefaultBenchmarkTarget)},
      {"/only/a/path", std::string(kDefaultBenchmarkTarget)},
      {"http://exa mple.com/", std::string(kDefaultBenchmarkTarget)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(BenchmarkTarget(c.url), c.want);
  }
}

TEST(ClientFlag, IsTheTimeFourTimesOver) {
  // A lower bound taken before the call, in the nanoseconds that the flag encodes.
  const int64_t before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  const std::string flag = clientFlag();
  // Base64 turns 32 bytes into 11 groups of four characters. The last group carries two bytes and
  // so ends in a single '='.
  ASSERT_EQ(flag.size(), 44u);
  EXPECT_EQ(flag.back(), '=');
  auto raw = DecodeBase64Std(flag);
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->size(), 32u);
  // The clock is read per byte, so only the slow high bytes repeat exactly.
  for (int copy = 1; copy < 4; ++copy) {
    // Bytes 4 to 7 are the high half of a little-endian 64-bit value. They change once per 2^32
    // ns, about every 4.3 seconds.
    for (int b = 4; b < 8; ++b) EXPECT_EQ((*raw)[copy * 8 + b], (*raw)[b]) << copy << "/" << b;
  }
  uint64_t last = 0;
  // Rebuilds the last of the four copies, at offset 24, by going from its highest byte down to its
  // lowest.
  for (int b = 7; b >= 0; --b) last = (last << 8) | static_cast<uint8_t>((*raw)[24 + b]);
  EXPECT_GE(static_cast<int64_t>(last), before);
  EXPECT_LT(static_cast<int64_t>(last) - before, int64_t{5'000'000'000});
}

TEST(SummariseBench, MinAverageAndP95) {
  struct Case {
    std::vector<int64_t> samples;
    int64_t min, avg, p95;
  };
  std::vector<int64_t> oneToTwenty;
  // Filled from 20 down to 1, so the result depends on summariseBench sorting the samples itself.
  // The sum of 210 over 20 samples is 10.5, cut to 10.
  for (int i = 20; i >= 1; --i) oneToTwenty.push_back(i);
  const Case cases[] = {
      {{30, 10, 20, 50, 40}, 10, 30, 40},  // p95 at index floor(4 * 0.95) = 3
      {{}, 0, 0, 0},
      {{7}, 7, 7, 7},
      {{1, 2}, 1, 1, 1},         // integer average; floor(1 * 0.95) = 0
      {oneToTwenty, 1, 10, 19},  // floor(19 * 0.95) = 18
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.samples));
    BenchResult r;
    r.Samples = c.samples;
    // Sorts Samples in place, and the percentile index counts on that order. An empty list must
    // give zeros and not divide by its size.
    summariseBench(r);
    EXPECT_TRUE(std::is_sorted(r.Samples.begin(), r.Samples.end()));
    EXPECT_EQ(r.MinMs, c.min);
    EXPECT_EQ(r.AvgMs, c.avg);
    EXPECT_EQ(r.P95Ms, c.p95);
  }
}

TEST(CutErrorText, KeepsAtMost200BytesOnACharacterBoundary) {
  const std::string ascii(300, 'e');
  // The limit counts bytes and includes the ellipsis, which takes three in UTF-8: 197 + 3 = 200. A
  // text of exactly 200 bytes is left alone.
  EXPECT_EQ(cutErrorText(ascii, 200), std::string(197, 'e') + "…");
  EXPECT_EQ(cutErrorText(std::string(200, 'e'), 200), std::string(200, 'e'));
  // A three-byte character over bytes 196..198 goes whole.
  const std::string wide = std::string(196, 'e') + "中" + std::string(100, 'e');
  // Cutting at byte 197 would split the wide character, so the cut moves back to 196 and the
  // result is 199 bytes long.
  EXPECT_EQ(cutErrorText(wide, 200), std::string(196, 'e') + "…");
}

TEST(LineLatency, KeepsTheLatest12) {
  Line l;
  // Fifteen samples push out the three oldest, so the history runs from 4 to 15, oldest first.
  for (int i = 1; i <= 15; ++i) l.SetLatency(i);
  EXPECT_EQ(l.LatencyMS(), 15);
  const auto h = l.HistorySnapshot();
  ASSERT_EQ(h.size(), 12u);
  EXPECT_EQ(h.front(), 4);
  EXPECT_EQ(h.back(), 15);
}

// ----- Validator over a real line ----------------------------------------------------------

class ValidatorTest : public ::testing::Test {
 protected:
  // Gives a new line on each call, so latency, history and egress address start out empty for the
  // checks that follow.
  LinePtr socksLine() {
    auto l = test::MakeLine(LineType::kSOCKS5, socks_.Port());
    l->Healthy.store(true);
    return l;
  }
  Validator validator(const std::string& url, SteadyClock::duration timeout = 5s) {
    return Validator{url, timeout, {}};
  }
  // Runs the validation to its end on io_ and hands back the result, so tests read as sequential
  // code. Without a ctx, only the validator's own timeout limits the run.
  ValidateResult<std::string> run(const Validator& v, const LinePtr& l, Context ctx = {}) {
    return test::RunTask(io_, v.Validate(ctx, l));
  }

  net::io_context io_;
  test::MicrosocksPeer socks_;
  test::HttpServer probe_;
};

TEST_F(ValidatorTest, AnswersOfEveryShape) {
  // The fixed seed yields the same garbage on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string garbage(2048, '\0');
  for (auto& c : garbage) c = static_cast<char>(rng());
  HttpReply slow = HttpReply::Text(200, "203.0.113.1");
  // Far beyond the 400 ms timeout used below. The check that a case took less than 3 s therefore
  // shows that the timeout ended it and not the late answer.
  slow.delay = 3s;
  HttpReply closed;
  closed.raw = "";
  HttpReply binary;
  binary.raw = garbage;
  HttpReply silent;
  silent.silent = true;

  // A row succeeds when wantIP is set. Otherwise wantKind must match, and wantText too if it is
  // given.
  struct Case {
    std::string name;
    HttpReply reply;
    std::string wantIP;  // empty: a failure of wantKind
    ValidateFailKind wantKind = ValidateFailKind::kNoAddress;
    std::string wantText;  // when set, the exact error text
  };
  // The HTTP status does not decide the result: a 500 that carries an address passes and a 200
  // without one fails. Only the first 4096 bytes of a body are searched, so an address after 5000
  // filler bytes is not found and the error reports 4096.
  const std::vector<Case> cases = {
      {"status 500 with an address",
       HttpReply::Text(500, "oops 203.0.113.9\n"),
       "203.0.113.9",
       {},
       {}},
      {"first match does not parse",
       HttpReply::Text(200, "ip=999.1.1.1 real=10.0.0.2"),
       "10.0.0.2",
       {},
       {}},
      {"no address", HttpReply::Text(200, "hello"), "", ValidateFailKind::kNoAddress,
       "探针返回 HTTP 200，内容里没有 IP（5 字节）"},
      {"address past the first 4096 bytes",
       HttpReply::Text(404, std::string(5000, 'x') + " 1.2.3.4"), "", ValidateFailKind::kNoAddress,
       "探针返回 HTTP 404，内容里没有 IP（4096 字节）"},
      {"redirected", HttpReply::Redirect(302, "/ok"), "192.0.2.44", {}, {}},
      {"redirect loop", HttpReply::Redirect(302, "/loop"), "", ValidateFailKind::kAfterConnect, {}},
      {"slow answer", slow, "", ValidateFailKind::kAfterConnect, {}},
      {"never answers", silent, "", ValidateFailKind::kAfterConnect, {}},
      {"closed without an answer", closed, "", ValidateFailKind::kAfterConnect, {}},
      {"binary garbage", binary, "", ValidateFailKind::kAfterConnect, {}},
  };
  probe_.Handle("/ok", [](const HttpRequest&) { return HttpReply::Text(200, "192.0.2.44"); });
  probe_.Handle("/loop", [](const HttpRequest&) { return HttpReply::Redirect(302, "/loop"); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Registered again for each row under the same path. The reply is captured by value, so the
    // handler holds its own copy.
    probe_.Handle("/case", [reply = c.reply](const HttpRequest&) { return reply; });
    auto line = socksLine();
    const auto start = std::chrono::steady_clock::now();
    auto r = run(validator(probe_.URL("/case"), 400ms), line);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 3s);
    if (!c.wantIP.empty()) {
      // An answer is a round trip: its time is the latest latency and enters the history.
      ASSERT_EQ(line->HistorySnapshot().size(), 1u);
      EXPECT_EQ(line->HistorySnapshot().front(), line->LatencyMS());
      // A measured latency is at least 1, which keeps 0 free to mean that there is none.
      EXPECT_GE(line->LatencyMS(), 1);
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.wantIP);
      EXPECT_EQ(line->EgressIP(), c.wantIP);
      continue;
    }
    // Even a complete HTTP answer counts as a failure when it holds no address, so its round trip
    // must not be stored as a latency either.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Kind, c.wantKind) << r.error().Text();
    // The kind is carried beside the text and adds nothing to it: the wrapped error reads the
    // same.
    EXPECT_EQ(r.error().Text(), r.error().Unwrap().Text());
    if (!c.wantText.empty()) {
      EXPECT_EQ(r.error().Text(), c.wantText);
    }
    // The time a failure took is no latency, however long it was.
    EXPECT_EQ(line->LatencyMS(), 0);
    EXPECT_TRUE(line->HistorySnapshot().empty());
    EXPECT_EQ(line->EgressIP(), "");
  }
  // Goes over the requests that probe_ recorded, which include the hops after a redirect, so the
  // headers must be set again when one is followed.
  for (const auto& req : probe_.Requests()) {
    EXPECT_EQ(req.Header("User-Agent"), "Mozilla/5.0");
    EXPECT_EQ(req.Header("X-Client-Flag").size(), 44u);
  }
}

// Peers that never finish: the validator must stop reading on its own, not at the timeout.
TEST_F(ValidatorTest, EndlessBodiesAndHeadersDoNotHold) {
  using Step = test::ScriptedPeer;
  // The reply has no Content-Length, so its end would show only when the peer closes, which it
  // does not. With more than 4096 bytes sent, the validator already has as much as it will search.
  test::ScriptedPeer endlessBody({Step::ExpectUntil("\r\n\r\n"),
                                  Step::Send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n"
                                             "198.51.100.4 " +
                                             std::string(8192, 'z')),
                                  Step::Hang()});
  // More than 80 KiB of headers without the blank line that ends them, so the reader needs a size
  // limit of its own to give up.
  std::string headers = "HTTP/1.1 200 OK\r\n";
  while (headers.size() < 80 * 1024) headers += "X-Filler: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
  test::ScriptedPeer endlessHeaders(
      {Step::ExpectUntil("\r\n\r\n"), Step::Send(headers), Step::Hang()});

  auto start = std::chrono::steady_clock::now();
  auto r = run(validator("http://127.0.0.1:" + std::to_string(endlessBody.Port()) + "/ip", 10s),
               socksLine());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "198.51.100.4");
  // The validator's timeout is 10 s, so finishing within 3 s shows that a size limit stopped the
  // read.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  start = std::chrono::steady_clock::now();
  r = run(validator("http://127.0.0.1:" + std::to_string(endlessHeaders.Port()) + "/ip", 10s),
          socksLine());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind, ValidateFailKind::kAfterConnect);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(ValidatorTest, KindsOfFailureAndSuccessRestoresTheLine) {
  probe_.Handle("/ip", [](const HttpRequest&) { return HttpReply::Text(200, "203.0.113.7"); });
  probe_.Handle("/never", [](const HttpRequest&) {
    HttpReply r;
    r.silent = true;
    return r;
  });

  // The line itself is dead: nothing was ever connected through it.
  auto dead = test::MakeLine(LineType::kSOCKS5, kDeadPort);
  // A refused dial to the line itself is kNeverConnected. Failures after the line has connected,
  // such as a closed or silent probe, are kAfterConnect. Manager runs treat the two differently
  // when they decide whom to blame.
  auto r = run(validator(probe_.URL("/ip")), dead);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind, ValidateFailKind::kNeverConnected) << r.error().Text();
  EXPECT_TRUE(dead->HistorySnapshot().empty());

  // The caller's context ends first: not the line's fault.
  r = run(validator(probe_.URL("/never"), 10s), socksLine(), Context().WithTimeout(300ms));
  ASSERT_FALSE(r);
  // The context ends after 300 ms, well before the validator's own 10 s. Which of the two ran out
  // first decides between kCancelled and kAfterConnect.
  EXPECT_EQ(r.error().Kind, ValidateFailKind::kCancelled) << r.error().Text();

  // A URL that cannot be built into a request.
  r = run(validator("http://exa mple.com/"), socksLine());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind, ValidateFailKind::kNoAddress);

  // Success takes a line out of cooldown at once.
  auto line = socksLine();
  // The cooldown is set by hand, since no pool reports on this line. All three values must be back
  // to their healthy state after one good validation.
  line->Healthy.store(false);
  line->Fails.store(4);
  line->downUntil.store(NowUnixMs() + 60000);
  r = run(validator(probe_.URL("/ip")), line);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(line->EgressIP(), "203.0.113.7");
  EXPECT_TRUE(line->Healthy.load());
  EXPECT_EQ(line->Fails.load(), 0);
  EXPECT_EQ(line->downUntil.load(), 0);
}

TEST_F(ValidatorTest, HttpsProbesAreVerified) {
  test::HttpServer tls({.tls = true});
  tls.Handle("/ip", [](const HttpRequest&) { return HttpReply::Text(200, "203.0.113.8"); });
  // The third member holds the CA certificate that makes the server's own certificate acceptable.
  // The same URL without it fails below.
  Validator trusted{tls.URL("/ip"), 5s, tls.CAPem()};
  auto r = run(trusted, socksLine());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "203.0.113.8");

  // The test CA is not in the platform store: the handshake through the line fails.
  r = run(validator(tls.URL("/ip")), socksLine());
  ASSERT_FALSE(r);
  // The line did connect and the TLS handshake came after that, hence kAfterConnect.
  EXPECT_EQ(r.error().Kind, ValidateFailKind::kAfterConnect) << r.error().Text();
}

// ----- Manager runs ------------------------------------------------------------------------

class ManagerValidateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // /ip answers with an address, and /down closes the connection without answering, which fails
    // a line that does connect.
    probe_.Handle("/ip", [](const HttpRequest&) { return HttpReply::Text(200, "203.0.113.7"); });
    probe_.Handle("/down", [](const HttpRequest&) {
      HttpReply r;
      r.raw = "";
      return r;
    });
  }
  void TearDown() override {
    // Stops an engine that a failed ASSERT left running, while the probe and the SOCKS5 peer still
    // exist.
    if (m_.Running()) (void)m_.Stop();
  }
  // A distinct pooled line through the one microsocks (the account tells lines apart).
  LinePtr addSocks(const std::string& account) {
    auto l = test::MakeLine(LineType::kSOCKS5, socks_.Port(), account, "pw");
    l->Healthy.store(true);
    m_.GetPool().Add(l);
    return l;
  }
  // Marked healthy although nothing listens at its port, so that tests can watch a check take the
  // mark away.
  LinePtr addDead() {
    auto l = test::MakeLine(LineType::kSOCKS5, kDeadPort);
    l->Healthy.store(true);
    m_.GetPool().Add(l);
    return l;
  }

  test::MicrosocksPeer socks_;
  test::HttpServer probe_;
  // Comes after the two peers in member order and so is destroyed before them.
  Manager m_{"127.0.0.1:0", "", false};
  net::io_context io_;
};

TEST_F(ManagerValidateTest, ProbeDownIsSuspectedUnlessExplicit) {
  test::LogCapture log;
  // The query and fragment must not reach the log, where a key could be read: the message expected
  // below shows the URL cut before them, with an ellipsis.
  ASSERT_TRUE(m_.SetProbe(probe_.URL("/down") + "?key=secret#frag"));
  auto a = addSocks("a");
  auto b = addSocks("b");
  auto dead = addDead();

  ValidateOutcome o = m_.ValidateAll(Context().WithTimeout(20s));
  // With no success at all the probe is suspected. The two lines that connected keep their health,
  // and only the dead one, which could not even be dialled, is demoted.
  EXPECT_EQ(o.ToJSON().dump(), R"({"ok":0,"failed":3,"demoted":1,"probe_suspect":true})");
  EXPECT_TRUE(a->Healthy.load());
  EXPECT_TRUE(b->Healthy.load());
  EXPECT_FALSE(dead->Healthy.load());
  for (const auto& l : {a, b, dead}) EXPECT_NE(l->LastError().text, "");
  const std::string want = "engine 验证：3 条线路都无法通过探针 " + probe_.URL("/down") +
                           "…，且没有一条验证成功，可能是探针本身不可用；暂不把它们标为不可用";
  auto lines = log.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), want), 1) << testing::PrintToString(lines);

  // Chosen explicitly, the same failures demote every line; ids not in the pool are skipped.
  o = m_.ValidateIDs(Context().WithTimeout(20s), {1, 2, 3, 99});
  // Three failures and not four: id 99 is dropped before the run. An explicit choice also turns
  // the suspicion off, so no second message is logged.
  EXPECT_EQ(o.ToJSON().dump(), R"({"ok":0,"failed":3,"demoted":3,"probe_suspect":false})");
  EXPECT_FALSE(a->Healthy.load());
  EXPECT_FALSE(b->Healthy.load());
  EXPECT_EQ(log.Lines().size(), lines.size());
}

TEST_F(ManagerValidateTest, OneSuccessMeansTheLinesAreToBlame) {
  ASSERT_TRUE(m_.SetProbe(probe_.URL("/ip")));
  auto good = addSocks("a");
  auto dead = addDead();
  // Starts at 1 and not 0, so the check further down can tell an untouched counter from one that
  // was reset.
  dead->Fails.store(1);
  ValidateOutcome o = m_.ValidateAll(Context().WithTimeout(20s));
  EXPECT_EQ(o.ToJSON().dump(), R"({"ok":1,"failed":1,"demoted":1,"probe_suspect":false})");
  EXPECT_EQ(good->EgressIP(), "203.0.113.7");
  EXPECT_FALSE(dead->Healthy.load());
  EXPECT_EQ(dead->Fails.load(), 1);  // demotion touches nothing else
  EXPECT_EQ(dead->downUntil.load(), 0);

  // The long path makes the error text exceed the 200 bytes that a line stores.
  ASSERT_TRUE(m_.SetProbe(probe_.URL("/" + std::string(300, 'p'))));
  // A failure with a long text is stored cut.
  m_.ValidateIDs(Context().WithTimeout(20s), {2});
  const std::string text = dead->LastError().text;
  EXPECT_EQ(text.size(), 200u);
  EXPECT_TRUE(text.ends_with("…")) << text;
}

TEST_F(ManagerValidateTest, RunsSixteenAtATime) {
  // Guards arrivals, because the handler can run for several requests at once.
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  probe_.Handle("/slow", [&](const HttpRequest&) {
    {
      std::lock_guard lk(mu);
      arrivals.push_back(std::chrono::steady_clock::now());
    }
    HttpReply r = HttpReply::Text(200, "203.0.113.5");
    // Holds each of the sixteen places for 600 ms, so three rounds need at least 1800 ms. Forty
    // runs in a row would take 24 s, far over the limit checked below.
    r.delay = 600ms;
    return r;
  });
  ASSERT_TRUE(m_.SetProbe(probe_.URL("/slow")));
  for (int i = 0; i < 40; ++i) addSocks("u" + std::to_string(i));

  const auto start = std::chrono::steady_clock::now();
  ValidateOutcome o = m_.ValidateAll(Context().WithTimeout(30s));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(o.OK, 40);
  // Three rounds of 16, 16 and 8, not forty in a row.
  EXPECT_GE(took, 1800ms);
  EXPECT_LT(took, 6s);
  std::lock_guard lk(mu);
  ASSERT_EQ(arrivals.size(), 40u);
  std::sort(arrivals.begin(), arrivals.end());
  // The second round cannot begin until a first answer arrives after 600 ms, so arrivals within
  // 500 ms of the first one belong to round one.
  const auto firstRound = std::count_if(arrivals.begin(), arrivals.end(), [&](const auto& t) {
    return t < arrivals.front() + 500ms;
  });
  EXPECT_EQ(firstRound, 16);
}

TEST_F(ManagerValidateTest, StartValidatesInTheBackgroundAndStopEndsIt) {
  ASSERT_TRUE(m_.SetProbe(probe_.URL("/ip")));
  auto line = addSocks("a");
  ASSERT_TRUE(m_.Start());
  // Start does not wait for the validation, so the result has to be polled for.
  EXPECT_TRUE(eventually([&] { return line->EgressIP() == "203.0.113.7"; }));
  ASSERT_TRUE(m_.Stop());

  // A run cut short by Stop blames no line, even when another line did validate (which makes
  // connected failures count against their lines).
  auto other = addSocks("b");
  // The first request is answered and later ones are left hanging. Which line comes first is not
  // fixed, so the checks below accept either one.
  std::atomic<int> asked{0};
  probe_.Handle("/once", [&](const HttpRequest&) {
    if (asked.fetch_add(1) == 0) return HttpReply::Text(200, "203.0.113.9");
    HttpReply r;
    r.silent = true;
    return r;
  });
  ASSERT_TRUE(m_.SetProbe(probe_.URL("/once")));
  // line already has a sample from the first run, so the test counts the growth over both lines
  // and not a fixed total.
  const auto before = line->HistorySnapshot().size();
  ASSERT_TRUE(m_.Start());
  // Stop must come once both requests have arrived, so that one line is held in the middle of its
  // validation.
  ASSERT_TRUE(eventually([&] { return asked.load() == 2; }));
  const auto stopAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(m_.Stop());
  // The hanging run would last until the validator's 10 s timeout, so stopping within a second
  // shows that it was cancelled.
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 1s);
  // One line answered (one new latency between them); the other's run was cut short.
  EXPECT_TRUE(eventually([&] {
    return line->HistorySnapshot().size() + other->HistorySnapshot().size() == before + 1;
  }));
  EXPECT_TRUE(line->EgressIP() == "203.0.113.9" || other->EgressIP() == "203.0.113.9");
  EXPECT_TRUE(eventually(
      [&] { return !line->LastError().text.empty() || !other->LastError().text.empty(); }));
  // The line that was cut short has an error stored but keeps its health, since a cancelled run
  // says nothing about the line.
  EXPECT_TRUE(line->Healthy.load());
  EXPECT_TRUE(other->Healthy.load());
}

TEST_F(ManagerValidateTest, SetProbeChecksAndReplacesTheValidator) {
  ASSERT_TRUE(m_.SetProbe(probe_.URL("/ip")));
  auto first = m_.GetValidator();
  EXPECT_EQ(first->ProbeURL, probe_.URL("/ip"));
  EXPECT_EQ(first->Timeout, 10s);

  auto st = m_.SetProbe("ftp://example.com/");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "探针地址必须以 http:// 或 https:// 开头");
  // The same object as before: a refused URL must leave both the validator and the stored probe in
  // place.
  EXPECT_EQ(m_.GetValidator(), first);
  EXPECT_EQ(m_.Probe(), probe_.URL("/ip"));

  // The blanks are trimmed before the URL is stored, so Probe and the new validator both hold the
  // clean form.
  ASSERT_TRUE(m_.SetProbe("  https://probe.example/ip  "));
  EXPECT_EQ(m_.Probe(), "https://probe.example/ip");
  EXPECT_EQ(m_.GetValidator()->ProbeURL, "https://probe.example/ip");
  EXPECT_EQ(first->ProbeURL, probe_.URL("/ip"));  // a run holding the old one keeps it
}

TEST_F(ManagerValidateTest, ProbeLatency) {
  test::TcpEchoServer target;
  const std::string to = "127.0.0.1:" + std::to_string(target.Port());

  LatencyResult r = m_.ProbeLatency(Context(), NewDirectLine(), to, 2s);
  // Err is a status that converts to true on success, so this asserts a failure.
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Err.error().Text(), "probe: 直连线路无需探测");
  r = m_.ProbeLatency(Context(), nullptr, to, 2s);
  EXPECT_EQ(r.Err.error().Text(), "probe: 直连线路无需探测");

  // A failure is remembered but changes no health.
  auto dead = addDead();
  r = m_.ProbeLatency(Context(), dead, to, 2s);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(dead->LastError().text, r.Err.error().Text());
  EXPECT_TRUE(dead->Healthy.load());
  EXPECT_TRUE(dead->HistorySnapshot().empty());

  auto good = addSocks("a");
  // Down and in cooldown at first, so the checks below show that one successful probe lifts both.
  good->Healthy.store(false);
  good->downUntil.store(NowUnixMs() + 60000);
  r = m_.ProbeLatency(Context(), good, to, 2s);
  ASSERT_TRUE(r.Err) << r.Err.error().Text();
  EXPECT_EQ(good->LatencyMS(), r.Ms);
  EXPECT_EQ(good->HistorySnapshot(), std::vector<int64_t>{r.Ms});
  EXPECT_TRUE(good->Healthy.load());
  EXPECT_EQ(good->downUntil.load(), 0);

  // Over the pool: expired lines are left out, failures are not in the map.
  auto expired = addSocks("old");
  expired->EndTime = "2001-01-01";
  // The pool holds the dead line, the good one and the expired one. Just the good one appears in
  // the map, which is keyed by line.
  auto all = m_.ProbeLines(Context(), to, 2s);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all.count(good), 1u);
  EXPECT_TRUE(expired->HistorySnapshot().empty());
}

// Lines that refuse, never answer or do not resolve, next to a live one: their failed checks
// leave them without a latency and not healthy, however fast they failed.
TEST_F(ManagerValidateTest, FailedChecksAreNoLatency) {
  ASSERT_TRUE(m_.SetProbe(probe_.URL("/ip")));
  // Leaves the SOCKS5 handshake unanswered, so a check through this line can end only by timeout.
  test::ScriptedPeer blackhole({test::ScriptedPeer::Hang()});
  test::TcpEchoServer target;
  const std::string to = "127.0.0.1:" + std::to_string(target.Port());
  auto live = addSocks("a");
  auto refused = addDead();
  // Names under .invalid are reserved and do not resolve, so the failure happens before any
  // connection is tried.
  auto unresolvable = test::MakeLine(LineType::kSOCKS5, 1080, "", "", "no-such-host.invalid");
  unresolvable->Healthy.store(true);
  m_.GetPool().Add(unresolvable);
  auto silent = test::MakeLine(LineType::kSOCKS5, blackhole.Port());
  silent->Healthy.store(true);
  m_.GetPool().Add(silent);
  refused->SetLatency(35);  // measured before it died

  // Ids follow the order of adding: live is 1, refused 2 and unresolvable 3. The silent line, 4,
  // is checked by the ProbeLatency call below with a short timeout.
  ValidateOutcome out = m_.ValidateIDs(Context().WithTimeout(30s), {1, 2, 3});
  EXPECT_EQ(out.OK, 1);
  EXPECT_EQ(out.Demoted, 2);
  LatencyResult r = m_.ProbeLatency(Context(), silent, to, 300ms);
  ASSERT_FALSE(r.Err);
  EXPECT_GE(r.Ms, 300);  // the time to fail is reported as such, not stored as latency

  for (const LinePtr& l : {refused, unresolvable, silent}) {
    SCOPED_TRACE(l->Address());
    EXPECT_TRUE(l->LastCheckFailed());
    EXPECT_EQ(l->LatencyMS(), 0);
    EXPECT_FALSE(l->ShownHealthy());
    EXPECT_NE(l->LastError().text, "");
  }
  EXPECT_EQ(refused->State(), LineState::kFailed);
  EXPECT_EQ(unresolvable->State(), LineState::kFailed);
  // The sample measured earlier stays in the history, although the current latency reads 0 since
  // the failed check.
  EXPECT_EQ(refused->HistorySnapshot(), std::vector<int64_t>{35});
  EXPECT_TRUE(unresolvable->HistorySnapshot().empty());
  EXPECT_TRUE(silent->HistorySnapshot().empty());
  EXPECT_GE(live->LatencyMS(), 1);
  EXPECT_EQ(live->State(), LineState::kOK);

  // A benchmark without one success is a failed check too; one that succeeds clears it.
  auto res = test::RunTask(io_, m_.benchAsync(Context(), {2, 1}, 3, to));
  // Results come in the order the ids were asked for, so res[0] is the refusing line and res[1]
  // the live one.
  ASSERT_EQ(res.size(), 2u);
  EXPECT_EQ(res[0].OK, 0);
  EXPECT_EQ(refused->LatencyMS(), 0);
  // The validation had left the line at kFailed without a cooldown. The three failed samples are
  // reported to the pool, which starts one.
  EXPECT_EQ(refused->State(), LineState::kCooldown);
  EXPECT_GE(res[1].MinMs, 1);  // a measured round trip is never 0
  EXPECT_EQ(live->LatencyMS(), res[1].AvgMs);
  r = m_.ProbeLatency(Context(), live, to, 2s);
  ASSERT_TRUE(r.Err) << r.Err.error().Text();
  EXPECT_GE(r.Ms, 1);
}

TEST_F(ManagerValidateTest, BenchSamplesOneAtATime) {
  test::TcpEchoServer target;
  const std::string to = "127.0.0.1:" + std::to_string(target.Port());
  auto good = addSocks("a");
  auto dead = addDead();

  // Both counts fall back to five samples, while the 3 used further down is taken as it is.
  for (int count : {0, 21}) {
    SCOPED_TRACE(count);
    auto res = test::RunTask(io_, m_.benchAsync(Context(), {2, 7, 1}, count, to));
    ASSERT_EQ(res.size(), 2u);  // id 7 is not in the pool
    const BenchResult& d = res[0];
    EXPECT_EQ(d.ID, 2);
    EXPECT_EQ(d.OK, 0);
    EXPECT_EQ(d.Fail, 5);
    // The JSON carries the summary and leaves the raw samples out. A line without one success
    // reports zeros for its times.
    EXPECT_EQ(d.ToJSON().dump(), R"({"id":2,"ok":0,"fail":5,"min_ms":0,"avg_ms":0,"p95_ms":0})");
    const BenchResult& g = res[1];
    EXPECT_EQ(g.ID, 1);
    EXPECT_EQ(g.OK, 5);
    EXPECT_EQ(g.Fail, 0);
    ASSERT_EQ(g.Samples.size(), 5u);
    EXPECT_TRUE(std::is_sorted(g.Samples.begin(), g.Samples.end()));
    EXPECT_EQ(g.MinMs, g.Samples.front());
    EXPECT_EQ(good->LatencyMS(), g.AvgMs);
  }
  // Benchmark failures go to the pool: the dead line is in cooldown.
  EXPECT_EQ(dead->Fails.load(), 10);
  // Two rounds of five failed samples bring the count to 10, far past the three that start a
  // cooldown.
  EXPECT_FALSE(dead->Healthy.load());
  EXPECT_TRUE(dead->InCooldown());
  EXPECT_TRUE(good->Healthy.load());

  auto res = test::RunTask(io_, m_.benchAsync(Context(), {1}, 3, to));
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].OK, 3);

  // An ended context takes no samples but still reports the line.
  res = test::RunTask(io_, m_.benchAsync(Context().WithTimeout(-1s), {1}, 5, to));
  ASSERT_EQ(res.size(), 1u);
  // The deadline had already passed at the start. Samples that were not taken count neither as
  // successes nor as failures, so the line gets no blame for them.
  EXPECT_EQ(res[0].OK + res[0].Fail, 0);
}

}  // namespace
}  // namespace velk::engine
