/*
 * Exercises outbound dialling: address checks, deadlines, redirect records, direct TCP, proxy
 * handshakes and UDP associations, with all traffic on loopback. A case usually builds a line with
 * MakeLine, points it at an echo server or a ScriptedPeer, runs the dial coroutine to its end with
 * RunTask, and compares the exact error text or the bytes exchanged. The small helpers at the top
 * turn I/O failures into strings, so one comparison covers both data and errors. Each io_context
 * is declared before the connections dialled on it and so outlives them.
 */
#include "engine/dial.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <string>

#include "engine/line.hpp"
#include "engine/udp.hpp"
#include "support/async.hpp"
#include "support/peers.hpp"

namespace velk::engine {
namespace {

using test::MakeLine;
using test::RunTask;
using test::ScriptedPeer;
using Step = ScriptedPeer::Step;

// Builds binary protocol messages. Appending value by value keeps embedded zeros, which a plain
// string literal would end at, and the cast keeps the low eight bits, so 0xFF becomes a single
// byte. Callers split wider numbers such as ports themselves.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// Reads what the peer has sent so far through `c`, up to `n` bytes.
Task<std::string> readN(Conn& c, size_t n) {
  // The string is sized first because the read fills existing storage and doesn't grow it.
  // ReadFull has to deliver all n bytes, so a stream that ends early takes the error branch and
  // doesn't give a shorter string.
  std::string out(n, '\0');
  auto st = co_await ReadFull(c, net::buffer(out));
  // The failure goes back as text, so a comparison against the wanted bytes fails and prints the
  // cause.
  if (!st) co_return "error: " + st.error().Text();
  co_return out;
}

// The message is taken by value because a coroutine keeps its parameters in its own frame: the
// buffer stays valid across each suspension even when the caller passed a temporary. The
// connection is only referenced, so the caller must keep it alive until the task ends.
Task<std::string> echoRoundTrip(Conn& c, std::string msg) {
  auto w = co_await c.Write(net::buffer(msg));
  if (!w) co_return "error: " + w.error().Text();
  co_return co_await readN(c, msg.size());
}

// The innermost error of a chain.
const Error& root(const Error& e) {
  // A pointer is used because a reference can't be moved along the chain. The result refers into
  // the chain passed in and is valid only as long as that error is.
  const Error* r = &e;
  while (r->Cause() != nullptr) r = r->Cause();
  return *r;
}

// Reads the firewall mark back from the kernel, so the tests see what the socket really carries. A
// connection that isn't a TcpConn gives 0xFFFFFFFF, which differs from both 0 and the default mark
// and so can't pass as an unmarked socket.
uint32_t socketMark(Conn& c) {
  auto* tc = dynamic_cast<TcpConn*>(&c);
  if (tc == nullptr) return 0xFFFFFFFF;
  uint32_t mark = 0;
  socklen_t len = sizeof mark;
  ::getsockopt(tc->Socket().native_handle(), SOL_SOCKET, SO_MARK, &mark, &len);
  return mark;
}

// Base 0 lets the variable be written in decimal, hex or octal: "0x10" gives 16 and "010" gives 8.
// Text with no number in it gives 0, and the marked cases would then expect an unmarked socket.
uint32_t expectedMark() {
  if (const char* v = std::getenv("VELK_REDIRECT_MARK")) return std::strtoul(v, nullptr, 0);
  return 0x564b;
}

TEST(ValidateDialAddr, Table) {
  struct Case {
    std::string target;
    std::string wantErr;  // empty: accepted
  };
  // These two hosts sit on either side of the length limit: 249 + 4 = 253 characters is accepted
  // and 250 + 4 = 254 is refused. 253 is also the longest DNS name in text form.
  const std::string h253 = std::string(249, 'a') + ".com";
  const std::string h254 = std::string(250, 'a') + ".com";
  // The port only has to be numeric here, so "+80" passes and "http" doesn't. Refused hosts are
  // quoted with escapes in the message: a tab appears as \t and byte 0x7f as \x7f. The 0x7f input
  // is written as two adjacent literals because b is a hex digit and would otherwise be read as
  // part of the escape.
  const std::vector<Case> cases = {
      {"example.com:443", ""},
      {"1.2.3.4:80", ""},
      {"[2001:db8::1]:80", ""},
      {"例子.测试:80", ""},
      {"example.com:+80", ""},
      {"example.com:99999", ""},  // the range is the dialers' business
      {h253 + ":80", ""},
      {h254 + ":80", "bad host \"" + h254 + "\""},
      {":80", "bad host \"\""},
      {"example.com", "bad address \"example.com\": address example.com: missing port in address"},
      {"example.com:http", "bad port \"http\""},
      {"exa mple.com:80", "illegal character in host \"exa mple.com\""},
      {"a\x7f"
       "b:80",
       "illegal character in host \"a\\x7fb\""},
      {"a\tb:80", "illegal character in host \"a\\tb\""},
      {"a\"b:80", "illegal character in host \"a\\\"b\""},
      {"a<b:80", "illegal character in host \"a<b\""},
      {"a>b:80", "illegal character in host \"a>b\""},
      {"a\\b:80", "illegal character in host \"a\\\\b\""},
      {"a^b:80", "illegal character in host \"a^b\""},
      {"a`b:80", "illegal character in host \"a`b\""},
      {"a{b:80", "illegal character in host \"a{b\""},
      {"a|b:80", "illegal character in host \"a|b\""},
      {"a}b:80", "illegal character in host \"a}b\""},
  };
  for (const auto& c : cases) {
    // Shortens the 250-character hosts in failure output. substr clamps the count, so shorter
    // targets are shown whole.
    SCOPED_TRACE(c.target.substr(0, 40));
    auto st = validateDialAddr(c.target);
    if (c.wantErr.empty()) {
      // The streamed operand is evaluated only when the expectation fails, so error() isn't called
      // on a success.
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      // ASSERT leaves the test here on an unexpected success, before the next line asks for an
      // error that doesn't exist.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.wantErr);
    }
  }
}

// The clock moves while dialDeadline runs, so its result is bracketed: a reading taken before the
// call gives the lower bound and one taken after it gives the upper bound.
TEST(DialDeadline, EarlierContextDeadlineWins) {
  Context ctx;
  auto now = SteadyClock::now();
  auto d = dialDeadline(ctx);
  EXPECT_GE(d, now + kHandshakeTimeout);
  EXPECT_LE(d, SteadyClock::now() + kHandshakeTimeout);
  // Exact equality works because the caller's own time point is returned unchanged. It needs
  // kHandshakeTimeout to be at least the 2 s used here.
  auto early = now + std::chrono::seconds(2);
  EXPECT_EQ(dialDeadline(ctx.WithDeadline(early)), early);
  // A deadline 60 s away must not extend the dial, so the handshake timeout still caps the result.
  // The check has force only while that timeout is shorter than 60 s.
  auto late = now + std::chrono::seconds(60);
  auto got = dialDeadline(ctx.WithDeadline(late));
  EXPECT_LE(got, SteadyClock::now() + kHandshakeTimeout);
}

// Accepted sizes run from 1 to 4096 bytes. Both ends are tried together with their refused
// neighbours, 0 and 4097, and the socket needs no connection for this.
TEST(RedirectRecords, SizeIsChecked) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  for (size_t n : {size_t{0}, size_t{4097}}) {
    SCOPED_TRACE(n);
    auto st = setWFPRedirectRecords(fd, Bytes(n, 0xAB));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "wfp redirect records: invalid size");
  }
  EXPECT_TRUE(setWFPRedirectRecords(fd, Bytes(4096, 0xAB)));
  EXPECT_TRUE(setWFPRedirectRecords(fd, Bytes(1, 0xAB)));
  ::close(fd);
}

