#pragma once
// Package checks: a zip of flat files, each entry matched against the manifest by name, kind,
// size and SHA-256 while it streams; and downloads copied with their size and hash checked.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "release/manifest.hpp"

namespace velk::release {

/// A byte stream: Read returns 0 at its end.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view data) = 0;
};

/// Random access to a package of known size.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  /// Fewer bytes than asked only at the end of the data.
  virtual Result<size_t> ReadAt(char* buf, size_t n, int64_t off) = 0;
};

/// Over bytes held by the caller, who keeps them alive.
class BytesReaderAt : public ReaderAt {
 public:
  explicit BytesReaderAt(std::string_view data) : data_(data) {}
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override;

 private:
  std::string_view data_;
};

/// Over an open file descriptor owned by the caller.
class FileReaderAt : public ReaderAt {
 public:
  explicit FileReaderAt(int fd) : fd_(fd) {}
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override;

 private:
  int fd_;
};

/// Called with each entry's name and a stream over its contents.
using EntryConsumer = std::function<Status(const std::string& name, Reader& contents)>;

/// Checks every entry of the package against the manifest, in archive order; the consumer
/// (optional) reads each entry before its hash is known, so a later failure must undo its work.
Status walkPackage(ReaderAt& r, int64_t size, const Manifest& m, const EntryConsumer& consume);

/// Writes the package's files into `folder` (through ".<name>.part" files renamed into place)
/// and returns their names in archive order. On failure nothing it wrote stays behind.
Result<std::vector<std::string>> Extract(ReaderAt& r, int64_t size, const Manifest& m,
                                         const std::string& folder);

using ProgressFn = std::function<void(int64_t done)>;

/// Copies at most size + 1 bytes into `w` while hashing them; the count must equal `size`
/// and the SHA-256 (lower-case hex) must equal `sha256Hex`.
Status CopyHash(Writer& w, Reader& r, int64_t size, std::string_view sha256Hex,
                const ProgressFn& progress = nullptr);

/// CopyHash fed piece by piece, for a body that arrives in pushes: at most size + 1 bytes go
/// to `w` while they are counted and hashed; Finish makes the checks.
class HashCopy {
 public:
  HashCopy(Writer& w, int64_t size, std::string sha256Hex, ProgressFn progress = nullptr);
  ~HashCopy();
  HashCopy(const HashCopy&) = delete;
  HashCopy& operator=(const HashCopy&) = delete;

  Status Add(std::string_view piece);
  /// More than `size` bytes arrived: the rest need not be read.
  bool Full() const;
  /// `cut`: what ended the transfer early, if anything did.
  Status Finish(const std::optional<Error>& cut);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

/// A Reader over bytes held by the caller.
class BytesReader : public Reader {
 public:
  explicit BytesReader(std::string_view data) : data_(data) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view data_;
};

/// A Writer onto an open file descriptor owned by the caller.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Status Write(std::string_view data) override;

 private:
  int fd_;
};

/// Lower-case hex SHA-256 of a file, streamed.
Result<std::string> fileSHA256Hex(const std::string& path);

}  // namespace velk::release
