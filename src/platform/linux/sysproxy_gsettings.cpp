// GNOME's system proxy: org.gnome.system.proxy and its children http, https, ftp and socks.
// Values are written through one delay-apply settings object whose children share its
// pending changes, so dconf commits a takeover or a restore as one change: a crash leaves the
// old settings or the new, never half of each.

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "common/hostport.hpp"
#include "common/text.hpp"
#include "platform/sysproxy.hpp"

namespace velk::platform {

namespace {

constexpr const char* kSchema = "org.gnome.system.proxy";
// Never copied into a backup: it is a secret, and nothing here changes it.
constexpr std::string_view kPasswordKey = "authentication-password";
// The children whose host and port a takeover sets.
constexpr std::string_view kServerChildren[] = {"http", "https", "socks"};
// A key of this program's own, outside every schema, written and removed again to learn
// whether changes land where reads come from.
constexpr const char* kProbeKey = "/org/velk/sysproxy-probe";

template <class T, void (*F)(T*)>
struct Unref {
  void operator()(T* p) const {
    if (p != nullptr) F(p);
  }
};
void unrefSettings(GSettings* s) { g_object_unref(s); }
void freeChars(gchar* s) { g_free(s); }
void freeStrv(gchar** s) { g_strfreev(s); }
using SettingsPtr = std::unique_ptr<GSettings, Unref<GSettings, unrefSettings>>;
using SchemaPtr = std::unique_ptr<GSettingsSchema, Unref<GSettingsSchema, g_settings_schema_unref>>;
using KeyPtr =
    std::unique_ptr<GSettingsSchemaKey, Unref<GSettingsSchemaKey, g_settings_schema_key_unref>>;
using VariantPtr = std::unique_ptr<GVariant, Unref<GVariant, g_variant_unref>>;
using CharsPtr = std::unique_ptr<gchar, Unref<gchar, freeChars>>;
using StrvPtr = std::unique_ptr<gchar*, Unref<gchar*, freeStrv>>;
using ErrorPtr = std::unique_ptr<GError, Unref<GError, g_error_free>>;
void unrefBackend(GSettingsBackend* b) { g_object_unref(b); }
using BackendPtr = std::unique_ptr<GSettingsBackend, Unref<GSettingsBackend, unrefBackend>>;

/// A value no earlier probe of any process can have left behind.
std::string probeToken() {
  static std::atomic<uint64_t> n{0};
  return std::to_string(::getpid()) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
         std::to_string(n.fetch_add(1));
}

/// The member named exactly `key`, or null.
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

/// Settings objects deliver change notices to the thread-default main context of their
/// creator; a private one, drained and dropped afterwards, keeps them from piling up in a
/// context nobody runs.
class PrivateContext {
 public:
  PrivateContext() : ctx_(g_main_context_new()) { g_main_context_push_thread_default(ctx_); }
  // Dispatches what is already queued without blocking, then pops before dropping the reference.
  // The pop must happen on the thread that pushed, so the object has to stay a local variable.
  // Settings objects declared after it are destroyed first, which lets the drain catch their last
  // notices.
  ~PrivateContext() {
    while (g_main_context_iteration(ctx_, FALSE)) {
    }
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }
  PrivateContext(const PrivateContext&) = delete;
  PrivateContext& operator=(const PrivateContext&) = delete;

 private:
  GMainContext* ctx_;
};

// One opened schema. The schema is held beside the settings object because key listing, type
// checks and range checks all go through it.
struct Node {
  std::string id;  // schema id
  SettingsPtr settings;
  SchemaPtr schema;
};

// A mode outside the three known names reads as 3, which keeps it distinct from none, manual and
// auto.
int64_t modeValue(std::string_view mode) {
  if (mode == "none") return 0;
  if (mode == "manual") return 1;
  if (mode == "auto") return 2;
  return 3;
}

// Used only when a snapshot has no raw record; a value other than 1 or 2 is written as none.
const char* modeName(uint64_t enable) {
  switch (enable) {
    case 1: return "manual";
    case 2: return "auto";
    default: return "none";
  }
}

class GSettingsProxyStore final : public SysProxyStore {
 public:
  std::string Name() const override { return "GNOME"; }

  std::vector<std::string> LocalBypass() const override {
    return {"localhost", "127.0.0.0/8", "::1"};
  }

  Result<SysProxySnapshot> Read() override {
    std::lock_guard lk(mu_);
    PrivateContext ctx;
    auto nodes = open(false);
    if (!nodes) return Fail(nodes.error());
    return readNodes(*nodes);
  }

