/*
 * Checks the byte machine, graphic input and SVG export against exact values, then against plots
 * made by external programs. Feeder sends a stream through tekByte() and stops at the byte that
 * ends the mode, leaving the terminal and its replies for inspection, while addr() builds the
 * addresses the streams need. Table tests build a new terminal for each row, so no beam position,
 * style or mode leaks from one row to the next. Tests that need outside programs skip when those
 * are not installed.
 */
#include "pkg/terminal/graphics/tektronix.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace terminal::graphics {
namespace {

// Feeds host bytes in Tektronix mode; returns the index of the byte that
// ended the mode, or -1, and collects the replies.
struct Feeder {
  tek t;
  std::vector<std::string> replies;
  // A new terminal starts with the mode off, and the tests that look at `on` need it set.
  Feeder() { t.setOn(true); }
  int feed(std::string_view s) {
    for (size_t i = 0; i < s.size(); i++) {
      // Stops right after the ending byte, so whatever follows it in the string is not fed.
      if (t.tekByte(static_cast<uint8_t>(s[i]), [&](std::string&& r) { replies.push_back(std::move(r)); })) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }
};

// A full 12-bit graph-mode address: high Y, extra, low Y, high X, low X.
std::string addr(int x, int y) {
  // For (4095, 3119) the bytes are 0x38, 0x6F, 0x6B, 0x3F, 0x5F: high Y 24, both pairs of lowest
  // bits set, low Y 11, high X 31, low X 31. Both values must stay below 4096 to fit these ranges.
  std::string s;
  s.push_back(static_cast<char>(0x20 + (y >> 7)));
  s.push_back(static_cast<char>(0x60 + (((y & 3) << 2) | (x & 3))));
  s.push_back(static_cast<char>(0x60 + ((y >> 2) & 31)));
  s.push_back(static_cast<char>(0x20 + (x >> 7)));
  s.push_back(static_cast<char>(0x40 + ((x >> 2) & 31)));
  return s;
}

constexpr char GS = 29, FS = 28, RS = 30, US = 31, ESC = 27;

TEST(Tektronix, ModeEndTable) {
  // endsAt is the index of the last byte of the ending sequence, 5 for the six bytes of ESC [?38l.
  // In the split row 'X' is itself a final byte, so the sequence closes as "?3X" and "8l" is drawn
  // as text.
  struct Case {
    const char* name;
    std::string bytes;
    int endsAt;
  } cases[] = {
      {"other CSI changes nothing", "\x1b[38h", -1},
      {"?38l ends", "\x1b[?38l", 5},
      {"ESC ETX ends", "AB\x1b\x03", 3},
      {"ESC ESC ETX ends", "\x1b\x1b\x03", 2},
      {"ETX alone is ignored", "\x03", -1},
      {"?38l split by a character ends nothing", "\x1b[?3X8l", -1},
  };
  for (const auto& c : cases) {
    Feeder f;
    EXPECT_EQ(f.feed(c.bytes), c.endsAt) << c.name;
    // tekByte() switches the mode off itself when it reports the end.
    EXPECT_EQ(f.t.on, c.endsAt < 0) << c.name;
  }
}

TEST(Tektronix, OverlongControlSequenceIsAbandonedAfter33Bytes) {
  Feeder f;
  // A digit is not a final byte, so only the length limit can close this sequence.
  std::string params(40, '1');
  EXPECT_EQ(f.feed("\x1b[" + params), -1);
  // The 33 bytes went to the sequence; the remaining 7 digits are text.
  ASSERT_EQ(f.t.texts.size(), 1u);
  EXPECT_EQ(f.t.texts[0].S, "1111111");
  EXPECT_FALSE(f.t.inCS);
}

TEST(Tektronix, VectorsAndPointsTable) {
  // The short addresses decode by hand: 0x26 0x63 0x28 0x40 is high Y 6, low Y 3, high X 8, low X
  // 0, thus (1024, 780), or 0.25 across and 1 - 780 / 3120 = 0.75 down. With 0x30 as high X the
  // beam lands at 2048, which is 0.5.
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<Stroke> want;
  } cases[] = {
      {"first address moves, second draws",
       std::string{GS} + "\x26\x63\x28\x40" + "\x26\x63\x30\x40",
       {{0.25f, 0.75f, 0.5f, 0.75f, tekInk, 0.075f}}},
      {"extra byte adds the low bits",
       std::string{GS} + "\x26\x63\x28\x40" + "\x26\x6f\x63\x28\x40",
       {{0.25f, 0.75f, 1027 / 4096.f, 1 - 783 / 3120.f, tekInk, 0.075f}}},
      {"high bytes are kept between addresses",
       std::string{GS} + addr(1024, 780) + "\x63\x30\x40",
       {{0.25f, 0.75f, 0.5f, 0.75f, tekInk, 0.075f}}},
      {"zero-length vector draws a dot",
       std::string{GS} + addr(100, 100) + addr(100, 100),
       {{100 / 4096.f, 1 - 100 / 3120.f, 102 / 4096.f, 1 - 100 / 3120.f, tekInk, 0.12f}}},
      {"point plot at the right edge",
       std::string{FS} + addr(4094, 0),
       {{4094 / 4096.f, 1, 4095 / 4096.f, 1, tekInk, 0.15f}}},
      {"defocused beam",
       std::string{ESC} + "h" + GS + addr(0, 0) + addr(4095, 0),  // exact with the extra byte
       {{0, 1, 4095 / 4096.f, 1, {0x50, 0xFF, 0x70, 0x99}, 0.075f * 2.2f}}},
      {"write-through beam",
       std::string{ESC} + "p" + GS + addr(0, 0) + addr(0, 4),
       {{0, 1, 0, 1 - 4 / 3120.f, {0x50, 0xFF, 0x70, 0x80}, 0.075f}}},
      {"incremental plot draws with the pen down only",
       std::string{GS} + addr(400, 400) + RS + "A P" + "AD" + " H",
       {{404 / 4096.f, 1 - 400 / 3120.f, 408 / 4096.f, 1 - 400 / 3120.f, tekInk, 0.075f},
        {408 / 4096.f, 1 - 400 / 3120.f, 408 / 4096.f, 1 - 404 / 3120.f, tekInk, 0.075f}}},
      {"incremental steps are clamped",
       std::string{GS} + addr(0, 0) + RS + "PJ",
       {{0, 1, 2 / 4096.f, 1, tekInk, 0.12f}}},
      {"a coordinate byte outside the ranges is ignored",
       std::string{GS} + addr(0, 0) + "\x80\x10" + addr(8, 0),
       {{0, 1, 8 / 4096.f, 1, tekInk, 0.075f}}},
  };
  // In the incremental row the first 'A' moves from 400 to 404 with the pen up, 'P' lowers it, 'A'
  // and 'D' draw, and the space lifts it before 'H'. In the clamped row 'J' steps left and down
  // from the origin, goes nowhere and so leaves a dot.
  for (const auto& c : cases) {
    Feeder f;
    f.feed(c.bytes);
    // A wrong count ends the test here, before the loop could index past the strokes.
    ASSERT_EQ(f.t.strokes.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < c.want.size(); i++) {
      const Stroke& g = f.t.strokes[i];
      const Stroke& w = c.want[i];
      // Allows for a few units of float rounding, as the expected fractions are computed by a
      // different route than tekX() and tekY().
      EXPECT_FLOAT_EQ(g.X0, w.X0) << c.name << " #" << i;
      EXPECT_FLOAT_EQ(g.Y0, w.Y0) << c.name << " #" << i;
      EXPECT_FLOAT_EQ(g.X1, w.X1) << c.name << " #" << i;
      EXPECT_FLOAT_EQ(g.Y1, w.Y1) << c.name << " #" << i;
      EXPECT_FLOAT_EQ(g.Width, w.Width) << c.name << " #" << i;
      EXPECT_EQ(g.Color, w.Color) << c.name << " #" << i;
    }
  }
}

TEST(Tektronix, DashesTable) {
  // Each row draws one vector of 256 units from x 0. Dash-dot repeats every 176 units: drawn to
  // 96, skipped to 128, drawn to 144, skipped to 176, then drawn again until the vector ends at
  // 256, short of the full 96.
  struct Case {
    const char* name;
    char style;
    std::vector<std::pair<int, int>> want;  // start and end x of each stroke
  } cases[] = {
      {"dotted", 'a', {{0, 16}, {64, 80}, {128, 144}, {192, 208}}},
      {"dash-dot", 'b', {{0, 96}, {128, 144}, {176, 256}}},
      {"short dash", 'c', {{0, 64}, {112, 176}, {224, 256}}},
      {"long dash", 'd', {{0, 192}, {240, 256}}},
      {"style 5 counts as solid", 'e', {{0, 256}}},
  };
  for (const auto& c : cases) {
    Feeder f;
    // The style escape comes before GS; the first address is then a move and the second draws.
    f.feed(std::string{ESC, c.style, GS} + addr(0, 0) + addr(256, 0));
    ASSERT_EQ(f.t.strokes.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < c.want.size(); i++) {
      // Multiplying by 4096 turns the stored fraction back into address units.
      EXPECT_FLOAT_EQ(f.t.strokes[i].X0 * 4096, c.want[i].first) << c.name << " #" << i;
      EXPECT_FLOAT_EQ(f.t.strokes[i].X1 * 4096, c.want[i].second) << c.name << " #" << i;
    }
  }
}

TEST(Tektronix, DashPatternContinuesAcrossConnectedVectorsAndRestartsAtAMove) {
  Feeder f;
  // Dotted: 8 units drawn, then the next vector finishes the first dot.
  f.feed(std::string{ESC, 'a', GS} + addr(0, 0) + addr(8, 0) + addr(40, 0));
  ASSERT_EQ(f.t.strokes.size(), 2u);
  EXPECT_FLOAT_EQ(f.t.strokes[1].X0 * 4096, 8);
  EXPECT_FLOAT_EQ(f.t.strokes[1].X1 * 4096, 16);
  // A move restarts the pattern: the next vector starts drawn.
  f.feed(std::string{GS} + addr(100, 0) + addr(104, 0));
  ASSERT_EQ(f.t.strokes.size(), 3u);
  EXPECT_FLOAT_EQ(f.t.strokes[2].X0 * 4096, 100);
}

TEST(Tektronix, TextRunsTable) {
  const float cw = 55 / 4096.f, ch = 89 / 3120.f;
  // Some literals are split in two because a hex escape takes every hex digit that follows: "\x1b"
  // joined to "9B" would be read as one escape.
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> want;
  } cases[] = {
      {"a run is one text", "AB", {"AB"}},
      {"backspace starts a new text", "AB\bC", {"AB", "C"}},
      {"size change starts a new text", "A\x1b" "9B", {"A", "B"}},
      {"beam change starts a new text", "A\x1bhB", {"A", "B"}},
      {"controls below 0x20 are ignored", "A\x01\x7f\x80" "B", {"AB"}},
      {"carriage return and line feed", "AB\r\nCD", {"AB", "CD"}},
      {"tab moves without drawing", "A\tB", {"A", "B"}},
  };
  // After "AB" a backspace puts the beam back on the B, so the C overprints it; it still has to be
  // a text of its own.
  for (const auto& c : cases) {
    Feeder f;
    f.feed(c.bytes);
    ASSERT_EQ(f.t.texts.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < c.want.size(); i++) EXPECT_EQ(f.t.texts[i].S, c.want[i]) << c.name;
  }
  Feeder f;
  f.feed("AB");
  const GraphicText& t = f.t.texts[0];
  // The beam's y is 3031, the bottom of the cell, while the text is anchored at the cell's top:
  // 3031 + 89 = 3120, which is fraction 0.
  EXPECT_FLOAT_EQ(t.X, 0);
  EXPECT_FLOAT_EQ(t.Y, 0);
  EXPECT_FLOAT_EQ(t.CharW, cw);
  EXPECT_FLOAT_EQ(t.CharH, ch);
  EXPECT_EQ(t.Color, tekInk);
}

