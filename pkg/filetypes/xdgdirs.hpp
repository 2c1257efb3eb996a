// The XDG base directories and desktop settings a provider reads, taken from
// the environment (XDG Base Directory Specification 0.8).
#pragma once

#include <string>
#include <vector>

#include "pkg/filetypes/debug.hpp"

namespace filetypes {

struct XdgDirs {
  std::string DataHome;               // $XDG_DATA_HOME, else ~/.local/share
  std::vector<std::string> DataDirs;  // $XDG_DATA_DIRS, else /usr/local/share:/usr/share
  std::string ConfigHome;             // $XDG_CONFIG_HOME, else ~/.config
  std::vector<std::string> ConfigDirs;  // $XDG_CONFIG_DIRS, else /etc/xdg
  std::string CacheHome;              // $XDG_CACHE_HOME, else ~/.cache
  std::vector<std::string> Desktops;  // $XDG_CURRENT_DESKTOP, lower case, for "<desktop>-mimeapps.list"
  std::string Lang;                   // "de_DE" from LC_ALL, LC_MESSAGES or LANG; "" for C/POSIX

  // DataHome first, then DataDirs: the order of precedence.
  std::vector<std::string> dataSearch() const;
};

XdgDirs xdgDirsFrom(const EnvLookup& env);

}  // namespace filetypes
