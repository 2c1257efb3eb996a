// The run-length (RLE8, RLE4, OS/2 RLE24) and OS/2 1-D modified Huffman
// decoders of the BMP codec.
#include <fmt/format.h>

#include <cstring>

#include "rasterkit/bmp/header.hpp"

namespace rasterkit::bmp {

// Walks the stream of byte pairs with a cursor (line, column), where line counts in file order.
// For RLE8 and RLE4 it fills a colour image and an index image side by side, because only the end
// of the data shows which one can be returned. Truncated data ends the walk and keeps the pixels
// set so far; the only errors come from the budget.
base::Result<std::shared_ptr<image::Image>> header::decodeRLE(std::span<const uint8_t> data,
                                                                format::Budget& b) const {
  const image::Rectangle r = image::Rect(0, 0, width, height);
  auto rgba = b.Image<image::NRGBA>(r);  // transparent black at first
  if (!rgba) return base::Fail(rgba.error());
  const bool rle24 = compression == 4;
  const bool rle4 = compression == 2;
  // The indices, rows of width bytes top first: the image itself when the
  // runs cover every pixel.
  std::shared_ptr<image::Paletted> indices;
  // RLE24 pixels carry their own colours, so there are no indices to keep and ipix stays null;
  // putIndex must not be called for them.
  if (!rle24) {
    auto p = b.Paletted(r, palette);
    if (!p) return base::Fail(p.error());
    indices = *p;
  }
  uint8_t* pix = (*rgba)->Pix().data();
  const size_t stride = size_t((*rgba)->Stride());
  uint8_t* ipix = indices ? indices->Pix().data() : nullptr;
  const size_t istride = indices ? size_t(indices->Stride()) : 0;

  const size_t n = data.size();
  size_t pos = 0;
  // 64-bit because runs past the right edge keep adding up to 255 to column until an end of line,
  // which may never come.
  int64_t line = 0, column = 0;
  // Counts distinct pixels, not writes: a pixel counts only while its alpha is still 0, so runs
  // that overlap after a delta can't make an image with gaps look complete.
  uint64_t written = 0;
  auto rowOf = [&](int64_t l) { return size_t(topDown ? l : height - 1 - l); };
  auto putIndex = [&](uint8_t i) {
    if (column < width) {
      size_t y = rowOf(line);
      uint8_t* d = pix + stride * y + size_t(column) * 4;
      if (d[3] == 0) ++written;
      // An index beyond the palette takes the colour of entry 0 in the RGBA image.
      const auto& c = palette[i < palette.size() ? i : 0];
      d[0] = c.R, d[1] = c.G, d[2] = c.B, d[3] = 0xff;
      ipix[istride * y + size_t(column)] = i;
    }
    ++column;
  };
  auto putColor = [&](const uint8_t* bgr) {
    if (column < width) {
      uint8_t* d = pix + stride * rowOf(line) + size_t(column) * 4;
      if (d[3] == 0) ++written;
      d[0] = bgr[2], d[1] = bgr[1], d[2] = bgr[0], d[3] = 0xff;
    }
    ++column;
  };

  // Both operands are unsigned, so pos must never pass n, or n - pos would wrap to a huge count.
  // The line test also ends the walk after a delta that jumps below the image.
  while (n - pos >= 2 && line < height) {
    const uint8_t first = data[pos], second = data[pos + 1];
    if (first != 0) {
      if (rle24) {
        // An RLE24 run is a count and three colour bytes; with fewer left there is no whole colour
        // to repeat.
        if (n - pos < 4) break;
        // Pixels past the right edge only move the column.
        int64_t k = std::min<int64_t>(first, std::max<int64_t>(0, width - column));
        for (int64_t i = 0; i < k; ++i) putColor(&data[pos + 1]);
        column += first - k;
        pos += 4;
      } else {
        // Clips the loop to what is left of the row: at column 6 of 8, a run of 5 draws 2 pixels
        // and the other 3 are added to column below. The inner max keeps k at 0 once column is
        // past the edge.
        int64_t k = std::min<int64_t>(first, std::max<int64_t>(0, width - column));
        // An RLE4 run alternates the two halves of the byte, high half first: 5 pixels of 0x12
        // give 1, 2, 1, 2, 1.
        for (int64_t i = 0; i < k; ++i) putIndex(rle4 ? (i % 2 == 0 ? second >> 4 : second & 0xf) : second);
        column += first - k;
        pos += 2;
      }
      continue;
    }
    if (second == 0) {  // end of line
      ++line, column = 0, pos += 2;
    } else if (second == 1) {  // end of bitmap
      break;
    } else if (second == 2) {  // delta
      if (n - pos < 4) break;
      // Skipped pixels aren't touched, so they stay transparent unless a later run sets them. The
      // line can only grow.
      column += data[pos + 2], line += data[pos + 3];
      pos += 4;
    } else {  // absolute run
      const size_t count = second;
      // Data bytes in the run. Values 0 to 2 were taken as escapes above, so count is at least 3;
      // 5 RLE4 pixels take (5 + 1) / 2 = 3 bytes.
      const size_t t = rle24 ? 3 * count : rle4 ? (count + 1) / 2 : count;
      const uint8_t* run = &data[pos + 2];
      const size_t avail = n - pos - 2;
      bool cut = false;
      for (size_t i = 0; i < count; ++i) {
        if (rle24) {
          // Availability is tested pixel by pixel, so a run cut off by the end of the data still
          // yields the pixels it holds.
          if (3 * i + 3 > avail) { cut = true; break; }
          putColor(run + 3 * i);
        } else if (rle4) {
          if (i / 2 >= avail) { cut = true; break; }
          putIndex(i % 2 == 0 ? run[i / 2] >> 4 : run[i / 2] & 0xf);
        } else {
          if (i >= avail) { cut = true; break; }
          putIndex(run[i]);
        }
      }
      if (cut) break;
      // Absolute runs are padded to an even length: 3 RLE8 indices advance 2 + 3 + 1 = 6 bytes.
      pos += 2 + t + t % 2;
      // A last run may lack its padding byte, which puts pos one past n; leaving here keeps the
      // subtraction in the loop test from wrapping.
      if (pos > n) break;
    }
  }
  if (!rle24 && written == uint64_t(width) * uint64_t(height)) return std::shared_ptr<image::Image>(indices);
  return std::shared_ptr<image::Image>(*rgba);
}

namespace {

// One entry of the modified Huffman tables: code length, code bits, run.
struct Code {
  uint8_t len;
  uint16_t bits;
  uint16_t run;
};

// The T.4 modified Huffman codes: terminating codes for runs 0 to 63,
// make-up codes 64 to 1728, and the extended make-up codes 1792 to 2560
// that both colours share.
#define C(s, run) Code{uint8_t(sizeof(s) - 1), bitsOf(s), run}
// Leading zeros vanish in the value, so it identifies a code only together with its length: "0111"
// and "00111" are both 7, but mean white runs of 2 and 10.
constexpr uint16_t bitsOf(const char* s) {
  uint16_t v = 0;
  for (; *s; ++s) v = uint16_t(v << 1 | (*s == '1'));
  return v;
}

constexpr Code whiteCodes[] = {
    C("00110101", 0), C("000111", 1), C("0111", 2), C("1000", 3), C("1011", 4), C("1100", 5), C("1110", 6),
    C("1111", 7), C("10011", 8), C("10100", 9), C("00111", 10), C("01000", 11), C("001000", 12),
    C("000011", 13), C("110100", 14), C("110101", 15), C("101010", 16), C("101011", 17), C("0100111", 18),
    C("0001100", 19), C("0001000", 20), C("0010111", 21), C("0000011", 22), C("0000100", 23),
    C("0101000", 24), C("0101011", 25), C("0010011", 26), C("0100100", 27), C("0011000", 28),
    C("00000010", 29), C("00000011", 30), C("00011010", 31), C("00011011", 32), C("00010010", 33),
    C("00010011", 34), C("00010100", 35), C("00010101", 36), C("00010110", 37), C("00010111", 38),
    C("00101000", 39), C("00101001", 40), C("00101010", 41), C("00101011", 42), C("00101100", 43),
    C("00101101", 44), C("00000100", 45), C("00000101", 46), C("00001010", 47), C("00001011", 48),
    C("01010010", 49), C("01010011", 50), C("01010100", 51), C("01010101", 52), C("00100100", 53),
    C("00100101", 54), C("01011000", 55), C("01011001", 56), C("01011010", 57), C("01011011", 58),
    C("01001010", 59), C("01001011", 60), C("00110010", 61), C("00110011", 62), C("00110100", 63),
    C("11011", 64), C("10010", 128), C("010111", 192), C("0110111", 256), C("00110110", 320),
    C("00110111", 384), C("01100100", 448), C("01100101", 512), C("01101000", 576), C("01100111", 640),
    C("011001100", 704), C("011001101", 768), C("011010010", 832), C("011010011", 896),
    C("011010100", 960), C("011010101", 1024), C("011010110", 1088), C("011010111", 1152),
    C("011011000", 1216), C("011011001", 1280), C("011011010", 1344), C("011011011", 1408),
    C("010011000", 1472), C("010011001", 1536), C("010011010", 1600), C("011000", 1664),
    C("010011011", 1728),
    C("00000001000", 1792), C("00000001100", 1856), C("00000001101", 1920), C("000000010010", 1984),
    C("000000010011", 2048), C("000000010100", 2112), C("000000010101", 2176), C("000000010110", 2240),
    C("000000010111", 2304), C("000000011100", 2368), C("000000011101", 2432), C("000000011110", 2496),
    C("000000011111", 2560)};

constexpr Code blackCodes[] = {
    C("0000110111", 0), C("010", 1), C("11", 2), C("10", 3), C("011", 4), C("0011", 5), C("0010", 6),
    C("00011", 7), C("000101", 8), C("000100", 9), C("0000100", 10), C("0000101", 11), C("0000111", 12),
    C("00000100", 13), C("00000111", 14), C("000011000", 15), C("0000010111", 16), C("0000011000", 17),
    C("0000001000", 18), C("00001100111", 19), C("00001101000", 20), C("00001101100", 21),
    C("00000110111", 22), C("00000101000", 23), C("00000010111", 24), C("00000011000", 25),
    C("000011001010", 26), C("000011001011", 27), C("000011001100", 28), C("000011001101", 29),
    C("000001101000", 30), C("000001101001", 31), C("000001101010", 32), C("000001101011", 33),
    C("000011010010", 34), C("000011010011", 35), C("000011010100", 36), C("000011010101", 37),
    C("000011010110", 38), C("000011010111", 39), C("000001101100", 40), C("000001101101", 41),
    C("000011011010", 42), C("000011011011", 43), C("000001010100", 44), C("000001010101", 45),
    C("000001010110", 46), C("000001010111", 47), C("000001100100", 48), C("000001100101", 49),
    C("000001010010", 50), C("000001010011", 51), C("000000100100", 52), C("000000110111", 53),
    C("000000111000", 54), C("000000100111", 55), C("000000101000", 56), C("000001011000", 57),
    C("000001011001", 58), C("000000101011", 59), C("000000101100", 60), C("000001011010", 61),
    C("000001100110", 62), C("000001100111", 63),
    C("0000001111", 64), C("000011001000", 128), C("000011001001", 192), C("000001011011", 256),
    C("000000110011", 320), C("000000110100", 384), C("000000110101", 448), C("0000001101100", 512),
    C("0000001101101", 576), C("0000001001010", 640), C("0000001001011", 704), C("0000001001100", 768),
    C("0000001001101", 832), C("0000001110010", 896), C("0000001110011", 960), C("0000001110100", 1024),
    C("0000001110101", 1088), C("0000001110110", 1152), C("0000001110111", 1216),
    C("0000001010010", 1280), C("0000001010011", 1344), C("0000001010100", 1408),
    C("0000001010101", 1472), C("0000001011010", 1536), C("0000001011011", 1600),
    C("0000001100100", 1664), C("0000001100101", 1728),
    C("00000001000", 1792), C("00000001100", 1856), C("00000001101", 1920), C("000000010010", 1984),
    C("000000010011", 2048), C("000000010100", 2112), C("000000010101", 2176), C("000000010110", 2240),
    C("000000010111", 2304), C("000000011100", 2368), C("000000011101", 2432), C("000000011110", 2496),
    C("000000011111", 2560)};
#undef C
// 64 terminating codes, 27 make-up codes in steps of 64 up to 1728 and 13 extended ones up to
// 2560. A dropped table line fails the build here.
static_assert(std::size(whiteCodes) == 104 && std::size(blackCodes) == 104);

// The codes by length and bits: run + 1, 0 where no code has that form.
struct Lookup {
  // Indexed by length, up to 13, then by value. Each table is over 200 KB, which is why run keeps
  // its two as statics.
  uint16_t at[14][1 << 13] = {};
  explicit Lookup(std::span<const Code> codes) {
    // The added 1 lets a run of 0, a real code, be told from an empty slot.
    for (const Code& c : codes) at[c.len][c.bits] = uint16_t(c.run + 1);
  }
};

const base::Error& notT4() {
  static const base::Error e = base::Error::New("not a T.4 code");
  return e;
}

// Bits taken from the most significant bit of each byte first.
class bitReader {
 public:
  explicit bitReader(std::span<const uint8_t> d) : data_(d), total_(uint64_t(d.size()) * 8) {}

