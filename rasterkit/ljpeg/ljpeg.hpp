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

// The prediction of selector 1 to 7 (T.81 Table H.1) from the samples left
// (ra), above (rb) and above-left (rc), in full integer arithmetic.
inline int32_t Predict(int selector, int32_t ra, int32_t rb, int32_t rc) {
  switch (selector) {
    case 1: return ra;
    case 2: return rb;
    case 3: return rc;
    case 4: return ra + rb - rc;
    case 5: return ra + ((rb - rc) >> 1);
    case 6: return rb + ((ra - rc) >> 1);
    default: return (ra + rb) >> 1;
  }
}

// Decodes from the start-of-image marker to the end-of-image marker of a
// whole stream held in memory.
base::Result<Image> Decode(std::span<const uint8_t> data);

}  // namespace rasterkit::ljpeg
