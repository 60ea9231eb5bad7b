#pragma once
// A small HTTP/1.1 client: one connection per request (no keep-alive), redirects followed,
// TLS with the platform trust store, and a replaceable dialler so requests can travel through
// an upstream line. Failures read like Go's url.Error: `Get "https://x/y": <cause>`.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/netio.hpp"

namespace velk::http {

struct Header {
  std::string name;
  std::string value;
};
/// Header fields in wire order; names compare case-insensitively.
using Headers = std::vector<Header>;

/// The value of the first field named `name`, or empty.
std::string_view HeaderValue(const Headers& h, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
};

struct Response {
  int status = 0;
  std::string reason;
  Headers headers;
  std::string body;
  /// The body was cut at ClientOptions::bodyLimit (only with BodyLimit::kCut).
  bool truncated = false;
  /// With ClientOptions::keepPartialBody: the error that ended the body early.
  std::optional<Error> bodyError;
  /// The URL of the request that produced this response (after redirects).
  std::string url;
};

/// Opens a byte stream to "host:port" (network "tcp"). The arguments stay valid until the
/// returned task finishes; write it as a coroutine (co_return co_await …) so that temporaries
/// it passes on, such as default arguments, live as long as the dial.
using Dialer = std::function<Task<Result<ConnPtr>>(const Context&, std::string_view network,
                                                   std::string_view address)>;

/// Proxy settings in the form of the standard environment variables.
struct ProxyConfig {
  std::string httpProxy;   // for http URLs
  std::string httpsProxy;  // for https URLs
  std::string allProxy;    // for either, when the one above is empty
  std::string noProxy;     // comma list of hosts reached directly
  /// "localhost" and loopback addresses are reached directly whatever the settings say.
  bool directLoopback = true;
};

/// HTTPS_PROXY/https_proxy, HTTP_PROXY/http_proxy, ALL_PROXY/all_proxy and NO_PROXY/no_proxy,
/// upper case first. Under CGI (REQUEST_METHOD set) HTTP_PROXY is ignored: there it may come
/// from a request's "Proxy" header.
ProxyConfig ProxyConfigFromEnv();

/// A proxy server named by a proxy URL ("host:port" alone means http://).
struct ProxyServer {
  std::string scheme;  // "http", "https" (TLS to the proxy), "socks5" or "socks5h"
  std::string host;    // without brackets
  std::string port;
  bool hasAuth = false;
  std::string user;      // decoded
  std::string password;  // decoded
};

/// Whether the NO_PROXY list `noProxy` says to reach host:port directly: "*" matches every
/// host; "example.com" the name and its subdomains, ".example.com" and "*.example.com" only
/// subdomains; IP literals and CIDR ranges match addresses, and names only names; an entry
/// with ":port" only that port. `host` carries no brackets.
bool NoProxyMatches(std::string_view noProxy, std::string_view host, std::string_view port);

/// The proxy for a request to `url`, nullopt for a direct connection. A setting that is not a
/// usable proxy URL is an error whose text never shows the URL (it may carry credentials).
Result<std::optional<ProxyServer>> ProxyFor(const ProxyConfig& cfg, std::string_view url);

enum class BodyLimit {
  kCut,    // keep the first bodyLimit bytes and stop reading, without error
  kError,  // fail the request when the body is longer
};

struct ClientOptions {
  /// Used for every connection, redirects included (to the proxy when there is one). Empty:
  /// DialTCP with kDefaultDialTimeout.
  Dialer dial;
  /// Proxy settings, e.g. ProxyConfigFromEnv(). Unset: every connection is direct. http URLs
  /// go to an HTTP proxy in absolute form, https URLs through CONNECT; SOCKS5 proxies connect
  /// either (socks5h lets the proxy resolve names). A proxy URL's user and password become
  /// Basic proxy authentication (RFC 1929 for SOCKS5). TLS to an https proxy is verified like
  /// the target (extraCAPem, insecure).
  std::optional<ProxyConfig> proxy;
  /// Extra trusted CA certificates (PEM), added to the platform trust store.
  std::string extraCAPem;
  /// Skip certificate and host name verification.
  bool insecure = false;
  /// Redirects followed before failing with "stopped after N redirects".
  int maxRedirects = 10;
  std::optional<size_t> bodyLimit;
  BodyLimit bodyLimitMode = BodyLimit::kCut;
  /// A failure while reading the body ends the body instead of failing the request; the
  /// error is kept in Response::bodyError.
  bool keepPartialBody = false;
  /// When set, the body goes here piece by piece instead of into Response::body (the head
  /// is filled in; bodyLimit still counts). A failure ends the exchange with that error.
  std::function<Status(const Response& head, std::string_view piece)> bodySink;
  /// Overall limit for the whole exchange (redirects and body included), on top of the
  /// context's deadline. Zero: none.
  SteadyClock::duration timeout{0};
};

inline constexpr SteadyClock::duration kDefaultDialTimeout = std::chrono::seconds(30);
/// Largest accepted response header block.
inline constexpr size_t kHeaderLimit = 64 * 1024;

/// Sends the request and reads the whole response. Every failure is an Error::Url (kind kURL)
/// whose op is the method as "Get", "Post", …; a passed deadline wraps a kTimeout error.
/// Cancelling the awaiting coroutine aborts the exchange. Never throws.
Task<Result<Response>> Do(const Context& ctx, Request req, const ClientOptions& opt = {});

}  // namespace velk::http
