// Kitty relative placements: a placement positioned at a cell offset from
// another placement, or from the placeholder cells of a virtual placement,
// and drawn wherever that parent is now. Chains are checked when made
// (no cycles, at most kittyMaxChain links) and pruned when a parent goes.
#include <set>

#include "pkg/terminal/graphics/kitty.hpp"

namespace terminal::graphics {

const placed* KittyGraphics::findPlaced(uint32_t id, uint32_t placement) const {
  for (const auto& sp : layer_.layer().list(layer_.wasAlt())) {
    if (sp->id == id && sp->placement == placement) return sp.get();
  }
  return nullptr;
}

std::optional<KittyError> KittyGraphics::checkParent(uint32_t id, uint32_t p, uint32_t P, uint32_t Q) const {
  int count = 1;
  for (;;) {
    if (P == id && Q == p) return kerrs::cycle;
    if (count > kittyMaxChain) return kerrs::tooDeep;
    const placed* parent = findPlaced(P, Q);
    if (!parent) {
      // A missing grandparent is accepted: pruning removes the chain later.
      if (state_.hasVirtual(P, Q) || count > 1) return std::nullopt;
      return kerrs::noParent;
    }
    if (!parent->rel) return std::nullopt;
    count++;
    P = parent->rel->parentImage;
    Q = parent->rel->parentPlacement;
  }
}

KittyGraphics::Origins KittyGraphics::placeholderOrigins() {
  Origins out;
  const std::vector<phRun> runs = placeholderRuns();
  if (runs.empty()) return out;
  const int64_t top = layer_.screenTop();
  for (const phRun& r : runs) {
    const std::pair<int, int64_t> pos{r.x, r.y + top};
    for (const vkey k : {vkey{r.id, r.place}, vkey{r.id, 0}}) {
      auto [it, fresh] = out.emplace(k, pos);
      if (fresh) continue;
      // The smallest column and, independently, the smallest line.
      it->second.first = std::min(it->second.first, pos.first);
      it->second.second = std::min(it->second.second, pos.second);
    }
  }
  return out;
}

std::optional<std::pair<int, int64_t>> KittyGraphics::origin(const placed& p, const Origins& o, int depth) const {
  if (!p.rel) return std::pair<int, int64_t>{p.col, p.line};
  if (depth > kittyMaxChain) return std::nullopt;
  const relPos& rel = *p.rel;
  std::optional<std::pair<int, int64_t>> base;
  if (const placed* parent = findPlaced(rel.parentImage, rel.parentPlacement)) {
    base = origin(*parent, o, depth + 1);
  } else if (auto it = o.find(vkey{rel.parentImage, rel.parentPlacement}); it != o.end()) {
    base = it->second;
  }
  if (!base) return std::nullopt;
  return std::pair<int, int64_t>{int(std::clamp<int64_t>(int64_t{base->first} + rel.h, INT32_MIN, INT32_MAX)),
                                 base->second + rel.v};
}

void KittyGraphics::prepareOrigins() { origins_ = placeholderOrigins(); }

std::optional<std::pair<int, int64_t>> KittyGraphics::origin(const placed& p) { return origin(p, origins_, 0); }

void KittyGraphics::pruneRelatives() {
  gfxLayer& g = layer_.layer();
  std::set<uint32_t> orphaned;
  for (;;) {
    std::set<std::pair<uint32_t, uint32_t>> present;
    for (const PlacedList* l : {&g.main, &g.alt}) {
      for (const auto& sp : *l) present.emplace(sp->id, sp->placement);
    }
    bool removed = false;
    for (PlacedList* l : {&g.main, &g.alt}) {
      std::erase_if(*l, [&](const std::shared_ptr<placed>& sp) {
        if (!sp->rel) return false;
        const uint32_t P = sp->rel->parentImage, Q = sp->rel->parentPlacement;
        if (present.contains({P, Q}) || state_.hasVirtual(P, Q)) return false;
        orphaned.insert(sp->id);
        removed = true;
        return true;
      });
    }
    if (!removed) break;
  }
  // An image left with nothing to show goes too.
  for (uint32_t id : orphaned) {
    if (state_.images.contains(id) && !g.uses(id) && !state_.virtualUses(id)) free(id);
  }
}

}  // namespace terminal::graphics
