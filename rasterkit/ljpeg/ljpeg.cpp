/*
 * Turns a lossless JPEG stream in memory into interleaved 16-bit samples. The marker loop in
 * decode() hands each segment to a parser that fills shared state: frame geometry, Huffman tables,
 * conditioning bounds and restart interval. scan() reads that state, so a frame header and the
 * tables a scan names have to come before it. It takes one difference per sample from either the
 * Huffman or the arithmetic reader, adds a prediction from samples already decoded, and leaves
 * pos_ where the loop can find the next marker. The end-of-image marker leads to assemble(), which
 * joins the component planes.
 */
#include "rasterkit/ljpeg/ljpeg.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <optional>

#include "rasterkit/format/format.hpp"
#include "rasterkit/ljpeg/arith.hpp"

namespace rasterkit::ljpeg {

namespace {

// Frame markers of the processes this package does not decode.
const char* processName(int code) {
  // A null result lets decode() carry on. 0xC3 and 0xCB are absent because frame() takes them, and
  // 0xC4 and 0xCC because they introduce tables, not frames.
  switch (code) {
    case 0xC0: return "baseline DCT";
    case 0xC1: return "extended DCT";
    case 0xC2: return "progressive DCT";
    case 0xC5: return "differential sequential DCT";
    case 0xC6: return "differential progressive DCT";
    case 0xC7: return "differential lossless (hierarchical)";
    case 0xC9: return "extended DCT, arithmetic";
    case 0xCA: return "progressive DCT, arithmetic";
    case 0xCD: return "differential sequential DCT, arithmetic";
    case 0xCE: return "differential progressive DCT, arithmetic";
    case 0xCF: return "differential lossless, arithmetic";
    default: return nullptr;
  }
}

// A decoding table built from the code-length counts (T.81 F.2.2.3).
struct Huffman {
  // Indexed by code length, 1 to 16. maxcode is -1 for a length without codes; valptr is the index
  // in vals of the symbol for mincode.
  std::array<int32_t, 17> maxcode{}, valptr{}, mincode{};
  std::vector<uint8_t> vals;
};

// One component's plane. done is set once a scan has filled pixels; a later scan may not name it
// again, and assemble() refuses a component without it.
struct Comp {
  int id = 0;
  int h = 1, v = 1;
  std::vector<uint16_t> pixels;
  bool done = false;
};

// Bits of a Huffman scan: the next bit in the top of acc. A marker or the
// end of the data feeds zero bytes, counted in zeros; pos stays on the marker.
class BitReader {
 public:
  BitReader(std::span<const uint8_t> d, size_t pos) : data_(d), pos_(pos) {}

  // Clamped to the data's size, so that a caller's subtraction from that size cannot wrap.
  size_t pos() const { return pos_ < data_.size() ? pos_ : data_.size(); }
  int64_t zeros() const { return zeros_; }
  // Entropy data start afresh on a byte boundary after a restart marker, so the buffered bits are
  // dropped, and zeros counts from 0 for the new interval.
  void reset(size_t pos) {
    pos_ = pos;
    acc_ = 0;
    bits_ = 0;
    marker_ = false;
    zeros_ = 0;
  }

  // One difference coded with table h (T.81 F.2.2.1 and H.1.2.2).
  base::Result<int32_t> difference(const Huffman& h) {
    // The longest code has 16 bits, so one refill here covers the whole search.
    if (bits_ < 16) fill();
    int32_t code = 0;
    int s = -1;
    for (int len = 1; len <= 16; ++len) {
      code = code << 1 | int32_t(acc_ >> 63);
      acc_ <<= 1;
      --bits_;
      // Within both bounds the index stays among the symbols of this length. Lengths without codes
      // are passed over by the sign of maxcode.
      if (h.maxcode[len] >= 0 && h.maxcode[len] >= code && h.mincode[len] <= code) {
        s = h.vals[size_t(h.valptr[len] + code - h.mincode[len])];
        break;
      }
    }
    if (s < 0) return base::Fail("a Huffman code that is not in its table");
    // Category 0 has no extra bits, and returning here also avoids a shift by 64 below, which is
    // undefined.
    if (s == 0) return 0;
    // Category 16 has no extra bits either; it stands for the single difference 32768.
    if (s == 16) return 32768;
    if (bits_ < s) fill();
    // The top s bits hold the magnitude, with a leading 0 marking a negative value. For s = 3,
    // bits 101 give 5, while 010 gives 2 - 8 + 1 = -5.
    const int32_t v = int32_t(acc_ >> (64 - s));
    acc_ <<= s;
    bits_ -= s;
    return v >= (1 << (s - 1)) ? v : v - (1 << s) + 1;
  }

