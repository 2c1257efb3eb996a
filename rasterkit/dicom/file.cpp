// The File (frame cache, rescale, windows, rendering), the registry's entry
// points and the format's registration.
#include <fmt/format.h>

#include <cstring>

#include "rasterkit/dicom/dicom.hpp"
#include "pkg/base/text.hpp"
#include "rasterkit/dicom/encode.hpp"
#include "rasterkit/format/format.hpp"

namespace rasterkit::dicom {

namespace {

// A copy of a finished image, so the cached one stays as it was.
std::shared_ptr<image::Image> copyOf(const image::RGBA& src) {
  auto out = image::RGBA::New(src.Bounds());
  const auto r = src.Bounds();
  // Copies row by row, four bytes a pixel, with y in the bounds' own coordinates, which needn't
  // start at 0.
  for (int y = r.Min.Y; y < r.Max.Y; ++y) std::memcpy(out->Row(y), src.Row(y), size_t(r.Dx()) * 4);
  return out;
}

}  // namespace

// Finds the item that holds a frame's attributes: the frame's own item in (5200,9230) first, then
// the first item of the shared groups (5200,9229), and last ds itself, where files without
// functional groups keep them. The result refers into ds and must not outlive it.
const dataset& macro(const dataset& ds, int frame, tag seq) {
  std::vector<const dataset*> groups;
  if (auto it = ds.seqs.find(0x52009230); it != ds.seqs.end() && frame >= 0 && size_t(frame) < it->second.size())
    groups.push_back(&it->second[size_t(frame)]);
  if (auto it = ds.seqs.find(0x52009229); it != ds.seqs.end() && !it->second.empty())
    groups.push_back(&it->second[0]);
  // The first group that has the sequence wins as a whole. Nothing is merged, so an attribute
  // missing from the per-frame item isn't looked up in the shared one.
  for (const dataset* g : groups)
    if (auto it = g->seqs.find(seq); it != g->seqs.end() && !it->second.empty()) return it->second[0];
  return ds;
}

base::Result<std::shared_ptr<File>> File::newFile(dataset ds, bool headerOnly, bool splitMosaic) {
  auto p = readPixelInfo(ds);
  if (!p) return base::Fail(p.error());
  std::shared_ptr<File> f(new File());
  // From here on everything is read through d, the File's own dataset, since ds has been moved
  // from.
  f->ds_ = std::move(ds);
  const dataset& d = f->ds_;
  f->p_ = *p;
  f->headerOnly_ = headerOnly;
  f->charsets_ = d.strs(SpecificCharacterSetTag);
  if (auto m = findMosaic(d, *p); m && splitMosaic) {
    // Decoding needs the description of the whole frame, so it is kept here before p_ is changed
    // to that of one slice. For example, 768 × 768 pixels with 6 tiles across and 6 down become
    // slices of 128 × 128.
    m->full = *p;
    f->p_.rows = p->rows / m->down;
    f->p_.cols = p->cols / m->across;
    f->p_.frames = m->slices;
    f->mosaic_ = std::move(m);
  }
  auto& in = f->info_;
  in.Modality = d.str(0x00080060);
  in.SOPClassUID = d.str(0x00080016);
  in.SOPInstanceUID = d.str(0x00080018);
  in.StudyInstanceUID = d.str(0x0020000D);
  in.SeriesInstanceUID = d.str(0x0020000E);
  in.FrameOfReferenceUID = d.str(0x00200052);
  in.StudyDescription = d.text(0x00081030, f->charsets_);
  in.SeriesDescription = d.text(0x0008103E, f->charsets_);
  // 0 also stands for a number that is absent, so it can't be told from a written 0.
  in.SeriesNumber = clampToInt(d.num(0x00200011, 0));
  in.AcquisitionNumber = clampToInt(d.num(0x00200012, 0));
  in.InstanceNumber = clampToInt(d.num(0x00200013, 0));
  in.EchoNumber = clampToInt(d.num(0x00180086, 0));
  in.TransferSyntaxUID = d.ts;
  // Taken from f->p_, not p, so a split mosaic reports the size and number of its slices.
  const pixelInfo& s = f->p_;
  in.Rows = s.rows, in.Columns = s.cols, in.Frames = s.frames, in.SamplesPerPixel = s.spp;
  in.Photometric = s.photometric;
  in.BitsAllocated = s.bitsAllocated, in.BitsStored = s.bitsStored, in.Signed = s.isSigned;
  in.MosaicSlices = f->mosaic_ ? f->mosaic_->slices : 0;
  return f;
}

base::Result<std::shared_ptr<File>> File::Open(std::shared_ptr<const std::vector<uint8_t>> bytes, Options opt) {
  if (!bytes) return base::Fail("dicom: no file");
  auto ds = parse(*bytes, opt.headerOnly);
  if (!ds) return base::Fail(ds.error());
  auto f = newFile(std::move(*ds), opt.headerOnly, opt.splitMosaic);
  if (!f) return f;
  (*f)->keep_ = std::move(bytes);
  return f;
}

base::Error File::checkFrame(int frame) const {
  if (frame >= 0 && frame < p_.frames) return {};
  // Messages count frames from 1. The widening keeps the addition from overflowing at the largest
  // int.
  return base::Error::New(fmt::format("dicom: frame {} of {}", int64_t(frame) + 1, p_.frames));
}

base::Result<std::shared_ptr<const frameCells>> File::cells(int frame) {
  if (auto err = checkFrame(frame)) return base::Fail(err);
  // Every slice of a mosaic is cut from frame 0, so all of them share one cache entry.
  const int want = mosaic_ ? 0 : frame;
  std::shared_ptr<const frameCells> rec;
  {
    // The lock is held through the decode, so tasks wanting the same frame wait for one decode and
    // then share it.
    std::lock_guard lock(mu_);
    if (!cached_ || cached_->i != want) {
      if (headerOnly_) return base::Fail(ErrNoPixels);
      ++decodes_;
      auto f = decodeFrame(ds_, mosaic_ ? mosaic_->full : p_, want);
      // Returning before cached_ is assigned keeps the previous frame usable after a failure. The
      // attempt has already been counted.
      if (!f) return base::Fail(f.error());
      cached_ = std::make_shared<const frameCells>(frameCells{want, std::move(*f)});
    }
    // This share keeps the cells alive when another thread replaces the cache after the lock is
    // released.
    rec = cached_;
  }
  if (!mosaic_) return rec;
  auto slice = mosaic_->tile(rec->f.pix.view, mosaic_->full, frame);
  if (!slice) return base::Fail(slice.error());
  auto out = std::make_shared<frameCells>();
  out->i = frame;
  // The slice owns its samples and so doesn't depend on the cached frame.
  out->f.pix = Bytes::Own(std::move(slice->first));
  out->f.p = slice->second;
  out->f.order = rec->f.order;
  return std::shared_ptr<const frameCells>(std::move(out));
}

std::pair<double, double> File::rescale(int frame) const {
  const dataset& m = macro(ds_, frame, 0x00289145);
  double slope = m.num(0x00281053, 1);
  // A slope of 0 would turn every sample into the intercept, so it counts as 1.
  if (slope == 0) slope = 1;
  return {slope, m.num(0x00281052, 0)};
}

std::vector<Window> File::Windows(int frame) const {
  const dataset& m = macro(ds_, frame, 0x00289132);
  auto centres = m.nums(0x00281050), widths = m.nums(0x00281051);
  auto explanations = m.texts(0x00281055, charsets_);
  const std::string fn = base::UpperASCII(m.str(0x00281056));
  std::vector<Window> out;
  // Centres and widths pair up by position, and the shorter list sets the end. Invalid pairs are
  // dropped, so a window's index here may differ from its place in the file.
  for (size_t k = 0; k < centres.size() && k < widths.size(); ++k) {
    Window w{centres[k], widths[k], fn, k < explanations.size() ? explanations[k] : ""};
    if (w.valid()) out.push_back(std::move(w));
  }
  return out;
}

base::Result<std::shared_ptr<image::Image>> File::Render(int frame, const std::optional<Window>& w,
                                                         const std::optional<LUT>& lut) {
  auto rec = cells(frame);
  if (!rec) return base::Fail(rec.error());
  const DecodedFrame& f = (*rec)->f;
  // A frame that decoded to a finished image ignores the window, the LUT and the rescale values.
  if (f.img) return copyOf(*f.img);
  auto [slope, intercept] = rescale(frame);
  return render(f.pix.view, f.p, ds_, f.order, w, lut, slope, intercept);
}

base::Result<std::shared_ptr<image::Image>> File::Image(int frame) {
  auto ws = Windows(frame);
  return Render(frame, ws.empty() ? std::nullopt : std::optional<Window>(ws[0]), std::nullopt);
}

base::Result<std::shared_ptr<image::Image>> Decode(std::span<const uint8_t> data) {
  // Checked before parsing, so an oversized input costs nothing.
  if (data.size() > format::MaxInputBytes)
    return base::Fail(base::Error::WithCause("dicom: the file is larger than 1 GiB", format::ErrTooLarge));
  auto ds = parse(data, false);
  if (!ds) return base::Fail(ds.error());
  // The File gets no share of data, which is enough because it ends with this call. A mosaic isn't
  // split and comes out as one image.
  auto f = File::newFile(std::move(*ds), false, false);
  if (!f) return base::Fail(f.error());
  return (*f)->Image(0);
}

base::Result<image::Config> DecodeConfig(std::span<const uint8_t> data) {
  auto ds = parse(format::Cap(data, MaxConfigBytes), true);
  if (!ds) return base::Fail(ds.error());
  auto p = readPixelInfo(*ds);
  if (!p) return base::Fail(p.error());
  image::Config c;
  // A palette image has one sample a pixel but is reported as RGBA, since its colours come from
  // the table.
  c.Model = p->spp == 3 || p->photometric == "PALETTE COLOR" ? image::color::Model::RGBA : image::color::Model::Gray;
  c.Width = p->cols, c.Height = p->rows;
  return c;
}

void Register() {
  format::Format f;
  f.Name = "dicom";
  f.Description = "DICOM";
  f.MIME = "application/dicom";
  f.Extensions = {".dcm", ".dicom", ".dic"};
  f.Magic = std::string(128, '?') + "DICM";
  f.Decode = Decode;
  f.DecodeConfig = DecodeConfig;
  f.Encode = [](std::vector<uint8_t>& out, const image::Image& img) { return Encode(out, img); };
  format::Register(f);
}

}  // namespace rasterkit::dicom
