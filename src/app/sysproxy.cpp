#include "app/sysproxy.hpp"

#include <set>

#include "app/app.hpp"
#include "app/methods.hpp"
#include "common/files.hpp"
#include "common/format.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace velk::app {

namespace fs = std::filesystem;

// ----- values -----------------------------------------------------------------------------

std::string bypassFor(std::string_view override, const std::vector<std::string>& local) {
  std::vector<std::string> out;
  // The transparent comparator lets count() look up a string_view without building a string first.
  std::set<std::string, std::less<>> seen;
  auto add = [&](std::string_view e) {
    if (e.empty() || seen.count(e) != 0) return;
    seen.emplace(e);
    out.emplace_back(e);
  };
  // With override "a; b;;a" and local {"b", "c"}, the first loop keeps a and b, the second adds
  // only c, so the list joined is a, b, c.
  for (auto part : Split(override, ";")) add(TrimSpace(part));
  for (const auto& l : local) add(l);
  return platform::JoinBypass(out);
}

// Derived from the backup and the local entries alone, so a later run can rebuild exactly what was
// written and compare against it.
SysProxySnapshot ownedState(const SysProxyBackup& b, const std::vector<std::string>& local) {
  SysProxySnapshot s;
  s.enable = 1;
  s.server = b.addr;
  s.override = bypassFor(b.prev.override, local);
  s.hadServer = true;
  s.hadOverride = true;
  return s;
}

// Strict: one differing field means someone else has changed the settings. The bypass list is
// recomputed from the backup, so a change in `local` between runs also ends in a mismatch.
bool sysProxyMatchesOwnedState(const SysProxySnapshot& cur, const SysProxyBackup& b,
                               const std::vector<std::string>& local) {
  return cur.enable == 1 && cur.server == b.addr &&
         cur.override == bypassFor(b.prev.override, local) && cur.hadServer && cur.hadOverride;
}

bool sysProxyMatchesPendingState(const SysProxySnapshot& cur, const SysProxyBackup& b,
                                 const std::vector<std::string>& local) {
  // Each field is judged by itself. If the proxy was off with server P and the takeover wanted A,
  // then "on with P" and "off with A" both match, while any third server does not.
  const SysProxySnapshot& prev = b.prev;
  const bool enable = cur.enable == prev.enable || cur.enable == 1;
  // The value and its presence flag are compared as a pair, so an absent server is not taken for
  // one that is present but empty.
  const bool server = (cur.server == prev.server && cur.hadServer == prev.hadServer) ||
                      (cur.server == b.addr && cur.hadServer);
  const bool override =
      (cur.override == prev.override && cur.hadOverride == prev.hadOverride) ||
      (cur.override == bypassFor(prev.override, local) && cur.hadOverride);
  return enable && server && override;
}

Json snapshotToJSON(const SysProxySnapshot& s) {
  Json j = Json::object();
  j["enable"] = s.enable;
  j["server"] = s.server;
  j["override"] = s.override;
  j["had_server"] = s.hadServer;
  j["had_override"] = s.hadOverride;
  // The desktop store's whole record, so a restore puts back every value it had.
  if (s.store.is_object() && !s.store.empty()) j["store"] = s.store;
  return j;
}

// Absent or null keys keep the struct's defaults. A value of the wrong type makes get() throw,
// which the catch turns into an ordinary failure.
Result<SysProxySnapshot> snapshotFromJSON(const Json& j) {
  if (!j.is_object()) return Fail("sysproxy backup: \"prev\" is not an object");
  SysProxySnapshot s;
  try {
    if (auto it = j.find("enable"); it != j.end() && !it->is_null()) s.enable = it->get<uint64_t>();
    if (auto it = j.find("server"); it != j.end() && !it->is_null()) s.server = it->get<std::string>();
    if (auto it = j.find("override"); it != j.end() && !it->is_null()) {
      s.override = it->get<std::string>();
    }
    if (auto it = j.find("had_server"); it != j.end() && !it->is_null()) s.hadServer = it->get<bool>();
    if (auto it = j.find("had_override"); it != j.end() && !it->is_null()) {
      s.hadOverride = it->get<bool>();
    }
    if (auto it = j.find("store"); it != j.end() && it->is_object()) s.store = *it;
  } catch (const std::exception& e) {
    return Fail(std::string("sysproxy backup: ") + e.what());
  }
  return s;
}

