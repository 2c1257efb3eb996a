/*
 * Checks the glyph parser, the font built from its result and the drawn shapes themselves. The
 * parser tests start from a well-formed blank text, change one spot in it and compare the row
 * bytes or the exact error message. The font tests then check which keys exist and that each is
 * filed with the rows of its code. The shape tests use a fixture that looks glyphs up by key in
 * the shared font and compares them row by row, so a redrawn glyph has to keep the spacing,
 * baseline, accent and line-joining rules written here.
 */
#include "pkg/terminal/videotex/minitelfont.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace terminal::videotex {
namespace {

// A well-formed text of 128 blank glyphs, with `rowsOf7F` rows under 0x7F.
std::string blankText(int rowsOf7F = 10) {
  // The comment line and the empty line at the top put two things the reader has to skip into each
  // text built here.
  std::string s = "; test glyphs\n\n";
  for (int code = 0; code < 128; ++code) {
    s += fmt::format("{:02X}\n", code);
    // Only the last code varies, so a short count leaves the other 127 glyphs complete and the
    // error can name nothing but code 127.
    for (int r = 0; r < (code == 0x7F ? rowsOf7F : 10); ++r) s += "........\n";
  }
  return s;
}

// Replaces the first occurrence of `from` in `text` by `to`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  // If the pattern is missing, find gives npos and std::string::replace throws, so a mistyped
  // pattern fails the test instead of passing an unchanged text. Blank rows hold only dots, so a
  // pattern such as "41\n" can match only at the code line.
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(MinitelGlyphsParse, EmbeddedTextParses) {
  auto glyphs = tryParseGlyphs(ef9345G0Text());
  ASSERT_TRUE(glyphs) << glyphs.error().Text();
}

TEST(MinitelGlyphsParse, RowBits) {
  struct Case {
    const char* row;
    uint8_t want;
  };
  // Dots map from the left to bits 7 down to 0. In "#x-#.o##" positions 0, 3, 6 and 7 are lit:
  // 0x80 + 0x10 + 0x02 + 0x01 = 0x93.
  const Case cases[] = {
      {".#......", 0x40}, {"########", 0xFF}, {"#.......", 0x80},
      {".......#", 0x01}, {"#x-#.o##", 0x93},  // only '#' is lit
  };
  for (const auto& c : cases) {
    // The row replaces the first one under 0x41 rather than being added, so the glyph keeps its
    // ten rows and the result is found at index 0.
    auto glyphs = tryParseGlyphs(replaced(blankText(), "41\n........\n", fmt::format("41\n{}\n", c.row)));
    ASSERT_TRUE(glyphs) << c.row << ": " << glyphs.error().Text();
    EXPECT_EQ((*glyphs)[0x41][0], c.want) << c.row;
  }
}

TEST(MinitelGlyphsParse, FormatDetails) {
  // Trimmed lines, lower-case hex, comments between rows.
  std::string text = replaced(blankText(), "7F\n........\n", "  7f  \n\t#......#  \n; a comment between rows\n");
  auto glyphs = tryParseGlyphs(text);
  ASSERT_TRUE(glyphs) << glyphs.error().Text();
  EXPECT_EQ((*glyphs)[0x7F][0], 0x81);
  // A code given again continues its rows: 0x20 with five rows, then 0x20
  // again with the other five just before 0x21.
  text = replaced(blankText(), "20\n........\n........\n........\n........\n........\n", "20\n");
  // The second 20 line and its five rows go in front of 21, so the rows end up under 0x20 and 0x21
  // keeps its own ten.
  text = replaced(text, "21\n", "20\n########\n........\n........\n........\n.#......\n21\n");
  glyphs = tryParseGlyphs(text);
  ASSERT_TRUE(glyphs) << glyphs.error().Text();
  // The first block filled rows 0 to 4, so the full row lands at index 5 and the last one, with
  // only bit 6 lit, at index 9.
  EXPECT_EQ((*glyphs)[0x20][5], 0xFF);
  EXPECT_EQ((*glyphs)[0x20][9], 0x40);
}

TEST(MinitelGlyphsParse, BrokenTextsAreNamed) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  // Code 80 is one past the last valid code, 7F. The eleventh row is inserted ahead of the 42
  // line, so it falls to 41, which is already full. The empty text has no bad line and fails only
  // in the final row count. In the last case both 5 and 127 are short; the count runs upwards, so
  // 5 is named.
  const Case cases[] = {
      {"missing the rows of 7F", blankText(0), "ef9345_g0.txt: code 127 hasn't 10 rows"},
      {"7F short of a row", blankText(9), "ef9345_g0.txt: code 127 hasn't 10 rows"},
      {"code 80", blankText() + "80\n", "ef9345_g0.txt: bad code 80"},
      {"code not hex", replaced(blankText(), "3A\n", "3G\n"), "ef9345_g0.txt: bad code 3G"},
      {"code with a sign", "+1\n", "ef9345_g0.txt: bad code +1"},
      {"eleventh row", replaced(blankText(), "42\n", ".##.....\n42\n"), "ef9345_g0.txt: bad row .##....."},
      {"row of 9", replaced(blankText(), "41\n........\n", "41\n.........\n"), "ef9345_g0.txt: bad row ........."},
      {"row of 7", replaced(blankText(), "41\n........\n", "41\n.......\n"), "ef9345_g0.txt: bad row ......."},
      {"row before any code", "########\n", "ef9345_g0.txt: bad row ########"},
      {"empty", "", "ef9345_g0.txt: code 0 hasn't 10 rows"},
      {"first short code named, not a later one", replaced(blankText(9), "05\n........\n", "05\n"),
       "ef9345_g0.txt: code 5 hasn't 10 rows"},
  };
  for (const auto& c : cases) {
    auto r = tryParseGlyphs(c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.message) << c.name;
  }
}

