// Kitty display (actions T and p) and deletion (action d): stored images
// become placements in the layer's lists, or virtual placements for
// Unicode placeholders, and are taken away again by selector.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "pkg/terminal/graphics/kitty.hpp"

namespace terminal::graphics {

namespace {

int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

int clampCells(int64_t v) { return int(std::clamp<int64_t>(v, -kittyMaxCells, kittyMaxCells)); }

bool covers(const placed& p, int64_t col, int64_t line) {
  return col >= p.col && col < int64_t{p.col} + p.cols && line >= p.line && line < p.line + p.rows;
}

}  // namespace

void KittyGraphics::display(const KittyCommand& cmd, kimage& im) {
  const uint32_t id = im.id;
  const uint32_t pid = uint32_t(cmd.get('p'));
  const bool virt = cmd.get('U') == 1;
  std::optional<relPos> rel;
  if (cmd.has('P')) {
    if (virt) {
      reply(cmd, id, kerrs::virtualRelative);
      return;
    }
    const uint32_t P = uint32_t(cmd.get('P')), Q = uint32_t(cmd.get('Q'));
    if (auto err = checkParent(id, pid, P, Q)) {
      reply(cmd, id, *err);
      return;
    }
    rel = relPos{P, Q, clampCells(cmd.get('H')), clampCells(cmd.get('V'))};
  }
  const int64_t c = std::min(cmd.get('c'), kittyMaxCells), r = std::min(cmd.get('r'), kittyMaxCells);
  if (virt) {
    const bool evictOne = !state_.virt.contains(vkey{id, pid}) && state_.virt.size() >= kittyMaxVirtual;
    std::optional<vkey> oldest;
    if (evictOne) {
      oldest = std::min_element(state_.virt.begin(), state_.virt.end(), [](const auto& a, const auto& b) {
                 return a.second.seq < b.second.seq;
               })->first;
    }
    state_.virt[vkey{id, pid}] = vplace{c, r, state_.nextSeq()};
    if (oldest) {
      // Relative placements may hang from the one that goes.
      state_.virt.erase(*oldest);
      pruneRelatives();
    }
    reply(cmd, id, std::nullopt);
    return;
  }

  // The part of the image to show.
  const int64_t W = im.img.Width(), H = im.img.Height();
  const int64_t x = std::max<int64_t>(cmd.get('x'), 0), y = std::max<int64_t>(cmd.get('y'), 0);
  int64_t w = cmd.get('w'), h = cmd.get('h');
  if (w <= 0 || w > W - x) w = W - x;
  if (h <= 0 || h > H - y) h = H - y;
  if (w <= 0 || h <= 0) {
    reply(cmd, id, kerrs::partOutside);
    return;
  }
  const Rect shown = Rect::XYWH(int(x), int(y), int(w), int(h));

  // Drawn size: stretched to c x r cells, or scaled to one of them keeping
  // the proportions, or the part's own size.
  const int64_t cw = layer_.cellW(), ch = layer_.cellH();
  int64_t dw = w, dh = h;
  if (c > 0 && r > 0) {
    dw = c * cw;
    dh = r * ch;
  } else if (c > 0) {
    dw = c * cw;
    dh = std::max<int64_t>(1, h * c * cw / w);
  } else if (r > 0) {
    dh = r * ch;
    dw = std::max<int64_t>(1, w * r * ch / h);
  }
  dw = std::min(dw, kittyMaxDrawn);
  dh = std::min(dh, kittyMaxDrawn);
  const int64_t X = std::clamp<int64_t>(cmd.get('X'), 0, cw - 1), Y = std::clamp<int64_t>(cmd.get('Y'), 0, ch - 1);
  const int cols = int(ceilDiv(X + dw, cw)), rows = int(ceilDiv(Y + dh, ch));

  layer_.syncAlt();
  auto [cx, cy] = screen_.cursor();
  auto p = std::make_shared<placed>();
  p->img = part(id, 0, im.img, shown);
  p->part = shown;
  p->col = cx;
  p->line = layer_.screenTop() + cy;
  p->cols = cols;
  p->rows = rows;
  p->z = cmd.get('z');
  p->id = id;
  p->placement = pid;
  p->offset = {int(X), int(Y)};
  p->size = {int(dw), int(dh)};
  p->rel = rel;
  if (rel) {
    // Stored where the parent is now; drawn wherever it goes later.
    if (auto o = origin(*p, placeholderOrigins(), 0)) {
      p->col = o->first;
      p->line = o->second;
    }
  }
  if (pid != 0) layer_.layer().removePlacement(id, pid);
  layer_.layer().add(layer_.wasAlt(), p);

  if (cmd.get('C') != 1 && !rel) {
    // The cursor ends on the image's last row, just right of the image (or
    // in the last column); the line feeds scroll when the image reaches
    // below the screen.
    auto [width, height] = screen_.size();
    std::string moves(size_t(std::max(rows - 1, 0)), '\n');
    moves += fmt::format("\x1b[{}G", std::min<int64_t>(width - 1, int64_t{cx} + cols) + 1);
    screen_.write(std::span(reinterpret_cast<const uint8_t*>(moves.data()), moves.size()));
  }
  reply(cmd, id, std::nullopt);
}

void KittyGraphics::remove(const KittyCommand& cmd) {
  layer_.syncAlt();
  const uint8_t sel = cmd.chr('d', 'a');
  const bool upper = sel >= 'A' && sel <= 'Z';
  const uint8_t lower = upper ? uint8_t(sel + ('a' - 'A')) : sel;
  const int64_t T = layer_.screenTop();
  auto [width, height] = screen_.size();
  auto [cx, cy] = screen_.cursor();
  // Cells in the command count from 1.
  const int64_t x = cmd.get('x') - 1, y = T + cmd.get('y') - 1;
  const int64_t z = cmd.get('z');

  std::function<bool(const placed&)> pred;
  bool both = false;
  uint32_t target = 0;
  switch (lower) {
    case 'a':
      pred = [&](const placed& p) { return p.line <= T + height - 1 && p.line + p.rows - 1 >= T; };
      break;
    case 'c': pred = [&](const placed& p) { return covers(p, cx, T + cy); }; break;
    case 'f': deleteFrames(cmd); return;
    case 'i':
    case 'n': {
      if (lower == 'i') {
        target = uint32_t(cmd.get('i'));
      } else {
        KittyCommand byNumber;
        byNumber.set('I', cmd.get('I'));
        const kimage* im = find(byNumber);
        target = im ? im->id : 0;
      }
      const uint32_t pid = uint32_t(cmd.get('p'));
      if (target != 0) {
        pred = [target, pid](const placed& p) { return p.id == target && (pid == 0 || p.placement == pid); };
        dropVirtual(target, pid);
        dropSubs(target);
      }
      both = true;
      break;
    }
    case 'p': pred = [&](const placed& p) { return covers(p, x, y); }; break;
    case 'q': pred = [&](const placed& p) { return covers(p, x, y) && p.z == z; }; break;
    case 'x': pred = [&](const placed& p) { return x >= p.col && x < int64_t{p.col} + p.cols; }; break;
    case 'y': pred = [&](const placed& p) { return y >= p.line && y < p.line + p.rows; }; break;
    case 'z': pred = [&](const placed& p) { return p.z == z; }; break;
    default: return;
  }

  // Only kitty placements go; sixel images (id 0) stay.
  std::set<uint32_t> lost;
  if (pred) {
    auto sweep = [&](PlacedList& l) {
      std::erase_if(l, [&](const std::shared_ptr<placed>& sp) {
        if (sp->id == 0 || !pred(*sp)) return false;
        lost.insert(sp->id);
        return true;
      });
    };
    if (both) {
      sweep(layer_.layer().main);
      sweep(layer_.layer().alt);
    } else {
      sweep(layer_.layer().list(layer_.wasAlt()));
    }
  }
  if (upper) {
    if (sel == 'I' && target != 0) lost.insert(target);
    for (uint32_t id : lost) {
      if (state_.images.contains(id) && !layer_.layer().uses(id) && !state_.virtualUses(id)) free(id);
    }
  }
  pruneRelatives();
}

}  // namespace terminal::graphics
