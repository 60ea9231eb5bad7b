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
    // The working folder is the user's own to arrange: used as it is, never tightened.
    return fs::current_path();
  }
  // The folder holds the log (destinations and programs of the user's connections), the
  // configuration and exports: nobody else may read it, also when an older build made it.
  (void)MakePrivateDir(dir.string());
  return dir;
}

namespace {

/// True for a JSON integer that fits the stored schema number (or null, which counts as 0).
bool schemaNumber(const Json* v, int64_t& out) {
  out = 0;
  if (v == nullptr || v->is_null()) return true;
  // Unsigned values are handled first because is_number_integer accepts them too.
  // 9223372036854775808 is one above INT64_MAX and is refused here instead of wrapping to a
  // negative schema.
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(v->get<uint64_t>());
    return true;
  }
  // Strings, booleans and floating-point numbers end here, so 5.0 is refused although it has a
  // whole value.
  if (!v->is_number_integer()) return false;
  out = v->get<int64_t>();
  return true;
}

}  // namespace

std::unique_ptr<App> App::NewApp(AppOptions opt) {
  // The constructor is private, which std::make_unique cannot reach, hence the plain new.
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
  // Per-line limits follow their lines through the limiter's own renumbering hook; saves
  // take them from the limiter, so nothing here keeps a second copy.
  eng_ = std::make_unique<engine::Manager>(cfg_.Listen, cfg_.Probe, false);
}

// Also covers an App destroyed without shutdown. After a shutdown the second call finds empty boot
// and ticker handles and skips them.
App::~App() { endTasks(); }

void App::endTasks() {
  stop_.request_stop();  // also refuses the calls still waiting for the configuration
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
  // Only the first call goes on; a repeated one just refreshes the sink and the hidden flag.
  if (resumeMonitorStarted_.exchange(true)) return;
  startResumeMonitor();
  recoverSysProxy();
  // The shell delivers file drops to fileDrop itself.
  if (DesktopShell* d = desktop_.load()) d->After(150ms, [this] { fitToDPI(); });
}