 private:
  // Leaves 57 to 64 bits in acc_. Once marker_ is set it stays set until reset(), so pos_ no
  // longer moves and each further byte is a counted zero.
  void fill() {
    while (bits_ <= 56) {
      uint8_t b = 0;
      if (marker_ || !arith::EntropyByte(data_, pos_, b)) {
        marker_ = true;
        ++zeros_;
        b = 0;
      }
      // Places the byte just below the valid bits: with 8 bits held it is shifted by 48 and fills
      // bits 55 to 48.
      acc_ |= uint64_t(b) << (56 - bits_);
      bits_ += 8;
    }
  }

  std::span<const uint8_t> data_;
  size_t pos_;
  uint64_t acc_ = 0;
  int bits_ = 0;
  bool marker_ = false;
  int64_t zeros_ = 0;
};

// The statistics of one arithmetic-coded lossless scan (T.81 H.1.2.3).
constexpr size_t kArea = 158;

// stats holds one area of kArea contexts for each of the four table numbers. above and left keep,
// per scan component, the differences decoded one row up and one sample back, which select the
// context of the next one.
struct ArithScan {
  arith::Decoder dec;
  std::vector<int> tds;
  std::array<arith::Context, 4 * kArea> stats{};
  std::vector<std::vector<int32_t>> above;
  std::vector<int32_t> left;
};

// Decodes one stream once; position, tables and planes live in the object and are not reset.
class decoder {
 public:
  explicit decoder(std::span<const uint8_t> d) : data_(d), budget_("ljpeg") {}

  base::Result<Image> decode() {
    if (data_.size() < 2 || data_[0] != 0xFF || data_[1] != 0xD8) return base::Fail("ljpeg: no start-of-image marker");
    pos_ = 2;
    for (;;) {
      while (pos_ < data_.size() && data_[pos_] != 0xFF) ++pos_;
      while (pos_ < data_.size() && data_[pos_] == 0xFF) ++pos_;
      if (pos_ >= data_.size()) return base::Fail("ljpeg: the stream ends before the end-of-image marker");
      const int code = data_[pos_++];
      if (code == 0xD9) return assemble();
      // Restart markers carry no length field, so one met between segments is stepped over alone.
      if (code >= 0xD0 && code <= 0xD7) continue;
      if (const char* name = processName(code))
        return base::Fail(fmt::format("ljpeg: a {} frame is not lossless JPEG process 14", name));
      if (code == 0xDC) return base::Fail("ljpeg: a number-of-lines marker (DNL) is not supported");
      if (data_.size() - pos_ < 2) return base::Fail("ljpeg: a marker segment past the end");
      // The length counts its own two bytes, hence at least 2 and a payload of l - 2.
      const size_t l = size_t(data_[pos_]) << 8 | data_[pos_ + 1];
      if (l < 2 || data_.size() - pos_ < l) return base::Fail("ljpeg: a marker segment past the end");
      const auto seg = data_.subspan(pos_ + 2, l - 2);
      // Moved on before the dispatch, because scan() expects pos_ at the first entropy-coded byte
      // and then sets it itself.
      pos_ += l;
      base::Error err;
      switch (code) {
        case 0xC3:
        case 0xCB:
          err = frame(seg, code == 0xCB);
          break;
        case 0xCC:
          err = conditioning(seg);
          break;
        case 0xC4:
          err = huffmanTables(seg);
          break;
        case 0xDD:
          if (seg.size() != 2) return base::Fail("ljpeg: a restart interval segment of the wrong length");
          restart_ = int(seg[0]) << 8 | seg[1];
          break;
        case 0xDA:
          err = scan(seg);
          break;
        default:
          break;
      }
      if (err) return base::Fail(err);
    }
  }

