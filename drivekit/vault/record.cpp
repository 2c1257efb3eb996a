#include "drivekit/vault/record.hpp"

#include <string.h>

namespace vault {

SecureBytes& SecureBytes::operator=(const SecureBytes& o) {
  if (this != &o) {
    Wipe();
    v_ = o.v_;
    null_ = o.null_;
  }
  return *this;
}

SecureBytes& SecureBytes::operator=(SecureBytes&& o) noexcept {
  if (this != &o) {
    Wipe();
    v_ = std::move(o.v_);
    o.v_.clear();
    null_ = o.null_;
  }
  return *this;
}

void WipeBytes(void* p, size_t n) {
  if (p != nullptr && n > 0) explicit_bzero(p, n);
}

void SecureBytes::Wipe() {
  if (v_.capacity() > 0) explicit_bzero(v_.data(), v_.capacity());
  std::vector<uint8_t>().swap(v_);
}

void SecureBytes::Resize(size_t n) {
  null_ = false;
  if (n <= v_.capacity()) {
    if (n < v_.size()) explicit_bzero(v_.data() + n, v_.size() - n);
    v_.resize(n);
    return;
  }
  std::vector<uint8_t> next(n);
  std::copy(v_.begin(), v_.end(), next.begin());
  Wipe();
  v_ = std::move(next);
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