TEST(MinitelGlyphsParseDeathTest, BrokenTextStopsTheProgram) {
  // The call runs in a child process, and the expected text is matched as a regular expression
  // against what that process prints to stderr.
  EXPECT_DEATH(parseGlyphs(blankText(0)), "ef9345_g0.txt: code 127 hasn't 10 rows");
}

TEST(MinitelFont, Keys) {
  const auto font = newMinitelFont();
  const MinitelGlyphs glyphs = parseGlyphs(ef9345G0Text());
  EXPECT_EQ(font->Width, 8);
  EXPECT_EQ(font->Height, 10);
  EXPECT_EQ(font->GlyphCount(), 127u);
  // An ASSERT leaves only this lambda, so after a missing key the test goes on to the next one.
  // The font holds 16-bit masks and the glyphs bytes; the comparison is by value, so no upper bits
  // may be set.
  auto expectGlyph = [&](std::string_view key, int code) {
    auto rows = font->Glyph(key);
    ASSERT_TRUE(rows) << key;
    EXPECT_TRUE(std::ranges::equal(*rows, glyphs[code])) << key << " is not the glyph of " << code;
  };
  int ascii = 0;
  for (int code = 0x20; code <= 0x7E; ++code) {
    const std::string key(1, char(code));
    if (kMinitelUnkeyedAscii.find(char(code)) != std::string_view::npos) {
      EXPECT_FALSE(font->Glyph(key)) << key << " must have no key";
      continue;
    }
    expectGlyph(key, code);
    ++ascii;
  }
  // The range 0x20 to 0x7E has 95 codes, and the 7 unkeyed characters leave 88.
  EXPECT_EQ(ascii, 88);
  for (const MinitelKey& k : kMinitelKeys) expectGlyph(k.text, k.code);
  // The cases named one by one.
  expectGlyph("↑", 0x5E);
  expectGlyph("é", 0x12);
  expectGlyph("A", 0x41);
  expectGlyph("ù", 0x08);
  expectGlyph("°", 0x10);
  EXPECT_FALSE(font->Glyph("^"));
  // This key is one NUL character, not an empty text; it would exist if code 0x00 had been filed
  // under its own character.
  EXPECT_FALSE(font->Glyph(std::string(1, '\0')));
  // Texts the Minitel shows that are no key are drawn by the view.
  for (std::string_view s : {"§", "ß", "Ù", "º", "ü"}) EXPECT_FALSE(font->Glyph(s)) << s;
}

TEST(MinitelFont, SharedFontIsBuiltOnce) {
  const auto& a = minitelFont();
  ASSERT_TRUE(a);
  // Equal pointers show that the second call returned the same object, not an equal font built
  // again.
  EXPECT_EQ(a.get(), minitelFont().get());
  EXPECT_EQ(a->GlyphCount(), 127u);
}

// The shapes drawn into the embedded text, looked up the way the view finds
// them: by key.
class MinitelShapes : public ::testing::Test {
 protected:
  using Rows = MinitelGlyph;
  // The reference is to a function-local static, so it stays valid for the whole run and no test
  // builds a font of its own.
  const std::shared_ptr<const PixelFont>& font = minitelFont();

