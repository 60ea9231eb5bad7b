/*
 * Runs the desktop program from start to exit code on the thread that initialised GTK. RunDesktop
 * sets up logging, claims the single instance, builds the application and its window, then stays
 * in gtk_main until a quit request ends the loop. Teardown follows in a fixed order, because the
 * application and the window hold raw pointers to each other's side.
 */
#include "desktop/run.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <iostream>

#include "app/applog.hpp"
#include "app/headless.hpp"
#include "common/log.hpp"
#include "desktop/mainloop.hpp"
#include "desktop/window.hpp"
#include "platform/instance.hpp"

namespace velk::desktop {

namespace fs = std::filesystem;

bool OpenDisplay(int* argc, char*** argv) {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  if ((x == nullptr || *x == '\0') && (w == nullptr || *w == '\0')) return false;
  return gtk_init_check(argc, argv) != FALSE;
}

int RunDesktop(const app::CommandLine& cl, bridge::AssetProvider assets) {
  MarkMainThread();
  const fs::path dir = app::dataDir();
  auto sink = std::make_shared<app::AppLogSink>(dir);
  SetLogSink(app::engineLogWriter(sink));
  auto finish = [&](int code) {
    sink->Flush();
    SetLogSink(nullptr);
    return code;
  };

  // Null until the application is fully wired and again during teardown; a second launch seen in
  // those phases only writes a log line.
  std::atomic<app::App*> running{nullptr};
  auto claim = platform::ClaimSingleInstance(app::instanceDir(dir), app::kInstanceID, [&] {
    if (app::App* a = running.load()) {
      a->onSecondInstanceLaunch();
    } else {
      sink->Write("info", app::kSecondLaunchMessage);
    }
  });
  std::unique_ptr<platform::InstanceLock> lock;
  // A failed check does not stop the program: it goes on without a lock. Only a successful check
  // that yields no lock means another instance is running.
  if (!claim) {
    sink->Write("info", "single-instance check unavailable: " + claim.error().Text());
  } else if (!claim->lock) {
    // The running window has been shown; this launch ends without one.
    return finish(0);
  } else {
    lock = std::move(claim->lock);
  }

  app::AppOptions opt;
  opt.dataDir = dir;
  opt.log = sink;
  opt.startHidden = cl.hidden;
  opt.resumeAccel = cl.resumeAccel;
  opt.updatedFrom = cl.updatedFrom;
  opt.updateOkFile = cl.updateOkFile;
  opt.updateRollback = cl.updateRollback;
  auto a = app::App::NewApp(std::move(opt));

  WindowOptions wo;
  wo.app = a.get();
  wo.table = app::BuildMethodTable(*a);
  wo.assets = std::move(assets);
  wo.dataDir = dir;
  auto win = Window::Create(std::move(wo));
  a->setDesktop(win.get());
  a->setShellQuit([] { OnMain([] { gtk_main_quit(); }); });
  running.store(a.get());

  auto onSignal = +[](gpointer p) -> gboolean {
    static_cast<app::App*>(p)->Quit();
    // Keeps the source installed, so a repeated signal calls Quit again and the ids are still
    // valid for g_source_remove.
    return G_SOURCE_CONTINUE;
  };
  const guint sigint = g_unix_signal_add(SIGINT, onSignal, a.get());
  const guint sigterm = g_unix_signal_add(SIGTERM, onSignal, a.get());

  a->startup(win.get());
  win->Load([&] { a->domReady(win.get()); });
  if (!a->WindowHidden()) win->Present();
  a->appendAppLog("info", "window opened");
  gtk_main();

  // Comes first so that threads blocked in OnMainWait give up within about 100 ms, as no loop is
  // left to answer them.
  MarkLoopEnded();
  g_source_remove(sigint);
  g_source_remove(sigterm);
  win->CloseCalls();
  a->shutdown();
  win->Stop();
  // Cleared before the application is freed, as the launch callback reads this pointer.
  running.store(nullptr);
  a->setDesktop(nullptr);
  lock.reset();
  a.reset();
  win.reset();
  return finish(0);
}

}  // namespace velk::desktop
