// VT52 mode: the DEC VT52's escape codes applied to the same screen.
// Entered with DECANM reset (CSI ? 2 l), left with ESC <; nothing else ends
// it (a full reset and control sequences are not recognised meanwhile). The
// character sets, insert and new-line modes of the ANSI mode are left as
// they are and apply again after it; the host's autowrap setting too, while
// the VT52 itself never wraps.
#include <string_view>

#include "pkg/vt/engine.hpp"

namespace vt {

void Engine::EnterVT52() {
  vt52_ = true;
  vt52_step_ = 0;
  vt52_gfx_ = false;
  autowrap_ = false;
  pending_wrap_ = false;
  // The bytes after this sequence belong to the VT52 machine.
  parser_.Halt();
}

void Engine::LeaveVT52() {
  vt52_ = false;
  vt52_step_ = 0;
  autowrap_ = dec_modes_[7];
}

std::size_t Engine::WriteVT52(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (vt52_ && i < bytes.size()) VT52Byte(bytes[i++]);
  if (i != 0) BreakCluster();
  return i;
}

void Engine::VT52Byte(std::uint8_t b) {
  // The ANSI sequence with the same effect, through the ordinary parser.
  auto ansi = [this](std::string_view s) {
    parser_.Feed(reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), *this);
  };
  switch (vt52_step_) {
    case 0:
      if (b == 0x0A) {  // a line feed only, whatever new-line mode says
        BreakCluster();
        Index();
      } else if (b == 0x07 || b == 0x08 || b == 0x09 || b == 0x0D) {
        Execute(b);
      } else if (b == 0x1B) {
        vt52_step_ = 1;
      } else if (b >= 0x20 && b <= 0x7E) {
        PrintIn(vt52_gfx_ && b >= 0x5E ? '0' : 'B', &b, 1);
      } else if (b >= 0x80) {
        parser_.Feed(&b, 1, *this);  // UTF-8 text still prints
      }
      return;  // other controls, DEL included, are dropped
    case 1:
      vt52_step_ = 0;
      switch (b) {
        case 0x1B: vt52_step_ = 1; return;
        case 'A': ansi("\x1b[A"); return;
        case 'B': ansi("\x1b[B"); return;
        case 'C': ansi("\x1b[C"); return;
        case 'D': ansi("\x1b[D"); return;
        case 'F': vt52_gfx_ = true; return;
        case 'G': vt52_gfx_ = false; return;
        case 'H': ansi("\x1b[H"); return;
        case 'I': ansi("\x1bM"); return;
        case 'J': ansi("\x1b[J"); return;
        case 'K': ansi("\x1b[K"); return;
        case 'Y': vt52_step_ = 2; return;
        case 'Z': Reply("\x1b/Z"); return;  // identify
        case '=': ansi("\x1b="); return;
        case '>': ansi("\x1b>"); return;
        case '<': LeaveVT52(); return;
        default: return;
      }
    case 2:
      vt52_row_ = int(b) - 32;
      vt52_step_ = 3;
      return;
    default: {
      // Direct cursor address: an invalid row or column keeps the cursor's.
      vt52_step_ = 0;
      int row = vt52_row_;
      int col = int(b) - 32;
      if (row < 0 || row >= rows_) row = cy_;
      if (b < 0x20 || col >= cols_) col = cx_;
      BreakCluster();
      MoveTo(col, row);
      return;
    }
  }
}

}  // namespace vt
