// What the operator does to the display: typing with the field checks, the
// field keys, cursor movement, Reset, Help, Attention, System Request and
// the AID keys. A refused key is an operator error: the keyboard locks with
// the error's code until Reset.
#include <utf8proc.h>

#include <algorithm>

#include "pkg/terminal/ibm/tn3270/ebcdic.hpp"
#include "pkg/terminal/ibm/tn5250/screen.hpp"

namespace tn5250 {

namespace {

// Accepts only ASCII 0 to 9, so digits of other scripts are refused by the field checks built on
// it.
bool isDigit(char32_t r) { return r >= U'0' && r <= U'9'; }

// Goes by Unicode category, so letters of any script pass. Whether the display has the letter is
// settled later in Type, by the EBCDIC conversion.
bool isLetter(char32_t r) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO: return true;
    default: return false;
  }
}

}  // namespace

// Both bounds are inclusive: Start 81 with Len 5 covers 81 to 85. The first match in list order
// wins, and null means that no field covers the position.
Field* Screen::fieldAt(int p) {
  for (Field& f : Fields)
    if (f.Start <= p && p <= f.Start + f.Len - 1) return &f;
  return nullptr;
}

const Field* Screen::fieldAt(int p) const { return const_cast<Screen*>(this)->fieldAt(p); }

// A null result has already locked the keyboard with 0005, so callers just return.
Field* Screen::inputField() {
  Field* f = fieldAt(Cursor);
  if (!f || f->Bypass()) {
    opError("0005");
    return nullptr;
  }
  return f;
}

// Locked makes the typing and field keys return early until Reset. Help later packs the code kept
// in LockReason, so a code must stay four decimal digits.
void Screen::opError(std::string_view code) {
  Locked = true;
  LockReason = std::string(code);
  Insert = false;
  ++Alarm;
}

int Screen::firstField() const {
  for (const Field& f : Fields)
    if (!f.Bypass()) return f.Start;
  return 0;
}

// Finds the first input field in list order that starts after q, else wraps to the first input
// field. With no input field the cursor stays put. It compares starts only, so a q inside a field
// moves on to a later field.
int Screen::nextInput(int q) const {
  for (const Field& f : Fields)
    if (!f.Bypass() && f.Start > q) return f.Start;
  for (const Field& f : Fields)
    if (!f.Bypass()) return f.Start;
  return Cursor;
}

// Both marks are needed: the field's own flag selects it for the 52, 82 and 83 replies, while
// masterMDT decides whether the 42 and 72 replies carry any field data.
void Screen::modified(Field& f) {
  f.FFW |= kFFWMDT;
  masterMDT = true;
}

// Returns nothing when the character may be typed, else the operator error code. The position
// matters only for shift 0x700, whose last position holds the sign and refuses digits with 0011.
std::optional<std::string_view> Screen::accepts(const Field& f, char32_t r, int at) const {
  const bool blank = r == U' ';
  switch (f.shift()) {
    case 0x100:
      if (isLetter(r) || r == U',' || r == U'.' || r == U'-' || blank) return std::nullopt;
      return "0008";
    case 0x300:
      if (isDigit(r) || r == U'+' || r == U',' || r == U'.' || r == U'-' || blank) return std::nullopt;
      return "0009";
    case 0x500:
      if (isDigit(r)) return std::nullopt;
      return "0010";
    case 0x600: return "0004";
    case 0x700:
      if (!isDigit(r)) return "0010";
      if (at == f.Start + f.Len - 1) return "0011";
      return std::nullopt;
    default: return std::nullopt;
  }
}

// The checks run before the buffer is touched, so a refused character leaves the field's bytes and
// the cursor as they were.
bool Screen::Type(char32_t r) {
  if (Locked) return false;
  Field* f = fieldAt(Cursor);
  if (!f) {
    opError("0005");
    return false;
  }
  if (f->Bypass()) {
    opError("0004");
    return false;
  }
  // Must come before accepts, which takes only digits in a signed field and would refuse the sign
  // with 0010.
  if (f->signed_() && (r == U'+' || r == U'-')) {
    if (r == U'+') FieldExit();
    else FieldMinus();
    return true;
  }
  // Folded first, so that the check and the conversion both see the upper-case letter.
  if (f->FFW & kFFWMonocase) r = static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
  if (auto code = accepts(*f, r, Cursor)) {
    opError(*code);
    return false;
  }
  auto [b, ok] = tn3270::FromRune(r);
  if (!ok) {
    opError("0027");
    return false;
  }
  const int last = f->last();
  // Inserting pushes out the byte at the last position, so that byte must be a null or an EBCDIC
  // blank (0x40). Otherwise the key is refused with 0012 before anything moves.
  if (Insert && Cursor <= last) {
    if (Buf[size_t(last)] != 0x00 && Buf[size_t(last)] != 0x40) {
      opError("0012");
      return false;
    }
    // The ranges overlap and move right, so the copy has to run from the end. Inserting x before a
    // b c 00 00 gives x a b c 00.
    std::move_backward(Buf.begin() + Cursor, Buf.begin() + last, Buf.begin() + last + 1);
  }
  Buf[size_t(Cursor)] = b;
  modified(*f);
  if (Cursor < last) {
    ++Cursor;
  } else if (f->FFW & kFFWFieldExitRequired) {
    // stays until Field Exit
  } else if (f->FFW & kFFWAutoEnter) {
    // The field was marked modified above, so the reply built by this Enter includes it.
    AID(kAIDEnter);
  } else {
    // When this is the only input field, the search wraps and the cursor returns to its start.
    Cursor = nextInput(Cursor);
  }
  return true;
}

