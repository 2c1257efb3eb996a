// The DICOM format's reading side: a File joins a parsed dataset with its
// pixel description, identifying attributes and an optional mosaic layout,
// keeps the last decoded frame, and renders any frame as 8-bit grey or RGBA
// through the modality rescale, a VOI window or lookup table and the
// photometric interpretation. Decode and DecodeConfig are the registry's
// entries; Register adds the "dicom" format (with Encode as its writer).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pkg/base/result.hpp"
#include "rasterkit/dicom/dataset.hpp"
#include "rasterkit/dicom/mosaic.hpp"
#include "rasterkit/dicom/pixels.hpp"
#include "rasterkit/image/image.hpp"

namespace rasterkit::dicom {

// One VOI window. Function is upper case ("LINEAR", "LINEAR_EXACT",
// "SIGMOID"; anything else counts as "LINEAR").
struct Window {
  double Center = 0, Width = 0;
  std::string Function;
  std::string Explanation;

  bool valid() const;
};

// A VOI lookup table given by a caller: modality value First maps to
// Data[0]; entries are Bits wide.
struct LUT {
  std::string Explanation;
  int First = 0;
  int Bits = 16;
  std::vector<uint16_t> Data;
};

struct Info {
  std::string Modality, SOPClassUID, SOPInstanceUID, StudyInstanceUID, SeriesInstanceUID, FrameOfReferenceUID;
  std::string StudyDescription, SeriesDescription;
  int SeriesNumber = 0, AcquisitionNumber = 0, InstanceNumber = 0, EchoNumber = 0;
  std::string TransferSyntaxUID;
  int Rows = 0, Columns = 0, Frames = 0, SamplesPerPixel = 0;
  std::string Photometric;
  int BitsAllocated = 0, BitsStored = 0;
  bool Signed = false;
  int MosaicSlices = 0;  // slices of a split mosaic, else 0
};

// The cache record: one decoded dataset frame, never changed once stored.
struct frameCells {
  int i = 0;  // dataset frame (0 for a mosaic)
  DecodedFrame f;
};

class File {
 public:
  struct Options {
    bool headerOnly = false;   // parse without the pixel data
    bool splitMosaic = false;  // show a mosaic's slices as frames
  };
  // Parses a file held by the caller's shared buffer, which the File keeps.
  static base::Result<std::shared_ptr<File>> Open(std::shared_ptr<const std::vector<uint8_t>> bytes, Options opt);
  // A File over a parsed dataset whose bytes the caller keeps alive.
  static base::Result<std::shared_ptr<File>> newFile(dataset ds, bool headerOnly, bool splitMosaic);

  const dicom::Info& Info() const { return info_; }
  int Frames() const { return p_.frames; }

  // The windows that apply to frame (from 0), in stored order; the valid ones only.
  std::vector<Window> Windows(int frame) const;
  // Frame rendered with its first window.
  base::Result<std::shared_ptr<image::Image>> Image(int frame);
  // Frame rendered with the window or LUT given (a LUT wins).
  base::Result<std::shared_ptr<image::Image>> Render(int frame, const std::optional<Window>& w,
                                                      const std::optional<LUT>& lut);

  // The modality rescale of frame: slope (0 reads as 1) and intercept.
  std::pair<double, double> rescale(int frame) const;
  base::Error checkFrame(int frame) const;
  // The frame's cells (a mosaic slice cut from the cached frame) or image.
  base::Result<std::shared_ptr<const frameCells>> cells(int frame);
  // How many dataset frames were decoded so far.
  int decodes() const { return decodes_.load(); }

 private:
  File() = default;

  std::shared_ptr<const std::vector<uint8_t>> keep_;
  dataset ds_;
  pixelInfo p_;
  bool headerOnly_ = false;
  std::vector<std::string> charsets_;
  std::optional<mosaic> mosaic_;
  dicom::Info info_;

  std::mutex mu_;
  std::shared_ptr<const frameCells> cached_;  // guarded by mu_
  std::atomic<int> decodes_{0};
};

// The functional-group item (per-frame first, then shared) whose sequence
// seq has an item gives that item; else the dataset itself.
const dataset& macro(const dataset& ds, int frame, tag seq);

// The byte of a modality value, by LUT, window, the bit depth, or a stretch
// over [lowest, highest].
std::function<uint8_t(double)> windowFunc(const std::optional<Window>& w, const std::optional<LUT>& lut,
                                          const pixelInfo& p, double slope, double intercept, double lowest,
                                          double highest);
// Full-range YCbCr to RGB.
image::color::RGBA ybrToRGB(double y, double cb, double cr);
// The pixel pipeline of one frame's cells.
base::Result<std::shared_ptr<image::Image>> render(std::span<const uint8_t> cells, const pixelInfo& p,
                                                   const dataset& ds, ByteOrder order, const std::optional<Window>& w,
                                                   const std::optional<LUT>& lut, double slope, double intercept);

// The registry's entries: Decode renders frame 0 of a file of at most
// 1 GiB; DecodeConfig reads at most 16 MiB and no pixel data.
base::Result<std::shared_ptr<image::Image>> Decode(std::span<const uint8_t> data);
base::Result<image::Config> DecodeConfig(std::span<const uint8_t> data);
inline constexpr size_t MaxConfigBytes = size_t(16) << 20;

// Adds the "dicom" format to the registry.
void Register();

}  // namespace rasterkit::dicom
