// BlockList: a growing list kept in blocks that copies share. Copying the
// list copies block pointers, never elements, so a snapshot of a plot with
// millions of strokes costs a few hundred pointers; appending after a copy
// copies at most the one block still being filled.
//
// Not thread-safe by itself: one owner appends; copies may be read on other
// threads, since a block that any copy can see is never written again.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

namespace terminal {

template <class T, std::size_t N = 4096>
class BlockList {
 public:
  using Block = std::vector<T>;
  static constexpr std::size_t kBlock = N;

  BlockList() = default;
  BlockList(std::initializer_list<T> l) {
    for (const T& x : l) push_back(x);
  }
  BlockList(std::span<const T> s) {  // NOLINT: lists convert from spans and vectors
    for (const T& x : s) push_back(x);
  }
  BlockList(const std::vector<T>& v) : BlockList(std::span<const T>(v)) {}  // NOLINT

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](std::size_t i) const { return (*blocks_[i / N])[i % N]; }
  const T& back() const { return blocks_.back()->back(); }
  // The last element, for changing it in place (its block unshared first).
  T& backForWrite() {
    unshareLast();
    return blocks_.back()->back();
  }

  void push_back(T v) {
    if (blocks_.empty() || blocks_.back()->size() == N) {
      blocks_.push_back(std::make_shared<Block>());
    } else {
      unshareLast();
    }
    blocks_.back()->push_back(std::move(v));
    ++size_;
  }
  // Drops every element and gives the blocks back.
  void clear() {
    std::vector<std::shared_ptr<Block>>().swap(blocks_);
    size_ = 0;
  }

  // The blocks in order, each full but the last.
  std::span<const std::shared_ptr<Block>> Blocks() const { return blocks_; }

  class const_iterator {
   public:
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    const_iterator(const BlockList* l, std::size_t i) : list_(l), index_(i) {}
    const T& operator*() const { return (*list_)[index_]; }
    const T* operator->() const { return &(*list_)[index_]; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      auto old = *this;
      ++index_;
      return old;
    }
    bool operator==(const const_iterator& o) const { return index_ == o.index_; }

   private:
    const BlockList* list_ = nullptr;
    std::size_t index_ = 0;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

  bool operator==(const BlockList& o) const {
    if (size_ != o.size_) return false;
    for (std::size_t i = 0; i < size_; ++i)
      if (!((*this)[i] == o[i])) return false;
    return true;
  }

 private:
  void unshareLast() {
    if (!blocks_.empty() && blocks_.back().use_count() > 1) blocks_.back() = std::make_shared<Block>(*blocks_.back());
  }

  std::vector<std::shared_ptr<Block>> blocks_;
  std::size_t size_ = 0;
};

}  // namespace terminal
