// Memory of the decoder's large buffers (planes, the 9/7 transform
// regions). A decode writes each of them once, front to back; with 4 KiB
// pages every page then costs a fault, which on a virtual machine outweighs
// the work that fills it. Buffers of 1 MiB and more are therefore mapped on
// 2 MiB boundaries with transparent huge pages asked for (madvise); when
// freed, a few are kept for the next decode (memory.cpp says how) and the
// rest given back to the system. Smaller ones come from the heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace rasterkit::jpeg2000 {

// Null when memory runs out. The memory reads as zero.
void* bigAlloc(size_t bytes) noexcept;
// The same, but the memory may hold what an earlier buffer left there.
void* bigAllocUncleared(size_t bytes) noexcept;
void bigFree(void* p, size_t bytes) noexcept;

// Mapped buffers kept for reuse within one decode, whose tiles mostly need
// buffers of the same sizes again: mapping them afresh would cost a page
// fault and the kernel's clearing of every page, tile after tile. What it
// hands out is not cleared. It keeps a few and unmaps them when it ends.
class Recycler {
 public:
  Recycler() = default;
  Recycler(const Recycler&) = delete;
  Recycler& operator=(const Recycler&) = delete;
  ~Recycler();
  // Like bigAlloc, but the memory may hold earlier contents.
  void* take(size_t bytes) noexcept;
  // Like bigFree, keeping a mapped buffer while there is room.
  void give(void* p, size_t bytes) noexcept;

 private:
  static constexpr size_t kKept = 32;
  struct Kept {
    void* p;
    size_t bytes;
  };
  Kept kept_[kKept] = {};
  size_t keptCount_ = 0;
};

template <class T>
struct BigAllocator {
  using value_type = T;
  // Whether allocate gives memory that reads as zero (else its contents
  // are whatever was there, for buffers the caller fills whole).
  bool cleared = true;
  BigAllocator() = default;
  explicit BigAllocator(bool clear) : cleared(clear) {}
  template <class U>
  BigAllocator(const BigAllocator<U>& o) : cleared(o.cleared) {}
  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    void* p = cleared ? bigAlloc(n * sizeof(T)) : bigAllocUncleared(n * sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) noexcept { bigFree(p, n * sizeof(T)); }
  // A sample made without a value is left as the memory holds it: fresh
  // memory reads as zero (bigAlloc clears what it does not map), so a plane
  // of n samples starts at zero without being written twice, or, uncleared,
  // is not written at all. (Planes are never shrunk and grown again.)
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const BigAllocator<U>&) const { return true; }
};

// The samples of one decoded component.
using Plane = std::vector<int32_t, BigAllocator<int32_t>>;

}  // namespace rasterkit::jpeg2000

#include <memory>

#include "pkg/base/result.hpp"

namespace rasterkit::format {
class Budget;
}

namespace rasterkit::jpeg2000 {

// A plane of n samples, counted by the decode's budget: zeroed, or, when
// the caller writes every sample itself, as the memory holds it.
base::Result<std::shared_ptr<Plane>> newPlane(format::Budget& budget, size_t n, bool clear = true);

}  // namespace rasterkit::jpeg2000
