/*
 * Fetches the signed release manifest of a channel and streams the package it names to a writer,
 * blocking the caller. Fetch runs get, then ReadEnvelope, then Verify, and compares channel and
 * platform last, so the manifest is not used before its signature holds. Download feeds the body
 * piece by piece into a HashCopy, whose Finish gives the verdict. Both go through doRequest, which
 * drives a private event loop and watches the Cancel flag. The replaceable verification key is
 * state shared by the whole process.
 */
#include "release/client.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/url/parse.hpp>

#include <atomic>
#include <cctype>
#include <chrono>
#include <utility>

#include "common/format.hpp"
#include "common/codec.hpp"
#include "common/hostport.hpp"
#include "common/text.hpp"
#include "http/client.hpp"
#include "release/errors.hpp"

#ifndef VELK_UPDATE_URL_DEFAULT
#define VELK_UPDATE_URL_DEFAULT ""
#endif
#ifndef VELK_RELEASE_PUBKEY
#define VELK_RELEASE_PUBKEY ""
#endif

namespace velk::release {

namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 15s;
constexpr auto kFetchTimeout = 25s;
constexpr std::string_view kBadURL = "更新服务地址不合法，应类似 https://update.example.com";

http::ClientOptions baseOptions(const Client& c) {
  http::ClientOptions opt;
  opt.proxy = http::ProxyConfigFromEnv();
  opt.extraCAPem = c.ExtraCAPem;
  opt.dial = [](const Context& ctx, std::string_view network,
                std::string_view address) -> Task<Result<ConnPtr>> {
    co_return co_await DialTCP(ctx, network, address, kConnectTimeout);
  };
  return opt;
}

// One request on an event loop of its own, run on the calling thread; a raised cancel flag
// aborts it within a tenth of a second.
Result<http::Response> doRequest(const Context& ctx, http::Request req,
                                 const http::ClientOptions& opt,
                                 const std::shared_ptr<const std::atomic<bool>>& cancel) {
  net::io_context ioc(1);
  net::cancellation_signal abort;
  auto fut = net::co_spawn(ioc, http::Do(ctx, std::move(req), opt),
                           net::bind_cancellation_slot(abort.slot(), net::use_future));
  bool aborted = false;
  // The loop stops by itself once the request has finished and no work is left. It keeps running
  // after an abort too, so the coroutine can unwind while ioc and abort still exist.
  while (!ioc.stopped()) {
    ioc.run_for(100ms);
    if (!aborted && cancel && cancel->load()) {
      aborted = true;
      // Nothing else runs this loop, so the signal may be raised from here.
      abort.emit(net::cancellation_type::terminal);
    }
  }
  try {
    // Failures the request reports come back inside the Result; get rethrows what the coroutine
    // threw, and that becomes an ordinary error here.
    return fut.get();
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

// A Content-Length that disagrees with the manifest's size.
Status statedSize(const http::Response& head, int64_t size) {
  const std::string_view cl = http::HeaderValue(head.headers, "Content-Length");
  int64_t stated = 0;
  // A missing or unreadable header passes, as with a chunked response; HashCopy then settles the
  // size. With a manifest size of 1000, a stated 900 fails here.
  if (!cl.empty() && ParseInt(cl, stated) && stated != size) {
    return Fail(Errorf("%w：服务端说更新包是 %d 字节，清单写的是 %d 字节", ErrMismatch(), stated,
                       size));
  }
  return {};
}

// Go's url.QueryEscape.
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned, since isalnum is undefined for negative values and the shift must
  // give 0 to 15. "1.2 β" becomes "1.2+%CE%B2".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string_view CurrentPlatform() {
#if defined(__aarch64__)
  return "linux-arm64";
#else
  return "linux-amd64";
#endif
}

Result<std::string> DecodeHex(std::string_view text) {
  auto b = HexDecode(TrimSpace(text));
  if (!b) return Fail(Error("不是合法的十六进制"));
  return *b;
}

std::string DefaultBaseURL() { return VELK_UPDATE_URL_DEFAULT; }

namespace {
std::optional<std::string>& keyOverride() {
  // Holds no value until SetDefaultPublicKey runs. Access takes no lock, so the replacement has to
  // happen before other threads read the key.
  static std::optional<std::string> k;
  return k;
}
}  // namespace

std::string DefaultPublicKey() {
  if (keyOverride()) return *keyOverride();
  auto k = DecodeHex(VELK_RELEASE_PUBKEY);
  // A built-in text that is not hex gives an empty key, which Envelope::Verify refuses, so a bad
  // key fails the check instead of skipping it.
  return k ? *k : std::string();
}

void SetDefaultPublicKey(std::string raw) { keyOverride() = std::move(raw); }

bool isLoopbackHost(std::string_view host) {
  if (EqualFoldASCII(host, "localhost")) return true;
  // A URL carries an IPv6 host in brackets: "[::1]" is cut to "::1" before parsing. Names other
  // than localhost are not resolved, so they do not count as loopback.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto ip = IP::Parse(host);
  return ip && ip->IsLoopback();
}

Status ValidBaseURL(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  auto u = boost::urls::parse_absolute_uri(boost::core::string_view(t.data(), t.size()));
  if (!u) return Fail(Error(std::string(kBadURL)));
  const std::string scheme = ToLowerASCII(std::string(u->scheme()));
  // The base has to be a bare origin, because get and Download append their paths to it as plain
  // text; after a query or fragment they would no longer be a path.
  if (u->encoded_host().empty() || (scheme != "https" && scheme != "http") || u->has_userinfo() ||
      u->has_query() || u->has_fragment()) {
    return Fail(Error(std::string(kBadURL)));
  }
  const auto path = u->encoded_path();
  if (!path.empty() && path != "/") return Fail(Error("更新服务地址不能带路径"));
  if (scheme == "http" && !isLoopbackHost(std::string(u->encoded_host()))) {
    return Fail(Error("更新服务地址必须用 https（只有本机回环地址可以用 http）"));
  }
  return {};
}

Result<std::unique_ptr<Client>> NewClient(std::string_view base, std::string_view pub,
                                          std::string_view userAgent) {
  if (auto st = ValidBaseURL(base); !st) return Fail(st.error());
  auto c = std::make_unique<Client>();
  std::string_view b = base;
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  c->Base = std::string(b);
  c->Pub = std::string(pub);
  c->UserAgent = std::string(userAgent);
  return c;
}

std::string URL(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(base) + "/" + std::string(path);
}

std::string PackageURL(const Manifest& m, std::string_view base) {
  return URL(base, m.Package.Path);
}

std::string InstallerURL(const Manifest& m, std::string_view base) {
  if (!m.Installer) return {};
  return URL(base, "download/" + m.Version + "/" + m.Installer->Name);
}

Result<std::string> Client::get(const Context& ctx, std::string_view path, size_t limit) const {
  http::Request req;
  req.url = Base + std::string(path);
  req.headers = {{"User-Agent", UserAgent}, {"Accept", "application/json"}};
  http::ClientOptions opt = baseOptions(*this);
  opt.bodyLimit = limit;
  // Cutting bounds the memory a long reply can take. An envelope cut short then normally shows up
  // in ReadEnvelope as incomplete JSON.
  opt.bodyLimitMode = http::BodyLimit::kCut;
  auto r = doRequest(ctx, std::move(req), opt, Cancel);
  if (!r) return Fail(r.error());
  if (r->status == 404) return Fail(ErrNotPublished());
  if (r->status != 200) return Fail(Error(Sprintf("更新服务返回 HTTP %d", r->status)));
  return std::move(r->body);
}

Result<Fetched> Client::Fetch(const Context& ctx, std::string_view version) const {
  // Covers the whole request, connecting included. Download sets no such limit and relies on the
  // caller's context and Cancel.
  const Context c = ctx.WithTimeout(kFetchTimeout);
  auto body = get(c, "/update/" + Channel + "/latest.json?v=" + queryEscape(version),
                  kEnvelopeLimit);
  if (!body) return Fail(body.error());
  auto env = ReadEnvelope(*body);
  if (!env) return Fail(env.error());
  auto m = env->Verify(Pub);
  if (!m) return Fail(m.error());
  // The signature does not settle this: a manifest signed for another channel or platform verifies
  // too and has to be refused here.
  if (m->Channel != Channel || m->Platform != Platform) {
    return Fail(Errorf("%w：清单的渠道 %s / 平台 %s 与要的不一致", ErrInvalid(), m->Channel,
                       m->Platform));
  }
  return Fetched{std::move(*body), std::move(*m)};
}

Result<Manifest> Client::Latest(const Context& ctx, std::string_view version) const {
  auto f = Fetch(ctx, version);
  if (!f) return Fail(f.error());
  return std::move(f->manifest);
}

Status Client::Download(const Context& ctx, const Manifest& m, Writer& w,
                        const std::function<void(int64_t, int64_t)>& progress) const {
  // Validate applies the same rule, but the path goes straight into the URL below and nothing here
  // shows that m has been validated.
  if (!ValidDownloadPath(m.Package.Path)) {
    return Fail(Errorf("%w：更新包路径 %q", ErrInvalid(), m.Package.Path));
  }
  http::Request req;
  req.url = Base + "/" + m.Package.Path;
  req.headers = {{"User-Agent", UserAgent}};
  http::ClientOptions opt = baseOptions(*this);
  // One byte past the size is enough to tell an overlong body.
  opt.bodyLimit = static_cast<size_t>(m.Package.Size) + 1;
  opt.bodyLimitMode = http::BodyLimit::kCut;
  opt.keepPartialBody = true;
  const int64_t total = m.Package.Size;
  ProgressFn report;
  if (progress) report = [&](int64_t done) { progress(done, total); };
  // The package goes to the writer as it arrives: nothing near its size is held in memory.
  HashCopy copy(w, total, m.Package.SHA256, report);
  // Keeps the sink's own error, so that a kind such as ErrMismatch reaches the caller whatever
  // doRequest makes of the stopped transfer.
  std::optional<Error> refused;
  bool headChecked = false;
  // Capturing locals by reference works because doRequest returns after its loop has run out of
  // work.
  opt.bodySink = [&](const http::Response& head, std::string_view piece) -> Status {
    if (head.status != 200) return {};  // an error page is not kept
    // The stated length is compared on the first piece, before a byte of it reaches the writer.
    if (!std::exchange(headChecked, true)) {
      if (auto st = statedSize(head, total); !st) {
        refused = st.error();
        return st;
      }
    }
    auto st = copy.Add(piece);
    if (!st) refused = st.error();
    return st;
  };
  auto r = doRequest(ctx, std::move(req), opt, Cancel);
  if (refused) return Fail(*refused);
  if (!r) return Fail(r.error());
  if (r->status != 200) {
    return Fail(Error(Sprintf("下载更新包失败：更新服务返回 HTTP %d", r->status)));
  }
  // Repeated for a response whose body did not reach the sink.
  if (auto st = statedSize(*r, total); !st) return st;
  // Finish gets the body error as well, so a transfer that broke off is judged together with its
  // size and hash.
  return copy.Finish(r->bodyError);
}

}  // namespace velk::release
