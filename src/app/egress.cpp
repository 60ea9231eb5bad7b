// The multi-address egress check: every IPv4 address of a freshly deployed server is tried
// from here through the tunnel, and the probe tells whether traffic entering at an address
// leaves the server from the same one ("从哪个 IP 进、就从哪个 IP 出").
#include "app/egress.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <semaphore>
#include <set>
#include <utility>

#include <boost/url/parse.hpp>

#include "common/format.hpp"
#include "common/hostport.hpp"
#include "common/resolver.hpp"
#include "common/text.hpp"
#include "engine/validate.hpp"
#include "http/client.hpp"
#include "tunnel/client.hpp"
#include "tunnel/stream.hpp"

namespace velk::app {

namespace {

using namespace std::chrono_literals;

// Verdicts of a check. Beyond the entry address, only ok and unverified ones become lines in
// deployMultiIP; the rest are reported in the results alone.
constexpr std::string_view kStatusOK = "ok";
constexpr std::string_view kStatusMismatch = "mismatch";
constexpr std::string_view kStatusUnverified = "unverified";
constexpr std::string_view kStatusTarget = "target";
constexpr std::string_view kStatusUnreachable = "unreachable";
constexpr std::string_view kStatusSkipped = "skipped";

constexpr std::string_view kErrMismatch = "实际出口是 ";
constexpr std::string_view kNoteProbeFailed = "探针没返回 IP（%s），出口未确认";
constexpr std::string_view kNoteNoProbe = "探针不可用，出口未确认";
constexpr std::string_view kErrNoTarget = "连不到外部目标（%s）";
constexpr std::string_view kErrSkipped = "本机连不上服务器，没能检查";
constexpr std::string_view kErrProbeNoIP = "探针返回 HTTP %d，内容里没有 IP";
constexpr std::string_view kNoteBehindNAT =
    "服务器地址 %s 不在服务器本机的 IPv4 地址里（公网 IP 经过了 NAT 或代理，或者填的是 IPv6 "
    "地址），它和其余 %d 个地址的对应关系没法自动识别，已按单 IP 部署；服务商有固定映射规则的话，"
    "可以在线路池里按「IP:端口」逐个添加，连接密码和证书指纹与这条线路相同";
constexpr std::string_view kProgChecking = "服务器上有 %d 个 IP，逐个确认「从哪个 IP 进、就从哪个 IP 出」…";
constexpr std::string_view kProgChecked = "已检查 %d/%d 个 IP …";
constexpr std::string_view kProgSummary = "检查完 %d 个 IP：出口一致 %d 个，出口未确认 %d 个，未通过 %d 个";
constexpr std::string_view kProgAllOK = "%d 个 IP 的出口都和线路地址一致";
constexpr std::string_view kSummary = "（检查 %d 个 IP，出口一致 %d 个）";

// Covers opening the session and the probe together, since both get the same context. The outside
// targets run on their own limits of 5 s and 2 s each, so a whole check can last longer than this.
constexpr auto kCheckTimeout = 15s;
constexpr auto kProbeTimeout = 12s;
constexpr size_t kProbeBodyLimit = 4096;
constexpr auto kTargetOpenTimeout = 5s;
constexpr auto kTargetReadTimeout = 2s;
// The resolver has no deadline of its own in this flow; a stuck DNS must not hold the deploy.
constexpr auto kResolveTimeout = 10s;

using V4 = uint32_t;

// Puts the first octet in the top byte, so numeric order is address order and prefix masks work
// directly: octets 10, 0, 0, 5 give 0x0A000005. IPv6 and malformed text give none.
std::optional<V4> parseV4(std::string_view text) {
  auto ip = IP::Parse(text);
  if (!ip || !ip->Is4()) return std::nullopt;
  const auto b = ip->V4();
  return V4(b[0]) << 24 | V4(b[1]) << 16 | V4(b[2]) << 8 | V4(b[3]);
}

std::string v4Text(V4 a) {
  return IP::FromV4({uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)}).String();
}

bool skippedAddr(V4 a) {
  return (a >> 24) == 127 || (a >> 16) == 0xA9FE;  // loopback, link-local
}

// The middle test is the /12 block: shifting by 20 leaves 0xAC1 for 0xAC100000 as well as for
// 0xAC1F0000, so second octets 16 to 31 after 172 match.
bool privateAddr(V4 a) {
  return (a >> 24) == 10 || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8;
}

// The relay of the probe owns its connection; the session shares the stream.
class StreamConn final : public Conn {
 public:
  explicit StreamConn(std::shared_ptr<tunnel::Stream> st) : st_(std::move(st)) {}
  // Dropping st_ would only give up one of several references, so the stream is closed explicitly
  // when its owner lets go of the connection.
  ~StreamConn() override { st_->Close(); }
  Task<Result<size_t>> ReadSome(net::mutable_buffer buf) override { return st_->ReadSome(buf); }
  Task<Result<size_t>> Write(net::const_buffer buf) override { return st_->Write(buf); }
  Task<Status> WaitReadable() override { return st_->WaitReadable(); }
  void CloseWrite() override { st_->CloseWrite(); }
  void Close() override { st_->Close(); }
  std::string RemoteAddr() const override { return st_->RemoteAddr(); }
  std::string LocalAddr() const override { return st_->LocalAddr(); }
  net::any_io_executor Executor() const override { return st_->Executor(); }

