// Tier 2 (T.800 Annex B, with the quantization of Annex E): the structure
// of one tile (tile-components, resolutions, sub-bands, precincts,
// code-blocks), its packets in every progression order, and the hand-over
// to reconstruction (reconstruct.cpp).
//
// A header can ask for much before any data is read, so the structure is
// capped (4,194,304 precincts per resolution, 4,194,304 code-blocks per
// tile) and allocated through the decode's Budget. All code-blocks of a tile
// live in one array and all tag-tree nodes in another; the smaller records
// refer to them by index.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "pkg/base/error.hpp"
#include "rasterkit/jpeg2000/codestream.hpp"
#include "rasterkit/jpeg2000/jpeg2000.hpp"
#include "rasterkit/jpeg2000/tier1.hpp"

namespace rasterkit::format {
class Budget;
}

namespace rasterkit::jpeg2000 {

inline constexpr int64_t kMaxPrecincts = 4'194'304;
inline constexpr int64_t kMaxCodeBlocks = 4'194'304;

struct band {
  int orient = 0;  // 0 LL, 1 HL, 2 LH, 3 HH
  int nb = 0;
  int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int mb = 0;
  double delta = 1;
  int cbw = 0, cbh = 0;
  std::vector<uint32_t> blocks;  // indices into the tile's code-blocks
};

struct ttNode {
  int32_t value = 0, low = 0;
  bool known = false;
};

// The part of one sub-band inside one precinct.
struct precBand {
  int64_t nw = 0, nh = 0;
  uint32_t first = 0;  // its first code-block; the rest follow in raster order
  uint32_t incl = 0, zbp = 0;  // first node of each tag tree (root level first)
};

struct resolution {
  int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int ppx = 15, ppy = 15;
  int64_t pw = 0, ph = 0;
  std::vector<band> bands;
  std::vector<precBand> precincts;  // pw × ph × bands.size(), precinct-major
  std::vector<int> done;            // per precinct: layers already read
};

struct tileComp {
  int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  cod cod_;
  qcd q;
  int roi = 0;
  int prec = 0;
  int dx = 1, dy = 1;
  std::vector<resolution> res;
};

struct tile {
  int64_t tx0 = 0, ty0 = 0, tx1 = 0, ty1 = 0;
  std::vector<tileComp> comps;
  std::vector<codeblock> blocks;
  std::vector<ttNode> nodes;
};

cod codFor(const codestream& cs, const tileData& td, int c);
base::Result<tile> buildTile(const codestream& cs, int64_t t, const tileData& td, format::Budget& budget);

// Reads every packet of the tile into its code-blocks.
void readPackets(const codestream& cs, const tileData& td, tile& tl);

// Tier 1 on every code-block (on the worker pool), then ROI, inverse
// wavelet and component transforms, and the store into img's planes.
base::Error reconstruct(const codestream& cs, const platform::Context& ctx, tile& tl, Image& img,
                        format::Budget& budget);

// Decodes one tile that has data into img's planes.
base::Error decodeTile(const codestream& cs, const platform::Context& ctx, int64_t t, const tileData& td, Image& img,
                       format::Budget& budget);

// The number of workers of a decode: the configured count, else the
// processors this process may run on (at least one).
unsigned workerCount();

}  // namespace rasterkit::jpeg2000
