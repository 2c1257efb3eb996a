#include <gtest/gtest.h>

#include "pkg/terminal/graphics/kitty.hpp"
#include "pkg/terminal/graphics/testsupport/kittyrig.hpp"

namespace terminal::graphics {
namespace {

using namespace kittytest;

// A row of n placeholder cells: the first with the given diacritics, the
// rest inferring theirs.
std::string phRow(std::initializer_list<int> first, int n) {
  std::string s = placeholder(first);
  for (int i = 1; i < n; i++) s += placeholder({});
  return s;
}

TEST(KittyPlaceholder, Diacritics) {
  EXPECT_EQ(placeholderDiacritic(0x305), 0);
  EXPECT_EQ(placeholderDiacritic(0x30D), 1);
  EXPECT_EQ(placeholderDiacritic(0x1D244), 296);
  EXPECT_EQ(placeholderDiacritic(0x306), -1);
  EXPECT_EQ(placeholderDiacritic('a'), -1);
  for (int v = 0; v < 297; v++) EXPECT_EQ(placeholderDiacritic(placeholderDiacriticFor(v)), v);
}

TEST(KittyPlaceholder, CellInference) {
  auto cell = [](std::initializer_list<int> marks, vt::Color fg, vt::Color ul = {}) {
    vt::Cell c;
    c.text = placeholder(marks);
    c.style.fg = fg;
    c.style.underline_color = ul;
    return c;
  };
  const vt::Color f7 = vt::Color::Palette(7), f8 = vt::Color::Palette(8);
  const ph prev{7, 0, 2, 5, 3};
  struct Case {
    std::string name;
    vt::Cell c;
    const ph* prev;
    ph want;
  };
  const Case cases[] = {
      {"none, matching", cell({}, f7), &prev, {7, 0, 2, 6, 3}},
      {"none, other image", cell({}, f8), &prev, {8, 0, 0, 0, 0}},
      {"none, other placement", cell({}, f7, vt::Color::Palette(1)), &prev, {7, 1, 0, 0, 0}},
      {"row only, same row", cell({2}, f7), &prev, {7, 0, 2, 6, 3}},
      {"row only, other row", cell({1}, f7), &prev, {7, 0, 1, 0, 0}},
      {"row and column continuing", cell({2, 6}, f7), &prev, {7, 0, 2, 6, 3}},
      {"row and column elsewhere", cell({2, 9}, f7), &prev, {7, 0, 2, 9, 0}},
      {"all three", cell({4, 5, 1}, f7), &prev, {7, 0, 4, 5, 1}},
      {"direct colour", cell({0, 0}, vt::Color::RGB(1, 2, 3)), nullptr, {0x010203, 0, 0, 0, 0}},
      {"fourth mark ignored", cell({1, 2, 3, 4}, f7), nullptr, {7, 0, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    auto got = placeholderOf(&c.c, c.prev);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  vt::Cell plain;
  plain.text = "a";
  EXPECT_FALSE(placeholderOf(&plain, nullptr));
  EXPECT_FALSE(placeholderOf(nullptr, nullptr));
}

TEST(KittyPlaceholder, FourByTwoRun) {
  Rig r;
  storeSolid(r, 42, 4, 2);
  r.cmd("a=p,i=42,U=1,c=4,r=2,q=2");
  r.feed("\x1b[38;5;42m" + phRow({0}, 4) + "\r\n" + phRow({1}, 4));
  const auto runs = r.k.placeholderRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], (phRun{42, 0, 0, 0, 4, 0, 0, 2}));
}

TEST(KittyPlaceholder, FittedAndCentred) {
  // A 100 x 50 image in a 4 x 2 cell box of 10 x 20 pixel cells: the box is
  // 40 x 40, the image fitted to 40 x 20 at y 10.
  Rig r;
  storeSolid(r, 42, 100, 50);
  r.cmd("a=p,i=42,U=1,c=4,r=2,q=2");
  // The two rows apart, so that each is a run of its own.
  r.feed("\x1b[38;5;42m\x1b[3;1H" + phRow({0}, 4) + "\x1b[8;11H" + phRow({1}, 4));
  auto g = r.layer.Graphics();
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].Col, 0);
  EXPECT_EQ(g[0].Line, 2);
  EXPECT_EQ(g[0].Cols, 4);
  EXPECT_EQ(g[0].Rows, 1);
  EXPECT_EQ(g[0].Offset, (Point{0, 10}));
  EXPECT_EQ(g[0].Size, (Point{40, 10}));
  EXPECT_EQ(g[0].Image->Width, 100);
  EXPECT_EQ(g[0].Image->Height, 25);  // the upper half
  EXPECT_EQ(g[1].Col, 10);
  EXPECT_EQ(g[1].Line, 7);
  EXPECT_EQ(g[1].Offset, (Point{0, 0}));
  EXPECT_EQ(g[1].Size, (Point{40, 10}));
  EXPECT_EQ(g[1].Image->Height, 25);  // the lower half
  EXPECT_EQ(g[0].Z, 0);
  EXPECT_EQ(g[0].CellPx, (Point{10, 20}));

