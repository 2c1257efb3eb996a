/*
 * Checks the session's text queries (line space, selection, word, find and link) against fixed
 * rows in a FakeEmu. A TextSession fills the emulation and puts a Term on top, then the tests
 * query the Term and compare texts or positions. Positions are {line, column} from 0, with
 * scrollback lines counted before screen rows, and end positions are inclusive. In the rows, \x01
 * takes up the right half of the wide character before it. The last test calls wordRune and
 * lowerRune directly, without a session.
 */
#include "pkg/terminal/textquery.hpp"

#include <gtest/gtest.h>

#include "pkg/terminal/term.hpp"
#include "pkg/terminal/testsupport/fakes.hpp"

namespace terminal {
namespace {

using namespace terminal::testing;

// One session over rows laid down beforehand: the emulation is filled before NewWith, so the Term
// starts with its content in place. The number of screen strings sets the emulation's height.
struct TextSession {
  std::shared_ptr<FakeEmu> emu;
  std::shared_ptr<ScriptTransport> tr = std::make_shared<ScriptTransport>();
  std::shared_ptr<Term> t;
  // Scrollback lines, then screen rows.
  TextSession(int cols, const std::vector<std::string>& scrollback, const std::vector<std::string>& screen)
      : emu(std::make_shared<FakeEmu>(cols, static_cast<int>(screen.size()))) {
    for (const auto& l : scrollback) emu->AddScrollback(l);
    for (size_t r = 0; r < screen.size(); r++) emu->SetRow(static_cast<int>(r), screen[r]);
    t = Term::NewWith(emu, tr, nullptr);
  }
  ~TextSession() { t->Close(); }
};

// The line space is 100 + 30 = 130 lines, and the top line is 100 minus the scroll, kept within 0
// to 100: 30 gives 70, 500 gives 0 and -3 gives 100. On the alternate screen the scroll has no
// effect, so 50 still gives 100.
TEST(TextLines, TopLineTable) {
  std::vector<std::string> sb(100, "old");
  std::vector<std::string> screen(30, "new");
  struct Case {
    bool alt;
    int scroll;
    int top;
  } cases[] = {{false, 0, 100}, {false, 30, 70}, {false, 500, 0}, {false, -3, 100}, {true, 0, 100}, {true, 50, 100}};
  TextSession s(10, sb, screen);
  EXPECT_EQ(s.t->Lines(), 130);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scroll);
    s.emu->alt_ = c.alt;  // read only under the session's lock, set between calls
    EXPECT_EQ(s.t->TopLine(c.scroll), c.top);
  }
}

TEST(TextLines, LineOutsideTheLineSpace) {
  TextSession s(10, {"sb0", "sb1"}, {"r0", "r1", "r2"});
  EXPECT_FALSE(s.t->Line(-1));
  EXPECT_FALSE(s.t->Line(5));
  ASSERT_TRUE(s.t->Line(0));
  EXPECT_EQ(s.t->Line(0)->CellAt(2, 0).Text, "0");
  EXPECT_EQ(s.t->Line(4)->CellAt(1, 0).Text, "2");
  EXPECT_EQ(s.t->Line(4)->Cols, 10);
  EXPECT_EQ(s.t->Line(4)->Rows, 1);
  auto [a, b] = s.t->LineAt(3);
  EXPECT_EQ(a, (Pos{3, 0}));
  EXPECT_EQ(b, (Pos{3, 9}));
}

