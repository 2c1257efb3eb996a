// The File: pixel descriptions, frame numbers, the one-frame cache (counted
// decodes), rescale and windows from functional groups, mosaics split into
// slices, concurrent renders, and the registry's entries.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <thread>

#include "rasterkit/dicom/dicom.hpp"
#include "rasterkit/dicom/testsupport/files.hpp"
#include "rasterkit/entries.hpp"
#include "rasterkit/format/format.hpp"
#include "rasterkit/image/decode.hpp"
#include "rasterkit/testsupport/peer.hpp"

namespace rasterkit::dicom {
namespace {

using Attrs = std::function<void(testfiles::Builder&)>;

// Builds a whole file in memory, with the attributes first and the pixel data as the last element.
std::vector<uint8_t> fileOf(const Attrs& attrs, const std::vector<uint8_t>& px) {
  testfiles::Builder b;
  attrs(b);
  b.el(PixelDataTag, "OB", px);
  return testfiles::file(ExplicitVRLittleEndian, b.out);
}

// The File takes a share of the vector, so callers can pass a temporary and still render later.
base::Result<std::shared_ptr<File>> openBytes(std::vector<uint8_t> bytes, File::Options opt = {}) {
  return File::Open(std::make_shared<const std::vector<uint8_t>>(std::move(bytes)), opt);
}

// A grey image of cols × rows, 8 bits, frames frames, extra attributes after.
Attrs greyAttrs(int cols, int rows, const Attrs& more = nullptr) {
  // Captures by copy, because the returned function runs after the arguments are gone. An empty
  // more is skipped.
  return [=](testfiles::Builder& b) {
    b.us(0x00280002, 1).el(0x00280004, "CS", "MONOCHROME2").us(0x00280010, uint16_t(rows));
    b.us(0x00280011, uint16_t(cols)).us(0x00280100, 8);
    if (more) more(b);
  };
}

TEST(DicomPixelInfo, DescriptionsAndRefusals) {
  // An empty err means the description is accepted, and only then do frames, stored and high
  // count. Missing stored bits default to the allocated bits and the high bit to one less (16
  // gives 16 and 15), while a high bit of 10 with 12 stored is refused. A frame count that is
  // zero, negative or no number becomes 1, and 2.9 is cut to 2.
  struct Row {
    const char* what;
    Attrs attrs;
    std::string err;
    int frames = 1, stored = 0, high = 0;
  } rows[] = {
      {"no rows and columns", [](auto& b) { b.us(0x00280100, 8); },
       "dicom: the image is 0 × 0 pixels: it has no pixels"},
      {"bits allocated 12", [](auto& b) { b.us(0x00280010, 2).us(0x00280011, 2).us(0x00280100, 12); },
       "dicom: can't read 1 samples a pixel of 12 bits (12 stored)"},
      {"16 bits without stored and high bit", [](auto& b) { b.us(0x00280010, 2).us(0x00280011, 2).us(0x00280100, 16); },
       "", 1, 16, 15},
      {"high bit 10 with 12 stored",
       [](auto& b) { b.us(0x00280010, 2).us(0x00280011, 2).us(0x00280100, 16).us(0x00280101, 12).us(0x00280102, 10); },
       "dicom: can't read 1 samples a pixel of 16 bits (12 stored)"},
      {"2 samples", [](auto& b) { b.us(0x00280002, 2).us(0x00280010, 2).us(0x00280011, 2).us(0x00280100, 8); },
       "dicom: can't read 2 samples a pixel of 8 bits (8 stored)"},
      {"4 samples", [](auto& b) { b.us(0x00280002, 4).us(0x00280010, 2).us(0x00280011, 2).us(0x00280100, 8); },
       "dicom: can't read 4 samples a pixel of 8 bits (8 stored)"},
      {"3 samples of 1 bit", [](auto& b) { b.us(0x00280002, 3).us(0x00280010, 2).us(0x00280011, 2).us(0x00280100, 1); },
       "dicom: can't read 3 samples a pixel of 1 bits (1 stored)"},
      {"1 sample of 1 bit", [](auto& b) { b.us(0x00280010, 2).us(0x00280011, 2).us(0x00280100, 1); }, "", 1, 1, 0},
      {"0 frames", greyAttrs(2, 2, [](auto& b) { b.el(0x00280008, "IS", "0 "); }), "", 1, 8, 7},
      {"-3 frames", greyAttrs(2, 2, [](auto& b) { b.el(0x00280008, "IS", "-3"); }), "", 1, 8, 7},
      {"frames not a number", greyAttrs(2, 2, [](auto& b) { b.el(0x00280008, "IS", "ab"); }), "", 1, 8, 7},
      {"2.9 frames", greyAttrs(2, 2, [](auto& b) { b.el(0x00280008, "DS", "2.9 "); }), "", 2, 8, 7},
  };
  for (const auto& r : rows) {
    testfiles::Builder b;
    r.attrs(b);
    const auto bytes = testfiles::file(ExplicitVRLittleEndian, b.out);  // the dataset's views point into it
    auto ds = parse(bytes, true);
    ASSERT_TRUE(ds) << r.what;
    // The error text is compared in both directions: a refusal that was expected but didn't come
    // shows up as an empty string.
    auto p = readPixelInfo(*ds);
    EXPECT_EQ(p ? "" : p.error().Text(), r.err) << r.what;
    if (!p) continue;
    EXPECT_EQ(p->frames, r.frames) << r.what;
    EXPECT_EQ(p->bitsStored, r.stored) << r.what;
    EXPECT_EQ(p->highBit, r.high) << r.what;
  }
}

TEST(DicomFile, FrameNumbersAndHeaderOnly) {
  auto f = openBytes(fileOf(greyAttrs(2, 1), {1, 2}));
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->Frames(), 1);
  // The frames just outside the range on both sides. Messages count from 1, so -1 is reported as
  // frame 0 and 1 as frame 2.
  for (int frame : {-1, 1}) {
    auto img = (*f)->Image(frame);
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error().Text(), frame < 0 ? "dicom: frame 0 of 1" : "dicom: frame 2 of 1");
  }
  // The bytes do contain pixels, but a File opened for its header alone refuses to render them.
  auto h = openBytes(fileOf(greyAttrs(2, 1), {1, 2}), {.headerOnly = true});
  ASSERT_TRUE(h);
  auto img = (*h)->Image(0);
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error(), ErrNoPixels);
}

