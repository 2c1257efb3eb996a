// IFF (EA IFF 85) pictures: FORM "ILBM" (interleaved bit-planes) and FORM
// "PBM " (one byte a pixel). Reads palette pictures of 1 to 8 planes,
// Extra-Half-Brite palettes, HAM6 and HAM8, true colour of 9 to 30 planes in
// three equal groups, the three masking kinds and ByteRun1 or raw bodies;
// writes one ByteRun1 ILBM.
//
// Decode reads at most format::MaxInputBytes of the data, caps what each
// chunk may claim, applies format::CheckSize to the BMHD and allocates
// through a format::Budget. Errors begin "ilbm: "; data that end early wrap
// base::ErrUnexpectedEOF.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/base/result.hpp"
#include "rasterkit/image/image.hpp"

namespace rasterkit::ilbm {

// A Paletted image for palette pictures of at most 8 planes without
// masking, else NRGBA (masked pixels transparent black).
base::Result<std::shared_ptr<image::Image>> Decode(std::span<const uint8_t> data);
// The first BMHD's size, always with the NRGBA model.
base::Result<image::Config> DecodeConfig(std::span<const uint8_t> data);
// Gray as 8 planes with a grey CMAP, Paletted as 1 to 8 planes with its own
// CMAP, every other image as 24 planes (and a mask plane unless it is
// opaque). 1 to 65535 pixels a side, and at most 4 GiB of FORM.
base::Error Encode(std::vector<uint8_t>& out, const image::Image& img);

// Enters "ilbm" in the format registry and the generic decoder, and adds
// the second magic "FORM????PBM " (called by rasterkit::RegisterAll).
void Register();

namespace detail {
// Encode with the FORM's contents limited to maxForm bytes (the 32-bit
// length field allows 2^32 − 1), so tests can reach the limit.
base::Error encode(std::vector<uint8_t>& out, const image::Image& img, uint64_t maxForm);
}  // namespace detail

}  // namespace rasterkit::ilbm
