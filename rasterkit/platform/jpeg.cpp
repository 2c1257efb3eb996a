#include <cstdio>
// jpeglib.h needs FILE and size_t declared first.
#include <jerror.h>
#include <jpeglib.h>

#include <climits>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "rasterkit/format/format.hpp"
#include "rasterkit/image/ycbcr.hpp"
#include "rasterkit/platform/codecs.hpp"

namespace rasterkit::platform::jpeg {

namespace {

using image::color::Model;

// The error manager: the library's message, and whether the data ended
// early (libjpeg then warns and pads the image with grey; we report it).
// Plain data: it lives across longjmp.
struct Err {
  jpeg_error_mgr pub;
  jmp_buf jb;
  int eof;
  char msg[JMSG_LENGTH_MAX];
};

void onErrorExit(j_common_ptr c) {
  Err* e = reinterpret_cast<Err*>(c->err);
  (*c->err->format_message)(c, e->msg);
  std::longjmp(e->jb, 1);
}

void onEmit(j_common_ptr c, int level) {
  Err* e = reinterpret_cast<Err*>(c->err);
  if (level < 0 && c->err->msg_code == JWRN_JPEG_EOF) e->eof = 1;
}

void onOutput(j_common_ptr) {}

// A progressive stream may hold any number of scans, each a pass over the
// whole image; past this many the stream is refused (libjpeg-turbo's own
// advice against such files), so a small file cannot keep a decode busy
// for minutes.
constexpr int kMaxScans = 1000;

void onProgress(j_common_ptr c) {
  if (!c->is_decompressor) return;
  auto* d = reinterpret_cast<j_decompress_ptr>(c);
  if (d->input_scan_number > kMaxScans) {
    Err* e = reinterpret_cast<Err*>(c->err);
    std::snprintf(e->msg, sizeof e->msg, "more than %d scans", kMaxScans);
    std::longjmp(e->jb, 1);
  }
}

// Each function below holds the setjmp for the library calls it makes and
// no C++ object.
int readHeader(j_decompress_ptr d, Err* e) {
  if (setjmp(e->jb)) return -1;
  jpeg_read_header(d, TRUE);
  return 0;
}

int start(j_decompress_ptr d, Err* e) {
  if (setjmp(e->jb)) return -1;
  jpeg_start_decompress(d);
  return 0;
}

// Scanlines straight into an interleaved image's rows.
int readRows(j_decompress_ptr d, Err* e, uint8_t* base, size_t stride) {
  if (setjmp(e->jb)) return -1;
  while (d->output_scanline < d->output_height) {
    JSAMPROW row = base + size_t(d->output_scanline) * stride;
    if (jpeg_read_scanlines(d, &row, 1) != 1) break;
  }
  jpeg_finish_decompress(d);
  return 0;
}

// Raw YCbCr planes, one row group at a time through scratch rows (which also
// take the padding rows and columns past the image's edge).
struct RawPlan {
  JSAMPROW* rows[3];   // per component: rowsPerCall[c] pointers into scratch
  int rowsPerCall[3];  // v_c × 8
  uint8_t* plane[3];   // destination planes
  size_t stride[3];
  int width[3], height[3];  // plane sizes
  int blockWidth[3];        // scratch row length
};

int readRaw(j_decompress_ptr d, Err* e, const RawPlan* p) {
  if (setjmp(e->jb)) return -1;
  JSAMPARRAY planes[3] = {p->rows[0], p->rows[1], p->rows[2]};
  int groups = 0;
  int lines = d->max_v_samp_factor * DCTSIZE;
  while (d->output_scanline < d->output_height) {
    if (jpeg_read_raw_data(d, planes, JDIMENSION(lines)) == 0) break;
    for (int c = 0; c < 3; ++c) {
      for (int r = 0; r < p->rowsPerCall[c]; ++r) {
        int y = groups * p->rowsPerCall[c] + r;
        if (y >= p->height[c]) break;
        std::memcpy(p->plane[c] + size_t(y) * p->stride[c], p->rows[c][r], size_t(p->width[c]));
      }
    }
    ++groups;
  }
  jpeg_finish_decompress(d);
  return 0;
}

struct Decompressor {
  jpeg_decompress_struct d{};
  Err err{};
  jpeg_progress_mgr progress{};
  bool made = false;
  ~Decompressor() {
    if (made) jpeg_destroy_decompress(&d);
  }
};

base::Error libError(const Err& e, const char* what) {
  return base::Error::New(std::string("jpeg: ") + what + ": " + e.msg);
}

// The chroma ratio of a three-component YCbCr frame whose chroma components
// are both unsubsampled relative to themselves, or false for other layouts.
bool ratioOf(const jpeg_decompress_struct& d, image::SubsampleRatio& out) {
  const jpeg_component_info* c = d.comp_info;
  if (c[1].h_samp_factor != 1 || c[1].v_samp_factor != 1 || c[2].h_samp_factor != 1 || c[2].v_samp_factor != 1)
    return false;
  int h = c[0].h_samp_factor, v = c[0].v_samp_factor;
  using R = image::SubsampleRatio;
  if (h == 1 && v == 1) out = R::R444;
  else if (h == 2 && v == 1) out = R::R422;
  else if (h == 2 && v == 2) out = R::R420;
  else if (h == 1 && v == 2) out = R::R440;
  else if (h == 4 && v == 1) out = R::R411;
  else if (h == 4 && v == 2) out = R::R410;
  else return false;
  return true;
}

// What the decoder will make of the frame (after readHeader).
enum class Plan { Gray, YCbCrRaw, RGBA, CMYK, Unsupported };

Plan planOf(jpeg_decompress_struct& d, image::SubsampleRatio& ratio) {
  if (d.num_components == 1) return Plan::Gray;
  if (d.num_components == 3 && d.jpeg_color_space == JCS_YCbCr && ratioOf(d, ratio)) return Plan::YCbCrRaw;
  if (d.num_components == 3) return Plan::RGBA;
  if (d.num_components == 4) return Plan::CMYK;
  return Plan::Unsupported;
}

base::Error open(std::span<const uint8_t> data, Decompressor& j) {
  if (!Readable(data)) return base::Error::New("jpeg: unsupported JPEG feature: not an 8-bit baseline, extended or progressive frame");
  j.d.err = jpeg_std_error(&j.err.pub);
  j.err.pub.error_exit = onErrorExit;
  j.err.pub.emit_message = onEmit;
  j.err.pub.output_message = onOutput;
  jpeg_create_decompress(&j.d);
  j.made = true;
  j.progress.progress_monitor = onProgress;
  j.d.progress = &j.progress;
  jpeg_mem_src(&j.d, data.data(), static_cast<unsigned long>(data.size()));
  if (readHeader(&j.d, &j.err) != 0) {
    if (j.err.pub.msg_code == JERR_INPUT_EMPTY || j.err.pub.msg_code == JWRN_JPEG_EOF)
      return base::Error::Wrap("jpeg: reading the header", base::ErrUnexpectedEOF);
    return libError(j.err, "reading the header");
  }
  if (auto err = format::CheckSize(j.d.image_width, j.d.image_height)) return base::Error::Wrap("jpeg", err);
  return {};
}

// Refusals before any pixel memory, shared by Decode and DecodeRaw, and the
// library's own memory limit.
base::Error limit(Decompressor& j, std::span<const uint8_t> data, format::Budget& budget) {
  // Huffman codes take at least a bit a block, and every component is coded
  // whole before the stream ends: data too short for that end inside a scan.
  // Refused here, so such a file costs its own size, not the image's.
  uint64_t fewestBlocks = UINT64_MAX;
  for (int c = 0; c < j.d.num_components; ++c) {
    const auto& ci = j.d.comp_info[c];
    fewestBlocks = std::min(fewestBlocks, uint64_t(ci.width_in_blocks) * uint64_t(ci.height_in_blocks));
  }
  if (!format::CanCarry(data.size(), fewestBlocks, 8))
    return base::Error::Wrap("jpeg: reading the image data", base::ErrUnexpectedEOF);
  // What the library holds for a progressive frame: every coefficient, 2
  // bytes each, in blocks of 64.
  if (j.d.progressive_mode) {
    size_t coefs = 0;
    for (int c = 0; c < j.d.num_components; ++c) {
      const auto& ci = j.d.comp_info[c];
      size_t bw = (size_t(j.d.image_width) * size_t(ci.h_samp_factor) + size_t(j.d.max_h_samp_factor) * 8 - 1) /
                  (size_t(j.d.max_h_samp_factor) * 8);
      size_t bh = (size_t(j.d.image_height) * size_t(ci.v_samp_factor) + size_t(j.d.max_v_samp_factor) * 8 - 1) /
                  (size_t(j.d.max_v_samp_factor) * 8);
      coefs += (bw + 2) * (bh + 2) * 64;
    }
    if (auto err = budget.Reserve(coefs * 2)) return err;
  }
  uint64_t max = format::MaxDecodeBytes.load();
  j.d.mem->max_memory_to_use = long(std::min<uint64_t>(max - std::min<uint64_t>(max, budget.Held()) + (1 << 20),
                                                        uint64_t(LONG_MAX)));

  return {};
}

// One row group of raw data into the rows given; the count of rows the
// library wrote (0 when it has no more), or -1 after an error.
int readGroup(j_decompress_ptr d, Err* e, JSAMPARRAY* planes, int lines) {
  if (setjmp(e->jb)) return -1;
  return int(jpeg_read_raw_data(d, planes, JDIMENSION(lines)));
}

int finish(j_decompress_ptr d, Err* e) {
  if (setjmp(e->jb)) return -1;
  jpeg_finish_decompress(d);
  return 0;
}

}  // namespace

bool Readable(std::span<const uint8_t> data) {
  size_t n = data.size();
  if (n < 2 || data[0] != 0xff || data[1] != 0xd8) return false;
  size_t i = 2;
  while (i < n) {
    if (data[i] != 0xff) {
      ++i;  // stray bytes between segments are skipped, as decoders do
      continue;
    }
    while (i < n && data[i] == 0xff) ++i;
    if (i >= n) return false;
    uint8_t m = data[i++];
    if (m == 0x00 || m == 0x01 || (m >= 0xd0 && m <= 0xd7)) continue;
    if (m == 0xd9 || m == 0xda) return false;  // end, or a scan before any frame
    if (i + 2 > n) return false;
    size_t len = size_t(data[i]) << 8 | data[i + 1];
    bool sof = m >= 0xc0 && m <= 0xcf && m != 0xc4 && m != 0xc8 && m != 0xcc;
    if (sof) {
      if (i + 3 > n) return false;
      return (m == 0xc0 || m == 0xc1 || m == 0xc2) && data[i + 2] == 8;
    }
    if (len < 2) return false;
    i += len;
  }
  return false;
}

base::Result<image::Config> DecodeConfig(std::span<const uint8_t> data) {
  Decompressor j;
  if (auto err = open(data, j)) return base::Fail(err);
  image::SubsampleRatio ratio;
  image::Config c;
  c.Width = int(j.d.image_width);
  c.Height = int(j.d.image_height);
  switch (planOf(j.d, ratio)) {
    case Plan::Gray: c.Model = Model::Gray; break;
    case Plan::YCbCrRaw: c.Model = Model::YCbCr; break;
    case Plan::RGBA: c.Model = Model::RGBA; break;
    case Plan::CMYK: c.Model = Model::CMYK; break;
    case Plan::Unsupported: return base::Fail(base::Error::New(
        "jpeg: unsupported JPEG feature: " + std::to_string(j.d.num_components) + " components"));
  }
  return c;
}

base::Result<std::shared_ptr<image::Image>> Decode(std::span<const uint8_t> data) {
  Decompressor j;
  if (auto err = open(data, j)) return base::Fail(err);
  format::Budget budget("jpeg");
  image::Rectangle r = image::Rect(0, 0, int(j.d.image_width), int(j.d.image_height));
  image::SubsampleRatio ratio = image::SubsampleRatio::R444;
  Plan plan = planOf(j.d, ratio);
  if (plan == Plan::Unsupported)
    return base::Fail("jpeg: unsupported JPEG feature: " + std::to_string(j.d.num_components) + " components");
  if (auto err = limit(j, data, budget)) return base::Fail(err);

  std::shared_ptr<image::Image> out;
  base::Error err;
  if (plan == Plan::YCbCrRaw) {
    auto img = budget.YCbCr(r, ratio);
    if (!img) return base::Fail(img.error());
    j.d.raw_data_out = TRUE;
    if (start(&j.d, &j.err) != 0) return base::Fail(libError(j.err, "starting the decoder"));
    RawPlan p{};
    std::vector<uint8_t> scratch[3];
    std::vector<JSAMPROW> rowPtrs[3];
    int cw, ch;
    image::YCbCr::ChromaSize(r, ratio, cw, ch);
    uint8_t* planes[3] = {(*img)->Y().data(), (*img)->Cb().data(), (*img)->Cr().data()};
    for (int c = 0; c < 3; ++c) {
      const auto& ci = j.d.comp_info[c];
      p.rowsPerCall[c] = ci.v_samp_factor * DCTSIZE;
      p.blockWidth[c] = int(ci.width_in_blocks) * DCTSIZE;
      auto s = budget.Vector<uint8_t>(size_t(p.rowsPerCall[c]) * size_t(p.blockWidth[c]));
      if (!s) return base::Fail(s.error());
      scratch[c] = std::move(*s);
      auto rp = budget.Vector<JSAMPROW>(size_t(p.rowsPerCall[c]));
      if (!rp) return base::Fail(rp.error());
      rowPtrs[c] = std::move(*rp);
      for (int i = 0; i < p.rowsPerCall[c]; ++i) rowPtrs[c][size_t(i)] = scratch[c].data() + size_t(i) * size_t(p.blockWidth[c]);
      p.rows[c] = rowPtrs[c].data();
      p.plane[c] = planes[c];
      p.stride[c] = size_t(c == 0 ? (*img)->YStride() : (*img)->CStride());
      p.width[c] = c == 0 ? r.Dx() : cw;
      p.height[c] = c == 0 ? r.Dy() : ch;
    }
    if (readRaw(&j.d, &j.err, &p) != 0) return base::Fail(libError(j.err, "reading the image data"));
    out = *img;
  } else {
    uint8_t* base = nullptr;
    size_t stride = 0;
    std::shared_ptr<image::CMYK> cmyk;
    if (plan == Plan::Gray) {
      auto img = budget.Image<image::Gray>(r);
      if (!img) return base::Fail(img.error());
      j.d.out_color_space = JCS_GRAYSCALE;
      base = (*img)->Pix().data(), stride = size_t((*img)->Stride()), out = *img;
    } else if (plan == Plan::RGBA) {
      auto img = budget.Image<image::RGBA>(r);
      if (!img) return base::Fail(img.error());
      j.d.out_color_space = JCS_EXT_RGBA;
      base = (*img)->Pix().data(), stride = size_t((*img)->Stride()), out = *img;
    } else {
      auto img = budget.Image<image::CMYK>(r);
      if (!img) return base::Fail(img.error());
      j.d.out_color_space = JCS_CMYK;
      cmyk = *img;
      base = cmyk->Pix().data(), stride = size_t(cmyk->Stride()), out = cmyk;
    }
    if (start(&j.d, &j.err) != 0) return base::Fail(libError(j.err, "starting the decoder"));
    if (readRows(&j.d, &j.err, base, stride) != 0) return base::Fail(libError(j.err, "reading the image data"));
    // Adobe applications store CMYK (and the K of YCCK, which the library
    // turns into the same stored form) inverted: 255 is no ink.
    if (cmyk && j.d.saw_Adobe_marker) {
      auto pix = cmyk->Pix();
      for (size_t i = 0; i < size_t(stride) * size_t(r.Dy()); ++i) pix[i] = uint8_t(255 - pix[i]);
    }
  }
  if (j.err.eof) return base::Fail(base::Error::Wrap("jpeg: reading the image data", base::ErrUnexpectedEOF));
  return out;
}

base::Result<bool> DecodeRaw(std::span<const uint8_t> data, const std::function<bool(const RawRows&)>& accept,
                             const std::function<base::Error(const RawRows&, int)>& rows) {
  Decompressor j;
  if (auto err = open(data, j)) return base::Fail(err);
  RawRows r{};
  if (planOf(j.d, r.Ratio) != Plan::YCbCrRaw) return false;
  r.Width = int(j.d.image_width);
  r.Height = int(j.d.image_height);
  for (int c = 0; c < 3; ++c) {
    r.GroupRows[c] = j.d.comp_info[c].v_samp_factor * DCTSIZE;
    r.RingRows[c] = 3 * r.GroupRows[c];
    // The library writes whole blocks: rows as wide as the blocks that
    // cover the plane, and whole groups past the picture's last row.
    r.Stride[c] = size_t(j.d.comp_info[c].width_in_blocks) * DCTSIZE;
  }
  if (!accept(r)) return false;
  format::Budget budget("jpeg");
  if (auto err = limit(j, data, budget)) return base::Fail(err);
  std::vector<uint8_t> ring[3];
  std::vector<JSAMPROW> ptrs[3];
  for (int c = 0; c < 3; ++c) {
    auto v = budget.Vector<uint8_t>(size_t(r.RingRows[c]) * r.Stride[c]);
    if (!v) return base::Fail(v.error());
    ring[c] = std::move(*v);
    r.Plane[c] = ring[c].data();
    ptrs[c].resize(size_t(r.GroupRows[c]));
  }
  j.d.raw_data_out = TRUE;
  if (start(&j.d, &j.err) != 0) return base::Fail(libError(j.err, "starting the decoder"));
  const int lines = j.d.max_v_samp_factor * DCTSIZE;
  int through = 0;
  for (int g = 0; through < r.Height; ++g) {
    for (int c = 0; c < 3; ++c)
      for (int i = 0; i < r.GroupRows[c]; ++i)
        ptrs[c][size_t(i)] = ring[c].data() + size_t((g * r.GroupRows[c] + i) % r.RingRows[c]) * r.Stride[c];
    JSAMPARRAY planes[3] = {ptrs[0].data(), ptrs[1].data(), ptrs[2].data()};
    const int n = readGroup(&j.d, &j.err, planes, lines);
    if (n < 0) return base::Fail(libError(j.err, "reading the image data"));
    // The data ended early: the library pads with grey, which Decode
    // refuses too.
    if (n == 0 || j.err.eof) return base::Fail(base::Error::Wrap("jpeg: reading the image data", base::ErrUnexpectedEOF));
    through = std::min(r.Height, through + lines);
    if (auto err = rows(r, through)) return base::Fail(err);
  }
  if (finish(&j.d, &j.err) != 0) return base::Fail(libError(j.err, "reading the image data"));
  if (j.err.eof) return base::Fail(base::Error::Wrap("jpeg: reading the image data", base::ErrUnexpectedEOF));
  return true;
}

namespace {

struct EncodePlan {
  int width, height, components;
  J_COLOR_SPACE space;
  int quality;
  JSAMPROW* rows;
  unsigned char* outBuf;
  unsigned long outSize;
};

int compress(j_compress_ptr c, Err* e, EncodePlan* p) {
  if (setjmp(e->jb)) return -1;
  jpeg_mem_dest(c, &p->outBuf, &p->outSize);
  c->image_width = JDIMENSION(p->width);
  c->image_height = JDIMENSION(p->height);
  c->input_components = p->components;
  c->in_color_space = p->space;
  jpeg_set_defaults(c);
  jpeg_set_quality(c, p->quality, TRUE);
  jpeg_start_compress(c, TRUE);
  while (c->next_scanline < c->image_height) jpeg_write_scanlines(c, &p->rows[c->next_scanline], 1);
  jpeg_finish_compress(c);
  return 0;
}

struct Compressor {
  jpeg_compress_struct c{};
  Err err{};
  bool made = false;
  unsigned char* buf = nullptr;
  ~Compressor() {
    if (made) jpeg_destroy_compress(&c);
    std::free(buf);
  }
};

}  // namespace

base::Error Encode(std::vector<uint8_t>& out, const image::Image& img, int quality) {
  image::Rectangle b = img.Bounds();
  if (b.Empty()) return base::Error::New("jpeg: the image is empty");
  bool gray = img.ColorModel() == Model::Gray;
  int comps = gray ? 1 : 3;
  std::vector<uint8_t> pix;
  std::vector<JSAMPROW> rows;
  try {
    pix.resize(size_t(b.Dx()) * size_t(b.Dy()) * size_t(comps));
    rows.resize(size_t(b.Dy()));
  } catch (const std::bad_alloc&) {
    return base::Error::Wrap("jpeg", format::ErrTooLarge);
  }
  size_t stride = size_t(b.Dx()) * size_t(comps);
  for (int y = b.Min.Y; y < b.Max.Y; ++y) {
    uint8_t* d = pix.data() + size_t(y - b.Min.Y) * stride;
    rows[size_t(y - b.Min.Y)] = d;
    for (int x = b.Min.X; x < b.Max.X; ++x) {
      if (gray) {
        *d++ = static_cast<const image::Gray&>(img).Get(x, y).Y;
      } else {
        auto c = img.At(x, y);
        d[0] = uint8_t(c.R >> 8), d[1] = uint8_t(c.G >> 8), d[2] = uint8_t(c.B >> 8), d += 3;
      }
    }
  }
  Compressor j;
  j.c.err = jpeg_std_error(&j.err.pub);
  j.err.pub.error_exit = onErrorExit;
  j.err.pub.emit_message = onEmit;
  j.err.pub.output_message = onOutput;
  jpeg_create_compress(&j.c);
  j.made = true;
  EncodePlan p{b.Dx(), b.Dy(), comps, gray ? JCS_GRAYSCALE : JCS_RGB, quality, rows.data(), nullptr, 0};
  int rc = compress(&j.c, &j.err, &p);
  j.buf = p.outBuf;
  if (rc != 0) return libError(j.err, "encoding");
  try {
    out.insert(out.end(), p.outBuf, p.outBuf + p.outSize);
  } catch (const std::bad_alloc&) {
    return base::Error::Wrap("jpeg", format::ErrTooLarge);
  }
  return {};
}

}  // namespace rasterkit::platform::jpeg
