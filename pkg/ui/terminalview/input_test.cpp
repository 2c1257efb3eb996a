// Keys, typed text, paste, the wheel, pointer reports and the soft keys,
// through the view's frame with the recording back end.
#include <gtest/gtest.h>

#include <SDL.h>
#include <utf8proc.h>

#include <set>

#include "pkg/ui/gfx/keymap.hpp"
#include "pkg/ui/gfx/shaper.hpp"
#include "pkg/ui/terminalview/testsupport/inputrig.hpp"
#include "pkg/ui/terminalview/keys.hpp"

namespace terminalview {
namespace {

using namespace testing;
using terminal::ModAlt;
using terminal::ModCtrl;
using terminal::ModShift;
using Log = std::vector<std::string>;

constexpr uint32_t kCtrl = gfx::ModCtrl, kShift = gfx::ModShift, kAlt = gfx::ModAlt, kSuper = gfx::ModSuper;

std::string key(terminal::Key k, terminal::Mod m) { return fmt::format("key {:#x} {}", k, m); }

// The special keys by the names the window gives them, and the session's
// key each stands for.
const std::pair<std::string_view, terminal::Key> kSpecialKeyNames[] = {
    {"\u23CE", terminal::KeyEnter},     {"\u2324", terminal::KeyEnter},    {"Tab", terminal::KeyTab},
    {"\u232B", terminal::KeyBackspace}, {"\u238B", terminal::KeyEscape},   {"\u2326", terminal::KeyDelete},
    {"\u2191", terminal::KeyUp},        {"\u2193", terminal::KeyDown},     {"\u2190", terminal::KeyLeft},
    {"\u2192", terminal::KeyRight},     {"\u21F1", terminal::KeyHome},     {"\u21F2", terminal::KeyEnd},
    {"\u21DE", terminal::KeyPageUp},    {"\u21DF", terminal::KeyPageDown}, {"F1", 0x11000F},
    {"F2", 0x110010},                   {"F3", 0x110011},                  {"F4", 0x110012},
    {"F5", 0x110013},                   {"F6", 0x110014},                  {"F7", 0x110015},
    {"F8", 0x110016},                   {"F9", 0x110017},                  {"F10", 0x110018},
    {"F11", 0x110019},                  {"F12", 0x11001A},
};

TEST(TranslateKey, TheKeyNameTable) {

  for (const auto& [name, want] : kSpecialKeyNames) {
    SCOPED_TRACE(std::string(name));
    for (uint32_t m : {0u, kShift, kCtrl | kAlt, kSuper}) {
      auto k = translateKey(gfx::NamedKey(std::string(name), m), false);
      ASSERT_TRUE(k);
      EXPECT_EQ(k->first, want);
      EXPECT_EQ(k->second, mods(m));
    }
  }
}

TEST(TranslateKey, LettersSpaceAndModifiers) {
  struct Case {
    const char* name;
    uint32_t mods;
    bool release;
    std::optional<std::pair<terminal::Key, terminal::Mod>> want;
  } cases[] = {
      {"C", kCtrl, false, std::pair{terminal::Key('c'), ModCtrl}},
      {"A", kAlt, false, std::pair{terminal::Key('a'), ModAlt}},
      {"A", kCtrl | kShift, false, std::pair{terminal::Key('a'), terminal::Mod(ModCtrl | ModShift)}},
      {"Space", kCtrl, false, std::pair{terminal::KeySpace, ModCtrl}},
      {"Space", 0, false, std::nullopt},  // comes as typed text
      {"A", 0, false, std::nullopt},
      {"A", kShift, false, std::nullopt},
      {"A", 0, true, std::pair{terminal::Key('a'), terminal::Mod(0)}},  // releases translate
      {"C", kSuper, false, std::nullopt},                               // Command: never the host's
      {"C", kSuper | kCtrl, false, std::nullopt},
      {"1", kCtrl, false, std::pair{terminal::Key('1'), ModCtrl}},
      {"\u00C9", kAlt, false, std::pair{terminal::Key(0xE9), ModAlt}},
      {"Insert", kCtrl, false, std::nullopt},  // nothing sends KeyInsert
      {"", kCtrl, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.name, c.mods, c.release));
    EXPECT_EQ(translateKey(gfx::NamedKey(c.name, c.mods), c.release), c.want);
  }
  EXPECT_EQ(buttonIndex(gfx::ButtonPrimary), 0);
  EXPECT_EQ(buttonIndex(gfx::ButtonTertiary | gfx::ButtonSecondary), 1);
  EXPECT_EQ(buttonIndex(gfx::ButtonSecondary), 2);
  EXPECT_EQ(mods(kSuper), 0);
}

// How keys were translated when they travelled as names: the window's name
// of each special key looked up in a table, else the name's one character.
std::optional<std::pair<terminal::Key, terminal::Mod>> byName(const std::string& name, uint32_t m, bool release) {

  for (const auto& [n, k] : kSpecialKeyNames)
    if (n == name) return std::pair{k, mods(m)};
  if (m & kSuper) return std::nullopt;
  if (!(m & (kCtrl | kAlt)) && !release) return std::nullopt;
  if (name == "Space") return std::pair{terminal::KeySpace, mods(m)};
  size_t i = 0;
  char32_t cp = name.empty() ? 0 : gfx::DecodeRune(name, i);
  if (name.empty() || i != name.size()) return std::nullopt;
  return std::pair{terminal::Key(utf8proc_tolower(utf8proc_int32_t(cp))), mods(m)};
}

// Every key the window can report, by its code, reaches the session as the
// same key and modifiers as it did by its name, and so the host as the same
// bytes (the emulations turn the session's keys into bytes).
TEST(TranslateKey, EveryKeyCodeSendsWhatItsNameSent) {
  std::vector<SDL_Keycode> syms;
  for (int sc = 0; sc < SDL_NUM_SCANCODES; sc++) syms.push_back(SDL_SCANCODE_TO_KEYCODE(sc));
  for (SDL_Keycode c = 1; c < 0x250; c++) syms.push_back(c);  // ASCII, Latin-1, Latin Extended
  for (SDL_Keycode c : {0x391, 0x3B1, 0x3C9, 0x410, 0x430, 0x44F, 0x5D0, 0x627, 0x3042, 0x4E2D, 0xAC00, 0x20AC})
    syms.push_back(c);
  const uint32_t modSets[] = {0, kShift, kCtrl, kAlt, kCtrl | kShift, kCtrl | kAlt, kSuper, kSuper | kCtrl};
  std::set<std::pair<terminal::Key, terminal::Mod>> sent;
  int keys = 0, coded = 0;
  for (SDL_Keycode sym : syms) {
    auto name = gfx::KeyName(sym);
    if (!name) continue;
    keys++;
    const gfx::KeyCode code = gfx::KeyCodeOf(sym);
    coded += code != gfx::KeyNone;
    EXPECT_EQ(gfx::KeyCodeOfName(*name), code) << "the name read back: " << *name;
    for (uint32_t m : modSets)
      for (bool release : {false, true}) {
        SCOPED_TRACE(fmt::format("key {:#x} \"{}\" mods {} release {}", sym, *name, m, release));
        const gfx::KeyEvent ev{*name, m, release ? gfx::KeyState::Release : gfx::KeyState::Press, code};
        const auto got = translateKey(ev, release);
        const auto want = byName(*name, m, release);
        ASSERT_EQ(got, want);
        if (got && !release) sent.insert(*got);
      }
  }
  EXPECT_GT(keys, 500);
  EXPECT_GT(coded, 400);
  EXPECT_GT(sent.size(), 1000u) << "keys that reach the host";
}

TEST(CutUTF8, NeverInsideASequence) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"a\u20AC", 2, "a"},   // € is 3 bytes: cut at its 2nd byte drops it
      {"a\u20AC", 3, "a"},
      {"a\u20AC", 4, "a\u20AC"},
      {"\U0001F600x", 3, ""},
      {"\U0001F600x", 4, "\U0001F600"},
  };
  for (const Case& c : cases) EXPECT_EQ(cutUTF8(c.in, c.max), c.want) << c.in << " " << c.max;
}