 private:
  std::shared_ptr<tunnel::Stream> st_;
};

Task<Result<ConnPtr>> dialStream(std::shared_ptr<tunnel::Client> client, Context ctx,
                                 std::string target) {
  auto dialing = client->Dial(ctx, target);
  auto st = co_await std::move(dialing);
  if (!st) co_return Fail(st.error());
  co_return ConnPtr(std::make_unique<StreamConn>(std::move(*st)));
}

// Takes everything by value, so the coroutine's frame keeps the client, context and target alive
// for as long as withDeadline runs it.
Task<Result<std::shared_ptr<tunnel::Stream>>> openStream(std::shared_ptr<tunnel::Client> client,
                                                         Context ctx, std::string target) {
  co_return co_await client->Dial(ctx, target);
}

// The second field stays empty here; checkDeployIP fills in Egress only when the probe gave an
// address.
DeployIPResult resultOf(std::string ip, std::string_view status, std::string err) {
  return DeployIPResult{std::move(ip), "", std::string(status), std::move(err)};
}

// A failed or late lookup gives an empty list, which the caller handles like a name that matches
// none of the server's addresses.
Task<std::vector<std::string>> resolveAll(std::string host) {
  const std::optional<TimePoint> deadline = SteadyClock::now() + kResolveTimeout;
  auto lookup = LookupIP(host, deadline);
  auto addrs = co_await std::move(lookup);
  std::vector<std::string> out;
  if (addrs) {
    for (const auto& a : *addrs) out.push_back(a.to_string());
  }
  co_return out;
}

}  // namespace

std::vector<std::string> parseServerIPs(std::string_view probeOutput) {
  // Keyed by number, the set drops an address found under both markers and yields the rest in
  // ascending order.
  std::set<V4> set;
  auto add = [&](V4 a) {
    if (!skippedAddr(a)) set.insert(a);
  };
  const std::string ips = markerVal(probeOutput, "IPS");
  const std::string local = markerVal(probeOutput, "LOCAL");
  for (std::string_view item : Split(ips, ",")) {
    if (auto a = parseV4(TrimSpace(item))) add(*a);
  }
  for (std::string_view item : Split(local, ",")) {
    item = TrimSpace(item);
    const size_t slash = item.find('/');
    // LOCAL entries count only with a prefix length; a bare address or a malformed prefix is
    // passed over without spoiling the other entries.
    if (slash == std::string_view::npos) continue;
    auto start = parseV4(item.substr(0, slash));
    int64_t bits = 0;
    if (!start || !ParseInt(item.substr(slash + 1), bits) || bits < 0 || bits > 32) continue;
    // Shifting a 32-bit value by 32 is undefined, hence the separate case for /0. For /29 the
    // shift is 3 and the mask 0xFFFFFFF8.
    const V4 mask = bits == 0 ? 0 : ~V4(0) << (32 - bits);
    const V4 net = *start & mask;
    // A block of skipped addresses (127.0.0.0/8 is a local route) adds nothing: pass it at once.
    if (skippedAddr(net) && skippedAddr(net | ~mask)) continue;
    // Expansion starts at the address as written, not at the base of its block: last octet 10 with
    // /29 gives 10 to 15, leaving out 8 and 9. The size test keeps a wide block from being walked
    // to its end, and the 64-bit counter can pass 0xFFFFFFFF and stop, where a 32-bit one would
    // wrap to 0 and go on.
    for (uint64_t a = *start; set.size() < kMaxServerIPs && (V4(a) & mask) == net && a <= 0xFFFFFFFFu;
         ++a) {
      add(V4(a));
    }
  }
  std::vector<std::string> out;
  for (V4 a : set) {
    // Needed besides the loop's limit because the addresses from IPS are added without one; the
    // lowest kMaxServerIPs are kept.
    if (out.size() == kMaxServerIPs) break;
    out.push_back(v4Text(a));
  }
  return out;
}

