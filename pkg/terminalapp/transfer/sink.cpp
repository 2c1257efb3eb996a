/*
 * Received bytes are written to a partial file that is claimed twice, in a process-wide set of
 * paths and by a lock on the open descriptor. newLocalSink either continues an old partial or
 * creates one, Write appends to it, and closing renames it, keeps it or deletes it. The count of
 * resumed bytes and the count of newly written ones together give the partial's length, which
 * decides whether a failed transfer is worth keeping. A successful close also clears away old
 * partials of the same name.
 */
#include "pkg/terminalapp/transfer/sink.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <zlib.h>

#include "pkg/filexfer/options.hpp"
#include "pkg/terminalapp/transfer/names.hpp"

namespace terminalapp {

namespace {
// The partials that sinks of this process hold.
std::mutex gHeldMu;
// Paths are compared as text, which works because partialsOf and newLocalSink both build them by
// joining dir and the file name.
std::set<std::string> gHeld;

// Testing and claiming happen under one lock, so of two sinks that want the same partial only one
// gets true.
bool hold(const std::string& path) {
  std::lock_guard lk(gHeldMu);
  return gHeld.insert(path).second;
}
void unhold(const std::string& path) {
  std::lock_guard lk(gHeldMu);
  gHeld.erase(path);
}
bool held(const std::string& path) {
  std::lock_guard lk(gHeldMu);
  return gHeld.contains(path);
}

// For "a.bin" this gives ".a.bin.qd-partial-". Creation and search share it, so a changed form
// would no longer find partials already on disk.
std::string prefixOf(const std::string& name) { return "." + name + ".qd-partial-"; }

base::Error errnoError(std::string_view what, const std::string& path, int err) {
  return base::Error::New(fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

std::chrono::system_clock::time_point mtimeOf(const struct stat& st) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Deletes a left-over partial unless somebody holds it: another sink of this
// process (the registry) or another process (its flock).
void removeLeftover(const std::string& path) {
  if (held(path)) return;
  // O_NOFOLLOW refuses a link, and O_NONBLOCK keeps the open from hanging on a FIFO that bears the
  // name.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(path.c_str());
  ::close(fd);
}
}  // namespace

std::vector<std::string> partialsOf(const std::string& dir, const std::string& name, SinkClock now) {
  std::vector<std::string> out;
  std::string prefix = prefixOf(name);
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  // With the clock at 12:00:30 the limit is 12:00:20; a file changed at exactly that time still
  // counts as too fresh.
  auto limit = now() - kPartialAge;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (!n.starts_with(prefix)) continue;
    std::string p = (std::filesystem::path(dir) / n).string();
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (mtimeOf(st) >= limit || held(p)) continue;
    out.push_back(p);
  }
  closedir(d);
  // readdir gives no particular order; sorting makes the choice among equally large partials
  // repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<std::shared_ptr<localSink>> newLocalSink(base::Deadline ctx, const std::string& dir,
                                                      const std::string& sentName, bool resume, int64_t size,
                                                      SinkClock now) {
  std::string name = filexfer::CleanName(sentName);
  if (name.empty()) name = "received.bin";
  name = safeName(name);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Fail(base::Error::Wrap("make the folder", base::Error::New(ec.message())));

  std::shared_ptr<localSink> s(new localSink());
  s->ctx_ = ctx, s->dir_ = dir, s->name_ = name, s->resume_ = resume, s->now_ = now;
  if (resume) {
    // The largest left-over partial that is not larger than the file.
    int64_t best = 0;
    std::string bestPath;
    for (const std::string& p : partialsOf(dir, name, now)) {
      struct stat st {};
      if (lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // best starts at 0, so an empty partial is never chosen, and a negative size means no upper
      // limit. With partials of 300 and 900 bytes and a size of 500, the 300 one wins.
      if (st.st_size > best && (size < 0 || st.st_size <= size)) best = st.st_size, bestPath = p;
    }
    // The listing saw the partial as free, but another sink may have claimed it since. If so, a
    // new partial is made below.
    if (!bestPath.empty() && hold(bestPath)) {
      int fd = ::open(bestPath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
      struct stat st {};
      // The descriptor is what counts: a file swapped in after the listing
      // must still be a regular file of the size chosen, and nobody's.
      if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == best &&
          flock(fd, LOCK_EX | LOCK_NB) == 0 && lseek(fd, best, SEEK_SET) == best) {
        // The lseek above left the descriptor at the end of the old data, so Write continues from
        // there.
        s->fd_ = fd, s->partial_ = bestPath, s->have_ = best;
        return s;
      }
      if (fd >= 0) ::close(fd);
      unhold(bestPath);
    }
  }
  std::string tmpl = (std::filesystem::path(dir) / (prefixOf(name) + "XXXXXX")).string();
  // mkostemp writes the chosen name back into tmpl. Close-on-exec matters for the lock too: a
  // started program that inherited the descriptor would keep the lock alive.
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(errnoError("create", tmpl, errno));
  fchmod(fd, 0600);
  flock(fd, LOCK_EX | LOCK_NB);
  hold(tmpl);
  s->fd_ = fd, s->partial_ = tmpl;
  return s;
}

localSink::~localSink() {
  // An engine closes every sink; one that did not lost its file.
  if (fd_ >= 0) close(false);
}

void localSink::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  unhold(partial_);
}

base::Result<size_t> localSink::Write(std::span<const uint8_t> data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      // Bytes written before the error still count: if 100 of 4096 went out, close must see those
      // 100 when it decides whether to keep the partial.
      written_ += int64_t(off);
      return base::Fail(errnoError("write", partial_, err));
    }
    off += size_t(n);
  }
  written_ += int64_t(off);
  return off;
}