TEST(DicomFile, OneDecodePerFrameAndFailedDecodesKeepTheCache) {
  std::vector<uint8_t> px;
  // Three samples a frame, with the first two depending on the frame number: frame 2 is 2, 21,
  // 100.
  for (int f = 0; f < 3; ++f) px.insert(px.end(), {uint8_t(f), uint8_t(10 * f + 1), uint8_t(100)});
  auto f = openBytes(fileOf(greyAttrs(3, 1, [](auto& b) { b.el(0x00280008, "IS", "3 "); }), px));
  ASSERT_TRUE(f);
  auto& file = **f;
  // decodes is the running total after the step. A new window on the same frame adds nothing,
  // while going back to frame 0 after frame 1 costs a third decode, because the cache holds a
  // single frame.
  struct Step {
    int frame;
    std::optional<Window> w;
    int decodes;
  } steps[] = {{0, std::nullopt, 1}, {0, Window{50, 100, "", ""}, 1}, {0, Window{10, 4, "SIGMOID", ""}, 1},
               {1, std::nullopt, 2}, {1, Window{50, 100, "", ""}, 2},  {0, std::nullopt, 3},
               {2, std::nullopt, 4}};
  for (const auto& s : steps) {
    auto img = file.Render(s.frame, s.w, std::nullopt);
    ASSERT_TRUE(img) << img.error().Text();
    EXPECT_EQ(file.decodes(), s.decodes) << "frame " << s.frame;
  }
  // Frames of a truncated file: the failing frame is decoded again each
  // time and leaves the cached frame in place.
  auto cut = fileOf(greyAttrs(3, 1, [](auto& b) { b.el(0x00280008, "IS", "3 "); }), {1, 2, 3, 4, 5, 6});
  auto g = openBytes(cut);
  ASSERT_TRUE(g);
  ASSERT_TRUE((*g)->Image(1));
  EXPECT_FALSE((*g)->Image(2));
  EXPECT_FALSE((*g)->Image(2));
  // One decode for frame 1 and one for each failed try at frame 2.
  EXPECT_EQ((*g)->decodes(), 3);
  ASSERT_TRUE((*g)->Image(1));
  // Still 3: frame 1 came from the cache, which the failures didn't touch.
  EXPECT_EQ((*g)->decodes(), 3);
}

