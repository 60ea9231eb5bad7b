/*
 * Checks a zip package against a manifest while its entries stream through, and copies downloads
 * while counting and hashing them. For a package, libzip pulls raw bytes through a callback over a
 * ReaderAt, and each inflated entry passes through a hashing reader to the consumer; its digest is
 * compared only once the consumer is done. Extraction is such a consumer, so it keeps a list of
 * finished files to delete on failure. Downloads go through a push-style copier: pieces are added
 * first, then one finishing call checks count and hash. The pull-style copy is a loop around it.
 */
#include "release/pack.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "common/codec.hpp"
#include "common/files.hpp"
#include "common/format.hpp"
#include "release/errors.hpp"

namespace velk::release {

namespace {

constexpr size_t kChunk = 32 * 1024;
constexpr int64_t kProgressStep = 262144;

// Puts the detail after ErrMismatch's own text and keeps ErrMismatch as the wrapped error, so the
// kind of failure survives beside the message.
Error mismatch(std::string detail) {
  return Error::Wrapped(std::string(ErrMismatch().Text()) + "：" + detail, ErrMismatch());
}

Error errnoError(int err) { return Error(ErrnoText(err)); }

// Running digest over any number of pieces. Hex finalises the context, so it is called once, after
// the last Add.
class sha256 {
 public:
  sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }
  void Add(std::string_view d) { EVP_DigestUpdate(ctx_.get(), d.data(), d.size()); }
  std::string Hex() {
    unsigned char out[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), out, &n);
    return HexEncode(std::string_view(reinterpret_cast<const char*>(out), n));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// A reader limited to `left` bytes that hashes what passes through.
class hashingReader : public Reader {
 public:
  hashingReader(Reader& r, int64_t limit) : r_(r), left_(limit) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (left_ <= 0) return size_t{0};
    // Capping the request at the remaining allowance means the source is never read past the
    // limit. Once left_ reaches 0, Read returns 0, which callers see as a normal end of stream.
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left_));
    auto got = r_.Read(buf, n);
    if (!got) return got;
    left_ -= static_cast<int64_t>(*got);
    count_ += static_cast<int64_t>(*got);
    h_.Add(std::string_view(buf, *got));
    return got;
  }
  std::string Hex() { return h_.Hex(); }
  int64_t Count() const { return count_; }

 private:
  Reader& r_;
  int64_t left_;
  int64_t count_ = 0;
  sha256 h_;
};

// ----- libzip over a ReaderAt

struct zipSource {
  ReaderAt* r;
  int64_t size;
  // libzip's read command carries no offset, so the position lives here between calls; READ
  // advances it, SEEK sets it and OPEN rewinds it.
  int64_t pos = 0;
  // Holds the last failure until libzip asks for it with ZIP_SOURCE_ERROR. walkPackage initialises
  // it and releases it.
  zip_error_t error;
};

