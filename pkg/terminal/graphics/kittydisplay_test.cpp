/*
 * Runs Kitty graphics commands that display or delete images through a Rig, a fresh one for each
 * test and table row, and checks the state they leave. storeSolid puts an image in, cmd sends
 * control keys, and feed sends terminal text such as cursor moves; take then yields the reply,
 * while shown, image, cursor and layer expose the result. Set-up commands carry q=2 so that no
 * reply of theirs mixes with the one under test. Cursor sequences and the x and y keys of a delete
 * count from 1, expected columns and rows from 0.
 */
#include <gtest/gtest.h>

#include <set>

#include "pkg/terminal/graphics/kitty.hpp"
#include "pkg/terminal/graphics/testsupport/kittyrig.hpp"

namespace terminal::graphics {
namespace {

using namespace kittytest;

// Cell counts are pixel sizes rounded up, and a lone c or r keeps the proportions: c=5 gives 50
// pixels of width, so 25 of height and 2 rows. The offset adds to the extent: 9 + 100 pixels need
// 11 columns. Unless C=1, the cursor ends just right of the image on its last row, held inside the
// screen, hence (79, 23) for the huge case.
TEST(KittyDisplay, SizeAndCursor) {
  struct Case {
    std::string name, keys;
    int cols, rows;
    Point size, offset;
    std::pair<int, int> cursor;  // after display from (0, 0)
  };
  // A 100 x 50 image with 10 x 20 pixel cells.
  const Case cases[] = {
      {"own size", "", 10, 3, {100, 50}, {0, 0}, {10, 2}},
      {"no cursor move", "C=1", 10, 3, {100, 50}, {0, 0}, {0, 0}},
      {"columns only", "c=5", 5, 2, {50, 25}, {0, 0}, {5, 1}},
      {"rows only", "r=1", 4, 1, {40, 20}, {0, 0}, {4, 0}},
      {"stretched", "c=5,r=5", 5, 5, {50, 100}, {0, 0}, {5, 4}},
      {"offset clamped to the cell", "X=20,Y=-4", 11, 3, {100, 50}, {9, 0}, {11, 2}},
      {"part", "x=50,y=10,w=20,h=20", 2, 1, {20, 20}, {0, 0}, {2, 0}},
      {"width past the edge shows up to it", "x=60,w=1000", 4, 3, {40, 50}, {0, 0}, {4, 2}},
      {"huge cell counts are bounded", "c=99999999999,r=99999999999", int(kittyMaxCells), 3277,
       {int(kittyMaxCells) * 10, int(kittyMaxDrawn)}, {0, 0}, {79, 23}},
  };
  for (const auto& c : cases) {
    Rig r;
    storeSolid(r, 1, 100, 50);
    std::string ctl = "a=p,i=1";
    if (!c.keys.empty()) ctl += "," + c.keys;
    r.cmd(ctl);
    EXPECT_EQ(r.take(), "\x1b_Gi=1;OK\x1b\\") << c.name;
    ASSERT_EQ(r.shown().size(), 1u) << c.name;
    const placed& p = *r.shown()[0];
    EXPECT_EQ(p.cols, c.cols) << c.name;
    EXPECT_EQ(p.rows, c.rows) << c.name;
    EXPECT_EQ(p.size, c.size) << c.name;
    EXPECT_EQ(p.offset, c.offset) << c.name;
    EXPECT_EQ(r.cursor(), c.cursor) << c.name;
  }
}

TEST(KittyDisplay, PartAndErrors) {
  Rig r;
  storeSolid(r, 1, 100, 50);
  // Columns run from 0 to 99, so x=100 is the first value that leaves nothing to show. A refused
  // display must add no placement and leave the cursor alone, which is checked after both errors.
  r.cmd("a=p,i=1,x=100");
  EXPECT_EQ(r.take(), "\x1b_Gi=1;EINVAL:the part to show is outside the image\x1b\\");
  r.cmd("a=p,i=1,P=1,U=1");
  EXPECT_EQ(r.take(), "\x1b_Gi=1;EINVAL:a virtual placement can't be relative\x1b\\");
  EXPECT_TRUE(r.shown().empty());
  EXPECT_EQ(r.cursor(), (std::pair{0, 0}));

  // The placement's image is the part shown.
  const std::string pix = rgbaOf(4, 2, [](int x, int y) { return NRGBA{uint8_t(x), uint8_t(y), 0, 255}; });
  // With h left out the part reaches the bottom edge: from (1, 1), 2 wide and 1 high. Each pixel
  // holds its own coordinates, so the colour at (0, 0) of the cut image proves where the cut
  // began.
  r.cmd("a=T,f=32,s=4,v=2,i=2,x=1,y=1,w=2,q=2", b64(pix));
  ASSERT_EQ(r.shown().size(), 1u);
  const placed& p = *r.shown()[0];
  EXPECT_EQ(p.part, (Rect{1, 1, 3, 2}));
  ASSERT_TRUE(p.img);
  EXPECT_EQ(p.img->Width, 2);
  EXPECT_EQ(p.img->Height, 1);
  EXPECT_EQ(pixel(*p.img, 0, 0), (NRGBA{1, 1, 0, 255}));
}

TEST(KittyDisplay, CursorAtRightEdgeAndScrolling) {
  Rig r(20, 5);
  storeSolid(r, 1, 100, 50);
  r.feed("\x1b[5;16H");  // row 4, column 15
  r.cmd("a=p,i=1,q=2");
  // The image reaches two rows below the screen: the screen scrolls and the
  // cursor stays in the last column.
  EXPECT_EQ(r.cursor(), (std::pair{19, 4}));
  ASSERT_EQ(r.shown().size(), 1u);
  // The stored line doesn't change as the screen scrolls by two: it was row 4 with no scrollback,
  // and is now two scrollback lines plus row 2.
  EXPECT_EQ(r.shown()[0]->line, 4);
  EXPECT_EQ(r.eng.ScrollbackLen(), 2u);
  auto g = r.layer.Graphics();
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].Line, 4);  // line space: two scrollback lines, then screen row 2
  EXPECT_EQ(g[0].Col, 15);
}

