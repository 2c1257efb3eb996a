#include "pkg/terminal/graphics/sixel.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace terminal::graphics {

namespace {

// Numbers saturate: once past this, further digits are consumed unchanged.
constexpr int64_t sixelNumberCap = 0xFFFFF;
// Parameters of one raster-attribute or colour command that are kept.
constexpr int sixelMaxParams = 8;

// VT340 default palette, percent of full intensity.
constexpr uint8_t defaultPalette[16][3] = {
    {0, 0, 0},    {20, 20, 80}, {80, 13, 13}, {20, 80, 20}, {80, 20, 80}, {20, 80, 80},
    {80, 80, 20}, {53, 53, 53}, {26, 26, 26}, {33, 33, 60}, {60, 26, 26}, {33, 60, 33},
    {60, 33, 60}, {33, 60, 60}, {60, 60, 33}, {80, 80, 80},
};

inline uint8_t percent8(int64_t p) {
  p = std::clamp<int64_t>(p, 0, 100);
  return static_cast<uint8_t>((p * 255 + 50) / 100);
}

inline uint32_t packRGBA(uint8_t r, uint8_t g, uint8_t b) {
  uint8_t px[4] = {r, g, b, 255};
  uint32_t w;
  std::memcpy(&w, px, 4);
  return w;
}

// The growing pixel store. Its size (width x height) grows as the decoder
// asks for room, by doubling from 64 columns and 12 rows, and falls back to
// the exact size near the pixel limit. Pixels are 32-bit words holding R, G,
// B, A in memory order; zero is transparent.
//
// Each row is stored on its own and only as far as it has been painted, so
// growing the canvas never copies pixels. A flat store would have to be
// copied whole on every step of the exact-size fallback, which a host can
// drive one row or column at a time: hundreds of 32 MiB copies per image.
// Memory stays within width x height pixels: a row never holds more than the
// canvas width.
class sixelCanvas {
 public:
  sixelCanvas(int maxW, int maxH, int64_t maxPixels) : maxW_(maxW), maxH_(maxH), maxPixels_(maxPixels) {}

  int width() const { return w_; }
  int height() const { return h_; }
  std::vector<uint32_t>* rows() { return rows_.data(); }
  const std::vector<uint32_t>& row(int y) const { return rows_[y]; }

  // Makes sure pixel (x, y) can be stored, growing the canvas; false when it
  // cannot (beyond the maximum width, height or pixel count).
  bool room(int64_t x, int64_t y) {
    if (x >= maxW_ || y >= maxH_) return false;
    if (x < w_ && y < h_) return true;
    int64_t nw = w_, nh = h_;
    while (nw <= x) nw = std::max<int64_t>(64, nw * 2);
    while (nh <= y) nh = std::max<int64_t>(12, nh * 2);
    nw = std::min<int64_t>(nw, maxW_);
    nh = std::min<int64_t>(nh, maxH_);
    if (nw * nh > maxPixels_) {
      nw = std::max<int64_t>(w_, x + 1);
      nh = std::max<int64_t>(h_, y + 1);
      if (nw * nh > maxPixels_) return false;
    }
    w_ = static_cast<int>(nw);
    h_ = static_cast<int>(nh);
    if (rows_.size() < static_cast<size_t>(h_)) rows_.resize(static_cast<size_t>(h_));
    return true;
  }

  // Makes row r hold at least `end` pixels (end <= width): a row is stored
  // at the whole canvas width when first painted, so later paints of the
  // row need no growth until the canvas itself widens.
  void extend(std::vector<uint32_t>& r, int64_t end) const {
    (void)end;
    r.resize(static_cast<size_t>(w_), 0);
  }

 private:
  int maxW_, maxH_;
  int64_t maxPixels_;
  std::vector<std::vector<uint32_t>> rows_;
  int w_ = 0, h_ = 0;
};

class SixelDecoder {
 public:
  SixelDecoder(std::span<const uint8_t> in, int maxW, int maxH, int64_t maxPixels, int registers)
      : in_(in), maxW_(maxW), maxH_(maxH), maxPixels_(maxPixels), canvas_(maxW, maxH, maxPixels) {
    if (registers < 1 || registers > SixelMaxRegisters) registers = SixelDefaultRegisters;
    regs_.assign(static_cast<size_t>(registers), packRGBA(0, 0, 0));
    for (int i = 0; i < 16 && i < registers; i++) {
      regs_[i] = packRGBA(percent8(defaultPalette[i][0]), percent8(defaultPalette[i][1]),
                          percent8(defaultPalette[i][2]));
    }
    colour_ = regs_[0];
  }