  // A failure before the apply returns with the changes still pending, and they are dropped with
  // the settings objects, so a half-filled takeover never reaches the stored settings. The inner
  // scope ends the delayed objects before the check, which would otherwise see their own view of
  // the values.
  Status Write(const SysProxySnapshot& s) override {
    std::lock_guard lk(mu_);
    {
      PrivateContext ctx;
      auto nodes = open(true);
      if (!nodes) return Fail(nodes.error());
      if (s.store.is_object()) {
        if (auto st = writeRecord(*nodes, s.store); !st) return st;
      } else if (auto st = writeValues(*nodes, s); !st) {
        return st;
      }
      // Applying the parent is enough, since its children were created from it after the delay
      // began and write into the same pending set.
      g_settings_apply((*nodes)[0].settings.get());
      // Blocks until the backend has handled the writes; without it the read below could run ahead
      // of them.
      g_settings_sync();
    }
    // Without a reachable settings service dconf drops the change and the old values come
    // back silently: read afresh to know.
    PrivateContext ctx;
    auto nodes = open(false);
    if (!nodes) return Fail(nodes.error());
    auto now = readNodes(*nodes);
    if (!now) return Fail(now.error());
    // A restored record is compared key by key in printed form, a takeover by its common fields.
    const bool kept = s.store.is_object() ? recordKept(s.store, now->store)
                                          : SameProxyValues(*now, s);
    if (!kept) {
      return Fail("system proxy: the settings service did not keep the change (is dconf "
                  "reachable on the session bus?)");
    }
    return {};
  }

  Status CheckWritable() override {
    std::lock_guard lk(mu_);
    PrivateContext ctx;
    if (auto st = persistentBackend(); !st) return st;
    // Straight through the backend: no schema owns the probe's key, and none should.
    BackendPtr backend(g_settings_backend_get_default());
    GSettingsBackendClass* k = G_SETTINGS_BACKEND_GET_CLASS(backend.get());
    auto sync = [&] {
      if (k->sync != nullptr) k->sync(backend.get());
    };
    const std::string token = probeToken();
    VariantPtr value(g_variant_ref_sink(g_variant_new_string(token.c_str())));
    if (k->write == nullptr || !k->write(backend.get(), kProbeKey, value.get(), nullptr)) {
      return Fail("system proxy: GSettings refuses changes here (are the settings locked?)");
    }
    sync();
    GVariant* raw = k->read != nullptr
                        ? k->read(backend.get(), kProbeKey, G_VARIANT_TYPE_STRING, FALSE)
                        : nullptr;
    VariantPtr seen(raw != nullptr ? g_variant_take_ref(raw) : nullptr);
    if (k->reset != nullptr) k->reset(backend.get(), kProbeKey, nullptr);
    sync();
    const bool same = seen && g_variant_is_of_type(seen.get(), G_VARIANT_TYPE_STRING) &&
                      token == g_variant_get_string(seen.get(), nullptr);
    if (!same) {
      return Fail("system proxy: what is written through GSettings is not what it reads back "
                  "(the settings service is not reachable on the session bus, or it keeps "
                  "another dconf database than this program reads); nothing was changed");
    }
    return {};
  }

  // Every settings reader is told of a dconf change by the service itself.
  void NotifyChanged() override {}

 private:
  /// The parent schema first, then its children; with `delayed`, all share one pending change.
  Result<std::vector<Node>> open(bool delayed) {
    // The lookup comes first because creating a settings object for a schema that is not installed
    // ends the process instead of returning an error.
    GSettingsSchemaSource* src = g_settings_schema_source_get_default();
    SchemaPtr schema(src ? g_settings_schema_source_lookup(src, kSchema, TRUE) : nullptr);
    if (!schema) {
      return Fail(std::string("system proxy: the GSettings schema ") + kSchema +
                  " is not installed");
    }
    if (auto st = persistentBackend(); !st) return Fail(st.error());
    std::vector<Node> nodes;
    Node root{kSchema, SettingsPtr(g_settings_new_full(schema.get(), nullptr, nullptr)), nullptr};
    // The local pointer and the node each release the schema, so the node needs a reference of its
    // own.
    root.schema = SchemaPtr(g_settings_schema_ref(schema.get()));
    // Must precede the child lookups below: a child takes over its parent's backend at creation,
    // and one made earlier would write at once.
    if (delayed) g_settings_delay(root.settings.get());
    StrvPtr children(g_settings_schema_list_children(schema.get()));
    nodes.push_back(std::move(root));
    for (gchar** c = children.get(); c != nullptr && *c != nullptr; ++c) {
      // Goes through nodes[0] on each pass because push_back may move the elements and leave a
      // reference to the root dangling.
      SettingsPtr child(g_settings_get_child(nodes[0].settings.get(), *c));
      GSettingsSchema* cs = nullptr;
      // Both properties come back as something the caller owns: the schema reference passes to the
      // node, and the id string is freed by idOwned after it has been copied.
      g_object_get(child.get(), "settings-schema", &cs, nullptr);
      gchar* id = nullptr;
      g_object_get(child.get(), "schema-id", &id, nullptr);
      CharsPtr idOwned(id);
      nodes.push_back(Node{id ? id : *c, std::move(child), SchemaPtr(cs)});
    }
    return nodes;
  }

