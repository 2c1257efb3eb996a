/*
 * Answers questions about file types, applications and icons from the desktop's own files, and
 * opens files through a launcher program. The two type queries reduce their input to a MIME type
 * and share describe, while QueryLaunchers widens a type by its parents before asking for
 * applications. The MIME database is loaded afresh by each query that needs it, so there is no
 * cache to invalidate, but every such query pays for the reading.
 */
#include "pkg/filetypes/linuxprovider.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "pkg/filetypes/desktopdb.hpp"
#include "pkg/filetypes/icons.hpp"
#include "pkg/filetypes/mimedb.hpp"
#include "pkg/filetypes/thumbnail.hpp"

namespace filetypes {

namespace fs = std::filesystem;

std::function<std::unique_ptr<OSProvider>()> newProvider = [] {
  return std::unique_ptr<OSProvider>(std::make_unique<LinuxProvider>(64));
};

LinuxProvider::LinuxProvider(int iconSize)
    : LinuxProvider(iconSize, xdgDirsFrom([](const char* name) { return std::getenv(name); })) {}

LinuxProvider::LinuxProvider(int iconSize, XdgDirs dirs) : iconSize(iconSize), dirs(std::move(dirs)) {}

base::Error LinuxProvider::LaunchFile(const base::Deadline& ctx, std::string_view path, const AppLauncher* app) {
  if (path.empty()) return base::Error::New("no file to open");
  // An absolute path can never be read as an option by the launcher. Not
  // normalised: "link/.." is not the same folder as "." when link is a symlink.
  std::error_code ec;
  // This only puts the working directory in front: "--help" in /tmp becomes "/tmp/--help".
  std::string abs = fs::absolute(fs::path(path), ec).string();
  if (ec) return base::Error::New("bad path: " + ec.message());
  std::vector<std::string> argv;
  if (app) {
    // gio launch is given the desktop file by path, so an entry without an absolute one is refused
    // before anything starts.
    if (app->Path.empty() || app->Path.front() != '/') return base::Error::New("the application has no desktop entry");
    argv = launchCommand;
    argv.push_back(app->Path);
  } else {
    argv = openCommand;
  }
  argv.push_back(abs);
  return runLauncher(ctx, argv, launchLimit);
}

std::optional<TypeAnswer> LinuxProvider::describe(const std::string& mime) {
  const auto db = MimeDatabase::load(dirs.dataSearch());
  const std::string canonical = db.canonical(mime);
  if (canonical.empty()) return std::nullopt;
  TypeAnswer a;
  a.MIMEType = canonical;
  a.Description = db.comment(canonical, dirs.Lang);
  // A type with an XML file but no comment still gets an answer, with an empty description.
  // Nothing is returned when both are lacking.
  if (a.Description.empty() && !db.known(canonical)) return std::nullopt;
  a.Icon = loadIcon(dirs, db.iconNames(canonical), iconSize);
  return a;
}

std::optional<TypeAnswer> LinuxProvider::QueryExtension(std::string_view ext) {
  if (ext.empty()) return std::nullopt;
  if (ext.front() == '.') ext.remove_prefix(1);
  const auto db = MimeDatabase::load(dirs.dataSearch());
  // Patterns match whole file names, so the extension is given a dummy stem: ".gz" becomes "x.gz",
  // which "*.gz" matches.
  std::string type = db.typeForName("x." + std::string(ext));
  if (type.empty()) return std::nullopt;
  return describe(type);
}

std::optional<TypeAnswer> LinuxProvider::QueryMIME(std::string_view mime) {
  if (mime.empty()) return std::nullopt;
  return describe(std::string(mime));
}

// The argument's form decides how the type is found: a path with a slash is a file, one without is
// an extension, and an empty one leaves mime to decide. The folder flag overrides all three.
std::vector<AppLauncher> LinuxProvider::QueryLaunchers(std::string_view path, std::string_view mime, bool folder) {
  const auto mimedb = MimeDatabase::load(dirs.dataSearch());
  std::string type;
  if (folder) {
    type = "inode/directory";
  } else if (path.find('/') != std::string_view::npos) {
    struct stat st {};
    // stat follows symlinks, so a link to a folder counts as a folder. A path that cannot be read
    // is still typed by its name.
    if (::stat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) type = "inode/directory";
    else type = mimedb.typeForName(path);
    // The caller's type is a fallback here; a pattern matching the name wins over it.
    if (type.empty()) type = mime;
  } else if (!path.empty()) {
    type = mimedb.typeForName("x." + std::string(path));
  } else {
    type = mime;
  }
  type = mimedb.canonical(type);
  if (type.empty()) return {};

  // The order matters: launchersFor expects the type itself first, then its parents, nearest
  // first.
  std::vector<std::string> types{type};
  for (auto& p : mimedb.parents(type)) types.push_back(std::move(p));
  const auto apps = DesktopDatabase::load(dirs);
  const auto entries = apps.launchersFor(types);
  std::vector<AppLauncher> out;
  for (size_t i = 0; i < entries.size(); ++i) {
    AppLauncher l;
    l.ID = entries[i].ID;
    l.Name = entries[i].Name;
    l.Path = entries[i].Path;
    // launchersFor puts the default first, so position alone marks it.
    l.IsDefault = i == 0;
    if (!entries[i].Icon.empty()) l.Icon = loadIcon(dirs, {entries[i].Icon}, iconSize);
    out.push_back(std::move(l));
  }
  return out;
}

ImagePtr LinuxProvider::QueryThumbnail(std::string_view path, int width, int height) {
  return cachedThumbnail(dirs.CacheHome, path, width, height);
}

}  // namespace filetypes
