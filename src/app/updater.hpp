#pragma once
// The updater: finds a newer signed release, stages it beside the program, and hands it to the
// update helper when the user is idle. Time, the engine's state and the way the helper starts
// come through hooks, so every rule runs in tests without waiting or real processes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "release/client.hpp"
#include "release/manifest.hpp"

namespace velk::app {

inline constexpr std::string_view kErrUpdateUnsupported = "当前运行方式不支持自动更新";
inline constexpr std::string_view kErrUpdateBusy = "更新操作正在进行，请稍候";
inline constexpr std::string_view kErrNoUpdate = "还没有可更新的版本";
inline constexpr std::string_view kNoReleaseKey = "这个版本没有内置更新签名公钥，不能自动更新";
inline constexpr std::string_view kStagingDir = "update-staging";
inline constexpr std::string_view kFailedFile = "update-failed.json";
inline constexpr std::string_view kOkFile = "update-ok.json";
/// The project file at the root of a source checkout: a program run from there never updates.
inline constexpr std::string_view kCheckoutMarker = "CMakeLists.txt";

using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;

/// The release that failed last ("update-failed.json").
struct failedUpdate {
  std::string version;
  std::string sha256;
  std::string at;
  std::string reason;
};
/// Writes the record (two-space JSON, rw-r--r--), the reason cut to 300 characters plus "…";
/// the folder is created when missing.
Status writeFailed(const std::string& path, const std::string& version, const std::string& sha256,
                   const std::string& reason, WallTime now);
/// Only a record whose version parses.
std::optional<failedUpdate> readFailed(const std::string& path);

/// Whether anything (a link included) is at `path`.
bool pathExists(const std::string& path);
/// RFC 3339 in local time with its offset; with `nanos` the fraction of the second too.
std::string rfc3339Local(WallTime t, bool nanos);

/// The text shown for a failed check or download.
std::string friendlyUpdateErr(const Error& e);
/// "片刻" below one second, else "%d 秒".
std::string secondsText(std::chrono::milliseconds d);

struct UpdaterHooks {
  std::function<void(const Json&)> emit;
  std::function<void(const std::string&)> log;
  /// Starts the helper and quits on its ready; null: launchHelper.
  std::function<Status(bool relaunch, bool hidden)> applyFn;
  /// (acceleration runs, "busy" or empty).
  std::function<std::pair<bool, std::string>()> engine;
  /// Bytes up + down + active sessions; null when there is no engine.
  std::function<uint64_t()> activity;
  std::function<bool()> hidden;
  std::function<void()> quit;
  std::function<WallTime()> now;
  /// The process-wide resume flag is still set.
  std::function<bool()> resumeFlag;
  /// Stops acceleration for a manual installation.
  std::function<Status()> stopEngine;
  /// Helper options that make the relaunched program serve what this one serves (the
  /// headless program's front end: "--ui-listen" and its address); null: none.
  std::function<std::vector<std::string>()> relaunchArgs;
  /// Told when a helper that relaunches reported ready, right before quit.
  std::function<void()> handingOver;
};

struct UpdaterConfig {
  std::string exePath;  // empty: unknown
  std::string dataDir;
  std::string version;
  std::string pub;
  bool enabled = true;
  std::string configURL;  // "update_url"
  std::string defaultURL;
  /// CA certificates (PEM) trusted besides the system's, for a test service.
  std::string extraCAPem;
  /// Off in tests that drive tick() themselves.
  bool runLoop = true;
  std::chrono::milliseconds helperReadyTimeout{20000};
};

class Updater {
 public:
  Updater(UpdaterConfig cfg, UpdaterHooks hooks);
  /// Ends the loop and waits for the tasks it started.
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  /// Once: clean-up, the staged release of an earlier run, the loop.
  void start();
  Json status();
  void emitState();

  bool supported() const { return supported_; }
  const std::string& reason() const { return reason_; }
  const std::string& installDir() const { return installDir_; }
  /// Start has run, the staged release is to be installed at once, and it is there.
  bool hasStagedUpdate();
  void setNotice(std::string text);
  void dismissNotice();
  void setEnabled(bool on);
  /// The exit action after the helper reported ready; set before start.
  void setQuit(std::function<void()> quit) { hooks_.quit = std::move(quit); }
  /// The user is active.
  void touch();

  /// True when a newer release is known afterwards.
  Result<bool> check();
  Status download(bool forced);
  void autoCheck();
  void tick();
  void apply(bool relaunch, bool hidden);
  Status launchHelper(bool relaunch, bool hidden);
  void recordFailure(const std::string& reason);

  // The service methods' behaviour.
  Result<Json> CheckForUpdate();
  Result<Json> DownloadUpdate();
  Result<Json> RetryUpdate();
  Result<Json> ApplyUpdate(bool stopFirst);
  /// Starts `fn` as a task the destructor waits for.
  void spawn(std::function<void()> fn);

 private:
  WallTime now() const { return hooks_.now ? hooks_.now() : WallClock::now(); }
  void log(const std::string& s) const {
    if (hooks_.log) hooks_.log(s);
  }
  void detectSupport();
  void cleanup();
  void loadStaged();
  void loop(bool stagedAtStart);
  Status stage(const release::Manifest& m, const std::string& envRaw);
  void report(int64_t done, int64_t total);
  std::string blockReason(WallTime t);  // under mu_
  void sampleActivity(WallTime t);      // under mu_
  bool quiet(WallTime t) const;         // under mu_
  bool newer(const release::Manifest& m) const;
  std::string stagingPath() const;
  /// Clears an operation's flag and sends the state on every exit of the operation.
  struct busyFlag {
    busyFlag(Updater* u, bool& flag) : u_(u), flag_(flag) {}
    ~busyFlag() {
      {
        std::lock_guard lk(u_->mu_);
        flag_ = false;
      }
      u_->emitState();
    }
    Updater* u_;
    bool& flag_;
  };
  std::string exeName() const;
  std::string helperName() const;

  UpdaterConfig cfg_;
  UpdaterHooks hooks_;
  std::mutex mu_;
  std::mutex applyMu_;
  std::string installDir_;
  bool supported_ = false;
  std::string reason_;
  std::string base_;
  std::optional<Error> baseErr_;
  std::unique_ptr<release::Client> client_;
  bool enabled_ = true;
  std::optional<release::Manifest> manifest_;
  std::string envRaw_;
  bool staged_ = false;
  bool downloading_ = false;
  bool checking_ = false;
  bool applying_ = false;
  bool bootApply_ = false;
  int progress_ = 0;
  WallTime readyAt_{};
  WallTime lastCheck_{};
  std::string lastErr_;
  std::string notice_;
  WallTime lastEmit_{};
  WallTime lastActivity_{};
  WallTime applyAt_{};
  uint64_t activityMark_ = 0;
  bool activitySeen_ = false;
  WallTime quietSince_{};
  bool resumePending_ = false;
  bool resume_ = false;
  std::optional<failedUpdate> failed_;
  bool failedMatch_ = false;
  bool started_ = false;
  std::string failedPath_;

  /// Aborts the update service request in flight when the updater goes away.
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stop_ = false;
  std::thread loop_;
  struct task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasksMu_;
  std::vector<task> tasks_;
};

class MethodTable;
class App;
/// Binds the eight update methods.
void RegisterUpdateMethods(MethodTable& t, App& app);

}  // namespace velk::app
