#include "tunnel/cert.hpp"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace velk::tunnel {
namespace {

using test::TempDir;

struct AltNames {
  std::vector<std::string> dns;
  std::vector<std::string> ips;  // raw bytes as text
};

AltNames altNames(X509* x) {
  AltNames out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS) {
      out.dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                           static_cast<size_t>(ASN1_STRING_length(g->d.dNSName)));
    } else if (g->type == GEN_IPADD) {
      out.ips.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.iPAddress)),
                           static_cast<size_t>(ASN1_STRING_length(g->d.iPAddress)));
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(TunnelCert, ParseHostList) {
  struct Case {
    const char* option;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {"localhost"}},
      {" , ,", {"localhost"}},
      {"1.2.3.4, example", {"1.2.3.4", "example"}},
      {"a.example,,\t::1 ", {"a.example", "::1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    EXPECT_EQ(ParseHostList(c.option), c.want);
  }
}

TEST(TunnelCert, SelfSignedCertificateCarriesHostsAndUsages) {
  const auto now = std::chrono::system_clock::now();
  auto pem = GenerateSelfSigned(now, ParseHostList("1.2.3.4, example,2001:db8::7"), 10);
  ASSERT_TRUE(pem) << pem.error().Text();
  EXPECT_EQ(pem->key.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u) << pem->key;
  EXPECT_EQ(pem->cert.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);

  auto x = ParseCertPEM(pem->cert);
  ASSERT_TRUE(x) << x.error().Text();
  X509* c = x->get();

  AltNames names = altNames(c);
  EXPECT_EQ(names.dns, std::vector<std::string>{"example"});
  ASSERT_EQ(names.ips.size(), 2u);
  EXPECT_EQ(names.ips[0], std::string("\x01\x02\x03\x04", 4));  // IPv4 in its 4-byte form
  EXPECT_EQ(names.ips[1].size(), 16u);

  // Self-signed with subject organisation "Site".
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(c), X509_get_subject_name(c)), 0);
  EXPECT_EQ(X509_verify(c, X509_get0_pubkey(c)), 1);
  char org[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(c), NID_organizationName, org, sizeof org);
  EXPECT_STREQ(org, "Site");

  EXPECT_EQ(X509_get_key_usage(c), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(c), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_get_extension_flags(c) & EXFLAG_CA, 0u);

  // An ECDSA P-256 key and a serial below 2^128.
  EVP_PKEY* pub = X509_get0_pubkey(c);
  char group[32] = {};
  size_t glen = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(pub, group, sizeof group, &glen), 1);
  EXPECT_STREQ(group, "prime256v1");
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(c), nullptr);
  EXPECT_LE(BN_num_bits(serial), 128);
  BN_free(serial);

  // Valid from an hour ago to ten calendar years ahead.
  const time_t t = std::chrono::system_clock::to_time_t(now);
  int days = 0, secs = 0;
  ASN1_TIME* from = ASN1_TIME_set(nullptr, t);
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, from, X509_get0_notBefore(c)), 1);
  EXPECT_EQ(days * 86400 + secs, -3600);
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, from, X509_get0_notAfter(c)), 1);
  EXPECT_TRUE(days == 3652 || days == 3653) << days;  // 10 years hold 2 or 3 leap days
  EXPECT_EQ(secs, 0);
  ASN1_TIME_free(from);

  auto pair = LoadKeyPair(pem->cert, pem->key);
  ASSERT_TRUE(pair) << pair.error().Text();
  EXPECT_EQ(pair->pin, Pin(c));
}

TEST(TunnelCert, EmptyHostListFails) {
  auto pem = GenerateSelfSigned(std::chrono::system_clock::now(), {}, 10);
  ASSERT_FALSE(pem);
  EXPECT_EQ(pem.error().Text(), "tunnel: 证书至少需要一个主机名或 IP");
}

