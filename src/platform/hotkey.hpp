#pragma once
// A global hotkey: a key combination that reaches this program whichever program has the
// focus. On X11 it is a passive grab on the root window (keybinder); Wayland lets no program
// grab keys, so registration fails there.

#include <functional>
#include <memory>
#include <string>

#include "common/error.hpp"

namespace velk::platform {

/// Held while the hotkey is registered; destruction releases the grab. Create and destroy on
/// the GUI thread.
class Hotkey {
 public:
  virtual ~Hotkey() = default;
};

/// Grabs `accel` (GTK accelerator syntax, e.g. "<Ctrl><Alt>S"); `pressed` runs on the GUI
/// thread for each press. Must be called on the GUI thread after the toolkit is initialised.
/// Fails when the display is not X11 or another program holds the combination.
Result<std::unique_ptr<Hotkey>> RegisterHotkey(const std::string& accel,
                                               std::function<void()> pressed);

}  // namespace velk::platform
