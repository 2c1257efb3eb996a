// The desktop's applications for a file type: desktop entries (Desktop Entry
// Specification 1.5) found under each XDG data folder's "applications",
// their MIME associations from mimeinfo.cache (update-desktop-database) and
// the users' and the system's choices in mimeapps.list (Association between
// MIME types and applications 1.0.1).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/filetypes/xdgdirs.hpp"

namespace filetypes {

// A key file: group -> (key, value) in file order. Values keep their escapes.
using KeyFile = std::unordered_map<std::string, std::vector<std::pair<std::string, std::string>>>;
KeyFile parseKeyFile(std::string_view text);
// A "string" value with \s \n \t \r \\ decoded.
std::string unescapeValue(std::string_view v);
// A ";"-separated list value, without empty items.
std::vector<std::string> splitList(std::string_view v);

struct DesktopEntry {
  std::string ID;    // the desktop-file id: its path under "applications" with "/" as "-"
  std::string Path;  // absolute path of the .desktop file
  std::string Name;  // Name=, in the user's language when the entry has it
  std::string Icon;  // Icon=: a theme icon name or an absolute path
};

class DesktopDatabase {
 public:
  static DesktopDatabase load(const XdgDirs& dirs);

  // The launchable entry with this id, or nothing (missing, hidden, not an
  // application, or its TryExec program is not installed).
  std::optional<DesktopEntry> entry(const std::string& id) const;
  // The entries that open files of these types (a type, then its parents),
  // the default first: the first installed entry a mimeapps.list names as
  // the default, else the most preferred association (what xdg-open opens).
  std::vector<DesktopEntry> launchersFor(const std::vector<std::string>& types) const;

 private:
  struct ListFile {
    std::unordered_map<std::string, std::vector<std::string>> defaults, added, removed;
  };
  std::string lang_;
  std::unordered_map<std::string, std::string> paths_;  // id -> file, highest precedence
  std::vector<ListFile> lists_;                         // mimeapps.list files, precedence order
  std::vector<std::unordered_map<std::string, std::vector<std::string>>> caches_;  // per data folder
};

// The largest number of desktop entries indexed and the deepest folder searched.
inline constexpr size_t maxDesktopEntries = 20000;
inline constexpr int maxApplicationsDepth = 4;

}  // namespace filetypes
