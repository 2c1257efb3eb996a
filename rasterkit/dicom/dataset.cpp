/*
 * Reads a DICOM file into a dataset and hands out its values and the bytes of its frames. parse
 * reads the file meta group as explicit little-endian, sets the reader up for the transfer syntax
 * found there, and then stores elements until it meets the pixel data. reader::element and
 * reader::items call each other for nested sequences, with a depth limit. The reader leaves its
 * last VR, offset table and fragments in members, which parse picks up right after the pixel data
 * element. frame later cuts one frame out of the fragments or the plain pixels and unpacks RLE;
 * other compressed frames come back still compressed.
 */
#include "rasterkit/dicom/dataset.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstring>
#include <cmath>

#include "pkg/base/text.hpp"
#include "rasterkit/dicom/charset.hpp"
#include "rasterkit/format/format.hpp"

namespace rasterkit::dicom {

const base::Error ErrTruncated = base::Error::Wrap("dicom: reading an element", base::ErrUnexpectedEOF);

namespace {

// In explicit VR these have two reserved bytes after the VR and then a 32-bit length, so their
// header takes 12 bytes; other VRs have a 16-bit length and a header of 8.
constexpr std::array<std::string_view, 13> longLengthVRs = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ",
                                                            "SV", "UC", "UN", "UR", "UT", "UV"};

// Tags read as sequences when no VR says so (implicit VR, or VR UN).
constexpr std::array<tag, 13> sequenceTags = {
    0x52009229, 0x52009230, 0x00209113, 0x00209116, 0x00289110, 0x00289132, 0x00289145,
    0x00283010, 0x00189114, 0x00189117, 0x00189076, 0x00189226, 0x00189329,
};

struct SyntaxName {
  std::string_view uid, name;
};
// Syntaxes that parse refuses; the names serve only to make its error message readable.
constexpr SyntaxName syntaxNames[] = {
    {"1.2.840.10008.1.2.4.201", "HTJ2K Lossless"}, {"1.2.840.10008.1.2.4.203", "HTJ2K"},
    {"1.2.840.10008.1.2.4.100", "MPEG2"},           {"1.2.840.10008.1.2.4.102", "MPEG-4 AVC/H.264"},
    {"1.2.840.10008.1.2.4.107", "HEVC/H.265"},
};

// Transfer syntaxes read as explicit VR little-endian with encapsulated pixels.
constexpr std::string_view encapsulatedSyntaxes[] = {
    "1.2.840.10008.1.2.5",    "1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.4.51",
    "1.2.840.10008.1.2.4.57", "1.2.840.10008.1.2.4.70", "1.2.840.10008.1.2.4.80",
    "1.2.840.10008.1.2.4.81", "1.2.840.10008.1.2.4.90", "1.2.840.10008.1.2.4.91",
};

// Syntaxes whose frames begin with the JPEG start-of-image marker, which lets frameFragments find
// frame starts without an offset table.
constexpr std::string_view jpegSyntaxes[] = {"1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.4.51",
                                             "1.2.840.10008.1.2.4.57", "1.2.840.10008.1.2.4.70"};

bool isLongLength(std::string_view vr) {
  return std::find(longLengthVRs.begin(), longLengthVRs.end(), vr) != longLengthVRs.end();
}
bool isSequenceTag(tag t) { return std::find(sequenceTags.begin(), sequenceTags.end(), t) != sequenceTags.end(); }

// Works byte by byte, so p needs no alignment and the host's byte order doesn't matter. The caller
// must have checked that the bytes are there. The bytes 01 02 give 0x0201 little-endian and 0x0102
// big-endian.
uint16_t get16(const uint8_t* p, ByteOrder o) {
  return o == ByteOrder::Little ? uint16_t(p[0] | p[1] << 8) : uint16_t(p[0] << 8 | p[1]);
}
uint32_t get32(const uint8_t* p, ByteOrder o) {
  // The casts come before the shifts because a byte is promoted to a signed int, in which 0x80 <<
  // 24 doesn't fit.
  return o == ByteOrder::Little ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
                                : uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
}
uint64_t get64(const uint8_t* p, ByteOrder o) {
  uint64_t a = get32(p, o), b = get32(p + 4, o);
  return o == ByteOrder::Little ? a | b << 32 : a << 32 | b;
}

// White space trimmed first, then trailing NULs: "ABC \0" keeps its space.
std::string trimValue(std::string_view s) {
  s = base::TrimSpace(s);
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return std::string(s);
}

// An empty string gives no values at all, but empty values between or after backslashes are kept,
// so positions stay meaningful: "A\\B" with two backslashes gives "A", "" and "B".
std::vector<std::string> splitTrimmed(const std::string& s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t bs = s.find('\\', start);
    out.emplace_back(base::TrimSpace(std::string_view(s).substr(start, bs == std::string::npos ? std::string::npos : bs - start)));
    if (bs == std::string::npos) break;
    start = bs + 1;
  }
  return out;
}

