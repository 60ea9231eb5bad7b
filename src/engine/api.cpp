// The compatibility HTTP API server. Beast stays inside this file; the rest of the engine sees
// only apiServer.

#include "engine/api.hpp"

#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "common/format.hpp"
#include "common/hostport.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/netio.hpp"
#include "common/text.hpp"
#include "engine/inbound.hpp"
#include "engine/manager.hpp"

namespace velk::engine {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::string_view kErrNotLoopback = "兼容接口只能监听本机：%q";
constexpr std::string_view kErrRunning = "兼容接口已在运行";
constexpr std::string_view kAddedFmt = "添加成功：%d";

constexpr std::string_view kTypeJSON = "application/json; charset=utf-8";
constexpr std::string_view kTypeText = "text/plain; charset=utf-8";
constexpr std::string_view kTypeHTML = "text/html; charset=utf-8";

// Bytes read from the socket at a time, and the most a connection buffers beyond its parser.
constexpr size_t kReadChunk = 16384;
constexpr size_t kConnBuffer = kAPIHeaderLimit + 4 * kReadChunk;
// A failing accept (descriptor table full) is retried after this pause instead of spinning.
constexpr std::chrono::milliseconds kAcceptBackoff{100};
// After a final answer the connection drains the client's leftovers this long before closing.
constexpr std::chrono::milliseconds kLingerDrain{500};
// Close waits at most this long for the io threads to close the listener and connections.
constexpr std::chrono::seconds kCloseWait{5};

constexpr std::string_view kHelpPage = R"(<!DOCTYPE html>
<html lang="zh-CN">
<head><meta charset="utf-8"><title>线路导入接口说明</title></head>
<body>
<pre style="white-space: pre-wrap;">线路导入接口说明

导入地址：/AddLine
请求方式：POST（Content-Type: application/json）
参数编码：UTF-8

示例（一次导入两条线路）：
{
  "data": [
    {
      "ip": "203.0.113.10",
      "port": "1080",
      "account": "user01",
      "password": "pass01",
      "end_time": "2027-12-31 23:59:59",
      "type": 0
    },
    {
      "ip": "198.51.100.20",
      "port": "8080",
      "account": "",
      "password": "",
      "end_time": "",
      "type": 1
    }
  ]
}

字段说明：
  ip        线路的 IP 地址或域名（必填）
  port      端口，字符串形式（必填）
  account   账号（可为空）
  password  密码（可为空）
  end_time  到期时间（可为空），格式为 YYYY-MM-DD hh:mm:ss
  type      线路类型：0 = SOCKS5，1 = HTTP，2 = HTTPS
  insecure  为 true 时 HTTPS 线路跳过证书校验

ip 和 port 为必填项，其余字段可省略。
接口返回导入结果，例如：添加成功：2
</pre>
</body>
</html>
)";

// Request bodies are kept up to kAPIBodyLimit; more data ends the read with body_limit, and the
// request is then handled with what was kept (the connection closes after the answer).
struct cappedBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      if (length) body_.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, kAPIBodyLimit)));
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      size_t taken = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        const size_t room = kAPIBodyLimit - body_.size();
        const size_t n = std::min(room, b.size());
        body_.append(static_cast<const char*>(b.data()), n);
        taken += n;
        if (n < b.size()) {
          ec = bhttp::error::body_limit;
          return taken;
        }
      }
      ec = {};
      return taken;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Request = bhttp::request<cappedBody>;

struct Reply {
  unsigned status = 200;
  std::string_view type = kTypeText;
  std::string body;
};

Reply textError(unsigned status, std::string_view message) {
  return Reply{status, kTypeText, std::string(message) + "\n"};
}

Reply jsonReply(const Json& value) { return Reply{200, kTypeJSON, MarshalJSON(value) + "\n"}; }

