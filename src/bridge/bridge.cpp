// The browser bridge's HTTP side. Beast stays inside this file.

#include "bridge/bridge.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <openssl/rand.h>

#include "bridge/store.hpp"
#include "common/codec.hpp"
#include "common/format.hpp"
#include "common/hostport.hpp"
#include "common/iopool.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/netio.hpp"
#include "common/text.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawnp so that the file
// manager sees this process's environment.
extern char** environ;

namespace velk::bridge {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTypeJSON = "application/json; charset=utf-8";
constexpr std::string_view kTypeText = "text/plain; charset=utf-8";

// Every answer: nothing but this origin's own files runs, nothing frames the page, and
// addresses (the token's, above all) never leak through a Referer.
constexpr std::string_view kCSP =
    "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; "
    "frame-ancestors 'none'; form-action 'none'";

constexpr size_t kHeaderLimit = 16384;
constexpr size_t kReadChunk = 16384;
// Browsers keep a handful of connections per host; more than this is not a page.
constexpr size_t kMaxTrusted = 64;
// Connections that have not shown the token yet (the page's own first requests, its files, or
// anyone else on this host). When they are all taken, the oldest makes room for the newest: a
// flood that holds them must keep reconnecting, and a page's request, which comes at once,
// still gets its turn.
constexpr size_t kMaxPending = 32;
constexpr size_t kMaxStreams = 32;
constexpr size_t kMaxMethodName = 64;
// A browser sends its request right after connecting; without the token there is no reason to
// wait longer than this for it, nor to keep the connection idle longer between requests.
constexpr std::chrono::seconds kPendingHeadTimeout{3};
constexpr std::chrono::seconds kIdleTimeout{60};
constexpr std::chrono::seconds kBodyTimeout{60};
constexpr std::chrono::seconds kWriteTimeout{60};
constexpr std::chrono::milliseconds kAcceptBackoff{100};
constexpr std::chrono::milliseconds kLingerDrain{500};
constexpr std::chrono::seconds kCloseWait{5};
// 16 random bytes become 32 hex digits in the token.
constexpr size_t kTokenBytes = 16;

// Written as raw bytes, since the stream has no length and ends with its connection. The text
// after the blank line already belongs to the body: it tells EventSource to wait 2000 ms before it
// reconnects.
constexpr std::string_view kStreamHead =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/event-stream\r\n"
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Connection: close\r\n"
    "\r\n"
    "retry: 2000\n\n";
// A line that starts with a colon is a comment to EventSource and raises no event. Sending it on a
// quiet stream makes a vanished reader show up as a failed write.
constexpr std::string_view kKeepAliveComment = ": keep-alive\n\n";

using Request = bhttp::request<bhttp::string_body>;

struct Reply {
  Reply() = default;
  Reply(unsigned s, std::string_view t, std::string b)
      : status(s), type(t), body(std::move(b)) {}
  unsigned status = 200;
  std::string_view type = kTypeJSON;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // The page itself is never cached; hashed build files never change under their name.
  std::string_view cacheControl = "no-store";
};

// Failures of the API share the shape {"error": "..."}, which the built-in page's script reads to
// show the reason.
Reply jsonError(unsigned status, std::string_view reason) {
  Json j = Json::object();
  j["error"] = std::string(reason);
  return Reply{status, kTypeJSON, MarshalJSON(j)};
}

Reply textReply(unsigned status, std::string_view text) {
  return Reply{status, kTypeText, std::string(text) + "\n"};
}

Reply jsonReply(const Json& value) { return Reply{200, kTypeJSON, MarshalJSON(value)}; }

// Completion handler for the detached coroutines. A null pointer means a normal end; otherwise the
// exception has to be rethrown to get at its message. Nothing leaves this function into the io
// thread for the exceptions it is given.
void logEscaped(std::exception_ptr e, std::string_view what) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    Log("info", std::string(what) + ": " + err.what());
  } catch (...) {
    Log("info", std::string(what) + ": unknown exception");
  }
}

