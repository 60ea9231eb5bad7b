#include "app/update_helper.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>
#include <utility>

#include "app/app.hpp"
#include "app/applog.hpp"
#include "common/files.hpp"
#include "common/format.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "release/client.hpp"
#include "release/pack.hpp"
#include "release/version.hpp"

namespace velk::app {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// runHelper uses these two when the given timeout is zero or negative; there is no command-line
// flag for either.
constexpr auto kDefaultBootTimeout = 120s;
constexpr auto kDefaultSwapTimeout = 20s;
constexpr auto kOldProcessWait = 60s;
constexpr auto kRetryPause = 200ms;
constexpr auto kBootPoll = 300ms;
constexpr auto kEndWait = 10s;
constexpr auto kRelaunchPause = 2s;

std::string join(const std::string& dir, const std::string& name) {
  return (fs::path(dir) / name).string();
}

// The journal lock of an install folder, held while it lives (closed on exec: a program the
// helper starts never holds it).
class journalLock {
 public:
  /// Takes the lock without waiting; false when another process holds it or it cannot be made.
  bool tryTake(const std::string& dir) {
    fd_ = ::open(join(dir, std::string(kJournalLock)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return false;
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
    release();
    return false;
  }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  journalLock() = default;
  journalLock(const journalLock&) = delete;
  journalLock& operator=(const journalLock&) = delete;
  ~journalLock() { release(); }

 private:
  int fd_ = -1;
};

void removeJournal(const std::string& target) {
  ::unlink(join(target, std::string(kJournalFile)).c_str());
  (void)SyncDir(target);
}

void step(const helperArgs& a, const std::string& name) {
  if (a.step) a.step(name);
}

}  // namespace

// ----- journal -------------------------------------------------------------------------------

Status writeJournal(const std::string& target, const updateJournal& j) {
  Json files = Json::array();
  for (const auto& f : j.files) {
    Json e;
    e["name"] = f.name;
    e["existed"] = f.existed;
    files.push_back(std::move(e));
  }
  Json o;
  o["version"] = j.version;
  o["from"] = j.from;
  o["sha256"] = j.sha256;
  o["ok_file"] = j.okFile;
  o["data_dir"] = j.dataDir;
  o["files"] = std::move(files);
  o["swapped"] = j.swapped;
  // Synced, and the folder too: the journal must be on disk before the first rename is.
  return WriteFileAtomic(join(target, std::string(kJournalFile)), MarshalJSON(o, 2), 0644);
}

Result<updateJournal> readJournal(const std::string& target) {
  auto data = ReadFile(join(target, std::string(kJournalFile)));
  if (!data) return Fail(data.error());
  auto o = ParseJSON(*data);
  if (!o || !o->is_object()) return Fail("update journal: not a JSON object");
  auto text = [&](std::string_view key) {
    const Json* v = FindMember(*o, key);
    return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
  };
  updateJournal j;
  j.version = text("version");
  j.from = text("from");
  j.sha256 = text("sha256");
  j.okFile = text("ok_file");
  j.dataDir = text("data_dir");
  const Json* sw = FindMember(*o, "swapped");
  j.swapped = sw != nullptr && sw->is_boolean() && sw->get<bool>();
  const Json* files = FindMember(*o, "files");
  if (files == nullptr || !files->is_array() || j.version.empty()) {
    return Fail("update journal: incomplete");
  }
  for (const auto& e : *files) {
    const Json* n = e.is_object() ? FindMember(e, "name") : nullptr;
    const Json* ex = e.is_object() ? FindMember(e, "existed") : nullptr;
    if (n == nullptr || !n->is_string() || n->get<std::string>().empty()) {
      return Fail("update journal: bad file entry");
    }
    // Names stay inside the install folder.
    const std::string name = n->get<std::string>();
    if (name.find("..") != std::string::npos || name.front() == '/') {
      return Fail("update journal: bad file name");
    }
    j.files.push_back({name, ex != nullptr && ex->is_boolean() && ex->get<bool>()});
  }
  return j;
}

// ----- staged files --------------------------------------------------------------------------

checkedFile::checkedFile(checkedFile&& o) noexcept
    : name(std::move(o.name)), dev(o.dev), ino(o.ino), fd(std::exchange(o.fd, -1)) {}

checkedFile& checkedFile::operator=(checkedFile&& o) noexcept {
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    name = std::move(o.name);
    dev = o.dev;
    ino = o.ino;
    fd = std::exchange(o.fd, -1);
  }
  return *this;
}

checkedFile::~checkedFile() {
  if (fd >= 0) ::close(fd);
}

namespace {

class fdReader final : public release::Reader {
 public:
  explicit fdReader(int fd) : fd_(fd) {}
  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      const ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return Fail(Error(ErrnoText(errno)));
    }
  }

