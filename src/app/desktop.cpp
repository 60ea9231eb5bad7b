// The application's side of the desktop: the tray's texts and clicks, the global hotkey's
// toggle, window placement and start at login. The shell (src/desktop) only draws and reports.

#include "app/desktop.hpp"

#include "app/app.hpp"
#include "app/methods.hpp"

namespace velk::app {

using namespace std::chrono_literals;

namespace {

TrayView trayView(bool on) {
  TrayView v;
  v.running = on;
  v.tooltip = std::string(on ? kTrayTipRunning : kTrayTipIdle);
  v.status = std::string(on ? kTrayStatusRunning : kTrayStatusIdle);
  v.toggle = std::string(on ? kTrayStop : kTrayStart);
  return v;
}

}  // namespace

void App::initTray() {
  DesktopShell* d = desktop_.load();
  if (d == nullptr) return;
  {
    std::lock_guard lk(trayMu_);
    // The flag is tested and set under one lock, so two callers cannot both start the tray. A call
    // made without a shell returns before this point and leaves the flag clear, so a later call
    // can still succeed.
    if (trayCreated_) return;
    trayCreated_ = true;
  }
  TrayHandlers h;
  // Draws the idle view first, then catches up with whatever trayApply recorded before the tray
  // was ready. If the engine started early, trayOn_ is already true and the final call switches
  // the icon to running.
  h.ready = [this, d] {
    d->UpdateTray(trayView(false));
    d->SetTrayLine(std::string(kTrayLinePrefix) + LineSummary());
    bool on = false;
    {
      std::lock_guard lk(trayMu_);
      trayReady_ = true;
      on = trayOn_;
    }
    // Called after the lock scope ends because trayApply takes trayMu_ itself.
    trayApply(on);
  };
  h.show = [this] { ShowWindow(); };
  h.line = [this] { traySetLine(CycleDefaultLine()); };
  // Results and errors of the toggle are not shown in the tray; the page learns them from the
  // status.
  h.toggle = [this] {
    if (eng_->Running()) {
      (void)StopEngine();
    } else {
      (void)StartEngine();
    }
  };
  h.quit = [this, d] {
    Quit();
    d->EndTray();
  };
  d->StartTray(std::move(h));
}

void App::trayApply(bool on) {
  DesktopShell* d = desktop_.load();
  {
    std::lock_guard lk(trayMu_);
    // Stored before the readiness check, so a state that arrives too early is kept for the ready
    // handler instead of being lost.
    trayOn_ = on;
    if (!trayReady_ || d == nullptr) return;
  }
  d->UpdateTray(trayView(on));
}

void App::traySetLine(const std::string& text) {
  DesktopShell* d = desktop_.load();
  {
    std::lock_guard lk(trayMu_);
    // Text that arrives before readiness is dropped, not stored; the ready handler asks
    // LineSummary for the line anew.
    if (!trayReady_ || d == nullptr) return;
  }
  d->SetTrayLine(std::string(kTrayLinePrefix) + text);
}

void App::refreshTrayLine() {
  {
    std::lock_guard lk(trayMu_);
    if (!trayCreated_) return;
  }
  traySetLine(LineSummary());
}

// Every change of the engine's state or of the lines passes through here.
void App::refreshTray() {
  {
    std::lock_guard lk(trayMu_);
    if (!trayCreated_) return;
  }
  trayApply(eng_->Running());
  traySetLine(LineSummary());
}

void App::setupHotkey() {
  DesktopShell* d = desktop_.load();
  if (d == nullptr) return;
  const bool ok = d->RegisterHotkey([this] { hotkeyToggle(); });
  appendAppLog("info", ok ? kHotkeyOK : kHotkeyFailed);
}

void App::hotkeyToggle() {
  if (eng_->Running()) {
    (void)StopEngine();
  } else if (auto st = StartEngine(); !st) {
    appendAppLog("info", std::string(kHotkeyStartFailed) + st.error().Text());
    // A failed start ends here, with no tray update, event or status push.
    return;
  }
  // Asks the engine again instead of assuming the toggle worked, since the result of StopEngine is
  // ignored above.
  const bool running = eng_->Running();
  trayApply(running);
  if (Shell() != nullptr) {
    Json j = Json::object();
    j["running"] = running;
    emit("hotkey:toggle", j);
  }
  pushStatus();
}

void App::fitToDPI() {
  DesktopShell* d = desktop_.load();
  if (d == nullptr) return;
  placement::Saved saved;
  {
    std::shared_lock lk(mu_);
    saved = {cfg_.WinW, cfg_.WinH, cfg_.WinX, cfg_.WinY};
  }
  const placement::Plan plan = placement::FitToDPI(saved, d->Screen());
  d->PlaceWindow(plan.size, plan.position);
  d->RoundWindow();
}

void App::saveWindowState() {
  DesktopShell* d = desktop_.load();
  if (Shell() == nullptr || d == nullptr) return;
  const auto r = d->WindowRect();
  std::unique_lock lk(mu_);
  // Defaults go in first, so a missing or too small rectangle leaves the default size with the
  // previously saved position. One side below its minimum is enough to reject the whole rectangle.
  cfg_.WinMax = false;
  cfg_.WinW = placement::kDefaultWidth;
  cfg_.WinH = placement::kDefaultHeight;
  if (!r || r->w < placement::kValidWidth || r->h < placement::kValidHeight) return;
  cfg_.WinW = r->w;
  cfg_.WinH = r->h;
  cfg_.WinX = r->x;
  cfg_.WinY = r->y;
}

bool App::AutoStart() const {
  std::lock_guard lk(autoStartMu_);
  return platform::AutoStartEnabled(autoStartEnv_);
}

Result<bool> App::SetAutoStart(bool on) {
  {
    std::lock_guard lk(autoStartMu_);
    // On failure the configuration stays untouched and is not saved.
    if (auto st = platform::SetAutoStart(on, autoStartEnv_); !st) return Fail(st.error());
  }
  {
    std::unique_lock lk(mu_);
    cfg_.AutoStartApp = on;
  }
  saveConfig();
  // Reads the setting back from the platform, so the caller gets the actual state, which may
  // differ from the requested one.
  return AutoStart();
}

void App::setAutoStartEnv(platform::AutoStartEnv env) {
  std::lock_guard lk(autoStartMu_);
  autoStartEnv_ = std::move(env);
}

void RegisterDesktopMethods(MethodTable& t, App& app) {
  // The handlers hold app by reference, so it must outlive the table's use of them.
  Bind(t, "AutoStart", [&app]() -> CallResult { return app.AutoStart(); });
  Bind(t, "SetAutoStart", [&app](bool on) -> CallResult {
    auto r = app.SetAutoStart(on);
    if (!r) return tl::unexpected(Failed(r.error().Text()));
    return *r;
  });
}

}  // namespace velk::app