TEST(DicomFile, RescaleAndWindowsFromTheirSources) {
  // Each row gives the attributes, the frame asked for and the expected result. One unreadable
  // width empties the whole list, so "80\\x" gives no window, not even 40/80. A linear window 0.5
  // wide is dropped, while a sigmoid one of that width is kept.
  struct Row {
    const char* what;
    Attrs attrs;
    int frame;
    double slope, intercept;
    std::vector<Window> windows;
  } rows[] = {
      {"defaults", greyAttrs(1, 1), 0, 1, 0, {}},
      {"slope 0 acts as 1", greyAttrs(1, 1, [](auto& b) { b.el(0x00281053, "DS", "0 "); }), 0, 1, 0, {}},
      {"slope not a number", greyAttrs(1, 1, [](auto& b) { b.el(0x00281053, "DS", "x ").el(0x00281052, "DS", "-5"); }),
       0, 1, -5, {}},
      {"two centres, one width",
       greyAttrs(1, 1, [](auto& b) { b.el(0x00281050, "DS", "40\\400 ").el(0x00281051, "DS", "80"); }), 0, 1, 0,
       {{40, 80, "", ""}}},
      {"a width that is no number",
       greyAttrs(1, 1, [](auto& b) { b.el(0x00281050, "DS", "40\\400 ").el(0x00281051, "DS", "80\\x "); }), 0, 1, 0,
       {}},
      {"0.5 wide linear is dropped",
       greyAttrs(1, 1, [](auto& b) { b.el(0x00281050, "DS", "40").el(0x00281051, "DS", "0.5 "); }), 0, 1, 0, {}},
      {"0.5 wide sigmoid is kept, function upper-cased",
       greyAttrs(1, 1,
                 [](auto& b) {
                   // Two explanations but a single window, so only "SOFT" is used.
                   b.el(0x00281050, "DS", "40").el(0x00281051, "DS", "0.5 ").el(0x00281055, "LO", "SOFT\\BONE ");
                   b.el(0x00281056, "CS", "sigmoid ");
                 }),
       0, 1, 0, {{40, 0.5, "SIGMOID", "SOFT"}}},
      {"per-frame groups first, then shared",
       greyAttrs(1, 1,
                 [](auto& b) {
                   // The slope 7 in the dataset itself must lose to both functional groups.
                   b.el(0x00280008, "IS", "2 ").el(0x00281053, "DS", "7 ");
                   // The shared groups offer slope 3 and the window 1/9. For frame 1 the slope
                   // loses to the per-frame item, but the window is used because that item has
                   // none.
                   b.seq(0x52009229).item().seq(0x00289145).item().el(0x00281053, "DS", "3 ");
                   b.itemEnd().seqEnd().seq(0x00289132).item().el(0x00281050, "DS", "1 ").el(0x00281051, "DS", "9 ");
                   b.itemEnd().seqEnd().itemEnd().seqEnd();
                   // Frame 0 has an empty item and frame 1 has slope 2 and intercept 4, so the
                   // test also shows that the frame number selects the item.
                   b.seq(0x52009230).item().itemEnd().item().seq(0x00289145).item().el(0x00281053, "DS", "2 ");
                   b.el(0x00281052, "DS", "4 ").itemEnd().seqEnd().itemEnd().seqEnd();
                 }),
       1, 2, 4, {{1, 9, "", ""}}},
  };
  for (const auto& r : rows) {
    testfiles::Builder b;
    r.attrs(b);
    b.el(PixelDataTag, "OB", std::vector<uint8_t>(2));
    // Rescale and windows need attributes only, so the header is enough and no pixels are decoded.
    auto f = openBytes(testfiles::file(ExplicitVRLittleEndian, b.out), {.headerOnly = true});
    ASSERT_TRUE(f) << r.what << ": " << f.error().Text();
    auto [slope, intercept] = (*f)->rescale(r.frame);
    EXPECT_EQ(slope, r.slope) << r.what;
    EXPECT_EQ(intercept, r.intercept) << r.what;
    auto ws = (*f)->Windows(r.frame);
    // Stops the test on a mismatch, because the loop below indexes both lists with the same k.
    ASSERT_EQ(ws.size(), r.windows.size()) << r.what;
    for (size_t k = 0; k < ws.size(); ++k) {
      EXPECT_EQ(ws[k].Center, r.windows[k].Center) << r.what;
      EXPECT_EQ(ws[k].Width, r.windows[k].Width) << r.what;
      EXPECT_EQ(ws[k].Function, r.windows[k].Function) << r.what;
      EXPECT_EQ(ws[k].Explanation, r.windows[k].Explanation) << r.what;
    }
  }
}

