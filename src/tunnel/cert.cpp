/*
 * Makes self-signed TLS certificates, stores and loads them with their keys as PEM files, and
 * computes the pin of a certificate's public key; two helpers draw random keys and check a server
 * password. GenerateSelfSigned turns host names into PEM text, WriteCertFiles puts that text in a
 * folder, and LoadCertDir reads it back through LoadKeyPair, which checks that the two halves
 * belong together. OpenSSL keeps its errors in a queue per thread, so paths that read a reason
 * from it also empty it, lest a later call report an old one.
 */
#include "tunnel/cert.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "common/codec.hpp"
#include "common/files.hpp"
#include "common/format.hpp"
#include "common/hostport.hpp"
#include "common/text.hpp"

namespace velk::tunnel {

void X509Free::operator()(X509* x) const { X509_free(x); }
void PKeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* g) const { GENERAL_NAMES_free(g); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};

// The reason of the latest OpenSSL error, and an empty queue afterwards so that nothing stale
// leaks into the next operation on this thread.
std::string opensslReason(std::string_view fallback) {
  unsigned long code = ERR_peek_last_error();
  std::string out;
  if (code != 0) {
    const char* r = ERR_reason_error_string(code);
    if (r != nullptr) out = r;
  }
  ERR_clear_error();
  return out.empty() ? std::string(fallback) : out;
}

// The BIO reads text in place, so text must outlive it.
BioPtr memBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// Never prompts on a terminal for an encrypted key: such a key simply fails to load.
int noPassword(char*, int, int, void*) { return -1; }

// mkdir -p with the given mode for the folders it creates (the umask applies, as for any
// new folder).
Status mkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  std::filesystem::path p = std::filesystem::path(dir).lexically_normal();
  std::filesystem::path cur;
  // Tries each prefix in turn, so /srv/a/b makes /srv, then /srv/a, then /srv/a/b. A trailing
  // slash shows up as an empty last part and is skipped.
  for (const auto& part : p) {
    cur /= part;
    if (part.empty() || part == "/" || part == ".") continue;
    if (::mkdir(cur.c_str(), mode) == 0) continue;
    int err = errno;
    struct stat st {};
    // stat follows links, so a link to a folder passes. Anything else of that name is reported as
    // "not a directory".
    if (err == EEXIST && ::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) err = ENOTDIR;
    return Fail(Sprintf("mkdir %s: %s", cur.string(), ErrnoText(err)));
  }
  return {};
}

// Changes the year in UTC calendar fields instead of adding days, so leap days do not shift the
// date: 10 May 2024 plus 10 gives 10 May 2034.
Result<time_t> addYears(time_t t, int years) {
  struct tm tm {};
  if (gmtime_r(&t, &tm) == nullptr) return Fail("tunnel: certificate validity out of range");
  tm.tm_year += years;
  time_t out = timegm(&tm);  // normalises 29 February into 1 March, as calendars do
  if (out == static_cast<time_t>(-1)) return Fail("tunnel: certificate validity out of range");
  return out;
}

// Subject alternative names: IP literals as IP entries (4 bytes for IPv4), the rest as names.
Result<std::unique_ptr<GENERAL_NAMES, NamesFree>> altNames(const std::vector<std::string>& hosts) {
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(sk_GENERAL_NAME_new_null());
  if (!names) return Fail("tunnel: out of memory");
  for (const auto& h : hosts) {
    GENERAL_NAME* gen = GENERAL_NAME_new();
    if (gen == nullptr) return Fail("tunnel: out of memory");
    if (auto ip = IP::Parse(h)) {
      ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
      bool ok = os != nullptr;
      if (ok && ip->Is4()) {
        auto b = ip->V4();
        ok = ASN1_OCTET_STRING_set(os, b.data(), static_cast<int>(b.size())) == 1;
      } else if (ok) {
        ok = ASN1_OCTET_STRING_set(os, ip->V16().data(), static_cast<int>(ip->V16().size())) == 1;
      }
      // gen does not own os yet, so both are freed; after set0 below, freeing gen covers the value
      // as well.
      if (!ok) {
        ASN1_OCTET_STRING_free(os);
        GENERAL_NAME_free(gen);
        return Fail("tunnel: out of memory");
      }
      GENERAL_NAME_set0_value(gen, GEN_IPADD, os);
    } else {
      // An IA5String holds 7-bit ASCII, so an international name must arrive in its xn-- form. The
      // loop variable is unsigned because a plain char may be negative and would then pass the
      // test.
      for (unsigned char c : h) {
        if (c >= 0x80) {
          GENERAL_NAME_free(gen);
          return Fail(Sprintf("x509: %q cannot be encoded as an IA5String", h));
        }
      }
      ASN1_IA5STRING* s = ASN1_IA5STRING_new();
      if (s == nullptr || ASN1_STRING_set(s, h.data(), static_cast<int>(h.size())) != 1) {
        ASN1_IA5STRING_free(s);
        GENERAL_NAME_free(gen);
        return Fail("tunnel: out of memory");
      }
      GENERAL_NAME_set0_value(gen, GEN_DNS, s);
    }
    if (sk_GENERAL_NAME_push(names.get(), gen) == 0) {
      GENERAL_NAME_free(gen);
      return Fail("tunnel: out of memory");
    }
  }
  return names;
}

