#include "app/headless.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>

#include "app/app.hpp"
#include "app/applog.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "platform/instance.hpp"

namespace velk::app {

namespace fs = std::filesystem;

namespace {

/// No front end listens without a window.
class dropEvents final : public EventSink {
 public:
  void Emit(std::string_view, const Json&) override {}
};


pthread_t gMainThread;

// Runs only on a thread that did not block the signal: one a shared library started before
// main (the web engine's runtime does). The main thread has it blocked, so it stays pending
// there until sigwait takes it.
void forwardToMain(int sig) {
  const int saved = errno;
  ::pthread_kill(gMainThread, sig);
  errno = saved;
}
}  // namespace

void PrepareStopSignals() {
  gMainThread = ::pthread_self();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  struct sigaction sa {};
  sa.sa_handler = forwardToMain;
  sigfillset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

namespace {
std::mutex gServedMu;
std::optional<ServedUI> gServed;  // guarded by gServedMu
bool gHandedOver = false;         // guarded by gServedMu

fs::path servedUIPath(const fs::path& dir) { return dir / std::string(kServedUIFile); }
}  // namespace

std::optional<ServedUI> servedUIOf(const HeadlessShell& shell) {
  // "http://HOST:PORT/" and the same with "?token=…".
  constexpr std::string_view kScheme = "http://";
  const std::string url = shell.URL();
  const std::string withToken = shell.TokenURL();
  if (url.rfind(kScheme, 0) != 0 || url.size() <= kScheme.size() + 1 || url.back() != '/') {
    return std::nullopt;
  }
  const size_t t = withToken.find("?token=");
  if (t == std::string::npos) return std::nullopt;
  ServedUI ui;
  ui.listen = url.substr(kScheme.size(), url.size() - kScheme.size() - 1);
  ui.token = withToken.substr(t + 7);
  ui.token = ui.token.substr(0, ui.token.find_first_of("&#"));
  ui.url = withToken;
  ui.pid = static_cast<int>(::getpid());
  if (ui.token.empty()) return std::nullopt;
  return ui;
}

Status writeServedUI(const fs::path& dir, const ServedUI& ui) {
  Json j;
  j["url"] = ui.url;
  j["listen"] = ui.listen;
  j["token"] = ui.token;
  j["pid"] = static_cast<int64_t>(ui.pid);
  return WriteFileAtomic(servedUIPath(dir).string(), MarshalJSON(j, 2), 0600);
}

std::optional<ServedUI> readServedUI(const fs::path& dir) {
  const int fd = ::open(servedUIPath(dir).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string data;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) == 0 && st.st_size < 65536) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto j = ParseJSON(data);
  if (!j || !j->is_object()) return std::nullopt;
  auto text = [&](std::string_view key) {
    const Json* v = FindMember(*j, key);
    return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
  };
  ServedUI ui{text("listen"), text("token"), text("url"), 0};
  if (const Json* p = FindMember(*j, "pid"); p != nullptr && p->is_number_integer()) {
    ui.pid = static_cast<int>(p->get<int64_t>());
  }
  if (ui.listen.empty() || ui.token.empty()) return std::nullopt;
  return ui;
}

void PublishServedUI(std::optional<ServedUI> ui) {
  std::lock_guard lk(gServedMu);
  gServed = std::move(ui);
  gHandedOver = false;
}

std::optional<ServedUI> PublishedServedUI() {
  std::lock_guard lk(gServedMu);
  return gServed;
}

void HandOverServedUI() {
  std::lock_guard lk(gServedMu);
  gHandedOver = true;
}

std::string relaunchUIToken(const CommandLine& cl, const fs::path& dir) {
  // Only the helper (and the undoing of its update) start a program with these options; a
  // start by the user always gets a token of its own.
  if (cl.updatedFrom.empty() && cl.updateRollback.empty()) return {};
  if (!cl.uiListen || cl.uiListen->empty()) return {};
  auto ui = readServedUI(dir);
  if (!ui || ui->listen != *cl.uiListen) return {};
  return ui->token;
}

fs::path instanceDir(const fs::path& data) {
  if (const char* v = std::getenv("VELK_DATA_DIR"); v != nullptr && *v != '\0') return data;
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r != nullptr && *r == '/') return r;
  return data;
}