  // Together they are one run showing the whole fitted image.
  Rig r2;
  storeSolid(r2, 42, 100, 50);
  r2.cmd("a=p,i=42,U=1,c=4,r=2,q=2");
  r2.feed("\x1b[38;5;42m" + phRow({0}, 4) + "\r\n" + phRow({1}, 4));
  g = r2.layer.Graphics();
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].Offset, (Point{0, 10}));
  EXPECT_EQ(g[0].Size, (Point{40, 20}));
  EXPECT_EQ(g[0].Image->Height, 50);
}

TEST(KittyPlaceholder, HighByteOfTheId) {
  Rig r;
  storeSolid(r, 16777218, 10, 20);
  r.cmd("a=p,i=16777218,U=1,q=2");
  r.feed("\x1b[38;5;2m" + placeholder({0, 0, 1}));
  const auto runs = r.k.placeholderRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].id, 16777218u);
  EXPECT_EQ(r.layer.Graphics().size(), 1u);
}

TEST(KittyPlaceholder, WithoutVirtualPlacementNothingIsDrawn) {
  Rig r;
  storeSolid(r, 5, 10, 20);
  storeSolid(r, 6, 10, 20);
  r.feed("\x1b[38;5;5m" + placeholder({0, 0}));
  EXPECT_TRUE(r.k.placeholderRuns().empty());  // no virtual placement at all: nothing scanned
  r.cmd("a=p,i=6,U=1,q=2");
  EXPECT_EQ(r.k.placeholderRuns().size(), 1u);
  EXPECT_TRUE(r.layer.Graphics().empty());  // image 5 has none
  // A placement id that matches no virtual placement draws nothing either.
  r.feed("\r\n\x1b[38;5;6;58;5;3m" + placeholder({0, 0}));
  EXPECT_TRUE(r.layer.Graphics().empty());
}

TEST(KittyPlaceholder, ScrollbackKeepsThenForgets) {
  Rig r(20, 5, 10);
  storeSolid(r, 7, 20, 20);
  r.cmd("a=p,i=7,U=1,c=2,r=1,q=2");
  r.feed("\x1b[38;5;7m" + phRow({0}, 2) + "\x1b[m");
  r.feed("\x1b[5;1H\n\n\n");  // the placeholder row goes into the scrollback
  auto g = r.layer.Graphics();
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].Line, 0);  // the first scrollback line
  EXPECT_EQ(r.eng.ScrollbackLen(), 3u);
  // Once the scrollback is cut back past it, it is forgotten.
  for (int i = 0; i < 30; i++) r.feed("\n");
  EXPECT_TRUE(r.layer.Graphics().empty());
  // New placeholder text is still found.
  r.feed("\x1b[38;5;7m" + phRow({0}, 2) + "\x1b[m\n\n");
  g = r.layer.Graphics();
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].Line, int(r.eng.ScrollbackLen()) + 2);
}

TEST(KittyRelative, FollowsItsParent) {
  Rig r;
  storeSolid(r, 1, 10, 20);
  storeSolid(r, 2, 10, 20);
  r.feed("\x1b[11;6H");
  r.cmd("a=p,i=1,p=1,q=2");
  r.feed("\x1b[1;1H");
  r.cmd("a=p,i=2,P=1,Q=1,H=2,V=1");
  EXPECT_EQ(r.take(), "\x1b_Gi=2;OK\x1b\\");
  EXPECT_EQ(r.cursor(), (std::pair{0, 0}));  // a relative placement leaves the cursor
  auto g = r.layer.Graphics();
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[1].Col, 7);
  EXPECT_EQ(g[1].Line, 11);
  EXPECT_EQ(r.shown()[1]->col, 7);  // stored where it was made
  r.feed("\x1b[3;3H");
  r.cmd("a=p,i=1,p=1,q=2");
  g = r.layer.Graphics();
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].Col, 4);  // the child, now first in the list
  EXPECT_EQ(g[0].Line, 3);
}

TEST(KittyRelative, DeletingAParentPrunesTheChain) {
  Rig r;
  for (uint32_t id : {1u, 2u, 3u}) storeSolid(r, id, 10, 20);
  r.cmd("a=p,i=1,p=1,q=2");
  r.cmd("a=p,i=2,p=1,P=1,Q=1,q=2");
  r.cmd("a=p,i=3,p=1,P=2,Q=1,q=2");
  r.cmd("a=p,i=2,p=2,q=2");  // image 2 also shown on its own
  ASSERT_EQ(r.shown().size(), 4u);
  r.cmd("a=d,d=i,i=1");
  ASSERT_EQ(r.shown().size(), 1u);
  EXPECT_EQ(r.shown()[0]->id, 2u);
  EXPECT_NE(r.image(1), nullptr);  // lower case: the parent image stays
  EXPECT_NE(r.image(2), nullptr);  // still placed
  EXPECT_EQ(r.image(3), nullptr);  // its only placement was pruned
}

