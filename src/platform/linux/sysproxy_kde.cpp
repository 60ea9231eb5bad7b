// KDE's system proxy: the group "Proxy Settings" of kioslaverc, a KConfig file. The file is
// rewritten whole through a rename, so a crash leaves the old settings or the new; every line
// outside the entries changed here stays as it was.

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include "common/files.hpp"
#include "common/text.hpp"
#include "platform/sysproxy.hpp"

namespace velk::platform {

namespace {

namespace fs = std::filesystem;

// Maps the proxy entries of a line-based configuration file to the common snapshot and back.
// Reading splits the file into lines, collects the group's entries and returns them both raw, for
// an exact restore, and as mode, servers and bypass list. Writing loads the file again, turns the
// snapshot into a list of changes, edits the lines and replaces the file, all under one mutex.
// Running programs learn of the change only through NotifyChanged, which has to follow the write.
constexpr std::string_view kGroup = "Proxy Settings";
constexpr std::string_view kGroupHeader = "[Proxy Settings]";
// ProxyType 1 is a manually configured proxy.
constexpr std::string_view kType = "ProxyType";
constexpr std::string_view kNoProxy = "NoProxyFor";
// When true, NoProxyFor lists the only hosts that use the proxy.
constexpr std::string_view kReversed = "ReversedException";
// Ties an entry to its scheme in the common server list and to the prefix used in the written URL.
// The two differ for httpsProxy, whose proxy is itself addressed with an http URL.
struct serverKey {
  std::string_view key;
  std::string_view scheme;  // the store's scheme for the endpoint
  std::string_view urlScheme;
};
constexpr serverKey kServerKeys[] = {{"httpProxy", "http", "http"},
                                     {"httpsProxy", "https", "http"},
                                     {"socksProxy", "socks", "socks"}};

// An explicit directory wins. XDG_CONFIG_HOME counts only when absolute, then comes .config under
// a non-empty HOME, and last the working directory.
std::string configHome(std::string dir) {
  if (!dir.empty()) return dir;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x == '/') return x;
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    return std::string(h) + "/.config";
  }
  return ".";
}

// The closing bracket is not checked, so any line opening with a bracket and holding at least one
// more character ends the current group.
bool isHeader(std::string_view line) {
  line = TrimSpace(line);
  return line.size() >= 2 && line.front() == '[';
}

/// The key and value of an entry line; nothing for comments and blanks.
std::optional<std::pair<std::string, std::string>> entryOf(std::string_view line) {
  std::string_view t = TrimSpace(line);
  if (t.empty() || t.front() == '#') return std::nullopt;
  // Splits at the first equals sign, so a value may contain more of them: "a = b=c" gives key a
  // and value b=c. A line without one is no entry, and apply copies it unchanged.
  const size_t eq = t.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return std::make_pair(std::string(TrimSpace(t.substr(0, eq))),
                        std::string(TrimSpace(t.substr(eq + 1))));
}

/// "http://host port", "http://host:port" or "host:port" as one endpoint.
ProxyEndpoint endpointOf(std::string_view scheme, std::string_view value) {
  ProxyEndpoint ep{std::string(scheme), {}, 0};
  std::string_view v = TrimSpace(value);
  if (auto p = v.find("://"); p != std::string_view::npos) v = v.substr(p + 3);
  // Uses the last @ so that a password containing one is cut off as a whole; user names and
  // passwords stay out of the common server list.
  if (auto at = v.rfind('@'); at != std::string_view::npos) v = v.substr(at + 1);
  std::string text(v);
  // The last space separates host and port in KDE's form. Turned into a colon, "proxy 8080"
  // becomes "proxy:8080", which the shared parser reads.
  if (auto sp = text.rfind(' '); sp != std::string::npos) text[sp] = ':';
  while (!text.empty() && text.back() == '/') text.pop_back();
  auto eps = ParseProxyServer(text);
  if (!eps.empty()) {
    ep.host = eps[0].host;
    ep.port = eps[0].port;
  } else {
    ep.host = text;  // a host without port still counts as a proxy that is set
  }
  return ep;
}

std::string urlOf(std::string_view urlScheme, const ProxyEndpoint& ep) {
  std::string host = ep.host;
  // A colon in the host means an IPv6 address, which needs brackets inside a URL: ::1 with port
  // 3128 ends as "[::1] 3128".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return std::string(urlScheme) + "://" + host + " " + std::to_string(ep.port);
}

class KDEProxyStore final : public SysProxyStore {
 public:
  explicit KDEProxyStore(std::string dir) : path_(configHome(std::move(dir)) + "/kioslaverc") {}

  std::string Name() const override { return "KDE"; }

  std::vector<std::string> LocalBypass() const override {
    return {"localhost", "127.0.0.0/8", "::1"};
  }

  Result<SysProxySnapshot> Read() override {
    std::lock_guard lk(mu_);
    auto lines = load();
    if (!lines) return Fail(lines.error());
    return snapshotOf(*lines);
  }

