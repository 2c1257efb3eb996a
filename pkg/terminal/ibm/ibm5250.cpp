/*
 * Keeps one 5250 screen model, scr_, between the host and the operator. Host records change it
 * through record(), keys and text through Key(), Text() and Paste(), and both paths end by passing
 * the replies the model has gathered to sendReplies(). While on_ is false the operator's input
 * goes to nvt_ instead and scr_ is left alone. render() rebuilds the cells from whichever of the
 * two is active, and drawStatus() sums up the last record error, the lock and the cursor's field
 * in the bottom row.
 */
#include "pkg/terminal/ibm/ibm5250.hpp"

#include <fmt/format.h>

#include "pkg/base/text.hpp"
#include "pkg/terminal/ibm/colours.hpp"
#include "pkg/terminal/ibm/tn3270/ebcdic.hpp"
#include "pkg/terminal/textquery.hpp"
#include "pkg/terminal/xterm/xterm.hpp"

namespace terminal::ibm {

// Indexed by attribute minus 20 hex: 23 is entry 3, white reversed. The table is built on the
// first call and shared afterwards.
const std::array<Attr5250Entry, 32>& attr5250() {
  static const std::array<Attr5250Entry, 32> table = [] {
    constexpr uint8_t G = kIBMGreen, W = kIBMWhite, R = kIBMRed, T = kIBMTurquoise, Y = kIBMYellow, P = 0xF3,
                      B = kIBMBlue;
    // Colour, reverse, underline, blink, non-display for 20 to 3F; 27, 2F,
    // 37 and 3F are non-display in green.
    std::array<Attr5250Entry, 32> t = {{
        {G}, {G, true}, {W}, {W, true}, {G, false, true}, {G, true, true}, {W, false, true}, {},
        {R}, {R, true}, {R, false, false, true}, {R, true, false, true}, {R, false, true},
        {R, true, true}, {R, false, true, true}, {},
        {T}, {T, true}, {Y}, {Y, true}, {T, false, true}, {T, true, true}, {Y, false, true}, {},
        {P}, {P, true}, {B}, {B, true}, {P, false, true}, {P, true, true}, {B, false, true}, {},
    }};
    // render() looks up the colour of non-display entries too, so the four slots left empty above
    // get green and not the default colour 0.
    for (size_t i : {0x07u, 0x0Fu, 0x17u, 0x1Fu}) t[i] = {G, false, false, false, true};
    return t;
  }();
  return table;
}

// The keys are compared as text with the screen's LockReason, so the leading zeros count. A code
// without an entry still shows its number in the status row.
const std::map<std::string, std::string, std::less<>>& operatorErrors() {
  static const std::map<std::string, std::string, std::less<>> m = {
      {"0004", "no typing in this field"},
      {"0005", "cursor not in an input field"},
      {"0007", "a mandatory field is empty"},
      {"0008", "letters only"},
      {"0009", "numbers only"},
      {"0010", "digits 0-9 only"},
      {"0011", "sign position: use Field+ or Field-"},
      {"0012", "no room to insert"},
      {"0016", "Field- not valid here"},
      {"0019", "Dup not valid here"},
      {"0027", "character not on this display"},
  };
  return m;
}

std::shared_ptr<IBM5250> NewIBM5250(bool wide) { return std::make_shared<IBM5250>(IBM5250::Token{}, wide); }

// The base gets the variant's largest screen, while scr_.Cols follows the size in use. A wide
// terminal can therefore show 80 columns inside its 132.
IBM5250::IBM5250(Token, bool wide)
    : IbmTerminal(wide ? "IBM-3477-FC" : "IBM-3179-2", wide ? 132 : 80, wide ? 27 : 24), wide_(wide), scr_(wide) {}

// ---- Host bytes ----------------------------------------------------------

void IBM5250::record(std::span<const uint8_t> rec) {
  // A record that cannot be parsed never reaches the screen and gets no reply; only the error text
  // is kept.
  auto r = tn5250::ParseRecord(rec);
  if (!r) {
    lastErr_ = r.error().Text();
    return;
  }
  auto p = scr_.Process(r->Header, r->Data);
  // An empty string means no error, so a record that runs cleanly clears the "X PROG" left by an
  // earlier one.
  lastErr_ = p.Err ? p.Err->Error() : std::string();
  // Replies gathered before an error are sent as well, since Process can return both.
  sendReplies(std::move(p.Replies), true);
}

// Each reply is encoded on its own, so one that cannot be framed is left out without holding up
// those after it.
void IBM5250::sendReplies(std::vector<tn5250::Reply> replies, bool fromHost) {
  for (const auto& reply : replies) {
    auto rec = tn5250::EncodeRecord(reply);
    if (!rec) continue;  // larger than a record can frame; never sent cut
    const auto framed = frame(*rec);
    if (fromHost) answer(framed);
    else send(framed);
  }
}

// ---- Operator input ------------------------------------------------------

void IBM5250::Key(terminal::Key k, Mod m) {
  if (!on_) {
    nvt_->Key(k, m);
    return;
  }
  const bool shift = m & ModShift, alt = m & ModAlt, ctrl = m & ModCtrl;
  // The first match wins, so a key with a modifier must be tested before the same key without one:
  // with plain Enter first, Shift+Enter would never reach Field Exit. Modifiers not tested are
  // ignored, so Alt+F3 acts as F3. Function keys count up from 31, or from B1 with Shift: F3 gives
  // 33, Shift+F3 gives B3. Page Up sends Roll Down because the roll keys name the way the text
  // moves.
  if (k == KeyEnter && shift) scr_.FieldExit();
  else if (k == 'k' && ctrl) scr_.FieldExit();
  else if (k == KeyEnter) scr_.AID(tn5250::kAIDEnter);
  else if (k >= KeyF1 && k <= KeyF12) scr_.AID(uint8_t((shift ? 0xB1 : 0x31) + (k - KeyF1)));
  else if (k == KeyPageUp) scr_.AID(tn5250::kAIDRollDown);
  else if (k == KeyPageDown) scr_.AID(tn5250::kAIDRollUp);
  else if (k == KeyEscape && shift) scr_.Attention();
  else if (k == 'a' && ctrl) scr_.Attention();
  else if (k == KeyEscape) scr_.Reset();
  else if (k == 'r' && ctrl) scr_.Reset();
  else if (k == 's' && alt) scr_.SysReq();
  else if (k == 'h' && alt) scr_.Help();
  else if (k == 'c' && alt) scr_.AID(tn5250::kAIDClear);
  else if (k == 'p' && ctrl) scr_.AID(tn5250::kAIDPrint);
  else if (k == 'x' && ctrl) scr_.FieldPlus();
  else if (k == 'm' && alt) scr_.FieldMinus();
  else if (k == 'd' && alt) scr_.Dup();
  else if (k == 'e' && ctrl) scr_.EraseInput();
  else if (k == KeyTab && shift) scr_.BackTab();
  else if (k == KeyTab) scr_.Tab();
  else if (k == KeyBackspace) scr_.Erase();
  else if (k == KeyDelete && ctrl) scr_.EraseEOF();
  else if (k == KeyDelete) scr_.Delete();
  else if (k == KeyInsert) scr_.Insert = !scr_.Insert;
  else if (k == KeyUp) scr_.Up();
  else if (k == KeyDown) scr_.Down();
  else if (k == KeyLeft) scr_.Left();
  else if (k == KeyRight) scr_.Right();
  else if (k == KeyHome) scr_.Home();
  else if (k == KeyEnd) scr_.FieldEnd();
  else if (k == KeySpace) scr_.Type(U' ');
  // The screen only queues its replies, so this one call serves all the branches above; a key that
  // caused none sends nothing.
  sendReplies(scr_.takeReplies(), false);
  changed();
}

void IBM5250::Text(std::string_view text) {
  if (!on_) {
    nvt_->Text(text);
    return;
  }
  // Unlike Paste, every character is typed as it is, control characters included.
  for (char32_t r : decodeUTF8(text)) scr_.Type(r);
  sendReplies(scr_.takeReplies(), false);
  changed();
}

void IBM5250::Paste(std::string_view text) {
  if (!on_) {
    nvt_->Paste(text);
    return;
  }
  // A line ends with Field Exit. A control character typed would be an
  // operator error that locks the keyboard and loses the rest of the paste.
  pasteRunes(
      text, [&] { scr_.FieldExit(); }, [&] { scr_.Tab(); }, [&](char32_t r) { scr_.Type(r); });
  sendReplies(scr_.takeReplies(), false);
  changed();
}

// ---- Queries -------------------------------------------------------------

std::pair<int, int> IBM5250::screenCursor() const { return {scr_.Cursor % scr_.Cols, scr_.Cursor / scr_.Cols}; }

void IBM5250::moveTo(int col, int row) { scr_.MoveTo(col, row); }

// The result indexes cursorHint(), so the two must keep the same order. Bypass is tested first and
// wins over the other kinds, since nothing can be typed there whatever else the field is.
int IBM5250::cursorKind() const {
  if (!on_) return 0;
  const tn5250::Field* f = scr_.fieldAt(scr_.Cursor);
  if (!f) return 0;
  if (f->Bypass()) return 3;
  // The low three bits all set is what the non-display attributes 27, 2F, 37 and 3F have in
  // common.
  if ((f->Attr & 0x07) == 0x07) return 2;
  const uint16_t shift = f->shift();
  if (shift == 0x300 || shift == 0x500 || shift == 0x700) return 1;
  return 0;
}

std::optional<NRGBA> IBM5250::CursorColour() { return cursorHint()[cursorKind()].Colour; }

void IBM5250::render() {
  // Attribute positions and cells outside the current screen are never written below, so they keep
  // this blank.
  clearCells(kIBMGreen);
  if (!on_) {
    copyNVT();
    drawStatus();
    return;
  }
  // An attribute holds until the next one, across row ends too; before the first, attribute 20
  // applies. For 22 C1 C2 20, "A" and "B" are drawn white and what follows is green.
  const Attr5250Entry* cur = &attr5250()[0];
  for (int p = 0; p < scr_.size(); ++p) {
    const int row = p / scr_.Cols, col = p % scr_.Cols;
    const uint8_t b = scr_.Buf[size_t(p)];
    if (b >= 0x20 && b <= 0x3F) {
      cur = &attr5250()[b - 0x20];
      continue;
    }
    // Tested after the attribute, so that one outside the visible area still sets the look of the
    // cells behind it.
    if (row >= altRows_ || col >= altCols_) continue;
    terminal::Cell& c = cells_[row][col];
    // The star remains only for 1C, the Dup character; nulls and non-display fields come first and
    // give a blank.
    char32_t r = U'*';
    if (b == 0x00 || cur->NonDisplay) r = U' ';
    else if (b != 0x1C) r = tn3270::toRune(b);
    c.Text = base::UTF8(r);
    c.Fg = *ibmColours(cur->Colour);
    c.Bg = kIBMBlack;
    c.Reverse = cur->Reverse;
    c.Underline = cur->Underline;
    c.Blink = cur->Blink;
  }
  drawStatus();
}

void IBM5250::drawStatus() {
  clearStatus(kIBMBlue);
  if (!on_) {
    putStatus(0, "NVT", kIBMBlue);
    return;
  }
  const int n = cols_;
  putStatus(0, wide_ ? "3477-FC" : "3179-2", kIBMBlue);
  if (int kind = cursorKind()) putStatus(n - 32, cursorHint()[kind].Text, kIBMBlue);
  // The error is tested before the lock, so a failed record shows even while the keyboard is
  // locked.
  if (!lastErr_.empty()) {
    putStatus(9, "X PROG", kIBMYellow);
  } else if (scr_.Locked) {
    if (scr_.LockReason == "SYSTEM") {
      putStatus(9, "X SYSTEM", kIBMYellow);
    } else if (scr_.LockReason == "ERROR") {
      putStatus(9, "X II", kIBMYellow);
    } else {
      // Any other reason is an operator error code: "0005" gives "X II 0005 cursor not in an input
      // field".
      auto it = operatorErrors().find(scr_.LockReason);
      putStatus(9, "X II " + scr_.LockReason + " " + (it != operatorErrors().end() ? it->second : ""),
                kIBMYellow);
    }
  }
  if (scr_.MessageWaiting) putStatus(n - 24, "MW", kIBMYellow);
  if (scr_.Insert) putStatus(n - 20, "IM", kIBMBlue);
  // Row and column are counted from one: cursor 85 on 80 columns shows as 002/006. The seven
  // characters leave the last column blank.
  putStatus(n - 8, fmt::format("{:03d}/{:03d}", scr_.Cursor / scr_.Cols + 1, scr_.Cursor % scr_.Cols + 1), kIBMBlue);
}

}  // namespace terminal::ibm
