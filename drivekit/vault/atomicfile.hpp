// File-system steps of the store's saves: folders made with their parents
// (each new folder's parent flushed), whole-file reads with a cap, and the
// atomic write (temporary file, flush, rename, folder flush).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "drivekit/vault/record.hpp"

namespace vault {

// A store file larger than this is refused rather than read into memory.
inline constexpr size_t kMaxStoreFileSize = 64u << 20;

// "op path: reason" for errno `e` (the reason lower-case, as the system
// gives it).
base::Error SysError(std::string_view op, std::string_view path, int e);

std::string DirName(std::string_view path);
base::Error MkdirAll(const std::string& dir, mode_t mode);
base::Error FsyncDir(const std::string& dir);
// Reads all of `fd`, at most kMaxStoreFileSize bytes.
base::Error ReadAllFd(int fd, const std::string& path, SecureBytes& out);
// Writes `data` to `target` through "store-<random>.json.tmp" in its folder.
base::Error WriteFileAtomic(const std::string& target, std::span<const uint8_t> data);

}  // namespace vault
