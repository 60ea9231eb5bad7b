#pragma once
// The application object: the configuration in memory and on disk, the one engine, the
// start-up sequence and the lifecycle hooks a window shell calls. Without a window (headless)
// the same object runs with an event sink that goes nowhere.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/applog.hpp"
#include "app/config.hpp"
#include "app/deploy.hpp"
#include "app/protect.hpp"
#include "app/procs.hpp"
#include "app/sysproxy.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "engine/manager.hpp"
#include "engine/procid.hpp"
#include "platform/autostart.hpp"
#include "platform/power.hpp"
#include "platform/secret.hpp"
#include "platform/sysproxy.hpp"

namespace velk::app {

/// The product's display name; also the data folder's name.
inline constexpr std::string_view kProductName = "VELK加速器";
inline constexpr std::string_view kVersion = "1.0.1";
/// Where the compatibility API listens while acceleration runs.
inline constexpr std::string_view kCompatAPIAddr = "127.0.0.1:22999";
/// The single-instance identifier.
inline constexpr std::string_view kInstanceID = "VELK-Accel-9F3C6A12-4D5B-4E7A-8B21-1C0D6E2F5A84";
inline constexpr std::string_view kSecondLaunchMessage = "检测到重复启动，已切换到正在运行的窗口";
inline constexpr std::string_view kCompatAPIFailedPrefix = "兼容接口未启动：";
/// How often keep-fastest mode looks for a faster line.
inline constexpr std::chrono::seconds kKeepFastestInterval{60};

// ----- updates (updater.cpp)
/// kVersion, unless a build of the program set another one before anything else ran.
std::string RunningVersion();
void SetRunningVersion(std::string version);
// ----- end of updates

/// VELK_DATA_DIR, else $XDG_CONFIG_HOME/VELK加速器 (default ~/.config/VELK加速器), else the
/// current folder; created when missing.
std::filesystem::path dataDir();

/// What methods needing a window say when there is none.
inline constexpr std::string_view kShellNotReady = "界面还没准备好";
/// What a call hears when config.json was not applied in time (or the program ends first).
inline constexpr std::string_view kStartingMessage = "starting: 程序正在启动，配置还没有载入，请稍后再试";
/// How long a call waits for the configuration to be applied before it is refused.
inline constexpr std::chrono::seconds kConfigWait{30};
/// The event that tells the page about a problem with config.json (and its end).
inline constexpr std::string_view kConfigNoticeEvent = "config:notice";
inline constexpr std::string_view kSaveFailedPrefix = "配置没有保存：";
inline constexpr std::string_view kSavedAgainMessage = "配置已重新保存";

struct FileFilter {
  std::string name;     // "CSV (*.csv)"
  std::string pattern;  // "*.csv"
};

struct FileDialog {
  std::string title;
  std::string defaultName;  // save dialogs only
  std::vector<FileFilter> filters;
  /// Shown in the dialog beside the choice of file (a save dialog for a file that holds
  /// passwords in the clear says so); empty for none.
  std::string notice = {};
};

/// The shell context: receives the events meant for the front end and offers what only the
/// shell can (file dialogs, the clipboard, opening folders). Any method may be called from any
/// thread. The defaults suit a shell that has none of these.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Emit(std::string_view name, const Json& data) = 0;
  /// The path chosen in a save dialog; empty when cancelled.
  virtual Result<std::string> SaveFileDialog(const FileDialog&) { return std::string(); }
  /// The path chosen in an open dialog; empty when cancelled.
  virtual Result<std::string> OpenFileDialog(const FileDialog&) { return std::string(); }
  virtual Status SetClipboard(std::string_view) { return Fail(std::string(kShellNotReady)); }
  /// Shows a folder in the desktop's file manager.
  virtual Status OpenFolder(const std::filesystem::path&) {
    return Fail(std::string(kShellNotReady));
  }
};

