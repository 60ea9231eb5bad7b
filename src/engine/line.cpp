#include "engine/line.hpp"

#include <cerrno>
#include <ctime>
#include <optional>

#include "common/clock.hpp"
#include "common/text.hpp"

namespace velk::engine {

namespace {

constexpr size_t kHistoryMax = 12;
// Nesting depth beyond which a text is not taken as JSON (real spec documents need 3 levels).
constexpr int kMaxJSONDepth = 512;

constexpr std::string_view kErrEmptyLine = "空行";
constexpr std::string_view kErrBracketIPv6 = "IPv6 地址要写成 [地址]:端口";
constexpr std::string_view kErrNoHostPort = "缺少 ip 或端口";
constexpr std::string_view kErrBadPort = "端口不合法: ";

// Unicode case mapping as the user would expect: the only non-ASCII characters whose case
// mapping lands in ASCII are the Kelvin sign (lower 'k'), dotless i (upper 'I') and long s
// (upper 'S').
std::string toLowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // compare clamps its length at the end of the text, so a cut-off sequence simply does not
    // match. The skip of two plus the loop's own step passes the three bytes.
    if (s.compare(i, 3, "\xE2\x84\xAA") == 0) {
      out.push_back('k');
      i += 2;
      continue;
    }
    char c = s[i];
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

std::string toUpperText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 2, "\xC4\xB1") == 0) {
      out.push_back('I');
      ++i;
      continue;
    }
    if (s.compare(i, 2, "\xC5\xBF") == 0) {
      out.push_back('S');
      ++i;
      continue;
    }
    char c = s[i];
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `n` digits at `pos`.
bool fixedNum(std::string_view s, size_t& pos, size_t n, int& out) {
  // On failure neither pos nor out is changed.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!isDigit(s[pos + i])) return false;
    v = v * 10 + (s[pos + i] - '0');
  }
  pos += n;
  out = v;
  return true;
}

bool literal(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

bool isLeap(int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// month must be 1..12, since it indexes the table; parseLayout checks it first.
int daysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeap(year)) return 29;
  return kDays[month - 1];
}

struct Civil {
  int year = 0, month = 1, day = 1, hour = 0, min = 0, sec = 0;
  int64_t nsec = 0;
};

// One of the accepted layouts: "YYYY-MM-DD", then with `sep` (' ' or 'T') "hh:mm:ss" with an
// optional fraction. The hour may have one or two digits; everything else is fixed width.
bool parseLayout(std::string_view s, bool withTime, char sep, Civil& c) {
  size_t pos = 0;
  if (!fixedNum(s, pos, 4, c.year) || !literal(s, pos, '-') || !fixedNum(s, pos, 2, c.month) ||
      !literal(s, pos, '-') || !fixedNum(s, pos, 2, c.day)) {
    return false;
  }
  if (c.month < 1 || c.month > 12) return false;
  if (withTime) {
    if (!literal(s, pos, sep)) return false;
    if (pos >= s.size() || !isDigit(s[pos])) return false;
    c.hour = s[pos++] - '0';
    if (pos < s.size() && isDigit(s[pos])) c.hour = c.hour * 10 + (s[pos++] - '0');
    if (c.hour > 23) return false;
    if (!literal(s, pos, ':') || !fixedNum(s, pos, 2, c.min) || c.min > 59) return false;
    if (!literal(s, pos, ':') || !fixedNum(s, pos, 2, c.sec) || c.sec > 59) return false;
    // A fraction after the seconds is accepted although the layout has none.
    if (pos + 1 < s.size() && (s[pos] == '.' || s[pos] == ',') && isDigit(s[pos + 1])) {
      size_t end = pos + 1;
      while (end < s.size() && isDigit(s[end])) ++end;
      int64_t ns = 0;
      size_t digits = 0;
      // Nine digits at most are used and shorter fractions are padded: ".5" becomes 500000000 ns,
      // and a tenth digit is read over without effect.
      for (size_t i = pos + 1; i < end && digits < 9; ++i, ++digits) ns = ns * 10 + (s[i] - '0');
      for (; digits < 9; ++digits) ns *= 10;
      c.nsec = ns;
      pos = end;
    }
  }
  if (pos != s.size()) return false;  // trailing text
  // Without this check mktime would quietly normalise a bad day, turning 2023-02-29 into 1 March.
  return c.day >= 1 && c.day <= daysIn(c.month, c.year);
}

