// LinuxProvider: the OSProvider of a freedesktop (XDG) desktop. File types
// come from the shared-mime-info database, applications from desktop
// entries and their MIME associations, icons from the icon themes,
// thumbnails from the thumbnail cache, and files are opened with
// `gio launch` (a chosen entry) or `xdg-open` (the default).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "pkg/filetypes/launch.hpp"
#include "pkg/filetypes/provider.hpp"
#include "pkg/filetypes/xdgdirs.hpp"

namespace filetypes {

class LinuxProvider final : public OSProvider {
 public:
  // iconSize: the side in pixels of the icons it returns (0: no icons).
  explicit LinuxProvider(int iconSize);
  // The same with given folders and programs, for tests.
  LinuxProvider(int iconSize, XdgDirs dirs);

  base::Error LaunchFile(const base::Deadline& ctx, std::string_view path, const AppLauncher* app) override;
  std::optional<TypeAnswer> QueryExtension(std::string_view ext) override;
  std::vector<AppLauncher> QueryLaunchers(std::string_view path, std::string_view mime, bool folder) override;
  std::optional<TypeAnswer> QueryMIME(std::string_view mime) override;
  ImagePtr QueryThumbnail(std::string_view path, int width, int height) override;

  int iconSize;
  XdgDirs dirs;
  // The programs run to open a file: openCommand + {path} for the default
  // application, launchCommand + {desktop file, path} for a chosen one.
  std::vector<std::string> openCommand{"xdg-open"};
  std::vector<std::string> launchCommand{"gio", "launch"};
  std::chrono::milliseconds launchLimit = launchTimeout;

 private:
  std::optional<TypeAnswer> describe(const std::string& mime);
};

}  // namespace filetypes
