/*
 * Writes JSON that can be embedded in HTML and scripts, parses text into a Result instead of
 * throwing, and finds members regardless of ASCII case. MarshalJSON lets the library encode first
 * and then escapes single characters in the finished text.
 */
#include "common/json.hpp"

#include "common/text.hpp"

namespace velk {

std::string MarshalJSON(const Json& value, int indent) {
  std::string raw = value.dump(indent, ' ', false, Json::error_handler_t::replace);
  // Outside strings JSON has none of these characters, so a plain pass is safe.
  std::string out;
  out.reserve(raw.size() + 16);
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      // U+2028 is E2 80 A8 in UTF-8 and U+2029 ends in A9. Other characters starting with E2, such
      // as the euro sign, pass through unchanged.
      case '\xE2':
        // U+2028 and U+2029 break JavaScript string literals.
        if (i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
          out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out.push_back(c);
        break;
      default: out.push_back(c); break;
    }
  }
  return out;
}

Result<Json> ParseJSON(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Fail(std::string("json: ") + e.what(), ErrorKind::kInvalid);
  }
}

bool KeyMatches(std::string_view docKey, std::string_view field) {
  return EqualFoldASCII(docKey, field);
}

const Json* FindMember(const Json& object, std::string_view field) {
  if (!object.is_object()) return nullptr;
  const Json* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    // No early exit, so among keys like "Name" and "name" the later one wins. The pointer refers
    // into object and is valid only while that lives unchanged.
    if (KeyMatches(it.key(), field)) found = &it.value();
  }
  return found;
}

}  // namespace velk
