#include "app/geo.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_support.hpp"
#include "common/iopool.hpp"
#include "common/resolver.hpp"
#include "support/async.hpp"
#include "support/eventually.hpp"
#include "support/fake_dns.hpp"
#include "support/http_server.hpp"
#include "support/peers.hpp"

namespace velk::app {
namespace {

using namespace std::chrono_literals;
using test::HttpReply;
using test::HttpRequest;

/// A port nobody listens on (best effort: bound, then released).
uint16_t closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the kernel picks a free one and getsockname reads back which.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

using test::eventually;

/// The two services on loopback: JSON over HTTP, text over HTTPS with a test CA.
struct Services {
  test::HttpServer json;
  test::HttpServer text{test::HttpServer::Options{.tls = true}};

  Services() {
    answerJSON(R"({"status":"success","countryCode":"de"})");
    answerText("de\n");
  }
  void answerJSON(std::string body, int status = 200) {
    // The handler runs long after this call returns, so it captures copies of the body and the
    // status.
    json.Fallback([=](const HttpRequest&) { return HttpReply::Text(status, body); });
  }
  void answerText(std::string body, int status = 200) {
    text.Fallback([=](const HttpRequest&) { return HttpReply::Text(status, body); });
  }
  // Makes the server take and record requests without ever answering, which lets a test count
  // lookups that are still in flight.
  static void hang(test::HttpServer& s) {
    s.Fallback([](const HttpRequest&) {
      HttpReply r;
      r.silent = true;
      return r;
    });
  }
  // The text server's certificate comes from a test CA, so the CA has to travel with the addresses
  // for HTTPS to succeed.
  GeoServices settings() const {
    return {"127.0.0.1:" + std::to_string(json.Port()), "127.0.0.1:" + std::to_string(text.Port()),
            text.CAPem()};
  }
  GeoProviders providers() const { return DefaultGeoProviders(settings()); }
  /// Requests for `address` at either service.
  int asked(const std::string& address) const {
    int n = 0;
    for (const auto* s : {&json, &text}) {
      for (const auto& r : s->Requests()) {
        n += r.target.find("/" + address + "?") != std::string::npos ||
             r.target.find("/" + address + "/") != std::string::npos;
      }
    }
    return n;
  }
};

// ----- parse rules

TEST(GeoParse, Rules) {
  struct Case {
    const char* name;
    Result<std::string> (*parse)(std::string_view);
    std::string body;
    std::string want;  // empty: an error
  };
  // Both parsers want exactly two letters and return them in upper case; the JSON one also insists
  // on the status "success", even when a usable code is present.
  const std::vector<Case> cases = {
      {"json success", parseGeoJSON, R"({"status":"success","countryCode":"de"})", "DE"},
      {"json fail status", parseGeoJSON, R"({"status":"fail","countryCode":"DE"})", ""},
      {"json three letters", parseGeoJSON, R"({"status":"success","countryCode":"DEU"})", ""},
      {"json no code", parseGeoJSON, R"({"status":"success"})", ""},
      {"json not an object", parseGeoJSON, R"(["success","DE"])", ""},
      {"json garbage", parseGeoJSON, "<html>rate limited</html>", ""},
      {"text line break", parseGeoText, "us\n", "US"},
      {"text spaces", parseGeoText, " \tgb \r\n", "GB"},
      {"text empty", parseGeoText, "", ""},
      {"text three letters", parseGeoText, "USA\n", ""},
      {"text html", parseGeoText, "<html>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.parse(c.body);
    if (c.want.empty()) {
      ASSERT_FALSE(r);
      // The error carries the body after the fixed prefix, which shows what the service really
      // said.
      EXPECT_EQ(r.error().Text(), std::string(kGeoUnexpectedAnswer) + c.body);
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(GeoParse, ErrorShowsAtMost120Characters) {
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "é";  // two bytes each: the cut counts characters
  for (const auto& body : {std::string(5000, 'x'), wide}) {
    for (auto parse : {parseGeoJSON, parseGeoText}) {
      auto r = parse(body);
      ASSERT_FALSE(r);
      const std::string shown = r.error().Text().substr(kGeoUnexpectedAnswer.size());
      // 120 characters are 120 bytes of "x" but 240 bytes of "é"; a cut by bytes would fail the
      // second body.
      EXPECT_EQ(shown, body.substr(0, body[0] == 'x' ? 120 : 240));
    }
  }
}

// ----- the address of a line

TEST(CountryLookupIP, Table) {
  test::FakeDns dns;
  dns.Answer("multi.geo.test", "10.1.2.3");
  dns.Answer("multi.geo.test", "203.0.113.44");
  dns.Answer("loop.geo.test", "127.0.0.1");
  ASSERT_TRUE(SetDNSServers(dns.Addr()));
  // Undoes the process-wide DNS setting from a destructor, so it also happens when an ASSERT
  // leaves the test early.
  struct Restore {
    ~Restore() { (void)SetDNSServers(""); }
  } restore;

  struct Case {
    const char* egress;
    const char* ip;
    const char* want;  // empty: no address
  };
  // The egress address comes first, then the line's own address, then a name lookup. Spaces and
  // brackets are stripped, and an IPv4-mapped address becomes plain IPv4. Loopback and link-local
  // addresses are refused, but private ones are returned.
  const std::vector<Case> cases = {
      {" 203.0.113.7 ", "198.51.100.1", "203.0.113.7"},
      {"", "[2001:db8::5]", "2001:db8::5"},
      {"not-an-ip", " 198.51.100.3 ", "198.51.100.3"},
      {"::ffff:203.0.113.9", "", "203.0.113.9"},
      {"10.0.0.5", "192.168.1.1", "10.0.0.5"},  // private: found here, skipped by the run
      {"", "multi.geo.test", "10.1.2.3"},       // the first global unicast answer
      {"", "loop.geo.test", ""},
      {"", "fe80::1%eth0", ""},
      {"", "", ""},
  };
  net::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.egress) + " / " + c.ip);
    auto line = std::make_shared<engine::Line>();
    line->IP = c.ip;
    line->SetEgressIP(c.egress);
    // The five seconds bound the rows that need DNS.
    auto r = test::RunTask(io, countryLookupIP(Context().WithTimeout(5s), *line));
    if (*c.want == '\0') {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), kGeoNoAddress);
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    }
  }
}

// ----- asking the providers

Result<std::string> ask(const std::string& address, const GeoProviders& p) {
  // Runs the coroutine to its end on a context of its own, so the tests can treat the lookup as a
  // plain call.
  net::io_context io;
  return test::RunTask(io, lookupCountryViaProviders(Context(), {}, address, p));
}

TEST(LookupCountryViaProviders, FirstRefusesSecondAnswersOverHTTPS) {
  Services s;
  // The refusal comes with HTTP status 200, so the move to the second provider depends on the
  // body, not on the status.
  s.answerJSON(R"({"status":"fail","message":"reserved range"})");
  s.answerText("us\n");
  auto r = ask("203.0.113.10", s.providers());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "US");
  ASSERT_EQ(s.json.Requests().size(), 1u);
  EXPECT_EQ(s.json.Requests()[0].target, "/json/203.0.113.10?fields=status,countryCode");
  ASSERT_EQ(s.text.Requests().size(), 1u);
  EXPECT_EQ(s.text.Requests()[0].target, "/203.0.113.10/country");
}

