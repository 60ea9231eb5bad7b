/*
 * Speaks HTTP/1.1 over blocking sockets, opening a new connection for each request. Request builds
 * the text and Raw sends it and parses the answer, with Call and Upload as thin wrappers around
 * Request. Events builds its own request and hands the open descriptor, plus whatever was read
 * past the header, to an EventStream, which owns and closes it. A failed connection or an
 * unreadable header is not thrown but shows as status 0.
 */
#include "support/bridge_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "common/hostport.hpp"
#include "common/text.hpp"

namespace velk::test {

namespace {

// Returns a connected descriptor that the caller must close, or -1. The host has to be a numeric
// address, since inet_pton resolves no names.
int connectTo(const std::string& addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return -1;
  const bool v6 = hp->host.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Ten seconds for each single recv or send, not for the whole exchange. A mute server then makes
  // recv fail instead of hanging the test.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc = -1;
  const auto port = static_cast<uint16_t>(std::stoi(hp->port));
  if (v6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    ::inet_pton(AF_INET6, hp->host.c_str(), &sa.sin6_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, hp->host.c_str(), &sa.sin_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// send may accept only part of the data, so the sent prefix is dropped and the rest retried.
// MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE could end the test
// process.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until `buf` holds a full header block; the status and headers are parsed into `r` and
// the header bytes removed from `buf`.
bool readHead(int fd, std::string& buf, BridgeReply& r) {
  size_t end = 0;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    char tmp[4096];
    const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
  const std::string head = buf.substr(0, end);
  // The extra 4 covers the blank line. What stays in `buf` is the start of the body that arrived
  // in the same recv, and callers continue from it.
  buf.erase(0, end + 4);
  const auto lines = Split(head, "\r\n");
  // "HTTP/1.1 200" has 12 characters: nine up to and including the space, then three digits, so
  // substr(9, 3) yields "200".
  if (lines.empty() || lines[0].size() < 12) return false;
  r.status = std::atoi(std::string(lines[0].substr(9, 3)).c_str());
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    r.headers.emplace_back(std::string(lines[i].substr(0, colon)),
                           std::string(TrimSpace(lines[i].substr(colon + 1))));
  }
  return true;
}

}  // namespace

std::string BridgeReply::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return "";
}

Json BridgeReply::JSON() const {
  auto j = ParseJSON(body);
  return j ? *j : Json(nullptr);
}

BridgeClient::BridgeClient(std::string addr, std::string token)
    : addr_(std::move(addr)), token_(std::move(token)) {}

BridgeClient BridgeClient::FromTokenURL(const std::string& url) {
  const std::string_view rest = std::string_view(url).substr(std::string_view("http://").size());
  const size_t slash = rest.find('/');
  BridgeClient c(std::string(rest.substr(0, slash)), "");
  const std::string_view target = rest.substr(slash);
  // The client has no token yet, so this request carries it only in the query.
  const BridgeReply r = c.Request("GET", target);
  const size_t at = target.find("?token=");
  if (r.status == 200 && at != std::string_view::npos) {
    const std::string_view value = target.substr(at + 7);
    c.token_ = std::string(value.substr(0, value.find('&')));
  }
  return c;
}

std::string BridgeClient::TokenLine() const {
  return token_.empty() ? std::string() : "X-Velk-Token: " + token_ + "\r\n";
}

BridgeReply BridgeClient::Raw(const std::string& request) const {
  BridgeReply r;
  const int fd = connectTo(addr_);
  if (fd < 0) return r;
  std::string buf;
  // A refusal may come before the whole request is sent; the answer is read all the same.
  (void)sendAll(fd, request);
  if (readHead(fd, buf, r)) {
    const std::string len = r.Header("Content-Length");
    // Without a length the loop runs until the server closes, which is why requests ask for
    // "Connection: close". With one, it stops once enough bytes are there; an early close leaves a
    // shorter body under the parsed status.
    const size_t want = len.empty() ? std::string::npos : std::stoul(len);
    while (buf.size() < want) {
      char tmp[65536];
      const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) break;
      buf.append(tmp, static_cast<size_t>(n));
    }
    r.body = std::move(buf);
  }
  ::close(fd);
  return r;
}

BridgeReply BridgeClient::Request(std::string_view method, std::string_view target,
                                  const std::vector<std::pair<std::string, std::string>>& headers,
                                  std::string_view body) const {
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  // A Host given by the caller replaces the default, so a test can send a different one.
  bool hasHost = false;
  for (const auto& [k, v] : headers) {
    if (EqualFoldASCII(k, "Host")) hasHost = true;
  }
  if (!hasHost) req += "Host: " + addr_ + "\r\n";
  req += TokenLine();
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // A POST without a body still announces length 0; a GET without one sends no length.
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "Connection: close\r\n\r\n";
  req += body;
  return Raw(req);
}

BridgeReply BridgeClient::Call(std::string_view method, const Json& args) const {
  return Request("POST", "/api/" + std::string(method), {{"Content-Type", "application/json"}},
                 MarshalJSON(args));
}

BridgeReply BridgeClient::Upload(std::string_view path, std::string_view fileName,
                                 std::string_view data) const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string enc;
  // Percent-encodes byte by byte: a space (0x20) becomes %20. The unsigned type keeps bytes from
  // 0x80 up valid for isalnum and within kHex.
  for (unsigned char c : fileName) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      enc.push_back(char(c));
    } else {
      enc += '%';
      enc += kHex[c >> 4];
      enc += kHex[c & 15];
    }
  }
  return Request("POST", path,
                 {{"Content-Type", "application/octet-stream"}, {"X-File-Name", enc}}, data);
}