void App::domReady(EventSink* ctx) {
  ctx_.store(ctx);
  std::lock_guard lk(tasksMu_);
  // A page that loads again replaces the sink but does not boot twice. The mutex is held until
  // bootThread_ is assigned, so endTasks cannot miss the new thread.
  if (stop_.stop_requested() || bootStarted_) return;
  bootStarted_ = true;
  bootThread_ = std::jthread([this] {
    boot();
    // Reached also when boot returns early because of a stop, so waitBoot is released in both
    // cases.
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
  // mu_ is free again here, which saveConfig needs because it locks mu_ itself.
  saveWindowState();
  saveConfig();
  windowHidden_.store(true);
  return true;
}

void App::Quit() {
  {
    std::unique_lock lk(mu_);
    // Set before the shell is asked to quit, so that a beforeClose triggered by the exit returns
    // false and lets the window close.
    quitting_ = true;
  }
  saveConfig();
  std::function<void()> quit;
  {
    std::shared_lock lk(mu_);
    // The callback is copied and called without the lock, because closing the window can come back
    // into beforeClose or Quitting, which lock mu_.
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
  // The order matters: with boot and the ticker ended first, neither can start the engine again
  // after the stop below. The proxy is given back while the engine still runs, so the system is
  // not left pointing at a closed listener. The window state goes into the configuration just
  // before it is saved.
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
    // Without a started boot nothing would ever set bootDone_, and the wait would not end. For the
    // same reason boot must not call this on its own thread.
    if (!bootStarted_) return;
  }
  std::unique_lock lk(bootMu_);
  bootCv_.wait(lk, [&] { return bootDone_; });
}

bool App::pause(std::chrono::milliseconds d) {
  std::unique_lock lk(sleepMu_);
  auto tok = stop_.get_token();
  // The predicate is always false, so only the timeout or a stop request ends the wait, and a stop
  // requested earlier ends it at once. The wait releases sleepMu_, so several threads can sleep
  // here together.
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
  // Each pause doubles as an exit point: false means shutdown has begun and the remaining steps
  // are skipped.
  if (!pause(100ms)) return;

  emitBoot(18, "载入线路库与配置");
  const auto loadStart = std::chrono::steady_clock::now();
  loadConfig();
  startCountryLookup();
  const auto spent = std::chrono::steady_clock::now() - loadStart;
  // Pads loading to at least 80 ms: a load of 30 ms is followed by a pause of 50 ms, while one of
  // 80 ms or more goes straight on.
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
  // The two checks are only reported; a failed one does not stop boot or keep acceleration off.
  report["probe"] = probe;
  report["engine"] = engineOK;
  report["lines"] = eng_->GetPool().Size();
  emit("boot:report", report);

  startUpdater();
  afterBoot();
  // A staged release installs right away and leaves the resume flag to the updater.
  if (!hasStagedUpdate() && (resumeAccel_.load() || snapshot.AutoStart)) {
    // Cleared once used. With a staged update this line is not reached and the flag survives.
    resumeAccel_.store(false);
    if (auto st = StartEngine(); !st) {
      appendAppLog("info", "acceleration did not start: " + st.error().Text());
    }
  }

  if (DesktopShell* d = desktop_.load()) d->After(600ms, [this] { refreshTrayLine(); });
  {
    std::lock_guard lk(tasksMu_);
    // Checked under tasksMu_ for the same reason as in domReady: endTasks either collects this
    // thread or prevents it.
    if (!stop_.stop_requested() && !tickerThread_.joinable()) {
      tickerThread_ = std::jthread([this] { keepFastestLoop(); });
    }
  }
  pushStatus();
}

void App::keepFastestLoop() {
  // The pause comes first, so the first round runs one interval after boot, and a stop ends the
  // loop without another round.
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
    // Blocks the caller until the request has ended on the engine's IO context, so it must not be
    // called from a thread that context needs to make progress.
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
  // Looks at the address text only. Nothing is bound, so a port already in use shows up later, in
  // Start.
  return !listen.empty() && SplitHostPort(listen).has_value();
}

// ----- acceleration -----------------------------------------------------------------------

bool App::CompatAPI() const {
  std::shared_lock lk(mu_);
  // An unset switch counts as off here, although loadConfig turns it on for files older than
  // schema 2.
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
  Config c;
  {
    std::shared_lock lk(mu_);
    c = cfg_;
  }
  (void)fillFromEngine(c, false);
  return c;
}

Status App::fillFromEngine(Config& c, bool seal) const {
  std::map<const engine::Line*, keptPassword> kept;
  {
    std::shared_lock lk(mu_);
    kept = keptPasswords_;
  }
  c.Lines.clear();
  for (const auto& l : eng_->GetPool().List()) {
    if (l->Direct) continue;
    try {
      const engine::LineSpec spec = l->Spec();
      Json j = spec.ToJSON();
      if (spec.Password.empty()) {
        // A password that could not be opened is written back exactly as it was stored.
        if (auto it = kept.find(l.get()); it != kept.end() && it->second.line.lock() == l) {
          j["password"] = it->second.sealed;
        }
      } else if (seal) {
        auto sealed = protectValue(*secrets_, spec.Password);
        // Writing the password in plain form would defeat the protection, and leaving the
        // line out would lose it at the next start: keep the file as it is instead.
        if (!sealed) return Fail(sealed.error());
        j["password"] = *sealed;
      }
      c.Lines.push_back(MarshalJSON(j));
    } catch (const std::exception&) {
      continue;  // an entry that fails to encode is left out
    }
  }
  c.Rules.clear();
  for (const auto& r : Rules()) c.Rules[r.process] = r.target;
  c.DefaultLine = eng_->GetPool().Default();
  c.Concurrent = eng_->Concurrent();
  c.AutoFastest = autoFastest_.load();
  const auto limits = eng_->GetStats().Limiter.Snapshot();
  c.RateGlobal = limits.global;
  c.RateProc.clear();
  for (const auto& [name, kbps] : limits.perProc) {
    if (kbps > 0) c.RateProc[name] = kbps;
  }
  c.RateLine.clear();
  for (const auto& [id, kbps] : limits.perLine) {
    if (kbps > 0) c.RateLine[std::to_string(id)] = kbps;
  }
  return {};
}

void App::writeBroken(const std::string& raw) {
  fs::path broken = cfgPath_;
  broken += ".broken";
  (void)WriteFileAtomic(broken.string(), raw, 0600);
}

Status App::awaitConfig() {
  std::unique_lock lk(readyMu_);
  readyCv_.wait_for(lk, stop_.get_token(), kConfigWait, [&] { return configApplied_; });
  if (configApplied_) return {};
  return Fail(std::string(kStartingMessage));
}

void App::keepSealed(const std::vector<SealedSpec>& lost, size_t added) {
  auto& pool = eng_->GetPool();
  const auto size = static_cast<int64_t>(pool.Size());
  std::vector<engine::LinePtr> fresh;
  for (int64_t id = size - static_cast<int64_t>(added) + 1; id <= size; ++id) {
    if (auto l = pool.Get(id)) fresh.push_back(std::move(l));
  }
  std::unique_lock lk(mu_);
  for (const SealedSpec& s : lost) {
    for (const auto& l : fresh) {
      // One value for one new line needs no matching (the parser may have normalised it).
      const bool match = (fresh.size() == 1 && lost.size() == 1) ||
                         (l->IP == s.ip && l->Port == s.port && l->Account == s.account);
      if (!match || !l->Password.empty()) continue;
      keptPasswords_[l.get()] = keptPassword{l, s.sealed};
      break;
    }
  }
}

void App::loadConfig() {
  // A save waits for the whole load, and the bound methods wait for its end (or refusal).
  std::lock_guard saving(saveMu_);
  struct applied {
    App& a;
    ~applied() {
      {
        std::lock_guard lk(a.readyMu_);
        a.configApplied_ = true;
      }
      a.readyCv_.notify_all();
    }
  } markApplied{*this};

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

  Config rec;
  {
    std::shared_lock lk(mu_);
    rec = cfg_;
  }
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

  // Sealed values that cannot be opened here stay sealed in the file, exactly as they are,
  // until the user enters them anew; the key that sealed them opens them again.
  std::string why;
  bool subscriptionSealed = false;
  std::string keptSub;
  if (auto sub = unprotectValue(*secrets_, rec.Subscription); sub) {
    rec.Subscription = std::move(*sub);
  } else {
    why = sub.error().Text();
    keptSub = std::move(rec.Subscription);
    rec.Subscription.clear();
    subscriptionSealed = true;
  }
  {
    std::unique_lock lk(mu_);
    cfg_ = rec;
    cfg_.Lines.clear();  // the pool holds them from here on
    keptPasswords_.clear();
    keptSubscription_ = std::move(keptSub);
  }

  // Each item that the engine refuses is left out; the rest still applies.
  (void)eng_->SetListen(rec.Listen);
  (void)eng_->SetProbe(rec.Probe);
  (void)eng_->SetTransparentTCP(rec.WFPTCP);
  std::vector<int64_t> sealedLines;
  for (size_t i = 0; i < rec.Lines.size(); ++i) {
    OpenedLineEntry e = unprotectLineEntry(*secrets_, rec.Lines[i]);
    auto added = eng_->AddLineText(e.text);
    if (e.passwordLost) {
      sealedLines.push_back(static_cast<int64_t>(i + 1));
      if (why.empty()) why = e.why;
      if (added && *added > 0) keepSealed(e.lost, static_cast<size_t>(*added));
    }
  }
  for (const auto& [process, target] : rec.Rules) (void)eng_->SetRule(process, target);
  if (rec.DefaultLine > 0) eng_->GetPool().SetDefault(rec.DefaultLine);
  eng_->SetConcurrent(rec.Concurrent);
  eng_->SetAllowOtherUsers(rec.AllowOtherUsers);
  std::map<int64_t, int64_t> perLine;
  for (const auto& [key, kbps] : rec.RateLine) {
    int64_t id = 0;
    if (ParseInt(key, id)) perLine[id] = kbps;
  }
  eng_->GetStats().Limiter.Set(rec.RateGlobal, rec.RateProc, perLine);
  autoFastest_.store(rec.AutoFastest);

  eng_->RestoreDayTraffic(rec.TrafficDate, rec.TrafficUp, rec.TrafficDown);

  if (!sealedLines.empty() || subscriptionSealed) reportSealed(sealedLines, subscriptionSealed, why);
}

void App::reportSealed(const std::vector<int64_t>& lines, bool subscription,
                       const std::string& why) {
  std::string which;
  std::string zh;
  if (!lines.empty()) {
    std::string ids;
    for (size_t i = 0; i < lines.size() && i < 20; ++i) {
      ids += (i == 0 ? "" : ", ") + std::to_string(lines[i]);
    }
    if (lines.size() > 20) ids += ", ...";
    which = Sprintf("the passwords of %d stored lines (%s)", static_cast<int64_t>(lines.size()),
                    ids);
    zh = Sprintf(" %d 条线路的密码", static_cast<int64_t>(lines.size()));
  }
  if (subscription) {
    which += which.empty() ? "the subscription URL" : " and the subscription URL";
    zh += zh.empty() ? "订阅地址" : "和订阅地址";
  }
  appendAppLog("info", "config: " + which + " cannot be opened (" + why +
                           "); they stay sealed in config.json exactly as they were. Put back "
                           "the secret.key (or keyring entry) that sealed them and restart to "
                           "use them again, or enter them anew: a new value replaces the "
                           "sealed one");
  Json j = Json::object();
  j["kind"] = "secret";
  j["ok"] = false;
  j["text"] = "已保存的" + zh +
              "无法解密（密钥 secret.key 缺失、损坏或不是原来的那把），已原样保留在配置里。"
              "放回原来的 secret.key 后重启即可恢复；也可以重新填写，新填的会替换旧的。";
  emit(kConfigNoticeEvent, j);
}

void App::saveFailed(const std::string& reason) {
  if (saveFailing_) return;  // one notice per run of failures
  saveFailing_ = true;
  appendAppLog("info", "config.json not saved (" + reason +
                           "); the previous file is kept and the next change tries again");
  Json j = Json::object();
  j["kind"] = "save";
  j["ok"] = false;
  j["text"] = std::string(kSaveFailedPrefix) + reason;
  emit(kConfigNoticeEvent, j);
}

void App::saveSucceeded() {
  if (!saveFailing_) return;
  saveFailing_ = false;
  appendAppLog("info", "config.json saved again");
  Json j = Json::object();
  j["kind"] = "save";
  j["ok"] = true;
  j["text"] = std::string(kSavedAgainMessage);
  emit(kConfigNoticeEvent, j);
}

void App::saveConfig() {
  // One save at a time, each assembled from the state of the moment it runs: the last save
  // holds every change made before it. Nothing is stored back into cfg_, so a setter that
  // runs meanwhile is never overwritten by an older copy.
  std::lock_guard saving(saveMu_);
  {
    std::lock_guard lk(readyMu_);
    if (!configApplied_) return;
  }
  Config c;
  std::string keptSub;
  {
    std::shared_lock lk(mu_);
    c = cfg_;
    keptSub = keptSubscription_;
  }
  if (auto st = fillFromEngine(c, true); !st) {
    saveFailed(st.error().Text());
    return;
  }
  c.Schema = kConfigSchema;
  // The date the totals belong to, which the engine moves on at local midnight.
  const engine::DayTotals::Snapshot day = eng_->DayTrafficWithDate();
  c.TrafficDate = day.date;
  c.TrafficUp = day.up;
  c.TrafficDown = day.down;

  if (c.Subscription.empty() && !keptSub.empty()) {
    c.Subscription = std::move(keptSub);
  } else {
    auto sub = protectValue(*secrets_, c.Subscription);
    if (!sub) {
      saveFailed(sub.error().Text());
      return;
    }
    c.Subscription = std::move(*sub);
  }

  std::string text;
  try {
    text = EncodeConfig(c);
  } catch (const std::exception& e) {
    saveFailed(std::string("json: ") + e.what());
    return;
  }
  if (keepFile_.load()) return;
  // Protected values are sealed, but the file still says which lines the user has.
  if (auto st = WriteFileAtomic(cfgPath_.string(), text, 0600, cfgPath_.string() + ".tmp"); !st) {
    saveFailed(st.error().Text());
    return;
  }
  saveSucceeded();
}

// ----- log --------------------------------------------------------------------------------

void App::appendAppLog(std::string_view level, std::string_view message) {
  log_->Write(level, message);
}

void App::LogLine(std::string_view level, std::string_view message) {
  appendAppLog(level.empty() ? std::string_view("info") : level, message);
}

void App::flushLog() {
  // A sink of another type, passed in through the options, is not flushed here.
  if (auto* s = dynamic_cast<AppLogSink*>(log_.get())) s->Flush();
}

}  // namespace velk::app
