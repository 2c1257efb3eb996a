/*
 * Recognises an MR image that packs many slices into one frame, and cuts single slices back out.
 * findMosaic settles the grid from the dataset: United Imaging images give the slice count
 * directly, while Siemens images give it through siemensCSA and parseCSA, with a plain private
 * element as the fallback. The mosaic it returns holds the grid that tile uses to locate a slice's
 * rows. An image that does not fit gives no mosaic, whereas tile reports unusable input as an
 * error.
 */
#include "rasterkit/dicom/mosaic.hpp"

#include "pkg/base/text.hpp"
#include "rasterkit/dicom/charset.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace rasterkit::dicom {

namespace {

const base::Error errDamaged = base::Error::New("dicom: Siemens CSA header is damaged");

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Text up to the first NUL.
std::string cString(std::span<const uint8_t> b) {
  const auto* s = reinterpret_cast<const char*>(b.data());
  // A name that fills its whole field has no NUL, so the span bounds the length.
  return std::string(s, strnlen(s, b.size()));
}

// The smallest n ≥ 0 with n × n ≥ v.
int64_t gridSide(int64_t v) {
  // Counting up is cheap enough, since an int slice count ends it by 46341. For 30 the result is
  // 6, as 5 × 5 is only 25.
  int64_t n = 0;
  while (n * n < v) ++n;
  return n;
}

}  // namespace

base::Result<csa> parseCSA(std::span<const uint8_t> b) {
  if (b.size() < 16 || std::memcmp(b.data(), "SV10", 4) != 0) return base::Fail(errDamaged);
  const uint32_t count = le32(&b[8]);
  if (count < 1 || count > MaxCSAElements) return base::Fail(errDamaged);
  csa out;
  size_t pos = 16;
  for (uint32_t e = 0; e < count; ++e) {
    // pos never passes b.size(), so this subtraction cannot wrap around.
    if (b.size() - pos < 84) return base::Fail(errDamaged);
    std::string name = cString(b.subspan(pos, 64));
    const uint32_t items = le32(&b[pos + 76]);
    // An item takes at least 16 bytes, so the remaining bytes bound the count before reserve
    // allocates for it.
    if (items > (b.size() - pos - 84) / 16) return base::Fail(errDamaged);
    pos += 84;
    std::vector<std::string> vals;
    vals.reserve(items);
    for (uint32_t i = 0; i < items; ++i) {
      if (b.size() - pos < 16) return base::Fail(errDamaged);
      const uint32_t len = le32(&b[pos + 4]);
      const size_t left = b.size() - pos - 16;
      if (len > left) return base::Fail(errDamaged);
      vals.emplace_back(base::TrimSpace(cString(b.subspan(pos + 16, len))));
      // Values are padded to four bytes: a length of 5 advances by 8. The last one may lack its
      // padding, hence the min.
      pos += 16 + std::min<size_t>(left, (size_t(len) + 3) / 4 * 4);
    }
    // When a name occurs twice, the later element replaces the earlier.
    out.values[name] = std::move(vals);
  }
  return out;
}

std::vector<double> csa::floats(const std::string& name, size_t n) const {
  auto it = values.find(name);
  if (it == values.end() || it->second.size() < n) return {};
  std::vector<double> out;
  for (size_t i = 0; i < n; ++i) {
    auto v = parseDecimal(it->second[i]);
    if (!v) return {};
    out.push_back(*v);
  }
  return out;
}

std::optional<csa> siemensCSA(const dataset& ds) {
  auto t = ds.privateTag(0x0029, "SIEMENS CSA HEADER", 0x10);
  if (!t) return std::nullopt;
  auto v = ds.values.find(*t);
  if (v == ds.values.end()) return std::nullopt;
  auto h = parseCSA(v->second);
  if (!h) return std::nullopt;
  return std::move(*h);
}

