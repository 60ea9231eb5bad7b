// Status, acceleration, settings, rules, sessions, traffic, history and rate limits.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "app/app.hpp"
#include "app/methods.hpp"
#include "common/clock.hpp"
#include "common/files.hpp"
#include "engine/transparent.hpp"
#include "engine/validate.hpp"
#include "platform/facility.hpp"

namespace velk::app {

using namespace std::chrono_literals;

namespace {

/// After a start the front end gets the status this often, this many times (20 s), while it
/// has not begun polling on its own.
constexpr auto kStatusEvery = 500ms;
constexpr int kStatusPushes = 40;
/// Country lookup waits until the first validation has had time to find egress addresses.
constexpr auto kCountryLookupDelay = 12s;
constexpr auto kProbeTestTimeout = 8s;
constexpr size_t kProbeTestLimit = 2048;
/// The window a series may ask for: the series keeps half an hour, and a window of any size
/// would otherwise be allocated sample by sample.
constexpr int64_t kMaxSeriesMinutes = 24 * 60;

constexpr std::string_view kErrProbeEmpty = "探针地址为空";
constexpr std::string_view kErrNoIP = "响应中没有 IP";
constexpr std::string_view kWFPActiveMessage = "TCP 透明接管已启用；UDP 尚未纳入 WFP";
constexpr std::string_view kWFPConfiguredSuffix =
    "；开关已开，启动时会校验驱动/过滤器，失败将回滚本次启动";

/// Sleeps unless `st` is stopped first; false when it was.
bool sleepFor(const std::stop_token& st, std::chrono::milliseconds d) {
  // Nobody else knows this mutex or condition variable, and the predicate is always false, so the
  // wait ends only by timeout or by a stop request, which wakes it at once.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  cv.wait_for(lk, st, d, [] { return false; });
  return !st.stop_requested();
}

/// The transparent-TCP component of this machine (the redirection controller and nftables).
App::WFPDriverStatus detectWFP() {
  // configured and active are not copied here; WFPStatus fills them in from the app's own state.
  const engine::WFPDriverStatus d = engine::DetectVELKWFP();
  App::WFPDriverStatus s;
  s.driverFile = d.DriverFile;
  s.catalogFile = d.CatalogFile;
  s.infFile = d.InfFile;
  s.controllerFile = d.ControllerFile;
  s.servicePresent = d.ServicePresent;
  s.serviceRunning = d.ServiceRunning;
  s.available = d.Available;
  s.message = d.Message;
  return s;
}

// The text form of a rule's target: "block", "direct", or the line number, so LineID 3 gives "3".
std::string ruleTarget(const engine::Rule& r) {
  switch (r.Action) {
    case engine::Action::kBlock: return "block";
    case engine::Action::kDirect: return "direct";
    default: return std::to_string(r.LineID);
  }
}

// ----- CSV

/// Spreadsheet programs take a cell beginning with one of these for a formula.
std::string csvCell(std::string v) {
  // The apostrophe makes the cell text: "=1+1" becomes "'=1+1". Negative numbers get it as well.
  if (!v.empty() && (v[0] == '=' || v[0] == '+' || v[0] == '-' || v[0] == '@')) v.insert(0, "'");
  return v;
}

bool startsWithSpace(std::string_view f) {
  if (f.empty()) return false;
  // Plain char may be signed, in which case the comparison with 0xC2 would never match.
  const auto c = static_cast<unsigned char>(f[0]);
  if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') return true;
  // U+0085 and U+00A0 in UTF-8.
  return f.size() >= 2 && c == 0xC2 && (static_cast<unsigned char>(f[1]) == 0x85 ||
                                        static_cast<unsigned char>(f[1]) == 0xA0);
}

// Quotes a field only when it has to be, and doubles quotes inside it: a"b,c is written as
// "a""b,c".
void appendCSVField(std::string& out, std::string_view f) {
  const bool quote = f.find_first_of(",\"\r\n") != std::string_view::npos || startsWithSpace(f);
  if (!quote) {
    out += f;
    return;
  }
  out += '"';
  for (char c : f) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void appendCSVRow(std::string& out, std::initializer_list<std::string_view> fields) {
  bool first = true;
  for (auto f : fields) {
    if (!first) out += ',';
    first = false;
    appendCSVField(out, f);
  }
  out += '\n';
}

// Local time to the second, with milliseconds cut off: 1999 counts as second 1. A missing time
// (zero or less) gives an empty cell instead of a date in 1970.
std::string localStamp(int64_t unixMs) {
  if (unixMs <= 0) return {};
  const auto t = static_cast<std::time_t>(unixMs / 1000);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return {};
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

std::string historyCSV(const std::vector<engine::ConnRecord>& recs) {
  // The UTF-8 byte order mark, by which spreadsheet programs recognize the encoding of the Chinese
  // text.
  std::string out = "\xEF\xBB\xBF";
  appendCSVRow(out, {"时间", "进程", "PID", "目标地址", "线路", "时长(ms)", "上行(字节)",
                     "下行(字节)", "结果"});
  for (const auto& r : recs) {
    // The row is passed as views into temporary strings that live only until this statement ends;
    // appendCSVRow copies them in time and must not keep them.
    appendCSVRow(out, {localStamp(r.StartedMS), csvCell(r.Process), csvCell(std::to_string(r.PID)),
                       csvCell(r.Dst), csvCell("#" + std::to_string(r.LineID)),
                       csvCell(std::to_string(r.DurMS)), csvCell(std::to_string(r.Up)),
                       csvCell(std::to_string(r.Down)), r.OK ? "成功" : "失败"});
  }
  return out;
}

/// Creates or truncates `path` and writes `data`; a failed write leaves what was written. The
/// history names destinations and programs: the file is the user's alone.
Status writeNewFile(const std::string& path, std::string_view data) {
  return WriteFileMode(path, data, kOwnerOnlyFile);
}

// ----- binding

CallResult done(const Status& st) {
  // For operations with nothing to return: success becomes JSON null, failure carries the error's
  // text.
  if (!st) return tl::unexpected(Failed(st.error().Text()));
  return Json(nullptr);
}

// conv runs only on success, so it never sees a missing value.
template <class T, class Conv>
CallResult answer(const Result<T>& r, Conv conv) {
  if (!r) return tl::unexpected(Failed(r.error().Text()));
  return conv(*r);
}

// For values that Json can be built from directly, such as strings and booleans.
template <class T>
CallResult answer(const Result<T>& r) {
  return answer(r, [](const T& v) { return Json(v); });
}

// Starts from an array, so no items give [] and not null.
template <class T>
Json list(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& it : items) out.push_back(it.ToJSON());
  return out;
}

}  // namespace

// ----- status and acceleration ------------------------------------------------------------

Json App::StatusRecord::ToJSON() const {
  Json j = Json::object();
  j["running"] = running;
  j["uptime"] = uptime;
  j["listen"] = listen;
  j["probe"] = probe;
  j["lines"] = lines;
  j["healthy"] = healthy;
  j["active"] = active;
  j["accepted"] = accepted;
  j["forwarded"] = forwarded;
  j["failed"] = failed;
  j["bytes_up"] = bytesUp;
  j["bytes_down"] = bytesDown;
  j["egress_ip"] = egressIP;
  j["sys_proxy"] = sysProxy;
  j["wfp_tcp"] = wfpTCP;
  j["wfp_active"] = wfpActive;
  j["day_up"] = dayUp;
  j["day_down"] = dayDown;
  j["version"] = version;
  // The words of this build's own facilities, for the page's settings.
  const platform::FacilityWords& w = platform::Facility();
  Json f = Json::object();
  f["transparent"] = std::string(w.transparentTitle);
  f["autostart"] = std::string(w.autostartHint);
  f["stop_to_change"] = std::string(w.stopToChange);
  j["facility"] = std::move(f);
  return j;
}

App::StatusRecord App::GetStatus() const {
  StatusRecord s;
  engine::Manager& eng = *eng_;
  s.running = eng.Running();
  if (s.running) s.uptime = std::max<int64_t>(0, (NowUnixMs() - eng.StartedAt()) / 1000);
  s.listen = eng.Listen();
  s.probe = eng.Probe();

  const auto lines = eng.GetPool().List();
  s.lines = static_cast<int64_t>(lines.size());
  const int64_t defaultID = eng.GetPool().Default();
  std::string fromDefault;
  std::string fromFirst;
  for (const auto& l : lines) {
    if (!l->ShownHealthy()) continue;
    ++s.healthy;
    const std::string ip = l->EgressIP();
    if (ip.empty()) continue;
    if (l->ID.load() == defaultID && fromDefault.empty()) fromDefault = ip;
    if (fromFirst.empty()) fromFirst = ip;
  }
  s.egressIP = fromDefault.empty() ? fromFirst : fromDefault;

  const engine::Stats& st = eng.GetStats();
  s.active = st.Active.load();
  s.accepted = st.Accepted.load();
  s.forwarded = st.Forwarded.load();
  s.failed = st.Failed.load();
  s.bytesUp = st.BytesUp.load();
  s.bytesDown = st.BytesDown.load();
  s.sysProxy = sysProxyOn_.load();
  s.wfpTCP = eng.TransparentTCP();
  s.wfpActive = eng.WFPActive();
  std::tie(s.dayUp, s.dayDown) = eng.DayTraffic();
  s.version = Version();
  return s;
}

// Without a shell there is no one to tell, so the status is not even gathered.
void App::pushStatus() {
  if (Shell() == nullptr) return;
  emit("status", GetStatus().ToJSON());
}

Result<App::StatusRecord> App::StartEngine() {
  // Comes first, so a failed start leaves the system proxy, the background tasks and the tray
  // untouched.
  if (auto st = startAccel(); !st) return Fail(st.error());
  enableSysProxy();
  startAccelTasks();
  refreshTray();
  return GetStatus();
}

// The system proxy is switched off before the engine stops, so programs are not left pointing at a
// listener that is gone. A failed stop is reported only at the end, after tasks, tray and front
// end have been brought up to date. Must not run on one of the two background tasks, since
// endAccelTasks waits for them.
Result<App::StatusRecord> App::StopEngine() {
  disableSysProxy();
  const Status stopped = stopAccel();
  endAccelTasks();
  refreshTray();
  pushStatus();
  if (!stopped) return Fail(stopped.error());
  return GetStatus();
}

void App::startAccelTasks() {
  std::jthread status([this](std::stop_token st) {
    for (int i = 0; i < kStatusPushes; ++i) {
      // Waits first, because StartEngine already returns the initial status to its caller. Ends
      // early on a stop request or once the engine no longer runs.
      if (!sleepFor(st, kStatusEvery) || !eng_->Running()) return;
      pushStatus();
    }
  });
  std::jthread lookup([this](std::stop_token st) {
    // A stop within the delay wakes the sleep and the lookup is not started.
    if (sleepFor(st, kCountryLookupDelay) && eng_->Running()) startCountryLookup();
  });
  // Declared outside the locked block so that they are joined after accelTasksMu_ is free; joining
  // under it would hold up other callers for as long as a task takes to finish.
  std::jthread oldStatus;
  std::jthread oldLookup;
  {
    std::lock_guard lk(accelTasksMu_);
    // exchange moves the old thread out first. Assigning straight over a running jthread would
    // stop and join it right here, under the lock.
    oldStatus = std::exchange(statusTask_, std::move(status));
    oldLookup = std::exchange(lookupTask_, std::move(lookup));
  }
  // The tasks of an earlier run end here (jthread's destructor stops and joins them).
}

// Stops both tasks and returns only when they have finished. They are moved out under the lock and
// joined when the locals are destroyed, after it is released. With no tasks running this does
// nothing.
void App::endAccelTasks() {
  std::jthread status;
  std::jthread lookup;
  {
    std::lock_guard lk(accelTasksMu_);
    status = std::move(statusTask_);
    lookup = std::move(lookupTask_);
  }
}

// Works whether or not the engine runs. A reply without an IPv4 address in its body counts as a
// failure, with its own message.
Result<std::string> App::ProbeTest() {
  const std::string url = eng_->Probe();
  if (url.empty()) return Fail(std::string(kErrProbeEmpty));
  auto reply = fetchProbe(url, kProbeTestTimeout, kProbeTestLimit);
  if (!reply) return Fail(reply.error());
  std::string ip = engine::FirstIPv4(reply->body);
  if (ip.empty()) return Fail(std::string(kErrNoIP));
  return ip;
}

// ----- settings ---------------------------------------------------------------------------

Status App::SetListen(std::string_view addr) {
  // The engine judges the address first; a refused one changes neither the configuration nor the
  // file.
  if (auto st = eng_->SetListen(addr); !st) return st;
  {
    std::unique_lock lk(mu_);
    // Read back from the engine, so the configuration holds the address in the form the engine
    // keeps.
    cfg_.Listen = eng_->Listen();
  }
  saveConfig();
  return {};
}

// Same order as SetListen, except that the accepted URL is stored exactly as given.
Status App::SetProbe(std::string_view url) {
  if (auto st = eng_->SetProbe(url); !st) return st;
  {
    std::unique_lock lk(mu_);
    cfg_.Probe = std::string(url);
  }
  saveConfig();
  return {};
}

bool App::SetConcurrent(bool on) {
  eng_->SetConcurrent(on);
  saveConfig();
  // The mode the engine reports afterwards, not an echo of the argument.
  return eng_->Concurrent();
}

bool App::ConcurrentMode() const { return eng_->Concurrent(); }

Result<bool> App::SetCompatAPI(bool on) {
  {
    std::unique_lock lk(mu_);
    cfg_.CompatAPI = on;
  }
  // While the engine is stopped only the setting is recorded, and no server is started or stopped.
  if (eng_->Running()) {
    if (!on) {
      eng_->StopAPI();
    } else if (eng_->APIAddr().empty()) {
      // Already serving is what was asked for, not a failure.
      if (auto st = eng_->ServeAPI(kCompatAPIAddr); !st) return Fail(st.error());
    }
  }
  saveConfig();
  return on;
}

bool App::WFPTCP() const {
  // Readers share the lock; the setters take it exclusively.
  std::shared_lock lk(mu_);
  return cfg_.WFPTCP;
}

// Replaces the detection of the component; an empty function brings detectWFP back.
void App::setWFPCheck(std::function<WFPDriverStatus()> check) {
  std::lock_guard lk(wfpCheckMu_);
  wfpCheck_ = std::move(check);
}

Json App::WFPDriverStatus::ToJSON() const {
  Json j = Json::object();
  j["driver_file"] = driverFile;
  j["catalog_file"] = catalogFile;
  j["inf_file"] = infFile;
  j["controller_file"] = controllerFile;
  j["service_present"] = servicePresent;
  j["service_running"] = serviceRunning;
  j["available"] = available;
  j["configured"] = configured;
  j["active"] = active;
  j["message"] = message;
  return j;
}

Result<bool> App::SetWFPTCP(bool on) {
  if (on) {
    std::function<WFPDriverStatus()> check;
    {
      std::lock_guard lk(wfpCheckMu_);
      check = wfpCheck_;
    }
    const WFPDriverStatus s = check ? check() : detectWFP();
    if (!s.available) return Fail(std::string(platform::Facility().componentsMissing) + s.message);
  }
  if (auto st = eng_->SetTransparentTCP(on); !st) return Fail(st.error());
  {
    std::unique_lock lk(mu_);
    cfg_.WFPTCP = on;
  }
  saveConfig();
  return on;
}

// Combines what is installed with what is configured and what is in force. The message follows the
// strongest state: active replaces it, configured but not active adds a note to it, and otherwise
// the detection's own text stays.
App::WFPDriverStatus App::WFPStatus() const {
  std::function<WFPDriverStatus()> check;
  {
    std::lock_guard lk(wfpCheckMu_);
    check = wfpCheck_;
  }
  WFPDriverStatus s = check ? check() : detectWFP();
  // Set even when a custom check supplied the rest. WFPTCP locks mu_ itself, so this method must
  // not be entered with mu_ held.
  s.configured = WFPTCP();
  s.active = GetStatus().wfpActive;
  if (s.active) {
    s.message = std::string(kWFPActiveMessage);
  } else if (s.configured) {
    s.message += kWFPConfiguredSuffix;
  }
  return s;
}

engine::DriverStatus App::DriverStatus() const {
  // Made for this one call, so nothing is carried over from an earlier detection.
  auto procs = platform::NewProcessInfo();
  return engine::DetectDriver(*procs);
}

// ----- rules ------------------------------------------------------------------------------

std::vector<App::RuleView> App::Rules() const {
  std::vector<RuleView> out;
  for (const auto& r : eng_->Rules().Snapshot()) {
    // Rules without an action are left out; ruleTarget would otherwise show them as a line number.
    if (r.Action != engine::Action::kNone) out.push_back({r.Process, ruleTarget(r)});
  }
  std::sort(out.begin(), out.end(),
            [](const RuleView& a, const RuleView& b) { return a.process < b.process; });
  return out;
}

// Rules live in the engine, so no configuration field is changed here. A refused rule is returned
// as an error and nothing is saved.
Status App::SetRule(std::string_view process, std::string_view target) {
  if (auto st = eng_->SetRule(process, target); !st) return st;
  saveConfig();
  return {};
}

void App::DelRule(std::string_view process) {
  eng_->RemoveRule(process);
  saveConfig();
}

// ----- sessions, traffic, history ---------------------------------------------------------

std::vector<engine::SessionInfo> App::Sessions() const { return eng_->GetStats().Tracker.List(); }
bool App::KillSession(uint64_t id) { return eng_->GetStats().Tracker.Kill(id); }
std::vector<engine::TrafficItem> App::TrafficByProcess() const {
  return eng_->GetStats().TrafficByProcess();
}
std::vector<engine::TrafficItem> App::TrafficByLine() const {
  return eng_->GetStats().TrafficByLine();
}
void App::ResetTraffic() { eng_->GetStats().ResetTraffic(); }
std::vector<engine::ConnRecord> App::ConnHistory() const {
  return eng_->GetStats().History.List();
}

// Zero or negative minutes mean 30. Larger requests are cut to a day: 5000 becomes 1440, or 86400
// seconds.
std::vector<engine::Sample> App::TrafficSeries(int64_t minutes, int64_t stepSec) {
  if (minutes <= 0) minutes = 30;
  // Must precede the multiplication by 60, which could overflow for a huge value.
  minutes = std::min(minutes, kMaxSeriesMinutes);
  return eng_->GetStats().Series.Series(minutes * 60, stepSec);
}

// Returns the path written. An empty string means that nothing was saved because there is no shell
// or the user cancelled; a failed dialog or write is an error.
Result<std::string> App::saveToPickedFile(const FileDialog& dialog, const std::string& data) {
  EventSink* shell = Shell();
  if (shell == nullptr) return std::string();
  auto path = shell->SaveFileDialog(dialog);
  // Covers both a dialog error and a cancelled dialog; the result already has the right form for
  // either.
  if (!path || path->empty()) return path;
  if (auto st = writeNewFile(*path, data); !st) return Fail(st.error());
  return path;
}

Result<std::string> App::ExportHistoryCSV() {
  // Checked here too, so that the history is not copied and formatted when no dialog can be shown.
  if (Shell() == nullptr) return std::string();
  const FileDialog dialog{"导出连接历史", "velk-history.csv", {{"CSV (*.csv)", "*.csv"}}};
  return saveToPickedFile(dialog, historyCSV(ConnHistory()));
}

// Each entry is followed by a newline, the last one included. An empty list still opens the dialog
// and writes an empty file.
Result<std::string> App::SaveEvents(const std::vector<std::string>& lines) {
  const FileDialog dialog{"导出事件", "velk-events.txt", {{"文本 (*.txt)", "*.txt"}}};
  std::string data;
  for (const auto& l : lines) {
    data += l;
    data += '\n';
  }
  return saveToPickedFile(dialog, data);
}

// ----- rate limits ------------------------------------------------------------------------

engine::RateLimiter::Settings App::RateLimits() const {
  return eng_->GetStats().Limiter.Snapshot();
}

void App::SetRateLimit(int64_t kbps) {
  eng_->GetStats().Limiter.SetGlobal(kbps);
  saveConfig();  // the limiter is the one record of the limits
}

void App::SetProcessRate(const std::string& process, int64_t kbps) {
  eng_->GetStats().Limiter.SetProcess(process, kbps);
  saveConfig();  // the limiter is the one record of the limits
}

void App::SetLineRate(int64_t lineID, int64_t kbps) {
  eng_->GetStats().Limiter.SetLine(lineID, kbps);
  saveConfig();  // the limiter is the one record of the limits
}

// ----- the bound methods ------------------------------------------------------------------

namespace {

// A free function because answer calls conv(value), a form in which a pointer to the member ToJSON
// could not be called.
Json statusOf(const App::StatusRecord& s) { return s.ToJSON(); }

// "proc" and "line" are objects even when no limits are set, so a reader can index them without a
// null check.
Json rateLimitsJSON(const engine::RateLimiter::Settings& s) {
  Json j = Json::object();
  j["global"] = s.global;
  Json proc = Json::object();
  for (const auto& [name, kbps] : s.perProc) proc[name] = kbps;
  j["proc"] = std::move(proc);
  Json line = Json::object();
  // JSON object keys are strings, hence the conversion of the line number.
  for (const auto& [id, kbps] : s.perLine) line[std::to_string(id)] = kbps;
  j["line"] = std::move(line);
  return j;
}

Json rulesJSON(const std::vector<App::RuleView>& rules) {
  Json out = Json::array();
  for (const auto& r : rules) out.push_back(Json{{"process", r.process}, {"target", r.target}});
  return out;
}

}  // namespace

// Makes App's operations callable by name. Operations that can fail go through done or answer, and
// the others build their JSON directly. The handlers keep a reference to app, so it must outlive
// the table.
void RegisterServiceMethods(MethodTable& t, App& app) {
  // Status and acceleration.
  Bind(t, "Status", [&app]() -> CallResult { return statusOf(app.GetStatus()); });
  Bind(t, "StartEngine", [&app]() -> CallResult { return answer(app.StartEngine(), statusOf); });
  Bind(t, "StopEngine", [&app]() -> CallResult { return answer(app.StopEngine(), statusOf); });
  Bind(t, "ProbeTest", [&app]() -> CallResult {
    return answer(app.ProbeTest());
  });

  // Settings.
  Bind(t, "SetListen", [&app](std::string addr) -> CallResult { return done(app.SetListen(addr)); });
  Bind(t, "SetProbe", [&app](std::string url) -> CallResult { return done(app.SetProbe(url)); });
  Bind(t, "SetConcurrent", [&app](bool on) -> CallResult { return Json(app.SetConcurrent(on)); });
  Bind(t, "ConcurrentMode", [&app]() -> CallResult { return Json(app.ConcurrentMode()); });
  Bind(t, "CompatAPI", [&app]() -> CallResult { return Json(app.CompatAPI()); });
  Bind(t, "SetCompatAPI", [&app](bool on) -> CallResult {
    return answer(app.SetCompatAPI(on));
  });
  Bind(t, "WFPTCP", [&app]() -> CallResult { return Json(app.WFPTCP()); });
  Bind(t, "SetWFPTCP", [&app](bool on) -> CallResult {
    return answer(app.SetWFPTCP(on));
  });
  Bind(t, "WFPStatus", [&app]() -> CallResult { return app.WFPStatus().ToJSON(); });
  Bind(t, "DriverStatus", [&app]() -> CallResult { return app.DriverStatus().ToJSON(); });

  // Rules.
  Bind(t, "Rules", [&app]() -> CallResult { return rulesJSON(app.Rules()); });
  // The strings are taken by value and so outlive the views that SetRule receives.
  Bind(t, "SetRule", [&app](std::string process, std::string target) -> CallResult {
    return done(app.SetRule(process, target));
  });
  Bind(t, "DelRule", [&app](std::string process) -> CallResult {
    // Nothing is reported back about whether such a rule existed; the answer is null either way.
    app.DelRule(process);
    return Json(nullptr);
  });

  // Sessions, traffic and history.
  Bind(t, "Sessions", [&app]() -> CallResult { return list(app.Sessions()); });
  Bind(t, "KillSession", [&app](uint64_t id) -> CallResult { return Json(app.KillSession(id)); });
  Bind(t, "TrafficByProcess", [&app]() -> CallResult { return list(app.TrafficByProcess()); });
  Bind(t, "TrafficByLine", [&app]() -> CallResult { return list(app.TrafficByLine()); });
  Bind(t, "ResetTraffic", [&app]() -> CallResult {
    app.ResetTraffic();
    return Json(nullptr);
  });
  Bind(t, "ConnHistory", [&app]() -> CallResult { return list(app.ConnHistory()); });
  // The first argument is in minutes, the second in seconds.
  Bind(t, "TrafficSeries", [&app](int64_t minutes, int64_t step) -> CallResult {
    return list(app.TrafficSeries(minutes, step));
  });
  // A cancelled dialog reaches the front end as a successful call with an empty string, not as an
  // error; SaveEvents behaves the same.
  Bind(t, "ExportHistoryCSV", [&app]() -> CallResult {
    return answer(app.ExportHistoryCSV());
  });
  Bind(t, "SaveEvents", [&app](std::vector<std::string> lines) -> CallResult {
    return answer(app.SaveEvents(lines));
  });

  // Rate limits.
  Bind(t, "RateLimits", [&app]() -> CallResult { return rateLimitsJSON(app.RateLimits()); });
  Bind(t, "SetRateLimit", [&app](int64_t kbps) -> CallResult {
    app.SetRateLimit(kbps);
    return Json(nullptr);
  });
  Bind(t, "SetProcessRate", [&app](std::string process, int64_t kbps) -> CallResult {
    app.SetProcessRate(process, kbps);
    return Json(nullptr);
  });
  // The line comes first and the limit second; both are integers, so swapped arguments would go
  // unnoticed.
  Bind(t, "SetLineRate", [&app](int64_t id, int64_t kbps) -> CallResult {
    app.SetLineRate(id, kbps);
    return Json(nullptr);
  });
}

}  // namespace velk::app