 private:
  int fd_;
};

class discard final : public release::Writer {
 public:
  Status Write(std::string_view) override { return {}; }
};

}  // namespace

Result<std::vector<checkedFile>> checkStaged(const std::string& staging,
                                             const release::Manifest& m) {
  std::vector<checkedFile> out;
  for (const auto& f : m.Files) {
    auto differs = [&](const std::string& why) {
      return Fail(Error(Sprintf("暂存的 %s 与清单不符（%s）", f.Name, why)));
    };
    checkedFile c;
    c.name = f.Name;
    // Not through a link: what is hashed must be the entry that is renamed into place.
    c.fd = ::open(join(staging, f.Name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (c.fd < 0) return differs(ErrnoText(errno));
    struct stat st {};
    if (::fstat(c.fd, &st) != 0) return differs(ErrnoText(errno));
    if (!S_ISREG(st.st_mode)) return differs("不是普通文件");
    if (st.st_uid != ::geteuid()) return differs("不属于本用户");
    // Only its owner may change it from here on.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
        ::fchmod(c.fd, st.st_mode & ~(S_IWGRP | S_IWOTH) & 07777) != 0) {
      return differs(ErrnoText(errno));
    }
    fdReader r(c.fd);
    discard w;
    if (auto st2 = release::CopyHash(w, r, f.Size, f.SHA256); !st2) {
      return differs(st2.error().Text());
    }
    c.dev = st.st_dev;
    c.ino = st.st_ino;
    out.push_back(std::move(c));
  }
  return out;
}

// ----- file swap -----------------------------------------------------------------------------

Status renameWithRetry(const std::string& from, const std::string& to,
                       std::chrono::milliseconds timeout, const helperArgs& ops) {
  // The limit is tested only after a failed attempt, so even a zero timeout gets one try. With 20
  // s and a 200 ms pause that is roughly 100 tries.
  const WallTime first = ops.now();
  for (;;) {
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    // The error text is built at once, before another call can overwrite errno.
    const Error err(Sprintf("rename %s %s: %s", from, to, ErrnoText(errno)));
    if (ops.now() - first > timeout) return Fail(err);
    ops.sleep(kRetryPause);
  }
}

void restoreBackups(const std::string& target, const std::vector<std::string>& names,
                    std::chrono::milliseconds timeout, const helperArgs& ops) {
  // Undoes the swap in reverse order. `names` must hold only files whose replacement was
  // completed, as swapFiles returns them.
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    const std::string path = join(target, *it);
    if (!pathExists(path + ".old")) {
      ::unlink(path.c_str());  // the release added it
      continue;
    }
    // A file that cannot be put back is logged and the loop goes on, so the others are still
    // restored.
    if (!renameWithRetry(path + ".old", path, timeout, ops)) {
      ops.log("回滚失败：" + path + ".old 换不回去，需要手工处理");
    }
  }
}

// After this the swap can no longer be undone.
void removeBackups(const std::string& target, const std::vector<std::string>& names) {
  for (const auto& n : names) ::unlink((join(target, n) + ".old").c_str());
}

