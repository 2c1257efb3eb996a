/*
 * Writes an image as a Secondary Capture DICOM file in explicit VR little endian. Encode supplies
 * the random source and the clock to encodeWith, which checks the size, copies the pixels into one
 * buffer as 8-bit grey or interleaved RGB, and draws the UIDs. It then lists the dataset's
 * elements and has writeElements turn them into bytes. The file meta information is built in a
 * buffer of its own first, because its length has to be written in front of it.
 */
#include "rasterkit/dicom/encode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "rasterkit/format/format.hpp"

namespace rasterkit::dicom {

namespace {

constexpr std::string_view SecondaryCaptureImageStorage = "1.2.840.10008.5.1.4.1.1.7";
constexpr std::string_view ExplicitVRLittleEndianUID = "1.2.840.10008.1.2.1";

// These VRs have a header of 12 bytes, with two reserved zero bytes and a 32-bit length. The
// others use 8 bytes with a 16-bit length, so a wrong answer here would shift everything a reader
// finds after the element.
bool longLength(std::string_view vr) {
  for (std::string_view v : {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"})
    if (v == vr) return true;
  return false;
}

void put16(std::vector<uint8_t>& out, uint32_t v) { out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8)}); }
void put32(std::vector<uint8_t>& out, uint32_t v) {
  out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
}

std::string us(uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; }

// The element header of a value of len bytes (len already even).
void header(std::vector<uint8_t>& out, uint32_t tag, std::string_view vr, uint32_t len) {
  // Group and element are two separate 16-bit numbers, so the tag can't go through put32:
  // 0x00280010 is written as 28 00 10 00.
  put16(out, tag >> 16);
  put16(out, tag & 0xFFFF);
  out.insert(out.end(), vr.begin(), vr.end());
  if (longLength(vr)) {
    put16(out, 0);
    put32(out, len);
  } else {
    put16(out, len);
  }
}

}  // namespace

// Elements are written in the order given, so the caller lists them by ascending tag. DICOM values
// have even length: a UID of 19 characters is written as 20 with a NUL, other text gets a space,
// and the stored length includes the padding.
void writeElements(std::vector<uint8_t>& out, const std::vector<elem>& elems) {
  for (const auto& e : elems) {
    const bool pad = e.val.size() % 2 != 0;
    header(out, e.tag, e.vr, uint32_t(e.val.size() + pad));
    out.insert(out.end(), e.val.begin(), e.val.end());
    if (pad) out.push_back(e.vr == "UI" || e.vr == "OB" ? 0x00 : 0x20);
  }
}

// "2.25." is the standard root for UIDs made from a UUID written as a decimal number. An error is
// passed on as it is, and encodeWith puts the prefix on it.
base::Result<std::string> newUID(const platform::RandomSource& source) {
  auto n = platform::RandomDecimal128(source);
  if (!n) return base::Fail(n.error());
  return "2.25." + *n;
}

