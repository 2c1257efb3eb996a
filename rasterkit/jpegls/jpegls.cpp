#include "rasterkit/jpegls/jpegls.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <set>

#include "rasterkit/format/format.hpp"
#include "rasterkit/jpegls/scan.hpp"

namespace rasterkit::jpegls {

namespace {

constexpr size_t kConfigBytes = size_t(1) << 20;

base::Error cutShort() { return base::Error::New("jpegls: the data are cut short"); }

uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }

// Samples of M = 2^P − 1 at most scaled to 16 bits, (s × 65535 + ⌊M / 2⌋) / M,
// through a table of every value (at most 2^16) rather than a division each;
// a value past M (damaged data) is computed.
class Scale {
 public:
  explicit Scale(int precision) : M_((uint32_t(1) << precision) - 1), table_(size_t(M_) + 1) {
    for (uint32_t v = 0; v <= M_; ++v) table_[v] = uint16_t((v * 65535u + M_ / 2) / M_);
  }
  uint16_t operator()(uint16_t s) const { return s <= M_ ? table_[s] : uint16_t((uint32_t(s) * 65535u + M_ / 2) / M_); }

 private:
  uint32_t M_;
  std::vector<uint16_t> table_;
};

// Bytes of one band: a few rows of a wide picture, well inside the
// second-level cache between the rows made and the writer that reads them.
constexpr size_t kBandBytes = size_t(256) << 10;

// Image's picture made a band of rows at a time from the lines of one scan
// that codes every component at full size, so the planes are never held:
// the same kind and the same pixels as Image::ToImage.
class BandLines final : public detail::Lines {
 public:
  BandLines(const Image& img, const detail::ScanHeader& h, image::BandSink& sink)
      : img_(img), sink_(sink), scale_(img.Precision), step_(h.ilv == 1 ? h.comps[0]->V : 1) {
    colour_ = img.Components.size() >= 3;
    for (auto* c : h.comps) {
      const size_t frameIndex = size_t(c - img.Components.data());
      channel_.push_back(frameIndex < (colour_ ? 3u : 1u) ? int(frameIndex) : -1);
    }
  }

  base::Error Start() {
    using M = image::color::Model;
    const int W = img_.Width;
    const M model = colour_ ? M::RGBA64 : img_.Precision > 8 ? M::Gray16 : M::Gray;
    const size_t rowBytes = size_t(W) * (colour_ ? 8 : img_.Precision > 8 ? 2 : 1);
    rows_ = std::max(step_, int(std::min<size_t>(size_t(img_.Height), kBandBytes / rowBytes)) / step_ * step_);
    const image::Rectangle r = image::Rect(0, 0, W, rows_);
    try {
      if (model == M::RGBA64) {
        auto b = image::RGBA64::New(r);
        // Opaque: alpha is written once and the lines fill the rest.
        for (int y = 0; y < rows_; ++y) {
          uint8_t* row = b->Row(y);
          for (int x = 0; x < W; ++x) row[8 * size_t(x) + 6] = row[8 * size_t(x) + 7] = 0xFF;
        }
        keep(b);
      } else if (model == M::Gray16) {
        keep(image::Gray16::New(r));
      } else {
        keep(image::Gray::New(r));
      }
    } catch (const std::bad_alloc&) {
      return base::Error::Wrap("jpegls", format::ErrTooLarge);
    }
    return sink_.Start(model, W, img_.Height, true);
  }

  void Line(size_t comp, int row, const uint16_t* s) override {
    const int ch = channel_[comp];
    if (ch < 0) return;
    uint8_t* o = row0_ + size_t(row - first_) * stride_;
    const int W = img_.Width;
    if (colour_) {
      o += 2 * ch;
      for (int x = 0; x < W; ++x, o += 8) {
        const uint16_t v = scale_(s[x]);
        o[0] = uint8_t(v >> 8), o[1] = uint8_t(v);
      }
    } else if (img_.Precision > 8) {
      for (int x = 0; x < W; ++x) {
        const uint16_t v = scale_(s[x]);
        o[2 * x] = uint8_t(v >> 8), o[2 * x + 1] = uint8_t(v);
      }
    } else {
      for (int x = 0; x < W; ++x) o[x] = uint8_t(scale_(s[x]) >> 8);
    }
    if (ch == 0) done_ = row + 1;
  }

