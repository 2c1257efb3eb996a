// BbsFilter: PC ANSI host output (code page 437 text, colour sequences in the
// PC manner) turned into UTF-8 and the SGR sequences of an xterm.
//
// Code page 437 bytes become UTF-8; the control codes a PC shows as pictures
// (01-06, 0B, 0E-1A, 1C-1F, 7F) become those pictures, while NUL, BEL, BS,
// HT, LF, FF, CR pass. Control sequences ESC [ ... final pass unchanged
// unless they set colours: those are rewritten so that bold selects the
// bright foreground (a PC has no bold face) and, with iCE colours, blink the
// bright background (the PC's blink bit used as a fourth background bit).
// Every other ESC pair passes unchanged.
//
// State lives on between calls, so a sequence may be split anywhere across
// writes. Nothing here allocates per byte: the output goes into one buffer
// that is reused from call to call and only grows.
//
// Not thread-safe; its owner serialises calls (the session's screen lock).
#pragma once

#include "pkg/terminal/bbs/family.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace terminal::bbs {

// Parameter bytes of a control sequence kept before it counts as garbage and
// is dropped whole.
inline constexpr size_t bbsMaxSeq = 64;
// A colour parameter saturates here (the VT engine's own cap), so a
// parameter of dozens of digits is read and written back as this.
inline constexpr uint32_t bbsMaxParam = 65535;

class BbsFilter {
 public:
  explicit BbsFilter(bool ice) : ice_(ice) {}

  // Filters host bytes. The answer views the filter's buffer and stays valid
  // until the next call.
  std::span<const uint8_t> Feed(std::span<const uint8_t> in);

  bool ice() const { return ice_; }
  // The colour state the host last set (tests): fg and bg 0-7 or -1 for the
  // default.
  int fg() const { return fg_; }
  int bg() const { return bg_; }
  bool bold() const { return bold_; }
  bool blink() const { return blink_; }

 private:
  enum : uint8_t { ground, escape, csi };

  // Appends ESC [ and the sequence seq (len bytes, final byte included),
  // rewritten when it is a colour sequence. Writes at most seqOutMax bytes.
  uint8_t* control(uint8_t* o, const uint8_t* seq, size_t len);
  // The rewritten parameters of a colour sequence and its "m".
  uint8_t* colours(uint8_t* o, const uint8_t* params, size_t n);

  // The most bytes control() writes: 65 parameters (64 separators), each
  // written as at most five digits and a separator, ESC [ and "m".
  static constexpr size_t seqOutMax = 3 + (bbsMaxSeq + 1) * 6;

  bool ice_;
  uint8_t state_ = ground;
  uint8_t seqLen_ = 0;
  // The bytes after ESC [, final byte included.
  std::array<uint8_t, bbsMaxSeq + 1> seq_{};
  bool blink_ = false, bold_ = false;
  int fg_ = -1, bg_ = -1;
  std::vector<uint8_t> out_;
};

// The character code page 437 shows for byte b in ground state, as the
// filter writes it (tests and tools): 0 for a byte that passes unchanged or
// starts a sequence (00, 07-0A, 0C, 0D, 1B, 20-7E).
char32_t cp437Char(uint8_t b);

}  // namespace terminal::bbs
