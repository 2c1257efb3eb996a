/*
 * Presents the flat records of a Backend as a tree of files and folders. Folders are never stored:
 * they follow from FixedFolders and from the paths of the records beneath them. StoreFS maps a
 * caller's path through resolvePath and then asks the backend. OpenFile loads a record whole into
 * a storeFile, which reads and writes in memory and puts the content back at Close, so a write
 * counts as saved only once Close has returned no error.
 */
#include "drivekit/vault/storefs.hpp"

#include <algorithm>
#include <map>

namespace vault {

using fstypes::BaseName;
using fstypes::IOResult;
using fstypes::NormalizePath;

namespace {

// One open file: the record's whole content, written back at Close.
class storeFile final : public fstypes::File {
 public:
  storeFile(std::shared_ptr<Backend> backend, std::string path, EntryType type, OpenMode mode, FileMode perm,
            SecureBytes content, Time created, Time updated)
      : backend_(std::move(backend)),
        path_(std::move(path)),
        entryType_(type),
        mode_(mode),
        perm_(perm),
        buf_(std::move(content)),
        createdAt_(created),
        updatedAt_(updated) {
    if (mode_.Has(OpenMode::Truncate)) buf_.Wipe();
    // Taken after the wipe, so that Append starts from the size truncation has left.
    offset_ = mode_.Has(OpenMode::Append) ? static_cast<int64_t>(buf_.size()) : 0;
  }
  // Only wipes the content; writes reach the backend through Close alone, so a file dropped
  // without it loses them.
  ~storeFile() override { buf_.Wipe(); }

  // Puts the record back if anything was written, then wipes and closes even when Put fails. A
  // second Close returns no error, so the first result is the only sign of a failed save.
  // OpenFile's deadline is not kept; Put gets a default one.
  base::Error Close() override {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    base::Error err;
    if (dirty_) {
      StorageRecord rec{path_, entryType_, buf_, createdAt_, updatedAt_};
      err = backend_->Put(base::Deadline(), rec);
    }
    buf_.Wipe();
    closed_ = true;
    return err;
  }

  // A short read is no error here; the end is reported by the next call. With 5 bytes of content
  // and room for 8, Read returns 5 without error, then 0 with ErrEOF.
  IOResult Read(std::span<uint8_t> out) override {
    std::lock_guard lk(mu_);
    if (closed_) return {0, fstypes::ErrClosed};
    if (mode_.Access() == OpenMode::WriteOnly) return {0, fstypes::ErrPermission};
    // Must come before the subtraction below: Seek may leave offset_ past the end, and the
    // unsigned difference would wrap.
    if (offset_ >= static_cast<int64_t>(buf_.size())) return {0, base::ErrEOF};
    size_t n = std::min(out.size(), buf_.size() - static_cast<size_t>(offset_));
    std::copy_n(buf_.data() + offset_, n, out.data());
    offset_ += static_cast<int64_t>(n);
    return {n, {}};
  }

  IOResult ReadAt(std::span<uint8_t> out, int64_t off) override { return ReadAtContext(base::Deadline(), out, off); }

  // Leaves offset_ alone, and unlike Read returns ErrEOF together with a short count: 5 bytes into
  // room for 8 gives 5 and ErrEOF at once. The deadline is looked at once, before the lock.
  IOResult ReadAtContext(const base::Deadline& ctx, std::span<uint8_t> out, int64_t off) override {
    if (auto err = ctx.Err()) return {0, err};
    std::lock_guard lk(mu_);
    if (closed_) return {0, fstypes::ErrClosed};
    if (mode_.Access() == OpenMode::WriteOnly) return {0, fstypes::ErrPermission};
    if (off < 0) return {0, fstypes::ErrInvalidOffset};
    if (off >= static_cast<int64_t>(buf_.size())) return {0, base::ErrEOF};
    size_t n = std::min(out.size(), buf_.size() - static_cast<size_t>(off));
    std::copy_n(buf_.data() + off, n, out.data());
    return {n, n < out.size() ? base::ErrEOF : base::Error()};
  }