// value is in OpenSSL's extension syntax, where a leading "critical," sets that flag. X509_add_ext
// appends a copy, so ext is still freed here.
Status addExtension(X509* x, int nid, const char* value) {
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(
      X509V3_EXT_conf_nid(nullptr, nullptr, nid, value));
  if (!ext || X509_add_ext(x, ext.get(), -1) != 1) {
    return Fail("tunnel: certificate extension: " + opensslReason("failed"));
  }
  return {};
}

}  // namespace

// Hashes the public key's DER form rather than the certificate, so a certificate renewed with the
// same key keeps its pin. An empty string stands for a missing certificate or an unusable key;
// PinFromPEM turns it into an error.
std::string Pin(const X509* cert) {
  if (cert == nullptr) return {};
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  if (pub == nullptr) {
    ERR_clear_error();
    return {};
  }
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(pub, &der);
  if (n <= 0) {
    ERR_clear_error();
    return {};
  }
  Digest d = Sha256(std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(n)));
  OPENSSL_free(der);
  return Base64URL(AsText(d));
}

Result<X509Ptr> ParseCertPEM(std::string_view certPEM) {
  BioPtr bio = memBio(certPEM);
  if (!bio) return Fail("tunnel: out of memory");
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, noPassword, nullptr));
  if (!cert) {
    unsigned long code = ERR_peek_last_error();
    // The queue is inspected before it is cleared, to tell text with no certificate block from a
    // block that will not parse.
    if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
      ERR_clear_error();
      return Fail("tls: failed to find any PEM data in certificate input");
    }
    return Fail("x509: " + opensslReason("malformed certificate"));
  }
  return cert;
}

Result<std::string> PinFromPEM(std::string_view certPEM) {
  auto cert = ParseCertPEM(certPEM);
  if (!cert) return Fail(cert.error());
  std::string pin = Pin(cert->get());
  if (pin.empty()) return Fail("x509: certificate has no usable public key");
  return pin;
}

Result<KeyPair> LoadKeyPair(std::string_view certPEM, std::string_view keyPEM) {
  auto cert = ParseCertPEM(certPEM);
  if (!cert) return Fail(cert.error());
  BioPtr bio = memBio(keyPEM);
  if (!bio) return Fail("tunnel: out of memory");
  PKeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr));
  if (!key) {
    unsigned long code = ERR_peek_last_error();
    if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
      ERR_clear_error();
      return Fail("tls: failed to find any PEM data in key input");
    }
    return Fail("tls: failed to parse private key: " + opensslReason("malformed key"));
  }
  if (X509_check_private_key(cert->get(), key.get()) != 1) {
    ERR_clear_error();
    return Fail("tls: private key does not match public key");
  }
  KeyPair kp;
  // Taken before release, which leaves cert empty.
  kp.pin = Pin(cert->get());
  kp.cert = std::shared_ptr<X509>(cert->release(), X509Free{});
  kp.key = std::shared_ptr<EVP_PKEY>(key.release(), PKeyFree{});
  return kp;
}

std::vector<std::string> ParseHostList(std::string_view option) {
  std::vector<std::string> hosts;
  for (auto part : Split(option, ",")) {
    auto h = TrimSpace(part);
    if (!h.empty()) hosts.emplace_back(h);
  }
  if (hosts.empty()) hosts.emplace_back("localhost");
  return hosts;
}

