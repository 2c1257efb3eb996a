/*
 * Finds a ready-made thumbnail by turning a file's path into the name under which the cache stores
 * it: absolute path, then URI, then MD5. cachedThumbnail then tries that name in the four size
 * folders and returns the first PNG that can be read and whose recorded URI and modification time
 * do not contradict the file. The image comes back at its stored size, so fitting it to the box is
 * left to the caller.
 */
#include "pkg/filetypes/thumbnail.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "pkg/base/log.hpp"
#include "pkg/filetypes/debug.hpp"
#include "pkg/filetypes/pngread.hpp"

namespace filetypes {

std::string fileURI(std::string_view absPath) {
  static constexpr std::string_view keep = "-._~!$&'()*+,;=:@/";
  std::string out = "file://";
  for (unsigned char c : absPath) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string thumbnailName(std::string_view uri) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(uri.data(), uri.size(), md, &n, EVP_md5(), nullptr);
  std::string out;
  // MD5 gives 16 bytes, hence 32 digits; the zero padding keeps a byte such as 0x0a at two.
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out + ".png";
}

ImagePtr cachedThumbnail(const std::string& cacheHome, std::string_view path, int width, int height) {
  if (path.empty() || width <= 0 || height <= 0 || cacheHome.empty()) return nullptr;
  std::error_code ec;
  // The hash depends on the exact spelling, so "/a/../b" must become "/b" first. Symbolic links
  // are not resolved.
  std::string abs = std::filesystem::absolute(std::filesystem::path(path), ec).lexically_normal().string();
  if (ec) return nullptr;
  struct stat st {};
  if (::stat(abs.c_str(), &st) != 0) return nullptr;
  const std::string uri = fileURI(abs);
  const std::string name = thumbnailName(uri);

  struct Folder {
    const char* name;
    int side;
  };
  static constexpr Folder folders[] = {{"normal", 128}, {"large", 256}, {"x-large", 512}, {"xx-large", 1024}};
  const int want = std::max(width, height);
  // The smallest size that covers the box, then bigger ones, then smaller.
  std::vector<Folder> order;
  // A 200 x 300 box wants 300, giving the order x-large, xx-large, large, normal.
  for (const auto& f : folders) {
    if (f.side >= want) order.push_back(f);
  }
  for (auto it = std::rbegin(folders); it != std::rend(folders); ++it) {
    if (it->side < want) order.push_back(*it);
  }
  for (const auto& f : order) {
    const std::string file = cacheHome + "/thumbnails/" + f.name + "/" + name;
    auto png = readPNG(file);
    if (!png) continue;
    auto uriIt = png->text.find("Thumb::URI");
    auto mtimeIt = png->text.find("Thumb::MTime");
    // A missing chunk counts as a match; a differing one rejects this size only, and the next is
    // tried. Times compare as whole seconds in decimal text.
    bool fresh = (uriIt == png->text.end() || uriIt->second == uri) &&
                 (mtimeIt == png->text.end() || mtimeIt->second == std::to_string(static_cast<long long>(st.st_mtime)));
    if (DebugThumbnails()) {
      base::log::Info("thumbnail from the cache", {{"path", abs}, {"file", file}, {"fresh", fresh}});
    }
    if (!fresh) continue;
    return std::make_shared<const Image>(std::move(png->image));
  }
  if (DebugThumbnails()) base::log::Info("no cached thumbnail", {{"path", abs}, {"name", name}});
  return nullptr;
}

}  // namespace filetypes