// Covers only the resumed bytes, not those written since. pread leaves the file position alone, so
// Write can go on afterwards. A prefix of 100000 bytes is read as 65536 and then 34464.
base::Result<uint32_t> localSink::PrefixCRC() {
  uLong crc = crc32(0, nullptr, 0);
  std::vector<uint8_t> buf(1 << 16);
  int64_t at = 0;
  while (at < have_) {
    ssize_t n = pread(fd_, buf.data(), size_t(std::min<int64_t>(have_ - at, int64_t(buf.size()))), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(errnoError("read", partial_, errno));
    // Without this check a file that had shrunk would keep the loop running forever.
    if (n == 0) return base::Fail(base::Error::New(fmt::format("read {}: shorter than {} bytes", partial_, have_)));
    crc = crc32(crc, buf.data(), uInt(n));
    at += n;
  }
  return uint32_t(crc);
}

base::Error localSink::Restart() {
  if (ftruncate(fd_, 0) != 0) return errnoError("truncate", partial_, errno);
  // Truncating does not move the file position; without the seek the next write would leave a gap
  // of zeros at the start.
  if (lseek(fd_, 0, SEEK_SET) != 0) return errnoError("seek", partial_, errno);
  have_ = written_ = 0;
  return {};
}

base::Error localSink::close(bool ok) {
  if (fd_ < 0) return {};
  // A failed sync turns even a complete transfer into a failed one. EINVAL and EROFS are let
  // through because they say that the file cannot be synced.
  base::Error closeErr;
  int fd = fd_;
  // Cleared at once, so a second close or the destructor finds nothing left to do.
  fd_ = -1;
  // The lock stays until the file has its final name or is deleted.
  if (fsync(fd) != 0 && errno != EINVAL && errno != EROFS) closeErr = errnoError("write", partial_, errno);
  auto finish = [&] {
    ::close(fd);
    unhold(partial_);
  };
  if (!ok || closeErr) {
    // Kept only if resuming was asked for, the transfer was not cancelled and there is data: 300
    // resumed plus 200 new bytes gives 500.
    if (resume_ && !ctx_.Cancelled() && have_ + written_ > 0) {
      kept_ = have_ + written_;
    } else {
      ::unlink(partial_.c_str());
    }
    finish();
    return closeErr;
  }
  // A complete file is never thrown away: when no final name can be had,
  // it stays under its partial name and the error says where.
  auto keepAs = [&](const base::Error& e) {
    finish();
    return base::Error::WithCause(fmt::format("{}; the received file is kept as {}", e.Text(), partial_), e);
  };
  auto reserved = saveNew(dir_, name_, {});
  if (!reserved) return keepAs(reserved.error());
  // The rename replaces the file at the reserved name; if it fails, that placeholder is removed.
  if (::rename(partial_.c_str(), reserved->c_str()) != 0) {
    base::Error e = errnoError("rename", partial_, errno);
    ::unlink(reserved->c_str());
    return keepAs(e);
  }
  path_ = *reserved;
  finish();
  for (const std::string& p : partialsOf(dir_, name_, now_)) removeLeftover(p);
  return {};
}

base::Error localSink::Close(bool ok) {
  base::Error e = close(ok);
  // Runs after close, so the callback can already read path() or kept().
  if (onClose) onClose(*this);
  return e;
}

}  // namespace terminalapp