// The order matters: names come first, so a bad host fails before a key is generated, and the
// signature comes after every field and extension, because it covers them all and a later change
// would invalidate it.
Result<CertPEM> GenerateSelfSigned(std::chrono::system_clock::time_point now,
                                   const std::vector<std::string>& hosts, int years) {
  if (hosts.empty()) return Fail("tunnel: 证书至少需要一个主机名或 IP");
  auto names = altNames(hosts);
  if (!names) return Fail(names.error());

  PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return Fail("tunnel: generate key: " + opensslReason("failed"));
  X509Ptr x(X509_new());
  if (!x) return Fail("tunnel: out of memory");
  if (X509_set_version(x.get(), X509_VERSION_3) != 1) {
    return Fail("tunnel: certificate: " + opensslReason("failed"));
  }

  // Serial: a random number below 2^128.
  std::unique_ptr<BIGNUM, BnFree> serial(BN_new());
  if (!serial || BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())) == nullptr) {
    return Fail("tunnel: certificate serial: " + opensslReason("failed"));
  }

  const time_t t = std::chrono::system_clock::to_time_t(now);
  auto until = addYears(t, years);
  if (!until) return Fail(until.error());
  // Starting an hour early lets peers whose clocks run up to an hour behind accept the certificate
  // at once.
  if (ASN1_TIME_set(X509_getm_notBefore(x.get()), t - 3600) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(x.get()), *until) == nullptr) {
    return Fail("tunnel: certificate validity: " + opensslReason("failed"));
  }

  // The same name as subject and issuer is what makes the certificate self-issued; the issuer is a
  // copy, so the subject has to be complete first.
  X509_NAME* subject = X509_get_subject_name(x.get());
  if (X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("Site"), -1, -1, 0) != 1 ||
      X509_set_issuer_name(x.get(), subject) != 1 || X509_set_pubkey(x.get(), key.get()) != 1) {
    return Fail("tunnel: certificate: " + opensslReason("failed"));
  }

  if (auto st = addExtension(x.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
      !st) {
    return Fail(st.error());
  }
  if (auto st = addExtension(x.get(), NID_ext_key_usage, "serverAuth"); !st) return Fail(st.error());
  if (X509_add1_ext_i2d(x.get(), NID_subject_alt_name, names->get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return Fail("tunnel: certificate names: " + opensslReason("failed"));
  }
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) {
    return Fail("tunnel: sign certificate: " + opensslReason("failed"));
  }

  BioPtr certOut(BIO_new(BIO_s_mem()));
  BioPtr keyOut(BIO_new(BIO_s_mem()));
  // Writes the key as an unencrypted EC PRIVATE KEY block, not as PKCS#8; noPassword would make an
  // encrypted one unloadable.
  if (!certOut || !keyOut || PEM_write_bio_X509(certOut.get(), x.get()) != 1 ||
      PEM_write_bio_PrivateKey_traditional(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                           nullptr) != 1) {
    return Fail("tunnel: encode certificate: " + opensslReason("failed"));
  }
  return CertPEM{bioText(certOut.get()), bioText(keyOut.get())};
}

// Normalising turns certs/./x into certs/x, and an empty dir leaves the bare name, which is
// relative to the current folder.
std::string CertDirFile(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / std::string(name)).lexically_normal().string();
}

// The key goes first, readable by its owner alone. The two files are replaced one after the other,
// and the match check in LoadKeyPair catches a pair left half replaced. An existing folder keeps
// its mode.
Status WriteCertFiles(const std::string& dir, const CertPEM& pem) {
  if (auto st = mkdirAll(dir, 0755); !st) return st;
  if (auto st = WriteFileAtomic(CertDirFile(dir, kKeyFile), pem.key, 0600); !st) return st;
  return WriteFileAtomic(CertDirFile(dir, kCertFile), pem.cert, 0644);
}

Result<KeyPair> LoadCertDir(const std::string& dir) {
  const std::string certPath = CertDirFile(dir, kCertFile);
  auto cert = ReadFile(certPath);
  if (!cert) return Fail(Errorf("读不到证书 %s：%w", certPath, cert.error()));
  auto key = ReadFile(CertDirFile(dir, kKeyFile));
  if (!key) return Fail(Errorf("读不到私钥：%w", key.error()));
  auto kp = LoadKeyPair(*cert, *key);
  // This prefix covers every LoadKeyPair failure, unreadable PEM included; %w keeps the exact
  // cause behind it.
  if (!kp) return Fail(Errorf("证书 / 私钥不匹配：%w", kp.error()));
  return kp;
}

std::string RandomKey(size_t length) {
  // For example, an alphabet of 60 gives a limit of 240, so bytes 240 to 255 are dropped; without
  // that, the first 16 characters would come up more often. More than 256 characters would make
  // the limit 0 and the loop endless.
  constexpr unsigned kN = kKeyAlphabet.size();
  // Bytes at or above the largest multiple of the alphabet size are skipped, so every
  // character is equally likely.
  constexpr unsigned kLimit = 256 / kN * kN;
  std::string out;
  out.reserve(length);
  unsigned char buf[64];
  while (out.size() < length) {
    if (RAND_bytes(buf, sizeof buf) != 1) {
      // Without a working random source no safe password can be made at all.
      std::fputs("tunnel: cryptographic random source failed\n", stderr);
      std::abort();
    }
    for (unsigned char b : buf) {
      // A buffer can hold more bytes than are still needed; the rest are discarded.
      if (out.size() == length) break;
      if (b < kLimit) out.push_back(kKeyAlphabet[b % kN]);
    }
  }
  return out;
}

// Length is counted in bytes. The empty case comes first so that its message can name the variable
// to set.
Status CheckServerPassword(std::string_view psk) {
  if (psk.empty()) return Fail("缺少连接密码：请在环境变量 VELK_PASSWORD 里设置");
  if (psk.size() < kMinPasswordBytes) return Fail("连接密码太短（至少 12 个字符）");
  return {};
}

}  // namespace velk::tunnel
