/*
 * Runs host records against the character buffer of a 3270 screen and builds the replies to read
 * commands. Process takes the command from the first byte; the write commands go through write,
 * which handles erasing and the control character, to orders, which walks the data with a current
 * buffer address. Fields have no objects of their own: an attribute cell in Buf governs the cells
 * after it, round the end of the buffer, until the next attribute. The lookups and the reads all
 * rest on that, and share Cursor, aid and the lock state with the operator keys.
 */
#include "pkg/terminal/ibm/tn3270/screen.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "pkg/terminal/ibm/tn3270/bad.hpp"

namespace tn3270 {

namespace {

// The 3270 code of a 6-bit value in a 12-bit address.
constexpr std::array<uint8_t, 64> kAddrCode = {
    0x40, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F,
    0x50, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0x5A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F,
    0x60, 0x61, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F,
    0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0x7A, 0x7B, 0x7C, 0x7D, 0x7E, 0x7F};

// Command codes; each command has an old (CCW) and an SNA code.
enum : uint8_t {
  cmdW = 0x01, cmdW2 = 0xF1,
  cmdRB = 0x02, cmdRB2 = 0xF2,
  cmdNOP = 0x03,
  cmdEW = 0x05, cmdEW2 = 0xF5,
  cmdRM = 0x06, cmdRM2 = 0xF6,
  cmdEWA = 0x0D, cmdEWA2 = 0x7E,
  cmdRMA = 0x0E, cmdRMA2 = 0x6E,
  cmdEAU = 0x0F, cmdEAU2 = 0x6F,
  cmdWSF = 0x11, cmdWSF2 = 0xF3,
};

// Order codes.
enum : uint8_t {
  ordPT = 0x05, ordGE = 0x08, ordSBA = 0x11, ordEUA = 0x12, ordIC = 0x13,
  ordSF = 0x1D, ordSA = 0x28, ordSFE = 0x29, ordMF = 0x2C, ordRA = 0x3C,
};

// The cell starts from defaults, so a field attribute does not pick up the colours set by SA; only
// the pairs of SFE or MF give it any.
Cell fieldCell(uint8_t attr) {
  Cell c;
  c.FA = true;
  c.Attr = attr;
  return c;
}

// Builds a fresh cell with FA false, so storing it over a field attribute removes that field.
// Callers in orders therefore have to tell the index.
Cell charCell(uint8_t ch, bool ge, const Attrs& a) {
  Cell c;
  c.Char = ch;
  c.GE = ge;
  c.Attrs = a;
  return c;
}

// AIDs of the short read.
bool shortReadAID(uint8_t aid) { return aid == 0x6D || aid == 0x6C || aid == 0x6E || aid == 0x6B; }

// The buffer size, not the address, selects the 12-bit or 14-bit form, so one screen uses one form
// throughout.
void putAddr(std::vector<uint8_t>& out, int addr, int size) {
  auto a = encodeAddr(addr, size);
  out.push_back(a[0]);
  out.push_back(a[1]);
}

// One type-value pair of SFE or MF applied to a field attribute.
void applyPair(Cell& c, uint8_t type, uint8_t value) {
  // An unknown type is ignored rather than refused; the caller still steps over its two bytes, so
  // the pairs after it stay aligned.
  switch (type) {
    case 0xC0: c.Attr = value; break;
    case 0x41: c.Attrs.Highlight = value; break;
    case 0x42: c.Attrs.Fg = value; break;
    case 0x45: c.Attrs.Bg = value; break;
    default: break;
  }
}

// A set of buffer positions as bits: next and previous member found a word
// at a time, no allocation after construction.
class PosBits {
 public:
  // Rounds up to whole words: 1920 positions take 30 words, 1921 take 31. The set starts empty.
  explicit PosBits(int n) : words_((static_cast<size_t>(n) + 63) / 64), size_(n) {}
  void set(int p, bool on) {
    uint64_t bit = uint64_t{1} << (p & 63);
    if (on) words_[p >> 6] |= bit;
    else words_[p >> 6] &= ~bit;
  }
  // The first member at or after p, or -1.
  int next(int p) const {
    // Needed because nextUnprotected asks from p + 1, which equals the size when p is the last
    // cell.
    if (p >= size_) return -1;
    size_t i = static_cast<size_t>(p) >> 6;
    // Drops the members below p in its own word. For p = 130 that is word 2 with bits 0 and 1
    // cleared, leaving 130 to 191.
    uint64_t word = words_[i] & (~uint64_t{0} << (p & 63));
    while (!word) {
      if (++i == words_.size()) return -1;
      word = words_[i];
    }
    // The loop leaves only with a non-zero word, which the builtin requires: its result is
    // undefined for 0.
    return static_cast<int>(i * 64 + static_cast<size_t>(__builtin_ctzll(word)));
  }
  // The last member at or before p, or -1.
  int prev(int p) const {
    if (p < 0) return -1;
    size_t i = static_cast<size_t>(p) >> 6;
    // Keeps bits 0 to p & 63. For p = 130 the shift is 61, which leaves three bits, positions 128
    // to 130.
    uint64_t word = words_[i] & (~uint64_t{0} >> (63 - (p & 63)));
    while (!word) {
      // Compares before it decrements, so the unsigned index is not used after passing 0.
      if (i-- == 0) return -1;
      word = words_[i];
    }
    return static_cast<int>(i * 64 + 63 - static_cast<size_t>(__builtin_clzll(word)));
  }