TEST(Keys, GoToTheSession) {
  Rig r;
  r.Key("C", kCtrl);
  r.Key("C", kCtrl, gfx::KeyState::Release);
  r.Key("Tab", kShift);
  r.Key("A", kAlt);
  r.Key("\u2191");
  r.Key("F5");
  r.Key("Space", kCtrl);
  r.Key("A");  // plain: comes as text instead, nothing sent
  r.Win.Type("ls -l");
  r.Frame();
  EXPECT_EQ(r.Emu->Take(), (Log{key('c', ModCtrl), "release 0x63 4", key(terminal::KeyTab, ModShift),
                               key('a', ModAlt), key(terminal::KeyUp, 0), key(0x110013, 0),
                               key(terminal::KeySpace, ModCtrl), "text ls -l"}));
}

TEST(Keys, ShortcutsCopyPasteFindResetAndSendNothing) {
  Rig r;
  r.SetRow(0, "hello world");
  r.Frame();
  ViewTestPeer peer(*r.V);
  // Select "hello" with a double click, then the copy shortcut.
  auto p = r.At(1, 0);
  r.Win.Click(p.X, p.Y);
  r.Win.Click(p.X, p.Y);
  r.Frame();
  r.Key("C", kCtrl | kShift);
  r.Key("C", kCtrl | kShift, gfx::KeyState::Release);
  r.Frame();
  EXPECT_EQ(r.Win.Clipboard, "hello");
  EXPECT_TRUE(r.Emu->Take().empty()) << "copy sends nothing, not even the release";

  // Super is Command too.
  r.Win.Clipboard = "pasted";
  r.Key("V", kSuper);
  r.Frame();  // asks for the clipboard
  r.Frame();  // the paste data arrives
  r.Key("V", kCtrl | kShift);
  r.Frame();
  r.Frame();
  EXPECT_EQ(r.Emu->Take(), (Log{"paste 6", "paste 6"}));

  peer.SetScroll(0);
  r.Emu->scrollback.assign(50, Row("old", r.Cols()));
  peer.SetScroll(7);
  r.Key("K", kCtrl | kShift);
  r.Frame();
  EXPECT_EQ(r.Emu->Take(), (Log{"reset"}));
  EXPECT_EQ(peer.Scroll(), 0);

  r.Key("F", kCtrl | kShift);
  r.Frame();
  EXPECT_TRUE(peer.Find().open);
  EXPECT_TRUE(r.Emu->Take().empty());
}