// Members are initialised in declaration order, so echo must stay above target, whose initialiser
// asks it for its port. The io_context comes first and is therefore destroyed last.
class RedirectDialTest : public ::testing::Test {
 protected:
  net::io_context io;
  test::TcpEchoServer echo;
  std::string target = "127.0.0.1:" + std::to_string(echo.Port());
};

TEST_F(RedirectDialTest, RecordsMarkTheOutboundSocket) {
  Context plain;
  // WithValue derives a new context and leaves plain as it was, which is why plain can still serve
  // as the case without records.
  Context withRecords = plain.WithValue(wfpRedirectRecordsKey, Bytes{1, 2, 3});
  Context emptyRecords = plain.WithValue(wfpRedirectRecordsKey, Bytes{});
  struct Case {
    std::string name;
    Context ctx;
    bool useRecords;
    uint32_t wantMark;
  };
  // The mark appears only when the records are non-empty and the dialer was told to use them. The
  // empty case matters because setWFPRedirectRecords refuses size 0: the dial has to treat empty
  // records as none, or it would fail.
  const std::vector<Case> cases = {
      {"no records", plain, true, 0},
      {"empty records", emptyRecords, true, 0},
      {"records", withRecords, true, expectedMark()},
      {"records, plain dialer", withRecords, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunTask(io, dialTCP(c.ctx, "tcp", target, c.useRecords));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(socketMark(**r), c.wantMark);
    // A round trip after the mark check shows that the marked socket still carries data.
    EXPECT_EQ(RunTask(io, echoRoundTrip(**r, "ping")), "ping");
    (*r)->Close();
  }
}

// Here nothing passes a flag: the direct line has to pick the records up from the context by
// itself, and the mark on the resulting socket proves that it did.
TEST_F(RedirectDialTest, DirectLineCarriesRecords) {
  auto direct = NewDirectLine();
  Context ctx = Context().WithValue(wfpRedirectRecordsKey, Bytes(16, 7));
  auto r = RunTask(io, direct->DialContext(ctx, "tcp", target));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(socketMark(**r), expectedMark());
  EXPECT_EQ(RunTask(io, echoRoundTrip(**r, "hello")), "hello");
}

TEST_F(RedirectDialTest, OversizedRecordsFailTheDial) {
  // One byte over the 4096 limit, so the failure comes from attaching the records and not from the
  // network.
  Context ctx = Context().WithValue(wfpRedirectRecordsKey, Bytes(4097, 1));
  auto r = RunTask(io, wfpDial(ctx, "tcp", target));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "dial tcp " + target + ": wfp redirect records: invalid size");
  // The outer text has the dial prefix while the innermost error has the bare message. This holds
  // only if the dial wraps the setter's error as a cause, not merely copying its text into a new
  // one.
  EXPECT_EQ(root(r.error()).Text(), "wfp redirect records: invalid size");

  // Through a proxy line the failure is the line's dial failure.
  auto line = MakeLine(LineType::kSOCKS5, echo.Port());
  // The address in the expected text is the proxy's, not example.com, because the records belong
  // to the socket opened towards the proxy. The echo server can stand in for a proxy since the
  // dial fails before any SOCKS5 exchange.
  auto lr = RunTask(io, line->DialContext(ctx, "tcp", "example.com:80"));
  ASSERT_FALSE(lr);
  EXPECT_EQ(lr.error().Text(), "line dial " + target + ": dial tcp " + target +
                                   ": wfp redirect records: invalid size");
}

