#include "http/client.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "common/format.hpp"
#include "support/async.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"

namespace velk::http {
namespace {

using test::HttpReply;
using test::HttpRequest;
using test::HttpServer;
using namespace std::chrono_literals;

class HttpClient : public ::testing::Test {
 protected:
  Result<Response> get(const std::string& url, const ClientOptions& opt = {},
                       const Context& ctx = {}) {
    Request req;
    req.url = url;
    return test::RunTask(io_, Do(ctx, std::move(req), opt));
  }
  Result<Response> send(Request req, const ClientOptions& opt = {}) {
    return test::RunTask(io_, Do(Context{}, std::move(req), opt));
  }
  net::io_context io_;
};

TEST_F(HttpClient, GetSendsHeadersInOrderAndReadsResponse) {
  HttpServer srv;
  srv.Handle("/hello", [](const HttpRequest&) {
    HttpReply r = HttpReply::Text(200, "hi there");
    r.headers.emplace_back("X-Answer", "42");
    return r;
  });
  Request req;
  req.url = srv.URL("/hello?a=1&b=%20");
  req.headers = {{"User-Agent", "probe/1"}, {"X-One", "1"}, {"X-Two", "2"}};
  auto r = send(req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->reason, "OK");
  EXPECT_EQ(r->body, "hi there");
  EXPECT_EQ(HeaderValue(r->headers, "x-answer"), "42");
  EXPECT_FALSE(r->truncated);
  EXPECT_EQ(r->url, req.url);

  auto seen = srv.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/hello?a=1&b=%20");
  EXPECT_EQ(seen[0].Header("Host"), "127.0.0.1:" + std::to_string(srv.Port()));
  EXPECT_EQ(seen[0].Header("Connection"), "close");
  EXPECT_EQ(seen[0].Header("User-Agent"), "probe/1");
  std::vector<std::string> names;
  for (const auto& [k, v] : seen[0].headers) names.push_back(k);
  auto pos = [&](const std::string& n) { return std::find(names.begin(), names.end(), n); };
  EXPECT_LT(pos("User-Agent"), pos("X-One"));
  EXPECT_LT(pos("X-One"), pos("X-Two"));
}

TEST_F(HttpClient, PostCarriesBody) {
  HttpServer srv;
  srv.Fallback([](const HttpRequest& q) { return HttpReply::Text(201, q.method + ":" + q.body); });
  Request req;
  req.method = "POST";
  req.url = srv.URL("/p");
  req.body = "payload";
  auto r = send(req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "POST:payload");
  EXPECT_EQ(srv.Requests().at(0).Header("Content-Length"), "7");
}

// The ways a response can delimit its body, fed byte-exact.
TEST_F(HttpClient, ResponseFraming) {
  struct Case {
    const char* name;
    std::string raw;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello"},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       200, "hello world"},
      {"until close", "HTTP/1.1 200 OK\r\n\r\nto the end", 200, "to the end"},
      {"informational first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 202 Accepted\r\nContent-Length: 2\r\n\r\nok", 202,
       "ok"},
      {"no body", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
  };
  HttpServer srv;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.Handle("/f", [&](const HttpRequest&) {
      HttpReply r;
      r.raw = c.raw;
      return r;
    });
    auto r = get(srv.URL("/f"));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
}

TEST_F(HttpClient, HttpsTrustsExtraCA) {
  HttpServer srv({.tls = true});
  srv.Handle("/s", [](const HttpRequest&) { return HttpReply::Text(200, "secure"); });
  ClientOptions opt;
  opt.extraCAPem = srv.CAPem();
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto r = get("https://" + host + ":" + std::to_string(srv.Port()) + "/s", opt);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body, "secure");
  }
}

TEST_F(HttpClient, HttpsRejectsUntrustedCertUnlessInsecure) {
  HttpServer srv({.tls = true});
  srv.Handle("/s", [](const HttpRequest&) { return HttpReply::Text(200, "secure"); });
  const std::string url = srv.URL("/s");

  auto plain = get(url);
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().Is(ErrorKind::kURL));
  EXPECT_EQ(plain.error().Text().rfind("Get " + Quote(url) + ": tls: failed to verify certificate",
                                       0),
            0u)
      << plain.error().Text();

  ClientOptions otherCA;
  otherCA.extraCAPem = test::MakeTestPKI().caPem;
  auto other = get(url, otherCA);
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().Text().find("certificate"), std::string::npos) << other.error().Text();

  // The right CA but a name the certificate does not carry.
  ClientOptions named;
  named.extraCAPem = srv.CAPem();
  const std::string real = "127.0.0.1:" + std::to_string(srv.Port());
  named.dial = [&](const Context& ctx, std::string_view network,
                   std::string_view) -> Task<Result<ConnPtr>> {
    co_return co_await DialTCP(ctx, network, real, 5s);
  };
  auto byName = get("https://wrong.example:" + std::to_string(srv.Port()) + "/s", named);
  ASSERT_FALSE(byName);
  EXPECT_NE(byName.error().Text().find("tls: failed to verify certificate"), std::string::npos)
      << byName.error().Text();

  ClientOptions insecure;
  insecure.insecure = true;
  auto ok = get(url, insecure);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->body, "secure");
}