  bool peek(int n, uint32_t& v) const {
    // Reads without consuming. pos_ moves only over bits known to exist, so the subtraction can't
    // wrap.
    if (total_ - pos_ < uint64_t(n)) return false;
    v = 0;
    for (int i = 0; i < n; ++i) {
      uint64_t p = pos_ + uint64_t(i);
      v = v << 1 | ((data_[p >> 3] >> (7 - (p & 7))) & 1);
    }
    return true;
  }

  // Skips end-of-line codes (eleven 0 bits and a 1) and the fill bits in
  // front of them.
  void skipEOL() {
    for (;;) {
      uint32_t v;
      // A 12-bit value of 0 or 1 means at least eleven zero bits, which begin no run code. The
      // inner loop then consumes zeros up to and including the next 1, and the outer loop repeats
      // for several end-of-line codes in a row.
      if (!peek(12, v) || v > 1) return;
      for (;;) {
        // Zeros up to the end of the data leave nothing to read, so the next codeOf reports the
        // failure.
        if (pos_ >= total_) return;
        uint64_t p = pos_++;
        if ((data_[p >> 3] >> (7 - (p & 7))) & 1) break;
      }
    }
  }

  base::Result<uint32_t> codeOf(const Lookup& t) {
    // No code is the start of another in the same colour, so the first length that matches is the
    // right one. Running out of bits gives the same error as an unknown code, and a failure
    // consumes nothing.
    for (int len = 2; len <= 13; ++len) {
      uint32_t v;
      if (!peek(len, v)) return base::Fail(notT4());
      if (uint16_t run = t.at[len][v]) {
        pos_ += uint64_t(len);
        return uint32_t(run - 1);
      }
    }
    return base::Fail(notT4());
  }