std::string probeHostPort(std::string_view url) {
  auto u = boost::urls::parse_uri_reference(url);
  if (!u || !u->has_authority()) return {};
  const std::string host = u->host_address();
  if (host.empty()) return {};
  std::string port;
  // A URL with a colon but no digits after it has a port that is present and empty; it gets the
  // default like a URL without a port.
  if (u->has_port() && !u->port().empty()) {
    port = u->port();
  } else {
    port = u->scheme() == "http" ? "80" : "443";
  }
  return JoinHostPort(host, port);
}

std::string ipSummary(const std::vector<DeployIPResult>& results) {
  if (results.empty()) return {};
  const auto ok = std::count_if(results.begin(), results.end(),
                                [](const DeployIPResult& r) { return r.Status == kStatusOK; });
  // The total includes skipped and failed addresses, so the text shows how many of all results
  // were confirmed.
  return Sprintf(kSummary, results.size(), ok);
}

Task<Result<std::string>> probeEgress(Context ctx, std::shared_ptr<tunnel::Client> client,
                                      std::string url) {
  http::ClientOptions opt;
  // The lambda holds its own reference to the client and sends each connection of the HTTP client
  // through the tunnel, so the probe's service sees the server's outgoing address and not this
  // machine's.
  opt.dial = [client](const Context& c, std::string_view, std::string_view address) {
    return dialStream(client, c, std::string(address));
  };
  opt.bodyLimit = kProbeBodyLimit;
  opt.bodyLimitMode = http::BodyLimit::kCut;
  opt.keepPartialBody = true;
  opt.timeout = kProbeTimeout;
  http::Request req;
  req.url = std::move(url);
  req.headers = {{"User-Agent", "Mozilla/5.0"}};
  auto exchange = http::Do(ctx, std::move(req), opt);
  auto resp = co_await std::move(exchange);
  if (!resp) co_return Fail(resp.error());
  std::string_view body = resp->body;
  // Holds the search to the first 4096 bytes whatever length the client delivered.
  if (body.size() > kProbeBodyLimit) body = body.substr(0, kProbeBodyLimit);
  std::string ip = engine::FirstIPv4(body);
  // The HTTP status does not decide: an error page that contains an IPv4 address still counts as
  // an answer. The status only goes into the message when no address is found.
  if (ip.empty()) co_return Fail(Sprintf(kErrProbeNoIP, resp->status));
  co_return ip;
}

Task<Status> dialPublic(std::shared_ptr<tunnel::Client> client, std::string target) {
  const std::optional<TimePoint> openBy = SteadyClock::now() + kTargetOpenTimeout;
  const Context ctx = Context().WithDeadline(*openBy);
  auto open = withDeadline(openStream(client, ctx, target), openBy);
  auto st = co_await std::move(open);
  if (!st) co_return Fail(st.error());
  auto stream = std::move(*st);
  char byte = 0;
  const std::optional<TimePoint> readBy = SteadyClock::now() + kTargetReadTimeout;
  // An opened stream does not yet prove that the target was reached, so a one-byte read gives a
  // late refusal time to arrive. A target that waits for the client to speak first stays silent,
  // so the timeout counts as success, and so does an orderly end; other read errors mean failure.
  // A silent target therefore costs the full 2 s.
  auto reading = withDeadline(stream->ReadSome(net::buffer(&byte, 1)), readBy);
  auto read = co_await std::move(reading);
  stream->Close();
  if (!read && !read.error().Is(ErrorKind::kTimeout) && !read.error().Is(ErrorKind::kEOF)) {
    co_return Fail(read.error());
  }
  co_return Status{};
}

