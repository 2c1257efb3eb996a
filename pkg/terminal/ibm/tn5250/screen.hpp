// The display of an IBM 5250 work station (24 × 80, or also 27 × 132 on a
// wide display) and the 5250 data stream the host writes into it: the TN5250
// record header (ParseRecord), the commands of one record (Process), Write To
// Display with its orders and fields (wtd.cpp), the read replies (read.cpp)
// and the Save Screen image (image.cpp).
//
// Plain data manipulation on the caller's task: no task, no lock, no I/O.
// Every write goes through a checked position, so no record can write outside
// Buf; replies are queued in `out` for the owner to take and send.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/base/result.hpp"

namespace tn5250 {

// Every malformed record header fails with an error that wraps this one.
inline const base::Error ErrBadRecord = base::Error::Sentinel("tn5250: bad record header");

// The query reply promises the host at most this many input fields, so the
// format table never holds more (and a Save Screen image stays far below the
// largest record a 2-byte length can frame).
inline constexpr int kMaxFields = 256;
// Field control words kept per field.
inline constexpr int kMaxFCW = 16;
// Start of Header parameters.
inline constexpr int kMaxHeader = 7;
// The 10-byte record header leaves this much room for a reply's data under
// the 2-byte record length.
inline constexpr size_t kMaxReplyData = 65535 - 10;

// A data-stream error with its 5250 negative-response code.
struct DataError {
  uint32_t Code = 0;
  std::string Msg;
  // "tn5250: <message> (<code as 8 upper-case hex digits>)".
  std::string Error() const;
  base::Error AsError() const { return base::Error::New(Error()); }
};

template <class T>
using DResult = std::expected<T, DataError>;

struct Header {
  uint8_t Flags = 0;
  uint8_t Opcode = 0;
  bool operator==(const Header&) const = default;
};

// One record for the host.
struct Reply {
  ::tn5250::Header Header;
  std::vector<uint8_t> Data;
  bool operator==(const Reply&) const = default;
};

// A record split by ParseRecord; Data views the record given.
struct Record {
  ::tn5250::Header Header;
  std::span<const uint8_t> Data;
};

// The header and command bytes of one inbound record (TELNET escapes already
// removed); every failure wraps ErrBadRecord.
base::Result<Record> ParseRecord(std::span<const uint8_t> rec);

// The bytes of one outbound record: the 10-byte header (length, 12 A0, 00 00,
// 04, flags, 00, opcode) and the data. Fails when the length does not fit in
// its two bytes, so a record is never framed with a wrong length.
base::Result<std::vector<uint8_t>> EncodeRecord(const Reply& r);

// Field format word bits.
inline constexpr uint16_t kFFWBypass = 0x2000;
inline constexpr uint16_t kFFWDup = 0x1000;
inline constexpr uint16_t kFFWMDT = 0x0800;
inline constexpr uint16_t kFFWShift = 0x0700;
inline constexpr uint16_t kFFWSigned = 0x0700;
inline constexpr uint16_t kFFWAutoEnter = 0x0080;
inline constexpr uint16_t kFFWFieldExitRequired = 0x0040;
inline constexpr uint16_t kFFWMonocase = 0x0020;
inline constexpr uint16_t kFFWMandatoryEnter = 0x0008;

// AID codes; F1 to F12 are 31 to 3C, F13 to F24 B1 to BC.
inline constexpr uint8_t kAIDEnter = 0xF1, kAIDHelp = 0xF3, kAIDRollDown = 0xF4, kAIDRollUp = 0xF5,
                         kAIDPrint = 0xF6, kAIDClear = 0xBD;

struct Field {
  int Start = 0;  // first data position; the attribute stands at Start − 1
  int Len = 0;    // data positions, at least 1
  uint16_t FFW = 0;
  std::vector<uint16_t> FCW;  // at most kMaxFCW, kept, never interpreted
  uint8_t Attr = 0x20;        // 20 to 3F

  uint16_t shift() const { return FFW & kFFWShift; }
  bool signed_() const { return shift() == kFFWSigned; }
  bool Bypass() const { return (FFW & kFFWBypass) != 0; }
  bool Modified() const { return (FFW & kFFWMDT) != 0; }
  int size() const { return Len; }
  // The last data position: a signed-numeric field longer than one position
  // keeps its sign in the position after it.
  int last() const { return (signed_() && Len > 1) ? Start + Len - 2 : Start + Len - 1; }
  bool operator==(const Field&) const = default;
};

// What Process returns: the replies queued while running the record (the
// negative response last after a failure) and the first error.
struct Processed {
  std::vector<Reply> Replies;
  std::optional<DataError> Err;
};

// The byte reader over a record's command bytes. A failed read does not
// advance.
struct stream {
  std::span<const uint8_t> data;
  size_t off = 0;

