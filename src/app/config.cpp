#include "app/config.hpp"

#include <ctime>
#include <functional>
#include <limits>

#include "common/clock.hpp"
#include "common/format.hpp"

namespace velk::app {

namespace {

// For example, key "win_w" and want "int" give "json: cannot unmarshal into Config.win_w of type
// int".
Error typeError(std::string_view key, std::string_view want) {
  return Error(Sprintf("json: cannot unmarshal into Config.%s of type %s", key, want),
               ErrorKind::kInvalid);
}

Status getString(const Json& v, std::string_view key, std::string& out) {
  // Null is dealt with before the type check, so the caller's value stays in out.
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail(typeError(key, "string"));
  out = v.get<std::string>();
  return {};
}

Status getBool(const Json& v, std::string_view key, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return Fail(typeError(key, "bool"));
  out = v.get<bool>();
  return {};
}

// Unset and false are different states here, so null clears the field instead of leaving it alone
// as getBool does.
Status getOptBool(const Json& v, std::string_view key, std::optional<bool>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_boolean()) return Fail(typeError(key, "bool"));
  out = v.get<bool>();
  return {};
}

Status toInt(const Json& v, std::string_view key, int64_t& out) {
  // Unsigned values must be handled first: the general integer test below accepts them too, and
  // reading 9223372036854775808 as int64_t would give a negative number.
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Fail(typeError(key, "int"));
    }
    out = static_cast<int64_t>(u);
    return {};
  }
  // Floats fail even when whole: 3 is accepted, 3.0 is not.
  if (!v.is_number_integer()) return Fail(typeError(key, "int"));
  out = v.get<int64_t>();
  return {};
}

Status getInt(const Json& v, std::string_view key, int64_t& out) {
  if (v.is_null()) return {};
  return toInt(v, key, out);
}

Status getLines(const Json& v, std::string_view key, std::vector<std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return Fail(typeError(key, "[]string"));
  // Collected aside and moved in at the end, so a bad element leaves the previous list whole.
  std::vector<std::string> lines;
  lines.reserve(v.size());
  for (const auto& e : v) {
    // A null element becomes an empty string, which keeps the later lines at their positions.
    if (e.is_null()) {
      lines.emplace_back();
    } else if (e.is_string()) {
      lines.push_back(e.get<std::string>());
    } else {
      return Fail(typeError(key, "[]string"));
    }
  }
  out = std::move(lines);
  return {};
}

Status getStringMap(const Json& v, std::string_view key, std::map<std::string, std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return Fail(typeError(key, "map[string]string"));
  for (auto it = v.begin(); it != v.end(); ++it) {
    // Fresh for each member, so a null value stores an empty string over what the map held under
    // that key. Members merged before a bad one stay merged.
    std::string s;
    if (auto st = getString(it.value(), key, s); !st) return st;
    out[it.key()] = std::move(s);
  }
  return {};
}

Status getIntMap(const Json& v, std::string_view key, std::map<std::string, int64_t>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return Fail(typeError(key, "map[string]int"));
  for (auto it = v.begin(); it != v.end(); ++it) {
    // As in getStringMap, null does not keep the old entry: it stores 0.
    int64_t n = 0;
    if (auto st = getInt(it.value(), key, n); !st) return st;
    out[it.key()] = n;
  }
  return {};
}

// Serves the string maps and the integer maps alike. Starting from an object makes an empty map
// come out as {} and not as null.
template <class M>
Json objectOf(const M& m) {
  Json o = Json::object();
  for (const auto& [k, v] : m) o[k] = v;  // std::map: byte order of the keys
  return o;
}

}  // namespace

std::string EncodeConfig(const Config& c) {
  Json j = Json::object();
  j["listen"] = c.Listen;
  j["probe"] = c.Probe;
  j["auto_start"] = c.AutoStart;
  j["lines"] = Json::array();
  for (const auto& l : c.Lines) j["lines"].push_back(l);
  j["rules"] = objectOf(c.Rules);
  j["win_w"] = c.WinW;
  j["win_h"] = c.WinH;
  j["win_x"] = c.WinX;
  j["win_y"] = c.WinY;
  j["win_max"] = c.WinMax;
  j["default_line"] = c.DefaultLine;
  j["concurrent"] = c.Concurrent;
  j["auto_fastest"] = c.AutoFastest;
  if (c.CompatAPI) j["compat_api"] = *c.CompatAPI;
  if (c.SysProxy) j["sys_proxy"] = *c.SysProxy;
  if (c.WFPTCP) j["wfp_tcp"] = true;
  j["auto_start_app"] = c.AutoStartApp;
  j["subscription"] = c.Subscription;
  j["schema"] = c.Schema;
  j["rate_global"] = c.RateGlobal;
  if (!c.RateProc.empty()) j["rate_proc"] = objectOf(c.RateProc);
  if (!c.RateLine.empty()) j["rate_line"] = objectOf(c.RateLine);
  j["traffic_date"] = c.TrafficDate;
  j["traffic_up"] = c.TrafficUp;
  j["traffic_down"] = c.TrafficDown;
  if (c.AutoUpdate) j["auto_update"] = *c.AutoUpdate;
  if (!c.UpdateURL.empty()) j["update_url"] = c.UpdateURL;
  if (c.AllowOtherUsers) j["allow_other_users"] = true;
  return MarshalJSON(j, 2);
}

