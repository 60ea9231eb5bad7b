#pragma once
// One upstream line: its fixed description, its live state (independent atomics), its
// serialisable spec and its text/JSON formats.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/netio.hpp"

namespace velk::engine {

/// Kind of upstream. Codes are stored in specs; the text form is shown.
enum class LineType : int {
  kSOCKS5 = 0,
  kHTTP = 1,
  kHTTPS = 2,
  kVELK = 3,
};
std::string_view LineTypeString(LineType t);  // "socks5", "http", "https", "velk", "unknown"
LineType parseLineType(std::string_view text);

/// 1 to 5 ASCII digits with a value in 1..65535.
bool validPort(std::string_view text);

/// The tunnel client a `velk` line owns (made on first use by the tunnel module).
class LineTunnel {
 public:
  virtual ~LineTunnel() = default;
  virtual void Close() = 0;
};

class UDPConn;
struct LineSpec;
struct TlsSettings;

/// Prefix of a tunnel line's log messages: (line ID).
inline constexpr std::string_view kTunnelLogPrefix = "[line#%d velk] ";
inline constexpr std::string_view kErrVELKNoPassword = "velk 线路缺少连接密码";
/// Bound of opening one tunnel stream, on top of the caller's context.
inline constexpr auto kTunnelOpenTimeout = std::chrono::seconds(10);

/// Cached parse of EndTime; immutable once published.
struct Expiry {
  std::string forText;
  int64_t at = 0;  // Unix ms
  bool ok = false;
};

/// What the last check of a line (validation, latency probe, benchmark, or the pool starting a
/// cooldown) found. A failed check is no round trip: it leaves the line without a latency.
enum class CheckResult : int8_t { kNone = 0, kPassed = 1, kFailed = 2 };

/// The state a line is shown in. kRetry: its last check failed and its cooldown is over, so
/// the pool tries it again; nothing has proved it works yet.
enum class LineState : int { kOK, kFailed, kRetry, kCooldown, kExpired };
std::string_view LineStateName(LineState s);  // "ok", "failed", "retry", "cooldown", "expired"

class Line : public std::enable_shared_from_this<Line> {
 public:
  // Descriptive fields: written before the line is shared, read without locks afterwards.
  // ID is changed only by the pool, under its lock.
  std::atomic<int64_t> ID{0};
  std::string IP;
  std::string Port;
  std::string Account;
  std::string Password;
  std::string EndTime;
  LineType Type = LineType::kSOCKS5;
  bool Insecure = false;
  bool Direct = false;
  std::string Label;
  std::string Pin;

  // Live state.
  std::atomic<bool> Healthy{false};
  std::atomic<int32_t> Fails{0};
  // Times of health state are monotonic (NowSteadyMs): a cooldown lasts its length whatever
  // happens to the wall clock meanwhile.
  std::atomic<int64_t> downUntil{0};  // monotonic ms; 0 = no cooldown
  std::atomic<int64_t> lat{0};  // last measured round trip in ms; 0 = none since the last failure
  std::atomic<CheckResult> check{CheckResult::kNone};
  std::atomic<int64_t> errAt{0};  // monotonic ms of the last error text

  Line() = default;
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  /// "host:port", IPv6 hosts in brackets.
  std::string Address() const;
  bool Expired() const;
  std::string EgressIP() const;
  void SetEgressIP(std::string ip);
  std::string CountryCode() const;
  void SetCountry(std::string_view code);
  LineSpec Spec() const;

  bool InCooldown() const;
  int64_t CooldownLeft() const;  // seconds, for display
  struct LastErr {
    std::string text;
    int64_t ageSeconds = 0;
  };
  LastErr LastError() const;
  /// Records an error text as of `atSteadyMs` (monotonic, see NowSteadyMs).
  void SetLastError(std::string text, int64_t atSteadyMs = NowSteadyMs());
  /// Carries the live state of `old` into this record (see the pool's Replace).
  Line& WithStateFrom(const Line& old);
  bool SameEndpointAs(const Line& other) const;

