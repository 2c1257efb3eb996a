// Teletel: the Minitel videotex emulation. The screen is 40 columns by 25
// rows: row 0 is the status row (the host may write there; column 38 shows
// the connection letter), rows 1-24 are the page.
//
// A page cell keeps its character or mosaic with the serial attributes it was
// written with (colour, flashing, inverse, size). Zone attributes
// (background, masking, underlining) are carried by delimiter cells and act
// from the delimiter to the right, up to the next one. The host's bytes are
// decoded onto the page; it is rendered into cells on demand, and the user's
// keys and text become the bytes a Teletel service expects (function keys as
// SEP and a letter, accented letters through the G2 set).
#pragma once

#include "pkg/terminal/videotex/family.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/terminal/emulator.hpp"
#include "pkg/terminal/videotex/page.hpp"

namespace terminal::videotex {

// The most bytes a host can have waiting in the host-bound queue through
// cursor position reports: a host that asks for them faster than it reads
// them would otherwise grow the queue without bound.
inline constexpr size_t kTeletelMaxQueuedReports = 4096;

// The G2 set: characters by code, the accent codes, and the accented letters
// an accent composes with a base letter. Built once, on first use.
struct G2Char {
  uint8_t code;
  std::string_view text;
};
struct G2Accent {
  uint8_t code;
  char32_t accent;
};
struct G2Composed {
  char32_t accent;
  char base;
  char32_t letter;
};
const std::vector<G2Char>& g2Chars();
const std::vector<G2Accent>& g2Accents();
const std::vector<G2Composed>& g2Compose();

// The bytes that send rune r through the G2 set: SS2 and the code of a G2
// character, or SS2, an accent code and the base letter for an accented
// letter. Empty when r has no G2 form.
std::string g2Encode(char32_t r);

class Teletel final : public VideotexPage {
 public:
  static constexpr int kCols = 40;
  static constexpr int kRows = 25;

  Teletel();

  std::pair<int, int> Cursor() override { return {x_ < kCols ? x_ : kCols - 1, y_}; }
  base::Result<size_t> Write(std::span<const uint8_t> data) override;

  // The connection letter in the status row: "C" while connected, "F" after.
  void SetConnected(bool on) override;

  // Masked zones are the page's concealed text: SetReveal shows them, and
  // so can the host.
  // Scrolling mode (set by the host): the page scrolls instead of wrapping
  // from row 24 to row 1.
  bool Scrolling() const { return roll_; }
  bool Inserting() const { return insert_; }

 private:
  // One page cell.
  struct telCell {
    std::string text;  // the character of a text cell; "" for a space
    bool semi = false;  // a mosaic cell, shaped by pattern
    int pattern = 0;  // bit 0 top left ... bit 5 bottom right
    int fg = 0;
    bool flash = false, invert = false;
    int size = 0;    // 0 normal, 1 double height, 2 double width, 3 double size
    int dhPart = 0;  // double height: 0 upper half, 1 lower half
    int dwPart = 0;  // double width: 0 left half, 1 right half
    bool disjoin = false;  // a separated mosaic
    bool delim = false;    // sets the zone attributes from here to the right
    bool bgOnly = false;   // a delimiter that sets only the zone background
    int zbg = 0;
    bool zmask = false, zul = false;
  };

  // What a glyph is, kept for repetition.
  struct telGlyph {
    bool semi = false;
    std::string text;
    int pattern = 0;
    bool space = false, block = false;
  };

  // Decoder states; see byte().
  enum telState : uint8_t {
    stGround = 0,
    stEscape = 1,
    stAddressRow = 2,
    stAddressColumn = 3,
    stRepeat = 4,
    stG2 = 5,
    stSwallow = 6,
    stCSI = 7,
    stProtocol = 8,
    stMasking = 9,
    stDesignation = 10,
    stTransparent = 11,
  };

  // Host bytes.
  void byte(uint8_t b);
  void control(uint8_t b);
  void escape(uint8_t b);
  void csiByte(uint8_t b);
  void csiRun(uint8_t final, const std::vector<int64_t>& params);
  void printable(uint8_t b);
  void g2(uint8_t b);
  void transparent(uint8_t b);
  void separatorPosition(int r, int c);
  void protocol(uint8_t b);
  void maskByte(uint8_t b);

  // Page operations.
  void reset();
  void resetAttrs();
  void putGlyph(const telGlyph& g);
  telCell makeCell(const telGlyph& g);
  void wrap(int s);
  void down();
  void up();
  void left();
  void right();
  void scrollUp();
  void scrollDown();
  void clearPage();
  void fillRow();
  void eraseRow(int row);
  void eraseCells(int row, int from, int to);  // from..to inclusive
  void eraseScreen(int64_t mode);
  void insertBlanks(int n);
  void rememberRow0();
  void reportPosition();

  void render() override;
  void serviceKey(terminal::Key k, terminal::Mod m) override;
  void encodeRune(char32_t r, std::string& out) const override;

  static telCell erased();

  std::array<std::array<telCell, kCols>, kRows> mem_{};
  int x_ = 0, y_ = 1;  // x is 40 after a glyph in column 39
  // Serial attributes for the next glyphs.
  int fg_ = 7;
  bool flash_ = false;
  int size_ = 0;
  bool invert_ = false, semi_ = false;
  // Pending zone attributes, taken by the next delimiter.
  int lbg_ = 0;
  bool lmask_ = false, llign_ = false, zoneDirty_ = false;
  bool roll_ = false, insert_ = false;
  // Decoder state.
  telState st_ = stGround;
  int usRow_ = 0;
  int proLeft_ = 0;
  std::string pro_;
  char32_t accent_ = 0;  // a pending G2 accent
  std::string csi_;
  telGlyph last_;
  bool haveLast_ = false;
  struct {
    int x = 0, y = 1, fg = 7;
    bool flash = false;
    int size = 0;
    bool invert = false, semi = false;
  } saved_;
  char status_ = 0;  // the connection letter; 0 for none
};

// A new Teletel emulation: the page erased, the cursor at (0, 1), white on
// black, no connection letter. It cannot fail.
std::unique_ptr<Teletel> NewTeletel();

}  // namespace terminal::videotex
