// LZW compression in the Unix compress (.Z) stream format with codes of 9
// to 12 bits, block mode (CLEAR resets the table when the ratio drops),
// codes packed least significant bit first in groups of eight. Both sides
// work incrementally: the encoder takes any slices and hands back what it
// has encoded; the decoder takes input as it arrives and stops between
// groups when the rest has not come yet.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "pkg/base/result.hpp"

namespace filexfer {

class lzwEncoder {
 public:
  lzwEncoder();
  // Takes data in; returns what is encoded so far and not yet returned
  // (the first output starts with the three header bytes).
  std::vector<uint8_t> Write(std::span<const uint8_t> data);
  // The same into out (appended), without a fresh vector per call.
  void WriteTo(std::span<const uint8_t> data, std::vector<uint8_t>& out);
  // Ends the stream: the rest of it.
  std::vector<uint8_t> Close();
  void CloseTo(std::vector<uint8_t>& out);

 private:
  void output(int code);
  void clBlock();
  void clearDict();
  int find(int prefix, uint8_t c, uint32_t& slot) const;

  // The dictionary: (prefix code, byte) → code, open addressing.
  static constexpr uint32_t kSlots = 8192;
  std::vector<uint32_t> keys_;    // (prefix << 8 | c) + 1; 0 marks a free slot
  std::vector<uint16_t> codes_;

  std::vector<uint8_t>* out_ = nullptr;
  bool headerDone_ = false;
  std::array<uint8_t, 12> buf_{};
  int bits_ = 0;
  int nBits_ = 9;
  int maxCode_ = 511;
  int freeEnt_ = 257;
  bool clearFlag_ = false;
  int ent_ = -1;
  int64_t inCount_ = 0;
  int64_t bytesOut_ = 3;
  int64_t checkpoint_ = 10000;
  int64_t ratio_ = 0;
};

class lzwDecoder {
 public:
  lzwDecoder();
  // Appends received stream bytes to the input.
  void Feed(std::span<const uint8_t> data);
  // Decodes what it can into out (appended). Without final it stops before
  // a group that has not fully arrived; with final it also decodes a short
  // last group. ErrBadCompressedData for a damaged stream.
  base::Error run(bool final, std::vector<uint8_t>& out);
  // The same, returning the bytes.
  base::Result<std::vector<uint8_t>> run(bool final);

 private:
  // The next code, -1 when none can be had yet.
  int nextCode(bool final);
  size_t avail() const { return in_.size() - inPos_; }

  std::vector<uint8_t> in_;
  size_t inPos_ = 0;
  bool gotHeader_ = false;
  int nBits_ = 9;
  int maxCode_ = 511;
  std::array<uint16_t, 4096> prefixTab_{};
  std::array<uint8_t, 4096> suffixTab_{};
  int freeEnt_ = 257;
  int oldCode_ = 0;
  int finChar_ = 0;
  bool clear_ = false;
  std::array<uint8_t, 12> group_{};
  int groupLen_ = 0;
  int bitPos_ = 0;
  int bitLimit_ = 0;
  bool first_ = true;
  std::array<uint8_t, 4096> stack_{};
};

}  // namespace filexfer