Task<DeployIPResult> checkDeployIP(std::string addr, int64_t port, std::string password,
                                   std::string pin, std::string probeURL,
                                   std::vector<std::string> targets, bool useProbe) {
  const Context ctx = Context().WithTimeout(kCheckTimeout);
  const auto ex = co_await net::this_coro::executor;
  auto made = tunnel::Client::NewClient(ex, tunnel::Config{joinAddr(addr, port), password, pin, ""});
  if (!made) co_return resultOf(addr, kStatusUnreachable, shortErr(made.error()));
  std::shared_ptr<tunnel::Client> client = *made;
  // Closes the client on every way out, early returns and cancellation included; the probe's
  // dialer and the streams may still hold references, so letting go of this one would not be
  // enough.
  struct Closer {
    std::shared_ptr<tunnel::Client> c;
    ~Closer() { c->Close(); }
  } closer{client};

  auto opening = client->Session(ctx);
  auto session = co_await std::move(opening);
  // Failing here means the server itself was not reached at this address, which is kept apart from
  // kStatusTarget, where the tunnel works but nothing beyond it answers.
  if (!session) co_return resultOf(addr, kStatusUnreachable, shortErr(session.error()));

  std::string note(kNoteNoProbe);
  if (useProbe) {
    auto probing = probeEgress(ctx, client, probeURL);
    auto egress = co_await std::move(probing);
    if (egress) {
      DeployIPResult r = resultOf(addr, kStatusOK, "");
      r.Egress = *egress;
      // Compared as text, which works because deployMultiIP passes addresses in the plain dotted
      // form. A different address is a mismatch and ends the check; the outside targets are not
      // tried.
      if (*egress != addr) {
        r.Status = kStatusMismatch;
        r.Err = std::string(kErrMismatch) + *egress;
      }
      co_return r;
    }
    // A failed probe says nothing about the tunnel, so the reason is kept as a note and the
    // targets decide between unverified and target.
    note = Sprintf(kNoteProbeFailed, shortErr(egress.error()));
  }
  // This text survives only when the list of targets is empty; otherwise the error of the last
  // target tried replaces it.
  Error last("no outside target");
  for (const auto& t : targets) {
    auto dialing = dialPublic(client, t);
    auto st = co_await std::move(dialing);
    if (st) co_return resultOf(addr, kStatusUnverified, note);
    last = st.error();
  }
  co_return resultOf(addr, kStatusTarget, Sprintf(kErrNoTarget, shortErr(last)));
}

namespace {

// The checks of the other addresses: a gate of kDeployIPParallel slots, taken before a check
// starts and given back when it ends, and a count of those still running.
struct Fanout {
  std::counting_semaphore<kDeployIPParallel> gate{kDeployIPParallel};
  std::mutex mu;
  std::condition_variable cv;
  size_t running = 0;
  std::atomic<size_t> finished{0};
  std::vector<DeployIPResult> slots;
  Progress progress;
  size_t total = 0;

  void done() {
    const size_t n = finished.fetch_add(1) + 1;
    // The entry address was checked before the fan-out and is not in `finished`, hence n + 1: with
    // 100 addresses the first report, at n = 32, says 33/100. It comes before `running` drops, so
    // it cannot follow the final summary.
    if (n % kDeployIPParallel == 0 && progress) progress(Sprintf(kProgChecked, n + 1, total));
    gate.release();
    std::lock_guard lk(mu);
    --running;
    cv.notify_all();
  }
};

// Reports the check as finished however its frame ends: cancelled at shutdown, or destroyed
// without ever running (io threads gone, group refusing). It is a parameter of the check's
// coroutine, so the frame owns it from the start.
struct FinishGuard {
  std::shared_ptr<Fanout> f;
  explicit FinishGuard(std::shared_ptr<Fanout> fan) : f(std::move(fan)) {}
  // Moving empties the source's pointer, so of all the moved copies only the last one reports.
  // Assignment is deleted because overwriting `f` would lose a report and leave deployMultiIP
  // waiting.
  FinishGuard(FinishGuard&& o) noexcept = default;
  FinishGuard(const FinishGuard&) = delete;
  FinishGuard& operator=(const FinishGuard&) = delete;
  FinishGuard& operator=(FinishGuard&&) = delete;
  ~FinishGuard() {
    if (f) f->done();
  }
};

Task<void> runCheck(FinishGuard guard, size_t slot, Task<DeployIPResult> check) {
  const std::shared_ptr<Fanout>& f = guard.f;
  try {
    DeployIPResult r = co_await std::move(check);
    // Needs no lock: each check writes its own slot, the vector no longer grows, and the caller
    // reads it only after seeing `running` at 0 under the mutex. The guard is a parameter and
    // outlives the body, so the slot is filled before done() runs.
    f->slots[slot] = std::move(r);
  } catch (...) {
    // cancelled at shutdown: the slot keeps its "unreachable" default
  }
}

}  // namespace

