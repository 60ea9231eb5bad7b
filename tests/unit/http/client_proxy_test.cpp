#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "http/client.hpp"
#include "support/async.hpp"
#include "support/http_server.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"

namespace velk::http {
namespace {

using test::HttpReply;
using test::HttpRequest;
using test::HttpServer;

TEST(NoProxy, Matching) {
  struct Case {
    const char* noProxy;
    const char* host;
    const char* port;
    bool direct;
  };
  const Case cases[] = {
      {"", "example.com", "80", false},
      {"*", "example.com", "443", true},
      {" * ", "10.1.2.3", "80", true},
      // a name matches itself and its subdomains, never a longer name
      {"example.com", "example.com", "80", true},
      {"example.com", "www.example.com", "80", true},
      {"example.com", "badexample.com", "80", false},
      {"EXAMPLE.com", "Www.Example.COM", "80", true},
      // leading dot and "*." mean subdomains only
      {".example.com", "www.example.com", "80", true},
      {".example.com", "example.com", "80", false},
      {"*.example.com", "a.b.example.com", "80", true},
      {"*.example.com", "example.com", "80", false},
      // lists, spaces and empty entries
      {"foo.org, ,example.com", "example.com", "443", true},
      {"foo.org,bar.org", "example.com", "443", false},
      // ports
      {"example.com:8080", "example.com", "8080", true},
      {"example.com:8080", "example.com", "80", false},
      {".example.com:443", "api.example.com", "443", true},
      // IP literals, with and without port, IPv6 in either form
      {"10.0.0.1", "10.0.0.1", "80", true},
      {"10.0.0.1", "10.0.0.2", "80", false},
      {"10.0.0.1:443", "10.0.0.1", "80", false},
      {"10.0.0.1:443", "10.0.0.1", "443", true},
      {"2001:db8::1", "2001:db8::1", "443", true},
      {"[2001:db8::1]", "2001:db8::1", "443", true},
      {"[2001:db8::1]:443", "2001:db8::1", "443", true},
      {"[2001:db8::1]:443", "2001:db8::1", "80", false},
      {"2001:db8::1", "2001:db8::2", "443", false},
      // CIDR ranges match addresses, not names
      {"10.0.0.0/8", "10.200.3.4", "80", true},
      {"10.0.0.0/8", "11.0.0.1", "80", false},
      {"192.168.1.0/24", "192.168.1.255", "80", true},
      {"192.168.1.0/24", "192.168.2.1", "80", false},
      {"2001:db8::/32", "2001:db8:ffff::1", "80", true},
      {"2001:db8::/32", "10.0.0.1", "80", false},
      {"10.0.0.0/8", "ten.example", "80", false},
      {"0.0.1", "10.0.0.1", "80", false},  // a name never matches an address
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.noProxy) + " vs " + c.host + ":" + c.port);
    EXPECT_EQ(NoProxyMatches(c.noProxy, c.host, c.port), c.direct);
  }
}

TEST(ProxySelection, ByScheme) {
  ProxyConfig cfg;
  cfg.httpProxy = "http-proxy:3128";
  cfg.httpsProxy = "http://user:p%40ss@tls-proxy:8080";
  cfg.noProxy = "internal.example";
  struct Case {
    const char* url;
    const char* want;  // "host:port" of the proxy, "" for direct
  };
  const Case cases[] = {
      {"http://example.com/a", "http-proxy:3128"},
      {"https://example.com/a", "tls-proxy:8080"},
      {"https://svc.internal.example/", ""},
      {"http://localhost:8080/", ""},  // loopback never goes through a proxy
      {"http://127.0.0.2/", ""},
      {"https://[::1]/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto p = ProxyFor(cfg, c.url);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(*p ? (*p)->host + ":" + (*p)->port : "", c.want);
  }
  auto tls = ProxyFor(cfg, "https://example.com/");
  ASSERT_TRUE(tls && *tls);
  EXPECT_EQ((*tls)->scheme, "http");
  EXPECT_TRUE((*tls)->hasAuth);
  EXPECT_EQ((*tls)->user, "user");
  EXPECT_EQ((*tls)->password, "p@ss");

  // ALL_PROXY stands in for a missing scheme proxy; default ports follow the proxy's scheme.
  ProxyConfig all;
  all.allProxy = "socks5h://gw";
  all.httpProxy = "https://web-gw";
  auto viaAll = ProxyFor(all, "https://example.com/");
  ASSERT_TRUE(viaAll && *viaAll);
  EXPECT_EQ((*viaAll)->scheme, "socks5h");
  EXPECT_EQ((*viaAll)->port, "1080");
  auto viaHttp = ProxyFor(all, "http://example.com/");
  ASSERT_TRUE(viaHttp && *viaHttp);
  EXPECT_EQ((*viaHttp)->port, "443");

  // A bad setting fails without echoing the URL, which may carry a password.
  ProxyConfig bad;
  bad.httpsProxy = "ftp://user:hunter2@gw:21";
  auto e = ProxyFor(bad, "https://example.com/");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text().find("hunter2"), std::string::npos) << e.error().Text();
}

