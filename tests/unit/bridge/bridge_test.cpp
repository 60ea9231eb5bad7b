#include "bridge/bridge.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>

#include "../app/app_support.hpp"
#include "bridge/store.hpp"
#include "common/hostport.hpp"
#include "support/bridge_client.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"

namespace velk::bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::BridgeClient;
using test::BridgeReply;

// Fixed, so that tests can build the cookie themselves; the wrong tokens below differ from it only
// in the last digit.
constexpr std::string_view kToken = "00112233445566778899aabbccddeeff";

// A few methods that say whether they ran.
app::MethodTable testTable(std::atomic<int>& ran) {
  // The handlers keep a reference to ran, so the counter must outlive the bridge that owns the
  // table. They count before looking at the arguments, so a call refused for its arguments counts
  // as well; zero means that no handler was entered.
  app::MethodTable t;
  t.Add("Echo", [&ran](const Json& a) -> app::CallResult {
    ++ran;
    auto args = app::Args::Of("Echo", a, 1);
    if (!args) return tl::unexpected(args.error());
    return args->Raw(0);
  });
  t.Add("Length", [&ran](const Json& a) -> app::CallResult {
    ++ran;
    auto args = app::Args::Of("Length", a, 1);
    if (!args) return tl::unexpected(args.error());
    auto s = args->String(0);
    if (!s) return tl::unexpected(s.error());
    return Json(s->size());
  });
  t.Add("Fail", [&ran](const Json&) -> app::CallResult {
    ++ran;
    return tl::unexpected(app::Failed("线路不存在"));
  });
  return t;
}

struct Served {
  explicit Served(BridgeOptions o = {}) {
    o.dataDir = dir.Path();
    o.token = std::string(kToken);
    auto b = Bridge::Start(testTable(ran), std::move(o));
    if (!b) throw std::runtime_error(b.error().Text());
    bridge = std::move(*b);
  }
  BridgeClient client() const { return BridgeClient(bridge->Addr(), std::string(kToken)); }
  test::TempDir dir;
  std::atomic<int> ran{0};
  std::unique_ptr<Bridge> bridge;
};