TEST(Tektronix, TextWrapsAtTheRightEdgeAndTheBottom) {
  Feeder f;
  // 74 characters of 55 units fill 4070 of the 4096 units, so the 75th goes to the next line.
  f.feed(std::string(75, 'x'));
  ASSERT_EQ(f.t.texts.size(), 2u);
  EXPECT_EQ(f.t.texts[0].S.size(), 74u);
  // The second line has its bottom at 3031 - 89 and its top one cell higher.
  EXPECT_FLOAT_EQ(f.t.texts[1].Y, 1 - (3031 - 89 + 89) / 3120.f);
  // Line feed on the bottom line goes to the top line.
  Feeder g;
  g.feed(std::string(34, '\n'));
  // 34 line feeds leave y at 5, still on the page; the next one would give -84 and wraps to the
  // top line.
  EXPECT_EQ(g.t.y, 3031 - 34 * 89);
  g.feed("\n");
  EXPECT_EQ(g.t.y, 3031);
  // Vertical tab above the top line goes to the bottom.
  g.feed("\v");
  // One cell above the top line would be 3120, past the highest allowed bottom edge of 3031.
  EXPECT_EQ(g.t.y, 0);
}

TEST(Tektronix, StatusAndGraphicInputReports) {
  Feeder f;
  f.feed("\x1b\x05");
  ASSERT_EQ(f.replies.size(), 1u);
  // '5' for alpha mode, then x 0 as two 0x20 bytes, then y: 3031 / 4 = 757 = 23 * 32 + 21, sent as
  // 0x37 0x35.
  EXPECT_EQ(f.replies[0], "\x35\x20\x20\x37\x35\x0d");
  f.feed("\x1b\x1a");
  EXPECT_TRUE(f.t.gin);
  f.feed("\x1b\x05");
  ASSERT_EQ(f.replies.size(), 2u);
  // The same beam position without the status byte, because the request was pending; asking also
  // ended it.
  EXPECT_EQ(f.replies[1], "\x20\x20\x37\x35\x0d");
  EXPECT_FALSE(f.t.gin);
  // In a graphics mode the status byte is '9'.
  f.feed(std::string{GS} + addr(4095, 3119) + "\x1b\x05");
  ASSERT_EQ(f.replies.size(), 3u);
  EXPECT_EQ(f.replies[2], "9??8+\r");
}