std::string randomToken() {
  unsigned char b[kTokenBytes];
  // RAND_bytes reports success only with 1. Throwing here stops the start rather than running with
  // a token made of uninitialised bytes.
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes for the token");
  return HexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

// Methods that wait on the network or work through many lines: they run on threads of their
// own, so a handful of them never keeps the page's quick calls waiting.
constexpr std::array<std::string_view, 11> kSlowMethods{
    "ApplyUpdate",        "BenchLines", "CheckForUpdate", "DeployServer",
    "DownloadUpdate",     "ImportSubscription", "ProbeTest", "RetryUpdate",
    "ValidateAll",        "ValidateIDs", "ValidateOne"};

bool slowMethod(std::string_view name) {
  return std::find(kSlowMethods.begin(), kSlowMethods.end(), name) != kSlowMethods.end();
}

// Only ASCII letters and digits pass, by plain ranges, so the locale has no say. An empty name, as
// in POST /api/, is refused here too.
bool validMethodName(std::string_view name) {
  if (name.empty() || name.size() > kMaxMethodName) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// A name for Content-Disposition: an ASCII fallback and the exact name, percent-encoded.
std::string attachment(const std::string& name) {
  std::string ascii;
  for (unsigned char c : name) {
    // Works byte by byte: quotes, backslashes, control characters and non-ASCII bytes each become
    // '_'. So a"b.txt turns into a_b.txt, a three-byte Chinese character into three underscores,
    // and a line break cannot end the header early.
    ascii.push_back(c >= 0x20 && c < 0x7f && c != '"' && c != '\\' ? char(c) : '_');
  }
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + PercentEncode(name);
}

// What a request asks for, decided from its header alone.
enum class Route {
  kAsset,     // GET of a front-end file (the page itself holds no secret)
  kEvents,    // GET /api/events
  kDownload,  // GET /api/download/<name>
  kUpload,    // POST /api/upload
  kDrop,      // POST /api/drop
  kCall,      // POST /api/<Method>
};

}  // namespace

// Accepts the name "localhost" or a literal loopback address; other host names fail because they
// are not resolved. Port 0 passes, in which case the system picks a port and Start reads back the
// real one.
Status CheckLoopbackListen(std::string_view hostPort) {
  auto hp = SplitHostPort(hostPort);
  if (!hp) return Fail(hp.error());
  int64_t port = 0;
  // The digit test comes first so that a sign is refused before ParseInt sees it.
  if (!AllDigits(hp->port) || !ParseInt(hp->port, port) || port > 65535) {
    return Fail("invalid port in " + std::string(hostPort));
  }
  if (EqualFoldASCII(hp->host, "localhost")) return {};
  auto ip = IP::Parse(hp->host);
  if (!ip || !ip->IsLoopback()) {
    return Fail(std::string(hostPort) + " is not a loopback address");
  }
  return {};
}

// ---------------------------------------------------------------------------------------------

struct Bridge::Impl {
  struct conn {
    explicit conn(tcp::socket s) : stream(std::move(s)) {}
    beast::tcp_stream stream;
    uint64_t id = 0;
    bool trusted = false;  // showed the token; under Impl::mu
    // On the io thread.
    void closeNow() {
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream.close();
    }
  };

  // One open event stream. The queue is filled by Emit on any thread and drained by the
  // stream's writer on the io thread, which a cancelled timer wakes.
  struct stream {
    stream(std::shared_ptr<conn> cn, net::any_io_executor ex) : c(std::move(cn)), wake(ex) {}
    std::shared_ptr<conn> c;
    net::steady_timer wake;  // io thread only
    std::mutex mu;
    std::deque<std::shared_ptr<const std::string>> queue;
    // Sum of the sizes in `queue`, changed together with it under `mu`, so that Emit can test the
    // byte limit without walking the queue.
    size_t bytes = 0;
    // Goes from false to true once and stays there: Emit then skips the stream, and the writer
    // ends at its next look.
    bool dropped = false;
    // True from the first event queued until the writer takes the batch. Ten events in between
    // therefore post one wake, not ten.
    bool wakePosted = false;
  };

  // Threads for one class of calls and how many calls it holds (running and waiting).
  struct pool {
    pool(size_t threads, size_t queue) : limit(threads + queue), tp(threads) {}
    size_t limit;
    net::thread_pool tp;
    std::atomic<size_t> calls{0};
  };

  Impl(app::MethodTable t, BridgeOptions o)
      : table(std::move(t)), opt(std::move(o)), files(opt.dataDir),
        quick(opt.workers, opt.callQueue), slow(opt.slowWorkers, opt.callQueue), ln(io.At(0)) {}

  app::MethodTable table;
  BridgeOptions opt;
  std::string token;
  std::string addr;                    // "127.0.0.1:PORT"
  std::vector<std::string> hosts;      // Host values accepted, lower case
  std::vector<std::string> origins;    // Origin values accepted, lower case
  FileStore files;
  IoPool io{1};
  pool quick;
  pool slow;
  tcp::acceptor ln;

  mutable std::mutex mu;  // everything below
  bool closed = false;
  bool joined = false;
  uint64_t nextID = 0;
  std::map<uint64_t, std::weak_ptr<conn>> conns;
  std::set<uint64_t> pending;  // ids of connections without the token, oldest first
  size_t trusted = 0;
  std::vector<std::shared_ptr<stream>> streams;
  // The boot's last progress and its end, replayed to every stream that opens: a page opened
  // after the boot would otherwise wait out its boot screen for events that came before it.
  // The last configuration notice of each kind is replayed the same way.
  std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> bootState;
  DropHandler drop;
  // Process ids from OpenFolder that have not been waited for yet.
  std::vector<pid_t> children;

  net::io_context& ctx() { return io.At(0); }

  Task<void> acceptLoop();
  Task<void> serve(std::shared_ptr<conn> c, uint64_t id);
  std::optional<Reply> guard(const Request& req, Route route, bool credential) const;
  bool trust(conn& c);
  Task<Reply> handle(Request& req, Route route);
  Task<void> runStream(std::shared_ptr<conn> c);
  Reply asset(std::string_view path) const;
  Reply download(std::string_view name);
  Reply upload(const Request& req, bool dropped);
  Reply call(std::string_view name, const std::string& body) const;
  std::optional<Route> route(const Request& req, std::string_view path) const;
  bool hasToken(const Request& req) const;
  void dropStream(const std::shared_ptr<stream>& s);
  void close();
  void reapChildren(bool wait);

  // Runs `fn` on a worker of `p` and resumes with its reply; 503 when its queue is full and
  // after the bridge closed.
  template <class F>
  Task<Reply> offload(pool& p, F fn);
};

template <class F>
Task<Reply> Bridge::Impl::offload(pool& p, F fn) {
  if (p.calls.fetch_add(1) >= p.limit) {
    p.calls.fetch_sub(1);
    co_return jsonError(503, "too many calls at once");
  }
  auto job = [this, &p, fn = std::move(fn)]() mutable -> Task<Reply> {
    struct done {
      std::atomic<size_t>& n;
      ~done() { n.fetch_sub(1); }
    } d{p.calls};
    {
      std::lock_guard lk(mu);
      if (closed) co_return jsonError(503, "closing");
    }
    try {
      co_return fn();
    } catch (const std::exception& e) {
      co_return jsonError(500, e.what());
    }
  };
  auto ex = p.tp.get_executor();
  auto spawned = net::co_spawn(ex, std::move(job), net::use_awaitable);
  Reply r = co_await std::move(spawned);
  co_return r;
}

// Only the header counts. A cookie would reach every server on this host whatever its port,
// and a header can be sent only by script of this origin: another page would need a
// cross-origin preflight, which is never granted.
bool Bridge::Impl::hasToken(const Request& req) const {
  const auto it = req.find(kTokenHeader);
  return it != req.end() && ConstantTimeEqual(it->value(), token);
}

// Moves `c` to the connections that showed the token; false when they are all taken.
bool Bridge::Impl::trust(conn& c) {
  std::lock_guard lk(mu);
  if (c.trusted) return true;
  if (trusted >= kMaxTrusted) return false;
  pending.erase(c.id);
  c.trusted = true;
  ++trusted;
  return true;
}

std::optional<Route> Bridge::Impl::route(const Request& req, std::string_view path) const {
  const bool get = req.method() == bhttp::verb::get;
  const bool post = req.method() == bhttp::verb::post;
  if (path.rfind("/api/", 0) != 0) {
    if (!get) return std::nullopt;
    return Route::kAsset;
  }
  const std::string_view rest = path.substr(5);
  if (rest == "events") return get ? std::optional(Route::kEvents) : std::nullopt;
  if (rest.rfind("download/", 0) == 0) return get ? std::optional(Route::kDownload) : std::nullopt;
  if (!post) return std::nullopt;
  if (rest == "upload") return Route::kUpload;
  if (rest == "drop") return Route::kDrop;
  return Route::kCall;
}

// Another page in the browser, or a public name rebound to loopback, must not reach the
// table: the Host and any Origin must name this listener, and everything but the page's own
// files carries the token in its header and comes from this origin.
std::optional<Reply> Bridge::Impl::guard(const Request& req, Route r, bool credential) const {
  const std::string host = ToLowerASCII(req[bhttp::field::host]);
  if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) {
    return textReply(403, "forbidden host");
  }
  if (req.find(bhttp::field::origin) != req.end()) {
    const std::string origin = ToLowerASCII(req[bhttp::field::origin]);
    if (std::find(origins.begin(), origins.end(), origin) == origins.end()) {
      return textReply(403, "cross-origin requests are not allowed");
    }
  }
  if (r == Route::kAsset) return std::nullopt;
  if (!credential) return jsonError(403, "forbidden");
  // Browsers name where a request comes from; anything but this very origin (another port of
  // this host is "same-site") is refused even with the token.
  if (const auto it = req.find("Sec-Fetch-Site");
      it != req.end() && !beast::iequals(it->value(), "same-origin")) {
    return jsonError(403, "cross-origin requests are not allowed");
  }
  if (r == Route::kCall) {
    const std::string type = ToLowerASCII(req[bhttp::field::content_type]);
    const std::string_view essence = TrimSpace(std::string_view(type).substr(0, type.find(';')));
    if (essence != "application/json") {
      return jsonError(415, "content-type must be application/json");
    }
  }
  return std::nullopt;
}