// A raw client socket, closed with the test.
struct RawSocket {
  explicit RawSocket(int f) : fd(f) {}
  RawSocket(RawSocket&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  RawSocket& operator=(RawSocket&&) = delete;
  ~RawSocket() {
    if (fd >= 0) ::close(fd);
  }
  int get() const { return fd; }
  int fd;
};

bool waitFor(const std::function<bool()>& cond, int rounds = 1000) {
  for (int i = 0; i < rounds; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// The whole 127 network, the bracketed IPv6 loopback and localhost in either case are accepted.
// Wildcard, network and other named addresses are refused, and so are a missing port, one above
// 65535 and one that is not a number.
TEST(BridgeListen, OnlyLoopback) {
  for (const char* ok : {"127.0.0.1:0", "[::1]:8080", "localhost:1", "LOCALHOST:0", "127.1.2.3:9"}) {
    EXPECT_TRUE(CheckLoopbackListen(ok)) << ok;
  }
  for (const char* bad : {"0.0.0.0:0", "[::]:80", "192.168.1.2:80", "example.com:80",
                          "127.0.0.1", "127.0.0.1:70000", "127.0.0.1:x"}) {
    EXPECT_FALSE(CheckLoopbackListen(bad)) << bad;
  }
  // Start applies the same rule itself, so a caller that skips the check still cannot listen on
  // every interface.
  BridgeOptions o;
  o.listen = "0.0.0.0:0";
  EXPECT_FALSE(Bridge::Start(app::MethodTable(), o));
}

// Every refusal happens before the method runs.
TEST(BridgeGuard, RefusesWhatIsNotThePage) {
  Served s;
  const std::string host = s.bridge->Addr();
  const std::string port = host.substr(host.rfind(':') + 1);
  const std::string cookie = "X-Velk-Token: " + std::string(kToken);
  const std::string json = "Content-Type: application/json\r\n";
  auto post = [&](const std::string& headers, const std::string& method = "Echo",
                  const std::string& body = "[1]") {
    return "POST /api/" + method + " HTTP/1.1\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
  };
  const std::string ok = "Host: " + host + "\r\n" + cookie + "\r\n" + json;
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"no token", post("Host: " + host + "\r\n" + json), 403},
      {"wrong token",
       post("Host: " + host + "\r\nX-Velk-Token: 00112233445566778899aabbccddeefe\r\n" + json),
       403},
      {"token in the old cookie",
       post("Host: " + host + "\r\nCookie: velk_" + port + "=" + std::string(kToken) + "\r\n" +
            json),
       403},
      {"token in the query",
       "POST /api/Echo?token=" + std::string(kToken) + " HTTP/1.1\r\nHost: " + host + "\r\n" +
           json + "Content-Length: 3\r\nConnection: close\r\n\r\n[1]",
       403},
      {"from another port of this host", post(ok + "Sec-Fetch-Site: same-site\r\n"), 403},
      {"from another site", post(ok + "Sec-Fetch-Site: cross-site\r\n"), 403},
      {"forged host", post("Host: evil.example:" + port + "\r\n" + cookie + "\r\n" + json), 403},
      {"other port in host", post("Host: 127.0.0.1:1\r\n" + cookie + "\r\n" + json), 403},
      {"no host", post(cookie + "\r\n" + json), 403},
      {"foreign origin", post(ok + "Origin: http://evil.example\r\n"), 403},
      {"null origin", post(ok + "Origin: null\r\n"), 403},
      {"https origin", post(ok + "Origin: https://" + host + "\r\n"), 403},
      {"form content type",
       post("Host: " + host + "\r\n" + cookie + "\r\nContent-Type: text/plain\r\n"), 415},
      {"no content type", post("Host: " + host + "\r\n" + cookie + "\r\n"), 415},
      {"unknown method", post(ok, "Nope"), 404},
      {"bad method name", post(ok, "..%2Fetc"), 404},
      {"GET of a method", "GET /api/Echo HTTP/1.1\r\nHost: " + host + "\r\n" + cookie +
                              "\r\nConnection: close\r\n\r\n",
       405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BridgeReply r = s.client().Raw(c.request);
    EXPECT_EQ(r.status, c.status) << r.body;
  }
  EXPECT_EQ(s.ran.load(), 0);

  // The same call from the page itself goes through, with or without an Origin.
  EXPECT_EQ(s.client().Raw(post(ok)).status, 200);
  EXPECT_EQ(s.client().Raw(post(ok + "Origin: http://" + host + "\r\n" +
                                 "Sec-Fetch-Site: same-origin\r\n"))
                .status,
            200);
  EXPECT_EQ(s.client().Raw(post("Host: localhost:" + port + "\r\n" + cookie + "\r\n" +
                                 "Content-Type: Application/JSON; charset=utf-8\r\n" +
                                 "Origin: http://localhost:" + port + "\r\n"))
                .status,
            200);
  EXPECT_EQ(s.ran.load(), 3);
}

TEST(BridgeCall, ResultsAndErrorsAsJSON) {
  Served s;
  const BridgeClient c = s.client();
  Json arg = Json::object();
  // Text outside ASCII and angle brackets must come back unchanged.
  arg["name"] = "线路 <1>";
  BridgeReply r = c.Call("Echo", Json::array({arg}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.JSON(), arg);
  EXPECT_NE(r.Header("Content-Type").find("application/json"), std::string::npos);

  r = c.Call("Fail");
  // An error from the method itself gives 422 with its message, while arguments that do not fit
  // give 400, as below.
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.JSON()["error"], "线路不存在");

  struct Case {
    std::string body;
    std::string reasonPart;
  };
  for (const Case& k : std::vector<Case>{{"[]", "takes 1 argument"},
                                         {"[1, 2]", "got 2"},
                                         {"{\"a\": 1}", "JSON list"},
                                         {"[1", "not JSON"}}) {
    SCOPED_TRACE(k.body);
    // Request sends the body as it stands, so it can be something other than a valid argument
    // list.
    r = c.Request("POST", "/api/Length", {{"Content-Type", "application/json"}}, k.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.JSON()["error"].get<std::string>().find(k.reasonPart), std::string::npos)
        << r.body;
  }
  // The number of arguments is right here and only the type is wrong, so the message comes from
  // reading the string.
  r = c.Call("Length", Json::array({1}));
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.JSON()["error"].get<std::string>().find("must be a string"), std::string::npos);
}

TEST(BridgeCall, LargestImportFitsAndMoreIsRefusedUnread) {
  Served s;
  const BridgeClient c = s.client();
  // 4 MiB of line ends: every byte doubles in JSON.
  const std::string text(size_t{4} << 20, '\n');
  BridgeReply r = c.Call("Length", Json::array({text}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.JSON(), Json(text.size()));

  // A huge Content-Length and no body: the answer comes without waiting for it.
  const std::string huge = "POST /api/Echo HTTP/1.1\r\nHost: " + s.bridge->Addr() +
                           "\r\n" + c.TokenLine() +
                           "Content-Type: application/json\r\nContent-Length: 100000000000"
                           "\r\n\r\n";
  r = c.Raw(huge);
  EXPECT_EQ(r.status, 413);

  // Chunked, so the size shows only while reading.
  std::string chunked = "POST /api/Echo HTTP/1.1\r\nHost: " + s.bridge->Addr() +
                        "\r\n" + c.TokenLine() +
                        "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
                        "Connection: close\r\n\r\n";
  const std::string piece(1 << 20, 'x');
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  for (int i = 0; i < 9; ++i) chunked += size + piece + "\r\n";
  chunked += "0\r\n\r\n";
  r = c.Raw(chunked);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(s.ran.load(), 1);
}

TEST(BridgeCall, FullQueueAnswers503) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> started{0};
  app::MethodTable t;
  t.Add("Block", [&](const Json&) -> app::CallResult {
    ++started;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
    return Json(true);
  });
  test::TempDir dir;
  BridgeOptions o;
  o.dataDir = dir.Path();
  o.token = std::string(kToken);
  o.workers = 1;
  o.callQueue = 0;
  auto b = Bridge::Start(std::move(t), o);
  ASSERT_TRUE(b);
  const BridgeClient c((*b)->Addr(), std::string(kToken));
  std::thread first([&] { EXPECT_EQ(c.Call("Block").status, 200); });
  ASSERT_TRUE(waitFor([&] { return started.load() == 1; }));
  // The worker is busy and no call may wait: the next is refused at once, the I/O thread free.
  EXPECT_EQ(c.Call("Block").status, 503);
  EXPECT_EQ(started.load(), 1);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  first.join();
  EXPECT_EQ(c.Call("Block").status, 200);
}

// Four calls of a method that waits on the network hold their own threads: a quick call still
// answers while they wait, and so does a second one of each kind queued behind them.
TEST(BridgeCall, SlowMethodsDoNotHoldUpQuickOnes) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  app::MethodTable t;
  for (const char* slow : {"ImportSubscription", "ValidateAll"}) {
    t.Add(slow, [&](const Json&) -> app::CallResult {
      ++started;
      std::unique_lock lk(mu);
      // Ends by itself in the end, so a bridge that queued the quick call behind these fails
      // the test instead of hanging it.
      cv.wait_for(lk, 30s, [&] { return release; });
      ++finished;
      return Json(true);
    });
  }
  t.Add("Version", [](const Json&) -> app::CallResult { return Json("1"); });
  test::TempDir dir;
  BridgeOptions o;
  o.dataDir = dir.Path();
  o.token = std::string(kToken);
  auto b = Bridge::Start(std::move(t), o);
  ASSERT_TRUE(b);
  const BridgeClient c((*b)->Addr(), std::string(kToken));
  std::vector<std::thread> slow;
  for (int i = 0; i < 6; ++i) {
    slow.emplace_back([&c, i] {
      EXPECT_EQ(c.Call(i % 2 ? "ValidateAll" : "ImportSubscription").status, 200);
    });
  }
  ASSERT_TRUE(waitFor([&] { return started.load() == 4; }));
  for (int i = 0; i < 2; ++i) {
    const BridgeReply r = c.Call("Version");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(finished.load(), 0) << "the quick call waited for the slow ones";
  }
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& th : slow) th.join();
  EXPECT_EQ(finished.load(), 6);
}