 private:
  base::Error frame(std::span<const uint8_t> s, bool arith) {
    if (gotFrame_) return base::Error::New("ljpeg: two frame headers");
    if (s.size() < 6) return base::Error::New("ljpeg: a short frame header");
    prec_ = s[0];
    height_ = int(s[1]) << 8 | s[2];
    width_ = int(s[3]) << 8 | s[4];
    const int nf = s[5];
    if (prec_ < 2 || prec_ > 16) return base::Error::New(fmt::format("ljpeg: a sample precision of {} bits", prec_));
    if (height_ == 0) return base::Error::New("ljpeg: the number of lines is given by a DNL marker, which is not supported");
    if (nf == 0 || nf > 4 || s.size() != 6 + 3 * size_t(nf))
      return base::Error::New(fmt::format("ljpeg: a frame header for {} components of the wrong length", nf));
    // Checked before scan() multiplies the two sides and allocates planes from them.
    if (auto err = format::CheckSize(width_, height_)) return base::Error::Wrap("ljpeg", err);
    for (int i = 0; i < nf; ++i) {
      Comp c;
      c.id = s[6 + 3 * i];
      c.h = s[7 + 3 * i] >> 4;
      c.v = s[7 + 3 * i] & 15;
      if (c.h != 1 || c.v != 1)
        return base::Error::New(
            fmt::format("ljpeg: component {} is subsampled ({} × {}), which is not supported", c.id, c.h, c.v));
      // Scans refer to components by id, so a duplicate would make that lookup ambiguous.
      for (auto& o : comps_)
        if (o.id == c.id) return base::Error::New(fmt::format("ljpeg: two components numbered {}", c.id));
      comps_.push_back(std::move(c));
    }
    arith_ = arith;
    gotFrame_ = true;
    return {};
  }

  // One segment may hold several tables, each taking 17 + total bytes. A table replaces an earlier
  // one of the same number for the scans that follow.
  base::Error huffmanTables(std::span<const uint8_t> s) {
    size_t p = 0;
    while (p < s.size()) {
      if (s.size() - p < 17) return base::Error::New("ljpeg: a short Huffman table");
      const int tc = s[p] >> 4, th = s[p] & 15;
      if (tc > 1 || th > 3) return base::Error::New(fmt::format("ljpeg: Huffman table class {}, number {}", tc, th));
      size_t total = 0;
      for (int i = 1; i <= 16; ++i) total += s[p + size_t(i)];
      if (total > 256 || s.size() - p < 17 + total) return base::Error::New("ljpeg: a Huffman table longer than its segment");
      // Class 1 tables are stepped over, as lossless differences use class 0 only.
      if (tc == 0) {
        Huffman h;
        int32_t code = 0, k = 0;
        h.maxcode[0] = -1;
        for (int len = 1; len <= 16; ++len) {
          const int n = s[p + size_t(len)];
          if (n) {
            h.valptr[len] = k;
            h.mincode[len] = code;
            // Codes are consecutive within a length and double on the way to the next. With one
            // code of length 1 and two of length 3, they are 0, then 100 and 101: mincode 4,
            // maxcode 5, valptr 1.
            code += n;
            k += n;
            h.maxcode[len] = code - 1;
          } else {
            h.maxcode[len] = -1;
          }
          // code is now one past the last code of this length. It may equal 1 << len, when the
          // table is full, but not exceed it: three codes of length 1 give 3 > 2.
          if (code > (int32_t(1) << len))
            return base::Error::New("ljpeg: a Huffman table with more codes than its lengths hold");
          code <<= 1;
        }
        h.vals.assign(s.begin() + std::ptrdiff_t(p + 17), s.begin() + std::ptrdiff_t(p + 17 + total));
        for (uint8_t v : h.vals)
          if (v > 16)
            return base::Error::New(fmt::format("ljpeg: a Huffman table gives difference category {} (at most 16)", v));
        tables_[size_t(th)] = std::move(h);
      }
      p += 17 + total;
    }
    return {};
  }

  base::Error conditioning(std::span<const uint8_t> s) {
    for (size_t p = 0; p + 1 < s.size(); p += 2) {
      const int tc = s[p] >> 4, tb = s[p] & 15;
      // Entries of another class or for a number above 3 are ignored.
      if (tc != 0 || tb > 3) continue;
      const int u = s[p + 1] >> 4, l = s[p + 1] & 15;
      if (l > u) return base::Error::New(fmt::format("ljpeg: conditioning bounds L {} above U {}", l, u));
      dcL_[size_t(tb)] = l;
      dcU_[size_t(tb)] = u;
    }
    return {};
  }

