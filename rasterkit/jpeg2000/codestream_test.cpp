/*
 * Tests the parser from two sides. Files made by opj_compress, and sample files where present, are
 * parsed and compared with what opjDump reports and with a separate walk over the tile-parts.
 * Small codestreams built byte by byte then probe single rules, expecting either acceptance or an
 * exact error text. The last tests cover DecodeConfig's color model and size, and the limits
 * DecodeCodestream puts on depth and sample count.
 */
#include "rasterkit/jpeg2000/codestream.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "rasterkit/format/format.hpp"
#include "rasterkit/jpeg2000/jp2.hpp"
#include "rasterkit/jpeg2000/jpeg2000.hpp"
#include "rasterkit/jpeg2000/testsupport/codestreams.hpp"
#include "rasterkit/testsupport/peer.hpp"

namespace rasterkit::jpeg2000 {
namespace {

using namespace testutil;

// The codestream inside a file (a JP2 file's codestream box).
Bytes codestreamOf(const Bytes& file) {
  if (!hasSignature(file)) return file;
  auto f = readJP2(file);
  // EXPECT is used because ASSERT needs a function returning void. On failure the empty result
  // makes parseCodestream fail in the caller, which stops there.
  EXPECT_TRUE(f) << (f ? "" : f.error().Text());
  return f ? Bytes(f->codestream.begin(), f->codestream.end()) : Bytes{};
}

// A failed ASSERT leaves only this helper, not the test that called it, so the checks after the
// call still run.
void expectAgreesWithDump(const std::string& path, const std::string& what) {
  Bytes file = peer::readAll(path);
  ASSERT_FALSE(file.empty()) << what;
  Dump d = opjDump(path);
  auto cs = parseCodestream(codestreamOf(file));
  ASSERT_TRUE(cs) << what << ": " << cs.error().Text();
  const siz& z = cs->siz_;
  EXPECT_EQ(z.xo, d.x0) << what;
  EXPECT_EQ(z.yo, d.y0) << what;
  // x1 and y1 are the far edges on the reference grid and not a width and height, so they match
  // xsiz and ysiz without subtracting the offset.
  EXPECT_EQ(z.xsiz, d.x1) << what;
  EXPECT_EQ(z.ysiz, d.y1) << what;
  ASSERT_EQ(int(z.comps.size()), d.numcomps) << what;
  // The reported count and the number of parsed entries are checked separately; the loop below
  // indexes d.comps and relies on the second.
  ASSERT_EQ(d.comps.size(), z.comps.size()) << what;
  for (size_t c = 0; c < z.comps.size(); ++c) {
    EXPECT_EQ(z.comps[c].prec, d.comps[c].prec) << what << " component " << c;
    EXPECT_EQ(int(z.comps[c].sgnd), d.comps[c].sgnd) << what << " component " << c;
    EXPECT_EQ(z.comps[c].dx, d.comps[c].dx) << what << " component " << c;
    EXPECT_EQ(z.comps[c].dy, d.comps[c].dy) << what << " component " << c;
  }
  // DecodeConfig gets the whole file, JP2 boxes included, while the parser above got only the
  // codestream. Its size leaves out the image offset.
  auto cfg = DecodeConfig(file);
  ASSERT_TRUE(cfg) << what << ": " << cfg.error().Text();
  EXPECT_EQ(cfg->Width, d.x1 - d.x0) << what;
  EXPECT_EQ(cfg->Height, d.y1 - d.y0) << what;
}

// Every tile's data and heads against a plain walk over the tile-parts.
void expectTilesCollected(const Bytes& file, const std::string& what) {
  Bytes raw = codestreamOf(file);
  auto cs = parseCodestream(raw);
  ASSERT_TRUE(cs) << what << ": " << cs.error().Text();
  std::vector<Bytes> want(cs->tiles.size());
  std::vector<int> parts(cs->tiles.size());
  for (const TilePart& t : tileParts(raw)) {
    // parts doubles as the next expected index of each tile. The parser drops tile-parts that come
    // out of order, so the plain concatenation below equals its data only when they come in order.
    ASSERT_EQ(t.tpsot, parts[size_t(t.tile)]) << what;
    ++parts[size_t(t.tile)];
    want[size_t(t.tile)].insert(want[size_t(t.tile)].end(), raw.begin() + std::ptrdiff_t(t.sod),
                                raw.begin() + std::ptrdiff_t(t.end));
  }
  for (size_t i = 0; i < cs->tiles.size(); ++i) {
    // Every tile must have been met; a null entry would crash the checks below.
    ASSERT_TRUE(cs->tiles[i]) << what << " tile " << i;
    EXPECT_EQ(cs->tiles[i]->parts, parts[i]) << what << " tile " << i;
    EXPECT_EQ(cs->tiles[i]->data, want[i]) << what << " tile " << i;
    // These inputs carry their packet headers inside the tile data, so nothing may be collected as
    // packed headers.
    EXPECT_TRUE(cs->tiles[i]->heads.empty()) << what << " tile " << i;
  }
}

// source picks the branch in makeFile, options go to opj_compress unchanged, and ext selects a
// bare codestream or a JP2 file.
struct OpjCase {
  const char* name;
  const char* source;  // "rgb", "grey12", "signed12"
  const char* options;
  const char* ext;
};

class OpjFiles : public ::testing::TestWithParam<OpjCase> {};

// Makes the file a case describes in s and returns its path.
std::string makeFile(const peer::Scratch& s, const OpjCase& c) {
  std::string src;
  std::string extra;
  if (std::string(c.source) == "rgb") {
    src = s.path("src.ppm");
    peer::writeAll(src, photo(301, 203));
  } else if (std::string(c.source) == "grey12") {
    peer::writeAll(s.path("g8.pgm"), photo(150, 100, 1));
    // pamdepth rewrites the samples to a maximum of 4095, the largest 12-bit value.
    peer::run("pamdepth 4095 '" + s.path("g8.pgm") + "' > '" + s.path("src.pgm") + "'");
    src = s.path("src.pgm");
  } else {
    // Signed 12-bit samples, little-endian 16-bit words.
    Bytes raw;
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 64; ++x) {
        // Values run from -2048 to 2047. At x = 1, y = 0 this is 97 - 2048 = -1951, stored as the
        // bytes 0x61 0xF8.
        int v = ((x * 97 + y * 61) % 4096) - 2048;
        raw.push_back(uint8_t(v)), raw.push_back(uint8_t(uint16_t(v) >> 8));
      }
    src = s.path("src.rawl");
    peer::writeAll(src, raw);
    // Raw input has no header, so the width, height, component count, depth, sign and subsampling
    // are given here and must match the loops above.
    extra = " -F 64,48,1,12,s@1x1";
  }
  std::string out = s.path(std::string("out.") + c.ext);
  peer::run("opj_compress -i '" + src + "' -o '" + out + "' " + c.options + extra + " >/dev/null 2>&1");
  return out;
}

TEST_P(OpjFiles, SizeAndTilesAgreeWithOpjDump) {
  peer::Scratch s;
  std::string path = makeFile(s, GetParam());
  expectAgreesWithDump(path, GetParam().name);
  expectTilesCollected(peer::readAll(path), GetParam().name);
}

// The offsets case moves both grids: a 301 × 203 image at 13,7 ends at 314,210, and tiles of 100
// starting at 5,3 then make 4 × 3 = 12. The others vary the tile layout, the optional marker
// segments, the sample depth and the file wrapper.
INSTANTIATE_TEST_SUITE_P(
    Codestreams, OpjFiles,
    ::testing::Values(OpjCase{"offsets", "rgb", "-d 13,7 -T 5,3 -t 100,100", "j2k"},
                      OpjCase{"subsampled", "rgb", "-s 2,2", "j2k"},
                      OpjCase{"tiles256", "rgb", "-t 256,256", "j2k"},
                      OpjCase{"tilepartsR", "rgb", "-t 128,128 -TP R", "j2k"},
                      OpjCase{"plt_tlm", "rgb", "-PLT -TLM -t 128,128", "j2k"},
                      OpjCase{"sop_eph", "rgb", "-SOP -EPH", "j2k"},
                      OpjCase{"poc", "rgb", "-POC T0=0,0,1,3,3,CPRL/T0=0,0,1,6,3,LRCP", "j2k"},
                      OpjCase{"grey12", "grey12", "", "j2k"}, OpjCase{"signed12", "signed12", "", "j2k"},
                      OpjCase{"jp2", "rgb", "-t 64,64", "jp2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OpjFiles, GlymurSamples) {
  for (const char* name : {"nemo.jp2", "goodstuff.j2k", "heliov.jpx"}) {
    std::string path = samplePath(name);
    // Skipping ends the whole test, so samples after the first absent one are not checked either.
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "no " << path << " (scripts/install-deps unpacks it)";
    expectAgreesWithDump(path, name);
    expectTilesCollected(peer::readAll(path), name);
  }
}

// PPT and PPM forms of an SOP/EPH codestream hold the same packet headers
// per tile, and the tile data keeps only SOP segments and packet bodies.
TEST(OpjFiles, PackedHeadersGiveTheSameTileHeaders) {
  peer::Scratch s;
  peer::writeAll(s.path("src.ppm"), photo(301, 203));
  // The first set gives several tiles with a tile-part per resolution; the second gives one tile
  // with three quality layers.
  for (const char* opts : {"-SOP -EPH -t 128,128 -TP R", "-SOP -EPH -n 3 -r 40,10,1"}) {
    peer::run(std::string("opj_compress -i '") + s.path("src.ppm") + "' -o '" + s.path("o.j2k") + "' " + opts +
              " >/dev/null 2>&1");
    Bytes orig = peer::readAll(s.path("o.j2k"));
    std::vector<Bytes> wantHeads, wantData;
    {
      // Parsed only for the number of tiles. The expected bytes come from splitHeaders run on the
      // unpacked original, so they don't depend on the code that collects packed headers.
      auto cs = parseCodestream(orig);
      ASSERT_TRUE(cs);
      wantHeads.resize(cs->tiles.size());
      wantData.resize(cs->tiles.size());
      for (const TilePart& t : tileParts(orig)) {
        // Called for each tile-part with the same two buffers per tile, so that what belongs to
        // one tile ends up together.
        splitHeaders(&orig[t.sod], t.end - t.sod, wantHeads[size_t(t.tile)], wantData[size_t(t.tile)]);
      }
    }
    for (bool ppm : {false, true}) {
      Bytes packed = repack(orig, ppm);
      auto cs = parseCodestream(packed);
      ASSERT_TRUE(cs) << opts << (ppm ? " PPM" : " PPT") << ": " << cs.error().Text();
      // ppm is set only when the main header held a PPM segment, so this shows which of the two
      // forms was really parsed.
      EXPECT_EQ(bool(cs->ppm), ppm);
      for (size_t i = 0; i < cs->tiles.size(); ++i) {
        ASSERT_TRUE(cs->tiles[i]);
        // Guards against two empty header lists comparing equal.
        EXPECT_FALSE(wantHeads[i].empty());
        EXPECT_EQ(cs->tiles[i]->heads, wantHeads[i]) << opts << " tile " << i << (ppm ? " PPM" : " PPT");
        EXPECT_EQ(cs->tiles[i]->data, wantData[i]) << opts << " tile " << i << (ppm ? " PPM" : " PPT");
      }
    }
  }
}

// The refusals and acceptances of the codestream syntax, each as a change to
// a small hand-built codestream.
struct Patch {
  const char* name;
  std::function<Bytes()> make;
  const char* error;  // "" when the codestream is accepted
};

// Builds a whole codestream with a single tile-part, for tile 0, that holds one byte, followed by
// EOC. mainExtra goes into the main header and tileHdr into the tile-part's. With a larger tile
// grid the other tiles get nothing and stay null, which the parser accepts.
Bytes withTile(const SizSpec& s, const Bytes& mainExtra = {}, const Bytes& tileHdr = {}) {
  return cat(cat(mainHeader(s, mainExtra), tilePart(0, 0, tileHdr, Bytes{0x00})), Bytes{0xFF, 0xD9});
}
// Writes the main header out segment by segment so that the COD contents can be replaced.
Bytes withCod(const Bytes& cod) {
  Bytes b{0xFF, 0x4F};
  b = cat(b, seg(0xFF51, sizBody({})));
  b = cat(b, seg(0xFF52, cod));
  b = cat(b, seg(0xFF5C, qcdBody()));
  return cat(cat(b, tilePart(0, 0, {}, Bytes{0})), Bytes{0xFF, 0xD9});
}
// Tiles of 1 × 1 make the tile count equal to the image area, nx times ny.
SizSpec tilesOf(uint32_t nx, uint32_t ny) {
  SizSpec s;
  s.w = nx, s.h = ny, s.tw = 1, s.th = 1;
  return s;
}
SizSpec comps(int n) {
  SizSpec s;
  // 7 is the precision less 1, so these are unsigned 8-bit components without subsampling.
  s.comps.assign(size_t(n), {7, 1, 1});
  return s;
}
// v is the raw byte with the precision less 1: 0x25 is 37, hence 38 bits, the most the parser
// takes, and 0x26 is one too many.
SizSpec ssiz(uint8_t v, uint8_t dx = 1) {
  SizSpec s;
  s.comps = {{v, dx, 1}};
  return s;
}
SizSpec rsiz(uint16_t v) {
  SizSpec s;
  s.rsiz = v;
  return s;
}

// Many cases sit on either side of a limit, so that moving it by one breaks one of them: 2^10 ×
// 2^2 blocks pass with an exponent sum of 12, while 2^10 × 2^3 fail with 13. Cases meant to fail
// in the main header often end in a bare SOT, or in nothing, as the parser gets no further.
const Patch kPatches[] = {
    {"siz_not_first",
     [] {
       // Parsing stops at COD, so the SIZ behind it is never reached and the message is about its
       // absence.
       Bytes b{0xFF, 0x4F};
       b = cat(b, seg(0xFF52, codBody()));
       return cat(b, seg(0xFF51, sizBody({})));
     },
     "jpeg2000: no SIZ marker segment after SOC"},
    {"cap_before_siz",
     [] {
       // CAP is stepped over, 8 bytes in all, so SIZ starts at offset 10 and not at 2, right after
       // SOC.
       Bytes b{0xFF, 0x4F};
       b = cat(b, seg(0xFF50, Bytes{0, 0, 0, 0}));
       b = cat(b, seg(0xFF51, sizBody({})));
       return b;
     },
     "jpeg2000: SIZ is not the first marker segment"},
    {"rsiz_8000", [] { return withTile(rsiz(0x8000)); }, "jpeg2000: the codestream needs JPEG 2000 Part 2 (Rsiz)"},
    {"rsiz_4000", [] { return withTile(rsiz(0x4000)); }, ""},
    {"rsiz_c000", [] { return withTile(rsiz(0xC000)); }, ""},
    {"tiles_255x257", [] { return withTile(tilesOf(255, 257)); }, ""},
    {"tiles_256x256", [] { return mainHeader(tilesOf(256, 256), sot(0, 0, 0)); }, "jpeg2000: 256 × 256 tiles"},
    {"csiz_0", [] { return withTile(comps(0)); }, "jpeg2000: 0 components"},
    {"csiz_16384", [] { return withTile(comps(16384)); }, ""},
    {"ssiz_0x25", [] { return withTile(ssiz(0x25)); }, ""},
    {"ssiz_0x26", [] { return withTile(ssiz(0x26)); }, "jpeg2000: component 0: 39 bits, separation 1 × 1"},
    {"xrsiz_0", [] { return withTile(ssiz(7, 0)); }, "jpeg2000: component 0: 8 bits, separation 0 × 1"},
    {"blocks_2p10x2p2", [] { return withCod(codBody(1, 1, 0, 8, 0)); }, ""},
    {"blocks_2p10x2p3", [] { return withCod(codBody(1, 1, 0, 8, 1)); },
     "jpeg2000: 1 decomposition levels, code-blocks of 2^10 × 2^3"},
    {"nl_33", [] { return withCod(codBody(33)); }, "jpeg2000: 33 decomposition levels, code-blocks of 2^6 × 2^6"},
    {"ht_style", [] { return withCod(codBody(1, 1, 0, 4, 4, 0x40)); },
     "jpeg2000: a code-block style of JPEG 2000 Part 15 (HTJ2K) or later"},
    {"ht_block_nibble", [] { return withCod(codBody(1, 1, 0, 0x14, 4)); },
     "jpeg2000: a code-block style of JPEG 2000 Part 15 (HTJ2K) or later"},
    {"cod_in_later_tilepart_ignored",
     [] {
       // Tile-part 1 passes first as false, so the bad COD is skipped unread. The POC is read even
       // there and has to be valid, one 7-byte entry with progression 0.
       Bytes b = mainHeader();
       b = cat(b, tilePart(0, 0, {}, Bytes{0}));
       // A malformed COD (progression 9) and a POC in tile-part 1.
       b = cat(b, tilePart(0, 1, cat(seg(0xFF52, Bytes{0, 9, 0, 0, 0}), seg(0xFF5F, Bytes{0, 0, 0, 1, 1, 1, 0})),
                           Bytes{0}));
       return cat(b, Bytes{0xFF, 0xD9});
     },
     ""},
    {"psot_past_end",
     [] {
       // The SOT claims 1000 bytes, but only SOD and three bytes follow; the tile-part is cut back
       // to the end of the data.
       Bytes b = cat(mainHeader(), sot(0, 1000, 0));
       put16(b, 0xFF93);
       return cat(b, Bytes{1, 2, 3});
     },
     ""},
    {"ppm_length_2", [] { return cat(mainHeader({}, Bytes{0xFF, 0x60, 0x00, 0x02}), sot(0, 0, 0)); },
     "jpeg2000: the codestream is cut short"},
    {"qcd_odd_byte",
     [] {
       Bytes b{0xFF, 0x4F};
       b = cat(b, seg(0xFF51, sizBody({})));
       b = cat(b, seg(0xFF52, codBody()));
       // Style byte 0x42 means style 2 with 2 guard bits. Two 16-bit steps follow, and the lone
       // 0x77 is ignored.
       b = cat(b, seg(0xFF5C, Bytes{0x42, 0x40, 0x00, 0x48, 0x00, 0x77}));
       return cat(cat(b, tilePart(0, 0, {}, Bytes{0})), Bytes{0xFF, 0xD9});
     },
     ""},
    {"marker_ff30_skipped", [] { return withTile({}, Bytes{0xFF, 0x30}, Bytes{0xFF, 0x3F}); }, ""},
    {"marker_ff20_refused", [] { return withTile({}, Bytes{0xFF, 0x20, 0x00, 0x02}); },
     "jpeg2000: 0xff20 is not a marker"},
    {"no_cod", [] { return cat(cat(Bytes{0xFF, 0x4F}, seg(0xFF51, sizBody({}))), sot(0, 0, 0)); },
     "jpeg2000: the main header lacks SIZ, COD or QCD"},
    {"main_header_cut", [] { return Bytes{0xFF, 0x4F, 0xFF, 0x51, 0x00}; }, "jpeg2000: the codestream is cut short"},
    {"bad_length", [] { return withTile({}, Bytes{0xFF, 0x64, 0x00, 0x01}); },
     "jpeg2000: marker 0xff64: a length of 1"},
    {"sot_wrong_length",
     [] {
       Bytes b = mainHeader();
       Bytes t = sot(0, 0, 0);
       // Bytes 2 and 3 hold the segment length, so this turns 10 into 11.
       t[3] = 11;
       return cat(b, t);
     },
     "jpeg2000: SOT of the wrong length"},
    {"psot_13", [] { return cat(mainHeader(), sot(0, 13, 0)); }, "jpeg2000: SOT with a tile-part length below 14"},
    {"tile_out_of_range", [] { return cat(mainHeader(), sot(1, 0, 0)); }, "jpeg2000: tile 1 of 1"},
    {"wavelet_2", [] {
       Bytes c = codBody();
       // Five bytes come before the part parseSPcod reads, and the wavelet is the fifth byte of
       // that part, hence index 9.
       c[9] = 2;
       return withCod(c);
     },
     "jpeg2000: wavelet transform 2 (Part 2)"},
    {"quant_style_3", [] { return withTile({}, seg(0xFF5C, Bytes{0x03, 0x40})); }, "jpeg2000: quantization style 3"},
    {"rgn_explicit", [] { return withTile({}, seg(0xFF5E, Bytes{0, 1, 4})); },
     "jpeg2000: an RGN marker segment this decoder can't read"},
    {"poc_progression_5", [] { return withTile({}, seg(0xFF5F, Bytes{0, 0, 0, 1, 1, 1, 5})); },
     "jpeg2000: POC progression 5"},
};

class Patches : public ::testing::TestWithParam<Patch> {};

TEST_P(Patches, ParseCodestream) {
  Bytes b = GetParam().make();
  auto cs = parseCodestream(b);
  if (*GetParam().error == 0) {
    EXPECT_TRUE(cs) << cs.error().Text();
  } else {
    ASSERT_FALSE(cs);
    // The whole text is compared, so a case can't pass by failing for some other reason.
    EXPECT_EQ(cs.error().Text(), GetParam().error);
  }
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Syntax, Patches, ::testing::ValuesIn(kPatches),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Codestream, TilePartOrderAndPackedHeaders) {
  // TPsot 1 before TPsot 0 is skipped for good; the 0 that follows is used.
  Bytes b = mainHeader();
  b = cat(b, tilePart(0, 1, {}, Bytes{0xAA}));
  b = cat(b, tilePart(0, 0, {}, Bytes{0xBB}));
  b = cat(b, tilePart(0, 1, {}, Bytes{0xCC}));
  auto cs = parseCodestream(b);
  ASSERT_TRUE(cs) << cs.error().Text();
  // 0xAA arrives while parts is 0 and is dropped; 0xBB then raises parts to 1, which lets 0xCC in.
  EXPECT_EQ(cs->tiles[0]->data, (Bytes{0xBB, 0xCC}));
  EXPECT_EQ(cs->tiles[0]->parts, 2);

  // PPT segments of one tile-part with Zppt 3 and 1 are used as 1, 3, then
  // the next tile-part's.
  b = mainHeader();
  b = cat(b, tilePart(0, 0, cat(seg(0xFF61, Bytes{3, 0x33}), seg(0xFF61, Bytes{1, 0x11})), Bytes{0}));
  b = cat(b, tilePart(0, 1, seg(0xFF61, Bytes{0, 0x44}), Bytes{0}));
  cs = parseCodestream(b);
  ASSERT_TRUE(cs) << cs.error().Text();
  // The first tile-part's headers are appended before the next is read, which is why index 0 of
  // the second comes last. Were the segments kept between tile-parts, 0x11 and 0x33 would appear
  // twice.
  EXPECT_EQ(cs->tiles[0]->heads, (Bytes{0x11, 0x33, 0x44}));

  // PPM segments with Zppm 1 then 0 are joined as 0, 1; a record may span
  // them; entry i goes to the i-th tile-part of the codestream.
  Bytes rec;
  put32(rec, 2);
  rec.insert(rec.end(), {0xA1, 0xA2});
  put32(rec, 1);
  rec.push_back(0xB1);
  // The cut after five bytes falls inside the first record: its length and 0xA1 are in one
  // segment, 0xA2 and the whole second record in the other.
  Bytes first(rec.begin(), rec.begin() + 5), second(rec.begin() + 5, rec.end());
  b = mainHeader({}, cat(seg(0xFF60, cat(Bytes{1}, second)), seg(0xFF60, cat(Bytes{0}, first))));
  b = cat(b, tilePart(0, 0, {}, Bytes{0}));
  b = cat(b, tilePart(0, 1, {}, Bytes{0}));
  cs = parseCodestream(b);
  ASSERT_TRUE(cs) << cs.error().Text();
  // Both tile-parts belong to tile 0, so record 0 (0xA1 0xA2) and record 1 (0xB1) end up joined in
  // its heads.
  EXPECT_EQ(cs->tiles[0]->heads, (Bytes{0xA1, 0xA2, 0xB1}));

  // A cut record is refused.
  b = mainHeader({}, seg(0xFF60, Bytes{0, 0, 0, 0, 9, 1}));
  // The SOT is needed to end the main header, since PPM records are split only after that.
  cs = parseCodestream(cat(b, sot(0, 0, 0)));
  ASSERT_FALSE(cs);
  EXPECT_EQ(cs.error().Text(), "jpeg2000: a PPM marker segment is cut short");
}

TEST(Codestream, Settings) {
  // QCD style 2 with an odd byte after Sqcd ignores it; POC with CEpoc 0
  // covers 256 components; a POC in tile-part 1 adds to the tile's list.
  Bytes b{0xFF, 0x4F};
  b = cat(b, seg(0xFF51, sizBody({})));
  // 0x07 turns on precinct sizes, SOP and EPH. Two levels mean three resolutions, hence three
  // precinct bytes, and 0xAB gives exponents 11 across and 10 down.
  b = cat(b, seg(0xFF52, cat(codBody(2, 3, 0x07), Bytes{0x88, 0x99, 0xAB})));
  // 0x22 is style 2 with 1 guard bit. The steps are 0x4801, exponent 9 and mantissa 1, and 0x5002;
  // the final 0x99 has no partner and is dropped.
  b = cat(b, seg(0xFF5C, Bytes{0x22, 0x48, 0x01, 0x50, 0x02, 0x99}));
  b = cat(b, seg(0xFF5F, Bytes{1, 0, 0, 2, 3, 0, 4}));
  // Component 0, style 0, shift 5. RGN counts only because this is tile-part 0.
  b = cat(b, tilePart(0, 0, seg(0xFF5E, Bytes{0, 0, 5}), Bytes{0}));
  b = cat(b, tilePart(0, 1, seg(0xFF5F, Bytes{0, 0, 0, 1, 1, 1, 2}), Bytes{0}));
  auto cs = parseCodestream(b);
  ASSERT_TRUE(cs) << cs.error().Text();
  const qcd& q = *cs->main.qcd_;
  EXPECT_EQ(q.style, 2);
  EXPECT_EQ(q.guard, 1);
  ASSERT_EQ(q.steps.size(), 2u);
  EXPECT_EQ(q.steps[0].exp, 0x4801 >> 11);
  EXPECT_EQ(q.steps[0].mant, 0x4801 & 0x7FF);
  const cod& c = *cs->main.cod_;
  EXPECT_TRUE(c.sop && c.eph && c.precincts);
  EXPECT_EQ(c.ppx[1], 9);
  EXPECT_EQ(c.ppy[1], 9);
  EXPECT_EQ(c.ppx[2], 0xB);
  EXPECT_EQ(c.layers, 3);
  ASSERT_EQ(cs->main.pocs.size(), 1u);
  EXPECT_EQ(cs->main.pocs[0].ce, 256);
  EXPECT_EQ(cs->main.pocs[0].lye, 2);
  EXPECT_EQ(cs->main.pocs[0].prog, 4);
  EXPECT_EQ(cs->tiles[0]->hdr.rgn.at(0), 5);
  // The tile has just its own entry: the main header's POC stays in main and is not copied into
  // tiles.
  EXPECT_EQ(cs->tiles[0]->hdr.pocs.size(), 1u);
  EXPECT_TRUE(cs->tiles[0]->hdr.hasPOC);
}

// The expected depth follows the first component: 8, 12 and 12 bits give NRGBA, while 12 and 8
// give NRGBA64. With a single component the model is a gray one, and 38 bits still map to Gray16.
TEST(DecodeConfig, Models) {
  struct Case {
    const char* name;
    SizSpec siz;
    image::color::Model want;
  } cases[] = {
      {"grey8", ssiz(7), image::color::Model::Gray},
      {"grey12", ssiz(11), image::color::Model::Gray16},
      {"rgb 8 12 12", [] { SizSpec s; s.comps = {{7, 1, 1}, {11, 1, 1}, {11, 1, 1}}; return s; }(),
       image::color::Model::NRGBA},
      {"rgb 12", [] { SizSpec s; s.comps = {{11, 1, 1}, {7, 1, 1}}; return s; }(), image::color::Model::NRGBA64},
      {"38 bits", ssiz(0x25), image::color::Model::Gray16},
  };
  for (const auto& c : cases) {
    auto cfg = DecodeConfig(withTile(c.siz));
    ASSERT_TRUE(cfg) << c.name << ": " << cfg.error().Text();
    EXPECT_EQ(cfg->Model, c.want) << c.name;
  }
  SizSpec off;
  // The size leaves out the offset, so an extent of 8 each way with offsets 3 and 2 gives 5 and 6.
  off.x0 = 3, off.y0 = 2, off.tx0 = 0;
  auto cfg = DecodeConfig(withTile(off));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Width, 5);
  EXPECT_EQ(cfg->Height, 6);
  // COD stands where SIZ must be, and DecodeConfig answers with a message of its own that differs
  // from parseCodestream's.
  auto bad = DecodeConfig(Bytes{0xFF, 0x4F, 0xFF, 0x52, 0, 0});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "jpeg2000: not a codestream (no SOC and SIZ)");
}

TEST(DecodeCodestream, RefusesComponentsDeeperThan31Bits) {
  platform::Context ctx;
  // 0x1F means 32 bits, which the parser takes, as its limit is 38, but the decoder does not.
  // DecodeConfig reads no samples and so still succeeds.
  auto img = DecodeCodestream(ctx, withTile(ssiz(0x1F)));
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error().Text(), "jpeg2000: component 0 has 32 bits; at most 31 are decoded");
  EXPECT_TRUE(DecodeConfig(withTile(ssiz(0x1F))));
}

TEST(DecodeCodestream, TooManySamples) {
  int64_t saved = format::MaxPixels;
  // The limit is a global shared with other tests, so each way out of this one has to put it back.
  format::MaxPixels = 100;
  SizSpec s;
  s.w = 10, s.h = 10, s.tw = 10, s.th = 10;
  s.comps.assign(5, {7, 1, 1});
  platform::Context ctx;
  auto img = DecodeCodestream(ctx, withTile(s));
  // If decoding wrongly succeeds, the ASSERT below returns at once, so the limit is restored
  // first. After the expected refusal it stays at 100 for the second decode.
  if (img) format::MaxPixels = saved;
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error().Text(), "jpeg2000: 5 components of 10 × 10 samples: too many");
  // Five components came to 500 samples and were refused. Four make 400, four times the pixel
  // limit, and must not be.
  s.comps.assign(4, {7, 1, 1});
  auto four = DecodeCodestream(ctx, withTile(s));
  format::MaxPixels = saved;
  // The one-byte tile body may fail to decode for other reasons; what counts is that the sample
  // limit isn't one of them.
  EXPECT_TRUE(four || four.error().Text().find("too many") == std::string::npos);
}

}  // namespace
}  // namespace rasterkit::jpeg2000
