/*
 * Turns host records into a drawn 3270 screen and keystrokes into replies for the host. While on_
 * is false, input goes to nvt_ and render() copies that terminal's picture; afterwards scr_ holds
 * the buffer, cursor and keyboard lock that the rest reads or edits. record() feeds scr_ and
 * answers with whatever it returns. Typing and cursor keys change scr_ locally, and only attention
 * keys and the interrupt key send something. render() rebuilds the cells from scr_ and ends with
 * the status row, which also reports an error left by record().
 */
#include "pkg/terminal/ibm/ibm3270.hpp"

#include <fmt/format.h>

#include "pkg/base/text.hpp"
#include "pkg/terminal/ibm/colours.hpp"
#include "pkg/terminal/ibm/tn3270/ebcdic.hpp"
#include "pkg/terminal/textquery.hpp"
#include "pkg/terminal/xterm/xterm.hpp"

namespace terminal::ibm {

namespace {

struct ModelSize {
  int rows, cols;
};

// The larger size a model can switch to. Model 2 takes the default branch, so its alternate size
// equals the 24 x 80 default size.
ModelSize altSize(int model) {
  switch (model) {
    case 3: return {32, 80};
    case 4: return {43, 80};
    case 5: return {27, 132};
    default: return {24, 80};
  }
}

constexpr int kDefRows = 24, kDefCols = 80;

// Maps a number outside 2 to 5 to 2. The constructor calls it for each argument because the base
// class is initialised before model_ exists.
int knownModel(int model) { return model >= 2 && model <= 5 ? model : 2; }

// PF1 to PF12 and PF13 to PF24.
constexpr uint8_t kPF[12] = {0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0x7A, 0x7B, 0x7C};
// Indexed like kPF by the function key number less one, so Shift+F1 sends 0xC1, which is PF13.
constexpr uint8_t kPFShift[12] = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0x4A, 0x4B, 0x4C};
constexpr uint8_t kPA[3] = {tn3270::kAIDPA1, tn3270::kAIDPA2, tn3270::kAIDPA3};

// For codes that come from the host and may lie outside F0 to F7.
NRGBA colourOr(uint8_t code, NRGBA fallback) {
  auto c = ibmColours(code);
  return c ? *c : fallback;
}

}  // namespace

// The listed codes are line-drawing pieces and square brackets; the others are drawn as in the
// ordinary EBCDIC table.
char32_t geRune(uint8_t code) {
  switch (code) {
    case 0x85: return U'\u2502';
    case 0xA2: case 0xBF: return U'\u2500';
    case 0xAD: return U'[';
    case 0xBD: return U']';
    case 0xC4: return U'\u2514';
    case 0xC5: return U'\u250C';
    case 0xD4: return U'\u2518';
    case 0xD5: return U'\u2510';
    default: return tn3270::toRune(code);
  }
}

std::shared_ptr<IBM3270> NewIBM3270(int model) { return std::make_shared<IBM3270>(IBM3270::Token{}, model); }

// The base gets the alternate size, while scr_ gets both sizes because the host may switch between
// them.
IBM3270::IBM3270(Token, int model)
    : IbmTerminal(fmt::format("IBM-3279-{}-E", knownModel(model)), altSize(knownModel(model)).cols,
                  altSize(knownModel(model)).rows),
      model_(knownModel(model)),
      scr_(kDefRows, kDefCols, altRows_, altCols_) {
  scr_.Extended = true;
}

// ---- Host bytes ----------------------------------------------------------

void IBM3270::record(std::span<const uint8_t> rec) {
  // A failed record sends no reply, but its text stays in lastErr_ and the status row shows "X
  // PROG" until a later record succeeds.
  auto r = scr_.Process(rec);
  if (!r) {
    lastErr_ = r.error().Text();
    return;
  }
  lastErr_.clear();
  if (!r->empty()) answer(frame(*r));
}

// ---- Operator input ------------------------------------------------------

void IBM3270::aid(uint8_t a) {
  // An empty result means that the Screen refused the key, and then nothing goes to the host.
  if (auto r = scr_.AID(a)) send(frame(*r));
}

// Walks from the cursor, wrapping at the buffer end, until the next field attribute or one full
// round. Nulls are skipped but spaces count as characters. With "ABC" at 10 to 12 and the cursor
// on 10, last becomes 12 and the cursor moves to 13; if only nulls follow, it stays put.
void IBM3270::fieldEnd() {
  const int n = scr_.size();
  int last = -1;
  for (int i = 0, p = scr_.Cursor; i < n; ++i, p = p + 1 == n ? 0 : p + 1) {
    const auto& c = scr_.Buf[p];
    if (c.FA) break;
    if (c.Char != 0) last = p;
  }
  if (last >= 0) scr_.Cursor = last + 1 == n ? 0 : last + 1;
}