 private:
  std::vector<uint64_t> words_;
  int size_;
};

// The field attributes of the buffer, and the unprotected ones that begin a
// field (their next cell is no field attribute), kept up to date while the
// orders of one record run, so that PT and EUA find their field without a
// scan of the buffer per order (which would let one record of PTs cost
// buffer size times record size). Built on first use.
class FieldIndex {
 public:
  // Keeps a reference to the buffer and fixes its size here, so the buffer must not be resized
  // while the index lives. write resizes before it calls orders, which creates the index.
  explicit FieldIndex(const std::vector<Cell>& buf)
      : buf_(buf), cells_(static_cast<int>(buf.size())), fieldAttrs_(cells_), good_(cells_) {}

  // Cell p was or has become a field attribute, or its attribute changed.
  void changed(int p) {
    // Before the bits exist there is nothing to update: build reads the buffer as it is at that
    // moment.
    if (!built_) return;
    fieldAttrs_.set(p, buf_[p].FA);
    requalify(p);
    // Whether an attribute begins a field depends on the cell after it, so the cell before p has
    // to be judged again. A new attribute at 11 leaves the one at 10 with an empty field, and 10
    // drops out of good_.
    requalify(p == 0 ? cells_ - 1 : p - 1);
  }

  // As Screen::governing. A field attribute close by is found by looking;
  // the bits are built only when it is far or missing.
  int governing(int p) {
    for (int i = 0, q = p; !built_ && i < kNear && i < cells_; ++i, q = q == 0 ? cells_ - 1 : q - 1)
      if (buf_[q].FA) return q;
    build();
    int g = fieldAttrs_.prev(p);
    // With no attribute at or before p, the cell belongs to the last field of the buffer, which
    // wraps round. The result is -1 only if there is no attribute at all.
    return g >= 0 ? g : fieldAttrs_.prev(cells_ - 1);
  }

  // As Screen::nextUnprotected, looking close by first as governing does.
  int nextUnprotected(int p) {
    for (int i = 0, q = p; !built_ && i < kNear && i < cells_; ++i) {
      q = q + 1 == cells_ ? 0 : q + 1;
      if (isGood(q)) return q + 1 == cells_ ? 0 : q + 1;
    }
    build();
    int q = good_.next(p + 1);
    // The second search starts at 0 and so includes p itself, which makes an attribute at p the
    // last candidate, as in the close search.
    if (q < 0) q = good_.next(0);
    if (q < 0) return -1;
    return q + 1 == cells_ ? 0 : q + 1;
  }