Task<void> Bridge::Impl::acceptLoop() {
  for (;;) {
    auto [ec, sock] = co_await ln.async_accept(kAwait);
    if (ec) {
      {
        std::lock_guard lk(mu);
        if (closed) co_return;
      }
      if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor) co_return;
      net::steady_timer pause(ctx(), kAcceptBackoff);
      co_await pause.async_wait(kAwait);
      continue;
    }
    auto c = std::make_shared<conn>(std::move(sock));
    std::shared_ptr<conn> evicted;
    {
      std::lock_guard lk(mu);
      if (!closed) {
        if (pending.size() >= kMaxPending) {
          const auto oldest = pending.begin();
          if (auto it = conns.find(*oldest); it != conns.end()) evicted = it->second.lock();
          pending.erase(oldest);
        }
        c->id = ++nextID;
        conns.emplace(c->id, c);
        pending.insert(c->id);
      }
    }
    if (evicted) evicted->closeNow();
    if (c->id == 0) {
      c->closeNow();
      continue;
    }
    const uint64_t id = c->id;
    net::co_spawn(ctx(), serve(std::move(c), id),
                  [](std::exception_ptr e) { logEscaped(e, "ui bridge connection"); });
  }
}

Task<void> Bridge::Impl::serve(std::shared_ptr<conn> c, uint64_t id) {
  struct unregister {
    Impl& impl;
    conn& c;
    uint64_t id;
    ~unregister() {
      std::lock_guard lk(impl.mu);
      impl.conns.erase(id);
      if (c.trusted) {
        --impl.trusted;
      } else {
        impl.pending.erase(id);
      }
    }
  } unreg{*this, *c, id};

  beast::flat_buffer buf(kHeaderLimit + 4 * kReadChunk);
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    parser.body_limit(kBodyLimit);
    bool known = false;
    {
      std::lock_guard lk(mu);
      known = c->trusted;
    }
    c->stream.expires_after(known ? kIdleTimeout : kPendingHeadTimeout);
    auto [hec, hn] = co_await bhttp::async_read_header(c->stream, buf, parser, kAwait);
    (void)hn;
    std::optional<Reply> reply;
    if (hec == bhttp::error::header_limit) {
      reply = textReply(431, "request header fields too large");
    } else if (hec == bhttp::error::body_limit) {
      reply = jsonError(413, "request body too large");
    } else if (hec) {
      if (hec == bhttp::error::end_of_stream || hec == net::error::eof ||
          hec == beast::error::timeout || hec == net::error::operation_aborted ||
          hec == net::error::connection_reset || hec == net::error::bad_descriptor) {
        co_return;
      }
      reply = textReply(400, "bad request");
    }

    bool keepAlive = false;
    unsigned version = 11;
    if (!reply) {
      Request& req = parser.get();
      version = req.version();
      const std::string_view target = req.target();
      const std::string_view path = target.substr(0, target.find('?'));
      const auto r = route(req, path);
      const bool credential = hasToken(req);
      if (!r) {
        reply = jsonError(405, "method not allowed");
      } else {
        reply = guard(req, *r, credential);
      }
      if (!reply && credential && !trust(*c)) {
        reply = jsonError(503, "too many connections");
      }
      // Without the token nothing is worth a body: only the page's files are served.
      if (!reply && !credential && !parser.is_done()) {
        reply = jsonError(413, "request body too large");
      }
      if (!reply && (*r == Route::kCall || *r == Route::kUpload || *r == Route::kDrop)) {
        const std::string_view method = path.substr(5);
        if (*r == Route::kCall && (!validMethodName(method) || !table.Has(method))) {
          reply = jsonError(404, "unknown method: " + std::string(method));
        } else if (req.payload_size() && *req.payload_size() > kBodyLimit) {
          reply = jsonError(413, "request body too large");
        }
      }
      if (!reply && !parser.is_done()) {
        if (beast::iequals(req[bhttp::field::expect], "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          c->stream.expires_after(kWriteTimeout);
          auto [wec, wn] = co_await net::async_write(c->stream, net::buffer(kContinue), kAwait);
          (void)wn;
          if (wec) co_return;
        }
        c->stream.expires_after(kBodyTimeout);
        auto [bec, bn] = co_await bhttp::async_read(c->stream, buf, parser, kAwait);
        (void)bn;
        if (bec == bhttp::error::body_limit) {
          reply = jsonError(413, "request body too large");
        } else if (bec) {
          co_return;
        }
      }
      if (!reply && *r == Route::kEvents) {
        c->stream.expires_never();
        auto st = runStream(c);
        co_await std::move(st);
        co_return;
      }
      if (!reply) {
        c->stream.expires_never();  // a call may take minutes
        reply = co_await handle(req, *r);
      }
      keepAlive = req.keep_alive() && parser.is_done();
    }

    beast::error_code wec;
    c->stream.expires_after(kWriteTimeout);
    auto common = [&](auto& res) {
      res.set(bhttp::field::content_type, reply->type);
      res.set("X-Content-Type-Options", "nosniff");
      res.set("Referrer-Policy", "no-referrer");
      res.set("Content-Security-Policy", kCSP);
      res.set("X-Frame-Options", "DENY");
      res.set(bhttp::field::cache_control, reply->cacheControl);
      for (auto& [k, v] : reply->headers) res.set(k, v);
      res.keep_alive(keepAlive);
    };
    {
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(reply->status), version};
      common(res);
      res.body() = std::move(reply->body);
      res.prepare_payload();
      std::tie(wec, std::ignore) = co_await bhttp::async_write(c->stream, res, kAwait);
      if (wec) co_return;
    }
    if (!keepAlive) {
      beast::error_code ignored;
      c->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      if (parser.is_done() && buf.size() == 0) co_return;
      // Closing with unread request bytes would reset the connection and could destroy the
      // answer in flight; discard what still arrives, briefly.
      c->stream.expires_after(kLingerDrain);
      char scratch[4096];
      for (;;) {
        auto [ec, n] = co_await c->stream.async_read_some(net::buffer(scratch), kAwait);
        (void)n;
        if (ec) break;
      }
      co_return;
    }
  }
}