// Raw sockets from someone without the token: opened by the hundred and never sending a byte,
// or sending half a request. They cannot take the room of the page, which still calls and keeps
// its event stream, and they are closed soon.
TEST(BridgeConns, FloodWithoutTokenLeavesThePageRoom) {
  Served s;
  auto events = s.client().Events();
  ASSERT_EQ(events.Status(), 200);
  ASSERT_TRUE(waitFor([&] { return s.bridge->TrustedConnections() == 1; }));

  const auto hp = SplitHostPort(s.bridge->Addr());
  ASSERT_TRUE(hp);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(hp->port)));
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  std::vector<RawSocket> flood;
  for (int i = 0; i < 200; ++i) {
    RawSocket fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(fd.get(), 0);
    timeval tv{10, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    if (i % 2) {
      const std::string half = "GET / HTTP/1.1\r\nHost: " + s.bridge->Addr() + "\r\n";
      ASSERT_GT(::send(fd.get(), half.data(), half.size(), MSG_NOSIGNAL), 0);
    }
    flood.push_back(std::move(fd));
  }
  ASSERT_TRUE(waitFor([&] { return s.bridge->PendingConnections() > 0; }));

  for (int i = 0; i < 5; ++i) {
    const BridgeReply r = s.client().Call("Echo", Json::array({i}));
    EXPECT_EQ(r.status, 200) << i;
    EXPECT_EQ(r.JSON(), Json(i));
  }
  s.bridge->Emit("status", Json::object());
  auto ev = events.Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->first, "status");
  EXPECT_EQ(s.bridge->EventClients(), 1u);

  // Without a request the connections go; none of them is answered with the page's data.
  EXPECT_TRUE(waitFor([&] { return s.bridge->PendingConnections() == 0; }, 3000));
  for (auto& fd : flood) {
    char b[256];
    ssize_t n = 0;
    do {
      n = ::recv(fd.get(), b, sizeof b, 0);
    } while (n > 0);
    // Closed, or reset when closed with half a request unread; not still open.
    EXPECT_TRUE(n == 0 || errno == ECONNRESET) << std::strerror(errno);
  }
  EXPECT_EQ(s.bridge->TrustedConnections(), 1u);
}

