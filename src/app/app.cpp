#include "app/app.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "app/desktop.hpp"
#include "app/protect.hpp"
#include "app/updater.hpp"
#include "common/files.hpp"
#include "common/format.hpp"
#include "common/hostport.hpp"
#include "common/text.hpp"
#include "http/client.hpp"

namespace velk::app {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path dataDir() {
  fs::path dir;
  if (const char* v = std::getenv("VELK_DATA_DIR"); v != nullptr && *v != '\0') {
    dir = v;
  } else if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x != '\0') {
    dir = fs::path(x) / kProductName;
  } else if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    dir = fs::path(h) / ".config" / kProductName;
  } else {
    dir = fs::current_path();
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

namespace {

/// True for a JSON integer that fits the stored schema number (or null, which counts as 0).
bool schemaNumber(const Json* v, int64_t& out) {
  out = 0;
  if (v == nullptr || v->is_null()) return true;
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(v->get<uint64_t>());
    return true;
  }
  if (!v->is_number_integer()) return false;
  out = v->get<int64_t>();
  return true;
}

}  // namespace

std::unique_ptr<App> App::NewApp(AppOptions opt) {
  return std::unique_ptr<App>(new App(std::move(opt)));
}

App::App(AppOptions opt)
    : dataDir_(std::move(opt.dataDir)),
      secrets_(opt.secrets ? std::move(opt.secrets) : platform::NewSecretProtector()),
      log_(opt.log ? std::move(opt.log) : std::make_shared<AppLogSink>(dataDir_)),
      startHidden_(opt.startHidden),
      resumeAccel_(opt.resumeAccel),
      updatedFrom_(std::move(opt.updatedFrom)),
      updateOkFile_(std::move(opt.updateOkFile)),
      updateRollback_(std::move(opt.updateRollback)) {
  cfg_.Listen = std::string(engine::kDefaultListen);
  cfg_.Probe = std::string(engine::kDefaultProbeURL);
  cfg_.CompatAPI = false;
  cfg_.TrafficDate = LocalDate();
  cfgPath_ = dataDir_ / "config.json";
  geoServices_ = opt.geo;
  eng_ = std::make_unique<engine::Manager>(cfg_.Listen, cfg_.Probe, false);
  eng_->GetPool().AddRenumberHook([this](const engine::Renumber& n) { remapRateLines(n); });
}

App::~App() { endTasks(); }

void App::endTasks() {
  stop_.request_stop();
  endResumeMonitor();
  endAccelTasks();
  endLineTasks();
  std::jthread boot;
  std::jthread ticker;
  {
    // Joined outside the lock: boot takes it once more before it ends.
    std::lock_guard lk(tasksMu_);
    boot = std::move(bootThread_);
    ticker = std::move(tickerThread_);
  }
  for (auto* t : {&boot, &ticker}) {
    if (!t->joinable()) continue;
    if (t->get_id() == std::this_thread::get_id()) {
      t->detach();  // shutdown from inside boot: the thread ends by itself after this
    } else {
      t->join();
    }
  }
  endCountryLookups();
}

// ----- lifecycle --------------------------------------------------------------------------

void App::startup(EventSink* ctx) {
  ctx_.store(ctx);
  if (startHidden_.load()) windowHidden_.store(true);
  if (resumeMonitorStarted_.exchange(true)) return;
  startResumeMonitor();
  recoverSysProxy();
  // The shell delivers file drops to fileDrop itself.
  if (DesktopShell* d = desktop_.load()) d->After(150ms, [this] { fitToDPI(); });
}

void App::domReady(EventSink* ctx) {
  ctx_.store(ctx);
  std::lock_guard lk(tasksMu_);
  if (stop_.stop_requested() || bootStarted_) return;
  bootStarted_ = true;
  bootThread_ = std::jthread([this] {
    boot();
    std::lock_guard done(bootMu_);
    bootDone_ = true;
    bootCv_.notify_all();
  });
}

bool App::beforeClose() {
  {
    std::shared_lock lk(mu_);
    if (quitting_) return false;
  }
  saveWindowState();
  saveConfig();
  windowHidden_.store(true);
  return true;
}

void App::Quit() {
  {
    std::unique_lock lk(mu_);
    quitting_ = true;
  }
  saveConfig();
  std::function<void()> quit;
  {
    std::shared_lock lk(mu_);
    quit = shellQuit_;
  }
  if (quit) quit();
}

