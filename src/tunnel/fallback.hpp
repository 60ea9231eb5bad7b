#pragma once
// The web server the tunnel server shows to anything that is not a tunnel client: it answers
// like nginx serving one static page from its document root ("/" and "/index.html"), with
// nginx's status codes, headers, error pages, keep-alive and limits, so that a prober cannot
// tell the two apart by what comes back. Pure logic: the connection handling feeds it bytes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velk::tunnel {

/// nginx's limits and timeouts (its defaults) that the fallback keeps.
inline constexpr size_t kWebRequestLineLimit = 8192;   // large_client_header_buffers: 414
inline constexpr size_t kWebHeaderLineLimit = 8192;    // one header line: 400
inline constexpr size_t kWebHeaderLimit = 16384;       // all header lines together: 400
inline constexpr int64_t kWebBodyLimit = 1 << 20;      // client_max_body_size: 413
inline constexpr int kWebKeepAliveRequests = 1000;     // keepalive_requests
inline constexpr auto kWebHeaderTimeout = std::chrono::seconds(60);     // client_header_timeout
inline constexpr auto kWebKeepAliveTimeout = std::chrono::seconds(75);  // keepalive_timeout
inline constexpr auto kWebSendTimeout = std::chrono::seconds(60);       // send_timeout

/// The answer to the request at the start of the bytes received so far.
struct WebReply {
  std::string bytes;    // status line, headers and body, ready to send
  bool close = false;   // the connection ends after it
  size_t consumed = 0;  // bytes of the request line and header
  int64_t body = 0;     // request body bytes to read and drop before the next request
  int status = 0;
};

/// Where the fallback runs: on the TLS port plain (nginx then refuses every well-formed request
/// with its "plain HTTP request was sent to HTTPS port" page) or inside TLS.
enum class WebTransport { kPlain, kTLS };

/// nginx's answer to the request `in` begins with, or none while more bytes could still make
/// it a request (the caller reads on; a request line or header beyond nginx's limits is
/// answered here). `now` is the Unix time in seconds for the Date header; `last`: the last
/// request this connection may make (the answer then closes it).
std::optional<WebReply> AnswerWebRequest(std::string_view in, WebTransport transport,
                                         int64_t now, bool last = false);

/// True when bytes that start this way can be an HTTP request to nginx (leading empty lines,
/// then a method name of capital letters, '_' or '-'): everything else inside TLS is not
/// answered. `head` holds at least one byte.
bool MayBeWebRequest(std::string_view head);

/// The page served for "/" and "/index.html".
std::string_view WebPage();

/// "Sun, 06 Nov 1994 08:49:37 GMT" for a Unix time in seconds.
std::string HTTPDate(int64_t unixSeconds);

}  // namespace velk::tunnel