class ScopedEnv {
 public:
  explicit ScopedEnv(std::map<std::string, std::string> vars) {
    for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                          "all_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) {
      if (const char* v = std::getenv(n)) saved_[n] = v;
      ::unsetenv(n);
    }
    for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
    set_ = std::move(vars);
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : set_) ::unsetenv(k.c_str());
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }

 private:
  std::map<std::string, std::string> saved_;
  std::map<std::string, std::string> set_;
};

TEST(ProxySelection, FromEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    ProxyConfig want;
  };
  const Case cases[] = {
      {{}, {}},
      {{{"HTTP_PROXY", "a:1"}, {"http_proxy", "b:2"}, {"https_proxy", "c:3"}, {"all_proxy", "d:4"},
        {"no_proxy", "x.org"}},
       {"a:1", "c:3", "d:4", "x.org"}},
      {{{"http_proxy", "b:2"}, {"HTTPS_PROXY", "C:3"}, {"https_proxy", "c:3"}, {"NO_PROXY", "y"}},
       {"b:2", "C:3", "", "y"}},
      // Under CGI a request header can set HTTP_PROXY; only the lower-case one counts there.
      {{{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "evil:1"}}, {}},
      {{{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "evil:1"}, {"http_proxy", "ok:2"}},
       {"ok:2", "", "", ""}},
  };
  for (const Case& c : cases) {
    ScopedEnv env(c.env);
    ProxyConfig got = ProxyConfigFromEnv();
    EXPECT_EQ(got.httpProxy, c.want.httpProxy);
    EXPECT_EQ(got.httpsProxy, c.want.httpsProxy);
    EXPECT_EQ(got.allProxy, c.want.allProxy);
    EXPECT_EQ(got.noProxy, c.want.noProxy);
    EXPECT_TRUE(got.directLoopback);
  }
}

// ----- requests through real proxies on loopback -----------------------------------------

class HttpViaProxy : public ::testing::Test {
 protected:
  Result<Response> get(const std::string& url, const ProxyConfig& proxy) {
    Request req;
    req.url = url;
    ClientOptions opt;
    opt.proxy = proxy;
    opt.proxy->directLoopback = false;  // the test servers are on loopback
    opt.extraCAPem = test::DefaultTestPKI().caPem;
    opt.timeout = std::chrono::seconds(10);
    return test::RunTask(io_, Do(Context{}, std::move(req), opt));
  }
  static ProxyConfig via(const std::string& proxyURL) {
    ProxyConfig c;
    c.httpProxy = proxyURL;
    c.httpsProxy = proxyURL;
    return c;
  }
  net::io_context io_;
};