TEST(LookupCountryViaProviders, FirstAnswerWins) {
  Services s;
  auto r = ask("2001:db8::10", s.providers());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "DE");
  // An IPv6 address goes into the path as it is, without brackets.
  EXPECT_EQ(s.json.Requests().at(0).target, "/json/2001:db8::10?fields=status,countryCode");
  EXPECT_TRUE(s.text.Requests().empty());
}

TEST(LookupCountryViaProviders, Failures) {
  {
    SCOPED_TRACE("not an address");
    Services s;
    auto r = ask("example.com", s.providers());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), kGeoNotIP);
    // Text that is no address is turned down before any connection is made, so neither service
    // sees it.
    EXPECT_EQ(s.json.Accepted() + s.text.Accepted(), 0);
  }
  {
    SCOPED_TRACE("statuses: the last provider's error");
    Services s;
    s.answerJSON("busy", 429);
    s.answerText("gone", 503);
    auto r = ask("203.0.113.11", s.providers());
    ASSERT_FALSE(r);
    // Both providers failed and the second one's error is reported. It quotes the URL with its %s
    // placeholder, so the looked-up address is not in the message.
    EXPECT_EQ(r.error().Text(),
              "https://127.0.0.1:" + std::to_string(s.text.Port()) + "/%s/country: HTTP 503");
  }
  {
    SCOPED_TRACE("garbage, cut at the body limit");
    Services s;
    s.answerJSON("{");
    // An answer this long still has to end as an unexpected answer with 120 characters shown, not
    // as a transport error.
    s.answerText(std::string(10000, 'z'));
    auto r = ask("203.0.113.12", s.providers());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), std::string(kGeoUnexpectedAnswer) + std::string(120, 'z'));
  }
}