void App::OpenLogDir() {
  const fs::path dir = dataDir_ / "logs";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (EventSink* shell = Shell()) (void)shell->OpenFolder(dir);
}

void App::ShowWindow() {
  if (Shell() == nullptr) return;
  windowHidden_.store(false);
  if (DesktopShell* d = desktop_.load()) d->ShowWindow();
}

void App::setShellQuit(std::function<void()> quit) {
  std::unique_lock lk(mu_);
  shellQuit_ = std::move(quit);
}

void App::shutdown() {
  endTasks();
  disableSysProxy();
  if (eng_->Running()) (void)stopAccel();
  saveWindowState();
  saveConfig();
}

bool App::Quitting() const {
  std::shared_lock lk(mu_);
  return quitting_;
}

void App::waitBoot() {
  {
    std::lock_guard lk(tasksMu_);
    if (!bootStarted_) return;
  }
  std::unique_lock lk(bootMu_);
  bootCv_.wait(lk, [&] { return bootDone_; });
}

bool App::pause(std::chrono::milliseconds d) {
  std::unique_lock lk(sleepMu_);
  auto tok = stop_.get_token();
  sleepCv_.wait_for(lk, tok, d, [] { return false; });
  return !tok.stop_requested();
}

void App::emit(std::string_view name, const Json& data) {
  if (EventSink* s = ctx_.load()) s->Emit(name, data);
}

void App::emitBoot(int pct, std::string_view label) {
  Json j = Json::object();
  j["pct"] = pct;
  j["label"] = std::string(label);
  emit("boot", j);
}

void App::boot() {
  emitBoot(5, "初始化运行环境");
  if (!pause(100ms)) return;

  emitBoot(18, "载入线路库与配置");
  const auto loadStart = std::chrono::steady_clock::now();
  loadConfig();
  startCountryLookup();
  const auto spent = std::chrono::steady_clock::now() - loadStart;
  if (spent < 80ms && !pause(std::chrono::duration_cast<std::chrono::milliseconds>(80ms - spent))) {
    return;
  }

  emitBoot(36, "检查网络探针");
  const bool probe = quickProbe();

  emitBoot(56, "注册系统托盘");
  initTray();
  setupHotkey();
  if (!pause(80ms)) return;

  emitBoot(74, "校验加速内核");
  const bool engineOK = engineSelfCheck();

  emitBoot(90, "构建界面资源");
  if (!pause(90ms)) return;

  emitBoot(100, "就绪");
  Config snapshot;
  {
    std::unique_lock lk(mu_);
    snapshot = cfg_;
  }
  if (!pause(200ms)) return;

  emit("boot:done", Json(nullptr));
  Json report = Json::object();
  report["probe"] = probe;
  report["engine"] = engineOK;
  report["lines"] = eng_->GetPool().Size();
  emit("boot:report", report);

  startUpdater();
  afterBoot();
  // A staged release installs right away and leaves the resume flag to the updater.
  if (!hasStagedUpdate() && (resumeAccel_.load() || snapshot.AutoStart)) {
    resumeAccel_.store(false);
    if (auto st = StartEngine(); !st) {
      appendAppLog("info", "acceleration did not start: " + st.error().Text());
    }
  }

  if (DesktopShell* d = desktop_.load()) d->After(600ms, [this] { refreshTrayLine(); });
  {
    std::lock_guard lk(tasksMu_);
    if (!stop_.stop_requested() && !tickerThread_.joinable()) {
      tickerThread_ = std::jthread([this] { keepFastestLoop(); });
    }
  }
  pushStatus();
}

void App::keepFastestLoop() {
  while (pause(std::chrono::duration_cast<std::chrono::milliseconds>(kKeepFastestInterval))) {
    keepFastest();
  }
}


void App::onSecondInstanceLaunch() {
  appendAppLog("info", kSecondLaunchMessage);
  ShowWindow();
}

// ----- probes -----------------------------------------------------------------------------

