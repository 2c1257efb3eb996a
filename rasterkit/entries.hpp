// The module root: registers every image format of rasterkit.
//
// Static libraries drop initialisers nothing refers to, so registration is
// this one explicit call, made by qdterminal at start (and by tools and
// tests) before any other thread decodes. Later calls do nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "pkg/base/result.hpp"
#include "rasterkit/format/format.hpp"
#include "rasterkit/image/image.hpp"

namespace rasterkit {

void RegisterAll();

// The "jpeg" record's decoders: the platform decoder for the streams it
// reads (8-bit SOF0–SOF2, its 2:1 chroma smoothed), the extended decoder
// for the others; read from at most the first 2^30 bytes (2^20 for the
// configuration).
base::Result<std::shared_ptr<image::Image>> decodeJPEG(std::span<const uint8_t> data);
base::Result<image::Config> decodeJPEGConfig(std::span<const uint8_t> data);
// The record's DecodeBands: decodeJPEG's pixels, the smoothed ones made band
// by band from the platform decoder's planes.
base::Error decodeJPEGBands(std::span<const uint8_t> data, image::BandSink& sink);

// The registered format to read data (the contents of the file at path)
// with: JPEG-LS when its first frame header is SOF55 or the name ends in
// ".jls" (JPEG-LS begins with the JPEG magic, so this comes first), else the
// record of the generic decoder's entry whose magic matches, else the record
// the name's extension names; none when no readable format fits.
std::optional<format::Format> Identify(std::span<const uint8_t> data, std::string_view path);

}  // namespace rasterkit
