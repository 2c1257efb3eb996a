// Icons from the desktop's icon themes (Icon Theme Specification 0.13),
// PNG only: the user's GTK theme, then Adwaita, then hicolor, then pixmaps.
#pragma once

#include <string>
#include <vector>

#include "pkg/filetypes/types.hpp"
#include "pkg/filetypes/xdgdirs.hpp"

namespace filetypes {

// The PNG file for the first of names found (a name may also be an absolute
// path), preferring the smallest size at least size pixels. "" when none.
std::string findIconFile(const XdgDirs& dirs, const std::vector<std::string>& names, int size);
// That icon read and fitted into a size x size square; none when not found
// or size is not above 0.
ImagePtr loadIcon(const XdgDirs& dirs, const std::vector<std::string>& names, int size);

}  // namespace filetypes
