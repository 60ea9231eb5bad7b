/*
 * Reads a release envelope, checks its Ed25519 signature and turns the payload into a Manifest
 * whose contents are then checked. ReadEnvelope cuts the payload out as raw bytes, because the
 * signature covers exactly those bytes and JSON printed anew could differ in spacing or key order.
 * Envelope::Verify keeps a fixed order: sizes, signature, decodeManifest, Manifest::Validate.
 * Decoding checks types and leaves defaults for absent members; Validate refuses the empty or
 * out-of-range values that remain. The name and path rules also serve callers directly, as in the
 * download.
 */
#include "release/manifest.hpp"

#include <openssl/evp.h>
#include <unicode/uchar.h>

#include <ctime>
#include <memory>
#include <regex>

#include "common/codec.hpp"
#include "common/format.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "release/errors.hpp"
#include "release/version.hpp"

namespace velk::release {

namespace {

const std::regex& nameRe() {  // channel and platform
  static const std::regex re("^[a-z0-9][a-z0-9-]{0,31}$");
  return re;
}
const std::regex& hashRe() {
  static const std::regex re("^[0-9a-f]{64}$");
  return re;
}
const std::regex& extRe() {
  static const std::regex re("^\\.[A-Za-z0-9]{1,16}$");
  return re;
}

bool matches(const std::regex& re, std::string_view s) {
  // regex_match needs the whole text to fit, so a valid name with something after it fails.
  return std::regex_match(s.begin(), s.end(), re);
}

bool isLinuxPlatform(std::string_view p) { return p == "linux-amd64" || p == "linux-arm64"; }

// Letters, marks, numbers, punctuation and symbols, plus the ASCII space.
bool isPrint(char32_t r) {
  if (r == U' ') return true;
  const auto t = static_cast<UCharCategory>(u_charType(static_cast<UChar32>(r)));
  switch (t) {
    // Format characters include zero-width and text-direction marks, which can make a text look
    // different from what it contains. Spaces other than U+0020, such as the no-break space, are
    // refused as well.
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_UNASSIGNED:
      return false;
    default:
      return true;
  }
}

// ----- a minimal scanner over JSON already known to be well formed, for raw member bytes

size_t skipWS(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

size_t scanString(std::string_view s, size_t i) {  // s[i] == '"'
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      // Steps over the escaped character, so in "a\"b" the inner quote does not end the string.
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

/// The end of the value starting at `i` (after white space), or npos.
size_t scanValue(std::string_view s, size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  if (s[i] == '"') return scanString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // Braces and brackets share one counter; mismatched pairs are left to ParseJSON. For {"a":[1]}
    // the depth goes 1, 2, 1, 0 and the result is 9, one past the last brace.
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        // Strings are skipped whole, or a brace inside one would change the depth.
        i = scanString(s, i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return std::string_view::npos;
  }
  // A number or literal has no closing mark, so it ends at the next white space or punctuation, or
  // with the text.
  while (i < s.size() && std::string_view(" \t\r\n,]}{[\"").find(s[i]) == std::string_view::npos) {
    ++i;
  }
  return i;
}

struct rawMember {
  std::string key;
  // A view into the scanned text, valid only as long as that text is.
  std::string_view value;
};

/// The members of a well-formed object, values as raw bytes.
std::vector<rawMember> rawMembers(std::string_view obj) {
  std::vector<rawMember> out;
  size_t i = skipWS(obj, 0);
  if (i >= obj.size() || obj[i] != '{') return out;
  i = skipWS(obj, i + 1);
  while (i < obj.size() && obj[i] == '"') {
    const size_t keyEnd = scanString(obj, i);
    if (keyEnd == std::string_view::npos) break;
    auto key = ParseJSON(obj.substr(i, keyEnd - i));
    i = skipWS(obj, keyEnd);
    if (i >= obj.size() || obj[i] != ':') break;
    i = skipWS(obj, i + 1);
    const size_t end = scanValue(obj, i);
    if (end == std::string_view::npos) break;
    out.push_back({key && key->is_string() ? key->get<std::string>() : "", obj.substr(i, end - i)});
    i = skipWS(obj, end);
    if (i < obj.size() && obj[i] == ',') i = skipWS(obj, i + 1);
  }
  return out;
}

// ----- decoding the manifest like a typed record: unknown keys ignored, keys matched without
// regard to case, a value of the wrong type is an error.

const char* typeName(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

Error typeErr(const Json& v, std::string_view field, std::string_view want) {
  return Error(Sprintf("json: cannot unmarshal %s into field %s of type %s", typeName(v), field,
                       want));
}

Status getString(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = FindMember(obj, key);
  // Absent and null both leave out untouched: the field keeps its default, and Validate decides
  // whether that will do.
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return Fail(typeErr(*v, key, "string"));
  out = v->get<std::string>();
  return {};
}

Status getInt(const Json& obj, std::string_view key, int64_t& out) {
  const Json* v = FindMember(obj, key);
  if (v == nullptr || v->is_null()) return {};
  // The parser stores non-negative literals as unsigned, so -3 takes this branch and 5 the next
  // one. 9223372036854775808, one past INT64_MAX, is refused rather than wrapped, and so is a
  // fraction such as 1.5.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return {};
  }
  if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v->get<uint64_t>());
    return {};
  }
  return Fail(typeErr(*v, key, "int64"));
}

Result<FileEntry> decodeFile(const Json& v, std::string_view field) {
  FileEntry f;
  // A null gives an empty entry rather than an error; in the files list Validate then refuses it
  // for its empty name.
  if (v.is_null()) return f;
  if (!v.is_object()) return Fail(typeErr(v, field, "object"));
  if (auto st = getString(v, "name", f.Name); !st) return Fail(st.error());
  if (auto st = getInt(v, "size", f.Size); !st) return Fail(st.error());
  if (auto st = getString(v, "sha256", f.SHA256); !st) return Fail(st.error());
  return f;
}

Result<Manifest> decodeManifest(std::string_view payload) {
  auto doc = ParseJSON(payload);
  if (!doc) return Fail(doc.error());
  Manifest m;
  if (doc->is_null()) return m;
  if (!doc->is_object()) return Fail(typeErr(*doc, "manifest", "object"));
  const Json& o = *doc;
  for (auto [key, out] : {std::pair{"channel", &m.Channel}, {"platform", &m.Platform},
                          {"version", &m.Version}, {"notes", &m.Notes}}) {
    if (auto st = getString(o, key, *out); !st) return Fail(st.error());
  }
  if (auto st = getString(o, "published_at", m.PublishedAt); !st) return Fail(st.error());
  if (!m.PublishedAt.empty() || FindMember(o, "published_at") != nullptr) {
    const Json* v = FindMember(o, "published_at");
    // An absent or null time leaves PublishedUnix at its default, while an empty string counts as
    // present and fails to parse.
    if (v != nullptr && !v->is_null()) {
      auto t = ParseRFC3339(m.PublishedAt);
      if (!t) {
        return Fail(Error(Sprintf("parsing time %q as RFC 3339: cannot parse", m.PublishedAt)));
      }
      m.PublishedUnix = *t;
    }
  }
  if (const Json* p = FindMember(o, "package"); p != nullptr && !p->is_null()) {
    auto f = decodeFile(*p, "package");
    if (!f) return Fail(f.error());
    // decodeFile does not read a path, so it is fetched here. A name in the package object has its
    // type checked and is then dropped.
    if (auto st = getString(*p, "path", m.Package.Path); !st) return Fail(st.error());
    m.Package.Size = f->Size;
    m.Package.SHA256 = f->SHA256;
  }
  if (const Json* fs = FindMember(o, "files"); fs != nullptr && !fs->is_null()) {
    if (!fs->is_array()) return Fail(typeErr(*fs, "files", "array"));
    for (const Json& e : *fs) {
      auto f = decodeFile(e, "files");
      if (!f) return Fail(f.error());
      m.Files.push_back(std::move(*f));
    }
  }
  if (const Json* in = FindMember(o, "installer"); in != nullptr && !in->is_null()) {
    auto f = decodeFile(*in, "installer");
    if (!f) return Fail(f.error());
    m.Installer = std::move(*f);
  }
  return m;
}

}  // namespace

// A platform that does not start with "windows-" gets the Linux name, unknown ones included.
std::string_view MainExeName(std::string_view platform) {
  return platform.starts_with("windows-") ? kWindowsMainExe : kLinuxMainExe;
}

std::string_view HelperName(std::string_view platform) {
  return platform.starts_with("windows-") ? kWindowsHelperName : kLinuxHelperName;
}

std::optional<int64_t> ParseRFC3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|±hh:mm)
  auto num = [&](size_t at, size_t n, int& out) {
    // The bounds test comes first, so a field beyond the end of a short text fails without being
    // read.
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, sec;
  // The order matters: the length test stands before the fixed indexes up to s[16], which could
  // otherwise reach past a short text. 20 is the length of the shortest form,
  // YYYY-MM-DDTHH:MM:SSZ.
  if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' ||
      !num(8, 2, d) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' ||
      !num(14, 2, mi) || s[16] != ':' || !num(17, 2, sec)) {
    return std::nullopt;
  }
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    // A fraction needs at least one digit and is then dropped, so the result is in whole seconds.
    const size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return std::nullopt;
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) {
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh, om;
    if (!num(i + 1, 2, oh) || !num(i + 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
    // The offset is subtracted at the end, because local time east of UTC is ahead of it. On the
    // first day of the epoch, 08:00:00+08:00 has the offset 28800 and gives 28800 - 28800 = 0.
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  const std::tm before = tm;
  // timegm reads the fields as UTC, unlike mktime, so the machine's time zone has no influence.
  const time_t t = timegm(&tm);
  // timegm normalises an impossible date instead of failing: 30 February turns into a day in
  // March, and the changed fields give it away. The copy is needed because timegm rewrites tm.
  if (tm.tm_mday != before.tm_mday || tm.tm_mon != before.tm_mon) return std::nullopt;  // Feb 30
  return static_cast<int64_t>(t) - offset;
}

// Expects lower case. Windows reserves these names for devices, so they cannot serve as ordinary
// files. COM and LPT count with a single digit: "com1" is reserved, "com10" is not.
bool windowsReservedName(std::string_view b) {
  if (b == "con" || b == "prn" || b == "aux" || b == "nul") return true;
  return b.size() == 4 && (b.starts_with("com") || b.starts_with("lpt")) && b[3] >= '0' &&
         b[3] <= '9';
}

// The Windows rules apply on Linux too, so one name is judged alike everywhere. An extension is
// required: "velk.tar.gz" passes with ".gz", while a name without a dot fails.
bool SafeFileName(std::string_view name) {
  if (name.empty() || name.size() > kMaxFileName || TrimSpace(name) != name) return false;
  if (name.front() == '.' || name.back() == '.') return false;
  // Refusing both separators and the colon keeps a name from pointing into another folder or
  // drive; the others are characters Windows does not allow in file names.
  if (name.find_first_of("/\\:<>|\"?*") != std::string_view::npos) return false;
  if (name.find("..") != std::string_view::npos) return false;
  if (!ValidUTF8(name)) return false;
  for (unsigned char c : name) {
    if (c < 32 || c == 127) return false;
  }
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  if (!matches(extRe(), ToLowerASCII(name.substr(dot)))) return false;
  return !windowsReservedName(ToLower(name.substr(0, dot)));
}

bool ValidDownloadPath(std::string_view path) {
  constexpr std::string_view kPrefix = "download/";
  if (!path.starts_with(kPrefix)) return false;
  // Requiring exactly a version and a file name fixes the depth: "download/1.2.3/a.zip" passes,
  // while "download/a.zip" and "download/1.2.3/x/a.zip" do not.
  const auto parts = Split(path.substr(kPrefix.size()), "/");
  return parts.size() == 2 && ParseVersion(parts[0]).has_value() && SafeFileName(parts[1]);
}

std::string Manifest::FileHash(std::string_view name) const {
  for (const auto& f : Files) {
    if (f.Name == name) return f.SHA256;
  }
  // An unlisted name gives an empty text, which cannot equal a real hash.
  return {};
}

Status Manifest::Validate() const {
  // The text carries the kind and the detail, while wrapping keeps ErrInvalid in the chain, where
  // IsKind can find it.
  auto invalid = [](std::string text) { return Fail(Error::Wrapped(
      std::string(ErrInvalid().Text()) + "：" + text, ErrInvalid())); };
  if (!ParseVersion(Version)) return invalid(Sprintf("版本号 %q", Version));
  if (!matches(nameRe(), Channel)) return invalid(Sprintf("渠道名 %q", Channel));
  if (!matches(nameRe(), Platform)) return invalid(Sprintf("平台 %q", Platform));
  size_t points = 0;
  bool invisible = false;
  for (size_t i = 0; i < Notes.size();) {
    // The limit counts code points, not bytes: "é" adds 1 to points although it advances i by 2.
    auto [r, n] = DecodeRune(std::string_view(Notes).substr(i));
    i += n;
    ++points;
    if (r != U'\n' && r != U'\r' && r != U'\t' && !isPrint(r)) invisible = true;
  }
  if (points > kMaxNotes) return invalid(Sprintf("更新说明超过 %d 个字符", kMaxNotes));
  if (invisible) return invalid("更新说明里有不可见字符");
  // The path must lie under the manifest's own version. The slash closing the prefix keeps version
  // 1.2.3 from accepting a path under 1.2.30.
  if (!ValidDownloadPath(Package.Path) || !Package.Path.starts_with("download/" + Version + "/")) {
    return invalid(Sprintf("更新包路径 %q 与版本 %s 对不上", Package.Path, Version));
  }
  if (Package.Size < 1 || Package.Size > kMaxPackage || !matches(hashRe(), Package.SHA256)) {
    return invalid("更新包大小或哈希");
  }
  if (Files.empty() || Files.size() > kMaxFiles) {
    return invalid(Sprintf("更新包文件数 %d", Files.size()));
  }
  // On Linux the program is a bare "velk", which the portable name rule would refuse.
  const bool linux = isLinuxPlatform(Platform);
  // What is left of the total size allowance. Each size is compared before it is subtracted, so
  // the sum cannot overflow: with a limit of 100, a file of 60 leaves 40 and a following 50 is
  // refused.
  int64_t room = kMaxFilesTotal;
  for (size_t i = 0; i < Files.size(); ++i) {
    const FileEntry& f = Files[i];
    const std::string lower = ToLower(f.Name);
    // Compared in lower case, because on Windows a name differing only in case would hit the same
    // file.
    if (lower == kStagedName || lower == kWindowsHelperName || lower == kLinuxHelperName) {
      return invalid(Sprintf("文件名 %s 是客户端更新时自用的名字", f.Name));
    }
    bool dup = false;
    for (size_t j = 0; j < i; ++j) dup = dup || Files[j].Name == f.Name;
    const bool safe = SafeFileName(f.Name) || (linux && f.Name == kLinuxMainExe);
    if (!safe || dup) return invalid(Sprintf("文件名 %q", f.Name));
    // A listed file may be empty, unlike the package itself, which needs at least one byte.
    if (f.Size < 0 || f.Size > room || !matches(hashRe(), f.SHA256)) {
      return invalid(Sprintf("文件 %s 的大小或哈希", f.Name));
    }
    room -= f.Size;
  }
  if (Platform == "windows-amd64" || linux) {
    bool present = false;
    for (const auto& f : Files) present = present || f.Name == MainExeName(Platform);
    if (!present) return invalid(Sprintf("更新包里没有主程序 %s", MainExeName(Platform)));
  }
  // A manifest without an installer is valid; one that is present must be an ".exe" in either
  // case, whatever the platform.
  if (Installer) {
    const auto& in = *Installer;
    const size_t dot = in.Name.rfind('.');
    const bool exe = dot != std::string::npos && ToLowerASCII(in.Name.substr(dot)) == ".exe";
    if (!SafeFileName(in.Name) || !exe || in.Size < 1 || in.Size > kMaxPackage ||
        !matches(hashRe(), in.SHA256)) {
      return invalid(Sprintf("安装包 %q 的大小或哈希", in.Name));
    }
  }
  return {};
}

bool VerifyEd25519(std::string_view publicKey, std::string_view message,
                   std::string_view signature) {
  // The lengths are checked first because the key is handed to OpenSSL as a bare pointer with a
  // fixed length of 32.
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(publicKey.data()), 32),
      &EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so the digest type stays null and the message is verified in one
  // call, without update steps.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  // Only 1 means a good signature. Errors can give negative values, which would count as true if
  // the result were used directly.
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

Result<Envelope> ReadEnvelope(std::string_view data) {
  if (data.empty() || data.size() > kMaxEnvelope) {
    return Fail(Errorf("%w：清单文件为空或过大", ErrInvalid()));
  }
  auto notJSON = [](const Error& e) { return Fail(Errorf("%w：清单文件不是合法 JSON：%v",
                                                         ErrInvalid(), e)); };
  // The first value is cut out before parsing, so that content after it gets an error of its own
  // and the raw members come from the same bytes that were parsed.
  const size_t start = skipWS(data, 0);
  const size_t end = scanValue(data, start);
  if (end == std::string_view::npos) return notJSON(Error("unexpected EOF"));
  const std::string_view first = data.substr(start, end - start);
  auto doc = ParseJSON(first);
  if (!doc) return notJSON(doc.error());
  if (!doc->is_object() && !doc->is_null()) {
    return notJSON(typeErr(*doc, "envelope", "object"));
  }
  if (skipWS(data, end) != data.size()) {
    return Fail(Errorf("%w：清单文件末尾有多余内容", ErrInvalid()));
  }
  Envelope env;
  for (const auto& m : rawMembers(first)) {
    // Copied without parsing: a payload written as {"a": 1} keeps its inner space, on which the
    // signature depends. When a key is repeated, the last one wins.
    if (KeyMatches(m.key, "payload")) env.Payload = std::string(m.value);
    if (KeyMatches(m.key, "signature")) {
      auto v = ParseJSON(m.value);
      if (v && v->is_null()) {
        // A null signature counts as none, so the envelope can still be read but fails in Verify
        // by its signature length.
        env.Signature.clear();
        continue;
      }
      if (!v || !v->is_string()) return notJSON(typeErr(v ? *v : Json(), "signature", "[]byte"));
      auto sig = DecodeBase64Std(v->get<std::string>());
      if (!sig) return notJSON(Error("illegal base64 data in signature"));
      env.Signature = std::move(*sig);
    }
  }
  if (env.Payload.empty()) return Fail(Errorf("%w：清单文件里没有 payload", ErrInvalid()));
  return env;
}

Result<Manifest> Envelope::Verify(std::string_view publicKey) const {
  if (Payload.empty() || Payload.size() > kMaxPayload) {
    return Fail(Errorf("%w：清单为空或超过 %d 字节", ErrInvalid(), kMaxPayload));
  }
  // A wrong key length is a fault of this program's setup rather than of the envelope, and its
  // error carries none of the release kinds.
  if (publicKey.size() != kPublicKeySize) return Fail(Error("更新签名公钥长度不对"));
  if (!VerifyEd25519(publicKey, Payload, Signature)) return Fail(ErrSignature());
  auto m = decodeManifest(Payload);
  // Decoding errors have no kind yet and get ErrInvalid here; those from Validate already wrap it
  // and pass through unchanged.
  if (!m) return Fail(Errorf("%w：%v", ErrInvalid(), m.error()));
  if (auto st = m->Validate(); !st) return Fail(st.error());
  return m;
}

}  // namespace velk::release