TEST(LineDial, DirectAndDispatch) {
  net::io_context io;
  test::TcpEchoServer echo;
  const std::string target = "127.0.0.1:" + std::to_string(echo.Port());
  auto direct = NewDirectLine();

  auto ok = RunTask(io, direct->DialContext(Context(), "tcp4", target));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(RunTask(io, echoRoundTrip(**ok, "direct")), "direct");

  // This line has no password, and the tunnel code complains about that before anything else. Its
  // message is thus proof that the dispatch reached the tunnel, with no tunnel server needed.
  auto velk = MakeLine(LineType::kVELK, echo.Port());
  // A value outside the named line types takes the fallback branch, which prints the number: 7
  // here.
  auto unknown = MakeLine(static_cast<LineType>(7), echo.Port());
  struct Case {
    std::string name;
    LinePtr line;
    std::string network;
    std::string target;
    std::string wantErr;
  };
  // Network names are checked before the line type matters, so "udp" and "udp4" give the same
  // refusal on a direct line and on a tunnel line. A bad target on the direct line shows the
  // validator's message without a prefix.
  const std::vector<Case> cases = {
      {"udp network", direct, "udp", target,
       "line: network \"udp\" unsupported (udp needs a session table)"},
      {"udp network on a proxy line", velk, "udp4", target,
       "line: network \"udp4\" unsupported (udp needs a session table)"},
      {"direct bad target", direct, "tcp", "a b:80", "illegal character in host \"a b\""},
      {"unknown type", unknown, "tcp", target, "line: unknown type 7"},
      {"velk (dispatched to the tunnel)", velk, "tcp", target, "velk 线路缺少连接密码"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunTask(io, c.line->DialContext(Context(), c.network, c.target));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.wantErr);
  }
}

TEST(LineDial, ProxyUnreachable) {
  net::io_context io;
  const uint16_t port = test::FreePort();  // nothing listens here
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  // The connect error is shared by all cases. What differs is the prefix, which tells the reader
  // which stage was under way.
  const std::string refused = "dial tcp " + addr + ": connect: connection refused";
  struct Case {
    LineType type;
    std::string wantErr;
  };
  // HTTPS gives the same text as HTTP because the TCP connect is refused before TLS could begin.
  for (const auto& c :
       std::vector<Case>{{LineType::kSOCKS5, "line dial " + addr + ": " + refused},
                         {LineType::kHTTP, "http proxy dial " + addr + ": " + refused},
                         {LineType::kHTTPS, "http proxy dial " + addr + ": " + refused}}) {
    SCOPED_TRACE(static_cast<int>(c.type));
    // The line is a temporary, but it lives to the end of the full expression. RunTask finishes
    // inside that expression, so the coroutine never outlives its line.
    auto r = RunTask(io, MakeLine(c.type, port)->DialContext(Context(), "tcp", "example.com:80"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.wantErr);
  }
  auto u = RunTask(io, MakeLine(LineType::kSOCKS5, port)->DialUDP(Context()));
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Text(), "udp associate dial: " + refused);
}