  bool done() const { return off >= data.size(); }
  size_t remaining() const { return data.size() - off; }
  DResult<uint8_t> next();
  DResult<std::span<const uint8_t>> take(long n);
  DResult<int> u16();
};

class Screen {
 public:
  // 24 × 80, also 27 × 132 when wide; cleared and locked "SYSTEM".
  explicit Screen(bool wide);

  int Rows = 0, Cols = 0;
  int defRows = 24, defCols = 80;
  int altRows = 0, altCols = 0;
  std::vector<uint8_t> Buf;  // Rows × Cols EBCDIC bytes and attributes (20 to 3F)
  std::vector<Field> Fields;  // the format table, in screen order, never overlapping
  int Cursor = 0;
  bool Locked = false;
  std::string LockReason;  // "" when unlocked, "SYSTEM", "ERROR" or an operator code
  bool Insert = false;
  int Alarm = 0;
  bool MessageWaiting = false;
  int home = -1;
  bool masterMDT = false;
  uint8_t readCmd = 0;  // 42, 52 or 82 while a read waits for an AID
  bool aidQueued = false;
  uint8_t aidCode = 0;
  std::vector<uint8_t> header;  // the last Start of Header, 0 to 7 bytes
  int errRow = 0;
  std::vector<uint8_t> errSaved;  // the error row before the first message, or empty
  std::vector<Reply> out;

  int size() const { return Rows * Cols; }
  bool wide() const { return altRows != 0; }

  // Runs the commands of one record.
  Processed Process(const Header& h, std::span<const uint8_t> data);

  // The queued replies; the list is emptied.
  std::vector<Reply> takeReplies();

  // ---- Operator input ----
  // Types one character at the cursor with the field's checks; false when
  // the keyboard is locked or the character is refused (an operator error).
  bool Type(char32_t r);
  void FieldExit();
  void FieldPlus();
  void FieldMinus();
  void Dup();
  void Delete();
  void Erase();
  void EraseEOF();
  void EraseInput();
  void Tab();
  void BackTab();
  void Home();
  void FieldEnd();
  void Up();
  void Down();
  void Left();
  void Right();
  // Column and row, 0-based; nothing outside the display.
  void MoveTo(int col, int row);
  void Reset();
  void Help();
  void Attention();
  void SysReq();
  void AID(uint8_t code);

  // Internal operations, public for the package's tests and its terminal.
  void clearUnit(int rows, int cols);
  void clearFormatTable();
  void lock();
  void cc1(uint8_t b);
  void cc2(uint8_t b);
  DResult<int> pos(int row, int col) const;
  DResult<void> command(uint8_t code, stream& s);
  Processed reject(const DataError& e);
  DResult<void> writeErrorCode(stream& s);
  DResult<void> roll(bool down, int lines, int top, int bottom);

  DResult<void> writeToDisplay(stream& s);
  DResult<int> startField(stream& s, int p);
  DResult<void> writeStructuredField(stream& s);
  std::vector<uint8_t> queryReply() const;

  bool dataKey(uint8_t aid) const;
  std::vector<uint8_t> fieldData(const Field& f, bool trim, bool keepNulls) const;
  std::vector<uint8_t> readReply(uint8_t cmd, uint8_t aid) const;

  std::vector<uint8_t> save() const;

  // The field under position p (bypass fields included), or none.
  Field* fieldAt(int p);
  const Field* fieldAt(int p) const;
  // The field under the cursor when it takes input; otherwise operator
  // error 0005 and none.
  Field* inputField();
  void opError(std::string_view code);
  int firstField() const;
  // The next input field's Start after position q (wrapping to the first);
  // the cursor when there is no input field.
  int nextInput(int q) const;
  void modified(Field& f);
  // The operator error code a character gets in field f at position at.
  std::optional<std::string_view> accepts(const Field& f, char32_t r, int at) const;
  void adjust(const Field& f, int last);
  void exit(Field& f, uint8_t sign);
  DResult<void> restore(std::span<const uint8_t> image);

 private:
  void queue(uint8_t flags, uint8_t opcode, std::vector<uint8_t> data);
  DResult<void> readCommand(uint8_t code, stream& s);
};

// The lock reasons of operator errors.
bool isOperatorCode(std::string_view reason);

}  // namespace tn5250