  // Every component of the scan has sent the group's lines: the band goes
  // out when the next group would not fit, or at the picture's end.
  base::Error Group() override {
    const int n = done_ - first_;
    if (n == 0 || (n + step_ <= rows_ && done_ < img_.Height)) return {};
    const auto err = n == rows_ ? sink_.Band(first_, *band_) : sink_.Band(first_, *part_(n));
    first_ = done_;
    return err;
  }

 private:
  template <class Kind>
  void keep(std::shared_ptr<Kind> b) {
    band_ = b;
    row0_ = b->Row(0);
    stride_ = size_t(b->Stride());
    part_ = [b](int n) -> std::shared_ptr<image::Image> { return b->SubImage(image::Rect(0, 0, b->Bounds().Dx(), n)); };
  }

  const Image& img_;
  image::BandSink& sink_;
  Scale scale_;
  int step_;            // picture rows a group brings
  bool colour_ = false;
  std::vector<int> channel_;  // per scan component: its channel, or -1 when not shown
  std::shared_ptr<image::Image> band_;
  uint8_t* row0_ = nullptr;  // the band's first row
  size_t stride_ = 0;
  std::function<std::shared_ptr<image::Image>(int)> part_;  // the band's first n rows
  int rows_ = 1;   // rows of the band
  int first_ = 0;  // picture row of the band's first row
  int done_ = 0;   // picture rows made
};

class decoder {
 public:
  // With sink set, the picture goes to it as decode runs: a band of rows at
  // a time when the first scan codes every component at full size (the
  // components' planes are then never made), else decode returns the image
  // as without it.
  explicit decoder(std::span<const uint8_t> d, image::BandSink* sink = nullptr)
      : data_(d), budget_("jpegls"), sink_(sink) {}

  // The picture has gone to the sink.
  bool Streamed() const { return streamed_; }

  base::Result<Image> decode() {
    // SOI, possibly after fill bytes.
    size_t p = 0;
    while (p < data_.size() && data_[p] == 0xFF) ++p;
    if (p == 0 || p >= data_.size() || data_[p] != 0xD8)
      return base::Fail("jpegls: not a JPEG-LS image (no SOI)");
    pos_ = p + 1;
    int scans = 0;
    for (;;) {
      auto m = marker();
      if (!m) {
        if (image_ && scans > 0) return std::move(*image_);
        return base::Fail(m.error());
      }
      const int code = *m;
      if (code == 0xD9) {
        if (image_ && scans > 0) return std::move(*image_);
        return base::Fail("jpegls: no scan");
      }
      if (code == 0x01 || (code >= 0xD0 && code <= 0xD7)) continue;
      if (code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC)
        return base::Fail(fmt::format("jpegls: a JPEG frame (SOF{}), not JPEG-LS", code - 0xC0));
      if (code == 0xDC) {
        if (data_.size() - pos_ < 2) return base::Fail(cutShort());
      }
      auto seg = segment();
      if (!seg) return base::Fail(seg.error());
      base::Error err;
      switch (code) {
        case 0xF7:
          err = frame(*seg);
          break;
        case 0xF8:
          err = lse(*seg);
          break;
        case 0xDA:
          if (!image_ || !framed_) {
            err = base::Error::New("jpegls: SOS before SOF55");
            break;
          }
          err = scan(*seg);
          ++scans;
          break;
        case 0xDD:
          // A restart interval of 1 to 4 bytes (an empty segment means none).
          if (seg->size() > 4) {
            err = base::Error::New(fmt::format("jpegls: a restart interval of {} bytes", seg->size()));
            break;
          }
          restart_ = 0;
          for (uint8_t b : *seg) restart_ = restart_ << 8 | b;
          break;
        default:
          break;  // DHT, APPn, COM, DNL and the rest: skipped
      }
      if (err) return base::Fail(err);
    }
  }

 private:
  base::Result<int> marker() {
    if (pos_ >= data_.size() || data_[pos_] != 0xFF) return base::Fail(fmt::format("jpegls: no marker at byte {}", pos_));
    while (pos_ < data_.size() && data_[pos_] == 0xFF) ++pos_;
    if (pos_ >= data_.size()) return base::Fail(cutShort());
    return int(data_[pos_++]);
  }