TEST(LookupCountryViaProviders, HangingProviderIsBoundedByTheRequestLimit) {
  Services s;
  Services::hang(s.json);
  s.answerText("nz");
  GeoProviders p = s.providers();
  // Long enough that the answering provider is never cut off on a loaded machine.
  p.requestTimeout = 2s;
  // The first provider uses up its two seconds and the second still answers: the limit holds for
  // each request, not for both together.
  auto r = ask("203.0.113.13", p);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "NZ");

  // With both services silent no provider is left to fall back on, so the timeout itself is the
  // result.
  Services::hang(s.text);
  r = ask("203.0.113.14", p);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kTimeout)) << r.error().Text();
}

// ----- runs

/// Runs on a small pool of io threads, recording what a run's end reports.
struct Runner {
  // The members used by the callbacks are declared before runs, so they are destroyed after it and
  // outlive any callback.
  IoPool io{2};
  std::mutex mu;
  std::vector<int> ends;
  std::shared_ptr<CountryLookups> runs =
      CountryLookups::Create([this] { return net::any_io_executor(net::make_strand(io.Next())); },
                             [this](int n) {
                               std::lock_guard lk(mu);
                               ends.push_back(n);
                             });
  // Stops the runs while the lock, the list and the io threads still exist, also when a test fails
  // halfway.
  ~Runner() { runs->Stop(); }
  // Returns a copy taken under the lock, because ends are reported from the io threads.
  std::vector<int> Ends() {
    std::lock_guard lk(mu);
    return ends;
  }
};

/// A public address no other run of this process has looked up (the cache lives as long as
/// the process, repeated tests included).
std::string freshAddress() {
  static std::atomic<int> n{0};
  const int i = n.fetch_add(1);
  return "198.18." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
}

engine::LinePtr socksLine(uint16_t port, const std::string& egress) {
  auto l = test::MakeLine(engine::LineType::kSOCKS5, port);
  // With the egress address set, the lookup asks about that address and not about the line's
  // server.
  l->SetEgressIP(egress);
  return l;
}

/// A direct dialler that only counts and fails: whatever succeeds went through the line.
struct NoDirect {
  // Copies of the dialler share this counter, so the test sees calls made through whichever copy
  // the lookup holds.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  http::Dialer dialer() const {
    return
        [c = calls](const Context&, std::string_view, std::string_view) -> Task<Result<ConnPtr>> {
          c->fetch_add(1);
          co_return Fail("direct refused in this test");
        };
  }
};

TEST(CountryRun, AsksThroughTheLine) {
  Services s;
  s.answerJSON(R"({"status":"success","countryCode":"jp"})");
  test::MicrosocksPeer socks;
  NoDirect direct;
  GeoProviders p = s.providers();
  p.direct = direct.dialer();
  const std::string addr = freshAddress();
  // The address is kept in a variable because the requests for it are counted afterwards.
  auto line = socksLine(socks.Port(), addr);

  Runner r;
  r.runs->geolocateAsyncWithProviders({line}, p);
  r.runs->Wait();
  EXPECT_EQ(line->CountryCode(), "JP");
  EXPECT_EQ(s.asked(addr), 1);
  // The services sit on loopback and could be reached directly; zero direct calls show that the
  // request really went through the SOCKS peer.
  EXPECT_EQ(direct.calls->load(), 0);
  EXPECT_EQ(r.Ends(), std::vector<int>{1});
}

TEST(CountryRun, DirectWhenTheLineFails) {
  Services s;
  s.answerJSON(R"({"status":"success","countryCode":"br"})");
  // Nothing listens at the line's port, so the request through it fails and the country can arrive
  // only by the direct way.
  auto line = socksLine(closedPort(), freshAddress());

  Runner r;
  r.runs->geolocateAsyncWithProviders({line}, s.providers());
  r.runs->Wait();
  EXPECT_EQ(line->CountryCode(), "BR");
  EXPECT_EQ(r.Ends(), std::vector<int>{1});
}

