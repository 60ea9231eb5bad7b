/*
 * Wraps POSIX file calls so that failures come back as an Error naming the operation, the path and
 * the cause. Reads collect a whole file; writes either build a temporary file and rename it into
 * place, or write directly to the target by truncating or appending. Descriptors that must close
 * on every return path are held in Fd. Permissions are set explicitly after opening, because the
 * mode given at creation is subject to the umask.
 */
#include "common/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/format.hpp"

namespace velk {

std::string ErrnoText(int err) {
  std::string s = std::generic_category().message(err);
  // Lowers only a leading ASCII capital, so "Permission denied" reads well after a colon.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

namespace {

// Sole owner of a descriptor; copying is disabled because two owners would close the same number
// twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the close's own error (a deferred write error shows up here).
  int reset() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    // Forgotten even when close fails, so the destructor cannot close a number that another open
    // may have been given since.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

Error fileError(std::string_view op, const std::string& path, int err) {
  // Only ENOENT gets a kind that callers can test for; other causes are told apart by text alone.
  return Error(Sprintf("%s %s: %s", op, path, ErrnoText(err)),
               err == ENOENT ? ErrorKind::kNotExist : ErrorKind::kNone);
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(fileError("open", path, errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A signal interrupted the read before any data arrived, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(fileError("read", path, errno));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       const std::string& tmpPath) {
  std::string tmp = tmpPath;
  int raw = -1;
  if (tmp.empty()) {
    // The temporary name sits beside the target because rename cannot cross filesystems. mkostemp
    // fills in the X's in place, leaving the real name in tmp for the later rename or unlink.
    tmp = path + ".tmp-XXXXXX";
    raw = ::mkostemp(tmp.data(), O_CLOEXEC);
  } else {
    // A stale file of that name may carry another mode or owner: start from a new one.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return Fail(fileError("remove", tmp, errno));
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  }
  if (raw < 0) return Fail(fileError("open", path, errno));
  Fd fd(raw);
  // Closes and deletes the temporary file, leaving the target as it was. The errno is passed as an
  // argument, so it is read before close and unlink can change it.
  auto failed = [&](std::string_view op, int err) {
    fd.reset();
    ::unlink(tmp.c_str());
    return Fail(fileError(op, path, err));
  };
  // Needed on both routes: mkostemp takes no permission mode, and the mode given to open is cut by
  // the umask.
  if (::fchmod(fd.get(), mode) != 0) return failed("chmod", errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed("write", errno);
    // A write may accept only part of the data, so the next one starts at the first byte not yet
    // written.
    off += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the target's
  // name on incomplete contents.
  if (::fsync(fd.get()) != 0) return failed("sync", errno);
  if (fd.reset() != 0) return failed("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return failed("rename", errno);
  std::string dir = std::filesystem::path(path).parent_path().string();
  // The target is already replaced here, so an error from this step means the rename may not
  // survive a crash, not that the old file is still there. A bare file name has an empty parent,
  // hence ".".
  return SyncDir(dir.empty() ? "." : dir);
}

namespace {

// The creation mode is cut by the umask and ignored for a file that existed: set it. A file of
// another user that we may write keeps its mode (only its owner can change it).
Status setMode(int fd, const std::string& path, mode_t mode) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 07777) != mode) {
    if (::fchmod(fd, mode) != 0) return Fail(fileError("chmod", path, errno));
  }
  return {};
}

Status writeAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so it is reported as EIO instead of looping forever.
    if (n <= 0) return Fail(fileError("write", path, n < 0 ? errno : EIO));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status writeWithMode(const std::string& path, int flags, std::string_view data, mode_t mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, mode));
  if (fd.get() < 0) return Fail(fileError("open", path, errno));
  // The mode is fixed before any data is written, so new contents do not land in a file with wider
  // permissions. With O_TRUNC the old contents are already gone if this fails.
  if (auto st = setMode(fd.get(), path, mode); !st) return st;
  if (auto st = writeAll(fd.get(), path, data); !st) return st;
  if (fd.reset() != 0) return Fail(fileError("close", path, errno));
  return {};
}

}  // namespace

Status WriteFileMode(const std::string& path, std::string_view data, mode_t mode) {
  return writeWithMode(path, O_TRUNC, data, mode);
}

Status AppendFileMode(const std::string& path, std::string_view data, mode_t mode) {
  return writeWithMode(path, O_APPEND, data, mode);
}

Status MakePrivateDir(const std::string& dir) {
  const std::filesystem::path p(dir);
  std::error_code ec;
  if (p.has_parent_path() && p.parent_path() != p) {
    // The error code is not checked here: if a parent is still missing, the mkdir below fails and
    // reports it.
    std::filesystem::create_directories(p.parent_path(), ec);
  }
  // EEXIST is accepted because the folder may be there already; the stat below then rejects
  // anything that is not a folder.
  if (::mkdir(dir.c_str(), kOwnerOnlyDir) != 0 && errno != EEXIST) {
    return Fail(fileError("mkdir", dir, errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Fail(fileError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(fileError("mkdir", dir, ENOTDIR));
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
    // Clears the group and other bits but keeps the owner's: 0755 becomes 0700, and 0500 would not
    // reach this line.
    if (::chmod(dir.c_str(), st.st_mode & 07700) != 0) return Fail(fileError("chmod", dir, errno));
  }
  return {};
}

void RestrictFileMode(const std::string& path, mode_t mode) {
  struct stat st {};
  // lstat looks at a symbolic link itself, so a link fails the regular-file test and its target is
  // left alone.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
  // Only removes bits: with mode 0600, 0644 becomes 0600, while 0400 stays 0400.
  if ((st.st_mode & 07777 & ~mode) != 0) (void)::chmod(path.c_str(), st.st_mode & mode);
}

Status SyncDir(const std::string& dir) {
  // A folder is opened read-only just to have a descriptor for fsync; O_DIRECTORY makes the open
  // fail on anything else.
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() < 0 || ::fsync(d.get()) != 0) return Fail(fileError("sync", dir, errno));
  return {};
}

}  // namespace velk