// Right-adjusts the bytes from Start to last: nulls are squeezed out and the gap on the left takes
// the fill. With low bits 5, F1 F2 00 00 00 becomes F0 F0 F0 F1 F2. Fields that are neither 5, 6
// nor signed are left alone.
void Screen::adjust(const Field& f, int last) {
  const uint16_t low = f.FFW & 0x0007;
  uint8_t fill;
  if (low == 5) fill = 0xF0;
  else if (low == 6) fill = 0x40;
  else if (f.signed_()) fill = 0x00;
  else return;
  if (last < f.Start) return;
  std::vector<uint8_t> kept;
  for (int p = f.Start; p <= last; ++p)
    if (Buf[size_t(p)] != 0x00) kept.push_back(Buf[size_t(p)]);
  const int n = last - f.Start + 1;
  std::fill_n(Buf.begin() + f.Start, n - int(kept.size()), fill);
  std::copy(kept.begin(), kept.end(), Buf.begin() + f.Start + (n - int(kept.size())));
}

// The order matters. The tail from the cursor is nulled first so that adjust drops it, and the
// sign is stored after the shift. "12" in a signed field of 5 with sign 0x60 ends as 00 00 F1 F2
// 60.
void Screen::exit(Field& f, uint8_t sign) {
  const int last = f.last();
  if (Cursor <= last) std::fill(Buf.begin() + Cursor, Buf.begin() + last + 1, uint8_t(0));
  adjust(f, last);
  if (f.signed_()) Buf[size_t(f.Start + f.Len - 1)] = sign;
  // Set before the Enter below, whose mandatory-enter check and reply both read this flag.
  modified(f);
  if (f.FFW & kFFWAutoEnter) {
    AID(kAIDEnter);
    return;
  }
  // Searching from the field's last position leads on to the next input field, or wraps.
  Cursor = nextInput(f.Start + f.Len - 1);
}

void Screen::FieldExit() {
  if (Locked) return;
  if (Field* f = inputField()) exit(*f, 0x00);
}

void Screen::FieldPlus() { FieldExit(); }

// Shifts 0x200 and 0x300 carry the minus in the last digit's zone, while 0x700 has a sign position
// of its own. Other shifts refuse the key with 0016.
void Screen::FieldMinus() {
  if (Locked) return;
  Field* f = inputField();
  if (!f) return;
  switch (f->shift()) {
    case 0x200:
    case 0x300:
      // Looks only left of the cursor, because exit erases from the cursor on. With F1 F2 typed,
      // F2 becomes D2.
      for (int p = Cursor - 1; p >= f->Start; --p) {
        if (Buf[size_t(p)] >= 0xF0 && Buf[size_t(p)] <= 0xF9) {
          Buf[size_t(p)] = uint8_t(Buf[size_t(p)] - 0x20);
          break;
        }
      }
      exit(*f, 0x00);
      return;
    case 0x700: exit(*f, 0x60); return;
    default: opError("0016"); return;
  }
}

void Screen::Dup() {
  if (Locked) return;
  Field* f = inputField();
  if (!f) return;
  if (!(f->FFW & kFFWDup)) {
    opError("0019");
    return;
  }
  const int last = f->last();
  if (Cursor <= last) std::fill(Buf.begin() + Cursor, Buf.begin() + last + 1, uint8_t(0x1C));
  modified(*f);
  Cursor = nextInput(f->Start + f->Len - 1);
}

void Screen::Delete() {
  if (Locked) return;
  Field* f = inputField();
  if (!f) return;
  const int last = f->last();
  // On the sign position of a signed-numeric field there is nothing to
  // shift: the key does nothing.
  if (Cursor > last) return;
  // Closes up over the cursor position, and the freed last position becomes null: A B C with the
  // cursor on A leaves B C 00.
  std::move(Buf.begin() + Cursor + 1, Buf.begin() + last + 1, Buf.begin() + Cursor);
  Buf[size_t(last)] = 0x00;
  modified(*f);
}

// Steps left and deletes the byte there. At a field's start, or outside an input field, it only
// moves the cursor, with no operator error.
void Screen::Erase() {
  if (Locked) return;
  const Field* f = fieldAt(Cursor);
  if (!f || f->Bypass() || Cursor == f->Start) {
    Left();
    return;
  }
  --Cursor;
  Delete();
}

