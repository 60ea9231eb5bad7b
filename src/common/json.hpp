#pragma once
// JSON in the system's wire form: keys keep their order, '<', '>' and '&' are written as
// \u003c, \u003e, \u0026 (so documents are safe to embed in HTML), and keys are matched
// without regard to ASCII letter case when decoding.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace velk {

using Json = nlohmann::ordered_json;

/// Encodes like Go's encoding/json: compact when indent < 0, else pretty with `indent` spaces.
/// Invalid UTF-8 in strings becomes U+FFFD.
std::string MarshalJSON(const Json& value, int indent = -1);

/// Parses a whole document; the error text says where it failed.
Result<Json> ParseJSON(std::string_view text);

/// Case-insensitive key comparison used for decoding records.
bool KeyMatches(std::string_view docKey, std::string_view field);

/// The value of the member whose key matches `field` case-insensitively (the last one wins,
/// as when decoding field by field), or null.
const Json* FindMember(const Json& object, std::string_view field);

}  // namespace velk