  /// GIO falls back to a memory backend when dconf is missing: writes would vanish at exit.
  static Status persistentBackend() {
    // The type name is copied into a string before the backend reference is given up.
    GSettingsBackend* b = g_settings_backend_get_default();
    const std::string type = G_OBJECT_TYPE_NAME(b);
    g_object_unref(b);
    // Asked for by name (tests): then it is what the user wants.
    const char* asked = std::getenv("GSETTINGS_BACKEND");
    // A case-insensitive substring match: GSETTINGS_BACKEND=memory is found in
    // gmemorysettingsbackend, so that backend is accepted. An empty variable counts as no choice.
    const bool chosen = asked != nullptr && *asked != '\0' &&
                        ToLowerASCII(type).find(ToLowerASCII(asked)) != std::string::npos;
    if (!chosen && (type == "GMemorySettingsBackend" || type == "GNullSettingsBackend")) {
      return Fail("system proxy: GSettings has no persistent backend here (is dconf "
                  "installed?)");
    }
    return {};
  }

  // The pointer refers into the vector and holds only until the vector grows. Null means this
  // installation has no such child.
  static Node* find(std::vector<Node>& nodes, std::string_view id) {
    for (auto& n : nodes) {
      if (n.id == id) return &n;
    }
    return nullptr;
  }

  // Gives the effective value, which is the schema default when the user has set none; userSet
  // tells the two cases apart.
  static std::string text(GSettings* s, const char* key) {
    CharsPtr v(g_settings_get_string(s, key));
    return v ? std::string(v.get()) : std::string();
  }

  static bool userSet(GSettings* s, const char* key) {
    VariantPtr v(g_settings_get_user_value(s, key));
    return v != nullptr;
  }

  Result<SysProxySnapshot> readNodes(std::vector<Node>& nodes) {
    SysProxySnapshot out;
    out.store = Json::object();
    for (auto& n : nodes) {
      Json rec = Json::object();
      StrvPtr keys(g_settings_schema_list_keys(n.schema.get()));
      for (gchar** k = keys.get(); k != nullptr && *k != nullptr; ++k) {
        if (*k == kPasswordKey) continue;
        VariantPtr v(g_settings_get_user_value(n.settings.get(), *k));
        // Null records that the user had no value here, so a restore resets the key instead of
        // pinning today's default as a user setting.
        if (!v) {
          rec[*k] = nullptr;
          continue;
        }
        // Printed without type annotations, so writeRecord has to supply the key's type when it
        // parses the text. A mode of manual is stored with its quotes, as 'manual'.
        CharsPtr printed(g_variant_print(v.get(), FALSE));
        rec[*k] = std::string(printed.get());
      }
      out.store[n.id] = std::move(rec);
    }

    GSettings* root = nodes[0].settings.get();
    out.enable = static_cast<uint64_t>(modeValue(text(root, "mode")));
    std::vector<ProxyEndpoint> eps;
    for (auto child : kServerChildren) {
      Node* n = find(nodes, std::string(kSchema) + "." + std::string(child));
      if (n == nullptr) continue;
      ProxyEndpoint ep{std::string(child), text(n->settings.get(), "host"),
                       g_settings_get_int(n->settings.get(), "port")};
      // One user-set host or port on a single child is enough. Defaults do not count, which lets
      // writeValues choose between resetting and writing.
      out.hadServer = out.hadServer || userSet(n->settings.get(), "host") ||
                      userSet(n->settings.get(), "port");
      eps.push_back(std::move(ep));
    }
    out.server = RenderProxyServer(eps);
    StrvPtr hosts(g_settings_get_strv(root, "ignore-hosts"));
    std::vector<std::string> list;
    for (gchar** h = hosts.get(); h != nullptr && *h != nullptr; ++h) list.emplace_back(*h);
    out.override = JoinBypass(list);
    out.hadOverride = userSet(root, "ignore-hosts");
    return out;
  }

