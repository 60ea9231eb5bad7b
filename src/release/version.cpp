/*
 * Parses and orders three-part version numbers, and defines the release error values that IsKind
 * finds again at the root of a wrapped error; Compare goes through ParseVersion, so a malformed
 * version yields an error rather than an order.
 */
#include "release/version.hpp"

#include "common/format.hpp"
#include "common/text.hpp"
#include "release/errors.hpp"

namespace velk::release {

namespace {
constexpr int kComponentLimit = 1000000;
}

const Error& ErrSignature() {
  static const Error e("更新清单没有通过验签：不是官方签发的更新");
  return e;
}
const Error& ErrInvalid() {
  static const Error e("更新内容不合法");
  return e;
}
const Error& ErrMismatch() {
  static const Error e("更新包校验不对：内容与清单不一致");
  return e;
}
const Error& ErrNotPublished() {
  static const Error e("更新服务上还没有发布版本");
  return e;
}
const Error& ErrVersion() {
  static const Error e("版本号格式不对，应为 主版本.次版本.修订号（例如 1.2.3）");
  return e;
}

// Only the innermost cause counts, compared by text, so a wrapper that merely repeats the text
// does not match.
bool IsKind(const Error& err, const Error& kind) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Cause() == nullptr && e->Text() == kind.Text()) return true;
  }
  return false;
}

Result<Version> ParseVersion(std::string_view text) {
  auto bad = [&] { return Fail(Errorf("%w：%q", ErrVersion(), text)); };
  const auto parts = Split(text, ".");
  if (parts.size() != 3) return bad();
  Version v{};
  for (size_t i = 0; i < 3; ++i) {
    const std::string_view p = parts[i];
    if (p.empty() || p.size() > 7 || !AllDigits(p)) return bad();
    int64_t n = 0;
    for (char c : p) n = n * 10 + (c - '0');
    // Printing n back rejects leading zeros: "01" gives 1, which prints as "1".
    if (n >= kComponentLimit || std::to_string(n) != p) return bad();
    v[i] = static_cast<int>(n);
  }
  return v;
}

Result<int> Compare(std::string_view a, std::string_view b) {
  auto va = ParseVersion(a);
  if (!va) return Fail(va.error());
  auto vb = ParseVersion(b);
  if (!vb) return Fail(vb.error());
  // The first difference decides, numerically: 1.10.0 is newer than 1.9.9.
  for (size_t i = 0; i < 3; ++i) {
    if ((*va)[i] != (*vb)[i]) return (*va)[i] < (*vb)[i] ? -1 : 1;
  }
  return 0;
}

}  // namespace velk::release
