// The compatibility HTTP API over real loopback HTTP: guard, routes, imports with their single
// background validation, /Validate, serving errors, shutdown and hostile clients.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/hostport.hpp"
#include "common/text.hpp"
#include "engine/api.hpp"
#include "engine/manager.hpp"
#include "support/eventually.hpp"
#include "support/http_server.hpp"
#include "support/peers.hpp"

namespace velk::engine {
namespace {

using namespace std::chrono_literals;

using test::eventually;

// A blocking loopback client socket with a receive timeout, closed on destruction.
class Client {
 public:
  // Failures are recorded rather than thrown: if socket() fails, fd_ is -1 and connect fails too,
  // so Connected() reports both cases. Tests that expect a refused connection rely on this.
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Ten seconds bound each single recv, not a whole read, so a server that goes quiet fails a
    // check instead of hanging the test run.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Client() { Close(); }
  // A copy would close the same descriptor a second time, which is why tests holding many clients
  // keep them through unique_ptr.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connected() const { return connected_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // Resetting to -1 makes a second Close, such as the one in the destructor, do nothing.
    // Otherwise it could close an unrelated descriptor that had been given the same number.
    fd_ = -1;
  }
  bool Send(std::string_view data) {
    while (!data.empty()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed peer into an error return; without it SIGPIPE would end the whole test process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  /// Everything until the peer closes (or the timeout).
  std::string ReadAll() {
    std::string out;
    char buf[8192];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero is an orderly close, a negative value an error or the receive timeout. Either way the
      // caller gets what arrived so far, so a short result does not tell which one happened.
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  /// True when the peer closes within `limit` (reading and discarding anything it sends).
  bool ClosedWithin(std::chrono::milliseconds limit) {
    // The deadline is fixed once, so a peer that keeps sending data cannot stretch the wait.
    const auto until = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      // The cast truncates, so less than a millisecond left already counts as expired. This also
      // keeps a zero or negative timeout away from poll, where a negative one would wait forever.
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      // A closed connection shows up as readable with recv returning 0. A reset returns a negative
      // value and counts as closed as well.
      if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
    }
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Names are stored in lower case, so look them up that way. Header() returns an empty string for a
// missing header, which cannot be told apart from one sent empty; when a name is repeated,
// parseResponse keeps the last value.
struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Parses one response from the front of `raw`; the body runs to Content-Length (or the end).
// Returns the bytes consumed, 0 when incomplete.
size_t parseResponse(std::string_view raw, Response& r) {
  // The status line and headers end at the first blank line. Until that has arrived, r is left
  // untouched and 0 tells the caller to read more.
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) return 0;
  auto lines = Split(raw.substr(0, end), "\r\n");
  // "HTTP/1.1 200" is 12 characters: nine up to and including the space, then the three digits
  // that substr(9, 3) picks out below.
  if (lines.empty() || lines[0].size() < 12) return 0;
  r = Response{};
  r.status = std::stoi(std::string(lines[0].substr(9, 3)));
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    r.headers[ToLowerASCII(lines[i].substr(0, colon))] =
        std::string(TrimSpace(lines[i].substr(colon + 1)));
  }
  // The 4 is the length of the blank-line separator. Without a Content-Length, everything after it
  // is taken as the body, which is only right when the peer has closed and nothing else follows.
  size_t len = raw.size() - end - 4;
  if (auto cl = r.headers.find("content-length"); cl != r.headers.end()) {
    len = std::stoul(cl->second);
    // The body is still incomplete here, but status and headers are already filled in. Callers
    // that loop must therefore test the return value and not r.status.
    if (raw.size() - end - 4 < len) return 0;
  }
  r.body = std::string(raw.substr(end + 4, len));
  // With the separator found at 100 and a Content-Length of 3, this returns 107, the offset at
  // which the next pipelined response begins.
  return end + 4 + len;
}

// The defaults form a complete GET /Stats that passes the guard, so a test sets only the fields it
// is about.
struct Req {
  std::string method = "GET";
  std::string path = "/Stats";
  std::string host = "default";  // "default": 127.0.0.1:<port>; "": no Host header
  std::string headers;           // extra header lines, each ending in \r\n
  std::string body;
  std::string contentType;       // sent when not empty
};

// q.headers goes in just before the blank line, so an extra line without its \r\n would swallow
// the end of the header block.
std::string format(const Req& q, uint16_t port, bool close = true) {
  std::string s = q.method + " " + q.path + " HTTP/1.1\r\n";
  if (q.host == "default") {
    s += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  } else if (!q.host.empty()) {
    s += "Host: " + q.host + "\r\n";
  }
  if (!q.contentType.empty()) s += "Content-Type: " + q.contentType + "\r\n";
  // A POST states its length even when the body is empty, so the server sees an explicit zero; a
  // GET without a body sends no length at all.
  if (!q.body.empty() || q.method == "POST") {
    s += "Content-Length: " + std::to_string(q.body.size()) + "\r\n";
  }
  // Asking the server to close is what lets ReadAll return at the end of the response. On a
  // kept-alive connection it would sit until the receive timeout.
  if (close) s += "Connection: close\r\n";
  return s + q.headers + "\r\n" + q.body;
}

// If nothing parseable comes back, the result keeps status 0, which fails the caller's status
// check without any extra error path.
Response roundTrip(uint16_t port, const std::string& raw) {
  Client c(port);
  EXPECT_TRUE(c.Connected());
  Response r;
  // A sender of its own, so a server that answers before reading everything cannot block us.
  std::thread sender([&] { c.Send(raw); });
  const std::string in = c.ReadAll();
  // The sender uses c and raw by reference, so it has to finish before this function returns.
  sender.join();
  parseResponse(in, r);
  return r;
}

Response call(uint16_t port, const Req& q) { return roundTrip(port, format(q, port)); }

Req post(std::string path, std::string body, std::string type = "application/json") {
  Req q;
  q.method = "POST";
  q.path = std::move(path);
  q.body = std::move(body);
  q.contentType = std::move(type);
  return q;
}

// Each test gets a fresh Manager with its API already listening, while the engine itself is not
// started. Tests that need it running call Start themselves.
class APITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Imports start validations; their probe is local and refuses at once.
    ASSERT_TRUE(m_.SetProbe("http://127.0.0.1:9/ip"));
    // Port 0 lets the system choose a free port, so tests can run side by side. The real one is
    // then read back from APIAddr into port_.
    auto st = m_.ServeAPI("127.0.0.1:0");
    ASSERT_TRUE(st) << st.error().Text();
    auto hp = SplitHostPort(m_.APIAddr());
    ASSERT_TRUE(hp);
    port_ = static_cast<uint16_t>(std::stoi(hp->port));
  }
  void TearDown() override {
    // Some tests stop the engine or the API themselves, so Stop is guarded and StopAPI is relied
    // on to accept being called with nothing to stop.
    if (m_.Running()) (void)m_.Stop();
    m_.StopAPI();
  }
  // The member hides the free function of the same name, so the qualified name is needed to reach
  // the one that takes a port.
  Response call(const Req& q) { return velk::engine::call(port_, q); }