void IBM3270::Key(terminal::Key k, Mod m) {
  if (!on_) {
    nvt_->Key(k, m);
    return;
  }
  const bool shift = m & ModShift, alt = m & ModAlt, ctrl = m & ModCtrl;
  if (k == KeyEnter) {
    if (shift) scr_.NewLine();
    else aid(tn3270::kAIDEnter);
  } else if (k >= KeyF1 && k <= KeyF12) {
    // Alt+F2 sends PA2, Shift+F2 sends PF14 and plain F2 sends PF2. Alt has a meaning of its own
    // only on F1 to F3, so Alt+F5 is still PF5.
    const int i = k - KeyF1;
    if (alt && i < 3) aid(kPA[i]);
    else aid(shift ? kPFShift[i] : kPF[i]);
  } else if (k == KeyPageUp) {
    // The Page keys stand for PF7 and PF8, by custom the scroll keys of 3270 applications.
    aid(0xF7);
  } else if (k == KeyPageDown) {
    aid(0xF8);
  } else if (alt && k == 's') {
    aid(tn3270::kAIDSysReq);
  } else if (alt && k == 'd') {
    scr_.Dup();
  } else if (alt && k == 'f') {
    scr_.FieldMark();
  } else if (ctrl && k == 'e') {
    scr_.EraseInput();
  } else if (ctrl && k == 'a') {
    // A TELNET command, not a 3270 record, so it is sent without frame().
    const uint8_t ip[2] = {tn3270::IAC, tn3270::IP};
    send(ip);
  } else if (k == KeyEscape) {
    if (shift) aid(tn3270::kAIDClear);
    else scr_.Reset();
  } else if (k == KeyTab) {
    if (shift) scr_.BackTab();
    else scr_.Tab();
  } else if (k == KeyBackspace) {
    scr_.Erase();
  } else if (k == KeyDelete) {
    if (ctrl) scr_.EraseEOF();
    else scr_.Delete();
  } else if (k == KeyInsert) {
    scr_.Insert = !scr_.Insert;
  } else if (k == KeyUp) {
    scr_.Up();
  } else if (k == KeyDown) {
    scr_.Down();
  } else if (k == KeyLeft) {
    scr_.Left();
  } else if (k == KeyRight) {
    scr_.Right();
  } else if (k == KeyHome) {
    scr_.Home();
  } else if (k == KeyEnd) {
    fieldEnd();
  } else if (k == KeySpace) {
    scr_.Type(U' ');
  } else {
    // An unbound key changes nothing, so it leaves without calling changed().
    return;
  }
  changed();
}

void IBM3270::Text(std::string_view text) {
  if (!on_) {
    nvt_->Text(text);
    return;
  }
  // Each character passes through the Screen's own typing rules; changed() is called once for the
  // whole string.
  for (char32_t r : decodeUTF8(text)) scr_.Type(r);
  changed();
}

void IBM3270::Paste(std::string_view text) {
  if (!on_) {
    nvt_->Paste(text);
    return;
  }
  // A line goes on at the next line's first unprotected position.
  pasteRunes(
      text, [&] { scr_.NewLine(); }, [&] { scr_.Tab(); }, [&](char32_t r) { scr_.Type(r); });
  changed();
}

// ---- Queries -------------------------------------------------------------

std::pair<int, int> IBM3270::screenCursor() const { return {scr_.Cursor % scr_.Cols, scr_.Cursor / scr_.Cols}; }

void IBM3270::moveTo(int col, int row) { scr_.MoveTo(col, row); }

// The order of the tests is the priority: a protected field reports 3 even when it is also hidden
// or numeric. Kind 0 covers NVT mode, an unformatted screen and a plain input field.
int IBM3270::cursorKind() const {
  if (!on_ || !scr_.Formatted()) return 0;
  const int g = scr_.governing(scr_.Cursor);
  if (g < 0) return 0;
  const uint8_t a = scr_.Buf[g].Attr;
  if (a & tn3270::kAttrProtected) return 3;
  // The display bits form one value, so all of them must be set; 0x08 alone means intensified, not
  // hidden.
  if ((a & tn3270::kAttrDisplay) == tn3270::kAttrDisplay) return 2;
  if (a & tn3270::kAttrNumeric) return 1;
  return 0;
}