void clearStaged(const std::string& staging, const release::Manifest& m) {
  // Files already moved into the target are no longer here; unlink fails on those and the result
  // is ignored.
  for (const auto& f : m.Files) ::unlink(join(staging, f.Name).c_str());
  ::unlink(join(staging, std::string(release::kStagedName)).c_str());
}

Result<std::vector<std::string>> swapFiles(const std::string& staging, const std::string& target,
                                           const std::vector<release::FileEntry>& files,
                                           std::chrono::milliseconds timeout,
                                           const helperArgs& ops,
                                           const std::vector<checkedFile>* checked) {
  std::vector<std::string> replaced;
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    const std::string dst = join(target, f.Name);
    const std::string old = dst + ".old";
    ::unlink(old.c_str());
    if (pathExists(dst) && ::link(dst.c_str(), old.c_str()) != 0) {
      std::error_code ec;
      fs::copy_file(dst, old, fs::copy_options::overwrite_existing, ec);
    }
    if (auto st = renameWithRetry(join(staging, f.Name), dst, timeout, ops); !st) {
      ::unlink(old.c_str());
      restoreBackups(target, replaced, timeout, ops);
      return Fail(Errorf("替换 %s 失败：%w", f.Name, st.error()));
    }
    replaced.push_back(f.Name);
    if (checked != nullptr) {
      // Another file renamed over the checked one between the check and the rename has
      // landed here instead: it is not installed.
      struct stat st {};
      const checkedFile* c = i < checked->size() ? &(*checked)[i] : nullptr;
      if (c == nullptr || c->name != f.Name || ::lstat(dst.c_str(), &st) != 0 ||
          st.st_dev != c->dev || st.st_ino != c->ino) {
        restoreBackups(target, replaced, timeout, ops);
        return Fail(Error(Sprintf("替换 %s 失败：它在校验之后被换掉了", f.Name)));
      }
    }
    step(ops, "swap:" + f.Name);
  }
  return replaced;
}

// ----- boot marker ---------------------------------------------------------------------------

Status writeUpdateOK(const std::string& path, const std::string& version) {
  Json j;
  // The pid is what readUpdateOK compares; it ignores the version and the time.
  j["pid"] = static_cast<int64_t>(::getpid());
  j["version"] = version;
  j["at"] = rfc3339Local(WallClock::now(), false);
  return WriteFileAtomic(path, MarshalJSON(j), 0644, path + ".tmp");
}

// A missing, unreadable or malformed marker counts as "not yet", so the caller can simply poll
// again. Matching the pid keeps a marker left by another process from confirming this one.
bool readUpdateOK(const std::string& path, int pid) {
  auto data = ReadFile(path);
  if (!data || pid == 0) return false;
  auto j = ParseJSON(*data);
  if (!j || !j->is_object()) return false;
  const Json* p = FindMember(*j, "pid");
  return p != nullptr && p->is_number_integer() && p->get<int64_t>() == pid;
}

// ----- the helper ----------------------------------------------------------------------------