TEST(TextSelection, Table) {
  // 10 columns. Line 0 is full (wrapped into line 1); "wide" holds a wide
  // character in columns 2-3.
  TextSession s(10, {"abcdefghij", "klm"}, {"xyz   ", "ab\u4e2d\x01" "cd", "last line!"});
  struct Case {
    const char* name;
    Pos a, b;
    std::string want;
  } cases[] = {
      {"same line forwards", {2, 2}, {2, 5}, "z"},
      {"same line backwards gives the same", {2, 5}, {2, 2}, "z"},
      {"short line then the next, trimmed", {2, 0}, {3, 9}, "xyz\nab\u4e2dcd"},
      {"full line joined to the next without a break", {0, 0}, {1, 9}, "abcdefghijklm"},
      {"full line selected only partly is not joined", {0, 0}, {0, 4}, "abcde"},
      {"a wide character is copied once", {3, 2}, {3, 3}, "\u4e2d"},
      {"starting on its right half", {3, 3}, {3, 4}, "c"},
      {"lines outside the line space add nothing", {-3, 0}, {0, 2}, "abc"},
      {"past the end", {4, 5}, {9, 0}, "line!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(s.t->SelectedText(c.a, c.b), c.want);
  }
}

TEST(TextSelection, ThreeLettersThenSpacesGetALineBreak) {
  TextSession s(80, {}, {"abc", "next line   "});
  EXPECT_EQ(s.t->SelectedText({0, 0}, {1, 79}), "abc\nnext line");
}

// The no-break space fills the fourth and last column, yet a line break must follow it, and it is
// kept where a trailing ordinary space would be trimmed.
TEST(TextSelection, LineEndingInANoBreakSpaceIsNotWrapped) {
  TextSession s(4, {}, {"ab \u00a0", "cd"});
  EXPECT_EQ(s.t->SelectedText({0, 0}, {1, 3}), "ab \u00a0\ncd");
}

TEST(TextWord, Table) {
  TextSession s(30, {}, {"see my-file.txt now", "\u4e2d\x01" "abc d"});
  struct Case {
    const char* name;
    Pos p;
    Pos start, end;
  } cases[] = {
      {"file name", {0, 6}, {0, 4}, {0, 14}},
      {"on its last letter", {0, 14}, {0, 4}, {0, 14}},
      {"on a space", {0, 3}, {0, 3}, {0, 3}},
      {"column outside the line", {0, 40}, {0, 40}, {0, 40}},
      {"line outside the line space", {5, 1}, {5, 1}, {5, 1}},
      {"takes in the right half of a wide character", {1, 3}, {1, 0}, {1, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = s.t->WordAt(c.p);
    EXPECT_EQ(a, c.start);
    EXPECT_EQ(b, c.end);
  }
}

// The search begins beyond from and comes back to it last, so a sole match at from is still found
// after a full round.
TEST(TextFind, Table) {
  // Lines: 0 "foo bar", 1 "xx", 2 "Foo", 3 "none", 4 "fo", 5 "o only"
  TextSession s(10, {"foo bar", "xx"}, {"Foo", "none", "fo", "o only"});
  struct Case {
    const char* name;
    std::string q;
    Pos from;
    bool backward;
    bool found;
    Pos start, end;
  } cases[] = {
      {"forward from a match's start finds the next", "foo", {0, 0}, false, true, {2, 0}, {2, 2}},
      {"upper-case query finds lower case", "FOO", {1, 0}, false, true, {2, 0}, {2, 2}},
      {"forward wraps round", "bar", {3, 0}, false, true, {0, 4}, {0, 6}},
      {"the only match is found again at the last step", "bar", {0, 4}, false, true, {0, 4}, {0, 6}},
      {"backward takes the last match before from", "o", {0, 3}, true, true, {0, 2}, {0, 2}},
      {"backward wraps", "only", {0, 0}, true, true, {5, 2}, {5, 5}},
      {"never across a line end", "foo only", {0, 0}, false, false, {}, {}},
      {"split over lines is no match", "foo", {3, 0}, false, true, {0, 0}, {0, 2}},
      {"empty query", "", {0, 0}, false, false, {}, {}},
      {"from outside the line space", "xx", {-1, 0}, false, true, {1, 0}, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s.t->Find(c.q, c.from, c.backward);
    EXPECT_EQ(r.Found, c.found);
    if (c.found) {
      EXPECT_EQ(r.Start, c.start);
      EXPECT_EQ(r.End, c.end);
    }
  }
}

// Two code points span three columns: the wide character holds 1 and 2, b holds 3. Counting code
// points instead would end the match at column 2.
TEST(TextFind, WideCharactersMapToTheirColumns) {
  TextSession s(10, {}, {"a\u4e2d\x01" "bc"});
  auto r = s.t->Find("\u4e2db", {0, 0}, false);
  ASSERT_TRUE(r.Found);
  EXPECT_EQ(r.Start, (Pos{0, 1}));
  EXPECT_EQ(r.End, (Pos{0, 3}));
}

// The pattern accepts the bracket and full stop, so the match covers columns 5 to 22, while the
// returned link drops them and ends at column 20.
TEST(TextLink, Table) {
  TextSession s(60, {}, {"see (https://ex.org/a).", "HTTPS://EX.ORG/ no", "x http://a.b/\u00e9 y", "hyper"});
  s.emu->screen_[3][0].Link = "https://cell.example/";
  struct Case {
    const char* name;
    Pos p;
    std::string want;
  } cases[] = {
      {"inside the link", {0, 8}, "https://ex.org/a"},
      {"on its first character", {0, 5}, "https://ex.org/a"},
      {"on the closing bracket it swallowed", {0, 21}, "https://ex.org/a"},
      {"on the full stop", {0, 22}, "https://ex.org/a"},
      {"before the link", {0, 4}, ""},
      {"scheme in capitals is not a link", {1, 3}, ""},
      {"non-ASCII path", {2, 13}, "http://a.b/\u00e9"},
      {"after the link", {2, 16}, ""},
      {"column outside the line", {0, 70}, ""},
      {"a cell's hyperlink", {3, 0}, "https://cell.example/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(s.t->LinkAt(c.p), c.want);
  }
}

// A cell's own link counts for that cell alone: column 4 falls back to the link found in the text.
TEST(TextLink, CellHyperlinkWinsOverTextLink) {
  TextSession s(40, {}, {"http://text.example/"});
  s.emu->screen_[0][3].Link = "https://cell.example/";
  EXPECT_EQ(s.t->LinkAt({0, 3}), "https://cell.example/");
  EXPECT_EQ(s.t->LinkAt({0, 4}), "http://text.example/");
}

// Beyond ASCII, letters and decimal digits of other scripts count (U+0663 is an Arabic-Indic
// digit), while the box-drawing line U+2500 does not.
TEST(TextHelpers, WordRunes) {
  for (char32_t r : std::u32string(U"aZ9_-./~:@%+=?&#\u00e9\u4e2d\u0663")) EXPECT_TRUE(wordRune(r)) << int(r);
  for (char32_t r : std::u32string(U" !\"'(),;<>[]\\^`{|}\u2500")) EXPECT_FALSE(wordRune(r)) << int(r);
  EXPECT_EQ(lowerRune(U'\u00c9'), U'\u00e9');
  EXPECT_EQ(lowerRune(U'A'), U'a');
}

}  // namespace
}  // namespace terminal