  Manager m_{"127.0.0.1:0", "", false};
  uint16_t port_ = 0;
};

TEST_F(APITest, GuardChecksHostOriginAndContentTypeInOrder) {
  struct Case {
    const char* name;
    Req req;
    int status;
    const char* body;  // exact; null: not checked
  };
  auto withHost = [](std::string host) {
    Req q;
    q.host = std::move(host);
    return q;
  };
  auto withHeaders = [](std::string host, std::string headers) {
    Req q;
    q.host = std::move(host);
    q.headers = std::move(headers);
    return q;
  };
  // An empty array is a valid import of no lines, so a request that passes the guard answers with
  // a count of 0 and leaves the pool as it was.
  auto postTo = [](std::string path, std::string type) {
    return post(std::move(path), "[]", std::move(type));
  };
  // The port in Host is not compared with the listening one: 22999 passes whatever port the server
  // got. The case for the order of checks breaks both the host and the origin rule, and the body
  // shows which check answered.
  const Case cases[] = {
      {"ipv4 loopback with port", withHost("127.0.0.1:22999"), 200, nullptr},
      {"localhost with port", withHost("localhost:22999"), 200, nullptr},
      {"localhost any case", withHost("LocalHost"), 200, nullptr},
      {"ipv6 loopback", withHost("[::1]:22999"), 200, nullptr},
      {"other loopback address", withHost("127.8.9.10"), 200, nullptr},
      {"no host header", withHost(""), 200, nullptr},
      {"rebinding name", withHost("attacker.example:22999"), 403, "forbidden host\n"},
      {"name ending in localhost", withHost("evil.localhost:22999"), 403, "forbidden host\n"},
      {"lan address", withHost("192.168.1.5:22999"), 403, "forbidden host\n"},
      {"unspecified address", withHost("0.0.0.0:22999"), 403, "forbidden host\n"},
      {"origin from loopback host", withHeaders("127.0.0.1:22999", "Origin: http://127.0.0.1\r\n"),
       403, "cross-origin requests are not allowed\n"},
      {"null origin", withHeaders("localhost", "Origin: null\r\n"), 403,
       "cross-origin requests are not allowed\n"},
      {"empty origin passes", withHeaders("localhost", "Origin: \r\n"), 200, nullptr},
      {"host is checked before origin", withHeaders("example.com", "Origin: http://x\r\n"), 403,
       "forbidden host\n"},
      {"json with charset", postTo("/AddLine", "application/json; charset=utf-8"), 200,
       "添加成功：0"},
      {"json any case", postTo("/AddLine", "Application/JSON"), 200, "添加成功：0"},
      {"text/plain post", postTo("/AddLine", "text/plain"), 415,
       "content-type must be application/json\n"},
      {"form post", postTo("/AddLine", "application/x-www-form-urlencoded"), 415,
       "content-type must be application/json\n"},
      {"post without content type", postTo("/AddLine", ""), 415,
       "content-type must be application/json\n"},
      {"every route is guarded", postTo("/Stats", "text/plain"), 415,
       "content-type must be application/json\n"},
      {"guard before routing", withHost("example.com"), 403, "forbidden host\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = call(c.req);
    EXPECT_EQ(r.status, c.status);
    if (c.body != nullptr) {
      EXPECT_EQ(r.body, c.body);
    }
    // A passing request carries the route's own content type, so only nosniff is checked for it. A
    // refusal must be plain text.
    if (c.status == 200) {
      EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
    } else {
      EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(APITest, RoutesAnswerWithTheirStatusBodyAndType) {
  struct Case {
    const char* name;
    Req req;
    int status;
    const char* type;
    const char* body;  // exact; null: checked below
  };
  // Despite its name this builds any request without a body; the PUT and DELETE cases come through
  // here too.
  auto get = [](std::string path, std::string method = "GET") {
    Req q;
    q.method = std::move(method);
    q.path = std::move(path);
    return q;
  };
  const char* text = "text/plain; charset=utf-8";
  const Case cases[] = {
      {"help page", get("/"), 200, "text/html; charset=utf-8", nullptr},
      {"unknown path", get("/nope"), 404, text, "404 page not found\n"},
      {"paths are case-sensitive", get("/stats"), 404, text, "404 page not found\n"},
      {"no prefix match", get("/Stats/x"), 404, text, "404 page not found\n"},
      {"index file is not the help page", get("/index.html"), 404, text, "404 page not found\n"},
      {"import needs POST", get("/AddLine"), 405, text, "POST only\n"},
      {"import refuses PUT", get("/AddLine", "PUT"), 405, text, "POST only\n"},
      {"query is ignored", get("/Lines?x=1"), 200, "application/json; charset=utf-8", "[]\n"},
      {"listing takes any method", get("/Lines", "DELETE"), 200,
       "application/json; charset=utf-8", "[]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = call(c.req);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("content-type"), c.type);
    EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
    if (c.body != nullptr) {
      EXPECT_EQ(r.body, c.body);
    }
  }

  Response help = call(get("/"));
  // Only fragments are looked for, so the wording of the page can change as long as the path, the
  // method and the JSON keys stay documented.
  for (const char* part : {"<pre", "pre-wrap", "线路导入接口说明", "/AddLine", "POST", "UTF-8",
                           "\"data\"", "\"end_time\"", "insecure", "0 = SOCKS5"}) {
    EXPECT_NE(help.body.find(part), std::string::npos) << part;
  }
}

TEST_F(APITest, StatsAndLinesReportTheEngineAsItStands) {
  // The counters are written directly, each with a different value, so two fields swapped in the
  // JSON would show up.
  Stats& s = m_.GetStats();
  s.Accepted = 7;
  s.Forwarded = 5;
  s.Failed = 2;
  s.Active = 1;
  s.BytesUp = 1234;
  s.BytesDown = 5678;
  // The engine is not running: the counters are served all the same.
  Response r = call(Req{});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body,
            "{\"accepted\":7,\"forwarded\":5,\"failed\":2,\"active\":1,\"bytes_up\":1234,"
            "\"bytes_down\":5678}\n");

  // The first line has no prefix and is listed as socks5; the leading "1," makes the second one
  // http. The IPv6 address must keep its brackets in the listing.
  ASSERT_TRUE(m_.AddLineText("5.6.7.8:1080\n1,[2001:db8::1]:8080"));
  auto odd = std::make_shared<Line>();
  odd->IP = "9.9.9.9";
  odd->Port = "443";
  // This value is cast in directly and must be listed as "unknown". The end date below lies in the
  // past, which gives the expired flag a true case.
  odd->Type = static_cast<LineType>(7);
  odd->EndTime = "2001-01-01";
  m_.GetPool().Add(odd);
  auto lines = m_.GetPool().List();
  ASSERT_EQ(lines.size(), 3u);
  // List returns shared lines in the order they were added, so these changes show in the listing:
  // the first line gains an egress address, the second turns unhealthy.
  lines[0]->SetEgressIP("203.0.113.9");
  lines[1]->Healthy = false;

  Req q;
  q.path = "/Lines";
  r = call(q);
  EXPECT_EQ(r.status, 200);
  // The whole text is compared, so field order, the empty egress_ip and the final newline are part
  // of what clients can rely on.
  EXPECT_EQ(r.body,
            "[{\"id\":1,\"addr\":\"5.6.7.8:1080\",\"type\":\"socks5\",\"healthy\":true,"
            "\"egress_ip\":\"203.0.113.9\",\"expired\":false},"
            "{\"id\":2,\"addr\":\"[2001:db8::1]:8080\",\"type\":\"http\",\"healthy\":false,"
            "\"egress_ip\":\"\",\"expired\":false},"
            "{\"id\":3,\"addr\":\"9.9.9.9:443\",\"type\":\"unknown\",\"healthy\":false,"
            "\"egress_ip\":\"\",\"expired\":true}]\n");
}

TEST_F(APITest, AddLineImportsEveryJSONShapeAndRefusesTheRest) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;
    size_t poolAfter;
  };
  // The cases share one pool and must run in this order. Three entries, one without an ip, give 2
  // lines; the repeat adds none even though its password is left out; port "0" is skipped, giving
  // 3; the single object gives 4. Each refused body leaves it at 4.
  const Case cases[] = {
      {"data array, one without ip",
       R"({"data":[{"ip":"127.0.0.1","port":"1080","account":"u","password":"p","type":0},
                   {"ip":"127.0.0.2","port":"8080","type":"1","end_time":"2030-01-01 00:00:00"},
                   {"port":"1080"}]})",
       200, "添加成功：2", 2},
      {"the same lines again", R"({"data":[{"ip":"127.0.0.1","port":"1080","account":"u"}]})", 200,
       "添加成功：0", 2},
      {"plain array with a bad port", R"([{"ip":"127.0.0.3","port":"1080"},{"ip":"h","port":"0"}])",
       200, "添加成功：1", 3},
      {"single object", R"({"IP":"127.0.0.4","Port":"1080","type":2,"insecure":true})", 200,
       "添加成功：1", 4},
      {"text lines are not JSON", "127.0.0.5:1080\n127.0.0.6:1080", 400, "bad json\n", 4},
      {"numeric port", R"([{"ip":"127.0.0.7","port":1080}])", 400, "bad json\n", 4},
      {"broken json", R"({"data":[)", 400, "bad json\n", 4},
      {"empty body", "", 400, "bad json\n", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = call(post("/AddLine", c.body));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(m_.GetPool().List().size(), c.poolAfter);
  }
  // Ids are given only to lines that were added: 1 and 2 by the first case, 3 by the plain array,
  // 4 by the single object, whose type 2 must arrive as HTTPS.
  auto l = m_.GetPool().Get(4);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Type, LineType::kHTTPS);
  EXPECT_TRUE(l->Insecure);
  EXPECT_EQ(m_.GetPool().Get(2)->EndTime, "2030-01-01 00:00:00");
}

