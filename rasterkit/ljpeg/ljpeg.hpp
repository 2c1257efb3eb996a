// Lossless JPEG (T.81 process 14, Annex H): a non-hierarchical lossless
// frame (SOF3, Huffman coding, or SOF11, arithmetic coding) of 1 to 4
// components sampled 1 × 1, 2 to 16 bits a sample, predictors 1 to 7, a
// point transform, and restart intervals of whole rows.
//
// The extended JPEG decoder hands every lossless stream here, and the DICOM
// decoder calls Decode for the lossless JPEG transfer syntaxes. Errors carry
// "ljpeg: ".
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "pkg/base/result.hpp"

namespace rasterkit::ljpeg {

struct Image {
  int Width = 0, Height = 0;
  int Components = 0;  // 1 to 4
  int Precision = 0;   // P of the frame, 2 to 16
  // Sample k (row-major) of component j (frame order) at j + Components × k,
  // already shifted left by the point transform.
  std::vector<uint16_t> Pix;
};

// Decodes from the start-of-image marker to the end-of-image marker of a
// whole stream held in memory.
base::Result<Image> Decode(std::span<const uint8_t> data);

}  // namespace rasterkit::ljpeg
