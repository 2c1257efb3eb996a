// The 3270 presentation space and the data stream the host writes into it:
// buffer addresses, the Screen and its cells, the commands of an inbound
// record (Process), the orders, Erase All Unprotected, the two read replies,
// and Write Structured Field with the query replies (structured.cpp).
//
// Plain data manipulation on the caller's task: no task, no lock, no I/O.
// Every address is checked against the buffer before use, so no record can
// write outside it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/base/result.hpp"

namespace tn3270 {

// Every malformed record fails with an error that wraps this one.
inline const base::Error ErrBadDataStream = base::Error::Sentinel("tn3270: bad data stream");

// Write Structured Field may carry Outbound 3270DS, whose command may be
// another Write Structured Field: nesting deeper than this is refused, so a
// record cannot run the stack out.
inline constexpr int kMaxNesting = 8;

// A two-byte buffer address: 00 in the top bits of a is 14-bit binary, 01
// and 11 are 12-bit coded, 10 is reserved (an error that does not wrap
// ErrBadDataStream).
base::Result<int> DecodeAddr(uint8_t a, uint8_t b);

// The two bytes of an address in a reply: 12-bit coded while the buffer has
// at most 4096 cells, 14-bit binary above.
std::array<uint8_t, 2> encodeAddr(int addr, int size);

// Extended attributes of a field attribute or a character.
struct Attrs {
  uint8_t Highlight = 0;  // 00 default, F1 blink, F2 reverse, F4 underscore
  uint8_t Fg = 0;         // 00 default, F0 to F7
  uint8_t Bg = 0;         // 00 default, F0 to F7
  bool operator==(const Attrs&) const = default;
};

// Field attribute bits.
inline constexpr uint8_t kAttrProtected = 0x20;
inline constexpr uint8_t kAttrNumeric = 0x10;
inline constexpr uint8_t kAttrDisplay = 0x0C;  // 08 intensified, 0C non-display
inline constexpr uint8_t kAttrMDT = 0x01;

// The attention identifier when none is pending.
inline constexpr uint8_t kNoAID = 0x60;
// Attention identifiers of the operator's keys (PF1 to PF24 are listed by
// the terminal).
inline constexpr uint8_t kAIDEnter = 0x7D, kAIDClear = 0x6D, kAIDPA1 = 0x6C, kAIDPA2 = 0x6E, kAIDPA3 = 0x6B,
                         kAIDSysReq = 0xF0;

// One buffer position. The all-zero cell is a null character without
// attributes; writing a character, a field attribute or a null replaces all
// of it.
struct Cell {
  bool FA = false;    // holds a field attribute, not a character
  uint8_t Attr = 0;   // the field attribute byte, when FA
  uint8_t Char = 0;   // the EBCDIC character; 00 is null
  bool GE = false;    // Char is a code of the graphic escape set
  ::tn3270::Attrs Attrs;
  bool operator==(const Cell&) const = default;
};
static_assert(sizeof(Cell) == 7);

class Screen {
 public:
  // A screen at the default size, all null, cursor 0, no AID pending,
  // unlocked, without the extended data stream (the terminal turns it on).
  Screen(int defRows, int defCols, int altRows, int altCols);

  int Rows = 0, Cols = 0;
  int defRows = 0, defCols = 0;  // Erase/Write, Clear
  int altRows = 0, altCols = 0;  // Erase/Write Alternate
  std::vector<Cell> Buf;         // Rows × Cols, row-major
  int Cursor = 0;                // also where a Write begins
  bool Locked = false;
  std::string LockReason;        // "PROT", "NUM", "MORE", "SYSTEM" or empty
  bool Insert = false;
  int Alarm = 0;                 // Write control characters that sounded the alarm
  bool Extended = false;         // the display offers the extended data stream
  uint8_t aid = kNoAID;          // the AID of the last operator action
  Attrs sa;                      // character attributes set by the SA order
  uint8_t replyMode = 0;         // 00 field mode, 01 extended field mode