  // `whence` counts from the start (0), the current offset (1) or the end (2). A position past the
  // end is allowed; the content grows only when something is written there. On failure offset_
  // stays as it was.
  base::Result<int64_t> Seek(int64_t off, int whence) override {
    std::lock_guard lk(mu_);
    if (closed_) return base::Fail(fstypes::ErrClosed);
    int64_t base;
    switch (whence) {
      case 0: base = 0; break;
      case 1: base = offset_; break;
      case 2: base = static_cast<int64_t>(buf_.size()); break;
      default: return base::Fail(fstypes::ErrInvalid);
    }
    int64_t pos;
    if (__builtin_add_overflow(base, off, &pos) || pos < 0) return base::Fail(fstypes::ErrInvalidOffset);
    offset_ = pos;
    return pos;
  }

  IOResult Write(std::span<const uint8_t> data) override {
    std::lock_guard lk(mu_);
    if (closed_) return {0, fstypes::ErrClosed};
    if (!mode_.CanWrite()) return {0, fstypes::ErrReadOnly};
    // In append mode each Write goes to the current end, whatever Seek did before.
    if (mode_.Has(OpenMode::Append)) offset_ = static_cast<int64_t>(buf_.size());
    // A far Seek followed by a Write must not allocate without bound.
    if (offset_ > kMaxStoreFileContent || static_cast<int64_t>(data.size()) > kMaxStoreFileContent - offset_)
      return {0, fstypes::ErrInvalidOffset};
    // Cannot overflow: the check above compares the data with the room left instead of adding
    // first.
    size_t end = static_cast<size_t>(offset_) + data.size();
    // Grows but never shrinks: 3 bytes written at offset 2 of a 10-byte content leave it at 10.
    if (end > buf_.size()) buf_.Resize(end);
    std::copy(data.begin(), data.end(), buf_.data() + offset_);
    offset_ += static_cast<int64_t>(data.size());
    // Set even for a Write of no bytes, which is how EnsureFile can store an empty record.
    dirty_ = true;
    updatedAt_ = Time::NowUTC();
    return {data.size(), {}};
  }

  // Nothing in the program calls these; they answer plainly.
  base::Result<Stat> GetStat() override {
    std::lock_guard lk(mu_);
    if (closed_) return base::Fail(fstypes::ErrClosed);
    // The payload is left out so that no further copy of the secret is made; the size is filled in
    // from buf_ below.
    StorageRecord rec{path_, entryType_, {}, createdAt_, updatedAt_};
    Stat st = SynthesizeFileStat(rec);
    st.Size = st.AllocSize = buf_.size();
    return st;
  }
  base::Error Sync() override { return {}; }
  base::Error Truncate(int64_t) override { return fstypes::ErrInvalid; }
  IOResult WriteAt(std::span<const uint8_t>, int64_t) override { return {0, fstypes::ErrInvalid}; }
  IOResult WriteAtContext(const base::Deadline&, std::span<const uint8_t>, int64_t) override {
    return {0, fstypes::ErrInvalid};
  }

