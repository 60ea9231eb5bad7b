/*
 * Pins down the rules a manifest must meet before it is believed: version syntax, file names,
 * field limits, and the signed envelope around it all. An envelope is read first, which keeps the
 * payload's bytes untouched, then verified with a public key, which checks the signature over
 * those bytes and afterwards the content. Most cases start from one valid manifest or envelope and
 * alter a single thing, so the message names the rule that was hit. Messages are mostly compared
 * in full, which makes their wording and the order of the checks part of what is tested.
 */
#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "common/json.hpp"
#include "release/errors.hpp"
#include "release/manifest.hpp"
#include "release/version.hpp"
#include "unit/release/release_fixture.hpp"

namespace velk::release {
namespace {

using test::TestKey;

// Has the shape of a SHA-256 in hex, 64 digits, without being the hash of anything. Pass a
// lower-case hex digit, since upper case is refused.
std::string hash(char c) { return std::string(64, c); }

// The baseline for the edits below. It also covers values that must stay legal: tab, CR and LF in
// the notes, and a file of 0 bytes.
Manifest validManifest() {
  Manifest m;
  m.Channel = "stable";
  m.Platform = "windows-amd64";
  m.Version = "1.2.3";
  m.PublishedAt = "2026-03-01T10:00:00+08:00";
  m.Notes = "修复\t若干问题\r\n";
  m.Package = {"download/1.2.3/velk.zip", 100, hash('a')};
  m.Files = {{std::string(kWindowsMainExe), 10, hash('b')}, {"a.dll", 0, hash('c')}};
  return m;
}

TEST(Version, ParseAndCompare) {
  for (const char* ok : {"1.2.3", "0.0.0", "999999.0.10"}) {
    EXPECT_TRUE(ParseVersion(ok)) << ok;
  }
  // A version is exactly three plain decimal numbers: no sign, prefix, leading zero or surrounding
  // space. 999999 is accepted as a part and 1000000 is not.
  for (const char* bad : {"1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.2.-3", "1.2.1000000",
                          "1.2.3 ", "", "1..3", "1.2.+3"}) {
    auto v = ParseVersion(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_TRUE(IsKind(v.error(), ErrVersion()));
    EXPECT_EQ(v.error().Text(), std::string(ErrVersion().Text()) + "：\"" + bad + "\"");
  }
  // Parts compare as numbers: 10 beats 9, where comparing text would put "1.10.0" before "1.9.9".
  EXPECT_EQ(*Compare("1.10.0", "1.9.9"), 1);
  EXPECT_EQ(*Compare("1.2.3", "1.2.3"), 0);
  EXPECT_EQ(*Compare("0.9.9", "1.0.0"), -1);
  EXPECT_FALSE(Compare("x", "1.0.0"));
}

TEST(Names, SafeFileNameAndDownloadPath) {
  // Windows device names are refused with an extension too, in either case. The rest break the
  // name rules: no extension, a leading dot or space, a trailing dot, two dots in a row,
  // separators, or an extension with an underscore or 17 letters.
  for (const char* bad : {"CON.txt", "con.TXT", "Lpt9.dll", "readme", ".env", "a..b.txt", "a.txt.",
                          " a.txt", "a/b.txt", "a\\b.txt", "a:b.txt", "a?.txt", "a.t_t",
                          "a.abcdefghijklmnopq"}) {
    EXPECT_FALSE(SafeFileName(bad)) << bad;
  }
  // COM10 and console merely begin like device names, and non-ASCII letters are allowed.
  for (const char* ok : {"COM10.txt", "console.exe", "a.txt", "VELK加速器.exe", "x.DLL", "nul.tar.gz"}) {
    EXPECT_TRUE(SafeFileName(ok)) << ok;
  }
  EXPECT_FALSE(SafeFileName(std::string(117, 'a') + ".txt"));  // 121 bytes
  // 116 + 4 = 120 bytes, the longest name accepted.
  EXPECT_TRUE(SafeFileName(std::string(116, 'a') + ".txt"));
  // 0x01 is a control character, and the byte 0xff in the next check cannot occur in UTF-8.
  EXPECT_FALSE(SafeFileName(std::string("a\x01.txt")));
  EXPECT_FALSE(SafeFileName(std::string("a\xff.txt")));

  // The shape is download, a full three-part version and one file name; deeper folders, dot-dot
  // and an empty name all fail.
  EXPECT_TRUE(ValidDownloadPath("download/1.2.3/p.zip"));
  for (const char* bad : {"download/1.2.3/../p.zip", "download/1.2/p.zip", "x/1.2.3/p.zip",
                          "download/1.2.3/sub/p.zip", "download/1.2.3/"}) {
    EXPECT_FALSE(ValidDownloadPath(bad)) << bad;
  }
}

TEST(Manifest, ValidateRulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(Manifest&)> edit;
    std::string want;  // empty: valid
  };
  const std::string inv = std::string(ErrInvalid().Text()) + "：";
  const std::vector<Case> cases = {
      {"valid", [](Manifest&) {}, ""},
      {"bad version first", [](Manifest& m) { m.Version = "1.2"; m.Channel = "X"; },
       inv + "版本号 \"1.2\""},
      {"channel", [](Manifest& m) { m.Channel = "Stable"; }, inv + "渠道名 \"Stable\""},
      {"platform", [](Manifest& m) { m.Platform = "-win"; }, inv + "平台 \"-win\""},
      {"notes too long", [](Manifest& m) { m.Notes = std::string(4001, 'a'); },
       inv + "更新说明超过 4000 个字符"},
      {"notes 4000 CJK", [](Manifest& m) {
         m.Notes.clear();
         for (int i = 0; i < 4000; ++i) m.Notes += "字";
       }, ""},
      {"zero-width space", [](Manifest& m) { m.Notes = "a\u200Bb"; }, inv + "更新说明里有不可见字符"},
      {"ideographic space", [](Manifest& m) { m.Notes = "a\u3000b"; }, inv + "更新说明里有不可见字符"},
      {"form feed", [](Manifest& m) { m.Notes = "a\fb"; }, inv + "更新说明里有不可见字符"},
      {"package path version", [](Manifest& m) { m.Package.Path = "download/1.2.4/velk.zip"; },
       inv + "更新包路径 \"download/1.2.4/velk.zip\" 与版本 1.2.3 对不上"},
      {"package size", [](Manifest& m) { m.Package.Size = kMaxPackage + 1; }, inv + "更新包大小或哈希"},
      {"package hash case", [](Manifest& m) { m.Package.SHA256 = std::string(64, 'A'); },
       inv + "更新包大小或哈希"},
      {"no files", [](Manifest& m) { m.Files.clear(); }, inv + "更新包文件数 0"},
      {"65 files", [](Manifest& m) {
         // 63 added to the two already there makes 65. The names differ, so the count is the only
         // fault.
         for (int i = 0; i < 63; ++i) m.Files.push_back({"f" + std::to_string(i) + ".txt", 1, hash('d')});
       }, inv + "更新包文件数 65"},
      {"reserved", [](Manifest& m) { m.Files.push_back({"Staged.JSON", 1, hash('d')}); },
       inv + "文件名 Staged.JSON 是客户端更新时自用的名字"},
      {"duplicate", [](Manifest& m) { m.Files.push_back({"a.dll", 1, hash('d')}); },
       inv + "文件名 \"a.dll\""},
      {"case differs is not duplicate", [](Manifest& m) { m.Files.push_back({"A.dll", 1, hash('d')}); },
       ""},
      {"unsafe", [](Manifest& m) { m.Files.push_back({"../x.dll", 1, hash('d')}); },
       inv + "文件名 \"../x.dll\""},
      {"negative size", [](Manifest& m) { m.Files[1].Size = -1; }, inv + "文件 a.dll 的大小或哈希"},
      {"two half GiB pass", [](Manifest& m) {
         // kMaxPackage is 512 MiB, so one file may be that large and two together, 1 GiB, still
         // pass.
         m.Files[0].Size = kMaxPackage;
         m.Files[1].Size = kMaxPackage;
       }, ""},
      {"three do not", [](Manifest& m) {
         m.Files[0].Size = kMaxPackage;
         m.Files[1].Size = kMaxPackage;
         // Each size is allowed by itself; the running total goes over at the third file, which is
         // why c.dll is the one named.
         m.Files.push_back({"c.dll", kMaxPackage, hash('d')});
       }, inv + "文件 c.dll 的大小或哈希"},
      {"main exe case", [](Manifest& m) { m.Files[0].Name = "velk加速器.exe"; },
       inv + "更新包里没有主程序 VELK加速器.exe"},
      {"other platform needs no main exe", [](Manifest& m) {
         // Only Windows and Linux manifests are shown to need a main program, so renaming it away
         // is accepted here.
         m.Platform = "darwin-arm64";
         m.Files[0].Name = "x.exe";
       }, ""},
      {"linux main exe", [](Manifest& m) {
         m.Platform = "linux-amd64";
         m.Files[0].Name = "velk";
       }, ""},
      {"linux without main exe", [](Manifest& m) { m.Platform = "linux-arm64"; },
       inv + "更新包里没有主程序 velk"},
      {"bare name only for the linux main exe", [](Manifest& m) {
         m.Platform = "linux-amd64";
         m.Files[0].Name = "velk";
         // A name without an extension is normally unsafe. The exception covers velk itself and
         // does not extend to other files on Linux.
         m.Files.push_back({"other", 1, hash('d')});
       }, inv + "文件名 \"other\""},
      {"installer not exe", [](Manifest& m) { m.Installer = FileEntry{"setup.msi", 1, hash('e')}; },
       inv + "安装包 \"setup.msi\" 的大小或哈希"},
      {"installer ok", [](Manifest& m) { m.Installer = FileEntry{"Setup.EXE", 1, hash('e')}; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = validManifest();
    c.edit(m);
    auto st = m.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.want);
      EXPECT_TRUE(IsKind(st.error(), ErrInvalid()));
    }
  }
}

std::string payloadOf(const Manifest& m) { return ManifestJSON(m); }

TEST(Envelope, ReadAndVerify) {
  const auto& key = TestKey();
  Manifest m = validManifest();
  const std::string payload = payloadOf(m);
  auto env = MakeEnvelope(key, payload);
  ASSERT_TRUE(env);

  auto e = ReadEnvelope(*env);
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(e->Payload, payload);  // the bytes as they stand, white space included
  auto got = e->Verify(key.publicRaw);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Version, "1.2.3");
  EXPECT_EQ(got->Files.size(), 2u);
  // 10:00 at +08:00 is 02:00 UTC on 1 March 2026, which gives this Unix time.
  EXPECT_EQ(got->PublishedUnix, 1772330400);

