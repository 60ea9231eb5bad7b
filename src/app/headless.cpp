#include "app/headless.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "app/app.hpp"
#include "app/applog.hpp"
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
  running.store(nullptr);
  lock.reset();
  app.reset();
  shell.reset();
  return finish(0);
}

}  // namespace velk::app
