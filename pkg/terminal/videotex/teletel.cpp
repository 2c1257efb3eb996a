/*
 * Turns a Teletel byte stream from the host into a page of cells, and keys and text into the bytes
 * to send back. Write() feeds each byte to a state machine held in st_, which moves the cursor,
 * changes the current attributes or passes a glyph to putGlyph(), which stores cells in mem_.
 * Colour zones, masking and underlining are stored at delimiter cells only, and render() works
 * them out by scanning each row from the left. Row 0 is a separate status row that scrolling and
 * clearing leave alone. The G2 tables serve both decoding and encoding.
 */
#include "pkg/terminal/videotex/teletel.hpp"

#include <algorithm>
#include <limits>

#include "pkg/base/text.hpp"
#include "pkg/terminal/videotex/minitelfont.hpp"
#include "pkg/terminal/videotex/videotex.hpp"

namespace terminal::videotex {

namespace {

// C0 controls of the Teletel byte stream.
constexpr uint8_t BS = 0x08, HT = 0x09, LF = 0x0A, VT = 0x0B, FF = 0x0C, CR = 0x0D, SO = 0x0E, SI = 0x0F,
                  Con = 0x11, REP = 0x12, SEP = 0x13, Coff = 0x14, SS2alt = 0x16, CAN = 0x18, SS2 = 0x19,
                  SUB = 0x1A, ESC = 0x1B, RS = 0x1E, US = 0x1F;

constexpr int kMaxCSI = 32;           // longest CSI sequence kept
constexpr size_t kMaxTransparent = 4096;  // pass-through bytes kept before trimming

constexpr char32_t kGrave = U'`', kAcute = U'\u00B4', kCircumflex = U'^', kDiaeresis = U'\u00A8',
                   kCedilla = U'\u00B8';

// The character a text-mode byte 0x20-0x7E shows: ASCII, except the codes
// the Minitel draws as its own arrow and line segments.
std::string g0Glyph(uint8_t b) {
  switch (b) {
    case 0x5E: return "↑";
    case 0x5F: return "\u23BD";
    case 0x60: return "\u2500";
    case 0x7B: return "\u23B8";
    case 0x7C: return "\u2502";
    case 0x7D: return "\u23B9";
    case 0x7E: return "\u23BA";
    default: return std::string(1, char(b));
  }
}

// The mosaic pattern of a mosaic-mode byte 0x21-0x7E: 0x40-0x5F draw the
// same mosaics as 0x60-0x7F.
int semiPattern(uint8_t b) { return b < 0x40 ? (b & 0x1F) : ((b & 0x1F) | 0x20); }

}  // namespace

// ---- G2 tables -----------------------------------------------------------

const std::vector<G2Char>& g2Chars() {
  // Each code is the byte that follows SS2. g2() searches the table by code and g2Encode() by
  // text.
  static const std::vector<G2Char> t = {
      {0x23, "£"}, {0x24, "$"}, {0x26, "#"}, {0x27, "§"}, {0x2C, "←"}, {0x2D, "↑"},
      {0x2E, "→"}, {0x2F, "↓"}, {0x30, "°"}, {0x31, "±"}, {0x38, "÷"}, {0x3C, "¼"},
      {0x3D, "½"}, {0x3E, "¾"}, {0x6A, "Œ"}, {0x7A, "œ"}, {0x7B, "ß"},
  };
  return t;
}

const std::vector<G2Accent>& g2Accents() {
  static const std::vector<G2Accent> t = {
      {0x41, kGrave}, {0x42, kAcute}, {0x43, kCircumflex}, {0x48, kDiaeresis}, {0x4B, kCedilla},
  };
  return t;
}

const std::vector<G2Composed>& g2Compose() {
  static const std::vector<G2Composed> t = [] {
    std::vector<G2Composed> v;
    // Latin-1 keeps each accent's letters in the order A E I O U (capitals
    // from 0xC0, small ones 0x20 above), with gaps between them.
    struct Row {
      char32_t accent;
      char32_t a, e, i, o, u;
    };
    // Only capitals are listed, since the small letter lies 0x20 higher in Latin-1 just as its
    // base does in ASCII: É is 0xC9 and é is 0xE9.
    const Row rows[] = {
        {kGrave, 0xC0, 0xC8, 0xCC, 0xD2, 0xD9},
        {kAcute, 0xC1, 0xC9, 0xCD, 0xD3, 0xDA},
        {kCircumflex, 0xC2, 0xCA, 0xCE, 0xD4, 0xDB},
        {kDiaeresis, 0xC4, 0xCB, 0xCF, 0xD6, 0xDC},
    };
    for (const Row& r : rows) {
      const char bases[] = "AEIOU";
      const char32_t letters[] = {r.a, r.e, r.i, r.o, r.u};
      // The bound is 5 and not the array size because the string literal also holds a closing
      // zero.
      for (int k = 0; k < 5; ++k) v.push_back({r.accent, char(bases[k] + 0x20), letters[k] + 0x20});
      for (int k = 0; k < 5; ++k) v.push_back({r.accent, bases[k], letters[k]});
    }
    v.push_back({kCedilla, 'c', U'ç'});
    v.push_back({kCedilla, 'C', U'Ç'});
    return v;
  }();
  return t;
}

// Gives two bytes for a plain G2 character, three for an accented letter and an empty string when
// the set has neither. For é the result is 0x19 0x42 0x65: SS2, the acute accent, then the base
// letter e.
std::string g2Encode(char32_t r) {
  const std::string text = base::UTF8(r);
  for (const G2Char& c : g2Chars())
    if (c.text == text) return {char(SS2), char(c.code)};
  for (const G2Composed& c : g2Compose()) {
    if (c.letter != r) continue;
    for (const G2Accent& a : g2Accents())
      if (a.accent == c.accent) return {char(SS2), char(a.code), c.base};
  }
  return {};
}

// ---- Construction --------------------------------------------------------

std::unique_ptr<Teletel> NewTeletel() { return std::make_unique<Teletel>(); }

Teletel::Teletel() : VideotexPage(kCols, kRows, minitelFont()) { reset(); }

// An erased cell is a delimiter, so a background zone to its left stops here. With bgOnly set it
// leaves masking and underlining running.
Teletel::telCell Teletel::erased() {
  telCell c;
  c.semi = true;
  c.fg = 7;
  c.delim = true;
  c.bgOnly = true;
  return c;
}

// Erases row 0 as well, which clearPage() does not. The connection letter in status_ is kept, as
// it belongs to SetConnected().
void Teletel::reset() {
  for (int r = 0; r < kRows; ++r) eraseRow(r);
  x_ = 0;
  y_ = 1;
  resetAttrs();
  roll_ = reveal_ = insert_ = false;
  st_ = stGround;
  usRow_ = proLeft_ = 0;
  pro_.clear();
  csi_.clear();
  // Until a glyph has been put, REP has nothing to repeat and does nothing.
  haveLast_ = false;
  last_ = {};
  changed();
}

// The fields lbg_, lmask_ and llign_ hold zone attributes that in text mode wait for a space to
// take effect; zoneDirty_ records that such a change is pending.
void Teletel::resetAttrs() {
  fg_ = 7;
  flash_ = false;
  size_ = 0;
  invert_ = false;
  semi_ = false;
  lbg_ = 0;
  lmask_ = llign_ = zoneDirty_ = false;
  accent_ = 0;
}

// ---- Host bytes ----------------------------------------------------------

base::Result<size_t> Teletel::Write(std::span<const uint8_t> data) {
  // The top bit is dropped, so parity is neither checked nor passed on. Every byte is consumed,
  // whatever it does.
  for (uint8_t b : data) byte(b & 0x7F);
  return data.size();
}

void Teletel::byte(uint8_t b) {
  // This test must come first: the end of pass-through is marked by sequences starting with ESC,
  // which the control branch below would take away.
  if (st_ == stTransparent) {
    transparent(b);
    return;
  }
  // A null byte is skipped without ending the sequence in progress.
  if (b == 0) return;
  if (b < 0x20) {
    // A control ends any sequence in progress; an accent survives only the
    // swallowed byte after SEP.
    if (st_ != stSwallow) accent_ = 0;
    // The state is set before the call because control() may open a new sequence by setting it
    // again.
    st_ = stGround;
    control(b);
    return;
  }
  switch (st_) {
    case stGround:
      printable(b);
      return;
    case stEscape:
      escape(b);
      return;
    case stAddressRow:
      usRow_ = b;
      st_ = stAddressColumn;
      return;
    case stAddressColumn:
      st_ = stGround;
      separatorPosition(usRow_, b);
      return;
    case stRepeat:
      st_ = stGround;
      // The count is the byte less 0x40, so 0x43 draws three more copies and 0x40 none.
      if (b >= 0x40 && haveLast_) {
        // A copy is taken because putGlyph() assigns last_.
        const telGlyph g = last_;
        for (int n = b - 0x40; n > 0; --n) putGlyph(g);
      }
      return;
    case stG2:
      // Back to ground first, since g2() sets stG2 again when the byte is an accent and a letter
      // has to follow.
      st_ = stGround;
      g2(b);
      return;
    case stSwallow:
      st_ = stGround;
      return;
    case stCSI:
      csiByte(b);
      return;
    case stProtocol:
      protocol(b);
      return;
    case stMasking:
      maskByte(b);
      return;
    case stDesignation:
      // Bytes below 0x30 are intermediates of the designation; the first one from 0x30 up ends it.
      // The character set chosen is ignored.
      if (b >= 0x30) st_ = stGround;
      return;
    case stTransparent:
      return;  // handled above
  }
}

void Teletel::control(uint8_t b) {
  changed();
  switch (b) {
    case BS: left(); break;
    case HT: right(); break;
    case LF: down(); break;
    case VT: up(); break;
    case FF: clearPage(); break;
    case CR: x_ = 0; break;
    case SO:
      semi_ = true;
      size_ = 0;
      invert_ = false;
      llign_ = false;
      accent_ = 0;
      break;
    case SI:
      semi_ = false;
      llign_ = false;
      size_ = 0;
      invert_ = false;
      break;
    case Con: setCursor(true); break;
    case REP: st_ = stRepeat; break;
    case SEP: st_ = stSwallow; break;
    case Coff: setCursor(false); break;
    case SS2alt:
    case SS2:
      // In mosaic mode SS2 is ignored and the byte after it draws as an ordinary mosaic.
      if (!semi_) st_ = stG2;
      break;
    case CAN: fillRow(); break;
    case SUB: {
      telGlyph g;
      g.block = true;
      putGlyph(g);
      break;
    }
    case ESC: st_ = stEscape; break;
    // Homes the cursor and resets the attributes as FF does, but keeps what is on the page.
    case RS:
      x_ = 0;
      y_ = 1;
      resetAttrs();
      break;
    case US: st_ = stAddressRow; break;
    default: break;
  }
}

void Teletel::escape(uint8_t b) {
  // Ground is the default outcome; the branches that open a longer sequence override it.
  st_ = stGround;
  changed();
  if (b >= 0x40 && b <= 0x47) {
    fg_ = b - 0x40;
  } else if (b >= 0x4C && b <= 0x4F) {
    // Sizes are 0 normal, 1 double height, 2 double width and 3 both. Mosaics are always normal
    // size, so the code is ignored in mosaic mode.
    if (!semi_) size_ = b - 0x4C;
  } else if (b >= 0x50 && b <= 0x57) {
    // In text mode the new background waits for the next space, which becomes a delimiter. A
    // mosaic takes it at once, because each mosaic cell carries its own background.
    lbg_ = b - 0x50;
    zoneDirty_ = true;
  } else if (b == 0x35 || b == 0x36 || b == 0x37 || b == 0x39 || b == 0x3A || b == 0x3B) {
    st_ = stProtocol;
    pro_.assign(1, char(b));
    // The first byte fixes how many more follow: 0x39 to 0x3B take one to three, the others one.
    proLeft_ = b >= 0x39 ? b - 0x38 : 1;
  } else if ((b >= 0x20 && b <= 0x22) || b == 0x24 || (b >= 0x26 && b <= 0x2F)) {
    st_ = stDesignation;
  } else {
    switch (b) {
      case 0x48: flash_ = true; break;
      case 0x49: flash_ = false; break;
      case 0x58:
        lmask_ = true;
        zoneDirty_ = true;
        break;
      case 0x5F:
        lmask_ = false;
        zoneDirty_ = true;
        break;
      case 0x59:
      case 0x5A:
        llign_ = b == 0x5A;
        // In text this is underlining and has to start at a space. In mosaic mode the same flag
        // selects separated mosaics cell by cell, so no zone is pending.
        if (!semi_) zoneDirty_ = true;
        break;
      case 0x5C:
        if (!semi_) invert_ = false;
        break;
      case 0x5D:
        if (!semi_) invert_ = true;
        break;
      case 0x5B:
        st_ = stCSI;
        csi_.clear();
        break;
      case 0x23:
        st_ = stMasking;
        pro_.clear();
        break;
      case 0x25:
        st_ = stTransparent;
        pro_.clear();
        break;
      case 0x61: reportPosition(); break;
      default: break;
    }
  }
}

void Teletel::protocol(uint8_t b) {
  pro_.push_back(char(b));
  if (--proLeft_ > 0) return;
  st_ = stGround;
  // Roll mode is the only setting acted on. Other protocol sequences are read to their full
  // length, so that their bytes do not appear on the page, and then dropped.
  if (pro_ == "\x3A\x69\x43") roll_ = true;
  if (pro_ == "\x3A\x6A\x43") roll_ = false;
}

void Teletel::maskByte(uint8_t b) {
  pro_.push_back(char(b));
  // The size is tested after the push, so 1 means that this is the first byte. Anything but 0x20
  // there abandons the sequence.
  if (pro_.size() == 1) {
    if (b != 0x20) st_ = stGround;
    return;
  }
  st_ = stGround;
  if (b == 0x58) SetReveal(false);
  if (b == 0x5F) SetReveal(true);
}

void Teletel::transparent(uint8_t b) {
  pro_.push_back(char(b));
  const std::string_view p = pro_;
  if (p.ends_with("\x1B\x25\x40") || p.ends_with("\x1B\x2F\x3F")) {
    st_ = stGround;
    pro_.clear();
    return;
  }
  // The last four bytes are kept because an end sequence is three bytes long and may straddle the
  // cut.
  if (pro_.size() > kMaxTransparent) pro_.erase(0, pro_.size() - 4);
}

void Teletel::separatorPosition(int r, int c) {
  // The older form gives the row as two decimal digits and always goes to the first column: "12"
  // becomes row 0x4C, column 0x41. A row such as 29 becomes 0x5D and is rejected by the range test
  // below.
  if (r >= 0x30 && r <= 0x32 && c >= 0x30 && c <= 0x39) {
    r = 0x40 + 10 * (r - 0x30) + (c - 0x30);
    c = 0x41;
  }
  if (!((r >= 0x40 && r <= 0x58 && c >= 0x41 && c <= 0x68) || (r == 0x40 && c == 0x40))) return;
  // Must come before the attributes and the cursor change, because down() restores this snapshot
  // when LF leaves row 0. A move within row 0 keeps the earlier snapshot.
  if (r == 0x40 && y_ != 0) rememberRow0();
  resetAttrs();
  x_ = c == 0x40 ? 0 : c - 0x41;
  y_ = r - 0x40;
  changed();
}

void Teletel::csiByte(uint8_t b) {
  // Controls never reach this point, so these are parameter and intermediate bytes, plus 0x7F.
  // They are collected until a final byte arrives.
  if (b < 0x40 || b > 0x7E) {
    if (csi_.size() >= kMaxCSI) {
      st_ = stGround;  // too long to be one of ours
      csi_.clear();
      return;
    }
    csi_.push_back(char(b));
    return;
  }
  st_ = stGround;
  const std::string body = std::move(csi_);
  csi_.clear();
  changed();
  // CSI commands have no effect in the status row, so csiRun() can count on y_ being at least 1.
  if (y_ == 0) return;
  // Decimal parameters separated by ';'. Digits saturate, so a long number
  // is just a large one.
  constexpr int64_t kSat = std::numeric_limits<int32_t>::max();
  // An empty body gives no parameters and an empty field counts as 0: ";5" becomes 0 and 5.
  std::vector<int64_t> params;
  if (!body.empty()) {
    int64_t cur = 0;
    for (char ch : body) {
      if (ch == ';') {
        params.push_back(cur);
        cur = 0;
      } else if (ch >= '0' && ch <= '9') {
        cur = std::min<int64_t>(cur * 10 + (ch - '0'), kSat);
      } else {
        return;  // a private or intermediate byte: not ours
      }
    }
    params.push_back(cur);
  }
  csiRun(b, params);
}

void Teletel::csiRun(uint8_t final, const std::vector<int64_t>& params) {
  // After a glyph in the last column x_ is kCols, which is no valid index. The commands below need
  // a real column.
  if (x_ > kCols - 1) x_ = kCols - 1;
  const int64_t p0 = params.empty() ? 0 : params[0];
  // A missing or zero count means 1. The erase commands use p0 instead, because for them 0 is a
  // mode of its own.
  const int64_t n = p0 == 0 ? 1 : p0;
  switch (final) {
    case 'A': y_ = int(std::max<int64_t>(y_ - n, 1)); break;
    case 'B': y_ = int(std::min<int64_t>(y_ + n, kRows - 1)); break;
    case 'C': x_ = int(std::min<int64_t>(x_ + n, kCols - 1)); break;
    case 'D': x_ = int(std::max<int64_t>(x_ - n, 0)); break;
    case 'H':
    case 'f': {
      int64_t row = p0 == 0 ? 1 : p0;
      int64_t col = params.size() < 2 || params[1] == 0 ? 1 : params[1];
      // Parameters count from 1 while x_ counts from 0, so "5;10" goes to row 5 and x_ 9. Row 0
      // cannot be reached this way.
      y_ = int(std::min<int64_t>(row, kRows - 1));
      x_ = int(std::min<int64_t>(col, kCols)) - 1;
      break;
    }
    case 'J': eraseScreen(p0); break;
    case 'K':
      if (p0 == 0) eraseCells(y_, x_, kCols - 1);
      else if (p0 == 1) eraseCells(y_, 0, x_);
      else if (p0 == 2) eraseRow(y_);
      break;
    case 0x40: insertBlanks(int(std::min<int64_t>(n, kCols - x_))); break;
    case 'P': {
      auto& row = mem_[y_];
      // Cells move left by n and the end of the row is erased. Going from left to right reads each
      // source before it is overwritten, and the 64-bit sum cannot overflow for a huge n.
      for (int c = x_; c < kCols; ++c) row[c] = c + n < kCols ? row[c + n] : erased();
      break;
    }
    case 'L': {
      const int k = int(std::min<int64_t>(n, kRows - y_));
      // Rows are copied from the bottom up so that none is overwritten before it has moved. With
      // the cursor on row 3 and a count of 2, old row 3 lands on row 5 and rows 3 and 4 are
      // erased.
      for (int r = kRows - 1; r >= y_ + k; --r) mem_[r] = mem_[r - k];
      for (int r = y_; r < y_ + k; ++r) eraseRow(r);
      break;
    }
    case 'M': {
      const int k = int(std::min<int64_t>(n, kRows - y_));
      // Deleting pulls rows upward, so here the copy runs from the top down.
      for (int r = y_; r + k < kRows; ++r) mem_[r] = mem_[r + k];
      for (int r = kRows - k; r < kRows; ++r) eraseRow(r);
      break;
    }
    case 'h':
    case 'l':
      for (int64_t p : params)
        if (p == 4) insert_ = final == 'h';
      break;
    default: break;
  }
}

void Teletel::printable(uint8_t b) {
  telGlyph g;
  if (b == 0x20) {
    g.space = true;
  } else if (b == 0x7F) {
    if (semi_) {
      g.semi = true;
      g.pattern = 63;
    } else {
      g.block = true;
    }
  } else if (semi_) {
    g.semi = true;
    g.pattern = semiPattern(b);
  } else {
    g.text = g0Glyph(b);
  }
  putGlyph(g);
}

void Teletel::g2(uint8_t b) {
  if (accent_ != 0) {
    const char32_t a = accent_;
    accent_ = 0;
    // A byte that cannot carry an accent falls through and is looked up as an ordinary G2 code.
    if (b >= 0x21 && b <= 0x7E && !semi_) {
      telGlyph g;
      // The bare letter is the fallback when the table has no such combination.
      g.text = std::string(1, char(b));
      for (const G2Composed& c : g2Compose())
        if (c.accent == a && c.base == char(b)) g.text = base::UTF8(c.letter);
      putGlyph(g);
      return;
    }
  }
  for (const G2Accent& a : g2Accents())
    if (a.code == b) {
      // Nothing is drawn yet: the accent waits for its letter, which arrives in a second call to
      // this method.
      accent_ = a.accent;
      st_ = stG2;
      return;
    }
  telGlyph g;
  if (b == 0x20) {
    g.space = true;
  } else {
    // Codes missing from the table draw the same line segment as byte 0x5F.
    g.text = "\u23BD";
    for (const G2Char& c : g2Chars())
      if (c.code == b) g.text = c.text;
  }
  putGlyph(g);
}

// ---- Page operations -----------------------------------------------------

Teletel::telCell Teletel::makeCell(const telGlyph& g) {
  telCell c;
  c.fg = fg_;
  c.flash = flash_;
  c.invert = invert_;
  c.size = size_;
  if (g.block) {
    c.semi = true;
    c.pattern = 63;
  } else if (g.semi) {
    c.semi = true;
    c.pattern = g.pattern;
    c.invert = false;
    c.size = 0;
    c.disjoin = llign_;
    // A mosaic sets the background for itself and the cells after it. With bgOnly set, a masked or
    // underlined zone continues past it.
    c.delim = true;
    c.bgOnly = true;
    c.zbg = lbg_;
  } else if (g.space) {
    c.flash = false;
    // A space is where pending zone attributes take effect. Storing them clears zoneDirty_, so
    // calling this method twice for one glyph would give two different cells.
    if (zoneDirty_) {
      c.delim = true;
      c.zbg = lbg_;
      c.zmask = lmask_;
      c.zul = semi_ ? false : llign_;
      zoneDirty_ = false;
    }
    if (semi_) {
      c.size = 0;
      c.invert = false;
    }
  } else {
    c.text = g.text;
  }
  return c;
}

void Teletel::putGlyph(const telGlyph& g) {
  // REP stores the glyph and not the finished cell, so repeats are drawn with the attributes
  // current at that time.
  last_ = g;
  haveLast_ = true;
  int s = (g.semi || g.block) ? 0 : size_;
  auto reduceRow1 = [&] {
    if (y_ == 1) {
      // A tall glyph also fills the row above, which from row 1 would be the status row. It is
      // therefore reduced: 1 becomes 0 and 3 becomes 2.
      if (s == 1) s = 0;
      if (s == 3) s = 2;
    }
  };
  if (y_ == 0) {
    // Row 0 does not wrap; further glyphs overwrite its last column.
    x_ = std::min(x_, kCols - 1);
    s = 0;
  }
  reduceRow1();
  // Wrapping is put off until a glyph needs the next column, so filling the last column does not
  // by itself scroll the page.
  if (x_ >= kCols) {
    wrap(s);
    reduceRow1();
  }
  if (x_ == kCols - 1) {
    // A wide glyph needs two columns, so in the last one it loses its width but keeps its height.
    if (s == 2) s = 0;
    if (s == 3) s = 1;
  }
  // Built once, after the position is settled, and then copied into each quarter or half that the
  // glyph covers.
  telCell cell = makeCell(g);
  cell.size = s;
  const int width = (s == 2 || s == 3) ? 2 : 1;
  const bool tall = s == 1 || s == 3;
  if (insert_ && y_ != 0) insertBlanks(width);
  for (int i = 0; i < width; ++i) {
    telCell c = cell;
    c.dwPart = width == 1 ? 0 : i;
    if (tall) {
      // The upper half goes into the row above and the lower half into the cursor row.
      c.dhPart = 0;
      mem_[y_ - 1][x_ + i] = c;
      c.dhPart = 1;
      mem_[y_][x_ + i] = c;
    } else {
      c.dhPart = 0;
      mem_[y_][x_ + i] = c;
    }
  }
  x_ += width;
  changed();
}

void Teletel::wrap(int s) {
  if (y_ == 0) {
    x_ = kCols - 1;
    return;
  }
  const bool tall = s == 1 || s == 3;
  x_ = 0;
  // A tall glyph moves down two rows so that its upper half does not cover the row just filled.
  y_ += tall ? 2 : 1;
  if (y_ > kRows - 1) {
    if (!roll_) {
      // Without roll mode writing continues at the top. A tall glyph starts on row 2, which leaves
      // row 1 for its upper half.
      y_ = tall ? 2 : 1;
    } else {
      for (int k = y_ - (kRows - 1); k > 0; --k) scrollUp();
      y_ = kRows - 1;
    }
  }
}

void Teletel::left() {
  // A pending wrap counts as being in the last column before the step is taken.
  x_ = std::min(x_, kCols - 1) - 1;
  if (x_ >= 0) return;
  if (y_ == 0) {
    x_ = 0;
  } else if (y_ == 1) {
    x_ = kCols - 1;
    y_ = kRows - 1;
  } else {
    x_ = kCols - 1;
    --y_;
  }
}

void Teletel::right() {
  // Past the last column the cursor goes to the next row, or from the bottom row to row 1. Unlike
  // down(), this never scrolls.
  if (++x_ < kCols) return;
  if (y_ == 0) {
    x_ = kCols - 1;
  } else if (y_ == kRows - 1) {
    x_ = 0;
    y_ = 1;
  } else {
    x_ = 0;
    ++y_;
  }
}

void Teletel::down() {
  x_ = std::min(x_, kCols - 1);
  if (y_ == 0) {
    // LF in the status row returns to where the cursor was before the host addressed row 0, with
    // the attributes it had then.
    x_ = saved_.x;
    y_ = std::max(saved_.y, 1);
    fg_ = saved_.fg;
    flash_ = saved_.flash;
    size_ = saved_.size;
    invert_ = saved_.invert;
    semi_ = saved_.semi;
  } else if (y_ == kRows - 1) {
    if (roll_) scrollUp();
    else y_ = 1;
  } else {
    ++y_;
  }
}

void Teletel::up() {
  x_ = std::min(x_, kCols - 1);
  if (y_ == 0) return;
  if (y_ == 1) {
    if (roll_) scrollDown();
    else y_ = kRows - 1;
  } else {
    --y_;
  }
}

void Teletel::scrollUp() {
  // Scrolling starts at row 1, so the status row stays in place.
  for (int r = 1; r < kRows - 1; ++r) mem_[r] = mem_[r + 1];
  eraseRow(kRows - 1);
  changed();
}

void Teletel::scrollDown() {
  for (int r = kRows - 1; r > 1; --r) mem_[r] = mem_[r - 1];
  eraseRow(1);
  changed();
}

void Teletel::clearPage() {
  for (int r = 1; r < kRows; ++r) eraseRow(r);
  x_ = 0;
  y_ = 1;
  resetAttrs();
  changed();
}

void Teletel::fillRow() {
  telGlyph g;
  if (semi_) g.semi = true;
  else g.space = true;
  // Writes to the end of the row without moving the cursor. With spaces, the first one takes any
  // pending zone attributes and the rest simply follow inside that zone.
  for (int c = std::min(x_, kCols); c < kCols; ++c) {
    telCell cell = makeCell(g);
    cell.size = 0;
    mem_[y_][c] = cell;
  }
  changed();
}

void Teletel::eraseRow(int row) { eraseCells(row, 0, kCols - 1); }

void Teletel::eraseCells(int row, int from, int to) {
  from = std::max(from, 0);
  to = std::min(to, kCols - 1);
  for (int c = from; c <= to; ++c) mem_[row][c] = erased();
  changed();
}

void Teletel::eraseScreen(int64_t mode) {
  // Modes 0 and 1 both include the cursor cell, and row 0 is spared in every mode. Unknown modes
  // erase nothing.
  const int x = std::min(x_, kCols - 1);
  if (mode == 0) {
    if (y_ > 0) eraseCells(y_, x, kCols - 1);
    for (int r = y_ + 1; r < kRows; ++r) eraseRow(r);
  } else if (mode == 1) {
    if (y_ > 0) eraseCells(y_, 0, x);
    for (int r = 1; r < y_; ++r) eraseRow(r);
  } else if (mode == 2) {
    for (int r = 1; r < kRows; ++r) eraseRow(r);
  }
}

void Teletel::insertBlanks(int n) {
  const int x = std::min(x_, kCols - 1);
  if (n <= 0) return;
  auto& row = mem_[y_];
  // Works from the right so that no cell is overwritten before it has moved; cells pushed past the
  // last column are lost.
  for (int c = kCols - 1; c >= x + n; --c) row[c] = row[c - n];
  for (int c = x; c < std::min(x + n, kCols); ++c) row[c] = erased();
  changed();
}

void Teletel::rememberRow0() {
  saved_.x = std::min(x_, kCols - 1);
  saved_.y = y_;
  saved_.fg = fg_;
  saved_.flash = flash_;
  saved_.size = size_;
  saved_.invert = invert_;
  saved_.semi = semi_;
}

void Teletel::reportPosition() {
  // Bounded: reports pile up only while the host does not read them.
  if (input_.queued() + 3 > kTeletelMaxQueuedReports) return;
  // The report has the same form as the position sequence read by separatorPosition(): row 1,
  // first column is 0x1F 0x41 0x41.
  const uint8_t out[3] = {US, uint8_t(0x40 + y_), uint8_t(0x41 + std::min(x_, kCols - 1))};
  input_.write(std::span<const uint8_t>(out, 3));
}

// ---- Session side --------------------------------------------------------

void Teletel::SetConnected(bool on) {
  status_ = on ? 'C' : 'F';
  changed();
}

void Teletel::serviceKey(terminal::Key k, terminal::Mod) {
  std::string out;
  // A service key is sent as SEP and a letter. The arrow keys send the single control byte that
  // moves the cursor the same way in control().
  auto sep = [&](char letter) { out = {char(SEP), letter}; };
  switch (k) {
    case KeyEnter: sep(0x41); break;     // Envoi
    case KeyPageUp: sep(0x42); break;    // Retour
    case KeyF2: sep(0x43); break;        // Répétition
    case KeyF1: sep(0x44); break;        // Guide
    case KeyEscape: sep(0x45); break;    // Annulation
    case KeyHome: sep(0x46); break;      // Sommaire
    case KeyBackspace:
    case KeyDelete: sep(0x47); break;    // Correction
    case KeyPageDown: sep(0x48); break;  // Suite
    case KeyF10: sep(0x49); break;       // Cx/Fin
    case KeyUp: out = "\x0B"; break;
    case KeyDown: out = "\x0A"; break;
    case KeyLeft: out = "\x08"; break;
    case KeyRight: out = "\x09"; break;
    default: return;
  }
  input_.write(out);
}

void Teletel::encodeRune(char32_t r, std::string& out) const {
  // A character that g2Encode() cannot express adds nothing to the output.
  if (r >= 0x20 && r <= 0x7E) out.push_back(char(r));
  else out += g2Encode(r);
}

// ---- Queries and rendering -----------------------------------------------

void Teletel::render() {
  for (int row = 0; row < kRows; ++row) {
    // Zones start afresh on every row, so a background, mask or underline never runs on to the
    // next one.
    int bg = 0;
    bool masked = false, underlined = false;
    for (int col = 0; col < kCols; ++col) {
      const telCell& m = mem_[row][col];
      if (m.delim) {
        bg = m.zbg;
        // Only a delimiter made by a space changes masking and underlining; mosaics and erased
        // cells change the background alone.
        if (!m.bgOnly) {
          masked = m.zmask;
          underlined = m.zul;
        }
      }
      terminal::Cell& c = cells_[row][col];
      if (m.semi) c.Text.assign(MosaicText(uint8_t(m.pattern), m.disjoin));
      else if (m.text.empty()) c.Text.assign(" ");
      else c.Text.assign(m.text);
      c.Width = 1;
      c.Link.clear();
      c.style() = Style{};
      c.Fg = videotexPalette[m.fg & 7];
      c.Bg = videotexPalette[bg & 7];
      c.FgDefault = false;
      c.BgDefault = false;
      c.Blink = m.flash && c.Text != " ";
      c.Reverse = m.invert;
      // The space that opens a masked zone stays visible itself, while mosaics inside the zone are
      // hidden although they are delimiters too.
      c.Conceal = masked && !reveal_ && (!m.delim || m.bgOnly);
      c.Underline = underlined && !m.semi && !m.delim;
      // For both fields 0 is normal size, 1 the upper or left half and 2 the lower or right half.
      c.Double = (m.size == 1 || m.size == 3) ? (m.dhPart == 0 ? 1 : 2) : 0;
      c.Wide = (m.size == 2 || m.size == 3) ? (m.dwPart == 0 ? 1 : 2) : 0;
    }
  }
  if (status_ != 0) {
    terminal::Cell s;
    s.Text.assign(1, status_);
    s.Fg = videotexPalette[7];
    s.Bg = videotexPalette[0];
    s.FgDefault = false;
    s.BgDefault = false;
    s.Reverse = true;
    // Drawn over the finished cells and not stored in mem_, so it hides what the host wrote there
    // without destroying it.
    cells_[0][38] = s;
  }
}

}  // namespace terminal::videotex
