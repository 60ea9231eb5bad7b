#include "tunnel/fallback.hpp"

#include <array>
#include <cstdio>
#include <vector>

#include "common/text.hpp"

namespace velk::tunnel {
namespace {

constexpr std::string_view kPage =
    "<!DOCTYPE html>\n"
    "<html>\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<title>Welcome</title>\n"
    "<style>body{width:35em;margin:0 auto;font-family:Tahoma,Verdana,Arial,sans-serif;}</style>\n"
    "</head>\n"
    "<body>\n"
    "<h1>Welcome!</h1>\n"
    "<p>A web server has been installed on this host. It is up and working. "
    "The content of this site is being prepared and will be available soon.</p>\n"
    "</body>\n"
    "</html>\n";

constexpr std::string_view kContentType = "text/html; charset=utf-8";
constexpr std::string_view kPlainToTLS = "The plain HTTP request was sent to HTTPS port";
constexpr std::string_view kHeaderTooLarge = "Request Header Or Cookie Too Large";

std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Not Allowed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Large";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
    default: return "Internal Server Error";
  }
}

// nginx's built-in error page; `detail` names a 400 more closely.
std::string errorPage(int status, std::string_view detail = {}) {
  const std::string code = std::to_string(status) + " ";
  std::string title = code + (detail.empty() ? std::string(reason(status)) : std::string(detail));
  std::string out = "<html>\r\n<head><title>" + title + "</title></head>\r\n<body>\r\n<center><h1>" +
                    code + std::string(reason(status)) + "</h1></center>\r\n";
  if (!detail.empty()) out += "<center>" + std::string(detail) + "</center>\r\n";
  out += "<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";
  return out;
}

// The request as far as the answer depends on it.
struct Request {
  std::string method;
  std::string target;
  int major = 1, minor = 0;
  bool http09 = false;
  bool hasHost = false;
  bool connClose = false, connKeepAlive = false;
  bool chunked = false;
  int64_t contentLength = -1;
};

bool methodChar(char c) { return (c >= 'A' && c <= 'Z') || c == '_' || c == '-'; }

bool lower(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

bool hasToken(std::string_view value, std::string_view token) {
  size_t i = 0;
  while (i <= value.size()) {
    size_t j = value.find(',', i);
    if (j == std::string_view::npos) j = value.size();
    if (lower(TrimSpace(value.substr(i, j - i)), token)) return true;
    i = j + 1;
  }
  return false;
}

// nginx's URI normalisation: %XX decoded, "//" merged, "." and ".." resolved; none for a URI
// that nginx refuses (a bad escape, ".." above the root).
std::optional<std::string> normalisePath(std::string_view target) {
  if (auto q = target.find_first_of("?#"); q != std::string_view::npos) target = target.substr(0, q);
  std::string decoded;
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') {
      decoded += target[i];
      continue;
    }
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (i + 2 >= target.size()) return std::nullopt;
    const int h = hex(target[i + 1]), l = hex(target[i + 2]);
    if (h < 0 || l < 0) return std::nullopt;
    const char c = static_cast<char>(h * 16 + l);
    if (c == '\0') return std::nullopt;
    decoded += c;
    i += 2;
  }
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < decoded.size()) {
    size_t j = decoded.find('/', i);
    if (j == std::string::npos) j = decoded.size();
    std::string seg = decoded.substr(i, j - i);
    if (seg == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(std::move(seg));
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  const bool dir = decoded.ends_with('/') || decoded.ends_with("/.") || decoded.ends_with("/..");
  if (out.empty() || dir) out += "/";
  return out;
}

WebReply reply(int status, const Request& r, bool close, int64_t now, std::string_view detail = {},
               bool page = false) {
  static const int64_t modified = now;  // when this server first served the page
  const std::string body = page ? std::string(kPage) : errorPage(status, detail);
  const bool head = r.method == "HEAD";
  WebReply out;
  out.status = status;
  out.close = close;
  if (r.http09) {  // no status line, no headers
    out.bytes = body;
    out.close = true;
    return out;
  }
  std::string& b = out.bytes;
  b = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason(status)) + "\r\n";
  b += "Server: nginx\r\nDate: " + HTTPDate(now) + "\r\n";
  b += "Content-Type: " + std::string(kContentType) + "\r\n";
  b += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (page) b += "Last-Modified: " + HTTPDate(modified) + "\r\n";
  b += close ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
  if (page) {
    char etag[64];
    std::snprintf(etag, sizeof etag, "ETag: \"%llx-%zx\"\r\n",
                  static_cast<unsigned long long>(modified), body.size());
    b += etag;
    b += "Accept-Ranges: bytes\r\n";
  }
  b += "\r\n";
  if (!head) b += body;
  return out;
}

}  // namespace

std::string_view WebPage() { return kPage; }

std::string HTTPDate(int64_t t) {
  static constexpr std::array<const char*, 7> kDays = {"Thu", "Fri", "Sat", "Sun",
                                                       "Mon", "Tue", "Wed"};
  static constexpr std::array<const char*, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int64_t days = t / 86400, secs = t % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  const int64_t wday = ((days % 7) + 7) % 7;
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04lld %02d:%02d:%02d GMT", kDays[wday],
                static_cast<int>(d), kMonths[m - 1], static_cast<long long>(y),
                static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                static_cast<int>(secs % 60));
  return buf;
}

bool MayBeWebRequest(std::string_view head) {
  size_t i = 0;
  while (i < head.size() && (head[i] == '\r' || head[i] == '\n')) ++i;
  return i == head.size() || methodChar(head[i]);
}

