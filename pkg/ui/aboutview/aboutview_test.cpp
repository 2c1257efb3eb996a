/*
 * These tests drive a card through a gfx::TestWindow and check what it drew by recording the
 * window's operations. Input made between frames takes effect in the next one, so each test draws
 * a frame to find its target, clicks, and draws again before checking. Targets are found by their
 * drawn text or image, not by fixed coordinates.
 */
#include "pkg/ui/aboutview/aboutview.hpp"

#include <gtest/gtest.h>

#include "pkg/ui/gfx/record.hpp"
#include "pkg/ui/gfx/testsupport/testwindow.hpp"

namespace aboutview {
namespace {

const about::Info kInfo{"Quindle - Terminal", "0.4.0.2131", "Application:\n  qdterminal: 0.4.0.2131\n", "details"};

class Screen {
 public:
  gfx::TestWindow w;
  std::shared_ptr<theme::Theme> th = theme::NewDarkTheme();
  Card card;
  // What Layout returned for the latest frame; zero size means the card was closed.
  gfx::Dimensions last;
  void frame(int width = 800, int height = 600) {
    auto ctx = w.Begin({width, height});
    last = card.Layout(*th, ctx, kInfo);
    w.End();
  }
  // Matches a whole recorded text, not a part of it, and returns the first match in the latest
  // frame.
  std::optional<gfx::RecordedText> text(const std::string& s) {
    for (auto& t : gfx::Record(w.Ops).Texts)
      if (t.Text == s) return t;
    return std::nullopt;
  }
  bool click(const std::string& label) {
    auto t = text(label);
    if (!t) return false;
    // The offset from the text's origin moves the pointer right and up, onto the letters.
    w.Click(t->Origin.X + 2, t->Origin.Y - 3);
    return true;
  }
  gfx::RectF icon() {
    auto r = gfx::Record(w.Ops);
    // The icon must be the only image drawn, so the first one recorded can be taken as the icon.
    EXPECT_EQ(r.Images.size(), 1u);
    return r.Images.empty() ? gfx::RectF{} : r.Images[0].Dst;
  }
  void clickIcon(int times, uint32_t mods) {
    // The place is read once, so all the clicks land on the same point.
    auto r = icon();
    for (int i = 0; i < times; i++) w.Click(r.Min.X + 10, r.Min.Y + 10, mods);
  }
};

TEST(Card, ClosedDrawsNothingAndIgnoresClicks) {
  Screen s;
  s.frame();
  EXPECT_EQ(s.last.Size, (gfx::Point{0, 0}));
  EXPECT_EQ(s.w.Ops.Size(), 0u);
  s.card.Open();
  s.frame();
  EXPECT_EQ(s.last.Size, (gfx::Point{800, 600}));
  ASSERT_TRUE(s.text("Quindle - Terminal"));
  ASSERT_TRUE(s.text("Version 0.4.0.2131"));
  EXPECT_EQ(s.icon().Dx(), 64);
  ASSERT_TRUE(s.click("Close"));
  // This one frame both handles the click and closes the card, so it already reports zero size.
  s.frame();
  EXPECT_FALSE(s.card.IsOpen());
  EXPECT_EQ(s.last.Size, (gfx::Point{0, 0}));
}

TEST(Card, OnlyAShiftDoubleClickShowsTheDetails) {
  struct {
    const char* name;
    int clicks;
    uint32_t mods;
    bool details;
  } cases[] = {
      {"double-click without Shift", 2, 0, false},
      {"single Shift-click", 1, gfx::ModShift, false},
      {"Shift double-click", 2, gfx::ModShift, true},
      {"Shift triple-click", 3, gfx::ModShift, true},
  };
  for (auto& c : cases) {
    // A new screen for each case keeps shown details and click counts from reaching the next one.
    Screen s;
    s.card.Open();
    s.frame();
    s.clickIcon(c.clicks, c.mods);
    s.frame();
    EXPECT_EQ(s.card.DetailsShown(), c.details) << c.name;
    EXPECT_EQ(bool(s.text("Copy")), c.details) << c.name;
  }
}

TEST(Card, CopyPutsTheVerboseTextOnTheClipboardAndSitsLeftOfClose) {
  Screen s;
  s.card.Open();
  s.frame();
  s.clickIcon(2, gfx::ModShift);
  s.frame();
  auto copy = s.text("Copy"), close = s.text("Close");
  ASSERT_TRUE(copy && close);
  EXPECT_LT(copy->Origin.X, close->Origin.X);
  // The verbose text is recorded line by line, so its first line is found without the line break.
  ASSERT_TRUE(s.text("Application:"));
  ASSERT_TRUE(s.click("Copy"));
  s.frame();
  EXPECT_EQ(s.w.Clipboard, kInfo.Verbose);
  // The details stay for the life of the card.
  s.card.Close();
  s.card.Open();
  s.frame();
  EXPECT_TRUE(s.text("Copy"));
}

TEST(Card, DetailsTextIsSelectableAndCopiedWithTheKeys) {
  Screen s;
  s.card.ShowPanel(true);
  s.frame();
  auto line = s.text("  qdterminal: 0.4.0.2131");
  ASSERT_TRUE(line);
  // A double click on "qdterminal" selects the word; Ctrl+Shift+C copies it.
  s.w.Clock += std::chrono::seconds(1);
  // 40 to the right passes the two leading spaces and lands inside the word.
  s.w.Click(line->Origin.X + 40, line->Origin.Y - 3);
  s.w.Click(line->Origin.X + 40, line->Origin.Y - 3);
  // The clicks get a frame of their own, so the word is selected before the copy keys arrive.
  s.frame();
  s.w.Key("C", gfx::ModCtrl | gfx::ModShift);
  s.frame();
  EXPECT_EQ(s.w.Clipboard, "qdterminal");
  // The selection is drawn in the contrast background at 0x60/0xFF of its alpha.
  bool tinted = false;
  gfx::NRGBA want = s.th->Palette.ContrastBg;
  // The same integer sum as in the card, so the colours can be compared exactly.
  want.A = uint8_t(want.A * 0x60 / 0xFF);
  for (auto& f : gfx::Record(s.w.Ops).Fills)
    if (auto* c = std::get_if<gfx::NRGBA>(&f.Paint); c && *c == want) tinted = true;
  EXPECT_TRUE(tinted);
}

TEST(Card, NarrowWindowGivesACardOfTheWidthLess32) {
  Screen s;
  s.card.ShowPanel(true);
  // 400 is less than the card's usual 540, so the frame has to narrow it: 400 - 32 = 368.
  s.frame(400, 600);
  EXPECT_TRUE(s.card.DetailsShown());
  bool found = false;
  for (auto& f : gfx::Record(s.w.Ops).Fills)
    if (std::get<gfx::NRGBA>(f.Paint) == theme::CardBg && f.Radii[0] == 8) {
      found = true;
      EXPECT_EQ(f.Bounds.Dx(), 368);
    }
  // Without this the test would pass when no fill matched the card's colour and corner radius.
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace aboutview
