// Country lookup for the lines' exit addresses.
#include "app/geo.hpp"

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>
#include <unordered_map>
#include <utility>

#include "app/app.hpp"
#include "common/format.hpp"
#include "common/json.hpp"
#include "common/resolver.hpp"
#include "common/text.hpp"

namespace velk::app {

namespace {

using engine::LinePtr;
namespace ip = net::ip;

// ----- addresses

/// An IP literal in its canonical form: IPv4-mapped IPv6 as IPv4. Zones are not literals.
std::optional<ip::address> parseIP(std::string_view text) {
  // The address parser would accept an IPv6 scope after '%', so such text is turned away first.
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  ip::address a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  // Gives both spellings of one IPv4 address the same text, and so the same entry in the country
  // cache.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return ip::address(ip::make_address_v4(ip::v4_mapped, a.to_v6()));
  }
  return a;
}

bool isLinkLocalUnicast(const ip::address& a) {
  if (a.is_v4()) return (a.to_v4().to_uint() & 0xFFFF0000u) == 0xA9FE0000u;  // 169.254/16
  return a.to_v6().is_link_local();
}

bool isGlobalUnicast(const ip::address& a) {
  if (a.is_unspecified() || a.is_loopback() || a.is_multicast() || isLinkLocalUnicast(a)) {
    return false;
  }
  // Private ranges pass this test; lookupWorthy excludes them separately.
  return !(a.is_v4() && a.to_v4() == ip::address_v4::broadcast());
}

bool isPrivate(const ip::address& a) {
  if (a.is_v4()) {
    const uint32_t v = a.to_v4().to_uint();
    // The /12 mask keeps the top 12 bits, so 0xAC1F0000 becomes 0xAC100000 and matches like the
    // rest of that block.
    return (v >> 24) == 10 || (v & 0xFFF00000u) == 0xAC100000u || (v & 0xFFFF0000u) == 0xC0A80000u;
  }
  return (a.to_v6().to_bytes()[0] & 0xFE) == 0xFC;  // fc00::/7
}

/// Only a public address says where a line comes out; private ones name no country.
bool lookupWorthy(const ip::address& a) {
  return isGlobalUnicast(a) && !isPrivate(a) && !a.is_loopback() && !isLinkLocalUnicast(a);
}

// ----- providers

std::string excerpt(std::string_view body) {
  size_t at = 0;
  // Counts characters, not bytes, so the cut never falls inside a multi-byte one.
  for (size_t n = 0; n < kGeoExcerptChars && at < body.size(); ++n) {
    at += DecodeRune(body.substr(at)).second;
  }
  return std::string(body.substr(0, at));
}

Error unexpectedAnswer(std::string_view body) {
  return Error(std::string(kGeoUnexpectedAnswer) + excerpt(body));
}

std::string fillTemplate(std::string_view tmpl, std::string_view address) {
  std::string out(tmpl);
  // A plain replacement of the first "%s", not a printf format, so other percent signs in a URL
  // stay as they are. A template without the marker is returned unchanged.
  if (size_t at = out.find("%s"); at != std::string::npos) out.replace(at, 2, address);
  return out;
}

// The line is taken by value and stays alive during the dial; the context and the two views are
// not copied and must stay valid until it ends.
Task<Result<ConnPtr>> dialThrough(LinePtr line, const Context& ctx, std::string_view network,
                                  std::string_view address) {
  co_return co_await line->DialContext(ctx, network, address);
}

Task<Result<ConnPtr>> dialDirect(SteadyClock::duration connectTimeout, const Context& ctx,
                                 std::string_view network, std::string_view address) {
  co_return co_await DialTCP(ctx, network, address, connectTimeout);
}

// ----- the process-wide cache

/// One lookup of an address under way; lines with the same address wait for it instead of
/// asking the services again.
struct Flight {
  std::vector<std::function<void()>> wake;  // under the cache lock
};

// An address goes from unknown to one flight, and from there to a stored code or back to unknown.
// Codes are not removed, so an address that was resolved once is not asked about again while the
// process lives.
class CountryCache {
 public:
  struct Claim {
    std::optional<std::string> code;  // known already
    std::shared_ptr<Flight> wait;     // someone else is asking; wait, then look again
    // Neither: the caller asks and must call Finish.
  };