std::string_view asText(std::span<const uint8_t> v) { return {reinterpret_cast<const char*>(v.data()), v.size()}; }

// Stores one element read into a dataset (a later tag replaces an earlier).
void store(dataset& ds, reader::Element& e) {
  // An element of undefined length arrives with an empty value, so its tag is still present in
  // values even though its content is in seqs.
  ds.values[e.t] = e.value;
  if (!e.items.empty()) {
    ds.seqs[e.t] = std::move(e.items);
  } else {
    // Without this, a repeated tag whose later element has no items would keep the items of the
    // earlier one.
    ds.seqs.erase(e.t);
  }
}

// Inflates a raw deflate stream into a buffer that grows as needed. Each pass adds as much room as
// is already filled, at least 64 KiB, up to MaxInflatedBytes: 64 KiB, then 128 KiB in total, then
// 256 KiB.
base::Result<std::shared_ptr<const std::vector<uint8_t>>> inflateRaw(std::span<const uint8_t> in) {
  z_stream zs{};
  // Negative window bits tell zlib to expect no zlib header or checksum; 15 is the largest window.
  if (inflateInit2(&zs, -15) != Z_OK) return base::Fail("dicom: inflating the dataset: zlib cannot start");
  std::vector<uint8_t> out;
  zs.next_in = const_cast<Bytef*>(in.data());
  size_t inLeft = in.size();
  int rc = Z_OK;
  while (out.size() < MaxInflatedBytes) {
    size_t chunk = std::min<size_t>(std::max<size_t>(out.size(), 1 << 16), MaxInflatedBytes - out.size());
    size_t had = out.size();
    out.resize(had + chunk);
    zs.next_out = out.data() + had;
    zs.avail_out = uInt(chunk);
    // avail_in is a uInt and may be narrower than size_t, so the input is handed over in portions.
    // next_in is set only once, as inflate moves it forward itself.
    if (zs.avail_in == 0) {
      uInt n = uInt(std::min<size_t>(inLeft, UINT_MAX));
      zs.avail_in = n;
      inLeft -= n;
    }
    rc = inflate(&zs, Z_NO_FLUSH);
    // Cuts off the part of the new room that inflate didn't fill, so that out.size() is the number
    // of real bytes before the next pass or the return.
    out.resize(had + chunk - zs.avail_out);
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR only means that no progress was possible. With all input used up and room for
    // output it means the stream was cut short; otherwise the next pass goes on.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && inLeft == 0) {
      inflateEnd(&zs);
      return base::Fail(base::Error::Wrap("dicom: inflating the dataset", base::ErrUnexpectedEOF));
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      // The message is copied before inflateEnd, since zs.msg belongs to the zlib stream.
      std::string msg = zs.msg ? zs.msg : "zlib error " + std::to_string(rc);
      inflateEnd(&zs);
      return base::Fail(base::Error::Wrap("dicom: inflating the dataset", base::Error::New(msg)));
    }
  }
  inflateEnd(&zs);
  return std::make_shared<const std::vector<uint8_t>>(std::move(out));
}

reader readerOver(std::span<const uint8_t> data, size_t pos, ByteOrder order, bool explicitVR) {
  reader r;
  r.data = data, r.pos = pos, r.order = order, r.explicitVR = explicitVR;
  return r;
}

}  // namespace