  Status Write(const SysProxySnapshot& s) override {
    std::lock_guard lk(mu_);
    auto lines = load();
    if (!lines) return Fail(lines.error());
    std::vector<std::pair<std::string, std::optional<std::string>>> changes;
    const Json* rec = s.store.is_object() && s.store.contains(std::string(kGroup))
                          ? &s.store[std::string(kGroup)]
                          : nullptr;
    if (rec != nullptr && rec->is_object()) {
      for (const auto& [key, value] : rec->items()) {
        if (value.is_string()) {
          changes.emplace_back(key, value.get<std::string>());
        } else {
          changes.emplace_back(key, std::nullopt);
        }
      }
    } else {
      changes.emplace_back(std::string(kType), std::to_string(s.enable));
      auto eps = ParseProxyServer(s.server);
      for (const auto& k : kServerKeys) {
        std::optional<std::string> v;
        if (s.hadServer) {
          v = std::string();
          for (const auto& e : eps) {
            if (e.scheme == k.scheme) v = urlOf(k.urlScheme, e);
          }
        }
        changes.emplace_back(std::string(k.key), v);
      }
      std::optional<std::string> bypass;
      if (s.hadOverride) {
        bypass = std::string();
        for (const auto& h : SplitBypass(s.override)) {
          if (!bypass->empty()) *bypass += ',';
          *bypass += h;
        }
      }
      changes.emplace_back(std::string(kNoProxy), bypass);
      changes.emplace_back(std::string(kReversed), "false");
    }
    const std::string text = apply(*lines, changes);
    // A kioslaverc linked from elsewhere (a dotfiles folder) is written where the link
    // points: renaming over the link itself would leave the user a copy instead of it.
    std::error_code ec;
    fs::path target = fs::canonical(path_, ec);
    if (ec) target = path_;
    mode_t mode = 0600;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
    fs::create_directories(target.parent_path(), ec);
    if (auto w = WriteFileAtomic(target.string(), text, mode); !w) {
      return Fail("system proxy: " + path_ + ": " + w.error().Text());
    }
    // Someone else writing the file at the same moment would have the last word.
    auto now = ReadFile(path_);
    if (!now || *now != text) {
      return Fail("system proxy: " + path_ + " changed while it was written");
    }
    return {};
  }