// Does not ask for "Connection: close", as the answer stays open. A failed connection still gives
// a stream, with status 0, whose Next returns nullopt at once.
EventStream BridgeClient::Events() const {
  const int fd = connectTo(addr_);
  std::string req = "GET /api/events HTTP/1.1\r\nHost: " + addr_ + "\r\n" + TokenLine();
  req += "Accept: text/event-stream\r\n\r\n";
  std::string buf;
  BridgeReply head;
  if (fd >= 0 && sendAll(fd, req)) readHead(fd, buf, head);
  EventStream s(fd, std::move(buf));
  s.SetStatus(head.status);
  return s;
}

EventStream::EventStream(int fd, std::string buffered) : fd_(fd), buf_(std::move(buffered)) {}

// The source gives up its descriptor, so its destructor cannot close the one now owned here.
EventStream::EventStream(EventStream&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), status_(o.status_), buf_(std::move(o.buf_)) {}

EventStream::~EventStream() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::pair<std::string, std::string>> EventStream::Next(
    std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // One block per event; comment-only and retry blocks are skipped.
    size_t end;
    // Buffered events are returned before the clock or socket is consulted, so even a zero `wait`
    // can yield one. The block "event: log\ndata: {}" gives ("log", "{}").
    while ((end = buf_.find("\n\n")) != std::string::npos) {
      const std::string block = buf_.substr(0, end);
      buf_.erase(0, end + 2);
      std::string name;
      std::string data;
      for (std::string_view line : Split(block, "\n")) {
        if (line.rfind("event: ", 0) == 0) name = line.substr(7);
        if (line.rfind("data: ", 0) == 0) data = line.substr(6);
      }
      if (!name.empty()) return std::pair(name, data);
    }
    if (fd_ < 0) return std::nullopt;
    // Recomputed on each pass, so a trickle of partial blocks cannot extend the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char tmp[65536];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return std::nullopt;
    buf_.append(tmp, static_cast<size_t>(n));
  }
}

// A reset counts as closed, and so does a stream that never connected. Bytes read here are lost to
// later Next calls.
bool EventStream::WaitClosed(std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (fd_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[65536];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return true;
  }
  return true;
}

}  // namespace velk::test