TEST(Tektronix, GraphicInputTable) {
  // `pending` is whether the request must still wait afterwards: a report or Escape ends it, moves
  // and ignored input do not.
  struct Case {
    const char* name;
    int x, y;
    std::function<std::optional<std::string>(tek&)> act;
    std::optional<std::string> report;
    bool pending;
    int wantX, wantY;
  } cases[] = {
      {"enter reports CR", 4095, 3119, [](tek& t) { return t.ginKey(KeyEnter, 0); }, "\r??8+\r", false, 4095, 3119},
      {"escape ends silently", 10, 10, [](tek& t) { return t.ginKey(KeyEscape, 0); }, std::nullopt, false, 10, 10},
      {"shift right clamps", 4000, 0, [](tek& t) { return t.ginKey(KeyRight, ModShift); }, std::nullopt, true, 4095, 0},
      {"up steps 16", 0, 3000, [](tek& t) { return t.ginKey(KeyUp, 0); }, std::nullopt, true, 0, 3016},
      {"down clamps at 0", 0, 10, [](tek& t) { return t.ginKey(KeyDown, 0); }, std::nullopt, true, 0, 0},
      {"left shift steps 128", 1000, 0, [](tek& t) { return t.ginKey(KeyLeft, ModShift); }, std::nullopt, true, 872, 0},
      {"other keys ignored", 5, 5, [](tek& t) { return t.ginKey('a', 0); }, std::nullopt, true, 5, 5},
      {"text reports its first character", 0, 0, [](tek& t) { return t.ginText("zq"); }, "z    \r", false, 0, 0},
      {"non-ASCII text leaves input pending", 0, 0, [](tek& t) { return t.ginText("é"); }, std::nullopt, true, 0, 0},
      {"right press", 0, 0, [](tek& t) { return t.ginPointer(0.5f, 0.5f, MousePress, 2); }, "r0 ,&\r", false, 2048, 1560},
      {"left press", 0, 0, [](tek& t) { return t.ginPointer(0, 1, MousePress, 0); }, "l    \r", false, 0, 0},
      {"middle press", 0, 0, [](tek& t) { return t.ginPointer(0, 1, MousePress, 1); }, "m    \r", false, 0, 0},
      {"motion only moves", 0, 0, [](tek& t) { return t.ginPointer(2, -1, MouseMotion, -1); }, std::nullopt, true, 4095, 3119},
      {"NaN pointer lands at the origin", 9, 9, [](tek& t) { return t.ginPointer(NAN, NAN, MouseMotion, -1); }, std::nullopt, true, 0, 0},
  };
  for (const auto& c : cases) {
    tek t;
    t.setOn(true);
    // Set directly instead of through ESC SUB, which would start the cross-hair at the beam rather
    // than at the row's position.
    t.gin = true;
    t.ginX = c.x;
    t.ginY = c.y;
    // For the right press at the centre, 2048 / 4 = 512 gives "0 " and 1560 / 4 = 390 = 12 * 32 +
    // 6 gives ",&", each pair high part first.
    EXPECT_EQ(c.act(t), c.report) << c.name;
    EXPECT_EQ(t.gin, c.pending) << c.name;
    // The motion row lies far outside the plot, at 2 across and -1 down, and has to end in the top
    // right corner.
    EXPECT_EQ(t.ginX, c.wantX) << c.name;
    EXPECT_EQ(t.ginY, c.wantY) << c.name;
  }
}

