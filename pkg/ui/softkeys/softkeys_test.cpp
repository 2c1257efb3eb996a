/*
 * Checks what the soft keys list, show and send. Some tests run the actions of the keys returned
 * by List without a window; others draw frames and click where a label was recorded. A recorder
 * behind the Out callbacks collects what is sent, to be compared with the expected code and
 * modifier pairs. Page and latched modifiers persist in the SoftKeys object from one press to the
 * next, so the order of presses within a test matters.
 */
#include "pkg/ui/softkeys/softkeys.hpp"

#include <gtest/gtest.h>

#include "pkg/ui/gfx/record.hpp"
#include "pkg/ui/gfx/testsupport/testwindow.hpp"

namespace softkeys {
namespace {

using namespace terminal;

// Keys and texts each keep their sending order, but the order between the two is not recorded.
struct Sent {
  std::vector<std::pair<terminal::Key, Mod>> keys;
  std::vector<std::string> texts;
  int lives = 0;
};

// The callbacks hold a reference to out, so out has to exist for as long as s may still send.
void wire(SoftKeys& s, Sent& out) {
  s.Out.Key = [&out](terminal::Key k, Mod m) { out.keys.push_back({k, m}); };
  s.Out.Text = [&out](std::string_view t) { out.texts.emplace_back(t); };
  s.Out.Live = [&out] { out.lives++; };
}

// Runs the action of the listed key with this label.
void press(SoftKeys& s, const std::string& label) {
  // The loop keeps the freshly built list alive while Run changes the page or the modifiers.
  // Returning at once means that a label listed twice runs its first key alone.
  for (auto& k : s.List())
    if (k.Label == label) return k.Run();
  ADD_FAILURE() << "no key " << label;
}

TEST(SoftKeys, CountsPerLayerAndPage) {
  struct {
    const char* layer;
    int page;
    size_t want;
  } cases[] = {
      {"minitel", 0, 26},     {"prestel", 0, 20}, {"prestelplus", 0, 20}, {"xterm", 0, 16},
      {"xterm", 1, 17},       {"xterm", 2, 22},   {"vt52", 0, 16},        {"no-such-thing", 0, 16},
      {"tn3270", 0, 27},      {"3270", 1, 15},    {"ibm-3278-4", 2, 15},  {"ibm5250", 0, 29},
      {"ibm-3477-fc", 2, 15},
  };
  for (auto& c : cases) {
    SoftKeys s;
    s.Layer = c.layer;
    // Relies on the page tabs standing first in the list: index 2 is the tab that opens page 2.
    // Page 0 is where a new object starts and needs no press.
    if (c.page) press(s, s.List()[c.page].Label);
    EXPECT_EQ(s.List().size(), c.want) << c.layer << " page " << c.page;
  }
}

TEST(SoftKeys, Visibility) {
  struct {
    const char* setting;
    responsive::Input in;
    const char* layer;
    bool shown;
  } cases[] = {
      {"", responsive::Input::Pointer, "xterm", true},    {"whatever", responsive::Input::Pointer, "xterm", true},
      {"off", responsive::Input::Touch, "prestel", false}, {"auto", responsive::Input::Pointer, "xterm", false},
      {"touch", responsive::Input::Pointer, "xterm", false}, {"auto", responsive::Input::Touch, "xterm", true},
      {"auto", responsive::Input::Pointer, "prestel", true}, {"touch", responsive::Input::Pointer, "tn3270", true},
      {"auto", responsive::Input::Pointer, "5250", true},
  };
  // In these cases "off" wins even over touch input and a Prestel layer, while "auto" and "touch"
  // hide the keys just for xterm with a pointer. The Prestel, 3270 and 5250 layers keep theirs
  // with a pointer as well.
  for (auto& c : cases) {
    SoftKeys s;
    s.Setting = c.setting;
    s.InputMode = c.in;
    s.Layer = c.layer;
    EXPECT_EQ(s.Shown(), c.shown) << c.setting << " " << c.layer;
  }
}

TEST(SoftKeys, HiddenTakesNoRoomAndDropsALatchedModifier) {
  SoftKeys s;
  s.Layer = "xterm";
  press(s, "Ctrl");
  EXPECT_EQ(s.Mods(), ModCtrl);
  // With the default pointer input and the xterm layer, "auto" hides the keys, so the Layout below
  // has to clear the Ctrl latched above.
  s.Setting = "auto";
  auto th = theme::NewDarkTheme();
  gfx::TestWindow w;
  auto ctx = w.Begin({400, 300});
  EXPECT_EQ(s.Layout(*th, ctx).Size, (gfx::Point{0, 0}));
  w.End();
  EXPECT_EQ(s.Mods(), 0);
  // The setting is still "auto"; the change of layer alone brings the keys back.
  s.Layer = "prestel";
  ctx = w.Begin({400, 300});
  EXPECT_GT(s.Layout(*th, ctx).Size.Y, 0);
  w.End();
  bool pound = false;
  for (auto& t : gfx::Record(w.Ops).Texts) pound |= t.Text == "\u00A3";
  EXPECT_TRUE(pound) << "the Prestel set is shown";
}

TEST(SoftKeys, LatchedModifiersGoWithTheNextKeyOnly) {
  SoftKeys s;
  Sent out;
  wire(s, out);
  s.Layer = "xterm";
  press(s, "Ctrl");
  // The first PgUp uses up Ctrl, so the second one must arrive bare.
  press(s, "PgUp");
  press(s, "PgUp");
  ASSERT_EQ(out.keys.size(), 2u);
  EXPECT_EQ(out.keys[0], std::make_pair(KeyPageUp, ModCtrl));
  EXPECT_EQ(out.keys[1], std::make_pair(KeyPageUp, Mod(0)));
  // Alt then the tilde: a key code with Alt.
  press(s, "Alt");
  // Changing the page sends nothing and must leave Alt latched for the tilde that follows.
  press(s, "Symbols");
  press(s, "~");
  EXPECT_EQ(out.keys.back(), std::make_pair(terminal::Key('~'), ModAlt));
  // Both latched show both toggles active; a second click unlatches without sending.
  press(s, "Ctrl");
  press(s, "Alt");
  int active = 0;
  for (auto& k : s.List()) active += (k.Label == "Ctrl" || k.Label == "Alt") && k.Active;
  EXPECT_EQ(active, 2);
  press(s, "Alt");
  EXPECT_EQ(s.Mods(), ModCtrl);
  // Still the two PgUp and the tilde: the toggles sent no key of their own.
  EXPECT_EQ(out.keys.size(), 3u);
}

TEST(SoftKeys, TypedTextWithALatchedModifier) {
  SoftKeys s;
  Sent out;
  wire(s, out);
  // Nothing is latched yet, so the string goes to Text unchanged.
  s.SendText("plain");
  EXPECT_EQ(out.texts, std::vector<std::string>{"plain"});
  s.Layer = "xterm";
  press(s, "Ctrl");
  s.SendText("A");
  ASSERT_EQ(out.keys.size(), 1u);
  // The capital is split into its lower case and Shift, which joins the latched Ctrl: 'A' becomes
  // 'a' with Ctrl and Shift.
  EXPECT_EQ(out.keys[0], std::make_pair(terminal::Key('a'), Mod(ModCtrl | ModShift)));
  press(s, "Ctrl");
  s.SendText("\u00C9");  // É: a non-ASCII capital
  // U+00C9 takes two bytes in UTF-8 but counts as one character, so it goes as a key; its lower
  // case is U+00E9.
  EXPECT_EQ(out.keys[1], std::make_pair(terminal::Key(0xE9), Mod(ModCtrl | ModShift)));
  press(s, "Alt");
  s.SendText("ab");  // several characters at once: text, modifier dropped
  EXPECT_EQ(out.texts.back(), "ab");
  EXPECT_EQ(s.Mods(), 0);
  press(s, "Ctrl");
  EXPECT_EQ(s.TakeMods(), ModCtrl);
  EXPECT_EQ(s.Mods(), 0);
}

TEST(SoftKeys, IbmDirectKeysAndReveal) {
  SoftKeys s;
  Sent out;
  wire(s, out);
  s.Layer = "tn3270";
  press(s, "\u21E4");
  EXPECT_EQ(out.keys.back(), std::make_pair(KeyTab, ModShift));
  press(s, "PF13\u201324");
  press(s, "PF13");
  // PF13 to PF24 are sent as F1 to F12 with Shift: 13 - 12 = 1 gives F1. PF1 below is the same
  // code without Shift.
  EXPECT_EQ(out.keys.back(), std::make_pair(KeyF1, ModShift));
  press(s, "PF1\u201312");
  press(s, "PF1");
  EXPECT_EQ(out.keys.back(), std::make_pair(KeyF1, Mod(0)));
  s.Layer = "ibm5250";
  press(s, "5250");
  press(s, "Field\u2212");
  EXPECT_EQ(out.keys.back(), std::make_pair(terminal::Key('m'), ModAlt));

  // Earlier presses may already have called Live, so the checks compare with the count at this
  // point instead of zero.
  int lives = out.lives;
  s.Layer = "minitel";
  press(s, "Reveal");
  EXPECT_EQ(out.keys.back(), std::make_pair(terminal::Key('r'), ModCtrl));
  EXPECT_EQ(out.lives, lives) << "Reveal keeps the scrollback position";
  press(s, "Envoi");
  EXPECT_EQ(out.lives, lives + 1);
}

// Clicks go through the bar: the key under the pointer as the last frame
// showed it.
class Screen {
 public:
  gfx::TestWindow w;
  std::shared_ptr<theme::Theme> th = theme::NewDarkTheme();
  gfx::Dimensions frame(SoftKeys& s) {
    auto ctx = w.Begin({500, 300});
    auto d = s.Layout(*th, ctx);
    w.End();
    return d;
  }
  // Searches the frame drawn last, so the label must be on the page shown there; false means it
  // was not drawn.
  bool click(const std::string& label) {
    for (auto& t : gfx::Record(w.Ops).Texts)
      if (t.Text == label) {
        w.Click(t.Origin.X + 2, t.Origin.Y - 3);
        return true;
      }
    return false;
  }
};

TEST(SoftKeys, ClickingCtrlThenPgUpSendsPageUpWithCtrl) {
  SoftKeys s;
  Sent out;
  wire(s, out);
  s.Layer = "xterm";
  Screen sc;
  sc.frame(s);
  ASSERT_TRUE(sc.click("Ctrl"));
  // This frame handles the Ctrl click, and the next one handles PgUp with Ctrl still latched from
  // here.
  sc.frame(s);
  EXPECT_EQ(s.Mods(), ModCtrl);
  ASSERT_TRUE(sc.click("PgUp"));
  sc.frame(s);
  ASSERT_EQ(out.keys.size(), 1u);
  EXPECT_EQ(out.keys[0], std::make_pair(KeyPageUp, ModCtrl));
  EXPECT_EQ(s.Mods(), 0);
}

TEST(SoftKeys, APageSwitchShowsInTheFrameThatRanIt) {
  SoftKeys s;
  Sent out;
  wire(s, out);
  s.Layer = "xterm";
  Screen sc;
  sc.frame(s);
  ASSERT_TRUE(sc.click("F1\u2013F12"));
  sc.frame(s);
  EXPECT_EQ(s.Page(), 1);
  // This frame already drew page 1, so F5 is there to be clicked.
  ASSERT_TRUE(sc.click("F5"));
  // The click on F5 is handled one frame after it was made, so the key is recorded here.
  sc.frame(s);
  ASSERT_EQ(out.keys.size(), 1u);
  EXPECT_EQ(out.keys[0], std::make_pair(KeyF5, Mod(0)));
}

}  // namespace
}  // namespace softkeys
