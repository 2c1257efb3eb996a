// Tier 2 (T.800 Annex B, with the quantization of Annex E): the structure
// of one tile (tile-components, resolutions, sub-bands, precincts,
// code-blocks), its packets in every progression order, and the hand-over
// to reconstruction.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "pkg/base/error.hpp"
#include "rasterkit/jpeg2000/codestream.hpp"
#include "rasterkit/jpeg2000/jpeg2000.hpp"

namespace rasterkit::format {
class Budget;
}

namespace rasterkit::jpeg2000 {

// Decodes one tile that has data into img's planes.
base::Error decodeTile(const codestream& cs, const platform::Context& ctx, int64_t t, const tileData& td, Image& img,
                       format::Budget& budget);

}  // namespace rasterkit::jpeg2000
