#include "drivekit/vault/jsonbackend.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "drivekit/fstypes/path.hpp"
#include "drivekit/vault/atomicfile.hpp"
#include "pkg/base/log.hpp"

namespace vault {

using fstypes::NormalizePath;

namespace {

int64_t nanos(const struct timespec& ts) { return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec; }

// Removes the temporary files that writers killed between create and rename
// left behind. Called with the store lock held, so no save of this store is
// in flight.
void removeStaleTemps(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (struct dirent* e = ::readdir(d)) {
    if (!IsStoreTempName(e->d_name)) continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) != 0 && errno != ENOENT)
      base::log::Warn("cannot remove a stale temporary store file",
                      {{"file", dir + "/" + e->d_name}, {"err", SysError("remove", e->d_name, errno)}});
  }
  ::closedir(d);
}

}  // namespace

bool IsStoreTempName(std::string_view name) {
  constexpr std::string_view pre = "store-", suf = ".json.tmp";
  if (name.size() < pre.size() + suf.size() || !name.starts_with(pre) || !name.ends_with(suf)) return false;
  return true;
}

// The exclusive flock on the lock file, released when this goes.
class JSONBackend::FileLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {}
  FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileLock(const FileLock&) = delete;
  ~FileLock() {
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
  }

 private:
  int fd_;
};

JSONBackend::JSONBackend(std::string path, std::shared_ptr<Sealer> sealer, std::string mirror, JSONOptions opts)
    : path_(std::move(path)),
      lockPath_(path_ + ".lock"),
      mirror_(std::move(mirror)),
      sealer_(std::move(sealer)),
      opts_(opts) {}

JSONBackend::~JSONBackend() { Close(); }

base::Result<JSONBackend::FileLock> JSONBackend::lockStore() {
  auto fail = [](base::Error e) { return base::Fail(base::Error::Wrap("failed to lock json store file", e)); };
  if (lockFd_ < 0) {
    lockFd_ = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd_ < 0) return fail(SysError("open", lockPath_, errno));
  }
  auto start = std::chrono::steady_clock::now();
  auto until = start + opts_.lockTimeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) == 0) return FileLock(lockFd_);
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(SysError("flock", lockPath_, errno));
    auto now = std::chrono::steady_clock::now();
    if (now >= until) {
      // The time this call waited, not the configured one: the two differ
      // when a caller waited before it, and the message is what the user
      // reads to judge which program to close.
      auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
      return fail(base::Error::WithCause(
          fmt::format("{}: another program held the lock for {} ms", lockPath_, waited), ErrLockHeld));
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, until - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

std::optional<JSONBackend::FileLock> JSONBackend::tryLockStore() {
  if (lockFd_ < 0) {
    lockFd_ = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd_ < 0) return std::nullopt;
  }
  while (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0)
    if (errno != EINTR) return std::nullopt;
  return FileLock(lockFd_);
}

base::Result<std::unique_ptr<JSONBackend>> NewJSONBackend(std::string path, std::shared_ptr<Sealer> sealer,
                                                          std::string mirror, JSONOptions opts) {
  if (path.empty()) return base::Fail("json backend requires path");
  if (auto err = MkdirAll(DirName(path), 0700))
    return base::Fail(base::Error::Wrap("failed to create directory for json store", err));
  std::unique_ptr<JSONBackend> b(new JSONBackend(std::move(path), std::move(sealer), std::move(mirror), opts));
  if (auto err = b->open()) {
    b->Close();
    return base::Fail(err);
  }
  return b;
}

// An existing file is read without waiting for the lock: saves replace it
// by rename, so a reader sees one whole version, and a program that holds
// the lock for long must not keep the store from opening. Only writing
// (creating the file, sealing it) waits for the lock.
base::Error JSONBackend::open() {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno != ENOENT) return SysError("stat", path_, errno);
    auto lock = lockStore();
    if (!lock) return lock.error();
    removeStaleTemps(DirName(path_));
    // Another program may have made it while we waited.
    if (::stat(path_.c_str(), &st) != 0) {
      if (auto err = saveToFileLocked()) return base::Error::Wrap("failed to initialize json store file", err);
      return {};
    }
    return loadAtOpen();
  }
  if (auto lock = tryLockStore()) removeStaleTemps(DirName(path_));
  return loadAtOpen();
}

base::Error JSONBackend::loadAtOpen() {
  if (auto err = loadFromFile()) {
    base::log::Warn("cannot read the json store", {{"file", path_}, {"err", err}});
    return err;
  }
  if (needsSeal_) {
    auto lock = lockStore();
    if (!lock) return base::Error::Wrap("failed to seal the json store file", lock.error());
    if (auto err = refreshLocked()) return err;
    if (auto err = saveToFileLocked()) return base::Error::Wrap("failed to seal the json store file", err);
    needsSeal_ = false;
  } else if (!mirror_.empty()) {
    writeMirror();
  }
  return {};
}

