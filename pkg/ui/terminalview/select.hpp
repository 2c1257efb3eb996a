// The view's selection and find-bar state. Positions are in the session's
// line space (scrollback lines, oldest first, then the screen rows), so a
// selection stays on its text while the view scrolls back.
#pragma once

#include <chrono>

#include "pkg/terminal/types.hpp"
#include "pkg/ui/gfx/editor.hpp"

namespace terminalview {

struct selectState {
  bool set = false;      // a selection exists and is drawn and copied
  bool started = false;  // a single click placed an anchor that Shift+click may extend
  terminal::Pos anchor, head;  // both ends included, in the order the user made them
  bool dragging = false;
  int clicks = 0;  // 1, 2 or 3: the click count of the last primary press
  std::chrono::system_clock::time_point lastClick{};
  terminal::Pos lastPos;
  terminal::Pos unitAnchor[2];  // the word or line a double or triple click picked
};

struct findState {
  bool open = false;
  gfx::Editor editor;
  std::string query;  // of the last search
  bool matched = false;
  terminal::Pos from, to;  // the last match, both ends included, on one line
  bool notFound = false;
  bool focusNext = false;
  gfx::Tag bar = gfx::Tag::New();  // the bar's own area, so its clicks stay off the screen
};

}  // namespace terminalview