TEST(Tektronix, PageEraseEmptiesThePlot) {
  Feeder f;
  // US returns to alpha mode first; in graph mode 'h' and 'i' would be taken as low coordinate
  // bytes and leave no text.
  f.feed(std::string{GS} + addr(0, 0) + addr(100, 100) + US + "hi");
  EXPECT_TRUE(f.t.hasPlot());
  EXPECT_TRUE(f.t.plotSVG());
  f.feed("\x1b\x0c");
  EXPECT_FALSE(f.t.hasPlot());
  EXPECT_FALSE(f.t.plotSVG());
  EXPECT_EQ(f.t.x, 0);
  EXPECT_EQ(f.t.y, 3031);
  EXPECT_EQ(f.t.mode, tekMode::alpha);
}

TEST(Tektronix, LeavingAndReenteringKeepsTheDrawing) {
  Feeder f;
  f.feed(std::string{GS} + addr(0, 0) + addr(100, 100) + US + "hi");
  // Only a move, so the stroke count stays at 1 while the beam and the graph mode change; both
  // must survive the leave and re-entry below.
  f.feed(std::string{GS} + addr(300, 300));
  EXPECT_GE(f.feed("\x1b[?38l"), 0);
  EXPECT_FALSE(f.t.on);
  f.t.setOn(true);
  EXPECT_EQ(f.t.strokes.size(), 1u);
  EXPECT_EQ(f.t.texts.size(), 1u);
  EXPECT_EQ(f.t.mode, tekMode::graph);
  EXPECT_EQ(f.t.x, 300);
  EXPECT_EQ(f.t.y, 300);
  // Leaving ends a pending graphic-input request.
  f.t.gin = true;
  f.t.setOn(false);
  EXPECT_FALSE(f.t.gin);
}