/// The two services that tell a line's country from its exit address; hosts as "name" or
/// "name:port".
struct GeoServices {
  std::string jsonHost = "ip-api.com";  // JSON over plain HTTP
  std::string textHost = "ipinfo.io";   // text over HTTPS
  /// CA certificates (PEM) trusted for the HTTPS service besides the system's.
  std::string extraCAPem;
};

class CountryLookups;
class DesktopShell;
class Updater;
struct UpdaterConfig;
struct UpdaterHooks;

struct AppOptions {
  std::filesystem::path dataDir;
  /// Null: the current user's protector.
  std::shared_ptr<platform::SecretProtector> secrets;
  /// Null: an AppLogSink on dataDir.
  std::shared_ptr<LogSink> log;
  bool startHidden = false;  // "--hidden"
  bool resumeAccel = false;  // "--resume-accel"
  GeoServices geo;
  // ----- updates (updater.cpp)
  // The relaunch options, kept for the post-boot update confirmation.
  std::string updatedFrom;     // "--updated-from"
  std::string updateOkFile;    // "--update-ok-file"
  std::string updateRollback;  // "--update-rollback"
  // ----- end of updates
};

struct ProbeReply {
  int status = 0;
  std::string body;  // at most the byte limit
};

class App {
 public:
  /// The default configuration, the engine with its defaults, and the hook that keeps per-line
  /// limits on their lines when the pool renumbers.
  static std::unique_ptr<App> NewApp(AppOptions opt);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ----- lifecycle hooks (called by the shell; headless calls them itself)
  /// The window exists: keeps `ctx` for events and does the one-time start-up work.
  void startup(EventSink* ctx);
  /// The page has loaded: keeps `ctx` and starts `boot` as a task of its own.
  void domReady(EventSink* ctx);
  /// A close was requested; returns whether the window stays open (it hides instead, unless a
  /// real exit is under way).
  bool beforeClose();
  /// The shell ends: stops the start-up work and the ticker, stops the engine, saves.
  void shutdown();
  /// The real exit: saves and asks the shell to quit.
  void Quit();
  /// Creates the log folder when missing and asks the shell to show it (without waiting).
  void OpenLogDir();
  /// Clears the hidden flag; raising a window is the shell's part.
  void ShowWindow();
  /// What Quit calls to end the shell.
  void setShellQuit(std::function<void()> quit);

  /// The start-up sequence with its progress events; ends early when shutdown begins.
  void boot();
  /// Waits until a boot started by domReady has finished.
  void waitBoot();

  /// Applies config.json; until it has run, saves write nothing and awaitConfig waits.
  void loadConfig();
  /// Writes the current state; a failure is logged and shown once until a save works again.
  void saveConfig();
  /// Waits until loadConfig has applied the configuration; fails when that does not happen
  /// within kConfigWait or the program ends first. Every bound method passes through it.
  Status awaitConfig();

  /// Whether the probe URL answers at all (3 s, 512 bytes), whatever its status.
  bool quickProbe();
  /// GET `url` with "User-Agent: Mozilla/5.0"; at most `limit` bytes of the body.
  Result<ProbeReply> fetchProbe(const std::string& url, std::chrono::milliseconds timeout,
                                size_t limit);
  /// Whether the engine's listen address is non-empty and splits into host and port.
  bool engineSelfCheck() const;

  /// Starts the engine and, when switched on, the compatibility API (whose failure is logged
  /// and does not stop acceleration).
  Status startAccel();
  /// Stops the engine, which also closes the compatibility API.
  Status stopAccel();
  /// One round of keep-fastest mode.
  void keepFastest();
  /// Sends the status record to the front end.
  void pushStatus();
  /// A later launch of the program handed over to this one.
  void onSecondInstanceLaunch();

  /// One line in the application log (written off the caller's thread).
  void appendAppLog(std::string_view level, std::string_view message);
  /// The front end's log entry: level "info" when `level` is empty.
  void LogLine(std::string_view level, std::string_view message);
  /// Waits until every line logged so far is on disk (when the log is asynchronous).
  void flushLog();

