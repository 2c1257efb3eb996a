// Write To Display with its orders, Start of Field, and Write Structured
// Field with the 5250 query reply.
#include <algorithm>
#include <string_view>

#include "pkg/terminal/ibm/tn3270/ebcdic.hpp"
#include "pkg/terminal/ibm/tn5250/errors.hpp"
#include "pkg/terminal/ibm/tn5250/screen.hpp"

namespace tn5250 {

namespace {

// startField relies on this range twice: an order whose first byte is in it has no field format
// word, and the first byte in it ends the list of control words. In 40 00 20 the 40 is outside, so
// 4000 is the format word and 20 the attribute.
bool isAttr(uint8_t b) { return b >= 0x20 && b <= 0x3F; }

}  // namespace

// Stops at the end of the data or at an X'04' between orders, which stays unread for the caller.
// An error returns at once: what earlier orders wrote stays, and neither the cursor rule nor cc2
// runs.
DResult<void> Screen::writeToDisplay(stream& s) {
  auto cc = s.take(2);
  if (!cc) return std::unexpected(cc.error());
  const uint8_t c1 = (*cc)[0], c2 = (*cc)[1];
  // Taken before cc1 and the orders, which can lock; the cursor rule below needs the state from
  // both ends.
  const bool wasLocked = Locked;
  cc1(c1);

  int wa = 0;         // the write address; −1 after SBA to row 1 column 0
  int mc = -1;        // the Move Cursor target
  // An output-only field of length 0 at address −1 ends at −1, so −1 cannot also mean none.
  int lastEnd = -2;   // the last field's end (−2: none yet); −1 is a real end
  bool addressed = true;

  // wa may rest at size() after the last position is written; only a further write fails.
  auto put = [&](uint8_t b) -> DResult<void> {
    if (wa < 0 || wa >= size()) return std::unexpected(derr(0x1005012A, "writing past the end of the screen"));
    Buf[size_t(wa++)] = b;
    return {};
  };
  auto addr = [&]() -> DResult<int> {
    auto rc = s.take(2);
    if (!rc) return std::unexpected(rc.error());
    return pos((*rc)[0], (*rc)[1]);
  };
#define TRY(expr)                                       \
  do {                                                  \
    auto r_ = (expr);                                   \
    if (!r_) return std::unexpected(r_.error());        \
  } while (0)

  while (!s.done() && s.data[s.off] != 0x04) {
    uint8_t b = *s.next();
    // Keeps −1 away from the orders below that use wa as an index into Buf.
    if (wa == -1 && b != 0x1D) return std::unexpected(derr(0x10050122, "row 1 column 0 not followed by Start of Field"));
    if (b == 0x00 || b == 0x1C || b >= 0x20) {
      TRY(put(b));
      continue;
    }
    switch (b) {
      case 0x01: {  // Start of Header
        auto n = s.next();
        if (!n) return std::unexpected(n.error());
        if (*n == 0 || *n > kMaxHeader) return std::unexpected(derr(0x1005012B, "Start of Header length {}", *n));
        auto p = s.take(*n);
        if (!p) return std::unexpected(p.error());
        Fields.clear();
        masterMDT = false;
        header.assign(p->begin(), p->end());
        // The fourth header byte is a 1-based row: on 24 rows, 24 gives 23, while 0 or 25 falls
        // back to the last row.
        errRow = Rows - 1;
        if (header.size() >= 4 && header[3] >= 1 && header[3] <= Rows) errRow = header[3] - 1;
        lock();
        break;
      }
      case 0x02: {  // Repeat to Address
        auto t = addr();
        if (!t) return std::unexpected(t.error());
        auto ch = s.next();
        if (!ch) return std::unexpected(ch.error());
        // A target equal to wa is allowed and writes one character, since the loop includes the
        // target.
        if (*t < wa) return std::unexpected(derr(0x10050123, "Repeat to Address before the current address"));
        while (wa <= *t) TRY(put(*ch));
        break;
      }
      case 0x03: {  // Erase to Address
        auto t = addr();
        if (!t) return std::unexpected(t.error());
        auto n = s.next();
        if (!n) return std::unexpected(n.error());
        // The length counts its own byte, so 2 to 5 means one to four attribute types.
        if (*n < 2 || *n > 5) return std::unexpected(derr(0x10050122, "Erase to Address length {}", *n));
        auto types = s.take(*n - 1);
        if (!types) return std::unexpected(types.error());
        if (*t < wa) return std::unexpected(derr(0x10050123, "Erase to Address before the current address"));
        // Other types erase nothing, yet the address still moves. From 81 to 83, X'FF' clears
        // three cells and wa becomes 84 either way.
        if (std::find(types->begin(), types->end(), uint8_t(0xFF)) != types->end())
          std::fill(Buf.begin() + wa, Buf.begin() + *t + 1, uint8_t(0));
        wa = *t + 1;
        break;
      }
      case 0x10: {  // Transparent Data
        auto l = s.u16();
        if (!l) return std::unexpected(l.error());
        auto d = s.take(*l);
        if (!d) return std::unexpected(d.error());
        // This length does not count itself, and bytes such as 04 or 11 are stored here instead of
        // being run as orders.
        for (uint8_t c : *d) TRY(put(c));
        break;
      }
      case 0x11: {  // Set Buffer Address
        auto rc = s.take(2);
        if (!rc) return std::unexpected(rc.error());
        // Gives a field that starts at position 0, whose attribute would lie before the screen.
        if ((*rc)[0] == 1 && (*rc)[1] == 0) {
          wa = -1;
        } else {
          auto p = pos((*rc)[0], (*rc)[1]);
          if (!p) return std::unexpected(p.error());
          wa = *p;
        }
        addressed = true;
        break;
      }
      case 0x12:  // Write Extended Attribute: not used
        TRY(s.take(2));
        break;
      case 0x13: {  // Insert Cursor
        auto p = addr();
        if (!p) return std::unexpected(p.error());
        // home belongs to the Screen, while mc lasts for this command only; Cursor itself moves
        // after the last order.
        home = *p;
        break;
      }
      case 0x14: {  // Move Cursor
        auto p = addr();
        if (!p) return std::unexpected(p.error());
        mc = *p;
        break;
      }
      case 0x15: {  // Write to Display Structured Field: skipped
        auto l = s.u16();
        if (!l) return std::unexpected(l.error());
        // This length counts its own two bytes: 5 skips three more.
        if (*l >= 2) TRY(s.take(*l - 2));
        break;
      }
      case 0x1D: {  // Start of Field
        // Without a new address a field follows the previous one's end, however far the text ran.
        // After a field with its attribute at 80 and length 5, lastEnd is 85 and the next
        // attribute goes to 86.
        int p = (!addressed && lastEnd != -2) ? lastEnd + 1 : wa;
        auto end = startField(s, p);
        if (!end) return std::unexpected(end.error());
        wa = p + 1;
        lastEnd = *end;
        addressed = false;
        break;
      }
      default: return std::unexpected(derr(0x10030101, "order X'{:02X}'", b));
    }
  }
#undef TRY

  if ((wasLocked || Locked) && !(c2 & 0x40)) {
    if (home >= 0) {
      Cursor = home;
    } else {
      auto f = std::find_if(Fields.begin(), Fields.end(), [](const Field& f) { return !f.Bypass(); });
      Cursor = f != Fields.end() ? f->Start : 0;
    }
  }
  // Comes after the home rule so that Move Cursor wins, also when X'40' in c2 kept the cursor in
  // place.
  if (mc >= 0) Cursor = mc;
  // Has to follow the test of Locked above, because cc2 can unlock the display.
  cc2(c2);
  return {};
}

// p is the attribute's position, −1 for none on the screen. Returns the field's last position,
// from which the caller places the next field. The order is read to its end before Buf or Fields
// change, so a truncated one alters neither.
DResult<int> Screen::startField(stream& s, int p) {
  auto first = s.next();
  if (!first) return std::unexpected(first.error());
  bool input = !isAttr(*first);
  uint16_t ffw = 0;
  std::vector<uint16_t> fcw;
  uint8_t attr = *first;
  if (input) {
    auto lo = s.next();
    if (!lo) return std::unexpected(lo.error());
    ffw = uint16_t(*first << 8 | *lo);
    for (;;) {
      auto b = s.next();
      if (!b) return std::unexpected(b.error());
      if (isAttr(*b)) {
        attr = *b;
        break;
      }
      auto b2 = s.next();
      if (!b2) return std::unexpected(b2.error());
      if (int(fcw.size()) == kMaxFCW)
        return std::unexpected(derr(0x10050129, "more than {} field control words", kMaxFCW));
      fcw.push_back(uint16_t(*b << 8 | *b2));
    }
  }
  auto len = s.u16();
  if (!len) return std::unexpected(len.error());
  const int L = *len, n = size();
  if (p >= 0) {
    if (p >= n) return std::unexpected(derr(0x10050126, "Start of Field past the end of the screen"));
    Buf[size_t(p)] = attr;
  }
  // Output-only: no table entry, no lock and no ending attribute. With p 160 and length 5 the end
  // is 165, clipped to the screen if longer.
  if (!input) return std::min(p + L + 1, n) - 1;

  const int st = p + 1;
  // A field with the same start is redefined in place. It keeps its old length and control words,
  // and the end returned comes from that old length, not from L.
  for (Field& f : Fields) {
    if (f.Start != st) continue;
    f.FFW = ffw;
    f.Attr = attr;
    if (ffw & kFFWMDT) masterMDT = true;
    lock();
    return f.Start + f.Len - 1;
  }
  // The field may reach the last position: on 1920 cells, p 1909 with length 10 just fits.
  if (L == 0 || p + L + 1 > n)
    return std::unexpected(
        derr(0x10050128, "a field of {} at row {} column {} runs off the screen", L, st / Cols + 1, st % Cols + 1));
  // Fields stays in ascending order without overlap, so comparing with the last entry is enough.
  if (!Fields.empty() && Fields.back().Start + Fields.back().Len - 1 >= st)
    return std::unexpected(derr(0x10050126, "fields out of order at row {} column {}", st / Cols + 1, st % Cols + 1));
  // The query reply promises at most kMaxFields input fields; more would
  // also let a Save Screen image outgrow the record length.
  if (int(Fields.size()) >= kMaxFields)
    return std::unexpected(derr(0x10050126, "more than {} fields at row {} column {}", kMaxFields, st / Cols + 1,
                                st % Cols + 1));
  Fields.push_back(Field{st, L, ffw, std::move(fcw), attr});
  // The ending attribute is left out when the field fills the screen's last position.
  if (st + L < n) Buf[size_t(st + L)] = 0x20;
  if (ffw & kFFWMDT) masterMDT = true;
  lock();
  return st + L - 1;
}

// The minimum of 4 guarantees the class and type bytes. The whole field is consumed even when its
// type is ignored, so the next command starts in the right place.
DResult<void> Screen::writeStructuredField(stream& s) {
  auto l = s.u16();
  if (!l) return std::unexpected(l.error());
  if (*l < 4) return std::unexpected(derr(0x10050111, "structured field length {}", *l));
  auto d = s.take(*l - 2);
  if (!d) return std::unexpected(d.error());
  if ((*d)[0] != 0xD9) return std::unexpected(derr(0x10050111, "structured field class X'{:02X}'", (*d)[0]));
  if ((*d)[1] == 0x70) queue(0x00, 0x00, queryReply());
  return {};
}

std::vector<uint8_t> Screen::queryReply() const {
  // Bytes not set below stay zero. Bytes 3 and 4 hold 003A, 58, the size from byte 3 to the end
  // (61 − 3).
  std::vector<uint8_t> r(61, 0);
  r[2] = 0x88;
  r[3] = 0x00;
  r[4] = 0x3A;
  r[5] = 0xD9;
  r[6] = 0x70;
  r[7] = 0x80;
  r[8] = 0x06;
  r[9] = 0x00;
  r[10] = 0x01;
  r[11] = 0x01;
  r[29] = 0x01;
  std::u32string_view id = wide() ? U"3477FC " : U"3179002";
  // Both names have seven characters, the narrower field padded with a space, and fill bytes 30 to
  // 36 up to the next set byte.
  for (size_t i = 0; i < id.size(); ++i) r[30 + i] = tn3270::FromRune(id[i]).first;
  r[37] = 0x02;
  r[44] = 0x01;
  r[49] = 0x63;
  r[50] = wide() ? 0x31 : 0x11;
  return r;
}

}  // namespace tn5250