Result<ProbeReply> App::fetchProbe(const std::string& url, std::chrono::milliseconds timeout,
                                   size_t limit) {
  http::Request req;
  req.url = url;
  req.headers.push_back({"User-Agent", "Mozilla/5.0"});
  http::ClientOptions opt;
  opt.bodyLimit = limit;
  opt.bodyLimitMode = http::BodyLimit::kCut;
  opt.timeout = timeout;
  opt.proxy = http::ProxyConfigFromEnv();
  // The request coroutine refers to ctx and opt until it ends, which .get() waits for.
  const Context ctx = Context().WithTimeout(timeout);
  try {
    auto r = net::co_spawn(net::make_strand(eng_->IOContext()), http::Do(ctx, std::move(req), opt),
                           net::use_future)
                 .get();
    if (!r) return Fail(r.error());
    return ProbeReply{r->status, std::move(r->body)};
  } catch (const std::exception& e) {
    return Fail(std::string("probe: ") + e.what());
  }
}

bool App::quickProbe() { return fetchProbe(eng_->Probe(), 3s, 512).has_value(); }

bool App::engineSelfCheck() const {
  const std::string listen = eng_->Listen();
  return !listen.empty() && SplitHostPort(listen).has_value();
}

// ----- acceleration -----------------------------------------------------------------------

bool App::CompatAPI() const {
  std::shared_lock lk(mu_);
  return cfg_.CompatAPI.value_or(false);
}

Status App::startAccel() {
  if (auto st = eng_->Start(); !st) return st;
  if (CompatAPI()) {
    if (auto st = eng_->ServeAPI(kCompatAPIAddr); !st) {
      appendAppLog("info", std::string(kCompatAPIFailedPrefix) + st.error().Text());
    }
  }
  return {};
}

Status App::stopAccel() { return eng_->Stop(); }

// ----- configuration ----------------------------------------------------------------------

Config App::ConfigSnapshot() const {
  std::shared_lock lk(mu_);
  return cfg_;
}

void App::remapRateLines(const engine::Renumber& n) {
  std::unique_lock lk(mu_);
  if (n.Cleared) {
    cfg_.RateLine.clear();
    return;
  }
  std::map<std::string, int64_t> next;
  for (const auto& [key, kbps] : cfg_.RateLine) {
    int64_t id = 0;
    if (!ParseInt(key, id)) continue;
    if (auto it = n.OldToNew.find(id); it != n.OldToNew.end()) {
      next[std::to_string(it->second)] = kbps;
    }
  }
  cfg_.RateLine = std::move(next);
}

void App::writeBroken(const std::string& raw) {
  fs::path broken = cfgPath_;
  broken += ".broken";
  (void)WriteFileAtomic(broken.string(), raw, 0600);
}

void App::loadConfig() {
  loadAttempted_.store(true);
  auto read = ReadFile(cfgPath_.string());
  if (!read) {
    // A file that is there but cannot be read (permissions, an I/O error) still holds the
    // user's lines and settings: run on the defaults but never replace it.
    if (!read.error().Is(ErrorKind::kNotExist)) {
      keepFile_.store(true);
      appendAppLog("info", "config.json is kept as it is: " + read.error().Text());
    }
    return;
  }
  const std::string raw = std::move(*read);

  Config rec = ConfigSnapshot();
  auto doc = ParseJSON(raw);
  int64_t schema = 0;
  Status decoded;
  if (!doc) {
    decoded = Fail(doc.error());
  } else if (!doc->is_object() && !doc->is_null()) {
    decoded = Fail("json: config.json is not an object", ErrorKind::kInvalid);
  } else if (!schemaNumber(FindMember(*doc, "schema"), schema)) {
    decoded = Fail("json: \"schema\" is not an integer", ErrorKind::kInvalid);
  } else {
    decoded = DecodeConfig(*doc, rec);
  }
  if (!decoded) {
    writeBroken(raw);
    appendAppLog("info", "config.json could not be loaded (" + decoded.error().Text() +
                             "); its bytes are kept in config.json.broken and the defaults stay");
    return;
  }

  const Json* compat = FindMember(*doc, "compat_api");
  const Json* sysProxy = FindMember(*doc, "sys_proxy");
  if (compat == nullptr && schema < 2) rec.CompatAPI = true;
  if (schema < 2 && compat != nullptr && compat->is_null()) rec.CompatAPI = true;
  if (schema < 4 && (sysProxy == nullptr || sysProxy->is_null())) rec.SysProxy = true;
  if (schema < 5) rec.WFPTCP = false;
  rec.Schema = kConfigSchema;

  if (auto sub = unprotectValue(*secrets_, rec.Subscription); sub) {
    rec.Subscription = std::move(*sub);
  } else {
    rec.Subscription.clear();
    appendAppLog("info", "config: the stored subscription URL cannot be unprotected here "
                         "(written by another user or machine); it was dropped");
  }
  {
    std::unique_lock lk(mu_);
    cfg_ = rec;
  }

  // Each item that the engine refuses is left out; the rest still applies.
  (void)eng_->SetListen(rec.Listen);
  (void)eng_->SetProbe(rec.Probe);
  (void)eng_->SetTransparentTCP(rec.WFPTCP);
  for (size_t i = 0; i < rec.Lines.size(); ++i) {
    OpenedLineEntry e = unprotectLineEntry(*secrets_, rec.Lines[i]);
    if (e.passwordLost) {
      appendAppLog("info", Sprintf("config: the password of stored line %d cannot be unprotected "
                                   "here (written by another user or machine); the line is kept "
                                   "without it",
                                   static_cast<int64_t>(i + 1)));
    }
    (void)eng_->AddLineText(e.text);
  }
  for (const auto& [process, target] : rec.Rules) (void)eng_->SetRule(process, target);
  if (rec.DefaultLine > 0) eng_->GetPool().SetDefault(rec.DefaultLine);
  eng_->SetConcurrent(rec.Concurrent);
  std::map<int64_t, int64_t> perLine;
  for (const auto& [key, kbps] : rec.RateLine) {
    int64_t id = 0;
    if (ParseInt(key, id)) perLine[id] = kbps;
  }
  eng_->GetStats().Limiter.Set(rec.RateGlobal, rec.RateProc, perLine);
  autoFastest_.store(rec.AutoFastest);

  eng_->RestoreDayTraffic(rec.TrafficDate, rec.TrafficUp, rec.TrafficDown);
}

