#pragma once
// The engine manager: configuration, the pool, rules, statistics and limits, and while running
// the listener and the session pipeline. It runs one io_context per core, each on one thread; a
// client connection stays on the context that accepted it (a tunnel line's connections move once,
// onto the context of the line's tunnel session). Its public operations are called from other
// threads (never from inside its io threads, which Stop waits on).

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "common/context.hpp"
#include "common/iopool.hpp"
#include "common/error.hpp"
#include "common/taskgroup.hpp"
#include "engine/dial.hpp"
#include "engine/limit.hpp"
#include "engine/line.hpp"
#include "engine/pool.hpp"
#include "engine/rule.hpp"
#include "engine/session.hpp"
#include "engine/stats.hpp"
#include "engine/validate.hpp"
#include "platform/procinfo.hpp"
#include "platform/transparent.hpp"

namespace velk::engine {

struct Config {
  std::string Listen;
  std::string Probe;
  bool TransparentTCP = false;
};

inline constexpr std::string_view kDefaultListen = "127.0.0.1:1081";
/// Answers with the caller's public IP address as plain text.
inline constexpr std::string_view kDefaultProbeURL = "https://ifconfig.me/ip";
/// Benchmarks and latency probes connect here when the probe URL names no host.
inline constexpr std::string_view kDefaultBenchmarkTarget = "www.cloudflare.com:443";

class socks5Inbound;
class transparentTCPInbound;
class ClientPolicy;
class apiServer;

/// Cooldowns are swept this often while the engine runs.
inline constexpr std::chrono::seconds kSweepInterval{15};
/// The validation after Start may take 20 s plus 0.4 s per line, at most 2 minutes.
inline constexpr std::chrono::milliseconds kInitialValidateBase{20000};
inline constexpr std::chrono::milliseconds kInitialValidatePerLine{400};
inline constexpr std::chrono::milliseconds kInitialValidateMax{120000};

class Manager {
 public:
  /// Empty arguments take the defaults.
  Manager(std::string listen, std::string probe, bool transparentTCP);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  Pool& GetPool() { return pool_; }
  RuleSet& Rules() { return rules_; }
  Stats& GetStats() { return stats_; }

  Status Start();
  Status Stop();
  bool Running() const;
  int64_t StartedAt() const;  // Unix ms of the last successful Start
  /// The address the listener is bound to while running ("" when stopped).
  std::string BoundAddr() const;

  Status SetListen(std::string_view addr);
  /// Checks and stores the probe URL and gives the manager a new validator for it.
  Status SetProbe(std::string_view url);
  Status SetTransparentTCP(bool on);
  void SetConcurrent(bool on);
  bool Concurrent() const;
  Status SetRule(std::string_view process, std::string_view target);
  void RemoveRule(std::string_view process);
  /// Today's totals (the engine starts a new day from zero at local midnight by itself).
  void SetDayTraffic(int64_t up, int64_t down);
  std::pair<int64_t, int64_t> DayTraffic() const;
  /// Totals saved for a date: restored when it is today, zero otherwise.
  void RestoreDayTraffic(std::string_view date, int64_t up, int64_t down);
  /// The day's totals with the local date they belong to, for saving.
  DayTotals::Snapshot DayTrafficWithDate() const;

  /// Serve connections whose socket belongs to another user of this machine (off by default:
  /// they are refused). Takes effect for connections that arrive afterwards.
  void SetAllowOtherUsers(bool on);
  bool AllowOtherUsers() const;
  /// Descriptors kept free below the process's limit: new client connections are refused
  /// while fewer remain. Negative restores the default.
  void SetDescriptorReserve(long n);
  /// Bounds on SOCKS5 UDP associations per client program and in all (below 1: the default).
  void SetUDPLimits(int perClient, int total);
  /// UDP associations held now.
  int UDPAssociations() const;

  /// Routes one session: a rule's line, direct, a refusal, or the pool's pick.
  Result<Resolved> resolve(const Session& s);

  std::string Listen() const;
  std::string Probe() const;
  bool TransparentTCP() const;
  /// True while a redirection controller is running for the engine.
  bool WFPActive() const;

  /// Starts the redirection controller for the transparent listener at an address; replaceable
  /// (tests). Set before Start.
  using WFPControllerStarter =
      std::function<Result<std::unique_ptr<platform::RedirectController>>(std::string_view addr)>;
  void SetWFPControllerStarter(WFPControllerStarter f) { startWFPController_ = std::move(f); }
  /// The transparent listener's address (fixed in production; tests move it). Set before Start.
  void SetTransparentListen(std::string addr) { transparentListen_ = std::move(addr); }

  /// Imports pasted text or JSON specs; returns how many lines were added.
  Result<int> AddLineText(std::string_view text);
  struct AddCounts {
    int added = 0;
    int skipped = 0;
  };
  AddCounts addSpecs(const std::vector<LineSpec>& specs);
  void setImportStats(int skipped, int bad);
  int LastSkipped() const;
  int LastBad() const;

