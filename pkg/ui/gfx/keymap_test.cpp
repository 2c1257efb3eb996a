// Normalisation of raw SDL keyboard events.
#include <gtest/gtest.h>

#include "pkg/ui/gfx/keymap.hpp"

namespace gfx {
namespace {

// Value-initialising the event zeroes every field that is not set below, so two events differ only
// in type, keycode and modifiers.
SDL_Event key(Uint32 type, SDL_Keycode sym, Uint16 mod) {
  SDL_Event e{};
  e.type = type;
  e.key.keysym.sym = sym;
  e.key.keysym.mod = mod;
  return e;
}
SDL_Event down(SDL_Keycode sym, Uint16 mod = 0) { return key(SDL_KEYDOWN, sym, mod); }
SDL_Event up(SDL_Keycode sym, Uint16 mod = 0) { return key(SDL_KEYUP, sym, mod); }
SDL_Event text(const char* t) {
  SDL_Event e{};
  e.type = SDL_TEXTINPUT;
  // SDL holds the text in a fixed array inside the event; snprintf bounds the copy to it and
  // terminates it.
  std::snprintf(e.text.text, sizeof e.text.text, "%s", t);
  return e;
}

// Each call starts with a new normalizer, so nothing held back by one expectation can reach the
// next. The closing Flush stands for the end of a batch: a key still waiting for its text comes
// out there, as F5 with right Alt does below.
std::vector<Event> run(std::initializer_list<SDL_Event> in) {
  KeyNormalizer n;
  std::vector<Event> out;
  for (auto& e : in) n.Feed(e, out);
  n.Flush(out);
  return out;
}
Event K(std::string name, uint32_t mods = 0, KeyState s = KeyState::Press) { return NamedKey(std::move(name), mods, s); }
Event T(std::string t) { return TextEvent{std::move(t)}; }

TEST(Keymap, Names) {
  struct {
    SDL_Keycode sym;
    std::optional<std::string> name;
  } cases[] = {
      {SDLK_RETURN, "⏎"}, {SDLK_KP_ENTER, "⌤"}, {SDLK_TAB, "Tab"},    {SDLK_BACKSPACE, "⌫"}, {SDLK_ESCAPE, "⎋"},
      {SDLK_DELETE, "⌦"}, {SDLK_UP, "↑"},       {SDLK_PAGEDOWN, "⇟"}, {SDLK_HOME, "⇱"},      {SDLK_F1, "F1"},
      {SDLK_F12, "F12"},  {SDLK_SPACE, "Space"}, {SDLK_a, "A"},       {SDLK_1, "1"},         {SDLK_MINUS, "-"},
      {SDLK_LSHIFT, std::nullopt}, {SDLK_RALT, std::nullopt}, {SDLK_CAPSLOCK, std::nullopt}, {SDLK_LGUI, std::nullopt},
  };
  // The keycode is streamed so that a failure names its row. A nullopt row is a key that must have
  // no name.
  for (auto& c : cases) EXPECT_EQ(KeyName(c.sym), c.name) << c.sym;
}

TEST(Keymap, PlainTypingGivesKeyAndText) {
  EXPECT_EQ(run({down(SDLK_a), text("a"), up(SDLK_a)}),
            (std::vector<Event>{K("A"), T("a"), K("A", 0, KeyState::Release)}));
  // No release is fed here, so none is expected: the normalizer does not make one up at Flush.
  EXPECT_EQ(run({down(SDLK_a, KMOD_LSHIFT), text("A")}), (std::vector<Event>{K("A", ModShift), T("A")}));
}

TEST(Keymap, ModifierKeysAloneGiveNothing) {
  // Neither the presses nor the release of a modifier may leave an event, even after Flush.
  EXPECT_TRUE(run({down(SDLK_LSHIFT, KMOD_LSHIFT), up(SDLK_LSHIFT), down(SDLK_LCTRL, KMOD_LCTRL), down(SDLK_RALT, KMOD_RALT)}).empty());
}

TEST(Keymap, CtrlAndLeftAltGiveOneKeyAndNoText) {
  EXPECT_EQ(run({down(SDLK_c, KMOD_LCTRL), text("c")}), (std::vector<Event>{K("C", ModCtrl)}));
  // The second key shows that dropping text ends with the Alt chord: "b" is swallowed, while the
  // "x" after it comes through.
  EXPECT_EQ(run({down(SDLK_b, KMOD_LALT), text("b"), down(SDLK_x), text("x")}),
            (std::vector<Event>{K("B", ModAlt), K("X"), T("x")}));
  // Shift alone lets text through, but together with Ctrl the text is still dropped and both
  // modifiers are reported.
  EXPECT_EQ(run({down(SDLK_v, KMOD_LCTRL | KMOD_LSHIFT), text("V")}), (std::vector<Event>{K("V", ModCtrl | ModShift)}));
}

TEST(Keymap, AltGrTextStaysText) {
  // AltGr+q types "@" on a German layout: text only.
  EXPECT_EQ(run({down(SDLK_q, KMOD_RALT), text("@")}), (std::vector<Event>{T("@")}));
  // Right Alt that changes nothing is Alt.
  EXPECT_EQ(run({down(SDLK_b, KMOD_RALT), text("b")}), (std::vector<Event>{K("B", ModAlt)}));
  // Right Alt with a key that types nothing is Alt at the end of the batch.
  EXPECT_EQ(run({down(SDLK_F5, KMOD_RALT)}), (std::vector<Event>{K("F5", ModAlt)}));
  // AltGr reported as Mode switch is not Alt.
  EXPECT_EQ(run({down(SDLK_e, KMOD_MODE), text("€")}), (std::vector<Event>{K("E"), T("€")}));
}

}  // namespace
}  // namespace gfx
