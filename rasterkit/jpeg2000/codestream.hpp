// The syntax of a JPEG 2000 codestream (ITU-T T.800 | ISO/IEC 15444-1,
// Annex A): SIZ geometry, the coding style, quantization, region-of-interest
// and progression settings of the main header and of every tile, and per tile
// the concatenated bytes of its tile-parts and its packed packet headers
// (PPM or PPT). Nothing is decoded here; tier2.cpp reads the packets.
//
// Only JPEG 2000 Part 1 (ISO/IEC 15444-1) codestreams are accepted: Part 2
// capabilities in Rsiz, Part 2 wavelets, HTJ2K code-block styles and
// explicit ROI are refused with a message. Every SIZ quantity is held in 64 bits, so ceilings and products
// of 32-bit fields cannot overflow.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/base/result.hpp"

namespace rasterkit::jpeg2000 {

inline const base::Error errCutShort = base::Error::Sentinel("jpeg2000: the codestream is cut short");
// Only inside tier 2: the tile's packets have ended.
inline const base::Error errNoMorePackets = base::Error::Sentinel("jpeg2000: no more packets");

// Largest tile count of one codestream, per side and in all.
inline constexpr int64_t kMaxTiles = 65535;

struct compSiz {
  int prec = 0;  // 1 to 38
  bool sgnd = false;
  int dx = 1, dy = 1;  // 1 to 255
};

struct siz {
  int64_t xsiz = 0, ysiz = 0, xo = 0, yo = 0, xt = 0, yt = 0, xto = 0, yto = 0;
  std::vector<compSiz> comps;
  int64_t numXTiles = 0, numYTiles = 0;
};

struct cod {
  bool precincts = false, sop = false, eph = false;
  int prog = 0;  // 0 LRCP, 1 RLCP, 2 RPCL, 3 PCRL, 4 CPRL
  int layers = 1;
  int mct = 0;
  int levels = 0;
  int xcb = 2, ycb = 2;
  int cbStyle = 0;
  bool reversible = false;
  std::array<uint8_t, 33> ppx{}, ppy{};
};

struct step {
  int exp = 0;
  int mant = 0;
};

struct qcd {
  int style = 0;  // 0 none, 1 scalar derived, 2 scalar expounded
  int guard = 0;
  std::vector<step> steps;
};

struct poc {
  int rs = 0, cs = 0, lye = 0, re = 0, ce = 0, prog = 0;
};

// The settings of the main header or of one tile (over all its tile-parts).
struct header {
  std::optional<cod> cod_;
  std::map<int, cod> coc;
  std::optional<qcd> qcd_;
  std::map<int, qcd> qcc;
  std::map<int, int> rgn;
  std::vector<poc> pocs;
  bool hasPOC = false;
  std::map<int, std::vector<uint8_t>> ppt;  // the tile-part being read
  bool hasPPT = false;
};

struct tileData {
  header hdr;
  std::vector<uint8_t> data;   // tile-part bodies after SOD, in tile-part order
  std::vector<uint8_t> heads;  // packed packet headers; empty: headers are in data
  int parts = 0;
};

struct codestream {
  siz siz_;
  header main;
  std::vector<std::unique_ptr<tileData>> tiles;  // numXTiles × numYTiles, null: no tile-part
  std::optional<std::vector<std::vector<uint8_t>>> ppm;

  base::Error parseSIZ(std::span<const uint8_t> s);
  base::Error parseCommon(header& h, int marker, std::span<const uint8_t> s, bool first);
  base::Error splitPPM(const std::map<int, std::vector<uint8_t>>& segs);
};

base::Result<codestream> parseCodestream(std::span<const uint8_t> data);
base::Error parseSPcod(cod& c, std::span<const uint8_t> b, bool precincts);

}  // namespace rasterkit::jpeg2000