TEST(Tektronix, GraphicsListsThePlotAndTheCrossHair) {
  Feeder f;
  f.feed(std::string{GS} + addr(0, 0) + addr(100, 100) + US + "hi");
  auto g = f.t.graphics();
  ASSERT_EQ(g.size(), 1u);
  // The plot travels as strokes and texts, not as an image.
  EXPECT_FALSE(g[0].Image);
  EXPECT_EQ(g[0].Strokes.size(), 1u);
  EXPECT_EQ(g[0].Texts.size(), 1u);
  EXPECT_EQ(g[0].Z, 0);
  f.feed("\x1b\x1a");
  g = f.t.graphics();
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[1].Z, 1000);
  ASSERT_EQ(g[1].Strokes.size(), 2u);
  // The first stroke of the cross-hair is the horizontal line and the second the vertical one, so
  // each is checked on the axis that places it.
  EXPECT_FLOAT_EQ(g[1].Strokes[0].Y0, tekY(f.t.ginY));
  EXPECT_FLOAT_EQ(g[1].Strokes[1].X0, tekX(f.t.ginX));
}

TEST(Tektronix, EndlessInputStaysBounded) {
  // Endless vectors: strokes stop at the bound, the beam still moves.
  Feeder f;
  std::string inc = std::string{RS} + "P";
  // The beam reaches the right edge after 1024 steps of 4 units. Every later step is clamped to no
  // movement and drawn as a dot, so strokes keep coming until the bound.
  inc.append(tekMaxStrokes + 10, 'A');
  f.feed(inc);
  EXPECT_EQ(f.t.strokes.size(), tekMaxStrokes);
  EXPECT_EQ(f.t.x, 4095);
  // Endless texts: each backspace starts a new text; they stop at the
  // bound, and a dropped character never extends the last text kept.
  Feeder g;
  std::string txt;
  for (size_t i = 0; i < tekMaxTexts + 50; i++) txt += "A\b";
  // The list is full by now, so both characters are dropped. They stand side by side, so the
  // second would join a run if the first had left one open.
  txt += "\rxy";
  g.feed(txt);
  EXPECT_EQ(g.t.texts.size(), tekMaxTexts);
  EXPECT_EQ(g.t.texts.back().S, "A");
}

