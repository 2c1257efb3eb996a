// The file-system types of the store's file view: file modes, Windows
// attribute bits, open modes, a file's status and the open-file interface,
// with the error values the view answers with (compared by identity).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "drivekit/fstypes/timeval.hpp"
#include "pkg/base/deadline.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/result.hpp"

namespace fstypes {

inline const base::Error ErrNotExist = base::Error::Sentinel("file does not exist");
inline const base::Error ErrExist = base::Error::Sentinel("file already exists");
inline const base::Error ErrClosed = base::Error::Sentinel("file already closed");
inline const base::Error ErrPermission = base::Error::Sentinel("permission denied");
inline const base::Error ErrInvalid = base::Error::Sentinel("invalid argument");
inline const base::Error ErrIsDir = base::Error::Sentinel("is a directory");
inline const base::Error ErrNotDir = base::Error::Sentinel("not a directory");
inline const base::Error ErrInvalidOffset = base::Error::Sentinel("invalid offset");
inline const base::Error ErrReadOnly = base::Error::Sentinel("filesystem is read-only");

// Permission bits in the low nine bits, then the kind and special bits.
struct FileMode {
  uint32_t bits = 0;

  static constexpr uint32_t Sticky = 1u << 17;
  static constexpr uint32_t SetGID = 1u << 18;
  static constexpr uint32_t SetUID = 1u << 19;
  static constexpr uint32_t Socket = 1u << 20;
  static constexpr uint32_t NamedPipe = 1u << 21;
  static constexpr uint32_t Device = 1u << 22;
  static constexpr uint32_t CharDevice = 1u << 23;
  static constexpr uint32_t Symlink = 1u << 25;
  static constexpr uint32_t Dir = 1u << 31;

  bool IsDir() const { return bits & Dir; }
  uint32_t Perm() const { return bits & 0777; }
  // "drwx------", "-rw-------", with s/S and t/T for the special bits.
  std::string String() const;
  bool operator==(const FileMode&) const = default;
};

struct WinFileAttributes {
  uint32_t bits = 0;

  static constexpr uint32_t Directory = 0x10;

  std::vector<std::string> Names() const;
  // "0x%08X [NAME, NAME]", or "0x%08X" when no named bit is set.
  std::string String() const;
  bool operator==(const WinFileAttributes&) const = default;
};

struct OpenMode {
  uint8_t bits = 0;

  static constexpr uint8_t ReadOnly = 0;
  static constexpr uint8_t WriteOnly = 1;
  static constexpr uint8_t ReadWrite = 2;
  static constexpr uint8_t AccessMask = 3;
  static constexpr uint8_t Truncate = 0x10;
  static constexpr uint8_t Exclusive = 0x20;
  static constexpr uint8_t Append = 0x80;

  uint8_t Access() const { return bits & AccessMask; }
  bool CanWrite() const { return Access() == WriteOnly || Access() == ReadWrite; }
  bool Writes() const { return CanWrite() || (bits & Truncate); }
  bool Has(uint8_t flag) const { return (bits & flag) == flag; }
};

// The status of one file or folder. JSON member names, in field order:
// name, size, alloc_size, file_id, volume_dev, rdev, mode, win_attrs, btime,
// mtime, atime, ctime, uid, gid, owner, group, link_target, reparse_tag,
// size_unknown.
struct Stat {
  std::string Name;
  uint64_t Size = 0;
  uint64_t AllocSize = 0;
  uint64_t FileID = 0;
  uint32_t VolumeDev = 0;
  uint64_t Rdev = 0;
  FileMode Mode;
  WinFileAttributes WinAttrs;
  Time Btime, Mtime, Atime, Ctime;
  uint32_t Uid = 0, Gid = 0;
  std::string Owner, Group;
  std::string LinkTarget;
  uint32_t ReparseTag = 0;
  bool SizeUnknown = false;

  bool IsDir() const { return Mode.IsDir() || (WinAttrs.bits & WinFileAttributes::Directory); }
  const Time& ModTime() const { return Mtime; }
  Stat Sys() const { return *this; }
};

// The JSON form of a Stat: its members in field order under the names above,
// times in RFC 3339, modes and attributes as integers.
std::string StatJSON(const Stat& st);

// A count and an error: reads may return bytes together with end of file
// (base::ErrEOF).
struct IOResult {
  size_t n = 0;
  base::Error err;
};

// An open file. Whence for Seek: 0 from the start, 1 from the current
// position, 2 from the end.
class File {
 public:
  virtual ~File() = default;
  virtual base::Error Close() = 0;
  virtual IOResult Read(std::span<uint8_t> buf) = 0;
  virtual IOResult ReadAt(std::span<uint8_t> buf, int64_t off) = 0;
  virtual IOResult ReadAtContext(const base::Deadline& ctx, std::span<uint8_t> buf, int64_t off) = 0;
  virtual base::Result<int64_t> Seek(int64_t off, int whence) = 0;
  virtual base::Result<Stat> GetStat() = 0;
  virtual base::Error Sync() = 0;
  virtual base::Error Truncate(int64_t size) = 0;
  virtual IOResult Write(std::span<const uint8_t> data) = 0;
  virtual IOResult WriteAt(std::span<const uint8_t> data, int64_t off) = 0;
  virtual IOResult WriteAtContext(const base::Deadline& ctx, std::span<const uint8_t> data, int64_t off) = 0;
};

}  // namespace fstypes