Status DecodeConfig(const Json& doc, Config& c) {
  if (doc.is_null()) return {};
  if (!doc.is_object()) return Fail(typeError("", "Config"));
  using Field = std::function<Status(const Json&)>;
  const std::pair<std::string_view, Field> fields[] = {
      {"listen", [&](const Json& v) { return getString(v, "listen", c.Listen); }},
      {"probe", [&](const Json& v) { return getString(v, "probe", c.Probe); }},
      {"auto_start", [&](const Json& v) { return getBool(v, "auto_start", c.AutoStart); }},
      {"lines", [&](const Json& v) { return getLines(v, "lines", c.Lines); }},
      {"rules", [&](const Json& v) { return getStringMap(v, "rules", c.Rules); }},
      {"win_w", [&](const Json& v) { return getInt(v, "win_w", c.WinW); }},
      {"win_h", [&](const Json& v) { return getInt(v, "win_h", c.WinH); }},
      {"win_x", [&](const Json& v) { return getInt(v, "win_x", c.WinX); }},
      {"win_y", [&](const Json& v) { return getInt(v, "win_y", c.WinY); }},
      {"win_max", [&](const Json& v) { return getBool(v, "win_max", c.WinMax); }},
      {"default_line", [&](const Json& v) { return getInt(v, "default_line", c.DefaultLine); }},
      {"concurrent", [&](const Json& v) { return getBool(v, "concurrent", c.Concurrent); }},
      {"auto_fastest", [&](const Json& v) { return getBool(v, "auto_fastest", c.AutoFastest); }},
      {"compat_api", [&](const Json& v) { return getOptBool(v, "compat_api", c.CompatAPI); }},
      {"sys_proxy", [&](const Json& v) { return getOptBool(v, "sys_proxy", c.SysProxy); }},
      {"wfp_tcp", [&](const Json& v) { return getBool(v, "wfp_tcp", c.WFPTCP); }},
      {"auto_start_app",
       [&](const Json& v) { return getBool(v, "auto_start_app", c.AutoStartApp); }},
      {"subscription", [&](const Json& v) { return getString(v, "subscription", c.Subscription); }},
      {"schema", [&](const Json& v) { return getInt(v, "schema", c.Schema); }},
      {"rate_global", [&](const Json& v) { return getInt(v, "rate_global", c.RateGlobal); }},
      {"rate_proc", [&](const Json& v) { return getIntMap(v, "rate_proc", c.RateProc); }},
      {"rate_line", [&](const Json& v) { return getIntMap(v, "rate_line", c.RateLine); }},
      {"traffic_date", [&](const Json& v) { return getString(v, "traffic_date", c.TrafficDate); }},
      {"traffic_up", [&](const Json& v) { return getInt(v, "traffic_up", c.TrafficUp); }},
      {"traffic_down", [&](const Json& v) { return getInt(v, "traffic_down", c.TrafficDown); }},
      {"auto_update", [&](const Json& v) { return getOptBool(v, "auto_update", c.AutoUpdate); }},
      {"update_url", [&](const Json& v) { return getString(v, "update_url", c.UpdateURL); }},
      {"allow_other_users",
       [&](const Json& v) { return getBool(v, "allow_other_users", c.AllowOtherUsers); }},
  };
  // Members in document order, so of two spellings of one key the later one wins.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    for (const auto& [name, apply] : fields) {
      if (!KeyMatches(it.key(), name)) continue;
      if (auto st = apply(it.value()); !st) return st;
      break;
    }
  }
  return {};
}

std::string LocalDate() {
  // NowUnixMs counts milliseconds and time_t seconds, hence the division: 1999 ms is second 1.
  const std::time_t t = static_cast<std::time_t>(NowUnixMs() / 1000);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

}  // namespace velk::app