// Browsers may reach loopback, so requests from pages are refused: a foreign Host (a public
// name rebound to 127.0.0.1), any Origin, and POSTs a page could send without a preflight.
std::optional<Reply> guard(const Request& req) {
  const std::string_view header = req[bhttp::field::host];
  std::string host(header);
  if (auto hp = SplitHostPort(header)) host = hp->host;
  if (!host.empty() && !EqualFoldASCII(host, "localhost")) {
    auto ip = IP::Parse(host);
    if (!ip || !ip->IsLoopback()) return textError(403, "forbidden host");
  }
  if (!req[bhttp::field::origin].empty()) {
    return textError(403, "cross-origin requests are not allowed");
  }
  if (req.method() == bhttp::verb::post) {
    const std::string type = ToLowerASCII(req[bhttp::field::content_type]);
    if (type.rfind("application/json", 0) != 0) {
      return textError(415, "content-type must be application/json");
    }
  }
  return std::nullopt;
}

std::string_view targetPath(std::string_view target) {
  return target.substr(0, target.find('?'));
}

Json linesJSON(Pool& pool) {
  Json out = Json::array();
  for (const LinePtr& l : pool.List()) {
    Json item = Json::object();
    item["id"] = l->ID.load();
    item["addr"] = l->Address();
    item["type"] = std::string(LineTypeString(l->Type));
    item["healthy"] = l->ShownHealthy();
    item["egress_ip"] = l->EgressIP();
    item["expired"] = l->Expired();
    out.push_back(std::move(item));
  }
  return out;
}

Json statsJSON(const Stats& s) {
  Json out = Json::object();
  out["accepted"] = s.Accepted.load(std::memory_order_relaxed);
  out["forwarded"] = s.Forwarded.load(std::memory_order_relaxed);
  out["failed"] = s.Failed.load(std::memory_order_relaxed);
  out["active"] = s.Active.load(std::memory_order_relaxed);
  out["bytes_up"] = s.BytesUp.load(std::memory_order_relaxed);
  out["bytes_down"] = s.BytesDown.load(std::memory_order_relaxed);
  return out;
}

// Text of a body read failure, in the words clients of such interfaces know.
std::string bodyReadError(const beast::error_code& ec) {
  if (ec == bhttp::error::partial_message || ec == net::error::eof) return "unexpected EOF";
  return Error::FromCode(ec).Text();
}

void logEscaped(std::exception_ptr e, std::string_view what) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    Log("engine", std::string(what) + ": " + err.what());
  } catch (...) {
    Log("engine", std::string(what) + ": unknown exception");
  }
}

// The validation an import starts: no deadline; the flag drops however the run ends (also
// when the io context goes away with the task suspended).
Task<void> importValidation(Manager& m, std::shared_ptr<apiServer> owner) {
  struct release {
    std::shared_ptr<apiServer> s;
    ~release() { s->validating.store(false); }
  } r{std::move(owner)};
  co_await m.validateAllAsync(Context());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Server state, owned by the tasks that serve (the accept loop and each connection).

struct apiServer::Impl : std::enable_shared_from_this<Impl> {
  struct conn {
    explicit conn(tcp::socket s) : stream(std::move(s)) {}
    beast::tcp_stream stream;
    // Runs on the connection's strand.
    void closeNow() {
      beast::error_code ec;
      stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      stream.close();
    }
  };

  Impl(Manager& manager, std::shared_ptr<apiServer> o)
      : m(manager), owner(std::move(o)), strand(net::make_strand(manager.IOContext())),
        ln(strand) {}

  Manager& m;
  std::shared_ptr<apiServer> owner;  // holds the `validating` flag
  net::strand<net::io_context::executor_type> strand;
  tcp::acceptor ln;

  std::mutex mu;
  bool closed = false;
  uint64_t nextID = 0;
  std::map<uint64_t, std::weak_ptr<conn>> conns;

  // Each task holds the state through `self`, taken when the task is made.
  Task<void> acceptLoop(std::shared_ptr<Impl> self);
  Task<void> serve(std::shared_ptr<Impl> self, std::shared_ptr<conn> c, uint64_t id,
                   TimePoint accepted);
  Task<std::optional<Reply>> handle(Request& req, conn& c, beast::flat_buffer& buf);
  Reply addLine(const Request& req);
  Task<bool> validate(conn& c, beast::flat_buffer& buf);
  void close(bool wait);
};

Task<void> apiServer::Impl::acceptLoop(std::shared_ptr<Impl> self) {
  for (;;) {
    auto [ec, sock] = co_await ln.async_accept(net::make_strand(m.IOContext()), kAwait);
    if (ec) {
      {
        std::lock_guard lk(mu);
        if (closed) co_return;
      }
      if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor) co_return;
      net::steady_timer pause(strand, kAcceptBackoff);
      co_await pause.async_wait(kAwait);
      continue;
    }
    const TimePoint accepted = SteadyClock::now();
    auto c = std::make_shared<conn>(std::move(sock));
    uint64_t id = 0;
    {
      std::lock_guard lk(mu);
      if (!closed && conns.size() < kAPIMaxConns) {
        id = ++nextID;
        conns.emplace(id, c);
      }
    }
    if (id == 0) {
      beast::error_code ignored;
      c->stream.socket().close(ignored);
      continue;
    }
    auto ex = c->stream.get_executor();
    net::co_spawn(ex, serve(self, std::move(c), id, accepted),
                  [](std::exception_ptr e) { logEscaped(e, "compat api connection"); });
  }
}