TEST_F(APITest, ImportBodiesAreCutAtOneMebibyte) {
  const std::string spec = R"([{"ip":"127.0.1.1","port":"1080"}])";
  // Padding beyond the limit is dropped: what is left still parses.
  Response r = call(post("/AddLine", spec + std::string(kAPIBodyLimit + 4096, ' ')));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "添加成功：1");
  // A document that ends just past the limit is cut inside and no longer parses.
  const std::string head = R"([{"ip":"127.0.1.2","port":"1080","label":")";
  const std::string tail = R"("}])";
  // The filler makes the document exactly kAPIBodyLimit + 1 bytes long, so the cut removes just
  // the closing bracket. The refusal is therefore a parse error, not a size error.
  std::string big = head + std::string(kAPIBodyLimit - head.size() - tail.size() + 1, 'x') + tail;
  r = call(post("/AddLine", big));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "bad json\n");
  // Exactly at the limit nothing is lost.
  big = head + std::string(kAPIBodyLimit - head.size() - tail.size(), 'x') + tail;
  r = call(post("/AddLine", big));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "添加成功：1");
  // The first and third imports added one line each; the refused one in between left nothing
  // behind.
  EXPECT_EQ(m_.GetPool().List().size(), 2u);
}

// A line through a real SOCKS5 proxy to a probe that counts its requests: each validation run
// asks the probe exactly once through it, so the count is the number of runs.
class APIValidationTest : public APITest {
 protected:
  void SetUp() override {
    // The base sets a probe that refuses connections and starts the API; the working probe below
    // then replaces it, so this call has to come first.
    APITest::SetUp();
    // Delay and silence are read anew at each request, so a test can change them after SetUp. They
    // are atomic because requests may be handled on another thread.
    probe_.Handle("/ip", [this](const test::HttpRequest&) {
      test::HttpReply r = test::HttpReply::Text(200, "203.0.113.7\n");
      r.delay = probeDelay_.load();
      r.silent = probeSilent_.load();
      return r;
    });
    ASSERT_TRUE(m_.SetProbe(probe_.URL("/ip")));
    ASSERT_TRUE(m_.AddLineText("127.0.0.1:" + std::to_string(socks_.Port())));
    // It is the first line in an empty pool, hence id 1. Lines that tests import later do not
    // reach the probe, so they leave the count alone.
    probed_ = m_.GetPool().Get(1);
  }
  size_t probes() const { return probe_.Requests().size(); }
  // A line that fails fast: nothing listens on low ports of 127.0.0.1.
  static std::string deadLine(int port) {
    // The port is sent as a JSON string because the import refuses a numeric one as bad json.
    return R"([{"ip":"127.0.0.1","port":")" + std::to_string(port) + R"("}])";
  }

