#pragma once
// Name lookups that end when their deadline passes or their caller cancels them, without
// waiting for a DNS server that never answers. Built on c-ares, driven by the caller's
// io_context; the c-ares headers stay inside resolver.cpp.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "common/netio.hpp"

namespace velk {

/// The IPv4 and IPv6 addresses of `host`: an IP literal as it is, else the hosts file, then
/// DNS; "localhost" never leaves the machine. Errors carry the bare cause, to be wrapped as
/// "lookup <host>: <cause>": "no such host" (kNoSuchHost), "i/o timeout" (kTimeout) once
/// `deadline` passes, "operation was canceled" (kCanceled) when the awaiting coroutine's
/// cancellation slot fires. Either ends the lookup at once. Safe from any executor.
Task<Result<std::vector<net::ip::address>>> LookupIP(std::string host,
                                                     std::optional<TimePoint> deadline);

/// Sends later lookups to these DNS servers ("127.0.0.1:5353,[::1]:53") instead of those of
/// /etc/resolv.conf; empty restores the system's. Starts as $VELK_DNS_SERVERS. Tests use it,
/// as the machine's DNS may be unreachable.
Status SetDNSServers(std::string_view servers);

}  // namespace velk
