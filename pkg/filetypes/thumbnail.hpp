// Thumbnails from the freedesktop thumbnail cache (Thumbnail Managing
// Standard 0.9): $XDG_CACHE_HOME/thumbnails/<size>/<md5 of the file URI>.png,
// used only while its Thumb::MTime still matches the file.
#pragma once

#include <string>
#include <string_view>

#include "pkg/filetypes/types.hpp"

namespace filetypes {

// "file://" and the absolute path with every byte outside RFC 3986's
// unreserved and path characters percent-encoded, as thumbnailers write it.
std::string fileURI(std::string_view absPath);
// The cache file name for a URI: its MD5 in lower-case hex, then ".png".
std::string thumbnailName(std::string_view uri);
// The cached thumbnail of path for a width x height box, preferring the
// smallest cache size that covers the box; none when the box is empty, the
// file is missing or no fresh thumbnail is cached.
ImagePtr cachedThumbnail(const std::string& cacheHome, std::string_view path, int width, int height);

}  // namespace filetypes