MultiIPOutcome deployMultiIP(const DeployRunner& run, std::string_view pin,
                             std::vector<std::string> list, const Progress& progress,
                             const DeployParams& p) {
  // Blocks until all checks have ended, so it must be called from a thread other than the io
  // threads that run them. The entered line is returned first whatever its own check says.
  MultiIPOutcome out;
  out.lines.push_back(p.line);

  std::optional<std::string> entry;
  auto inList = [&](const std::string& a) {
    return std::find(list.begin(), list.end(), a) != list.end();
  };
  // A literal is rewritten in plain form before the comparison with the list; any other host is
  // resolved, and the first resolved address that the server also lists becomes the entry.
  if (auto v4 = parseV4(p.host)) {
    if (inList(v4Text(*v4))) entry = v4Text(*v4);
  } else {
    auto addrs = run.Run(resolveAll(p.host));
    if (addrs) {
      for (const auto& a : *addrs) {
        if (inList(a)) {
          entry = a;
          break;
        }
      }
    }
  }
  if (!entry) {
    // With fewer than two addresses there is no mapping to explain, so the note stays empty.
    // Either way only the entered line is returned, with no results.
    if (list.size() >= 2) out.note = Sprintf(kNoteBehindNAT, p.host, list.size());
    return out;
  }
  // Behind a public entry, the server's private addresses belong to its own network and are
  // dropped; with a private entry they all stay. The list must hold valid IPv4 text, since the
  // parse result is used unchecked.
  if (!privateAddr(*parseV4(*entry))) {
    std::erase_if(list, [](const std::string& a) { return privateAddr(*parseV4(a)); });
  }

  std::vector<std::string> targets;
  if (std::string hp = probeHostPort(p.probeURL); !hp.empty()) targets.push_back(std::move(hp));
  targets.emplace_back(kPublicTarget);

  const std::string pinText(pin);
  // The entry is checked alone and first because its verdict decides whether the others are
  // checked at all and whether they use the probe.
  auto first = run.Run(checkDeployIP(*entry, p.port, p.password, pinText, p.probeURL, targets,
                                     true));
  out.results.push_back(first ? std::move(*first)
                              : resultOf(*entry, kStatusUnreachable, "context canceled"));
  std::vector<std::string> others;
  for (const auto& a : list) {
    if (a != *entry) others.push_back(a);
  }
  if (out.results.front().Status == kStatusUnreachable) {
    for (const auto& a : others) out.results.push_back(resultOf(a, kStatusSkipped, std::string(kErrSkipped)));
    return out;
  }

  progress(Sprintf(kProgChecking, list.size()));
  // Either verdict shows that the probe answered through this server. If it did not, the others go
  // straight to the targets instead of each waiting up to 12 s for it.
  const bool useProbe = out.results.front().Status == kStatusOK ||
                        out.results.front().Status == kStatusMismatch;
  auto f = std::make_shared<Fanout>();
  f->progress = progress;
  f->total = list.size();
  // All slots exist before the first spawn, so no running check sees the vector reallocate.
  for (const auto& a : others) f->slots.push_back(resultOf(a, kStatusUnreachable, "context canceled"));
  for (size_t i = 0; i < others.size(); ++i) {
    f->gate.acquire();
    {
      std::lock_guard lk(f->mu);
      // Counted before the spawn, because a refused one runs done() at once and would otherwise
      // take the count below zero.
      ++f->running;
    }
    auto check = checkDeployIP(others[i], p.port, p.password, pinText, p.probeURL, targets,
                               useProbe);
    // A refused spawn destroys the check's frame, and its guard reports it done.
    (void)run.tasks->Spawn(run.io().get_executor(), runCheck(FinishGuard(f), i, std::move(check)),
                           "deploy check");
  }
  {
    std::unique_lock lk(f->mu);
    f->cv.wait(lk, [&] { return f->running == 0; });
  }

  int ok = 0, unverified = 0, failed = 0;
  for (const auto& r : out.results) {
    ok += r.Status == kStatusOK;
    unverified += r.Status == kStatusUnverified;
  }
  for (const auto& r : f->slots) {
    ok += r.Status == kStatusOK;
    unverified += r.Status == kStatusUnverified;
  }
  const int total = static_cast<int>(list.size());
  // The total includes the entry, so what is left over is whatever was neither ok nor unverified:
  // of 10 addresses with 7 ok and 2 unverified, 1 failed.
  failed = total - ok - unverified;
  if (failed > 0 || unverified > 0) {
    progress(Sprintf(kProgSummary, total, ok, unverified, failed));
  } else {
    progress(Sprintf(kProgAllOK, ok));
  }
  for (auto& r : f->slots) {
    if (r.Status == kStatusOK || r.Status == kStatusUnverified) {
      // The new line copies the entered one, password and pin included where it has them, and
      // changes only the address. Results follow the order of the list, not the order in which
      // checks ended.
      Json line = p.line;
      line["ip"] = r.IP;
      out.lines.push_back(std::move(line));
    }
    out.results.push_back(std::move(r));
  }
  return out;
}

}  // namespace velk::app