// Reads the file into a fresh map, which replaces records_ only when the
// whole file was understood. Needs no lock: writers rename whole files.
base::Error JSONBackend::loadFromFile() {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error::Wrap("failed to open json store file", SysError("open", path_, errno));
  struct stat st {};
  SecureBytes raw;
  base::Error rerr;
  if (::fstat(fd, &st) != 0) rerr = SysError("stat", path_, errno);
  if (!rerr) rerr = ReadAllFd(fd, path_, raw);
  ::close(fd);
  if (rerr) return base::Error::Wrap("failed to read json store file", rerr);

  SecureBytes opened;
  std::string_view content = raw.view();
  bool sealed = content.starts_with(kSealedPrefix);
  if (sealed) {
    if (!sealer_) return base::Error::New("the store file is sealed, and no key store was given to open it");
    auto plain = sealer_->Open(raw.span().subspan(kSealedPrefix.size()));
    if (!plain) return base::Error::Wrap("failed to open the sealed json store", plain.error());
    opened = SecureBytes(*plain);
    WipeBytes(plain->data(), plain->size());
    content = opened.view();
  }
  bool needsSeal = sealer_ && !sealed && !raw.empty();
  auto decoded = DecodeStore(content);
  if (!decoded) return decoded.error();
  records_ = std::move(*decoded);
  needsSeal_ = needsSeal;
  seen_ = Stamp{true, st.st_dev, st.st_ino, st.st_size, nanos(st.st_mtim), nanos(st.st_ctim)};
  return {};
}

// Brings records_ up to the file as it is now: another program may have
// saved since we last read or wrote it. Every read and every change calls
// it, so an answer is never older than the file (a stat per call; the file
// is read again only when it was replaced). Called with mu_ held for
// writing.
base::Error JSONBackend::refreshLocked() {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno != ENOENT) return SysError("stat", path_, errno);
    // Someone removed the file: it counts as empty.
    records_.clear();
    seen_ = Stamp{};
    return {};
  }
  Stamp now{true, st.st_dev, st.st_ino, st.st_size, nanos(st.st_mtim), nanos(st.st_ctim)};
  if (now == seen_) return {};
  // A file that another program left unreadable is read and reported once
  // per version, not at every call.
  if (badErr_ && now == bad_) return badErr_;
  if (auto err = loadFromFile()) {
    base::log::Warn("cannot read the json store", {{"file", path_}, {"err", err}});
    bad_ = now;
    badErr_ = err;
    return err;
  }
  badErr_ = {};
  return {};
}

base::Error JSONBackend::saveToFileLocked() {
  // One buffer for every save: wiped after each, never freed while open, so
  // saves do not return and refetch heap memory each time.
  std::string& plain = encodeBuf_;
  struct Wipe {
    std::string& s;
    ~Wipe() {
      explicit_bzero(s.data(), s.capacity());
      s.clear();
    }
  } wipePlain{plain};
  EncodeStoreTo(records_, plain);
  std::vector<uint8_t> sealedBytes;
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
  if (sealer_) {
    auto sealed = sealer_->Seal(bytes);
    if (!sealed) return base::Error::Wrap("failed to seal the json store", sealed.error());
    sealedBytes.reserve(kSealedPrefix.size() + sealed->size());
    sealedBytes.insert(sealedBytes.end(), kSealedPrefix.begin(), kSealedPrefix.end());
    sealedBytes.insert(sealedBytes.end(), sealed->begin(), sealed->end());
    WipeBytes(sealed->data(), sealed->size());
    bytes = sealedBytes;
  }
  base::Error err = WriteFileAtomic(path_, bytes);
  WipeBytes(sealedBytes.data(), sealedBytes.size());
  if (err) {
    // The file may or may not have been replaced (a failed folder flush comes
    // after the rename): forget what we saw so the next change reads it.
    seen_ = Stamp{};
    return err;
  }
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0)
    seen_ = Stamp{true, st.st_dev, st.st_ino, st.st_size, nanos(st.st_mtim), nanos(st.st_ctim)};
  else
    seen_ = Stamp{};
  needsSeal_ = false;
  if (!mirror_.empty()) writeMirror();
  return {};
}

void JSONBackend::writeMirror() {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  base::Error err;
  if (fd < 0) {
    err = SysError("open", path_, errno);
  } else {
    SecureBytes raw;
    err = ReadAllFd(fd, path_, raw);
    ::close(fd);
    if (!err) err = WriteFileAtomic(mirror_, raw.span());
  }
  mirrorErr_ = err ? base::Error::Wrap(fmt::format("copying the store to {}", mirror_), err) : base::Error();
}

