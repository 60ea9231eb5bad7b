// login1's PrepareForSleep signal on the system bus, received on a thread running a main
// context of its own, so nothing depends on whether (or where) a GUI main loop runs.

#include <gio/gio.h>

#include <future>
#include <thread>

#include "platform/power.hpp"

namespace velk::platform {

namespace {

constexpr const char* kLogin1 = "org.freedesktop.login1";

class Login1Watch final : public SleepWatch {
 public:
  explicit Login1Watch(std::function<void(bool)> cb)
      : cb_(std::move(cb)), ctx_(g_main_context_new()), loop_(g_main_loop_new(ctx_, FALSE)) {}

  Status Start() {
    std::promise<Status> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] { run(ready); });
    Status st = started.get();
    if (!st) thread_.join();
    return st;
  }

  ~Login1Watch() override {
    if (thread_.joinable()) stop();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }

 private:
  void stop() {
    g_main_context_invoke(
        ctx_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }

  void run(std::promise<Status>& ready) {
    g_main_context_push_thread_default(ctx_);
    GError* err = nullptr;
    // A connection of our own: it reads the bus address now (tests point it elsewhere) and
    // closes with the watch.
    gchar* addr = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
    GDBusConnection* bus = nullptr;
    if (addr != nullptr) {
      bus = g_dbus_connection_new_for_address_sync(
          addr,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &err);
      g_free(addr);
    }
    if (bus == nullptr) {
      std::string why = err != nullptr ? err->message : "no system bus";
      g_clear_error(&err);
      finish();
      ready.set_value(Fail("sleep watch: " + why));
      return;
    }
    // Only the session manager's own signal counts: the bus filters on the sender.
    const guint sub = g_dbus_connection_signal_subscribe(
        bus, kLogin1, "org.freedesktop.login1.Manager", "PrepareForSleep",
        "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Login1Watch::onSignal,
        this, nullptr);
    ready.set_value({});
    g_main_loop_run(loop_);
    g_dbus_connection_signal_unsubscribe(bus, sub);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    finish();
  }

  void finish() {
    while (g_main_context_iteration(ctx_, FALSE)) {
    }
    g_main_context_pop_thread_default(ctx_);
  }

  static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* params, gpointer self) {
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return;
    gboolean sleeping = FALSE;
    g_variant_get(params, "(b)", &sleeping);
    static_cast<Login1Watch*>(self)->cb_(sleeping != FALSE);
  }

 private:
  std::function<void(bool)> cb_;
  GMainContext* ctx_;
  GMainLoop* loop_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<SleepWatch>> WatchSleep(std::function<void(bool sleeping)> onPrepare) {
  auto w = std::make_unique<Login1Watch>(std::move(onPrepare));
  if (auto st = w->Start(); !st) return Fail(st.error());
  return std::unique_ptr<SleepWatch>(std::move(w));
}

}  // namespace velk::platform