helperArgs parseHelperArgs(const std::vector<std::string>& args) {
  helperArgs a;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& k = args[i];
    const bool hasValue = i + 1 < args.size();
    if (k == "--relaunch") {
      a.relaunch = true;
    } else if (k == "--hidden") {
      a.hidden = true;
    } else if (k == "--resume") {
      a.resume = true;
    } else if (hasValue && k == "--pid") {
      int64_t v = 0;
      a.pid = ParseInt(args[++i], v) && v > 0 && v <= INT32_MAX ? static_cast<int>(v) : 0;
    } else if (hasValue && k == "--target") {
      a.target = args[++i];
    } else if (hasValue && k == "--from") {
      a.from = args[++i];
    } else if (hasValue && k == "--ok-file") {
      a.okFile = args[++i];
    } else if (hasValue && k == "--ui-listen") {
      a.uiListen = args[++i];
    }
  }
  a.dataDir = dataDir().string();
  a.ready = [] {
    std::cout << "ready\n" << std::flush;
    // The launcher stops reading once it has quit; what the helper and the program it starts
    // print afterwards must not land in a pipe nobody reads.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, 1);
      ::close(null);
    }
  };
  a.refused = [](const std::string& why) {
    // In place of "ready": the launching application records why.
    std::string line = why;
    for (char& c : line) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    std::cout << kHelperRefused << line << "\n" << std::flush;
  };
  // The image this process runs, whatever its name in the folder points at by now.
  a.exe = "/proc/self/exe";
  a.pub = release::DefaultPublicKey();
  auto sink = std::make_shared<AppLogSink>(a.dataDir);
  a.log = [sink](const std::string& s) {
    sink->Write("update", s);
    sink->Flush();
  };
  a.openOld = [](int pid) { return platform::OpenProcess(pid); };
  a.startProcess = [](const std::string& path, const std::vector<std::string>& argv,
                      const std::string& dir) {
    platform::SpawnOptions o;
    o.path = path;
    o.args = argv;
    o.dir = dir;
    return platform::Spawn(o);
  };
  a.now = [] { return WallClock::now(); };
  a.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (const char* at = std::getenv("VELK_UPDATE_HELPER_KILL_AT"); at != nullptr && *at != '\0') {
    a.step = [at = std::string(at)](const std::string& name) {
      if (name == at) ::raise(SIGKILL);
    };
  }
  return a;
}

// An empty reason means the boot was confirmed; otherwise the flag tells whether another start is
// worth trying.
std::pair<std::string, bool> helperArgs::watchBoot(platform::ChildProcess& p) const {
  const WallTime deadline = now() + bootTimeout;
  for (;;) {
    // The marker is checked before the exit state, so a program that confirmed its boot and then
    // quit still counts as started.
    if (readUpdateOK(okFile, p.PID())) return {"", false};
    if (p.Exited()) return {Sprintf("启动后立即退出（退出码 %d）", p.ExitCode()), true};
    if (now() > deadline) {
      // A program that hangs is killed, so that it does not run on while its files are rolled
      // back, and it gets no second try.
      p.Kill();
      return {Sprintf("在 %d 秒内没有完成启动",
                      std::chrono::duration_cast<std::chrono::seconds>(bootTimeout).count()),
              false};
    }
    sleep(kBootPoll);
  }
}

