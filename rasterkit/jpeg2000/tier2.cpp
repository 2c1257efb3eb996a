/*
 * Turns a tile's compressed bytes into per-block codeword segments and drives the decoding of all
 * tiles. buildTile lays out resolutions, sub-bands, precincts and code-blocks from the headers,
 * with flat block and tag-tree arrays that precincts address by index. readPackets then walks the
 * packets in progression order through readVolume, readPacket and readHeader, which share one
 * packetReader and append body bytes to the blocks' segments. decodeTiles joins the two steps and
 * passes the finished tile to reconstruct, preparing the following tile meanwhile; buildTile must
 * run first, because packet parsing updates state stored in the tile.
 */
#include "rasterkit/jpeg2000/tier2.hpp"

#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "rasterkit/format/format.hpp"

namespace rasterkit::jpeg2000 {

namespace {

// Ceiling and floor of a / 2^s or a / b for any sign of a (b > 0).
int64_t ceilDiv(int64_t a, int64_t b) { return a >= 0 ? (a + b - 1) / b : -((-a) / b); }
// Integer division truncates towards 0, so a negative a is negated first: floorDiv(-7, 2) is -((7
// + 1) / 2) = -4 and ceilDiv(-7, 2) is -(7 / 2) = -3. Sub-band bounds in buildTile can have such
// negative numerators.
int64_t floorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
int64_t pow2(int s) { return int64_t(1) << s; }

// A tag tree's levels, leaf level first: widths and heights.
int ttLevels(int64_t nw, int64_t nh, int64_t* ws, int64_t* hs) {
  // Both sizes must be at least 1, since a 0 stays 0 under the halving and the loop would not
  // reach 1 × 1. Sizes round up: 5 × 3 gives 5 × 3, 3 × 2, 2 × 1 and 1 × 1, so 4 levels.
  int L = 0;
  for (;;) {
    ws[L] = nw, hs[L] = nh;
    ++L;
    if (nw == 1 && nh == 1) return L;
    nw = (nw + 1) / 2, nh = (nh + 1) / 2;
  }
}
}  // namespace

// Sums the levels of one tree, so that buildTile can reserve exactly the nodes ttDecode walks: a 5
// × 3 tree needs 15 + 6 + 2 + 1 = 24.
int64_t ttNodes(int64_t nw, int64_t nh) {
  int64_t ws[64], hs[64];
  int L = ttLevels(nw, nh, ws, hs);
  int64_t n = 0;
  for (int i = 0; i < L; ++i) n += ws[i] * hs[i];
  return n;
}

// A prefix code in which the largest value of each field means that a longer field follows: 0 is
// 1, 10 is 2, two bits after 11 give 3 to 5, five more give 6 to 36, and seven more give 37 to
// 164. False means the bits ran out, with n left unset.
bool numPasses(bitReader& br, int& n) {
  int b;
  uint32_t v;
  if (!br.bit(b)) return false;
  if (!b) return n = 1, true;
  if (!br.bit(b)) return false;
  if (!b) return n = 2, true;
  if (!br.bits(2, v)) return false;
  if (v < 3) return n = 3 + int(v), true;
  if (!br.bits(5, v)) return false;
  if (v < 31) return n = 6 + int(v), true;
  if (!br.bits(7, v)) return false;
  return n = 37 + int(v), true;
}

// decode of a tag tree whose nodes start at base (root level first).
bool ttDecode(ttNode* base, int64_t nw, int64_t nh, int64_t x, int64_t y, int32_t threshold, bitReader& br,
              int32_t& out) {
  int64_t ws[64], hs[64];
  int L = ttLevels(nw, nh, ws, hs);
  int32_t v = 0;
  ttNode* level = base;
  // ws and hs are leaf first but the nodes are stored root first, so lev counts down while level
  // moves forward past each level's nodes.
  for (int lev = L - 1; lev >= 0; --lev) {
    ttNode& node = level[(y >> lev) * ws[lev] + (x >> lev)];
    // A node's value is at least its parent's, so its lower bound starts from the value just found
    // above and no bits are spent on the difference.
    if (node.low < v) node.low = v;
    while (!node.known) {
      // Reaching the threshold ends the query without settling the node. low keeps the progress,
      // so a later call with a higher threshold resumes at the next unread bit; out = threshold
      // then means "at least that much".
      if (node.low >= threshold) return out = threshold, true;
      int b;
      if (!br.bit(b)) return false;
      if (b) {
        node.value = node.low;
        node.known = true;
      } else {
        ++node.low;
      }
    }
    v = node.value;
    level += ws[lev] * hs[lev];
  }
  out = v;
  return true;
}

namespace {

// Sets the band's bit-plane count mb and step size delta from the component's quantization
// settings. The component's q, roi and prec must be filled in before this call.
base::Error quantize(band& b, const tileComp& tc, int NL) {
  const qcd& q = tc.q;
  int eps, mu;
  if (q.style == 1) {
    // With style 1 a single step is given and the exponents of the other bands follow from it:
    // steps[0].exp = 10 with NL = 5 gives 10 for nb = 5 and 8 for nb = 3.
    eps = q.steps[0].exp - NL + b.nb;
    mu = q.steps[0].mant;
  } else {
    // Steps are stored as the low band first, then three a level from the coarsest: with NL = 5,
    // nb = 5 uses 1 to 3 and nb = 4 uses 4 to 6.
    int64_t idx = b.orient == 0 ? 0 : 3 * int64_t(NL - b.nb) + b.orient;
    if (idx >= int64_t(q.steps.size())) {
      return base::Error::New(
          fmt::format("jpeg2000: {} quantization steps for sub-band {}", q.steps.size(), idx));
    }
    eps = q.steps[size_t(idx)].exp;
    mu = q.steps[size_t(idx)].mant;
  }
  // A region-of-interest shift adds that many planes above the ordinary ones. With the limit of 30
  // the top plane is 29, and the 3 << 29 that tier 1 stores for it still fits in 31 bits.
  int mb = eps + q.guard + tc.roi - 1;
  if (mb < 0 || mb > 30) {
    return base::Error::New(fmt::format("jpeg2000: {} bit-planes in a sub-band (at most {})", mb, 30));
  }
  b.mb = mb;
  int gain = b.orient == 0 ? 0 : b.orient == 3 ? 2 : 1;
  // The step is 2^(prec + gain - eps) × (1 + mu / 2048). For prec 8, orient 1 (gain 1), eps 9 and
  // mu 1024 it is 2^0 × 1.5 = 1.5.
  b.delta = std::ldexp(1.0 + mu / 2048.0, tc.prec + gain - eps);
  return {};
}

// The reading position of one tile, carried across its packets and progression volumes. Headers
// come from heads when packed is set and otherwise from data, where they alternate with the
// bodies. Once exhausted is set, readPacket refuses further packets.
struct packetReader {
  cod cod0;
  const uint8_t* data = nullptr;
  size_t size = 0, pos = 0;
  bool packed = false;
  bitReader heads;
  bool exhausted = false;
  struct Contribution {
    uint32_t cb, seg, len;
  };
  std::vector<Contribution> parts;  // reused from packet to packet
};

}  // namespace

// The index of the last pass in the codeword segment that contains pass s. Style 0x04 ends a
// segment at each pass. Style 0x01 keeps passes 0 to 9 together, then alternates pairs and single
// passes: 10 and 11, 12, 13 and 14, 15. Without either, one segment takes the whole block.
int segmentEnd(int s, int style) {
  int e = 164;
  if (style & 0x04) {
    e = s;
  } else if (style & 0x01) {
    e = s <= 9 ? 9 : ((s - 10) % 3 != 0 ? s : s + 1);
  }
  return std::min(e, 164);
}

namespace {

// Reads one packet header and lists in pr.parts the bytes its body will hold. False means that the
// bits ran out or a count is impossible; the caller then stops reading the tile.
bool readHeader(packetReader& pr, bitReader& br, tile& tl, const tileComp& tc, resolution& R, int64_t k, int l) {
  int b;
  if (!br.bit(b)) return false;
  // A first bit of 0 marks an empty packet, which is valid and leaves parts empty.
  if (!b) return true;
  const int style = tc.cod_.cbStyle;
  const size_t nbands = R.bands.size();
  for (size_t bi = 0; bi < nbands; ++bi) {
    precBand& pb = R.precincts[size_t(k) * nbands + bi];
    const band& bd = R.bands[bi];
    for (int64_t j = 0; j < pb.nh; ++j)
      for (int64_t i = 0; i < pb.nw; ++i) {
        uint32_t cbi = pb.first + uint32_t(j * pb.nw + i);
        codeblock& cb = tl.blocks[cbi];
        bool contributes;
        if (cb.included) {
          if (!br.bit(b)) return false;
          contributes = b;
        } else {
          int32_t v;
          // The inclusion tree holds the first layer a block appears in, so asking up to l + 1
          // settles whether that is l or earlier. At l = 2 a result of 3 means a later layer, and
          // the tree resumes there in the next packet.
          if (!ttDecode(&tl.nodes[pb.incl], pb.nw, pb.nh, i, j, l + 1, br, v)) return false;
          contributes = v <= l;
        }
        if (!contributes) continue;
        if (!cb.included) {
          int32_t z;
          // The threshold is far above any usable plane count, so the tree is read until the value
          // itself is known. This happens once a block, at its first inclusion.
          if (!ttDecode(&tl.nodes[pb.zbp], pb.nw, pb.nh, i, j, int32_t(1) << 30, br, z)) return false;
          cb.zeroBP = z;
          cb.included = true;
        }
        int n;
        if (!numPasses(br, n)) return false;
        // Each 1 bit widens the block's length fields by one. lblock stays in the block, so the
        // widening also applies to its later packets.
        for (;;) {
          if (!br.bit(b)) return false;
          if (!b) break;
          // Any length field would then be wider than 31 bits.
          if (++cb.lblock > 31) return false;
        }
        // The new passes are split at segment boundaries, and each piece has its own length. In
        // style 0x01 a block with 8 passes that gains 5 gets pieces of 2 (passes 8 and 9), 2 (10
        // and 11) and 1 (12).
        while (n > 0) {
          if (cb.segs.empty() || cb.segs.back().passes == cb.segs.back().maxPasses) {
            segment sg;
            sg.maxPasses = segmentEnd(cb.passes, style) - cb.passes + 1;
            cb.segs.push_back(std::move(sg));
          }
          segment& sg = cb.segs.back();
          int d = std::min(sg.maxPasses - sg.passes, n);
          // The field grows with the floor of log2 of the pass count: lblock 3 and d = 5 give 3 +
          // 3 - 1 = 5 bits.
          int nbits = cb.lblock + std::bit_width(unsigned(d)) - 1;
          uint32_t len;
          if (nbits > 31 || !br.bits(nbits, len)) return false;
          sg.passes += d;
          cb.passes += d;
          n -= d;
          // The bodies follow the complete header, so the lengths are queued in reading order.
          // Indices are stored because a later push_back can move the segments.
          pr.parts.push_back({cbi, uint32_t(cb.segs.size() - 1), len});
        }
        if (cb.passes > 164 || cb.passes > 3 * bd.mb + 1) return false;
      }
  }
  return true;
}

base::Error readPacket(packetReader& pr, tile& tl, const tileComp& tc, resolution& R, int64_t k, int l) {
  // Reads one packet, header then body. errNoMorePackets ends the tile's reading and is not
  // treated as a decoding failure by readPackets.
  if (pr.exhausted) return errNoMorePackets;
  // The marker is tested for even when announced, so a stream that omits it still reads correctly.
  // The size test comes first; pos stays at or below size, so the unsigned difference does not
  // wrap.
  if (pr.cod0.sop && pr.size - pr.pos >= 6 && pr.data[pr.pos] == 0xFF && pr.data[pr.pos + 1] == 0x91) pr.pos += 6;
  bitReader local;
  bitReader* br = &pr.heads;
  if (!pr.packed) {
    if (pr.pos >= pr.size) {
      pr.exhausted = true;
      return errNoMorePackets;
    }
    local.data = pr.data, local.size = pr.size, local.pos = pr.pos;
    br = &local;
  }
  pr.parts.clear();
  if (!readHeader(pr, *br, tl, tc, R, k, l)) {
    pr.exhausted = true;
    return errNoMorePackets;
  }
  // The body begins on a byte boundary. With packed headers pr.pos is left alone, since the header
  // bits came from another buffer.
  br->align();
  if (!pr.packed) pr.pos = br->pos;
  // This marker follows the header, so it is looked for in whichever buffer the header was read
  // from.
  if (pr.cod0.eph) {
    if (pr.packed) {
      bitReader& h = pr.heads;
      if (h.size - h.pos >= 2 && h.data[h.pos] == 0xFF && h.data[h.pos + 1] == 0x92) h.pos += 2;
    } else if (pr.size - pr.pos >= 2 && pr.data[pr.pos] == 0xFF && pr.data[pr.pos + 1] == 0x92) {
      pr.pos += 2;
    }
  }
  // Appending lets one segment collect its bytes over several packets.
  for (const auto& c : pr.parts) {
    size_t take = std::min<size_t>(c.len, pr.size - pr.pos);
    auto& dst = tl.blocks[c.cb].segs[c.seg].data;
    dst.insert(dst.end(), pr.data + pr.pos, pr.data + pr.pos + take);
    pr.pos += take;
    // A body cut short keeps the bytes that exist: of 100 announced with 60 left, 60 are appended.
    // The packet still counts as read, and the next call reports the end.
    if (take < c.len) {
      pr.pos = pr.size;
      pr.exhausted = true;
      return {};
    }
  }
  return {};
}

// Reads the packets of one progression volume: the ranges of components, resolutions and layers in
// v, in the order v.prog. Ranges are clamped to what the tile has, and an empty one is a success.
base::Error readVolume(packetReader& pr, tile& tl, int layers, const poc& v) {
  const int ncomp = int(tl.comps.size());
  const int CS = v.cs, CE = std::min(ncomp, v.ce);
  const int L = std::min(layers, v.lye);
  int N = 0;
  for (int c = CS; c < CE; ++c) N = std::max(N, tl.comps[size_t(c)].cod_.levels);
  const int RS = v.rs, RE = std::min(N + 1, v.re);
  if (CS >= CE || RS >= RE || L <= 0) return {};

  // done holds the next layer to read for a precinct, so overlapping volumes do not read a packet
  // twice. If an earlier volume read layers 0 and 1, a later one starting at 0 skips both and
  // reads from layer 2.
  auto visit = [&](int c, int r, int64_t k, int l) -> base::Error {
    resolution& R = tl.comps[size_t(c)].res[size_t(r)];
    if (l < R.done[size_t(k)]) return {};
    if (auto err = readPacket(pr, tl, tl.comps[size_t(c)], R, k, l)) return err;
    R.done[size_t(k)] = l + 1;
    return {};
  };
  auto precincts = [&](int c, int r) -> int64_t {
    const tileComp& tc = tl.comps[size_t(c)];
    // Components may have fewer levels than the largest in the volume; they have no packets at the
    // higher resolutions.
    if (r >= int(tc.res.size())) return 0;
    return tc.res[size_t(r)].pw * tc.res[size_t(r)].ph;
  };

  if (v.prog == 0 || v.prog == 1) {
    // The components with packets at each resolution, so that layers with
    // nothing to read cost nothing.
    std::vector<std::vector<int>> withPackets(static_cast<size_t>(RE));
    bool any = false;
    for (int r = RS; r < RE; ++r)
      for (int c = CS; c < CE; ++c)
        if (precincts(c, r) > 0) withPackets[size_t(r)].push_back(c), any = true;
    if (!any) return {};
    auto layer = [&](int l, int r) -> base::Error {
      for (int c : withPackets[size_t(r)])
        for (int64_t k = 0, n = precincts(c, r); k < n; ++k)
          if (auto err = visit(c, r, k, l)) return err;
      return {};
    };
    // Order 0 puts layers outside resolutions and order 1 the reverse; within both, components
    // come before precincts.
    if (v.prog == 0) {
      for (int l = 0; l < L; ++l)
        for (int r = RS; r < RE; ++r)
          if (auto err = layer(l, r)) return err;
    } else {
      for (int r = RS; r < RE; ++r) {
        if (withPackets[size_t(r)].empty()) continue;
        for (int l = 0; l < L; ++l)
          if (auto err = layer(l, r)) return err;
      }
    }
    return {};
  }

  struct Entry {
    int c, r;
    int64_t k, x, y;
  };
  // The position-based orders are obtained by listing the precincts with their place on the
  // reference grid and sorting, rather than by stepping over grid positions.
  std::vector<Entry> list;
  for (int c = CS; c < CE; ++c) {
    const tileComp& tc = tl.comps[size_t(c)];
    const int NL = tc.cod_.levels;
    for (int r = RS; r < std::min(NL + 1, RE); ++r) {
      const resolution& R = tc.res[size_t(r)];
      for (int64_t k = 0; k < R.pw * R.ph; ++k) {
        // The precinct's corner is scaled up to the reference grid: a corner at 128 with dx = 2,
        // one level below full size, lies at 2 × 2 × 128 = 512. A first precinct that starts
        // before the tile counts as starting at the tile's edge.
        int64_t px = (floorDiv(R.x0, pow2(R.ppx)) + k % R.pw) * pow2(R.ppx);
        int64_t py = (floorDiv(R.y0, pow2(R.ppy)) + k / R.pw) * pow2(R.ppy);
        int64_t x = std::max(tl.tx0, int64_t(tc.dx) * pow2(NL - r) * px);
        int64_t y = std::max(tl.ty0, int64_t(tc.dy) * pow2(NL - r) * py);
        list.push_back({c, r, k, x, y});
      }
    }
  }
  // The tuple order is the nesting order of the loops it replaces, outermost first. Layers are
  // innermost in these orders and so are left to the loop after the sort.
  auto key = [&](const Entry& e) {
    switch (v.prog) {
      case 2:
        return std::tuple<int64_t, int64_t, int64_t, int64_t>(e.r, e.y, e.x, e.c);
      case 3:
        return std::tuple<int64_t, int64_t, int64_t, int64_t>(e.y, e.x, e.c, e.r);
      default:
        return std::tuple<int64_t, int64_t, int64_t, int64_t>(e.c, e.y, e.x, e.r);
    }
  };
  std::stable_sort(list.begin(), list.end(), [&](const Entry& a, const Entry& b) { return key(a) < key(b); });
  for (const Entry& e : list)
    for (int l = 0; l < L; ++l)
      if (auto err = visit(e.c, e.r, e.k, l)) return err;
  return {};
}

}  // namespace

// The most specific setting wins: the tile's own for the component, the tile's default, the main
// header's for the component, then the main default. The packet-level fields are then taken from
// the default record, because they apply to the tile as a whole.
cod codFor(const codestream& cs, const tileData& td, int c) {
  const cod& base = td.hdr.cod_ ? *td.hdr.cod_ : *cs.main.cod_;
  cod out;
  if (auto it = td.hdr.coc.find(c); it != td.hdr.coc.end()) {
    out = it->second;
  } else if (td.hdr.cod_) {
    out = *td.hdr.cod_;
  } else if (auto it2 = cs.main.coc.find(c); it2 != cs.main.coc.end()) {
    out = it2->second;
  } else {
    out = *cs.main.cod_;
  }
  out.sop = base.sop, out.eph = base.eph, out.prog = base.prog, out.layers = base.layers, out.mct = base.mct;
  return out;
}

base::Result<tile> buildTile(const codestream& cs, int64_t t, const tileData& td, format::Budget& budget) {
  const siz& z = cs.siz_;
  tile tl;
  // Tiles are numbered row by row: with 3 across, tile 7 is in column 1 of row 2. Edge tiles are
  // clipped to the image area.
  const int64_t p = t % z.numXTiles, q = t / z.numXTiles;
  tl.tx0 = std::max(z.xto + p * z.xt, z.xo);
  tl.ty0 = std::max(z.yto + q * z.yt, z.yo);
  tl.tx1 = std::min(z.xto + (p + 1) * z.xt, z.xsiz);
  tl.ty1 = std::min(z.yto + (q + 1) * z.yt, z.ysiz);
  int64_t blocks = 0, nodes = 0;
  tl.comps.resize(z.comps.size());
  for (size_t c = 0; c < z.comps.size(); ++c) {
    tileComp& tc = tl.comps[c];
    const compSiz& k = z.comps[c];
    tc.dx = k.dx, tc.dy = k.dy;
    tc.x0 = ceilDiv(tl.tx0, k.dx), tc.y0 = ceilDiv(tl.ty0, k.dy);
    tc.x1 = ceilDiv(tl.tx1, k.dx), tc.y1 = ceilDiv(tl.ty1, k.dy);
    tc.cod_ = codFor(cs, td, int(c));
    const int ci = int(c);
    // Quantization and region-of-interest settings follow the same precedence as codFor; roi keeps
    // its initial value when neither header names the component.
    if (auto it = td.hdr.qcc.find(ci); it != td.hdr.qcc.end()) tc.q = it->second;
    else if (td.hdr.qcd_) tc.q = *td.hdr.qcd_;
    else if (auto it2 = cs.main.qcc.find(ci); it2 != cs.main.qcc.end()) tc.q = it2->second;
    else tc.q = *cs.main.qcd_;
    if (auto it = td.hdr.rgn.find(ci); it != td.hdr.rgn.end()) tc.roi = it->second;
    else if (auto it2 = cs.main.rgn.find(ci); it2 != cs.main.rgn.end()) tc.roi = it2->second;
    tc.prec = k.prec;
    const int NL = tc.cod_.levels;
    tc.res.resize(size_t(NL + 1));
    for (int r = 0; r <= NL; ++r) {
      resolution& R = tc.res[size_t(r)];
      const int64_t s = pow2(NL - r);
      R.x0 = ceilDiv(tc.x0, s), R.y0 = ceilDiv(tc.y0, s), R.x1 = ceilDiv(tc.x1, s), R.y1 = ceilDiv(tc.y1, s);
      R.ppx = tc.cod_.ppx[size_t(r)], R.ppy = tc.cod_.ppy[size_t(r)];
      // Precincts lie on a grid anchored at 0, not at the resolution's corner: x from 100 to 300
      // with ppx = 7 touches ceil(300 / 128) - 0 = 3 columns.
      R.pw = R.x0 < R.x1 ? ceilDiv(R.x1, pow2(R.ppx)) - floorDiv(R.x0, pow2(R.ppx)) : 0;
      R.ph = R.y0 < R.y1 ? ceilDiv(R.y1, pow2(R.ppy)) - floorDiv(R.y0, pow2(R.ppy)) : 0;
      // Resolutions 0 and 1 both take bands from the deepest level: with NL = 5, nb is 5, 5, 4, 3,
      // 2, 1 for r = 0 to 5.
      const int nb = r == 0 ? NL : NL - r + 1;
      for (int o = (r == 0 ? 0 : 1); o <= (r == 0 ? 0 : 3); ++o) {
        band b;
        b.orient = o;
        b.nb = nb;
        int64_t ox = (o == 1 || o == 3) ? 1 : 0, oy = (o == 2 || o == 3) ? 1 : 0;
        if (nb > 0) {
          int64_t half = pow2(nb - 1), full = pow2(nb);
          // High-pass samples sit half a step further on, hence the offset. A width of 17 from 0
          // at nb = 1 splits into ceil(17 / 2) = 9 low and ceil(16 / 2) = 8 high samples.
          b.x0 = ceilDiv(tc.x0 - ox * half, full), b.x1 = ceilDiv(tc.x1 - ox * half, full);
          b.y0 = ceilDiv(tc.y0 - oy * half, full), b.y1 = ceilDiv(tc.y1 - oy * half, full);
        } else {
          b.x0 = tc.x0, b.y0 = tc.y0, b.x1 = tc.x1, b.y1 = tc.y1;
        }
        // Above resolution 0 a precinct covers half its size in each band, so the block exponent
        // is capped one lower and a block does not cross a precinct edge.
        b.cbw = std::min(tc.cod_.xcb, r == 0 ? R.ppx : R.ppx - 1);
        b.cbh = std::min(tc.cod_.ycb, r == 0 ? R.ppy : R.ppy - 1);
        if (auto err = quantize(b, tc, NL)) return base::Fail(err);
        R.bands.push_back(std::move(b));
      }
      const int64_t np = R.pw * R.ph;
      if (np > kMaxPrecincts) return base::Fail(fmt::format("jpeg2000: {} precincts", np));
      const size_t nbands = R.bands.size();
      auto pbs = budget.Vector<precBand>(size_t(np) * nbands);
      if (!pbs) return base::Fail(pbs.error());
      R.precincts = std::move(*pbs);
      auto done = budget.Vector<int>(size_t(np));
      if (!done) return base::Fail(done.error());
      R.done = std::move(*done);
      for (int64_t kk = 0; kk < np; ++kk) {
        const int64_t X = (floorDiv(R.x0, pow2(R.ppx)) + kk % R.pw) * pow2(R.ppx);
        const int64_t Y = (floorDiv(R.y0, pow2(R.ppy)) + kk / R.pw) * pow2(R.ppy);
        for (size_t bi = 0; bi < nbands; ++bi) {
          band& b = R.bands[bi];
          int64_t ax0, ay0, ax1, ay1;
          if (r == 0) {
            ax0 = X, ay0 = Y, ax1 = X + pow2(R.ppx), ay1 = Y + pow2(R.ppy);
          } else {
            ax0 = floorDiv(X, 2), ay0 = floorDiv(Y, 2);
            ax1 = ax0 + pow2(R.ppx - 1), ay1 = ay0 + pow2(R.ppy - 1);
          }
          int64_t bx0 = std::max(ax0, b.x0), by0 = std::max(ay0, b.y0);
          int64_t bx1 = std::min(ax1, b.x1), by1 = std::min(ay1, b.y1);
          precBand& pb = R.precincts[size_t(kk) * nbands + bi];
          if (bx0 >= bx1 || by0 >= by1) continue;
          pb.nw = ceilDiv(bx1, pow2(b.cbw)) - floorDiv(bx0, pow2(b.cbw));
          pb.nh = ceilDiv(by1, pow2(b.cbh)) - floorDiv(by0, pow2(b.cbh));
          blocks += pb.nw * pb.nh;
          if (blocks > kMaxCodeBlocks) return base::Fail("jpeg2000: too many code-blocks");
          // blocks already includes this precinct, so its own count is subtracted to get its first
          // index. The limit is checked before the value is narrowed.
          pb.first = uint32_t(blocks - pb.nw * pb.nh);
          // Two trees of the same shape lie one after the other: inclusion, then missing
          // bit-planes.
          pb.incl = uint32_t(nodes);
          nodes += ttNodes(pb.nw, pb.nh);
          pb.zbp = uint32_t(nodes);
          nodes += ttNodes(pb.nw, pb.nh);
          for (int64_t j = 0; j < pb.nh; ++j)
            for (int64_t i = 0; i < pb.nw; ++i) b.blocks.push_back(uint32_t(pb.first + j * pb.nw + i));
        }
      }
    }
  }
  // The totals are known only now, so both arrays are allocated once and the indices recorded
  // above address them.
  auto bl = budget.Vector<codeblock>(size_t(blocks));
  if (!bl) return base::Fail(bl.error());
  tl.blocks = std::move(*bl);
  auto nd = budget.Vector<ttNode>(size_t(nodes));
  if (!nd) return base::Fail(nd.error());
  tl.nodes = std::move(*nd);
  // The blocks' bounds, now that they exist.
  for (tileComp& tc : tl.comps)
    for (resolution& R : tc.res) {
      const size_t nbands = R.bands.size();
      for (int64_t kk = 0; kk < R.pw * R.ph; ++kk)
        for (size_t bi = 0; bi < nbands; ++bi) {
          const precBand& pb = R.precincts[size_t(kk) * nbands + bi];
          if (pb.nw == 0 || pb.nh == 0) continue;
          const band& b = R.bands[bi];
          const int64_t X = (floorDiv(R.x0, pow2(R.ppx)) + kk % R.pw) * pow2(R.ppx);
          const int64_t Y = (floorDiv(R.y0, pow2(R.ppy)) + kk / R.pw) * pow2(R.ppy);
          int64_t ax0 = X, ay0 = Y, ax1 = X + pow2(R.ppx), ay1 = Y + pow2(R.ppy);
          if (b.orient != 0) {
            ax0 = floorDiv(X, 2), ay0 = floorDiv(Y, 2);
            ax1 = ax0 + pow2(R.ppx - 1), ay1 = ay0 + pow2(R.ppy - 1);
          }
          const int64_t bx0 = std::max(ax0, b.x0), by0 = std::max(ay0, b.y0);
          const int64_t bx1 = std::min(ax1, b.x1), by1 = std::min(ay1, b.y1);
          const int64_t cw = pow2(b.cbw), ch = pow2(b.cbh);
          // gx and gy are the grid cells of the first block, and cells are clipped to the band's
          // part of the precinct: 10 to 70 with width 32 gives blocks 10 to 32, 32 to 64 and 64 to
          // 70.
          const int64_t gx = floorDiv(bx0, cw), gy = floorDiv(by0, ch);
          for (int64_t j = 0; j < pb.nh; ++j)
            for (int64_t i = 0; i < pb.nw; ++i) {
              codeblock& cb = tl.blocks[pb.first + size_t(j * pb.nw + i)];
              cb.x0 = std::max(bx0, (gx + i) * cw), cb.x1 = std::min(bx1, (gx + i + 1) * cw);
              cb.y0 = std::max(by0, (gy + j) * ch), cb.y1 = std::min(by1, (gy + j + 1) * ch);
            }
        }
    }
  return tl;
}

// Fills the segments of a tile made by buildTile. No error is returned: reading stops at the first
// one, and the blocks keep the data gathered so far. The reader points into td, which must stay
// alive meanwhile.
void readPackets(const codestream& cs, const tileData& td, tile& tl) {
  packetReader pr;
  pr.cod0 = codFor(cs, td, 0);
  pr.data = td.data.data();
  pr.size = td.data.size();
  pr.packed = !td.heads.empty();
  pr.heads.data = td.heads.data();
  pr.heads.size = td.heads.size();
  std::vector<poc> progs;
  if (td.hdr.hasPOC) {
    progs = td.hdr.pocs;
  } else if (cs.main.hasPOC) {
    progs = cs.main.pocs;
  } else {
    // Without explicit volumes, one covers everything; readVolume reduces the 33 to the
    // resolutions present.
    progs.push_back({0, 0, pr.cod0.layers, 33, int(tl.comps.size()), pr.cod0.prog});
  }
  for (const poc& v : progs) {
    if (auto err = readVolume(pr, tl, pr.cod0.layers, v); err) break;
  }
}

base::Error decodeTiles(const codestream& cs, const platform::Context& ctx, Image& img, LazyPlanes& planes,
                        format::Budget& budget, DecodePool& pool, const PixelRows* out) {
  if (out) {
    // The pixels of tiles without data are those of samples of 0.
    const siz& z = cs.siz_;
    std::vector<int32_t> zeros;
    // The component rows can share one buffer of zeros, since they are passed as read-only
    // pointers.
    std::vector<const int32_t*> rows(img.Components.size());
    for (size_t t = 0; t < cs.tiles.size(); ++t) {
      if (cs.tiles[t]) continue;
      const int64_t p = int64_t(t) % z.numXTiles, q = int64_t(t) / z.numXTiles;
      const int64_t x0 = std::max(z.xto + p * z.xt, z.xo), x1 = std::min(z.xto + (p + 1) * z.xt, z.xsiz);
      const int64_t y0 = std::max(z.yto + q * z.yt, z.yo), y1 = std::min(z.yto + (q + 1) * z.yt, z.ysiz);
      if (x1 <= x0 || y1 <= y0) continue;
      const PixelRect r = tilePixels(cs, img, x0, y0, x1, y1);
      if (r.x1 <= r.x0) continue;
      zeros.assign(size_t(r.x1 - r.x0), 0);
      std::fill(rows.begin(), rows.end(), zeros.data());
      for (int64_t y = r.y0; y < r.y1; ++y) out->put(y, r.x0, r.x1 - r.x0, rows.data());
    }
  }
  // A tile with its packets read, or the error that stopped that, and what
  // its structure holds of the budget.
  struct Prepared {
    tile tl;
    base::Error err;
    size_t held = 0;
  };
  auto prepare = [&](size_t t, Prepared& out) {
    const size_t before = budget.Held();
    if (auto tl = buildTile(cs, int64_t(t), *cs.tiles[t], budget)) {
      out.tl = std::move(*tl);
      readPackets(cs, *cs.tiles[t], out.tl);
    } else {
      out.err = tl.error();
    }
    // The min keeps the unsigned subtraction from wrapping if less is held now than before.
    out.held = budget.Held() - std::min(budget.Held(), before);
  };
  auto withData = [&](size_t t) {
    while (t < cs.tiles.size() && !cs.tiles[t]) ++t;
    return t;
  };
  // Each tile's packets are read on the calling thread while the other
  // workers decode the code-blocks of the tile before it.
  const size_t base = budget.Held();
  Prepared cur;
  size_t t = withData(0);
  if (t < cs.tiles.size()) {
    if (auto err = ctx.Err()) return err;
    prepare(t, cur);
  }
  for (; t < cs.tiles.size();) {
    if (auto err = ctx.Err()) return err;
    // A preparation error is reported when its tile's turn comes, after the preceding tile has
    // been reconstructed.
    if (cur.err) return cur.err;
    const size_t u = withData(t + 1);
    // aside writes to next by reference, so next must outlive the reconstruct call and its result
    // is used only after that call returns.
    Prepared next;
    std::function<void()> aside;
    if (u < cs.tiles.size()) aside = [&] { prepare(u, next); };
    if (auto err = reconstruct(cs, ctx, cur.tl, img, planes, budget, pool, aside, out)) return err;
    // Tile t is done: what it held goes back; the planes made so far and
    // what the next tile holds stay.
    const size_t keep = base + planes.held() + next.held;
    // With base 10, planes 50, next tile 20 and 110 held, 30 goes back.
    budget.Release(budget.Held() - std::min(budget.Held(), keep));
    cur = std::move(next);
    t = u;
  }
  return {};
}

// The pixels a reference-grid rectangle covers, judged by component 0. Each bound becomes a sample
// index relative to the image's first sample: origin 1 and spacing 2 turn 8 into 4 - 1 = 3.
PixelRect tilePixels(const codestream& cs, const Image& img, int64_t tx0, int64_t ty0, int64_t tx1, int64_t ty1) {
  const siz& z = cs.siz_;
  const Component& c = img.Components[0];
  auto axis = [](int64_t a, int64_t b, int64_t o, int64_t d, int64_t n, int64_t size) {
    const int64_t first = ceilDiv(o, d);
    return pixelsOf(ceilDiv(a, d) - first, ceilDiv(b, d) - first, d, n, size);
  };
  const auto [x0, x1] = axis(tx0, tx1, z.xo, c.DX, c.Width, img.Width);
  const auto [y0, y1] = axis(ty0, ty1, z.yo, c.DY, c.Height, img.Height);
  return {x0, y0, x1, y1};
}

// Tells whether the components agree on which pixel starts each tile, so that a pixel does not
// need samples from two tiles.
bool pixelsLocal(const codestream& cs, const Image& img) {
  const siz& z = cs.siz_;
  // A component without samples (the picture narrower than its
  // sub-sampling) is read as 0 by every pixel, which no tile writes.
  for (const Component& c : img.Components)
    if (c.Width == 0 || c.Height == 0) return false;
  // Along one axis: at every boundary between tiles, each sub-sampling
  // factor's first pixel of the later tile (components of one factor have
  // the same size) is the same.
  auto axis = [&](int64_t tiles, int64_t to, int64_t t, int64_t o, int64_t end, int64_t size, bool across) {
    std::vector<int64_t> factors;
    for (const compSiz& k : z.comps) factors.push_back(across ? k.dx : k.dy);
    std::sort(factors.begin(), factors.end());
    factors.erase(std::unique(factors.begin(), factors.end()), factors.end());
    for (int64_t p = 1; p < tiles; ++p) {
      const int64_t at = std::clamp(to + p * t, o, end);
      int64_t first = -1;
      for (int64_t d : factors) {
        // k counts the samples before the boundary: at 5 with origin 0, factors 1 and 2 give 5 and
        // 3. The empty range k to k is passed because only its start is compared.
        const int64_t n = ceilDiv(end, d) - ceilDiv(o, d), k = ceilDiv(at, d) - ceilDiv(o, d);
        const int64_t start = pixelsOf(k, k, d, n, size).first;
        if (first >= 0 && start != first) return false;
        first = start;
      }
    }
    return true;
  };
  return axis(z.numXTiles, z.xto, z.xt, z.xo, z.xsiz, img.Width, true) &&
         axis(z.numYTiles, z.yto, z.yt, z.yo, z.ysiz, img.Height, false);
}

// A non-zero setting wins; otherwise the CPUs this process may run on are counted, which can be
// fewer than the machine has. If that query fails, the result is 1.
unsigned workerCount() {
  unsigned n = platform::Workers.load(std::memory_order_relaxed);
  if (n) return n;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = unsigned(CPU_COUNT(&set));
  return n ? n : 1;
}

}  // namespace rasterkit::jpeg2000