  // Best effort: without a session bus the file is still changed and nothing is reported.
  void NotifyChanged() override {
    // KIO re-reads its proxy settings when told so on the session bus.
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (bus == nullptr) {
      g_clear_error(&err);
      return;
    }
    g_dbus_connection_emit_signal(bus, nullptr, "/KIO/Scheduler", "org.kde.KIO.Scheduler",
                                  "reparseSlaveConfiguration", g_variant_new("(s)", ""), &err);
    // Besides freeing the error this sets the pointer back to null, which GLib requires before an
    // error pointer is reused.
    g_clear_error(&err);
    // Emitting only queues the signal; a program that exits soon afterwards could end before it is
    // sent.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }

 private:
  Result<std::vector<std::string>> load() const {
    auto raw = ReadFile(path_);
    if (!raw) {
      // A file that does not exist reads as one without lines, so the first Write creates it.
      if (raw.error().Is(ErrorKind::kNotExist)) return std::vector<std::string>{};
      return Fail("system proxy: " + path_ + ": " + raw.error().Text());
    }
    std::vector<std::string> lines;
    for (auto l : Split(*raw, "\n")) lines.emplace_back(l);
    // The final newline leaves an empty last piece. As apply ends each line with a newline,
    // keeping that piece would add a blank line on every write.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }

  /// The group's entries; a later occurrence of the group wins, as KConfig reads it.
  static std::vector<std::pair<std::string, std::string>> groupEntries(
      const std::vector<std::string>& lines) {
    std::vector<std::pair<std::string, std::string>> out;
    bool in = false;
    for (const auto& l : lines) {
      if (isHeader(l)) {
        in = TrimSpace(l) == kGroupHeader;
        continue;
      }
      if (!in) continue;
      if (auto e = entryOf(l)) {
        // A repeated key takes the later value but keeps its first position, so a key appears once
        // in the result.
        bool replaced = false;
        for (auto& o : out) {
          if (o.first == e->first) {
            o.second = e->second;
            replaced = true;
          }
        }
        if (!replaced) out.push_back(std::move(*e));
      }
    }
    return out;
  }

  static SysProxySnapshot snapshotOf(const std::vector<std::string>& lines) {
    SysProxySnapshot s;
    const auto entries = groupEntries(lines);
    auto find = [&](std::string_view key) -> const std::string* {
      for (const auto& e : entries) {
        if (e.first == key) return &e.second;
      }
      return nullptr;
    };
    Json rec = Json::object();
    for (const auto& [k, v] : entries) rec[k] = v;
    // Known entries missing from the file are recorded as null; without this a restore could not
    // tell that entries added by a takeover have to go.
    for (std::string_view k : {kType, kNoProxy, kReversed}) {
      if (!rec.contains(std::string(k))) rec[std::string(k)] = nullptr;
    }
    for (const auto& k : kServerKeys) {
      if (!rec.contains(std::string(k.key))) rec[std::string(k.key)] = nullptr;
    }
    s.store = Json::object();
    s.store[std::string(kGroup)] = std::move(rec);

    int64_t type = 0;
    // A missing, unreadable, zero or negative type leaves enable at its initial value.
    if (const std::string* t = find(kType); t != nullptr && ParseInt(*t, type) && type > 0) {
      s.enable = static_cast<uint64_t>(type);
    }
    std::vector<ProxyEndpoint> eps;
    for (const auto& k : kServerKeys) {
      const std::string* v = find(k.key);
      // An entry that is present but empty also counts as a server setting.
      s.hadServer = s.hadServer || v != nullptr;
      eps.push_back(v != nullptr ? endpointOf(k.scheme, *v) : ProxyEndpoint{std::string(k.scheme), {}, 0});
    }
    s.server = RenderProxyServer(eps);
    if (const std::string* v = find(kNoProxy)) {
      s.hadOverride = true;
      std::vector<std::string> hosts;
      for (auto h : Split(*v, ",")) {
        auto t = TrimSpace(h);
        // Empty pieces are dropped, so "a, ,b" yields the two hosts a and b.
        if (!t.empty()) hosts.emplace_back(t);
      }
      s.override = JoinBypass(hosts);
    }
    return s;
  }

  /// The file with `changes` made in the group: a value replaces the entry (or joins the
  /// group), nothing removes it.
  static std::string apply(
      const std::vector<std::string>& lines,
      const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
    // Two levels of absence: a null pointer means the key is not to be changed, while a pointer to
    // an empty optional means the entry is to be removed.
    auto changeFor = [&](std::string_view key) -> const std::optional<std::string>* {
      for (const auto& c : changes) {
        if (c.first == key) return &c.second;
      }
      return nullptr;
    };
    std::vector<std::string> out;
    // Runs parallel to changes and marks those whose key was met in the file; what stays unmarked
    // may have to be added at the end.
    std::vector<bool> done(changes.size(), false);
    bool in = false;
    bool seenGroup = false;
    size_t groupEnd = 0;  // where the first occurrence of the group ends in `out`
    for (const auto& l : lines) {
      if (isHeader(l)) {
        // The end is noted before the next header is copied, so added entries land inside the
        // group.
        if (in && !seenGroup) {
          seenGroup = true;
          groupEnd = out.size();
        }
        in = TrimSpace(l) == kGroupHeader;
        out.push_back(l);
        continue;
      }
      auto e = in ? entryOf(l) : std::nullopt;
      const std::optional<std::string>* c = e ? changeFor(e->first) : nullptr;
      if (c == nullptr) {
        out.push_back(l);
        continue;
      }
      // Only the first occurrence keeps the entry; repeats later would override it.
      bool first = true;
      for (size_t i = 0; i < changes.size(); ++i) {
        if (changes[i].first == e->first) {
          first = !done[i];
          done[i] = true;
        }
      }
      // A removed entry or a repeat is simply not copied. The rewritten line loses any spaces
      // around the equals sign.
      if (first && c->has_value()) out.push_back(e->first + "=" + **c);
    }
    // No header follows when the group is the last in the file, so its end is fixed here.
    if (in && !seenGroup) {
      seenGroup = true;
      groupEnd = out.size();
    }
    std::vector<std::string> extra;
    for (size_t i = 0; i < changes.size(); ++i) {
      // Removing a key the file never had needs no line, and with nothing to add no empty group is
      // created.
      if (!done[i] && changes[i].second) extra.push_back(changes[i].first + "=" + *changes[i].second);
    }
    if (!extra.empty()) {
      if (!seenGroup) {
        // A blank line sets the new group apart, unless the file is empty or already ends with
        // one.
        if (!out.empty() && !TrimSpace(out.back()).empty()) out.emplace_back();
        out.emplace_back(kGroupHeader);
        groupEnd = out.size();
      } else {
        // Before the blank lines that separate the group from the next one.
        while (groupEnd > 0 && TrimSpace(out[groupEnd - 1]).empty()) --groupEnd;
      }
      // Example: header, ProxyType, blank line, next header. The end is noted as 3, the loop above
      // steps back over the blank to 2, and a new NoProxyFor line goes directly below ProxyType.
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(groupEnd), extra.begin(), extra.end());
    }
    std::string text;
    for (const auto& l : out) text += l + "\n";
    return text;
  }

  std::string path_;
  std::mutex mu_;
};

}  // namespace

// An empty directory selects the environment lookup, which happens once, at construction; later
// changes to the environment have no effect on this store.
std::unique_ptr<SysProxyStore> NewKDEProxyStore(std::string configDir) {
  return std::make_unique<KDEProxyStore>(std::move(configDir));
}

// The match ignores case and accepts kde anywhere in the text, since the variable may hold several
// names joined by colons. An unset variable or another desktop gets the GSettings store.
std::unique_ptr<SysProxyStore> NewSysProxyStore() {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  if (desktop != nullptr && ToLowerASCII(desktop).find("kde") != std::string::npos) return NewKDEProxyStore();
  return NewGSettingsProxyStore();
}

}  // namespace velk::platform
