#include "app/protect.hpp"

#include "common/codec.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace velk::app {

// Does not look for the marker, so a value that is already stored in protected form would be
// sealed a second time.
Result<std::string> protectValue(platform::SecretProtector& p, std::string_view plain) {
  if (plain.empty()) return std::string();
  auto sealed = p.Protect(plain);
  if (!sealed) return Fail(sealed.error());
  return std::string(kProtectedPrefix) + Base64URL(*sealed);
}

Result<std::string> unprotectValue(platform::SecretProtector& p, std::string_view stored) {
  if (!stored.starts_with(kProtectedPrefix)) return std::string(stored);
  auto raw = DecodeBase64URL(stored.substr(kProtectedPrefix.size()));
  if (!raw) return Fail("secret: protected value is not valid base64url", ErrorKind::kInvalid);
  return p.Unprotect(*raw);
}

namespace {

/// The string member `name` of a spec object (keys matched as the line parser does).
std::string member(const Json& spec, std::string_view name) {
  std::string out;
  for (auto it = spec.begin(); it != spec.end(); ++it) {
    if (KeyMatches(it.key(), name) && it.value().is_string()) out = it.value().get<std::string>();
  }
  return out;
}

/// Opens every protected "password" member of one spec object; true when it changed.
bool openSpec(platform::SecretProtector& p, Json& spec, OpenedLineEntry& out) {
  if (!spec.is_object()) return false;
  bool changed = false;
  const size_t first = out.lost.size();
  for (auto it = spec.begin(); it != spec.end(); ++it) {
    if (!KeyMatches(it.key(), "password") || !it.value().is_string()) continue;
    const std::string stored = it.value().get<std::string>();
    if (!stored.starts_with(kProtectedPrefix)) continue;
    auto plain = unprotectValue(p, stored);
    if (plain) {
      it.value() = *plain;
    } else {
      it.value() = "";
      out.passwordLost = true;
      out.lost.push_back({"", "", "", stored});
      if (out.why.empty()) out.why = plain.error().Text();
    }
    changed = true;
  }
  // The endpoint names the line the engine makes of this spec ("port" may be a number in
  // hand-written files).
  for (size_t i = first; i < out.lost.size(); ++i) {
    SealedSpec& l = out.lost[i];
    l.ip = std::string(TrimSpace(member(spec, "ip")));
    l.account = std::string(TrimSpace(member(spec, "account")));
    for (auto it = spec.begin(); it != spec.end(); ++it) {
      if (!KeyMatches(it.key(), "port")) continue;
      l.port = it.value().is_string() ? std::string(TrimSpace(it.value().get<std::string>()))
                                      : it.value().dump();
    }
  }
  return changed;
}

}  // namespace

OpenedLineEntry unprotectLineEntry(platform::SecretProtector& p, std::string_view entry) {
  OpenedLineEntry out{std::string(entry), false};
  if (entry.find(kProtectedPrefix) == std::string_view::npos) return out;
  auto doc = ParseJSON(entry);
  if (!doc) return out;
  bool changed = false;
  if (doc->is_array()) {
    for (auto& spec : *doc) changed |= openSpec(p, spec, out);
  } else {
    changed = openSpec(p, *doc, out);
  }
  if (changed) out.text = MarshalJSON(*doc);
  return out;
}

}  // namespace velk::app