// Local wall-clock time to Unix milliseconds.
bool localToUnixMs(const Civil& c, int64_t& out) {
  std::tm tm{};
  tm.tm_year = c.year - 1900;
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.min;
  tm.tm_sec = c.sec;
  // A negative value lets mktime work out whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  // -1 is also the valid result for the second before the epoch, so it counts as a failure only
  // together with errno, which has to be cleared first.
  errno = 0;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) && errno != 0) return false;
  out = static_cast<int64_t>(t) * 1000 + c.nsec / 1'000'000;
  return true;
}

// Returns a record even when no layout fits, with ok left false, so that Expired can cache the
// failure too and need not parse the same text again. A date alone means local midnight at the
// start of that day: "2025-03-01" has run out once 1 March begins.
std::shared_ptr<const Expiry> buildExpiry(const std::string& text) {
  auto rec = std::make_shared<Expiry>();
  rec->forText = text;
  struct Layout {
    bool withTime;
    char sep;
  };
  for (Layout l : {Layout{true, ' '}, Layout{true, 'T'}, Layout{false, 0}}) {
    // Fresh for each layout, because a failed attempt may leave some fields filled in.
    Civil c;
    int64_t at = 0;
    if (parseLayout(text, l.withTime, l.sep, c) && localToUnixMs(c, at)) {
      rec->at = at;
      rec->ok = true;
      break;
    }
  }
  return rec;
}

std::string loadText(const std::atomic<std::shared_ptr<const std::string>>& a) {
  // A null pointer means the value was never set or has been cleared, and reads as empty.
  auto p = a.load();
  return p ? *p : std::string();
}

