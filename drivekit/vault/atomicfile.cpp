/*
 * Replaces a store file in one step, so that a reader or a power cut finds either the old contents
 * or the new, never a mix. WriteFileAtomic makes the folder, fills and flushes a temporary file
 * beside the target, renames it over the target and flushes the folder; that order is what gives
 * the guarantee. ReadAllFd is the reading side, with a size limit. Errors travel as base::Error
 * values, which test false on success.
 */
#include "drivekit/vault/atomicfile.hpp"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <utility>

#include <fmt/format.h>

namespace vault {

namespace {

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Hands the descriptor to the caller and leaves -1, so the destructor won't close it a second
  // time.
  int release() { return std::exchange(fd, -1); }
};

uint64_t randomNumber() {
  uint64_t v = 0;
  uint8_t* p = reinterpret_cast<uint8_t*>(&v);
  size_t got = 0;
  while (got < sizeof v) {
    ssize_t n = getrandom(p + got, sizeof v - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No entropy source at all: the clock still gives a name that
      // O_EXCL checks for newness.
      return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    got += static_cast<size_t>(n);
  }
  return v;
}

base::Error writeAll(int fd, const std::string& path, std::span<const uint8_t> data) {
  // write may take only part of the data: if it takes 4 of 10 bytes, the next round offers the
  // other 6.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path, errno);
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

// Takes the error number as an argument, so callers can pass errno or a returned code. ENOENT on
// /a/b gives "open /a/b: no such file or directory"; an unknown number is printed as "errno N".
base::Error SysError(std::string_view op, std::string_view path, int e) {
  std::string reason = strerrordesc_np(e) ? strerrordesc_np(e) : fmt::format("errno {}", e);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return base::Error::New(fmt::format("{} {}: {}", op, path, reason));
}

// "/a/b" gives "/a", "/a" gives "/" and "a" gives ".". For "/" and "." the result equals the
// input, which is what ends MkdirAll's recursion.
std::string DirName(std::string_view path) {
  size_t s = path.rfind('/');
  if (s == std::string_view::npos) return ".";
  if (s == 0) return "/";
  return std::string(path.substr(0, s));
}

base::Error FsyncDir(const std::string& dir) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd < 0) return SysError("open", dir, errno);
  if (::fsync(d.fd) != 0) return SysError("sync", dir, errno);
  return {};
}

// Makes missing parents first. With only /a present, /a/b/c makes b and flushes /a, then makes c
// and flushes /a/b. Folders that already exist keep their mode.
base::Error MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", dir, ENOTDIR);
  }
  std::string parent = DirName(dir);
  if (parent != dir)
    if (auto err = MkdirAll(parent, mode)) return err;
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Another process may have made the folder since the stat above; that counts as success.
    if (errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", dir, errno);
  }
  // The new folder's entry lives in its parent: flush it, or a power cut can
  // lose the folder together with the store file inside it.
  return FsyncDir(parent);
}

base::Error ReadAllFd(int fd, const std::string& path, SecureBytes& out) {
  SecureBytes buf;
  size_t used = 0;
  buf.Resize(64 << 10);
  for (;;) {
    if (used == buf.size()) {
      // Tested only when the buffer is full, so the buffer may grow past the limit; the check
      // after the loop is the exact one. out is assigned only on success.
      if (buf.size() > kMaxStoreFileSize)
        return base::Error::New(fmt::format("read {}: the file is larger than {} bytes", path, kMaxStoreFileSize));
      buf.Resize(buf.size() * 2);
    }
    ssize_t n = ::read(fd, buf.data() + used, buf.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", path, errno);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  if (used > kMaxStoreFileSize)
    return base::Error::New(fmt::format("read {}: the file is larger than {} bytes", path, kMaxStoreFileSize));
  buf.Resize(used);
  out = std::move(buf);
  return {};
}

base::Error WriteFileAtomic(const std::string& target, std::span<const uint8_t> data) {
  std::string dir = DirName(target);
  if (auto err = MkdirAll(dir, 0700)) return err;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100; attempt++) {
    // The temporary file shares the target's folder because rename can't cross file systems.
    tmp = fmt::format("{}/store-{}.json.tmp", dir, randomNumber());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Only a name clash is worth another try; other errors, such as a missing permission, end the
    // loop at once.
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0)
    return base::Error::Wrap("failed to create temporary json store file", SysError("open", tmp, errno));
  Fd f(fd);
  // The argument is built before the body runs, so close and unlink can't disturb the errno it
  // reports.
  auto fail = [&](base::Error err) {
    if (f.fd >= 0) ::close(f.release());
    ::unlink(tmp.c_str());
    return err;
  };
  // The umask can remove bits from open's mode; this sets exactly 0600.
  if (::fchmod(f.fd, 0600) != 0) return fail(SysError("chmod", tmp, errno));
  // Reserving the blocks first lets the flush write one extent; a file
  // system without fallocate just skips it.
  if (!data.empty()) {
    // Returns its error number instead of setting errno.
    int e = ::posix_fallocate(f.fd, 0, static_cast<off_t>(data.size()));
    if (e != 0 && e != EOPNOTSUPP && e != EINVAL) return fail(SysError("fallocate", tmp, e));
  }
  if (auto err = writeAll(f.fd, tmp, data)) return fail(err);
  // Must come before the rename, or a power cut could leave the new name pointing at missing data.
  if (::fsync(f.fd) != 0) return fail(SysError("sync", tmp, errno));
  if (::close(f.release()) != 0) return fail(SysError("close", tmp, errno));
  // Once this succeeds the temporary name is gone and the target holds the new data, so a failed
  // folder flush is returned without the cleanup.
  if (::rename(tmp.c_str(), target.c_str()) != 0)
    return fail(SysError(fmt::format("rename {}", tmp), target, errno));
  // Without this flush a power cut can bring the old file back.
  return FsyncDir(dir);
}

}  // namespace vault