TEST(TektronixSVG, DocumentShape) {
  std::vector<Stroke> strokes = {
      {0, 0, 0.5f, 0.5f, tekInk, 0.075f},
      {0.5f, 0.5f, 1, 1, tekInk, 0.075f},       // joins: no move
      {0, 1, 0.25f, 1, tekInk, 0.075f},         // same run, new move
      {0, 0, 0.001f, 0, {0x50, 0xFF, 0x70, 0x80}, 0.075f},  // new run: opacity
      {0, 0, 0.001f, 0, tekInk, 0.15f},                     // new run: width
  };
  std::vector<GraphicText> texts = {{0.5f, 0.5f, 55 / 4096.f, 89 / 3120.f, "a<b&'c\"", tekInk}};
  std::string svg = tekSVG(strokes, texts);
  // Searching backwards from position 0 can only match at the very start, so this tests the
  // document's beginning.
  EXPECT_EQ(svg.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" "
                      "viewBox=\"0 0 4096 3120\" width=\"1024\" height=\"780\">\n<title>Tektronix 4014 plot</title>\n"
                      "<rect width=\"4096\" height=\"3120\" fill=\"#000\"/>\n",
                      0),
            0u);
  // The third stroke does not start where the second ended, so it gets a move inside the same
  // path. The width is 0.075 * 89.14 = 6.69, written as 7.
  EXPECT_NE(svg.find("<path d=\"M0 0L2048 1560L4096 3120M0 3120L1024 3120\" fill=\"none\" stroke=\"#50ff70\" "
                     "stroke-width=\"7\" stroke-linecap=\"round\" stroke-linejoin=\"round\"/>\n"),
            std::string::npos)
      << svg;
  // The alpha 0x80 is 128 / 255, written as 0.50.
  EXPECT_NE(svg.find("stroke=\"#50ff70\" stroke-opacity=\"0.50\" stroke-width=\"7\""), std::string::npos);
  // 0.15 * 89.14 = 13.37.
  EXPECT_NE(svg.find("stroke-width=\"13\""), std::string::npos);
  // The baseline is 1560 + 0.8 * 89 = 1631.2, the font size 0.95 * 89 = 84.55, and the length 7
  // characters of 55 units, counted before escaping.
  EXPECT_NE(svg.find("<text x=\"2048\" y=\"1631\" fill=\"#50ff70\" font-family=\"Menlo, Consolas, monospace\" "
                     "font-size=\"85\" textLength=\"385\" lengthAdjust=\"spacingAndGlyphs\" "
                     "xml:space=\"preserve\">a&lt;b&amp;'c&quot;</text>\n"),
            std::string::npos)
      << svg;
  EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
}

TEST(TektronixSVG, XmlEscapeTable) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"<&>\"'", "&lt;&amp;&gt;&quot;'"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad\xff", "bad\xef\xbf\xbd"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},    // overlong
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},    // truncated
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  // Malformed input is replaced byte by byte: the two-byte overlong form gives two replacements,
  // the three-byte surrogate three. The apostrophe passes unchanged.
  for (const auto& c : cases) EXPECT_EQ(xmlEscape(c.in), c.want) << c.in;
}

// ---- Real plots from gnuplot and plotutils ------------------------------

bool haveTool(const char* name) {
  // The shell's `command -v` exits with 0 only if it finds the name; its output is discarded.
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/tek_test.XXXXXX";
    // mkdtemp fills in the X's of the template and creates the directory, so the array has to be
    // writable.
    path = mkdtemp(tmpl);
  }
  // Runs on each way out of a test, including a failed ASSERT or a skip, both of which return
  // early.
  ~TempDir() { std::filesystem::remove_all(path); }
};

std::string readFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs a whole plot stream through the mode as the xterm would: bytes up to
// mode 38 set are VT output; the plot ends at ESC ETX or CSI ?38l.
tek playPlot(const std::string& stream) {
  tek t;
  size_t i = 0;
  size_t enter = stream.find("\x1b[?38h");
  // Skips the six bytes of the sequence that enters the mode. A stream without it is played from
  // its first byte.
  if (enter != std::string::npos) i = enter + 6;
  t.setOn(true);
  for (; i < stream.size(); i++) {
    // Replies are dropped since no host is there to read them. After the loop `on` tells the
    // caller whether the stream ended the mode itself.
    if (t.tekByte(static_cast<uint8_t>(stream[i]), [](std::string&&) {})) break;
  }
  return t;
}

