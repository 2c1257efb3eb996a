// The FreeType side of the font registry, shared with the glyph atlas.
#pragma once

#include <mutex>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "pkg/ui/gfx/font.hpp"

namespace gfx::detail {

// Guards FreeType and the registry; held by every caller of FaceHandle.
std::mutex& FontLock();
// The FreeType face of an id; nullptr for an unknown id. Caller holds FontLock.
FT_Face FaceHandle(FaceId face);

}  // namespace gfx::detail
