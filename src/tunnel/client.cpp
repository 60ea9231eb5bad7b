#include "tunnel/client.hpp"

#include <exception>
#include <utility>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/hostport.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "tunnel/proto.hpp"
#include "tunnel/session.hpp"
#include "tunnel/stream.hpp"

namespace velk::tunnel {

namespace {

constexpr std::string_view kLogIdleClose = "session idle too long, closing";

Error closedError() { return Error(std::string(kErrSessionClosed)); }

// A signal that fires once, from any thread (Close may run anywhere), for any number of
// waiters.
class Signal {
 public:
  explicit Signal(const net::any_io_executor& ex) : ch_(ex, 1) {}
  void Fire() { ch_.close(); }
  Task<bool> Wait() {
    auto [ec] = co_await ch_.async_receive(kAwait);
    co_return !ec || ec == net::experimental::error::channel_closed;
  }

 private:
  net::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

// Waits for `ev` to fire, or fails with the context's error once the context ends first.
Task<Status> waitWake(std::shared_ptr<Signal> ev, Context ctx) {
  if (auto ended = co_await ContextEnded(ctx)) co_return Fail(std::move(*ended));
  auto wait = [](std::shared_ptr<Signal> e) -> Task<Result<bool>> {
    co_return co_await e->Wait();
  };
  auto r = co_await withDeadline(wait(std::move(ev)), ctx.Deadline());
  if (r && *r) co_return Status{};
  if (auto ended = co_await ContextEnded(ctx)) co_return Fail(std::move(*ended));
  // The wait lost to the deadline's timer a hair before the deadline by the clock.
  co_return Fail("context deadline exceeded", ErrorKind::kTimeout);
}

// Keeps the session alive for as long as its reader runs.
Task<void> serveSession(std::shared_ptr<tunnel::Session> s) { (void)co_await s->Serve(); }

}  // namespace

Result<std::shared_ptr<Client>> Client::NewClient(net::any_io_executor ex, Config cfg,
                                                  ClientLog log, KeepAliveTiming timing) {
  cfg.Addr = std::string(TrimSpace(cfg.Addr));
  cfg.PSK = std::string(TrimSpace(cfg.PSK));
  if (!SplitHostPort(cfg.Addr)) return Fail(std::string(kErrBadServerAddr));
  if (cfg.PSK.empty()) return Fail(std::string(kErrNoPassword));
  if (!log) log = [](const std::string&) {};
  return std::make_shared<Client>(Private{}, std::move(ex), std::move(cfg), std::move(log),
                                  timing);
}

// What one connect needs, copied so that it does not depend on the client, and what it gives
// every caller waiting for it.
struct Client::Attempt {
  net::any_io_executor ex;  // the client's
  std::string addr;
  Key key;
  ClientTLS tls;
  ClientLog log;
  KeepAliveTiming timing;
  std::shared_ptr<Signal> done;
  // Written before `done` fires, read only after.
  Result<std::shared_ptr<tunnel::Session>> result = Fail(closedError());
};

Client::Client(Private, net::any_io_executor ex, Config cfg, ClientLog log,
               KeepAliveTiming timing)
    : ex_(SerialExecutor(ex)),
      cfg_(std::move(cfg)),
      key_(DeriveKey(cfg_.PSK)),
      tlsConf_(ClientTLSConfig(cfg_.ServerName, cfg_.Pin)),
      log_(std::move(log)),
      timing_(timing) {}

// Nothing spawned refers to the client itself, so ending the session is all that is left:
// a client dropped without Close must not leave a session pinging its server forever.
Client::~Client() { Close(); }

uint64_t Client::Connects() const {
  std::lock_guard lk(mu_);
  return connects_;
}

Task<Result<std::shared_ptr<tunnel::Session>>> Client::Session(const Context& ctx) {
  auto t = session(ctx);
  if ((co_await net::this_coro::executor) != ex_) {
    co_return co_await RunOn(ex_, std::move(t));
  }
  co_return co_await std::move(t);
}

Task<Result<std::shared_ptr<tunnel::Session>>> Client::session(Context ctx) {
  auto self = shared_from_this();  // the caller may drop its reference while we wait
  for (;;) {
    std::shared_ptr<tunnel::Session> live;
    std::shared_ptr<Attempt> att;
    bool closed = false;
    bool mine = false;
    {
      std::lock_guard lk(mu_);
      if (closed_) {
        closed = true;
      } else if (sess_ && !sess_->Ended()) {
        live = sess_;
      } else if (attempt_) {
        att = attempt_;
      } else {
        attempt_ = att = std::make_shared<Attempt>(Attempt{
            ex_, cfg_.Addr, key_, tlsConf_, log_, timing_, std::make_shared<Signal>(ex_)});
        mine = true;
        ++connects_;
      }
    }
    if (closed) co_return Fail(closedError());
    if (live) co_return live;
    if (mine) {
      net::co_spawn(att->ex, attempt(weak_from_this(), att, ctx.Deadline()),
                    [](std::exception_ptr e) { detail::LogEscaped("tunnel connect", e); });
    }
    if (auto st = co_await waitWake(att->done, ctx); !st) co_return Fail(st.error());
    if (mine) {
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return Fail(closedError());
      }
      co_return att->result;
    }
    // Another caller's attempt is over: look again, and make an attempt of our own if that one
    // failed.
  }
}

Task<void> Client::attempt(std::weak_ptr<Client> weak, std::shared_ptr<Attempt> att,
                           std::optional<TimePoint> deadline) {
  // The bookkeeping runs even if the connect unwinds by an exception, so that callers are never
  // left parked on a signal nobody fires.
  struct Finish {
    std::weak_ptr<Client> weak;
    Attempt& att;
    ~Finish() {
      std::shared_ptr<tunnel::Session> old;  // released after the lock
      bool keep = false;
      if (auto c = weak.lock()) {
        std::lock_guard lk(c->mu_);
        if (c->attempt_.get() == &att) c->attempt_.reset();
        keep = !c->closed_;
        old = std::move(c->sess_);
        if (keep && att.result) c->sess_ = *att.result;
      }
      // A client closed (or gone) during the attempt keeps nothing: the new session ends here
      // and every caller gets kErrSessionClosed.
      if (!keep && att.result) {
        (*att.result)->CloseWith(closedError());
        att.result = Fail(closedError());
      }
      att.done->Fire();
    }
  };
  Finish fin{weak, *att};
  att->result = co_await connect(weak, *att, deadline);
}

Task<Result<std::shared_ptr<tunnel::Session>>> Client::connect(std::weak_ptr<Client> weak,
                                                               const Attempt& att,
                                                               std::optional<TimePoint> deadline) {
  Context ctx;
  if (deadline) ctx = ctx.WithDeadline(*deadline);
  // The hello exchange has its own 10-second bound; the deadline bounds the whole of it too.
  auto open = OpenAuthenticatedConn(ctx, att.addr, att.tls, att.key);
  auto conn = co_await withDeadline(std::move(open), deadline);
  if (!conn) co_return Fail(conn.error());
  (*conn)->KeepBuffers();
  auto s = tunnel::Session::Create(*conn, true, att.key, att.addr);
  s->SetWriteTimeout(att.timing.writeTimeout);
  // An ended session is let go at once rather than at the next call.
  s->SetOnClose([weak](tunnel::Session& ended) {
    auto c = weak.lock();
    if (!c) return;
    std::shared_ptr<tunnel::Session> gone;  // released after the lock
    {
      std::lock_guard lk(c->mu_);
      if (c->sess_.get() == &ended) gone = std::move(c->sess_);
    }
  });
  net::co_spawn(att.ex, serveSession(s),
                [](std::exception_ptr e) { detail::LogEscaped("tunnel client reader", e); });
  net::co_spawn(att.ex, keepalive(s, att.log, att.timing),
                [](std::exception_ptr e) { detail::LogEscaped("tunnel keep-alive", e); });
  co_return s;
}

Task<void> Client::keepalive(std::shared_ptr<tunnel::Session> s, ClientLog log,
                             KeepAliveTiming timing) {
  using namespace net::experimental::awaitable_operators;
  net::steady_timer timer(co_await net::this_coro::executor);
  auto next = SteadyClock::now() + timing.interval;
  while (!s->Ended()) {
    timer.expires_at(next);
    // Wakes on the session's end too, so the task does not outlive it by a period.
    auto r = co_await (timer.async_wait(kAwait) || s->Done());
    if (r.index() == 1 || s->Ended()) co_return;
    // Ticks missed while a ping was being written are dropped, as a ticker does.
    const auto now = SteadyClock::now();
    while (next <= now) next += timing.interval;
    if (s->IdleFor() > timing.idle) {
      log(std::string(kLogIdleClose));
      s->CloseWith(Error(std::string(kErrSessionIdle)));
      co_return;
    }
    // A failed write ends the session by itself.
    (void)co_await s->SendPing();
  }
}

Task<Result<std::shared_ptr<Stream>>> Client::Dial(const Context& ctx, std::string_view target) {
  auto t = dial(ctx, std::string(target), false);
  if ((co_await net::this_coro::executor) != ex_) {
    co_return co_await RunOn(ex_, std::move(t));
  }
  co_return co_await std::move(t);
}

Task<Result<std::shared_ptr<Stream>>> Client::OpenUDP(const Context& ctx) {
  auto t = dial(ctx, std::string(), true);
  if ((co_await net::this_coro::executor) != ex_) {
    co_return co_await RunOn(ex_, std::move(t));
  }
  co_return co_await std::move(t);
}

Task<Result<std::shared_ptr<Stream>>> Client::dial(Context ctx, std::string target, bool udp) {
  auto self = shared_from_this();
  auto s = co_await session(std::move(ctx));
  if (!s) co_return Fail(s.error());
  if (udp) co_return co_await (*s)->OpenUDP();
  co_return co_await (*s)->Open(target);
}

void Client::Close() {
  std::shared_ptr<tunnel::Session> s;
  std::shared_ptr<Attempt> att;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    s = std::move(sess_);
    att = attempt_;
  }
  // Callers waiting for a connect in flight learn at once that the client is closed; the
  // attempt ends its session itself when it finishes.
  if (att) att->done->Fire();
  if (s) s->CloseWith(closedError());
}

}  // namespace velk::tunnel
