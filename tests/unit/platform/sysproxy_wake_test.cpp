// The sleep watch against a private bus standing in for the system bus, with this test posing
// as the session manager.

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/power.hpp"
#include "support/process.hpp"

namespace velk::platform {
namespace {

// Broadcasts the signal, as no destination is given. The bus stamps it with the connection's own
// identity, which is what a receiver can filter on. The flush pushes it out before returning.
void announce(GDBusConnection* c, bool sleeping) {
  g_dbus_connection_emit_signal(c, nullptr, "/org/freedesktop/login1",
                                "org.freedesktop.login1.Manager", "PrepareForSleep",
                                g_variant_new("(b)", sleeping ? TRUE : FALSE), nullptr);
  g_dbus_connection_flush_sync(c, nullptr, nullptr);
}

// Polls for about five seconds at most, 100 rounds of 50 ms. The condition is evaluated again on
// return, so it must stay true once met and have no side effects.
bool waitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 100 && !done(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

TEST(SleepWatch, FollowsTheSessionManagerOnly) {
  if (test::FindProgram("dbus-daemon").empty()) GTEST_SKIP() << "dbus-daemon is not installed";
  test::TempDir dir;
  const std::string addr = "unix:path=" + dir.File("bus");
  // The socket appears only once the daemon is listening, so the test waits for its file before
  // connecting.
  auto bus = test::Subprocess::Start({"dbus-daemon", "--session", "--nofork", "--address=" + addr});
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(dir.File("bus")); }));
  const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // Copied because setenv may invalidate the pointer from getenv; afterwards the pointer only
  // tells whether the variable was set.
  const std::string saved = old ? old : "";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", addr.c_str(), 1);

  std::atomic<int> slept{0}, woke{0};
  auto watch = WatchSleep([&](bool s) { (s ? slept : woke)++; });
  ASSERT_TRUE(watch) << watch.error().Text();
  // A private connection, separate from GIO's shared one. The message bus flag makes it register
  // with the bus, without which it could not own a name.
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      addr.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(c, nullptr);

  announce(c, false);  // not yet the session manager: ignored
  // An event that must not happen cannot be awaited, so a fixed pause gives a wrong delivery time
  // to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(woke.load(), 0);

  // The synchronous call returns after the bus has answered, so the name request is handled before
  // the next signals go out.
  GVariant* r = g_dbus_connection_call_sync(
      c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.login1", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, nullptr);
  ASSERT_NE(r, nullptr);
  g_variant_unref(r);
  announce(c, true);
  announce(c, false);
  // Exact counts also catch the earlier ignored signal arriving late: woke would then be 2.
  EXPECT_TRUE(waitFor([&] { return slept.load() == 1 && woke.load() == 1; }))
      << slept.load() << " " << woke.load();
  (*watch).reset();
  // With the watch destroyed, another wake must leave the count at 1. The callback refers to local
  // counters, so it must not outlive them.
  announce(c, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(woke.load(), 1);
  g_object_unref(c);
  if (old) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
}

TEST(SleepWatch, NoSystemBusIsAClearFailure) {
  test::TempDir dir;
  const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string saved = old ? old : "";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir.File("none")).c_str(), 1);
  // Nothing listens at this address, so the call must return an error at once, not a watch that
  // stays silent.
  auto watch = WatchSleep([](bool) {});
  ASSERT_FALSE(watch);
  EXPECT_NE(watch.error().Text().find("sleep watch: "), std::string::npos);
  if (old) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
}

}  // namespace
}  // namespace velk::platform
