/*
 * Gives equal content one small id, through a hash map from content to id and a slot vector from
 * id back to content. Freed ids are reused before the slots grow. Sweep drops the marks, so each
 * collection must start with BeginMark; without it, Sweep frees every live id.
 */
#include "pkg/vt/intern.hpp"

namespace vt {

std::uint32_t StringTable::Find(std::string_view s) const {
  auto it = ids_.find(s);
  return it == ids_.end() ? 0 : it->second;
}

std::uint32_t StringTable::Intern(std::string_view s) {
  if (auto it = ids_.find(s); it != ids_.end()) return it->second;
  if (live_ >= capacity_) return 0;
  std::uint32_t id;
  if (!free_.empty()) {
    id = free_.back();
    free_.pop_back();
  } else {
    id = std::uint32_t(slots_.size());
    slots_.push_back(nullptr);
  }
  auto [it, _] = ids_.emplace(std::string(s), id);
  // The map's keys keep their address through a rehash, so this pointer holds until the entry is
  // erased.
  slots_[id] = &it->first;
  ++live_;
  return id;
}

std::uint32_t StringTable::Sweep() {
  std::uint32_t freed = 0;
  for (std::uint32_t id = 1; id < slots_.size(); ++id) {
    if (!slots_[id] || (id < marks_.size() && marks_[id])) continue;
    ids_.erase(*slots_[id]);
    slots_[id] = nullptr;
    free_.push_back(id);
    --live_;
    ++freed;
  }
  marks_.clear();
  return freed;
}

void StringTable::Clear() {
  ids_.clear();
  // The null slot 0 stays, so the next new id is 1.
  slots_.assign(1, nullptr);
  free_.clear();
  marks_.clear();
  live_ = 0;
}

std::uint16_t ExtraTable::Intern(Extra e) {
  if (e.link == 0 && e.underline_color == 0) return 0;
  if (auto it = ids_.find(Key(e)); it != ids_.end()) return it->second;
  if (live_ >= capacity_) return 0;
  std::uint16_t id;
  if (!free_.empty()) {
    id = free_.back();
    free_.pop_back();
  } else {
    // Ids reach capacity_, which must not exceed 65535 or this cast would wrap.
    id = std::uint16_t(slots_.size());
    slots_.push_back({});
    used_.push_back(false);
  }
  slots_[id] = e;
  used_[id] = true;
  ids_.emplace(Key(e), id);
  ++live_;
  return id;
}

std::uint32_t ExtraTable::Sweep() {
  std::uint32_t freed = 0;
  for (std::uint32_t id = 1; id < slots_.size(); ++id) {
    if (!used_[id] || (id < marks_.size() && marks_[id])) continue;
    // The key is rebuilt from the slot, so the erase must come before the reset.
    ids_.erase(Key(slots_[id]));
    slots_[id] = {};
    used_[id] = false;
    free_.push_back(id);
    --live_;
    ++freed;
  }
  marks_.clear();
  return freed;
}

void ExtraTable::Clear() {
  ids_.clear();
  slots_.assign(1, Extra{});
  used_.assign(1, true);
  free_.clear();
  marks_.clear();
  live_ = 0;
}

}  // namespace vt
