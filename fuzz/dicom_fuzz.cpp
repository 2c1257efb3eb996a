// DICOM: bytes as a whole file, and as a dataset behind a made-up preamble
// and meta information whose transfer syntax the first byte picks, through
// parse (with and without header-only mode), every accessor on every element
// and sequence item, frames under pixel descriptions taken from the data,
// mosaics and their tiles, CSA headers, and text in the character sets of a
// list. Views must stay inside the data; nothing may crash.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "rasterkit/dicom/charset.hpp"
#include "rasterkit/dicom/dataset.hpp"
#include "rasterkit/dicom/mosaic.hpp"

namespace {

using namespace rasterkit::dicom;

const char* const syntaxes[] = {
    "1.2.840.10008.1.2",      "1.2.840.10008.1.2.1",    "1.2.840.10008.1.2.1.99", "1.2.840.10008.1.2.2",
    "1.2.840.10008.1.2.5",    "1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.4.70", "1.2.840.10008.1.2.4.90",
};

const std::vector<std::vector<std::string>> charsets = {
    {},
    {"ISO_IR 100"},
    {"", "ISO 2022 IR 87"},
    {"ISO 2022 IR 13", "ISO 2022 IR 87", "ISO 2022 IR 159"},
    {"", "ISO 2022 IR 149"},
    {"", "ISO 2022 IR 58"},
    {"ISO_IR 192"},
    {"GB18030"},
    {"ISO 2022 IR 100", "ISO 2022 IR 126", "ISO 2022 IR 166"},
};

void within(std::span<const uint8_t> part, const uint8_t* lo, const uint8_t* hi) {
  if (!part.empty() && (part.data() < lo || part.data() + part.size() > hi)) __builtin_trap();
}

void exercise(const dataset& ds, std::span<const uint8_t> data, int depth) {
  const auto cs = ds.strs(SpecificCharacterSetTag);
  for (const auto& [t, v] : ds.values) {
    (void)ds.str(t);
    (void)ds.num(t, 0);
    (void)ds.nums(t);
    (void)ds.strs(t);
    (void)ds.shorts(t);
    (void)ds.texts(t, cs);
    if (v.size() >= 16 && v[0] == 'S') (void)parseCSA(v);
  }
  for (const auto& [t, items] : ds.seqs)
    for (const auto& item : items)
      if (depth < 20) exercise(item, data, depth + 1);
  if (depth > 0) return;

  pixelInfo p;
  auto s = [&](tag t, int def) {
    auto v = ds.shorts(t);
    return v.empty() ? def : int(v[0]);
  };
  p.rows = s(0x00280010, 0);
  p.cols = s(0x00280011, 0);
  p.spp = s(0x00280002, 1);
  p.bitsAllocated = s(0x00280100, 8);
  p.planar = s(0x00280006, 0) == 1;
  p.photometric = ds.str(0x00280004);
  p.frames = std::max(1, std::min(clampToInt(ds.num(0x00280008, 1)), 64));
  if (int64_t(p.rows) * p.cols > 4'000'000) return;
  for (int i = 0; i < p.frames; ++i) {
    pixelInfo q = p;
    auto f = ds.frame(q, i);
    if (f && !f->held) within(f->view, ds.pixels.data(), ds.pixels.data() + ds.pixels.size());
    (void)ds.frameFragments(p.frames, i);
  }
  if (auto m = findMosaic(ds, p)) {
    pixelInfo q = p;
    auto f = ds.frame(q, 0);
    if (f) {
      for (int i = 0; i < m->slices && i < 64; ++i) {
        auto t = m->tile(f->view, p, i);
        if (t && t->first.size() != size_t(t->second.rows) * size_t(t->second.cols) * size_t(p.bitsAllocated / 8))
          __builtin_trap();
      }
    }
  }
}

void run(std::span<const uint8_t> file) {
  for (bool headerOnly : {true, false}) {
    auto ds = parse(file, headerOnly);
    if (!ds) continue;
    const uint8_t* lo = file.data();
    const uint8_t* hi = file.data() + file.size();
    if (ds->inflated) {
      lo = ds->inflated->data();
      hi = lo + ds->inflated->size();
    }
    for (const auto& [t, v] : ds->values) within(v, lo, hi);
    for (const auto& f : ds->fragments) within(f, lo, hi);
    exercise(*ds, file, 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  run(in);
  if (size == 0) return 0;
  // The same bytes as a dataset behind a preamble and meta information.
  std::string ts = syntaxes[data[0] % std::size(syntaxes)];
  if (ts.size() % 2) ts.push_back('\0');
  std::vector<uint8_t> file(128, 0);
  file.insert(file.end(), {'D', 'I', 'C', 'M', 0x02, 0x00, 0x10, 0x00, 'U', 'I', uint8_t(ts.size()), 0});
  file.insert(file.end(), ts.begin(), ts.end());
  file.insert(file.end(), in.begin() + 1, in.end());
  run(file);
  // Text in each character set.
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)decodeText(text, charsets[data[0] % charsets.size()]);
  (void)parseCSA(in.subspan(1));
  return 0;
}
