#pragma once
// config.json: the record, its encoding (key order, omissions, two-space indentation) and its
// lenient decoding (keys matched without regard to case, unknown keys ignored).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace velk::app {

/// The current format version of config.json.
inline constexpr int64_t kConfigSchema = 6;

struct Config {
  std::string Listen;
  std::string Probe;
  bool AutoStart = false;  // only a hand-edited file sets it
  std::vector<std::string> Lines;  // compact line specs, pool order; passwords protected on disk
  std::map<std::string, std::string> Rules;  // process -> "block" | "direct" | line number
  int64_t WinW = 0;
  int64_t WinH = 0;
  int64_t WinX = 0;
  int64_t WinY = 0;
  bool WinMax = false;
  int64_t DefaultLine = 0;
  bool Concurrent = false;
  bool AutoFastest = false;
  std::optional<bool> CompatAPI;  // unset counts as off
  std::optional<bool> SysProxy;   // unset counts as on
  bool WFPTCP = false;
  bool AutoStartApp = false;
  std::string Subscription;  // protected on disk
  int64_t Schema = 0;
  int64_t RateGlobal = 0;                   // KB/s, 0 for none
  std::map<std::string, int64_t> RateProc;  // process -> KB/s
  std::map<std::string, int64_t> RateLine;  // line id in decimal -> KB/s
  std::string TrafficDate;                  // local YYYY-MM-DD the two counters belong to
  int64_t TrafficUp = 0;
  int64_t TrafficDown = 0;
  std::optional<bool> AutoUpdate;  // unset counts as on
  std::string UpdateURL;
  /// Serve connections of the machine's other users (root included); off, they are refused.
  bool AllowOtherUsers = false;
};

/// The file's bytes: two-space indentation, keys in the record's order, <, > and & escaped.
std::string EncodeConfig(const Config& c);

/// Decodes a document over `into`: members present overwrite fields, objects are merged into
/// the maps, lists replace lists, null leaves a plain field as it is and unsets an optional
/// one. Fails on a value of the wrong JSON type (then `into` may be partly written).
Status DecodeConfig(const Json& doc, Config& into);

/// Today's local date as YYYY-MM-DD (follows the process clock, so tests can pin it).
std::string LocalDate();

}  // namespace velk::app
