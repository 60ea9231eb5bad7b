/*
 * Finds, downloads, verifies and stages a newer release, then starts the staged program as a
 * helper that takes over once this process quits. A background loop ticks about once a second: it
 * runs a check when one is due and otherwise decides whether a staged release may be installed
 * now. A release moves from check() to download() and stage(), and then through apply() to
 * launchHelper(), while the service methods let the user enter the same path by hand. Shared state
 * sits behind mu_, which is released before network work, disk staging and state events. The last
 * part wires the updater to the application through hooks and exposes it as callable methods.
 */
#include "app/updater.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "app/app.hpp"
#include "app/headless.hpp"
#include "app/methods.hpp"
#include "app/update_helper.hpp"
#include "common/files.hpp"
#include "common/format.hpp"
#include "common/text.hpp"
#include "platform/process.hpp"
#include "release/errors.hpp"
#include "release/pack.hpp"
#include "release/version.hpp"

namespace velk::app {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kFirstCheckDelay = 8s;
constexpr auto kCheckInterval = 6h;
constexpr auto kCheckTimeout = 40s;
constexpr auto kDownloadTimeout = 30min;
constexpr auto kCountdown = 5s;
constexpr auto kBootApplyDelay = 2s;
constexpr auto kActiveWindow = 60s;
// While the engine runs, its traffic counters must stay unchanged this long before an automatic
// installation may interrupt it.
constexpr auto kQuietTraffic = 600s;
constexpr auto kProgressEvery = 300ms;
// Counted in code points, not bytes; see writeFailed.
constexpr size_t kReasonLimit = 300;

std::tm localTm(WallTime t) {
  const time_t s = WallClock::to_time_t(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  return tm;
}

std::string formatLocal(WallTime t, const char* fmt) {
  const std::tm tm = localTm(t);
  char buf[64];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

bool isZero(WallTime t) { return t == WallTime{}; }

void removeAll(const std::string& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}


// The mode given to open is narrowed by the umask and ignored for a file that already exists, so
// fchmod sets it again after the write. A close error is reported only when the write itself
// succeeded, so the first error wins.
Status copyFile(const std::string& from, const std::string& to, mode_t mode) {
  auto data = ReadFile(from);
  if (!data) return Fail(data.error());
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Error(ErrnoText(errno)));
  release::FdWriter w(fd);
  auto st = w.Write(*data);
  ::fchmod(fd, mode);
  if (::close(fd) != 0 && st) return Fail(Error(ErrnoText(errno)));
  return st;
}

Error plain(std::string_view text) { return Error(std::string(text)); }

}  // namespace

// Looks at the link itself, so a dangling symlink counts as existing. A path that can't be
// examined counts as missing.
bool pathExists(const std::string& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

std::string rfc3339Local(WallTime t, bool nanos) {
  const std::tm tm = localTm(t);
  std::string frac;
  // The part of the time below one second, in nanoseconds. Half a second gives 500000000, printed
  // as ".500000000" and trimmed to ".5"; the trimming loop ends because ns > 0 guarantees a
  // nonzero digit.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() %
                  1000000000;
  if (nanos && ns > 0) {
    char b[16];
    std::snprintf(b, sizeof b, ".%09lld", static_cast<long long>(ns));
    frac = b;
    while (frac.back() == '0') frac.pop_back();
  }
  // A zero offset stays "Z". An offset of -12600 seconds becomes 210 minutes and prints as
  // "-03:30"; the sign is taken from the original value because labs drops it.
  char off[24] = "Z";
  if (tm.tm_gmtoff != 0) {
    const long m = std::labs(tm.tm_gmtoff) / 60;
    std::snprintf(off, sizeof off, "%c%02ld:%02ld", tm.tm_gmtoff < 0 ? '-' : '+', m / 60, m % 60);
  }
  return formatLocal(t, "%Y-%m-%dT%H:%M:%S") + frac + off;
}

// ----- failure record, texts ----------------------------------------------------------------

Status writeFailed(const std::string& path, const std::string& version, const std::string& sha256,
                   const std::string& reason, WallTime now) {
  Json j;
  j["version"] = version;
  j["sha256"] = sha256;
  j["at"] = rfc3339Local(now, true);
  // The reason is cut on code point boundaries, so a multi-byte character isn't split. A reason of
  // 300 code points is kept whole; at the 301st an ellipsis is added and the rest dropped.
  size_t points = 0;
  std::string cut;
  for (size_t i = 0; i < reason.size();) {
    auto [r, n] = DecodeRune(std::string_view(reason).substr(i));
    if (++points > kReasonLimit) {
      cut += "…";
      break;
    }
    cut.append(reason, i, n);
    i += n;
  }
  if (!cut.empty()) j["reason"] = cut;
  // The error code isn't looked at: if the folder could not be made, the write below fails and
  // reports it.
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  return WriteFileAtomic(path, MarshalJSON(j, 2), 0644);
}

// A missing, unreadable or malformed record reads as no failure at all, so a damaged file can't
// block updates. Fields that are absent or not strings stay at their defaults, but the version
// must parse.
std::optional<failedUpdate> readFailed(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return std::nullopt;
  auto j = ParseJSON(*data);
  if (!j || !j->is_object()) return std::nullopt;
  failedUpdate f;
  auto str = [&](std::string_view key, std::string& out) {
    if (const Json* v = FindMember(*j, key); v && v->is_string()) out = v->get<std::string>();
  };
  str("version", f.version);
  str("sha256", f.sha256);
  str("at", f.at);
  str("reason", f.reason);
  if (!release::ParseVersion(f.version)) return std::nullopt;
  return f;
}

// Turns an error into the text shown to the user. Known release error kinds are tested first,
// because they are more exact than the searches in the message that follow; a text that matches
// nothing is returned unchanged.
std::string friendlyUpdateErr(const Error& e) {
  if (release::IsKind(e, release::ErrNotPublished())) return "更新服务还没有发布版本";
  if (release::IsKind(e, release::ErrSignature())) return "更新清单没有通过验签，已忽略";
  if (release::IsKind(e, release::ErrMismatch())) return "下载内容校验不对，已丢弃";
  if (release::IsKind(e, release::ErrInvalid())) return e.Text();
  const std::string& t = e.Text();
  if (e.Is(ErrorKind::kTimeout) || t.find("i/o timeout") != std::string::npos ||
      t.find("Client.Timeout") != std::string::npos ||
      t.find("deadline exceeded") != std::string::npos) {
    return "连接更新服务超时";
  }
  if (t.find("no such host") != std::string::npos) return "解析更新服务域名失败，检查网络";
  if (t.find("connection refused") != std::string::npos) return "连接更新服务被拒绝";
  return t;
}

// Rounds down to whole seconds: 1900 ms reads as 1 second, and less than a second becomes a word
// instead of a zero.
std::string secondsText(std::chrono::milliseconds d) {
  if (d < 1s) return "片刻";
  return Sprintf("%d 秒", std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// ----- creation ------------------------------------------------------------------------------

Updater::Updater(UpdaterConfig cfg, UpdaterHooks hooks)
    : cfg_(std::move(cfg)), hooks_(std::move(hooks)) {
  enabled_ = cfg_.enabled;
  failedPath_ = (fs::path(cfg_.dataDir) / kFailedFile).string();
  // Must be set before detectSupport, which searches upwards from this folder and tests whether it
  // can be written.
  if (!cfg_.exePath.empty()) installDir_ = fs::path(cfg_.exePath).parent_path().string();
  detectSupport();
  // The environment variable wins over the configured address, which wins over the built-in
  // default. Values made of blanks count as unset.
  const char* env = std::getenv("VELK_UPDATE_URL");
  if (env != nullptr && !TrimSpace(env).empty()) {
    base_ = std::string(TrimSpace(env));
  } else if (!TrimSpace(cfg_.configURL).empty()) {
    base_ = std::string(TrimSpace(cfg_.configURL));
  } else {
    base_ = cfg_.defaultURL;
  }
  // A bad address doesn't fail construction: the error is kept in baseErr_ and check() returns it
  // while client_ is empty.
  auto c = release::NewClient(base_, cfg_.pub, "VELK-Accelerator/" + cfg_.version);
  if (c) {
    client_ = std::move(*c);
    client_->ExtraCAPem = cfg_.extraCAPem;
    // The flag is shared with the client, so the destructor can ask a running transfer to stop.
    client_->Cancel = cancel_;
  } else {
    baseErr_ = c.error();
  }
  failed_ = readFailed(failedPath_);
}

Updater::~Updater() {
  // Cancellation comes first, since the loop and the tasks may be inside a request and the joins
  // below wait for them to end.
  cancel_->store(true);
  {
    std::lock_guard lk(stopMu_);
    stop_ = true;
  }
  stopCv_.notify_all();
  if (loop_.joinable()) loop_.join();
  // The list is moved out under the lock and joined without it, so tasksMu_ isn't held while a
  // long task finishes.
  std::vector<task> tasks;
  {
    std::lock_guard lk(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.join();
}

void Updater::spawn(std::function<void()> fn) {
  // Tasks that have ended are joined here, so a long-running program does not collect one
  // finished thread per check or download.
  std::vector<std::thread> ended;
  std::lock_guard lk(tasksMu_);
  std::erase_if(tasks_, [&](task& t) {
    if (!t.done->load()) return false;
    ended.push_back(std::move(t.thread));
    return true;
  });
  // Owned by both the list entry and the thread. It is set after fn returns, so joining a thread
  // marked done waits for little more than its exit.
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(task{std::thread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
  for (auto& t : ended) t.join();
}

// Leaves supported_ untouched and sets reason_ on the first obstacle found; supported_ becomes
// true only when the write test at the end succeeds.
void Updater::detectSupport() {
  const char* off = std::getenv("VELK_UPDATE_DISABLE");
  if (off != nullptr && *off != '\0') {
    reason_ = "当前环境已关闭自动更新";
    return;
  }
  if (cfg_.exePath.empty()) {
    reason_ = "无法确定程序自身的路径";
    return;
  }
  fs::path dir = installDir_;
  // Looks for the checkout marker in the install folder and up to three parents, stopping early at
  // the root, where parent_path returns the same path.
  for (int i = 0; i < 4; ++i) {
    if (pathExists((dir / kCheckoutMarker).string())) {
      reason_ = "从源码目录运行的程序不自动更新";
      return;
    }
    if (dir == dir.parent_path()) break;
    dir = dir.parent_path();
  }
  // A build made without the release key could never verify a release: every check would
  // fail with a signature error instead of saying why updates cannot work.
  if (cfg_.pub.size() != release::kPublicKeySize) {
    reason_ = std::string(kNoReleaseKey);
    return;
  }
  // Creating a real file shows whether the folder can be written, whatever its permission bits
  // suggest. mkstemp replaces the X characters in place, so probe then holds the name to delete.
  std::string probe = (fs::path(installDir_) / ".velk-write-test-XXXXXX").string();
  const int fd = ::mkstemp(probe.data());
  if (fd >= 0) {
    ::close(fd);
    ::unlink(probe.c_str());
    supported_ = true;
    return;
  }
  reason_ = "安装目录不可写，无法就地更新";
}

std::string Updater::stagingPath() const {
  return (fs::path(installDir_) / kStagingDir).string();
}
std::string Updater::exeName() const {
  return std::string(release::MainExeName(release::CurrentPlatform()));
}
std::string Updater::helperName() const {
  return std::string(release::HelperName(release::CurrentPlatform()));
}

// A version that can't be compared counts as not newer, as does an equal one, so neither a
// reinstall nor a downgrade is offered.
bool Updater::newer(const release::Manifest& m) const {
  auto c = release::Compare(m.Version, cfg_.version);
  return c && *c > 0;
}

// ----- start ---------------------------------------------------------------------------------

void Updater::start() {
  bool stagedAtStart = false;
  {
    std::lock_guard lk(mu_);
    // A second call returns here, so there is at most one loop thread.
    if (started_) return;
    started_ = true;
    lastActivity_ = now();
  }
  if (supported_) {
    // Leftovers go first, so loadStaged doesn't meet a half-made staging folder.
    cleanup();
    loadStaged();
    std::lock_guard lk(mu_);
    if (staged_) {
      // A release staged by an earlier run is installed soon after start: tick() lets this flag
      // override the check for recent user activity.
      bootApply_ = true;
      applyAt_ = now() + kBootApplyDelay;
      stagedAtStart = true;
    }
    // The loop's first step locks mu_, so the new thread waits there until this block ends.
    if (cfg_.runLoop) loop_ = std::thread([this, stagedAtStart] { loop(stagedAtStart); });
  }
  emitState();
}

// Removes what interrupted or finished updates left in the install folder.
void Updater::cleanup() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(installDir_, ec)) {
    const std::string name = e.path().filename().string();
    std::error_code ec2;
    if (name.starts_with(".update-tmp-")) {
      // Work folders of stage() that were not renamed into place.
      fs::remove_all(e.path(), ec2);
    } else if (name.ends_with(".old") && !e.is_directory(ec2) &&
               pathExists((fs::path(installDir_) / name.substr(0, name.size() - 4)).string())) {
      fs::remove(e.path(), ec2);
    }
  }
  // stage() writes this file before the folder gets its final name, so a staging folder without it
  // is incomplete.
  if (fs::is_directory(stagingPath(), ec) &&
      !pathExists((fs::path(stagingPath()) / release::kStagedName).string())) {
    removeAll(stagingPath());
  }
}

// Takes up a release staged by an earlier run. The manifest's signature is verified again because
// the files have been on disk in the meantime, and a release that fails one of the checks is
// removed so that it can be downloaded afresh.
void Updater::loadStaged() {
  const fs::path dir = stagingPath();
  auto raw = ReadFile((dir / release::kStagedName).string());
  if (!raw) {
    removeAll(dir);
    return;
  }
  auto env = release::ReadEnvelope(*raw);
  if (!env) {
    removeAll(dir);
    return;
  }
  auto m = env->Verify(cfg_.pub);
  // After a successful update the leftover staged release equals the running version, so it ends
  // up here and is cleared.
  if (!m || !newer(*m)) {
    const Error e = m ? Error(Sprintf("v%s 不比当前版本新", m->Version)) : m.error();
    log(Sprintf("暂存文件夹里的更新不可用（%v），已清除", e));
    removeAll(dir);
    return;
  }
  for (const auto& f : m->Files) {
    if (!pathExists((dir / f.Name).string())) {
      removeAll(dir);
      return;
    }
  }
  // The helper is a copy of the main program under another name, so a missing one can be rebuilt
  // from the staged files.
  if (!pathExists((dir / helperName()).string())) {
    if (!copyFile((dir / exeName()).string(), (dir / helperName()).string(), 0755)) {
      removeAll(dir);
      return;
    }
  }
  {
    std::lock_guard lk(mu_);
    // The manifest and its raw envelope are stored together, as check() does, so envRaw_ stays the
    // signed form of manifest_.
    manifest_ = *m;
    envRaw_ = std::move(*raw);
    staged_ = true;
    readyAt_ = now();
  }
  log("发现上次已下载好的新版本 v" + m->Version);
}

void Updater::loop(bool stagedAtStart) {
  const auto begin = std::chrono::steady_clock::now();
  bool enabled;
  {
    std::lock_guard lk(mu_);
    enabled = enabled_;
  }
  // Without a first check, the periodic one still comes after kCheckInterval. Steady time keeps
  // the schedule unaffected by changes to the system clock.
  auto first = std::chrono::steady_clock::time_point::max();  // max: no first check
  if (enabled && !stagedAtStart) first = begin + kFirstCheckDelay;
  auto periodic = begin + kCheckInterval;
  auto nextTick = begin + 1s;
  for (;;) {
    {
      std::unique_lock lk(stopMu_);
      // Returns true once stop_ is set, which ends the thread; the predicate also absorbs spurious
      // wakeups.
      if (stopCv_.wait_until(lk, nextTick, [this] { return stop_; })) return;
    }
    const auto t = std::chrono::steady_clock::now();
    nextTick += 1s;
    // A check with its download can block this thread for minutes. Missed ticks are dropped: after
    // 40 seconds the next tick comes one second from now, instead of 40 in a row.
    if (nextTick < t) nextTick = t + 1s;
    if (t >= first || t >= periodic) {
      first = std::chrono::steady_clock::time_point::max();
      autoCheck();
      // Measured from the end of the check, so a slow download doesn't shorten the pause before
      // the next one.
      periodic = std::chrono::steady_clock::now() + kCheckInterval;
      continue;
    }
    tick();
  }
}

// ----- status --------------------------------------------------------------------------------

Json Updater::status() {
  std::lock_guard lk(mu_);
  Json j;
  j["version"] = cfg_.version;
  j["supported"] = supported_;
  if (!reason_.empty()) j["reason"] = reason_;
  j["enabled"] = enabled_;
  j["checking"] = checking_;
  j["downloading"] = downloading_;
  j["applying"] = applying_;
  j["progress"] = progress_;
  j["ready"] = staged_;
  const bool known = manifest_ && newer(*manifest_);
  j["pending"] = known && !staged_;
  if (staged_) {
    // blockReason calls the engine and window hooks while mu_ is held, so those hooks must not
    // call back into methods that lock it.
    const std::string b = blockReason(now());
    if (!b.empty()) j["blocking"] = b;
    if (hooks_.engine && hooks_.engine().first) j["accelerating"] = true;
  }
  if (known) {
    Json a;
    a["version"] = manifest_->Version;
    a["notes"] = manifest_->Notes;
    a["published_at"] = formatLocal(WallClock::from_time_t(manifest_->PublishedUnix), "%Y-%m-%d");
    a["size"] = manifest_->Package.Size;
    j["available"] = std::move(a);
  }
  if (!isZero(lastCheck_)) j["last_check"] = formatLocal(lastCheck_, "%H:%M");
  if (!lastErr_.empty()) j["error"] = lastErr_;
  if (!notice_.empty()) j["notice"] = notice_;
  return j;
}

// status() takes mu_ and releases it before the hook runs, so callers must not hold mu_ here, and
// the hook may ask for the status again.
void Updater::emitState() {
  Json s = status();
  if (hooks_.emit) hooks_.emit(s);
}

// True while a release found at start still waits to be installed; it turns false once tick() or
// apply() begins the installation.
bool Updater::hasStagedUpdate() {
  std::lock_guard lk(mu_);
  return started_ && bootApply_ && staged_;
}

void Updater::setNotice(std::string text) {
  {
    std::lock_guard lk(mu_);
    notice_ = std::move(text);
  }
  emitState();
}

// Sends no state event, unlike setNotice.
void Updater::dismissNotice() {
  std::lock_guard lk(mu_);
  notice_.clear();
}

void Updater::setEnabled(bool on) {
  {
    std::lock_guard lk(mu_);
    enabled_ = on;
    lastErr_.clear();
  }
  emitState();
  // The check uses the network, so it runs on its own thread and the caller isn't held up.
  if (on && supported_) spawn([this] { autoCheck(); });
}

// User activity restarts the idle period and cancels a countdown. With a visible window and a
// touch at 12:00:00, the next countdown starts around 12:01:00 and the installation around
// 12:01:05.
void Updater::touch() {
  std::lock_guard lk(mu_);
  lastActivity_ = now();
  applyAt_ = {};
}

// ----- check and download --------------------------------------------------------------------

Result<bool> Updater::check() {
  {
    // The flag is tested and set under one lock, so two callers can't both start a check.
    std::lock_guard lk(mu_);
    if (checking_) return Fail(plain(kErrUpdateBusy));
    checking_ = true;
  }
  // Declared before the later lock on mu_, so it is destroyed after that lock has been released.
  const busyFlag finish(this, checking_);
  if (!supported_) return Fail(plain(kErrUpdateUnsupported));
  if (!client_) return Fail(*baseErr_);
  // Runs without mu_, so the status stays available while the request is under way.
  auto f = client_->Fetch(Context().WithTimeout(kCheckTimeout), cfg_.version);
  if (!f) {
    const std::string text = friendlyUpdateErr(f.error());
    std::lock_guard lk(mu_);
    lastErr_ = text;
    // The user sees the friendly text, while the wrapped error keeps the cause for callers.
    return Fail(Error::Wrapped(text, f.error()));
  }
  std::lock_guard lk(mu_);
  lastCheck_ = now();
  lastErr_.clear();
  if (!newer(f->manifest)) {
    // A release that was offered but is no longer newer is forgotten; a staged one is kept
    // together with its manifest.
    if (manifest_ && !staged_) {
      manifest_.reset();
      failedMatch_ = false;
    }
    return false;
  }
  // Both version and package hash must match the failure record, so a package rebuilt under the
  // same version is treated as untried.
  failedMatch_ = failed_ && failed_->version == f->manifest.Version &&
                 failed_->sha256 == f->manifest.Package.SHA256;
  // The service now offers a different package, so the staged one is dropped and has to be
  // replaced by a new download.
  if (staged_ && manifest_ && manifest_->Package.SHA256 != f->manifest.Package.SHA256) {
    staged_ = false;
    bootApply_ = false;
    removeAll(stagingPath());
  }
  // If staged_ is still set, the staged package has the same hash, and its own manifest stays in
  // use.
  if (!manifest_ || !staged_) {
    manifest_ = std::move(f->manifest);
    envRaw_ = std::move(f->raw);
  }
  return true;
}

Status Updater::download(bool forced) {
  release::Manifest m;
  std::string raw;
  {
    std::lock_guard lk(mu_);
    if (!supported_) return Fail(plain(kErrUpdateUnsupported));
    if (downloading_) return Fail(plain(kErrUpdateBusy));
    if (!manifest_ || staged_) return Fail(plain(kErrNoUpdate));
    // A release that failed before is refused unless the user insists; automatic downloads pass
    // forced as false.
    if (failedMatch_ && !forced) {
      return Fail(Error(Sprintf("新版本 v%s 上次没能启动，已自动恢复；要再试请点「仍然更新」",
                                manifest_->Version)));
    }
    if (failedMatch_) {
      // A forced attempt wipes the record in memory and on disk, so the release gets a clean try.
      failed_.reset();
      failedMatch_ = false;
      ::unlink(failedPath_.c_str());
    }
    downloading_ = true;
    progress_ = 0;
    lastErr_.clear();
    // Copies let stage() run without the lock while a check may replace manifest_.
    m = *manifest_;
    raw = envRaw_;
  }
  const busyFlag finish(this, downloading_);
  if (auto st = stage(m, raw); !st) {
    const std::string text = friendlyUpdateErr(st.error());
    {
      std::lock_guard lk(mu_);
      lastErr_ = text;
    }
    log("下载更新失败：" + text);
    return Fail(Error::Wrapped(text, st.error()));
  }
  {
    std::lock_guard lk(mu_);
    staged_ = true;
    // Readiness counts as activity, so a visible window gets the full kActiveWindow before the
    // automatic installation.
    readyAt_ = lastActivity_ = now();
    lastErr_.clear();
    failedMatch_ = false;
  }
  log("新版本 v" + m.Version + " 已下载并通过校验，空闲时自动更新");
  emitState();
  return {};
}

void Updater::report(int64_t done, int64_t total) {
  bool send = false;
  {
    std::lock_guard lk(mu_);
    // Integer percent, rounded down: 3 of 8 bytes gives 37. An unknown total of 0 shows as 0 and
    // avoids a division by zero.
    progress_ = total > 0 ? static_cast<int>(done * 100 / total) : 0;
    const WallTime t = now();
    // The progress value changes on each call, but events are limited to one per kProgressEvery.
    if (t - lastEmit_ >= kProgressEvery) {
      lastEmit_ = t;
      send = true;
    }
  }
  if (send) emitState();
}

// Builds the complete release in a temporary folder and gives it the staging name as the last
// step, so an interrupted run doesn't leave a partial release under that name.
Status Updater::stage(const release::Manifest& m, const std::string& envRaw) {
  const fs::path dl = fs::path(cfg_.dataDir) / "update";
  std::error_code ec;
  fs::create_directories(dl, ec);
  ::chmod(dl.c_str(), 0755);
  std::string tmp = (dl / "download-XXXXXX.part").string();
  // The 5 is the length of ".part", which mkostemps leaves in place behind the random letters.
  const int fd = ::mkostemps(tmp.data(), 5, O_CLOEXEC);
  if (fd < 0) return Fail(Error(Sprintf("open %s: %s", tmp, ErrnoText(errno))));
  // Closes and deletes the download on whichever return is taken; the extracted files are what
  // remains.
  struct dropFile {
    int fd;
    std::string path;
    ~dropFile() {
      ::close(fd);
      ::unlink(path.c_str());
    }
  } part{fd, tmp};

  release::FdWriter w(fd);
  auto st = client_->Download(Context().WithTimeout(kDownloadTimeout), m, w,
                              [this](int64_t d, int64_t t) { report(d, t); });
  if (!st) return st;

  // Created inside the install folder so the final rename stays on one file system. The prefix is
  // the one cleanup() looks for.
  std::string work = (fs::path(installDir_) / ".update-tmp-XXXXXX").string();
  if (::mkdtemp(work.data()) == nullptr) {
    return Fail(Errorf("安装目录写不进去：%w", Error(ErrnoText(errno))));
  }
  auto fail = [&](Error e) {
    removeAll(work);
    return Fail(std::move(e));
  };
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) return fail(Error(ErrnoText(errno)));
  release::FileReaderAt reader(fd);
  auto names = release::Extract(reader, sb.st_size, m, work);
  if (!names) return fail(names.error());
  // The raw envelope is stored beside the files so that loadStaged can verify the signature after
  // a restart.
  if (auto w2 = WriteFileAtomic((fs::path(work) / release::kStagedName).string(), envRaw, 0644);
      !w2) {
    return fail(w2.error());
  }
  // The package records no modes: the program itself must be executable here.
  const std::string exe = (fs::path(work) / exeName()).string();
  ::chmod(exe.c_str(), 0755);
  if (auto c = copyFile(exe, (fs::path(work) / helperName()).string(), 0755); !c) {
    return fail(c.error());
  }
  // rename can't replace a folder that still has files in it, so the old staging folder has to go
  // first.
  removeAll(stagingPath());
  if (::rename(work.c_str(), stagingPath().c_str()) != 0) {
    return fail(Errorf("暂存新版本失败：%w", Error(ErrnoText(errno))));
  }
  return {};
}

void Updater::autoCheck() {
  {
    std::lock_guard lk(mu_);
    if (!supported_ || !enabled_) return;
  }
  auto found = check();
  if (!found || !*found) return;
  {
    std::lock_guard lk(mu_);
    // A release that failed here before is not downloaded again without the user's request.
    if (failedMatch_) return;
  }
  (void)download(false);
}

// ----- automatic installation ----------------------------------------------------------------

void Updater::sampleActivity(WallTime t) {
  if (!hooks_.activity) return;
  const uint64_t a = hooks_.activity();
  if (!activitySeen_ || a != activityMark_) {
    activityMark_ = a;
    activitySeen_ = true;
    quietSince_ = t;
  }
}

// Without an activity hook the answer is false, so a running engine keeps blocking the
// installation.
bool Updater::quiet(WallTime t) const {
  return hooks_.activity && activitySeen_ && t - quietSince_ >= kQuietTraffic;
}

// Needs mu_ held. Returns the first obstacle to an automatic installation, or an empty string when
// none applies. For example, a running engine without traffic for 600 seconds and a hidden window
// give no reason, while the same engine after 599 seconds gives "accelerating".
std::string Updater::blockReason(WallTime t) {
  if (!staged_) return {};
  const auto [running, busy] = hooks_.engine ? hooks_.engine() : std::pair<bool, std::string>{};
  if (running && !quiet(t)) return "accelerating";
  if (!running && busy == "busy") return "busy";
  if (!enabled_) return "manual";
  const bool hidden = hooks_.hidden && hooks_.hidden();
  if (!hidden && t - lastActivity_ < kActiveWindow) return "active";
  return {};
}

void Updater::tick() {
  bool go = false;
  bool bootCase = false;
  bool noticeChanged = false;
  std::string version;
  {
    std::lock_guard lk(mu_);
    const WallTime t = now();
    sampleActivity(t);
    if (!staged_ || !enabled_ || applying_ || downloading_) {
      applyAt_ = {};
      return;
    }
    const std::string r = blockReason(t);
    bootCase = bootApply_;
    // An obstacle cancels the countdown, so it starts again in full once the obstacle is gone.
    if (!bootCase && !r.empty()) {
      applyAt_ = {};
      return;
    }
    // At start, recent activity doesn't count, but running work still does. applyAt_ is kept, so
    // the installation follows as soon as the work ends.
    if (bootCase && (r == "busy" || r == "accelerating")) return;
    version = manifest_->Version;
    // A zero time means no countdown is running. The first free tick starts one, and a later tick
    // at or past that time installs.
    if (isZero(applyAt_)) {
      applyAt_ = t + kCountdown;
      if (!bootCase) {
        const bool running = hooks_.engine && hooks_.engine().first;
        notice_ = "新版本 v" + version + " 准备好了，" + secondsText(kCountdown) + "后自动更新并重启" +
                  (running ? "，之后接着加速" : "");
        noticeChanged = true;
      }
    } else if (t >= applyAt_) {
      applyAt_ = {};
      bootApply_ = false;
      go = true;
    }
  }
  // Both the event and apply() lock mu_ themselves, so they come after the block above has
  // released it.
  if (noticeChanged) emitState();
  if (!go) return;
  const bool hidden = hooks_.hidden && hooks_.hidden();
  if (bootCase) log("启动时发现已下载好的新版本 v" + version + "，现在换装");
  apply(true, hidden);
}

void Updater::apply(bool relaunch, bool hidden) {
  // Taken before mu_ and held throughout, so two installations can't launch helpers at the same
  // time.
  std::lock_guard serial(applyMu_);
  {
    std::lock_guard lk(mu_);
    if (!staged_ || applying_) return;
    const bool running = hooks_.engine && hooks_.engine().first;
    // ApplyUpdate stops the engine before this point, so the running state alone would lose the
    // wish to resume; resumePending_ carries it over.
    resume_ = running || resumePending_ || (hooks_.resumeFlag && hooks_.resumeFlag());
    applying_ = true;
    bootApply_ = false;
    applyAt_ = {};
  }
  Status st = hooks_.applyFn ? hooks_.applyFn(relaunch, hidden) : launchHelper(relaunch, hidden);
  if (!st) {
    const Error e = Errorf("启动更新助手失败：%w", st.error());
    {
      std::lock_guard lk(mu_);
      resume_ = false;
      lastErr_ = e.Text();
    }
    // Drops the staged release and marks it as failed, so the next tick doesn't try the same
    // launch again.
    recordFailure("更新助手没有启动：" + e.Text());
    log(e.Text());
  }
  {
    std::lock_guard lk(mu_);
    applying_ = false;
  }
  emitState();
}

Status Updater::launchHelper(bool relaunch, bool hidden) {
  const fs::path dir = stagingPath();
  for (const std::string& n : {helperName(), exeName(), std::string(release::kStagedName)}) {
    if (!pathExists((dir / n).string())) return Fail(Error(Sprintf("暂存目录不完整，缺少 %s", n)));
  }
  // What runs next is the staged program: it must still be the one the release names, not a
  // file put in its place since it was staged.
  std::string want;
  {
    // The helper is a byte copy of the main program, so the manifest's hash for the main program
    // applies to it. An empty hash, from a missing manifest or entry, is refused below.
    std::lock_guard lk(mu_);
    if (manifest_) want = manifest_->FileHash(exeName());
  }
  if (auto got = release::fileSHA256Hex((dir / helperName()).string());
      want.empty() || !got || *got != want) {
    return Fail(Error(Sprintf("暂存的 %s 与清单不符", helperName())));
  }
  platform::SpawnOptions opt;
  opt.path = (dir / helperName()).string();
  opt.args = {"--apply-update", "--pid",  std::to_string(::getpid()),
              "--target",       installDir_, "--from", cfg_.version,
              "--ok-file",      (fs::path(cfg_.dataDir) / kOkFile).string()};
  bool resume;
  {
    std::lock_guard lk(mu_);
    resume = resume_;
  }
  if (relaunch) opt.args.push_back("--relaunch");
  if (hidden) opt.args.push_back("--hidden");
  if (resume) opt.args.push_back("--resume");
  if (relaunch && hooks_.relaunchArgs) {
    for (auto& a : hooks_.relaunchArgs()) opt.args.push_back(std::move(a));
  }
  opt.dir = installDir_;
  // The helper reports on its standard output whether it is ready, and this process reads that
  // line below.
  opt.captureStdout = true;
  auto child = platform::Spawn(opt);
  if (!child) return Fail(child.error());
  std::shared_ptr<platform::ChildProcess> proc = std::move(*child);

  // One line, or the end of the stream, within the time limit.
  std::string line;
  // One deadline covers the whole line; the remaining time is recomputed on each pass, so slow
  // single bytes or interrupted polls don't extend it.
  const auto deadline = std::chrono::steady_clock::now() + cfg_.helperReadyTimeout;
  bool ended = false;
  while (!ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      proc->Kill();
      return Fail(Error(Sprintf("更新助手 %d 秒内没有报告就绪",
                                std::chrono::duration_cast<std::chrono::seconds>(
                                    cfg_.helperReadyTimeout).count())));
    }
    pollfd p{proc->StdoutFD(), POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    char c;
    const ssize_t n = ::read(p.fd, &c, 1);
    // The end of the stream, a read error, a newline or an overlong line ends the wait; the text
    // collected so far is then judged.
    if (n <= 0 || c == '\n' || line.size() > 4096) {
      ended = true;
    } else {
      line += c;
    }
  }
  // Tested before "ready", because the reason for a refusal could contain that word.
  if (line.rfind(kHelperRefused, 0) == 0) {
    return Fail(Error("更新助手拒绝安装：" + line.substr(kHelperRefused.size())));
  }
  if (line.find("ready") != std::string::npos) {
    // The served page is handed over before quitting, while this process is still running.
    // Quitting in turn lets the helper go on, since it waits for this process to end.
    if (relaunch && hooks_.handingOver) hooks_.handingOver();
    if (hooks_.quit) hooks_.quit();
    return {};
  }
  return Fail(Error("更新助手启动后没有正常报告就绪"));
}

// Records the failure in memory and on disk, so the release is recognised in this run and after a
// restart. Clearing staged_ before the files are deleted keeps tick() from using them.
void Updater::recordFailure(const std::string& reason) {
  release::Manifest m;
  {
    std::lock_guard lk(mu_);
    if (!manifest_) return;
    m = *manifest_;
    failed_ = failedUpdate{m.Version, m.Package.SHA256, rfc3339Local(now(), true), reason};
    failedMatch_ = true;
    staged_ = false;
  }
  (void)writeFailed(failedPath_, m.Version, m.Package.SHA256, reason, now());
  removeAll(stagingPath());
}

// ----- service methods -----------------------------------------------------------------------

Result<Json> Updater::CheckForUpdate() {
  if (!supported_) return Fail(plain(kErrUpdateUnsupported));
  auto found = check();
  if (!found) return Fail(found.error());
  bool start = false;
  {
    std::lock_guard lk(mu_);
    // With automatic updates off, or for a release that failed before, the check just reports and
    // downloading is left to the user.
    start = *found && enabled_ && !staged_ && !failedMatch_;
  }
  if (start) spawn([this] { (void)download(false); });
  emitState();
  return status();
}

Result<Json> Updater::DownloadUpdate() {
  if (!supported_) return Fail(plain(kErrUpdateUnsupported));
  {
    std::lock_guard lk(mu_);
    // Calling this again during or after a download is harmless: it just returns the status.
    if (!staged_ && !downloading_) {
      if (!manifest_) return Fail(plain(kErrNoUpdate));
      // An explicit request overrides an earlier failure of this release.
      spawn([this] { (void)download(true); });
    }
  }
  return status();
}

Result<Json> Updater::RetryUpdate() {
  if (!supported_) return Fail(plain(kErrUpdateUnsupported));
  // Both steps run on the caller's thread, so the result is final on return. Finding nothing newer
  // isn't an error at this step; download() then refuses.
  if (auto c = check(); !c) return Fail(c.error());
  if (auto d = download(true); !d) return Fail(d.error());
  return status();
}

Result<Json> Updater::ApplyUpdate(bool stopFirst) {
  {
    std::lock_guard lk(mu_);
    if (!staged_) return Fail(plain(kErrNoUpdate));
  }
  const auto [running, busy] = hooks_.engine ? hooks_.engine() : std::pair<bool, std::string>{};
  if (!running && busy == "busy") return Fail(Error("有操作正在进行，等它结束再更新"));
  if (running) {
    if (!stopFirst) return Fail(Error("正在加速，请先停止加速再更新"));
    {
      std::lock_guard lk(mu_);
      // Set before stopping, since by the time apply() looks the engine is no longer running.
      resumePending_ = true;
    }
    if (hooks_.stopEngine) {
      if (auto st = hooks_.stopEngine(); !st) {
        // Nothing is installed now: a later automatic installation decides afresh.
        std::lock_guard lk(mu_);
        resumePending_ = false;
        return Fail(st.error());
      }
    }
  }
  const bool hidden = hooks_.hidden && hooks_.hidden();
  // Waiting for the helper's answer can take up to helperReadyTimeout, so it happens on a task; a
  // launch failure shows up later in the status, not in this return value.
  spawn([this, hidden] { apply(true, hidden); });
  return status();
}

}  // namespace velk::app

// ----- the application's side ----------------------------------------------------------------

namespace velk::app {

namespace {
// A function-local static is created on first use, whatever the order of static initialisation.
// The string has no lock, so it must be set before other threads read it.
std::string& versionOverride() {
  static std::string v;
  return v;
}
}  // namespace

std::string RunningVersion() {
  const std::string& v = versionOverride();
  return v.empty() ? std::string(kVersion) : v;
}

void SetRunningVersion(std::string version) { versionOverride() = std::move(version); }

Updater& App::updater() {
  // Built on first use, so a function given to setUpdaterSetup must be in place before that; a
  // later one has no effect.
  std::call_once(updOnce_, [this] {
    UpdaterConfig cfg;
    {
      std::shared_lock lk(mu_);
      cfg.enabled = cfg_.AutoUpdate.value_or(true);
      cfg.configURL = cfg_.UpdateURL;
    }
    // If the path can't be found, exePath stays empty and detectSupport reports updates as
    // unsupported.
    if (auto exe = platform::SelfExePath()) cfg.exePath = *exe;
    cfg.dataDir = dataDir_.string();
    cfg.version = Version();
    cfg.pub = release::DefaultPublicKey();
    cfg.defaultURL = release::DefaultBaseURL();
    UpdaterHooks h;
    h.emit = [this](const Json& s) { emit("update:state", s); };
    h.log = [this](const std::string& s) { appendAppLog("update", s); };
    h.engine = [this]() -> std::pair<bool, std::string> {
      if (eng_->Running()) return {true, ""};
      // blockReason and ApplyUpdate compare against this exact word.
      if (deploying_.load() || validating_.load() || benching_.load()) return {false, "busy"};
      return {false, ""};
    };
    h.activity = [this] {
      // Only a change in the sum matters. Adding the active count means that a connection opening
      // or closing counts as activity even before bytes flow.
      const engine::Stats& st = eng_->GetStats();
      return static_cast<uint64_t>(st.BytesUp.load()) + static_cast<uint64_t>(st.BytesDown.load()) +
             static_cast<uint64_t>(st.Active.load());
    };
    h.hidden = [this] { return windowHidden_.load(); };
    h.now = [] { return WallClock::now(); };
    h.resumeFlag = [this] { return resumeAccel_.load(); };
    h.stopEngine = [this]() -> Status {
      if (auto r = StopEngine(); !r) return Fail(r.error());
      return {};
    };
    // A headless program's page stays open through the update: the program the helper
    // starts serves it at the same address with the same token ("ui.json").
    h.relaunchArgs = []() -> std::vector<std::string> {
      if (auto ui = PublishedServedUI()) return {"--ui-listen", ui->listen};
      return {};
    };
    h.handingOver = [] { HandOverServedUI(); };
    // Runs last, so it can replace the values and hooks set above.
    if (updSetup_) updSetup_(cfg, h);
    upd_ = std::make_unique<Updater>(std::move(cfg), std::move(h));
  });
  return *upd_;
}

void App::setUpdaterSetup(std::function<void(UpdaterConfig&, UpdaterHooks&)> adjust) {
  updSetup_ = std::move(adjust);
}

void App::startUpdater() {
  Updater& u = updater();
  // The quit hook must be set before start(), whose loop may reach an installation that calls it.
  u.setQuit([this] { Quit(); });
  u.start();
}

bool App::hasStagedUpdate() { return updater().hasStagedUpdate(); }

bool App::SetAutoUpdate(bool on) {
  {
    // The lock ends before updater() is called, because building the updater for the first time
    // locks mu_ again to read the settings.
    std::unique_lock lk(mu_);
    cfg_.AutoUpdate = on;
  }
  saveConfig();
  updater().setEnabled(on);
  return on;
}

namespace {
// Passes on just the error's text, which the updater has already made readable for the user.
CallResult statusOr(const Result<Json>& r) {
  if (!r) return tl::unexpected(Failed(r.error().Text()));
  return *r;
}
}  // namespace

// The handlers keep a reference to app, so it must outlive the method table.
void RegisterUpdateMethods(MethodTable& t, App& app) {
  Bind(t, "GetUpdateState", [&app]() -> CallResult { return app.updater().status(); });
  Bind(t, "SetAutoUpdate", [&app](bool on) -> CallResult { return Json(app.SetAutoUpdate(on)); });
  Bind(t, "CheckForUpdate", [&app]() { return statusOr(app.updater().CheckForUpdate()); });
  Bind(t, "DownloadUpdate", [&app]() { return statusOr(app.updater().DownloadUpdate()); });
  Bind(t, "RetryUpdate", [&app]() { return statusOr(app.updater().RetryUpdate()); });
  Bind(t, "ApplyUpdate", [&app](bool stopFirst) {
    return statusOr(app.updater().ApplyUpdate(stopFirst));
  });
  Bind(t, "DismissUpdateNotice", [&app]() -> CallResult {
    app.updater().dismissNotice();
    return Json(nullptr);
  });
  Bind(t, "UpdateActivity", [&app]() -> CallResult {
    app.updater().touch();
    return Json(nullptr);
  });
}

}  // namespace velk::app
