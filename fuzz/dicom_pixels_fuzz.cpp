// DICOM pixels: a file built from the input (the leading bytes pick the
// transfer syntax, the pixel description, the photometric interpretation,
// window, rescale and palette attributes; the rest are the pixel data, native
// or as fragments), opened as a File with and without mosaic splitting and
// rendered frame by frame with the stored windows, a window and a lookup
// table from the input; also the input as a whole file through Decode and
// DecodeConfig, and as an RLE frame. Nothing may crash.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "rasterkit/dicom/dicom.hpp"

namespace {

using namespace rasterkit::dicom;

// The first three entries store pixels natively. buildFile treats every other one as encapsulated,
// so a new native syntax also needs a change to its test.
const char* const syntaxes[] = {
    "1.2.840.10008.1.2",      "1.2.840.10008.1.2.1",    "1.2.840.10008.1.2.2",    "1.2.840.10008.1.2.5",
    "1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.4.51", "1.2.840.10008.1.2.4.57", "1.2.840.10008.1.2.4.70",
    "1.2.840.10008.1.2.4.80", "1.2.840.10008.1.2.4.81", "1.2.840.10008.1.2.4.90", "1.2.840.10008.1.2.4.91",
};
const char* const photometrics[] = {"MONOCHROME1", "MONOCHROME2", "RGB", "YBR_FULL", "YBR_FULL_422",
                                    "PALETTE COLOR", "YBR_RCT", "YBR_PARTIAL_420", ""};
const int bitsChoices[] = {1, 8, 16, 32, 12};
// renderAll indexes this list with a literal 5, so it must keep at least five entries.
const char* const functions[] = {"", "LINEAR", "LINEAR_EXACT", "SIGMOID", "sigmoid"};

struct Writer {
  bool big = false;
  std::vector<uint8_t> out;
  void u16(uint16_t v) {
    if (big) {
      out.insert(out.end(), {uint8_t(v >> 8), uint8_t(v)});
    } else {
      out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8)});
    }
  }
  void u32(uint32_t v) {
    if (big) {
      u16(uint16_t(v >> 16)), u16(uint16_t(v));
    } else {
      u16(uint16_t(v)), u16(uint16_t(v >> 16));
    }
  }
  // Writes the tag group first, then one of three length forms: 32 bits with no VR when implicit,
  // two zero bytes and 32 bits for OB, OW and SQ, 16 bits otherwise. The value is copied as it
  // stands, so the caller must already have put it in the file's byte order.
  void el(uint32_t t, const char* vr, std::span<const uint8_t> v, bool implicit) {
    u16(uint16_t(t >> 16)), u16(uint16_t(t));
    std::string_view r(vr);
    if (implicit) {
      u32(uint32_t(v.size()));
    } else if (r == "OB" || r == "OW" || r == "SQ") {
      out.insert(out.end(), {uint8_t(vr[0]), uint8_t(vr[1]), 0, 0});
      u32(uint32_t(v.size()));
    } else {
      out.insert(out.end(), {uint8_t(vr[0]), uint8_t(vr[1])});
      u16(uint16_t(v.size()));
    }
    out.insert(out.end(), v.begin(), v.end());
  }
};

struct Input {
  std::span<const uint8_t> d;
  size_t at = 0;
  // Past the end this yields zeros, so a short input still builds a complete file.
  uint8_t byte() { return at < d.size() ? d[at++] : 0; }
  uint16_t word() { return uint16_t(byte() | byte() << 8); }
  std::span<const uint8_t> take(size_t n) {
    // The clamp keeps at from passing d.size(), so the subtraction here cannot wrap on a later
    // call.
    n = std::min(n, d.size() - at);
    auto s = d.subspan(at, n);
    at += n;
    return s;
  }
};