  // Checks the header against the frame, allocates planes for the named components, then decodes
  // row by row with the components interleaved.
  base::Error scan(std::span<const uint8_t> s) {
    if (!gotFrame_) return base::Error::New("ljpeg: a scan before the frame header");
    if (s.empty()) return base::Error::New("ljpeg: a short scan header");
    const size_t ns = s[0];
    if (ns == 0 || ns > comps_.size() || s.size() != 2 * ns + 4)
      return base::Error::New(fmt::format("ljpeg: a scan header for {} components of the wrong length", ns));
    std::vector<Comp*> sc;
    std::vector<int> tds;
    for (size_t i = 0; i < ns; ++i) {
      const int id = s[1 + 2 * i], td = s[2 + 2 * i] >> 4;
      Comp* c = nullptr;
      for (auto& o : comps_)
        if (o.id == id) c = &o;
      if (!c) return base::Error::New(fmt::format("ljpeg: the scan names component {}, which the frame lacks", id));
      if (c->done) return base::Error::New(fmt::format("ljpeg: component {} is in two scans", id));
      // For an arithmetic frame td picks conditioning bounds and a statistics area, so no Huffman
      // table has to exist.
      if (td > 3 || (!arith_ && !tables_[size_t(td)]))
        return base::Error::New(fmt::format("ljpeg: component {} uses Huffman table {}, which is not defined", id, td));
      sc.push_back(c);
      tds.push_back(td);
    }
    const int ss = s[1 + 2 * ns], se = s[2 + 2 * ns], ah = s[3 + 2 * ns] >> 4, al = s[3 + 2 * ns] & 15;
    if (ss == 0 || ss > 7 || se != 0 || ah != 0)
      return base::Error::New(fmt::format("ljpeg: predictor {} (Se {}, Ah {}) is not lossless process 14", ss, se, ah));
    // Keeps the shift prec_ - al - 1 of the default prediction from going negative.
    if (al >= prec_)
      return base::Error::New(fmt::format("ljpeg: a point transform of {} bits for {}-bit samples", al, prec_));
    // Zero, meaning no restarts, passes. Whole-row intervals let the restart test sit in the row
    // loop.
    if (restart_ % width_ != 0)
      return base::Error::New(fmt::format(
          "ljpeg: a restart interval of {} samples is not a whole number of {}-sample rows", restart_, width_));

    const size_t n = size_t(width_) * size_t(height_);
    // A Huffman code takes at least a bit a sample: a scan whose data cannot
    // hold that ends before the image does. Refused before the samples are
    // allocated, so such a file costs its own size.
    if (!arith_ && !format::CanCarry(data_.size() - pos_, uint64_t(n) * ns, 8))
      return base::Error::New("ljpeg: the stream ends before the end-of-image marker");
    for (Comp* c : sc) {
      auto px = budget_.Vector<uint16_t>(n);
      if (!px) return px.error();
      c->pixels = std::move(*px);
    }
    std::optional<BitReader> br;
    std::unique_ptr<ArithScan> as;
    if (arith_) {
      as = std::make_unique<ArithScan>();
      as->tds = tds;
      for (size_t j = 0; j < ns; ++j) {
        auto ab = budget_.Vector<int32_t>(size_t(width_));
        if (!ab) return ab.error();
        as->above.push_back(std::move(*ab));
      }
      as->left.assign(ns, 0);
      as->dec.Init(data_, pos_);
    } else {
      br.emplace(data_, pos_);
    }

    const int32_t dflt = int32_t(1) << (prec_ - al - 1);
    const int rowsPer = restart_ / width_;
    int rst = 0;
    bool first = true;
    for (int r = 0; r < height_; ++r) {
      if (rowsPer > 0 && r > 0 && r % rowsPer == 0) {
        const int m = 0xD0 + rst;
        rst = (rst + 1) & 7;
        // The reader stopped at or before the marker, so the search starts there and only 0xFF
        // fill bytes may come first.
        size_t q = arith_ ? as->dec.End() : br->pos();
        while (q + 1 < data_.size() && data_[q] == 0xFF && data_[q + 1] == 0xFF) ++q;
        if (q + 1 >= data_.size() || data_[q] != 0xFF || data_[q + 1] != m)
          return base::Error::New(fmt::format("ljpeg: restart marker RST{} is missing", m - 0xD0));
        q += 2;
        if (arith_) {
          // Only the statistics need clearing here; arithDifference() zeroes the neighbouring
          // differences itself when first is set.
          as->stats.fill(arith::Context{});
          as->dec.Init(data_, q);
        } else {
          br->reset(q);
        }
        first = true;
      }
      // Past the end of the data both readers supply zeros rather than fail. The Huffman reader
      // buffers at most 8 bytes, so a complete scan stays well under 64.
      if ((arith_ ? as->dec.Zeros : br->zeros()) > 64)
        return base::Error::New(fmt::format("ljpeg: row {}: the scan's data end early", r));
      const size_t rowAt = size_t(r) * size_t(width_);
      for (int x = 0; x < width_; ++x) {
        for (size_t j = 0; j < ns; ++j) {
          base::Result<int32_t> diff = arith_ ? arithDifference(*as, j, x, first) : br->difference(*tables_[size_t(tds[j])]);
          if (!diff) return base::Error::Wrap(fmt::format("ljpeg: row {}", r), diff.error());
          uint16_t* px = sc[j]->pixels.data();
          const size_t at = rowAt + size_t(x);
          int32_t pred;
          // The first row of the scan or of a restart interval has no usable row above, so it
          // predicts from the left whatever the selector, and its first sample from dflt.
          if (first) {
            pred = x == 0 ? dflt : px[at - 1];
          } else if (x == 0) {
            pred = px[at - size_t(width_)];
          } else {
            pred = Predict(ss, px[at - 1], px[at - size_t(width_)], px[at - size_t(width_) - 1]);
          }
          // The cast makes the sum wrap modulo 2^16, as the process defines: 65535 + 2 is stored
          // as 1.
          px[at] = uint16_t(pred + *diff);
        }
      }
      first = false;
    }
    for (Comp* c : sc) {
      // Shifted only after the whole scan, since predictions work on the unshifted samples.
      if (al > 0)
        for (auto& v : c->pixels) v = uint16_t(v << al);
      c->done = true;
    }
    pos_ = arith_ ? as->dec.End() : br->pos();
    return {};
  }

