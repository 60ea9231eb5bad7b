/*
 * Turns lists of per-protocol proxies and bypass hosts into the single text values of a
 * SysProxySnapshot, and back. A plain "host:port" stands for one proxy shared by the whole list;
 * otherwise the entries are named by scheme. The functions work on their arguments alone and share
 * no state.
 */
#include "platform/sysproxy.hpp"

#include "common/hostport.hpp"
#include "common/text.hpp"

namespace velk::platform {

std::string RenderProxyServer(const std::vector<ProxyEndpoint>& eps) {
  bool same = !eps.empty();
  for (const auto& e : eps) {
    // One endpoint without a host rules out the short form: http and https at a:80 with no socks
    // give "http=a:80;https=a:80", since a plain "a:80" would be parsed as covering socks too.
    same = same && !e.host.empty() && e.host == eps[0].host && e.port == eps[0].port;
  }
  if (same) return JoinHostPort(eps[0].host, std::to_string(eps[0].port));
  std::string out;
  for (const auto& e : eps) {
    if (e.host.empty()) continue;
    if (!out.empty()) out += ';';
    out += e.scheme + "=" + JoinHostPort(e.host, std::to_string(e.port));
  }
  return out;
}

namespace {

bool parseEndpoint(std::string_view text, ProxyEndpoint& ep) {
  auto hp = SplitHostPort(TrimSpace(text));
  if (!hp) return false;
  int64_t port = 0;
  if (!ParseInt(hp->port, port) || port < 0 || port > 65535) return false;
  // Assigned after the checks, so a failed parse leaves ep as it was.
  ep.host = hp->host;
  ep.port = static_cast<int32_t>(port);
  return true;
}

}  // namespace

std::vector<ProxyEndpoint> ParseProxyServer(std::string_view server) {
  std::vector<ProxyEndpoint> out;
  if (server.find('=') == std::string_view::npos) {
    ProxyEndpoint ep;
    if (!parseEndpoint(server, ep)) return out;
    for (const char* scheme : {"http", "https", "socks"}) {
      ep.scheme = scheme;
      out.push_back(ep);
    }
    return out;
  }
  for (auto part : Split(server, ";")) {
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    ProxyEndpoint ep;
    ep.scheme = std::string(TrimSpace(part.substr(0, eq)));
    if (parseEndpoint(part.substr(eq + 1), ep)) out.push_back(std::move(ep));
  }
  return out;
}

std::string JoinBypass(const std::vector<std::string>& hosts) {
  std::string out;
  for (const auto& h : hosts) {
    if (!out.empty()) out += ';';
    out += h;
  }
  return out;
}

std::vector<std::string> SplitBypass(std::string_view text) {
  std::vector<std::string> out;
  for (auto part : Split(text, ";")) {
    auto t = TrimSpace(part);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// An absent value and an empty one differ, which is why the flags are compared besides the texts.
bool SameProxyValues(const SysProxySnapshot& a, const SysProxySnapshot& b) {
  return a.enable == b.enable && a.server == b.server && a.override == b.override &&
         a.hadServer == b.hadServer && a.hadOverride == b.hadOverride;
}

}  // namespace velk::platform
