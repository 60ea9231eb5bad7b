// The desktop proxy stores: their three-value view, the takeover written in their own syntax,
// and a restore that gives back every value they had.

#include <gtest/gtest.h>

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/sysproxy.hpp"
#include "support/process.hpp"

namespace velk::platform {
namespace {

std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Builds the snapshot of a manual proxy as a takeover writes it: enable 1, one address for the
// schemes and a bypass list separated by semicolons. The tests also use it as the expected value
// when reading back.
SysProxySnapshot owned(const std::string& addr, const std::string& bypass) {
  SysProxySnapshot s;
  s.enable = 1;
  s.server = addr;
  s.override = bypass;
  s.hadServer = true;
  s.hadOverride = true;
  return s;
}

TEST(ProxyServerText, RenderAndParse) {
  // Three equal endpoints collapse into one bare address. If they differ, each is written as
  // scheme=host:port, with brackets round an IPv6 host, and an entry with an empty host is left
  // out.
  EXPECT_EQ(RenderProxyServer({{"http", "127.0.0.1", 1081}, {"https", "127.0.0.1", 1081},
                               {"socks", "127.0.0.1", 1081}}),
            "127.0.0.1:1081");
  EXPECT_EQ(RenderProxyServer({{"http", "::1", 8080}, {"https", "", 0}, {"socks", "s", 1}}),
            "http=[::1]:8080;socks=s:1");
  EXPECT_EQ(RenderProxyServer({{"http", "", 8080}, {"https", "", 0}}), "");
  // A bare address is the reverse of that collapse and expands to one endpoint per scheme, socks
  // last.
  auto eps = ParseProxyServer("[::1]:1081");
  ASSERT_EQ(eps.size(), 3u);
  EXPECT_EQ(eps[2].scheme, "socks");
  EXPECT_EQ(eps[2].host, "::1");
  EXPECT_EQ(eps[2].port, 1081);
  // Bad parts are dropped one by one without failing the rest: junk has no scheme and 99999
  // exceeds the largest port, 65535, so only a:1 and c:3 remain.
  eps = ParseProxyServer("http=a:1;junk;https=b:99999;socks=c:3");
  ASSERT_EQ(eps.size(), 2u);
  EXPECT_EQ(eps[1].host, "c");
}

// Mixes what a takeover changes with what it must preserve: a comment, an ftp proxy, a script
// address and sections before and after. There is no socksProxy line, so the takeover has to
// insert one and the restore has to take it out again.
constexpr const char* kKioslaverc =
    "[Cache]\n"
    "CacheSize=5120\n"
    "\n"
    "[Proxy Settings]\n"
    "# the user's own comment\n"
    "NoProxyFor=*.corp.example,localhost\n"
    "Proxy Config Script=http://wpad/wpad.dat\n"
    "ProxyType=2\n"
    "ReversedException=false\n"
    "ftpProxy=http://ftp.corp 21\n"
    "httpProxy=http://corp 3128\n"
    "\n"
    "[Other]\n"
    "Key=Value\n";

TEST(KDEProxyStore, TakeOverAndRestoreEveryLine) {
  test::TempDir dir;
  dir.Write("kioslaverc", kKioslaverc);
  auto store = NewKDEProxyStore(dir.Path());
  auto before = store->Read();
  ASSERT_TRUE(before) << before.error().Text();
  EXPECT_EQ(before->enable, 2u);
  EXPECT_EQ(before->server, "http=corp:3128");
  EXPECT_TRUE(before->hadServer);
  EXPECT_EQ(before->override, "*.corp.example;localhost");
  EXPECT_TRUE(before->hadOverride);

  ASSERT_TRUE(store->Write(owned("127.0.0.1:1081", "*.corp.example;localhost;127.0.0.0/8;::1")));
  const std::string taken = slurp(dir.File("kioslaverc"));
  EXPECT_NE(taken.find("ProxyType=1\n"), std::string::npos) << taken;
  EXPECT_NE(taken.find("httpProxy=http://127.0.0.1 1081\n"), std::string::npos) << taken;
  // The new key must land directly after the last entry of its section, before the blank line;
  // placed after [Other] it would belong to the wrong section.
  EXPECT_NE(taken.find("socksProxy=socks://127.0.0.1 1081\n\n[Other]"), std::string::npos)
      << taken;
  EXPECT_NE(taken.find("NoProxyFor=*.corp.example,localhost,127.0.0.0/8,::1\n"), std::string::npos);
  EXPECT_NE(taken.find("ReversedException=false"), std::string::npos);
  EXPECT_NE(taken.find("ftpProxy=http://ftp.corp 21"), std::string::npos);  // never touched
  auto now = store->Read();
  ASSERT_TRUE(now);
  EXPECT_TRUE(SameProxyValues(*now, owned("127.0.0.1:1081",
                                          "*.corp.example;localhost;127.0.0.0/8;::1")));

  // The three values alone could not bring back the original lines, so the snapshot from Read must
  // be passed back whole. The comparison is byte for byte, including order, comment and blank
  // lines.
  ASSERT_TRUE(store->Write(*before));
  EXPECT_EQ(slurp(dir.File("kioslaverc")), kKioslaverc);
}

// A kioslaverc that links into a dotfiles folder is still that link afterwards, and the file
// it points to holds the user's text again.
TEST(KDEProxyStore, LinkedFileStaysLinked) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.File("dotfiles"));
  std::filesystem::create_directories(dir.File("config"));
  dir.Write("dotfiles/kioslaverc", kKioslaverc);
  // The target is relative and resolves from the link's own folder, config.
  std::filesystem::create_symlink("../dotfiles/kioslaverc", dir.File("config/kioslaverc"));
  auto store = NewKDEProxyStore(dir.File("config"));
  auto before = store->Read();
  ASSERT_TRUE(before) << before.error().Text();
  ASSERT_TRUE(store->Write(owned("127.0.0.1:1081", "localhost;127.0.0.0/8;::1")));
  // Renaming a new file over this path would replace the link with a regular file, so the store
  // has to write to the file behind it.
  EXPECT_TRUE(std::filesystem::is_symlink(dir.File("config/kioslaverc")));
  EXPECT_NE(slurp(dir.File("dotfiles/kioslaverc")).find("ProxyType=1\n"), std::string::npos);
  ASSERT_TRUE(store->Write(*before));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.File("config/kioslaverc")));
  EXPECT_EQ(slurp(dir.File("dotfiles/kioslaverc")), kKioslaverc);
}

