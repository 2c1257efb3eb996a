// The first stage of showing a DICOM image: the pixel description of a
// dataset, checked, and one frame turned into cells, the frame's samples laid
// out the way native pixel data are (interleaved or planar, 1, 8, 16 or 32
// bits a cell), whatever the transfer syntax. Colour frames of the two lossy
// JPEG syntaxes come out as a finished 8-bit RGBA image instead.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "pkg/base/result.hpp"
#include "rasterkit/dicom/dataset.hpp"
#include "rasterkit/image/image.hpp"

namespace rasterkit::dicom {

// Transfer syntaxes whose frames are compressed (besides RLE Lossless).
inline constexpr std::string_view JPEGBaseline = "1.2.840.10008.1.2.4.50";
inline constexpr std::string_view JPEGExtended = "1.2.840.10008.1.2.4.51";
inline constexpr std::string_view JPEGLossless = "1.2.840.10008.1.2.4.57";
inline constexpr std::string_view JPEGLosslessSV1 = "1.2.840.10008.1.2.4.70";
inline constexpr std::string_view JPEGLSLossless = "1.2.840.10008.1.2.4.80";
inline constexpr std::string_view JPEGLSNearLossless = "1.2.840.10008.1.2.4.81";
inline constexpr std::string_view JPEG2000Lossless = "1.2.840.10008.1.2.4.90";
inline constexpr std::string_view JPEG2000 = "1.2.840.10008.1.2.4.91";

// "dicom: the file was read without its pixel data".
extern const base::Error ErrNoPixels;

// Reads and checks the pixel description of a dataset.
base::Result<pixelInfo> readPixelInfo(const dataset& ds);

// One decoded frame: cells with the description that fits them and their
// byte order, or a finished image (img set, pix empty).
struct DecodedFrame {
  Bytes pix;
  pixelInfo p;
  ByteOrder order = ByteOrder::Little;
  std::shared_ptr<const image::RGBA> img;
};

// Frame index (from 0) of the dataset, described by p (for a mosaic the
// whole mosaic frame). Cells that a decoder produced hold three samples a
// pixel, so "YBR_FULL_422" comes out of them as "YBR_FULL".
base::Result<DecodedFrame> decodeFrame(const dataset& ds, const pixelInfo& p, int index);

// The decoders of the compressed syntaxes; each may change its copy of the
// description to fit the cells it made.
struct CellsOrImage {
  std::vector<uint8_t> pix;
  std::shared_ptr<const image::RGBA> img;
};
base::Result<CellsOrImage> jpegCells(std::span<const uint8_t> frame, pixelInfo& p);
base::Result<CellsOrImage> extendedCells(std::span<const uint8_t> frame, pixelInfo& p);
base::Result<std::vector<uint8_t>> decodeLossless(std::span<const uint8_t> frame, pixelInfo& p);
base::Result<std::vector<uint8_t>> decodeJ2K(std::span<const uint8_t> frame, pixelInfo& p);
base::Result<std::vector<uint8_t>> decodeJLS(std::span<const uint8_t> frame, pixelInfo& p);

}  // namespace rasterkit::dicom