  std::string Version() const { return RunningVersion(); }
  bool CompatAPI() const;

  engine::Manager& Engine() { return *eng_; }
  /// The stored settings with what the engine holds (lines with plain passwords, rules,
  /// default line, concurrent mode, keep-fastest, limits) filled in.
  Config ConfigSnapshot() const;
  const std::filesystem::path& CfgPath() const { return cfgPath_; }
  const std::filesystem::path& DataDir() const { return dataDir_; }
  bool Quitting() const;
  bool AutoFastestOn() const { return autoFastest_.load(); }
  bool WindowHidden() const { return windowHidden_.load(); }

  // ----- service interface: status, acceleration, settings, rules, traffic, limits (service.cpp)

  /// The record of the "status" event and of the bound method "Status".
  struct StatusRecord {
    bool running = false;
    int64_t uptime = 0;  // whole seconds since the engine started; 0 when stopped
    std::string listen;
    std::string probe;
    int64_t lines = 0;
    int64_t healthy = 0;
    int64_t active = 0;
    int64_t accepted = 0;
    int64_t forwarded = 0;
    int64_t failed = 0;
    int64_t bytesUp = 0;
    int64_t bytesDown = 0;
    std::string egressIP;
    bool sysProxy = false;
    bool wfpTCP = false;
    bool wfpActive = false;
    int64_t dayUp = 0;
    int64_t dayDown = 0;
    std::string version;
    Json ToJSON() const;
  };
  /// State of the transparent-TCP component (driver, catalog, INF, controller, service).
  struct WFPDriverStatus {
    bool driverFile = false;
    bool catalogFile = false;
    bool infFile = false;
    bool controllerFile = false;
    bool servicePresent = false;
    bool serviceRunning = false;
    bool available = false;  // all four files exist
    bool configured = false;
    bool active = false;
    std::string message;
    Json ToJSON() const;
  };
  struct RuleView {
    std::string process;
    std::string target;  // "block", "direct" or the line id in decimal
  };

  /// Takes no lock of App's own: engine accessors and atomics only.
  StatusRecord GetStatus() const;
  /// Starts the engine, the compatibility API when switched on, the system proxy, the tray
  /// state and the background status pushes; the engine's error is returned unchanged.
  Result<StatusRecord> StartEngine();
  /// Gives back the system proxy and stops the engine and the background work; the stop error
  /// is returned.
  Result<StatusRecord> StopEngine();
  /// The first IPv4 address the probe URL answers with.
  Result<std::string> ProbeTest();

  Status SetListen(std::string_view addr);
  Status SetProbe(std::string_view url);
  bool SetConcurrent(bool on);
  bool ConcurrentMode() const;
  /// Stores the switch; while accelerating also starts or stops the API. An API that fails to
  /// start is an error, and the stored switch stays on for the next start.
  Result<bool> SetCompatAPI(bool on);
  bool WFPTCP() const;
  Result<bool> SetWFPTCP(bool on);
  WFPDriverStatus WFPStatus() const;
  engine::DriverStatus DriverStatus() const;
  /// Replaces the transparent-TCP component check (tests).
  void setWFPCheck(std::function<WFPDriverStatus()> check);

  /// Sorted by process name.
  std::vector<RuleView> Rules() const;
  Status SetRule(std::string_view process, std::string_view target);
  void DelRule(std::string_view process);

  std::vector<engine::SessionInfo> Sessions() const;
  bool KillSession(uint64_t id);
  std::vector<engine::TrafficItem> TrafficByProcess() const;
  std::vector<engine::TrafficItem> TrafficByLine() const;
  void ResetTraffic();
  /// Newest first.
  std::vector<engine::ConnRecord> ConnHistory() const;
  /// The last `minutes` (30 when 0 or less) in steps of `stepSec` (10 when 0 or less).
  std::vector<engine::Sample> TrafficSeries(int64_t minutes, int64_t stepSec);

