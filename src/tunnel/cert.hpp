#pragma once
// Certificates, pins and connection passwords of the tunnel: the self-signed server
// certificate and its files, the pin that clients check instead of a certificate authority,
// and the password rules of the server.
//
// Everything here is plain OpenSSL and file work: no Asio, no shared state; safe to call from
// any thread.

#include <openssl/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace velk::tunnel {

/// File names in the certificate folder.
inline constexpr std::string_view kCertFile = "cert.pem";
inline constexpr std::string_view kKeyFile = "key.pem";

/// Characters of generated passwords: no I, O, l, 0 or 1, and nothing that needs quoting when
/// the install script substitutes the password into its text.
inline constexpr std::string_view kKeyAlphabet =
    "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
/// Length of the password that gen-key prints.
inline constexpr size_t kGeneratedKeyLength = 24;
/// The server refuses passwords shorter than this many bytes.
inline constexpr size_t kMinPasswordBytes = 12;

struct X509Free {
  void operator()(X509* x) const;
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const;
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

/// A certificate and its private key in PEM form.
struct CertPEM {
  std::string cert;  // PEM type CERTIFICATE
  std::string key;   // PEM type EC PRIVATE KEY
};

/// A parsed certificate with its matching private key. Copies share the OpenSSL objects, which
/// are only read after loading.
struct KeyPair {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
  std::string pin;  // Pin(cert)
};

/// SHA-256 of the certificate's DER SubjectPublicKeyInfo, unpadded base64url (43 characters).
/// It survives certificate renewal as long as the key pair stays. Empty for a null cert.
std::string Pin(const X509* cert);
/// Pin of the first certificate in a PEM text.
Result<std::string> PinFromPEM(std::string_view certPEM);

/// Parses the first certificate of a PEM text.
Result<X509Ptr> ParseCertPEM(std::string_view certPEM);
/// Parses a certificate and a private key (SEC 1 "EC PRIVATE KEY", PKCS #8 or RSA) and checks
/// that they belong together.
Result<KeyPair> LoadKeyPair(std::string_view certPEM, std::string_view keyPEM);

/// The gen-cert host option: comma-separated, each trimmed, empty ones dropped; none at all
/// gives {"localhost"}.
std::vector<std::string> ParseHostList(std::string_view option);

/// A new self-signed server certificate on a fresh P-256 ECDSA key, valid from now - 1 hour to
/// now + `years` calendar years. Hosts that parse as IP addresses become IP entries of the
/// subject alternative names, the others DNS entries. Fails for an empty host list.
Result<CertPEM> GenerateSelfSigned(std::chrono::system_clock::time_point now,
                                   const std::vector<std::string>& hosts, int years);

/// Creates `dir` (mode 0755, parents included) and writes "key.pem" (0600) and then
/// "cert.pem" (0644), each through a temporary file renamed over the target.
Status WriteCertFiles(const std::string& dir, const CertPEM& pem);
/// Reads the folder's "cert.pem" and "key.pem" and loads the pair, failing with the server's
/// start-up texts ("读不到证书 %s：%w", "读不到私钥：%w", "证书 / 私钥不匹配：%w").
Result<KeyPair> LoadCertDir(const std::string& dir);
/// Path of a file of the certificate folder, as it is shown in messages ("cert.pem" for ".").
std::string CertDirFile(const std::string& dir, std::string_view name);

/// A password of `length` characters drawn uniformly from kKeyAlphabet with the
/// cryptographic random source.
std::string RandomKey(size_t length);
/// The server's rules for its password (taken untrimmed): present and at least 12 bytes.
Status CheckServerPassword(std::string_view psk);

}  // namespace velk::tunnel