TEST(DicomFile, MonochromeOneIsTheInverse) {
  std::vector<uint8_t> px = {0, 40, 80, 200};
  auto two = openBytes(fileOf(greyAttrs(4, 1), px));
  auto one = openBytes(fileOf(
      [](auto& b) {
        b.us(0x00280002, 1).el(0x00280004, "CS", "MONOCHROME1").us(0x00280010, 1).us(0x00280011, 4);
        b.us(0x00280100, 8);
      },
      px));
  ASSERT_TRUE(two && one);
  auto a = (*two)->Image(0), b = (*one)->Image(0);
  ASSERT_TRUE(a && b);
  // Both files hold the same samples and no window, so the two renderings must add up to 255 at
  // each pixel, whatever grey each sample maps to.
  for (int x = 0; x < 4; ++x) EXPECT_EQ(image::color::ToGray((*b)->At(x, 0)).Y, 255 - image::color::ToGray((*a)->At(x, 0)).Y);
}

// Unpacks a real scanner file with gunzip, so the tests using it need that tool and the sample
// directory.
std::vector<uint8_t> siemensMosaic() {
  return peer::run("gunzip -c " + testfiles::nibabelDir() + "siemens_dwi_1000.dcm.gz");
}

TEST(DicomFile, SiemensMosaicSplitIntoSlicesWithOneDecode) {
  auto f = openBytes(siemensMosaic(), {.splitMosaic = true});
  ASSERT_TRUE(f) << f.error().Text();
  const auto& info = (*f)->Info();
  EXPECT_EQ(info.MosaicSlices, 48);
  EXPECT_EQ(info.Frames, 48);
  EXPECT_EQ(info.Rows, 128);
  EXPECT_EQ(info.Columns, 128);
  EXPECT_EQ(info.Modality, "MR");
  // The same file opened without splitting gives the reference frame that the slices are compared
  // with.
  auto whole = openBytes(siemensMosaic());
  ASSERT_TRUE(whole);
  auto full = (*whole)->cells(0);
  ASSERT_TRUE(full);
  const auto& fp = (*full)->f.p;
  for (int i = 0; i < 48; ++i) {
    auto rec = (*f)->cells(i);
    ASSERT_TRUE(rec) << rec.error().Text();
    ASSERT_EQ((*rec)->f.p.rows, 128);
    // Row 5 of slice i against the whole frame.
    const size_t across = size_t(fp.cols) / 128, b = 2;
    // Slices fill the mosaic from left to right and then downwards. With 7 tiles across, slice 9
    // would be in column 2 of tile row 1.
    const size_t gx = size_t(i) % across, gy = size_t(i) / across;
    // Skips whole frame rows down to row 5 of the tile, then the tiles to its left. For slice 9
    // with 7 across (896 columns) that is (133 × 896 + 256) × 2 = 238,848 bytes.
    auto want = (*full)->f.pix.view.subspan(((gy * 128 + 5) * size_t(fp.cols) + gx * 128) * b, 128 * b);
    auto got = (*rec)->f.pix.view.subspan(5 * 128 * b, 128 * b);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin())) << "slice " << i;
    ASSERT_TRUE((*f)->Image(i));
  }
  // Cutting and rendering all 48 slices took one decode, because they share the cached frame.
  EXPECT_EQ((*f)->decodes(), 1);
  auto past = (*f)->Image(48);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().Text(), "dicom: frame 49 of 48");
}

TEST(DicomFile, ConcurrentRendersOfOneFile) {
  auto f = openBytes(siemensMosaic(), {.splitMosaic = true});
  ASSERT_TRUE(f);
  std::shared_ptr<File> file = *f;
  // Rendered before the threads start: it fills the cache and gives the picture that later
  // renderings of slice 3 must match.
  auto first = file->Image(3);
  ASSERT_TRUE(first);
  std::vector<std::thread> ts;
  // The threads only count failures, and the main thread checks the total after joining them.
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 12; ++i) {
        // Thread t renders slices 12t to 12t + 11, so the four threads together cover all 48, each
        // with its own window centre.
        auto img = file->Render((t * 12 + i) % 48, Window{double(100 + t), 400, "", ""}, std::nullopt);
        if (!img) ++bad;
        // Slice 3 is rendered again between the others, to show that no thread's window or slice
        // leaks into another's result.
        auto again = file->Image(3);
        if (!again || image::color::ToGray((*again)->At(20, 20)) != image::color::ToGray((*first)->At(20, 20))) ++bad;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(file->decodes(), 1);
}