// An image and placement id pair is unique, so repeating p=7 moves the placement. Without p every
// display adds another, giving 1 + 2 = 3 at the end.
TEST(KittyDisplay, PlacementIdMovesZeroAdds) {
  Rig r;
  storeSolid(r, 1, 10, 20);
  r.cmd("a=p,i=1,p=7,q=2");
  r.feed("\x1b[3;4H");
  r.cmd("a=p,i=1,p=7,q=2");
  ASSERT_EQ(r.shown().size(), 1u);
  EXPECT_EQ(r.shown()[0]->col, 3);
  EXPECT_EQ(r.shown()[0]->line, 2);
  r.cmd("a=p,i=1,q=2");
  r.cmd("a=p,i=1,q=2");
  EXPECT_EQ(r.shown().size(), 3u);
}

// Placements for the delete table, on an 80 x 24 screen with 10 x 20 cells
// (each image one cell per 10 x 20 pixels):
//   1/0: (0, 0) 2 x 1, z 0     2/0: (10, 5) 1 x 2, z 3
//   2/4: (40, 10) 1 x 1, z 3   3/0: (5, 5) 3 x 3, z -1 (covers 5..7, 5..7)
//   4/0: in the scrollback only, column 10
void deleteScene(Rig& r) {
  storeSolid(r, 1, 20, 20);
  storeSolid(r, 2, 10, 40);
  storeSolid(r, 3, 30, 60);
  storeSolid(r, 4, 10, 20);
  // Image 4 must be placed before the scroll and the others after it, or the three newlines would
  // move them up as well and the positions in the table would no longer hold.
  r.feed("\x1b[1;11H");
  r.cmd("a=p,i=4,C=1,q=2");
  r.feed("\x1b[24;1H\n\n\n");  // row 0 goes to the scrollback
  r.feed("\x1b[1;1H");
  r.cmd("a=p,i=1,C=1,q=2");
  r.feed("\x1b[6;11H");
  r.cmd("a=p,i=2,z=3,C=1,q=2");
  r.feed("\x1b[11;41H");
  r.cmd("a=p,i=2,p=4,z=3,C=1,q=2");
  r.feed("\x1b[6;6H");
  r.cmd("a=p,i=3,z=-1,C=1,q=2");
}

// Reads the main screen's list, which also holds placements in the scrollback. As a set of
// "image/placement" names, the result doesn't depend on list order.
std::set<std::string> remaining(Rig& r) {
  std::set<std::string> out;
  for (const auto& p : r.layer.layer().main) out.insert(std::to_string(p->id) + "/" + std::to_string(p->placement));
  return out;
}

