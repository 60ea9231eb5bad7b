/*
 * Runs FetchSubscription against a local HTTP server and compares returned bodies and error texts
 * exactly. Each test registers handlers on its own server, or picks a port with no listener, then
 * calls the fixture's fetch, which drives the coroutine on a private io_context until it has a
 * result. Together the tests fix the order of outcomes: a bad address, a failed request, a non-200
 * status, a broken body, then a body cut to the limit. The last test calls redactURLErr directly,
 * without a server.
 */
#include "engine/subscription.hpp"

#include <gtest/gtest.h>

#include "common/format.hpp"
#include "support/async.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"

namespace velk::engine {
namespace {

using test::HttpReply;
using test::HttpRequest;
using test::HttpServer;
using namespace std::chrono_literals;

class Subscription : public ::testing::Test {
 protected:
  // The 20 s default deadline turns a fetch that never finishes into a failure instead of a hung
  // test; a caller can pass a shorter one.
  Result<std::string> fetch(const std::string& url, Context ctx = Context{}.WithTimeout(20s)) {
    return test::RunTask(io_, FetchSubscription(ctx, url));
  }
  net::io_context io_;
};

TEST_F(Subscription, RefusesEmptyAndNonHttpURLs) {
  struct Case {
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {"", "订阅地址为空"},
      {" \t\n", "订阅地址为空"},
      {"ftp://example.com/sub", "订阅地址必须以 http:// 或 https:// 开头"},
      {"HTTP://example.com/sub", "订阅地址必须以 http:// 或 https:// 开头"},
      {"example.com/sub", "订阅地址必须以 http:// 或 https:// 开头"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = fetch(c.url);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST_F(Subscription, ReturnsBodyAsIsWithUserAgentAndRedirects) {
  HttpServer srv;
  srv.Handle("/sub", [](const HttpRequest&) {
    return HttpReply::Text(200, "socks5://1.2.3.4:1080\nc29tZSBiYXNlNjQ=\n");
  });
  srv.Handle("/old", [](const HttpRequest&) { return HttpReply::Redirect(302, "/sub"); });
  auto r = fetch("  " + srv.URL("/old?token=t") + "\n");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "socks5://1.2.3.4:1080\nc29tZSBiYXNlNjQ=\n");  // not decoded
  auto seen = srv.Requests();
  // One request for /old and one for /sub after the redirect; the ASSERT also guards seen[0]
  // below.
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& q : seen) EXPECT_EQ(q.Header("User-Agent"), "VELK-Accel/1.0");
  // The server must still receive the query in full; it is hidden in error texts only.
  EXPECT_EQ(seen[0].target, "/old?token=t");
}

TEST_F(Subscription, NonOkStatusFails) {
  HttpServer srv;  // unrouted paths answer 404
  auto r = fetch(srv.URL("/missing"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "订阅返回 HTTP 404");

  srv.Handle("/err", [](const HttpRequest&) { return HttpReply::Text(503, "busy"); });
  EXPECT_EQ(fetch(srv.URL("/err")).error().Text(), "订阅返回 HTTP 503");
}

TEST_F(Subscription, BodyCutAtLimitWithoutError) {
  std::string big(kSubscriptionLimit + 100, 'a');
  // Every 997th byte gets a letter from 'b' to 'u' (offset 0 'b', offset 997 's'), so a shifted or
  // repeated chunk would not compare equal as plain 'a's would.
  for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('b' + i % 20);
  HttpServer srv;
  srv.Handle("/big", [&](const HttpRequest&) { return HttpReply::Text(200, big); });
  srv.Handle("/exact", [&](const HttpRequest&) {
    return HttpReply::Text(200, big.substr(0, kSubscriptionLimit));
  });
  for (const char* path : {"/big", "/exact"}) {
    SCOPED_TRACE(path);
    auto r = fetch(srv.URL(path));
    ASSERT_TRUE(r) << r.error().Text();
    // The literal, 2 * 1024 * 1024, pins kSubscriptionLimit: changing the constant alone fails
    // here.
    ASSERT_EQ(r->size(), 2097152u);
    // EXPECT_TRUE keeps a mismatch from printing two strings of 2 MiB.
    EXPECT_TRUE(*r == big.substr(0, kSubscriptionLimit));
  }
}

TEST_F(Subscription, BodyReadErrorReturnedUnchanged) {
  HttpServer srv;
  srv.Handle("/short", [](const HttpRequest&) {
    HttpReply r;
    // The header promises 50 bytes but "partial" has 7, so the body ends early after a good
    // status. That error carries no "Get" prefix and no URL.
    r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\npartial";
    return r;
  });
  auto r = fetch(srv.URL("/short?token=secret"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unexpected EOF");
}

TEST_F(Subscription, RequestErrorsHideQueryAndFragment) {
  const std::string port = std::to_string(test::FreePort());
  auto r = fetch("http://127.0.0.1:" + port + "/sub?token=secret#frag");
  ASSERT_FALSE(r);
  const std::string& text = r.error().Text();
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("frag"), std::string::npos) << text;
  EXPECT_EQ(text, "Get \"http://127.0.0.1:" + port + "/sub…\": dial tcp 127.0.0.1:" + port +
                      ": connect: connection refused");
  EXPECT_TRUE(r.error().Is(ErrorKind::kRefused));

  // The caller's deadline bounds the whole fetch.
  HttpServer srv;
  srv.Fallback([](const HttpRequest&) {
    HttpReply q;
    q.silent = true;
    return q;
  });
  const auto start = SteadyClock::now();
  auto t = fetch(srv.URL("/sub?token=secret"), Context{}.WithTimeout(300ms));
  // Far above the 300 ms deadline to tolerate a slow machine, yet well below the default 20 s.
  EXPECT_LT(SteadyClock::now() - start, 5s);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Is(ErrorKind::kTimeout));
  EXPECT_EQ(t.error().Text(), "Get " + Quote(srv.URL("/sub…")) + ": context deadline exceeded");
}

TEST(RedactURLErr, CutsURLOfWrappedRequestErrors) {
  struct Case {
    std::string url;
    std::string wantURL;
  };
  // The cut falls at the first '?' or '#', whichever comes first, and even a bare trailing '?'
  // leaves the ellipsis. Quotes in the URL are escaped in the text.
  const Case cases[] = {
      {"https://h/p?a=1#x", "https://h/p…"},
      {"https://h/p#x?a=1", "https://h/p…"},
      {"https://h/p?", "https://h/p…"},
      {"https://h/p", "https://h/p"},
      {"https://h/\"q\"?k", "https://h/\\\"q\\\"…"},
  };
  const Error inner("connection refused", ErrorKind::kRefused);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Found even below another layer of wrapping.
    Error wrapped = Errorf("outer: %w", Error::Url("Post", c.url, inner));
    Error got = redactURLErr(wrapped);
    // The "outer: " prefix is gone: the result is the request error alone, with its method, cause
    // and kind kept.
    EXPECT_EQ(got.Text(), "Post \"" + c.wantURL + "\": connection refused");
    EXPECT_TRUE(got.Is(ErrorKind::kRefused));
  }
  Error plain("boom", ErrorKind::kEOF);
  // With no request error in the chain, text and kind come back as they were.
  Error same = redactURLErr(plain);
  EXPECT_EQ(same.Text(), "boom");
  EXPECT_TRUE(same.Is(ErrorKind::kEOF));
}

}  // namespace
}  // namespace velk::engine