  base::Result<RGBA> run() {
    const size_t n = in_.size();
    while (pos_ < n) {
      uint8_t b = in_[pos_++];
      if (b >= 0x3F && b <= 0x7E) {
        paint(b - 0x3F, 1);
        continue;
      }
      switch (b) {
        case '!': {
          int64_t count = number().value_or(0);
          if (pos_ < n && in_[pos_] >= 0x3F && in_[pos_] <= 0x7E) {
            paint(in_[pos_++] - 0x3F, count < 1 ? 1 : count);
          }
          break;
        }
        case '"': raster(); break;
        case '#': colour(); break;
        case '$': x_ = 0; break;
        case '-':
          x_ = 0;
          band_++;
          break;
        default: break;
      }
    }
    return finish();
  }

 private:
  // A run of decimal digits, or nothing when there is none.
  std::optional<int64_t> number() {
    const size_t n = in_.size();
    if (pos_ >= n || in_[pos_] < '0' || in_[pos_] > '9') return std::nullopt;
    int64_t v = 0;
    while (pos_ < n && in_[pos_] >= '0' && in_[pos_] <= '9') {
      if (v <= sixelNumberCap) v = v * 10 + (in_[pos_] - '0');
      pos_++;
    }
    return v;
  }

  // Numbers separated by semicolons; those beyond the eighth are skipped.
  int params(std::array<std::optional<int64_t>, sixelMaxParams>& out) {
    int count = 0;
    for (;;) {
      auto v = number();
      if (count < sixelMaxParams) out[count] = v;
      count++;
      if (pos_ < in_.size() && in_[pos_] == ';') {
        pos_++;
        continue;
      }
      break;
    }
    return std::min(count, sixelMaxParams);
  }

  void raster() {
    std::array<std::optional<int64_t>, sixelMaxParams> p{};
    if (params(p) < 4) return;
    declW_ = p[2].value_or(0);
    declH_ = p[3].value_or(0);
  }

