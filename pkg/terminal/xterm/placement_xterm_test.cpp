// The placement layer and the Tektronix mode through the real xterm
// emulation: host bytes into Write (byte filter, VT engine, after-chunk
// step), images and plots out of Graphics.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/terminal/graphics/sixel.hpp"
#include "pkg/terminal/graphics/tektronix.hpp"
#include "pkg/terminal/xterm/xterm.hpp"

namespace terminal::xterm {
namespace {

// Checks that the whole chunk was consumed. A failed ASSERT returns only from this helper, so the
// calling test goes on.
void write(xterm& x, std::string_view s) {
  auto n = x.Write(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, s.size());
}

// A sixel DCS of an opaque block w pixels wide and 6 * bands high.
std::string sixelBlock(int w, int bands) {
  std::string s = "\x1bPq#1";
  // "!" repeats the full six-dot column "~" w times, and "-" moves down to the next band, so 6
  // bands make 36 pixel rows.
  for (int b = 0; b < bands; b++) s += "!" + std::to_string(w) + "~-";
  return s + "\x1b\\";
}

// x and y are image pixels, not cells. A pixel takes four bytes with alpha last, and Stride is the
// length of a row in bytes.
bool opaqueAt(const Graphic& g, int x, int y) {
  return g.Image->Pix[size_t(y) * g.Image->Stride + 4 * x + 3] == 255;
}

// The destructor closes the terminal even when a failed ASSERT leaves the test early. The row
// arithmetic in the tests relies on the 24 rows set here.
struct XtermRig {
  std::shared_ptr<xterm> x = makeXterm(80, 24, false);
  ~XtermRig() { x->Close(); }
};

TEST(PlacementXterm, SixelScrollsWithItsTextIntoTheScrollback) {
  XtermRig t;
  write(*t.x, "\x1b[24;1H" + sixelBlock(16, 6));  // 36 rows: 3 cells of 16
  auto g = t.x->Graphics();
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(t.x->ScrollbackLen(), 3);  // the image on the last row scrolled the screen by its height
  // Line counts from the oldest scrollback line: 3 lines scrolled off plus screen row 20 is 23.
  EXPECT_EQ(g[0].Line, 23);
  EXPECT_EQ(g[0].Rows, 3);
  EXPECT_EQ(g[0].Cols, 2);
  EXPECT_EQ(t.x->Cursor(), (std::pair<int, int>{0, 23}));  // below the image
  // Thirty line feeds on the last row add 30 lines to the scrollback, 3 + 30 = 33, but the image
  // keeps its Line because nothing before it was removed.
  write(*t.x, std::string(30, '\n'));
  g = t.x->Graphics();
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].Line, 23);
  EXPECT_EQ(t.x->ScrollbackLen(), 33);
}

TEST(PlacementXterm, TextOverAnImageCutsItsCell) {
  XtermRig t;
  write(*t.x, sixelBlock(24, 6));  // 3 x 3 cells at the top left
  // The cursor address is row;column from 1, so the x lands in cell (1, 1), whose pixels start at
  // (8, 16).
  write(*t.x, "\x1b[2;2Hx");
  auto g = t.x->Graphics();
  ASSERT_EQ(g.size(), 1u);
  EXPECT_TRUE(opaqueAt(g[0], 0, 0));
  EXPECT_FALSE(opaqueAt(g[0], 8, 16));   // cell (1, 1)
  EXPECT_TRUE(opaqueAt(g[0], 16, 16));   // cell (2, 1)
  // EL 1 erases from the start of the line through the cursor, here just column 0. The cell beside
  // it, from pixel 8, must stay.
  write(*t.x, "\x1b[3;1H\x1b[1K");     // EL 1 on row 3 at column 1
  g = t.x->Graphics();
  EXPECT_FALSE(opaqueAt(g[0], 0, 32));
  EXPECT_TRUE(opaqueAt(g[0], 8, 32));
}