  base::Result<std::span<const uint8_t>> segment() {
    if (data_.size() - pos_ < 2) return base::Fail(cutShort());
    const uint32_t l = be16(&data_[pos_]);
    if (l < 2 || data_.size() - pos_ - 2 < l - 2) return base::Fail(fmt::format("jpegls: a marker segment of length {}", l));
    auto s = data_.subspan(pos_ + 2, l - 2);
    pos_ += l;
    return s;
  }

  base::Error frame(std::span<const uint8_t> s) {
    if (framed_) return base::Error::New("jpegls: a second frame");
    if (s.size() < 6) return cutShort();
    const int P = s[0];
    const int Y = int(be16(&s[1])), X0 = int(be16(&s[3]));
    const int nf = s[5];
    if (P < 2 || P > 16) return base::Error::New(fmt::format("jpegls: {} bits a sample", P));
    if (nf == 0 || s.size() < 6 + 3 * size_t(nf)) return base::Error::New(fmt::format("jpegls: {} components", nf));
    if (Y == 0) return base::Error::New("jpegls: the height is given later (DNL), which this decoder does not read");
    int X = X0;
    if (X == 0) {
      if (image_ && image_->Width > 0)
        X = image_->Width;
      else
        return base::Error::New("jpegls: the width is 0 and no LSE gives it");
    }
    if (auto err = format::CheckSize(X, Y)) return base::Error::Wrap("jpegls", err);
    Image img;
    img.Width = X;
    img.Height = Y;
    img.Precision = P;
    img.Components.resize(size_t(nf));
    int hmax = 1, vmax = 1;
    for (int i = 0; i < nf; ++i) {
      auto& c = img.Components[size_t(i)];
      c.ID = s[6 + 3 * i];
      c.H = s[7 + 3 * i] >> 4;
      c.V = s[7 + 3 * i] & 15;
      if (c.H < 1 || c.H > 4 || c.V < 1 || c.V > 4)
        return base::Error::New(fmt::format("jpegls: sampling factors {} × {}", c.H, c.V));
      hmax = std::max(hmax, c.H);
      vmax = std::max(vmax, c.V);
    }
    const int64_t cap = 4 * format::MaxPixels.load();
    int64_t samples = 0;
    int lines = 0;
    for (auto& c : img.Components) {
      c.Width = int((int64_t(X) * c.H + hmax - 1) / hmax);
      c.Height = int((int64_t(Y) * c.V + vmax - 1) / vmax);
      samples += int64_t(c.Width) * c.Height;
      if (samples > cap) return base::Error::New("jpegls: too many samples");
      lines = std::max(lines, c.Height);
    }
    // Every line is coded in at least one bit (a run to its end, at the
    // least): data that cannot hold that are cut short. Refused before the
    // samples are allocated, so such a file costs its own size.
    if (!format::CanCarry(data_.size() - pos_, uint64_t(lines), 8)) return cutShort();
    image_ = std::move(img);
    framed_ = true;
    if (!sink_) return makePlanes();
    return {};
  }

  base::Error makePlanes() {
    for (auto& c : image_->Components) {
      auto d = budget_.Vector<uint16_t>(size_t(c.Width) * size_t(c.Height));
      if (!d) return d.error();
      c.Data = std::move(*d);
    }
    planes_ = true;
    return {};
  }

  base::Error lse(std::span<const uint8_t> s) {
    if (s.empty()) return cutShort();
    switch (s[0]) {
      case 1:
        if (s.size() < 11) return cutShort();
        presets_.maxVal = uint16_t(be16(&s[1]));
        presets_.t1 = uint16_t(be16(&s[3]));
        presets_.t2 = uint16_t(be16(&s[5]));
        presets_.t3 = uint16_t(be16(&s[7]));
        presets_.reset = uint16_t(be16(&s[9]));
        return {};
      case 2:
      case 3:
        return base::Error::New("jpegls: mapping tables (palettes) are not read");
      case 4: {
        if (s.size() < 2) return cutShort();
        const size_t wxy = s[1];
        if (wxy < 2 || wxy > 4 || s.size() < 2 + 2 * wxy)
          return base::Error::New("jpegls: an oversize dimension segment of the wrong size");
        int64_t h = 0, w = 0;
        for (size_t i = 0; i < wxy; ++i) h = h << 8 | s[2 + i];
        for (size_t i = 0; i < wxy; ++i) w = w << 8 | s[2 + wxy + i];
        if (framed_) return base::Error::New("jpegls: oversize dimensions after the frame header");
        if (auto err = format::CheckSize(w, h == 0 ? 1 : h)) return base::Error::Wrap("jpegls", err);
        Image img;
        img.Width = int(w);
        img.Height = int(h);
        image_ = std::move(img);
        return {};
      }
      default:
        return base::Error::New(fmt::format("jpegls: LSE type {}", s[0]));
    }
  }