  // A missing key is reported and gives a blank glyph, so the caller carries on. The masks are
  // narrowed to bytes, which loses nothing at a width of 8.
  Rows rows(std::string_view key) {
    Rows out{};
    auto g = font->Glyph(key);
    EXPECT_TRUE(g) << key;
    if (g)
      for (size_t r = 0; r < out.size() && r < g->size(); ++r) out[r] = uint8_t((*g)[r]);
    return out;
  }
  // Gives -1 for a blank glyph, as bottomRow does, so callers that index with the result need a
  // glyph with something lit.
  static int topRow(const Rows& g) {
    for (int r = 0; r < kMinitelFontHeight; ++r)
      if (g[r]) return r;
    return -1;
  }
  static int bottomRow(const Rows& g) {
    for (int r = kMinitelFontHeight - 1; r >= 0; --r)
      if (g[r]) return r;
    return -1;
  }
  // Every key of the font: the ASCII ones, then the table's.
  static std::vector<std::string> allKeys() {
    std::vector<std::string> keys;
    for (int code = 0x20; code <= 0x7E; ++code)
      if (kMinitelUnkeyedAscii.find(char(code)) == std::string_view::npos) keys.emplace_back(1, char(code));
    for (const MinitelKey& k : kMinitelKeys) keys.emplace_back(k.text);
    return keys;
  }
  static std::vector<int> litRows(const Rows& g) {
    std::vector<int> out;
    for (int r = 0; r < kMinitelFontHeight; ++r)
      if (g[r]) out.push_back(r);
    return out;
  }
};

TEST_F(MinitelShapes, BlankSpaceAndFullBlock) {
  EXPECT_EQ(rows(" "), Rows{});
  EXPECT_EQ(parseGlyphs(ef9345G0Text())[0x00], Rows{}) << "code 0x00 has no key and stays blank";
  Rows full;
  full.fill(0xFF);
  EXPECT_EQ(rows("█"), full);
}

TEST_F(MinitelShapes, NoTwoKeysShareAGlyph) {
  std::map<Rows, std::string> seen;
  for (const std::string& k : allKeys()) {
    // The map is keyed by the rows themselves. When they are already there, emplace inserts
    // nothing and returns the earlier entry, which lets the message name both keys.
    const auto [it, fresh] = seen.emplace(rows(k), k);
    EXPECT_TRUE(fresh) << k << " has the same glyph as " << it->second;
  }
}

TEST_F(MinitelShapes, LineCharactersSpanTheCellAtTheirEdge) {
  // Bars fill one whole row and strokes one whole column, so they join from
  // cell to cell.
  struct Bar {
    const char* key;
    int row;  // -1: one of the middle rows
  };
  for (const Bar& b : {Bar{"⎺", 0}, Bar{"─", -1}, Bar{"⎽", kMinitelFontHeight - 1}}) {
    const Rows g = rows(b.key);
    const std::vector<int> lit = litRows(g);
    ASSERT_EQ(lit.size(), 1u) << b.key << " lies on one row";
    if (b.row >= 0) {
      EXPECT_EQ(lit[0], b.row) << b.key;
    } else {
      EXPECT_TRUE(lit[0] > 0 && lit[0] < kMinitelFontHeight - 1) << b.key << " on row " << lit[0];
    }
    EXPECT_EQ(int(g[lit[0]]), 0xFF) << b.key;
  }
  struct Stroke {
    const char* key;
    int column;  // -1: one of the middle columns
  };
  for (const Stroke& s : {Stroke{"⎸", 0}, Stroke{"│", -1}, Stroke{"⎹", kMinitelFontWidth - 1}}) {
    const Rows g = rows(s.key);
    // Counts the dark dots left of the first lit one: 0x80 gives column 0, 0x10 column 3 and 0x01
    // column 7. Each row must then be exactly that one dot, so a gap or a thicker stroke fails.
    const int column = std::countl_zero(g[0]);
    if (s.column >= 0) {
      EXPECT_EQ(column, s.column) << s.key;
    } else {
      EXPECT_TRUE(column > 0 && column < kMinitelFontWidth - 1) << s.key << " in column " << column;
    }
    for (int r = 0; r < kMinitelFontHeight; ++r)
      EXPECT_EQ(int(g[r]), int(0x80u >> column)) << s.key << " row " << r;
  }
}

TEST_F(MinitelShapes, NeighboursNeverTouch) {
  // Every glyph but the bars, strokes and block leaves its rightmost column
  // dark, so two characters side by side keep a gap.
  const std::set<std::string_view> joining = {"⎽", "─", "⎹", "⎺", "█"};
  for (const std::string& k : allKeys()) {
    if (k == " " || joining.contains(k)) continue;
    const Rows g = rows(k);
    // Bit 0 is the rightmost dot of a row.
    for (int r = 0; r < kMinitelFontHeight; ++r) EXPECT_EQ(g[r] & 1, 0) << k << " row " << r;
  }
}