std::string encodeSysProxyBackup(const SysProxyBackup& b) {
  Json j = Json::object();
  j["addr"] = b.addr;
  j["prev"] = snapshotToJSON(b.prev);
  if (b.pending) j["pending"] = true;
  return MarshalJSON(j);
}

Result<SysProxyBackup> decodeSysProxyBackup(std::string_view text) {
  auto doc = ParseJSON(text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail("sysproxy backup: not an object");
  SysProxyBackup b;
  try {
    if (auto it = doc->find("addr"); it != doc->end() && !it->is_null()) {
      b.addr = it->get<std::string>();
    }
    if (auto it = doc->find("pending"); it != doc->end() && !it->is_null()) {
      b.pending = it->get<bool>();
    }
  } catch (const std::exception& e) {
    return Fail(std::string("sysproxy backup: ") + e.what());
  }
  // Unlike "addr" and "pending", this key is required: without the previous values there is
  // nothing to restore.
  auto prev = doc->find("prev");
  if (prev == doc->end()) return Fail("sysproxy backup: no \"prev\"");
  auto snap = snapshotFromJSON(*prev);
  if (!snap) return Fail(snap.error());
  b.prev = std::move(*snap);
  return b;
}

std::optional<int64_t> ResumeDetector::Tick(int64_t nowSec) {
  std::optional<int64_t> gap;
  // The comparison is strict: after a reading of 100, 190 is no wake-up but 191 gives a gap of 91.
  // A clock set back from 100 to 50 reports nothing, and 50 becomes the new base.
  if (prev_ && nowSec >= *prev_ && nowSec - *prev_ > kResumeGapSeconds) gap = nowSec - *prev_;
  prev_ = nowSec;
  return gap;
}

// ----- the App's part ---------------------------------------------------------------------

namespace {

// Wall time, because a steady clock may stand still during suspend and would then hide the gap.
int64_t wallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void App::setSysProxyStore(std::shared_ptr<platform::SysProxyStore> store) {
  std::lock_guard lk(sysProxyStoreMu_);
  sysProxyStore_ = std::move(store);
}

// Creates the platform's store on first use unless one was set before. The lock covers only this
// lookup; callers use the reference after it is released, so the store must not be replaced while
// they work.
platform::SysProxyStore& App::sysProxyStore() {
  std::lock_guard lk(sysProxyStoreMu_);
  if (!sysProxyStore_) sysProxyStore_ = platform::NewSysProxyStore();
  return *sysProxyStore_;
}

fs::path App::sysProxyBackupPath() const { return dataDir_ / kSysProxyBackupFile; }

// An unreadable file and one that does not decode both count as no backup, so callers then act as
// if no takeover had happened.
std::optional<SysProxyBackup> App::loadSysProxyBackup() {
  auto raw = ReadFile(sysProxyBackupPath().string());
  if (!raw) return std::nullopt;
  auto b = decodeSysProxyBackup(*raw);
  if (!b) return std::nullopt;
  return std::move(*b);
}

Status App::saveSysProxyBackup(const SysProxyBackup& b) {
  // Read by the next run after a crash: replaced whole, never half written.
  return WriteFileAtomic(sysProxyBackupPath().string(), encodeSysProxyBackup(b), 0600);
}

void App::deleteSysProxyBackup() {
  std::error_code ec;
  // The error_code overload does not throw, and a file that is already gone is not an error.
  fs::remove(sysProxyBackupPath(), ec);
}

std::string App::sysProxyAddr() const {
  // The bound address wins while the engine runs, since it can differ from the configured one; an
  // empty result falls back to the configured address.
  if (eng_->Running()) {
    if (std::string bound = eng_->BoundAddr(); !bound.empty()) return bound;
  }
  return eng_->Listen();
}

bool App::SysProxy() const {
  std::shared_lock lk(mu_);
  // A setting that was never stored counts as on.
  return cfg_.SysProxy.value_or(true);
}

Status App::enableSysProxy() {
  if (!SysProxy()) return {};
  if (sysProxyUserChanged_.load()) {
    appendAppLog("info", "本次运行检测到用户已修改系统代理；保持该设置，不再自动接管");
    return {};
  }
  // Every failure goes to the log and to the caller, in the same words.
  auto failed = [this](std::string message) -> Status {
    appendAppLog("info", message);
    return Fail(std::move(message));
  };
  platform::SysProxyStore& store = sysProxyStore();
  auto cur = store.Read();
  if (!cur) return failed("系统代理：读取失败，没有设置（" + cur.error().Text() + "）");
  const std::string addr = sysProxyAddr();
  const auto local = store.LocalBypass();
  auto backup = loadSysProxyBackup();

  if (!backup) {
    if (cur->enable == 1 && cur->server == addr) {
      sysProxyOn_.store(false);
      appendAppLog("info", "系统代理已指向本地入口，但并非由本程序设置；保持现状且不接管恢复责任");
      return {};
    }
    SysProxyBackup b{addr, *cur, true};
    if (auto st = saveSysProxyBackup(b); !st) {
      return failed("系统代理：备份原设置失败，没有设置（" + st.error().Text() + "）");
    }
    // When writes do not land where reads come from, the values just read are not the
    // user's: writing anything (the takeover, or those values "back") would replace theirs.
    if (auto st = store.CheckWritable(); !st) {
      deleteSysProxyBackup();  // nothing was written
      return failed("系统代理：写入失败（" + st.error().Text() + "）");
    }
    if (auto st = store.Write(ownedState(b, local)); !st) {
      // Back to what the backup on disk holds, saved before anything was written; never to
      // values read after the write.
      SysProxyBackup saved = loadSysProxyBackup().value_or(b);
      if (auto back = store.Write(saved.prev); !back) {
        appendAppLog("info", "系统代理：写入失败且回滚失败；恢复备份已保留（" +
                                 back.error().Text() + "）");
      } else {
        deleteSysProxyBackup();
      }
      return failed("系统代理：写入失败（" + st.error().Text() + "）");
    }
    b.pending = false;
    if (auto st = saveSysProxyBackup(b); !st) {
      appendAppLog("info",
                   "系统代理已设置，但备份状态更新失败；保留待恢复标记（" + st.error().Text() + "）");
    }
    store.NotifyChanged();
    sysProxyOn_.store(true);
    appendAppLog("info",
                 "已把系统代理指到 " + addr + "：浏览器等跟随系统代理的程序不用单独设置");
    return {};
  }

  if (backup->pending) {
    // As at a stop: settings read from a store that misses its writes prove nothing.
    if (auto st = store.CheckWritable(); !st) {
      return failed("系统代理：待处理设置回滚失败，备份保留（" + st.error().Text() + "）");
    }
    if (sysProxyMatchesPendingState(*cur, *backup, local)) {
      if (auto st = store.Write(backup->prev); !st) {
        return failed("系统代理：待处理设置回滚失败，备份保留（" + st.error().Text() + "）");
      }
      store.NotifyChanged();
      deleteSysProxyBackup();
      appendAppLog("info", "已回滚上次未完成的系统代理设置");
    } else {
      sysProxyUserChanged_.store(true);
      appendAppLog("info", "系统代理待处理期间检测到外部修改；保持现状并保留备份");
    }
    return {};
  }

  if (sysProxyMatchesOwnedState(*cur, *backup, local)) {
    sysProxyOn_.store(true);
    return {};
  }
  sysProxyOn_.store(false);
  sysProxyUserChanged_.store(true);
  appendAppLog("info", "检测到系统代理已被用户或其他程序修改，本次运行期间不再接管");
  return {};
}

void App::disableSysProxy() {
  auto backup = loadSysProxyBackup();
  if (!backup) {
    sysProxyOn_.store(false);
    return;
  }
  platform::SysProxyStore& store = sysProxyStore();
  auto cur = store.Read();
  if (!cur) {
    appendAppLog("info", "系统代理：读取当前设置失败，保留恢复备份（" + cur.error().Text() + "）");
    return;
  }
  // A store whose reads miss its writes shows neither ours nor the user's settings: it can
  // neither be restored nor be taken for changed by someone else (which drops the backup).
  if (auto st = store.CheckWritable(); !st) {
    appendAppLog("info", "系统代理：读取当前设置失败，保留恢复备份（" + st.error().Text() + "）");
    return;
  }
  const auto local = store.LocalBypass();
  if (sysProxyMatchesOwnedState(*cur, *backup, local) ||
      (backup->pending && sysProxyMatchesPendingState(*cur, *backup, local))) {
    if (auto st = store.Write(backup->prev); !st) {
      appendAppLog("info", "系统代理：恢复失败（" + st.error().Text() + "），备份保留在 " +
                               sysProxyBackupPath().string());
      return;
    }
    store.NotifyChanged();
    appendAppLog("info", "系统代理已恢复为加速前的设置");
  } else {
    sysProxyUserChanged_.store(true);
    appendAppLog("info", "系统代理已被用户或其他程序修改，本次运行不覆盖");
  }
  deleteSysProxyBackup();
  sysProxyOn_.store(false);
}

void App::recoverSysProxy() {
  auto backup = loadSysProxyBackup();
  if (!backup) return;
  platform::SysProxyStore& store = sysProxyStore();
  auto cur = store.Read();
  if (!cur) {
    appendAppLog("info", "启动恢复系统代理失败，备份保留（" + cur.error().Text() + "）");
    return;
  }
  if (auto st = store.CheckWritable(); !st) {  // as at a stop
    appendAppLog("info", "启动恢复系统代理失败，备份保留（" + st.error().Text() + "）");
    return;
  }
  const auto local = store.LocalBypass();
  if (sysProxyMatchesOwnedState(*cur, *backup, local) ||
      (backup->pending && sysProxyMatchesPendingState(*cur, *backup, local))) {
    if (auto st = store.Write(backup->prev); !st) {
      appendAppLog("info", "启动恢复系统代理失败，备份保留（" + st.error().Text() + "）");
      return;
    }
    store.NotifyChanged();
    appendAppLog("info", "上次没有正常退出，已恢复加速前的系统代理设置");
  } else {
    sysProxyUserChanged_.store(true);
    appendAppLog("info", "检测到系统代理已被用户或其他程序修改；启动后保持当前代理，不自动接管");
  }
  deleteSysProxyBackup();
}

Result<bool> App::SetSysProxy(bool on) {
  {
    std::unique_lock lk(mu_);
    cfg_.SysProxy = on;
  }
  saveConfig();
  if (eng_->Running()) {
    Status taken;
    if (on) {
      taken = enableSysProxy();
    } else {
      disableSysProxy();
    }
    pushStatus();
    // The switch stays as the user set it (the next start tries again); the caller learns
    // why the settings were not taken over this time.
    if (!taken) return Fail(taken.error());
  }
  return on;
}

void App::onResume() {
  onResumeWithEmit([this](std::string_view m) { appendAppLog("info", m); });
  pushStatus();
}

void App::onResumeWithEmit(const std::function<void(std::string_view)>& emitFn) {
  auto say = [&](std::string_view m) {
    if (emitFn) emitFn(m);
  };
  if (!eng_->Running()) {
    // With no engine behind it, a proxy still pointing at the local address would lead nowhere, so
    // the earlier settings are restored if they are still ours.
    disableSysProxy();
    say("引擎未运行；已检查系统代理恢复状态");
    return;
  }
  platform::SysProxyStore& store = sysProxyStore();
  auto cur = store.Read();
  if (!cur) {
    say("唤醒恢复：读取系统代理失败，未作更改（" + cur.error().Text() + "）");
    return;
  }
  if (sysProxyUserChanged_.load()) {
    say("唤醒恢复：本次运行已检测到用户修改系统代理，继续尊重当前设置");
    return;
  }
  const std::string addr = sysProxyAddr();
  if (auto backup = loadSysProxyBackup()) {
    // Two conditions: the store holds what the backup describes, and that address is where the
    // engine listens now.
    if (sysProxyMatchesOwnedState(*cur, *backup, store.LocalBypass()) && cur->server == addr) {
      store.NotifyChanged();
      sysProxyOn_.store(true);
      say("唤醒恢复：本地入口与系统代理状态正常，已通知应用刷新代理设置");
    } else {
      sysProxyUserChanged_.store(true);
      sysProxyOn_.store(false);
      say("唤醒恢复：系统代理已被更改，未覆盖当前值");
    }
  } else if (SysProxy()) {
    enableSysProxy();
  }
  const std::string probe = eng_->Probe();
  // A failed probe is only reported; neither the engine nor the proxy settings are changed because
  // of it.
  if (auto r = fetchProbe(probe, std::chrono::seconds(2), 256); !r) {
    say("唤醒恢复：探针暂不可达，保留线路健康状态并继续运行");
  }
}

void App::setResumeClock(std::function<int64_t()> nowSec, std::chrono::milliseconds tick) {
  std::lock_guard lk(resumeMu_);
  resumeClock_ = std::move(nowSec);
  resumeTick_ = tick;
}

void App::startResumeMonitor() {
  // Registered without holding resumeMu_, which the callback locks itself. A wake-up that arrives
  // before the thread starts is not lost, because wokeUp_ stays set until monitorResume reads it.
  auto watch = platform::WatchSleep([this](bool sleeping) {
    std::lock_guard lk(resumeMu_);
    const int64_t now = resumeClock_ ? resumeClock_() : wallSeconds();
    if (sleeping) {
      sleptAt_ = now;
    } else {
      wokeUp_ = true;
      resumeCv_.notify_all();
    }
  });
  if (watch) {
    std::lock_guard lk(resumeMu_);
    sleepWatch_ = std::move(*watch);
  } else {
    appendAppLog("info", "wake is noticed by the clock alone: " + watch.error().Text());
  }
  std::lock_guard lk(resumeMu_);
  resumeTask_ = std::jthread([this](std::stop_token st) { monitorResume(st); });
}

void App::endResumeMonitor() {
  std::unique_ptr<platform::SleepWatch> watch;
  std::jthread task;
  {
    // Both are moved out under the lock but ended outside it. The monitor needs resumeMu_ to
    // return from its wait, so joining while holding it would deadlock.
    std::lock_guard lk(resumeMu_);
    watch = std::move(sleepWatch_);
    task = std::move(resumeTask_);
  }
  watch.reset();  // no notice arrives after this
  if (task.joinable()) {
    // The monitor's wait takes the stop token, so this wakes it at once instead of after the
    // current tick.
    task.request_stop();
    task.join();
  }
}

void App::monitorResume(std::stop_token stop) {
  ResumeDetector detector;
  std::unique_lock lk(resumeMu_);
  auto now = [&] { return resumeClock_ ? resumeClock_() : wallSeconds(); };
  while (!stop.stop_requested()) {
    // Ends on a stop request, on a wake notice, or when the tick runs out; the last case is the
    // clock check.
    resumeCv_.wait_for(lk, stop, resumeTick_, [&] { return wokeUp_; });
    if (stop.stop_requested()) return;
    const int64_t t = now();
    std::optional<int64_t> gap;
    if (wokeUp_) {
      // The session manager said so: check now, whatever the clock shows, and take this
      // reading as the new start so the clock's jump is not counted twice.
      wokeUp_ = false;
      // Sleep at 1000 and wake at 1020 give 20, acted on although it is below the clock threshold.
      // With no sleep time, or a clock set back, the gap is 0, which is still a value and so still
      // triggers the check.
      gap = sleptAt_ && t >= *sleptAt_ ? t - *sleptAt_ : 0;
      sleptAt_.reset();
      (void)detector.Tick(t);
    } else {
      gap = detector.Tick(t);
    }
    if (!gap) continue;
    // onResume reads the store and may wait on the probe, so the lock is released to let sleep
    // notices in. It is taken again because wait_for needs it held.
    lk.unlock();
    Log("engine", Sprintf("检测到系统休眠/唤醒时间跳变（%d 秒）；重新核对本地代理监听与系统代理状态",
                          *gap));
    onResume();
    lk.lock();
  }
}

// ----- service methods --------------------------------------------------------------------

void RegisterSysProxyMethods(MethodTable& t, App& app) {
  Bind(t, "SysProxy", [&app]() -> CallResult { return app.SysProxy(); });
  Bind(t, "SetSysProxy", [&app](bool on) -> CallResult {
    auto r = app.SetSysProxy(on);
    if (!r) return tl::unexpected(Failed(r.error().Text()));
    return *r;
  });
}

}  // namespace velk::app
