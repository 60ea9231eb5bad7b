/*
 * Seals and opens values with AES-256-GCM under a 32-byte key kept in the Secret Service keyring,
 * in a private key file, or in both. Protect and Unprotect get the key from getKeys, which
 * resolves it once under a mutex, then caches it. Unless the file backend is chosen, resolve asks
 * the keyring first, and in automatic mode it can drop back to the file. A marker beside the key
 * file records that the keyring holds the key, which keeps a later file fallback from creating a
 * second one. Protect may create a missing key; Unprotect may not.
 */
#include "platform/linux/secret_linux.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/codec.hpp"
#include "common/files.hpp"
#include "common/format.hpp"

namespace velk::platform {

namespace fs = std::filesystem;

namespace {

constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
// Binds sealed data to this purpose and format version.
constexpr std::string_view kAAD = "velk secret v1";
// A failed key lookup is not repeated for every value of one load or save.
constexpr auto kRetryAfter = std::chrono::seconds(30);

using Key = std::array<unsigned char, kKeyBytes>;

// The error number is a parameter because callers may have to save errno before cleanup calls
// overwrite it.
Error sysError(std::string_view what, const fs::path& p, int err) {
  return Error(Sprintf("secret: %s %s: %s", what, p.string(), std::strerror(err)));
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same descriptor number twice.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

/// Wipes a string that held key material before it is released.
struct Wiped {
  std::string s;
  ~Wiped() { OPENSSL_cleanse(s.data(), s.size()); }
};

/// Reads the key; nullopt (no error) when the file does not exist.
Result<std::optional<Key>> readKey(const fs::path& file) {
  // With O_NOFOLLOW a symbolic link in the file's place fails to open and is reported as an error,
  // not as a missing key.
  Fd f(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (f.fd < 0) {
    if (errno == ENOENT) return std::optional<Key>();
    return Fail(sysError("open", file, errno));
  }
  struct stat st{};
  // Checking the open descriptor rather than the path ensures that the checks, the chmod and the
  // read all concern the same file.
  if (::fstat(f.fd, &st) != 0) return Fail(sysError("stat", file, errno));
  // The file is the raw key with no header, so any size but 32 bytes means truncated or foreign
  // content.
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
    // A read of 0 means the file ended before 32 bytes, for example because it shrank after the
    // size check. That sets no errno, so EIO is reported.
    if (n <= 0) return Fail(sysError("read", file, n < 0 ? errno : EIO));
    got += static_cast<size_t>(n);
  }
  return std::optional<Key>(key);
}

/// Creates the key's folder, private to the user.
Status makePrivateDir(const fs::path& dir) {
  std::error_code ec;
  // Folders that already exist are no error, so this can run before each key or marker creation.
  fs::create_directories(dir, ec);
  if (ec) return Fail(sysError("create folder", dir, ec.value()));
  struct stat st{};
  // Only a folder of our own with group or other bits is tightened: 0755 & 077 is 055, so it
  // becomes 0700. A failure here does not stop the caller.
  if (::stat(dir.c_str(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
    (void)::chmod(dir.c_str(), 0700);
  }
  return {};
}

Result<Key> randomKey() {
  Key key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return Fail("secret: no random bytes for a key");
  }
  return key;
}

/// Makes the key's folder (0700) and publishes a fresh key with link(), so that of several
/// processes creating it at once exactly one key wins and everyone uses that one.
Result<Key> createKey(const fs::path& file) {
  const fs::path dir = file.parent_path();
  if (auto st = makePrivateDir(dir); !st) return Fail(st.error());
  auto key = randomKey();
  if (!key) return key;
  // The temporary file sits in the key's own folder because link() cannot cross file systems.
  // mkostemp replaces the X characters in place, so tmpPath is taken only afterwards.
  std::string tmpl = (dir / ".secret.key.XXXXXX").string();
  Fd tmp(::mkostemp(tmpl.data(), O_CLOEXEC));  // mode 0600
  if (tmp.fd < 0) return Fail(sysError("create", tmpl, errno));
  const fs::path tmpPath = tmpl;
  auto cleanup = [&] { ::unlink(tmpPath.c_str()); };
  // The content is complete and flushed before the file gets its final name, so another process
  // that finds the name never reads a partial key.
  if (::write(tmp.fd, key->data(), key->size()) != static_cast<ssize_t>(key->size()) ||
      ::fsync(tmp.fd) != 0) {
    int err = errno;
    cleanup();
    return Fail(sysError("write", tmpPath, err));
  }
  // Unlike rename(), link() refuses to replace an existing name, which is what lets the first
  // process win. The temporary name is removed on either outcome.
  if (::link(tmpPath.c_str(), file.c_str()) != 0) {
    int err = errno;
    cleanup();
    // EEXIST means another process published first: our key is dropped and the winner's is read
    // back. An empty result then means that the file vanished in between.
    if (err != EEXIST) return Fail(sysError("create", file, err));
    auto existing = readKey(file);
    if (!existing) return Fail(existing.error());
    if (!*existing) return Fail(sysError("read", file, ENOENT));
    return **existing;
  }
  cleanup();
  // Values sealed with this key may reach the disk soon after: the key must not be the part
  // a power loss takes back.
  (void)SyncDir(dir.string());
  return key;
}

/// Records that the key went into the keyring; nothing secret is written.
void writeMarker(const fs::path& marker) {
  // The marker's presence is what fromFile tests; the text is only for people. Every failure is
  // ignored, because the key is already usable without the marker.
  if (::access(marker.c_str(), F_OK) == 0) return;
  if (!makePrivateDir(marker.parent_path())) return;
  // O_EXCL leaves a marker made by another process since the access() check untouched.
  Fd f(::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (f.fd < 0) return;
  constexpr std::string_view kText =
      "The key of this user's protected values is kept in the Secret Service keyring.\n";
  (void)!::write(f.fd, kText.data(), kText.size());
}

// ---------------------------------------------------------------------------------------------
// The Secret Service (libsecret). Its synchronous calls take no timeout, so every call of one
// lookup shares a cancellable that a timer thread cancels when the bound passes.

constexpr const char* kSchemaName = "org.velk.SecretKey";
constexpr const char* kAttrName = "id";
constexpr const char* kAttrValue = "velk-secret-v1";
constexpr const char* kItemLabel = "VELK secret key";

const SecretSchema* keySchema() {
  static const SecretSchema schema = [] {
    // Zero initialisation matters: the null name after attribute 0 ends the attribute list. The
    // static gives libsecret a pointer that stays valid, and its initialisation is thread-safe.
    SecretSchema s{};
    s.name = kSchemaName;
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = kAttrName;
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

class KeyringDeadline {
 public:
  // The timer starts with the object, so the bound covers the total time of all calls made with
  // this cancellable, not each one separately.
  explicit KeyringDeadline(std::chrono::milliseconds bound)
      : bound_(bound), cancel_(g_cancellable_new()), timer_([this] {
          std::unique_lock lk(mu_);
          // False means that the bound passed with done_ still unset; a spurious wakeup just waits
          // on for the remaining time.
          if (!cv_.wait_for(lk, bound_, [this] { return done_; })) {
            g_cancellable_cancel(cancel_);
          }
        }) {}
  ~KeyringDeadline() {
    {
      std::lock_guard lk(mu_);
      // Set under the lock so that the timer cannot miss it between testing the predicate and
      // going to sleep.
      done_ = true;
    }
    cv_.notify_all();
    // The timer may be cancelling at this moment, so the cancellable is released only after the
    // join. On the normal path the notification ends the wait early.
    timer_.join();
    g_object_unref(cancel_);
  }
  KeyringDeadline(const KeyringDeadline&) = delete;
  KeyringDeadline& operator=(const KeyringDeadline&) = delete;

  GCancellable* Cancellable() const { return cancel_; }

  /// Turns a libsecret failure into our error and frees it.
  Error Take(GError* err, std::string_view what) const {
    std::string text;
    // The cancellable decides, not the error's code: once the bound has passed, a failure is
    // reported as a timeout. The caller must not use err afterwards, and it may be null.
    if (g_cancellable_is_cancelled(cancel_)) {
      text = Sprintf("secret: the Secret Service did not %s within %d ms", what,
                     static_cast<int64_t>(bound_.count()));
    } else {
      text = Sprintf("secret: Secret Service: %s: %s", what,
                     err != nullptr && err->message != nullptr ? err->message : "failed");
    }
    if (err != nullptr) g_error_free(err);
    return Error(std::move(text), g_cancellable_is_cancelled(cancel_) ? ErrorKind::kTimeout
                                                                       : ErrorKind::kNone);
  }

 private:
  const std::chrono::milliseconds bound_;
  GCancellable* const cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread timer_;  // last: it uses everything above
};

Result<std::optional<Key>> keyringLookup(const KeyringDeadline& dl) {
  GError* err = nullptr;
  // The attribute pairs end with nullptr. A missing item returns null without setting err, so "no
  // key" and "no answer" stay distinct for resolve.
  gchar* pw = secret_password_lookup_sync(keySchema(), dl.Cancellable(), &err, kAttrName,
                                          kAttrValue, nullptr);
  if (err != nullptr) {
    if (pw != nullptr) secret_password_free(pw);
    return Fail(dl.Take(err, "look up the key"));
  }
  if (pw == nullptr) return std::optional<Key>();
  Wiped text{pw};
  secret_password_free(pw);  // wipes its copy
  auto raw = DecodeBase64Std(text.s);
  if (!raw || raw->size() != kKeyBytes) {
    // Decoded bytes of the wrong length may still be key material, so they are wiped before the
    // error returns.
    if (raw) OPENSSL_cleanse(raw->data(), raw->size());
    return Fail("secret: the key in the Secret Service is malformed");
  }
  Wiped rawBytes{std::move(*raw)};
  Key key{};
  std::memcpy(key.data(), rawBytes.s.data(), kKeyBytes);
  return std::optional<Key>(key);
}

Status keyringStore(const KeyringDeadline& dl, const Key& key) {
  // libsecret takes the password as a C string, and raw key bytes may contain a zero that would
  // cut it short; hence base64, which keyringLookup undoes.
  Wiped text{Base64Std(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()))};
  GError* err = nullptr;
  gboolean ok = secret_password_store_sync(keySchema(), SECRET_COLLECTION_DEFAULT, kItemLabel,
                                           text.s.c_str(), dl.Cancellable(), &err, kAttrName,
                                           kAttrValue, nullptr);
  if (!ok || err != nullptr) return Fail(dl.Take(err, "store the key"));
  return {};
}

// ---------------------------------------------------------------------------------------------

struct CipherCtx {
  // The allocation can fail, so users test p before the first OpenSSL call; freeing a null context
  // is harmless.
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
  CipherCtx() = default;
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
};

Result<std::string> seal(const Key& key, std::string_view plain) {
  // The result is nonce, ciphertext, tag. GCM keeps the length of the text, so 10 bytes of input
  // give 12 + 10 + 16 = 38. openSealed relies on this layout.
  std::string out(kNonceBytes + plain.size() + kTagBytes, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  auto* body = nonce + kNonceBytes;
  // GCM breaks down if a nonce repeats under one key, so each call draws a new one; the same text
  // therefore seals to different bytes each time.
  if (RAND_bytes(nonce, static_cast<int>(kNonceBytes)) != 1) {
    return Fail("secret: no random bytes for a nonce");
  }
  CipherCtx c;
  int n = 0;
  int total = 0;
  // The order is fixed: key and nonce, then the associated data (null output, nothing written to
  // the result), then the text. The second update overwrites n, leaving the body's length in it.
  if (c.p == nullptr ||
      EVP_EncryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(c.p, nullptr, &n, reinterpret_cast<const unsigned char*>(kAAD.data()),
                        static_cast<int>(kAAD.size())) != 1 ||
      EVP_EncryptUpdate(c.p, body, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1) {
    return Fail("secret: encryption failed");
  }
  total = n;
  // The tag can be fetched only after the final call, which adds no bytes in GCM mode. It goes
  // right behind the ciphertext.
  if (EVP_EncryptFinal_ex(c.p, body + total, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          body + plain.size()) != 1) {
    return Fail("secret: encryption failed");
  }
  return out;
}

std::optional<std::string> openSealed(const Key& key, std::string_view sealed) {
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
  // The caller must pass at least 28 bytes, as Unprotect checks, or this unsigned subtraction
  // would wrap. For 38 bytes the body is 10.
  const size_t bodyLen = sealed.size() - kNonceBytes - kTagBytes;
  const unsigned char* body = nonce + kNonceBytes;
  // Copied because the control call takes a non-const pointer.
  std::string tag(sealed.substr(kNonceBytes + bodyLen));
  std::string out(bodyLen, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  CipherCtx c;
  int n = 0;
  if (c.p == nullptr ||
      EVP_DecryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(c.p, nullptr, &n, reinterpret_cast<const unsigned char*>(kAAD.data()),
                        static_cast<int>(kAAD.size())) != 1 ||
      EVP_DecryptUpdate(c.p, dst, &n, body, static_cast<int>(bodyLen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                          tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.p, dst + n, &n) != 1) {
    // Decryption fills out before the tag is verified in the final call, so on failure that text
    // is discarded and never reaches the caller.
    return std::nullopt;
  }
  return out;
}

class userProtector final : public SecretProtector {
 public:
  explicit userProtector(SecretOptions opt)
      : backend_(opt.backend),
        file_(opt.keyFile.empty() ? DefaultSecretKeyFile() : std::move(opt.keyFile)),
        marker_(KeyringMarkerFile(file_)),
        timeout_(opt.keyringTimeout) {}

  Result<std::string> Protect(std::string_view plain) override {
    auto keys = getKeys(true);
    if (!keys) return Fail(keys.error());
    return seal(keys->primary, plain);
  }

  Result<std::string> Unprotect(std::string_view sealed) override {
    // An empty text seals to exactly 28 bytes, nonce plus tag, so that is the shortest valid
    // input.
    if (sealed.size() < kNonceBytes + kTagBytes) return Fail("secret: sealed data too short");
    auto keys = getKeys(false);
    if (!keys) return Fail(keys.error());
    if (auto out = openSealed(keys->primary, sealed)) return std::move(*out);
    // The tag check tells whether a key fits, so trying the second key cannot yield wrong text.
    if (keys->secondary) {
      if (auto out = openSealed(*keys->secondary, sealed)) return std::move(*out);
    }
    return Fail("secret: data was sealed with another key or altered");
  }

 private:
  struct Keys {
    Key primary{};                 // seals new values
    std::optional<Key> secondary;  // a key file that differs from the keyring's key
  };

  Result<Keys> getKeys(bool create) {
    // Held during the whole resolve, so threads that arrive together wait for one lookup and share
    // its result, rather than each asking the keyring or creating a key.
    std::lock_guard lk(mu_);
    if (keys_) return *keys_;
    // A call 29 s after a failure gets the stored error at once; from 30 s on the key is resolved
    // again.
    if (failed_ && std::chrono::steady_clock::now() - failedAt_ < kRetryAfter) return Fail(*failed_);
    auto k = resolve(create);
    if (k) {
      keys_ = *k;
      failed_.reset();
      return *k;
    }
    // "No key yet" is the normal state before the first Protect, not a failure to remember.
    if (k.error().Kind() != ErrorKind::kInvalid) {
      failed_ = k.error();
      failedAt_ = std::chrono::steady_clock::now();
    }
    return Fail(k.error());
  }

  Result<Keys> resolve(bool create) {
    if (backend_ == SecretBackend::kFile) return fromFile(create, nullptr);
    // One deadline spans the lookup, the store and the second lookup below, so together they share
    // a single timeout.
    KeyringDeadline dl(timeout_);
    auto found = keyringLookup(dl);
    if (!found) return fallback(found.error(), create);
    if (*found) {
      Keys k{**found, std::nullopt};
      // Values sealed earlier with the file's key must still open, so a differing key becomes the
      // secondary. A file that cannot be read is ignored here, since the keyring's key is enough
      // to seal.
      if (auto f = readKey(file_); f && *f && **f != k.primary) k.secondary = **f;
      writeMarker(marker_);
      return k;
    }
    auto f = readKey(file_);
    // An unreadable file is not treated as a missing one: going on would create a new key while
    // stored values may depend on the old one.
    if (!f) return Fail(f.error());
    if (*f) {
      // Existing values were sealed with the file's key: that key moves into the keyring. The
      // file stays, as the fallback for sessions without a keyring.
      if (auto st = keyringStore(dl, **f); !st) {
        if (backend_ == SecretBackend::kKeyring) return Fail(st.error());
        // In automatic mode the file's key works without the keyring. No marker is written,
        // because the keyring did not confirm that it holds the key.
        return Keys{**f, std::nullopt};
      }
      writeMarker(marker_);
      return Keys{**f, std::nullopt};
    }
    // Unprotect stops here, since a fresh key could not open data that is already sealed.
    if (!create) return noKey();
    auto fresh = randomKey();
    if (!fresh) return Fail(fresh.error());
    if (auto st = keyringStore(dl, *fresh); !st) return fallback(st.error(), create);
    // Of two processes storing at once the keyring keeps the last: use what it holds.
    Keys k{*fresh, std::nullopt};
    // If this second lookup fails or finds nothing, the key just stored is used.
    if (auto again = keyringLookup(dl); again && *again) k.primary = **again;
    writeMarker(marker_);
    return k;
  }

  Result<Keys> fallback(const Error& cause, bool create) {
    // The strict keyring backend reports the failure instead of using the file; only automatic
    // mode goes on.
    if (backend_ == SecretBackend::kKeyring) return Fail(cause);
    return fromFile(create, &cause);
  }

  // A null keyringCause means that the file backend was chosen outright. It changes only the
  // wording of the error when the marker exists.
  Result<Keys> fromFile(bool create, const Error* keyringCause) {
    auto f = readKey(file_);
    if (!f) return Fail(f.error());
    // An existing file key is used even when the marker exists; the marker only prevents creating
    // a new one.
    if (*f) return Keys{**f, std::nullopt};
    // A new file key would seal values that the keyring's key cannot open, and the values the
    // keyring's key sealed would stay closed: better fail until the keyring is back.
    if (::access(marker_.c_str(), F_OK) == 0) {
      if (keyringCause != nullptr) {
        return Fail(Errorf("secret: the key is kept in the Secret Service, which cannot be "
                           "used now: %w",
                           *keyringCause));
      }
      return Fail(Sprintf("secret: the key is kept in the Secret Service, not in %s (%s=file)",
                          file_.string(), kSecretBackendEnv));
    }
    if (!create) return noKey();
    // The key may be another process's if that one published first, so the returned value is used.
    auto made = createKey(file_);
    if (!made) return Fail(made.error());
    return Keys{*made, std::nullopt};
  }

  Result<Keys> noKey() const {
    // The kInvalid kind is what getKeys tests to avoid remembering this error; with another kind,
    // a Protect soon after a failed Unprotect would be refused instead of creating the key.
    return Fail(Sprintf("secret: no key at %s", file_.string()), ErrorKind::kInvalid);
  }

  const SecretBackend backend_;
  const fs::path file_;
  // Built from file_, so it must stay declared after it.
  const fs::path marker_;
  const std::chrono::milliseconds timeout_;
  std::mutex mu_;
  // This and the two failure fields are guarded by mu_. Once set, the keys stay for the object's
  // lifetime, so later changes in the keyring or the file go unnoticed.
  std::optional<Keys> keys_;
  std::optional<Error> failed_;
  std::chrono::steady_clock::time_point failedAt_{};
};

/// Stands in when the backend setting is unusable, so every use reports why.
class failingProtector final : public SecretProtector {
 public:
  explicit failingProtector(Error e) : err_(std::move(e)) {}
  Result<std::string> Protect(std::string_view) override { return Fail(err_); }
  Result<std::string> Unprotect(std::string_view) override { return Fail(err_); }

 private:
  const Error err_;
};

}  // namespace

fs::path DefaultSecretKeyFile() {
  fs::path base;
  // A relative XDG_DATA_HOME is ignored and HOME is tried next: HOME=/home/u gives
  // /home/u/.local/share/velk/secret.key. With neither, the path depends on the current folder.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x != nullptr && *x == '/') {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    base = fs::path(h) / ".local" / "share";
  } else {
    base = fs::current_path();
  }
  return base / "velk" / "secret.key";
}

fs::path KeyringMarkerFile(const fs::path& keyFile) {
  fs::path m = keyFile;
  // Appends to the whole name instead of replacing the extension: secret.key becomes
  // secret.key.in-keyring in the same folder.
  m += ".in-keyring";
  return m;
}

Result<SecretBackend> SecretBackendFromEnv() {
  const char* v = std::getenv(kSecretBackendEnv);
  // An unset variable and an empty one both mean automatic. The match is case-sensitive, so "File"
  // is an error rather than a silent default.
  const std::string_view s = v != nullptr ? v : "";
  if (s.empty() || s == "auto") return SecretBackend::kAuto;
  if (s == "file") return SecretBackend::kFile;
  if (s == "keyring") return SecretBackend::kKeyring;
  return Fail(Sprintf("secret: unknown %s %q (use \"file\" or \"keyring\")", kSecretBackendEnv,
                      std::string(s)),
              ErrorKind::kInvalid);
}

std::shared_ptr<SecretProtector> NewUserSecretProtector(SecretOptions opt) {
  return std::make_shared<userProtector>(std::move(opt));
}

std::shared_ptr<SecretProtector> NewKeyFileProtector(fs::path keyFile) {
  SecretOptions opt;
  // With this backend resolve returns before any keyring call. An empty keyFile still selects the
  // default path.
  opt.backend = SecretBackend::kFile;
  opt.keyFile = std::move(keyFile);
  return NewUserSecretProtector(std::move(opt));
}

// Only looks, never creating a key or a marker. The results are an error, an empty optional when
// the keyring has no key, or the 32 raw bytes rather than their base64 text.
Result<std::optional<std::string>> LookupKeyringKey(std::chrono::milliseconds timeout) {
  KeyringDeadline dl(timeout);
  auto k = keyringLookup(dl);
  if (!k) return Fail(k.error());
  if (!*k) return std::optional<std::string>();
  return std::optional<std::string>(
      std::string(reinterpret_cast<const char*>((*k)->data()), (*k)->size()));
}

std::shared_ptr<SecretProtector> NewSecretProtector() {
  auto backend = SecretBackendFromEnv();
  if (!backend) return std::make_shared<failingProtector>(backend.error());
  SecretOptions opt;
  // keyFile stays empty, so the protector uses DefaultSecretKeyFile().
  opt.backend = *backend;
  return NewUserSecretProtector(std::move(opt));
}

}  // namespace velk::platform