bool hasStroke(const tek& t, float x0, float y0, float x1, float y1, float tol) {
  for (const Stroke& s : t.strokes) {
    // Ends are compared in order, so a stroke drawn in the opposite direction does not match;
    // callers that accept both ask twice.
    if (std::fabs(s.X0 - x0) < tol && std::fabs(s.Y0 - y0) < tol && std::fabs(s.X1 - x1) < tol &&
        std::fabs(s.Y1 - y1) < tol) {
      return true;
    }
  }
  return false;
}

// Renders the SVG at 1024 x 780 and returns the green channel of a pixel.
int renderedGreen(const std::string& svg, const std::filesystem::path& dir, float fx, float fy) {
  auto svgPath = dir / "plot.svg";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the converter reads it.
  std::ofstream(svgPath) << svg;
  std::string cmd = "rsvg-convert '" + svgPath.string() + "' -o '" + (dir / "plot.png").string() + "' && convert '" +
                    (dir / "plot.png").string() + "' -depth 8 rgb:'" + (dir / "plot.rgb").string() + "'";
  if (std::system(cmd.c_str()) != 0) return -1;
  std::string px = readFile(dir / "plot.rgb");
  // Three bytes per pixel without a header; another size means the picture was not rendered at
  // 1024 x 780.
  if (px.size() != 1024u * 780 * 3) return -1;
  int x = static_cast<int>(fx * 1024), y = static_cast<int>(fy * 780);
  // Rows are stored one after another from the top, and offset 1 within a pixel is green. The
  // centre, pixel (512, 390), is read at (390 * 1024 + 512) * 3 + 1. Both fractions must be below
  // 1.
  return static_cast<uint8_t>(px[(size_t(y) * 1024 + x) * 3 + 1]);
}

// testdata/tek_modes.tek: a hand-made session through every mode: a page
// erase, text at two sizes, a solid box, a dotted and a long-dashed line,
// point plot, incremental plot with the pen up and down, a defocused vector,
// a status request and the end of the mode, with VT text around it.
TEST(TektronixFixture, EveryModeInOneSession) {
  // Located relative to this source file, so the test does not depend on the working directory.
  std::string stream = readFile(std::filesystem::path(__FILE__).parent_path() / "testdata" / "tek_modes.tek");
  ASSERT_FALSE(stream.empty());
  size_t at = stream.find("\x1b[?38h");
  ASSERT_NE(at, std::string::npos);
  Feeder f;
  int end = f.feed(std::string_view(stream).substr(at + 6));
  ASSERT_GE(end, 0);
  // `end` counts from after the six-byte entry sequence, so the first byte past the plot is at + 6
  // + end + 1.
  EXPECT_EQ(stream.substr(at + 6 + end + 1), "VT again\r\n");
  // 4 box sides, 48 dots, 9 long dashes, 2 points, 20 incremental steps and
  // the defocused vector.
  EXPECT_EQ(f.t.strokes.size(), 84u);
  ASSERT_EQ(f.t.texts.size(), 3u);
  EXPECT_EQ(f.t.texts[0].S, "TITLE");
  EXPECT_EQ(f.t.texts[1].S, "small & <size 1>");
  EXPECT_FLOAT_EQ(f.t.texts[1].CharW, 51 / 4096.f);
  EXPECT_EQ(f.t.texts[2].S, "back to ink");
  EXPECT_EQ(f.t.strokes.back().Color.A, 0x99);
  ASSERT_EQ(f.replies.size(), 1u);
  // '5' shows that the status was asked for in alpha mode; six bytes are the status, two address
  // pairs and CR.
  EXPECT_EQ(f.replies[0][0], '5');
  EXPECT_EQ(f.replies[0].size(), 6u);

  std::string svg = tekSVG(f.t.strokes, f.t.texts);
  EXPECT_NE(svg.find(">small &amp; &lt;size 1&gt;</text>"), std::string::npos);
  EXPECT_NE(svg.find("stroke-opacity=\"0.60\""), std::string::npos);
  // The skip stands below the checks that need no outside program, so those run everywhere.
  if (!haveTool("rsvg-convert") || !haveTool("convert")) GTEST_SKIP() << "librsvg2-bin and imagemagick are needed";
  TempDir dir;
  // The box's bottom edge at y 512 of 3120, seen from the top of 780 rows.
  EXPECT_GT(renderedGreen(svg, dir.path, 0.3f, 1 - 512 / 3120.f), 64);
  EXPECT_LT(renderedGreen(svg, dir.path, 0.3f, 0.6f), 32);
}

