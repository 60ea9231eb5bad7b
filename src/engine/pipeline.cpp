// The session pipeline and the engine's run state: start and stop, routing, dialling with
// automatic switching, relaying and recording.

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/clock.hpp"
#include "common/format.hpp"
#include "common/hostport.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "engine/api.hpp"
#include "engine/dial.hpp"
#include "engine/inbound.hpp"
#include "engine/manager.hpp"
#include "engine/relay.hpp"
#include "engine/transparent.hpp"

namespace velk::engine {

namespace {

// The pool keeps at most 90 bytes of an error text, cut on a character boundary.
std::string shortErr(const std::string& text) {
  if (text.size() <= 90) return text;
  return std::string(TruncateUTF8(text, 87)) + "…";
}

void reportDial(const LinePtr& line, const Result<ConnPtr>& r) {
  if (line->Direct) return;
  Pool::ReportErr(line, r.has_value(), r ? std::string() : shortErr(r.error().Text()));
}

void tuneUpstream(Conn& c) {
  auto* tcpConn = dynamic_cast<TcpConn*>(&c);
  if (tcpConn == nullptr) return;
  // The dialler has set TCP_NODELAY already.
  auto& s = tcpConn->Socket();
  boost::system::error_code ec;
  s.set_option(net::socket_base::keep_alive(true), ec);
  const int period = 30;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

bool onSameContext(const net::any_io_executor& a, const net::any_io_executor& b) {
  return &net::query(a, net::execution::context) == &net::query(b, net::execution::context);
}

// Closes a connection when the scope ends, unless handed on.
struct CloseOnExit {
  std::shared_ptr<Conn> c;
  ~CloseOnExit() {
    if (c) c->Close();
  }
};

}  // namespace

bool Manager::Running() const {
  std::shared_lock lk(mu_);
  return running_;
}

int64_t Manager::StartedAt() const {
  std::shared_lock lk(mu_);
  return started_;
}

bool Manager::Concurrent() const {
  std::shared_lock lk(mu_);
  return concurrent_;
}

void Manager::SetConcurrent(bool on) {
  std::unique_lock lk(mu_);
  concurrent_ = on;
}

std::string Manager::BoundAddr() const {
  std::shared_lock lk(mu_);
  return in_ ? in_->Addr() : std::string();
}

Status Manager::SetListen(std::string_view addr) {
  std::string_view a = TrimSpace(addr);
  if (auto st = ValidateListenAddr(a); !st) return st;
  auto hp = SplitHostPort(a);
  int64_t port = 0;
  ParseInt(hp->port, port);
  std::string norm = JoinHostPort(hp->host, std::to_string(port));
  std::unique_lock lk(mu_);
  if (running_) return Fail("引擎运行中，无法修改监听地址");
  cfg_.Listen = std::move(norm);
  return {};
}

Status Manager::SetProbe(std::string_view url) {
  std::string u(TrimSpace(url));
  if (auto st = ValidateProbeURL(u); !st) return st;
  // Runs already under way keep the validator they started with.
  auto v = std::make_shared<const Validator>(Validator{u, kValidateTimeout, {}});
  std::unique_lock lk(mu_);
  cfg_.Probe = std::move(u);
  val_ = std::move(v);
  return {};
}

void Manager::SetAllowOtherUsers(bool on) { policy_->SetAllowOtherUsers(on); }

bool Manager::AllowOtherUsers() const { return policy_->AllowOtherUsers(); }

void Manager::SetDescriptorReserve(long n) { policy_->SetDescriptorReserve(n); }

void Manager::SetUDPLimits(int perClient, int total) { policy_->SetUDPLimits(perClient, total); }

int Manager::UDPAssociations() const { return policy_->UDPCount(); }

Status Manager::SetTransparentTCP(bool on) {
  std::unique_lock lk(mu_);
  if (running_) return Fail("引擎运行中，无法修改 WFP 设置");
  cfg_.TransparentTCP = on;
  return {};
}

Status Manager::SetRule(std::string_view process, std::string_view target) {
  std::string key = ToLower(TrimSpace(process));
  if (key.empty()) return Fail("进程名不能为空");
  rules_.Remove(key);
  return rules_.AddSpec(key + "=" + std::string(TrimSpace(target)));
}

void Manager::RemoveRule(std::string_view process) { rules_.Remove(ToLower(TrimSpace(process))); }

void Manager::SetDayTraffic(int64_t up, int64_t down) { stats_.Day.Set(up, down); }

std::pair<int64_t, int64_t> Manager::DayTraffic() const {
  const DayTotals::Snapshot d = stats_.Day.Get();
  return {d.up, d.down};
}

void Manager::RestoreDayTraffic(std::string_view date, int64_t up, int64_t down) {
  stats_.Day.Restore(date, up, down);
}

DayTotals::Snapshot Manager::DayTrafficWithDate() const { return stats_.Day.Get(); }

Status Manager::Start() {
  std::lock_guard life(lifecycle_);
  std::unique_lock lk(mu_);
  if (running_) return Fail("引擎已在运行");
  if (auto st = ValidateListenAddr(cfg_.Listen); !st) return st;
  auto run = TaskGroup::Create();
  auto in = socks5Inbound::Open(
      io_, run, cfg_.Listen, procs_,
      [this](std::shared_ptr<Session> s) { return handleSession(std::move(s)); },
      [this](const Session& s) { return resolve(s); }, &stats_, policy_);
  if (!in) {
    run->CancelAll();
    return Fail(Errorf("监听 %s 失败: %w", cfg_.Listen, in.error()));
  }
  std::shared_ptr<transparentTCPInbound> transparent;
  std::unique_ptr<platform::RedirectController> controller;
  if (cfg_.TransparentTCP) {
    auto started = startTransparent(run);
    if (!started) {
      (void)(*in)->Close();
      run->CancelAll();
      return Fail(Errorf("启动 WFP TCP 透明代理失败: %w", started.error()));
    }
    transparent = std::move(started->first);
    controller = std::move(started->second);
  }
  std::shared_ptr<socks5Inbound> inbound = *in;
  // The bound ports (the settings may say 0), which every session checks its destination
  // against.
  ports_ = ListenerPorts{};
  for (const std::string& a : {inbound->Addr(), transparent ? transparent->Addr() : ""}) {
    if (auto hp = SplitHostPort(a)) {
      if (auto p = parseDialPort(hp->port)) ports_.Add(*p);
    }
  }
  run_ = run;
  in_ = inbound;
  transparent_ = std::move(transparent);
  wfpRedirect_ = std::move(controller);
  running_ = true;
  started_ = NowUnixMs();
  lk.unlock();

  // A concurrent Stop may have taken run_ already: work on this run's own objects (a cancelled
  // run starts no task).
  run->Spawn(io_.Next().get_executor(), sweepLoop(), "cooldown sweeper");
  // One background validation of every line, with time for a large pool but never unbounded.
  const auto budget = std::min<SteadyClock::duration>(
      kInitialValidateBase + kInitialValidatePerLine * static_cast<int64_t>(pool_.Size()),
      kInitialValidateMax);
  run->Spawn(io_.Next().get_executor(), initialValidation(Context().WithTimeout(budget)),
             "initial validation");
  return {};
}

Status Manager::Stop() {
  std::lock_guard life(lifecycle_);
  std::shared_ptr<TaskGroup> run;
  std::shared_ptr<socks5Inbound> in;
  std::shared_ptr<apiServer> api;
  std::shared_ptr<transparentTCPInbound> transparent;
  std::unique_ptr<platform::RedirectController> controller;
  {
    std::unique_lock lk(mu_);
    if (!running_) return Fail("引擎未运行");
    run = std::move(run_);
    in = std::move(in_);
    api = std::move(api_);  // closed below, after the inbound
    transparent = std::move(transparent_);
    controller = std::move(wfpRedirect_);
    running_ = false;
  }
  // The redirect rules go first, so no new connection is sent to a listener about to close.
  Status result;
  if (controller) result = controller->Close();
  run->CancelAll();
  if (transparent) (void)transparent->Close();
  if (in) {
    if (auto st = in->Close(); !st && result) result = st;
  }
  if (api) api->Close();
  for (const auto& s : stats_.Tracker.List()) stats_.Tracker.Kill(s.ID);
  for (const auto& l : pool_.List()) {
    if (l->Type == LineType::kVELK) l->closeTunnel();
  }
  return result;
}

bool Manager::WFPActive() const {
  std::shared_lock lk(mu_);
  return wfpRedirect_ != nullptr && wfpRedirect_->Running();
}

Result<std::pair<std::shared_ptr<transparentTCPInbound>,
                 std::unique_ptr<platform::RedirectController>>>
Manager::startTransparent(const std::shared_ptr<TaskGroup>& run) {
  const std::string addr =
      transparentListen_.empty() ? std::string(kTransparentListen) : transparentListen_;
  auto in = transparentTCPInbound::Open(
      io_, run, addr, procs_,
      [this](std::shared_ptr<Session> s) { return handleSession(std::move(s)); });
  if (!in) return Fail(in.error());
  // With port 0 (tests) the controller is told the port actually bound.
  const std::string bound = (*in)->Addr();
  auto ctl = startWFPController_ ? startWFPController_(bound) : [&]() {
    auto port = wfpListenPort(bound);
    return port ? platform::StartRedirectController(
                      *port, [](const std::string& what) { Log("engine", what); })
                : Result<std::unique_ptr<platform::RedirectController>>(Fail(port.error()));
  }();
  if (!ctl) {
    (void)(*in)->Close();
    return Fail(ctl.error());
  }
  return std::make_pair(std::move(*in), std::move(*ctl));
}

ListenerPorts Manager::listenerPorts() const {
  std::string listen;
  {
    std::shared_lock lk(mu_);
    if (running_) return ports_;
    listen = cfg_.Listen;
  }
  ListenerPorts out;
  if (auto hp = SplitHostPort(listen)) {
    if (auto p = parseDialPort(hp->port)) out.Add(*p);
  }
  return out;
}

// Every spelling of this machine on a listener's port is the proxy itself (a connection there
// comes straight back in); names are checked again after resolving, where the dial is direct.
bool Manager::isSelfTarget(std::string_view dst) const {
  auto d = SplitHostPort(dst);
  if (!d) return false;
  auto port = parseDialPort(d->port);
  if (!port || !listenerPorts().Has(*port)) return false;
  return namesThisMachine(d->host);
}

Result<Resolved> Manager::resolve(const Session& s) {
  if (isSelfTarget(s.Dst)) return Fail(std::string(kErrSelfTarget));
  // The redirect rules cannot tell the engine's unmarked sockets (other sessions' upstream
  // connections, probes, updates) from the user's programs: such a connection was routed once
  // already and goes on direct, marked, to where it was headed.
  if (!s.RedirectRecords.empty() && s.PID == selfPID_) return Resolved{NewDirectLine(), true};
  RuleMatch m;
  if (rules_.HasArgRules() && s.PID != 0) {
    m = rules_.MatchFull(s.Process, procs_ ? procs_->commandLineOf(s.PID) : std::string());
  } else {
    m = rules_.Match(s.Process);
  }
  switch (m.action) {
    case Action::kLine:
      if (auto l = pool_.Get(m.lineID)) return Resolved{l, true};
      break;
    case Action::kBlock:
      return Fail("规则阻断");
    case Action::kDirect:
      return Resolved{NewDirectLine(), true};
    case Action::kNone:
      break;
  }
  auto picked = Concurrent() ? pool_.Pick("", false) : pool_.Pick(s.Process, true);
  if (!picked) return Fail(picked.error());
  return Resolved{*picked, false};
}

Task<void> Manager::sweepLoop() {
  net::steady_timer t(co_await net::this_coro::executor);
  for (;;) {
    t.expires_after(kSweepInterval);
    auto [ec] = co_await t.async_wait(kAwait);
    if (ec) co_return;
    pool_.SweepCooldown();
  }
}

std::shared_ptr<TaskGroup> Manager::currentRun() const {
  std::shared_lock lk(mu_);
  return run_;
}

Task<void> Manager::handleSession(std::shared_ptr<Session> s) {
  // Stop ends a session by cancelling what it waits on; the session still finishes its
  // bookkeeping (history, counters) instead of unwinding.
  co_await net::this_coro::throw_if_cancelled(false);
  // Routing and dialling run in a frame of their own, gone while the session relays: this one
  // lives as long as the connection.
  auto d = co_await routeAndDial(s);
  if (!d) co_return;
  auto run = currentRun();
  if (!run || run->Cancelled()) {
    s->Client->Close();
    d->upstream->Close();
    stats_.Tracker.Remove(d->tid);
    co_return;
  }
  // A tunnel stream lives on its session's context: the client joins it there, once, so that
  // relayed bytes never change thread. A client that cannot move is relayed from here.
  const auto there = d->upstream->Executor();
  if (!onSameContext(s->Client->Executor(), there) && s->Client->MoveTo(there)) {
    if (run->Spawn(there, relayAndRecord(s, d->upstream, d->line, d->tid), "session")) co_return;
    // Stopped meanwhile: nothing runs there, so clean up here.
    s->Client->Close();
    d->upstream->Close();
    stats_.Tracker.Remove(d->tid);
    co_return;
  }
  co_await relayAndRecord(std::move(s), std::move(d->upstream), std::move(d->line), d->tid);
}

Task<std::optional<Manager::dialled>> Manager::routeAndDial(std::shared_ptr<Session> s) {
  stats_.Accepted.fetch_add(1, std::memory_order_relaxed);
  step(*s, "accepted");
  CloseOnExit closeClient{s->Client};
  const std::string tag = Sprintf("[%s pid=%d]", s->Dst, s->PID);

  Context ctx;
  if (!s->RedirectRecords.empty()) ctx = ctx.WithValue(wfpRedirectRecordsKey, s->RedirectRecords);
  ctx = ctx.WithValue(listenerPortsKey, listenerPorts());

  // Transparent clients are not counted at their accept: here, before the session takes an
  // upstream descriptor, is where the reserve is kept for them (and again for the others).
  // The policy logs its refusals itself, sparingly: a flood must not flood the log too.
  if (!policy_->AdmitDescriptors()) {
    stats_.Failed.fetch_add(1, std::memory_order_relaxed);
    if (s->Reply) co_await s->Reply(false);
    co_return std::nullopt;
  }
  auto route = resolve(*s);
  if (!route) {
    stats_.Failed.fetch_add(1, std::memory_order_relaxed);
    if (s->Reply) co_await s->Reply(false);
    Log("engine", tag + " resolve failed: " + route.error().Text());
    co_return std::nullopt;
  }
  step(*s, "routed");
  LinePtr line = route->line;
  const uint64_t tid = stats_.Tracker.Add(s->PID, s->Process, s->Dst, line->ID.load());
  struct Untrack {
    Tracker* t;
    uint64_t id;
    ~Untrack() {
      if (t != nullptr) t->Remove(id);
    }
  } untrack{&stats_.Tracker, tid};

  auto up = co_await line->DialContext(ctx, "tcp", s->Dst);
  reportDial(line, up);
  if (!up && !route->byRule) {
    LinePtr excluded = line;
    for (int i = 0; i < 2 && !up; ++i) {
      auto alt = pool_.PickAlternative(excluded);
      if (!alt) break;
      line = *alt;
      up = co_await line->DialContext(ctx, "tcp", s->Dst);
      reportDial(line, up);
      excluded = line;
      if (up) {
        stats_.Tracker.SetLine(tid, line->ID.load());
        Log("engine", tag + Sprintf(" 首条线路失败，已自动切换到 line#%d", line->ID.load()));
      }
    }
  }
  if (!up) {
    stats_.Failed.fetch_add(1, std::memory_order_relaxed);
    if (s->Reply) co_await s->Reply(false);
    Log("engine", tag + Sprintf(" line#%d dial failed: %s", line->ID.load(), up.error().Text()));
    co_return std::nullopt;
  }
  step(*s, "dialled");
  // The caller owns the connections and the tracker entry from here.
  closeClient.c = nullptr;
  untrack.t = nullptr;
  co_return dialled{std::shared_ptr<Conn>(std::move(*up)), std::move(line), tid};
}

Task<void> Manager::relayAndRecord(std::shared_ptr<Session> s, std::shared_ptr<Conn> upstream,
                                   LinePtr line, uint64_t tid) {
  co_await net::this_coro::throw_if_cancelled(false);
  std::shared_ptr<Conn> client = s->Client;
  CloseOnExit closeClient{client};
  CloseOnExit closeUpstream{upstream};
  struct Untrack {
    Tracker& t;
    uint64_t id;
    ~Untrack() { t.Remove(id); }
  } untrack{stats_.Tracker, tid};
  tuneUpstream(*upstream);

  std::weak_ptr<Conn> wc = client, wu = upstream;
  auto ex = client->Executor();
  stats_.Tracker.SetCloser(tid, [ex, wc, wu] {
    net::post(ex, [wc, wu] {
      if (auto c = wc.lock()) c->Close();
      if (auto u = wu.lock()) u->Close();
    });
  });

  if (!s->Prelude.empty()) {
    auto w = co_await upstream->Write(net::buffer(s->Prelude));
    if (!w) {
      stats_.Failed.fetch_add(1, std::memory_order_relaxed);
      if (s->Reply) co_await s->Reply(false);
      co_return;
    }
  }
  if (s->Reply) co_await s->Reply(true);
  stats_.Forwarded.fetch_add(1, std::memory_order_relaxed);
  stats_.Active.fetch_add(1, std::memory_order_relaxed);
  struct Deactivate {
    Stats& st;
    ~Deactivate() { st.Active.fetch_sub(1, std::memory_order_relaxed); }
  } deactivate{stats_};

  step(*s, "relaying");
  const int64_t startMs = NowUnixMs();        // shown as the start time
  const int64_t startSteady = NowSteadyMs();  // the duration must not follow clock changes
  const int64_t lineID = line->Direct ? 0 : line->ID.load();
  auto moved = co_await splice(client, upstream, stats_, tid, s->Process, lineID);
  ConnRecord rec;
  rec.PID = s->PID;
  rec.Process = s->Process;
  rec.Dst = s->Dst;
  rec.LineID = lineID;
  rec.StartedMS = startMs;
  rec.DurMS = NowSteadyMs() - startSteady;
  rec.Up = moved.up;
  rec.Down = moved.down;
  rec.OK = true;
  stats_.History.Push(std::move(rec));
  step(*s, "recorded");
}

}  // namespace velk::engine