void Screen::EraseEOF() {
  if (Locked) return;
  Field* f = inputField();
  if (!f) return;
  const int last = f->last();
  if (Cursor <= last) std::fill(Buf.begin() + Cursor, Buf.begin() + last + 1, uint8_t(0));
  modified(*f);
}

void Screen::EraseInput() {
  if (Locked) return;
  for (const Field& f : Fields)
    if (!f.Bypass()) std::fill_n(Buf.begin() + f.Start, f.Len, uint8_t(0));
  Cursor = firstField();
}

void Screen::Tab() { Cursor = nextInput(Cursor); }

// Inside an input field it goes to that field's start. From the start or elsewhere it takes the
// last listed input field that begins before the cursor, else wraps to the last one.
void Screen::BackTab() {
  const Field* f = fieldAt(Cursor);
  if (f && !f->Bypass() && Cursor > f->Start) {
    Cursor = f->Start;
    return;
  }
  for (auto it = Fields.rbegin(); it != Fields.rend(); ++it)
    if (!it->Bypass() && it->Start < Cursor) {
      Cursor = it->Start;
      return;
    }
  for (auto it = Fields.rbegin(); it != Fields.rend(); ++it)
    if (!it->Bypass()) {
      Cursor = it->Start;
      return;
    }
}

// A negative home means that none is set.
void Screen::Home() { Cursor = home >= 0 ? home : firstField(); }

// Lands one past the last non-null byte but never beyond the last position: "ab" in a field of 6
// gives Start + 2. An empty field gives its start.
void Screen::FieldEnd() {
  const Field* f = fieldAt(Cursor);
  if (!f) return;
  const int last = f->last();
  int p = f->Start;
  for (int q = last; q >= f->Start; --q)
    if (Buf[size_t(q)] != 0x00) {
      p = std::min(q + 1, last);
      break;
    }
  Cursor = p;
}

// Adding size() keeps the remainder from going negative. On 24 × 80, Up from position 5 gives 5 -
// 80 + 1920 = 1845, the same column in the bottom row.
void Screen::Up() { Cursor = (Cursor - Cols + size()) % size(); }
void Screen::Down() { Cursor = (Cursor + Cols) % size(); }
void Screen::Left() { Cursor = (Cursor - 1 + size()) % size(); }
void Screen::Right() { Cursor = (Cursor + 1) % size(); }

// Column and row count from 0, and a target off the display is ignored.
void Screen::MoveTo(int col, int row) {
  if (row < 0 || col < 0 || row >= Rows || col >= Cols) return;
  Cursor = row * Cols + col;
}

void Screen::Reset() {
  // A SYSTEM lock is for the host to lift, through cc2 or a read command, so here only insert mode
  // ends.
  if (!Locked || LockReason == "SYSTEM") {
    Insert = false;
    return;
  }
  Locked = false;
  LockReason.clear();
  if (!errSaved.empty()) {
    const size_t at = size_t(errRow) * size_t(Cols);
    // Limits the copy to one row and to what the buffer holds past that offset.
    const size_t n = std::min(errSaved.size(), std::min(size_t(Cols), Buf.size() - std::min(at, Buf.size())));
    std::copy_n(errSaved.begin(), n, Buf.begin() + long(at));
    errSaved.clear();
  }
  Insert = false;
}

void Screen::Help() {
  // Tells an operator error code from the reasons SYSTEM and ERROR, which have no digits to pack.
  // "0012" goes out as the bytes 00 12.
  const bool coded = LockReason.size() == 4 &&
                     std::all_of(LockReason.begin(), LockReason.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (Locked && coded) {
    auto d = [&](size_t i) { return uint8_t(LockReason[i] - '0'); };
    queue(0x01, 0x00, {uint8_t(d(0) << 4 | d(1)), uint8_t(d(2) << 4 | d(3))});
    return;
  }
  AID(kAIDHelp);
}

// Queued without a look at Locked, so it works while the host holds the keyboard.
void Screen::Attention() { queue(0x40, 0x00, {}); }

void Screen::SysReq() { queue(0x04, 0x00, {}); }

void Screen::AID(uint8_t code) {
  if (Locked) return;
  if (code == kAIDEnter) {
    // Only Enter is held back by an untouched mandatory-enter field. The other AID keys skip this
    // check.
    for (const Field& f : Fields)
      if ((f.FFW & kFFWMandatoryEnter) && !f.Modified()) {
        Cursor = f.Start;
        opError("0007");
        return;
      }
  }
  Locked = true;
  LockReason = "SYSTEM";
  Insert = false;
  // A waiting read command is answered now and used up. With none waiting, the key is kept until
  // readCommand picks it up or a lock or unlock drops it.
  if (readCmd != 0) {
    queue(0x00, 0x03, readReply(readCmd, code));
    readCmd = 0;
    return;
  }
  aidQueued = true;
  aidCode = code;
}

}  // namespace tn5250