  void colour() {
    std::array<std::optional<int64_t>, sixelMaxParams> p{};
    int count = params(p);
    if (!p[0]) return;
    size_t reg = static_cast<size_t>(*p[0] % static_cast<int64_t>(regs_.size()));
    if (count >= 5) {
      int64_t a = p[2].value_or(0), b = p[3].value_or(0), c = p[4].value_or(0);
      if (p[1] == 1) {
        auto clampInt = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, 0, 1 << 30)); };
        RGB8 rgb = hlsToRGB(clampInt(a), clampInt(b), clampInt(c));
        regs_[reg] = packRGBA(rgb.R, rgb.G, rgb.B);
      } else if (p[1] == 2) {
        regs_[reg] = packRGBA(percent8(a), percent8(b), percent8(c));
      }
    }
    colour_ = regs_[reg];
  }

  void paint(int bits, int64_t count) {
    const int64_t top = band_ * 6;
    const int64_t end = std::min<int64_t>(maxW_, x_ + count);
    if (x_ < canvas_.width() && end <= canvas_.width() && top + 6 <= canvas_.height()) {
      // Fast path: every row of the sixel lies inside the canvas. A single
      // column (the common case) is written without a branch per bit:
      // sixel bits are close to random, and mispredicted branches cost more
      // than rewriting an unchanged pixel.
      std::vector<uint32_t>* rows = canvas_.rows() + top;
      if (end - x_ == 1) {
        if (bits == 0) {
          // Nothing to paint; the sizes below still grow.
        } else {
          for (int i = 0; i < 6; i++) {
            if (static_cast<int64_t>(rows[i].size()) < end) canvas_.extend(rows[i], end);
          }
          for (int i = 0; i < 6; i++) {
            uint32_t* q = rows[i].data() + x_;
            const uint32_t keep = ((bits >> i) & 1) - 1u;  // all ones when the bit is clear
            *q = (*q & keep) | (colour_ & ~keep);
          }
        }
      } else {
        for (int i = 0; i < 6; i++) {
          if (!(bits & (1 << i))) continue;
          std::vector<uint32_t>& r = rows[i];
          if (static_cast<int64_t>(r.size()) < end) canvas_.extend(r, end);
          std::fill(r.begin() + x_, r.begin() + end, colour_);
        }
      }
    } else {
      if (!canvas_.room(x_, top)) return;
      for (int i = 0; i < 6; i++) {
        if (!(bits & (1 << i))) continue;
        if (!canvas_.room(end - 1, top + i)) continue;
        std::vector<uint32_t>& r = canvas_.rows()[top + i];
        if (static_cast<int64_t>(r.size()) < end) canvas_.extend(r, end);
        std::fill(r.begin() + x_, r.begin() + end, colour_);
      }
    }
    paintedW_ = std::max(paintedW_, end);
    paintedH_ = std::max(paintedH_, top + 6);
    x_ += count;
  }

  base::Result<RGBA> finish() {
    if (paintedW_ == 0 || paintedH_ == 0) return base::Fail(ErrSixelNoPixels);
    int64_t w = (declW_ > paintedW_ && declW_ <= maxW_) ? declW_ : paintedW_;
    int64_t h = (declH_ > paintedH_ && declH_ <= maxH_) ? declH_ : paintedH_;
    while (w * h > maxPixels_) {
      if (paintedH_ < h) {
        h = std::max(paintedH_, h / 2);
      } else if (paintedW_ < w) {
        w = std::max(paintedW_, w / 2);
      } else {
        return base::Fail(ErrSixelNoPixels);
      }
    }
    RGBA img = RGBA::New(static_cast<int>(w), static_cast<int>(h), AlphaMode::Premultiplied);
    if (img.Empty()) return base::Fail(ErrSixelNoPixels);
    int cw = static_cast<int>(std::min<int64_t>(canvas_.width(), w));
    int ch = static_cast<int>(std::min<int64_t>(canvas_.height(), h));
    for (int y = 0; y < ch; y++) {
      const std::vector<uint32_t>& r = canvas_.row(y);
      if (!r.empty()) std::memcpy(img.Row(y), r.data(), std::min<size_t>(cw, r.size()) * 4);
    }
    return img;
  }

  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  int maxW_, maxH_;
  int64_t maxPixels_;
  sixelCanvas canvas_;
  std::vector<uint32_t> regs_;
  uint32_t colour_ = 0;
  int64_t x_ = 0, band_ = 0;
  int64_t paintedW_ = 0, paintedH_ = 0;
  int64_t declW_ = 0, declH_ = 0;
};

}  // namespace

base::Result<RGBA> decodeSixel(std::span<const uint8_t> body, int maxWidth, int maxHeight,
                               int64_t maxPixels, int registers) {
  return SixelDecoder(body, maxWidth, maxHeight, maxPixels, registers).run();
}

base::Result<RGBA> decodeSixel(std::span<const uint8_t> body, int registers) {
  return decodeSixel(body, SixelMaxWidth, SixelMaxHeight, SixelMaxPixels, registers);
}

RGB8 hlsToRGB(int hue, int lightness, int saturation) {
  double l = std::clamp(lightness, 0, 100) / 100.0;
  double s = std::clamp(saturation, 0, 100) / 100.0;
  int hm = ((hue % 360) + 360) % 360;
  double h = ((hm + 240) % 360) / 360.0;
  auto to8 = [](double v) { return static_cast<uint8_t>(std::clamp(std::round(255 * v), 0.0, 255.0)); };
  if (s == 0) {
    uint8_t v = to8(l);
    return {v, v, v};
  }
  double q = l < 0.5 ? l * (1 + s) : l + s - l * s;
  double p = 2 * l - q;
  auto f = [&](double t) {
    t -= std::floor(t);
    if (t < 1.0 / 6) return p + (q - p) * 6 * t;
    if (t < 0.5) return q;
    if (t < 2.0 / 3) return p + (q - p) * (2.0 / 3 - t) * 6;
    return p;
  };
  return {to8(f(h + 1.0 / 3)), to8(f(h)), to8(f(h - 1.0 / 3))};
}

}  // namespace terminal::graphics
