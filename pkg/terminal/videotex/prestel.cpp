/*
 * Keeps a page of bytes that the host writes and turns it into styled cells on demand. Write
 * passes each byte through a small state machine, which stores characters and attributes at the
 * cursor, runs controls or collects the bytes of a longer sequence. Nothing is drawn at that
 * point: changes only mark the page, and the next request for a cell has render rebuild all rows
 * from the stored bytes. In the other direction, keys, typed text and the identity answer go into
 * the input queue for the host.
 */
#include "pkg/terminal/videotex/prestel.hpp"

#include "pkg/terminal/videotex/prestelfont.hpp"
#include "pkg/terminal/videotex/videotex.hpp"

namespace terminal::videotex {

namespace {

// C0 controls of the Viewdata byte stream.
constexpr uint8_t ENQ = 0x05, BS = 0x08, HT = 0x09, LF = 0x0A, VT = 0x0B, FF = 0x0C, CR = 0x0D, DC1 = 0x11,
                  REP = 0x12, DC4 = 0x14, CAN = 0x18, ESC = 0x1B, RS = 0x1E, US = 0x1F;

// Serial attributes as page bytes (the code after ESC, plus 0x40).
constexpr uint8_t attrFlash = 0x88, attrSteady = 0x89, attrNormalHeight = 0x8C, attrDoubleHeight = 0x8D,
                  attrConceal = 0x98, attrContiguous = 0x99, attrSeparated = 0x9A, attrBlackBackground = 0x9C,
                  attrNewBackground = 0x9D, attrHold = 0x9E, attrRelease = 0x9F;

}  // namespace

std::unique_ptr<Prestel> NewPrestel(PrestelOptions opts) { return std::make_unique<Prestel>(std::move(opts)); }

Prestel::Prestel(PrestelOptions opts) : VideotexPage(kCols, kRows, prestelFont()), opts_(std::move(opts)) { clear(); }

// ---- Host bytes ----------------------------------------------------------

base::Result<size_t> Prestel::Write(std::span<const uint8_t> data) {
  // The parser state lives in members, so a sequence split between two calls continues where it
  // stopped.
  for (uint8_t b : data) byte(b);
  return data.size();
}

void Prestel::byte(uint8_t b) {
  // Without EightBit the top bit is dropped, so 0xC1 is read as 0x41 and attributes can reach the
  // page only through ESC.
  if (!opts_.EightBit) b &= 0x7F;
  switch (state_) {
    case stGround:
      if (b < 0x20) {
        control(b);
      } else if (b < 0x80) {
        put(b);
        last_ = b;
      } else {  // only with EightBit: 0x80-0x9F as attributes, the rest kept as they are
        put(b);
        last_ = 0;
      }
      return;
    case stEscape:
      // Ground is set first, so a byte that fits no case ends the sequence and is dropped. ESC
      // 0x4D stores 0x4D + 0x40 = 0x8D, double height.
      state_ = stGround;
      if (b == 0x25) {
        state_ = stProfile1;
      } else if (b >= 0x40 && b <= 0x5F) {
        last_ = 0;
        put(uint8_t(b + 0x40));
      }
      return;
    case stAddressRow:
      // The range is checked only once the column has come, so a bad address still uses up both
      // bytes and neither is shown as text.
      usRow_ = int(b) - (opts_.Plus ? 0x41 : 0x40);
      state_ = stAddressColumn;
      return;
    case stAddressColumn: {
      state_ = stGround;
      const int col = int(b) - (opts_.Plus ? 0x41 : 0x40);
      // An address outside the page leaves the cursor where it is.
      if (usRow_ >= 0 && usRow_ < kRows && col >= 0 && col < kCols) {
        x_ = col;
        y_ = usRow_;
      }
      return;
    }
    case stRepeatCount:
      // After A, REP and 0x45 add five more, six in all. last_ is kept, so another REP can follow;
      // a byte below 0x40 is swallowed without effect.
      state_ = stGround;
      // The count is six bits, so a repeat never covers more than 63 cells.
      if (b >= 0x40 && last_ != 0)
        for (int n = b & 0x3F; n > 0; --n) put(last_);
      return;
    case stProfile1:
      state_ = b == 0x44 ? stProfile2 : stGround;
      return;
    case stProfile2:
      profile_ = b;
      state_ = stProfile3;
      return;
    case stProfile3:
      state_ = stGround;
      // The whole sequence is ESC 0x25 0x44, then 0x63 or 0x64, then 0x40. It changes how later
      // address bytes are counted and whether REP works.
      if (b == 0x40) {
        if (profile_ == 0x63) opts_.Plus = false;
        if (profile_ == 0x64) opts_.Plus = true;
      }
      return;
  }
}

void Prestel::control(uint8_t b) {
  // REP must spare last_, since the count that follows still needs the character to repeat.
  if (b != REP) last_ = 0;
  switch (b) {
    // An answer that would not fit under the limit is dropped whole, never cut short.
    case ENQ:
      // Bounded: answers pile up only while nobody drains the queue.
      if (!opts_.Identity.empty() && input_.queued() + opts_.Identity.size() <= kPrestelMaxQueuedAnswers)
        input_.write(opts_.Identity);
      break;
    case BS:
      if (--x_ < 0) {
        x_ = kCols - 1;
        // Adding kRows - 1 steps up one row without a negative remainder, so row 0 wraps to the
        // bottom row.
        y_ = (y_ + kRows - 1) % kRows;
      }
      break;
    case HT:
      advance();
      break;
    case LF:
      y_ = (y_ + 1) % kRows;
      break;
    case VT:
      y_ = (y_ + kRows - 1) % kRows;
      break;
    case FF:
      clear();
      break;
    case CR:
      x_ = 0;
      break;
    case DC1:
      setCursor(true);
      break;
    case REP:
      if (opts_.Plus) state_ = stRepeatCount;
      break;
    case DC4:
      setCursor(false);
      break;
    case CAN:
      // Clears from the cursor to the end of the row; the cursor and the cells before it stay.
      for (int c = x_; c < kCols; ++c) mem_[y_][c] = 0x20;
      changed();
      break;
    case ESC:
      state_ = stEscape;
      break;
    case RS:
      x_ = 0;
      y_ = 0;
      break;
    case US:
      state_ = stAddressRow;
      break;
    default:
      break;
  }
}

void Prestel::put(uint8_t b) {
  mem_[y_][x_] = b;
  changed();
  advance();
}

// Past the last column the cursor goes to the next row, and from the bottom row to the top: the
// page never scrolls.
void Prestel::advance() {
  if (++x_ == kCols) {
    x_ = 0;
    y_ = (y_ + 1) % kRows;
  }
}

void Prestel::clear() {
  for (auto& row : mem_) row.fill(0x20);
  x_ = 0;
  y_ = 0;
  changed();
}

// ---- Input from the user -------------------------------------------------

void Prestel::serviceKey(terminal::Key k, terminal::Mod m) {
  uint8_t out;
  switch (k) {
    case KeyEnter:
      out = (m & ModShift) ? 0x0D : 0x5F;  // 0x5F is the service's # key
      break;
    case KeyBackspace:
    case KeyLeft:
      out = 0x08;
      break;
    case KeyRight:
      out = 0x09;
      break;
    case KeyDown:
      out = 0x0A;
      break;
    case KeyUp:
      out = 0x0B;
      break;
    case KeyHome:
      out = 0x1E;
      break;
    default:
      // Leaves before the write, so out is never read without a value.
      return;
  }
  input_.write(std::span<const uint8_t>(&out, 1));
}

// # and £ must be tested before the plain range, which would send # as 0x23, the byte meant for £.
// Characters outside these cases are dropped.
void Prestel::encodeRune(char32_t r, std::string& out) const {
  if (r == U'#') {
    out.push_back(0x5F);
  } else if (r == U'£') {
    out.push_back(0x23);
  } else if (r >= 0x20 && r <= 0x7E) {
    out.push_back(char(r));
  }
}

// ---- Queries and rendering -----------------------------------------------

void Prestel::render() {
  // Rows go top down because each needs the finished cells of the one above. Lower halves are
  // marked 2 and rowHasDouble looks for 1, so a lower half never starts another pair.
  for (int row = 0; row < kRows; ++row) {
    renderRow(row);
    if (row == 0 || !rowHasDouble(row - 1)) continue;
    // The row under a double-height row shows the lower halves; its own
    // content is blanked unless ShowLowerRow keeps it.
    for (int col = 0; col < kCols; ++col) {
      const terminal::Cell& above = cells_[row - 1][col];
      terminal::Cell& c = cells_[row][col];
      if (above.Double == 1) {
        c = above;
        c.Double = 2;
      } else if (opts_.ShowLowerRow) {
        c.Double = 0;
      } else {
        c = terminal::Cell{};
        c.Fg = above.Fg;
        c.Bg = above.Bg;
        c.FgDefault = false;
        c.BgDefault = false;
      }
    }
  }
}

// Reads rendered cells, not page bytes: a double-height code in the last column affects no cell
// and so does not count.
bool Prestel::rowHasDouble(int row) const {
  for (const auto& c : cells_[row])
    if (c.Double == 1) return true;
  return false;
}

// Walks the row once, carrying the attributes along. Set-at codes change them before the cell is
// drawn, set-after codes once it is. With 0x81, 0x9D, 0x87 the foreground becomes 1, the second
// cell takes it as background, and text after the third is colour 7 on 1.
void Prestel::renderRow(int row) {
  // Each row starts white on black, alphanumerics, contiguous, steady,
  // normal height, not concealed, hold off, nothing held.
  int fg = 7, bg = 0;
  bool mosaics = false, separated = false, flashing = false, doubleHeight = false, concealed = false, hold = false;
  bool held = false;
  uint8_t heldPattern = 0;
  bool heldSeparated = false;

  for (int col = 0; col < kCols; ++col) {
    const uint8_t b = mem_[row][col];
    std::string_view text;
    if (b >= 0x80) {
      switch (b) {  // set-at: these act at their own cell
        case attrSteady: flashing = false; break;
        case attrNormalHeight: doubleHeight = false, held = false; break;
        case attrConceal: concealed = true; break;
        case attrContiguous: separated = false; break;
        case attrSeparated: separated = true; break;
        case attrBlackBackground: bg = 0; break;
        case attrNewBackground: bg = fg; break;
        case attrHold: hold = true; break;
        default: break;
      }
      // An attribute takes up a cell, shown as a space unless hold repeats the last mosaic, in the
      // contiguous or separated form it was drawn with.
      text = hold && held ? MosaicText(heldPattern, heldSeparated) : std::string_view(" ");
    } else if (mosaics && (b < 0x40 || b >= 0x60)) {
      // Bytes 0x40 to 0x5F never get here: they stay characters even among mosaics and leave the
      // held one alone.
      heldPattern = mosaicPattern(b);
      heldSeparated = separated;
      held = true;
      text = MosaicText(heldPattern, separated);
    } else {
      text = alphaGlyph(b);
    }

    terminal::Cell& c = cells_[row][col];
    c.Text.assign(text);
    c.Width = 1;
    c.Link.clear();
    c.Double = doubleHeight ? 1 : 0;
    c.Wide = 0;
    c.style() = Style{};
    c.Fg = videotexPalette[fg];
    c.Bg = videotexPalette[bg];
    c.FgDefault = false;
    c.BgDefault = false;
    c.Blink = flashing;
    // The text stays in the cell and only the flag changes, so revealing needs just another
    // render.
    c.Conceal = concealed && !reveal_;

    if (b >= 0x81 && b <= 0x87) {  // set-after: alphanumeric colour
      fg = b - 0x80;
      mosaics = false, concealed = false, held = false;
    } else if (b >= 0x91 && b <= 0x97) {  // set-after: mosaic colour; the held mosaic stays
      fg = b - 0x90;
      mosaics = true, concealed = false;
    } else if (b == attrFlash) {
      flashing = true;
    } else if (b == attrDoubleHeight) {
      doubleHeight = true, held = false;
    } else if (b == attrRelease) {
      hold = false;
    }
  }
}

}  // namespace terminal::videotex