Task<Reply> Bridge::Impl::handle(Request& req, Route r) {
  const std::string_view target = req.target();
  const size_t q = target.find('?');
  const std::string_view path = target.substr(0, q);
  switch (r) {
    case Route::kAsset: co_return asset(path);
    case Route::kDownload: co_return download(path.substr(std::string_view("/api/download/").size()));
    case Route::kUpload:
    case Route::kDrop: {
      auto fn = [this, &req, r] { return upload(req, r == Route::kDrop); };
      auto job = offload(quick, std::move(fn));
      Reply reply = co_await std::move(job);
      co_return reply;
    }
    case Route::kCall: {
      const std::string name(path.substr(5));
      auto fn = [this, name, &req] { return call(name, req.body()); };
      auto job = offload(slowMethod(name) ? slow : quick, std::move(fn));
      Reply reply = co_await std::move(job);
      co_return reply;
    }
    case Route::kEvents: break;
  }
  co_return jsonError(404, "not found");
}

Reply Bridge::Impl::asset(std::string_view path) const {
  std::string_view name = path.substr(1);
  if (name.empty()) name = "index.html";
  auto a = opt.assets ? opt.assets(name) : std::nullopt;
  if (!a) return textReply(404, "not found");
  Reply r{200, ContentTypeFor(name), std::move(a->body)};
  // Names below assets/ change with their content, so they may be kept for a year (365 × 86400 =
  // 31536000 seconds). Other files may be stored but must be revalidated before use, and
  // index.html keeps the default no-store, so that a new build is picked up at once.
  if (name.starts_with("assets/")) {
    r.cacheControl = "max-age=31536000, immutable";
  } else if (name != "index.html") {
    r.cacheControl = "no-cache";
  }
  return r;
}

