// The operator's side of the 3270 display: typing with the field checks,
// insert mode, the cursor moves, the erase keys and the attention keys.
#include "pkg/terminal/ibm/tn3270/ebcdic.hpp"
#include "pkg/terminal/ibm/tn3270/screen.hpp"

namespace tn3270 {

namespace {

// Digits, period (4B), minus (60), DUP and field mark are what a numeric field accepts.
bool numericOK(uint8_t b) {
  return (b >= 0xF0 && b <= 0xF9) || b == 0x4B || b == 0x60 || b == 0x1C || b == 0x1E;
}

}  // namespace

void Screen::Reset() {
  Insert = false;
  // The SYSTEM lock that AID sets stays; the operator can clear only the others, such as PROT, NUM
  // or MORE.
  if (Locked && LockReason != "SYSTEM") {
    Locked = false;
    LockReason.clear();
  }
}

bool Screen::Type(char32_t r) {
  if (Locked) return false;
  auto [b, ok] = FromRune(r);
  // 6F is "?", typed in place of an unusable character; in a numeric field it then locks with NUM.
  return typeByte(ok ? b : 0x6F);
}

int Screen::fieldLast() const {
  if (!Formatted()) return size() - 1;
  int p = Cursor;
  for (;;) {
    int next = wrap(p);
    // The walk wraps past the screen's end, and coming back to the cursor stops it if no other
    // attribute turns up.
    if (Buf[next].FA || next == Cursor) return p;
    p = next;
  }
}

bool Screen::typeByte(uint8_t b) {
  if (Locked || Buf.empty()) return false;
  if (isProtected(Cursor)) {
    lock("PROT");
    return false;
  }
  int g = governing(Cursor);
  if (g >= 0 && (Buf[g].Attr & kAttrNumeric) && !numericOK(b)) {
    lock("NUM");
    return false;
  }
  if (Insert) {
    int last = fieldLast();
    // Insertion needs a null in the last cell; a blank (40) there counts as data and locks with
    // MORE.
    if (Buf[last].Char != 0) {
      lock("MORE");
      return false;
    }
    // Copying runs from the end backwards, so no cell is overwritten before it has moved: A, B,
    // null becomes A, A, B, and the typed byte then replaces the first A.
    for (int p = last; p != Cursor;) {
      int prev = p == 0 ? size() - 1 : p - 1;
      Buf[p] = Buf[prev];
      p = prev;
    }
  }
  Buf[Cursor] = Cell{};
  Buf[Cursor].Char = b;
  setMDT(Cursor);
  Cursor = wrap(Cursor);
  if (Buf[Cursor].FA) {
    // Starting one position back makes the attribute just reached part of the search.
    int next = nextUnprotected(Cursor == 0 ? size() - 1 : Cursor - 1);
    if (next >= 0) Cursor = next;
  }
  return true;
}

void Screen::Tab() {
  if (Buf.empty()) return;
  int next = nextUnprotected(Cursor);
  if (next >= 0) Cursor = next;
  else if (!Formatted()) Cursor = 0;
}

void Screen::BackTab() {
  if (Buf.empty()) return;
  if (!Formatted()) {
    Cursor = 0;
    return;
  }
  int g = governing(Cursor);
  // Within an unprotected field the first step back is to its start; only from there does the
  // search go to an earlier field.
  if (g >= 0 && !(Buf[g].Attr & kAttrProtected) && !Buf[Cursor].FA && Cursor != wrap(g)) {
    Cursor = wrap(g);
    return;
  }
  const int n = size();
  int q = Cursor;
  for (int i = 0; i < n; ++i) {
    q = q == 0 ? n - 1 : q - 1;
    int after = wrap(q);
    if (Buf[q].FA && !(Buf[q].Attr & kAttrProtected) && after != Cursor && !Buf[after].FA) {
      Cursor = after;
      return;
    }
  }
}

void Screen::Home() {
  if (Buf.empty()) return;
  int next = nextUnprotected(size() - 1);
  Cursor = next < 0 ? 0 : next;
}

void Screen::NewLine() {
  if (Buf.empty() || Cols <= 0) return;
  int row = Cursor / Cols + 1;
  if (row >= Rows) row = 0;
  int start = row * Cols;
  if (!Formatted()) {
    Cursor = start;
    return;
  }
  int p = start;
  // Bounded to one lap, so a fully protected screen leaves the cursor where it was.
  for (int i = 0; i < size(); ++i, p = wrap(p)) {
    if (!isProtected(p)) {
      Cursor = p;
      return;
    }
  }
}

void Screen::Up() {
  if (Buf.empty()) return;
  // The remainder of a negative number is negative in C++, hence the added size: on 24 by 80, 5
  // goes to -75 and then 1845, column 5 of the last row.
  Cursor = ((Cursor - Cols) % size() + size()) % size();
}

void Screen::Down() {
  if (Buf.empty()) return;
  Cursor = (Cursor + Cols) % size();
}

void Screen::Left() {
  if (Buf.empty()) return;
  Cursor = Cursor == 0 ? size() - 1 : Cursor - 1;
}

void Screen::Right() {
  if (Buf.empty()) return;
  Cursor = wrap(Cursor);
}

void Screen::MoveTo(int col, int row) {
  if (row >= 0 && row < Rows && col >= 0 && col < Cols) Cursor = row * Cols + col;
}

void Screen::Delete() {
  if (Locked || Buf.empty()) return;
  if (isProtected(Cursor)) {
    lock("PROT");
    return;
  }
  int last = fieldLast();
  for (int p = Cursor; p != last;) {
    int next = wrap(p);
    Buf[p] = Buf[next];
    p = next;
  }
  Buf[last] = Cell{};
  setMDT(Cursor);
}

void Screen::Erase() {
  if (Locked || Buf.empty()) return;
  int prev = Cursor == 0 ? size() - 1 : Cursor - 1;
  // Returns without a lock, unlike Delete on a protected cell.
  if (isProtected(prev)) return;
  Cursor = prev;
  Delete();
}

void Screen::EraseEOF() {
  if (Locked || Buf.empty()) return;
  if (isProtected(Cursor)) {
    lock("PROT");
    return;
  }
  int last = fieldLast();
  for (int p = Cursor;; p = wrap(p)) {
    Buf[p] = Cell{};
    // Tested after clearing, so the last cell is erased even when the cursor is on it.
    if (p == last) break;
  }
  setMDT(Cursor);
}

void Screen::EraseInput() {
  if (!Locked) eraseAllUnprotected();
}

std::optional<std::vector<uint8_t>> Screen::AID(uint8_t a) {
  if (Locked) return std::nullopt;
  if (a == kAIDClear) {
    resize(defRows, defCols);
    Cursor = 0;
  }
  aid = a;
  Insert = false;
  // Blocks typing and further attention keys; a second AID returns nothing until the lock is
  // lifted.
  lock("SYSTEM");
  return readModified(a, false);
}

}  // namespace tn3270
