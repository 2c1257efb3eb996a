// The menu bar drawn above the tab strip: its menus and shortcuts, the once
// guard, the command tags, and clicks on the drawn items through the App's
// frames in a window stand-in.
#include "pkg/terminalapp/menubar.hpp"

#include <gtest/gtest.h>

#include "pkg/terminalapp/app.hpp"
#include "pkg/ui/gfx/record.hpp"
#include "pkg/ui/gfx/testsupport/testwindow.hpp"

namespace terminalapp {
namespace {

constexpr gfx::Point kSize{1000, 760};
constexpr uint32_t kCmd = gfx::ModCtrl | gfx::ModShift;

class Menu : public ::testing::Test {
 protected:
  void SetUp() override { resetMenuForTest(); }
  void TearDown() override {
    a.reset();
    resetMenuForTest();
  }
  void frame() {
    auto ctx = w.Begin(kSize);
    a->Layout(ctx);
    w.End();
  }
  const gfx::Router::Area* area(gfx::Tag t) const {
    for (auto& ar : w.Router.Areas())
      if (ar.Tag == t) return &ar;
    return nullptr;
  }
  void click(gfx::Tag t) {
    const auto* ar = area(t);
    ASSERT_TRUE(ar) << "not drawn";
    w.Click((ar->Bounds.Min.X + ar->Bounds.Max.X) / 2, (ar->Bounds.Min.Y + ar->Bounds.Max.Y) / 2);
  }
  // Opens menu m and clicks its item j, one frame each.
  void choose(size_t m, size_t j) {
    click(a->bar.TitleTag(m));
    frame();
    ASSERT_EQ(a->bar.Open(), int(m));
    frame();  // the open menu is drawn
    click(a->bar.ItemTag(m, j));
    frame();
  }
  bool drawn(std::string_view s) const {
    for (auto& t : gfx::Record(w.Ops).Texts)
      if (t.Text == s) return true;
    return false;
  }