  // One inbound record: its command and data. Returns the unframed reply
  // (empty when the command has none). On an error no reply is due, and
  // whatever the record did before the error stays.
  base::Result<std::vector<uint8_t>> Process(std::span<const uint8_t> record);

  // Write, Erase/Write or Erase/Write Alternate of the data after the command.
  base::Error write(std::span<const uint8_t> data, bool erase, bool alternate);
  // The orders and characters after the Write control character.
  base::Error orders(std::span<const uint8_t> data);
  // The EAU command, and the operator's Erase Input.
  void eraseAllUnprotected();
  // The reply of Read Modified (all false), Read Modified All (all true) and
  // the AID keys.
  std::vector<uint8_t> readModified(uint8_t aidByte, bool all) const;
  // The reply of Read Buffer.
  std::vector<uint8_t> ReadBuffer() const;

  // Write Structured Field: the reply of a closing Read Partition, if any.
  base::Result<std::vector<uint8_t>> structuredFields(std::span<const uint8_t> data) {
    return structuredFields(data, 0);
  }
  base::Result<std::vector<uint8_t>> readPartition(std::span<const uint8_t> payload) const;
  // 88 and one query reply per code, in the order given.
  std::vector<uint8_t> queryReplies(std::span<const uint8_t> codes) const;

  // ---- Operator input (input.cpp) ----
  // None of these sends anything: only AID returns bytes, which the terminal
  // frames and sends. While Locked, the typing, erase and AID keys do
  // nothing; the cursor moves, Tab, BackTab, Home, NewLine and the insert
  // toggle work whatever the lock.

  // Insert mode off; unlocks unless the reason is "SYSTEM" (only the host
  // releases that).
  void Reset();
  // Types a character: its code page 037 byte, or 6F ("?") when it has no
  // graphic byte. Returns whether it was stored.
  bool Type(char32_t r);
  // Types one EBCDIC byte with the field checks ("PROT", "NUM", "MORE").
  bool typeByte(uint8_t b);
  bool Dup() { return typeByte(0x1C); }
  bool FieldMark() { return typeByte(0x1E); }
  void Tab();
  void BackTab();
  void Home();
  void NewLine();
  void Up();
  void Down();
  void Left();
  void Right();
  // To (col, row) of the current size; unchanged outside it.
  void MoveTo(int col, int row);
  void Delete();
  void Erase();
  void EraseEOF();
  void EraseInput();
  // The reply to send for an attention identifier, or nothing when locked.
  std::optional<std::vector<uint8_t>> AID(uint8_t a);
  // The last position of the cursor's field (insert, Delete, EraseEOF).
  int fieldLast() const;

  // Terms of the data stream and of operator input.
  bool Formatted() const;
  // The position of the field attribute governing p, or -1 when unformatted.
  int governing(int p) const;
  // True for a field attribute itself and inside a protected field (the
  // data stream's "protected"; the word is taken in C++).
  bool isProtected(int p) const;
  // The first position of the next unprotected field after p (searching
  // round the buffer), or -1.
  int nextUnprotected(int p) const;
  void setMDT(int p);
  void resize(int rows, int cols);
  void lock(std::string reason) {
    Locked = true;
    LockReason = std::move(reason);
  }
  int size() const { return static_cast<int>(Buf.size()); }

 private:
  base::Result<std::vector<uint8_t>> process(std::span<const uint8_t> record, int depth);
  base::Result<std::vector<uint8_t>> structuredFields(std::span<const uint8_t> data, int depth);
  int wrap(int p) const { return p + 1 == size() ? 0 : p + 1; }
};

// The supported query codes, in the order of the Summary reply.
inline constexpr std::array<uint8_t, 6> kQueryCodes = {0x80, 0x81, 0x86, 0x87, 0x88, 0xA6};

}  // namespace tn3270
