// The value types of the file-type package: a row of the file-type tables,
// a category, a colour, an image and an application that can open a file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace filetypes {

// 8-bit RGBA, not premultiplied.
struct Color {
  uint8_t R = 0, G = 0, B = 0, A = 0;
  friend bool operator==(const Color&, const Color&) = default;
};

// An opaque colour from 0xRRGGBB.
constexpr Color RGB(uint32_t rgb) {
  return Color{static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8), static_cast<uint8_t>(rgb), 0xFF};
}

// An image from the desktop (an icon or a thumbnail): rows from the top,
// four bytes a pixel (red, green, blue, alpha), alpha not premultiplied.
struct Image {
  int Width = 0;
  int Height = 0;
  std::vector<uint8_t> Pix;  // Width * Height * 4 bytes
};
using ImagePtr = std::shared_ptr<const Image>;

// The kind of file a row describes; one of the Category* values.
using FileCategory = std::string;
inline const FileCategory CategoryArchive = "Archive";
inline const FileCategory CategoryDocument = "Document";
inline const FileCategory CategorySourceCode = "Source Code";
inline const FileCategory CategoryDatabase = "Database";
inline const FileCategory CategorySecurityKey = "Security Key";
inline const FileCategory CategoryImage = "Image";
inline const FileCategory CategoryAudio = "Audio";
inline const FileCategory CategoryVideo = "Video";
inline const FileCategory CategoryExecutable = "Executable";
inline const FileCategory CategoryFolder = "Folder";

// One row: how to show a kind of file with a badge, a glyph of the icon font
// and colours, and a readable kind.
struct FileTypeInfo {
  std::string Extension;    // lower case, no leading dot; empty for the folder row
  std::string MIMEType;
  std::string Description;  // for people
  FileCategory Category;
  std::string BadgeText;    // short, upper case
  std::string Glyph;        // one private-use code point of the icon font, UTF-8
  Color AccentColor;
  Color BgColor;
  ImagePtr OSIcon;          // an icon from the desktop; none in the built-in rows
};

// The container format of an archive. Comic-book archives map onto these.
enum class ArchiveKind : int {
  Zip = 1,
  Tar = 2,
  SevenZip = 5,
  Rar = 6,
};

// An application that can open a file. On Linux it is a desktop entry.
struct AppLauncher {
  std::string ID;    // the desktop-file id ("org.example.Viewer.desktop"), else the display name
  std::string Name;  // display name (the entry's Name=)
  std::string Path;  // the desktop entry file
  ImagePtr Icon;
  bool IsDefault = false;  // the user's or the system's default for the type
};

}  // namespace filetypes