Reply Bridge::Impl::download(std::string_view encoded) {
  const auto name = PercentDecode(encoded);
  if (!name) return jsonError(400, "bad file name");
  auto bytes = files.TakeExport(*name);
  if (!bytes) return jsonError(404, "no such file");
  if (!*bytes) return jsonError(500, bytes->error().Text());
  Reply r{200, ContentTypeFor(*name), std::move(**bytes)};
  r.headers.emplace_back("Content-Disposition", attachment(*name));
  return r;
}

// Runs on a worker. The raw request body is the file, and its name comes percent-encoded in a
// header of its own. A dropped file goes to the drop handler at once, while a plain upload waits
// as the pending file for OpenFileDialog.
Reply Bridge::Impl::upload(const Request& req, bool dropped) {
  const auto name = PercentDecode(req["X-File-Name"]);
  if (!name || name->empty() || !ValidUTF8(*name)) {
    return jsonError(400, "X-File-Name must name the file (percent-encoded UTF-8)");
  }
  DropHandler handler;
  // The handler is looked up before anything is saved, so a drop that nobody would receive leaves
  // no file behind. It is copied under the lock and called without it, because a handler that
  // emits an event would otherwise block on the same mutex.
  if (dropped) {
    std::lock_guard lk(mu);
    handler = drop;
    if (!handler) return jsonError(422, app::kShellNotReady);
  }
  auto p = dropped ? files.SaveDrop(*name, req.body()) : files.SaveUpload(*name, req.body());
  if (!p) return jsonError(500, p.error().Text());
  if (dropped) {
    handler({p->string()});
  } else {
    files.SetPending(*p);
  }
  Json j = Json::object();
  j["path"] = p->string();
  return jsonReply(j);
}