TEST(TektronixReference, GnuplotLineLandsWhereThePlotSays) {
  if (!haveTool("gnuplot") || !haveTool("rsvg-convert") || !haveTool("convert")) {
    GTEST_SKIP() << "gnuplot-nox, librsvg2-bin and imagemagick are needed (scripts/install-deps)";
  }
  TempDir dir;
  auto out = dir.path / "plot.tek";
  // Margins and ranges are fixed so that the data's place on the screen is known beforehand, and
  // border, tics and key are off, which leaves the diagonal and the label.
  std::string script = "set term tek40xx\nset output '" + out.string() +
                       "'\nunset border\nunset tics\nunset key\n"
                       "set lmargin at screen 0.1\nset rmargin at screen 0.9\n"
                       "set bmargin at screen 0.1\nset tmargin at screen 0.9\n"
                       "set xrange [0:1]\nset yrange [0:1]\n"
                       "set label 'P<1>' at screen 0.5, screen 0.95\n"
                       "plot '-' with lines\n0 0\n1 1\ne\n";
  std::ofstream(dir.path / "plot.gp") << script;
  ASSERT_EQ(std::system(("gnuplot '" + (dir.path / "plot.gp").string() + "'").c_str()), 0);
  tek t = playPlot(readFile(out));
  // Data (0,0) to (1,1) spans the screen from 0.1 to 0.9 each way, y up.
  EXPECT_TRUE(hasStroke(t, 0.1f, 0.9f, 0.9f, 0.1f, 0.003f)) << t.strokes.size() << " strokes";
  bool label = false;
  // The label may stand anywhere among the texts, but it must be one unbroken run.
  for (const auto& tx : t.texts) label |= tx.S == "P<1>";
  EXPECT_TRUE(label);
  std::string svg = tekSVG(t.strokes, t.texts);
  EXPECT_NE(svg.find("P&lt;1&gt;"), std::string::npos);
  EXPECT_GT(renderedGreen(svg, dir.path, 0.5f, 0.5f), 64);  // on the diagonal (anti-aliased)
  EXPECT_LT(renderedGreen(svg, dir.path, 0.5f, 0.3f), 32);   // well off it
}

TEST(TektronixReference, PlotutilsGraphFrameAndDataLand) {
  if (!haveTool("graph") || !haveTool("rsvg-convert") || !haveTool("convert")) {
    GTEST_SKIP() << "plotutils, librsvg2-bin and imagemagick are needed (scripts/install-deps)";
  }
  TempDir dir;
  auto out = dir.path / "plot.tek";
  ASSERT_EQ(std::system(("printf '0 0\\n1 1\\n' | graph -T tek -x 0 1 -y 0 1 > '" + out.string() + "'").c_str()), 0);
  std::string stream = readFile(out);
  tek t = playPlot(stream);
  EXPECT_FALSE(t.on) << "graph ends its plot with CSI ?38l";
  // graph draws into a centred square page (3120 units wide, starting at
  // unit 488) and its plot box spans 0.2 to 0.8 of that square.
  const float x0 = (488 + 0.2f * 3120) / 4096, x1 = (488 + 0.8f * 3120) / 4096;
  EXPECT_TRUE(hasStroke(t, x0, 0.8f, x1, 0.8f, 0.002f)) << "bottom edge of the frame";
  // One vertical edge is enough, and the left one may be drawn either way, because hasStroke()
  // depends on direction.
  EXPECT_TRUE(hasStroke(t, x0, 0.2f, x0, 0.8f, 0.002f) || hasStroke(t, x0, 0.8f, x0, 0.2f, 0.002f) ||
              hasStroke(t, x1, 0.8f, x1, 0.2f, 0.002f))
      << "a vertical edge of the frame";
  EXPECT_TRUE(hasStroke(t, x0, 0.8f, x1, 0.2f, 0.002f)) << "the data line";
  std::string svg = tekSVG(t.strokes, t.texts);
  // The middle of the box, 2048 units or 0.5, is where the data line crosses half height; the
  // second sample lies above the line at the same x.
  float mid = (x0 + x1) / 2;
  EXPECT_GT(renderedGreen(svg, dir.path, mid, 0.5f), 64);
  EXPECT_LT(renderedGreen(svg, dir.path, mid, 0.35f), 32);
}

}  // namespace
}  // namespace terminal::graphics