  /// The connection history as a CSV file the user picks; an empty path when cancelled.
  Result<std::string> ExportHistoryCSV();
  /// The front end's event log as a text file the user picks; an empty path when cancelled.
  Result<std::string> SaveEvents(const std::vector<std::string>& lines);

  engine::RateLimiter::Settings RateLimits() const;
  void SetRateLimit(int64_t kbps);
  void SetProcessRate(const std::string& process, int64_t kbps);
  void SetLineRate(int64_t lineID, int64_t kbps);

  // ----- end of service interface

  /// The shell context, null while there is none.
  EventSink* Shell() const { return ctx_.load(); }

  /// Starts one background country lookup over every line of the pool; returns at once.
  void startCountryLookup();
  /// Shows the current line and state in the tray (a no-op until there is a tray).
  void refreshTray();
  /// Takes over / gives back the system proxy while accelerating (sysproxy.cpp).
  Status enableSysProxy();
  void disableSysProxy();

  // ----- line management (lines.cpp)

  /// Counts of one text import: lines added, duplicates skipped, entries that did not parse.
  struct ImportResult {
    int added = 0;
    int skipped = 0;
    int bad = 0;
    Json ToJSON() const;
  };
  using LatencyMap = engine::Manager::LatencyMap;

  /// Every line as the front end shows it, in pool order.
  Json Lines();
  std::string LineSummary();
  Json SetDefaultLine(int64_t id);
  /// The next line in pool order becomes the default (the tray's shortcut).
  std::string CycleDefaultLine();
  Json MoveLine(int64_t id, int64_t step);
  Json ReorderLines(const std::vector<int64_t>& ids);
  void DeleteLine(int64_t id);
  Json UseFastest();
  bool AutoFastest() const { return autoFastest_.load(); }
  bool SetAutoFastest(bool on);

  /// Imports pasted text or JSON specs; new lines are validated in the background.
  Result<ImportResult> AddLines(std::string_view text);
  Result<ImportResult> ImportSubscription(std::string_view url);
  std::string LastSubscription() const;

  /// Validation on the caller's thread; each returns Lines().
  Json ValidateAll();
  Json ValidateIDs(const std::vector<int64_t>& ids);
  Json ValidateOne(int64_t id);
  Json LastValidation() const;
  Json BenchLines(const std::vector<int64_t>& ids, int64_t count);

  /// Edits a line from a spec object ("type" may be a number or a string).
  Result<Json> UpdateLine(int64_t id, const Json& spec);

  Result<std::string> ExportLines(const std::vector<int64_t>& ids, std::string_view format);
  /// Asks the shell where to save the export; empty when the dialog was cancelled.
  Result<std::string> SaveLinesFile(const std::vector<int64_t>& ids, std::string_view format);
  Status CopyText(std::string_view text);
  Result<std::string> ExportConfig();
  Result<std::string> ImportConfig(bool merge);
  /// Replaces `path` through `path`.tmp, synced, so a crash leaves the old file or the new.
  Status writeFileAtomic(const std::string& path, std::string_view bytes);

  /// Files dropped on the window or uploaded to the browser page: program names become
  /// "procs:dropped", text files "lines:dropped". Only while there is a shell.
  void fileDrop(const std::vector<std::string>& paths);

  /// Queues lines for background validation; one drain at a time takes the whole queue.
  void validateNewLines(const std::vector<int64_t>& ids);
  /// Busy flags the updater waits for.
  bool Validating() const { return validating_.load(); }
  bool Benching() const { return benching_.load(); }
  /// Replaces keep-fastest's latency measurement (tests).
  void setLatencyProbe(std::function<LatencyMap()> probe);

  // ----- end of line management

  // ----- desktop: window, tray, hotkey, start at login (desktop.cpp)