// A blank body stands for an empty argument list. The statuses tell the failures apart: 400 for
// arguments that do not fit, 404 for an unknown method, 422 when the method itself reported a
// failure. An exception is left to offload, which makes it a 500.
Reply Bridge::Impl::call(std::string_view name, const std::string& body) const {
  Json args = Json::array();
  if (!TrimSpace(body).empty()) {
    auto parsed = ParseJSON(body);
    if (!parsed) return jsonError(400, "arguments are not JSON: " + parsed.error().Text());
    args = std::move(*parsed);
  }
  if (!args.is_array()) return jsonError(400, std::string(name) + ": arguments must be a JSON list");
  app::CallResult r = table.Call(name, args);
  if (r) return jsonReply(*r);
  switch (r.error().kind) {
    case app::CallFailure::kUnknownMethod: return jsonError(404, r.error().reason);
    case app::CallFailure::kBadArguments: return jsonError(400, r.error().reason);
    case app::CallFailure::kFailed: break;
  }
  return jsonError(422, r.error().reason);
}

// Sends events to one page until a write fails or the stream is dropped. Emit fills the queue from
// any thread; this coroutine takes everything queued as one batch and writes it, so a burst costs
// few writes.
Task<void> Bridge::Impl::runStream(std::shared_ptr<conn> c) {
  auto s = std::make_shared<stream>(c, ctx().get_executor());
  {
    // Emit holds the same lock, so the replay and the registration happen as one step: an event is
    // either in the saved boot state or arrives through the queue, with no gap between. The
    // `closed` test matters because close() copies the list of streams only once.
    std::lock_guard lk(mu);
    if (closed || streams.size() >= kMaxStreams) s.reset();
    if (s) {
      for (const auto& [name, ev] : bootState) {
        s->queue.push_back(ev);
        s->bytes += ev->size();
      }
      streams.push_back(s);
    }
  }
  if (!s) {
    // Too many streams: the page's EventSource retries later.
    static constexpr std::string_view kBusy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    c->stream.expires_after(kWriteTimeout);
    co_await net::async_write(c->stream, net::buffer(kBusy), kAwait);
    c->closeNow();
    co_return;
  }
  // Takes the stream off the list on every exit, so that Emit stops queueing for it and its place
  // under kMaxStreams is free again.
  struct unregister {
    Impl& impl;
    std::shared_ptr<stream> s;
    ~unregister() { impl.dropStream(s); }
  } unreg{*this, s};

  c->stream.expires_after(kWriteTimeout);
  auto [hec, hn] = co_await net::async_write(c->stream, net::buffer(kStreamHead), kAwait);
  (void)hn;
  if (hec) co_return;
  for (;;) {
    std::string batch;
    {
      std::lock_guard lk(s->mu);
      if (s->dropped) break;
      for (const auto& e : s->queue) batch += *e;
      s->queue.clear();
      s->bytes = 0;
      // Cleared together with the queue, so the next event posts a wake again.
      s->wakePosted = false;
    }
    if (batch.empty()) {
      // No wake is lost between the look at the queue and this wait: cancels run on this same
      // thread, and the coroutine does not suspend in between. A cancel that arrives during a
      // write finds no wait to end, but the loop looks at the queue again after the write anyway.
      s->wake.expires_after(opt.keepAlive);
      auto [ec] = co_await s->wake.async_wait(kAwait);
      if (ec) continue;  // woken: events or a drop
      batch = kKeepAliveComment;
    }
    c->stream.expires_after(kWriteTimeout);
    auto [wec, wn] = co_await net::async_write(c->stream, net::buffer(batch), kAwait);
    (void)wn;
    if (wec) break;
  }
  c->closeNow();
}