TEST(TunnelCert, PinEqualsOpensslCommandLine) {
  auto pem = GenerateSelfSigned(std::chrono::system_clock::now(), {"localhost"}, 1);
  ASSERT_TRUE(pem);
  auto pin = PinFromPEM(pem->cert);
  ASSERT_TRUE(pin) << pin.error().Text();
  EXPECT_EQ(pin->size(), 43u);
  EXPECT_EQ(pin->find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);

  TempDir dir;
  dir.Write("cert.pem", pem->cert);
  const std::string cli = test::CommandOutput(
      "openssl x509 -in '" + dir.File("cert.pem") +
      "' -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | "
      "base64 | tr '+/' '-_' | tr -d '='");
  EXPECT_EQ(*pin, cli);

  EXPECT_FALSE(PinFromPEM("not a certificate"));
  EXPECT_FALSE(PinFromPEM("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
}

TEST(TunnelCert, FilesAreWrittenWithModesAndLoadBack) {
  TempDir tmp;
  const std::string dir = tmp.Path() + "/a/b";
  auto pem = GenerateSelfSigned(std::chrono::system_clock::now(), {"localhost"}, 1);
  ASSERT_TRUE(pem);

  const mode_t old = ::umask(022);
  auto st = WriteCertFiles(dir, *pem);
  ::umask(old);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(modeOf(dir), 0755u);
  EXPECT_EQ(modeOf(dir + "/key.pem"), 0600u);
  EXPECT_EQ(modeOf(dir + "/cert.pem"), 0644u);
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"cert.pem", "key.pem"}));  // no temporary left over

  auto loaded = LoadCertDir(dir);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->pin, *PinFromPEM(pem->cert));

  // Rewriting replaces both files; the modes stay.
  auto pem2 = GenerateSelfSigned(std::chrono::system_clock::now(), {"localhost"}, 1);
  ASSERT_TRUE(pem2);
  ASSERT_TRUE(WriteCertFiles(dir, *pem2));
  EXPECT_EQ(modeOf(dir + "/key.pem"), 0600u);
  auto reloaded = LoadCertDir(dir);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->pin, *PinFromPEM(pem2->cert));
  EXPECT_NE(reloaded->pin, loaded->pin);
}

TEST(TunnelCert, LoadCertDirFailures) {
  TempDir tmp;
  auto a = GenerateSelfSigned(std::chrono::system_clock::now(), {"localhost"}, 1);
  auto b = GenerateSelfSigned(std::chrono::system_clock::now(), {"localhost"}, 1);
  ASSERT_TRUE(a && b);
  const std::string d = tmp.Path();

  auto missing = LoadCertDir(d + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "读不到证书 " + d + "/none/cert.pem：open " + d +
                                        "/none/cert.pem: no such file or directory");

  tmp.Write("cert.pem", a->cert);
  auto noKey = LoadCertDir(d);
  ASSERT_FALSE(noKey);
  EXPECT_EQ(noKey.error().Text(),
            "读不到私钥：open " + d + "/key.pem: no such file or directory");

  tmp.Write("key.pem", b->key);
  auto mismatch = LoadCertDir(d);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Text(), "证书 / 私钥不匹配：tls: private key does not match public key");

  tmp.Write("key.pem", "garbage");
  auto garbage = LoadCertDir(d);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().Text().rfind("证书 / 私钥不匹配：tls: ", 0), 0u) << garbage.error().Text();

  EXPECT_EQ(CertDirFile(".", "cert.pem"), "cert.pem");
  EXPECT_EQ(CertDirFile("/etc/velk/", "key.pem"), "/etc/velk/key.pem");
}

TEST(TunnelCert, RandomKeyUsesWholeAlphabetOnly) {
  const std::string k = RandomKey(kGeneratedKeyLength);
  EXPECT_EQ(k.size(), 24u);
  EXPECT_NE(k, RandomKey(kGeneratedKeyLength));
  EXPECT_EQ(kKeyAlphabet.size(), 57u);

  // Uniform: 200000 characters give about 3509 of each (sigma ~59). Reducing bytes modulo 57
  // without rejection would give about 3906 or 3125.
  const std::string many = RandomKey(200000);
  std::map<char, int> counts;
  for (char ch : many) counts[ch]++;
  EXPECT_EQ(many.find_first_not_of(kKeyAlphabet), std::string::npos);
  EXPECT_EQ(counts.size(), kKeyAlphabet.size());
  for (const auto& [ch, n] : counts) {
    EXPECT_GT(n, 3509 - 300) << ch;
    EXPECT_LT(n, 3509 + 300) << ch;
  }
}

TEST(TunnelCert, ServerPasswordRules) {
  struct Case {
    std::string psk;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"", "缺少连接密码：请在环境变量 VELK_PASSWORD 里设置"},
      {"abcdefghijk", "连接密码太短（至少 12 个字符）"},
      {"abcdefghijkl", ""},
      {" abcdefghij ", ""},  // not trimmed: blanks count
      {"密码密码", ""},      // bytes, not characters
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.psk);
    auto st = CheckServerPassword(c.psk);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.want);
    }
  }
}

}  // namespace
}  // namespace velk::tunnel