int runHelper(helperArgs a) {
  if (a.bootTimeout <= 0ms) a.bootTimeout = kDefaultBootTimeout;
  if (a.swapTimeout <= 0ms) a.swapTimeout = kDefaultSwapTimeout;
  if (a.target.empty() || a.from.empty() || a.pid <= 0) {
    a.log("助手进程参数不全");
    return kHelperMissingArgs;
  }
  // Before ready the old program still runs: every refusal is told to it, which records it.
  auto refuse = [&](const std::string& why) {
    a.log(why);
    if (a.refused) a.refused(why);
    return kHelperUnchanged;
  };
  const std::string staging = join(a.target, std::string(kStagingDir));
  auto raw = ReadFile(join(staging, std::string(release::kStagedName)));
  if (!raw) return refuse("读不到暂存的清单：" + raw.error().Text());
  auto env = release::ReadEnvelope(*raw);
  if (!env) return refuse("暂存的清单无法解析：" + env.error().Text());
  auto m = env->Verify(a.pub);
  if (m) {
    auto c = release::Compare(m->Version, a.from);
    if (!c || *c <= 0) m = Fail(Error(Sprintf("v%s 不比 v%s 新", m->Version, a.from)));
  }
  if (!m) return refuse(Sprintf("暂存的更新不可用：%v", m.error()));
  const std::string exeName(release::MainExeName(m->Platform));
  const std::string want = m->FileHash(exeName);
  auto self = release::fileSHA256Hex(a.exe);
  if (want.empty() || !self || *self != want) return refuse("助手程序不是暂存主程序的副本");
  for (const auto& f : m->Files) {
    if (!pathExists(join(staging, f.Name))) return refuse("暂存目录缺少 " + f.Name);
  }
  // The release was checked when it was staged; what lies in the folder now is what would be
  // installed. Checked here, so that the old program does not quit for a release we refuse,
  // and again right before the swap.
  if (auto c = checkStaged(staging, *m); !c) return refuse(c.error().Text());
  auto waiter = a.openOld(a.pid);
  if (!waiter) return refuse("拿不到旧进程的句柄：" + waiter.error().Text());
  a.ready();
  if (*waiter) {
    if (auto st = (*waiter)->Wait(kOldProcessWait); !st) {
      a.log("等旧进程退出失败：" + st.error().Text());
      return kHelperUnchanged;
    }
  }
  // No web-view child processes outlive the old program on Linux: nothing to wait for here.
  // From the first file on, a helper killed at any point leaves a journal that the next start
  // of either program reads (RecoverUnfinishedUpdate); the lock tells it we are still here.
  journalLock lock;
  if (!lock.tryTake(a.target)) {
    a.log("另一个更新助手正在换装");
    return kHelperUnchanged;
  }
  const std::string failedPath = join(a.dataDir, std::string(kFailedFile));
  const std::string mainExe = join(a.target, exeName);
  auto withFlags = [&](std::vector<std::string> args) {
    if (a.resume) args.push_back("--resume-accel");
    if (a.hidden) args.push_back("--hidden");
    if (!a.uiListen.empty()) {
      // The page that was open stays the way back in: same address, and the token from the
      // data folder.
      args.insert(args.end(), {"--headless", "--ui-listen", a.uiListen});
    }
    return args;
  };
  // The files are held open from this check to their rename, and each must land as the file
  // that was checked.
  auto checked = checkStaged(staging, *m);
  if (!checked) {
    // The old program has quit for this release: nothing was changed, so it comes back, told
    // that the release failed, and the release is not tried again by itself.
    const std::string why = checked.error().Text();
    a.log(why + "，没有换装");
    clearStaged(staging, *m);
    (void)writeFailed(failedPath, m->Version, m->Package.SHA256, why, a.now());
    lock.release();
    if (a.relaunch) {
      if (auto old = a.startProcess(mainExe, withFlags({"--update-rollback", m->Version}),
                                    a.target);
          !old) {
        a.log("重新启动旧版本失败：" + old.error().Text());
      }
    }
    return kHelperUnchanged;
  }
  updateJournal journal{m->Version, a.from, m->Package.SHA256, a.okFile, a.dataDir, {}, false};
  for (const auto& f : m->Files) {
    const std::string dst = join(a.target, f.Name);
    // Every backup present from here on is this swap's own.
    ::unlink((dst + ".old").c_str());
    journal.files.push_back({f.Name, pathExists(dst)});
  }
  if (auto st = writeJournal(a.target, journal); !st) {
    a.log("写不了换装记录：" + st.error().Text());
    return kHelperUnchanged;
  }
  auto replaced = swapFiles(staging, a.target, m->Files, a.swapTimeout, a, &*checked);
  if (!replaced) {
    a.log("换文件失败：" + replaced.error().Text());
    removeJournal(a.target);
    return kHelperSwapFailed;
  }
  (void)SyncDir(a.target);
  journal.swapped = true;
  if (auto st = writeJournal(a.target, journal); !st) {
    a.log("写不了换装记录：" + st.error().Text());
  }
  ::unlink(join(staging, std::string(release::kStagedName)).c_str());
  step(a, "swapped");
  if (!a.relaunch) {
    removeBackups(a.target, *replaced);
    removeJournal(a.target);
    a.log("已换上新版本 v" + m->Version);
    return kHelperOK;
  }
  std::string reason;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    ::unlink(a.okFile.c_str());
    auto proc = a.startProcess(
        mainExe, withFlags({"--updated-from", a.from, "--update-ok-file", a.okFile}), a.target);
    if (!proc) {
      a.log("启动新版本失败：" + proc.error().Text());
      restoreBackups(a.target, *replaced, a.swapTimeout, a);
      clearStaged(staging, *m);
      (void)writeFailed(failedPath, m->Version, m->Package.SHA256,
                        "新版本启动不起来：" + proc.error().Text(), a.now());
      removeJournal(a.target);
      return kHelperRolledBack;
    }
    step(a, "started");
    auto [why, retry] = a.watchBoot(**proc);
    if (why.empty()) {
      removeBackups(a.target, *replaced);
      ::unlink(a.okFile.c_str());
      removeJournal(a.target);
      a.log("已更新到 v" + m->Version);
      return kHelperOK;
    }
    reason = why;
    (*proc)->Wait(kEndWait);
    if (!retry || attempt == 2) break;
    a.log(Sprintf("新版本%s；%d 秒后再启动一次", reason, 2));
    a.sleep(kRelaunchPause);
  }
  a.log("新版本 v" + m->Version + " 没能启动（" + reason + "），恢复到 v" + a.from);
  restoreBackups(a.target, *replaced, a.swapTimeout, a);
  (void)SyncDir(a.target);
  clearStaged(staging, *m);
  (void)writeFailed(failedPath, m->Version, m->Package.SHA256, reason, a.now());
  removeJournal(a.target);
  lock.release();  // the old version's start must find nothing left to do
  if (auto old = a.startProcess(mainExe, withFlags({"--update-rollback", m->Version}), a.target);
      !old) {
    a.log("重新启动旧版本失败：" + old.error().Text());
  }
  return kHelperRolledBack;
}