TEST_F(MinitelShapes, AccentsSitAboveTheirPlainLetters) {
  // Each accented small letter is its plain letter with an accent over it,
  // set off by a blank row.
  const std::pair<const char*, const char*> accented[] = {
      {"à", "a"}, {"â", "a"}, {"é", "e"}, {"è", "e"}, {"ê", "e"},
      {"ë", "e"}, {"ô", "o"}, {"û", "u"}, {"ù", "u"},
  };
  for (auto [letter, plain] : accented) {
    const Rows g = rows(letter), base = rows(plain);
    const int top = topRow(base);
    // Two rows are the least that fit an accent and the blank row under it. If the plain letter
    // starts at row 3, row 2 must be blank and the accent must begin in row 0 or 1.
    ASSERT_GE(top, 2) << plain << " leaves room for an accent";
    for (int r = top; r < kMinitelFontHeight; ++r) EXPECT_EQ(int(g[r]), int(base[r])) << letter << " row " << r;
    EXPECT_EQ(g[top - 1], 0) << letter << " has a blank row under its accent";
    EXPECT_GE(topRow(g), 0);
    EXPECT_LT(topRow(g), top - 1) << letter << " has an accent";
  }
  // î and ï keep the stem of i but not its dot.
  const Rows i = rows("i");
  const int dot = topRow(i);
  // Skips the blank rows under the dot, which is taken to be one row high. With a dot on row 1 and
  // row 2 blank, the stem starts at row 3.
  int stem = dot + 1;
  while (stem < kMinitelFontHeight && i[stem] == 0) ++stem;
  ASSERT_LT(stem, kMinitelFontHeight) << "i has a dot over a stem";
  for (const char* letter : {"î", "ï"}) {
    const Rows g = rows(letter);
    for (int r = stem; r < kMinitelFontHeight; ++r) EXPECT_EQ(int(g[r]), int(i[r])) << letter << " row " << r;
    // The accent may light other dots of this row, so only the columns of the dot itself are
    // tested.
    EXPECT_EQ(g[dot] & i[dot], 0) << letter << " keeps the dot of i";
    EXPECT_EQ(g[stem - 1], 0) << letter << " has a blank row under its accent";
    EXPECT_LT(topRow(g), stem - 1) << letter << " has an accent";
  }
  EXPECT_NE(rows("î"), rows("ï"));
}

TEST_F(MinitelShapes, CedillasHangBelowTheirPlainLetters) {
  for (auto [letter, plain] : {std::pair{"ç", "c"}, std::pair{"Ç", "C"}}) {
    const Rows g = rows(letter), base = rows(plain);
    const int bottom = bottomRow(base);
    // The comparison stops at the plain letter's last lit row; whatever lies below it can only
    // belong to the cedilla.
    for (int r = 0; r <= bottom; ++r) EXPECT_EQ(int(g[r]), int(base[r])) << letter << " row " << r;
    EXPECT_GT(bottomRow(g), bottom) << letter << " has a cedilla";
  }
}

TEST_F(MinitelShapes, OnlyTheTailedSmallLettersReachBelowTheBaseline) {
  // The baseline is measured from x rather than fixed as a number, so the whole alphabet may move
  // up or down together.
  const int baseline = bottomRow(rows("x"));
  const std::set<std::string> tailed = {"g", "j", "p", "q", "y", "ç"};
  std::vector<std::string> small;
  for (char c = 'a'; c <= 'z'; ++c) small.emplace_back(1, c);
  for (const char* s : {"à", "â", "é", "è", "ê", "ë", "î", "ï", "ô", "û", "ù", "ç", "œ"}) small.emplace_back(s);
  for (const std::string& s : small) {
    const int bottom = bottomRow(rows(s));
    if (tailed.contains(s)) {
      EXPECT_GT(bottom, baseline) << s;
    } else {
      EXPECT_EQ(bottom, baseline) << s;
    }
  }
}

TEST_F(MinitelShapes, CapitalsAndFiguresShareOneBaseline) {
  const int baseline = bottomRow(rows("x"));
  // Ç is left out of this test, since its cedilla reaches below the last row of C.
  for (char c : std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"))
    EXPECT_EQ(bottomRow(rows(std::string(1, c))), baseline) << c;
  for (const char* s : {"À", "Â", "É", "È", "Ê", "Ë", "Œ"}) EXPECT_EQ(bottomRow(rows(s)), baseline) << s;
}

}  // namespace
}  // namespace terminal::videotex