int RunHeadless(const CommandLine& cl, const HeadlessShellFactory& makeShell) {
  const fs::path dir = dataDir();
  auto sink = std::make_shared<AppLogSink>(dir);
  SetLogSink(engineLogWriter(sink));
  auto finish = [&](int code) {
    sink->Flush();
    SetLogSink(nullptr);
    return code;
  };

  // A later launch may arrive before the application object exists; it is logged all the same.
  std::atomic<App*> running{nullptr};
  auto claim = platform::ClaimSingleInstance(instanceDir(dir), kInstanceID, [&] {
    if (App* a = running.load()) {
      a->onSecondInstanceLaunch();
    } else {
      sink->Write("info", kSecondLaunchMessage);
    }
  });
  std::unique_ptr<platform::InstanceLock> lock;
  if (!claim) {
    // Better two instances than none: the lock only guards against accidents.
    sink->Write("info", "single-instance check unavailable: " + claim.error().Text());
  } else if (!claim->lock) {
    std::cerr << "velk: already running" << (claim->handedOver ? "; handed over to it" : "")
              << "\n";
    return finish(0);
  } else {
    lock = std::move(claim->lock);
  }

  AppOptions opt;
  opt.dataDir = dir;
  opt.log = sink;
  opt.startHidden = cl.hidden;
  opt.resumeAccel = cl.resumeAccel;
  opt.updatedFrom = cl.updatedFrom;
  opt.updateOkFile = cl.updateOkFile;
  opt.updateRollback = cl.updateRollback;
  auto app = App::NewApp(std::move(opt));
  running.store(app.get());

  std::unique_ptr<HeadlessShell> shell;
  if (makeShell) {
    auto made = makeShell(*app);
    if (!made) {
      std::cerr << "velk: " << made.error().Text() << "\n";
      sink->Write("info", "front end not served: " + made.error().Text());
      running.store(nullptr);
      app.reset();
      return finish(1);
    }
    shell = std::move(*made);
    std::cout << "UI: " << shell->TokenURL() << std::endl;
    app->appendAppLog("info", "UI: " + shell->URL());
    if (auto ui = servedUIOf(*shell)) {
      if (auto st = writeServedUI(dir, *ui); !st) {
        sink->Write("info", "ui.json not written: " + st.error().Text());
      }
      PublishServedUI(std::move(*ui));
    }
  }
  // Quit ends the wait below: the stop signals are blocked in this thread (PrepareStopSignals),
  // so one sent to the process stays pending until sigwait takes it. Sent once, however often
  // Quit runs.
  auto quitSent = std::make_shared<std::atomic<bool>>(false);
  app->setShellQuit([quitSent] {
    if (!quitSent->exchange(true)) ::kill(::getpid(), SIGTERM);
  });

  dropEvents none;
  EventSink* events = shell ? static_cast<EventSink*>(shell.get()) : &none;
  app->startup(events);
  app->domReady(events);
  app->waitBoot();

  if (app->Engine().Running()) {
    app->appendAppLog("info", "acceleration started on " + app->Engine().BoundAddr());
    std::cerr << "velk: listening on " << app->Engine().BoundAddr() << " (data folder "
              << dir.string() << ")\n";
  } else {
    std::cerr << "velk: acceleration not started (data folder " << dir.string() << ")\n";
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  sigwait(&set, &sig);

  // The real exit: save, then stop and save again. The page's requests end first, so none
  // starts anything while the engine stops.
  if (!app->Quitting()) app->Quit();
  if (shell) shell->Close();
  app->shutdown();
  app->appendAppLog("info", "acceleration stopped");
  if (shell) shell->Stop();
  if (shell) {
    // Unless the program an update starts takes the page over, the token ends with this run.
    bool handedOver = false;
    {
      std::lock_guard lk(gServedMu);
      handedOver = gHandedOver;
      gServed.reset();
    }
    if (auto ui = readServedUI(dir); !handedOver && ui && ui->pid == static_cast<int>(::getpid())) {
      ::unlink(servedUIPath(dir).c_str());
    }
  }
  running.store(nullptr);
  lock.reset();
  app.reset();
  shell.reset();
  return finish(0);
}

}  // namespace velk::app