  std::unique_ptr<App> a = App::New();
  gfx::TestWindow w;
};

TEST_F(Menu, MenusAndShortcutsForThisDesktop) {
  auto ms = buildMenus("Quindle - Terminal");
  ASSERT_EQ(ms.size(), 3u);
  EXPECT_EQ(ms[0].Title, "Quindle - Terminal");
  EXPECT_EQ(ms[1].Title, "File");
  EXPECT_EQ(ms[2].Title, "Window");
  std::vector<std::string> titles;
  for (auto& m : ms)
    for (auto& it : m.Items) titles.push_back(it.separator() ? "-" : it.Title + " " + shortcutText(it));
  EXPECT_EQ(titles, (std::vector<std::string>{"About Quindle - Terminal ", "-", "Quit Quindle - Terminal Ctrl+Shift+Q",
                                              "New Tab Ctrl+Shift+T", "Close Tab Ctrl+Shift+W",
                                              "Minimize Ctrl+Shift+M", "Zoom ", "-", "Bring All to Front "}));
  EXPECT_EQ(ms[0].Items[0].Tag, menuAbout);
  EXPECT_EQ(ms[1].Items[0].Tag, menuNewTab);
  EXPECT_EQ(ms[1].Items[1].Tag, menuCloseTab);
  EXPECT_EQ(ms[0].Items[2].Action, "terminate:");
  EXPECT_EQ(ms[2].Items[0].Action, "performMiniaturize:");
  // A modifier mask only with a key equivalent.
  EXPECT_EQ(ms[2].Items[1].Mods, 0u);
  EXPECT_EQ(ms[1].Items[0].Mods, kCmd);
}

TEST_F(Menu, NoBarBeforeInstall) {
  if (installedMenus()) GTEST_SKIP() << "the menus were built by an earlier test of this process";
  frame();
  EXPECT_EQ(area(a->bar.TitleTag(0)), nullptr);
}

// The bar lies above the tab strip, and the commands it sends arrive only
// once an App is there to take them.
TEST_F(Menu, EarlyCommandsAreDroppedAndTheGuardHoldsTheFirstApp) {
  qdtOnMenuCommand(menuNewTab);
  qdtOnMenuCommand(menuAbout);
  frame();
  EXPECT_EQ(a->tabs.size(), 1u);
  EXPECT_FALSE(a->aboutCard.IsOpen());

  installMenu(*a);
  EXPECT_EQ(menuApp.load(), a.get());
  auto other = App::New();
  installMenu(*other);
  installMenu(*a);
  EXPECT_EQ(menuApp.load(), a.get());
  ASSERT_NE(installedMenus(), nullptr);
  EXPECT_EQ(installedMenus()->size(), 3u);

  frame();
  const auto* title = area(a->bar.TitleTag(1));
  ASSERT_TRUE(title);
  EXPECT_EQ(title->Bounds.Min.Y, 0);
  EXPECT_LE(title->Bounds.Max.Y, 24 + 1);
  // The strip's new-tab button and the page lie below the bar.
  for (auto& ar : w.Router.Areas()) {
    if (ar.Tag == a->tabs[0]->page->address.Target()) {
      EXPECT_GT(ar.Bounds.Min.Y, 24 + 30);
    }
  }

  qdtOnMenuCommand(99);  // an unknown tag does nothing
  frame();
  EXPECT_EQ(a->tabs.size(), 1u);
  // A command after its App has gone finds none.
  other.reset();
  EXPECT_EQ(menuApp.load(), a.get());
}

TEST_F(Menu, NewTabClickedTwiceGivesThreeTabs) {
  installMenu(*a);
  frame();
  choose(1, 0);
  choose(1, 0);
  frame();
  EXPECT_EQ(a->tabs.size(), 3u);
  EXPECT_EQ(a->active, 2);
  EXPECT_EQ(a->bar.Open(), -1);

  // Two commands in quick succession: both tabs, in order, at the next frame.
  uint64_t last = a->tabs.back()->id;
  qdtOnMenuCommand(menuNewTab);
  qdtOnMenuCommand(menuNewTab);
  EXPECT_EQ(a->tabs.size(), 3u);
  frame();
  ASSERT_EQ(a->tabs.size(), 5u);
  EXPECT_GT(a->tabs[3]->id, last);
  EXPECT_GT(a->tabs[4]->id, a->tabs[3]->id);
}

TEST_F(Menu, CloseTabIsPostedAndClosesTheShownTab) {
  installMenu(*a);
  a->newTab();
  uint64_t first = a->tabs[0]->id;
  frame();
  choose(1, 1);
  frame();
  ASSERT_EQ(a->tabs.size(), 1u);
  EXPECT_EQ(a->tabs[0]->id, first);
}

TEST_F(Menu, AboutOpensTheCard) {
  installMenu(*a);
  frame();
  choose(0, 0);
  EXPECT_TRUE(a->aboutCard.IsOpen());
  EXPECT_FALSE(a->aboutCard.DetailsShown());
  a->aboutCard.Close();
  // With Shift or Alt held: the card with its details.
  auto saved = aboutModifiers;
  aboutModifiers = [] { return true; };
  qdtOnMenuCommand(menuAbout);
  aboutModifiers = saved;
  EXPECT_TRUE(a->aboutCard.IsOpen());
  EXPECT_TRUE(a->aboutCard.DetailsShown());
}

TEST_F(Menu, ShortcutsAreShownBesideTheItems) {
  installMenu(*a);
  frame();
  click(a->bar.TitleTag(1));
  frame();
  frame();
  EXPECT_TRUE(drawn("New Tab"));
  EXPECT_TRUE(drawn("Ctrl+Shift+T"));
  EXPECT_TRUE(drawn("Close Tab"));
  EXPECT_TRUE(drawn("Ctrl+Shift+W"));
  // The item and its shortcut on one line, the shortcut to the right.
  float itemY = -1, itemX = 0, scY = -2, scX = 0;
  for (auto& t : gfx::Record(w.Ops).Texts) {
    if (t.Text == "New Tab") itemY = t.Origin.Y, itemX = t.Origin.X;
    if (t.Text == "Ctrl+Shift+T") scY = t.Origin.Y, scX = t.Origin.X;
  }
  EXPECT_EQ(itemY, scY);
  EXPECT_GT(scX, itemX + 60);
}

// Escape, a press outside and a second click on the title close the menu;
// the address field has the caret back.
TEST_F(Menu, ClosingTheMenuGivesTheFocusBack) {
  installMenu(*a);
  frame();
  frame();
  gfx::Tag addr = a->tabs[0]->page->address.Target();
  ASSERT_TRUE(w.Router.Focused() == addr);

  click(a->bar.TitleTag(2));
  frame();
  frame();
  EXPECT_FALSE(w.Router.Focused() == addr);
  w.Key("⎋");
  frame();
  EXPECT_EQ(a->bar.Open(), -1);
  EXPECT_TRUE(w.Router.Focused() == addr);

  click(a->bar.TitleTag(2));
  frame();
  frame();
  w.Click(900, 700);
  frame();
  EXPECT_EQ(a->bar.Open(), -1);
  EXPECT_EQ(a->tabs.size(), 1u);

  click(a->bar.TitleTag(0));
  frame();
  click(a->bar.TitleTag(0));
  frame();
  EXPECT_EQ(a->bar.Open(), -1);

  // Arrow keys and Return choose an item (File: New Tab).
  click(a->bar.TitleTag(1));
  frame();
  frame();
  w.Key("↓");
  w.Key("⏎");
  frame();
  frame();
  EXPECT_EQ(a->tabs.size(), 2u);
}

// After a finger's press the bar and the open menu's items grow to 44 dp.
TEST_F(Menu, TouchGrowsTheBarAndItems) {
  installMenu(*a);
  frame();
  w.Press(500, 500, gfx::ButtonPrimary, 0, gfx::Source::Touch);
  w.Release(500, 500, gfx::ButtonPrimary, 0, gfx::Source::Touch);
  frame();
  frame();
  ASSERT_EQ(a->input, responsive::Input::Touch);
  ASSERT_TRUE(area(a->bar.TitleTag(1)));
  gfx::RectF title = area(a->bar.TitleTag(1))->Bounds;  // the areas change with each frame
  EXPECT_GE(title.Max.Y - title.Min.Y, 44);
  float x = (title.Min.X + title.Max.X) / 2, y = (title.Min.Y + title.Max.Y) / 2;
  w.Press(x, y, gfx::ButtonPrimary, 0, gfx::Source::Touch);  // a tap, so the mode stays Touch
  w.Release(x, y, gfx::ButtonPrimary, 0, gfx::Source::Touch);
  frame();
  frame();
  const auto* item = area(a->bar.ItemTag(1, 0));
  ASSERT_TRUE(item);
  EXPECT_GE(item->Bounds.Max.Y - item->Bounds.Min.Y, 44);
  EXPECT_GE(item->Bounds.Min.Y, title.Max.Y);
}

// The standard actions reach the window's operations; Quit and Minimize
// are also key equivalents.
TEST_F(Menu, WindowActionsAndKeyEquivalents) {
  installMenu(*a);
  std::vector<std::string> done;
  auto saved = std::tuple{minimizeWindow, zoomWindow, raiseWindow};
  minimizeWindow = [&] { done.push_back("minimize"); };
  zoomWindow = [&] { done.push_back("zoom"); };
  raiseWindow = [&] { done.push_back("raise"); };
  frame();
  choose(2, 0);
  choose(2, 1);
  choose(2, 3);
  EXPECT_TRUE(a->windowKey(gfx::NamedKey("M", kCmd)));
  EXPECT_FALSE(a->windowKey(gfx::NamedKey("M", gfx::ModCtrl)));
  EXPECT_TRUE(a->windowKey(gfx::NamedKey("Q", kCmd)));  // no window here: nothing to close
  std::tie(minimizeWindow, zoomWindow, raiseWindow) = saved;
  EXPECT_EQ(done, (std::vector<std::string>{"minimize", "zoom", "raise", "minimize"}));
}

}  // namespace
}  // namespace terminalapp