  /// Waiters register `wake` with the claim, under the same lock, so no ending is missed.
  Claim Take(const std::string& address, const std::function<void()>& wake) {
    std::lock_guard lk(mu_);
    if (auto it = codes_.find(address); it != codes_.end()) return {it->second, nullptr};
    if (auto it = flights_.find(address); it != flights_.end()) {
      it->second->wake.push_back(wake);
      return {std::nullopt, it->second};
    }
    // The empty claim makes the caller the leader: until it calls Finish, every other Take of this
    // address waits on the flight.
    flights_.emplace(address, std::make_shared<Flight>());
    return {};
  }

  std::optional<std::string> Get(const std::string& address) {
    std::lock_guard lk(mu_);
    if (auto it = codes_.find(address); it != codes_.end()) return it->second;
    return std::nullopt;
  }

  /// Ends the caller's flight; an empty code caches nothing.
  void Finish(const std::string& address, const std::string& code) {
    std::shared_ptr<Flight> f;
    {
      std::lock_guard lk(mu_);
      // The code is stored and the flight removed under one lock, so a concurrent Take sees either
      // the flight or its outcome and never starts a second query in between.
      if (!code.empty()) codes_[address] = code;
      if (auto it = flights_.find(address); it != flights_.end()) {
        f = std::move(it->second);
        flights_.erase(it);
      }
    }
    // The wake-ups run outside the lock, so one that used the cache would not deadlock. The flight
    // has left the map by then, and nobody can add to its list.
    if (f) {
      for (auto& w : f->wake) w();
    }
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::string> codes_;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
};

CountryCache gCountryCache;

/// Ends a flight on every path out of the lookup, cancellation included.
class FlightLead {
 public:
  explicit FlightLead(std::string address) : address_(std::move(address)) {}
  // Without Found the code is still empty, so a failed or cancelled lookup wakes the waiters and
  // leaves the address free for a later try.
  ~FlightLead() { gCountryCache.Finish(address_, code_); }
  FlightLead(const FlightLead&) = delete;
  FlightLead& operator=(const FlightLead&) = delete;
  void Found(std::string code) { code_ = std::move(code); }