Task<void> apiServer::Impl::serve(std::shared_ptr<Impl> self, std::shared_ptr<conn> c,
                                  uint64_t id, TimePoint accepted) {
  struct unregister {
    Impl& impl;
    uint64_t id;
    ~unregister() {
      std::lock_guard lk(impl.mu);
      impl.conns.erase(id);
    }
  } unreg{*self, id};

  beast::flat_buffer buf(kConnBuffer);
  TimePoint start = accepted;
  for (bool first = true;; first = false) {
    if (!first) {
      if (buf.size() == 0) {
        // Between requests the client has the idle time to begin the next one; the header
        // budget starts with its first byte.
        c->stream.expires_after(kAPIIdleTimeout);
        auto [ec, n] = co_await c->stream.async_read_some(buf.prepare(kReadChunk), kAwait);
        if (ec) co_return;
        buf.commit(n);
      }
      start = SteadyClock::now();
    }

    bhttp::request_parser<cappedBody> parser;
    parser.header_limit(static_cast<std::uint32_t>(kAPIHeaderLimit));
    parser.body_limit(boost::none);  // the body type cuts; the read timeout bounds the rest

    c->stream.expires_at(start + kAPIReadHeaderTimeout);
    auto [hec, hn] = co_await bhttp::async_read_header(c->stream, buf, parser, kAwait);
    (void)hn;
    std::optional<Reply> reply;
    bool keepAlive = false;
    bool consumed = false;  // the whole request was read and nothing follows it
    if (hec == bhttp::error::header_limit) {
      reply = textError(431, "431 Request Header Fields Too Large");
    } else if (hec == beast::error::timeout || hec == bhttp::error::end_of_stream ||
               hec == net::error::eof || hec == net::error::operation_aborted ||
               hec == net::error::connection_reset || hec == net::error::bad_descriptor) {
      co_return;
    } else if (hec) {
      reply = textError(400, "400 Bad Request");
    }
    const TimePoint headerDone = SteadyClock::now();

    bool head = false;
    unsigned version = 11;
    if (!reply) {
      Request& req = parser.get();
      head = req.method() == bhttp::verb::head;
      version = req.version();
      reply = guard(req);
      if (!reply && !parser.is_done()) {
        if (beast::iequals(req[bhttp::field::expect], "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          c->stream.expires_at(headerDone + kAPIWriteTimeout);
          auto [wec, wn] = co_await net::async_write(c->stream, net::buffer(kContinue), kAwait);
          (void)wn;
          if (wec) co_return;
        }
        c->stream.expires_at(start + kAPIReadTimeout);
        auto [bec, bn] = co_await bhttp::async_read(c->stream, buf, parser, kAwait);
        (void)bn;
        if (bec == beast::error::timeout || bec == net::error::operation_aborted ||
            bec == net::error::bad_descriptor) {
          co_return;
        }
        if (bec && bec != bhttp::error::body_limit) reply = textError(400, bodyReadError(bec));
      }
      if (!reply) {
        c->stream.expires_at(headerDone + kAPIWriteTimeout);
        reply = co_await handle(req, *c, buf);
        if (!reply) co_return;  // the client went away
      }
      // The connection is reused only when the whole request was consumed.
      keepAlive = req.keep_alive() && parser.is_done();
      consumed = parser.is_done() && buf.size() == 0;
    }

    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(reply->status), version};
    res.set(bhttp::field::content_type, reply->type);
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = std::move(reply->body);
    res.prepare_payload();
    res.keep_alive(keepAlive);

    c->stream.expires_at(headerDone + kAPIWriteTimeout);
    bhttp::response_serializer<bhttp::string_body> sr{res};
    beast::error_code wec;
    if (head) {
      std::tie(wec, std::ignore) = co_await bhttp::async_write_header(c->stream, sr, kAwait);
    } else {
      std::tie(wec, std::ignore) = co_await bhttp::async_write(c->stream, sr, kAwait);
    }
    if (wec) co_return;
    if (!keepAlive) {
      beast::error_code ignored;
      c->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      if (consumed) co_return;
      // Closing with unread request bytes would reset the connection and could destroy the
      // answer in flight; discard what still arrives, briefly.
      c->stream.expires_after(kLingerDrain);
      char scratch[4096];
      for (;;) {
        auto [ec, n] = co_await c->stream.async_read_some(net::buffer(scratch), kAwait);
        if (ec) break;
      }
      co_return;
    }
  }
}