  test::MicrosocksPeer socks_;
  test::HttpServer probe_;
  std::atomic<std::chrono::milliseconds> probeDelay_{0ms};
  std::atomic<bool> probeSilent_{false};
  LinePtr probed_;
};

TEST_F(APIValidationTest, ABurstOfImportsStartsOneValidation) {
  probeDelay_ = 1500ms;  // keeps the first run busy while the burst lands
  std::vector<std::thread> burst;
  std::vector<Response> answers(8);
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop changes it. answers already has its full size, so
    // each thread writes to its own element and nothing is reallocated.
    burst.emplace_back([&, i] { answers[i] = call(post("/AddLine", deadLine(i + 1))); });
  }
  for (auto& t : burst) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(answers[i].body, "添加成功：1") << i;

  ASSERT_TRUE(eventually([&] { return probed_->EgressIP() == "203.0.113.7"; }));
  // The egress address shows that the first run has its reply. The extra wait gives a wrongly
  // queued second run time to reach the probe before the count is taken.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(probes(), 1u);

  // Duplicates add nothing and start nothing.
  EXPECT_EQ(call(post("/AddLine", deadLine(1))).body, "添加成功：0");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(probes(), 1u);

  // Once the run is over, the next import starts a new one.
  probeDelay_ = 0ms;
  // Port 20 was not in the burst, which used 1 to 8, so this line is new and must trigger a
  // validation.
  EXPECT_EQ(call(post("/AddLine", deadLine(20))).body, "添加成功：1");
  EXPECT_TRUE(eventually([&] { return probes() == 2; }));
}