TEST_F(HttpClient, RedirectMethodRules) {
  struct Case {
    int status;
    std::string wantMethod;
    std::string wantBody;
  };
  const Case cases[] = {
      {301, "GET", ""}, {302, "GET", ""}, {303, "GET", ""},
      {307, "POST", "data"}, {308, "POST", "data"},
  };
  HttpServer srv;
  srv.Handle("/end", [](const HttpRequest& q) {
    return HttpReply::Text(200, q.method + ":" + q.body + ":" + q.Header("X-Keep"));
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    srv.Handle("/start", [&](const HttpRequest&) { return HttpReply::Redirect(c.status, "end"); });
    Request req;
    req.method = "POST";
    req.url = srv.URL("/start?x=1");
    req.body = "data";
    req.headers = {{"X-Keep", "k"}, {"Content-Type", "text/plain"}};
    auto r = send(req);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body, c.wantMethod + ":" + c.wantBody + ":k");
    EXPECT_EQ(r->url, srv.URL("/end"));
  }
}

TEST_F(HttpClient, RedirectLimit) {
  HttpServer srv;
  std::atomic<int> hops{0};
  srv.Handle("/loop", [&](const HttpRequest&) {
    ++hops;
    return HttpReply::Redirect(302, "/loop");
  });
  srv.Handle("/ten", [&](const HttpRequest& q) {
    // Ten redirects, then an answer.
    int n = std::stoi(q.target.substr(q.target.find('=') + 1));
    if (n < 10) return HttpReply::Redirect(302, "/ten?n=" + std::to_string(n + 1));
    return HttpReply::Text(200, "arrived");
  });
  auto ten = get(srv.URL("/ten?n=0"));
  ASSERT_TRUE(ten) << ten.error().Text();
  EXPECT_EQ(ten->body, "arrived");

  const std::string url = srv.URL("/loop");
  auto r = get(url);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Get " + Quote(url) + ": stopped after 10 redirects");
  ASSERT_NE(r.error().Url(), nullptr);
  EXPECT_EQ(r.error().Url()->op, "Get");
  EXPECT_EQ(hops.load(), 11);

  ClientOptions two;
  two.maxRedirects = 2;
  hops = 0;
  auto r2 = get(url, two);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Text(), "Get " + Quote(url) + ": stopped after 2 redirects");
  EXPECT_EQ(hops.load(), 3);
}

TEST_F(HttpClient, RedirectWithoutLocationIsTheAnswer) {
  HttpServer srv;
  srv.Handle("/r", [](const HttpRequest&) { return HttpReply::Text(302, "stay"); });
  auto r = get(srv.URL("/r"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->body, "stay");
}

TEST_F(HttpClient, BodyLimitCutsOrFails) {
  HttpServer srv;
  const std::string big(100000, 'x');
  srv.Handle("/big", [&](const HttpRequest&) { return HttpReply::Text(200, big); });
  srv.Handle("/chunked", [&](const HttpRequest&) {
    HttpReply r;
    r.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n01234567\r\n8\r\n89abcdef\r\n0\r\n\r\n";
    return r;
  });

  ClientOptions cut;
  cut.bodyLimit = 1000;
  auto r = get(srv.URL("/big"), cut);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, big.substr(0, 1000));
  EXPECT_TRUE(r->truncated);

  cut.bodyLimit = 10;
  auto c = get(srv.URL("/chunked"), cut);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->body, "0123456789");

  cut.bodyLimit = big.size();  // exactly the body: nothing is cut
  auto exact = get(srv.URL("/big"), cut);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body.size(), big.size());
  EXPECT_FALSE(exact->truncated);

  ClientOptions strict;
  strict.bodyLimit = 1000;
  strict.bodyLimitMode = BodyLimit::kError;
  auto e = get(srv.URL("/big"), strict);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "Get " + Quote(srv.URL("/big")) + ": http: response body too large");
}

TEST_F(HttpClient, ContextDeadlineAgainstSilentServer) {
  HttpServer srv;
  srv.Fallback([](const HttpRequest&) {
    HttpReply r;
    r.silent = true;
    return r;
  });
  const std::string url = srv.URL("/quiet");
  const auto start = SteadyClock::now();
  auto r = get(url, {}, Context{}.WithTimeout(300ms));
  const auto took = SteadyClock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_LT(took, 5s);  // the silent server never answers; only the deadline ends it
  EXPECT_GE(took, 250ms);
  EXPECT_TRUE(r.error().Is(ErrorKind::kTimeout));
  EXPECT_EQ(r.error().Text(), "Get " + Quote(url) + ": context deadline exceeded");

  ClientOptions opt;
  opt.timeout = 200ms;
  auto t = get(url, opt, Context{}.WithTimeout(10s));
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Is(ErrorKind::kTimeout));
  EXPECT_NE(t.error().Text().find("Client.Timeout"), std::string::npos) << t.error().Text();
}

