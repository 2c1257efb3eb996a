// Records, commands, control characters, Write Error Code and Roll.
#include "pkg/terminal/ibm/tn5250/screen.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "pkg/terminal/ibm/tn5250/errors.hpp"

namespace tn5250 {

std::string DataError::Error() const { return fmt::format("tn5250: {} ({:08X})", Msg, Code); }

// These are the codes that the key handling passes to opError. A code added there has to be added
// here too; SYSTEM and ERROR are deliberately not matched.
bool isOperatorCode(std::string_view reason) {
  static constexpr std::array<std::string_view, 11> codes = {"0004", "0005", "0007", "0008", "0009", "0010",
                                                             "0011", "0012", "0016", "0019", "0027"};
  return std::find(codes.begin(), codes.end(), reason) != codes.end();
}

// --- records ----------------------------------------------------------------

namespace {

template <class... A>
base::Error badRecord(fmt::format_string<A...> f, A&&... args) {
  // ErrBadRecord goes along as the cause, so the detail in the text does not hide which error it
  // is.
  return base::Error::WithCause(ErrBadRecord.Text() + ": " + fmt::format(f, std::forward<A>(args)...),
                                ErrBadRecord);
}

}  // namespace

// The ten-byte minimum makes the fixed indexes up to rec[9] valid. The stated length must equal
// the real one exactly. Data starts at 6 plus the variable header length, so a header of 4 puts it
// at offset 10. The returned data is a view into rec, which must outlive it.
base::Result<Record> ParseRecord(std::span<const uint8_t> rec) {
  size_t n = rec.size();
  if (n < 10) return base::Fail(badRecord("{} bytes", n));
  size_t stated = size_t(rec[0]) << 8 | rec[1];
  if (stated != n) return base::Fail(badRecord("length {}, record {} bytes", stated, n));
  unsigned type = unsigned(rec[2]) << 8 | rec[3];
  if (type != 0x12A0) return base::Fail(badRecord("record type {:04x}", type));
  size_t vh = rec[6];
  if (vh < 4 || n < 6 + vh) return base::Fail(badRecord("variable header length {}", vh));
  return Record{Header{rec[7], rec[9]}, rec.subspan(6 + vh)};
}

// The length counts the ten header bytes too. Four data bytes give n = 14, so the record begins 00
// 0E 12 A0. The size limit is tested first because the length has only two bytes.
base::Result<std::vector<uint8_t>> EncodeRecord(const Reply& r) {
  if (r.Data.size() > kMaxReplyData)
    return base::Fail(fmt::format("tn5250: a reply of {} bytes does not fit in one record", r.Data.size()));
  size_t n = r.Data.size() + 10;
  std::vector<uint8_t> out = {uint8_t(n >> 8), uint8_t(n), 0x12, 0xA0, 0, 0, 4, r.Header.Flags, 0, r.Header.Opcode};
  out.insert(out.end(), r.Data.begin(), r.Data.end());
  return out;
}

// --- stream -----------------------------------------------------------------

DResult<uint8_t> stream::next() {
  if (off >= data.size()) return std::unexpected(derr(0x10050130, "the data stream ends too soon"));
  return data[off++];
}

// Returns a view of the data, not a copy. On failure the offset does not move.
DResult<std::span<const uint8_t>> stream::take(long n) {
  if (n < 0 || size_t(n) > remaining()) return std::unexpected(derr(0x10050130, "the data stream ends too soon"));
  auto v = data.subspan(off, size_t(n));
  off += size_t(n);
  return v;
}

// High byte first: 01 02 reads as 258.
DResult<int> stream::u16() {
  auto b = take(2);
  if (!b) return std::unexpected(b.error());
  return int((*b)[0]) << 8 | (*b)[1];
}

// --- screen -----------------------------------------------------------------

Screen::Screen(bool wide) {
  // The alternate size is only made available here. The display still starts at the default size,
  // empty and locked with SYSTEM.
  if (wide) {
    altRows = 27;
    altCols = 132;
  }
  clearUnit(defRows, defCols);
}

void Screen::queue(uint8_t flags, uint8_t opcode, std::vector<uint8_t> data) {
  out.push_back(Reply{Header{flags, opcode}, std::move(data)});
}

std::vector<Reply> Screen::takeReplies() {
  std::vector<Reply> r = std::move(out);
  // A moved-from vector has no guaranteed content, so it is emptied explicitly.
  out.clear();
  return r;
}

// Rows and Cols must be set before clearFormatTable, which derives errRow from Rows. The lock is
// set outright at the end because lock() would keep an earlier reason, such as an operator error.
void Screen::clearUnit(int rows, int cols) {
  Rows = rows;
  Cols = cols;
  Buf.assign(size_t(rows) * size_t(cols), 0);
  Buf[0] = 0x20;
  Cursor = 1;
  clearFormatTable();
  Insert = false;
  errSaved.clear();
  Locked = true;
  LockReason = "SYSTEM";
}

// Drops the fields and any waiting read or AID but leaves the characters in Buf. A keyboard that
// is already locked keeps its reason.
void Screen::clearFormatTable() {
  Fields.clear();
  header.clear();
  home = -1;
  masterMDT = false;
  readCmd = 0;
  aidQueued = false;
  errRow = Rows - 1;
  lock();
}

// An existing lock keeps its reason, so an operator error is not turned into SYSTEM, which Reset
// could not lift. A kept AID is dropped in either case.
void Screen::lock() {
  if (!Locked) {
    Locked = true;
    LockReason = "SYSTEM";
  }
  aidQueued = false;
}

void Screen::cc1(uint8_t b) {
  // Only the top three bits choose the action. 0x20 has no case of its own, so it locks the
  // keyboard and changes no field.
  uint8_t k = b & 0xE0;
  if (k == 0) return;
  lock();
  enum { none, nonBypass, all } reset = none;
  enum { noClear, mdtNonBypass, allNonBypass } clear = noClear;
  switch (k) {
    case 0x40: reset = nonBypass; break;
    case 0x60: reset = all; break;
    case 0x80: clear = mdtNonBypass; break;
    case 0xA0: reset = nonBypass; clear = allNonBypass; break;
    case 0xC0: reset = nonBypass; clear = mdtNonBypass; break;
    case 0xE0: reset = all; clear = allNonBypass; break;
    default: break;
  }
  for (Field& f : Fields) {
    // The clear test reads the modified flag, so it has to run before the flag is reset below.
    // With 0xC0, a modified input field is first nulled and then unmarked.
    bool doClear = !f.Bypass() && (clear == allNonBypass || (clear == mdtNonBypass && f.Modified()));
    if (doClear) std::fill_n(Buf.begin() + f.Start, f.Len, uint8_t(0));
    if (reset == all || (reset == nonBypass && !f.Bypass())) f.FFW &= uint16_t(~kFFWMDT);
  }
  // Recomputed rather than cleared, since a nonBypass reset can leave a bypass field still marked.
  if (reset != none)
    masterMDT = std::any_of(Fields.begin(), Fields.end(), [](const Field& f) { return f.Modified(); });
}

void Screen::cc2(uint8_t b) {
  // When both bits are set, turning the light on wins.
  if (b & 0x01)
    MessageWaiting = true;
  else if (b & 0x02)
    MessageWaiting = false;
  if (b & 0x04) ++Alarm;
  if (b & 0x08) {
    // Only a SYSTEM lock is lifted. An operator error or a Write Error Code message stays until
    // Reset.
    if (Locked && LockReason == "SYSTEM") {
      Locked = false;
      LockReason.clear();
    }
    aidQueued = false;
  }
}

// Turns a 1-based row and column into a buffer index. On 80 columns, row 2 column 3 gives 80 + 2 =
// 82.
DResult<int> Screen::pos(int row, int col) const {
  if (row < 1 || row > Rows || col < 1 || col > Cols)
    return std::unexpected(derr(0x10050122, "row {} column {} is off the {}×{} screen", row, col, Rows, Cols));
  return (row - 1) * Cols + col - 1;
}

// Handles the opcode first, then runs the commands in the data one after another. The first
// failure ends the record, but earlier commands keep their effect and their replies are returned
// ahead of the negative one.
Processed Screen::Process(const Header& h, std::span<const uint8_t> data) {
  // Makes the returned list hold only the replies to this record.
  out.clear();
  switch (h.Opcode) {
    case 0x0A:
      readCmd = 0;
      queue(0x00, 0x0A, {});
      break;
    case 0x0B:
      MessageWaiting = true;
      ++Alarm;
      break;
    case 0x0C: MessageWaiting = false; break;
    default: break;
  }
  stream s{data, 0};
  while (!s.done()) {
    uint8_t b = *s.next();
    if (b != 0x04) return reject(derr(0x10030101, "X'{:02X}' where a command's ESC should be", b));
    auto code = s.next();
    if (!code) return reject(code.error());
    if (auto r = command(*code, s); !r) return reject(r.error());
  }
  return Processed{takeReplies(), std::nullopt};
}

// Every failure inside the data stream is a DataError by type, so there is no
// other kind of error to turn into a 10030101 here.
Processed Screen::reject(const DataError& e) {
  // The code is sent high byte first: 0x10050130 becomes 10 05 01 30.
  queue(0x80, 0x00, {uint8_t(e.Code >> 24), uint8_t(e.Code >> 16), uint8_t(e.Code >> 8), uint8_t(e.Code)});
  return Processed{takeReplies(), e};
}

DResult<void> Screen::readCommand(uint8_t code, stream& s) {
  auto cc = s.take(2);
  if (!cc) return std::unexpected(cc.error());
  // The control characters run before a kept AID is looked at. Either can drop it: cc1 with any of
  // its top three bits set, or cc2 with 0x08.
  cc1((*cc)[0]);
  cc2((*cc)[1]);
  if (Locked && LockReason == "SYSTEM") {
    Locked = false;
    LockReason.clear();
  }
  readCmd = code;
  // The operator pressed the key before the read arrived, so the reply goes out at once and no
  // read is left waiting.
  if (aidQueued) {
    aidQueued = false;
    queue(0x00, 0x03, readReply(code, aidCode));
    readCmd = 0;
  }
  return {};
}

DResult<void> Screen::command(uint8_t code, stream& s) {
  switch (code) {
    case 0x02: {
      // The image is prefixed with ESC and 0x12, the restore command, so the host can send the
      // reply data back as it stands.
      std::vector<uint8_t> d = {0x04, 0x12};
      auto img = save();
      d.insert(d.end(), img.begin(), img.end());
      queue(0x00, 0x04, std::move(d));
      return {};
    }
    case 0x11: return writeToDisplay(s);
    case 0x12: {
      // Takes everything left in the record, so no command can follow a restore. Asking for
      // exactly the remaining bytes cannot fail.
      auto img = *s.take(long(s.remaining()));
      if (auto r = restore(img); !r) {
        // A failed restore ends in an empty display of the default size, and the error still goes
        // to the host.
        clearUnit(defRows, defCols);
        return r;
      }
      return {};
    }
    case 0x20: {
      auto b = s.next();
      if (!b) return std::unexpected(b.error());
      // Works only on a display built as wide, and only with 00 or 80. Anything else is refused
      // and the screen is kept.
      if ((*b == 0x00 || *b == 0x80) && wide()) {
        clearUnit(altRows, altCols);
        return {};
      }
      return std::unexpected(derr(0x10030105, "Clear Unit Alternate X'{:02X}' (this display is {})", *b,
                                  wide() ? "24×80 and 27×132" : "24×80 only"));
    }
    case 0x21: return writeErrorCode(s);
    case 0x22: {
      if (auto b = s.take(2); !b) return std::unexpected(b.error());
      return writeErrorCode(s);
    }
    case 0x23: {
      auto b = s.take(3);
      if (!b) return std::unexpected(b.error());
      // The top bit means down and the low five bits are the line count: 83 rolls down by 3.
      return roll(((*b)[0] & 0x80) != 0, (*b)[0] & 0x1F, (*b)[1], (*b)[2]);
    }
    case 0x40: clearUnit(defRows, defCols); return {};
    case 0x42:
    case 0x52:
    case 0x82: return readCommand(code, s);
    case 0x50: clearFormatTable(); return {};
    case 0x62: queue(0x00, 0x00, Buf); return {};
    case 0x72:
    // Answered at once without waiting for a key. AID 0x00 counts as a data key in dataKey, so
    // field data is included.
    case 0x83: queue(0x00, 0x03, readReply(code, 0x00)); return {};
    case 0xF3: return writeStructuredField(s);
    default: return std::unexpected(derr(0x10030101, "command X'{:02X}'", code));
  }
}

DResult<void> Screen::writeErrorCode(stream& s) {
  size_t rowStart = size_t(errRow) * size_t(Cols);
  // Saved only for the first message, because a second one would otherwise store the first
  // message's text as the row that Reset puts back.
  if (errSaved.empty()) errSaved.assign(Buf.begin() + long(rowStart), Buf.begin() + long(rowStart) + Cols);
  std::fill_n(Buf.begin() + long(rowStart), Cols, uint8_t(0));
  int col = 0;
  // The text runs up to the next ESC, which is left in the stream for Process.
  while (!s.done() && s.data[s.off] != 0x04) {
    uint8_t b = *s.next();
    if (b == 0x13) {
      auto rc = s.take(2);
      if (!rc) return std::unexpected(rc.error());
      auto p = pos((*rc)[0], (*rc)[1]);
      if (!p) return std::unexpected(p.error());
      Cursor = *p;
      continue;
    }
    // Text past the end of the row is read and discarded, so it cannot run into the next row or
    // past the buffer.
    if (col < Cols) Buf[rowStart + size_t(col)] = b;
    ++col;
  }
  Locked = true;
  LockReason = "ERROR";
  Insert = false;
  aidQueued = false;
  return {};
}

DResult<void> Screen::roll(bool down, int lines, int top, int bottom) {
  // Limiting lines to bottom - top means at least one row is always moved, so the size below
  // cannot underflow.
  if (!(top > 0 && bottom <= Rows && bottom > top && lines <= bottom - top))
    return std::unexpected(derr(0x1005012C, "Roll of {} lines in rows {} to {}", lines, top, bottom));
  if (lines == 0) return {};
  // Rows top..bottom (1-based); the region moves by `lines` rows inside itself
  // and the vacated rows keep their bytes.
  size_t w = size_t(Cols);
  // Rolling rows 5 to 10 up by 2 moves four rows: 7 to 10 land on 5 to 8. Source and target
  // overlap, which is why memmove is used.
  size_t moved = size_t(bottom - top + 1 - lines) * w;
  uint8_t* region = Buf.data() + size_t(top - 1) * w;
  if (down)
    std::memmove(region + size_t(lines) * w, region, moved);
  else
    std::memmove(region, region + size_t(lines) * w, moved);
  return {};
}

}  // namespace tn5250