// ----- recovery at start ---------------------------------------------------------------------

std::optional<int> recoverUpdate(
    const std::string& dir, const std::string& exe, const std::vector<std::string>& args,
    const std::function<Error(const std::string&, const std::vector<std::string>&)>& exec) {
  if (!pathExists(join(dir, std::string(kJournalFile)))) return std::nullopt;
  journalLock lock;
  // A helper still at work sees its update through (this may be the start it watches).
  if (!lock.tryTake(dir)) return std::nullopt;
  auto j = readJournal(dir);
  if (!j) {
    // Written by rename, so never half there; one we cannot read tells us nothing to undo.
    appendAppLog(dataDir(), "update", "换装记录无法读取，已忽略：" + j.error().Text());
    removeJournal(dir);
    return std::nullopt;
  }
  AppLogSink sink(j->dataDir.empty() ? dataDir().string() : j->dataDir);
  auto log = [&](const std::string& text) {
    sink.Write("update", text);
    sink.Flush();
  };
  std::vector<std::string> names;
  for (const auto& f : j->files) names.push_back(f.name);
  const std::string staging = join(dir, std::string(kStagingDir));
  auto clearStagedNames = [&] {
    for (const auto& n : names) ::unlink(join(staging, n).c_str());
    ::unlink(join(staging, std::string(release::kStagedName)).c_str());
  };

  // The new version confirmed its boot and only the helper's last steps are missing.
  if (j->swapped && !j->okFile.empty()) {
    if (auto ok = ReadFile(j->okFile)) {
      auto marker = ParseJSON(*ok);
      const Json* v = marker && marker->is_object() ? FindMember(*marker, "version") : nullptr;
      if (v != nullptr && v->is_string() && v->get<std::string>() == j->version) {
        removeBackups(dir, names);
        clearStagedNames();
        ::unlink(j->okFile.c_str());
        removeJournal(dir);
        log("已更新到 v" + j->version);
        return std::nullopt;
      }
    }
  }

  const std::string reason = j->swapped ? "更新助手在新版本确认启动之前退出了"
                                        : "更新助手在换文件的中途退出了";
  log("新版本 v" + j->version + " 没能启动（" + reason + "），恢复到 v" + j->from);
  for (auto it = j->files.rbegin(); it != j->files.rend(); ++it) {
    const std::string path = join(dir, it->name);
    if (!it->existed) {
      ::unlink(path.c_str());  // the release added it (or never got this far)
      continue;
    }
    // Without a backup the file was not replaced yet.
    if (!pathExists(path + ".old")) continue;
    if (::rename((path + ".old").c_str(), path.c_str()) != 0) {
      log("回滚失败：" + path + ".old 换不回去，需要手工处理");
    }
  }
  (void)SyncDir(dir);
  clearStagedNames();
  if (!j->okFile.empty()) ::unlink(j->okFile.c_str());
  if (!j->dataDir.empty()) {
    (void)writeFailed(join(j->dataDir, std::string(kFailedFile)), j->version, j->sha256, reason,
                      WallClock::now());
  }
  removeJournal(dir);
  lock.release();

  // This process may be the new program itself: the restored one starts in its place. The
  // options that made this start a confirmation of the new version no longer apply.
  std::vector<std::string> argv{exe};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--updated-from" || a == "--update-ok-file" || a == "--update-rollback") {
      ++i;
      continue;
    }
    argv.push_back(a);
  }
  argv.push_back("--update-rollback");
  argv.push_back(j->version);
  const Error err = exec(exe, argv);
  log("重新启动旧版本失败：" + err.Text());
  return 1;
}