std::optional<mosaic> findMosaic(const dataset& ds, const pixelInfo& p) {
  if (p.frames != 1 || p.spp != 1 || p.bitsAllocated % 8 != 0 || p.bitsAllocated <= 0 || p.bitsAllocated > 32)
    return std::nullopt;
  const std::string maker = base::UpperASCII(ds.str(0x00080070));
  mosaic m;
  if (maker.starts_with("UIH")) {
    const int slices = clampToInt(ds.num(0x00651050, 0) + 0.5);
    if (slices <= 1) return std::nullopt;
    // 30 slices give 6 across and 5 down: a grid row that would hold no slice is left out.
    const int64_t across = gridSide(slices), down = (slices + across - 1) / across;
    if (p.rows % down != 0 || p.cols % across != 0) return std::nullopt;
    m.slices = slices, m.across = int(across), m.down = int(down), m.uih = true;
    auto seq = ds.seqs.find(0x00651051);
    // Positions are kept only when there is one for each slice; a single bad item drops them all.
    if (seq != ds.seqs.end() && seq->second.size() == size_t(slices)) {
      for (const auto& item : seq->second) {
        auto pos = item.nums(0x00200032);
        if (pos.size() != 3) {
          m.positions.clear();
          break;
        }
        m.positions.push_back({pos[0], pos[1], pos[2]});
      }
    }
    return m;
  }
  auto types = ds.strs(0x00080008);
  if (std::find(types.begin(), types.end(), "MOSAIC") == types.end()) return std::nullopt;
  auto header = siemensCSA(ds);
  int slices = 0;
  std::vector<double> n = header ? header->floats("NumberOfImagesInMosaic", 1) : std::vector<double>{};
  // The plain element is consulted only when the CSA header yields no number, not when its count
  // is too small.
  if (!n.empty()) {
    slices = clampToInt(n[0] + 0.5);
  } else if (auto t = ds.privateTag(0x0019, "SIEMENS MR HEADER", 0x0A)) {
    auto s = ds.shorts(*t);
    slices = s.empty() ? 0 : s[0];
  }
  if (slices <= 1) return std::nullopt;
  // The Siemens grid is square even when cells stay unused: 30 slices still make 6 × 6.
  const int64_t side = gridSide(slices);
  if (p.rows % side != 0 || p.cols % side != 0) return std::nullopt;
  m.slices = slices, m.across = m.down = int(side);
  if (header) {
    auto v = header->floats("SliceNormalVector", 3);
    if (v.size() == 3) m.normal = {v[0], v[1], v[2]};
  }
  return m;
}

base::Result<std::pair<std::vector<uint8_t>, pixelInfo>> mosaic::tile(std::span<const uint8_t> frame,
                                                                      const pixelInfo& p, int index) const {
  const base::Error shortData = base::Error::New("dicom: the mosaic's pixel data is short");
  if (p.bitsAllocated <= 0 || p.bitsAllocated % 8 != 0 || p.spp != 1 || p.rows <= 0 || p.cols <= 0 || across <= 0 ||
      down <= 0)
    return base::Fail(shortData);
  const size_t bpp = size_t(p.bitsAllocated / 8);
  // Dividing the size, rather than multiplying the dimensions, avoids overflow.
  if (frame.size() / bpp / size_t(p.cols) < size_t(p.rows)) return base::Fail(shortData);
  // The caller keeps the index within the slices; one outside the grid
  // would read past the frame.
  if (index < 0 || int64_t(index) >= int64_t(across) * down) return base::Fail(shortData);
  pixelInfo s = p;
  s.rows = p.rows / down;
  s.cols = p.cols / across;
  s.frames = slices;
  const size_t gx = size_t(index % across), gy = size_t(index / across);
  const size_t rowBytes = size_t(s.cols) * bpp;
  std::vector<uint8_t> out(size_t(s.rows) * rowBytes);
  for (size_t r = 0; r < size_t(s.rows); ++r) {
    // For slice 7 in a 6 × 6 grid of 4 × 5 tiles of 16-bit samples, the first row starts at byte
    // (4 × 30 + 5) × 2 = 250.
    size_t from = ((gy * size_t(s.rows) + r) * size_t(p.cols) + gx * size_t(s.cols)) * bpp;
    std::memcpy(out.data() + r * rowBytes, frame.data() + from, rowBytes);
  }
  return std::pair{std::move(out), s};
}

}  // namespace rasterkit::dicom