// Proxies that answer wrongly: every failure is reported with its own text, and the
// connection is closed rather than left half-negotiated.
TEST(LineDial, MalformedProxyAnswers) {
  // Version 5 and method 0, no authentication: the answer that lets a case get past the greeting
  // and fail in the CONNECT step.
  const std::string okGreeting = bytes({5, 0});
  const std::string ok4 = bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
  struct Case {
    std::string name;
    LineType type;
    std::string account, password;
    // The peer plays these steps in order. A script ending in Hang keeps the connection open, and
    // one without it ends by closing, which is how the EOF cases arise.
    std::vector<Step> script;
    std::string wantErr;
  };
  // The blank line that ends an HTTP header. The peer waits for it before answering, so the whole
  // CONNECT request has been sent by then.
  const std::string httpReq = "\r\n\r\n";
  // Expect counts follow the SOCKS5 layout. The greeting is 3 bytes, or 4 when an account adds a
  // second method; the password "secret" alone adds none. Credentials "u" and "p" take 1+1+1+1+1 =
  // 5 bytes, and an IPv4 CONNECT takes 4+4+2 = 10. A 256-byte account can't fit its one-byte
  // length, so it fails before being sent. A close before the first byte of an answer reads "EOF",
  // and one part-way through reads "unexpected EOF".
  const std::vector<Case> cases = {
      {"wrong socks version",
       LineType::kSOCKS5,
       "",
       "",
       {ScriptedPeer::Expect(3), ScriptedPeer::Send(bytes({4, 0}))},
       "socks5: bad version"},
      {"short method reply",
       LineType::kSOCKS5,
       "",
       "",
       {ScriptedPeer::Expect(3), ScriptedPeer::Send(bytes({5}))},
       "unexpected EOF"},
      {"no reply at all", LineType::kSOCKS5, "", "", {ScriptedPeer::Expect(3)}, "EOF"},
      {"method ff",
       LineType::kSOCKS5,
       "",
       "",
       {ScriptedPeer::Expect(3), ScriptedPeer::Send(bytes({5, 0xFF}))},
       "socks5: no acceptable auth method"},
      {"method 02 without account",
       LineType::kSOCKS5,
       "",
       "secret",
       {ScriptedPeer::Expect(3), ScriptedPeer::Send(bytes({5, 2}))},
       "socks5: proxy requires auth but the line has no account"},
      {"unsupported method",
       LineType::kSOCKS5,
       "",
       "",
       {ScriptedPeer::Expect(3), ScriptedPeer::Send(bytes({5, 0x0A}))},
       "socks5: unsupported method 0x0a"},
      {"auth rejected",
       LineType::kSOCKS5,
       "u",
       "p",
       {ScriptedPeer::Expect(4), ScriptedPeer::Send(bytes({5, 2})), ScriptedPeer::Expect(5),
        ScriptedPeer::Send(bytes({1, 1}))},
       "socks5: auth rejected"},
      {"credential too long",
       LineType::kSOCKS5,
       std::string(256, 'u'),
       "p",
       {ScriptedPeer::Expect(4), ScriptedPeer::Send(bytes({5, 2})), ScriptedPeer::Hang()},
       "socks5: credential too long"},
      {"connect rejected",
       LineType::kSOCKS5,
       "",
       "",
       {ScriptedPeer::Expect(3), ScriptedPeer::Send(okGreeting), ScriptedPeer::Expect(10),
        ScriptedPeer::Send(bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}))},
       "socks5: connect rejected code=0x05"},
      {"bad reply version",
       LineType::kSOCKS5,
       "",
       "",
       {ScriptedPeer::Expect(3), ScriptedPeer::Send(okGreeting), ScriptedPeer::Expect(10),
        ScriptedPeer::Send(bytes({4, 0, 0, 1, 0, 0, 0, 0, 0, 0}))},
       "socks5: bad reply version"},
      {"bad atyp",
       LineType::kSOCKS5,
       "",
       "",
       {ScriptedPeer::Expect(3), ScriptedPeer::Send(okGreeting), ScriptedPeer::Expect(10),
        ScriptedPeer::Send(bytes({5, 0, 0, 7, 0, 0, 0, 0, 0, 0}))},
       "socks5: bad atyp 0x07"},
      {"bound address cut short",
       LineType::kSOCKS5,
       "",
       "",
       {ScriptedPeer::Expect(3), ScriptedPeer::Send(okGreeting), ScriptedPeer::Expect(10),
        ScriptedPeer::Send(bytes({5, 0, 0, 4, 0, 0, 0}))},
       "unexpected EOF"},
      {"socks silent", LineType::kSOCKS5, "", "", {ScriptedPeer::Hang()}, "i/o timeout"},
      {"socks silent after greeting",
       LineType::kSOCKS5,
       "",
       "",
       {ScriptedPeer::Expect(3), ScriptedPeer::Send(okGreeting), ScriptedPeer::Hang()},
       "i/o timeout"},
      {"407",
       LineType::kHTTP,
       "",
       "",
       {ScriptedPeer::ExpectUntil(httpReq),
        ScriptedPeer::Send("HTTP/1.1 407 Proxy Authentication Required\r\n"
                           "Proxy-Authenticate: Basic realm=\"x\"\r\nContent-Length: 0\r\n\r\n"),
        ScriptedPeer::Hang()},
       "http proxy CONNECT: 407 Proxy Authentication Required"},
      {"204",
       LineType::kHTTP,
       "",
       "",
       {ScriptedPeer::ExpectUntil(httpReq), ScriptedPeer::Send("HTTP/1.1 204 No Content\r\n\r\n"),
        ScriptedPeer::Hang()},
       "http proxy CONNECT: 204 No Content"},
      {"bare LF answer",
       LineType::kHTTP,
       "",
       "",
       {ScriptedPeer::ExpectUntil(httpReq), ScriptedPeer::Send("HTTP/1.0 403 Forbidden\n\n"),
        ScriptedPeer::Hang()},
       "http proxy CONNECT: 403 Forbidden"},
      {"bad status code",
       LineType::kHTTP,
       "",
       "",
       {ScriptedPeer::ExpectUntil(httpReq), ScriptedPeer::Send("HTTP/1.1 2x0 OK\r\n\r\n"),
        ScriptedPeer::Hang()},
       "malformed HTTP status code \"2x0\""},
      {"bad version",
       LineType::kHTTP,
       "",
       "",
       {ScriptedPeer::ExpectUntil(httpReq), ScriptedPeer::Send("SPDY 200 OK\r\n\r\n"),
        ScriptedPeer::Hang()},
       "malformed HTTP version \"SPDY\""},
      {"no space in status line",
       LineType::kHTTP,
       "",
       "",
       {ScriptedPeer::ExpectUntil(httpReq), ScriptedPeer::Send("HTTP/1.1\r\n\r\n"),
        ScriptedPeer::Hang()},
       "malformed HTTP response \"HTTP/1.1\""},
      {"answer cut short",
       LineType::kHTTP,
       "",
       "",
       {ScriptedPeer::ExpectUntil(httpReq), ScriptedPeer::Send("HTTP/1.1 200 OK\r\n")},
       "unexpected EOF"},
      {"closed before answer",
       LineType::kHTTP,
       "",
       "",
       {ScriptedPeer::ExpectUntil(httpReq)},
       "EOF"},
      {"http silent", LineType::kHTTP, "", "", {ScriptedPeer::Hang()}, "i/o timeout"},
      {"header without end",
       LineType::kHTTP,
       "",
       "",
       {ScriptedPeer::ExpectUntil(httpReq),
        ScriptedPeer::Send("HTTP/1.1 200 OK\r\n" + std::string(70 * 1024, 'x')),
        ScriptedPeer::Hang()},
       "http proxy CONNECT: header too large"},
  };
  net::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.script);
    auto line = MakeLine(c.type, peer.Port(), c.account, c.password);
    // Silent proxies meet a short deadline; the others get time to answer on a loaded machine.
    const bool silent = c.wantErr == "i/o timeout";
    Context ctx = Context().WithTimeout(silent ? std::chrono::milliseconds(300)
                                               : std::chrono::milliseconds(5000));
    auto start = SteadyClock::now();
    // The target is an IPv4 literal, which makes every SOCKS5 request 10 bytes long. It is never
    // contacted, since the scripted peer answers in its place.
    auto r = RunTask(io, line->DialContext(ctx, "tcp", "1.2.3.4:80"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.wantErr);
    if (silent) {
      // Two seconds leaves ample slack over the 300 ms deadline, yet still catches a dial that
      // ignores the context and waits for the longer handshake timeout.
      EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(2));
    }
    // Only a hanging peer can make this check: it keeps its own end open, so a close it observes
    // must have come from the client.
    if (c.script.back().kind == Step::kHang) {
      EXPECT_TRUE(peer.WaitClientClosed()) << "the failed dial left its connection open";
    }
  }
}