TEST(CountryRun, PrivateAddressAsksNobody) {
  Services s;
  // Both the server address and the egress address are private, so neither may be sent to a
  // provider.
  auto line = test::MakeLine(engine::LineType::kSOCKS5, closedPort(), "", "", "192.168.1.1");
  line->SetEgressIP("10.0.0.5");

  Runner r;
  r.runs->geolocateAsyncWithProviders({line}, s.providers());
  r.runs->Wait();
  EXPECT_EQ(line->CountryCode(), "");
  EXPECT_EQ(s.json.Accepted() + s.text.Accepted(), 0);
  // A run that set no country reports no end.
  EXPECT_TRUE(r.Ends().empty());
}

TEST(CountryRun, OneRequestPerAddressForTheProcess) {
  Services s;
  s.answerJSON(R"({"status":"success","countryCode":"fr"})");
  test::MicrosocksPeer socks;
  // More lines than slots, so several lookups of the address run at once.
  const std::string addr = freshAddress();
  std::vector<engine::LinePtr> lines;
  for (int i = 0; i < 6; ++i) lines.push_back(socksLine(socks.Port(), addr));

  Runner r;
  r.runs->geolocateAsyncWithProviders(lines, s.providers());
  r.runs->Wait();
  for (const auto& l : lines) EXPECT_EQ(l->CountryCode(), "FR");
  // One run reports once, with the number of lines that got a country.
  EXPECT_EQ(r.Ends(), std::vector<int>{6});

  // A later run, even of another owner, takes the address from the cache.
  Runner later;
  auto more = socksLine(socks.Port(), addr);
  later.runs->geolocateAsyncWithProviders({more}, s.providers());
  later.runs->Wait();
  EXPECT_EQ(more->CountryCode(), "FR");
  EXPECT_EQ(later.Ends(), std::vector<int>{1});
  // Seven lines in two runs of two owners caused a single request: concurrent lookups of one
  // address share it, and the later run reads the cache.
  EXPECT_EQ(s.asked(addr), 1);
}

TEST(CountryRun, LinesWithACountryOrNoAddressStartNoRun) {
  Services s;
  auto known = socksLine(closedPort(), freshAddress());
  known->SetCountry("it");
  // The blank address and the missing egress address leave nothing to look up on this line.
  auto bare = test::MakeLine(engine::LineType::kSOCKS5, closedPort(), "", "", " ");

  Runner r;
  r.runs->geolocateAsyncWithProviders({known, bare}, s.providers());
  r.runs->Wait();
  EXPECT_EQ(known->CountryCode(), "IT");
  EXPECT_EQ(s.json.Accepted() + s.text.Accepted(), 0);
  // The known country would have counted as a result if the run had included that line, so an
  // empty list shows it was left out.
  EXPECT_TRUE(r.Ends().empty());
}

TEST(CountryRun, NoCountryNoEnd) {
  Services s;
  s.answerJSON("busy", 500);
  s.answerText("<html>nope</html>");
  const std::string addr = freshAddress();
  auto line = socksLine(closedPort(), addr);

  Runner r;
  r.runs->geolocateAsyncWithProviders({line}, s.providers());
  r.runs->Wait();
  EXPECT_EQ(line->CountryCode(), "");
  // Each service must have been asked at least once. More is allowed, since a lookup may try the
  // line as well as the direct way.
  EXPECT_GE(s.asked(addr), 2);
  EXPECT_TRUE(r.Ends().empty());

  // A failure is not cached: a later run asks again and succeeds.
  s.answerText("ca");
  r.runs->geolocateAsyncWithProviders({line}, s.providers());
  r.runs->Wait();
  // The JSON service still answers 500, so this code comes from the text service.
  EXPECT_EQ(line->CountryCode(), "CA");
  EXPECT_EQ(r.Ends(), std::vector<int>{1});
}

TEST(CountryRun, HangingServicesEndAtTheLineLimit) {
  Services s;
  Services::hang(s.json);
  Services::hang(s.text);
  GeoProviders p = s.providers();
  // The limit covers the whole lookup of a line, so silence from either service cannot add up to
  // several request timeouts.
  p.lineTimeout = 600ms;
  test::MicrosocksPeer socks;
  auto line = socksLine(socks.Port(), freshAddress());

  Runner r;
  r.runs->geolocateAsyncWithProviders({line}, p);
  r.runs->Wait();
  EXPECT_EQ(line->CountryCode(), "");
  // At least one request arrived, so the lookup ended while waiting for an answer and not before
  // it began.
  EXPECT_GE(s.json.Requests().size(), 1u);
  EXPECT_TRUE(r.Ends().empty());
}