 private:
  // Costs one pass over the buffer and runs at most once per index, however many orders need it.
  void build() {
    if (built_) return;
    built_ = true;
    for (int p = 0; p < cells_; ++p) fieldAttrs_.set(p, buf_[p].FA);
    for (int p = 0; p < cells_; ++p) requalify(p);
  }
  // An attribute in the last cell is judged by cell 0, where its field would begin.
  bool isGood(int q) const {
    const Cell& c = buf_[q];
    return c.FA && !(c.Attr & kAttrProtected) && !buf_[q + 1 == cells_ ? 0 : q + 1].FA;
  }
  void requalify(int q) { good_.set(q, isGood(q)); }

  static constexpr int kNear = 128;

  const std::vector<Cell>& buf_;
  const int cells_;
  bool built_ = false;
  PosBits fieldAttrs_;
  PosBits good_;
};

}  // namespace

std::string hexList(std::span<const uint8_t> b) {
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += fmt::format("{:02x}", b[i]);
  }
  return s;
}

// The top two bits of the first byte choose the form: 00 is a 14-bit address, 01 and 11 are two
// 6-bit halves. 5d 7f gives 29 * 64 + 63 = 1919, and 07 7f gives the same. The result may lie past
// the buffer; the caller has to check it.
base::Result<int> DecodeAddr(uint8_t a, uint8_t b) {
  switch (a >> 6) {
    case 0: return ((a & 0x3F) << 8) | b;
    case 2: return base::Fail(fmt::format("tn3270: reserved address flags in {:02x} {:02x}", a, b));
    default: return ((a & 0x3F) << 6) | (b & 0x3F);
  }
}

std::array<uint8_t, 2> encodeAddr(int addr, int size) {
  // 12 bits reach 4095, so buffers up to 4096 cells use the code table. Beyond that the address
  // goes out in binary with the two flag bits 0: 5000 becomes 13 88.
  if (size <= 4096) return {kAddrCode[(addr >> 6) & 0x3F], kAddrCode[addr & 0x3F]};
  return {static_cast<uint8_t>((addr >> 8) & 0x3F), static_cast<uint8_t>(addr & 0xFF)};
}

Screen::Screen(int dr, int dc, int ar, int ac) : defRows(dr), defCols(dc), altRows(ar), altCols(ac) {
  // The sizes come from the terminal's model table, never from a host.
  if (dr <= 0 || dc <= 0 || ar <= 0 || ac <= 0) {
    std::fprintf(stderr, "tn3270: screen sizes must be positive (%dx%d, %dx%d)\n", dr, dc, ar, ac);
    std::abort();
  }
  resize(dr, dc);
}

void Screen::resize(int rows, int cols) {
  Rows = rows;
  Cols = cols;
  // Replaces every cell, even when the size stays the same, which is how the erase commands clear
  // the screen. Cursor is left alone, so a caller that shrinks the buffer must set it.
  Buf.assign(static_cast<size_t>(rows) * static_cast<size_t>(cols), Cell{});
}

bool Screen::Formatted() const {
  for (const Cell& c : Buf)
    if (c.FA) return true;
  return false;
}

// Walks backwards from p, p included, and from 0 on to the last cell. It gives up after one full
// round with -1, which means an unformatted screen.
int Screen::governing(int p) const {
  const int n = size();
  for (int i = 0; i < n; ++i) {
    if (Buf[p].FA) return p;
    p = p == 0 ? n - 1 : p - 1;
  }
  return -1;
}

// An attribute cell counts as protected whatever its bits say, and on an unformatted screen every
// cell is unprotected.
bool Screen::isProtected(int p) const {
  if (Buf[p].FA) return true;
  int g = governing(p);
  return g >= 0 && (Buf[g].Attr & kAttrProtected) != 0;
}