zip_int64_t sourceCallback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<zipSource*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      s->pos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      // Clamped to what is left of the package: with size 1000 and pos 990, a request for 64 bytes
      // becomes 10, and at pos 1000 the callback returns 0 for end of data.
      const int64_t want = std::min<int64_t>(static_cast<int64_t>(len), s->size - s->pos);
      if (want <= 0) return 0;
      auto got = s->r->ReadAt(static_cast<char*>(data), static_cast<size_t>(want), s->pos);
      if (!got) {
        zip_error_set(&s->error, ZIP_ER_READ, EIO);
        return -1;
      }
      s->pos += static_cast<int64_t>(*got);
      return static_cast<zip_int64_t>(*got);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = static_cast<zip_uint64_t>(s->size);
      // libzip trusts only the stat fields flagged in valid, so the size must be marked as well as
      // set.
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_SEEK: {
      // Resolves libzip's offset and whence against the current position and size. With size 1000,
      // an offset of -22 from the end gives 978. A target outside the data gives a negative result
      // with the error filled in, and pos stays unchanged.
      const zip_int64_t to = zip_source_seek_compute_offset(
          static_cast<zip_uint64_t>(s->pos), static_cast<zip_uint64_t>(s->size), data, len,
          &s->error);
      if (to < 0) return -1;
      s->pos = to;
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return s->pos;
    case ZIP_SOURCE_FREE:
      // Nothing to release: the state is a local of walkPackage and the reader belongs to its
      // caller.
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      // Only reading and seeking commands are listed, so libzip treats the source as read-only.
      // The -1 ends the variable argument list.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_SEEK,
                                            ZIP_SOURCE_TELL, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS,
                                            -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

struct zipCloser {
  // Discarding closes the archive without trying to write anything back.
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct zipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Adapts an open zip entry to Reader. It does not own the handle; walkPackage closes it, because
// the result of closing matters there.
class zipEntryReader : public Reader {
 public:
  explicit zipEntryReader(zip_file_t* f) : f_(f) {}
  Result<size_t> Read(char* buf, size_t n) override {
    const zip_int64_t got = zip_fread(f_, buf, n);
    if (got < 0) return Fail(Error(zip_error_strerror(zip_file_get_error(f_))));
    return static_cast<size_t>(got);
  }

 private:
  zip_file_t* f_;
};

// Directories, links and other special files are refused whatever their names.
bool regularEntry(zip_t* z, zip_uint64_t i, std::string_view name) {
  if (name.empty() || name.back() == '/') return false;
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(z, i, 0, &opsys, &attr) != 0) return false;
  if (opsys == ZIP_OPSYS_UNIX) {
    // Unix archivers keep the file mode in the upper 16 bits. Mode 0100644 passes as a regular
    // file and 0120777, a symlink, is refused; a mode with no type bits is accepted as a plain
    // file.
    const mode_t mode = static_cast<mode_t>(attr >> 16);
    return (mode & S_IFMT) == 0 || (mode & S_IFMT) == S_IFREG;
  }
  return (attr & 0x10) == 0;  // the DOS directory bit
}

}  // namespace

Result<size_t> BytesReaderAt::ReadAt(char* buf, size_t n, int64_t off) {
  // Must come before the cast below, which would turn a negative offset into a huge unsigned one.
  if (off < 0) return Fail(Error("negative offset"));
  if (static_cast<size_t>(off) >= data_.size()) return size_t{0};
  const size_t got = std::min(n, data_.size() - static_cast<size_t>(off));
  std::memcpy(buf, data_.data() + off, got);
  return got;
}