 private:
  std::string address_;
  std::string code_;
};

/// Keeps the first country a line gets when runs overlap.
bool setCountryIfEmpty(engine::Line& line, const std::string& code) {
  // One mutex for all lines makes the test and the setting a single step, so two runs cannot both
  // report the same line as newly set.
  static std::mutex mu;
  std::lock_guard lk(mu);
  if (!line.CountryCode().empty()) return false;
  line.SetCountry(code);
  // Asks the line again instead of assuming success, so a code that leaves the country empty is
  // not counted.
  return !line.CountryCode().empty();
}

/// One line: true when its country was set.
Task<Result<bool>> lookupLine(const Context& ctx, LinePtr line, const GeoProviders& p) {
  auto find = countryLookupIP(ctx, *line);
  auto addr = co_await std::move(find);
  if (!addr) co_return Fail(addr.error());
  // The unchecked parse relies on countryLookupIP, which returns only text made from a parsed
  // address. A private address is no error; the line simply stays without a country and no service
  // is asked.
  if (!lookupWorthy(*parseIP(*addr))) co_return false;

  const auto ex = co_await net::this_coro::executor;
  // Serves as an event: it does not expire by itself, and cancelling it is the signal.
  auto woken = std::make_shared<net::steady_timer>(ex, TimePoint::max());
  // The callback runs on the leader's thread, so it posts the cancel to this lookup's executor
  // instead of touching the timer from outside. It shares ownership of the timer, which keeps it
  // valid even if this lookup has given up by then.
  auto claim =
      gCountryCache.Take(*addr, [woken, ex] { net::post(ex, [woken] { woken->cancel(); }); });
  if (claim.wait) {
    // Nothing may suspend between Take and this wait. The executor is serial, so a posted cancel
    // can run only once the wait is registered; an earlier one would find nothing to cancel and
    // the wake-up would be lost.
    co_await woken->async_wait(kAwait);
    claim.code = gCountryCache.Get(*addr);
    if (!claim.code) co_return false;  // that lookup failed; a later run tries again
  }
  if (claim.code) co_return !claim.code->empty() && setCountryIfEmpty(*line, *claim.code);

  // Created right after the claim and before the next suspension; if the coroutine ended without
  // it, the flight would stay in the map and block later lookups of this address.
  FlightLead lead(*addr);
  http::Dialer viaLine = [line](const Context& c, std::string_view n, std::string_view a) {
    return dialThrough(line, c, n, a);
  };
  auto first = lookupCountryViaProviders(ctx, std::move(viaLine), *addr, p);
  auto code = co_await std::move(first);
  // The services are asked through the line first, then without it, so a line that cannot carry
  // the request still gets its country. Both rounds share the deadline of ctx, and if both fail
  // only the second error is returned.
  if (!code) {
    http::Dialer direct = p.direct;
    if (!direct) {
      direct = [t = p.directConnectTimeout](const Context& c, std::string_view n,
                                            std::string_view a) { return dialDirect(t, c, n, a); };
    }
    auto second = lookupCountryViaProviders(ctx, std::move(direct), *addr, p);
    code = co_await std::move(second);
    if (!code) co_return Fail(code.error());
  }
  // Recorded before the line is touched, so the code is cached for other lines even when this one
  // already has a country.
  lead.Found(*code);
  co_return setCountryIfEmpty(*line, *code);
}

}  // namespace

Result<std::string> parseGeoJSON(std::string_view body) {
  auto doc = ParseJSON(body);
  if (!doc || !doc->is_object()) return Fail(unexpectedAnswer(body));
  const Json* status = FindMember(*doc, "status");
  const Json* code = FindMember(*doc, "countryCode");
  // The type tests come before each get, so a number or null in either member gives the ordinary
  // error. The code must be exactly two bytes long.
  if (status == nullptr || !status->is_string() || status->get<std::string>() != "success" ||
      code == nullptr || !code->is_string() || code->get<std::string>().size() != 2) {
    return Fail(unexpectedAnswer(body));
  }
  return ToUpperASCII(code->get<std::string>());
}

Result<std::string> parseGeoText(std::string_view body) {
  // Trimming accepts an answer that ends in a newline: "us\n" becomes "US". Only the length is
  // tested after that, which is enough to turn away an error page.
  std::string code = ToUpperASCII(TrimSpace(body));
  if (code.size() != 2) return Fail(unexpectedAnswer(body));
  return code;
}

GeoProviders DefaultGeoProviders(const GeoServices& s) {
  GeoProviders p;
  // The order is the order of asking: the second service is tried only when the first gives no
  // usable answer. The "%s" stays in the template until fillTemplate puts in the address.
  p.list.push_back({"http://" + s.jsonHost + "/json/%s?fields=status,countryCode", parseGeoJSON});
  p.list.push_back({"https://" + s.textHost + "/%s/country", parseGeoText});
  p.extraCAPem = s.extraCAPem;
  return p;
}

Task<Result<std::string>> countryLookupIP(const Context& ctx, const engine::Line& line) {
  const std::string egress = line.EgressIP();
  // A measured exit address beats the configured one, since traffic may leave from somewhere else
  // than where it enters. The line's own address and then DNS follow only when there is none.
  if (auto a = parseIP(TrimSpace(egress))) co_return a->to_string();
  std::string_view host = TrimSpace(line.IP);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  if (auto a = parseIP(host)) co_return a->to_string();
  if (!host.empty()) {
    const auto deadline = ctx.Deadline();
    auto resolve = LookupIP(std::string(host), deadline);
    auto addrs = co_await std::move(resolve);
    if (addrs) {
      for (const auto& a : *addrs) {
        auto c = parseIP(a.to_string());
        // The first global address wins. A private one can pass here and is then refused by
        // lookupWorthy. A failed lookup ends in the same "no address" error as an empty host.
        if (c && isGlobalUnicast(*c)) co_return c->to_string();
      }
    }
  }
  co_return Fail(std::string(kGeoNoAddress));
}

Task<Result<std::string>> lookupCountryViaProviders(const Context& ctx, http::Dialer dial,
                                                    std::string address,
                                                    const GeoProviders& providers) {
  // Only a parsed address gets into the URL, in canonical form, so no other text can change the
  // path or the query.
  const auto ip = parseIP(TrimSpace(address));
  if (!ip) co_return Fail(std::string(kGeoNotIP), ErrorKind::kInvalid);
  const std::string addr = ip->to_string();

  // The client opens one connection per request and asks the server to close it, so no idle
  // connection outlives the call.
  http::ClientOptions opt;
  opt.dial = std::move(dial);
  opt.extraCAPem = providers.extraCAPem;
  opt.bodyLimit = kGeoBodyLimit;
  opt.bodyLimitMode = http::BodyLimit::kCut;
  opt.timeout = providers.requestTimeout;

  // Returned only when the provider list is empty; otherwise `last` holds the failure of the
  // provider tried last.
  Error last("没有可用的国家查询服务");
  for (const auto& p : providers.list) {
    http::Request req;
    req.url = fillTemplate(p.url, addr);
    auto exchange = http::Do(ctx, std::move(req), opt);
    auto r = co_await std::move(exchange);
    if (!r) {
      last = r.error();
      continue;
    }
    if (r->status != 200) {
      last = Error(Sprintf("%s: HTTP %d", p.url, r->status));
      continue;
    }
    // A provider without a parser counts as a bad answer, because calling an empty function would
    // throw.
    if (!p.parse) {
      last = unexpectedAnswer(r->body);
      continue;
    }
    auto code = p.parse(r->body);
    if (code) co_return code;
    last = code.error();
  }
  co_return Fail(std::move(last));
}

// ----- runs

/// One run's bookkeeping, touched only on the run's serial executor (the counter aside).
struct CountryLookups::Run {
  explicit Run(const net::any_io_executor& on) : ex(on), wake(on, TimePoint::max()) {}
  net::any_io_executor ex;
  net::steady_timer wake;  // cancelled whenever a lookup ends
  size_t active = 0;
  // Atomic because each lookup runs on an executor of its own, while `active` changes only on the
  // run's.
  std::atomic<int> set{0};
};

std::shared_ptr<CountryLookups> CountryLookups::Create(ExecutorSource executor,
                                                       std::function<void(int)> onSet) {
  return std::shared_ptr<CountryLookups>(new CountryLookups(std::move(executor), std::move(onSet)));
}

CountryLookups::CountryLookups(ExecutorSource executor, std::function<void(int)> onSet)
    : executor_(std::move(executor)), onSet_(std::move(onSet)) {}

// Each task holds a shared pointer to this object, so none is live here any more; what may remain
// to wait for is end-of-run work.
CountryLookups::~CountryLookups() { Stop(); }

void CountryLookups::geolocateAsyncWithProviders(const std::vector<LinePtr>& lines,
                                                 GeoProviders providers) {
  std::vector<LinePtr> selected;
  for (const auto& l : lines) {
    // Lines that have a country already, or neither an exit address nor a configured one, are left
    // out, so a repeated call asks only about what is still open.
    if (l && l->CountryCode().empty() && (!l->EgressIP().empty() || !TrimSpace(l->IP).empty())) {
      selected.push_back(l);
    }
  }
  if (selected.empty()) return;
  auto p = std::make_shared<const GeoProviders>(std::move(providers));
  const auto ex = executor_();
  spawn(ex, run(std::move(selected), std::move(p)), "country lookup");
}

Task<void> CountryLookups::run(std::vector<LinePtr> lines, std::shared_ptr<const GeoProviders> p) {
  auto st = std::make_shared<Run>(co_await net::this_coro::executor);
  // Frees the lookup's slot on every path out of it.
  struct SlotRelease {
    std::shared_ptr<Run> run;
    ~SlotRelease() {
      // The destructor may run on another executor, so the change to `active` is posted to the
      // run's. The captured pointer keeps the bookkeeping alive even if the run has ended
      // meanwhile.
      net::post(run->ex, [r = run] {
        --r->active;
        r->wake.cancel();
      });
    }
  };
  // Captures nothing on purpose: captures live in the lambda object, which goes away with the run,
  // while a lookup can outlast it. Parameters are kept in the coroutine's own frame.
  auto lookup = [](LinePtr line, std::shared_ptr<const GeoProviders> with,
                   std::shared_ptr<Run> of) -> Task<void> {
    SlotRelease release{of};
    // The time starts with the lookup, not while the line is still waiting for a slot. The
    // deadline is also put around the whole task, for steps that do not watch the context.
    const Context ctx = Context().WithTimeout(with->lineTimeout);
    const auto deadline = ctx.Deadline();
    auto one = lookupLine(ctx, std::move(line), *with);
    auto bounded = withDeadline(std::move(one), deadline);
    auto r = co_await std::move(bounded);
    // An error or a line left unchanged is simply not counted, so one failing line does not stop
    // the others.
    if (r && *r) of->set.fetch_add(1);
  };
  // A wake-up is either a freed slot or the run's own cancellation; only the first goes on.
  const auto cs = co_await net::this_coro::cancellation_state;
  auto cancelled = [&cs] { return cs.cancelled() != net::cancellation_type::none; };
  for (auto& line : lines) {
    // Tested again after each wake-up. The run's executor is serial, so no release can slip in
    // between the test and the wait and be missed.
    while (st->active >= kGeoParallel) {
      co_await st->wake.async_wait(kAwait);
      if (cancelled()) co_return;
    }
    ++st->active;
    auto task = lookup(std::move(line), p, st);
    const auto ex = executor_();
    if (!spawn(ex, std::move(task), "country lookup of a line")) {
      --st->active;  // never started, so its slot was never taken
      co_return;
    }
  }
  while (st->active > 0) {
    co_await st->wake.async_wait(kAwait);
    if (cancelled()) co_return;
  }
  // Stays silent when no line changed, so nothing is saved or announced for nothing.
  if (const int n = st->set.load(); n > 0) runEnded(n);
}

bool CountryLookups::spawn(const net::any_io_executor& ex, Task<void> task, std::string name) {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return false;
    // Counted before the task is handed over, so Wait cannot see zero while one is starting. A
    // refused task never enters tracked's body, so the count is taken back below and not twice.
    ++live_;
  }
  if (tasks_->Spawn(ex, tracked(shared_from_this(), std::move(task)), std::move(name))) {
    return true;
  }
  std::lock_guard lk(mu_);
  --live_;
  idle_.notify_all();
  return false;
}