int Screen::nextUnprotected(int p) const {
  const int n = size();
  int q = p;
  for (int i = 0; i < n; ++i) {
    q = wrap(q);
    const Cell& c = Buf[q];
    // Returns the first cell of the field, not its attribute. An attribute directly followed by
    // another has no cell to type in and is passed over.
    if (c.FA && !(c.Attr & kAttrProtected) && !Buf[wrap(q)].FA) return wrap(q);
  }
  return -1;
}

void Screen::setMDT(int p) {
  int g = governing(p);
  if (g >= 0) Buf[g].Attr |= kAttrMDT;
}

base::Result<std::vector<uint8_t>> Screen::Process(std::span<const uint8_t> record) {
  return process(record, 0);
}

base::Result<std::vector<uint8_t>> Screen::process(std::span<const uint8_t> record, int depth) {
  if (record.empty()) return std::vector<uint8_t>{};
  const uint8_t cmd = record[0];
  auto data = record.subspan(1);
  // Gives the commands that send no reply the result type of the read commands: an empty vector on
  // success, or the error.
  auto done = [](base::Error err) -> base::Result<std::vector<uint8_t>> {
    if (err) return base::Fail(err);
    return std::vector<uint8_t>{};
  };
  switch (cmd) {
    case cmdW: case cmdW2: return done(write(data, false, false));
    case cmdRB: case cmdRB2: return ReadBuffer();
    case cmdNOP: return std::vector<uint8_t>{};
    case cmdEW: case cmdEW2: return done(write(data, true, false));
    // Uses the key pressed last, or kNoAID once the keyboard has been restored; after a short-read
    // key such as PA1 the reply is that one byte.
    case cmdRM: case cmdRM2: return readModified(aid, false);
    case cmdEWA: case cmdEWA2: return done(write(data, true, true));
    case cmdRMA: case cmdRMA2: return readModified(aid, true);
    case cmdEAU: case cmdEAU2: eraseAllUnprotected(); return std::vector<uint8_t>{};
    case cmdWSF: case cmdWSF2: return structuredFields(data, depth);
    default: return base::Fail(bad("command {:02x}", cmd));
  }
}

base::Error Screen::write(std::span<const uint8_t> data, bool erase, bool alternate) {
  // Done before the control character is looked at, so an erase command without data still clears
  // the buffer and resets cursor and SA attributes. A plain Write keeps the SA attributes of the
  // record before it.
  if (erase) {
    if (alternate) resize(altRows, altCols);
    else resize(defRows, defCols);
    Cursor = 0;
    sa = Attrs{};
  }
  if (data.empty()) return {};
  const uint8_t wcc = data[0];
  // Must come before the orders: the record may itself set fields with the modified bit on, and
  // those have to keep it.
  if (wcc & 0x01)
    for (Cell& c : Buf)
      if (c.FA) c.Attr &= ~kAttrMDT;
  // An error is held back until the alarm and keyboard bits have been acted on, so a bad order
  // does not leave the operator locked out. Orders run before the bad one keep their effect.
  base::Error err = orders(data.subspan(1));
  if (wcc & 0x04) ++Alarm;
  if (wcc & 0x02) {
    Locked = false;
    LockReason.clear();
    aid = kNoAID;
  }
  return err;
}