// What goes on the wire, and what the dial hands back, when the proxy accepts.
TEST(LineDial, ProxyRequestsAndAnswers) {
  struct Case {
    std::string name;
    LineType type;
    std::string account, password;
    std::string target;
    std::vector<Step> script;
    std::string wantSent;
    std::string wantFirstBytes;  // delivered by the returned connection
  };
  const std::string greeting = bytes({5, 1, 0});
  // These bytes usually follow the proxy's answer in the same send. A dial that reads too far
  // would lose them, and one that stops early would leave part of the answer in front of them.
  const std::string tunnelled = "SSH-2.0-server\r\n";
  // Request sizes depend on the address form: IPv6 takes 4+16+2 = 22 bytes, and "example.com"
  // takes 4+1+11+2 = 18. The credentials "user" and "pw" take 1+1+4+1+2 = 9. Ports go high byte
  // first, so 8080 is 0x1F, 0x90 and 443 is 0x01, 0xBB. The bound addresses vary in length on
  // purpose, because the dial must skip exactly that many bytes.
  const std::vector<Case> cases = {
      {"ipv4-mapped target goes as ipv4",
       LineType::kSOCKS5,
       "",
       "",
       "[::ffff:1.2.3.4]:80",
       {ScriptedPeer::Expect(3), ScriptedPeer::Send(bytes({5, 0})), ScriptedPeer::Expect(10),
        ScriptedPeer::Send(bytes({5, 0, 0, 1, 9, 9, 9, 9, 1, 1}) + tunnelled),
        ScriptedPeer::Hang()},
       greeting + bytes({5, 1, 0, 1, 1, 2, 3, 4, 0, 80}),
       tunnelled},
      {"ipv6 target, name as bound address",
       LineType::kSOCKS5,
       "",
       "",
       "[2001:db8::1]:443",
       {ScriptedPeer::Expect(3), ScriptedPeer::Send(bytes({5, 0})), ScriptedPeer::Expect(22),
        ScriptedPeer::Send(bytes({5, 0, 0, 3, 3}) + "abc" + bytes({0, 80}) + tunnelled),
        ScriptedPeer::Hang()},
       greeting + bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0,    0,
                         0, 0, 0, 0, 0,    0,    0,    0,    1, 0x01, 0xBB}),
       tunnelled},
      {"name target with auth, ipv6 bound address",
       LineType::kSOCKS5,
       "user",
       "pw",
       "example.com:8080",
       {ScriptedPeer::Expect(4), ScriptedPeer::Send(bytes({5, 2})), ScriptedPeer::Expect(9),
        ScriptedPeer::Send(bytes({1, 0})), ScriptedPeer::Expect(18),
        ScriptedPeer::Send(bytes({5, 0, 0, 4}) + std::string(18, '\0') + tunnelled),
        ScriptedPeer::Hang()},
       bytes({5, 2, 0, 2}) + bytes({1, 4}) + "user" + bytes({2}) + "pw" + bytes({5, 1, 0, 3, 11}) +
           "example.com" + bytes({0x1F, 0x90}),
       tunnelled},
      {"http 200 with tunnelled bytes in the same packet",
       LineType::kHTTP,
       "user",
       "pass",
       "example.com:443",
       {ScriptedPeer::ExpectUntil("\r\n\r\n"),
        ScriptedPeer::Send("HTTP/1.1 200 Connection established\r\n\r\n" + tunnelled),
        ScriptedPeer::Hang()},
       "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n"
       "Proxy-Authorization: Basic dXNlcjpwYXNz\r\nProxy-Connection: keep-alive\r\n\r\n",
       tunnelled},
      {"http 200 then tunnelled bytes later",
       LineType::kHTTP,
       "",
       "",
       "[::1]:22",
       {ScriptedPeer::ExpectUntil("\r\n\r\n"),
        ScriptedPeer::Send("HTTP/1.0 200 OK\r\nVia: test\r\n\r\n"), ScriptedPeer::Send(tunnelled),
        ScriptedPeer::Hang()},
       "CONNECT [::1]:22 HTTP/1.1\r\nHost: [::1]:22\r\nProxy-Connection: keep-alive\r\n\r\n",
       tunnelled},
  };
  net::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.script);
    auto line = MakeLine(c.type, peer.Port(), c.account, c.password);
    auto r = RunTask(io, line->DialContext(Context(), "tcp", c.target));
    ASSERT_TRUE(r) << r.error().Text();
    // This read comes before the check of what was sent: the peer sends these bytes only after its
    // Expect steps, so by then it holds the full request.
    EXPECT_EQ(RunTask(io, readN(**r, c.wantFirstBytes.size())), c.wantFirstBytes);
    EXPECT_EQ(peer.Received(), c.wantSent);
    (*r)->Close();
  }
}

