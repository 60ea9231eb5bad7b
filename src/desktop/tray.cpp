/*
 * Shows a tray icon with a menu, through an AppIndicator when a StatusNotifier host is registered
 * on the session bus and through GtkStatusIcon otherwise. The constructor makes that choice once,
 * draws the two icon files, and builds one menu that serves either kind. A click travels from the
 * GTK signal to a stored function, which passes the matching application handler to the
 * dispatcher. Update and SetLine change the labels in place, and Update also swaps the icon and
 * the tooltip or title.
 */
#include "desktop/tray.hpp"

#include <cairo.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cmath>
#include <system_error>

namespace velk::desktop {

namespace fs = std::filesystem;

namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// A rounded square with a "V" stroke: slate when idle, the product's green while accelerating.
void drawIcon(const fs::path& file, bool running) {
  constexpr int kSize = 64;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSize, kSize);
  cairo_t* cr = cairo_create(s);
  // The square spans 4 to 60 on both axes, since w is 64 - 8 = 56. With a radius of 14 the corner
  // centres lie at 18 and 46.
  const double r = 14, m = 4, w = kSize - 2 * m;
  cairo_new_sub_path(cr);
  // Cairo joins each arc to the end of the one before with a straight line, so four quarter
  // circles give the whole outline. Angles grow clockwise because y points down: the first arc is
  // the top right corner.
  cairo_arc(cr, m + w - r, m + r, r, -M_PI / 2, 0);
  cairo_arc(cr, m + w - r, m + w - r, r, 0, M_PI / 2);
  cairo_arc(cr, m + r, m + w - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, m + r, m + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  if (running) {
    cairo_set_source_rgb(cr, 0.13, 0.77, 0.49);
  } else {
    cairo_set_source_rgb(cr, 0.35, 0.39, 0.47);
  }
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_set_line_width(cr, 7);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  // The stroke is symmetric about x = 32, the middle of the image.
  cairo_move_to(cr, 19, 20);
  cairo_line_to(cr, 32, 45);
  cairo_line_to(cr, 45, 20);
  cairo_stroke(cr);
  // The drawing context can go first; the surface keeps the pixels until the PNG is written.
  cairo_destroy(cr);
  cairo_surface_write_to_png(s, file.c_str());
  cairo_surface_destroy(s);
}

}  // namespace

std::pair<fs::path, fs::path> WriteTrayIcons(const fs::path& dir) {
  std::error_code ec;
  // Takes an error_code so that a directory that cannot be made does not throw.
  fs::create_directories(dir, ec);
  const fs::path idle = dir / "velk-idle.png";
  const fs::path running = dir / "velk-accel.png";
  drawIcon(idle, false);
  drawIcon(running, true);
  return {idle, running};
}

// Asks the watcher for a property and treats each failure as "no host": no session bus, no reply,
// or a value that is not a boolean. The call blocks for at most 1000 ms and does not start a
// watcher that is not running.
bool StatusNotifierHostPresent() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* v = g_dbus_connection_call_sync(
      bus, kWatcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
  bool present = false;
  if (v != nullptr) {
    GVariant* inner = nullptr;
    // The reply is a tuple around a variant around the value. Unpacking returns a new reference,
    // so the inner value and the reply are each released.
    g_variant_get(v, "(v)", &inner);
    present = inner != nullptr && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) &&
              g_variant_get_boolean(inner);
    if (inner != nullptr) g_variant_unref(inner);
    g_variant_unref(v);
  }
  g_object_unref(bus);
  return present;
}

// Signal handlers keep raw pointers to this object and to its functions, so it lives on the heap
// at a fixed address for as long as the menu and icon exist.
struct Tray::native {
  AppIndicator* indicator = nullptr;
  GtkStatusIcon* icon = nullptr;
  std::function<void()> onShow, onLine, onToggle, onQuit;
};

