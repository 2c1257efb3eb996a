/*
 * Checks the glyph text parser, the diagonal smoothing, the embedded shapes and the code-to-text
 * table. The parser tests edit a generated blank text or use a short literal, so a result can be
 * traced to that edit. Smoothing is compared with hand-written row masks, then run over the
 * embedded shapes to check their margins. The fixture parses with the variant that stops the
 * program, whereas EmbeddedTextParses reports a broken text as an ordinary failure.
 */
#include "pkg/terminal/videotex/prestelfont.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include <fmt/format.h>

namespace terminal::videotex {
namespace {

// A well-formed text of `codes` blank shapes from 0x20 on, with `rowsOfFirst`
// rows under the first code.
std::string blankText(int codes, int rowsOfFirst = 9) {
  std::string s = "; test shapes\n\n";
  for (int i = 0; i < codes; ++i) {
    // Codes are written in capitals, so the 96th is 7F and a search for lower-case 7f finds only
    // what a test put in.
    s += fmt::format("{:02X}\n", 0x20 + i);
    for (int r = 0; r < (i == 0 ? rowsOfFirst : 9); ++r) s += ".....\n";
  }
  return s;
}

TEST(SAAShapesParse, EmbeddedTextParses) {
  auto shapes = tryParseSAAShapes(saaEnglishText());
  ASSERT_TRUE(shapes) << shapes.error().Text();
}

TEST(SAAShapesParse, FormatDetails) {
  // Trimmed lines, lower-case hex, any non-'#' byte dark, comments anywhere.
  std::string text = blankText(96);
  const std::string from = "21\n.....\n";
  // Only code 21 and its first row are replaced; its other eight rows stay, so it still has nine.
  text.replace(text.find(from), from.size(), "  7f  \n\t#.x.#  \n; a comment between rows\n");
  // Turns the inserted code back into 21; left as 7f, the text would give 7F twice and 21 never.
  text.replace(text.find("7f"), 2, "21");
  auto shapes = tryParseSAAShapes(text);
  ASSERT_TRUE(shapes) << shapes.error().Text();
  EXPECT_EQ((*shapes)[1][0], 0b10001);
  // Lower-case hex digits name the same code.
  text = blankText(96);
  text.replace(text.find("7F\n"), 3, "7f\n");
  EXPECT_TRUE(tryParseSAAShapes(text));
}

TEST(SAAShapesParse, RepeatedCodeRestartsItsRowsAndCountsTwice) {
  // Codes 20-7E are 95 code lines and the second 20 is the 96th, which satisfies the count without
  // a line for 7F.
  std::string text = blankText(95) + "20\n#....\n.....\n.....\n.....\n.....\n.....\n.....\n.....\n.....\n";
  auto shapes = tryParseSAAShapes(text);
  ASSERT_TRUE(shapes) << shapes.error().Text();
  // The later rows overwrite the blank ones; the leftmost dot is bit 4, hence 0x10.
  EXPECT_EQ((*shapes)[0][0], 0x10);
}

TEST(SAAShapesParse, BrokenTextsAreNamed) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  std::string tenRows = blankText(96);
  tenRows.insert(tenRows.find("21\n"), ".....\n");
  std::string wideRow = blankText(96);
  // The 9 covers the code line and one row with their line feeds, 3 + 6 characters.
  wideRow.replace(wideRow.find("21\n.....\n"), 9, "21\n......\n");
  std::string code80 = blankText(96);
  code80.replace(code80.find("7F\n"), 3, "80\n");
  std::string notHex = blankText(96);
  notHex.replace(notHex.find("7F\n"), 3, "7G\n");
  // In the last case, cutting six characters removes one row of 7F. No code line follows to notice
  // it, so the closing check reports it, with all 96 codes already counted.
  const std::vector<Case> cases = {
      {"code 80", code80, "saa5050_english.txt: bad code 80"},
      {"code 1F", "1F\n", "saa5050_english.txt: bad code 1F"},
      {"not hex", notHex, "saa5050_english.txt: bad code 7G"},
      {"row of 6", wideRow, "saa5050_english.txt: bad row ......"},
      {"row of 4", "20\n....\n", "saa5050_english.txt: bad row ...."},
      {"row before any code", "#....\n", "saa5050_english.txt: bad row #...."},
      {"tenth row", tenRows, "saa5050_english.txt: bad row ....."},
      {"8 rows then the next code", blankText(2, 8), "saa5050_english.txt: code 32 hasn't 9 rows"},
      {"95 codes", blankText(95), "saa5050_english.txt: 95 glyphs, not 96"},
      {"empty", "", "saa5050_english.txt: 0 glyphs, not 96"},
      {"last code short", blankText(96).substr(0, blankText(96).size() - 6),
       "saa5050_english.txt: 96 glyphs, not 96"},
  };
  for (const auto& c : cases) {
    auto r = tryParseSAAShapes(c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.message) << c.name;
  }
}

TEST(SAAShapesParseDeathTest, BrokenTextStopsTheProgram) {
  // The statement runs in a child process whose error output must match the pattern, so the stop
  // doesn't end the other tests.
  EXPECT_DEATH(parseSAAShapes(blankText(95)), "saa5050_english.txt: 95 glyphs, not 96");
}

SAAShape shapeOf(std::initializer_list<std::pair<int, int>> dots) {
  SAAShape s{};
  // Column 0 goes to bit 4, the order smoothSAA reads; the dot {0, 1} makes row 0 equal 0x08.
  for (auto [r, c] : dots) s[r] |= uint8_t(1u << (4 - c));
  return s;
}

// Rows not listed stay zero. At most 20 may be given, as the index is not checked.
SAAGlyph glyphOf(std::initializer_list<uint16_t> head) {
  SAAGlyph g{};
  int i = 0;
  for (uint16_t v : head) g[i++] = v;
  return g;
}

TEST(SAASmoothing, RoundingVectors) {
  struct Case {
    const char* name;
    SAAShape shape;
    SAAGlyph want;
  };
  // In the rising case, dot (0, 1) fills columns 4-5 of rows 2-3 (0x0C0) and dot (1, 0) columns
  // 2-3 of rows 4-5 (0x300). The joining pixels add 0x100 to row 3 and 0x080 to row 4, giving
  // 0x1C0 and 0x380.
  const std::vector<Case> cases = {
      {"rising diagonal", shapeOf({{0, 1}, {1, 0}}), glyphOf({0, 0, 0x0C0, 0x1C0, 0x380, 0x300})},
      {"falling diagonal", shapeOf({{0, 0}, {1, 1}}), glyphOf({0, 0, 0x300, 0x380, 0x1C0, 0x0C0})},
      {"side by side", shapeOf({{0, 0}, {0, 1}}), glyphOf({0, 0, 0x3C0, 0x3C0})},
      {"one above the other", shapeOf({{0, 0}, {1, 0}}), glyphOf({0, 0, 0x300, 0x300, 0x300, 0x300})},
      {"full square", shapeOf({{0, 0}, {0, 1}, {1, 0}, {1, 1}}), glyphOf({0, 0, 0x3C0, 0x3C0, 0x3C0, 0x3C0})},
      {"three of a square", shapeOf({{0, 0}, {0, 1}, {1, 0}}), glyphOf({0, 0, 0x3C0, 0x3C0, 0x300, 0x300})},
      {"bottom right dot", shapeOf({{8, 4}}), [] {
         SAAGlyph g{};
         g[18] = g[19] = 0x003;
         return g;
       }()},
      {"empty", SAAShape{}, SAAGlyph{}},
  };
  for (const auto& c : cases) EXPECT_EQ(smoothSAA(c.shape), c.want) << c.name;
}

class SAAEmbedded : public ::testing::Test {
 protected:
  SAAShapes shapes = parseSAAShapes(saaEnglishText());
  // The code must lie in 0x20-0x7F, since the array access has no bounds check.
  const SAAShape& at(int code) { return shapes[code - 0x20]; }
};

TEST_F(SAAEmbedded, ShapeInvariants) {
  EXPECT_EQ(at(0x20), SAAShape{}) << "space must be blank";
  std::set<SAAShape> distinct;
  for (int code = 0x20; code <= 0x7F; ++code) {
    const SAAShape& s = at(code);
    for (uint8_t row : s) EXPECT_LT(row, 0x20) << fmt::format("code {:02X} has a row wider than 5 dots", code);
    // insert gives false when an equal shape is already in the set.
    EXPECT_TRUE(distinct.insert(s).second) << fmt::format("code {:02X} repeats another shape", code);
    if (code != 0x20) {
      EXPECT_NE(s, SAAShape{}) << fmt::format("code {:02X} is blank", code);
    }
  }
  // 0x7F is a solid block of the top seven rows.
  EXPECT_EQ(at(0x7F), (SAAShape{0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0, 0}));
}

TEST_F(SAAEmbedded, DescendersOnlyWhereLettersHaveThem) {
  const std::string below = "gjpqy,;";
  for (char ch : std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789,;")) {
    const SAAShape& s = at(ch);
    // Rows 7 and 8 are the two lowest of the nine, below the baseline.
    const bool descends = s[7] != 0 || s[8] != 0;
    EXPECT_EQ(descends, below.find(ch) != std::string::npos) << ch;
  }
}

TEST_F(SAAEmbedded, SmoothedGlyphsKeepTheMargins) {
  for (int code = 0x20; code <= 0x7F; ++code) {
    const SAAGlyph g = smoothSAA(at(code));
    EXPECT_EQ(g[0], 0) << code;
    EXPECT_EQ(g[1], 0) << code;
    // Dots start at column 2, so bits 11 and 10 must stay clear in every row.
    for (uint16_t row : g) EXPECT_EQ(row & ~0x3FF, 0) << fmt::format("code {:02X}", code);
  }
}

TEST(AlphaGlyph, EnglishSubstitutions) {
  const std::vector<std::pair<uint8_t, std::string_view>> cases = {
      {0x20, " "},  {0x21, "!"},  {0x23, "£"},  {0x24, "$"},  {0x41, "A"},  {0x5A, "Z"},
      {0x5B, "←"},  {0x5C, "½"},  {0x5D, "→"},  {0x5E, "↑"},  {0x5F, "#"},  {0x60, "–"},
      {0x61, "a"},  {0x7A, "z"},  {0x7B, "¼"},  {0x7C, "‖"},  {0x7D, "¾"},  {0x7E, "÷"},
      {0x7F, "█"},  {0x80, "█"},  {0xFF, "█"},
  };
  for (auto [code, text] : cases) EXPECT_EQ(alphaGlyph(code), text) << int(code);
}

}  // namespace
}  // namespace terminal::videotex
