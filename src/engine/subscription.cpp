/*
 * Fetches a subscription body with one HTTP request: the address is trimmed and its scheme
 * checked, then the status and the body's read error are tested before the body is moved out, and
 * a failed request is reported with its URL shortened.
 */
#include "engine/subscription.hpp"

#include "common/format.hpp"
#include "common/text.hpp"
#include "http/client.hpp"

namespace velk::engine {

Task<Result<std::string>> FetchSubscription(const Context& ctx, std::string_view url) {
  const std::string u(TrimSpace(url));
  if (u.empty()) co_return Fail("订阅地址为空");
  if (!u.starts_with("http://") && !u.starts_with("https://")) {
    co_return Fail("订阅地址必须以 http:// 或 https:// 开头");
  }

  http::Request req;
  req.url = u;
  req.headers.push_back({"User-Agent", std::string(kSubscriptionUserAgent)});
  // No timeout of our own: the caller's deadline bounds the whole fetch.
  http::ClientOptions opt;
  opt.bodyLimit = kSubscriptionLimit;
  opt.bodyLimitMode = http::BodyLimit::kCut;
  opt.keepPartialBody = true;  // a body read error is reported as it is, after the status
  auto resp = co_await http::Do(ctx, std::move(req), opt);
  if (!resp) co_return Fail(redactURLErr(resp.error()));
  // Only 200 passes, so a 204 or 206 is reported as an error too.
  if (resp->status != 200) co_return Fail(Sprintf("订阅返回 HTTP %d", resp->status));
  if (resp->bodyError) co_return Fail(*resp->bodyError);
  co_return std::move(resp->body);
}

Error redactURLErr(const Error& err) {
  const Error* ue = err.Find(ErrorKind::kURL);
  if (ue == nullptr || ue->Url() == nullptr) return err;
  std::string shortURL = ue->Url()->url;
  if (size_t cut = shortURL.find_first_of("?#"); cut != std::string::npos) {
    shortURL.resize(cut);
    shortURL += "…";
  }
  const Error inner = ue->Cause() != nullptr ? *ue->Cause() : Error();
  return Errorf("%s %q: %w", ue->Url()->op, shortURL, inner);
}

}  // namespace velk::engine