// The page and its files hold no secret and load for anyone; everything else needs the token
// in its header, and no cookie is ever set (every server on this host, whatever its port,
// would receive it) or taken.
TEST(BridgePage, FilesForAnyoneTheRestOnlyWithTheHeader) {
  Served s;
  const std::string url = s.bridge->TokenURL();
  EXPECT_EQ(url, "http://" + s.bridge->Addr() + "/?token=" + std::string(kToken));

  const BridgeClient stranger(s.bridge->Addr(), "");
  for (const char* target : {"/", "/builtin.js", "/?token=00112233445566778899aabbccddeefe"}) {
    SCOPED_TRACE(target);
    const BridgeReply r = stranger.Request("GET", target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Set-Cookie"), "");
  }
  const BridgeClient page = BridgeClient::FromTokenURL(url);
  EXPECT_EQ(page.Token(), kToken);
  BridgeReply r = page.Request("GET", "/?token=" + std::string(kToken));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Set-Cookie"), "");
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.Header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(r.Header("Content-Security-Policy").rfind("default-src 'self'", 0), 0u);
  EXPECT_NE(r.body.find("<script src=\"builtin.js\">"), std::string::npos);
  r = page.Request("GET", "/builtin.js");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(page.Request("GET", "/missing.css").status, 404);
  EXPECT_EQ(page.Request("POST", "/builtin.js").status, 405);
  // A file without the token has no business sending a body.
  EXPECT_EQ(stranger.Request("GET", "/", {}, "x").status, 413);

  // Every other route, asked without the header: with nothing, with the old cookie, with the
  // token in the query.
  app::FileDialog d;
  d.defaultName = "lines.txt";
  auto exported = s.bridge->SaveFileDialog(d);
  ASSERT_TRUE(exported);
  std::ofstream(*exported) << "1.2.3.4:1080:u:secret\n";
  s.bridge->SetDropHandler([](const std::vector<std::string>&) {});
  struct Route {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const std::vector<Route> routes = {
      {"POST", "/api/Echo", {{"Content-Type", "application/json"}}},
      {"GET", "/api/events", {}},
      {"GET", "/api/download/lines.txt", {}},
      {"POST", "/api/upload", {{"X-File-Name", "a.txt"}}},
      {"POST", "/api/drop", {{"X-File-Name", "a.txt"}}},
  };
  const std::string cookie = "velk_" + s.bridge->Addr().substr(s.bridge->Addr().rfind(':') + 1) +
                             "=" + std::string(kToken);
  for (const Route& rt : routes) {
    SCOPED_TRACE(rt.target);
    const std::string body = rt.method == "POST" ? "[1]" : "";
    auto withCookie = rt.headers;
    withCookie.emplace_back("Cookie", cookie);
    EXPECT_EQ(stranger.Request(rt.method, rt.target, rt.headers, body).status, 403);
    EXPECT_EQ(stranger.Request(rt.method, rt.target, withCookie, body).status, 403);
    const std::string sep = rt.target.find('?') == std::string::npos ? "?" : "&";
    EXPECT_EQ(stranger.Request(rt.method, rt.target + sep + "token=" + std::string(kToken),
                               rt.headers, body)
                  .status,
              403);
    if (rt.target == "/api/events") continue;  // a stream that stays open
    const BridgeReply ok = page.Request(rt.method, rt.target, rt.headers, body);
    EXPECT_EQ(ok.status, 200) << ok.body;
  }
  EXPECT_EQ(page.Events().Status(), 200);
  EXPECT_EQ(s.ran.load(), 1);
}

// The type follows the extension of the last path part, in either case. In dir.v2/README the dot
// belongs to the folder, so the file has no extension and gets the general binary type.
TEST(BridgeAssets, ContentTypes) {
  EXPECT_EQ(ContentTypeFor("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(ContentTypeFor("assets/app-1a2b.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(ContentTypeFor("flags/4x3/cn.svg"), "image/svg+xml");
  EXPECT_EQ(ContentTypeFor("a.woff2"), "font/woff2");
  EXPECT_EQ(ContentTypeFor("dir.v2/README"), "application/octet-stream");
}

TEST(BridgeEvents, InOrderToEveryStream) {
  Served s;
  auto a = s.client().Events();
  auto b = s.client().Events();
  EXPECT_EQ(a.Status(), 200);
  // Both streams must be registered before the first Emit, or the early events would be missing
  // from one of them.
  ASSERT_TRUE(waitFor([&] { return s.bridge->EventClients() == 2; }));
  // Fewer than a stream's queue holds, so even a burst faster than the writer loses nothing.
  for (int i = 0; i < 200; ++i) {
    // The number shows a lost or swapped event, and the alternating names show that the order also
    // holds between different events.
    Json j = Json::object();
    j["i"] = i;
    s.bridge->Emit(i % 2 ? "status" : "lines:changed", j);
  }
  s.bridge->Emit("boot:done", Json(nullptr));
  for (auto* st : {&a, &b}) {
    for (int i = 0; i < 200; ++i) {
      auto ev = st->Next();
      ASSERT_TRUE(ev) << i;
      EXPECT_EQ(ev->first, i % 2 ? "status" : "lines:changed");
      EXPECT_EQ(ev->second, "{\"i\":" + std::to_string(i) + "}");
    }
    auto last = st->Next();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->first, "boot:done");
    EXPECT_EQ(last->second, "null");
  }
  // The event stream needs the cookie too.
  EXPECT_EQ(BridgeClient(s.bridge->Addr(), "").Events().Status(), 403);
}

// A page opened after the boot still learns how it ended: the last progress, the end, the
// report and the last configuration notice of each kind come first on every new stream, and
// nothing else is replayed.
TEST(BridgeEvents, LateStreamGetsTheBootsEnd) {
  Served s;
  s.bridge->Emit("boot", Json::parse(R"({"pct":90,"label":"a"})"));
  s.bridge->Emit("boot", Json::parse(R"({"pct":100,"label":"b"})"));
  s.bridge->Emit("config:notice", Json::parse(R"({"kind":"secret","ok":false,"text":"s"})"));
  s.bridge->Emit("config:notice", Json::parse(R"({"kind":"save","ok":false,"text":"f"})"));
  s.bridge->Emit("status", Json::object());
  s.bridge->Emit("boot:done", Json(nullptr));
  s.bridge->Emit("boot:report", Json::parse(R"({"probe":true})"));
  s.bridge->Emit("config:notice", Json::parse(R"({"kind":"save","ok":true,"text":"g"})"));
  auto late = s.client().Events();
  const std::vector<std::pair<std::string, std::string>> want = {
      {"boot", R"({"pct":100,"label":"b"})"},
      {"config:notice", R"({"kind":"secret","ok":false,"text":"s"})"},
      {"boot:done", "null"},
      {"boot:report", R"({"probe":true})"},
      {"config:notice", R"({"kind":"save","ok":true,"text":"g"})"}};
  for (const auto& w : want) {
    auto ev = late.Next();
    ASSERT_TRUE(ev);
    EXPECT_EQ(*ev, w);
  }
  EXPECT_FALSE(late.Next(200ms));
}

TEST(BridgeEvents, KeepAliveComments) {
  BridgeOptions o;
  // At this interval about six comments fall into the 300 ms wait below.
  o.keepAlive = 50ms;
  Served s(o);
  auto st = s.client().Events();
  ASSERT_TRUE(waitFor([&] { return s.bridge->EventClients() == 1; }));
  // Comments only: no event arrives, yet the stream stays open and an event still gets through.
  EXPECT_FALSE(st.Next(300ms));
  s.bridge->Emit("status", Json::object());
  auto ev = st.Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->first, "status");
}

// A stream whose reader stops is closed once its queue is full; Emit never waits for it and a
// reading stream keeps up.
TEST(BridgeEvents, SlowReaderDropped) {
  BridgeOptions o;
  // A small queue, so that it fills soon after the socket stops taking data.
  o.eventQueue = 16;
  Served s(o);
  auto slow = s.client().Events();
  ASSERT_TRUE(waitFor([&] { return s.bridge->EventClients() == 1; }));
  // With 64 KiB each, 1000 events make over 60 MiB. The loop ends early once the stream has been
  // dropped.
  Json big = Json::object();
  big["pad"] = std::string(64 << 10, 'x');
  // Far more than the socket buffers hold.
  for (int i = 0; i < 1000 && s.bridge->EventClients() > 0; ++i) s.bridge->Emit("status", big);
  // The stream may be closed only after the last Emit has returned, so this waits instead of
  // checking once.
  EXPECT_TRUE(waitFor([&] { return s.bridge->EventClients() == 0; }));
  EXPECT_TRUE(slow.WaitClosed());

  // Dropping one reader leaves the bridge working: a new stream gets the next event, and none of
  // the earlier status events are replayed to it.
  auto fresh = s.client().Events();
  ASSERT_TRUE(waitFor([&] { return s.bridge->EventClients() == 1; }));
  s.bridge->Emit("boot:done", Json(nullptr));
  auto ev = fresh.Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->first, "boot:done");
}

TEST(BridgeFiles, SaveDialogThenDownload) {
  Served s;
  app::FileDialog d;
  d.defaultName = "历史记录 2024.csv";
  auto first = s.bridge->SaveFileDialog(d);
  auto second = s.bridge->SaveFileDialog(d);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(fs::path(*first), fs::path(s.dir.Path()) / "exports" / "历史记录 2024.csv");
  EXPECT_EQ(fs::path(*second).filename(), "历史记录 2024 (2).csv");
  std::ofstream(*second) << "a,b\n1,2\n";

  const BridgeClient c = s.client();
  BridgeReply r = c.Request("GET", "/api/download/" + PercentEncode("历史记录 2024 (2).csv"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "a,b\n1,2\n");
  EXPECT_EQ(r.Header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(r.Header("Content-Disposition"),
            "attachment; filename=\"" + std::string(12, '_') + " 2024 (2).csv\"; filename*=UTF-8''" +
                PercentEncode("历史记录 2024 (2).csv"));

  // An export may hold passwords in the clear: once downloaded it is gone from the disk and
  // cannot be fetched again.
  EXPECT_FALSE(fs::exists(*second));
  EXPECT_EQ(c.Request("GET", "/api/download/" + PercentEncode("历史记录 2024 (2).csv")).status, 404);

  // Only files handed out: not other files of the folder, not paths out of it.
  std::ofstream(fs::path(s.dir.Path()) / "exports" / "other.txt") << "x";
  EXPECT_EQ(c.Request("GET", "/api/download/other.txt").status, 404);
  EXPECT_EQ(c.Request("GET", "/api/download/..%2F..%2Fetc%2Fpasswd").status, 404);
  EXPECT_EQ(BridgeClient(s.bridge->Addr(), "")
                .Request("GET", "/api/download/" + PercentEncode("历史记录 2024.csv"))
                .status,
            403);
  EXPECT_TRUE(fs::exists(*first));  // a refused request takes nothing

  d.defaultName = "../../escape.json";
  auto third = s.bridge->SaveFileDialog(d);
  ASSERT_TRUE(third);
  EXPECT_EQ(fs::path(*third).parent_path(), fs::path(s.dir.Path()) / "exports");

  // The end of the run takes the exports nobody downloaded with it.
  s.bridge->Stop();
  EXPECT_FALSE(fs::exists(fs::path(s.dir.Path()) / "exports"));
}

// An uploaded file waits for the next open dialog, which returns its stored path; the dialog after
// that finds nothing.
TEST(BridgeFiles, UploadAnswersTheNextOpenDialogOnce) {
  Served s;
  const BridgeClient c = s.client();
  EXPECT_EQ(*s.bridge->OpenFileDialog({}), "");  // none pending: cancelled

  // The name is a full Windows path; only what follows the last backslash is kept, with its space
  // and Chinese characters.
  BridgeReply r = c.Upload("/api/upload", "C:\\Users\\me\\线路 列表.txt", "1.2.3.4:1080\n");
  ASSERT_EQ(r.status, 200) << r.body;
  const fs::path stored = fs::path(s.dir.Path()) / "uploads" / "线路 列表.txt";
  EXPECT_EQ(r.JSON()["path"], stored.string());
  EXPECT_EQ(app::testing::readFile(stored), "1.2.3.4:1080\n");
  EXPECT_EQ(*s.bridge->OpenFileDialog({}), stored.string());
  EXPECT_EQ(*s.bridge->OpenFileDialog({}), "");

  EXPECT_EQ(c.Request("POST", "/api/upload", {}, "x").status, 400);  // no file name
  EXPECT_EQ(BridgeClient(s.bridge->Addr(), "").Upload("/api/upload", "a.txt", "x").status, 403);
}

TEST(BridgeFiles, DropsGoToTheHandler) {
  Served s;
  const BridgeClient c = s.client();
  // Without a handler the drop is refused as a failed call, not silently accepted.
  EXPECT_EQ(c.Upload("/api/drop", "a.txt", "x").status, 422);  // nobody takes drops yet

  std::mutex mu;
  std::vector<std::string> got;
  s.bridge->SetDropHandler([&](const std::vector<std::string>& paths) {
    // The handler is called while requests are served, on another thread than the test's.
    std::lock_guard lk(mu);
    got.insert(got.end(), paths.begin(), paths.end());
  });
  EXPECT_EQ(c.Upload("/api/drop", "proc.exe", "MZ").status, 200);
  EXPECT_EQ(c.Upload("/api/drop", "proc.exe", "MZ").status, 200);
  std::lock_guard lk(mu);
  ASSERT_EQ(got.size(), 2u);
  // Each keeps its name: a program is known by it.
  EXPECT_EQ(fs::path(got[0]).filename(), "proc.exe");
  EXPECT_EQ(fs::path(got[1]).filename(), "proc.exe");
  // The same name with different paths means that each drop is stored in a folder of its own.
  EXPECT_NE(got[0], got[1]);
  EXPECT_EQ(app::testing::readFile(got[1]), "MZ");
  EXPECT_EQ(*s.bridge->OpenFileDialog({}), "");  // drops are not uploads for a dialog
}

TEST(BridgeFiles, NamesAndEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Folders, control characters, bytes that are not UTF-8 and the signs <>:|? are removed, then
  // dots at the start and dots or spaces at the end. \xff\xfe.txt first becomes .txt and then txt.
  // The fallback is used when nothing is left.
  for (const Case& c : std::vector<Case>{{"a/b/c.txt", "c.txt"},
                                         {"..", "upload"},
                                         {"...hidden", "hidden"},
                                         {"a\x01<b>:c|?.txt", "abc.txt"},
                                         {"name. ", "name"},
                                         {"\xff\xfe.txt", "txt"},
                                         {"", "upload"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SanitizeFileName(c.in, "upload"), c.out);
  }
  // The limit counts bytes, because size() does.
  EXPECT_LE(SanitizeFileName(std::string(300, 'x'), "u").size(), 120u);
  // Hex digits may be in either case, and a plain space is passed through; the three bytes E7 BA
  // BF form one character.
  EXPECT_EQ(*PercentDecode("%E7%BA%BF a%2f"), "线 a/");
  // An escape that is cut short or has no hex digits makes the whole text fail instead of being
  // copied as it is.
  EXPECT_FALSE(PercentDecode("%4"));
  EXPECT_FALSE(PercentDecode("%zz"));
  // The slash is encoded too, so a name stays a single part of the download path.
  EXPECT_EQ(PercentEncode("a b/线"), "a%20b%2F%E7%BA%BF");
}

TEST(BridgeShell, ClipboardAndFolders) {
  Served s;
  auto clip = s.bridge->SetClipboard("x");
  ASSERT_FALSE(clip);
  EXPECT_EQ(clip.error().Text(), app::kShellNotReady);
  // The folder does not exist; the failure comes back as a result with the same text as for the
  // clipboard.
  auto missing = s.bridge->OpenFolder(fs::path(s.dir.Path()) / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), app::kShellNotReady);
}

// The headless program's shell: the application's own table, its events, and drops handed to
// the application.
TEST(BridgeApp, RealTableEventsAndDrops) {
  app::testing::AppDir dir;
  auto a = dir.make();
  auto made = BridgeShellFactory("127.0.0.1:0")(*a);
  ASSERT_TRUE(made);
  std::unique_ptr<app::HeadlessShell> shell = std::move(*made);
  auto* b = dynamic_cast<Bridge*>(shell.get());
  ASSERT_NE(b, nullptr);
  const BridgeClient c = BridgeClient::FromTokenURL(shell->TokenURL());
  ASSERT_FALSE(c.Token().empty());
  EXPECT_EQ(c.Call("Version").JSON(), Json(std::string(app::kVersion)));
  BridgeReply r = c.Call("LogLine", Json::array({"", 5}));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(c.Call("LogLine", Json::array({"", "hello from the page"})).status, 200);

  auto events = c.Events();
  ASSERT_TRUE(waitFor([&] { return b->EventClients() == 1; }));
  a->startup(shell.get());
  a->domReady(shell.get());
  a->waitBoot();
  std::vector<std::string> names;
  while (auto ev = events.Next(2s)) {
    names.push_back(ev->first);
    if (ev->first == "boot:report") break;
  }
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "boot");
  EXPECT_NE(std::find(names.begin(), names.end(), "boot:done"), names.end());
  EXPECT_EQ(names.back(), "boot:report");

  EXPECT_EQ(c.Upload("/api/drop", "Game.EXE", "").status, 200);
  std::optional<std::pair<std::string, std::string>> dropped;
  while ((dropped = events.Next(2s)) && dropped->first != "procs:dropped") {
  }
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->second, "[\"game.exe\"]");

  shell->Close();
  a->shutdown();
  shell->Stop();
  a->flushLog();
  EXPECT_NE(dir.log().find("[info] hello from the page"), std::string::npos);
  a.reset();  // before its shell
}

// The real table: four subscriptions from a server that never answers are all in flight, and
// the page's quick calls still answer before any of them ends.
TEST(BridgeApp, StalledSubscriptionsDoNotDelayQuickCalls) {
  app::testing::AppDir dir;
  auto a = dir.make();
  auto made = BridgeShellFactory("127.0.0.1:0")(*a);
  ASSERT_TRUE(made);
  std::unique_ptr<app::HeadlessShell> shell = std::move(*made);
  a->startup(shell.get());
  a->domReady(shell.get());
  a->waitBoot();
  const BridgeClient c = BridgeClient::FromTokenURL(shell->TokenURL());
  ASSERT_EQ(c.Call("Status").status, 200);

  auto stall = std::make_unique<test::HttpServer>();
  stall->Fallback([](const test::HttpRequest&) {
    test::HttpReply r;
    r.silent = true;
    return r;
  });
  const std::string url = stall->URL("/sub");
  std::atomic<int> done{0};
  std::vector<std::thread> imports;
  for (int i = 0; i < 4; ++i) {
    imports.emplace_back([&] {
      (void)c.Call("ImportSubscription", Json::array({url}));
      ++done;
    });
  }
  ASSERT_TRUE(waitFor([&] { return stall->Requests().size() == 4; }));
  for (const char* quick : {"Version", "Status", "Lines"}) {
    SCOPED_TRACE(quick);
    EXPECT_EQ(c.Call(quick).status, 200);
    EXPECT_EQ(done.load(), 0) << "waited for the subscriptions";
  }
  stall.reset();  // the imports fail now instead of at their deadline
  for (auto& th : imports) th.join();

  shell->Close();
  a->shutdown();
  shell->Stop();
  a.reset();  // before its shell
}

}  // namespace
}  // namespace velk::bridge