TEST(CountryRun, FourLookupsAtATime) {
  Services s;
  Services::hang(s.json);
  std::vector<engine::LinePtr> lines;
  for (int i = 0; i < 6; ++i) {
    // Each line has its own address; a shared one would lead to a single request and hide the
    // limit. The dead SOCKS port sends the requests the direct way.
    lines.push_back(socksLine(closedPort(), freshAddress()));
  }

  Runner r;
  r.runs->geolocateAsyncWithProviders(lines, s.providers());
  // The silent service keeps each lookup in its slot, so the four requests stay open while the
  // test looks for a fifth.
  ASSERT_TRUE(eventually([&] { return s.json.Requests().size() >= kGeoParallel; }));
  std::this_thread::sleep_for(300ms);  // room for a fifth, were there no limit
  EXPECT_EQ(s.json.Requests().size(), kGeoParallel);
  // Ends the hanging lookups and the two still queued, without waiting for their timeouts.
  r.runs->Stop();
  EXPECT_TRUE(r.Ends().empty());
}

TEST(CountryRun, StopEndsRunsAndLaterOnesNeverStart) {
  Services s;
  Services::hang(s.json);
  auto line = socksLine(closedPort(), freshAddress());

  Runner r;
  r.runs->geolocateAsyncWithProviders({line}, s.providers());
  // Waits until the request is in flight, so that Stop interrupts a running lookup and not one
  // about to start.
  ASSERT_TRUE(eventually([&] { return s.json.Requests().size() == 1; }));
  r.runs->Stop();
  const std::string later = freshAddress();
  r.runs->geolocateAsyncWithProviders({socksLine(closedPort(), later)}, s.providers());
  // Wait must return after Stop, too, although the run asked for last was never started.
  r.runs->Wait();
  EXPECT_EQ(line->CountryCode(), "");
  // The address is new to the process, so the cache cannot explain why no request came.
  EXPECT_EQ(s.asked(later), 0);
  EXPECT_TRUE(r.Ends().empty());
}

// ----- the application


TEST(AppCountryLookup, SetsSavesAndTellsTheFrontEnd) {
  Services s;
  s.answerJSON(R"({"status":"success","countryCode":"se"})");
  test::MicrosocksPeer socks;
  testing::AppDir dir;
  AppOptions o;
  o.dataDir = dir.data;
  o.secrets = dir.key;
  // Points the App's own lookups at the loopback services instead of the real ones.
  o.geo = s.settings();
  auto app = App::NewApp(o);
  testing::RecordingShell sink;
  // domReady is left out, so no boot events mix with the one expected below.
  app->startup(&sink);
  app->loadConfig();
  auto line = socksLine(socks.Port(), freshAddress());
  app->Engine().GetPool().Add(line);

  app->startCountryLookup();
  ASSERT_TRUE(eventually([&] { return !sink.Events().empty(); }));
  const auto events = sink.Events();
  ASSERT_EQ(events.size(), 1u);
  // The config file is read as soon as this event is seen, so the App has to save before it tells
  // the front end.
  EXPECT_EQ(events[0].first, "lines:changed");
  EXPECT_TRUE(events[0].second.is_null());
  EXPECT_EQ(line->CountryCode(), "SE");
  // Lines are stored as JSON texts inside the file.
  EXPECT_NE(dir.config().find(R"(\"country\":\"SE\")"), std::string::npos) << dir.config();

  // Once every line has its country there is nothing to do, and after shutdown nothing starts.
  app->startCountryLookup();
  app->shutdown();
  const std::string addr = freshAddress();
  auto other = socksLine(socks.Port(), addr);
  // A line without a country gives the next call something to do, so only the shutdown can be what
  // holds it back.
  app->Engine().GetPool().Add(other);
  app->startCountryLookup();
  // Destroying the App first leaves nothing running that could still send a request after the
  // count.
  app.reset();
  EXPECT_EQ(s.asked(addr), 0);
  EXPECT_EQ(sink.Events().size(), 1u);
}

}  // namespace
}  // namespace velk::app
