// The arm64 server's resolver on a build machine without the arm64 c-ares library: the
// system's getaddrinfo through Asio's resolver, raced against the deadline. Same contract as
// src/common/resolver.cpp, except that DNS servers cannot be overridden.
#include <algorithm>

#include "common/resolver.hpp"
#include "common/text.hpp"

namespace velk {
namespace {

using Addrs = std::vector<net::ip::address>;

Task<Result<Addrs>> resolve(std::string host) {
  tcp::resolver r(co_await net::this_coro::executor);
  auto [ec, results] = co_await r.async_resolve(host, "", kAwait);
  if (ec == net::error::operation_aborted) {
    co_return Fail("operation was canceled", ErrorKind::kCanceled);
  }
  Addrs out;
  if (!ec) {
    for (const auto& e : results) {
      const auto a = e.endpoint().address();
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
  }
  if (out.empty()) co_return Fail("no such host", ErrorKind::kNoSuchHost);
  co_return out;
}

}  // namespace

Task<Result<Addrs>> LookupIP(std::string host, std::optional<TimePoint> deadline) {
  boost::system::error_code ec;
  const auto ip = net::ip::make_address(host, ec);
  if (!ec) co_return Addrs{ip};
  if (EqualFoldASCII(host, "localhost")) {
    co_return Addrs{net::ip::make_address("127.0.0.1"), net::ip::make_address("::1")};
  }
  auto op = withDeadline(resolve(std::move(host)), deadline);
  co_return co_await std::move(op);
}

Status SetDNSServers(std::string_view servers) {
  if (servers.empty()) return {};
  return Fail("resolver: this build uses the system's DNS settings");
}

}  // namespace velk