std::optional<WebReply> AnswerWebRequest(std::string_view in, WebTransport transport, int64_t now,
                                         bool last) {
  Request r;
  auto bad = [&](int status = 400, std::string_view detail = {}) {
    return reply(status, r, true, now, detail);
  };
  size_t p = 0;
  while (p < in.size() && (in[p] == '\r' || in[p] == '\n')) ++p;
  const size_t lineStart = p;
  // Request line: METHOD SP target [SP HTTP/x.y] CRLF, checked byte by byte as nginx does, so
  // that garbage is refused as soon as it shows.
  while (p < in.size() && methodChar(in[p])) ++p;
  if (p == in.size()) {
    if (p - lineStart > kWebRequestLineLimit) return bad(414);
    return std::nullopt;
  }
  if (in[p] != ' ' || p == lineStart) return bad();
  r.method.assign(in.substr(lineStart, p - lineStart));
  while (p < in.size() && in[p] == ' ') ++p;
  if (p == in.size()) return std::nullopt;
  if (in[p] != '/' && !((in[p] >= 'a' && in[p] <= 'z') || (in[p] >= 'A' && in[p] <= 'Z'))) {
    return bad();
  }
  const size_t lineEnd = in.find('\n', p);
  if (lineEnd == std::string_view::npos) {
    if (in.size() - lineStart > kWebRequestLineLimit) return bad(414);
    if (in.find('\0', p) != std::string_view::npos) return bad();
    return std::nullopt;
  }
  if (lineEnd - lineStart > kWebRequestLineLimit) return bad(414);
  std::string_view rest = in.substr(p, lineEnd - p);
  if (rest.ends_with('\r')) rest.remove_suffix(1);
  if (rest.find('\0') != std::string_view::npos || rest.find('\r') != std::string_view::npos) {
    return bad();
  }
  const size_t sp = rest.find(' ');
  std::string_view target = rest.substr(0, sp);
  if (target[0] != '/') {  // absolute form: scheme "://" host, then the path
    const size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return bad();
    const size_t path = target.find('/', scheme + 3);
    target = path == std::string_view::npos ? std::string_view("/") : target.substr(path);
  }
  r.target.assign(target);
  if (sp == std::string_view::npos) {
    r.http09 = true;
    if (r.method != "GET") return bad();
  } else {
    std::string_view v = TrimSpace(rest.substr(sp + 1));
    int major = 0, minor = 0;
    if (!v.starts_with("HTTP/")) return bad();
    v.remove_prefix(5);
    size_t i = 0;
    auto digits = [&](int& into) {
      const size_t from = i;
      while (i < v.size() && v[i] >= '0' && v[i] <= '9' && into < 1000) into = into * 10 + (v[i++] - '0');
      return i > from;
    };
    if (!digits(major) || i >= v.size() || v[i++] != '.' || !digits(minor) || i != v.size()) {
      return bad();
    }
    if (major > 1) return bad(505);
    if (major < 1) return bad();
    r.major = major;
    r.minor = minor;
  }
  size_t consumed = lineEnd + 1;
  if (!r.http09) {
    // Header lines up to the empty one.
    int hosts = 0;
    for (;;) {
      const size_t eol = in.find('\n', consumed);
      if (eol == std::string_view::npos) {
        if (in.size() - consumed > kWebHeaderLineLimit || in.size() > kWebHeaderLimit) {
          return bad(400, kHeaderTooLarge);
        }
        return std::nullopt;
      }
      if (eol - consumed > kWebHeaderLineLimit || eol + 1 > kWebHeaderLimit) {
        return bad(400, kHeaderTooLarge);
      }
      std::string_view line = in.substr(consumed, eol - consumed);
      consumed = eol + 1;
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.empty()) break;
      if (line.find('\0') != std::string_view::npos) return bad();
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) continue;  // ignored, as nginx does
      const std::string_view name = line.substr(0, colon);
      const std::string_view value = TrimSpace(line.substr(colon + 1));
      if (lower(name, "host")) {
        ++hosts;
        if (value.find_first_of("/\\") != std::string_view::npos) return bad();
      } else if (lower(name, "connection")) {
        r.connClose = r.connClose || hasToken(value, "close");
        r.connKeepAlive = r.connKeepAlive || hasToken(value, "keep-alive");
      } else if (lower(name, "content-length")) {
        if (r.contentLength >= 0 || value.empty()) return bad();
        int64_t n = 0;
        for (char c : value) {
          if (c < '0' || c > '9' || n > (int64_t{1} << 40)) return bad();
          n = n * 10 + (c - '0');
        }
        r.contentLength = n;
      } else if (lower(name, "transfer-encoding")) {
        if (!lower(value, "chunked")) return bad(501);
        r.chunked = true;
      }
    }
    if (hosts > 1) return bad();
    r.hasHost = hosts == 1;
    if (r.minor >= 1 && !r.hasHost) return bad();
    if (r.chunked && r.contentLength >= 0) return bad();
  }
  if (transport == WebTransport::kPlain) return bad(400, kPlainToTLS);
  if (r.contentLength > kWebBodyLimit) return bad(413);

  const bool keep = !last && !r.http09 && !r.connClose && !r.chunked &&
                    (r.minor >= 1 || r.connKeepAlive);
  auto answer = [&](int status, bool page = false) {
    WebReply out = reply(status, r, !keep, now, {}, page);
    out.consumed = consumed;
    out.body = r.contentLength > 0 ? r.contentLength : 0;
    return out;
  };
  if (r.method == "TRACE") return answer(405);
  const auto path = normalisePath(r.target);
  if (!path) return bad();
  const bool isGetOrHead = r.method == "GET" || r.method == "HEAD";
  if (!isGetOrHead && r.method != "POST") return answer(405);
  const bool exists = *path == "/" || *path == "/index.html";
  if (!exists) return answer(404);
  if (r.method == "POST") return answer(405);
  return answer(200, true);
}

}  // namespace velk::tunnel
