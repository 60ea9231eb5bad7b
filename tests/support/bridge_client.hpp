#pragma once
// A plain-socket HTTP client for the browser bridge: method calls, the event stream, and raw
// requests for the guard's cases. Blocking, one connection per request.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace velk::test {

struct BridgeReply {
  int status = 0;  // 0: no answer (connection failed or closed early)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// First header of that name (case-insensitive), or empty.
  std::string Header(std::string_view name) const;
  /// The body as JSON (null when it is not).
  Json JSON() const;
};

/// One open event stream.
class EventStream {
 public:
  EventStream(int fd, std::string buffered);
  EventStream(EventStream&& o) noexcept;
  EventStream& operator=(EventStream&&) = delete;
  ~EventStream();
  /// The answer's status line code (200 when the stream opened).
  int Status() const { return status_; }
  /// The next event (name, payload text); nullopt when the stream ended or nothing came
  /// within `wait`.
  std::optional<std::pair<std::string, std::string>> Next(
      std::chrono::milliseconds wait = std::chrono::seconds(10));
  /// Whether the server closed the stream (reads up to `wait`, discarding what arrives).
  bool WaitClosed(std::chrono::milliseconds wait = std::chrono::seconds(10));
  void SetStatus(int s) { status_ = s; }

 private:
  int fd_ = -1;
  int status_ = 0;
  std::string buf_;
};

class BridgeClient {
 public:
  /// `addr` is "127.0.0.1:PORT"; `token` goes in the token header of every request ("" for
  /// none).
  BridgeClient(std::string addr, std::string token);
  /// Opens "http://HOST:PORT/?token=…" as the page does: loads it and keeps the token for the
  /// header. The client has no token when the page did not load.
  static BridgeClient FromTokenURL(const std::string& url);

  const std::string& Addr() const { return addr_; }
  const std::string& Token() const { return token_; }
  /// "X-Velk-Token: <token>\r\n", or empty without a token.
  std::string TokenLine() const;

  /// Sends `request` verbatim (it should ask for "Connection: close") and reads the answer.
  BridgeReply Raw(const std::string& request) const;
  /// A request with Host, the token header and "Connection: close" added to `headers`.
  BridgeReply Request(std::string_view method, std::string_view target,
                      const std::vector<std::pair<std::string, std::string>>& headers = {},
                      std::string_view body = {}) const;
  /// POST /api/<method> with the arguments as a JSON list.
  BridgeReply Call(std::string_view method, const Json& args = Json::array()) const;
  /// POST of a file to /api/upload or /api/drop.
  BridgeReply Upload(std::string_view path, std::string_view fileName,
                     std::string_view data) const;
  /// GET /api/events.
  EventStream Events() const;

 private:
  std::string addr_;
  std::string token_;
};

}  // namespace velk::test
