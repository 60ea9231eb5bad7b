#pragma once
// Fetching line lists from subscription URLs.

#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/netio.hpp"

namespace velk::engine {

/// Largest subscription body kept; the rest is cut off without error.
inline constexpr size_t kSubscriptionLimit = 2 * 1024 * 1024;
inline constexpr std::string_view kSubscriptionUserAgent = "VELK-Accel/1.0";

/// GETs the URL (redirects followed, bounded by the context's deadline) and returns the body.
Task<Result<std::string>> FetchSubscription(const Context& ctx, std::string_view url);

/// Rewrites an HTTP client error so its URL loses any query string or fragment.
Error redactURLErr(const Error& err);

}  // namespace velk::engine