Tray::Tray(const fs::path& iconDir, app::TrayHandlers handlers, Dispatch dispatch)
    : kind_(StatusNotifierHostPresent() ? Kind::kStatusNotifier : Kind::kXEmbed),
      h_(std::move(handlers)),
      dispatch_(std::move(dispatch)),
      n_(std::make_unique<native>()) {
  std::tie(idle_, running_path_) = WriteTrayIcons(iconDir);
  // The closures capture `this` and look up the handler at click time, so the tray must not be
  // moved or freed while the menu can still fire.
  n_->onShow = [this] { dispatch_(h_.show); };
  n_->onLine = [this] { dispatch_(h_.line); };
  n_->onToggle = [this] { dispatch_(h_.toggle); };
  n_->onQuit = [this] { dispatch_(h_.quit); };

  menu_ = GTK_MENU(gtk_menu_new());
  // A new menu has a floating reference; sinking it makes the tray an owner, which the destructor
  // relies on for its final unref.
  g_object_ref_sink(menu_);
  mStatus_ = addItem(std::string(app::kTrayStatusIdle).c_str(), nullptr, nullptr);
  // The status row only displays text, so it is greyed out and has no click handler.
  gtk_widget_set_sensitive(GTK_WIDGET(mStatus_), FALSE);
  mLine_ = addItem(std::string(app::kTrayLinePrefix).c_str(),
                   std::string(app::kTrayLineTip).c_str(), &n_->onLine);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
  mShow_ = addItem(std::string(app::kTrayShow).c_str(), std::string(app::kTrayShowTip).c_str(),
                   &n_->onShow);
  mToggle_ = addItem(std::string(app::kTrayStart).c_str(),
                     std::string(app::kTrayToggleTip).c_str(), &n_->onToggle);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
  mQuit_ = addItem(std::string(app::kTrayQuit).c_str(), std::string(app::kTrayQuitTip).c_str(),
                   &n_->onQuit);
  gtk_widget_show_all(GTK_WIDGET(menu_));
  tooltip_ = std::string(app::kTrayTipIdle);

  if (kind_ == Kind::kStatusNotifier) {
    // The icon is named without its extension and looked up in iconDir, so this name and the one
    // in Update must match the files WriteTrayIcons creates.
    n_->indicator = app_indicator_new_with_path("velk", "velk-idle",
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                iconDir.c_str());
    app_indicator_set_title(n_->indicator, tooltip_.c_str());
    app_indicator_set_menu(n_->indicator, menu_);
    // A middle click on the item shows the window, the nearest a StatusNotifier host offers
    // to a double click.
    app_indicator_set_secondary_activate_target(n_->indicator, GTK_WIDGET(mShow_));
    // An indicator starts out passive, which hides it, so it is activated once its menu is
    // attached.
    app_indicator_set_status(n_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  } else {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    n_->icon = gtk_status_icon_new_from_file(idle_.c_str());
    gtk_status_icon_set_tooltip_text(n_->icon, tooltip_.c_str());
    gtk_status_icon_set_title(n_->icon, "VELK加速器");
    g_signal_connect(n_->icon, "popup-menu",
                     G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer menu) {
                       gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
                     }),
                     menu_);
    g_signal_connect(n_->icon, "button-press-event",
                     G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* ev, gpointer self) -> gboolean {
                       // GTK reports a double click as its own event type after the single
                       // presses. Returning FALSE for the rest leaves them to the default
                       // handling, including the right click that raises the popup menu.
                       if (ev->type == GDK_2BUTTON_PRESS && ev->button == 1) {
                         static_cast<native*>(self)->onShow();
                         return TRUE;
                       }
                       return FALSE;
                     }),
                     n_.get());
    gtk_status_icon_set_visible(n_->icon, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  if (h_.ready) dispatch_(h_.ready);
}

// Hides and releases the icon before the menu it uses. The functions in n_ are still alive here,
// because members are destroyed only after this body.
Tray::~Tray() {
  if (n_->indicator != nullptr) {
    app_indicator_set_status(n_->indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(n_->indicator);
  }
  if (n_->icon != nullptr) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_visible(n_->icon, FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(n_->icon);
  }
  // Destroying the menu makes GTK drop its own references and the items; the unref then gives up
  // the one taken in the constructor.
  gtk_widget_destroy(GTK_WIDGET(menu_));
  g_object_unref(menu_);
}

// Appends a row, so the order of calls is the order in the menu. GTK stores `onClick` as a bare
// pointer, which must stay valid as long as the item does; null makes a row that does nothing.
GtkMenuItem* Tray::addItem(const char* title, const char* tip, std::function<void()>* onClick) {
  GtkWidget* item = gtk_menu_item_new_with_label(title);
  if (tip != nullptr) gtk_widget_set_tooltip_text(item, tip);
  if (onClick != nullptr) g_signal_connect(item, "activate", G_CALLBACK(&Tray::clicked), onClick);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
  return GTK_MENU_ITEM(item);
}

void Tray::clicked(GtkMenuItem*, gpointer fn) { (*static_cast<std::function<void()>*>(fn))(); }

void Tray::Update(const app::TrayView& v) {
  running_ = v.running;
  tooltip_ = v.tooltip;
  gtk_menu_item_set_label(mStatus_, v.status.c_str());
  gtk_menu_item_set_label(mToggle_, v.toggle.c_str());
  if (n_->indicator != nullptr) {
    // The indicator takes an icon name, while the status icon below takes the full path of the
    // same picture.
    app_indicator_set_icon_full(n_->indicator, v.running ? "velk-accel" : "velk-idle",
                                v.tooltip.c_str());
    app_indicator_set_title(n_->indicator, v.tooltip.c_str());
  }
  if (n_->icon != nullptr) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_from_file(n_->icon, (v.running ? running_path_ : idle_).c_str());
    gtk_status_icon_set_tooltip_text(n_->icon, v.tooltip.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
}

void Tray::SetLine(const std::string& title) { gtk_menu_item_set_label(mLine_, title.c_str()); }

}  // namespace velk::desktop