base::Error JSONBackend::MirrorError() const {
  std::shared_lock lk(mu_);
  return mirrorErr_;
}

base::Result<StorageRecord> JSONBackend::Get(const base::Deadline& ctx, std::string_view path) {
  if (auto err = ctx.Err()) return base::Fail(err);
  std::string key = NormalizePath(path);
  std::unique_lock lk(mu_);
  if (closed_) return base::Fail(ErrBackendClosed);
  if (auto err = refreshLocked()) return base::Fail(err);
  auto it = records_.find(key);
  if (it == records_.end()) return base::Fail(ErrNotFound);
  return it->second;
}

base::Result<std::vector<StorageRecord>> JSONBackend::List(const base::Deadline& ctx, std::string_view prefix) {
  if (auto err = ctx.Err()) return base::Fail(err);
  std::string p = NormalizePath(prefix);
  std::unique_lock lk(mu_);
  if (closed_) return base::Fail(ErrBackendClosed);
  if (auto err = refreshLocked()) return base::Fail(err);
  std::vector<StorageRecord> out;
  for (const auto& [key, rec] : records_) {
    if (p == "/" || key == p || (key.size() > p.size() && key.starts_with(p) && key[p.size()] == '/'))
      out.push_back(rec);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const StorageRecord& a, const StorageRecord& b) { return a.Path < b.Path; });
  return out;
}

base::Error JSONBackend::Put(const base::Deadline& ctx, const StorageRecord& rec) { return put(ctx, rec, nullptr); }

base::Error JSONBackend::PutIf(const base::Deadline& ctx, const StorageRecord& rec, const Expect& expect) {
  return put(ctx, rec, &expect);
}

base::Error JSONBackend::put(const base::Deadline& ctx, const StorageRecord& rec, const Expect* expect) {
  if (auto err = ctx.Err()) return err;
  if (rec.Path.empty()) return ErrInvalidRecord;
  StorageRecord next{NormalizePath(rec.Path), rec.Type, rec.Data, rec.CreatedAt, {}};
  std::unique_lock lk(mu_);
  if (closed_) return ErrBackendClosed;
  auto lock = lockStore();
  if (!lock) return lock.error();
  if (auto err = refreshLocked()) return err;
  std::optional<StorageRecord> prev;
  if (auto it = records_.find(next.Path); it != records_.end()) prev = it->second;
  // The check sees the file as it is under the lock that the write below
  // keeps: checking before the wait for the lock (as a Get then a Put
  // would) lets another program's save land after the check and be lost.
  if (expect) {
    if (!(*expect)(prev ? &*prev : nullptr)) return ErrRecordChanged;
    if (prev && prev->Type == next.Type && prev->Data == next.Data) return {};
  }
  if (prev && prev->CreatedAt.set) next.CreatedAt = prev->CreatedAt;
  else if (!next.CreatedAt.set) next.CreatedAt = Time::NowLocal();
  next.UpdatedAt = Time::NowLocal();
  std::string key = next.Path;
  records_.insert_or_assign(key, std::move(next));
  base::Error err = saveToFileLocked();
  if (err) {
    // The file still holds the old record: so does the map, or the next
    // unrelated save would write a change the caller was told failed.
    if (prev) records_.insert_or_assign(key, std::move(*prev));
    else records_.erase(key);
  }
  return err;
}

base::Error JSONBackend::Delete(const base::Deadline& ctx, std::string_view path) {
  if (auto err = ctx.Err()) return err;
  std::string key = NormalizePath(path);
  std::unique_lock lk(mu_);
  if (closed_) return ErrBackendClosed;
  // Removing what the file does not hold changes nothing: no lock to wait
  // for, so a removal of a folder waits once, for the record it holds.
  if (auto err = refreshLocked()) return err;
  if (!records_.contains(key)) return {};
  auto lock = lockStore();
  if (!lock) return lock.error();
  if (auto err = refreshLocked()) return err;
  auto it = records_.find(key);
  if (it == records_.end()) return {};
  StorageRecord prev = std::move(it->second);
  records_.erase(it);
  base::Error err = saveToFileLocked();
  if (err) records_.insert_or_assign(key, std::move(prev));
  return err;
}

void JSONBackend::closeLocked() {
  closed_ = true;
  records_.clear();
  if (lockFd_ >= 0) {
    ::close(lockFd_);
    lockFd_ = -1;
  }
}

base::Error JSONBackend::Close() {
  std::unique_lock lk(mu_);
  if (!closed_) closeLocked();
  return {};
}

}  // namespace vault
