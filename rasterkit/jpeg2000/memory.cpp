#include "rasterkit/jpeg2000/memory.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>

#include "rasterkit/format/format.hpp"

namespace rasterkit::jpeg2000 {

namespace {
constexpr size_t kBigFrom = size_t(1) << 20;
constexpr size_t kHuge = size_t(2) << 20;
size_t roundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }
}  // namespace

void* bigAlloc(size_t bytes) noexcept {
  if (bytes < kBigFrom) {
    void* p = ::operator new(bytes ? bytes : 1, std::nothrow);
    if (p) std::memset(p, 0, bytes);
    return p;
  }
  if (bytes > SIZE_MAX - 2 * kHuge) return nullptr;
  const size_t len = roundUp(bytes, kHuge);
  // Map one huge page more and trim both ends to a 2 MiB boundary.
  void* raw = mmap(nullptr, len + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  uintptr_t aligned = roundUp(start, kHuge);
  if (aligned > start) munmap(raw, aligned - start);
  size_t tail = start + len + kHuge - (aligned + len);
  if (tail) munmap(reinterpret_cast<void*>(aligned + len), tail);
  madvise(reinterpret_cast<void*>(aligned), len, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void bigFree(void* p, size_t bytes) noexcept {
  if (!p) return;
  if (bytes < kBigFrom) {
    ::operator delete(p);
    return;
  }
  munmap(p, roundUp(bytes, kHuge));
}

void* recycler::take(size_t bytes) noexcept {
  if (bytes >= kBigFrom && bytes <= SIZE_MAX - 2 * kHuge) {
    const size_t len = roundUp(bytes, kHuge);
    for (size_t i = 0; i < n_; ++i)
      if (roundUp(kept_[i].bytes, kHuge) == len) {
        void* p = kept_[i].p;
        kept_[i] = kept_[--n_];
        return p;
      }
  }
  return bigAlloc(bytes);
}

void recycler::give(void* p, size_t bytes) noexcept {
  if (p && bytes >= kBigFrom && n_ < kKept) {
    kept_[n_++] = {p, bytes};
    return;
  }
  bigFree(p, bytes);
}

recycler::~recycler() {
  for (size_t i = 0; i < n_; ++i) bigFree(kept_[i].p, kept_[i].bytes);
}

base::Result<std::shared_ptr<plane>> newPlane(format::Budget& budget, size_t n) {
  if (n > SIZE_MAX / sizeof(int32_t)) return base::Fail(base::Error::Wrap("jpeg2000", format::ErrTooLarge));
  if (auto err = budget.Reserve(n * sizeof(int32_t))) return base::Fail(err);
  try {
    return std::make_shared<plane>(n);
  } catch (const std::bad_alloc&) {
    return base::Fail(base::Error::Wrap("jpeg2000: the planes can't be held", format::ErrTooLarge));
  }
}

}  // namespace rasterkit::jpeg2000
