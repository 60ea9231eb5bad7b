/*
 * Makes and loads Ed25519 keys, signs messages and wraps them in JSON envelopes, and builds
 * package zips with the manifests that describe them. Both ways to a key end in fromPkey, which
 * stores it as PEM text and a raw public half; signing parses that PEM anew each time, so no
 * OpenSSL object outlives a call. DescribeRelease hashes finished zip bytes, so BuildZip has to
 * run before it.
 */
#include "release/sign.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <zip.h>

#include <memory>

#include "common/codec.hpp"
#include "common/json.hpp"

namespace velk::release {

namespace {

using pkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using bioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The caller keeps ownership of k. An X25519 key also has a 32-byte raw public form, so the length
// test can't tell it from Ed25519; LoadSigningKey checks the type before coming here.
Result<SigningKey> fromPkey(EVP_PKEY* k) {
  SigningKey out;
  bioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), k, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail(Error("sign: cannot encode the private key"));
  }
  char* p = nullptr;
  // p points into the BIO's own memory, so the text is copied out before bio is freed.
  const long n = BIO_get_mem_data(bio.get(), &p);
  out.privatePem.assign(p, static_cast<size_t>(n));
  size_t len = 32;
  out.publicRaw.resize(32);
  if (EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(out.publicRaw.data()),
                                  &len) != 1 || len != 32) {
    return Fail(Error("sign: not an Ed25519 key"));
  }
  return out;
}

std::string hexSha256(std::string_view data) { return HexEncode(AsText(Sha256(data))); }

}  // namespace

Result<SigningKey> GenerateSigningKey() {
  pkeyPtr k(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
  if (!k) return Fail(Error("sign: key generation failed"));
  return fromPkey(k.get());
}

Result<SigningKey> LoadSigningKey(std::string_view privatePem) {
  bioPtr bio(BIO_new_mem_buf(privatePem.data(), static_cast<int>(privatePem.size())), &BIO_free);
  pkeyPtr k(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr,
            &EVP_PKEY_free);
  if (!k || EVP_PKEY_get_id(k.get()) != EVP_PKEY_ED25519) {
    return Fail(Error("sign: not an Ed25519 private key in PEM"));
  }
  return fromPkey(k.get());
}

Result<std::string> SignEd25519(const SigningKey& key, std::string_view message) {
  bioPtr bio(BIO_new_mem_buf(key.privatePem.data(), static_cast<int>(key.privatePem.size())),
             &BIO_free);
  pkeyPtr k(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr,
            &EVP_PKEY_free);
  if (!k) return Fail(Error("sign: bad private key"));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::string sig(64, '\0');
  size_t len = sig.size();
  // Ed25519 does its own hashing: the digest argument must be null and the message goes in with
  // one call, not in updates.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, k.get()) != 1 ||
      EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    return Fail(Error("sign: signing failed"));
  }
  sig.resize(len);
  return sig;
}

// The signature covers the payload's bytes exactly as given, and they are inserted unquoted, so
// payload must already be valid JSON and reformatting it afterwards breaks verification.
Result<std::string> MakeEnvelope(const SigningKey& key, std::string_view payload) {
  auto sig = SignEd25519(key, payload);
  if (!sig) return Fail(sig.error());
  return "{\"payload\":" + std::string(payload) + ",\"signature\":\"" + Base64Std(*sig) + "\"}\n";
}

Result<std::string> BuildZip(const std::vector<ZipEntry>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* buf = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (buf == nullptr) return Fail(Error("zip: cannot create a buffer"));
  // The archive takes over one reference to buf and drops it on closing; this second one keeps the
  // buffer alive for reading back.
  zip_source_keep(buf);
  std::unique_ptr<zip_source_t, decltype(&zip_source_free)> keep(buf, &zip_source_free);
  zip_t* z = zip_open_from_source(buf, ZIP_TRUNCATE, &err);
  if (z == nullptr) return Fail(Error(zip_error_strerror(&err)));
  for (const auto& e : entries) {
    // The final 0 leaves the bytes owned by entries, and libzip reads them only in zip_close.
    zip_source_t* data = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
    const zip_int64_t i = zip_file_add(z, e.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    // libzip owns data only once the add succeeds, so a failure has to free it here.
    if (i < 0) {
      zip_source_free(data);
      zip_discard(z);
      return Fail(Error("zip: cannot add " + e.name));
    }
    // Zip keeps the Unix mode in the upper 16 bits: 0100644 is 0x81A4 and is stored as 0x81A40000.
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(e.mode) << 16);
  }
  if (zip_close(z) != 0) {
    // Copied before the discard, which frees the archive holding the text.
    const std::string text = zip_strerror(z);
    zip_discard(z);
    return Fail(Error("zip: " + text));
  }
  if (zip_source_open(buf) != 0) return Fail(Error("zip: cannot read back"));
  zip_stat_t st;
  zip_source_stat(buf, &st);
  std::string out(static_cast<size_t>(st.size), '\0');
  const zip_int64_t n = zip_source_read(buf, out.data(), out.size());
  zip_source_close(buf);
  if (n < 0 || static_cast<size_t>(n) != out.size()) return Fail(Error("zip: short read back"));
  return out;
}

std::string ManifestJSON(const Manifest& m) {
  Json j;
  j["channel"] = m.Channel;
  j["platform"] = m.Platform;
  j["version"] = m.Version;
  j["published_at"] = m.PublishedAt;
  if (!m.Notes.empty()) j["notes"] = m.Notes;
  j["package"] = {{"path", m.Package.Path}, {"size", m.Package.Size},
                  {"sha256", m.Package.SHA256}};
  // Made an array up front, so a release without files still lists an empty one.
  Json files = Json::array();
  for (const auto& f : m.Files) {
    files.push_back({{"name", f.Name}, {"size", f.Size}, {"sha256", f.SHA256}});
  }
  j["files"] = std::move(files);
  if (m.Installer) {
    j["installer"] = {{"name", m.Installer->Name}, {"size", m.Installer->Size},
                      {"sha256", m.Installer->SHA256}};
  }
  return MarshalJSON(j, 2);
}

// Sizes and hashes under Files describe the unpacked contents, those under Package the zip itself.
// Version 1.2.3 with app.zip gives the path download/1.2.3/app.zip. Installer is not filled in
// here.
Manifest DescribeRelease(std::string_view channel, std::string_view platform,
                         std::string_view version, std::string_view publishedAt,
                         std::string_view notes, std::string_view packageName,
                         const std::vector<ZipEntry>& files, std::string_view zipBytes) {
  Manifest m;
  m.Channel = channel;
  m.Platform = platform;
  m.Version = version;
  m.PublishedAt = publishedAt;
  m.Notes = notes;
  m.Package.Path = "download/" + std::string(version) + "/" + std::string(packageName);
  m.Package.Size = static_cast<int64_t>(zipBytes.size());
  m.Package.SHA256 = hexSha256(zipBytes);
  for (const auto& f : files) {
    m.Files.push_back({f.name, static_cast<int64_t>(f.data.size()), hexSha256(f.data)});
  }
  return m;
}

}  // namespace velk::release
