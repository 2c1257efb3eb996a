// Test support: TN5250 records and the replies a display must send, built
// byte by byte from the data stream's layouts. It deliberately includes none
// of the package's headers, so a test compares the package against an
// independent reading of the layouts. Also the records of the 5250 terminal's
// loopback host.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tn5250::testbuild {

using Bytes = std::vector<uint8_t>;

// Code page 037 for the characters the tests use: letters, digits, blank,
// minus, full stop and comma.
inline uint8_t e(char c) {
  if (c >= 'A' && c <= 'I') return uint8_t(0xC1 + (c - 'A'));
  if (c >= 'J' && c <= 'R') return uint8_t(0xD1 + (c - 'J'));
  if (c >= 'S' && c <= 'Z') return uint8_t(0xE2 + (c - 'S'));
  if (c >= 'a' && c <= 'i') return uint8_t(0x81 + (c - 'a'));
  if (c >= 'j' && c <= 'r') return uint8_t(0x91 + (c - 'j'));
  if (c >= 's' && c <= 'z') return uint8_t(0xA2 + (c - 's'));
  if (c >= '0' && c <= '9') return uint8_t(0xF0 + (c - '0'));
  switch (c) {
    case '-': return 0x60;
    case '.': return 0x4B;
    case ',': return 0x6B;
    default: return 0x40;
  }
}

inline Bytes ebcdic(std::string_view s) {
  Bytes b;
  for (char c : s) b.push_back(e(c));
  return b;
}