  base::Error scan(std::span<const uint8_t> s) {
    if (s.empty()) return cutShort();
    const size_t ns = s[0];
    auto& comps = image_->Components;
    if (ns == 0 || ns > comps.size() || s.size() < 2 * ns + 4)
      return base::Error::New(fmt::format("jpegls: a scan of {} components", ns));
    detail::ScanHeader h;
    for (size_t i = 0; i < ns; ++i) {
      const int id = s[1 + 2 * i], tm = s[2 + 2 * i];
      if (tm != 0) return base::Error::New("jpegls: mapping tables (palettes) are not read");
      Component* found = nullptr;
      for (auto& c : comps)
        if (c.ID == id) found = &c;
      if (!found) return base::Error::New(fmt::format("jpegls: the scan names component {}, which the frame has not", id));
      if (!scanned_.insert(found).second) return base::Error::New(fmt::format("jpegls: component {} is in two scans", id));
      h.comps.push_back(found);
    }
    h.near = s[1 + 2 * ns];
    h.ilv = s[2 + 2 * ns];
    h.pt = s[3 + 2 * ns] & 15;
    h.precision = image_->Precision;
    if (h.ilv > 2 || (h.ilv == 0 && ns > 1) || h.pt >= h.precision)
      return base::Error::New(fmt::format("jpegls: interleave {} with {} components, point transform {}", h.ilv, ns, h.pt));
    if (h.ilv == 2)
      for (auto* c : h.comps)
        if (c->Width != h.comps[0]->Width || c->Height != h.comps[0]->Height)
          return base::Error::New("jpegls: sample interleave of components of different sizes");
    h.restart = int(std::min<uint64_t>(restart_, INT32_MAX));
    h.presets = presets_;
    if (!planes_) {
      // Every component at full size and alike, so that each group brings
      // the same picture rows of every one.
      bool whole = ns == comps.size();
      for (auto& c : comps)
        whole = whole && c.Width == image_->Width && c.Height == image_->Height && c.H == comps[0].H &&
                c.V == comps[0].V;
      if (whole) {
        BandLines lines(*image_, h, *sink_);
        if (auto err = lines.Start()) return err;
        streamed_ = true;
        auto end = detail::decodeScan(data_, pos_, h, budget_, &lines);
        if (!end) return end.error();
        pos_ = *end;
        return {};
      }
      if (auto err = makePlanes()) return err;
    }
    auto end = detail::decodeScan(data_, pos_, h, budget_);
    if (!end) return end.error();
    pos_ = *end;
    return {};
  }

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  format::Budget budget_;
  std::optional<Image> image_;
  detail::Presets presets_;
  uint64_t restart_ = 0;
  bool framed_ = false;
  std::set<const Component*> scanned_;
  image::BandSink* sink_;
  bool planes_ = false;    // the components' Data are made
  bool streamed_ = false;  // the one scan went to sink_
};

}  // namespace

base::Result<Image> DecodeImage(std::span<const uint8_t> data) { return decoder(data).decode(); }