TEST(Keys, TheWindowSeesEveryKeyFirst) {
  Rig r;
  std::vector<std::string> seen;
  r.V->AppKey = [&](const gfx::KeyEvent& e) {
    seen.push_back(e.Name);
    return e.Name == "T";
  };
  r.Key("T", kCtrl | kShift);
  r.Key("U", kCtrl);
  r.Frame();
  EXPECT_EQ(seen, (std::vector<std::string>{"T", "U"}));
  EXPECT_EQ(r.Emu->Take(), (Log{key('u', ModCtrl)}));
}

TEST(Keys, AnyKeySendsTheViewBackToTheLiveScreen) {
  Rig r;
  r.Emu->scrollback.assign(50, Row("old", r.Cols()));
  ViewTestPeer peer(*r.V);
  for (auto send : std::vector<std::function<void()>>{
           [&] { r.Key("\u2191"); }, [&] { r.Win.Type("x"); }, [&] {
             r.Win.Clipboard = "p";
             r.Key("V", kCtrl | kShift);
             r.Frame();
           }}) {
    peer.SetScroll(9);
    send();
    r.Frame();
    EXPECT_EQ(peer.Scroll(), 0);
  }
}

// A paste is cut at 1 MiB, on a code-point boundary.
TEST(Paste, TwoMebibytesDeliverOneMebibyte) {
  Rig r;
  r.Win.Clipboard = std::string(2 << 20, 'a');
  r.Key("V", kCtrl | kShift);
  r.Frame();
  r.Frame();
  ASSERT_EQ(r.Emu->pastes.size(), 1u);
  EXPECT_EQ(r.Emu->pastes[0].size(), 1048576u);

  // "x" then euros: byte 1048576 falls inside a euro sign (3 bytes each,
  // starting at offset 1), so the cut drops that whole sign.
  std::string euros = "x";
  while (euros.size() < (2u << 20)) euros += "\u20AC";
  r.Win.Clipboard = euros;
  r.Key("V", kCtrl | kShift);
  r.Frame();
  r.Frame();
  ASSERT_EQ(r.Emu->pastes.size(), 2u);
  const std::string& got = r.Emu->pastes[1];
  EXPECT_EQ(got.size(), 1048576u - (1048576u - 1) % 3);
  EXPECT_EQ(got, euros.substr(0, got.size()));
  EXPECT_EQ(static_cast<unsigned char>(got.back()), 0xAC) << "ends with a whole euro sign";
}