  base::Result<int32_t> arithDifference(ArithScan& as, size_t j, int x, bool first) {
    if (x == 0) as.left[j] = 0;
    if (first) as.above[j][size_t(x)] = 0;
    const size_t t = size_t(as.tds[j]);
    const int a = arith::Category(as.left[j], dcL_[t], dcU_[t]);
    const int b = arith::Category(as.above[j][size_t(x)], dcL_[t], dcU_[t]);
    std::span<arith::Context> area(as.stats.data() + t * kArea, kArea);
    // Each pair of categories owns four contexts: a = 1, b = 2 starts at 28. With categories up to
    // 4 the last group ends at 99, just below the magnitude contexts.
    const size_t s0 = size_t(20 * a + 4 * b);
    int32_t diff = 0;
    if (as.dec.Decode(area[s0])) {
      // Two sets of 29 magnitude contexts, 100 to 128 and 129 to 157, chosen by the size of the
      // difference above.
      const size_t x1 = b <= 2 ? 100 : 129;
      auto v = as.dec.Value(&area[s0 + 1], area[s0 + 2], area[s0 + 3], area, x1, x1 + 1);
      if (!v.ok) return base::Fail("a difference past 2^15 (damaged data)");
      diff = v.value;
    }
    // The difference, not the sample, is kept as context for the right-hand and lower neighbours.
    as.left[j] = diff;
    as.above[j][size_t(x)] = diff;
    return diff;
  }

  base::Result<Image> assemble() {
    if (!gotFrame_) return base::Fail("ljpeg: no lossless frame header (SOF3 or SOF11)");
    for (auto& c : comps_)
      if (!c.done) return base::Fail(fmt::format("ljpeg: component {} has no scan", c.id));
    Image img;
    img.Width = width_;
    img.Height = height_;
    img.Components = int(comps_.size());
    img.Precision = prec_;
    const size_t n = size_t(width_) * size_t(height_), nc = comps_.size();
    // A single plane is already in output order and is moved, not copied.
    if (nc == 1) {
      img.Pix = std::move(comps_[0].pixels);
      return img;
    }
    auto pix = budget_.Vector<uint16_t>(n * nc);
    if (!pix) return base::Fail(pix.error());
    for (size_t j = 0; j < nc; ++j) {
      const uint16_t* src = comps_[j].pixels.data();
      uint16_t* dst = pix->data() + j;
      // With 3 components, sample 2 of component 1 lands at 1 + 2 × 3 = 7.
      for (size_t k = 0; k < n; ++k) dst[k * nc] = src[k];
    }
    img.Pix = std::move(*pix);
    return img;
  }

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  format::Budget budget_;
  int width_ = 0, height_ = 0, prec_ = 0;
  std::vector<Comp> comps_;
  std::array<std::optional<Huffman>, 4> tables_;
  int restart_ = 0;
  bool gotFrame_ = false, arith_ = false;
  // Bounds L = 0 and U = 1 hold for a table number until a conditioning segment changes them.
  std::array<int, 4> dcL_{0, 0, 0, 0}, dcU_{1, 1, 1, 1};
};

}  // namespace

base::Result<Image> Decode(std::span<const uint8_t> data) { return decoder(data).decode(); }

}  // namespace rasterkit::ljpeg