Task<std::optional<Reply>> apiServer::Impl::handle(Request& req, conn& c,
                                                   beast::flat_buffer& buf) {
  const std::string_view path = targetPath(req.target());
  if (path == "/") co_return Reply{200, kTypeHTML, std::string(kHelpPage)};
  if (path == "/AddLine") co_return addLine(req);
  if (path == "/Lines") co_return jsonReply(linesJSON(m.GetPool()));
  if (path == "/Stats") co_return jsonReply(statsJSON(m.GetStats()));
  if (path == "/Validate") {
    if (!co_await validate(c, buf)) co_return std::nullopt;
    Json ok = Json::object();
    ok["ok"] = true;
    co_return jsonReply(ok);
  }
  co_return textError(404, "404 page not found");
}

Reply apiServer::Impl::addLine(const Request& req) {
  if (req.method() != bhttp::verb::post) return textError(405, "POST only");
  ParsedSpecs parsed = ParseLineSpecs(req.body());
  if (!parsed.ok) return textError(400, "bad json");
  const int added = m.addSpecs(parsed.specs).added;
  bool idle = false;
  if (added > 0 && owner->validating.compare_exchange_strong(idle, true)) {
    net::co_spawn(net::make_strand(m.IOContext()), importValidation(m, owner),
                  [](std::exception_ptr e) { logEscaped(e, "compat api validation"); });
  }
  return Reply{200, kTypeText, Sprintf(kAddedFmt, added)};
}

// Validation for one request: 30 seconds at most, and it ends as soon as the client hangs up.
// Returns false when the client went away first.
Task<bool> apiServer::Impl::validate(conn& c, beast::flat_buffer& buf) {
  using namespace net::experimental::awaitable_operators;
  // Watching for the hang-up means reading; bytes a client pipelines meanwhile are kept for
  // the next request (up to the connection's buffer).
  auto watch = [](conn& cn, beast::flat_buffer& b) -> Task<void> {
    for (;;) {
      const size_t room = b.max_size() - b.size();
      if (room == 0) co_return;
      auto [ec, n] = co_await cn.stream.socket().async_read_some(
          b.prepare(std::min(room, kReadChunk)), kAwait);
      if (ec) co_return;
      b.commit(n);
    }
  };
  Context ctx = Context().WithTimeout(kAPIValidateDeadline);
  auto r = co_await (m.validateAllAsync(ctx) || watch(c, buf));
  co_return r.index() == 0;
}