// After the session ended the last screen stays usable: a bare modifier,
// copy, find and paste do not close the tab; any other key does, and Return
// reconnects where the shell can.
TEST(Ended, CopyFindPasteKeepWorkingOtherKeysClose) {
  Rig r;
  r.SetRow(0, "last words");
  r.Frame();
  int closes = 0, reconnects = 0;
  r.V->OnClose = [&](bool running) {
    EXPECT_FALSE(running);
    closes++;
  };
  auto p = r.At(0, 0);
  r.Win.Click(p.X, p.Y);
  r.Win.Click(p.X, p.Y);
  r.Frame();
  r.End(3);
  r.Emu->Take();

  r.Key("Shift");
  r.Key("Control");
  r.Key("C", kCtrl | kShift);
  r.Key("C", kCtrl | kShift, gfx::KeyState::Release);
  r.Frame();
  EXPECT_EQ(closes, 0);
  EXPECT_EQ(r.Win.Clipboard, "last");

  r.Win.Clipboard = "late";
  r.Key("V", kCtrl | kShift);
  r.Frame();
  r.Frame();
  EXPECT_EQ(closes, 0);
  EXPECT_EQ(r.Emu->Take(), (Log{"paste 4"})) << "paste data still reaches the session";

  r.Key("F", kCtrl | kShift);
  r.Frame();
  EXPECT_EQ(closes, 0);
  ViewTestPeer peer(*r.V);
  EXPECT_TRUE(peer.Find().open);
  // The find bar holds the focus now; back to the screen.
  r.Key("\u238B");
  r.Frame();
  r.Frame();

  r.Key("A", 0, gfx::KeyState::Release);  // releases are ignored
  r.Frame();
  EXPECT_EQ(closes, 0);
  r.Key("C", kCtrl);  // Ctrl+C is any other key
  r.Frame();
  EXPECT_EQ(closes, 1);
  r.Win.Type("q");
  r.Frame();
  EXPECT_EQ(closes, 2);
  r.Key("\u23CE");
  r.Frame();
  EXPECT_EQ(closes, 3) << "Return closes when the session cannot reconnect";

  r.V->OnReconnect = [&] { reconnects++; };
  r.Key("\u23CE");
  r.Key("\u2324");
  r.Frame();
  EXPECT_EQ(reconnects, 2);
  EXPECT_EQ(closes, 3);
  r.Key("K", kCtrl | kShift);
  r.Frame();
  EXPECT_EQ(closes, 4) << "reset is not among the keys that work after the end";
  EXPECT_TRUE(r.Emu->Take().empty());
}