std::vector<uint8_t> buildFile(Input& in) {
  const std::string ts = syntaxes[in.byte() % std::size(syntaxes)];
  const bool implicit = ts == "1.2.840.10008.1.2", big = ts == "1.2.840.10008.1.2.2";
  const bool encapsulated = !implicit && !big && ts != "1.2.840.10008.1.2.1";
  // Optional attributes consume input only when their flag bit is set, so flags also decides what
  // the later bytes mean.
  const uint8_t shape = in.byte(), flags = in.byte();
  Writer w{big, {}};
  auto us = [&](uint32_t t, uint16_t v) {
    Writer x{big, {}};
    x.u16(v);
    w.el(t, "US", x.out, implicit);
  };
  auto text = [&](uint32_t t, const char* vr, std::string s) {
    if (s.size() % 2) s.push_back(' ');
    w.el(t, vr, std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()), implicit);
  };
  const int spp = (shape & 1) ? 3 : 1;
  // With shape 0x23, bit 0 gives 3 samples, 0x11 % 5 = 2 gives 16 bits, and 0x2 gives RGB.
  const int bits = bitsChoices[(shape >> 1) % std::size(bitsChoices)];
  us(0x00280002, uint16_t(spp));
  text(0x00280004, "CS", photometrics[(shape >> 4) % std::size(photometrics)]);
  us(0x00280006, flags & 1);
  if (flags & 2) text(0x00280008, "IS", std::to_string(1 + in.byte() % 4));
  us(0x00280010, uint16_t(1 + in.byte() % 24));
  us(0x00280011, uint16_t(1 + in.byte() % 24));
  us(0x00280100, uint16_t(bits));
  // Zero to four bits fewer than allocated, held at 1 or more: 1 allocated bit less 4 would be -3.
  us(0x00280101, uint16_t(std::max(1, bits - in.byte() % 5)));
  if (flags & 4) us(0x00280102, uint16_t(in.byte() % 33));
  us(0x00280103, (flags >> 3) & 1);
  if (flags & 16) {
    text(0x00281050, "DS", std::to_string(int(int16_t(in.word()))));
    // The backslash separates DICOM values, so this width has two values beside a single centre.
    text(0x00281051, "DS", std::to_string(in.word() % 3000) + "\\0.5");
    text(0x00281056, "CS", functions[in.byte() % std::size(functions)]);
  }
  if (flags & 32) {
    text(0x00281052, "DS", std::to_string(int(int8_t(in.byte()))));
    text(0x00281053, "DS", std::to_string(in.byte() % 4));
  }
  if (flags & 64) {
    for (uint32_t c = 0; c < 3; ++c) {
      Writer x{big, {}};
      x.u16(in.word()), x.u16(in.word()), x.u16(in.byte() % 2 ? 8 : 16);
      w.el(0x00281101 + c, "US", x.out, implicit);
      // The table's length is drawn independently of the descriptor above, so the two may
      // disagree.
      w.el(0x00281201 + c, "OW", in.take(in.byte() * 2), implicit);
    }
  }
  // The last bytes are kept for the renders' knobs.
  const size_t left = in.d.size() - std::min(in.at, in.d.size());
  // With 100 bytes left, 76 become pixels and 24 remain for renderAll; with 48 or fewer all become
  // pixels and its knobs read as zeros.
  auto rest = in.take(left > 48 ? left - 24 : left);
  if (!encapsulated) {
    w.el(PixelDataTag, bits > 8 ? "OW" : "OB", rest.first(rest.size() & ~size_t(1)), implicit);
  } else {
    w.u16(0x7FE0), w.u16(0x0010);
    w.out.insert(w.out.end(), {'O', 'B', 0, 0});
    // Undefined length: the value runs until the sequence delimiter written after the fragments.
    // The empty item that follows is the offset table.
    w.u32(0xFFFFFFFF);
    w.u16(0xFFFE), w.u16(0xE000), w.u32(0);
    // Fragments split where the data say (a byte of 0xFE ends one).
    size_t from = 0;
    // The loop runs one step past the end to flush the last fragment. The 0xFE itself is dropped,
    // so 01 FE 02 03 04 gives fragments of 1 and 3 bytes, padded to 2 and 4.
    for (size_t i = 0; i <= rest.size(); ++i)
      if (i == rest.size() || (rest[i] == 0xFE && (flags & 128))) {
        auto frag = rest.subspan(from, i - from);
        w.u16(0xFFFE), w.u16(0xE000), w.u32(uint32_t((frag.size() + 1) & ~size_t(1)));
        w.out.insert(w.out.end(), frag.begin(), frag.end());
        if (frag.size() % 2) w.out.push_back(0);
        from = i + 1;
      }
    w.u16(0xFFFE), w.u16(0xE0DD), w.u32(0);
  }
  std::vector<uint8_t> file(128, 0);
  std::string t = ts;
  if (t.size() % 2) t.push_back('\0');
  // Meta information is explicit little endian whatever the dataset's syntax, so these bytes
  // bypass Writer.
  file.insert(file.end(), {'D', 'I', 'C', 'M', 0x02, 0x00, 0x10, 0x00, 'U', 'I', uint8_t(t.size()), 0});
  file.insert(file.end(), t.begin(), t.end());
  file.insert(file.end(), w.out.begin(), w.out.end());
  return file;
}

void renderAll(File& f, Input& in) {
  const int frames = std::min(f.Frames(), 6);
  LUT lut;
  lut.First = int(int16_t(in.word()));
  lut.Bits = in.byte() % 40;
  for (int i = in.byte() % 5; i > 0; --i) lut.Data.push_back(in.word());
  // Starts one before the first frame and, with six frames or fewer, ends one past the last, to
  // exercise out-of-range indices.
  for (int i = -1; i <= frames; ++i) {
    (void)f.Image(i);
    (void)f.Render(i, Window{double(int16_t(in.word())), double(in.word() % 500) / 4, functions[in.byte() % 5], ""},
                   std::nullopt);
    (void)f.Render(i, std::nullopt, lut);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> raw(data, size);
  (void)Decode(raw);
  (void)DecodeConfig(raw);
  pixelInfo p;
  p.rows = 1 + (size ? data[0] % 16 : 0), p.cols = 3, p.spp = 3, p.bitsAllocated = 8;
  (void)decodeRLE(raw, p);
  (void)unpackBits(raw, size % 300);

  Input in{raw};
  auto file = std::make_shared<const std::vector<uint8_t>>(buildFile(in));
  // Must be read after buildFile has advanced the cursor.
  const size_t after = in.at;
  for (bool split : {false, true}) {
    auto f = File::Open(file, {.headerOnly = false, .splitMosaic = split});
    if (!f) continue;
    // A fresh cursor for each pass gives both mosaic settings the same window and table bytes.
    Input knobs{raw, after};
    renderAll(**f, knobs);
  }
  return 0;
}
