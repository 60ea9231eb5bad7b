#pragma once
// One error type for the whole system: a message, an optional kind and an optional wrapped
// cause. The message already holds the whole chain's text (as "%w" formatting does), while the
// cause keeps the chain inspectable so callers can test for a kind anywhere in it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <tl/expected.hpp>

namespace velk {

/// Error kinds a caller may test for through a wrapped chain.
enum class ErrorKind {
  kNone = 0,
  kTimeout,      // a deadline passed ("i/o timeout")
  kClosed,       // use of a closed connection
  kEOF,          // the peer ended the stream
  kRefused,      // connection refused
  kReset,        // connection reset by peer
  kNoSuchHost,   // name resolution found nothing
  kCanceled,     // the caller's context was cancelled
  kURL,          // an HTTP client operation on a URL (carries UrlOp)
  kInvalid,      // bad input
  kNotExist,     // a file that does not exist
};

/// Op and URL of a failed HTTP client request, as in "Get \"url\": cause".
struct UrlOp {
  std::string op;
  std::string url;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kNone)
      : text_(std::move(text)), kind_(kind) {}

  /// Wraps `cause` under `text`; `text` is expected to already contain the cause's text.
  static Error Wrapped(std::string text, Error cause, ErrorKind kind = ErrorKind::kNone);
  /// An HTTP client failure: text "<op> \"<url>\": <cause>", kind kURL.
  static Error Url(std::string op, std::string url, Error cause);
  /// Maps a platform error code to the texts users see ("connection refused", "i/o timeout"…).
  static Error FromCode(const std::error_code& ec);

  const std::string& Text() const { return text_; }
  const char* what() const { return text_.c_str(); }
  ErrorKind Kind() const { return kind_; }
  const Error* Cause() const { return cause_.get(); }
  const UrlOp* Url() const { return url_ ? &*url_ : nullptr; }

  /// True when this error or any error it wraps has the kind.
  bool Is(ErrorKind kind) const;
  /// The first error in the chain with the kind, or null.
  const Error* Find(ErrorKind kind) const;

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::kNone;
  std::shared_ptr<const Error> cause_;
  std::optional<UrlOp> url_;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> Fail(std::string text, ErrorKind kind = ErrorKind::kNone) {
  return tl::unexpected<Error>(Error(std::move(text), kind));
}

}  // namespace velk
