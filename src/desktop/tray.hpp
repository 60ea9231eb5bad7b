#pragma once
// The tray icon and its menu: a StatusNotifier item (Ayatana AppIndicator) where the desktop
// runs a StatusNotifier host, else an XEmbed icon (GtkStatusIcon). GTK thread only.

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/desktop.hpp"

namespace velk::desktop {

/// Draws the two icon states as PNG files into `dir` (created when missing); returns the
/// paths of the idle and the accelerating icon.
std::pair<std::filesystem::path, std::filesystem::path> WriteTrayIcons(
    const std::filesystem::path& dir);

/// Whether a StatusNotifier watcher with a registered host answers on the session bus.
bool StatusNotifierHostPresent();

class Tray {
 public:
  enum class Kind { kStatusNotifier, kXEmbed };
  /// Runs a click's handler through `dispatch` (off the GTK thread).
  using Dispatch = std::function<void(std::function<void()>)>;

  Tray(const std::filesystem::path& iconDir, app::TrayHandlers handlers, Dispatch dispatch);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  void Update(const app::TrayView& v);
  void SetLine(const std::string& title);

  Kind kind() const { return kind_; }
  GtkMenu* menu() const { return menu_; }
  /// What the icon shows now (tests).
  std::string Tooltip() const { return tooltip_; }
  bool Running() const { return running_; }
  GtkMenuItem* statusItem() const { return mStatus_; }
  GtkMenuItem* lineItem() const { return mLine_; }
  GtkMenuItem* showItem() const { return mShow_; }
  GtkMenuItem* toggleItem() const { return mToggle_; }
  GtkMenuItem* quitItem() const { return mQuit_; }

 private:
  struct native;
  GtkMenuItem* addItem(const char* title, const char* tip, std::function<void()>* onClick);
  static void clicked(GtkMenuItem*, gpointer fn);

  Kind kind_;
  app::TrayHandlers h_;
  Dispatch dispatch_;
  std::filesystem::path idle_, running_path_;
  GtkMenu* menu_ = nullptr;
  GtkMenuItem* mStatus_ = nullptr;
  GtkMenuItem* mLine_ = nullptr;
  GtkMenuItem* mShow_ = nullptr;
  GtkMenuItem* mToggle_ = nullptr;
  GtkMenuItem* mQuit_ = nullptr;
  std::unique_ptr<native> n_;
  std::string tooltip_;
  bool running_ = false;
};

}  // namespace velk::desktop