// The two locks are taken one after the other, not nested. Emit holds `mu` while it takes a
// stream's lock, so nesting them here in the opposite order could deadlock.
void Bridge::Impl::dropStream(const std::shared_ptr<stream>& s) {
  {
    std::lock_guard lk(s->mu);
    s->dropped = true;
    s->queue.clear();
    s->bytes = 0;
  }
  std::lock_guard lk(mu);
  std::erase(streams, s);
}

// Ends listening and all open connections, but does not wait for running calls. Only the first
// caller does the work. `closed` is set under the lock before anything else, so no connection,
// stream or event is added after the lists have been copied.
void Bridge::Impl::close() {
  std::vector<std::shared_ptr<conn>> open;
  std::vector<std::shared_ptr<stream>> live;
  {
    std::lock_guard lk(mu);
    if (closed) return;
    closed = true;
    for (auto& [id, w] : conns) {
      if (auto c = w.lock()) open.push_back(std::move(c));
    }
    live = streams;
  }
  for (auto& s : live) {
    std::lock_guard lk(s->mu);
    s->dropped = true;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  // Sockets and timers may be used by one thread at a time, so they are closed on the io thread.
  // The handler holds its own references, which keeps the connections and streams alive until it
  // has run.
  net::post(ctx(), [this, open = std::move(open), live = std::move(live), done] {
    beast::error_code ignored;
    ln.close(ignored);
    for (auto& s : live) s->wake.cancel();
    for (auto& c : open) c->closeNow();
    done->set_value();
  });
  // Bounded, so a stuck io thread cannot hold up the caller for good; the promise is shared and
  // stays valid for a late handler. Called on the io thread itself, this would sit out the full
  // five seconds, because the posted work could not run.
  f.wait_for(kCloseWait);
}

// Collects ended children so that they do not stay as zombies. Without `wait`, waitpid returns 0
// for a child still running, and that one is kept; a pid or an error removes the entry. With
// `wait` it blocks until each child has ended.
void Bridge::Impl::reapChildren(bool wait) {
  std::lock_guard lk(mu);
  std::erase_if(children, [wait](pid_t pid) {
    int st = 0;
    return ::waitpid(pid, &st, wait ? 0 : WNOHANG) != 0;
  });
}

// ---------------------------------------------------------------------------------------------

Result<std::unique_ptr<Bridge>> Bridge::Start(app::MethodTable table, BridgeOptions opt) {
  if (auto st = CheckLoopbackListen(opt.listen); !st) return Fail(st.error());
  auto hp = SplitHostPort(opt.listen);
  int64_t port = 0;
  (void)ParseInt(hp->port, port);
  net::ip::address ip = net::ip::address_v4::loopback();  // "localhost"
  if (auto lit = IP::Parse(hp->host)) {
    ip = lit->Is4() ? net::ip::address(net::ip::address_v4(lit->V4()))
                    : net::ip::address(net::ip::address_v6(lit->V16()));
  }
  if (opt.workers == 0) opt.workers = 1;
  if (opt.slowWorkers == 0) opt.slowWorkers = 1;

  auto impl = std::make_unique<Impl>(std::move(table), std::move(opt));
  impl->token = impl->opt.token.empty() ? randomToken() : impl->opt.token;
  impl->files.ClearUploads();
  impl->files.ClearExports();
  const tcp::endpoint ep(ip, static_cast<uint16_t>(port));
  boost::system::error_code ec;
  impl->ln.open(ep.protocol(), ec);
  if (!ec) impl->ln.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->ln.bind(ep, ec);
  if (!ec) impl->ln.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    return Fail(Errorf("listen tcp %s: %w", impl->opt.listen, Error::FromCode(ec)));
  }
  impl->addr = EndpointText(impl->ln.local_endpoint(ec));
  const std::string portText = impl->addr.substr(impl->addr.rfind(':') + 1);
  for (const std::string& h : {ToLowerASCII(impl->addr), "localhost:" + portText}) {
    impl->hosts.push_back(h);
    impl->origins.push_back("http://" + h);
  }
  Impl& i = *impl;
  net::co_spawn(i.ctx(), i.acceptLoop(),
                [](std::exception_ptr e) { logEscaped(e, "ui bridge accept"); });
  return std::unique_ptr<Bridge>(new Bridge(std::move(impl)));
}

Bridge::Bridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Bridge::~Bridge() { Stop(); }

const std::string& Bridge::Addr() const { return impl_->addr; }
std::string Bridge::URL() const { return "http://" + impl_->addr + "/"; }
std::string Bridge::TokenURL() const { return URL() + "?token=" + impl_->token; }