  // Turns the conditions GLib treats as programming errors into ordinary failures. The key must be
  // known to exist before its description is fetched, and type and range are tested before the
  // set, whose own failure then means the key is locked.
  static Status setChecked(Node& n, const char* key, GVariant* value) {
    VariantPtr owned(g_variant_ref_sink(value));
    if (!g_settings_schema_has_key(n.schema.get(), key)) {
      return Fail("system proxy: " + n.id + " has no key " + key);
    }
    KeyPtr k(g_settings_schema_get_key(n.schema.get(), key));
    if (!g_variant_is_of_type(owned.get(), g_settings_schema_key_get_value_type(k.get())) ||
        !g_settings_schema_key_range_check(k.get(), owned.get())) {
      return Fail("system proxy: a value of the wrong type for " + n.id + " " + key);
    }
    if (!g_settings_set_value(n.settings.get(), key, owned.get())) {
      return Fail("system proxy: " + n.id + " " + key + " is not writable");
    }
    return {};
  }

  static Status writeRecord(std::vector<Node>& nodes, const Json& record) {
    // Walks the schemas that exist here rather than the record, so record entries for schemas or
    // keys this installation lacks are skipped instead of failing the restore.
    for (auto& n : nodes) {
      const Json* rec = member(record, n.id);
      if (rec == nullptr || !rec->is_object()) continue;
      for (const auto& [key, value] : rec->items()) {
        if (key == kPasswordKey || !g_settings_schema_has_key(n.schema.get(), key.c_str())) {
          continue;
        }
        if (value.is_null()) {
          g_settings_reset(n.settings.get(), key.c_str());
          continue;
        }
        if (!value.is_string()) return Fail("system proxy: a stored value is not text");
        KeyPtr k(g_settings_schema_get_key(n.schema.get(), key.c_str()));
        ErrorPtr err;
        GError* raw = nullptr;
        // The expected type settles text that is ambiguous alone, such as an empty array, and
        // rejects text that does not fit the key.
        GVariant* v = g_variant_parse(g_settings_schema_key_get_value_type(k.get()),
                                      value.get_ref<const std::string&>().c_str(), nullptr,
                                      nullptr, &raw);
        err.reset(raw);
        if (v == nullptr) {
          return Fail("system proxy: stored value of " + n.id + " " + key + ": " +
                      (err ? err->message : "unreadable"));
        }
        if (auto st = setChecked(n, key.c_str(), v); !st) return st;
      }
    }
    return {};
  }

  static Status writeValues(std::vector<Node>& nodes, const SysProxySnapshot& s) {
    Node& root = nodes[0];
    if (auto st = setChecked(root, "mode", g_variant_new_string(modeName(s.enable))); !st) {
      return st;
    }
    auto eps = ParseProxyServer(s.server);
    for (auto child : kServerChildren) {
      Node* n = find(nodes, std::string(kSchema) + "." + std::string(child));
      if (n == nullptr) continue;
      // The snapshot had no server settings of its own, so host and port return to their defaults
      // rather than being stored as empty values.
      if (!s.hadServer) {
        g_settings_reset(n->settings.get(), "host");
        g_settings_reset(n->settings.get(), "port");
        continue;
      }
      // Stays at its default, with an empty host, when the list has no entry for this scheme,
      // which clears whatever was stored. With repeated schemes the last one wins.
      ProxyEndpoint ep;
      for (const auto& e : eps) {
        if (e.scheme == child) ep = e;
      }
      if (auto st = setChecked(*n, "host", g_variant_new_string(ep.host.c_str())); !st) return st;
      if (auto st = setChecked(*n, "port", g_variant_new_int32(ep.port)); !st) return st;
    }
    if (!s.hadOverride) {
      g_settings_reset(root.settings.get(), "ignore-hosts");
      return {};
    }
    // The array below only borrows these strings, so the list must live until g_variant_new_strv
    // has copied them. An empty list writes an empty array, which differs from the reset above.
    std::vector<std::string> hosts = SplitBypass(s.override);
    std::vector<const gchar*> strv;
    for (const auto& h : hosts) strv.push_back(h.c_str());
    strv.push_back(nullptr);
    return setChecked(root, "ignore-hosts", g_variant_new_strv(strv.data(), -1));
  }

  // Ids and keys absent from the fresh read are passed over, matching what writeRecord skips; a
  // key reset by a null must read back as null.
  static bool recordKept(const Json& want, const Json& now) {
    for (const auto& [id, rec] : want.items()) {
      const Json* cur = member(now, id);
      if (cur == nullptr || !rec.is_object()) continue;
      for (const auto& [key, value] : rec.items()) {
        const Json* c = member(*cur, key);
        if (c != nullptr && *c != value) return false;
      }
    }
    return true;
  }

  std::mutex mu_;  // one read or write at a time
};

}  // namespace

// Touches no settings yet: a missing schema or backend shows up as the error of the first Read or
// Write.
std::unique_ptr<SysProxyStore> NewGSettingsProxyStore() {
  return std::make_unique<GSettingsProxyStore>();
}

}  // namespace velk::platform
