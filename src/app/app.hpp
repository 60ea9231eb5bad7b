#pragma once
// The application object: the configuration in memory and on disk, the one engine, the
// start-up sequence and the lifecycle hooks a window shell calls. Without a window (headless)
// the same object runs with an event sink that goes nowhere.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/applog.hpp"
#include "app/config.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "engine/manager.hpp"
#include "platform/secret.hpp"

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

/// VELK_DATA_DIR, else $XDG_CONFIG_HOME/VELK加速器 (default ~/.config/VELK加速器), else the
/// current folder; created when missing.
std::filesystem::path dataDir();

/// What methods needing a window say when there is none.
inline constexpr std::string_view kShellNotReady = "界面还没准备好";

struct FileFilter {
  std::string name;     // "CSV (*.csv)"
  std::string pattern;  // "*.csv"
};

struct FileDialog {
  std::string title;
  std::string defaultName;  // save dialogs only
  std::vector<FileFilter> filters;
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

struct AppOptions {
  std::filesystem::path dataDir;
  /// Null: the current user's protector.
  std::shared_ptr<platform::SecretProtector> secrets;
  /// Null: an AppLogSink on dataDir.
  std::shared_ptr<LogSink> log;
  bool startHidden = false;  // "--hidden"
  bool resumeAccel = false;  // "--resume-accel"
  GeoServices geo;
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
  /// What Quit calls to end the shell.
  void setShellQuit(std::function<void()> quit);

  /// The start-up sequence with its progress events; ends early when shutdown begins.
  void boot();
  /// Waits until a boot started by domReady has finished.
  void waitBoot();

  void loadConfig();
  void saveConfig();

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

  std::string Version() const { return std::string(kVersion); }
  bool CompatAPI() const;

  engine::Manager& Engine() { return *eng_; }
  Config ConfigSnapshot() const;
  const std::filesystem::path& CfgPath() const { return cfgPath_; }
  const std::filesystem::path& DataDir() const { return dataDir_; }
  bool Quitting() const;
  bool AutoFastestOn() const { return autoFastest_.load(); }
  bool WindowHidden() const { return windowHidden_.load(); }

  // ----- service interface: status, acceleration, settings, rules, traffic, limits (service.cpp)

  // ----- end of service interface

  /// The shell context, null while there is none.
  EventSink* Shell() const { return ctx_.load(); }

  /// Starts one background country lookup over every line of the pool; returns at once.
  void startCountryLookup();
  /// Shows the current line and state in the tray (a no-op until there is a tray).
  void refreshTray();
  /// Takes over / gives back the system proxy while accelerating (no-ops until the desktop
  /// shell controls the system proxy).
  void enableSysProxy();
  void disableSysProxy();

  // ----- line management (lines.cpp)

  // ----- end of line management

 private:
  explicit App(AppOptions opt);
  void emit(std::string_view name, const Json& data);
  void emitBoot(int pct, std::string_view label);
  /// Sleeps unless shutdown begins first; false when it did.
  bool pause(std::chrono::milliseconds d);
  void remapRateLines(const engine::Renumber& n);
  void writeBroken(const std::string& raw);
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
  // saveConfig writes only once loadConfig has had its chance: a save before that (an exit
  // during the first moments of boot) would replace the user's file with the defaults.
  std::atomic<bool> loadAttempted_{false};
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

  // ----- end of service interface state

  // ----- line management state (lines.cpp)

  // ----- end of line management state
};

}  // namespace velk::app
