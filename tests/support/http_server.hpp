#pragma once
// A local HTTP/HTTPS server for tests: listens on 127.0.0.1 (random port), routes by path to
// handlers that can answer with any status, headers and body, or slowly, partially or never.
// HTTPS uses a certificate for 127.0.0.1/::1/localhost issued by a CA generated in code.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velk::test {

/// A CA and a server certificate it issued (PEM).
struct TestPKI {
  std::string caPem;
  std::string certPem;
  std::string keyPem;
};
/// A fresh CA and server certificate for 127.0.0.1, ::1 and localhost.
TestPKI MakeTestPKI();
/// One set generated per process (key generation is not free).
const TestPKI& DefaultTestPKI();

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // target without the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// Value of the first header with that name (case-insensitive), or empty.
  std::string Header(std::string_view name) const;
};

struct HttpReply {
  int status = 200;
  std::string reason;  // empty: the standard phrase
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// Wait before sending anything.
  std::chrono::milliseconds delay{0};
  /// Sent verbatim instead of a formatted answer (partial or malformed answers).
  std::optional<std::string> raw;
  /// Never answer; keep the connection open until the client leaves or the server stops.
  bool silent = false;

  static HttpReply Text(int status, std::string body);
  static HttpReply Redirect(int status, std::string location);
};

using HttpHandler = std::function<HttpReply(const HttpRequest&)>;

class HttpServer {
 public:
  struct Options {
    bool tls = false;
    const TestPKI* pki = nullptr;  // null: DefaultTestPKI()
  };

  explicit HttpServer(Options opt);
  HttpServer() : HttpServer(Options{}) {}
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  /// Answers requests for exactly `path` (query ignored). Unrouted paths get the fallback.
  void Handle(std::string path, HttpHandler h);
  /// Answers every unrouted path (default: 404 "not found").
  void Fallback(HttpHandler h);

  uint16_t Port() const { return port_; }
  /// "http(s)://127.0.0.1:<port>" + path.
  std::string URL(std::string_view path = "/") const;
  /// PEM of the CA that issued the server certificate.
  const std::string& CAPem() const;
  /// Every complete request received so far.
  std::vector<HttpRequest> Requests() const;
  /// Connections accepted so far.
  int Accepted() const;

 private:
  struct Impl;
  friend struct Impl;
  HttpReply dispatch(const HttpRequest& r);

  Options opt_;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, HttpHandler> routes_;
  HttpHandler fallback_;
  std::vector<HttpRequest> requests_;
  int accepted_ = 0;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velk::test
