// Desktop data read by the file-type provider: a type's XML comments, key
// files (desktop entries, mimeapps.list, mimeinfo.cache) with their escapes
// and lists, PNG icons and thumbnails, and the table's file-name lookups.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/filetypes/desktopdb.hpp"
#include "pkg/filetypes/mimedb.hpp"
#include "pkg/filetypes/pngread.hpp"
#include "pkg/filetypes/table.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  (void)filetypes::parseTypeComments(in);
  for (const auto& [group, pairs] : filetypes::parseKeyFile(in)) {
    for (const auto& [k, v] : pairs) {
      (void)filetypes::unescapeValue(v);
      (void)filetypes::splitList(v);
    }
  }
  if (auto png = filetypes::decodePNG(in)) {
    auto sq = filetypes::fitSquare(png->image, 1 + static_cast<int>(size % 97));
    if (sq.Pix.size() != static_cast<size_t>(sq.Width) * sq.Height * 4) __builtin_trap();
  }
  (void)filetypes::ForFileName(in);
  (void)filetypes::ByMIME(in);
  (void)filetypes::isUuencodeHeader(in);
  return 0;
}