std::optional<int> RecoverUnfinishedUpdate(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    // Neither the helper nor a program asked only for its options touches any folder here.
    if (a == "--apply-update" || a == "--help" || a == "-h" || a == "--version") {
      return std::nullopt;
    }
  }
  auto self = platform::SelfExePath();
  if (!self) return std::nullopt;
  std::string exe = *self;
  // A program whose file was replaced while it runs reads back as "path (deleted)".
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.size() > kDeleted.size() && exe.ends_with(kDeleted)) {
    exe.resize(exe.size() - kDeleted.size());
  }
  return recoverUpdate(fs::path(exe).parent_path().string(), exe, args,
                       [](const std::string& path, const std::vector<std::string>& argv) {
                         std::vector<char*> cargs;
                         for (const auto& x : argv) cargs.push_back(const_cast<char*>(x.c_str()));
                         cargs.push_back(nullptr);
                         ::execv(path.c_str(), cargs.data());
                         return Error(Sprintf("exec %s: %s", path, ErrnoText(errno)));
                       });
}

// ----- boot confirmation ---------------------------------------------------------------------

void App::afterBoot() {
  const std::string running = Version();
  if (!updatedFrom_.empty()) {
    appendAppLog("update", Sprintf("已从 v%s 更新到 v%s", updatedFrom_, running));
    updater().setNotice(Sprintf("已更新到 v%s（之前是 v%s）", running, updatedFrom_));
    if (!updateOkFile_.empty()) {
      // This marker ends the helper's wait in watchBoot. Without it the helper kills this process
      // at the deadline and restores the old files, so a failed write is logged.
      if (auto st = writeUpdateOK(updateOkFile_, running); !st) {
        appendAppLog("update", "boot marker not written: " + st.error().Text());
      }
    }
    // No installer record exists on Linux, so there is no uninstall entry to keep in step.
  }
  // Set when this run follows a rollback; the user is told which version did not start.
  if (!updateRollback_.empty()) {
    appendAppLog("update", Sprintf("新版本 v%s 没能启动，已自动恢复到 v%s", updateRollback_, running));
    updater().setNotice(Sprintf("新版本 v%s 没能启动，已自动恢复到当前版本", updateRollback_));
  }
}

}  // namespace velk::app