std::optional<NRGBA> IBM3270::CursorColour() { return cursorHint()[cursorKind()].Colour; }

void IBM3270::render() {
  clearCells(kIBMGreen);
  if (!on_) {
    copyNVT();
    drawOIA();
    return;
  }

  const bool formatted = scr_.Formatted();
  tn3270::Cell field;  // the current field attribute; all zero when unformatted
  // Fields wrap round the buffer, so position 0 may belong to one that starts near the end. The
  // loop needs that attribute before it meets the first one of its own.
  if (formatted) field = scr_.Buf[scr_.governing(0)];
  const NRGBA green = *ibmColours(kIBMGreen);
  for (int p = 0; p < scr_.size(); ++p) {
    const int row = p / scr_.Cols, col = p % scr_.Cols;
    const tn3270::Cell& sc = scr_.Buf[p];
    // Must come before the bounds check, because an attribute outside the drawn area still governs
    // the positions after it.
    if (sc.FA) field = sc;
    if (row >= altRows_ || col >= altCols_) continue;
    terminal::Cell& c = cells_[row][col];
    if (sc.FA) continue;  // drawn blank

    const bool intensified = (field.Attr & tn3270::kAttrDisplay) == 0x08;
    const bool hidden = (field.Attr & tn3270::kAttrDisplay) == tn3270::kAttrDisplay;
    char32_t r = U' ';
    // Nulls are drawn as blanks, and so are hidden fields, whose characters must not reach the
    // cells.
    if (sc.Char != 0 && !(formatted && hidden)) r = sc.GE ? geRune(sc.Char) : tn3270::toRune(sc.Char);
    c.Text = base::UTF8(r);

    // Without extended colours the attribute decides: protected is blue or, intensified, white;
    // unprotected is green or, intensified, red.
    uint8_t base = kIBMGreen;
    if (formatted) {
      if (field.Attr & tn3270::kAttrProtected) base = intensified ? kIBMWhite : kIBMBlue;
      else base = intensified ? kIBMRed : kIBMGreen;
    }
    // Zero means unset, so the character's colour wins over the field's, and that over the base.
    // With field F6 and character F2 the text is red. A code outside the map falls back to green.
    const uint8_t fg = sc.Attrs.Fg ? sc.Attrs.Fg : field.Attrs.Fg ? field.Attrs.Fg : base;
    c.Fg = colourOr(fg, green);
    // A background code outside the map is drawn black, not transparent.
    c.Bg = kIBMBlack;
    if (field.Attrs.Bg) c.Bg = colourOr(field.Attrs.Bg, kIBMBlack);
    if (sc.Attrs.Bg) c.Bg = colourOr(sc.Attrs.Bg, kIBMBlack);
    // The character's highlight replaces the field's rather than adding to it, so at most one of
    // blink, reverse and underline is set.
    const uint8_t hl = sc.Attrs.Highlight ? sc.Attrs.Highlight : field.Attrs.Highlight;
    c.Blink = hl == 0xF1;
    c.Reverse = hl == 0xF2;
    c.Underline = hl == 0xF4;
    c.Bold = formatted && intensified;
  }
  drawOIA();
}

// Runs last in render(), on the status row below the screen. The right-hand items are placed from
// cols_: with 80 columns the hint starts at 48, the insert mark at 59 and the cursor position at
// 72.
void IBM3270::drawOIA() {
  clearStatus(kIBMBlue);
  if (!on_) {
    putStatus(0, "NVT", kIBMBlue);
    return;
  }
  putStatus(0, fmt::format("3279-{}", model_), kIBMBlue);
  if (int kind = cursorKind()) putStatus(cols_ - 32, cursorHint()[kind].Text, kIBMBlue);
  // A record error hides the lock reason, as both use column 9.
  if (!lastErr_.empty()) putStatus(9, "X PROG", kIBMYellow);
  else if (scr_.Locked) putStatus(9, "X " + scr_.LockReason, kIBMYellow);
  if (scr_.Insert) putStatus(cols_ - 21, "^ INS", kIBMBlue);
  // Shown as row/column counted from one: cursor 85 on an 80-column screen gives "002/006".
  putStatus(cols_ - 8, fmt::format("{:03d}/{:03d}", scr_.Cursor / scr_.Cols + 1, scr_.Cursor % scr_.Cols + 1),
            kIBMBlue);
}

}  // namespace terminal::ibm
