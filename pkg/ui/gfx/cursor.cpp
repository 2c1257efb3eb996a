/*
 * Turns the pointer shape asked for into an SDL cursor, built on first use and kept for later.
 * ApplyCursor looks the shape up in made and calls make when the slot is empty, which picks a
 * system cursor or one of the bitmaps here. The last shape is remembered in shown, so a repeat
 * returns at once until ReleaseCursors resets both.
 */
#include "pkg/ui/gfx/cursor.hpp"

#include <array>
#include <cstring>

#include <SDL.h>

namespace gfx {

namespace {

// ApplyCursor indexes made by the enumerator's value, so SouthWestResize has to stay the highest
// one; a shape numbered above it would fall outside the array.
constexpr int kShapes = int(Cursor::SouthWestResize) + 1;
std::array<SDL_Cursor*, kShapes> made{};
int shown = -1;

// 16x16 pictures: 'X' black, '.' white, ' ' transparent.
const char* kOpenHand[16] = {
    "      XX        ", "  XX X..XXX     ", " X..XX..X..X    ", " X..XX..X..X X  ",
    "  X..X..X..XX.X ", "  X..X..X..X..X ", " XX.........X..X", "X..X...........X",
    "X...X.........X ", " X............X ", "  X...........X ", "  X..........X  ",
    "   X.........X  ", "    X.......X   ", "     X......X   ", "     X......X   "};
const char* kClosedHand[16] = {
    "                ", "                ", "                ", "    XX XX XX    ",
    "   X..X..X..XX  ", "   X........X.X ", "    X..........X", "   XX..........X",
    "  X.X.........X ", "  X...........X ", "  X...........X ", "   X..........X ",
    "    X........X  ", "     X.......X  ", "     X.......X  ", "                "};
const char* kVerticalText[16] = {
    "                ", "                ", "                ", "                ",
    "                ", "X              X", "X.............X.", "XXXXXXX.XXXXXXX.",
    "X             X ", "                ", "                ", "                ",
    "                ", "                ", "                ", "                "};

SDL_Cursor* fromArt(const char* const art[16], int hx, int hy) {
  Uint8 data[32] = {}, mask[32] = {};
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++) {
      char c = x < int(std::strlen(art[y])) ? art[y][x] : ' ';
      // Each row takes two bytes with the leftmost pixel in the high bit: x = 10, y = 3 gives byte
      // 3 * 2 + 1 = 7 and bit 7 - 2 = 5.
      int bit = 7 - (x % 8), idx = y * 2 + x / 8;
      // SDL: data 1 mask 1 = black, data 0 mask 1 = white.
      if (c == 'X') data[idx] |= Uint8(1 << bit), mask[idx] |= Uint8(1 << bit);
      if (c == '.') mask[idx] |= Uint8(1 << bit);
    }
  return SDL_CreateCursor(data, mask, 16, 16, hx, hy);
}

SDL_Cursor* make(Cursor c) {
  SDL_SystemCursor s;
  switch (c) {
    case Cursor::Grab: return fromArt(kOpenHand, 8, 8);
    case Cursor::Grabbing: return fromArt(kClosedHand, 8, 8);
    case Cursor::VerticalText: return fromArt(kVerticalText, 8, 7);
    case Cursor::Text: s = SDL_SYSTEM_CURSOR_IBEAM; break;
    case Cursor::Pointer: s = SDL_SYSTEM_CURSOR_HAND; break;
    case Cursor::Crosshair: s = SDL_SYSTEM_CURSOR_CROSSHAIR; break;
    case Cursor::Move: s = SDL_SYSTEM_CURSOR_SIZEALL; break;
    case Cursor::NotAllowed: s = SDL_SYSTEM_CURSOR_NO; break;
    case Cursor::Wait: s = SDL_SYSTEM_CURSOR_WAIT; break;
    case Cursor::Progress: s = SDL_SYSTEM_CURSOR_WAITARROW; break;
    case Cursor::ColResize: case Cursor::EastWestResize: case Cursor::EastResize: case Cursor::WestResize:
      s = SDL_SYSTEM_CURSOR_SIZEWE; break;
    case Cursor::RowResize: case Cursor::NorthSouthResize: case Cursor::NorthResize: case Cursor::SouthResize:
      s = SDL_SYSTEM_CURSOR_SIZENS; break;
    case Cursor::NorthEastSouthWestResize: case Cursor::NorthEastResize: case Cursor::SouthWestResize:
      s = SDL_SYSTEM_CURSOR_SIZENESW; break;
    case Cursor::NorthWestSouthEastResize: case Cursor::NorthWestResize: case Cursor::SouthEastResize:
      s = SDL_SYSTEM_CURSOR_SIZENWSE; break;
    // Shapes without a case of their own show the arrow. Cursor::None does not get here, as
    // ApplyCursor returns before calling make.
    default: s = SDL_SYSTEM_CURSOR_ARROW; break;
  }
  return SDL_CreateSystemCursor(s);
}

}  // namespace

void ApplyCursor(Cursor c) {
  int i = int(c);
  if (i == shown) return;
  // Recorded before the cursor is made: if SDL fails to create it, the previous picture stays and
  // creation is tried again only after another shape was asked for.
  shown = i;
  if (c == Cursor::None) {
    SDL_ShowCursor(SDL_DISABLE);
    return;
  }
  SDL_ShowCursor(SDL_ENABLE);
  if (!made[i]) made[i] = make(c);
  if (made[i]) SDL_SetCursor(made[i]);
}

void ReleaseCursors() {
  for (auto& c : made) {
    if (c) SDL_FreeCursor(c);
    c = nullptr;
  }
  // With the old value kept, asking for the same shape again would return early and no cursor
  // would be made in place of the freed one.
  shown = -1;
}

}  // namespace gfx
