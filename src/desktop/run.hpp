#pragma once
// The desktop program: the application in a window, with the tray and the global hotkey.

#include "app/cmdline.hpp"
#include "bridge/assets.hpp"

namespace velk::desktop {

/// Whether a display can be opened (DISPLAY or WAYLAND_DISPLAY set and GTK starts on it).
/// Initialises GTK on the calling thread when it can; that thread then runs RunDesktop.
bool OpenDisplay(int* argc, char*** argv);

/// Runs the window until Quit, SIGINT or SIGTERM; returns the exit code.
int RunDesktop(const app::CommandLine& cl, bridge::AssetProvider assets);

}  // namespace velk::desktop