  /// The desktop shell, set before startup; null without a window.
  void setDesktop(DesktopShell* d) { desktop_.store(d); }
  /// Starts the tray (boot); its menu shows the state applied so far once it exists.
  void initTray();
  /// Shows the running state in the tray; remembered until the menu exists.
  void trayApply(bool on);
  /// The line item's title: "线路：" + `text`.
  void traySetLine(const std::string& text);
  void refreshTrayLine();
  /// Grabs Ctrl+Alt+S and logs whether that worked.
  void setupHotkey();
  /// What Ctrl+Alt+S does: stop when running, else start; then tray, event and status.
  void hotkeyToggle();
  /// Sizes and places the window at start.
  void fitToDPI();
  /// Records the window's size and position in the configuration; the caller saves.
  void saveWindowState();
  /// Whether the autostart entry names this executable (the entry is the truth).
  bool AutoStart() const;
  /// Writes or removes the autostart entry and records the switch.
  Result<bool> SetAutoStart(bool on);
  /// Replaces the autostart folder and executable (tests).
  void setAutoStartEnv(platform::AutoStartEnv env);

  // ----- end of desktop

  // ----- system proxy and wake check (sysproxy.cpp)

  /// The user's switch ("sys_proxy"; unset counts as on).
  bool SysProxy() const;
  /// Stores the switch; while accelerating takes over or gives back at once.
  Result<bool> SetSysProxy(bool on);
  /// Start-up: repairs what an earlier run left behind.
  void recoverSysProxy();
  /// The wake check, logging its messages.
  void onResume();
  /// The wake check; `emit` (may be null) receives its messages.
  void onResumeWithEmit(const std::function<void(std::string_view)>& emit);
  /// Replaces the desktop's proxy store (tests); call before startup.
  void setSysProxyStore(std::shared_ptr<platform::SysProxyStore> store);
  /// Replaces the wall clock (Unix seconds) and the ticker of the wake check (tests); call
  /// before startup.
  void setResumeClock(std::function<int64_t()> nowSec, std::chrono::milliseconds tick);

  // ----- end of system proxy and wake check

  // ----- process list (procs.cpp)

  /// The running processes with paths and icons.
  std::vector<ProcView> Processes();
  /// Program names picked in the shell's open dialog; empty when cancelled or without a shell.
  std::vector<std::string> PickExe();
  /// Replaces where processes and icons come from (tests); call before the first listing.
  void setProcessSource(std::shared_ptr<platform::ProcessSource> src);

  // ----- end of process list

  // ----- updates (updater.cpp, update_helper.cpp)

  /// The one updater, created on first use.
  Updater& updater();
  /// Gives the updater Quit as its exit action and starts it (once, at the end of boot).
  void startUpdater();
  /// A staged release is to be installed right after start: boot leaves acceleration off.
  bool hasStagedUpdate();
  /// The post-boot update confirmation: boot marker and notice after an update or rollback.
  void afterBoot();
  /// Stores "auto_update", saves, and switches the updater.
  bool SetAutoUpdate(bool on);
  /// Adjusts the updater's settings and hooks before it is created (tests).
  void setUpdaterSetup(std::function<void(UpdaterConfig&, UpdaterHooks&)> adjust);

  // ----- end of updates

  // ----- deployment (deploy.cpp)

  /// Installs the tunnel server on a Linux host over SSH and imports its line; progress goes
  /// out as "deploy:progress" events. One at a time; runs on the caller's thread (20-60 s).
  Result<DeployResult> DeployServer(const DeployRequest& req);
  bool Deploying() const { return deploying_.load(); }

  // ----- end of deployment

