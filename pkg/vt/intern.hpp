#pragma once
// Interning tables for the rare, larger parts of a cell: grapheme clusters of
// more than one code point, hyperlink targets, and (link, underline colour)
// pairs. A cell stores a small id; equal content always has the same id, so
// packed cells compare by value. Each table has a fixed capacity; when it is
// full the engine marks the ids still referenced and sweeps the rest.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vt {

// Lets the tables look up a string_view without building a string.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Strings by id, ids 1..capacity (0 means none).
class StringTable {
 public:
  explicit StringTable(std::uint32_t capacity) : capacity_(capacity) {}

  // The id of s, adding it when new; 0 when the table is full.
  std::uint32_t Intern(std::string_view s);
  // The id of s when present, else 0.
  std::uint32_t Find(std::string_view s) const;
  std::string_view Get(std::uint32_t id) const {
    return id > 0 && id < slots_.size() && slots_[id] ? std::string_view(*slots_[id]) : std::string_view();
  }
  bool Full() const { return live_ >= capacity_; }
  std::uint32_t Live() const { return live_; }

  // Garbage collection: BeginMark, Mark every referenced id, Sweep.
  void BeginMark() { marks_.assign(slots_.size(), false); }
  void Mark(std::uint32_t id) {
    if (id < marks_.size()) marks_[id] = true;
  }
  // Frees every unmarked id; returns how many were freed.
  std::uint32_t Sweep();
  void Clear();

 private:
  std::uint32_t capacity_;
  std::uint32_t live_ = 0;
  std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> ids_;
  std::vector<const std::string*> slots_{nullptr};  // slot 0 unused
  std::vector<std::uint32_t> free_;
  std::vector<bool> marks_;
};

// (link id, underline colour bits) pairs by 16-bit id, 1..capacity.
class ExtraTable {
 public:
  struct Extra {
    std::uint32_t link = 0;
    std::uint32_t underline_color = 0;
  };
  explicit ExtraTable(std::uint32_t capacity) : capacity_(capacity) {}

  // The id of e (0 for the empty pair); 0 also when the table is full, which
  // Full() tells apart.
  std::uint16_t Intern(Extra e);
  Extra Get(std::uint16_t id) const { return id < slots_.size() ? slots_[id] : Extra{}; }
  bool Full() const { return live_ >= capacity_; }

  void BeginMark() { marks_.assign(slots_.size(), false); }
  void Mark(std::uint16_t id) {
    if (id < marks_.size()) marks_[id] = true;
  }
  std::uint32_t Sweep();
  void Clear();

 private:
  static std::uint64_t Key(Extra e) { return (std::uint64_t(e.link) << 32) | e.underline_color; }
  std::uint32_t capacity_;
  std::uint32_t live_ = 0;
  std::unordered_map<std::uint64_t, std::uint16_t> ids_;
  std::vector<Extra> slots_{Extra{}};
  std::vector<bool> used_{true};
  std::vector<std::uint16_t> free_;
  std::vector<bool> marks_;
};

}  // namespace vt