TEST_F(APIValidationTest, ValidateAnswersWhenTheRunIsOver) {
  probeDelay_ = 300ms;
  Req q;
  q.path = "/Validate";
  const auto t0 = std::chrono::steady_clock::now();
  Response r = call(q);
  // The probe holds its reply for 300ms, so a faster answer would mean /Validate replied before
  // the run had ended.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_EQ(probes(), 1u);
  EXPECT_EQ(probed_->EgressIP(), "203.0.113.7");
}

TEST_F(APIValidationTest, ValidateEndsWhenTheClientLeaves) {
  probeSilent_ = true;  // without the client's hang-up, validation would wait its full timeout
  {
    Client c(port_);
    Req q;
    q.path = "/Validate";
    ASSERT_TRUE(c.Send(format(q, port_, false)));
    // Waiting for the probe to see the request makes sure the validation is under way. The client
    // then hangs up at the end of this block, through its destructor.
    ASSERT_TRUE(eventually([&] { return probes() == 1; }));
  }
  // Every validation of a line ends by recording its outcome, however it ends.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return !probed_->LastError().text.empty(); }, 3000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3000ms);
}

TEST_F(APITest, ServeAPIRefusesForeignAddressesAndASecondServer) {
  // A second Manager takes the refused attempts, so the server that m_ already runs stays
  // untouched for the checks that follow.
  Manager other{"127.0.0.1:0", "", false};
  for (const char* addr : {"0.0.0.0:22999", "192.168.1.5:22999", "example.com:22999", "nonsense"}) {
    SCOPED_TRACE(addr);
    auto st = other.ServeAPI(addr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), std::string("兼容接口只能监听本机：\"") + addr + "\"");
  }
  auto st = m_.ServeAPI("127.0.0.1:0");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "兼容接口已在运行");

  // Port taken: the listener's own error.
  st = other.ServeAPI(m_.APIAddr());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "listen tcp " + m_.APIAddr() + ": bind: address already in use");
  // A failed listen must not leave an address behind that would look like a running API.
  EXPECT_EQ(other.APIAddr(), "");

  // Stopping frees the address for a new server.
  const std::string addr = m_.APIAddr();
  m_.StopAPI();
  m_.StopAPI();  // nothing to stop
  EXPECT_EQ(m_.APIAddr(), "");
  // port_ still holds the old number, so a refused connection shows that the listener is really
  // gone and not just forgotten.
  EXPECT_FALSE(Client(port_).Connected());
  ASSERT_TRUE(other.ServeAPI(addr));
  // The request goes to the old port, which now belongs to the other Manager.
  EXPECT_EQ(velk::engine::call(port_, Req{}).status, 200);
  // The same Manager can serve again after StopAPI. A host name is accepted here, and the reported
  // address is the numeric one.
  ASSERT_TRUE(m_.ServeAPI("localhost:0"));
  EXPECT_TRUE(m_.APIAddr().rfind("127.0.0.1:", 0) == 0) << m_.APIAddr();
}

