#pragma once
// The engine manager: configuration, the pool, rules, statistics and limits, and while running
// the listener and the session pipeline. It runs its own io threads; its public operations are
// called from other threads (never from inside its io threads, which Stop waits on).

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/taskgroup.hpp"
#include "engine/limit.hpp"
#include "engine/line.hpp"
#include "engine/pool.hpp"
#include "engine/rule.hpp"
#include "engine/session.hpp"
#include "engine/stats.hpp"
#include "engine/validate.hpp"
#include "platform/procinfo.hpp"

namespace velk::engine {

struct Config {
  std::string Listen;
  std::string Probe;
  bool TransparentTCP = false;
};

inline constexpr std::string_view kDefaultListen = "127.0.0.1:1081";
/// Answers with the caller's public IP address as plain text.
inline constexpr std::string_view kDefaultProbeURL = "https://ifconfig.me/ip";

class socks5Inbound;
class apiServer;

/// Cooldowns are swept this often while the engine runs.
inline constexpr std::chrono::seconds kSweepInterval{15};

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
  /// Stores the probe URL (checked by the validator once it exists).
  Status SetProbe(std::string_view url);
  Status SetTransparentTCP(bool on);
  void SetConcurrent(bool on);
  bool Concurrent() const;
  Status SetRule(std::string_view process, std::string_view target);
  void RemoveRule(std::string_view process);
  void SetDayTraffic(int64_t up, int64_t down);
  std::pair<int64_t, int64_t> DayTraffic() const;

  /// Routes one session: a rule's line, direct, a refusal, or the pool's pick.
  Result<Resolved> resolve(const Session& s);

  std::string Listen() const;
  std::string Probe() const;
  bool TransparentTCP() const;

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

  /// The compatibility HTTP API (loopback only). Stop closes it with the engine.
  Status ServeAPI(std::string_view addr);
  void StopAPI();
  /// The API's bound address while serving ("" otherwise).
  std::string APIAddr() const;

  net::io_context& IOContext() { return ioc_; }

 private:
  bool isSelfTarget(std::string_view dst) const;
  std::shared_ptr<TaskGroup> currentRun() const;
  Task<void> relayLoop(std::shared_ptr<Inbound> in);
  Task<void> handleSession(std::shared_ptr<Session> s);
  Task<void> sweepLoop();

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
  std::shared_ptr<apiServer> api_;  // guarded by mu_; served on the io threads

  // Declared last: the io threads stop before anything they use is destroyed.
  net::io_context ioc_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace velk::engine
