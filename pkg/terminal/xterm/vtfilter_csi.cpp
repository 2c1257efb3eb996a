// vtFilter's control sequences: the ones it answers itself (device
// attributes, status and cursor reports, DECREQTPARM, window size reports,
// XTSMGRAPHICS, kitty keyboard flags), the modes it acts on (DECANM, which
// hands the bytes to the engine's VT52 mode, DECTEK, DECSDM, DECCOLM, the
// alternate screens for the kitty flag stacks), the erase events for the
// placement layer, and everything it passes on.
#include <algorithm>
#include <string>

#include "pkg/terminal/emuoptions.hpp"
#include "pkg/terminal/graphics/placement.hpp"
#include "pkg/terminal/xterm/vtfilter.hpp"

namespace terminal::xterm {

namespace {

// Parameter values saturate here (ECMA-48 leaves their size open).
constexpr int kMaxParam = 1 << 24;

std::string join(std::initializer_list<int> fields, char final) {
  std::string s = "\x1b[?";
  bool first = true;
  for (int f : fields) {
    if (!first) s += ';';
    first = false;
    s += std::to_string(f);
  }
  s += final;
  return s;
}

}  // namespace

vtFilter::CsiParsed vtFilter::csiParams() const {
  CsiParsed c;
  std::string_view s(csi_);
  c.final = uint8_t(s.back());
  s.remove_suffix(1);
  if (csi_.size() > 1 && (s[0] == '<' || s[0] == '=' || s[0] == '>' || s[0] == '?')) {
    c.prefix = s[0];
    s.remove_prefix(1);
  }
  size_t run = 0;
  while (run < s.size() && s[run] >= 0x30 && s[run] <= 0x3B) run++;
  std::string_view ps = s.substr(0, run);
  c.inter = s.substr(run);
  while (c.n < int(c.p.size())) {
    auto semi = ps.find(';');
    std::string_view f = ps.substr(0, semi);
    int v = -1;
    if (!f.empty()) {
      v = 0;
      for (char ch : f) {
        if (ch < '0' || ch > '9') {
          v = -1;
          break;
        }
        v = std::min(v * 10 + (ch - '0'), kMaxParam);
      }
    }
    c.p[size_t(c.n++)] = v;
    if (semi == std::string_view::npos) break;
    ps.remove_prefix(semi + 1);
  }
  return c;
}

vtFilter::EngineState vtFilter::engine() {
  flush();
  return engine_ ? engine_() : EngineState{};
}

// The row of a cursor report: 1-based, relative to the scroll region's top
// while origin mode is on.
int vtFilter::reportRowOf(const EngineState& m, int cursorRow) {
  if (m.origin && m.top > 0) return cursorRow - m.top + 1;
  return cursorRow + 1;
}

void vtFilter::csiDispatch() {
  if (!actsOn(uint8_t(csi_.back()))) {
    emitString("\x1b[");
    emitString(csi_);
    return;
  }
  const CsiParsed c = csiParams();
  const uint8_t f = c.final;
  const char pre = c.prefix;
  auto passOn = [this] {
    emitString("\x1b[");
    emitString(csi_);
  };

  if (!c.inter.empty()) {
    // DECSCL resets the terminal as RIS does, the filter's state with it.
    if (pre == 0 && f == 'p' && c.inter == "\"" && c.first() >= 61 && c.first() <= 65) {
      reset();
      level_ = c.first();
      flush();
      if (gfx_) gfx_->erase(gfxEraseReset, 0);
    }
    passOn();
    return;
  }
  if ((f == 'h' || f == 'l') && pre == '?') {
    privateMode(c);
    return;
  }
  if (pre == 0) {
    switch (f) {
      case 'L':
      case 'M': {
        const EngineState m = engine();
        auto [cx, cy] = cursor_ ? cursor_() : std::pair{0, 0};
        const int last = m.bottom < 0 || m.bottom > m.rows - 1 ? m.rows - 1 : m.bottom;
        if (gfx_ && cy >= m.top && cy <= last) gfx_->erase(gfxEraseLines, last);
        passOn();
        std::string& o = out();
        o += "\x1b[";
        o += std::to_string(reportRowOf(m, cy));
        o += ";1H";
        return;
      }
      case 'c':
        if (c.first() < 1 && gfx_) {
          primaryAttributes();
          return;
        }
        break;
      case 't':
        if (gfx_ && (c.first() == 14 || c.first() == 15 || c.first() == 16 || c.first() == 18)) {
          windowReport(c.first());
          return;
        }
        break;
      case 'K':
        flush();
        if (gfx_) gfx_->erase(gfxEraseLine, std::max(c.first(), 0));
        break;
      case 'X':
        flush();
        if (gfx_) gfx_->erase(gfxEraseChars, c.first() < 1 ? 1 : c.first());
        break;
      case 'P':
      case '@':
        flush();
        if (gfx_) gfx_->erase(gfxEraseChars, 0);
        break;
      case 'J':
        flush();
        if (gfx_) gfx_->erase(gfxEraseDisplay, std::max(c.first(), 0));
        break;
      case 'n':
        if (c.first() == 5) {
          replyString("\x1b[0n");
          return;
        }
        if (c.first() == 6) {
          flush();
          auto [cx, cy] = cursor_ ? cursor_() : std::pair{0, 0};
          replyString("\x1b[" + std::to_string(reportRowOf(engine(), cy)) + ";" + std::to_string(cx + 1) + "R");
          return;
        }
        break;
      case 'x':
        if (c.first() <= 1) {
          replyString("\x1b[" + std::to_string(std::max(c.first(), 0) + 2) + ";1;1;112;112;1;0x");
          return;
        }
        break;
      default: break;
    }
  } else if (f == 'u') {
    // Its answer to a query goes after the engine's to the bytes before.
    kbd_.sequence(pre, c.params(), [this](std::string_view r) { replyString(r); });
    return;
  } else if (f == 'S' && pre == '?' && gfx_) {
    xtsmgraphics(c);
    return;
  }
  passOn();
}

void vtFilter::privateMode(const CsiParsed& c) {
  const bool set = c.final == 'h';
  std::string pass;
  for (int v : c.params()) {
    bool keep = true;
    switch (v) {
      case 2:
        // DECANM reset: the engine enters VT52 mode and takes the bytes after
        // this sequence itself until it leaves.
        keep = !set;
        if (!set) vt52Check_ = true;
        break;
      case 3:
        // DECCOLM: the grid keeps the window's width, but the rest of what a
        // VT100 does on a column-mode change still happens (the margins reset
        // and the cursor homed, and unless DECNCSM is set the screen erased);
        // programs such as vttest rely on that erase.
        keep = false;
        if (ncsm_ && level_ >= 65) {  // DECNCSM came with the VT500 level
          emitString("\x1b[r\x1b[H");
          break;
        }
        flush();
        if (gfx_) gfx_->erase(gfxEraseDisplay, 2);
        emitString("\x1b[r\x1b[H\x1b[2J");
        break;
      case 95: ncsm_ = set; break;
      case 38:
        keep = false;
        if (set && gfx_) {
          flush();
          gfx_->tek(true);
          inTek_ = true;
        }
        break;
      case 47:
      case 1047:
      case 1049: kbd_.setAlt(set); break;
      case 80:
        keep = false;
        sixelDisplayMode_ = set;
        break;
      default:
        if (v < 0) keep = false;
        break;
    }
    if (!keep) continue;
    if (!pass.empty()) pass += ';';
    pass += std::to_string(v);
  }
  if (pass.empty()) return;
  emitString("\x1b[?");
  emitString(pass);
  emit(c.final);
}

void vtFilter::xtsmgraphics(const CsiParsed& c) {
  const int pi = c.first();
  const int pa = c.n >= 2 ? c.p[1] : -1;
  const int pv = c.n >= 3 ? c.p[2] : -1;
  if (pi < 0) return;
  std::string r;
  if (pi == 1) {
    switch (pa) {
      case 1: r = join({1, 0, sixelRegs_}, 'S'); break;
      case 2:
        sixelRegs_ = vtfSixelRegisters;
        r = join({1, 0, vtfSixelRegisters}, 'S');
        break;
      case 3:
        if (pv >= 2 && pv <= vtfMaxSixelRegisters) {
          sixelRegs_ = pv;
          r = join({1, 0, pv}, 'S');
        } else {
          r = join({1, 3, 0}, 'S');
        }
        break;
      case 4: r = join({1, 0, vtfMaxSixelRegisters}, 'S'); break;
      default: r = join({1, 2, 0}, 'S'); break;
    }
  } else if (pi == 2) {
    if (pa == 1 || pa == 2 || pa == 4) {
      const EngineState e = engine();
      const auto [cw, ch] = cellSize();
      r = join({2, 0, int(std::min<long>(vtfMaxSixelSide, long(e.cols) * cw)),
                int(std::min<long>(vtfMaxSixelSide, long(e.rows) * ch))},
               'S');
    } else if (pa == 3) {
      r = join({2, 3, 0}, 'S');
    } else {
      r = join({2, 2, 0}, 'S');
    }
  } else if (pi == 3) {
    r = join({3, 1, 0}, 'S');
  } else {
    r = join({pi, 1, 0}, 'S');
  }
  replyString(r);
}

void vtFilter::primaryAttributes() {
  replyString(graphicsPolicy().Sixel ? "\x1b[?62;1;4;6;22c" : "\x1b[?62;1;6;22c");
}

void vtFilter::windowReport(int which) {
  const EngineState e = engine();
  const auto [cw, ch] = cellSize();
  std::string r;
  switch (which) {
    case 14:
      r = "\x1b[4;" + std::to_string(long(e.rows) * ch) + ";" + std::to_string(long(e.cols) * cw) + "t";
      break;
    case 15:  // the screen: the one this grid fills
      r = "\x1b[5;" + std::to_string(long(e.rows) * ch) + ";" + std::to_string(long(e.cols) * cw) + "t";
      break;
    case 16: r = "\x1b[6;" + std::to_string(ch) + ";" + std::to_string(cw) + "t"; break;
    default: r = "\x1b[8;" + std::to_string(e.rows) + ";" + std::to_string(e.cols) + "t"; break;
  }
  replyString(r);
}

}  // namespace terminal::xterm