  // Trailing white space is fine; a second value is not.
  EXPECT_TRUE(ReadEnvelope(*env + "  \n\r\n"));
  auto trailing = ReadEnvelope(*env + "{}");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().Text(), "更新内容不合法：清单文件末尾有多余内容");
}

TEST(Envelope, SizeLimitsAreExact) {
  const auto& key = TestKey();
  auto env = MakeEnvelope(key, payloadOf(validManifest()));
  ASSERT_TRUE(env);
  // Pads with trailing spaces, which the reader tolerates, so that length alone decides between
  // the two results.
  std::string exact = *env + std::string(kMaxEnvelope - env->size(), ' ');
  ASSERT_EQ(exact.size(), kMaxEnvelope);
  EXPECT_TRUE(ReadEnvelope(exact));
  auto over = ReadEnvelope(exact + " ");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "更新内容不合法：清单文件为空或过大");
  EXPECT_FALSE(ReadEnvelope(""));
}

// Every refusal before the manifest is believed, as one table.
TEST(Envelope, Refusals) {
  const auto& key = TestKey();
  auto other = GenerateSigningKey();
  ASSERT_TRUE(other);
  const std::string payload = payloadOf(validManifest());
  auto good = MakeEnvelope(key, payload);
  auto sig = SignEd25519(key, payload);
  ASSERT_TRUE(good && sig);
  // Splices the payload in as raw text. Building the object with a JSON library could reformat it
  // and break the signature.
  auto withSig = [&](std::string_view p, std::string_view s) {
    return "{\"payload\":" + std::string(p) + ",\"signature\":\"" + Base64Std(s) + "\"}";
  };
  // The same JSON value with different white space. It must fail, because the signature covers
  // bytes and not meaning.
  auto reindented = Json::parse(payload).dump(4);
  auto bigPayload = payload;
  // Inserted after the opening brace, so the spaces belong to the payload value and it stays valid
  // JSON while exceeding kMaxPayload.
  bigPayload.insert(1, std::string(kMaxPayload, ' '));
  Manifest badM = validManifest();
  badM.Files[0].Name = "x.exe";
  const std::string badPayload = payloadOf(badM);
  auto badSig = SignEd25519(key, badPayload);
  const std::string inv = std::string(ErrInvalid().Text()) + "：";

  struct Case {
    const char* name;
    std::string envelope;
    std::string pub;
    std::string want;  // exact text
    const Error* kind;
  };
  const std::vector<Case> cases = {
      {"wrong key", *good, other->publicRaw, ErrSignature().Text(), &ErrSignature()},
      {"re-indented payload", withSig(reindented, *sig), key.publicRaw, ErrSignature().Text(),
       &ErrSignature()},
      {"63-byte signature", withSig(payload, sig->substr(0, 63)), key.publicRaw,
       ErrSignature().Text(), &ErrSignature()},
      {"65-byte signature", withSig(payload, *sig + "x"), key.publicRaw, ErrSignature().Text(),
       &ErrSignature()},
      {"short key", *good, key.publicRaw.substr(0, 31), "更新签名公钥长度不对", nullptr},
      {"payload too large", withSig(bigPayload, *sig), key.publicRaw,
       inv + "清单为空或超过 65536 字节", &ErrInvalid()},
      {"no payload", "{\"signature\":\"" + Base64Std(*sig) + "\"}", key.publicRaw,
       inv + "清单文件里没有 payload", &ErrInvalid()},
      {"signed but invalid content", withSig(badPayload, *badSig), key.publicRaw,
       inv + "更新包里没有主程序 VELK加速器.exe", &ErrInvalid()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = ReadEnvelope(c.envelope);
    // A refusal may come from reading or from verifying; both are folded into one result so the
    // table need not say which.
    Result<Manifest> m = e ? e->Verify(c.pub) : Result<Manifest>(Fail(e.error()));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Text(), c.want);
    if (c.kind) {
      EXPECT_TRUE(IsKind(m.error(), *c.kind));
    }
  }
  auto bad = ReadEnvelope("{\"payload\": [1,2, \"signature\": 1}");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with(inv + "清单文件不是合法 JSON："));
}

}  // namespace
}  // namespace velk::release