TEST(KDEProxyStore, NoFileMeansNoProxyAndRestoreRemovesIt) {
  test::TempDir dir;
  auto store = NewKDEProxyStore(dir.Path());
  auto before = store->Read();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->enable, 0u);
  EXPECT_FALSE(before->hadServer);
  EXPECT_FALSE(before->hadOverride);
  ASSERT_TRUE(store->Write(owned("[::1]:1081", "localhost;127.0.0.0/8;::1")));
  auto now = store->Read();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->server, "[::1]:1081");
  ASSERT_TRUE(store->Write(*before));
  // The file created by the takeover stays, reduced to its bare section header. Reading that gives
  // the same values as having no file, as the last check shows.
  EXPECT_EQ(slurp(dir.File("kioslaverc")), "[Proxy Settings]\n");
  auto after = store->Read();
  ASSERT_TRUE(after);
  EXPECT_TRUE(SameProxyValues(*after, *before));
}

// GSettings in memory: the mapping onto org.gnome.system.proxy and a restore of the whole
// record. The real dconf store across a crash is tested with the program itself (app tests).
class GSettingsProxyStoreTest : public ::testing::Test {
 protected:
  // GLib chooses its default settings backend once per process, so the variable must be set before
  // anything uses GSettings. The memory backend also keeps the test away from the user's real
  // settings.
  static void SetUpTestSuite() { ::setenv("GSETTINGS_BACKEND", "memory", 1); }
  void SetUp() override {
    GSettingsSchemaSource* src = g_settings_schema_source_get_default();
    GSettingsSchema* s = src ? g_settings_schema_source_lookup(src, "org.gnome.system.proxy", TRUE)
                             : nullptr;
    // g_settings_new aborts the whole process when a schema is missing, so its presence is checked
    // first.
    if (s == nullptr) GTEST_SKIP() << "gsettings-desktop-schemas is not installed";
    g_settings_schema_unref(s);
  }
};