base::Result<std::shared_ptr<image::Image>> Image::ToImage() const {
  format::Budget budget("jpegls");
  const image::Rectangle r = image::Rect(0, 0, Width, Height);
  const Scale scale(Precision);
  int hmax = 1, vmax = 1;
  for (auto& c : Components) hmax = std::max(hmax, c.H), vmax = std::max(vmax, c.V);
  // The column of component c for each x, and its row for each y.
  auto at = [&](const Component& c, int x, int y) -> uint16_t {
    const int cx = std::min(int(int64_t(x) * c.H / hmax), c.Width - 1);
    const int cy = std::min(int(int64_t(y) * c.V / vmax), c.Height - 1);
    return c.Data[size_t(cy) * size_t(c.Width) + size_t(cx)];
  };
  if (Components.empty()) return base::Fail("jpegls: 0 components");
  if (Components.size() >= 3) {
    auto img = budget.Image<image::RGBA64>(r);
    if (!img) return base::Fail(img.error());
    const Component* cs[3] = {&Components[0], &Components[1], &Components[2]};
    bool full = true;
    for (auto* c : cs) full = full && c->Width == Width && c->Height == Height;
    for (int y = 0; y < Height; ++y) {
      uint8_t* row = (*img)->Row(y);
      for (int x = 0; x < Width; ++x) {
        uint8_t* px = row + 8 * size_t(x);
        for (int k = 0; k < 3; ++k) {
          const uint16_t v = scale(full ? cs[k]->Data[size_t(y) * size_t(Width) + size_t(x)] : at(*cs[k], x, y));
          px[2 * k] = uint8_t(v >> 8);
          px[2 * k + 1] = uint8_t(v);
        }
        px[6] = px[7] = 0xFF;
      }
    }
    return std::shared_ptr<image::Image>(*img);
  }
  const Component& c = Components[0];
  if (Precision <= 8) {
    auto img = budget.Image<image::Gray>(r);
    if (!img) return base::Fail(img.error());
    for (int y = 0; y < Height; ++y) {
      uint8_t* row = (*img)->Row(y);
      for (int x = 0; x < Width; ++x) row[x] = uint8_t(scale(at(c, x, y)) >> 8);
    }
    return std::shared_ptr<image::Image>(*img);
  }
  auto img = budget.Image<image::Gray16>(r);
  if (!img) return base::Fail(img.error());
  for (int y = 0; y < Height; ++y) {
    uint8_t* row = (*img)->Row(y);
    for (int x = 0; x < Width; ++x) {
      const uint16_t v = scale(at(c, x, y));
      row[2 * x] = uint8_t(v >> 8);
      row[2 * x + 1] = uint8_t(v);
    }
  }
  return std::shared_ptr<image::Image>(*img);
}

base::Result<std::shared_ptr<image::Image>> Decode(std::span<const uint8_t> data) {
  auto img = DecodeImage(format::Cap(data));
  if (!img) return base::Fail(img.error());
  return img->ToImage();
}

base::Error DecodeBands(std::span<const uint8_t> data, image::BandSink& sink) {
  decoder d(format::Cap(data), &sink);
  auto img = d.decode();
  if (!img) return img.error();
  if (d.Streamed()) return {};
  auto out = img->ToImage();
  if (!out) return out.error();
  return image::SendWhole(**out, sink);
}

base::Result<image::Config> DecodeConfig(std::span<const uint8_t> data) {
  data = format::Cap(data, kConfigBytes);
  const base::Error notLS = base::Error::New("jpegls: not a JPEG-LS image");
  if (data.size() < 2 || data[0] != 0xFF || data[1] != 0xD8) return base::Fail(notLS);
  size_t at = data.size();
  for (size_t i = 0; i + 1 < data.size(); ++i)
    if (data[i] == 0xFF && data[i + 1] == 0xF7) {
      at = i;
      break;
    }
  if (at == data.size() || data.size() - at < 10) return base::Fail(notLS);
  const uint8_t* f = data.data() + at;
  const int P = f[4], Y = int(be16(f + 5)), X = int(be16(f + 7)), nf = f[9];
  if (auto err = format::CheckSize(X, Y)) return base::Fail(err);
  image::Config cfg;
  cfg.Width = X;
  cfg.Height = Y;
  if (nf >= 3)
    cfg.Model = P > 8 ? image::color::Model::RGBA64 : image::color::Model::RGBA;
  else
    cfg.Model = P > 8 ? image::color::Model::Gray16 : image::color::Model::Gray;
  return cfg;
}

void Register() {
  format::Format f;
  f.Name = "jpeg-ls";
  f.Description = "JPEG-LS";
  f.Extensions = {".jls"};
  f.Decode = Decode;
  f.DecodeConfig = DecodeConfig;
  f.DecodeBands = DecodeBands;
  format::Register(f);
}

}  // namespace rasterkit::jpegls