// Replaces every invalid UTF-8 byte by U+FFFD, as a lenient JSON reader does inside strings.
std::string sanitizeUTF8(std::string_view s) {
  if (ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    // The length tells the cases apart: a genuine U+FFFD in the text takes three bytes and is
    // copied like any other character.
    if (r == kRuneError && n == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

// Maximum bracket nesting outside strings; stops counting once `limit` is passed.
int nestingDepth(std::string_view s, int limit) {
  int depth = 0, maxDepth = 0;
  bool inString = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (inString) {
      if (c == '\\') {
        // Steps over the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        if (++depth > maxDepth) maxDepth = depth;
        if (maxDepth > limit) return maxDepth;
        break;
      case ']':
      case '}': --depth; break;
      default: break;
    }
  }
  return maxDepth;
}

std::optional<Json> parseSpecDocument(std::string_view text) {
  // Measured on the raw text, so a too deeply nested document is turned down before the parser
  // sees it.
  if (nestingDepth(text, kMaxJSONDepth) > kMaxJSONDepth) return std::nullopt;
  auto doc = ParseJSON(sanitizeUTF8(text));
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// All or nothing: one element that cannot be read fails the whole array.
Result<std::vector<LineSpec>> specsFromArray(const Json& arr) {
  if (!arr.is_array()) return Fail("json: cannot unmarshal into []LineSpec");
  std::vector<LineSpec> out;
  out.reserve(arr.size());
  for (const Json& item : arr) {
    auto spec = LineSpec::FromJSON(item);
    if (!spec) return Fail(spec.error());
    out.push_back(std::move(*spec));
  }
  return out;
}

}  // namespace

std::string_view LineTypeString(LineType t) {
  switch (t) {
    case LineType::kSOCKS5: return "socks5";
    case LineType::kHTTP: return "http";
    case LineType::kHTTPS: return "https";
    case LineType::kVELK: return "velk";
  }
  return "unknown";
}

// Takes the number or the name in any letter case. Everything else, including an empty text, means
// SOCKS5, so a mistyped type raises no error.
LineType parseLineType(std::string_view text) {
  std::string t = toLowerText(TrimSpace(text));
  if (t == "1" || t == "http") return LineType::kHTTP;
  if (t == "2" || t == "https") return LineType::kHTTPS;
  if (t == "3" || t == "velk") return LineType::kVELK;
  return LineType::kSOCKS5;
}

bool validPort(std::string_view text) {
  // Five digits at most keep v below 100000, so it cannot overflow. Leading zeros pass ("00080"),
  // while "0" fails the range check below.
  if (text.empty() || text.size() > 5) return false;
  int v = 0;
  for (char c : text) {
    if (!isDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535;
}

std::string Line::Address() const {
  // A colon in the address means IPv6, which needs brackets to set it apart from the port: "::1"
  // and "1080" give "[::1]:1080".
  if (IP.find(':') != std::string::npos) return "[" + IP + "]:" + Port;
  return IP + ":" + Port;
}

// The parsed end time is cached along with the text it came from, so a changed EndTime is noticed
// by comparison and parsed anew. Threads that race here build equal records, and either may stay.
// An empty or unreadable end time never expires.
bool Line::Expired() const {
  if (EndTime.empty()) return false;
  auto rec = expiry_.load();
  if (!rec || rec->forText != EndTime) {
    rec = buildExpiry(EndTime);
    expiry_.store(rec);
  }
  return rec->ok && NowUnixMs() > rec->at;
}

std::string Line::EgressIP() const { return loadText(egress_); }

void Line::SetEgressIP(std::string ip) {
  egress_.store(std::make_shared<const std::string>(std::move(ip)));
}

std::string Line::CountryCode() const { return loadText(country_); }

// An empty code clears the country. One that is not two ASCII letters, or is "ZZ", is ignored and
// the earlier value stays; " us " is stored as "US".
void Line::SetCountry(std::string_view code) {
  std::string c = toUpperText(TrimSpace(code));
  if (c.empty()) {
    country_.store(nullptr);
    return;
  }
  if (c.size() != 2 || c[0] < 'A' || c[0] > 'Z' || c[1] < 'A' || c[1] > 'Z' || c == "ZZ") return;
  country_.store(std::make_shared<const std::string>(std::move(c)));
}

// Gives back the configuration with the country as currently known; health, latency and errors are
// not part of it. The type is written as its number.
LineSpec Line::Spec() const {
  LineSpec s;
  s.IP = IP;
  s.Port = Port;
  s.Account = Account;
  s.Password = Password;
  s.Type.value = std::to_string(static_cast<int>(Type));
  s.Insecure = Insecure;
  s.EndTime = EndTime;
  s.Label = Label;
  s.Pin = Pin;
  s.Country = CountryCode();
  return s;
}

bool Line::InCooldown() const {
  int64_t until = downUntil.load();
  return until > 0 && NowSteadyMs() < until;
}

int64_t Line::CooldownLeft() const {
  int64_t until = downUntil.load();
  int64_t now = NowSteadyMs();
  if (until == 0 || until <= now) return 0;
  return (until - now) / 1000 + 1;
}

Line::LastErr Line::LastError() const {
  auto text = lastErr_.load();
  if (!text || text->empty()) return {};
  return {*text, (NowSteadyMs() - errAt.load()) / 1000};
}

void Line::SetLastError(std::string text, int64_t atSteadyMs) {
  lastErr_.store(std::make_shared<const std::string>(std::move(text)));
  errAt.store(atSteadyMs);
}

Line& Line::WithStateFrom(const Line& old) {
  if (&old == this) return *this;
  Healthy.store(old.Healthy.load());
  Fails.store(old.Fails.load());
  downUntil.store(old.downUntil.load());
  lat.store(old.lat.load());
  check.store(old.check.load());
  std::vector<int64_t> hist = old.History();
  {
    std::lock_guard lock(histMu_);
    history_ = std::move(hist);
  }
  if (auto e = old.egress_.load(); e && !e->empty()) egress_.store(e);
  if (auto x = old.expiry_.load()) expiry_.store(x);
  if (std::string oc = old.CountryCode(); !oc.empty() && CountryCode().empty()) SetCountry(oc);
  return *this;
}

std::string_view LineStateName(LineState s) {
  switch (s) {
    case LineState::kOK: return "ok";
    case LineState::kFailed: return "failed";
    case LineState::kRetry: return "retry";
    case LineState::kCooldown: return "cooldown";
    case LineState::kExpired: return "expired";
  }
  return "failed";
}

LineState Line::State() const {
  if (Expired()) return LineState::kExpired;
  if (InCooldown()) return LineState::kCooldown;
  if (LastCheckFailed()) {
    // A cooldown that ended (swept or not) means the pool tries the line again.
    return Healthy.load() || downUntil.load() > 0 ? LineState::kRetry : LineState::kFailed;
  }
  return Healthy.load() ? LineState::kOK : LineState::kFailed;
}

// Label, EndTime and Insecure take no part in the comparison.
bool Line::SameEndpointAs(const Line& other) const {
  return IP == other.IP && Port == other.Port && Type == other.Type &&
         Account == other.Account && Password == other.Password && Pin == other.Pin;
}

std::vector<int64_t> Line::History() const {
  std::lock_guard lock(histMu_);
  return history_;
}

void Line::PushLatency(int64_t ms) {
  std::lock_guard lock(histMu_);
  history_.push_back(ms);
  // Drops the oldest values from the front, so the newest kHistoryMax remain in order.
  if (history_.size() > kHistoryMax) {
    history_.erase(history_.begin(),
                   history_.begin() + static_cast<std::ptrdiff_t>(history_.size() - kHistoryMax));
  }
}

void Line::SetLatency(int64_t ms) {
  lat.store(ms);
  PushLatency(ms);
}

// The first tunnel published wins. When one is already there the exchange fails and loads it into
// `expected`, so the caller must go on with the returned tunnel, which may not be its own `t`.
std::shared_ptr<LineTunnel> Line::PublishTunnel(std::shared_ptr<LineTunnel> t) const {
  std::shared_ptr<LineTunnel> expected;
  if (tun_.compare_exchange_strong(expected, t)) return t;
  return expected;
}

void Line::closeTunnel() {
  // Taking the pointer out first means that of several concurrent callers only one closes the
  // tunnel, and the slot is free for a new one.
  if (auto t = tun_.exchange(nullptr)) t->Close();
}

// The address is a placeholder, and validPort would refuse its port "0"; the Direct flag is what
// marks such a line.
LinePtr NewDirectLine() {
  auto l = std::make_shared<Line>();
  l->IP = "-";
  l->Port = "0";
  l->Type = LineType::kSOCKS5;
  l->Direct = true;
  l->Healthy.store(true);
  return l;
}

// --- LineSpec ----------------------------------------------------------------------------------

bool LineSpec::Valid() const { return !TrimSpace(IP).empty() && validPort(Port); }

// Checks nothing: a spec with an empty address or a bad port still gives a Line, so ask Valid
// first. The new line starts out healthy.
LinePtr LineSpec::NewLine() const {
  auto l = std::make_shared<Line>();
  l->IP = std::string(TrimSpace(IP));
  l->Port = std::string(TrimSpace(Port));
  l->Type = parseLineType(Type.value);
  l->Account = Account;
  l->Password = Password;
  l->EndTime = EndTime;
  l->Label = Label;
  l->Pin = Pin;
  l->Insecure = Insecure;
  if (!Country.empty()) l->SetCountry(Country);
  l->Healthy.store(true);
  return l;
}

// Address, port and type are written in every case, the other members only when they are set.
Json LineSpec::ToJSON() const {
  Json j = Json::object();
  j["ip"] = IP;
  j["port"] = Port;
  if (!Account.empty()) j["account"] = Account;
  if (!Password.empty()) j["password"] = Password;
  j["type"] = Type.value;
  if (Insecure) j["insecure"] = true;
  if (!EndTime.empty()) j["end_time"] = EndTime;
  if (!Label.empty()) j["label"] = Label;
  if (!Pin.empty()) j["pin"] = Pin;
  if (!Country.empty()) j["country"] = Country;
  return j;
}

Result<LineSpec> LineSpec::FromJSON(const Json& j) {
  // A null document leaves every field empty, as for a null array element.
  if (j.is_null()) return LineSpec{};
  if (!j.is_object()) return Fail("json: cannot unmarshal non-object into LineSpec");
  LineSpec s;
  // Runs parallel to kStrKeys below: a new field must go in at the same position in both.
  std::string* const strFields[] = {&s.IP,      &s.Port,  &s.Account, &s.Password,
                                    &s.EndTime, &s.Label, &s.Pin,     &s.Country};
  static constexpr std::string_view kStrKeys[] = {"ip",       "port",  "account", "password",
                                                  "end_time", "label", "pin",     "country"};
  // Members are applied in document order, so the last of several matching keys wins; a
  // wrongly typed value anywhere fails the whole record.
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    bool matched = false;
    for (size_t i = 0; i < std::size(kStrKeys); ++i) {
      if (!KeyMatches(key, kStrKeys[i])) continue;
      matched = true;
      // A null leaves the field as it was, even if an earlier matching key has filled it; for the
      // type below, null clears the value.
      if (v.is_string()) {
        *strFields[i] = v.get<std::string>();
      } else if (!v.is_null()) {
        return Fail("json: cannot unmarshal into LineSpec." + std::string(kStrKeys[i]));
      }
      break;
    }
    if (matched) continue;
    if (KeyMatches(key, "type")) {
      if (v.is_null()) {
        s.Type.value.clear();
      } else if (v.is_string()) {
        s.Type.value = v.get<std::string>();
      } else {
        // A number keeps its JSON spelling, so 2 becomes "2", which parseLineType understands. The
        // replace handler keeps dump from throwing on invalid UTF-8.
        s.Type.value = v.dump(-1, ' ', false, Json::error_handler_t::replace);
      }
    } else if (KeyMatches(key, "insecure")) {
      if (v.is_boolean()) {
        s.Insecure = v.get<bool>();
      } else if (!v.is_null()) {
        return Fail("json: cannot unmarshal into LineSpec.insecure");
      }
    }
  }
  return s;
}

// Takes an array of specs, an object with such an array under "data", or a single spec object.
// Errors are not passed on: ok stays false and the list empty.
ParsedSpecs ParseLineSpecs(std::string_view text) {
  ParsedSpecs out;
  std::string_view t = TrimSpace(text);
  // Sorts out ordinary text without parsing it. A text line such as "[::1]:1080" gets past this
  // test, but then fails as JSON and also ends with ok false.
  if (t.empty() || (t.front() != '[' && t.front() != '{')) return out;
  try {
    auto doc = parseSpecDocument(t);
    if (!doc) return out;
    if (doc->is_array()) {
      if (auto specs = specsFromArray(*doc)) {
        out.specs = std::move(*specs);
        out.ok = true;
      }
      return out;
    }
    // If "data" cannot be read as specs, control falls through and the whole object is tried as
    // one spec. Unknown keys are ignored there, so the result may have an empty address.
    if (const Json* data = FindMember(*doc, "data"); data != nullptr && !data->is_null()) {
      if (auto specs = specsFromArray(*data)) {
        out.specs = std::move(*specs);
        out.ok = true;
        return out;
      }
    }
    if (auto one = LineSpec::FromJSON(*doc)) {
      out.specs.push_back(std::move(*one));
      out.ok = true;
    }
  } catch (const std::exception&) {
    // Throws away whatever was filled in before the exception.
    out = ParsedSpecs{};
  }
  return out;
}

// --- Text lines --------------------------------------------------------------------------------

Result<LinePtr> parseLineText(std::string_view line) {
  std::string_view t = TrimSpace(line);
  if (t.empty()) return Fail(std::string(kErrEmptyLine));

  std::string label;
  if (size_t h = t.rfind('#'); h != std::string_view::npos && h > 0) {
    label = std::string(TrimSpace(t.substr(h + 1)));
    t = TrimSpace(t.substr(0, h));
  }
  bool insecure = false;
  if (!t.empty() && t.back() == '!') {
    t.remove_suffix(1);
    insecure = true;
  }

  std::vector<std::string_view> fields = Split(t, ",");
  LineType type = LineType::kSOCKS5;
  std::string_view host = fields[0];
  size_t restFrom = 1;
  if (fields.size() >= 2 && !fields[0].empty() && fields[0].size() <= 3) {
    std::string_view code = fields[0];
    bool bang = code.back() == '!';
    if (bang) code.remove_suffix(1);
    if (AllDigits(code)) {
      type = parseLineType(code);
      if (bang) insecure = true;
      host = fields[1];
      restFrom = 2;
    }
  }
  std::vector<std::string_view> rest(fields.begin() + static_cast<std::ptrdiff_t>(restFrom),
                                     fields.end());

  std::string ip;
  std::string port;
  std::vector<std::string_view> creds;
  std::string replaced;  // backs the views of a separator-normalised host

  if (!host.empty() && host.front() == '[') {
    size_t k = host.find(']');
    // k < 2 turns down "[]", which holds no address.
    if (k == std::string_view::npos || k < 2) return Fail(std::string(kErrBracketIPv6));
    ip = std::string(host.substr(1, k - 1));
    // The text after the bracket starts with a colon, so the first piece is empty and the port is
    // the second: ":1080:u:p" gives "", "1080", "u", "p". Comma fields follow as further
    // credentials.
    std::vector<std::string_view> pieces = Split(host.substr(k + 1), ":");
    if (pieces.size() < 2) return Fail(std::string(kErrNoHostPort));
    port = std::string(pieces[1]);
    creds.assign(pieces.begin() + 2, pieces.end());
    creds.insert(creds.end(), rest.begin(), rest.end());
  } else {
    std::vector<std::string_view> work;
    work.push_back(host);
    work.insert(work.end(), rest.begin(), rest.end());
    constexpr std::string_view kWideColon = "\xEF\xBC\x9A";  // U+FF1A
    if (rest.empty() && (host.find_first_of(":| \t@") != std::string_view::npos ||
                         host.find(kWideColon) != std::string_view::npos)) {
      replaced.reserve(host.size());
      for (size_t i = 0; i < host.size(); ++i) {
        char c = host[i];
        if (host.compare(i, kWideColon.size(), kWideColon) == 0) {
          replaced.push_back(':');
          // The loop's own step passes the last byte of the character.
          i += kWideColon.size() - 1;
        } else if (c == '|' || c == ' ' || c == '\t' || c == '@') {
          replaced.push_back(':');
        } else {
          replaced.push_back(c);
        }
      }
      work = Split(replaced, ":");
    }
    std::string_view head = TrimSpace(work[0]);
    std::vector<std::string_view> hp = Split(head, ":");
    if (hp.size() == 2 && !hp[0].empty() && !hp[1].empty()) {
      ip = std::string(TrimSpace(hp[0]));
      port = std::string(TrimSpace(hp[1]));
      creds.assign(work.begin() + 1, work.end());
    } else {
      ip = std::string(head);
      // If no numeric port follows, port stays empty and the check below reports it as missing.
      if (work.size() >= 2 && AllDigits(TrimSpace(work[1]))) {
        port = std::string(TrimSpace(work[1]));
        creds.assign(work.begin() + 2, work.end());
      }
    }
  }

  if (ip.empty() || port.empty()) return Fail(std::string(kErrNoHostPort));
  if (!validPort(port)) return Fail(std::string(kErrBadPort) + port);

  auto l = std::make_shared<Line>();
  l->IP = std::move(ip);
  l->Port = std::move(port);
  l->Type = type;
  l->Label = std::move(label);
  l->Insecure = insecure;
  // Missing credentials leave the fields empty, and pieces after the second are ignored.
  if (!creds.empty()) l->Account = std::string(TrimSpace(creds[0]));
  if (creds.size() >= 2) l->Password = std::string(TrimSpace(creds[1]));
  return l;
}

}  // namespace velk::engine