TEST(KittyDelete, Selectors) {
  struct Case {
    std::string keys;
    std::set<std::string> left;
    std::set<uint32_t> freed;
  };
  const std::set<std::string> all = {"1/0", "2/0", "2/4", "3/0", "4/0"};
  // A lower-case selector removes placements only; its upper-case form also frees the images this
  // leaves without one. For example x=11,y=7 is cell (10, 6), the second row of 2/0, and y=6 is
  // row 5, which crosses 2/0 and 3/0. Image 4 survives d=a because it is off the screen, yet d=x
  // reaches it by its column.
  const Case cases[] = {
      {"a=d", {"4/0"}, {}},
      {"a=d,d=a", {"4/0"}, {}},
      {"a=d,d=A", {"4/0"}, {1, 2, 3}},
      {"a=d,d=c", {"1/0", "2/0", "2/4", "4/0"}, {}},  // cursor at (6, 6): inside 3
      {"a=d,d=C", {"1/0", "2/0", "2/4", "4/0"}, {3}},
      {"a=d,d=i,i=2", {"1/0", "3/0", "4/0"}, {}},
      {"a=d,d=i,i=2,p=4", {"1/0", "2/0", "3/0", "4/0"}, {}},
      {"a=d,d=I,i=2", {"1/0", "3/0", "4/0"}, {2}},
      {"a=d,d=I,i=2,p=4", {"1/0", "2/0", "3/0", "4/0"}, {}},  // 2/0 still shows it
      {"a=d,d=n,I=8", {"1/0", "3/0", "4/0"}, {}},
      {"a=d,d=N,I=8", {"1/0", "3/0", "4/0"}, {2}},
      {"a=d,d=n,I=9", all, {}},
      {"a=d,d=p,x=11,y=7", {"1/0", "2/4", "3/0", "4/0"}, {}},
      {"a=d,d=p,x=7,y=7", {"1/0", "2/0", "2/4", "4/0"}, {}},
      {"a=d,d=q,x=11,y=7,z=0", all, {}},
      {"a=d,d=Q,x=11,y=7,z=3", {"1/0", "2/4", "3/0", "4/0"}, {}},  // 2/4 keeps image 2
      {"a=d,d=x,x=11", {"1/0", "2/4", "3/0"}, {}},  // also in the scrollback
      {"a=d,d=X,x=11", {"1/0", "2/4", "3/0"}, {4}},
      {"a=d,d=y,y=6", {"1/0", "2/4", "4/0"}, {}},
      {"a=d,d=z,z=3", {"1/0", "3/0", "4/0"}, {}},
      {"a=d,d=Z,z=3", {"1/0", "3/0", "4/0"}, {2}},
      {"a=d,d=Z,z=-1", {"1/0", "2/0", "2/4", "4/0"}, {3}},
      {"a=d,d=f,i=1", all, {}},
      {"a=d,d=k", all, {}},
  };
  for (const auto& c : cases) {
    Rig r;
    deleteScene(r);
    // Image 2 carries the number 8.
    const_cast<kimage*>(r.image(2))->number = 8;
    ASSERT_EQ(remaining(r), all);
    r.feed("\x1b[7;7H");
    r.cmd(c.keys);
    EXPECT_EQ(r.take(), "") << c.keys;  // never answered
    EXPECT_EQ(remaining(r), c.left) << c.keys;
    // Checked in both directions: a listed image must be gone, and an unlisted one must still be
    // stored even if its last placement was deleted.
    for (uint32_t id : {1u, 2u, 3u, 4u}) EXPECT_EQ(r.image(id) == nullptr, c.freed.contains(id)) << c.keys << " image " << id;
  }
}

TEST(KittyDelete, UpperIFreesAnUnplacedImageLowerKeepsIt) {
  Rig r;
  storeSolid(r, 5, 2, 2);
  r.cmd("a=d,d=i,i=5");
  EXPECT_NE(r.image(5), nullptr);
  r.cmd("a=d,d=I,i=5");
  EXPECT_EQ(r.image(5), nullptr);
  // Image 5 was the only one stored, so freeing it must bring the memory count back to exactly
  // zero.
  EXPECT_EQ(r.k.state().memory, 0);

  // A virtual placement keeps an image from being freed by d=Z.
  storeSolid(r, 6, 2, 2);
  r.cmd("a=p,i=6,z=3,q=2");
  // This second placement has no place on the screen, so shown is empty after the delete, but it
  // still counts as a use of image 6.
  r.cmd("a=p,i=6,U=1,q=2");
  r.cmd("a=d,d=Z,z=3");
  EXPECT_NE(r.image(6), nullptr);
  EXPECT_TRUE(r.shown().empty());
}

// Both screens show the same stored image at row 0, so a position delete that wrongly reached the
// hidden screen would be noticed. The image is placed again before d=i so that both lists have
// something to lose.
TEST(KittyDelete, ScreensShownAndBoth) {
  Rig r;
  storeSolid(r, 1, 10, 20);
  r.cmd("a=p,i=1,C=1,q=2");
  r.feed("\x1b[?1049h");
  r.cmd("a=p,i=1,C=1,q=2");
  EXPECT_EQ(r.layer.layer().main.size(), 1u);
  EXPECT_EQ(r.layer.layer().alt.size(), 1u);
  r.cmd("a=d,d=y,y=1");  // the alternate screen only
  EXPECT_EQ(r.layer.layer().main.size(), 1u);
  EXPECT_EQ(r.layer.layer().alt.size(), 0u);
  r.cmd("a=p,i=1,C=1,q=2");
  r.cmd("a=d,d=i,i=1");  // both screens
  EXPECT_EQ(r.layer.layer().main.size(), 0u);
  EXPECT_EQ(r.layer.layer().alt.size(), 0u);
}

TEST(KittyDelete, SixelImagesStay) {
  Rig r;
  RGBA six = RGBA::New(10, 20, AlphaMode::Premultiplied);
  // Placed straight on the layer instead of through a Kitty command, so it has image id 0, by
  // which the survivor of d=a is recognised.
  r.layer.place(six, true);
  storeSolid(r, 1, 10, 20);
  r.cmd("a=p,i=1,C=1,q=2");
  r.cmd("a=d,d=a");
  ASSERT_EQ(r.shown().size(), 1u);
  EXPECT_EQ(r.shown()[0]->id, 0u);
}

}  // namespace
}  // namespace terminal::graphics
