#pragma once
// Taking over the system proxy while accelerating, and giving it back: the backup on disk with
// its pending mark, the tests that tell our settings (or a half-written mix) from the user's,
// and the detection of a wake-up by a jump of the wall clock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "platform/sysproxy.hpp"

namespace velk::app {

class App;
class MethodTable;

using platform::SysProxySnapshot;

inline constexpr std::string_view kSysProxyBackupFile = "sysproxy-backup.json";
/// The entries Windows' bypass list always gets; other stores name their own.
inline const std::vector<std::string> kWindowsLocalBypass = {"localhost", "127.*", "[::1]",
                                                             "<local>"};
/// The wake check's ticker and the gap of the wall clock that counts as sleep.
inline constexpr int64_t kResumeTickSeconds = 5;
inline constexpr int64_t kResumeGapSeconds = 90;

struct SysProxyBackup {
  std::string addr;  // what was written as the server
  SysProxySnapshot prev;
  bool pending = false;  // the takeover began and was not confirmed as written
};

/// The user's entries (split at ";", trimmed, empty ones and repeats dropped, first wins) with
/// each of `local` appended unless already there, joined with ";".
std::string bypassFor(std::string_view override, const std::vector<std::string>& local);

/// What a takeover writes for `b`.
SysProxySnapshot ownedState(const SysProxyBackup& b, const std::vector<std::string>& local);
bool sysProxyMatchesOwnedState(const SysProxySnapshot& cur, const SysProxyBackup& b,
                               const std::vector<std::string>& local);
/// Any mix of the previous values and the owned ones, as an interrupted takeover leaves.
bool sysProxyMatchesPendingState(const SysProxySnapshot& cur, const SysProxyBackup& b,
                                 const std::vector<std::string>& local);

Json snapshotToJSON(const SysProxySnapshot& s);
Result<SysProxySnapshot> snapshotFromJSON(const Json& j);
/// Compact JSON: "addr", "prev", and "pending" only when set.
std::string encodeSysProxyBackup(const SysProxyBackup& b);
Result<SysProxyBackup> decodeSysProxyBackup(std::string_view text);

/// The wall-clock readings of the wake check: a reading more than kResumeGapSeconds after
/// the previous one (never a clock moving backwards) is a wake-up.
class ResumeDetector {
 public:
  /// The gap in seconds when `nowSec` is a wake-up; remembers the reading either way.
  std::optional<int64_t> Tick(int64_t nowSec);

 private:
  std::optional<int64_t> prev_;
};

/// Binds SysProxy and SetSysProxy.
void RegisterSysProxyMethods(MethodTable& t, App& app);

}  // namespace velk::app
