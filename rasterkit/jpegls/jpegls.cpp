#include "rasterkit/jpegls/jpegls.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "rasterkit/format/format.hpp"
#include "rasterkit/jpegls/scan.hpp"

namespace rasterkit::jpegls {

namespace {

constexpr size_t kConfigBytes = size_t(1) << 20;

base::Error cutShort() { return base::Error::New("jpegls: the data are cut short"); }

uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }

class decoder {
 public:
  explicit decoder(std::span<const uint8_t> d) : data_(d), budget_("jpegls") {}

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
    for (auto& c : img.Components) {
      auto d = budget_.Vector<uint16_t>(size_t(c.Width) * size_t(c.Height));
      if (!d) return d.error();
      c.Data = std::move(*d);
    }
    image_ = std::move(img);
    framed_ = true;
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
};

}  // namespace

base::Result<Image> DecodeImage(std::span<const uint8_t> data) { return decoder(data).decode(); }

base::Result<std::shared_ptr<image::Image>> Image::ToImage() const {
  format::Budget budget("jpegls");
  const image::Rectangle r = image::Rect(0, 0, Width, Height);
  const uint32_t M = (uint32_t(1) << Precision) - 1;
  // Samples scaled to 16 bits through a table of every value (at most
  // 2^16), not a division each; a value past M (damaged data) is computed.
  std::vector<uint16_t> scaled(size_t(M) + 1);
  for (uint32_t v = 0; v <= M; ++v) scaled[v] = uint16_t((v * 65535u + M / 2) / M);
  auto scale = [M, t = scaled.data()](uint16_t s) {
    return s <= M ? t[s] : uint16_t((uint32_t(s) * 65535u + M / 2) / M);
  };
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
  format::Register(f);
}

}  // namespace rasterkit::jpegls
