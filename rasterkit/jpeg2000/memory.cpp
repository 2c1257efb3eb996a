#include "rasterkit/jpeg2000/memory.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <mutex>

#include "rasterkit/format/format.hpp"

namespace rasterkit::jpeg2000 {

namespace {

constexpr size_t kBigFrom = size_t(1) << 20;
constexpr size_t kHuge = size_t(2) << 20;
size_t roundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

// Freed mapped buffers kept for the decodes that follow, which mostly need
// the same sizes again: a fresh mapping costs a fault and the kernel's
// clearing of every page, which on a virtual machine is slower than the
// decoding that fills it. At most kKeptBytes are kept; they are marked
// MADV_FREE, so the kernel takes their pages back under memory pressure
// (they then read as zero).
struct KeptMaps {
  static constexpr size_t kMax = 8;
  static constexpr size_t kKeptBytes = size_t(256) << 20;
  std::mutex mu;
  struct Entry {
    void* p;
    size_t len;
  } e[kMax] = {};
  size_t n = 0, bytes = 0;

  void* take(size_t len) {
    std::lock_guard lock(mu);
    for (size_t i = 0; i < n; ++i)
      if (e[i].len == len) {
        void* p = e[i].p;
        e[i] = e[--n];
        bytes -= len;
        return p;
      }
    return nullptr;
  }
  bool give(void* p, size_t len) {
    std::lock_guard lock(mu);
    if (n == kMax || bytes + len > kKeptBytes) return false;
    madvise(p, len, MADV_FREE);
    e[n++] = {p, len};
    bytes += len;
    return true;
  }
};
KeptMaps& kept() {
  static KeptMaps* k = new KeptMaps;  // never destroyed: freeing may run during exit
  return *k;
}

// A mapping of len bytes (a multiple of kHuge) on a 2 MiB boundary.
void* mapFresh(size_t len) noexcept {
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

// Big buffers, not cleared: a kept mapping, else a fresh one.
void* takeBig(size_t bytes) noexcept {
  if (bytes > SIZE_MAX - 2 * kHuge) return nullptr;
  const size_t len = roundUp(bytes, kHuge);
  if (void* p = kept().take(len)) return p;
  return mapFresh(len);
}

}  // namespace

void* bigAlloc(size_t bytes) noexcept {
  if (bytes < kBigFrom) {
    void* p = ::operator new(bytes ? bytes : 1, std::nothrow);
    if (p) std::memset(p, 0, bytes);
    return p;
  }
  if (bytes > SIZE_MAX - 2 * kHuge) return nullptr;
  const size_t len = roundUp(bytes, kHuge);
  if (void* p = kept().take(len)) {
    std::memset(p, 0, bytes);
    return p;
  }
  return mapFresh(len);
}

void* bigAllocUncleared(size_t bytes) noexcept {
  if (bytes < kBigFrom) return ::operator new(bytes ? bytes : 1, std::nothrow);
  return takeBig(bytes);
}

void bigFree(void* p, size_t bytes) noexcept {
  if (!p) return;
  if (bytes < kBigFrom) {
    ::operator delete(p);
    return;
  }
  const size_t len = roundUp(bytes, kHuge);
  if (!kept().give(p, len)) munmap(p, len);
}

void* Recycler::take(size_t bytes) noexcept {
  if (bytes >= kBigFrom && bytes <= SIZE_MAX - 2 * kHuge) {
    const size_t len = roundUp(bytes, kHuge);
    for (size_t i = 0; i < keptCount_; ++i)
      if (roundUp(kept_[i].bytes, kHuge) == len) {
        void* p = kept_[i].p;
        kept_[i] = kept_[--keptCount_];
        return p;
      }
    return takeBig(bytes);
  }
  return bigAlloc(bytes);
}

void Recycler::give(void* p, size_t bytes) noexcept {
  if (p && bytes >= kBigFrom && keptCount_ < kKept) {
    kept_[keptCount_++] = {p, bytes};
    return;
  }
  bigFree(p, bytes);
}

Recycler::~Recycler() {
  for (size_t i = 0; i < keptCount_; ++i) bigFree(kept_[i].p, kept_[i].bytes);
}

base::Result<std::shared_ptr<Plane>> newPlane(format::Budget& budget, size_t n, bool clear) {
  if (n > SIZE_MAX / sizeof(int32_t)) return base::Fail(base::Error::Wrap("jpeg2000", format::ErrTooLarge));
  if (auto err = budget.Reserve(n * sizeof(int32_t))) return base::Fail(err);
  try {
    return std::make_shared<Plane>(n, BigAllocator<int32_t>(clear));
  } catch (const std::bad_alloc&) {
    return base::Fail(base::Error::Wrap("jpeg2000: the planes can't be held", format::ErrTooLarge));
  }
}

}  // namespace rasterkit::jpeg2000
