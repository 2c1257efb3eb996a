/*
 * Turns a list of icon names into a PNG file and then into a square image. findIconFile tries
 * absolute paths first, then searches the theme folders under the icon base folders, then the
 * pixmaps folders. The GTK settings file decides which theme leads that search. loadIcon runs the
 * search, reads the file it yields and fits the picture to the wanted size. Nothing is kept
 * between calls, so a changed theme or a new icon is seen by the next one.
 */
#include "pkg/filetypes/icons.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "pkg/filetypes/desktopdb.hpp"
#include "pkg/filetypes/mimedb.hpp"
#include "pkg/filetypes/pngread.hpp"

namespace filetypes {

namespace fs = std::filesystem;

namespace {

// An icon name is a file name inside a theme folder: nothing that could climb out.
bool plainIconName(const std::string& n) {
  return !n.empty() && n.find('/') == std::string::npos && n != "." && n != "..";
}

// The value becomes a path component below the icon folders, so one that fails plainIconName is
// passed over like a missing key. An empty result leaves the built-in themes to serve alone.
std::string gtkTheme(const XdgDirs& dirs) {
  if (dirs.ConfigHome.empty()) return "";
  auto text = readSmallFile(dirs.ConfigHome + "/gtk-3.0/settings.ini", 1u << 16);
  if (!text) return "";
  KeyFile kf = parseKeyFile(*text);
  auto g = kf.find("Settings");
  if (g == kf.end()) return "";
  for (const auto& [k, v] : g->second) {
    if (k == "gtk-icon-theme-name" && plainIconName(v)) return v;
  }
  return "";
}

// The pixel size of a theme subfolder named "48x48" (not "48x48@2", "scalable").
int folderSize(const std::string& name) {
  auto x = name.find('x');
  if (x == std::string::npos || x == 0) return 0;
  for (size_t i = 0; i < name.size(); ++i) {
    if (i != x && (name[i] < '0' || name[i] > '9')) return 0;
  }
  // Both halves must agree: "48x48" gives 48, while "48x32" and "48x" give 0. atoi then stops at
  // the "x".
  if (name.substr(0, x) != name.substr(x + 1)) return 0;
  return std::atoi(name.c_str());
}

}  // namespace

std::string findIconFile(const XdgDirs& dirs, const std::vector<std::string>& names, int size) {
  for (const auto& n : names) {
    if (!n.empty() && n.front() == '/' && n.ends_with(".png") && ::access(n.c_str(), R_OK) == 0) return n;
  }
  std::vector<std::string> bases;
  if (const char* home = std::getenv("HOME"); home && *home == '/') bases.push_back(std::string(home) + "/.icons");
  for (const auto& d : dirs.dataSearch()) bases.push_back(d + "/icons");
  std::vector<std::string> themes;
  if (auto t = gtkTheme(dirs); !t.empty()) themes.push_back(t);
  for (const char* t : {"Adwaita", "hicolor"}) {
    if (std::find(themes.begin(), themes.end(), t) == themes.end()) themes.emplace_back(t);
  }

  // Names are the outer loop, so an earlier name found in the last theme beats a later name found
  // in the first.
  for (const auto& name : names) {
    if (!plainIconName(name)) continue;
    const std::string file = name + ".png";
    for (const auto& theme : themes) {
      std::string best;
      int bestSize = 0;
      for (const auto& base : bases) {
        // The error code keeps a base without this theme from throwing; the loop is then simply
        // skipped.
        std::error_code ec;
        for (fs::directory_iterator sizes(fs::path(base) / theme, ec), end; !ec && sizes != end; sizes.increment(ec)) {
          int s = folderSize(sizes->path().filename().string());
          if (s <= 0) continue;
          // Better: the smallest size that is big enough, else the biggest.
          bool better = best.empty() || (bestSize < size ? s > bestSize : (s >= size && s < bestSize));
          // Size is compared before the file is looked for, and best changes only on a hit, so
          // folder order does not matter. For size 64 with 48, 128 and 96 all holding the icon, 48
          // gives way to 128 and that to 96.
          if (!better) continue;
          std::error_code ec2;
          for (fs::directory_iterator ctx(sizes->path(), ec2), end2; !ec2 && ctx != end2; ctx.increment(ec2)) {
            fs::path candidate = ctx->path() / file;
            if (::access(candidate.c_str(), R_OK) == 0) {
              best = candidate.string();
              bestSize = s;
              break;
            }
          }
        }
      }
      if (!best.empty()) return best;
    }
    for (const auto& d : dirs.dataSearch()) {
      std::string p = d + "/pixmaps/" + file;
      if (::access(p.c_str(), R_OK) == 0) return p;
    }
  }
  return "";
}

ImagePtr loadIcon(const XdgDirs& dirs, const std::vector<std::string>& names, int size) {
  // Size 0 is how a provider asks for no icons, so leave before any folder is searched.
  if (size <= 0) return nullptr;
  std::string path = findIconFile(dirs, names, size);
  if (path.empty()) return nullptr;
  auto png = readPNG(path);
  if (!png) return nullptr;
  return std::make_shared<const Image>(fitSquare(png->image, size));
}

}  // namespace filetypes