TEST(KittyRelative, ChainErrors) {
  Rig r;
  storeSolid(r, 1, 10, 20);
  r.cmd("a=p,i=1,p=1,q=2");
  r.cmd("a=p,i=1,p=1,P=1,Q=1");
  EXPECT_EQ(r.take(), "\x1b_Gi=1,p=1;ECYCLE:the placement would be its own parent\x1b\\");
  r.cmd("a=p,i=1,p=2,P=5,Q=5");
  EXPECT_EQ(r.take(), "\x1b_Gi=1,p=2;ENOPARENT:no such parent placement\x1b\\");
  for (int k = 2; k <= 9; k++) {
    r.cmd("a=p,i=1,p=" + std::to_string(k) + ",P=1,Q=" + std::to_string(k - 1));
    EXPECT_EQ(r.take(), "\x1b_Gi=1,p=" + std::to_string(k) + ";OK\x1b\\") << k;
  }
  r.cmd("a=p,i=1,p=10,P=1,Q=9");  // the ninth relative placement in the chain
  EXPECT_EQ(r.take(), "\x1b_Gi=1,p=10;ETOODEEP:too many relative placements in a chain\x1b\\");
  EXPECT_EQ(r.shown().size(), 9u);
}

TEST(KittyRelative, VirtualParentFromItsPlaceholders) {
  Rig r;
  storeSolid(r, 3, 40, 40);
  storeSolid(r, 4, 10, 20);
  r.cmd("a=p,i=3,p=6,U=1,c=2,r=2,q=2");
  r.feed("\x1b[38;5;3;58;5;6m\x1b[4;5H" + phRow({0}, 2) + "\x1b[5;5H" + phRow({1}, 2) + "\x1b[m\x1b[1;1H");
  r.cmd("a=p,i=4,P=3,Q=6,H=1,V=-1");
  EXPECT_EQ(r.take(), "\x1b_Gi=4;OK\x1b\\");
  ASSERT_EQ(r.shown().size(), 1u);
  EXPECT_EQ(r.shown()[0]->col, 5);
  EXPECT_EQ(r.shown()[0]->line, 2);
  auto g = r.layer.Graphics();
  ASSERT_EQ(g.size(), 2u);  // the child, then the placeholder image
  EXPECT_EQ(g[0].Col, 5);
  EXPECT_EQ(g[0].Line, 2);
  // Without its virtual parent the child goes, and with it its image.
  r.cmd("a=d,d=i,i=3,p=6");
  EXPECT_TRUE(r.shown().empty());
  EXPECT_EQ(r.image(4), nullptr);
}

TEST(KittyRelative, EraseOfTheParentPrunesTheChild) {
  Rig r(20, 5);
  storeSolid(r, 1, 10, 20);
  storeSolid(r, 2, 10, 20);
  r.cmd("a=p,i=1,p=1,C=1,q=2");
  r.feed("\x1b[5;1H\n\n\n");  // the parent's row goes into the scrollback
  r.cmd("a=p,i=2,P=1,Q=1,V=4,q=2");
  ASSERT_EQ(r.shown().size(), 2u);
  EXPECT_EQ(r.shown()[1]->line, 4);
  r.layer.erase(gfxEraseDisplay, 3);  // ED 3: the scrollback's placements go
  EXPECT_TRUE(r.shown().empty());
  EXPECT_NE(r.image(1), nullptr);  // an erase frees nothing of its own
  EXPECT_EQ(r.image(2), nullptr);  // the child's image had nothing else to show
}

TEST(KittyPlaceholder, RunsAreBoundedNewestKept) {
  // Every cell a run of its own (the image changes from cell to cell), on
  // far more lines than the bound.
  Rig r(80, 5, 1000);
  storeSolid(r, 1, 10, 20);
  r.cmd("a=p,i=1,U=1,q=2");
  std::string line;
  for (int x = 0; x < 80; x++) line += "\x1b[38;5;" + std::to_string(1 + x % 2) + "m" + placeholder({0, 0});
  std::string text;
  for (int y = 0; y < 300; y++) text += line + "\r\n";
  text += line;
  r.feed(text);
  const auto runs = r.k.placeholderRuns();
  // Whole lines are kept: as many as the bound holds.
  ASSERT_EQ(runs.size(), kittyMaxPlaceholderRuns / 80 * 80);
  EXPECT_EQ(runs.back().y, 4);  // the screen's last row is among them
  EXPECT_EQ(runs.back().x, 79);
  // Half of them show image 1, one cell each.
  EXPECT_EQ(r.layer.Graphics().size(), runs.size() / 2);
}

TEST(KittyPlaceholder, AlternateScreen) {
  Rig r(20, 5);
  storeSolid(r, 9, 10, 20);
  r.cmd("a=p,i=9,U=1,q=2");
  r.feed("\x1b[5;1H\n\n");  // two scrollback lines on the main screen
  r.feed("\x1b[?1049h\x1b[3;4H\x1b[38;5;9m" + placeholder({0, 0}));
  auto g = r.layer.Graphics();
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].Col, 3);
  EXPECT_EQ(g[0].Line, 2 + 2);  // scrollback length + screen row
  r.feed("\x1b[?1049l");
  EXPECT_TRUE(r.layer.Graphics().empty());
}

}  // namespace
}  // namespace terminal::graphics
