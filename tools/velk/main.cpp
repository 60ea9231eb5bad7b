// The desktop program's entry point: the window where there is a display, else (and with
// "--headless") the headless program with the front end served to a browser.

#include <csignal>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/cmdline.hpp"
#include "app/headless.hpp"
#include "app/methods.hpp"
#include "app/update_helper.hpp"
#include "bridge/bridge.hpp"
#include "common/sigpipe.hpp"
#include "platform/limits.hpp"
#ifdef VELK_HAVE_DESKTOP
#include "desktop/run.hpp"
#endif
#include "release/client.hpp"

namespace {

// The bridge of a program the update helper started in the place of a headless one: the old
// page's address and, when "ui.json" hands it over, its token (else a fresh one). When the
// address cannot be had any more, a free port: the program must come up all the same (the new
// address is printed and in "ui.json").
velk::app::HeadlessShellFactory relaunchShellFactory(std::string listen, std::string token) {
  return [listen = std::move(listen), token = std::move(token)](
             velk::app::App& a) -> velk::Result<std::unique_ptr<velk::app::HeadlessShell>> {
    velk::bridge::BridgeOptions o;
    o.assets = velk::bridge::FrontendAssets();
    o.listen = listen;
    o.dataDir = a.DataDir();
    o.token = token;
    auto b = velk::bridge::Bridge::Start(velk::app::BuildMethodTable(a), o);
    if (!b) {
      o.listen = listen.rfind('[', 0) == 0 ? "[::1]:0" : "127.0.0.1:0";
      b = velk::bridge::Bridge::Start(velk::app::BuildMethodTable(a), o);
    }
    if (!b) return velk::Fail(b.error());
    (*b)->SetDropHandler([&a](const std::vector<std::string>& paths) { a.fileDrop(paths); });
    return std::unique_ptr<velk::app::HeadlessShell>(std::move(*b));
  };
}

}  // namespace

int main(int argc, char** argv) {
  velk::IgnoreSIGPIPE();
#ifdef VELK_E2E_BUILD
  // Builds for the end-to-end update test: another version number and a key made with the build.
  velk::app::SetRunningVersion(VELK_E2E_VERSION);
  velk::release::SetDefaultPublicKey(*velk::release::DecodeHex(VELK_E2E_PUBKEY));
#endif
  const std::vector<std::string> args(argv + 1, argv + argc);
  // First of all, before anything a broken release could fail in: an update whose helper was
  // killed before the new version confirmed its boot is undone here.
  if (auto rc = velk::app::RecoverUnfinishedUpdate(args)) return *rc;
  const velk::app::CommandLine cl = velk::app::ParseCommandLine(args);
  // Answered before anything opens the data folder, takes the instance lock or starts.
  if (cl.help || cl.version) {
    std::cout << (cl.help ? velk::app::HelpText() : "velk " + velk::app::RunningVersion() + "\n");
    return std::cout.flush() ? 0 : 1;
  }
  // Helper mode: no window, no instance lock; the exit code is the helper's.
  if (cl.applyUpdate) return velk::app::runHelper(velk::app::parseHelperArgs(cl.helperArgs));
#ifdef VELK_E2E_EXIT_AT_ONCE
  return 1;  // a release that cannot start
#endif
  std::string uiListen;
  if (cl.uiListen) {
    // Anything but loopback would hand the whole program to the network.
    if (auto st = velk::bridge::CheckLoopbackListen(*cl.uiListen); !st) {
      std::cerr << "velk: --ui-listen: " << st.error().Text() << "\n";
      return 2;
    }
    uiListen = *cl.uiListen;
  }
  velk::platform::RaiseOpenFileLimit();
  if (!cl.headless) {
#ifdef VELK_HAVE_DESKTOP
    if (velk::desktop::OpenDisplay(&argc, &argv)) {
      return velk::desktop::RunDesktop(cl, velk::bridge::FrontendAssets());
    }
    std::cerr << "velk: no display available, running headless\n";
#else
    std::cerr << "velk: built without a window, running headless\n";
#endif
  }
  // Before any thread of our own exists; the headless program waits for the stop signals.
  velk::app::PrepareStopSignals();
  if (cl.uiListen && (!cl.updatedFrom.empty() || !cl.updateRollback.empty())) {
    return velk::app::RunHeadless(
        cl, relaunchShellFactory(uiListen, velk::app::relaunchUIToken(cl, velk::app::dataDir())));
  }
  return velk::app::RunHeadless(cl, velk::bridge::BridgeShellFactory(uiListen, velk::bridge::FrontendAssets()));
}
