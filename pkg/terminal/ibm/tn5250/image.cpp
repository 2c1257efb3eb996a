// The Save Screen image (version 1) and its strict restore.
//
// The host hands the image back unchanged, but nothing stops it from sending
// any bytes as a Restore Screen, so restore checks every part against what
// save can make: a lock reason becomes status-row text, a field count grows
// the next Save Screen reply, a field attribute and readCmd drive later
// commands. The new state is built aside and only replaces the display's when
// every check passed.
#include "pkg/terminal/ibm/tn5250/errors.hpp"
#include "pkg/terminal/ibm/tn5250/screen.hpp"

namespace tn5250 {

namespace {

constexpr uint8_t kImageVersion = 1;
constexpr uint8_t kFlagLocked = 0x01, kFlagInsert = 0x02, kFlagMDT = 0x04, kFlagMW = 0x08;

void put16(std::vector<uint8_t>& b, int v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

}  // namespace

std::vector<uint8_t> Screen::save() const {
  std::vector<uint8_t> b;
  b.reserve(32 + Buf.size() + Fields.size() * 40 + errSaved.size());
  b.push_back(kImageVersion);
  b.push_back(uint8_t(Rows));
  b.push_back(uint8_t(Cols));
  put16(b, Cursor);
  put16(b, home + 1);
  b.push_back(uint8_t((Locked ? kFlagLocked : 0) | (Insert ? kFlagInsert : 0) | (masterMDT ? kFlagMDT : 0) |
                      (MessageWaiting ? kFlagMW : 0)));
  b.push_back(readCmd);
  b.push_back(uint8_t(errRow));
  b.push_back(uint8_t(LockReason.size()));
  b.insert(b.end(), LockReason.begin(), LockReason.end());
  b.insert(b.end(), Buf.begin(), Buf.end());
  put16(b, int(Fields.size()));
  for (const Field& f : Fields) {
    put16(b, f.Start);
    put16(b, f.Len);
    put16(b, f.FFW);
    b.push_back(f.Attr);
    b.push_back(uint8_t(f.FCW.size()));
    for (uint16_t w : f.FCW) put16(b, w);
  }
  b.push_back(uint8_t(header.size()));
  b.insert(b.end(), header.begin(), header.end());
  put16(b, int(errSaved.size()));
  b.insert(b.end(), errSaved.begin(), errSaved.end());
  return b;
}

DResult<void> Screen::restore(std::span<const uint8_t> image) {
  const DataError bad = derr(0x10050130, "Restore Screen data that Save Screen didn't make");
  auto fail = [&] { return std::unexpected(bad); };
  stream s{image, 0};
  // Every read below fails the same way, whatever ran short.
  auto u8 = [&](int& v) {
    auto b = s.next();
    if (b) v = *b;
    return bool(b);
  };
  auto u16 = [&](int& v) {
    auto b = s.u16();
    if (b) v = *b;
    return bool(b);
  };

  int version = 0, rows = 0, cols = 0, cursor = 0, home1 = 0, flags = 0, rc = 0, er = 0, n = 0;
  if (!u8(version) || version != kImageVersion) return fail();
  if (!u8(rows) || !u8(cols)) return fail();
  bool isDef = rows == defRows && cols == defCols;
  bool isAlt = wide() && rows == altRows && cols == altCols;
  if (!isDef && !isAlt) return fail();
  const int size = rows * cols;
  if (!u16(cursor) || !u16(home1)) return fail();
  if (!u8(flags) || !u8(rc) || !u8(er) || !u8(n)) return fail();
  if (flags & ~(kFlagLocked | kFlagInsert | kFlagMDT | kFlagMW)) return fail();
  if (rc != 0 && rc != 0x42 && rc != 0x52 && rc != 0x82) return fail();
  auto reason = s.take(n);
  if (!reason) return fail();
  std::string why(reason->begin(), reason->end());
  bool locked = flags & kFlagLocked;
  if (locked ? !(why == "SYSTEM" || why == "ERROR" || isOperatorCode(why)) : !why.empty()) return fail();
  auto buf = s.take(size);
  if (!buf) return fail();

  int nf = 0;
  if (!u16(nf) || nf > kMaxFields) return fail();
  std::vector<Field> fields;
  fields.reserve(size_t(nf));
  int prevLast = -1;
  for (int i = 0; i < nf; ++i) {
    Field f;
    int ffw = 0, attr = 0, c = 0;
    if (!u16(f.Start) || !u16(f.Len) || !u16(ffw) || !u8(attr) || !u8(c)) return fail();
    if (f.Start <= prevLast || f.Len == 0 || f.Start + f.Len - 1 >= size) return fail();
    if (attr < 0x20 || attr > 0x3F || c > kMaxFCW) return fail();
    f.FFW = uint16_t(ffw);
    f.Attr = uint8_t(attr);
    for (int j = 0; j < c; ++j) {
      int w = 0;
      if (!u16(w)) return fail();
      f.FCW.push_back(uint16_t(w));
    }
    prevLast = f.Start + f.Len - 1;
    fields.push_back(std::move(f));
  }
  int h = 0, e = 0;
  if (!u8(h) || h > kMaxHeader) return fail();
  auto hdr = s.take(h);
  if (!hdr) return fail();
  if (!u16(e) || (e != 0 && e != cols)) return fail();
  auto saved = s.take(e);
  if (!saved || !s.done()) return fail();
  if (cursor >= size || home1 - 1 >= size || er >= rows) return fail();

  Rows = rows;
  Cols = cols;
  Buf.assign(buf->begin(), buf->end());
  Fields = std::move(fields);
  Cursor = cursor;
  Locked = locked;
  LockReason = std::move(why);
  Insert = flags & kFlagInsert;
  Alarm = 0;
  MessageWaiting = flags & kFlagMW;
  home = home1 - 1;
  masterMDT = flags & kFlagMDT;
  readCmd = uint8_t(rc);
  aidQueued = false;
  aidCode = 0;
  header.assign(hdr->begin(), hdr->end());
  errRow = er;
  errSaved.assign(saved->begin(), saved->end());
  out.clear();
  return {};
}

}  // namespace tn5250
