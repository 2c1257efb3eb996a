// JSONBackend: every record of the store in one JSON file, optionally sealed
// as a whole and copied to a mirror after each save.
//
// Get and List answer from the map, read again first whenever the file was
// replaced since we last saw it (no lock: saves rename whole files). Put
// and Delete change the file
// under an exclusive flock on "<store file>.lock" (mode 0600, never removed):
// the file is read again first when another program replaced it since we
// last saw it, then the one change is applied, the whole file is written
// through a temporary file that is flushed and renamed over it, and the
// folder is flushed so the rename survives a power cut. The lock sits on a
// file of its own because the rename replaces the data file, and a lock on a
// replaced inode would let two writers in at once. PutIf checks the stored
// record in the same hold of that lock as its write, after the file was
// read again: no other program's save can come between the check and the
// write.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "drivekit/vault/record.hpp"
#include "drivekit/vault/storefile.hpp"

namespace vault {

// Wrapped by the error of a change that gave up waiting for another
// program's lock on the store: the change can be tried again later.
inline const base::Error ErrLockHeld = base::Error::Sentinel("the store is locked by another program");

struct JSONOptions {
  // How long a load or save waits for another program's lock.
  std::chrono::milliseconds lockTimeout{10000};
};

class JSONBackend final : public Backend, public CheckedPut {
 public:
  ~JSONBackend() override;

  base::Error Close() override;
  base::Error Delete(const base::Deadline& ctx, std::string_view path) override;
  base::Result<StorageRecord> Get(const base::Deadline& ctx, std::string_view path) override;
  base::Result<std::vector<StorageRecord>> List(const base::Deadline& ctx, std::string_view prefix) override;
  base::Error Put(const base::Deadline& ctx, const StorageRecord& rec) override;
  base::Error PutIf(const base::Deadline& ctx, const StorageRecord& rec, const Expect& expect) override;

  // The failure of the latest mirror copy, or no error.
  base::Error MirrorError() const;

 private:
  friend base::Result<std::unique_ptr<JSONBackend>> NewJSONBackend(std::string, std::shared_ptr<Sealer>,
                                                                   std::string, JSONOptions);
  JSONBackend(std::string path, std::shared_ptr<Sealer> sealer, std::string mirror, JSONOptions opts);

  // What identifies one version of the store file on disk.
  struct Stamp {
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtimeNs = 0;
    int64_t ctimeNs = 0;
    bool operator==(const Stamp&) const = default;
  };
  class FileLock;

  base::Result<FileLock> lockStore();
  // The lock if nobody holds it now, without waiting.
  std::optional<FileLock> tryLockStore();
  base::Error open();
  base::Error loadAtOpen();
  base::Error loadFromFile();
  base::Error refreshLocked();
  base::Error saveToFileLocked();
  // Put, and PutIf when expect is given.
  base::Error put(const base::Deadline& ctx, const StorageRecord& rec, const Expect* expect);
  void writeMirror();
  void closeLocked();

  mutable std::shared_mutex mu_;
  const std::string path_;
  const std::string lockPath_;
  const std::string mirror_;
  const std::shared_ptr<Sealer> sealer_;
  const JSONOptions opts_;
  int lockFd_ = -1;
  base::Error mirrorErr_;
  bool needsSeal_ = false;
  RecordMap records_;
  // The version of the file that records_ reflects.
  Stamp seen_;
  // The version that last failed to load, and why.
  Stamp bad_;
  base::Error badErr_;
  bool closed_ = false;
  // The plain text of the store during a save; empty and zeroed otherwise.
  std::string encodeBuf_;
};

// Opens (or creates, as "{}\n" at 0600 in a 0700 folder) the store at
// `path`. `sealer` and `mirror` may be empty.
base::Result<std::unique_ptr<JSONBackend>> NewJSONBackend(std::string path, std::shared_ptr<Sealer> sealer = nullptr,
                                                          std::string mirror = {}, JSONOptions opts = {});

// The name pattern of the temporary files a save writes beside its target.
bool IsStoreTempName(std::string_view name);

}  // namespace vault
