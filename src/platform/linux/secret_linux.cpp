#include "platform/linux/secret_linux.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/format.hpp"

namespace velk::platform {

namespace fs = std::filesystem;

namespace {

constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
// Binds sealed data to this purpose and format version.
constexpr std::string_view kAAD = "velk secret v1";

using Key = std::array<unsigned char, kKeyBytes>;

Error sysError(std::string_view what, const fs::path& p, int err) {
  return Error(Sprintf("secret: %s %s: %s", what, p.string(), std::strerror(err)));
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

/// Reads the key; nullopt (no error) when the file does not exist.
Result<std::optional<Key>> readKey(const fs::path& file) {
  Fd f(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (f.fd < 0) {
    if (errno == ENOENT) return std::optional<Key>();
    return Fail(sysError("open", file, errno));
  }
  struct stat st{};
  if (::fstat(f.fd, &st) != 0) return Fail(sysError("stat", file, errno));
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kKeyBytes)) {
    return Fail(Sprintf("secret: %s is not a key file", file.string()));
  }
  if (st.st_uid != ::geteuid()) {
    return Fail(Sprintf("secret: %s belongs to another user", file.string()));
  }
  // A key others could read is tightened rather than refused: refusing would lock the user out
  // of every stored password.
  if ((st.st_mode & 077) != 0) (void)::fchmod(f.fd, 0600);
  Key key{};
  size_t got = 0;
  while (got < key.size()) {
    ssize_t n = ::read(f.fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(sysError("read", file, n < 0 ? errno : EIO));
    got += static_cast<size_t>(n);
  }
  return std::optional<Key>(key);
}

/// Makes the key's folder (0700) and publishes a fresh key with link(), so that of several
/// processes creating it at once exactly one key wins and everyone uses that one.
Result<Key> createKey(const fs::path& file) {
  const fs::path dir = file.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(sysError("create folder", dir, ec.value()));
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
    (void)::chmod(dir.c_str(), 0700);
  }
  Key key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return Fail("secret: no random bytes for a key");
  }
  std::string tmpl = (dir / ".secret.key.XXXXXX").string();
  Fd tmp(::mkostemp(tmpl.data(), O_CLOEXEC));  // mode 0600
  if (tmp.fd < 0) return Fail(sysError("create", tmpl, errno));
  const fs::path tmpPath = tmpl;
  auto cleanup = [&] { ::unlink(tmpPath.c_str()); };
  if (::write(tmp.fd, key.data(), key.size()) != static_cast<ssize_t>(key.size()) ||
      ::fsync(tmp.fd) != 0) {
    int err = errno;
    cleanup();
    return Fail(sysError("write", tmpPath, err));
  }
  if (::link(tmpPath.c_str(), file.c_str()) != 0) {
    int err = errno;
    cleanup();
    if (err != EEXIST) return Fail(sysError("create", file, err));
    auto existing = readKey(file);
    if (!existing) return Fail(existing.error());
    if (!*existing) return Fail(sysError("read", file, ENOENT));
    return **existing;
  }
  cleanup();
  return key;
}

struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
  CipherCtx() = default;
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
};

class keyFileProtector final : public SecretProtector {
 public:
  explicit keyFileProtector(fs::path file) : file_(std::move(file)) {}

  Result<std::string> Protect(std::string_view plain) override {
    auto key = getKey(true);
    if (!key) return Fail(key.error());
    std::string out(kNonceBytes + plain.size() + kTagBytes, '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(out.data());
    auto* body = nonce + kNonceBytes;
    if (RAND_bytes(nonce, static_cast<int>(kNonceBytes)) != 1) {
      return Fail("secret: no random bytes for a nonce");
    }
    CipherCtx c;
    int n = 0;
    int total = 0;
    if (c.p == nullptr ||
        EVP_EncryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, key->data(), nonce) != 1 ||
        EVP_EncryptUpdate(c.p, nullptr, &n, reinterpret_cast<const unsigned char*>(kAAD.data()),
                          static_cast<int>(kAAD.size())) != 1 ||
        EVP_EncryptUpdate(c.p, body, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1) {
      return Fail("secret: encryption failed");
    }
    total = n;
    if (EVP_EncryptFinal_ex(c.p, body + total, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                            body + plain.size()) != 1) {
      return Fail("secret: encryption failed");
    }
    return out;
  }

  Result<std::string> Unprotect(std::string_view sealed) override {
    if (sealed.size() < kNonceBytes + kTagBytes) return Fail("secret: sealed data too short");
    auto key = getKey(false);
    if (!key) return Fail(key.error());
    const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
    const size_t bodyLen = sealed.size() - kNonceBytes - kTagBytes;
    const unsigned char* body = nonce + kNonceBytes;
    std::string tag(sealed.substr(kNonceBytes + bodyLen));
    std::string out(bodyLen, '\0');
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    CipherCtx c;
    int n = 0;
    if (c.p == nullptr ||
        EVP_DecryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, key->data(), nonce) != 1 ||
        EVP_DecryptUpdate(c.p, nullptr, &n, reinterpret_cast<const unsigned char*>(kAAD.data()),
                          static_cast<int>(kAAD.size())) != 1 ||
        EVP_DecryptUpdate(c.p, dst, &n, body, static_cast<int>(bodyLen)) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                            tag.data()) != 1 ||
        EVP_DecryptFinal_ex(c.p, dst + n, &n) != 1) {
      return Fail("secret: data was sealed with another key or altered");
    }
    return out;
  }

 private:
  Result<Key> getKey(bool create) {
    std::lock_guard lk(mu_);
    if (key_) return *key_;
    auto existing = readKey(file_);
    if (!existing) return Fail(existing.error());
    if (*existing) {
      key_ = **existing;
      return *key_;
    }
    if (!create) return Fail(Sprintf("secret: no key at %s", file_.string()));
    auto made = createKey(file_);
    if (!made) return Fail(made.error());
    key_ = *made;
    return *key_;
  }

  const fs::path file_;
  std::mutex mu_;
  std::optional<Key> key_;
};

}  // namespace

fs::path DefaultSecretKeyFile() {
  fs::path base;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x != nullptr && *x == '/') {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    base = fs::path(h) / ".local" / "share";
  } else {
    base = fs::current_path();
  }
  return base / "velk" / "secret.key";
}

std::shared_ptr<SecretProtector> NewKeyFileProtector(fs::path keyFile) {
  return std::make_shared<keyFileProtector>(std::move(keyFile));
}

std::shared_ptr<SecretProtector> NewSecretProtector() {
  return NewKeyFileProtector(DefaultSecretKeyFile());
}

}  // namespace velk::platform