TEST(DicomFile, ConcurrentFramesDecodeOneAfterTheOther) {
  // Tasks asking for different frames of one File decode under its lock
  // and each gets its own frame.
  std::vector<uint8_t> px;
  for (int f = 0; f < 4; ++f)
    for (int i = 0; i < 64 * 64; ++i) px.push_back(uint8_t(f * 60 + i % 7));
  auto file = fileOf(greyAttrs(64, 64, [](auto& b) { b.el(0x00280008, "IS", "4 "); }), px);
  auto f = openBytes(file);
  ASSERT_TRUE(f);
  std::vector<uint8_t> want;
  // The expected greys come from rendering the frames one at a time, before any thread runs.
  for (int i = 0; i < 4; ++i) want.push_back(image::color::ToGray((*(*f)->Image(i))->At(5, 5)).Y);
  std::vector<std::thread> ts;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Each thread starts at a different frame and moves on at every step, so the threads keep
        // replacing the one cached frame while others may still be using it.
        const int frame = (t + i) % 4;
        auto img = (*f)->Image(frame);
        if (!img || image::color::ToGray((*img)->At(5, 5)).Y != want[size_t(frame)]) ++bad;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(DicomEntries, RegistryDecodeConfigAndCaps) {
  // The lookups below find the format only once it is registered.
  RegisterAll();
  auto fmt = format::Lookup("dicom");
  ASSERT_TRUE(fmt);
  EXPECT_EQ(fmt->Description, "DICOM");
  EXPECT_EQ(fmt->MIME, "application/dicom");
  EXPECT_EQ(fmt->Extensions, (std::vector<std::string>{".dcm", ".dicom", ".dic"}));
  EXPECT_TRUE(fmt->CanRead() && fmt->CanWrite());
  EXPECT_FALSE(fmt->Builtin);
  // Extensions match whatever their case.
  EXPECT_EQ(format::ByExtension(".DCM")->Name, "dicom");

  auto grey = fileOf(greyAttrs(3, 2), {1, 2, 3, 4, 5, 6});
  // Goes through the registry, so the format must be recognised from the bytes alone.
  auto d = image::Decode(grey);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->Format, "dicom");
  EXPECT_EQ(d->Img->Bounds(), image::Rect(0, 0, 3, 2));
  auto c = image::DecodeConfig(grey);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Cfg.Model, image::color::Model::Gray);
  EXPECT_EQ(c->Cfg.Width, 3);
  EXPECT_EQ(c->Cfg.Height, 2);
  auto rgb = fileOf(
      [](auto& b) { b.us(0x00280002, 3).us(0x00280010, 1).us(0x00280011, 1).us(0x00280100, 8); }, {1, 2, 3, 0});
  // No photometric interpretation is given here: three samples a pixel are enough for RGBA.
  EXPECT_EQ(DecodeConfig(rgb)->Model, image::color::Model::RGBA);

  // DecodeConfig reads 16 MiB at most: attributes behind a longer element
  // are not reached, while Decode reads them.
  auto far = fileOf(
      [](auto& b) {
        // The value alone is as long as the cap, so the image attributes after it lie wholly
        // beyond what DecodeConfig sees.
        b.el(0x00091010, "OB", std::vector<uint8_t>(MaxConfigBytes));
        greyAttrs(1, 1)(b);
      },
      {9, 0});
  EXPECT_FALSE(DecodeConfig(far));
  EXPECT_TRUE(Decode(far));
  // Large pixel data do not stop DecodeConfig, which never reads them.
  auto big = fileOf(greyAttrs(5000, 4000), std::vector<uint8_t>(20'000'000));
  auto bc = DecodeConfig(big);
  ASSERT_TRUE(bc) << bc.error().Text();
  EXPECT_EQ(bc->Width, 5000);

  // More than 1 GiB is refused before anything is read (the mapping is
  // never touched).
  const size_t n = format::MaxInputBytes + 1;
  // Reserves address space only. A span one byte over the limit can then be passed without using a
  // gigabyte of memory.
  void* m = mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  auto huge = Decode(std::span<const uint8_t>(static_cast<const uint8_t*>(m), n));
  // The mapping can go before the result is checked, since the result is an error with its own
  // text.
  munmap(m, n);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().Text(), "dicom: the file is larger than 1 GiB");
  // The message is the format's own, but the error still matches the general cause, so callers can
  // test for it without comparing text.
  EXPECT_TRUE(huge.error().Is(format::ErrTooLarge));
}

}  // namespace
}  // namespace rasterkit::dicom
