// Validation through the probe URL, latency probes and benchmarks, and the manager's runs of
// them over the pool.

#include "engine/validate.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/url/parse.hpp>
#include <functional>
#include <mutex>
#include <optional>

#include "common/clock.hpp"
#include "common/codec.hpp"
#include "common/format.hpp"
#include "common/hostport.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "engine/line.hpp"
#include "engine/manager.hpp"
#include "engine/pool.hpp"
#include "http/client.hpp"

namespace velk::engine {

namespace {

namespace urls = boost::urls;

// Upper bounds on the items forEachLimited keeps running at once, for validations here and for
// latency probes below.
constexpr size_t kParallelValidations = 16;
constexpr size_t kParallelProbes = 8;
// Applies to each sample, not to the whole benchmark: 20 samples that all time out hold one line
// for about 120 s.
constexpr std::chrono::seconds kBenchDialTimeout{6};
constexpr int kBenchDefaultSamples = 5;
constexpr int kBenchMaxSamples = 20;
// Counted in bytes and including the ellipsis that cutErrorText adds.
constexpr size_t kLineErrorMax = 200;

// Uses the steady clock, so a change of the system time cannot distort a measurement. Fractions
// are dropped: 1.9 ms counts as 1.
int64_t elapsedMs(TimePoint start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

// A measured round trip: at least 1 ms, so a sub-millisecond answer never reads as "none" (0).
int64_t roundTripMs(TimePoint start) { return std::max<int64_t>(1, elapsedMs(start)); }

// Shared by successful validations and latency probes. The failure count, the health flag and the
// down time have to be cleared together, or the line would keep part of its failed state.
void putBackInService(Line& l) {
  l.Fails.store(0);
  l.Healthy.store(true);
  l.downUntil.store(0);
}

using IndexTask = std::function<Task<void>(size_t)>;

// One worker of forEachLimited. fetch_add hands out each index once across all workers; a worker
// stops at its first index of n or more, so the counter ends above n.
Task<void> drainIndexes(std::shared_ptr<std::atomic<size_t>> next, size_t n, IndexTask body) {
  // Each item finishes its own bookkeeping after a cancellation instead of unwinding.
  co_await net::this_coro::throw_if_cancelled(false);
  for (size_t i = next->fetch_add(1); i < n; i = next->fetch_add(1)) co_await body(i);
}

// Runs body(0) … body(n-1) with at most `limit` running at a time, a new one starting as soon
// as one finishes; returns when all have. Cancelling the caller reaches every running item.
Task<void> forEachLimited(size_t n, size_t limit, IndexTask body) {
  // Nothing to run, so no group is built from an empty list of workers.
  if (n == 0) co_return;
  auto ex = co_await net::this_coro::executor;
  auto next = std::make_shared<std::atomic<size_t>>(0);
  using Op = decltype(net::co_spawn(ex, std::declval<Task<void>>(), net::deferred));
  // Deferred operations do not start when created; the workers begin only when the parallel group
  // below is awaited.
  std::vector<Op> workers;
  const size_t count = std::min(n, limit);
  workers.reserve(count);
  for (size_t w = 0; w < count; ++w) {
    // Each worker owns a copy of body, but what body captured by reference stays with the caller.
    // That is sound because this coroutine returns only after every worker has ended.
    workers.push_back(net::co_spawn(ex, drainIndexes(next, n, body), net::deferred));
  }
  // The group's result is dropped, and with it any exception from a worker. A body that throws
  // ends its worker silently while the others go on taking indexes, so bodies should record their
  // own failures, as validateInto does.
  co_await net::experimental::make_parallel_group(std::move(workers))
      .async_wait(net::experimental::wait_for_all(), net::deferred);
}

// Takes its arguments by value because the coroutine may run on after the string views given to
// the dial hook are gone. The flag is only ever set, so one successful dial keeps it true even if
// a later one, such as for a redirect, fails.
Task<Result<ConnPtr>> dialThrough(std::shared_ptr<const Line> line,
                                  std::shared_ptr<std::atomic<bool>> connected, Context ctx,
                                  std::string network, std::string address) {
  auto c = co_await line->DialContext(ctx, network, address);
  if (c) connected->store(true);
  co_return c;
}

// `parse "<url>": <reason>` for a URL the parser refuses.
Error urlParseError(const std::string& text, const boost::system::error_code& ec) {
  return Error::Url("parse", text, Error(ec.message()));
}

// The ASCII word characters of a regular expression's \b; bytes of multi-byte UTF-8 characters
// count as boundaries.
bool isWordByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Length of a match of \b(?:\d{1,3}\.){3}\d{1,3}\b that starts at p, or 0. Backtracking
// never helps this expression: a shorter digit run is followed by a digit, where neither '.'
// nor a word boundary can be, so every part must be a whole run of 1 to 3 digits.
size_t dottedQuadAt(std::string_view s, size_t p) {
  if (p > 0 && isWordByte(s[p - 1])) return 0;
  size_t i = p;
  for (int part = 0; part < 4; ++part) {
    const size_t start = i;
    while (i < s.size() && i - start < 3 && isDigit(s[i])) ++i;
    if (i == start) return 0;
    if (part < 3) {
      if (i >= s.size() || s[i] != '.') return 0;
      ++i;
    }
  }
  if (i < s.size() && isWordByte(s[i])) return 0;
  return i - p;
}

// The probe URL as logged: without its query or fragment.
std::string probeForLog(const std::string& url) {
  const size_t cut = url.find_first_of("?#");
  if (cut == std::string::npos) return url;
  return url.substr(0, cut) + "…";
}

// Result of one item of a validation run. The defaults describe a cancelled item, so a slot that
// is never filled in counts as failed but does not demote its line.
struct ValidateSlot {
  bool ok = false;
  ValidateFailKind kind = ValidateFailKind::kCancelled;
  Error err{"context canceled", ErrorKind::kCanceled};
};

// Writes only to its own slot, so concurrent items need no lock. It holds the validator by shared
// pointer for as long as Validate, which reads the members of that object, is running.
Task<void> validateInto(std::shared_ptr<const Validator> val, Context ctx, LinePtr line,
                        ValidateSlot& slot) {
  if (auto ended = co_await ContextEnded(ctx)) {
    slot.err = std::move(*ended);
    co_return;
  }
  try {
    auto r = co_await val->Validate(ctx, line);
    if (r) {
      slot.ok = true;
    } else {
      slot.kind = r.error().Kind;
      slot.err = r.error().Err;
    }
  } catch (const std::exception& e) {
    // An exception gets the kind that demotes the line, whether or not a connection had been made.
    slot.kind = ValidateFailKind::kNeverConnected;
    slot.err = Error(e.what());
  }
}

// One timed sample through a line: the dial, plus a round trip to the server where the dial
// alone makes none (a tunnel stream opens without waiting for its server). The connection is
// closed again.
Task<Status> dialAndRoundTrip(const Line& line, const Context& ctx, const std::string& target) {
  auto c = co_await withDeadline(line.DialContext(ctx, "tcp", target), ctx.Deadline());
  if (!c) co_return Fail(c.error());
  auto rt = co_await line.RoundTrip(ctx);
  (*c)->Close();
  if (!rt) co_return Fail(rt.error());
  co_return Status{};
}

// Adds a line to the map only on success; failed and skipped lines are simply absent. The mutex is
// taken after the last co_await, so it is never held across a suspension.
Task<void> probeInto(Manager& m, Context ctx, LinePtr line, std::string target,
                     SteadyClock::duration timeout, std::mutex& mu, Manager::LatencyMap& out) {
  if (co_await ContextEnded(ctx)) co_return;
  LatencyResult r = co_await m.probeLatencyAsync(ctx, line, target, timeout);
  if (!r.Err) co_return;
  std::lock_guard lk(mu);
  out[line] = r.Ms;
}

Task<ValidateResult<std::string>> validateOnce(const Validator& v, Context ctx,
                                               std::shared_ptr<Line> line) {
  const TimePoint start = SteadyClock::now();

  if (auto u = urls::parse_uri_reference(v.ProbeURL); !u) {
    co_return tl::unexpected(
        ValidateError{urlParseError(v.ProbeURL, u.error()), ValidateFailKind::kNoAddress});
  }
  auto connected = std::make_shared<std::atomic<bool>>(false);
  http::ClientOptions opt;
  opt.dial = [line, connected](const Context& c, std::string_view network,
                               std::string_view address) {
    return dialThrough(line, connected, c, std::string(network), std::string(address));
  };
  opt.extraCAPem = v.ExtraCAPem;
  opt.maxRedirects = kProbeMaxRedirects;
  opt.bodyLimit = kProbeBodyLimit;
  opt.bodyLimitMode = http::BodyLimit::kCut;
  opt.keepPartialBody = true;
  opt.timeout = v.Timeout;

  http::Request req;
  req.method = "GET";
  req.url = v.ProbeURL;
  req.headers = {{"User-Agent", "Mozilla/5.0"}, {"X-Client-Flag", clientFlag()}};
  auto resp = co_await http::Do(ctx, std::move(req), opt);
  if (!resp) {
    ValidateFailKind kind = ValidateFailKind::kNeverConnected;
    if (co_await ContextEnded(ctx)) {
      kind = ValidateFailKind::kCancelled;
    } else if (connected->load()) {
      kind = ValidateFailKind::kAfterConnect;
    }
    co_return tl::unexpected(ValidateError{resp.error(), kind});
  }
  std::string_view body = resp->body;
  if (body.size() > kProbeBodyLimit) body = body.substr(0, kProbeBodyLimit);
  std::string ip = FirstIPv4(body);
  if (ip.empty()) {
    co_return tl::unexpected(ValidateError{
        Errorf("探针返回 HTTP %d，内容里没有 IP（%d 字节）", resp->status, body.size()),
        ValidateFailKind::kNoAddress});
  }
  line->SetEgressIP(ip);
  // Only an answer is a round trip: the time a failure took (a refusal in 1 ms, a timeout in
  // 10 s) says nothing about how fast the line carries traffic.
  line->SetLatency(roundTripMs(start));
  line->CheckPassed();
  putBackInService(*line);
  co_return ip;
}

}  // namespace

void summariseBench(BenchResult& r) {
  // The minimum and the percentile below are read by position, so the samples must be sorted
  // first.
  std::sort(r.Samples.begin(), r.Samples.end());
  const size_t n = r.Samples.size();
  // Also keeps the division and front() below away from an empty list.
  if (n == 0) {
    r.MinMs = r.AvgMs = r.P95Ms = 0;
    return;
  }
  int64_t sum = 0;
  for (int64_t s : r.Samples) sum += s;
  r.MinMs = r.Samples.front();
  r.AvgMs = sum / static_cast<int64_t>(n);
  // Rounds the index down. For 10, 20, 30, 40, 150 the index is 4 * 95 / 100 = 3, which gives a
  // P95 of 40, beside a minimum of 10 and an average of 50.
  r.P95Ms = r.Samples[(n - 1) * 95 / 100];
}

Task<ValidateResult<std::string>> Validator::Validate(Context ctx,
                                                      std::shared_ptr<Line> line) const {
  // The one path that records no latency, as there is no line to record it on.
  if (!line) co_return tl::unexpected(ValidateError{Error("validate: no line")});
  // A cancelled caller still gets a classified failure and the latency recorded.
  const bool throwing = co_await net::this_coro::throw_if_cancelled();
  co_await net::this_coro::throw_if_cancelled(false);
  auto r = co_await validateOnce(*this, std::move(ctx), std::move(line));
  co_await net::this_coro::throw_if_cancelled(throwing);
  co_return r;
}

Status ValidateProbeURL(std::string_view text) {
  const std::string t(TrimSpace(text));
  // A URI reference may lack a scheme, so "example.com/ip" parses here and is refused by the
  // scheme test below.
  auto u = urls::parse_uri_reference(t);
  if (!u) return Fail(Errorf("探针地址无法解析：%v", urlParseError(t, u.error())));
  const std::string scheme = ToLowerASCII(std::string_view(u->scheme()));
  if (scheme != "http" && scheme != "https") {
    return Fail("探针地址必须以 http:// 或 https:// 开头");
  }
  if (u->host_address().empty()) return Fail("探针地址缺少主机名");
  return {};
}

// Base64 of 32 bytes, 44 characters long. Byte i is byte i % 8, counted from the lowest, of a
// clock reading in nanoseconds taken anew for that byte.
std::string clientFlag() {
  std::string raw(32, '\0');
  for (size_t i = 0; i < raw.size(); ++i) {
    const auto ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    raw[i] = static_cast<char>((ns >> (8 * (i % 8))) & 0xff);
  }
  return Base64Std(raw);
}

std::string FirstIPv4(std::string_view text) {
  size_t p = 0;
  while (p < text.size()) {
    const size_t n = dottedQuadAt(text, p);
    if (n == 0) {
      ++p;
      continue;
    }
    const std::string_view m = text.substr(p, n);
    if (auto ip = IP::Parse(m); ip && ip->Is4()) return std::string(m);
    p += n;  // matches do not overlap
  }
  return {};
}

std::string BenchmarkTarget(std::string_view probeURL) {
  auto u = urls::parse_uri_reference(probeURL);
  if (!u) return std::string(kDefaultBenchmarkTarget);
  const std::string host = u->host_address();
  if (host.empty()) return std::string(kDefaultBenchmarkTarget);
  return JoinHostPort(host, "443");
}

std::string cutErrorText(const std::string& text, size_t maxBytes) {
  static constexpr std::string_view kEllipsis = "…";
  if (text.size() <= maxBytes) return text;
  // The ellipsis takes 3 bytes in UTF-8, so a limit of 200 keeps at most 197 bytes of text. The
  // comparison stops the unsigned subtraction from wrapping around for tiny limits.
  const size_t keep = maxBytes >= kEllipsis.size() ? maxBytes - kEllipsis.size() : 0;
  return std::string(TruncateUTF8(text, keep)) + std::string(kEllipsis);
}

// ----- Manager ----------------------------------------------------------------------------

template <class T>
T Manager::runBlocking(Task<T> task) {
  // Blocks the calling thread until the task ends and rethrows what the task threw. It must not be
  // called from a thread the chosen executor needs, since the task could then never finish.
  return net::co_spawn(io_.Next(), std::move(task), net::use_future).get();
}

// Returns a snapshot: a run keeps the validator it started with even if the manager's own is
// replaced meanwhile.
std::shared_ptr<const Validator> Manager::GetValidator() const {
  std::shared_lock lk(mu_);
  if (val_) return val_;
  // Until SetProbe replaces it, the validator is the one for the configured probe.
  return std::make_shared<const Validator>(Validator{cfg_.Probe, kValidateTimeout, {}});
}

ValidateOutcome Manager::ValidateAll(const Context& ctx) {
  return runBlocking(validateAllAsync(ctx));
}

// Lines picked by id are an explicit request, so the probe is never suspected and lines that fail
// after connecting are demoted.
ValidateOutcome Manager::ValidateIDs(const Context& ctx, const std::vector<int>& ids) {
  return ValidateLines(ctx, ids, true);
}

ValidateOutcome Manager::ValidateLines(const Context& ctx, const std::vector<int>& ids,
                                       bool explicit_) {
  return runBlocking(validateLinesAsync(ctx, ids, explicit_));
}

Task<ValidateOutcome> Manager::validateAllAsync(Context ctx) {
  co_return co_await validateLines(std::move(ctx), pool_.List(), false);
}

Task<ValidateOutcome> Manager::validateLinesAsync(Context ctx, std::vector<int> ids,
                                                  bool explicit_) {
  std::vector<LinePtr> lines;
  lines.reserve(ids.size());
  // Unknown ids are skipped without an error; an id given twice is validated and counted twice.
  for (int id : ids) {
    if (auto l = pool_.Get(id)) lines.push_back(std::move(l));
  }
  co_return co_await validateLines(std::move(ctx), std::move(lines), explicit_);
}

Task<ValidateOutcome> Manager::validateLines(Context ctx, std::vector<LinePtr> lines,
                                             bool explicit_) {
  ValidateOutcome out;
  auto val = GetValidator();
  if (!val) co_return out;
  std::erase_if(lines, [](const LinePtr& l) { return !l || l->Direct; });
  // Nothing validated, nothing to suspect: an empty run is a zero outcome.
  if (lines.empty()) co_return out;

  std::vector<ValidateSlot> slots(lines.size());
  co_await forEachLimited(lines.size(), kParallelValidations,
                          [&](size_t i) { return validateInto(val, ctx, lines[i], slots[i]); });

  for (const auto& s : slots) out.OK += s.ok ? 1 : 0;
  // Every line connected but none got an answer: more likely the probe is down than all lines.
  out.ProbeSuspect = !explicit_ && out.OK == 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const ValidateSlot& s = slots[i];
    if (s.ok) continue;
    lines[i]->SetLastError(cutErrorText(s.err.Text(), kLineErrorMax));
    ++out.Failed;
    const bool demote = s.kind == ValidateFailKind::kNeverConnected ||
                        (s.kind == ValidateFailKind::kAfterConnect && !out.ProbeSuspect);
    if (demote) {
      lines[i]->CheckFailed();
      lines[i]->Healthy.store(false);
      ++out.Demoted;
    }
  }
  if (out.ProbeSuspect) {
    Log("engine", Sprintf("验证：%d 条线路都无法通过探针 %s，且没有一条验证成功，可能是探针本身不可"
                          "用；暂不把它们标为不可用",
                          out.Failed, probeForLog(val->ProbeURL)));
  }
  co_return out;
}

Task<void> Manager::initialValidation(Context ctx) {
  (void)co_await validateAllAsync(std::move(ctx));
}

LatencyResult Manager::ProbeLatency(const Context& ctx, const LinePtr& line,
                                    std::string_view target, SteadyClock::duration timeout) {
  return runBlocking(probeLatencyAsync(ctx, line, std::string(target), timeout));
}

Task<LatencyResult> Manager::probeLatencyAsync(Context ctx, LinePtr line, std::string target,
                                               SteadyClock::duration timeout) {
  if (!line || line->Direct) co_return LatencyResult{0, Fail("probe: 直连线路无需探测")};
  const Context dialCtx = ctx.WithTimeout(timeout);
  const TimePoint start = SteadyClock::now();
  auto c = co_await dialAndRoundTrip(*line, dialCtx, target);
  const int64_t ms = roundTripMs(start);
  if (!c) {
    line->SetLastError(c.error().Text());
    line->CheckFailed();
    co_return LatencyResult{elapsedMs(start), Fail(c.error())};
  }
  line->SetLatency(ms);
  line->CheckPassed();
  putBackInService(*line);
  co_return LatencyResult{ms, {}};
}

Manager::LatencyMap Manager::ProbeLines(const Context& ctx, std::string_view target,
                                        SteadyClock::duration timeout) {
  return runBlocking(probeLinesAsync(ctx, std::string(target), timeout));
}

Task<Manager::LatencyMap> Manager::probeLinesAsync(Context ctx, std::string target,
                                                   SteadyClock::duration timeout) {
  std::vector<LinePtr> lines = pool_.List();
  // Direct lines have nothing to probe, and expired ones are left out.
  std::erase_if(lines, [](const LinePtr& l) { return l->Direct || l->Expired(); });
  LatencyMap out;
  std::mutex mu;
  co_await forEachLimited(lines.size(), kParallelProbes, [&](size_t i) {
    return probeInto(*this, ctx, lines[i], target, timeout, mu, out);
  });
  co_return out;
}

std::vector<BenchResult> Manager::Bench(const Context& ctx, const std::vector<int>& ids,
                                        int count) {
  return runBlocking(benchAsync(ctx, ids, count, BenchmarkTarget(Probe())));
}

Task<std::vector<BenchResult>> Manager::benchAsync(Context ctx, std::vector<int> ids, int count,
                                                   std::string target) {
  const int samples = count >= 1 && count <= kBenchMaxSamples ? count : kBenchDefaultSamples;
  std::vector<BenchResult> out;
  for (int id : ids) {
    LinePtr line = pool_.Get(id);
    if (!line) continue;
    BenchResult r;
    r.ID = id;
    for (int i = 0; i < samples; ++i) {
      if (co_await ContextEnded(ctx)) break;
      const Context dialCtx = ctx.WithTimeout(kBenchDialTimeout);
      const TimePoint start = SteadyClock::now();
      auto c = co_await dialAndRoundTrip(*line, dialCtx, target);
      const int64_t ms = roundTripMs(start);
      if (!c) {
        ++r.Fail;
        Pool::ReportErr(line, false, c.error().Text());
        continue;
      }
      Pool::Report(line, true);
      ++r.OK;
      r.Samples.push_back(ms);
    }
    summariseBench(r);
    if (r.OK > 0) {
      line->SetLatency(r.AvgMs);
      line->CheckPassed();
    } else if (r.Fail > 0) {
      line->CheckFailed();
    }
    out.push_back(std::move(r));
  }
  co_return out;
}

}  // namespace velk::engine
