#include "pkg/ui/responsive/row.hpp"

#include <gtest/gtest.h>

#include "pkg/ui/gfx/record.hpp"

namespace responsive {
namespace {

// A box of w x h pixels filled with a colour whose red channel is its id, so
// the recording tells where each widget went.
gfx::Widget box(uint8_t id, int w, int h) {
  return [=](gfx::Context c) {
    gfx::FillRect(*c.Ops, gfx::Rect{{0, 0}, {w, h}}, gfx::NRGBA{id, 0, 0, 255});
    return gfx::Dimensions{{w, h}, 0};
  };
}

struct Placed {
  float x, y;
};

std::map<int, Placed> where(const gfx::Ops& ops) {
  std::map<int, Placed> m;
  for (auto& f : gfx::Record(ops).Fills) m[std::get<gfx::NRGBA>(f.Paint).R] = {f.Bounds.Min.X, f.Bounds.Min.Y};
  return m;
}

gfx::Dimensions lay(const Row& r, gfx::Ops& ops, int maxW) {
  gfx::Context c;
  c.Constraints = {{0, 0}, {maxW, 500}};
  c.Ops = &ops;
  return r.Layout(c);
}

TEST(Row, FittingRowPlacesTrailingFlushRightAndCentresVertically) {
  Row r;
  r.Leading = {box(1, 50, 20), box(2, 30, 10)};
  r.Trailing = {box(3, 40, 30), box(4, 20, 10)};
  r.Gap = 5;
  gfx::Ops ops;
  auto d = lay(r, ops, 300);
  EXPECT_EQ(d.Size, (gfx::Point{300, 30}));
  auto m = where(ops);
  EXPECT_EQ(m[1].x, 0);
  EXPECT_EQ(m[1].y, 5);
  EXPECT_EQ(m[2].x, 55);
  EXPECT_EQ(m[2].y, 10);
  EXPECT_EQ(m[4].x, 280);
  EXPECT_EQ(m[3].x, 280 - 5 - 40);
  EXPECT_EQ(m[3].y, 0);
}

TEST(Row, SizeOfFittingRows) {
  struct {
    const char* name;
    std::vector<gfx::Widget> lead, trail;
    gfx::Point want;
  } cases[] = {
      {"leading only: the run's width", {box(1, 50, 20), box(2, 30, 10)}, {}, {85, 20}},
      {"one widget: no gap", {box(1, 50, 20)}, {}, {50, 20}},
      {"empty row", {}, {}, {0, 0}},
      {"trailing only: full width", {}, {box(1, 10, 10)}, {300, 10}},
  };
  for (auto& c : cases) {
    Row r{c.lead, c.trail, 5, 4};
    gfx::Ops ops;
    EXPECT_EQ(lay(r, ops, 300).Size, c.want) << c.name;
  }
}

TEST(Row, WrapsLeadingThenTrailingOnLinesOfTheirOwn) {
  Row r;
  // 100 wide: [1 60][2 30] fit one line (60+4+30=94); 3 (120) is wider
  // than the row and takes a line alone; trailing 4 and 5 start a new
  // line, right-aligned.
  r.Leading = {box(1, 60, 10), box(2, 30, 20), box(3, 120, 8)};
  r.Trailing = {box(4, 40, 12), box(5, 40, 12)};
  r.Gap = 4;
  r.RowGap = 6;
  gfx::Ops ops;
  auto d = lay(r, ops, 100);
  auto m = where(ops);
  EXPECT_EQ(m[1].x, 0);
  EXPECT_EQ(m[1].y, 5);  // centred in the 20 high line
  EXPECT_EQ(m[2].x, 64);
  EXPECT_EQ(m[2].y, 0);
  EXPECT_EQ(m[3].x, 0);
  EXPECT_EQ(m[3].y, 26);
  // Trailing line: 40+4+40 = 84 wide, starts at 100-84.
  EXPECT_EQ(m[4].x, 16);
  EXPECT_EQ(m[4].y, 40);
  EXPECT_EQ(m[5].x, 60);
  // Height excludes the last row gap: 20+6+8+6+12.
  EXPECT_EQ(d.Size, (gfx::Point{100, 52}));
}

}  // namespace
}  // namespace responsive