TEST_F(APITest, EngineStopClosesListenerAndOpenConnections) {
  ASSERT_TRUE(m_.Start());
  Client idle(port_);   // connected, no request yet
  Client kept(port_);   // between two requests of a kept-alive connection
  ASSERT_TRUE(kept.Send(format(Req{}, port_, false)));
  std::string got;
  char buf[4096];
  Response r;
  // ReadAll cannot be used because the connection stays open. Reading until one response is
  // complete puts it in the idle state between requests that the test needs.
  while (parseResponse(got, r) == 0) {
    ssize_t n = ::recv(kept.fd(), buf, sizeof buf, 0);
    // The receive timeout also ends up here as -1, so a missing response fails the test rather
    // than looping.
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  ASSERT_EQ(r.status, 200);

  // Only the engine is stopped; that alone has to take down the API listener and both connections,
  // with no StopAPI call.
  ASSERT_TRUE(m_.Stop());
  EXPECT_EQ(m_.APIAddr(), "");
  EXPECT_TRUE(idle.ClosedWithin(1000ms));
  EXPECT_TRUE(kept.ClosedWithin(1000ms));
  EXPECT_FALSE(Client(port_).Connected());
}

TEST_F(APITest, KeepAliveServesPipelinedRequests) {
  Client c(port_);
  Req lines;
  lines.path = "/Lines";
  // All three requests leave in one send, before any answer is read. Only the last asks for a
  // close, which is what ends ReadAll.
  ASSERT_TRUE(c.Send(format(Req{}, port_, false) + format(lines, port_, false) +
                     format(Req{}, port_, true)));
  const std::string in = c.ReadAll();
  std::string_view rest = in;
  std::vector<Response> got;
  Response r;
  // Each pass removes one response from the front. The loop ends when no complete response is
  // left, including when rest is empty.
  while (size_t n = parseResponse(rest, r)) {
    got.push_back(r);
    rest.remove_prefix(n);
  }
  ASSERT_EQ(got.size(), 3u);
  // The /Lines answer in the middle shows that responses come back in request order.
  EXPECT_EQ(got[1].body, "[]\n");
  EXPECT_EQ(got[2].Header("connection"), "close");
}

TEST_F(APITest, HostileClientsAreRefusedOrTimedOut) {
  // Headers beyond the limit.
  Req huge;
  // The value alone is as long as the limit, so together with its name and the other headers the
  // block is certain to exceed it.
  huge.headers = "X-Pad: " + std::string(kAPIHeaderLimit, 'a') + "\r\n";
  Response r = call(huge);
  EXPECT_EQ(r.status, 431);
  // Not HTTP at all.
  r = roundTrip(port_, "\x16\x03\x01 garbage\r\n\r\n");
  EXPECT_EQ(r.status, 400);

  // Connections beyond the bound are closed at once; the open ones keep working.
  std::vector<std::unique_ptr<Client>> held;
  for (size_t i = 0; i < kAPIMaxConns; ++i) held.push_back(std::make_unique<Client>(port_));
  // A connect succeeds as soon as the kernel has queued it, before the server accepts it, so the
  // bound may not be reached yet. An extra client that stays open for 200ms is dropped and another
  // one tried.
  ASSERT_TRUE(eventually([&] {
    Client extra(port_);
    return extra.ClosedWithin(200ms);
  }));
  ASSERT_TRUE(held.back()->Send(format(Req{}, port_)));
  parseResponse(held.back()->ReadAll(), r);
  EXPECT_EQ(r.status, 200);
  held.clear();
  // The server needs a moment to notice the closed connections and free their places, so early
  // attempts may still be turned away.
  EXPECT_TRUE(eventually([&] { return velk::engine::call(port_, Req{}).status == 200; }));

  // A client that never finishes its headers is dropped after the header timeout.
  Client slow(port_);
  // The blank line that ends the headers is missing, so the server has to keep waiting for more.
  ASSERT_TRUE(slow.Send("GET /Stats HTTP/1.1\r\nHost: localhost\r\n"));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(slow.ClosedWithin(kAPIReadHeaderTimeout + 2s));
  // The lower bound shows that the timeout, and not an early refusal, closed the connection. The
  // 500ms of slack allow for t0 being taken only after the connection was opened.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, kAPIReadHeaderTimeout - 500ms);
}

}  // namespace
}  // namespace velk::engine
