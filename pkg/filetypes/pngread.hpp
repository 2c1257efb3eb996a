// PNG files from the desktop (icons, cached thumbnails) as Images, with
// their text chunks, and fitting an image into a square.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>

#include "pkg/filetypes/types.hpp"

namespace filetypes {

// The largest side of a PNG read from the desktop, and the largest file.
inline constexpr int maxImageSide = 4096;
inline constexpr size_t maxImageFile = 32u << 20;

struct PngFile {
  Image image;
  std::unordered_map<std::string, std::string> text;  // tEXt/iTXt/zTXt key -> value
};

// Reads a PNG into straight RGBA. Nothing for a missing, damaged or
// oversized file.
std::optional<PngFile> readPNG(const std::string& path);
// The same from bytes in memory.
std::optional<PngFile> decodePNG(const std::string& bytes);

// The image scaled to fit a size x size square, centred on transparency,
// with each target pixel the alpha-weighted average of the source pixels it
// covers.
Image fitSquare(const Image& src, int size);

}  // namespace filetypes
