// The credential store's record, its kind, the storage interface every
// backend implements, and the store's shared error values.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drivekit/fstypes/fileinfo.hpp"
#include "drivekit/fstypes/timeval.hpp"
#include "pkg/base/deadline.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/result.hpp"

namespace vault {

using fstypes::Time;

// The not-found error is the file system's not-exist error itself, so callers
// of the file view and of a backend test for one value.
inline const base::Error& ErrNotFound = fstypes::ErrNotExist;
inline const base::Error ErrBackendClosed = base::Error::Sentinel("backend is closed");
inline const base::Error ErrInvalidRecord = base::Error::Sentinel("invalid storage record");
// A checked put found something other than what its caller expected at the
// record's path: nothing was written.
inline const base::Error ErrRecordChanged = base::Error::Sentinel("the stored record is not the one expected");

// Bytes that hold secrets: zeroed (explicit_bzero) whenever the buffer is
// replaced or released. A payload read as JSON null stays null, so it is
// written back as null.
class SecureBytes {
 public:
  SecureBytes() = default;
  explicit SecureBytes(std::span<const uint8_t> b) : bytes_(b.begin(), b.end()) {}
  explicit SecureBytes(std::string_view s) : bytes_(s.begin(), s.end()) {}
  static SecureBytes Null() {
    SecureBytes b;
    b.null_ = true;
    return b;
  }
  SecureBytes(const SecureBytes& o) : bytes_(o.bytes_), null_(o.null_) {}
  SecureBytes(SecureBytes&& o) noexcept : bytes_(std::move(o.bytes_)), null_(o.null_) { o.bytes_.clear(); }
  SecureBytes& operator=(const SecureBytes& o);
  SecureBytes& operator=(SecureBytes&& o) noexcept;
  ~SecureBytes() { Wipe(); }

  // Zeroes the bytes and empties the buffer (the capacity is released).
  void Wipe();
  // Grows or shrinks to n bytes; growth goes through a fresh buffer so the
  // old one is zeroed before it is freed; new bytes are zero.
  void Resize(size_t n);

  bool IsNull() const { return null_; }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  std::span<const uint8_t> span() const { return bytes_; }
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }
  bool operator==(const SecureBytes& o) const { return bytes_ == o.bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  bool null_ = false;
};

// Zeroes a buffer that may be empty (and then have no storage at all).
void WipeBytes(void* p, size_t n);

// The kind of a record: 0 secret, 1 manifest, 2 trust.
struct EntryType {
  int64_t value = 0;

  static constexpr int64_t Secret = 0;
  static constexpr int64_t Manifest = 1;
  static constexpr int64_t Trust = 2;

  std::string_view String() const;
  bool operator==(const EntryType&) const = default;
};

struct StorageRecord {
  std::string Path;
  EntryType Type;
  SecureBytes Data;
  Time CreatedAt;
  Time UpdatedAt;
};

// Storage behind the store. Every operation that takes a context first
// checks it and, when it is done, returns its error and does nothing else.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual base::Error Close() = 0;
  virtual base::Error Delete(const base::Deadline& ctx, std::string_view path) = 0;
  // A record the caller owns.
  virtual base::Result<StorageRecord> Get(const base::Deadline& ctx, std::string_view path) = 0;
  virtual base::Result<std::vector<StorageRecord>> List(const base::Deadline& ctx, std::string_view prefix) = 0;
  virtual base::Error Put(const base::Deadline& ctx, const StorageRecord& rec) = 0;
};

// Optional for a backend: a put that goes ahead only while the stored record
// is the one the caller expects, so that a form filled from an older
// version never writes blind over what another writer saved since.
class CheckedPut {
 public:
  // stored is the record at the put's path as it is now, or null when
  // there is none; true lets the put go ahead. Called once, while no other
  // writer can change the record; it must not call the backend.
  using Expect = std::function<bool(const StorageRecord* stored)>;

  virtual ~CheckedPut() = default;
  // Put of rec when expect agrees, else ErrRecordChanged and nothing
  // written. A stored record that already holds rec's kind and bytes is
  // left as it is: there is nothing to write.
  virtual base::Error PutIf(const base::Deadline& ctx, const StorageRecord& rec, const Expect& expect) = 0;
};

// An optional whole-file transform of the JSON store; Open must invert Seal.
class Sealer {
 public:
  virtual ~Sealer() = default;
  virtual base::Result<std::vector<uint8_t>> Open(std::span<const uint8_t> sealed) = 0;
  virtual base::Result<std::vector<uint8_t>> Seal(std::span<const uint8_t> plain) = 0;
};

}  // namespace vault