Result<size_t> FileReaderAt::ReadAt(char* buf, size_t n, int64_t off) {
  size_t done = 0;
  // pread may return less than asked before the end of the file, so the loop continues until n
  // bytes are in or it returns 0. That keeps ReaderAt's promise that a short result means the end
  // of the data.
  while (done < n) {
    const ssize_t got = ::pread(fd_, buf + done, n - done, off + static_cast<int64_t>(done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(errnoError(errno));
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

Result<size_t> BytesReader::Read(char* buf, size_t n) {
  const size_t got = std::min(n, data_.size());
  std::memcpy(buf, data_.data(), got);
  data_.remove_prefix(got);
  return got;
}

Status FdWriter::Write(std::string_view data) {
  // write may accept only part of the data; the view shrinks by what was taken and the rest is
  // retried.
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errnoError(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status walkPackage(ReaderAt& r, int64_t size, const Manifest& m, const EntryConsumer& consume) {
  if (size < 1 || size > kMaxPackage) return Fail(mismatch(Sprintf("更新包大小 %d 字节", size)));
  // Runs before the archive is opened, and its error is passed on as it is rather than turned into
  // a mismatch.
  if (auto st = m.Validate(); !st) return st;

  zipSource src{&r, size, 0, {}};
  zip_error_init(&src.error);
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* zs = zip_source_function_create(&sourceCallback, &src, &err);
  if (zs == nullptr) {
    const std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    zip_error_fini(&src.error);
    return Fail(mismatch(Sprintf("不是有效的 zip（%s）", text)));
  }
  // On success the archive takes over zs; on failure it does not, which is why the branch below
  // frees it. ZIP_CHECKCONS asks libzip for extra consistency checks on opening.
  std::unique_ptr<zip_t, zipCloser> z(zip_open_from_source(zs, ZIP_RDONLY | ZIP_CHECKCONS, &err));
  if (!z) {
    zip_source_free(zs);
    const std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    zip_error_fini(&src.error);
    return Fail(mismatch(Sprintf("不是有效的 zip（%s）", text)));
  }
  zip_error_fini(&err);
  struct finiError {
    zip_error_t* e;
    ~finiError() { zip_error_fini(e); }
  } fini{&src.error};

  const zip_int64_t entries = zip_get_num_entries(z.get(), 0);
  // Equal counts, together with the refusal of unknown and repeated names below, prove that no
  // manifest file is missing. For a manifest of a and b, an archive holding a twice passes here
  // but fails at its second entry.
  if (entries != static_cast<zip_int64_t>(m.Files.size())) {
    return Fail(mismatch(Sprintf("包里有 %d 个文件，清单写的是 %d 个", entries, m.Files.size())));
  }
  std::vector<std::string> seen;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(entries); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z.get(), i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
      return Fail(mismatch(Sprintf("包里有清单之外的文件 %q", "")));
    }
    const std::string name = st.name;
    const FileEntry* f = nullptr;
    for (const auto& e : m.Files) {
      if (e.Name == name) f = &e;
    }
    const bool repeated = std::find(seen.begin(), seen.end(), name) != seen.end();
    if (f == nullptr || repeated || !regularEntry(z.get(), i, name)) {
      return Fail(mismatch(Sprintf("包里有清单之外的文件 %q", name)));
    }
    seen.push_back(name);
    // Compares the size the archive declares, before anything is inflated; the bytes actually
    // produced are covered by the hash.
    if (!(st.valid & ZIP_STAT_SIZE) || static_cast<int64_t>(st.size) != f->Size) {
      return Fail(mismatch(Sprintf("%s 的大小与清单不一致", name)));
    }
    std::unique_ptr<zip_file_t, zipFileCloser> zf(zip_fopen_index(z.get(), i, 0));
    if (!zf) {
      return Fail(mismatch(Sprintf("读取 %s 失败（%s）", name, zip_strerror(z.get()))));
    }
    zipEntryReader entry(zf.get());
    // One byte beyond the declared size is let through so that an oversized entry shows. If 10
    // bytes are declared and 11 come out, the digest covers 11 and cannot match, while the
    // consumer never receives more than 11.
    hashingReader hashed(entry, f->Size + 1);
    Status used;
    if (consume) {
      used = consume(name, hashed);
    } else {
      // Without a consumer the entry is still read to its end, since the digest only covers bytes
      // that pass through the reader.
      std::string buf(kChunk, '\0');
      for (;;) {
        auto got = hashed.Read(buf.data(), buf.size());
        if (!got) {
          used = Fail(got.error());
          break;
        }
        if (*got == 0) break;
      }
    }
    // Released from the pointer so that it is closed exactly once and the close result can be
    // checked. A consumer error is reported ahead of a close error.
    const int closed = zip_fclose(zf.release());
    if (!used) return Fail(mismatch(Sprintf("%s（%v）", name, used.error())));
    if (closed != 0) {
      return Fail(mismatch(Sprintf("%s（%s）", name, zip_error_strerror(zip_get_error(z.get())))));
    }
    if (hashed.Hex() != f->SHA256) return Fail(mismatch(Sprintf("%s 的哈希与清单不一致", name)));
  }
  return {};
}

Result<std::vector<std::string>> Extract(ReaderAt& r, int64_t size, const Manifest& m,
                                         const std::string& folder) {
  std::vector<std::string> names;
  auto consume = [&](const std::string& name, Reader& contents) -> Status {
    const std::string part = folder + "/." + name + ".part";
    // O_EXCL makes a part file that already exists an error instead of overwriting it. This return
    // comes before the unlink below, so that file is left alone.
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return Fail(errnoError(errno));
    Status st;
    {
      FdWriter w(fd);
      std::string buf(kChunk, '\0');
      for (;;) {
        auto got = contents.Read(buf.data(), buf.size());
        if (!got) {
          st = Fail(got.error());
          break;
        }
        if (*got == 0) break;
        if (st = w.Write(std::string_view(buf.data(), *got)); !st) break;
      }
    }
    // The file is closed before the rename, and a close error counts as a failed write unless an
    // earlier error is already held.
    if (::close(fd) != 0 && st) st = Fail(errnoError(errno));
    if (st && ::rename(part.c_str(), (folder + "/" + name).c_str()) != 0) {
      st = Fail(errnoError(errno));
    }
    if (!st) {
      ::unlink(part.c_str());
      return st;
    }
    // Recorded only after the rename. The entry's hash is checked after this returns, so a file
    // that fails it already has its final name and is removed through this list.
    names.push_back(name);
    return {};
  };
  if (auto st = walkPackage(r, size, m, consume); !st) {
    for (const auto& n : names) ::unlink((folder + "/" + n).c_str());
    return Fail(st.error());
  }
  return names;
}

struct HashCopy::State {
  State(Writer& out, int64_t n, std::string sha, ProgressFn report)
      : w(out), size(n), want(std::move(sha)), progress(std::move(report)) {}
  Writer& w;
  int64_t size;
  std::string want;
  ProgressFn progress;
  // Reports come about every hundredth of the size, but at least kProgressStep bytes apart:
  // 104857600 bytes gives a step of 1048576, while 10485760 gives 262144. It is computed from
  // size, so it must stay declared after it.
  int64_t step = std::max<int64_t>(size / 100, kProgressStep);
  int64_t count = 0;
  int64_t reported = 0;
  sha256 h;
};

HashCopy::HashCopy(Writer& w, int64_t size, std::string sha256Hex, ProgressFn progress)
    : s_(std::make_unique<State>(w, size, std::move(sha256Hex), std::move(progress))) {}

HashCopy::~HashCopy() = default;

bool HashCopy::Full() const { return s_->count > s_->size; }

Status HashCopy::Add(std::string_view piece) {
  // Trims the piece to the remaining allowance of size + 1 bytes. With size 10 and count 8, a
  // 5-byte piece is cut to 3, count becomes 11 and Full turns true; later pieces are dropped
  // without an error, leaving Finish to report the excess.
  piece = piece.substr(0, static_cast<size_t>(std::max<int64_t>(0, s_->size + 1 - s_->count)));
  if (piece.empty()) return {};
  s_->count += static_cast<int64_t>(piece.size());
  s_->h.Add(piece);
  if (auto st = s_->w.Write(piece); !st) {
    return Fail(Errorf("%w：传输中断（%v）", ErrMismatch(), st.error()));
  }
  if (s_->progress && s_->count - s_->reported >= s_->step) {
    s_->reported = s_->count;
    s_->progress(s_->count);
  }
  return {};
}

Status HashCopy::Finish(const std::optional<Error>& cut) {
  if (cut) return Fail(Errorf("%w：传输中断（%v）", ErrMismatch(), *cut));
  // A last report with the exact count, since the final bytes may not have filled a step. It is
  // made before the checks, so it does not mean success.
  if (s_->progress) s_->progress(s_->count);
  if (s_->count != s_->size) {
    return Fail(mismatch(Sprintf("应为 %d 字节，实际 %d 字节", s_->size, s_->count)));
  }
  // An exact string comparison, so the case of the expected hex matters. Taking the digest ends
  // it, so Finish is called once, after the last Add.
  if (s_->h.Hex() != s_->want) return Fail(mismatch("SHA-256 不匹配"));
  return {};
}

Status CopyHash(Writer& w, Reader& r, int64_t size, std::string_view sha256Hex,
                const ProgressFn& progress) {
  HashCopy copy(w, size, std::string(sha256Hex), progress);
  std::string buf(kChunk, '\0');
  while (!copy.Full()) {
    auto got = r.Read(buf.data(), buf.size());
    // A read error goes through Finish, so it comes back as an interrupted transfer wrapping
    // ErrMismatch.
    if (!got) return copy.Finish(got.error());
    if (*got == 0) break;
    if (auto st = copy.Add(std::string_view(buf.data(), *got)); !st) return st;
  }
  return copy.Finish(std::nullopt);
}

Result<std::string> fileSHA256Hex(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(errnoError(errno));
  sha256 h;
  std::string buf(kChunk, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the read's error is saved first.
      const int e = errno;
      ::close(fd);
      return Fail(errnoError(e));
    }
    if (n == 0) break;
    h.Add(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return h.Hex();
}

}  // namespace velk::release
