/*
 * Implements the wiping side of SecureBytes and the names of record kinds. Assignment, growth and
 * release go through Wipe, so old bytes are zeroed before their memory is freed.
 */
#include "drivekit/vault/record.hpp"

#include <string.h>

namespace vault {

SecureBytes& SecureBytes::operator=(const SecureBytes& o) {
  if (this != &o) {
    Wipe();
    bytes_ = o.bytes_;
    null_ = o.null_;
  }
  return *this;
}

SecureBytes& SecureBytes::operator=(SecureBytes&& o) noexcept {
  if (this != &o) {
    Wipe();
    bytes_ = std::move(o.bytes_);
    o.bytes_.clear();
    null_ = o.null_;
  }
  return *this;
}

void WipeBytes(void* p, size_t n) {
  if (p != nullptr && n > 0) explicit_bzero(p, n);
}

void SecureBytes::Wipe() {
  // Covers the whole capacity, not just size(), so spare room behind the live bytes is zeroed as
  // well.
  if (bytes_.capacity() > 0) explicit_bzero(bytes_.data(), bytes_.capacity());
  std::vector<uint8_t>().swap(bytes_);
}

void SecureBytes::Resize(size_t n) {
  null_ = false;
  if (n <= bytes_.capacity()) {
    // Shrinking from 10 bytes to 4 zeroes bytes 4 to 9 while they still count as live.
    if (n < bytes_.size()) explicit_bzero(bytes_.data() + n, bytes_.size() - n);
    bytes_.resize(n);
    return;
  }
  std::vector<uint8_t> next(n);
  std::copy(bytes_.begin(), bytes_.end(), next.begin());
  Wipe();
  bytes_ = std::move(next);
}

std::string_view EntryType::String() const {
  switch (value) {
    case Secret: return "secret";
    case Manifest: return "manifest";
    case Trust: return "trust";
    default: return "unknown";
  }
}

}  // namespace vault