 private:
  explicit App(AppOptions opt);
  void emit(std::string_view name, const Json& data);
  void emitBoot(int pct, std::string_view label);
  /// Sleeps unless shutdown begins first; false when it did.
  bool pause(std::chrono::milliseconds d);
  void writeBroken(const std::string& raw);
  /// Fills `c` from the engine: lines (passwords sealed when `seal`, else plain; a password
  /// that could not be opened at load stays as it was stored), rules, default line,
  /// concurrent mode, keep-fastest and the rate limits. Fails only when sealing fails.
  Status fillFromEngine(Config& c, bool seal) const;
  /// Keeps sealed line passwords of one stored entry that could not be opened, bound to the
  /// lines the entry added (the last `added` of the pool).
  void keepSealed(const std::vector<SealedSpec>& lost, size_t added);
  /// Tells the log and the page which sealed values could not be opened and what to do.
  void reportSealed(const std::vector<int64_t>& lines, bool subscription, const std::string& why);
  void saveFailed(const std::string& reason);
  void saveSucceeded();
  void keepFastestLoop();
  /// Ends boot and the ticker and waits for them.
  void endTasks();

  std::atomic<EventSink*> ctx_{nullptr};
  mutable std::shared_mutex mu_;  // cfg_, quitting_
  std::mutex saveMu_;             // whole runs of saveConfig
  Config cfg_;
  std::unique_ptr<engine::Manager> eng_;
  std::filesystem::path cfgPath_;
  bool quitting_ = false;
  std::atomic<bool> autoFastest_{false};
  std::atomic<bool> validating_{false};
  std::atomic<bool> benching_{false};
  std::atomic<bool> windowHidden_{false};
  std::atomic<bool> deploying_{false};
  std::atomic<bool> sysProxyOn_{false};
  std::atomic<bool> sysProxyUserChanged_{false};
  std::atomic<bool> resumeMonitorStarted_{false};

  std::filesystem::path dataDir_;
  std::shared_ptr<platform::SecretProtector> secrets_;
  std::shared_ptr<LogSink> log_;
  std::atomic<bool> startHidden_;
  std::atomic<bool> resumeAccel_;
  // saveConfig writes only once loadConfig has applied the file: a save before that (an exit
  // or a call during the first moments of boot) would replace the user's file with a part of
  // it or with the defaults.
  std::mutex readyMu_;
  std::condition_variable_any readyCv_;
  bool configApplied_ = false;  // guarded by readyMu_
  // Stored secrets that could not be opened here (no key, another key, a damaged key): they
  // are written back as they were until the user replaces them. Guarded by mu_.
  struct keptPassword {
    std::weak_ptr<engine::Line> line;  // the entry's line; a user edit makes a new one
    std::string sealed;
  };
  std::map<const engine::Line*, keptPassword> keptPasswords_;
  std::string keptSubscription_;
  bool saveFailing_ = false;  // guarded by saveMu_: the last save did not reach the disk
  // config.json exists but could not be read: saves leave it alone for the rest of the run.
  std::atomic<bool> keepFile_{false};
  std::function<void()> shellQuit_;  // guarded by mu_

  // Background work: boot and the keep-fastest ticker, both ended by shutdown.
  std::stop_source stop_;
  std::mutex sleepMu_;
  std::condition_variable_any sleepCv_;
  std::mutex tasksMu_;  // the two threads and bootStarted_
  bool bootStarted_ = false;
  std::mutex bootMu_;
  std::condition_variable bootCv_;
  bool bootDone_ = false;
  std::jthread bootThread_;
  std::jthread tickerThread_;

  // ----- country lookup state (geo.cpp)
  /// Ends the lookup runs and waits for them; later lookups never start.
  void endCountryLookups();
  GeoServices geoServices_;
  std::mutex geoMu_;  // geo_, geoEnded_
  std::shared_ptr<CountryLookups> geo_;  // made by the first lookup
  bool geoEnded_ = false;
  // ----- end of country lookup state

  // ----- service interface state (service.cpp)

  /// Starts the status pushes and the delayed country lookup of a successful start.
  void startAccelTasks();
  /// Ends them and waits; safe to call at any time.
  void endAccelTasks();
  /// Saves into a file picked in a save dialog; an empty path when cancelled.
  Result<std::string> saveToPickedFile(const FileDialog& dialog, const std::string& data);

