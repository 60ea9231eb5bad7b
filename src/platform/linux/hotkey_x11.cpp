/*
 * Grabs a key combination through keybinder and ties the grab to an object's lifetime.
 * Registration checks for an X11 display, initialises keybinder once, then binds; a failed bind
 * destroys the object and returns an error.
 */
#include "platform/hotkey.hpp"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <keybinder.h>

namespace velk::platform {

namespace {

class x11Hotkey final : public Hotkey {
 public:
  x11Hotkey(std::string accel, std::function<void()> pressed)
      : accel_(std::move(accel)), pressed_(std::move(pressed)) {}
  ~x11Hotkey() override {
    // Unbinding goes by the accelerator string, so an object whose bind failed must not touch
    // bindings it does not own.
    if (bound_) keybinder_unbind_all(accel_.c_str());
  }
  x11Hotkey(const x11Hotkey&) = delete;
  x11Hotkey& operator=(const x11Hotkey&) = delete;

  bool bind() {
    // Keybinder keeps this raw pointer, so the object must stay at one address until it is
    // unbound.
    bound_ = keybinder_bind(accel_.c_str(), &x11Hotkey::fire, this) != 0;
    return bound_;
  }

 private:
  static void fire(const char*, void* self) { static_cast<x11Hotkey*>(self)->pressed_(); }

  std::string accel_;
  std::function<void()> pressed_;
  bool bound_ = false;
};

}  // namespace

Result<std::unique_ptr<Hotkey>> RegisterHotkey(const std::string& accel,
                                               std::function<void()> pressed) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) {
    return Fail("global hotkeys need an X11 display");
  }
  static const bool initialised = [] {
    keybinder_init();
    return true;
  }();
  (void)initialised;
  auto hk = std::make_unique<x11Hotkey>(accel, std::move(pressed));
  if (!hk->bind()) return Fail("cannot grab " + accel);
  return std::unique_ptr<Hotkey>(std::move(hk));
}

}  // namespace velk::platform
