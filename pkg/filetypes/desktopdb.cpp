/*
 * Reads the desktop's application entries and MIME association lists, and works out which programs
 * can open a type. load walks the data folders once for entry paths, then gathers the
 * mimeapps.list and mimeinfo.cache files; the order in which they are stored is their priority,
 * and launchersFor depends on it. Entry files themselves are read later, each time entry is asked
 * for a known id, so a hidden or unreadable one drops out at lookup. parseKeyFile leaves values
 * raw, and its callers unescape or split them.
 */
#include "pkg/filetypes/desktopdb.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <unordered_set>

#include "pkg/base/text.hpp"
#include "pkg/filetypes/mimedb.hpp"

namespace filetypes {

namespace fs = std::filesystem;

namespace {

// Returns a pointer into kf, valid only while kf lives and is unchanged. Null means the key is
// missing, which differs from an empty value; of repeated keys the first counts.
const std::string* value(const KeyFile& kf, const std::string& group, std::string_view key) {
  auto g = kf.find(group);
  if (g == kf.end()) return nullptr;
  for (const auto& [k, v] : g->second) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Name[de_DE], then Name[de], then Name.
std::string localized(const KeyFile& kf, const std::string& group, std::string_view key, std::string_view lang) {
  if (!lang.empty()) {
    if (auto v = value(kf, group, std::string(key) + "[" + std::string(lang) + "]")) return unescapeValue(*v);
    if (auto us = lang.find('_'); us != std::string_view::npos) {
      if (auto v = value(kf, group, std::string(key) + "[" + std::string(lang.substr(0, us)) + "]"))
        return unescapeValue(*v);
    }
  }
  if (auto v = value(kf, group, key)) return unescapeValue(*v);
  return "";
}

bool onPath(const std::string& program) {
  if (program.empty()) return false;
  if (program.front() == '/') return ::access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string_view p = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // The <= lets an empty last element be looked at: for "/bin:" the second round starts at 5, the
  // size, and searches the current directory.
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string_view::npos) end = p.size();
    std::string dir(p.substr(start, end - start));
    if (dir.empty()) dir = ".";
    if (::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

void indexApplications(const fs::path& root, std::unordered_map<std::string, std::string>& paths) {
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (paths.size() >= maxDesktopEntries) return;
    // Children of root have depth 0; a folder at the maximum depth is still visited but not
    // entered.
    if (it.depth() >= maxApplicationsDepth) it.disable_recursion_pending();
    const fs::path& p = it->path();
    if (p.extension() != ".desktop" || !it->is_regular_file(ec)) continue;
    // The id is the path below root with '/' turned into '-': kde/foo.desktop becomes
    // kde-foo.desktop.
    std::string id = p.lexically_relative(root).string();
    std::replace(id.begin(), id.end(), '/', '-');
    paths.emplace(std::move(id), p.string());  // the first data folder wins
  }
}

std::unordered_map<std::string, std::vector<std::string>> groupLists(const KeyFile& kf, const std::string& group) {
  std::unordered_map<std::string, std::vector<std::string>> out;
  auto g = kf.find(group);
  if (g == kf.end()) return out;
  for (const auto& [k, v] : g->second) {
    // Keys are lower-cased, so a type must be looked up in lower case. Keys that repeat, or differ
    // only in case, join into one list in file order.
    auto& list = out[base::LowerASCII(k)];
    for (auto& id : splitList(v)) list.push_back(std::move(id));
  }
  return out;
}

}  // namespace

KeyFile parseKeyFile(std::string_view text) {
  KeyFile kf;
  std::string group;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = base::TrimSpace(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      group = line.substr(1, line.size() - 2);
      kf[group];
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || group.empty()) continue;
    // Values keep their escapes and pairs keep the file's order. "Name[de] = Foo" gives the key
    // Name[de] and the value Foo.
    kf[group].emplace_back(std::string(base::TrimSpace(line.substr(0, eq))), std::string(base::TrimSpace(line.substr(eq + 1))));
  }
  return kf;
}

std::string unescapeValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept; the default case below
    // likewise keeps unknown pairs whole, so \q stays \q.
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    char c = v[++i];
    switch (c) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: out += '\\'; out += c; break;
    }
  }
  return out;
}

std::vector<std::string> splitList(std::string_view v) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < v.size()) {
    size_t end = v.find(';', start);
    if (end == std::string_view::npos) end = v.size();
    std::string_view item = base::TrimSpace(v.substr(start, end - start));
    // Empty items are dropped, so "a; b;;" gives a and b, and a closing ';' adds nothing.
    if (!item.empty()) out.emplace_back(item);
    start = end + 1;
  }
  return out;
}