base::Error Screen::orders(std::span<const uint8_t> data) {
  const int n = size();
  const size_t len = data.size();
  // Without an SBA the data starts at the cursor. The address stays within 0 to n - 1, since it
  // moves by wrap or comes from addr, which checks it.
  int d = Cursor;
  // True only directly after a character, plain or GE. PT reads it to decide whether to clear the
  // rest of the field.
  bool lastChar = false;
  size_t i = 0;
  FieldIndex index(Buf);
  // Puts a character at p, keeping the index when it replaces a field attribute.
  auto putChar = [&](int p, const Cell& c) {
    // Read before the cell is overwritten; afterwards nothing shows that a field has vanished. A
    // character over a character changes no field and skips the update.
    const bool wasFA = Buf[p].FA;
    Buf[p] = c;
    if (wasFA) index.changed(p);
  };
  // Reads the two address bytes at i and checks the address.
  auto addr = [&](int& out) -> base::Error {
    if (len - i < 2) return bad("address cut short");
    auto a = DecodeAddr(data[i], data[i + 1]);
    if (!a) return a.error();
    if (*a >= n) return bad("address {} past the buffer", *a);
    i += 2;
    out = *a;
    return {};
  };
  while (i < len) {
    const uint8_t b = data[i++];
    switch (b) {
      case ordPT: {
        if (lastChar) {
          // Clears up to the next attribute or the end of the buffer, without wrapping. The break
          // must come before the loop condition, which would otherwise read Buf[n].
          for (int p = d; !Buf[p].FA;) {
            Buf[p] = Cell{};
            if (++p == n) break;
          }
        }
        int next = index.nextUnprotected(d);
        // A field found only by wrapping does not count: from 30 with the next one at 11, the
        // address becomes 0, not 11.
        d = (next < 0 || next <= d) ? 0 : next;
        lastChar = false;
        break;
      }
      case ordGE: {
        if (i >= len) return bad("GE cut short");
        putChar(d, charCell(data[i++], true, sa));
        d = wrap(d);
        lastChar = true;
        break;
      }
      case ordSBA: {
        if (auto e = addr(d)) return e;
        lastChar = false;
        break;
      }
      case ordEUA: {
        int stop = 0;
        if (auto e = addr(stop)) return e;
        // One walk, carrying the protection of the field met so far.
        int g = index.governing(d);
        bool prot = g >= 0 && (Buf[g].Attr & kAttrProtected);
        int p = d;
        // Tests at the end so that a stop address equal to the start covers the whole buffer
        // instead of nothing.
        do {
          if (Buf[p].FA) prot = Buf[p].Attr & kAttrProtected;
          else if (!prot) Buf[p] = Cell{};
          p = wrap(p);
        } while (p != stop);
        d = stop;
        lastChar = false;
        break;
      }
      case ordIC:
        Cursor = d;
        lastChar = false;
        break;
      case ordSF: {
        if (i >= len) return bad("SF cut short");
        Buf[d] = fieldCell(data[i++]);
        // Called after the store, because the index reads the new cell from the buffer.
        index.changed(d);
        d = wrap(d);
        lastChar = false;
        break;
      }
      case ordSA: {
        if (len - i < 2) return bad("SA cut short");
        uint8_t type = data[i], value = data[i + 1];
        i += 2;
        switch (type) {
          case 0x00: sa = Attrs{}; break;
          case 0x41: sa.Highlight = value; break;
          case 0x42: sa.Fg = value; break;
          case 0x45: sa.Bg = value; break;
          default: break;
        }
        lastChar = false;
        break;
      }
      case ordSFE:
      case ordMF: {
        if (i >= len) return bad("SFE/MF cut short");
        size_t pairs = data[i++];
        // Checked before the cell is touched, so a record cut short here leaves the buffer
        // position as it was.
        if (len - i < 2 * pairs) return bad("SFE/MF pairs cut short");
        if (b == ordSFE) {
          // SFE starts from attribute 0, which is unprotected, and the pairs add to it; MF keeps
          // what the pairs do not name.
          Buf[d] = fieldCell(0);
        } else if (!Buf[d].FA) {
          return bad("MF at {}, not a field attribute", d);
        }
        for (size_t k = 0; k < pairs; ++k, i += 2) applyPair(Buf[d], data[i], data[i + 1]);
        index.changed(d);
        d = wrap(d);
        lastChar = false;
        break;
      }
      case ordRA: {
        int stop = 0;
        if (auto e = addr(stop)) return e;
        if (i >= len) return bad("RA cut short");
        Cell fill = charCell(data[i++], false, sa);
        bool end = false;
        if (fill.Char == ordGE) {
          if (i < len) {
            fill.Char = data[i++];
            fill.GE = true;
          } else {
            end = true;  // a lone 08 fills as itself and ends the list
          }
        }
        int p = d;
        // As in EUA, equal start and stop addresses fill the whole buffer.
        do {
          putChar(p, fill);
          p = wrap(p);
        } while (p != stop);
        d = stop;
        lastChar = false;
        if (end) return {};
        break;
      }
      default:
        putChar(d, charCell(b, false, sa));
        d = wrap(d);
        lastChar = true;
        break;
    }
  }
  return {};
}

