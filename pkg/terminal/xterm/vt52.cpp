// VT52 mode of vtFilter: the DEC VT52's escape codes turned into the ANSI
// sequences the VT engine knows, and its key codes. Entered with DECANM
// reset (CSI ? 2 l) or by the registry's vt52 emulation, left with ESC <.
#include <string>

#include "pkg/terminal/xterm/vtfilter.hpp"

namespace terminal::xterm {

void vtFilter::enterVT52() {
  vt52_ = true;
  vt52Step_ = 0;
  vt52Gfx_ = false;
  state_ = sGround;
  // The VT52 does not wrap at the right margin; the host's own DECAWM
  // setting (autowrap_) is kept for the return to ANSI mode.
  emitString("\x1b[?7l");
}

void vtFilter::leaveVT52() {
  vt52_ = false;
  vt52Step_ = 0;
  if (autowrap_) emitString("\x1b[?7h");
  useLibrarySet('B');
}

std::string_view vtFilter::vt52Key(Key k) {
  switch (k) {
    case KeyUp: return "\x1b" "A";
    case KeyDown: return "\x1b" "B";
    case KeyRight: return "\x1b" "C";
    case KeyLeft: return "\x1b" "D";
    case KeyHome: return "\x1b" "H";
    case KeyF1: return "\x1b" "P";
    case KeyF2: return "\x1b" "Q";
    case KeyF3: return "\x1b" "R";
    default: return {};
  }
}

void vtFilter::vt52Byte(uint8_t b) {
  switch (vt52Step_) {
    case 0:
      if (b == 0x07 || b == 0x08 || b == 0x09 || b == 0x0A || b == 0x0D) {
        emit(b);
      } else if (b == 0x1B) {
        vt52Step_ = 1;
      } else if ((b >= 0x20 && b <= 0x7E) || b >= 0x80) {
        useLibrarySet(vt52Gfx_ && b >= 0x5E && b <= 0x7E ? '0' : 'B');
        emit(b);
      }
      break;
    case 1:
      vt52Step_ = 0;
      switch (b) {
        case 0x1B: vt52Step_ = 1; break;
        case 'A': emitString("\x1b[A"); break;
        case 'B': emitString("\x1b[B"); break;
        case 'C': emitString("\x1b[C"); break;
        case 'D': emitString("\x1b[D"); break;
        case 'F': vt52Gfx_ = true; break;
        case 'G':
          vt52Gfx_ = false;
          useLibrarySet('B');
          break;
        case 'H': emitString("\x1b[H"); break;
        case 'I': emitString("\x1bM"); break;
        case 'J': emitString("\x1b[J"); break;
        case 'K': emitString("\x1b[K"); break;
        case 'Y': vt52Step_ = 2; break;
        case 'Z':
          flush();
          replyString("\x1b/Z");
          break;
        case '=': emitString("\x1b="); break;
        case '>': emitString("\x1b>"); break;
        case '<': leaveVT52(); break;
        default: break;
      }
      break;
    case 2:
      vt52Row_ = int(b) - 32;
      vt52Step_ = 3;
      break;
    default: {
      vt52Step_ = 0;
      int row = vt52Row_;
      int col = int(b) - 32;
      const bool badRow = row < 0 || row >= rows_;
      const bool badCol = b < 0x20 || col >= cols_;
      if (badRow || badCol) {
        flush();
        auto [cx, cy] = cursor_ ? cursor_() : std::pair{0, 0};
        if (badRow) row = cy;
        if (badCol) col = cx;
      }
      out_ += "\x1b[";
      out_ += std::to_string(row + 1);
      out_ += ';';
      out_ += std::to_string(col + 1);
      out_ += 'H';
      break;
    }
  }
  // Each VT52 byte reaches the engine at once.
  flush();
}

}  // namespace terminal::xterm
