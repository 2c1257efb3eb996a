// Pointer shapes on SDL: system cursors, and our bitmaps for the shapes SDL
// lacks (open and closed hand, vertical I-beam). UI thread only.
#pragma once

#include "pkg/ui/gfx/event.hpp"

namespace gfx {

// Shows the shape (Cursor::None hides the pointer). Cheap when unchanged.
void ApplyCursor(Cursor c);
// Frees the SDL cursors made so far (before SDL_Quit).
void ReleaseCursors();

}  // namespace gfx