  // Make-up codes and one terminating code, summed (64-bit: a chain of
  // make-up codes can pass 2^31).
  base::Result<uint64_t> run(bool black) {
    static const Lookup white(whiteCodes), blk(blackCodes);
    uint64_t sum = 0;
    for (;;) {
      auto c = codeOf(black ? blk : white);
      if (!c) return base::Fail(c.error());
      sum += *c;
      // Values below 64 are terminating codes and end the run. A white run of 200 is 192 then 8; a
      // run of exactly 64 still needs a terminating 0 after it.
      if (*c < 64) return sum;
    }
  }

 private:
  std::span<const uint8_t> data_;
  uint64_t total_;
  uint64_t pos_ = 0;
};

}  // namespace

base::Result<std::shared_ptr<image::Image>> header::decodeHuffman(std::span<const uint8_t> data,
                                                                    format::Budget& b) const {
  auto img = b.Paletted(image::Rect(0, 0, width, height), palette);
  if (!img) return base::Fail(img.error());
  bitReader br(data);
  for (int line = 0; line < height; ++line) {
    // End-of-line codes are accepted only between rows; one inside a row matches no run code and
    // fails the decode.
    br.skipEOL();
    uint8_t* row = (*img)->Row(topDown ? line : height - 1 - line);
    uint64_t column = 0;
    // Each row begins with a white run, so a row whose first pixel is black starts with a white
    // run of 0, which leaves column alone and just flips the colour.
    bool black = false;
    while (column < uint64_t(width)) {
      auto run = br.run(black);
      if (!run)
        return base::Fail(base::Error::Wrap(fmt::format("bmp: reading row {} of {}", line + 1, height), run.error()));
      // White runs write nothing, so their pixels keep the index the new image started with; black
      // pixels get index 1.
      if (black) {
        // A run may reach beyond the row, so the fill is clipped to the width: at column 90 of
        // 100, a run of 64 sets 10 pixels. The full run is still added to column, which ends the
        // row.
        uint64_t end = std::min<uint64_t>(column + *run, uint64_t(width));
        std::memset(row + column, 1, size_t(end - column));
      }
      column += *run;
      black = !black;
    }
  }
  return std::shared_ptr<image::Image>(*img);
}

}  // namespace rasterkit::bmp