TEST_F(GSettingsProxyStoreTest, TakeOverAndRestore) {
  GSettings* root = g_settings_new("org.gnome.system.proxy");
  GSettings* ftp = g_settings_new("org.gnome.system.proxy.ftp");
  GSettings* http = g_settings_new("org.gnome.system.proxy.http");
  g_settings_set_string(root, "mode", "auto");
  g_settings_set_string(root, "autoconfig-url", "http://wpad/wpad.dat");
  g_settings_set_string(ftp, "host", "ftp.corp");
  g_settings_set_string(http, "authentication-password", "hunter2");
  const char* hosts[] = {"*.corp.example", nullptr};
  g_settings_set_strv(root, "ignore-hosts", hosts);
  // Waits until the writes above have reached the backend, before the store reads them.
  g_settings_sync();

  auto store = NewGSettingsProxyStore();
  auto before = store->Read();
  ASSERT_TRUE(before) << before.error().Text();
  EXPECT_EQ(before->enable, 2u);
  // The ftp host does not appear in the three-value view, so with no http host set the server is
  // empty. It does appear in the full record checked below.
  EXPECT_EQ(before->server, "");
  EXPECT_FALSE(before->hadServer);
  EXPECT_EQ(before->override, "*.corp.example");
  EXPECT_TRUE(before->hadOverride);
  const std::string record = MarshalJSON(before->store);
  EXPECT_EQ(record.find("hunter2"), std::string::npos) << "a secret went into the snapshot";
  EXPECT_NE(record.find("ftp.corp"), std::string::npos);

  // The check leaves nothing behind, in the proxy settings or beside them.
  ASSERT_TRUE(store->CheckWritable());
  auto checked = store->Read();
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->store, before->store);
  GSettingsBackend* backend = g_settings_backend_get_default();
  // The probe path lies outside the proxy schemas, so the backend is asked directly. A null result
  // means no value is stored there.
  GVariant* probe = G_SETTINGS_BACKEND_GET_CLASS(backend)->read(
      backend, "/org/velk/sysproxy-probe", G_VARIANT_TYPE_STRING, FALSE);
  EXPECT_EQ(probe, nullptr);
  if (probe != nullptr) g_variant_unref(probe);
  g_object_unref(backend);

  const auto bypass = "*.corp.example;localhost;127.0.0.0/8;::1";
  ASSERT_TRUE(store->Write(owned("127.0.0.1:1081", bypass)));
  auto now = store->Read();
  ASSERT_TRUE(now);
  EXPECT_TRUE(SameProxyValues(*now, owned("127.0.0.1:1081", bypass))) << MarshalJSON(now->store);
  gchar* mode = g_settings_get_string(root, "mode");
  EXPECT_STREQ(mode, "manual");
  g_free(mode);
  EXPECT_EQ(g_settings_get_int(http, "port"), 1081);

  // Someone else's value of a key never written here comes back too: the record is whole.
  g_settings_set_string(root, "autoconfig-url", "http://elsewhere/");
  // The address changed just above is not part of the takeover, so this restore must write back
  // every recorded key and not only those the store had changed.
  ASSERT_TRUE(store->Write(*before));
  auto after = store->Read();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->store, before->store);
  gchar* pac = g_settings_get_string(root, "autoconfig-url");
  EXPECT_STREQ(pac, "http://wpad/wpad.dat");
  g_free(pac);
  gchar* pw = g_settings_get_string(http, "authentication-password");
  EXPECT_STREQ(pw, "hunter2");  // left as it was
  g_free(pw);
  // g_settings_get_int would return the schema default for an unset key and hide the difference.
  // The user value is null only when the key is really unset, so restoring has to reset the port
  // rather than write a number.
  GVariant* port = g_settings_get_user_value(http, "port");
  EXPECT_EQ(port, nullptr) << "a value the user never set must be unset again";
  if (port != nullptr) g_variant_unref(port);
  g_object_unref(root);
  g_object_unref(ftp);
  g_object_unref(http);
}

}  // namespace
}  // namespace velk::platform