// Every check and allocation that can return an error comes before the first byte is added to out,
// so a failed call leaves its contents as they were.
base::Error encodeWith(std::vector<uint8_t>& out, const image::Image& img, const platform::RandomSource& source,
                       std::time_t now) {
  const image::Rectangle r = img.Bounds();
  const int w = r.Dx(), h = r.Dy();
  if (w < 1 || h < 1 || w > 65535 || h > 65535)
    return base::Error::New(fmt::format("dicom: can't write an image of {} × {} pixels: 1 to 65535 a side", w, h));
  const auto* grey = dynamic_cast<const image::Gray*>(&img);
  const size_t spp = grey ? 1 : 3;
  // Needs 64 bits: 65535 × 65535 × 3 is about 12.9 billion. A grey image of the largest size still
  // fits the length field, so the limit below affects RGB alone.
  const uint64_t pixelBytes = uint64_t(w) * uint64_t(h) * spp;
  // The Pixel Data length field has 32 bits, 0xFFFFFFFF meaning undefined.
  if (pixelBytes + (pixelBytes & 1) > 0xFFFFFFFE)
    return base::Error::New(
        fmt::format("dicom: can't write an image of {} × {} pixels: more than 4 GiB of pixel data", w, h));

  format::Budget budget("dicom");
  if (auto err = budget.Reserve(size_t(pixelBytes))) return err;
  std::string pix;
  try {
    pix.resize(size_t(pixelBytes));
  } catch (const std::bad_alloc&) {
    return base::Error::New(fmt::format("dicom: the image is too large to hold: {} bytes", pixelBytes));
  }
  char* o = pix.data();
  if (grey) {
    for (int y = r.Min.Y; y < r.Max.Y; ++y, o += w) std::memcpy(o, grey->Row(y), size_t(w));
  } else if (const auto* rgba = dynamic_cast<const image::RGBA*>(&img)) {
    for (int y = r.Min.Y; y < r.Max.Y; ++y) {
      const uint8_t* row = rgba->Row(y);
      // Copies the first three bytes of each four-byte pixel, which drops alpha.
      for (int x = 0; x < w; ++x, o += 3) std::memcpy(o, row + 4 * size_t(x), 3);
    }
  } else {
    for (int y = r.Min.Y; y < r.Max.Y; ++y)
      for (int x = r.Min.X; x < r.Max.X; ++x, o += 3) {
        auto c = image::color::ToRGBA(img.At(x, y));
        o[0] = char(c.R), o[1] = char(c.G), o[2] = char(c.B);
      }
  }

  // The same instance UID goes into (0008,0018) and into (0002,0003) of the meta information,
  // which must agree. Study and series get new UIDs with each call, so two written images never
  // share a series.
  auto sop = newUID(source);
  if (!sop) return base::Error::Wrap("dicom: no random numbers for a UID", sop.error());
  auto tm = platform::LocalTime(now);
  if (!tm) return base::Error::Wrap("dicom: the local time", tm.error());
  const std::string date = fmt::format("{:04d}{:02d}{:02d}", tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday);
  const std::string time = fmt::format("{:02d}{:02d}{:02d}", tm->tm_hour, tm->tm_min, tm->tm_sec);
  auto study = newUID(source);
  if (!study) return base::Error::Wrap("dicom: no random numbers for a UID", study.error());
  auto series = newUID(source);
  if (!series) return base::Error::Wrap("dicom: no random numbers for a UID", series.error());

  std::vector<elem> ds = {
      {0x00080016, "UI", std::string(SecondaryCaptureImageStorage)},
      {0x00080018, "UI", *sop},
      {0x00080020, "DA", date},
      {0x00080023, "DA", date},
      {0x00080030, "TM", time},
      {0x00080033, "TM", time},
      {0x00080050, "SH", ""},
      {0x00080060, "CS", "OT"},
      {0x00080064, "CS", "WSD"},
      {0x00080090, "PN", ""},
      {0x00100010, "PN", ""},
      {0x00100020, "LO", ""},
      {0x00100030, "DA", ""},
      {0x00100040, "CS", ""},
      {0x0020000D, "UI", *study},
      {0x0020000E, "UI", *series},
      {0x00200010, "SH", ""},
      {0x00200011, "IS", "1"},
      {0x00200013, "IS", "1"},
      {0x00200020, "CS", ""},
      {0x00200060, "CS", ""},
      {0x00280002, "US", us(uint16_t(spp))},
      {0x00280004, "CS", grey ? "MONOCHROME2" : "RGB"},
  };
  // Planar configuration applies to colour alone; 0 means interleaved samples, as pix holds them.
  // It is added here to keep the tags ascending between (0028,0004) and (0028,0010).
  if (!grey) ds.push_back({0x00280006, "US", us(0)});
  for (auto e : std::initializer_list<elem>{
           {0x00280010, "US", us(uint16_t(h))},
           {0x00280011, "US", us(uint16_t(w))},
           {0x00280100, "US", us(8)},
           {0x00280101, "US", us(8)},
           {0x00280102, "US", us(7)},
           {0x00280103, "US", us(0)},
       })
    ds.push_back(std::move(e));
  ds.push_back({0x7FE00010, "OB", std::move(pix)});

  std::vector<uint8_t> meta;
  writeElements(meta, {
                          {0x00020001, "OB", std::string("\x00\x01", 2)},
                          {0x00020002, "UI", std::string(SecondaryCaptureImageStorage)},
                          {0x00020003, "UI", *sop},
                          {0x00020010, "UI", std::string(ExplicitVRLittleEndianUID)},
                          {0x00020012, "UI", std::string(ImplementationClassUID)},
                          {0x00020013, "SH", std::string(ImplementationVersionName)},
                      });
  try {
    // Room for the preamble and "DICM" (132), the group length element (8 + 4), the meta
    // information and the pixels, with 1024 bytes for the small elements. The size comes from
    // pixelBytes because pix has been moved from.
    out.reserve(out.size() + 132 + 12 + meta.size() + size_t(pixelBytes) + 1024);
  } catch (const std::bad_alloc&) {
    return base::Error::New(fmt::format("dicom: the image is too large to hold: {} bytes", pixelBytes));
  }
  out.insert(out.end(), 128, 0);
  out.insert(out.end(), {'D', 'I', 'C', 'M'});
  // The group length counts the bytes after its own element up to the end of the meta information,
  // which is exactly meta.size().
  std::string groupLength(4, '\0');
  for (int i = 0; i < 4; ++i) groupLength[size_t(i)] = char(meta.size() >> (8 * i));
  writeElements(out, {{0x00020000, "UL", groupLength}});
  out.insert(out.end(), meta.begin(), meta.end());
  writeElements(out, ds);
  return {};
}

base::Error Encode(std::vector<uint8_t>& out, const image::Image& img) {
  return encodeWith(out, img, platform::SecureRandom, std::time(nullptr));
}

}  // namespace rasterkit::dicom