TEST_F(HttpViaProxy, RealProxiesCarryHttpAndHttps) {
  HttpServer plain;
  HttpServer tls(HttpServer::Options{true, nullptr});
  for (HttpServer* s : {&plain, &tls}) {
    s->Handle("/who", [](const HttpRequest& r) { return HttpReply::Text(200, "via:" + r.Header("Via")); });
  }
  test::TinyproxyPeer tiny;
  test::TinyproxyPeer tinyAuth("proxyuser", "s3cret");
  test::MicrosocksPeer socks;
  test::MicrosocksPeer socksAuth("suser", "spass");
  const std::string tinyAddr = "127.0.0.1:" + std::to_string(tiny.Port());
  const std::string tinyAuthAddr = "127.0.0.1:" + std::to_string(tinyAuth.Port());
  const std::string socksAddr = "127.0.0.1:" + std::to_string(socks.Port());
  const std::string socksAuthAddr = "127.0.0.1:" + std::to_string(socksAuth.Port());

  struct Case {
    std::string proxy;
    bool ok;
  };
  const Case cases[] = {
      {tinyAddr, true},  // no scheme: an HTTP proxy
      {"http://proxyuser:s3cr%65t@" + tinyAuthAddr, true},  // decoded before use
      {"http://proxyuser:wrong@" + tinyAuthAddr, false},
      {"socks5://" + socksAddr, true},
      {"socks5h://" + socksAddr, true},
      {"socks5://suser:spass@" + socksAuthAddr, true},
      {"socks5h://suser:nope@" + socksAuthAddr, false},
  };
  for (const Case& c : cases) {
    for (HttpServer* s : {&plain, &tls}) {
      const std::string url = s->URL("/who");
      SCOPED_TRACE(c.proxy + " -> " + url);
      auto r = get(url, via(c.proxy));
      if (!c.ok) {
        // A forwarded request gets the proxy's refusal as its answer; a tunnel fails.
        if (r) {
          EXPECT_TRUE(r->status == 407 || r->status == 401) << r->status;  // tinyproxy: 401
        } else {
          EXPECT_EQ(r.error().Text().find("wrong"), std::string::npos) << r.error().Text();
          EXPECT_EQ(r.error().Text().find("nope"), std::string::npos) << r.error().Text();
        }
        continue;
      }
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->status, 200);
      // tinyproxy marks what it forwards; CONNECT tunnels and SOCKS carry bytes untouched.
      const bool forwarded = c.proxy.find("socks") == std::string::npos && s == &plain;
      EXPECT_EQ(r->body.find("tinyproxy") != std::string::npos, forwarded) << r->body;
    }
  }
  // A wrong password is refused by the proxy itself, as the CONNECT answer.
  auto refused = get(tls.URL("/who"), via("http://proxyuser:wrong@" + tinyAuthAddr));
  ASSERT_FALSE(refused);
  const std::string prefix = "Get \"" + tls.URL("/who") + "\": ";
  EXPECT_TRUE(refused.error().Text() == prefix + "Proxy Authentication Required" ||
              refused.error().Text() == prefix + "Unauthorized")
      << refused.error().Text();
}

TEST_F(HttpViaProxy, WireFormsToAnHttpProxy) {
  // http: the whole request goes to the proxy in absolute form, with the proxy's credentials.
  test::ScriptedPeer fake({test::ScriptedPeer::ExpectUntil("\r\n\r\n"),
                           test::ScriptedPeer::Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"
                                                    "Connection: close\r\n\r\nok")});
  auto r = get("http://origin.example:8080/p?q=1",
               via("http://u%20ser:pa%3Ass@127.0.0.1:" + std::to_string(fake.Port())));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "ok");
  const std::string sent = fake.Received();
  EXPECT_EQ(sent.rfind("GET http://origin.example:8080/p?q=1 HTTP/1.1\r\n", 0), 0u) << sent;
  EXPECT_NE(sent.find("\r\nHost: origin.example:8080\r\n"), std::string::npos) << sent;
  // base64("u ser:pa:ss")
  EXPECT_NE(sent.find("\r\nProxy-Authorization: Basic dSBzZXI6cGE6c3M=\r\n"), std::string::npos)
      << sent;

  // https: CONNECT to the authority; a refusal reads as the proxy's status text.
  test::ScriptedPeer refusing({test::ScriptedPeer::ExpectUntil("\r\n\r\n"),
                               test::ScriptedPeer::Send("HTTP/1.1 403 Forbidden\r\n\r\n")});
  auto denied = get("https://[2001:db8::5]:8443/x",
                    via("127.0.0.1:" + std::to_string(refusing.Port())));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Text(), "Get \"https://[2001:db8::5]:8443/x\": Forbidden");
  const std::string connect = refusing.Received();
  EXPECT_EQ(connect, "CONNECT [2001:db8::5]:8443 HTTP/1.1\r\nHost: [2001:db8::5]:8443\r\n\r\n");
}

TEST_F(HttpViaProxy, NoProxyAndUnreachableProxy) {
  HttpServer srv;
  srv.Handle("/", [](const HttpRequest&) { return HttpReply::Text(200, "direct"); });
  ProxyConfig dead = via("http://user:pw@127.0.0.1:" + std::to_string(test::FreePort()));
  auto failed = get(srv.URL("/"), dead);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("proxyconnect tcp: "), std::string::npos)
      << failed.error().Text();
  EXPECT_EQ(failed.error().Text().find("pw@"), std::string::npos) << failed.error().Text();

  dead.noProxy = "example.org, 127.0.0.1:" + std::to_string(srv.Port());
  auto direct = get(srv.URL("/"), dead);
  ASSERT_TRUE(direct) << direct.error().Text();
  EXPECT_EQ(direct->body, "direct");
}

}  // namespace
}  // namespace velk::http
