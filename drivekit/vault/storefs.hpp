// StoreFS: the records of any Backend seen as a small file system. Each
// record is a file at its path; folders are implied by the paths, plus a
// fixed set that always exists. Handles keep the whole content in memory and
// write it back through the backend's Put when they are closed after a
// write.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "drivekit/fstypes/fileinfo.hpp"
#include "drivekit/fstypes/path.hpp"
#include "drivekit/vault/record.hpp"

namespace vault {

using fstypes::FileMode;
using fstypes::OpenMode;
using fstypes::Stat;

// A handle's content may not grow past this: a Write after a far Seek would
// otherwise allocate whatever the offset asks for.
inline constexpr int64_t kMaxStoreFileContent = 16 << 20;

struct StoreFSOptions {
  // The view lives under this path of the store; empty for the whole store.
  std::string subtreeRoot;
  bool readOnly = false;
};

class StoreFS {
 public:
  explicit StoreFS(std::shared_ptr<Backend> backend, StoreFSOptions opts = {});

  base::Result<std::unique_ptr<fstypes::File>> OpenFile(const base::Deadline& ctx, std::string_view path,
                                                           OpenMode mode, FileMode perm);
  base::Error RemoveAll(const base::Deadline& ctx, std::string_view path);
  base::Result<Stat> GetStat(const base::Deadline& ctx, std::string_view path);
  base::Result<std::vector<Stat>> ListDir(const base::Deadline& ctx, std::string_view path);
  base::Result<bool> Exists(const base::Deadline& ctx, std::string_view path);
  base::Error EnsureFile(const base::Deadline& ctx, std::string_view path, FileMode perm,
                         std::span<const uint8_t> data);
  base::Error Close();

  Backend& backend() { return *backend_; }

 private:
  std::string resolvePath(std::string_view p) const;

  // Guards only readOnly_ and closed_; released before the backend is called.
  mutable std::shared_mutex mu_;
  std::shared_ptr<Backend> backend_;
  std::string subtreeRoot_;
  bool readOnly_;
  bool closed_ = false;
};

// The folders that exist whether or not a record lies under them.
const std::vector<std::string>& FixedFolders();

EntryType InferEntryType(std::string_view path);
Stat SynthesizeDirStat(std::string_view path, const Time& t);
Stat SynthesizeFileStat(const StorageRecord& rec);
base::Result<std::vector<Stat>> ListDirectoryEntries(const base::Deadline& ctx, Backend& b, std::string_view dir);

struct DirInfo {
  bool isDir = false;
  Time latest;
};
base::Result<DirInfo> IsDirectory(const base::Deadline& ctx, Backend& b, std::string_view path);

}  // namespace vault