// A scripted SOCKS5 proxy granting UDP ASSOCIATE with the relay at `relay`.
std::vector<Step> associateScript(const std::string& reply) {
  // The 10 bytes are the ASSOCIATE request with an IPv4 address. The final Hang matters because a
  // SOCKS5 association lasts only as long as its control connection.
  return {ScriptedPeer::Expect(3), ScriptedPeer::Send(bytes({5, 0})), ScriptedPeer::Expect(10),
          ScriptedPeer::Send(reply), ScriptedPeer::Hang()};
}

// Plays the relay on loopback. The zeroed address leaves port 0, so the kernel picks a free one,
// and getsockname reports it; port holds it in host order.
struct UdpSocket {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  uint16_t port = 0;
  UdpSocket() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // Bounds a receive to 2 s, so a datagram that never arrives fails the test and doesn't hang
    // it.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpSocket() { ::close(fd); }
};

TEST(DialUDP, UnspecifiedRelayMeansTheLineHost) {
  net::io_context io;
  UdpSocket relay;
  ScriptedPeer peer(
      associateScript(bytes({5, 0, 0, 1, 0, 0, 0, 0, relay.port >> 8, relay.port & 0xFF})));
  auto line = MakeLine(LineType::kSOCKS5, peer.Port());
  auto u = RunTask(io, line->DialUDP(Context()));
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(peer.Received(), bytes({5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));

  auto st = RunTask(io, (*u)->SendTo("1.2.3.4:53", "ping"));
  ASSERT_TRUE(st) << st.error().Text();
  char buf[128];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  // The sender's address is kept because the answers below must go back to that same client
  // socket.
  ssize_t n = ::recvfrom(relay.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  ASSERT_GT(n, 0);
  // Two reserved bytes, fragment number 0, address type 1, then address and port: 10 bytes of
  // header before the payload, 14 in total.
  EXPECT_EQ(std::string(buf, n), bytes({0, 0, 0, 1, 1, 2, 3, 4, 0, 53}) + "ping");

  // An answer from the relay arrives with its source and the payload at the buffer's start.
  std::string answer = bytes({0, 0, 0, 3, 7}) + "dns.net" + bytes({0, 53}) + "pong";
  ::sendto(relay.fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  std::array<char, 64> rb{};
  auto got = RunTask(io, (*u)->RecvFrom(net::buffer(rb)));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->src, "dns.net:53");
  // The datagram was 18 bytes, 14 of them header. The count covers only the 4 payload bytes, which
  // must have been moved to the front of the buffer.
  EXPECT_EQ(std::string(rb.data(), got->n), "pong");

  // A bad header is reported, not delivered.
  std::string bad = bytes({0, 0, 1, 1, 1, 2, 3, 4, 0, 53}) + "x";
  ::sendto(relay.fd, bad.data(), bad.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  got = RunTask(io, (*u)->RecvFrom(net::buffer(rb)));
  ASSERT_FALSE(got);
  // The third header byte was 1, which marks a fragment. The error concerns that one datagram; the
  // association stays open for the calls below.
  EXPECT_EQ(got.error().Text(), "udp: 不支持分片");

  // Ports end at 65535, so 70000 is refused with its own message and not cut down to 16 bits.
  auto badDst = RunTask(io, (*u)->SendTo("1.2.3.4:70000", "x"));
  ASSERT_FALSE(badDst);
  EXPECT_EQ(badDst.error().Text(), "udp: 端口非法");

  EXPECT_TRUE((*u)->Close());
  EXPECT_TRUE(peer.WaitClientClosed()) << "closing the association keeps the control connection";
  // A second Close also succeeds, so callers needn't track whether the association was closed
  // already.
  EXPECT_TRUE((*u)->Close());
}

TEST(DialUDP, CloseWakesAWaitingReceive) {
  net::io_context io;
  UdpSocket relay;
  ScriptedPeer peer(
      associateScript(bytes({5, 0, 0, 1, 127, 0, 0, 1, relay.port >> 8, relay.port & 0xFF})));
  auto line = MakeLine(LineType::kSOCKS5, peer.Port());
  auto u = RunTask(io, line->DialUDP(Context()));
  ASSERT_TRUE(u) << u.error().Text();
  // The loop covers both kinds of UDP connection. The null entry stands for the direct one, which
  // is created inside the loop; its cast gives the list a single element type.
  for (auto conn : {u->get(), static_cast<UDPConn*>(nullptr)}) {
    // Owns the direct connection for one pass. It is declared ahead of the buffer and result so
    // that the raw pointer stays valid for the whole body.
    std::unique_ptr<UDPConn> direct;
    if (conn == nullptr) {
      auto d = RunTask(io, NewDirectLine()->DialUDP(Context()));
      ASSERT_TRUE(d);
      direct = std::move(*d);
      conn = direct.get();
    }
    std::array<char, 16> rb{};
    // The optional separates a receive that is still waiting from one that finished with an error,
    // which a plain result couldn't show.
    std::optional<Result<UDPConn::Received>> got;
    net::co_spawn(io, conn->RecvFrom(net::buffer(rb)),
                  [&](std::exception_ptr, Result<UDPConn::Received> r) { got = std::move(r); });
    // An io_context that ran out of work stays stopped, and run_for would then return at once.
    // Restarting is needed before each run.
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
    // Nothing was sent, so the receive must still be pending after 50 ms. Without this check, a
    // receive that failed at once would look like one woken by Close.
    EXPECT_FALSE(got);
    conn->Close();
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().Text(), "use of closed network connection");
    // Close is final: a later send fails with the same text as the interrupted receive.
    auto again = RunTask(io, conn->SendTo("127.0.0.1:9", "x"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Text(), "use of closed network connection");
  }
}

TEST(DialUDP, AssociateFailures) {
  struct Case {
    std::string name;
    std::string reply;
    std::string wantErr;
  };
  // Code 255 checks that the reply byte is printed as unsigned, as a signed char would show -1. A
  // relay given by name is refused, and the short reply holds two of the six bytes that an IPv4
  // address and port need.
  const std::vector<Case> cases = {
      {"rejected", bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0}), "udp associate 被拒绝 code=1"},
      {"rejected high code", bytes({5, 0xFF, 0, 1, 0, 0, 0, 0, 0, 0}),
       "udp associate 被拒绝 code=255"},
      {"bad version", bytes({4, 0, 0, 1, 0, 0, 0, 0, 0, 0}), "udp: bad reply version"},
      {"domain relay", bytes({5, 0, 0, 3, 4}) + "host" + bytes({0, 1}), "udp: 无法解析中继地址"},
      {"short relay", bytes({5, 0, 0, 1, 0, 0}), "unexpected EOF"},
  };
  net::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Step> script = {ScriptedPeer::Expect(3), ScriptedPeer::Send(bytes({5, 0})),
                                ScriptedPeer::Expect(10), ScriptedPeer::Send(c.reply)};
    // The short reply has to be followed by a close to count as cut off. With Hang the client
    // would keep waiting for the remaining bytes until its deadline.
    if (c.name != "short relay") script.push_back(ScriptedPeer::Hang());
    ScriptedPeer peer(script);
    auto u = RunTask(io, MakeLine(LineType::kSOCKS5, peer.Port())->DialUDP(Context()));
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().Text(), c.wantErr);
    if (script.back().kind == Step::kHang) {
      EXPECT_TRUE(peer.WaitClientClosed());
    }
  }

  ScriptedPeer silent({ScriptedPeer::Hang()});
  auto u = RunTask(io, MakeLine(LineType::kSOCKS5, silent.Port())
                           ->DialUDP(Context().WithTimeout(std::chrono::milliseconds(200))));
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Text(), "i/o timeout");

  // HTTP lines have no UDP support, so they must answer with this refusal by type. Had they
  // started an exchange, the silent peer would have produced a timeout.
  for (LineType t : {LineType::kHTTP, LineType::kHTTPS}) {
    auto h = RunTask(io, MakeLine(t, silent.Port())->DialUDP(Context()));
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().Text(), "该线路协议不支持 UDP（SOCKS5 和 VELK 线路可用）");
  }
  // UDP on this line type goes to the tunnel code as TCP does, shown by the same complaint about
  // the missing password.
  auto v = RunTask(io, MakeLine(LineType::kVELK, silent.Port())->DialUDP(Context()));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "velk 线路缺少连接密码");
}

}  // namespace
}  // namespace velk::engine