TEST(PlacementXterm, ErasesAndResetTable) {
  // Each case starts with an image 18 pixels high, which covers screen rows 0 and 1. An erase from
  // row 10 down therefore misses it.
  struct Case {
    const char* name;
    std::string after;
    size_t left;
  } cases[] = {
      {"ED 2 takes the image on the screen", "\x1b[2J", 0},
      {"ED 0 below it keeps it", "\x1b[10;1H\x1b[J", 1},
      {"ED 3 keeps an image on the screen", "\x1b[3J", 1},
      {"full reset takes everything", "\x1b" "c", 0},
      {"alternate screen and back keeps main images", "\x1b[?1049h\x1b[?1049l", 1},
  };
  for (const auto& c : cases) {
    XtermRig t;
    write(*t.x, sixelBlock(8, 3));
    ASSERT_EQ(t.x->Graphics().size(), 1u) << c.name;
    write(*t.x, c.after);
    EXPECT_EQ(t.x->Graphics().size(), c.left) << c.name;
  }
  // ED 3 takes an image that has scrolled off into the scrollback.
  XtermRig t;
  // The cursor starts on row 2 below the image. Of the 40 line feeds, 21 reach the last row and 19
  // scroll, enough to move both image rows into the scrollback.
  write(*t.x, sixelBlock(8, 3) + std::string(40, '\n'));
  ASSERT_EQ(t.x->Graphics().size(), 1u);
  write(*t.x, "\x1b[3J");
  EXPECT_TRUE(t.x->Graphics().empty());
}

TEST(PlacementXterm, AlternateScreenImagesGoWithTheScreen) {
  XtermRig t;
  write(*t.x, "\x1b[?1049h" + sixelBlock(8, 3));
  auto g = t.x->Graphics();
  ASSERT_EQ(g.size(), 1u);
  // The image sits on the top row of the alternate screen, and that row comes right after the
  // scrollback.
  EXPECT_EQ(g[0].Line, t.x->ScrollbackLen());
  write(*t.x, "\x1b[?1049l");
  EXPECT_TRUE(t.x->Graphics().empty());
}

TEST(PlacementXterm, SixelDisplayModeLeavesTheCursor) {
  XtermRig t;
  // With mode 80 set, the image goes to the top left corner whatever the cursor position, and the
  // cursor stays at column 6, row 4, counted from 0.
  write(*t.x, "\x1b[5;7H\x1b[?80h" + sixelBlock(8, 3));
  auto g = t.x->Graphics();
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].Col, 0);
  EXPECT_EQ(g[0].Line, 0);
  EXPECT_EQ(t.x->Cursor(), (std::pair<int, int>{6, 4}));
}