TEST(Wheel, ScrollsBackThroughTheScrollback) {
  Rig r;
  ViewTestPeer peer(*r.V);
  int h = r.V->CellH();
  auto p = r.At(3, 3);
  r.Win.Scroll(p.X, p.Y, -3.0f * float(h));
  r.Frame();
  EXPECT_EQ(peer.Scroll(), 0) << "no scrollback";

  r.Emu->scrollback.assign(100, Row("old", r.Cols()));
  r.Win.Scroll(p.X, p.Y, -3.0f * float(h));
  r.Frame();
  EXPECT_EQ(peer.Scroll(), 3);
  r.Win.Scroll(p.X, p.Y, -0.5f);  // less than a cell still scrolls a line
  r.Frame();
  EXPECT_EQ(peer.Scroll(), 4);
  r.Win.Scroll(p.X, p.Y, -1000.0f * float(h));
  r.Frame();
  EXPECT_EQ(peer.Scroll(), 100) << "never past the oldest line";
  r.Win.Scroll(p.X, p.Y, 1.0f * float(h));  // wheel down: towards the live screen
  r.Frame();
  EXPECT_EQ(peer.Scroll(), 99);
  r.Win.Scroll(p.X, p.Y, 1000.0f * float(h));
  r.Frame();
  EXPECT_EQ(peer.Scroll(), 0);
  EXPECT_EQ(r.V->StatusLine().find("scrolled back"), std::string::npos);
  EXPECT_TRUE(r.Emu->Take().empty());
}

TEST(Wheel, OnTheAlternateScreenAtMostFiveReports) {
  Rig r;
  r.Emu->alt = true;
  int h = r.V->CellH();
  auto p = r.At(7, 4);
  r.Win.Scroll(p.X, p.Y, 10.0f * float(h));
  r.Frame();
  EXPECT_EQ(r.Emu->Take(), Log(5, "mouse 2 1 7,4"));
  r.Win.Scroll(p.X, p.Y, -2.0f * float(h));
  r.Frame();
  EXPECT_EQ(r.Emu->Take(), Log(2, "mouse 2 0 7,4"));
  r.Win.Scroll(p.X, p.Y, 0.3f);
  r.Frame();
  EXPECT_EQ(r.Emu->Take(), Log(1, "mouse 2 1 7,4"));
  ViewTestPeer peer(*r.V);
  EXPECT_EQ(peer.Scroll(), 0);
}

TEST(Pointer, ReportsWhileTheHostTracksTheMouse) {
  Rig r;
  r.Emu->tracking = true;
  auto p = r.At(5, 2, 0.25f, 0.75f);
  r.Win.Press(p.X, p.Y, gfx::ButtonSecondary, kCtrl);
  r.Win.Release(p.X, p.Y, gfx::ButtonSecondary);
  r.Frame();
  EXPECT_EQ(r.Emu->Take(), (Log{"mouse 0 2 5,2", "mouse 1 2 5,2"}));
  ASSERT_EQ(r.Emu->mice.size(), 2u);
  EXPECT_NEAR(r.Emu->mice[0].FX, 0.25, 0.02);
  EXPECT_NEAR(r.Emu->mice[0].FY, 0.75, 0.02);
  EXPECT_EQ(r.Emu->mice[0].Mod, ModCtrl);
  ViewTestPeer peer(*r.V);
  EXPECT_FALSE(peer.Sel().set);

  // Motion: one report per cell and button state.
  r.Emu->motion = true;
  r.Emu->mice.clear();
  auto a = r.At(8, 3, 0.2f), b = r.At(8, 3, 0.8f), c = r.At(9, 3);
  r.Win.Move(a.X, a.Y);
  r.Win.Move(b.X, b.Y);
  r.Win.Move(c.X, c.Y);
  r.Win.Press(c.X, c.Y);
  r.Win.Move(c.X + 1, c.Y);  // a drag in the same cell, now with the button down
  r.Win.Move(c.X + 2, c.Y);
  r.Win.Release(c.X + 2, c.Y);
  r.Frame();
  EXPECT_EQ(r.Emu->Take(),
            (Log{"mouse 3 -1 8,3", "mouse 3 -1 9,3", "mouse 0 0 9,3", "mouse 3 0 9,3", "mouse 1 0 9,3"}));

  // Shift+click selects instead of reporting.
  auto s0 = r.At(1, 1), s1 = r.At(4, 1);
  r.Win.Click(s0.X, s0.Y, kShift);
  r.Win.Click(s1.X, s1.Y, kShift);
  r.Frame();
  EXPECT_TRUE(peer.Sel().set);
  EXPECT_EQ(peer.SelectedCols(r.Term->TopLine(0) + 1, r.Cols()), (std::pair{1, 4}));
  for (auto& l : r.Emu->Take()) EXPECT_EQ(l.rfind("mouse 3", 0), 0u) << l;  // only motion
}