  // Validation, latency and benchmarks. The blocking forms are for threads other than the
  // manager's own; code on the io threads awaits the coroutine forms.
  ValidateOutcome ValidateAll(const Context& ctx);
  ValidateOutcome ValidateIDs(const Context& ctx, const std::vector<int>& ids);
  ValidateOutcome ValidateLines(const Context& ctx, const std::vector<int>& ids, bool explicit_);
  Task<ValidateOutcome> validateAllAsync(Context ctx);
  Task<ValidateOutcome> validateLinesAsync(Context ctx, std::vector<int> ids, bool explicit_);
  /// The validator in use; SetProbe replaces it, and a run keeps the one it started with.
  std::shared_ptr<const Validator> GetValidator() const;

  /// Times one connection to `target` through the line (not the direct line).
  LatencyResult ProbeLatency(const Context& ctx, const LinePtr& line, std::string_view target,
                             SteadyClock::duration timeout);
  Task<LatencyResult> probeLatencyAsync(Context ctx, LinePtr line, std::string target,
                                        SteadyClock::duration timeout);
  /// Probes every pooled line that is not expired; only successes are in the map.
  using LatencyMap = std::unordered_map<LinePtr, int64_t>;
  LatencyMap ProbeLines(const Context& ctx, std::string_view target,
                        SteadyClock::duration timeout);
  Task<LatencyMap> probeLinesAsync(Context ctx, std::string target, SteadyClock::duration timeout);
  /// Benchmarks the lines with these ids against BenchmarkTarget(Probe()), one sample at a time.
  std::vector<BenchResult> Bench(const Context& ctx, const std::vector<int>& ids, int count);
  Task<std::vector<BenchResult>> benchAsync(Context ctx, std::vector<int> ids, int count,
                                            std::string target);

  /// The compatibility HTTP API (loopback only). Stop closes it with the engine.
  Status ServeAPI(std::string_view addr);
  void StopAPI();
  /// The API's bound address while serving ("" otherwise).
  std::string APIAddr() const;

  /// One of the io contexts, in turn: for work that belongs to no connection.
  net::io_context& IOContext() { return io_.Next(); }
  IoPool& IO() { return io_; }

  /// Test hook: called on the session's thread at each step of a session's life ("accepted",
  /// "routed", "dialled", "relaying", "recorded"). Set before Start; not for production use.
  using StepHook = std::function<void(const Session&, std::string_view step)>;
  void SetStepHook(StepHook h) { stepHook_ = std::move(h); }

 private:
  bool isSelfTarget(std::string_view dst) const;
  /// The ports of the running listeners (the configured one while stopped).
  ListenerPorts listenerPorts() const;
  std::shared_ptr<TaskGroup> currentRun() const;
  Task<void> handleSession(std::shared_ptr<Session> s);
  struct dialled {
    std::shared_ptr<Conn> upstream;
    LinePtr line;
    uint64_t tid = 0;
  };
  /// Routes and dials with failover; none once it has answered the client and closed it.
  Task<std::optional<dialled>> routeAndDial(std::shared_ptr<Session> s);
  Task<void> relayAndRecord(std::shared_ptr<Session> s, std::shared_ptr<Conn> upstream,
                            LinePtr line, uint64_t trackerID);
  void step(const Session& s, std::string_view what) const {
    if (stepHook_) stepHook_(s, what);
  }
  Task<void> sweepLoop();
  /// The transparent listener and its running controller, or the first failure.
  Result<std::pair<std::shared_ptr<transparentTCPInbound>,
                   std::unique_ptr<platform::RedirectController>>>
  startTransparent(const std::shared_ptr<TaskGroup>& run);
  Task<ValidateOutcome> validateLines(Context ctx, std::vector<LinePtr> lines, bool explicit_);
  Task<void> initialValidation(Context ctx);
  template <class T>
  T runBlocking(Task<T> task);

  // Declared first, so the contexts outlive every member holding I/O objects on them (tunnel
  // clients of lines made by validations, probes or benchmarks, the inbound, the API server).
  // The destructor shuts it down, destroying suspended coroutine frames while the members those
  // frames point into still exist.
  IoPool io_;

  // Serialises Start and Stop as a whole (neither awaits anything), so a Stop never sees a run
  // Start is still setting up. (Cancelling tasks before their first step is TaskGroup's
  // concern: it emits only to tasks whose spawn has completed.)
  std::mutex lifecycle_;
  mutable std::shared_mutex mu_;
  Config cfg_;
  Pool pool_;
  RuleSet rules_;
  RateLimiter limiter_;
  Stats stats_{pool_, limiter_};
  std::shared_ptr<platform::ProcessInfo> procs_;
  int lastSkipped_ = 0;
  int lastBad_ = 0;
  bool running_ = false;
  bool concurrent_ = false;
  int64_t started_ = 0;
  std::shared_ptr<TaskGroup> run_;
  std::shared_ptr<socks5Inbound> in_;
  std::shared_ptr<transparentTCPInbound> transparent_;
  std::unique_ptr<platform::RedirectController> wfpRedirect_;
  ListenerPorts ports_;  // of the running listeners
  WFPControllerStarter startWFPController_;
  std::string transparentListen_;
  const uint32_t selfPID_;
  const std::shared_ptr<ClientPolicy> policy_;
  std::shared_ptr<apiServer> api_;  // guarded by mu_; served on the io threads
  std::shared_ptr<const Validator> val_;  // guarded by mu_; null until SetProbe
  StepHook stepHook_;
};

}  // namespace velk::engine