void Screen::eraseAllUnprotected() {
  if (!Formatted()) {
    std::fill(Buf.begin(), Buf.end(), Cell{});
    Cursor = 0;
  } else {
    const int n = size();
    // Cannot be -1 here, as the screen is formatted. Cells before the first attribute belong to
    // the field that wraps from the end, so its protection is the starting state.
    int g = governing(0);
    bool prot = Buf[g].Attr & kAttrProtected;
    for (int p = 0; p < n; ++p) {
      Cell& c = Buf[p];
      if (c.FA) {
        prot = c.Attr & kAttrProtected;
        if (!prot) c.Attr &= ~kAttrMDT;
      } else if (!prot) {
        c = Cell{};
      }
    }
    // Starting from the last cell makes 0 the first one examined.
    int next = nextUnprotected(n - 1);
    Cursor = next < 0 ? 0 : next;
  }
  Locked = false;
  LockReason.clear();
  aid = kNoAID;
}

std::vector<uint8_t> Screen::readModified(uint8_t aidByte, bool all) const {
  std::vector<uint8_t> out{aidByte};
  // Read Modified All passes this test and returns the fields even after a short-read key.
  if (!all && shortReadAID(aidByte)) return out;
  const int n = size();
  putAddr(out, Cursor, n);
  // GE characters go back with their 08, as Read Buffer sends them, so the
  // host reads the character it wrote.
  auto put = [&out](const Cell& c) {
    if (c.Char == 0) return;
    if (c.GE) out.push_back(ordGE);
    out.push_back(c.Char);
  };
  if (!Formatted()) {
    for (const Cell& c : Buf) put(c);
    return out;
  }
  for (int p = 0; p < n; ++p) {
    if (!Buf[p].FA || !(Buf[p].Attr & kAttrMDT)) continue;
    int q = wrap(p);
    out.push_back(ordSBA);
    putAddr(out, q, n);
    // Runs on past the end of the buffer if the field wraps. With a single attribute it comes back
    // to that attribute and stops, and a field without characters sends only its address.
    for (; !Buf[q].FA; q = wrap(q)) put(Buf[q]);
  }
  return out;
}

std::vector<uint8_t> Screen::ReadBuffer() const {
  std::vector<uint8_t> out{aid};
  out.reserve(3 + Buf.size() * 2);
  putAddr(out, Cursor, size());
  for (const Cell& c : Buf) {
    if (!c.FA) {
      if (c.GE) out.push_back(ordGE);
      // Nulls are sent here, unlike in readModified, so the host can count positions.
      out.push_back(c.Char);
    } else if (replyMode == 0x01) {
      out.push_back(ordSFE);
      // An index rather than a pointer, since later push_back calls may move the storage. The
      // count starts at 1 for the C0 pair: a field with only foreground F2 goes out as 29 02 C0,
      // its attribute, 42 F2.
      size_t countAt = out.size();
      out.push_back(1);
      out.push_back(0xC0);
      out.push_back(c.Attr);
      for (auto [type, v] : {std::pair{uint8_t{0x41}, c.Attrs.Highlight}, std::pair{uint8_t{0x42}, c.Attrs.Fg},
                             std::pair{uint8_t{0x45}, c.Attrs.Bg}}) {
        if (!v) continue;
        out.push_back(type);
        out.push_back(v);
        ++out[countAt];
      }
    } else {
      out.push_back(ordSF);
      out.push_back(c.Attr);
    }
  }
  return out;
}

}  // namespace tn3270