TEST(Pointer, GraphicInputReportsFractionsOfTheGrid) {
  Rig r;
  r.Emu->gin = true;
  float gw = std::round(float(r.Cols()) * r.V->CellW()), gh = float(r.Rows() * r.V->CellH());
  auto inGrid = r.At(0, 0, 0, 0);
  r.Win.Press(inGrid.X + gw / 2, inGrid.Y + gh / 4);
  r.Win.Release(inGrid.X + gw / 2, inGrid.Y + gh / 4);
  r.Win.Move(inGrid.X - 2, inGrid.Y - 2);  // the margin: below 0
  r.Frame();
  EXPECT_EQ(r.Emu->Take(), (Log{"pointer 0.500 0.250 0 0", fmt::format("pointer {:.3f} {:.3f} 3 0", -2 / gw, -2 / gh)}));
}

TEST(Pointer, CtrlClickOpensALinkAlsoWhileTracked) {
  Rig r;
  r.SetRow(0, "see https://example.org/x).");
  r.Emu->screen[1] = Row("docs here", r.Cols());
  for (int c = 0; c < 4; c++) r.Emu->screen[1][size_t(c)].Link = "https://docs.example/";
  r.Frame();
  std::vector<std::string> opened;
  r.V->OnOpenLink = [&](const std::string& s) { opened.push_back(s); };
  r.Click(10, 0, kCtrl);
  r.Emu->tracking = true;
  r.Click(2, 1, kCtrl);
  r.Click(0, 0, kCtrl);  // no link there: reported
  r.Click(2, 1);         // no Ctrl: reported
  r.Frame();
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.org/x", "https://docs.example/"}));
  // The releases of the link clicks are reported as releases of no button.
  EXPECT_EQ(r.Emu->Take(), (Log{"mouse 1 0 10,0", "mouse 1 0 2,1", "mouse 0 0 0,0", "mouse 1 0 0,0",
                               "mouse 0 0 2,1", "mouse 1 0 2,1"}));

  // Without OnOpenLink a Ctrl+click on a link does nothing else: no press
  // is reported.
  r.V->OnOpenLink = nullptr;
  r.Click(2, 1, kCtrl);
  r.Frame();
  EXPECT_EQ(r.Emu->Take(), (Log{"mouse 1 0 2,1"}));
}

