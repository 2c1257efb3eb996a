// Prestel: the Viewdata emulation. Host bytes are decoded onto a fixed page
// of 24 rows by 40 columns of character codes and serial attributes; the page
// is rendered into cells on demand, and the user's keys and text become the
// bytes a Viewdata service expects.
//
// Serial attributes: a Viewdata attribute takes a cell of its own and acts
// along the rest of its row; some act at their own cell ("set-at"), the
// others from the next cell on ("set-after"). The page never scrolls:
// writing past the last cell wraps to the top left.
#pragma once

#include "pkg/terminal/videotex/family.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "pkg/terminal/emulator.hpp"
#include "pkg/terminal/videotex/page.hpp"

namespace terminal::videotex {

struct PrestelOptions {
  // Keep bit 7 of host bytes. When false every byte is reduced to its low 7
  // bits first: Viewdata lines carry 7 data bits and even parity.
  bool EightBit = false;
  // Prestel Plus: the repeat control and cursor coordinates based at 0x41.
  // The host can switch it with a profile sequence.
  bool Plus = false;
  // Keep the own content of a row under a double-height row instead of
  // blanking it.
  bool ShowLowerRow = false;
  // The bytes sent in answer to ENQ; empty sends nothing.
  std::string Identity = {};
};

// The most bytes a host can have waiting in the host-bound queue through ENQ
// answers: a host that sends ENQ faster than the line takes the answers
// would otherwise grow the queue without bound.
inline constexpr size_t kPrestelMaxQueuedAnswers = 4096;

class Prestel final : public VideotexPage {
 public:
  static constexpr int kCols = 40;
  static constexpr int kRows = 24;

  explicit Prestel(PrestelOptions opts);

  std::pair<int, int> Cursor() override { return {x_, y_}; }
  base::Result<size_t> Write(std::span<const uint8_t> data) override;

  // Whether Prestel Plus is in force now (the host may have switched it).
  bool Plus() const { return opts_.Plus; }

 private:
  // Decoder states; in every state but ground the next byte belongs to the
  // sequence whatever its value, controls included.
  enum prestelState : uint8_t {
    stGround = 0,
    stEscape = 1,
    stAddressRow = 2,
    stAddressColumn = 3,
    stRepeatCount = 4,
    stProfile1 = 5,
    stProfile2 = 6,
    stProfile3 = 7,
  };

  void byte(uint8_t b);
  void control(uint8_t b);
  void put(uint8_t b);
  void advance();
  void clear();
  void render() override;
  void serviceKey(terminal::Key k, terminal::Mod m) override;
  void encodeRune(char32_t r, std::string& out) const override;
  void renderRow(int row);
  bool rowHasDouble(int row) const;

  // The page: 0x20-0x7F character codes, 0x80-0x9F serial attributes (ESC
  // and the code 0x40-0x5F, plus 0x40), 0xA0-0xFF bytes kept with EightBit.
  std::array<std::array<uint8_t, kCols>, kRows> mem_{};
  int x_ = 0, y_ = 0;  // always inside the page
  prestelState state_ = stGround;
  int usRow_ = 0;  // row of a cursor address, already reduced by its base
  PrestelOptions opts_;

  uint8_t last_ = 0;     // last printable placed; 0 when there is none to repeat
  uint8_t profile_ = 0;  // profile byte of a profile sequence in progress
};

// The 6-bit pattern of a mosaic code: code bits 0-4 for the first five
// sixths and bit 6 for the bottom right one.
constexpr uint8_t mosaicPattern(uint8_t b) { return uint8_t((b & 0x1F) | ((b & 0x40) >> 1)); }

// A new Prestel emulation: page cleared to spaces, cursor home, state
// ground, reveal off. It cannot fail.
std::unique_ptr<Prestel> NewPrestel(PrestelOptions opts);

}  // namespace terminal::videotex
