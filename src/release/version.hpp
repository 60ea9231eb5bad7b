#pragma once
// Release version numbers: exactly major.minor.patch, each part a plain decimal below 1,000,000.

#include <array>
#include <string_view>

#include "common/error.hpp"

namespace velk::release {

using Version = std::array<int, 3>;

/// Fails with a text wrapping ErrVersion; no "v" prefix, suffix or white space.
Result<Version> ParseVersion(std::string_view text);
/// -1 when a is older than b, 0 when equal, +1 when newer; the first parse error otherwise.
Result<int> Compare(std::string_view a, std::string_view b);

}  // namespace velk::release