  std::mutex accelTasksMu_;  // the two tasks
  std::jthread statusTask_;
  std::jthread lookupTask_;
  mutable std::mutex wfpCheckMu_;
  std::function<WFPDriverStatus()> wfpCheck_;  // null: the platform's check

  // ----- end of service interface state

  // ----- line management state (lines.cpp)

  void drainPendingValidation();
  /// The switching rule of keep-fastest, given the current default and the measurement.
  void keepFastestWith(const engine::LinePtr& current, const LatencyMap& measured);
  /// Runs `fn` on a thread of its own that shutdown waits for; false once shutdown began.
  bool spawnLineTask(std::function<void()> fn);
  /// Cancels the engine work of line tasks and waits for them; later tasks do not start.
  void endLineTasks();
  /// Validates after an edit changed a line's endpoint.
  void revalidateEdited(int64_t id);

  std::vector<int64_t> pendingValidate_;  // guarded by mu_
  engine::ValidateOutcome lastValidate_;  // guarded by mu_
  std::function<LatencyMap()> latencyProbe_;  // guarded by mu_
  // The engine work of validations, probes, benchmarks and fetches started here; cancelled
  // at shutdown so no caller or task waits out its timeout.
  std::shared_ptr<TaskGroup> lineTasks_ = TaskGroup::Create();
  struct lineWorker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex workersMu_;  // workers_, workersEnded_
  std::vector<lineWorker> workers_;
  bool workersEnded_ = false;

  // ----- end of line management state

  // ----- desktop state (desktop.cpp)
  std::atomic<DesktopShell*> desktop_{nullptr};
  std::mutex trayMu_;  // the three below
  bool trayCreated_ = false;
  bool trayReady_ = false;
  bool trayOn_ = false;
  mutable std::mutex autoStartMu_;
  platform::AutoStartEnv autoStartEnv_ = platform::DefaultAutoStartEnv();  // guarded
  // ----- end of desktop state

  // ----- system proxy and wake check state (sysproxy.cpp)

  platform::SysProxyStore& sysProxyStore();
  std::filesystem::path sysProxyBackupPath() const;
  /// Missing or unreadable: none.
  std::optional<SysProxyBackup> loadSysProxyBackup();
  Status saveSysProxyBackup(const SysProxyBackup& b);
  void deleteSysProxyBackup();
  /// Where the system proxy is pointed: the bound address while running, else the setting.
  std::string sysProxyAddr() const;
  /// The wake check's task and the sleep notices that wake it early.
  void startResumeMonitor();
  void endResumeMonitor();
  void monitorResume(std::stop_token stop);

  std::mutex sysProxyStoreMu_;
  std::shared_ptr<platform::SysProxyStore> sysProxyStore_;
  std::mutex resumeMu_;  // the fields below
  std::condition_variable_any resumeCv_;
  std::function<int64_t()> resumeClock_;
  std::chrono::milliseconds resumeTick_{kResumeTickSeconds * 1000};
  bool wokeUp_ = false;             // a wake notice waits for the task
  std::optional<int64_t> sleptAt_;  // when the last sleep notice came
  std::unique_ptr<platform::SleepWatch> sleepWatch_;
  std::jthread resumeTask_;

  // ----- end of system proxy and wake check state

  // ----- process list state (procs.cpp)
  ProcessList& processList();
  std::mutex procsMu_;
  std::shared_ptr<platform::ProcessSource> procSource_;
  std::unique_ptr<ProcessList> procs_;  // made by the first listing, kept for the process
  // ----- end of process list state

  // ----- update state (updater.cpp)
  std::once_flag updOnce_;
  std::unique_ptr<Updater> upd_;
  std::function<void(UpdaterConfig&, UpdaterHooks&)> updSetup_;
  std::string updatedFrom_;
  std::string updateOkFile_;
  std::string updateRollback_;
  // ----- end of update state

  // ----- deployment state (deploy.cpp)
  void deployProgress(const std::string& text);
  // ----- end of deployment state
};

}  // namespace velk::app
