#pragma once
// The desktop's system proxy settings, seen through the three values the takeover logic works
// with (whether a proxy is on, which server, which hosts bypass it), plus the store's own full
// record so that a restore puts back every value the user had, also those never changed here.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace velk::platform {

/// The settings as read. `enable` is 1 exactly when a manually configured proxy is in use;
/// other non-zero values name other modes of the store (automatic configuration), which are
/// never taken for ours.
struct SysProxySnapshot {
  uint64_t enable = 0;
  std::string server;    // "host:port" when every protocol uses one proxy, else "http=…;https=…"
  std::string override;  // bypass entries joined with ";"
  bool hadServer = false;
  bool hadOverride = false;
  /// Every value of the store exactly as read (null for a value at its default); empty for a
  /// snapshot that was built rather than read. Writing a snapshot with a record restores it.
  Json store;
};

class SysProxyStore {
 public:
  virtual ~SysProxyStore() = default;
  /// What the status and the log call this store ("GNOME", "KDE").
  virtual std::string Name() const = 0;
  /// The current settings. Fails with a clear reason when the store cannot be reached.
  virtual Result<SysProxySnapshot> Read() = 0;
  /// Puts `s` in place in one step where the store allows: the full record when `s` has one,
  /// else the three values. Fails when the store did not keep what was written.
  virtual Status Write(const SysProxySnapshot& s) = 0;
  /// Confirms, without changing any proxy value, that a change made here is what Read sees
  /// afterwards. A store read in one place and written in another would make the values read
  /// before a takeover someone else's, and writing them back would wipe the user's: so every
  /// takeover and every restore asks this first and writes nothing when it fails. A store
  /// read and written through one file needs no check.
  virtual Status CheckWritable() { return {}; }
  /// Tells running programs to pick up the new settings; failures are ignored.
  virtual void NotifyChanged() = 0;
  /// The entries every takeover adds to the bypass list: local names and loopback addresses in
  /// the syntax this store understands.
  virtual std::vector<std::string> LocalBypass() const = 0;
};

/// One protocol's proxy in a store: scheme "http", "https", "socks"; an empty host is none.
struct ProxyEndpoint {
  std::string scheme;
  std::string host;
  int32_t port = 0;
};

/// "host:port" when every endpoint names the same proxy, else "scheme=host:port" for each
/// endpoint with a host, joined with ";"; empty when none has a host.
std::string RenderProxyServer(const std::vector<ProxyEndpoint>& eps);
/// The reverse: a plain "host:port" applies to every scheme. Unreadable parts are skipped.
std::vector<ProxyEndpoint> ParseProxyServer(std::string_view server);
std::string JoinBypass(const std::vector<std::string>& hosts);
/// Entries split at ";", trimmed, empty ones dropped.
std::vector<std::string> SplitBypass(std::string_view text);
/// The three values and both presence flags are equal (the store records are not compared).
bool SameProxyValues(const SysProxySnapshot& a, const SysProxySnapshot& b);

/// The store of this desktop session: KDE's when XDG_CURRENT_DESKTOP names KDE, else GNOME's
/// GSettings. Never null: without a usable store every Read and Write fails with the reason.
std::unique_ptr<SysProxyStore> NewSysProxyStore();

/// GNOME's org.gnome.system.proxy through GSettings (whatever backend GIO picks: dconf on a
/// desktop). A missing schema or a backend that does not persist is a failure, not a crash.
std::unique_ptr<SysProxyStore> NewGSettingsProxyStore();

/// KDE's proxy settings: the group "Proxy Settings" of `kioslaverc` (KConfig format) in
/// `configDir` ($XDG_CONFIG_HOME or ~/.config when empty).
std::unique_ptr<SysProxyStore> NewKDEProxyStore(std::string configDir = {});

}  // namespace velk::platform