TEST(PlacementXterm, ScrollbackTrimDropsImagesWithTheirLines) {
  XtermRig t;
  const int limit = t.x->scrollbackLimit();
  write(*t.x, sixelBlock(8, 3));
  std::string lines;
  // The image lies on the oldest lines, so it is the first to go when the scrollback is cut. The
  // length may run past the limit by the slack.
  for (int i = 0; i < limit + gfxScrollbackSlack + 10; i++) lines += "line\r\n";
  write(*t.x, lines);
  EXPECT_LE(t.x->ScrollbackLen(), limit + gfxScrollbackSlack);
  EXPECT_TRUE(t.x->Graphics().empty());
  // Placement must still be right after lines were dropped. The image's two rows scroll the screen
  // by two, and the line feed after the text scrolls it once more, which puts the image's top on
  // row 20.
  write(*t.x, sixelBlock(8, 3) + "after\r\n");
  auto g = t.x->Graphics();
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].Line, t.x->ScrollbackLen() + 24 - 1 - 2 - 1);  // rows 20-21, "after" on 22, the cursor on 23
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(PlacementXterm, RealImg2sixelStreamMatchesTheDecoder) {
  if (std::system("command -v img2sixel >/dev/null && command -v convert >/dev/null") != 0) {
    GTEST_SKIP() << "libsixel-bin and imagemagick are needed (scripts/install-deps)";
  }
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
  char tmpl[] = "/tmp/placement_xterm.XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  std::string cmd = "convert rose: '" + (dir / "r.png").string() + "' && img2sixel '" + (dir / "r.png").string() +
                    "' > '" + (dir / "r.six").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string stream = readFile(dir / "r.six");
  // The stream is in memory by now, so the directory can go before a later ASSERT returns early.
  std::filesystem::remove_all(dir);
  XtermRig t;
  write(*t.x, stream);
  auto g = t.x->Graphics();
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].Cols, 9);  // 70 pixels in 8-pixel cells
  EXPECT_EQ(g[0].Rows, 3);  // 48 rows in 16-pixel cells
  // The first q ends the DCS parameters. The decoder gets only the sixel data between it and the
  // closing ESC \, the same part the filter hands to its sink.
  size_t q = stream.find('q');
  auto ref = decodeSixel(std::string_view(stream).substr(q + 1, stream.rfind("\x1b\\") - q - 1));
  ASSERT_TRUE(ref);
  // A sample is enough: steps of 7 rows fall on each of the six dot positions of a band in turn.
  // All four channels are compared.
  for (int y = 0; y < ref->Height(); y += 7) {
    for (int x = 0; x < ref->Width(); x += 5) {
      const uint8_t* a = ref->Row(y) + 4 * x;
      const uint8_t* b = g[0].Image->Pix.data() + size_t(y) * g[0].Image->Stride + 4 * x;
      ASSERT_EQ(std::memcmp(a, b, 4), 0) << x << "," << y;
    }
  }
}

TEST(PlacementXterm, TektronixPlotReplacesTheTextScreen) {
  XtermRig t;
  write(*t.x, "before");
  // Mode 38 enters Tektronix mode and GS starts a vector. The first address only moves, the second
  // draws, so there is one stroke. Its start has high X 8 and low X 0: 8 * 32 = 256, a quarter of
  // 1024. US then returns to text for "HI".
  write(*t.x, "\x1b[?38h\x1d\x26\x63\x28\x40\x26\x63\x30\x40\x1fHI");
  EXPECT_TRUE(t.x->AltScreen());
  EXPECT_EQ(t.x->Size(), (std::pair<int, int>{tekCols, tekRows}));
  auto g = t.x->Graphics();
  ASSERT_EQ(g.size(), 1u);
  ASSERT_EQ(g[0].Strokes.size(), 1u);
  EXPECT_FLOAT_EQ(g[0].Strokes[0].X0, 0.25f);
  ASSERT_EQ(g[0].Texts.size(), 1u);
  EXPECT_EQ(g[0].Texts[0].S, "HI");
  // ESC SUB turns on graphics input, which shows as a second graphic until the Escape key ends it.
  write(*t.x, "\x1b\x1a");
  EXPECT_TRUE(t.x->GIN());
  EXPECT_EQ(t.x->Graphics().size(), 2u);
  t.x->Key(KeyEscape, 0);
  EXPECT_FALSE(t.x->GIN());
  // ESC ETX returns to the text screen with its cursor still after "before", so the space lands in
  // column 6 and the a in column 7. The plot must outlive the switch for the SVG export.
  write(*t.x, "\x1b\x03 after");
  EXPECT_FALSE(t.x->AltScreen());
  EXPECT_EQ(t.x->Cell(6, 0).Text, " ");
  EXPECT_EQ(t.x->Cell(7, 0).Text, "a");
  EXPECT_TRUE(t.x->HasPlot());
  auto svg = t.x->PlotSVG();
  ASSERT_TRUE(svg);
  EXPECT_NE(svg->find(">HI</text>"), std::string::npos);
}

}  // namespace
}  // namespace terminal::xterm