Task<void> CountryLookups::tracked(std::shared_ptr<CountryLookups> self, Task<void> task) {
  struct Done {
    CountryLookups* s;
    ~Done() {
      std::lock_guard lk(s->mu_);
      --s->live_;
      s->idle_.notify_all();
    }
  } done{self.get()};
  co_await std::move(task);
}

void CountryLookups::runEnded(int countriesSet) {
  std::lock_guard lk(mu_);
  if (stopped_) return;
  // Destroying a future from std::async blocks until its work ends, so only those already finished
  // are dropped here.
  std::erase_if(ends_, [](std::future<void>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  // Runs the callback on a thread of its own, so a slow one does not hold up the run's executor.
  ends_.push_back(std::async(std::launch::async, onSet_, countriesSet));
}

// Enters and leaves with the lock held but waits for the callbacks without it, so one that starts
// another run can still take mu_. Neither a task nor a callback may call this, as it would wait
// for itself.
void CountryLookups::waitIdle(std::unique_lock<std::mutex>& lk) {
  idle_.wait(lk, [&] { return live_ == 0; });
  // A run starts its end-of-run work before it ends, so these are all there are.
  auto ends = std::move(ends_);
  ends_.clear();
  lk.unlock();
  for (auto& f : ends) f.wait();
  lk.lock();
}

void CountryLookups::Wait() {
  std::unique_lock lk(mu_);
  waitIdle(lk);
}

void CountryLookups::Stop() {
  std::unique_lock lk(mu_);
  // Set before the cancellation, so no new task or callback starts and live_ can only fall. The
  // lock is released for CancelAll because ending tasks take it to report. A second call, as from
  // the destructor, finds nothing left to do.
  stopped_ = true;
  lk.unlock();
  tasks_->CancelAll();
  lk.lock();
  waitIdle(lk);
}

// ----- the application's part

void App::startCountryLookup() {
  std::shared_ptr<CountryLookups> runs;
  {
    std::lock_guard lk(geoMu_);
    if (geoEnded_) return;
    if (!geo_) {
      geo_ = CountryLookups::Create(
          [this] { return net::any_io_executor(net::make_strand(eng_->IOContext())); },
          [this](int) {
            saveConfig();
            emit("lines:changed", Json(nullptr));
          });
    }
    runs = geo_;
  }
  // Started outside the lock on a copied pointer. If endCountryLookups gets in between, the
  // stopped object refuses the run.
  runs->geolocateAsyncWithProviders(eng_->GetPool().List(), DefaultGeoProviders(geoServices_));
}

void App::endCountryLookups() {
  std::shared_ptr<CountryLookups> runs;
  {
    std::lock_guard lk(geoMu_);
    // Set under the lock before stopping, so a later start cannot create a fresh object. The
    // callback uses this App, so this must run before the App's members go; Stop returns only
    // after the callbacks have ended.
    geoEnded_ = true;
    runs = geo_;
  }
  if (runs) runs->Stop();
}

}  // namespace velk::app