// The GDS record: 2-byte length of the whole record, record type 12 A0, two
// reserved bytes, the variable header length (4), flags, a reserved byte, the
// opcode, then the data.
inline Bytes gds(uint8_t flags, uint8_t opcode, const Bytes& data = {}) {
  size_t n = data.size() + 10;
  Bytes r = {uint8_t(n >> 8), uint8_t(n & 0xFF), 0x12, 0xA0, 0x00, 0x00, 0x04, flags, 0x00, opcode};
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

// A record as it travels over TELNET: FF doubled, then IAC EOR.
inline Bytes telnetFrame(const Bytes& rec) {
  Bytes out;
  for (uint8_t b : rec) {
    out.push_back(b);
    if (b == 0xFF) out.push_back(0xFF);
  }
  out.insert(out.end(), {0xFF, 0xEF});
  return out;
}

// Command bytes: commands (ESC and a code) and the orders of Write To Display.
class Cmds {
 public:
  Cmds& raw(const Bytes& b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  Cmds& raw(std::initializer_list<uint8_t> b) { return raw(Bytes(b)); }
  Cmds& esc(uint8_t code) { return raw({0x04, code}); }
  Cmds& clearUnit() { return esc(0x40); }
  Cmds& clearUnitAlt(uint8_t b) { return esc(0x20).raw({b}); }
  Cmds& clearFormatTable() { return esc(0x50); }
  Cmds& wtd(uint8_t cc1, uint8_t cc2) { return esc(0x11).raw({cc1, cc2}); }
  Cmds& read(uint8_t code, uint8_t cc1, uint8_t cc2) { return esc(code).raw({cc1, cc2}); }
  Cmds& writeErrorCode(const Bytes& msg) { return esc(0x21).raw(msg); }
  Cmds& roll(bool down, int lines, int top, int bottom) {
    return esc(0x23).raw({uint8_t((down ? 0x80 : 0) | (lines & 0x1F)), uint8_t(top), uint8_t(bottom)});
  }
  Cmds& wsf(uint8_t cls, uint8_t type, const Bytes& rest = {}) {
    size_t l = rest.size() + 4;
    esc(0xF3).raw({uint8_t(l >> 8), uint8_t(l & 0xFF), cls, type});
    return raw(rest);
  }
  // Orders.
  Cmds& text(std::string_view s) { return raw(ebcdic(s)); }
  Cmds& sba(int row, int col) { return raw({0x11, uint8_t(row), uint8_t(col)}); }
  Cmds& ic(int row, int col) { return raw({0x13, uint8_t(row), uint8_t(col)}); }
  Cmds& mc(int row, int col) { return raw({0x14, uint8_t(row), uint8_t(col)}); }
  Cmds& ra(int row, int col, uint8_t ch) { return raw({0x02, uint8_t(row), uint8_t(col), ch}); }
  Cmds& ea(int row, int col, const Bytes& types) {
    raw({0x03, uint8_t(row), uint8_t(col), uint8_t(types.size() + 1)});
    return raw(types);
  }
  Cmds& td(const Bytes& data) {
    raw({0x10, uint8_t(data.size() >> 8), uint8_t(data.size() & 0xFF)});
    return raw(data);
  }
  Cmds& soh(const Bytes& params) {
    raw({0x01, uint8_t(params.size())});
    return raw(params);
  }
  Cmds& wea(uint8_t a, uint8_t b) { return raw({0x12, a, b}); }
  Cmds& wdsf(const Bytes& body) {
    size_t l = body.size() + 2;
    raw({0x15, uint8_t(l >> 8), uint8_t(l & 0xFF)});
    return raw(body);
  }
  // Start of Field with a field format word, its control words and the attribute.
  Cmds& sf(uint16_t ffw, uint8_t attr, int len, std::initializer_list<uint16_t> fcw = {}) {
    raw({0x1D, uint8_t(ffw >> 8), uint8_t(ffw & 0xFF)});
    for (uint16_t w : fcw) raw({uint8_t(w >> 8), uint8_t(w & 0xFF)});
    return raw({attr, uint8_t(len >> 8), uint8_t(len & 0xFF)});
  }
  // An output-only Start of Field: the attribute alone.
  Cmds& sfOut(uint8_t attr, int len) { return raw({0x1D, attr, uint8_t(len >> 8), uint8_t(len & 0xFF)}); }

  const Bytes& bytes() const { return bytes_; }
  operator const Bytes&() const { return bytes_; }

 private:
  Bytes bytes_;
};

// Expected replies, as (flags, opcode, data).
struct Expect {
  uint8_t flags = 0, opcode = 0;
  Bytes data;
};

inline Expect negativeResponse(uint32_t code) {
  return {0x80, 0x00, {uint8_t(code >> 24), uint8_t(code >> 16), uint8_t(code >> 8), uint8_t(code)}};
}

// A read reply: the cursor's 1-based row and column, the AID, then the field
// data as given.
inline Expect readReply(int row, int col, uint8_t aid, const Bytes& fields = {}) {
  Expect x{0x00, 0x03, {uint8_t(row), uint8_t(col), aid}};
  x.data.insert(x.data.end(), fields.begin(), fields.end());
  return x;
}

// One field of a Read MDT reply: SBA, the field's row and column, its data.
inline Bytes mdtField(int row, int col, const Bytes& data) {
  Bytes b = {0x11, uint8_t(row), uint8_t(col)};
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// The 61-byte query reply of a 3179-2 or (wide) 3477-FC.
inline Expect queryReply(bool wide) {
  Bytes r(61, 0x00);
  r[2] = 0x88;
  r[4] = 0x3A;
  r[5] = 0xD9;
  r[6] = 0x70;
  r[7] = 0x80;
  r[8] = 0x06;
  r[10] = 0x01;
  r[11] = 0x01;
  r[29] = 0x01;
  Bytes id = wide ? Bytes{0xF3, 0xF4, 0xF7, 0xF7, 0xC6, 0xC3, 0x40} : Bytes{0xF3, 0xF1, 0xF7, 0xF9, 0xF0, 0xF0, 0xF2};
  for (size_t i = 0; i < id.size(); ++i) r[30 + i] = id[i];
  r[37] = 0x02;
  r[44] = 0x01;
  r[49] = 0x63;
  r[50] = wide ? 0x31 : 0x11;
  return {0x00, 0x00, r};
}

// A Save Screen image, version 1, every part settable (for bad images too).
struct Image {
  struct Fld {
    int start = 0, len = 1;
    uint16_t ffw = 0x4000;
    uint8_t attr = 0x20;
    std::vector<uint16_t> fcw = {};
    int fcwCount = -1;  // the count byte written; −1: fcw.size()
  };
  uint8_t version = 1;
  int rows = 24, cols = 80;
  int cursor = 0, home1 = 0;
  uint8_t flags = 0x01, readCmd = 0;
  int errRow = 23;
  std::string reason = "SYSTEM";
  Bytes buf;  // empty: rows × cols nulls
  std::vector<Fld> fields;
  Bytes header;
  Bytes errSaved;
  Bytes trailer;     // bytes after the end (none in a good image)
  size_t cut = 0;    // bytes cut from the end

  Bytes bytes() const {
    Bytes b;
    b.reserve(size_t(64 + rows * cols) + fields.size() * 48 + errSaved.size());
    for (uint8_t x : {version, uint8_t(rows), uint8_t(cols), uint8_t(cursor >> 8), uint8_t(cursor & 0xFF),
                      uint8_t(home1 >> 8), uint8_t(home1 & 0xFF), flags, readCmd, uint8_t(errRow),
                      uint8_t(reason.size())})
      b.push_back(x);
    for (char c : reason) b.push_back(uint8_t(c));
    Bytes body = buf.empty() ? Bytes(size_t(rows * cols), 0) : buf;
    b.insert(b.end(), body.begin(), body.end());
    b.push_back(uint8_t(fields.size() >> 8));
    b.push_back(uint8_t(fields.size() & 0xFF));
    for (const Fld& f : fields) {
      Bytes fb = {uint8_t(f.start >> 8), uint8_t(f.start & 0xFF), uint8_t(f.len >> 8), uint8_t(f.len & 0xFF),
                  uint8_t(f.ffw >> 8), uint8_t(f.ffw & 0xFF), f.attr,
                  uint8_t(f.fcwCount >= 0 ? f.fcwCount : int(f.fcw.size()))};
      b.insert(b.end(), fb.begin(), fb.end());
      for (uint16_t w : f.fcw) {
        b.push_back(uint8_t(w >> 8));
        b.push_back(uint8_t(w & 0xFF));
      }
    }
    b.push_back(uint8_t(header.size()));
    b.insert(b.end(), header.begin(), header.end());
    b.push_back(uint8_t(errSaved.size() >> 8));
    b.push_back(uint8_t(errSaved.size() & 0xFF));
    b.insert(b.end(), errSaved.begin(), errSaved.end());
    b.insert(b.end(), trailer.begin(), trailer.end());
    b.resize(b.size() - cut);
    return b;
  }
};

}  // namespace tn5250::testbuild
