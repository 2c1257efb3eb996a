// Damage between two operation lists: what a window must draw again, on a
// grid of recorded rows like the terminal view's.
#include "pkg/ui/gfx/damage.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace gfx {
namespace {

constexpr Point kWin{200, 100};
constexpr int kRowH = 10;

TextOp text(std::string s, float x = 0) {
  TextOp t{{x, 8}, 8, NRGBA{255, 255, 255, 255}, {}, s};
  // Pens advance 5 pixels a character, matching the width row gives its background. Bounds reads
  // only pen positions and size, so the character code can stand in for a glyph index.
  for (size_t i = 0; i < s.size(); i++) t.Glyphs.push_back({1, uint32_t(s[i]), float(i) * 5, 0});
  return t;
}

// A row recorded at the origin: a background fill and its text.
CallOp row(const std::string& s, NRGBA bg = {0, 0, 80, 255}) {
  Ops o;
  Macro m = o.Record();
  FillRect(o, {{0, 0}, {int(s.size()) * 5, kRowH}}, bg);
  o.Add(text(s));
  return m.Stop();
}

// A frame: the window's fill, then rows under their offsets inside a clip
// (as the terminal view lays out its grid), then an input area.
Ops frame(const std::vector<CallOp>& rows, Rect clip = {{0, 0}, kWin}, uint64_t tag = 1) {
  Ops o;
  FillRect(o, {{0, 0}, kWin}, {0, 0, 0, 255});
  {
    ClipStack c = PushClip(o, clip);
    // The rows are recorded inside another recording, so a changed row is found only if the
    // comparison descends through two levels of lists.
    Macro grid = o.Record();
    for (size_t r = 0; r < rows.size(); r++) {
      // Leaves scope at each turn, so the offsets count from the top of the window and do not add
      // up: row 4 starts at 40.
      TransformStack at = PushOffset(o, {0, int(r) * kRowH});
      rows[r].Add(o);
    }
    grid.Stop().Add(o);
  }
  o.Add(InputOp{Tag{tag}, {{0, 0}, {200, 100}}});
  return o;
}

struct Case {
  std::string name;
  // Functions rather than lists, so that the operations are built when the test runs and not while
  // the suite is being registered.
  std::function<Ops()> shown, next;
  // Rows (of kRowH pixels, from the top) that must be inside the damage;
  // rows that must be outside. Both empty: no damage at all.
  std::vector<int> damaged, untouched;
};

class Damaged : public ::testing::TestWithParam<Case> {};

TEST_P(Damaged, CoversWhatChangedAndSparesTheRest) {
  const Case& c = GetParam();
  Rect d = PixelsOf(Damage(c.shown(), c.next(), kWin), kWin);
  // Two empty lists mean that no damage is expected, so a case that expects some must name at
  // least one row.
  if (c.damaged.empty() && c.untouched.empty()) {
    EXPECT_TRUE(d.Empty()) << d.Min.X << "," << d.Min.Y << " " << d.Max.X << "," << d.Max.Y;
    return;
  }
  ASSERT_FALSE(d.Empty());
  for (int r : c.damaged) {
    EXPECT_LE(d.Min.Y, r * kRowH) << "row " << r;
    EXPECT_GE(d.Max.Y, (r + 1) * kRowH) << "row " << r;
  }
  // Not even one pixel of an untouched row may be damaged. Text at baseline 8 and size 8 reaches
  // from -4 to 16 in its row, so a change in row 4 damages 36 to 56 and touches rows 3 and 5 too.
  // That is why the cases leave out the direct neighbours of a changed row.
  for (int r : c.untouched) EXPECT_TRUE(d.Max.Y <= r * kRowH || d.Min.Y >= (r + 1) * kRowH) << "row " << r;
  EXPECT_GE(d.Min.X, 0);
  EXPECT_LE(d.Max.X, kWin.X);
}

// Rows recorded once and replayed, as a cache would keep them.
const std::vector<CallOp>& kept() {
  // Static, so both frames of a case replay the same recordings instead of making new ones.
  static std::vector<CallOp> rows{row("alpha"), row("bravo"), row("charlie"), row("delta"), row("echo"),
                                  row("foxtrot"), row("golf"), row("hotel"), row("india"), row("juliet")};
  return rows;
}

std::vector<CallOp> with(int r, CallOp c) {
  // A copy: changing kept() itself would alter the frames of the other cases.
  auto rows = kept();
  rows[size_t(r)] = std::move(c);
  return rows;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, Damaged,
    ::testing::Values(
        Case{"TheSameFrameIsNoDamage", [] { return frame(kept()); }, [] { return frame(kept()); }, {}, {}},
        Case{"RowsRecordedAgainAlikeAreNoDamage", [] { return frame(kept()); },
             [] {
               std::vector<CallOp> fresh;
               // Records the same contents anew, so the frames must compare equal by what they
               // draw, not by having come from the same recordings.
               for (auto s : {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india", "juliet"})
                 fresh.push_back(row(s));
               return frame(fresh);
             },
             {}, {}},
        Case{"OnlyInputAreasDifferIsNoDamage", [] { return frame(kept(), {{0, 0}, kWin}, 1); },
             [] { return frame(kept(), {{0, 0}, kWin}, 2); }, {}, {}},
        Case{"OneRowTyped", [] { return frame(kept()); }, [] { return frame(with(4, row("echoo"))); }, {4}, {0, 1, 7, 9}},
        Case{"OneRowsColour", [] { return frame(kept()); },
             [] { return frame(with(7, row("hotel", {80, 0, 0, 255}))); }, {7}, {0, 3, 9}},
        Case{"ARowThatEmptied", [] { return frame(kept()); }, [] { return frame(with(2, row(""))); }, {2}, {0, 5, 9}},
        Case{"TwoRowsFarApartSpanBetween", [] { return frame(kept()); },
             [] {
               // Damage is a single box: row 2 reaches up to 16 and row 7 down to 86, so the
               // unchanged row 5 in between is expected inside it, while rows 0 and 9 stay clear.
               auto rows = with(2, row("CHARLIE"));
               rows[7] = row("HOTEL");
               return frame(rows);
             },
             {2, 5, 7}, {0, 9}},
        Case{"ScrolledRowsMoveEverything", [] { return frame(kept()); },
             [] {
               auto rows = kept();
               rows.erase(rows.begin());
               rows.push_back(row("kilo"));
               return frame(rows);
             },
             {0, 9}, {}},
        Case{"ARowAddedAtTheEnd", [] { return frame(kept()); },
             [] {
               auto rows = kept();
               // Leaves juliet in the shown list alone, beyond the end of the shorter grid, so its
               // box comes from the walk over the unpaired tail.
               rows.resize(9);
               return frame(rows);
             },
             {9}, {0, 4}},
        Case{"AChangeOutsideTheClipIsNoDamage", [] { return frame(kept(), {{0, 0}, {200, 50}}); },
             [] { return frame(with(8, row("INDIA")), {{0, 0}, {200, 50}}); }, {}, {}},
        Case{"AChangedClipRedrawsBothAreas", [] { return frame(kept(), {{0, 0}, {200, 30}}); },
             [] { return frame(kept(), {{0, 0}, {200, 60}}); }, {3, 5}, {}},
        Case{"ARecordingInPlaceOfADrawing",
             [] {
               Ops o = frame(kept());
               FillRect(o, {{0, 60}, {10, 70}}, {1, 2, 3, 255});
               return o;
             },
             [] {
               Ops o = frame(kept());
               // This push is what gets paired with the fill of the other frame; the recording
               // after it has no counterpart and is walked under the offset. The fill damages 59
               // to 71 and the text of x 56 to 76, so rows 0 and 9 stay out.
               TransformStack at = PushOffset(o, {0, 60});
               row("x").Add(o);
               return o;
             },
             {6}, {0, 9}}),
    [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

TEST(Bounds, EveryDrawingOperationHasABoxAndTheOthersNone) {
  EXPECT_EQ(Bounds(FillRRectOp{RRect::Of({{10, 10}, {20, 20}}, 0), NRGBA{}}), (RectF{{9, 9}, {21, 21}}));
  // Half the width plus one pixel for smoothing: 4 / 2 + 1 = 3, so 10 becomes 7 and 20 becomes 23.
  EXPECT_EQ(Bounds(StrokeRRectOp{RRect::Of({{10, 10}, {20, 20}}, 0), 4, NRGBA{}}), (RectF{{7, 7}, {23, 23}}));
  Path p;
  p.MoveTo({0, 0}).QuadTo({50, -10}, {10, 10}).Close();
  // The control point (50, -10) sets the right and top edges although the curve stays short of it;
  // one pixel is then added on each side.
  EXPECT_EQ(Bounds(FillPathOp{p, NRGBA{}}), (RectF{{-1, -11}, {51, 11}}));
  EXPECT_FALSE(Bounds(FillPathOp{Path{}, NRGBA{}}));
  // Text: a size around its pen positions, one and a half above the baseline.
  auto t = Bounds(text("ab", 100));
  ASSERT_TRUE(t);
  // Lower limits only, so the box may be more generous: on the right 121 is required, while Bounds
  // gives 105 + 3 * 8 = 129.
  EXPECT_LE(t->Min.X, 100 - 8);
  EXPECT_GE(t->Max.X, 100 + 5 + 16);
  EXPECT_LE(t->Min.Y, 8 - 12);
  EXPECT_GE(t->Max.Y, 8 + 8);
  EXPECT_FALSE(Bounds(text("")));
  EXPECT_FALSE(Bounds(PushTransformOp{}));
  EXPECT_FALSE(Bounds(PushClipOp{}));
  EXPECT_FALSE(Bounds(InputOp{}));
  EXPECT_FALSE(Bounds(CursorOp{}));
}

TEST(PixelsOf, GrowsToWholePixelsInsideTheWindow) {
  EXPECT_EQ(PixelsOf({{1.5f, 2.2f}, {3.1f, 4.9f}}, {10, 10}), (Rect{{1, 2}, {4, 5}}));
  EXPECT_EQ(PixelsOf({{-5, -5}, {50, 50}}, {10, 10}), (Rect{{0, 0}, {10, 10}}));
  // Both corners clamp to (10, 10), which leaves an empty rectangle and not a sliver at the edge.
  EXPECT_TRUE(PixelsOf({{20, 20}, {30, 30}}, {10, 10}).Empty());
  EXPECT_TRUE(PixelsOf({}, {10, 10}).Empty());
}

}  // namespace
}  // namespace gfx