 private:
  std::mutex mu_;
  std::shared_ptr<Backend> backend_;
  const std::string path_;
  const EntryType entryType_;
  const OpenMode mode_;
  const FileMode perm_;  // kept as given; records have no modes of their own
  SecureBytes buf_;
  int64_t offset_ = 0;
  bool dirty_ = false;
  bool closed_ = false;
  Time createdAt_, updatedAt_;
};

}  // namespace

// These folders exist even with no record beneath them. Entries must be in NormalizePath's form,
// because IsDirectory compares whole strings.
const std::vector<std::string>& FixedFolders() {
  static const std::vector<std::string> folders = {
      "/", "/connections", "/identities", "/keys", "/keys/symmetric", "/trust", "/trust/hostkeys",
      "/trust/hostkeys/v1", "/trust/cas"};
  return folders;
}

// Chooses the type of a record that OpenFile creates; an existing record keeps its own. The name
// is tested first, so "/trust/cas/record" is a Manifest, "/trust/cas/x" is Trust and "/keys/x" is
// Secret. "/trust/" may stand anywhere in the path, so it is also found below a subtree root.
EntryType InferEntryType(std::string_view path) {
  std::string p = NormalizePath(path);
  if (BaseName(p) == "record") return EntryType{EntryType::Manifest};
  if (p.find("/trust/") != std::string::npos) return EntryType{EntryType::Trust};
  return EntryType{EntryType::Secret};
}

Stat SynthesizeFileStat(const StorageRecord& rec) {
  Stat st;
  st.Name = BaseName(NormalizePath(rec.Path));
  st.Size = st.AllocSize = rec.Data.size();
  // Falls back from the update date to the creation date to the present, so a record without dates
  // shows a new time at each call.
  st.Mtime = rec.UpdatedAt.set ? rec.UpdatedAt : rec.CreatedAt.set ? rec.CreatedAt : Time::NowUTC();
  st.Btime = rec.CreatedAt.set ? rec.CreatedAt : st.Mtime;
  st.Atime = st.Ctime = st.Mtime;
  st.Mode.bits = 0600;
  return st;
}

Stat SynthesizeDirStat(std::string_view path, const Time& t) {
  Stat st;
  st.Name = BaseName(NormalizePath(path));
  // An unset time becomes the epoch rather than the present, so a folder without a date looks the
  // same at each call.
  Time when = t.set ? t : Time::Epoch();
  st.Btime = st.Mtime = st.Atime = st.Ctime = when;
  st.Mode.bits = FileMode::Dir | 0700;
  return st;
}

// Answers for fixed folders without asking the backend; any other path is a folder when at least
// one record lies beneath it. `latest` is the newest UpdatedAt among those records, and a path
// with none gives isDir false, not an error.
base::Result<DirInfo> IsDirectory(const base::Deadline& ctx, Backend& b, std::string_view path) {
  std::string p = NormalizePath(path);
  const auto& fixed = FixedFolders();
  if (std::find(fixed.begin(), fixed.end(), p) != fixed.end()) return DirInfo{true, Time::Epoch()};
  auto recs = b.List(ctx, p);
  if (!recs) return base::Fail(recs.error());
  DirInfo info;
  // The slash keeps siblings apart: "/identities/ab" does not lie under "/identities/a". "/" never
  // gets here, being a fixed folder.
  std::string under = p + "/";
  for (const auto& r : *recs) {
    if (!NormalizePath(r.Path).starts_with(under)) continue;
    // isDir is still false at the first match, so that record's date is taken without a
    // comparison.
    if (!info.isDir || info.latest.Before(r.UpdatedAt)) info.latest = r.UpdatedAt;
    info.isDir = true;
  }
  return info;
}

// Reduces everything below `dir` to its first path component. For "/keys", the records "/keys/a/x"
// and "/keys/b" give the folder "a" and the file "b", beside the fixed folder "symmetric". The
// maps merge repeated names. A missing folder gives an empty list, so ListDir checks with
// IsDirectory first.
base::Result<std::vector<Stat>> ListDirectoryEntries(const base::Deadline& ctx, Backend& b, std::string_view dir) {
  std::string folder = NormalizePath(dir);
  std::string prefix = folder == "/" ? "" : folder;
  auto recs = b.List(ctx, prefix);
  if (!recs) return base::Fail(recs.error());
  std::map<std::string, Time> folders;
  std::map<std::string, Stat> files;
  // Strips the folder and its slash from a path, or returns false if the path is not below the
  // folder. The root has an empty prefix and so needs its own branch.
  auto rest = [&](const std::string& p, std::string& out) {
    if (prefix.empty()) {
      if (!p.starts_with("/")) return false;
      out = p.substr(1);
      return true;
    }
    if (!p.starts_with(prefix + "/")) return false;
    out = p.substr(prefix.size() + 1);
    return true;
  };
  // Entered first, at the epoch, so that they are listed even when empty; records below them then
  // move the date forward.
  for (const auto& f : FixedFolders()) {
    if (f == "/") continue;
    std::string r;
    if (!rest(NormalizePath(f), r)) continue;
    std::string first = r.substr(0, r.find('/'));
    if (!first.empty() && !folders.contains(first)) folders.emplace(first, Time::Epoch());
  }
  for (const auto& rec : *recs) {
    std::string p = NormalizePath(rec.Path);
    // A record stored at the folder's own path is not one of its entries.
    if (p == prefix) continue;
    std::string r;
    if (!rest(p, r)) continue;
    size_t slash = r.find('/');
    if (slash == std::string::npos) {
      Stat st = SynthesizeFileStat(rec);
      st.Name = r;
      files.insert_or_assign(r, std::move(st));
      continue;
    }
    std::string first = r.substr(0, slash);
    auto it = folders.find(first);
    if (it == folders.end()) folders.emplace(first, rec.UpdatedAt);
    else if (it->second.Before(rec.UpdatedAt)) it->second = rec.UpdatedAt;
  }
  std::vector<Stat> out;
  for (const auto& [name, t] : folders) {
    Stat st = SynthesizeDirStat(name, t);
    st.Name = name;
    out.push_back(std::move(st));
  }
  // A name that is both a record and a folder is listed once, as the folder.
  for (auto& [name, st] : files)
    if (!folders.contains(name)) out.push_back(std::move(st));
  std::sort(out.begin(), out.end(), [](const Stat& a, const Stat& b) { return a.Name < b.Name; });
  return out;
}

StoreFS::StoreFS(std::shared_ptr<Backend> backend, StoreFSOptions opts)
    : backend_(std::move(backend)), subtreeRoot_(std::move(opts.subtreeRoot)), readOnly_(opts.readOnly) {}

// With the root "/work", "/" becomes "/work" and "/keys/a" becomes "/work/keys/a"; the second
// NormalizePath tidies the slashes of the join. The result must not be passed through here again,
// or the root would be added twice.
std::string StoreFS::resolvePath(std::string_view p) const {
  std::string n = NormalizePath(p);
  if (subtreeRoot_.empty()) return n;
  if (n == "/") return subtreeRoot_;
  return NormalizePath(subtreeRoot_ + "/" + n);
}

base::Result<std::unique_ptr<fstypes::File>> StoreFS::OpenFile(const base::Deadline& ctx, std::string_view path,
                                                                  OpenMode mode, FileMode perm) {
  if (auto err = ctx.Err()) return base::Fail(err);
  {
    // The lock covers the flags only and is released before the backend calls, so a slow one does
    // not hold up other callers.
    std::shared_lock lk(mu_);
    if (closed_) return base::Fail(ErrBackendClosed);
    if (mode.Writes() && readOnly_) return base::Fail(fstypes::ErrReadOnly);
  }
  std::string p = resolvePath(path);
  if (p == "/" || p.empty()) return base::Fail(fstypes::ErrIsDir);
  // Folders are ruled out before Get, so a path that is both record and folder fails with
  // ErrIsDir.
  auto dir = IsDirectory(ctx, *backend_, p);
  if (!dir) return base::Fail(dir.error());
  if (dir->isDir) return base::Fail(fstypes::ErrIsDir);
  auto rec = backend_->Get(ctx, p);
  // Only ErrNotFound means absent; other errors go to the caller. For a writing mode an absent
  // record becomes an empty file that exists in memory until Close stores it.
  if (!rec) {
    if (!rec.error().Is(ErrNotFound)) return base::Fail(rec.error());
    if (!mode.Writes()) return base::Fail(ErrNotFound);
    Time now = Time::NowUTC();
    return std::unique_ptr<fstypes::File>(
        new storeFile(backend_, p, InferEntryType(p), mode, perm, SecureBytes(), now, now));
  }
  if (mode.Writes() && mode.Has(OpenMode::Exclusive)) return base::Fail(fstypes::ErrExist);
  // The record's type and creation date go with the file, so saving it again changes only its
  // content and update date.
  return std::unique_ptr<fstypes::File>(new storeFile(backend_, p, rec->Type, mode, perm, std::move(rec->Data),
                                                         rec->CreatedAt, rec->UpdatedAt));
}

// Deletes the record at the path and those beneath it, one by one. The first failure in the loop
// ends the work, and what has been deleted by then stays deleted. A path with nothing there is no
// error.
base::Error StoreFS::RemoveAll(const base::Deadline& ctx, std::string_view path) {
  if (auto err = ctx.Err()) return err;
  {
    std::shared_lock lk(mu_);
    if (closed_) return ErrBackendClosed;
    if (readOnly_) return fstypes::ErrReadOnly;
  }
  std::string p = resolvePath(path);
  if (p == "/" || p.empty()) {
    auto recs = backend_->List(ctx, subtreeRoot_);
    if (!recs) return recs.error();
    for (const auto& r : *recs)
      if (auto err = backend_->Delete(ctx, r.Path)) return err;
    return {};
  }
  (void)backend_->Delete(ctx, p);
  // The result of the Delete above is dropped because the path may be a folder without a record of
  // its own. If a record is still there, this listing shows it and the loop tries again, this time
  // reporting the error.
  auto recs = backend_->List(ctx, p);
  if (!recs) return recs.error();
  for (const auto& r : *recs) {
    // The character after the prefix must be a slash: removing "/keys/a" takes "/keys/a/b" but
    // leaves "/keys/ab". The size test comes first so that the index is in range.
    if (r.Path == p || (r.Path.starts_with(p) && r.Path.size() > p.size() && r.Path[p.size()] == '/'))
      if (auto err = backend_->Delete(ctx, r.Path)) return err;
  }
  return {};
}

base::Result<Stat> StoreFS::GetStat(const base::Deadline& ctx, std::string_view path) {
  if (auto err = ctx.Err()) return base::Fail(err);
  {
    std::shared_lock lk(mu_);
    if (closed_) return base::Fail(ErrBackendClosed);
  }
  std::string p = resolvePath(path);
  // The root of the view exists even in an empty store, so the backend is not asked.
  if (p == "/" || p.empty() || p == subtreeRoot_) {
    return SynthesizeDirStat("/", Time{});  // named "/"

  }
  auto rec = backend_->Get(ctx, p);
  if (rec) {
    Stat st = SynthesizeFileStat(*rec);
    // Named after the caller's path, not the resolved one, so a subtree root does not show.
    st.Name = BaseName(path);
    return st;
  }
  if (!rec.error().Is(ErrNotFound)) return base::Fail(rec.error());
  auto dir = IsDirectory(ctx, *backend_, p);
  if (!dir) return base::Fail(dir.error());
  if (!dir->isDir) return base::Fail(ErrNotFound);
  Stat st = SynthesizeDirStat(p, dir->latest);
  st.Name = BaseName(path);
  return st;
}

base::Result<std::vector<Stat>> StoreFS::ListDir(const base::Deadline& ctx, std::string_view path) {
  if (auto err = ctx.Err()) return base::Fail(err);
  {
    std::shared_lock lk(mu_);
    if (closed_) return base::Fail(ErrBackendClosed);
  }
  // The folder check comes first; Get is reached only for other paths, to tell a file (ErrNotDir)
  // from nothing at all (ErrNotFound).
  std::string p = resolvePath(path);
  auto dir = IsDirectory(ctx, *backend_, p);
  if (!dir) return base::Fail(dir.error());
  if (dir->isDir) return ListDirectoryEntries(ctx, *backend_, p);
  auto rec = backend_->Get(ctx, p);
  if (rec) return base::Fail(fstypes::ErrNotDir);
  if (!rec.error().Is(ErrNotFound)) return base::Fail(rec.error());
  return base::Fail(ErrNotFound);
}

// Only ErrNotFound becomes false. Other failures are passed on, so a store that cannot be read is
// not taken for a missing file.
base::Result<bool> StoreFS::Exists(const base::Deadline& ctx, std::string_view path) {
  auto st = GetStat(ctx, path);
  if (st) return true;
  if (st.error().Is(ErrNotFound)) return false;
  return base::Fail(st.error());
}

// Leaves a record with the same bytes untouched, which keeps its update date and lets the call
// succeed on a read-only store. A failed Get is not reported here; OpenFile asks again and returns
// the error.
base::Error StoreFS::EnsureFile(const base::Deadline& ctx, std::string_view path, FileMode perm,
                                std::span<const uint8_t> data) {
  if (auto err = ctx.Err()) return err;
  std::string p = resolvePath(path);
  if (auto rec = backend_->Get(ctx, p); rec && std::ranges::equal(rec->Data.span(), data)) return {};
  // Takes `path` and not `p`, because OpenFile resolves it itself.
  auto f = OpenFile(ctx, path, OpenMode{OpenMode::WriteOnly | OpenMode::Truncate}, perm);
  if (!f) return f.error();
  auto w = (*f)->Write(data);
  // Runs even after a failed Write, which leaves dirty_ unset, so the stored record is not
  // replaced. Write's error takes precedence.
  base::Error cerr = (*f)->Close();
  return w.err ? w.err : cerr;
}

base::Error StoreFS::Close() {
  std::unique_lock lk(mu_);
  if (closed_) return {};
  // Set before the backend closes, so later operations are refused even if that fails; a second
  // Close returns no error.
  closed_ = true;
  return backend_->Close();
}

}  // namespace vault