  /// Latency history, oldest first, at most 12 entries.
  std::vector<int64_t> History() const;
  void PushLatency(int64_t ms);
  /// Stores the latest latency and appends it to the history.
  void SetLatency(int64_t ms);
  int64_t LatencyMS() const { return lat.load(); }
  /// A check succeeded: the line works (its latency, if measured, is stored separately).
  void CheckPassed() { check.store(CheckResult::kPassed); }
  /// A check failed: the time it took to fail is no latency, so the line has none until the
  /// next success, and nothing that ranks lines by speed may pick it.
  void CheckFailed() {
    check.store(CheckResult::kFailed);
    lat.store(0);
  }
  bool LastCheckFailed() const { return check.load() == CheckResult::kFailed; }
  /// Healthy and not failed since: what the line is shown and counted as.
  bool ShownHealthy() const { return Healthy.load() && !LastCheckFailed(); }
  LineState State() const;
  /// Waits for one round trip to the line's server where dialing alone does not make one (a
  /// tunnel stream opens without waiting for the server); other kinds return at once.
  Task<Status> RoundTrip(const Context& ctx) const;
  std::vector<int64_t> HistorySnapshot() const { return History(); }

  /// Opens a byte stream to `target` through the line. `network`: "tcp", "tcp4" or "tcp6".
  Task<Result<ConnPtr>> DialContext(const Context& ctx, std::string_view network,
                                    std::string_view target) const;
  /// Opens a datagram association through the line.
  Task<Result<std::unique_ptr<UDPConn>>> DialUDP(const Context& ctx) const;

  std::shared_ptr<LineTunnel> Tunnel() const { return tun_.load(); }
  /// Publishes `t` when the line has no tunnel client yet; returns the published one (a losing
  /// `t` is left to the caller to close).
  std::shared_ptr<LineTunnel> PublishTunnel(std::shared_ptr<LineTunnel> t) const;
  /// Closes and forgets the tunnel client, if any.
  void closeTunnel();

 private:
  Task<Result<ConnPtr>> dialSOCKS5(const Context& ctx, std::string_view target) const;
  Task<Result<ConnPtr>> dialHTTP(const Context& ctx, std::string_view target, bool useTLS) const;
  // Tunnel (`velk`) lines: handed to the line's tunnel client.
  Task<Result<ConnPtr>> dialVELK(const Context& ctx, std::string_view target) const;
  Task<Result<std::unique_ptr<UDPConn>>> dialVELKUDP(const Context& ctx) const;
  /// The TLS settings of an HTTPS line, built on first use (the system's roots are loaded
  /// once, not per dial) and again only when the line's Insecure flag has changed.
  std::shared_ptr<const TlsSettings> tlsSettings() const;
  /// The line's tunnel client, made on first use; its session tasks run on `ex`.
  Result<std::shared_ptr<LineTunnel>> tunnelClient(const net::any_io_executor& ex) const;

  std::atomic<std::shared_ptr<const std::string>> country_;
  std::atomic<std::shared_ptr<const std::string>> egress_;
  std::atomic<std::shared_ptr<const std::string>> lastErr_;
  mutable std::atomic<std::shared_ptr<const Expiry>> expiry_;
  mutable std::atomic<std::shared_ptr<LineTunnel>> tun_;
  mutable std::atomic<std::shared_ptr<const TlsSettings>> tls_;
  mutable std::mutex histMu_;
  std::vector<int64_t> history_;
};
using LinePtr = std::shared_ptr<Line>;

/// The pseudo line of the "direct" route: never pooled; dialing connects to the target itself.
LinePtr NewDirectLine();

/// A text that decodes leniently from any JSON scalar and encodes as a JSON string.
struct flexString {
  std::string value;
};

struct LineSpec {
  std::string IP;
  std::string Port;
  std::string Account;
  std::string Password;
  flexString Type;
  bool Insecure = false;
  std::string EndTime;
  std::string Label;
  std::string Pin;
  std::string Country;

  bool Valid() const;
  LinePtr NewLine() const;
  Json ToJSON() const;
  /// Decodes one spec object; fails when a field has the wrong JSON type.
  static Result<LineSpec> FromJSON(const Json& j);
};

/// Decodes an array of specs, {"data": [...]}, or one spec. ok = false when none of the shapes
/// decodes.
struct ParsedSpecs {
  std::vector<LineSpec> specs;
  bool ok = false;
};
ParsedSpecs ParseLineSpecs(std::string_view text);

/// Parses one pasted text line into a new line (not yet pooled).
Result<LinePtr> parseLineText(std::string_view line);

}  // namespace velk::engine