TEST_F(HttpClient, TruncatedBodyFailsOrIsKept) {
  HttpServer srv;
  srv.Fallback([](const HttpRequest&) {
    HttpReply r;
    r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this";
    return r;
  });
  const std::string url = srv.URL("/short");
  auto r = get(url);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Get " + Quote(url) + ": unexpected EOF");

  ClientOptions keep;
  keep.keepPartialBody = true;
  auto k = get(url, keep);
  ASSERT_TRUE(k) << k.error().Text();
  EXPECT_EQ(k->body, "only this");
  ASSERT_TRUE(k->bodyError);
  EXPECT_EQ(k->bodyError->Text(), "unexpected EOF");

  // Malformed status lines are request failures whatever the option.
  srv.Fallback([](const HttpRequest&) {
    HttpReply g;
    g.raw = "garbage\r\n\r\n";
    return g;
  });
  EXPECT_FALSE(get(url, keep));
}

TEST_F(HttpClient, CustomDialerServesEveryConnection) {
  HttpServer a, b;
  b.Handle("/final", [](const HttpRequest& q) {
    return HttpReply::Text(200, "at b;" + q.Header("Authorization") + ";" + q.Header("X-Keep"));
  });
  const std::string bHost = "localhost:" + std::to_string(b.Port());
  a.Handle("/go", [&](const HttpRequest&) {
    return HttpReply::Redirect(302, "http://" + bHost + "/final");
  });

  std::vector<std::string> dialed;
  ClientOptions opt;
  opt.dial = [&](const Context& ctx, std::string_view network,
                 std::string_view address) -> Task<Result<ConnPtr>> {
    dialed.emplace_back(std::string(network) + " " + std::string(address));
    co_return co_await DialTCP(ctx, network, address, 5s);
  };
  Request req;
  req.url = a.URL("/go");
  req.headers = {{"Authorization", "Bearer t"}, {"X-Keep", "k"}};
  auto r = test::RunTask(io_, Do(Context{}, req, opt));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "at b;;k");  // credentials stay with the first host
  EXPECT_EQ(a.Requests().at(0).Header("Authorization"), "Bearer t");
  EXPECT_EQ(dialed, (std::vector<std::string>{"tcp 127.0.0.1:" + std::to_string(a.Port()),
                                               "tcp " + bHost}));

  // A dialler's failure becomes the cause of the URL error.
  opt.dial = [](const Context&, std::string_view, std::string_view) -> Task<Result<ConnPtr>> {
    co_return Fail("line down", ErrorKind::kRefused);
  };
  auto f = get("http://example.invalid/x", opt);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "Get \"http://example.invalid/x\": line down");
  EXPECT_TRUE(f.error().Is(ErrorKind::kRefused));
}

TEST_F(HttpClient, ErrorTexts) {
  const uint16_t closed = test::FreePort();
  const std::string port = std::to_string(closed);
  struct Case {
    std::string method;
    std::string url;
    std::string want;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"GET", "http://127.0.0.1:" + port + "/x?q=1",
       "Get \"http://127.0.0.1:" + port + "/x?q=1\": dial tcp 127.0.0.1:" + port +
           ": connect: connection refused",
       ErrorKind::kRefused},
      {"POST", "http://127.0.0.1:" + port + "/",
       "Post \"http://127.0.0.1:" + port + "/\": dial tcp 127.0.0.1:" + port +
           ": connect: connection refused",
       ErrorKind::kRefused},
      {"GET", "ftp://example.com/", "Get \"ftp://example.com/\": unsupported protocol scheme \"ftp\"",
       ErrorKind::kURL},
      {"GET", "http://exa mple.com/", "", ErrorKind::kURL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Request req;
    req.method = c.method;
    req.url = c.url;
    auto r = send(req);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrorKind::kURL));
    EXPECT_TRUE(r.error().Is(c.kind));
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().Text(), c.want);
    }
  }

  HttpServer srv;
  Request bad;
  bad.url = srv.URL("/");
  bad.headers = {{"X-Evil", "a\r\nInjected: 1"}};
  auto r = send(bad);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("invalid header field value"), std::string::npos);
  EXPECT_TRUE(srv.Requests().empty());

  srv.Handle("/huge", [](const HttpRequest&) {
    HttpReply h = HttpReply::Text(200, "x");
    h.headers.emplace_back("X-Big", std::string(70 * 1024, 'h'));
    return h;
  });
  auto huge = get(srv.URL("/huge"));
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().Text().find("headers exceeded 65536 bytes"), std::string::npos)
      << huge.error().Text();
}

}  // namespace
}  // namespace velk::http