void App::saveConfig() {
  if (!loadAttempted_.load()) return;
  std::lock_guard saving(saveMu_);
  Config c = ConfigSnapshot();

  c.Lines.clear();
  for (const auto& l : eng_->GetPool().List()) {
    if (l->Direct) continue;
    try {
      const engine::LineSpec spec = l->Spec();
      Json j = spec.ToJSON();
      if (!spec.Password.empty()) {
        auto sealed = protectValue(*secrets_, spec.Password);
        // Writing the password in plain form would defeat the protection, and leaving the
        // line out would lose it at the next start: keep the file as it is instead.
        if (!sealed) {
          appendAppLog("info", "config not saved: " + sealed.error().Text());
          return;
        }
        j["password"] = *sealed;
      }
      c.Lines.push_back(MarshalJSON(j));
    } catch (const std::exception&) {
      continue;  // an entry that fails to encode is left out
    }
  }
  auto sub = protectValue(*secrets_, c.Subscription);
  if (!sub) {
    appendAppLog("info", "config not saved: " + sub.error().Text());
    return;
  }
  c.Rules.clear();
  for (const auto& r : Rules()) c.Rules[r.process] = r.target;
  c.Schema = kConfigSchema;
  c.DefaultLine = eng_->GetPool().Default();
  c.Concurrent = eng_->Concurrent();
  c.AutoFastest = autoFastest_.load();
  // The date the totals belong to, which the engine moves on at local midnight.
  const engine::DayTotals::Snapshot day = eng_->DayTrafficWithDate();
  c.TrafficDate = day.date;
  c.TrafficUp = day.up;
  c.TrafficDown = day.down;

  std::string text;
  {
    Config onDisk = c;
    onDisk.Subscription = *sub;
    try {
      text = EncodeConfig(onDisk);
    } catch (const std::exception&) {
      return;
    }
  }
  if (!keepFile_.load()) {
    // Protected values are sealed, but the file still says which lines the user has.
    (void)WriteFileAtomic(cfgPath_.string(), text, 0600, cfgPath_.string() + ".tmp");
  }
  // The subscription stays plain in memory; only the file holds it protected.
  std::unique_lock lk(mu_);
  cfg_ = std::move(c);
}

// ----- log --------------------------------------------------------------------------------

void App::appendAppLog(std::string_view level, std::string_view message) {
  log_->Write(level, message);
}

void App::LogLine(std::string_view level, std::string_view message) {
  appendAppLog(level.empty() ? std::string_view("info") : level, message);
}

void App::flushLog() {
  if (auto* s = dynamic_cast<AppLogSink*>(log_.get())) s->Flush();
}

}  // namespace velk::app