std::optional<double> parseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // Only digits, one sign in front, a point and an exponent: no letters
  // other than the exponent's, so "NaN", "Inf" and "0x1p3" stay out.
  for (char c : s)
    if (!((c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E')) return std::nullopt;
  // std::from_chars takes a leading minus but no plus, so "+1.5e3" must lose its sign to give
  // 1500.
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // The whole string has to be used: "1-2" stops at the minus and gives nothing, not 1. Numbers
  // too large for a double fail through ec.
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Converting a double outside the range of int is undefined, so the limits are tested first: 3e9
// gives INT_MAX, NaN gives 0 and 2.9 is cut to 2.
int clampToInt(double v) {
  if (std::isnan(v)) return 0;
  if (v >= double(INT_MAX)) return INT_MAX;
  if (v <= double(INT_MIN)) return INT_MIN;
  return int(v);
}

base::Error reader::need(size_t n) const {
  // Subtracting from the size, instead of adding n to pos, can't overflow for a huge length. It
  // relies on pos never being past the end, which holds as long as pos moves only over bytes that
  // were checked.
  return data.size() - pos < n ? ErrTruncated : base::Error();
}

// Reads one element at pos and leaves pos behind it. A defined length gives a value and, for
// sequences, items parsed from that value; an undefined length gives length -1 and an empty value.
// The pixel data's fragments go to the reader's members, not into the element.
base::Result<reader::Element> reader::element(int depth) {
  if (depth > MaxDepth) return base::Fail("dicom: sequences nested too deep");
  // Eight bytes is the shortest header in either form: the tag, then a VR with a 16-bit length or
  // a 32-bit length alone.
  if (auto err = need(8)) return base::Fail(err);
  Element e;
  uint16_t group = get16(&data[pos], order), el = get16(&data[pos + 2], order);
  e.t = makeTag(group, el);
  pos += 4;
  uint32_t len;
  lastVR.clear();
  // Items and delimiters, group FFFE, carry no VR even in explicit syntaxes. lastVR stays empty
  // for them and for implicit VR, which the sequence test below depends on.
  if (explicitVR && group != 0xFFFE) {
    lastVR.assign(reinterpret_cast<const char*>(&data[pos]), 2);
    if (isLongLength(lastVR)) {
      if (auto err = need(8)) return base::Fail(err);
      len = get32(&data[pos + 4], order);
      pos += 8;
    } else {
      len = get16(&data[pos + 2], order);
      pos += 4;
    }
  } else {
    len = get32(&data[pos], order);
    pos += 4;
  }
  // Both flags are worked out now because reading nested elements with this same reader overwrites
  // lastVR.
  const bool un = lastVR == "UN";
  const bool sequence = lastVR == "SQ" || ((lastVR.empty() || un) && isSequenceTag(e.t));
  if (len == 0xFFFFFFFF) {
    e.length = -1;
    if (e.t == PixelDataTag) {
      if (auto err = encapsulated()) return base::Fail(err);
      return e;
    }
    // The content of a UN element of undefined length is read as implicit VR. The old setting is
    // put back before the error check, so the elements that follow are read as before.
    bool wasExplicit = explicitVR;
    if (un) explicitVR = false;
    auto its = items(depth + 1, -1);
    explicitVR = wasExplicit;
    if (!its) return base::Fail(its.error());
    // For a tag not known as a sequence, the items were read only to find where the element ends,
    // and are dropped.
    if (sequence) e.items = std::move(*its);
    return e;
  }
  if (auto err = need(len)) return base::Fail(err);
  e.value = data.subspan(pos, len);
  e.length = len;
  pos += len;
  if (sequence) {
    // A reader over the value alone keeps a bad item length from running into the elements that
    // follow. UN content is read as implicit little-endian whatever the file's syntax.
    reader sub = readerOver(e.value, 0, un ? ByteOrder::Little : order, un ? false : explicitVR);
    auto its = sub.items(depth + 1, int64_t(len));
    // A failure in here isn't passed on: the element keeps its raw value without items, and since
    // pos is already past it, reading goes on.
    if (its) e.items = std::move(*its);
  }
  return e;
}

// Reads sequence items from pos until it reaches end or a sequence delimiter (FFFE,E0DD). An end
// of -1 means that only the delimiter closes the sequence, so running out of data is then an
// error. Each nested sequence adds one to depth, which bounds the recursion.
base::Result<std::vector<dataset>> reader::items(int depth, int64_t end) {
  if (depth > MaxDepth) return base::Fail("dicom: sequences nested too deep");
  std::vector<dataset> out;
  while (end == -1 || int64_t(pos) < end) {
    if (auto err = need(8)) return base::Fail(err);
    uint16_t group = get16(&data[pos], order), el = get16(&data[pos + 2], order);
    uint32_t len = get32(&data[pos + 4], order);
    pos += 8;
    if (group == 0xFFFE && el == 0xE000) {
      dataset item;
      // Items need the byte order themselves, because accessors such as shorts decode numbers
      // later, when the reader is gone.
      item.order = order;
      if (len == 0xFFFFFFFF) {
        // An item of undefined length runs up to an item delimiter (FFFE,E00D), which is looked
        // for before each element so that element never gets to see it.
        for (;;) {
          if (auto err = need(8)) return base::Fail(err);
          if (get16(&data[pos], order) == 0xFFFE && get16(&data[pos + 2], order) == 0xE00D) {
            pos += 8;
            break;
          }
          auto e = element(depth);
          if (!e) return base::Fail(e.error());
          store(item, *e);
        }
      } else {
        if (auto err = need(len)) return base::Fail(err);
        reader sub = readerOver(data.subspan(pos, len), 0, order, explicitVR);
        while (sub.pos < sub.data.size()) {
          auto e = sub.element(depth);
          if (!e) return base::Fail(e.error());
          store(item, *e);
        }
        pos += len;
      }
      out.push_back(std::move(item));
    } else if (group == 0xFFFE && el == 0xE0DD) {
      return out;
    } else {
      return base::Fail(fmt::format("dicom: ({:04x},{:04x}) where a sequence item should be", group, el));
    }
  }
  return out;
}

// Collects the items of encapsulated pixel data up to the sequence delimiter. The first item is
// the offset table, which may be empty, and the others are fragments, kept as spans into data.
// Numbers here are read as little-endian whatever the reader's order.
base::Error reader::encapsulated() {
  lastOffsets.clear();
  lastFragments.clear();
  for (bool first = true;; first = false) {
    if (auto err = need(8)) return err;
    uint16_t group = get16(&data[pos], ByteOrder::Little), el = get16(&data[pos + 2], ByteOrder::Little);
    uint32_t len = get32(&data[pos + 4], ByteOrder::Little);
    pos += 8;
    if (group == 0xFFFE && el == 0xE0DD) return {};
    if (group != 0xFFFE || el != 0xE000 || len == 0xFFFFFFFF)
      return base::Error::New("dicom: encapsulated pixel data that is not a list of items");
    if (auto err = need(len)) return err;
    auto v = data.subspan(pos, len);
    pos += len;
    if (first) {
      for (size_t i = 0; i + 4 <= v.size(); i += 4) lastOffsets.push_back(get32(&v[i], ByteOrder::Little));
    } else {
      lastFragments.push_back(v);
    }
  }
}

base::Result<dataset> parse(std::span<const uint8_t> file, bool headerOnly) {
  file = format::Cap(file);
  // The 128-byte preamble can hold anything; the four letters after it identify the file, and the
  // meta group starts at byte 132.
  if (file.size() < 132 || std::memcmp(file.data() + 128, "DICM", 4) != 0)
    return base::Fail("dicom: not a DICOM file (no \"DICM\" after the preamble)");
  dataset ds;
  reader r = readerOver(file, 132, ByteOrder::Little, true);
  // The meta group is explicit little-endian in every file, so the reader changes its settings
  // only after this loop has passed the last group 0002 element.
  while (r.data.size() - r.pos >= 4 && get16(&r.data[r.pos], ByteOrder::Little) == 0x0002) {
    auto e = r.element(0);
    if (!e) return base::Fail(e.error());
    if (e->t == 0x00020010) {
      // UIDs are padded to an even length, and the padding must go before ts is compared with the
      // known syntaxes.
      std::string_view v = asText(e->value);
      while (!v.empty() && (v.back() == '\0' || v.back() == ' ')) v.remove_suffix(1);
      ds.ts = v;
    }
  }
  if (ds.ts.empty()) return base::Fail("dicom: the file meta information has no transfer syntax");
  if (ds.ts == ImplicitVRLittleEndian) {
    r.explicitVR = false;
  } else if (ds.ts == ExplicitVRLittleEndian) {
  } else if (ds.ts == DeflatedExplicitVRLittleEndian) {
    // Only what follows the meta group is deflated. ds holds on to the inflated buffer because the
    // reader, and later the pixels span, point into it.
    auto in = inflateRaw(file.subspan(r.pos));
    if (!in) return base::Fail(in.error());
    ds.inflated = *in;
    r.data = std::span<const uint8_t>(*ds.inflated);
    r.pos = 0;
  } else if (ds.ts == ExplicitVRBigEndian) {
    r.order = ds.order = ByteOrder::Big;
  } else if (std::find(std::begin(encapsulatedSyntaxes), std::end(encapsulatedSyntaxes), ds.ts) ==
             std::end(encapsulatedSyntaxes)) {
    for (const auto& n : syntaxNames)
      if (n.uid == ds.ts) return base::Fail(fmt::format("dicom: can't read {} images (transfer syntax {})", n.name, ds.ts));
    return base::Fail(fmt::format("dicom: can't read transfer syntax {}", ds.ts));
  }
  while (r.pos < r.data.size()) {
    // Looking at the tag before reading the element lets a header-only parse succeed on a file
    // that is cut off inside its pixel data.
    if (headerOnly && r.data.size() - r.pos >= 4 &&
        makeTag(get16(&r.data[r.pos], r.order), get16(&r.data[r.pos + 2], r.order)) == PixelDataTag) {
      ds.atPixels = true;
      return ds;
    }
    auto e = r.element(0);
    if (!e) return base::Fail(e.error());
    if (e->t != PixelDataTag) {
      store(ds, *e);
      continue;
    }
    ds.atPixels = true;
    if (headerOnly) return ds;
    // A negative length marks undefined length, for which element has just filled lastOffsets and
    // lastFragments. They are moved out before anything else is read.
    if (e->length < 0) {
      ds.offsets = std::move(r.lastOffsets);
      ds.fragments = std::move(r.lastFragments);
    } else if (ds.order == ByteOrder::Big && r.lastVR == "OW") {
      // Big-endian OW words become little-endian; OB bytes have no order.
      std::vector<uint8_t> sw(e->value.size());
      // Swaps each pair of bytes: 12 34 becomes 34 12. The result goes into a buffer that ds owns,
      // since the input is read-only.
      for (size_t i = 0; i + 1 < e->value.size(); i += 2) sw[i] = e->value[i + 1], sw[i + 1] = e->value[i];
      ds.swappedPixels = std::make_shared<const std::vector<uint8_t>>(std::move(sw));
      ds.pixels = std::span<const uint8_t>(*ds.swappedPixels);
      ds.swapped = true;
    } else {
      ds.pixels = e->value;
    }
    return ds;
  }
  if (headerOnly) return ds;
  return base::Fail("dicom: no pixel data");
}

// ---- accessors

std::string dataset::str(tag t) const {
  auto it = values.find(t);
  return it == values.end() ? std::string() : trimValue(asText(it->second));
}

double dataset::num(tag t, double def) const {
  std::string s = str(t);
  // Only the first of several values counts: "0.5\0.6" gives 0.5. Without a backslash, find
  // returns npos and substr takes the whole string.
  auto v = parseDecimal(base::TrimSpace(std::string_view(s).substr(0, s.find('\\'))));
  return v ? *v : def;
}

std::vector<double> dataset::nums(tag t) const {
  std::vector<double> out;
  for (const auto& p : strs(t)) {
    auto v = parseDecimal(p);
    // One bad value empties the whole result, so that a caller never gets a list with shifted
    // positions.
    if (!v) return {};
    out.push_back(*v);
  }
  return out;
}

std::vector<std::string> dataset::strs(tag t) const { return splitTrimmed(str(t)); }

std::vector<uint16_t> dataset::shorts(tag t) const {
  std::vector<uint16_t> out;
  auto it = values.find(t);
  if (it == values.end()) return out;
  const auto& v = it->second;
  out.reserve(v.size() / 2);
  // Uses the order of this dataset, which items sets for nested ones too. An odd last byte is left
  // out.
  for (size_t i = 0; i + 1 < v.size(); i += 2) out.push_back(get16(&v[i], order));
  return out;
}

std::string dataset::text(tag t, const std::vector<std::string>& charset) const {
  auto it = values.find(t);
  if (it == values.end()) return {};
  // Decoding comes before trimming, and in texts before splitting, because a byte equal to a
  // backslash can be half of a multi-byte character.
  return trimValue(decodeText(asText(it->second), charset));
}

std::vector<std::string> dataset::texts(tag t, const std::vector<std::string>& charset) const {
  return splitTrimmed(text(t, charset));
}

// A private creator in element 00xx of a group reserves the elements xx00 to xxFF of that group.
// With the creator at (0029,0011), element 08 gives (0029,1108). The slot is 16 bits wide so that
// the loop can count past 0xFF and end.
std::optional<tag> dataset::privateTag(uint16_t group, std::string_view creator, uint8_t element) const {
  for (uint16_t slot = 0x10; slot <= 0xFF; ++slot)
    if (str(makeTag(group, slot)) == creator) return makeTag(group, uint16_t(slot << 8 | element));
  return std::nullopt;
}

// ---- frames

base::Result<std::vector<std::span<const uint8_t>>> dataset::frameFragments(int frames, int index) const {
  using Frags = std::vector<std::span<const uint8_t>>;
  // Picks the fragments of one frame, trying in turn an offset table, one fragment per frame, and
  // JPEG start markers. When none of them settles the split it fails instead of guessing.
  if (fragments.empty()) return base::Fail("dicom: encapsulated pixel data with no fragments");
  if (index < 0 || index >= frames) return base::Fail(fmt::format("dicom: the image has no frame {}", int64_t(index) + 1));
  std::vector<uint64_t> offs;
  auto ext = values.find(ExtendedOffsetTableTag);
  // The extended table has 64-bit offsets and wins over the basic one with its 32-bit offsets.
  if (ext != values.end() && ext->second.size() >= 8) {
    for (size_t i = 0; i + 8 <= ext->second.size(); i += 8) offs.push_back(get64(&ext->second[i], order));
  } else {
    offs.assign(offsets.begin(), offsets.end());
  }
  // With a single frame the offset says nothing new, so it is dropped and all fragments are
  // returned, even if the offset is wrong.
  if (offs.size() == 1 && frames == 1) offs.clear();
  const size_t n = fragments.size();
  if (offs.empty()) {
    if (frames == 1) return fragments;
    if (n == size_t(frames)) return Frags{fragments[size_t(index)]};
    if (std::find(std::begin(jpegSyntaxes), std::end(jpegSyntaxes), ts) == std::end(jpegSyntaxes))
      return base::Fail(fmt::format("dicom: {} fragments for {} frames and no offset table", n, frames));
    // Without offsets, a fragment starting with FF D8 begins a new frame. With five fragments, two
    // frames and markers in fragments 0 and 3, frame 0 gets fragments 0 to 2 and frame 1 gets 3
    // and 4.
    std::vector<size_t> marks;
    for (size_t k = 0; k < n; ++k)
      if (fragments[k].size() >= 2 && fragments[k][0] == 0xFF && fragments[k][1] == 0xD8) marks.push_back(k);
    if (marks.size() != size_t(frames) || marks[0] != 0)
      return base::Fail(fmt::format("dicom: {} fragments for {} frames, no offset table, and {} JPEG start-of-image markers",
                                    n, frames, marks.size()));
    size_t from = marks[size_t(index)], to = size_t(index) + 1 < marks.size() ? marks[size_t(index) + 1] : n;
    return Frags(fragments.begin() + ptrdiff_t(from), fragments.begin() + ptrdiff_t(to));
  }
  if (offs.size() != size_t(frames))
    return base::Fail(fmt::format("dicom: an offset table of {} frames for {}", offs.size(), frames));
  // Offsets count from the first fragment's item header and include the 8 header bytes of each
  // item. Fragments of 100, 50 and 60 bytes start at 0, 108 and 166, so the offsets 0 and 166 give
  // frame 0 the first two and frame 1 the third.
  std::vector<uint64_t> starts(n);
  uint64_t at = 0;
  for (size_t k = 0; k < n; ++k) {
    starts[k] = at;
    at += fragments[k].size() + 8;
  }
  auto startsAt = [&](uint64_t off) -> std::optional<size_t> {
    // The binary search works because starts rises by at least 8 from one fragment to the next.
    // Only an exact match counts.
    auto it = std::lower_bound(starts.begin(), starts.end(), off);
    if (it == starts.end() || *it != off) return std::nullopt;
    return size_t(it - starts.begin());
  };
  auto first = startsAt(offs[size_t(index)]);
  if (!first) return base::Fail(fmt::format("dicom: the offset table puts frame {} where no fragment starts", index + 1));
  // The last frame has no following offset and takes all remaining fragments.
  size_t last = n;
  if (index + 1 < frames) {
    auto next = startsAt(offs[size_t(index) + 1]);
    if (!next || *next < *first)
      return base::Fail(fmt::format("dicom: the offset table puts frame {} where no fragment starts", index + 2));
    last = *next;
  }
  return Frags(fragments.begin() + ptrdiff_t(*first), fragments.begin() + ptrdiff_t(last));
}

base::Result<Bytes> dataset::frame(pixelInfo& info, int index) const {
  if (!fragments.empty()) {
    auto frags = frameFragments(info.frames, index);
    if (!frags) return base::Fail(frags.error());
    size_t total = 0;
    for (const auto& f : *frags) total += f.size();
    std::vector<uint8_t> joined;
    joined.reserve(total);
    for (const auto& f : *frags) joined.insert(joined.end(), f.begin(), f.end());
    if (ts == RLELossless) {
      // decodeRLE writes the samples of a pixel side by side, so the caller's info is changed to
      // match the returned bytes.
      info.planar = false;
      auto cells = decodeRLE(joined, info);
      if (!cells) return base::Fail(cells.error());
      return Bytes::Own(std::move(*cells));
    }
    return Bytes::Own(std::move(joined));
  }
  using U128 = unsigned __int128;
  // Negative sizes count as zero, as they would turn into huge numbers in an unsigned type. In
  // YBR_FULL_422 two pixels share four samples: 2 rows of 3 pixels at 8 bits need 4 * 3 = 12
  // bytes, not the 18 of three full samples.
  const U128 rows = U128(std::max(info.rows, 0)), cols = U128(std::max(info.cols, 0));
  const U128 bitsAlloc = U128(std::max(info.bitsAllocated, 0)), spp = U128(std::max(info.spp, 0));
  // At most 2^31 each: the products stay far below 2^128.
  const U128 bits = info.photometric == "YBR_FULL_422" && !info.planar ? 4 * ((rows * cols + 1) / 2) * bitsAlloc
                                                                        : rows * cols * spp * bitsAlloc;
  if (bits % 8 != 0 && index > 0) return base::Fail("dicom: frames of 1-bit pixels that do not end on a byte");
  // Rounds up to whole bytes: a single 10 by 10 frame of 1-bit pixels has 100 bits and takes 13
  // bytes.
  const U128 size = (bits + 7) / 8;
  if (index < 0) return base::Fail(fmt::format("dicom: the image has no frame {}", int64_t(index) + 1));
  const U128 start = size * unsigned(index);
  if (start + size > pixels.size())
    return base::Fail(base::Error::Wrap(fmt::format("dicom: reading the pixels of frame {}", int64_t(index) + 1),
                                        base::ErrUnexpectedEOF));
  return Bytes{pixels.subspan(size_t(start), size_t(size)), nullptr};
}

// ---- RLE Lossless

std::vector<uint8_t> unpackBits(std::span<const uint8_t> src, size_t n) {
  std::vector<uint8_t> out;
  out.reserve(n);
  size_t i = 0;
  while (out.size() < n && i < src.size()) {
    // The control byte is signed. From 0 up it announces h + 1 literal bytes, from -1 to -127 it
    // repeats the next byte 1 - h times, and -128 does nothing. For 02 A B C FE D the result is A
    // B C D D D, or A B C D D when n is 5.
    int h = int8_t(src[i++]);
    if (h >= 0) {
      size_t lit = std::min<size_t>(size_t(h) + 1, src.size() - i);
      size_t take = std::min(lit, n - out.size());
      out.insert(out.end(), src.begin() + ptrdiff_t(i), src.begin() + ptrdiff_t(i + take));
      // Moves over the whole literal run, even when n allowed only part of it to be copied.
      i += lit;
    } else if (h == -128 || i >= src.size()) {
      continue;
    } else {
      size_t rep = std::min<size_t>(size_t(1 - h), n - out.size());
      out.insert(out.end(), rep, src[i++]);
    }
  }
  // A segment that ends early is filled up with zeros, so decodeRLE can read n bytes from every
  // segment.
  out.resize(n, 0);
  return out;
}

base::Result<std::vector<uint8_t>> decodeRLE(std::span<const uint8_t> frame, const pixelInfo& info) {
  // The header is 64 bytes: the segment count and 15 offsets of 32 bits each.
  if (frame.size() < 64) return base::Fail(fmt::format("dicom: an RLE frame of {} bytes", frame.size()));
  const uint32_t segments = get32(frame.data(), ByteOrder::Little);
  const int b = (info.bitsAllocated + 7) / 8;
  const int64_t spp = info.spp;
  // There is one segment for each byte of each sample, so 16-bit RGB needs 3 * 2 = 6. The limit of
  // 15 also keeps the offset reads below inside the header.
  if (b <= 0 || spp <= 0 || int64_t(segments) != spp * b || segments > 15)
    return base::Fail(fmt::format("dicom: {} RLE segments for {} samples of {} bytes", segments, spp, b));
  const size_t n = size_t(std::max(info.rows, 0)) * size_t(std::max(info.cols, 0));
  // At most 15 bytes a pixel (the segment count).
  if (n > SIZE_MAX / 15) return base::Fail(base::Error::Wrap("dicom", format::ErrTooLarge));
  format::Budget budget("dicom");
  auto out = budget.Vector<uint8_t>(n * size_t(spp) * size_t(b));
  if (!out) return base::Fail(out.error());
  for (uint32_t i = 0; i < segments; ++i) {
    uint64_t start = get32(frame.data() + 4 * (i + 1), ByteOrder::Little);
    // A segment ends where the next one starts, and the last at the end of the frame. A start
    // below 64 would point into the header.
    uint64_t end = i + 1 < segments ? get32(frame.data() + 4 * (i + 2), ByteOrder::Little) : frame.size();
    if (start < 64 || end > frame.size() || end < start)
      return base::Fail(fmt::format("dicom: RLE segment {} at {} to {}", i + 1, start, end));
    auto bytes = unpackBits(frame.subspan(size_t(start), size_t(end - start)), n);
    // Segments go sample by sample with the most significant byte first, while the output is
    // little-endian. For 16-bit RGB, segment 2 has s = 1 and r = 0 and fills byte 3 of the first
    // pixel; segment 3 has r = 1 and fills byte 2.
    const size_t r = i % size_t(b), s = i / size_t(b);
    uint8_t* o = out->data();
    for (size_t j = 0; j < n; ++j) o[(j * size_t(spp) + s) * size_t(b) + (size_t(b) - 1 - r)] = bytes[j];
  }
  return std::move(*out);
}

}  // namespace rasterkit::dicom