TEST(Pointer, HoverOverAHyperlinkUnderlinesItAndShowsTheHand) {
  Rig r;
  r.Emu->screen[2] = Row("go docs now", r.Cols());
  for (int c = 3; c < 7; c++) r.Emu->screen[2][size_t(c)].Link = "https://docs.example/";
  r.Emu->screen[3] = Row("docs", r.Cols());
  for (int c = 0; c < 4; c++) r.Emu->screen[3][size_t(c)].Link = "https://other.example/";
  r.Frame();
  ViewTestPeer peer(*r.V);
  auto p = r.At(4, 2);
  r.Win.Move(p.X, p.Y);
  gfx::Recording& rec = r.Frame();
  EXPECT_EQ(peer.HoverLink(), "https://docs.example/");
  int t = std::max(r.V->CellH() / 14, 1);
  auto underlines = [&](const gfx::Recording& rec) {
    std::vector<gfx::RectF> out;
    for (const auto& b : FillsOf(rec, theme::Accent))
      if (b.Max.Y - b.Min.Y == float(t) && b.Max.Y < float(r.V->TitleH() + r.V->ScreenSize().Y)) out.push_back(b);
    return out;
  };
  std::vector<gfx::RectF> bands = underlines(rec);
  ASSERT_EQ(bands.size(), 4u) << "one band under each cell of the link, none under the other link";
  float rowBottom = float(r.V->TitleH() + r.V->Origin().Y + 3 * r.V->CellH());
  for (const auto& b : bands) {
    EXPECT_FLOAT_EQ(b.Max.Y, rowBottom - float(t));
    EXPECT_FLOAT_EQ(b.Min.Y, rowBottom - float(2 * t));
  }
  r.Frame();  // the pointer shape is chosen before the frame's input
  EXPECT_EQ(r.Win.Router.Cursor(), gfx::Cursor::Pointer);

  auto q = r.At(20, 5);
  r.Win.Move(q.X, q.Y);
  EXPECT_TRUE(underlines(r.Frame()).empty());
  EXPECT_EQ(peer.HoverLink(), "");
}

// The soft keys send through the session, and a latched modifier applies to
// the next key typed on the keyboard too.
TEST(SoftKeys, ShownAndLatchedModifiersReachTheKeyboard) {
  Rig r;
  ASSERT_TRUE(FindText(r.Last, "Ctrl") && FindText(r.Last, "Esc")) << "the soft-key bar is shown";
  // Copies: the next frame replaces the recording.
  const gfx::RecordedText ctrlKey = *FindText(r.Last, "Ctrl"), escKey = *FindText(r.Last, "Esc");
  const gfx::RecordedText *ctrl = &ctrlKey, *esc = &escKey;
  EXPECT_GT(ctrl->Origin.Y, float(r.V->TitleH() + r.Rows() * r.V->CellH())) << "below the screen";
  r.Win.Click(ctrl->Origin.X + 2, ctrl->Origin.Y - 4);
  r.Frame();
  ViewTestPeer peer(*r.V);
  EXPECT_EQ(peer.SoftMods(), ModCtrl);
  r.Key("\u2191");
  r.Key("\u2191");
  r.Frame();
  EXPECT_EQ(r.Emu->Take(), (Log{key(terminal::KeyUp, ModCtrl), key(terminal::KeyUp, 0)}));

  r.Win.Click(ctrl->Origin.X + 2, ctrl->Origin.Y - 4);
  r.Frame();
  r.Win.Type("A");
  r.Win.Type("bc");
  r.Frame();
  EXPECT_EQ(r.Emu->Take(), (Log{key('a', terminal::Mod(ModCtrl | ModShift)), "text bc"}));

  peer.SetScroll(0);
  r.Emu->scrollback.assign(20, Row("old", r.Cols()));
  peer.SetScroll(5);
  r.Win.Click(esc->Origin.X + 2, esc->Origin.Y - 4);
  r.Frame();
  EXPECT_EQ(r.Emu->Take(), (Log{key(terminal::KeyEscape, 0)}));
  EXPECT_EQ(peer.Scroll(), 0);

  // Hidden ("auto" with a pointer on xterm): no room taken, latch dropped.
  r.Win.Click(ctrl->Origin.X + 2, ctrl->Origin.Y - 4);
  r.Frame();
  EXPECT_EQ(peer.SoftMods(), ModCtrl);
  int rowsShown = r.Rows();
  r.V->SoftKeys = "auto";
  r.V->Layer = "xterm";
  r.Frame();
  r.Frame();
  EXPECT_EQ(FindText(r.Last, "Ctrl"), nullptr);
  EXPECT_EQ(peer.SoftMods(), 0);
  EXPECT_GT(r.Rows(), rowsShown) << "the screen takes the room";
}

}  // namespace
}  // namespace terminalview