void Bridge::SetDropHandler(DropHandler h) {
  std::lock_guard lk(impl_->mu);
  // Takes effect from the next drop; an upload already past its lookup goes on with the copy it
  // took.
  impl_->drop = std::move(h);
}

void Bridge::Close() { impl_->close(); }

void Bridge::Stop() {
  impl_->close();
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->joined) return;
    impl_->joined = true;
  }
  // Calls still running finish first; their answers resume frames the io context then ends.
  impl_->quick.tp.join();
  impl_->slow.tp.join();
  impl_->io.Shutdown();
  impl_->reapChildren(true);
  impl_->files.ClearExports();
}

size_t Bridge::EventClients() const {
  std::lock_guard lk(impl_->mu);
  return impl_->streams.size();
}

size_t Bridge::PendingConnections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->pending.size();
}

size_t Bridge::TrustedConnections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->trusted;
}

void Bridge::Emit(std::string_view name, const Json& data) {
  auto ev = std::make_shared<const std::string>("event: " + std::string(name) +
                                                "\ndata: " + MarshalJSON(data) + "\n\n");
  // Held while posting, so nothing is posted once Stop has begun to end the io thread.
  std::lock_guard lk(impl_->mu);
  if (impl_->closed) return;
  // The boot's state, and the last word on each kind of configuration problem (a page opened
  // later must still learn that changes are not being saved).
  std::string keep;
  if (name == "boot" || name == "boot:done" || name == "boot:report") {
    keep = std::string(name);
  } else if (name == "config:notice" && data.is_object() && data.contains("kind") &&
             data["kind"].is_string()) {
    keep = std::string(name) + "/" + data["kind"].get<std::string>();
  }
  if (!keep.empty()) {
    auto& kept = impl_->bootState;
    std::erase_if(kept, [&](const auto& e) { return e.first == keep; });
    kept.emplace_back(std::move(keep), ev);
  }
  for (auto& s : impl_->streams) {
    bool post = false;
    bool drop = false;
    {
      std::lock_guard slk(s->mu);
      if (s->dropped) continue;
      if (s->queue.size() >= impl_->opt.eventQueue ||
          s->bytes + ev->size() > impl_->opt.eventBytes) {
        // A reader this far behind would hold memory without bound; it reconnects and
        // fetches the state afresh.
        s->dropped = true;
        s->queue.clear();
        s->bytes = 0;
        drop = true;
      } else {
        s->queue.push_back(ev);
        s->bytes += ev->size();
        post = !s->wakePosted;
        s->wakePosted = true;
      }
    }
    if (drop) {
      net::post(impl_->ctx(), [s] {
        s->c->closeNow();
        s->wake.cancel();
      });
    } else if (post) {
      net::post(impl_->ctx(), [s] { s->wake.cancel(); });
    }
  }
}

// No dialog opens: it reserves a path in the export folder under the suggested name, the caller
// writes there, and the page can fetch the file through /api/download/. The other dialog settings
// are not used.
Result<std::string> Bridge::SaveFileDialog(const app::FileDialog& d) {
  auto p = impl_->files.NewExport(d.defaultName);
  if (!p) return Fail(p.error());
  return p->string();
}

// The choice was made in the browser: the page uploads the file first, and this hands over the
// path that upload stored as pending. The dialog's settings are ignored.
Result<std::string> Bridge::OpenFileDialog(const app::FileDialog&) {
  return impl_->files.TakePending();
}

Status Bridge::OpenFolder(const fs::path& dir) {
  // Clears away file managers that have ended since the last call, so the list does not grow with
  // each folder opened.
  impl_->reapChildren(false);
  std::error_code ec;
  if (!fs::exists(dir, ec)) return Fail(std::string(app::kShellNotReady));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // A file manager can outlive us: it must not inherit (and keep bound) our sockets.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::string prog = "xdg-open";
  std::string arg = dir.string();
  // argv wants writable characters, hence the local strings. No shell is involved, so spaces and
  // quotes in the path need no escaping.
  char* argv[] = {prog.data(), arg.data(), nullptr};
  // The child gets the default signal state, not this process's blocked stop signals and
  // ignored SIGPIPE.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Without these flags, the mask and the default set above would be ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  // Returns the error number directly instead of setting errno. Success means that the program was
  // started, not that a folder window appeared.
  const int rc = ::posix_spawnp(&pid, prog.c_str(), &fa, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return Fail(std::string(app::kShellNotReady));
  std::lock_guard lk(impl_->mu);
  // Recorded so that a later OpenFolder or Stop can wait for it.
  impl_->children.push_back(pid);
  return {};
}

}  // namespace velk::bridge