DesktopDatabase DesktopDatabase::load(const XdgDirs& dirs) {
  DesktopDatabase db;
  db.lang_ = dirs.Lang;
  const auto data = dirs.dataSearch();
  for (const auto& d : data) indexApplications(fs::path(d) / "applications", db.paths_);

  // ConfigHome comes first, then ConfigDirs, then the data folders; within a folder the lists
  // named after a desktop precede the plain one, for example gnome-mimeapps.list before
  // mimeapps.list.
  std::vector<std::string> listFolders;
  if (!dirs.ConfigHome.empty()) listFolders.push_back(dirs.ConfigHome);
  for (const auto& d : dirs.ConfigDirs) listFolders.push_back(d);
  for (const auto& d : data) listFolders.push_back(d + "/applications");
  for (const auto& folder : listFolders) {
    std::vector<std::string> names;
    for (const auto& desktop : dirs.Desktops) names.push_back(desktop + "-mimeapps.list");
    names.push_back("mimeapps.list");
    for (const auto& name : names) {
      auto text = readSmallFile(folder + "/" + name);
      if (!text) continue;
      KeyFile kf = parseKeyFile(*text);
      ListFile lf;
      lf.defaults = groupLists(kf, "Default Applications");
      lf.added = groupLists(kf, "Added Associations");
      lf.removed = groupLists(kf, "Removed Associations");
      db.lists_.push_back(std::move(lf));
    }
  }
  for (const auto& d : data) {
    auto text = readSmallFile(d + "/applications/mimeinfo.cache");
    if (!text) continue;
    db.caches_.push_back(groupLists(parseKeyFile(*text), "MIME Cache"));
  }
  return db;
}

std::optional<DesktopEntry> DesktopDatabase::entry(const std::string& id) const {
  auto p = paths_.find(id);
  if (p == paths_.end()) return std::nullopt;
  auto text = readSmallFile(p->second, 1u << 20);
  if (!text) return std::nullopt;
  const KeyFile kf = parseKeyFile(*text);
  const std::string group = "Desktop Entry";
  auto is = [&](std::string_view key, std::string_view want) {
    auto v = value(kf, group, key);
    return v && *v == want;
  };
  // A refusal here is not an error: launchersFor passes over the id and tries the next one.
  if (!is("Type", "Application") || is("Hidden", "true") || !value(kf, group, "Exec")) return std::nullopt;
  if (auto tryExec = value(kf, group, "TryExec"); tryExec && !onPath(unescapeValue(*tryExec))) return std::nullopt;
  DesktopEntry e;
  e.ID = id;
  e.Path = p->second;
  e.Name = localized(kf, group, "Name", lang_);
  e.Icon = localized(kf, group, "Icon", lang_);
  if (e.Name.empty()) e.Name = id;
  return e;
}

std::vector<DesktopEntry> DesktopDatabase::launchersFor(const std::vector<std::string>& types) const {
  std::vector<DesktopEntry> out;
  std::unordered_set<std::string> seen;
  // Adds an id once and tells whether it did. Only accepted ids enter seen, so a refused one is
  // looked up again whenever another list names it.
  auto take = [&](const std::string& id) {
    if (seen.contains(id)) return false;
    auto e = entry(id);
    if (!e) return false;
    seen.insert(id);
    out.push_back(std::move(*e));
    return true;
  };

  // The default: the first installed entry any list names for the type,
  // trying the type before its parents.
  bool chosen = false;
  for (const auto& type : types) {
    for (const auto& lf : lists_) {
      auto it = lf.defaults.find(type);
      if (it == lf.defaults.end()) continue;
      for (const auto& id : it->second) {
        // The break leaves only the id loop; chosen carries the stop out through the two outer
        // loops. The entry taken here stands first in the result.
        if (take(id)) {
          chosen = true;
          break;
        }
      }
      if (chosen) break;
    }
    if (chosen) break;
  }

  for (const auto& type : types) {
    // A removal hides an association from the files below it and from the caches.
    std::unordered_set<std::string> removed;
    // Additions are taken before the same file's removals are noted, so a removal never cancels an
    // addition in its own file. If file 1 removes a.desktop and file 2 adds it, this type does not
    // bring it in, though a parent type still may.
    for (const auto& lf : lists_) {
      if (auto it = lf.added.find(type); it != lf.added.end()) {
        for (const auto& id : it->second) {
          if (!removed.contains(id)) take(id);
        }
      }
      if (auto it = lf.removed.find(type); it != lf.removed.end()) removed.insert(it->second.begin(), it->second.end());
    }
    for (const auto& cache : caches_) {
      if (auto it = cache.find(type); it != cache.end()) {
        for (const auto& id : it->second) {
          if (!removed.contains(id)) take(id);
        }
      }
    }
  }
  return out;
}

}  // namespace filetypes