void apiServer::Impl::close(bool wait) {
  std::vector<std::shared_ptr<conn>> open;
  {
    std::lock_guard lk(mu);
    closed = true;
    for (auto& [id, w] : conns) {
      if (auto c = w.lock()) open.push_back(std::move(c));
    }
  }
  std::vector<std::future<void>> done;
  auto schedule = [&done](auto ex, auto fn) {
    auto p = std::make_shared<std::promise<void>>();
    done.push_back(p->get_future());
    net::post(ex, [p, fn = std::move(fn)] {
      fn();
      p->set_value();
    });
  };
  schedule(strand, [self = shared_from_this()] {
    beast::error_code ignored;
    self->ln.close(ignored);
  });
  for (auto& c : open) {
    schedule(c->stream.get_executor(), [c] { c->closeNow(); });
  }
  if (!wait) return;
  const auto until = SteadyClock::now() + kCloseWait;
  for (auto& f : done) f.wait_until(until);
}

// ---------------------------------------------------------------------------------------------

Result<std::shared_ptr<apiServer>> apiServer::Listen(Manager& m, std::string_view addr) {
  const std::string text(TrimSpace(addr));
  auto hp = SplitHostPort(text);
  if (!hp) return Fail(Errorf("listen tcp %s: %w", text, hp.error()));
  int64_t port = 0;
  if (!ParseInt(hp->port, port) || port < 0 || port > 65535) {
    return Fail(Sprintf("listen tcp: address %s: invalid port", hp->port));
  }
  net::ip::address ip = net::ip::address_v4::loopback();  // "localhost"
  if (auto lit = IP::Parse(hp->host)) {
    ip = lit->Is4() ? net::ip::address(net::ip::address_v4(lit->V4()))
                    : net::ip::address(net::ip::address_v6(lit->V16()));
  }

  std::shared_ptr<apiServer> s(new apiServer());
  auto impl = std::make_shared<Impl>(m, s);
  const tcp::endpoint ep(ip, static_cast<uint16_t>(port));
  boost::system::error_code ec;
  impl->ln.open(ep.protocol(), ec);
  if (!ec) impl->ln.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->ln.bind(ep, ec);
  if (ec) return Fail(Errorf("listen tcp %s: bind: %w", text, Error::FromCode(ec)));
  impl->ln.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Errorf("listen tcp %s: listen: %w", text, Error::FromCode(ec)));
  s->addr_ = EndpointText(impl->ln.local_endpoint(ec));
  s->impl_ = impl;
  net::co_spawn(impl->strand, impl->acceptLoop(impl),
                [](std::exception_ptr e) { logEscaped(e, "compat api accept"); });
  return s;
}

apiServer::~apiServer() = default;

void apiServer::Close() {
  if (closed_.exchange(true)) return;
  auto impl = impl_.lock();
  if (!impl) return;
  // An io thread must not wait for work that may be queued behind it.
  impl->close(!impl->strand.get_inner_executor().running_in_this_thread());
}

// ---------------------------------------------------------------------------------------------
// Manager entry points

Status Manager::ServeAPI(std::string_view addr) {
  if (!isLoopbackAddr(addr)) return Fail(Sprintf(kErrNotLoopback, addr));
  {
    std::shared_lock lk(mu_);
    if (api_) return Fail(std::string(kErrRunning));
  }
  auto s = apiServer::Listen(*this, addr);
  if (!s) return Fail(s.error());
  {
    std::unique_lock lk(mu_);
    if (!api_) {
      api_ = *s;
      return {};
    }
  }
  (*s)->Close();  // another ServeAPI won the race
  return Fail(std::string(kErrRunning));
}

void Manager::StopAPI() {
  std::shared_ptr<apiServer> api;
  {
    std::unique_lock lk(mu_);
    api = std::move(api_);
  }
  if (api) api->Close();
}

std::string Manager::APIAddr() const {
  std::shared_lock lk(mu_);
  return api_ ? api_->Addr() : std::string();
}

}  // namespace velk::engine
