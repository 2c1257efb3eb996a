/*
 * Builds one XdgDirs value from an environment lookup passed in by the caller, so nothing here
 * reads the process environment itself. Each setting falls back on its own when its variable is
 * missing or unusable. Paths lose their trailing slashes on the way in, which lets the search list
 * later find duplicates by plain text comparison.
 */
#include "pkg/filetypes/xdgdirs.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "pkg/base/text.hpp"

namespace filetypes {

namespace {

std::string get(const EnvLookup& env, const char* name) {
  const char* v = env(name);
  return v ? std::string(v) : std::string();
}

// Relative entries are invalid under the XDG Base Directory rules and are ignored.
std::vector<std::string> splitPaths(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  // With <= an empty s still makes one pass, whose empty part is dropped. "/a/:b:/c" gives "/a"
  // and "/c".
  while (start <= s.size()) {
    size_t end = s.find(':', start);
    if (end == std::string_view::npos) end = s.size();
    std::string_view part = s.substr(start, end - start);
    while (part.size() > 1 && part.back() == '/') part.remove_suffix(1);
    if (!part.empty() && part.front() == '/') out.emplace_back(part);
    start = end + 1;
  }
  return out;
}

// "/data//" becomes "/data" while "/" stays. An empty or relative v gives fallback as it is, which
// may be empty.
std::string absOr(std::string v, const std::string& fallback) {
  while (v.size() > 1 && v.back() == '/') v.pop_back();
  return (!v.empty() && v.front() == '/') ? v : fallback;
}

}  // namespace

std::vector<std::string> XdgDirs::dataSearch() const {
  std::vector<std::string> out;
  if (!DataHome.empty()) out.push_back(DataHome);
  // A folder named twice keeps its first, higher place.
  for (const auto& d : DataDirs) {
    if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
  }
  return out;
}

XdgDirs xdgDirsFrom(const EnvLookup& env) {
  XdgDirs d;
  const std::string home = get(env, "HOME");
  // Without HOME the fallback is empty, not "/.local/share" at the root of the file system.
  d.DataHome = absOr(get(env, "XDG_DATA_HOME"), home.empty() ? "" : home + "/.local/share");
  d.ConfigHome = absOr(get(env, "XDG_CONFIG_HOME"), home.empty() ? "" : home + "/.config");
  d.CacheHome = absOr(get(env, "XDG_CACHE_HOME"), home.empty() ? "" : home + "/.cache");
  d.DataDirs = splitPaths(get(env, "XDG_DATA_DIRS"));
  // A list left with no absolute entry counts as unset.
  if (d.DataDirs.empty()) d.DataDirs = {"/usr/local/share", "/usr/share"};
  d.ConfigDirs = splitPaths(get(env, "XDG_CONFIG_DIRS"));
  if (d.ConfigDirs.empty()) d.ConfigDirs = {"/etc/xdg"};

  std::string desktops = get(env, "XDG_CURRENT_DESKTOP");
  size_t start = 0;
  // Order is kept: "Ubuntu:GNOME" gives "ubuntu", "gnome". An entry such as "a/b" is skipped and
  // the others stay.
  while (start < desktops.size()) {
    size_t end = desktops.find(':', start);
    if (end == std::string::npos) end = desktops.size();
    std::string name = base::LowerASCII(std::string_view(desktops).substr(start, end - start));
    // The name becomes part of a file name: keep it to a plain word.
    bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    });
    if (plain) d.Desktops.push_back(name);
    start = end + 1;
  }

  std::string lang;
  // The first variable that is not empty wins, so an empty LC_ALL does not hide LANG.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    lang = get(env, name);
    if (!lang.empty()) break;
  }
  // "de_DE.UTF-8@euro" -> "de_DE"
  if (auto cut = lang.find_first_of(".@"); cut != std::string::npos) lang.resize(cut);
  // Tested after the cut, so "C.UTF-8" also ends up empty.
  if (lang == "C" || lang == "POSIX") lang.clear();
  d.Lang = lang;
  return d;
}

}  // namespace filetypes
