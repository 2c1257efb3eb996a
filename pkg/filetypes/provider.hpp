// OSProvider: what the desktop knows about file types, their icons, the
// applications that open them and thumbnails, and opening a file with a
// chosen application. newProvider is the hook that makes this platform's
// provider.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/deadline.hpp"
#include "pkg/base/error.hpp"
#include "pkg/filetypes/types.hpp"

namespace filetypes {

// What the desktop says about one file type.
struct TypeAnswer {
  std::string Description;  // for people, in the user's language when the desktop has it
  ImagePtr Icon;            // none when the desktop has no icon for it
  std::string MIMEType;     // the type's canonical name
};

class OSProvider {
 public:
  virtual ~OSProvider() = default;

  // Opens path with app, or with the default application when app is null.
  // Returns once the desktop has answered; an answer that does not come in
  // time, or a cancelled ctx, is a failure.
  virtual base::Error LaunchFile(const base::Deadline& ctx, std::string_view path, const AppLauncher* app) = 0;
  // The type of files with this extension (no leading dot).
  virtual std::optional<TypeAnswer> QueryExtension(std::string_view ext) = 0;
  // The applications that open a file: with folder set, the ones that open
  // folders; else the file at path (when it holds a "/"), else files with
  // that extension, else files of mime. The default application comes first.
  // Empty when none is known.
  virtual std::vector<AppLauncher> QueryLaunchers(std::string_view path, std::string_view mime, bool folder) = 0;
  // The description and icon of a MIME type.
  virtual std::optional<TypeAnswer> QueryMIME(std::string_view mime) = 0;
  // A thumbnail of the file at path, for a box of width x height pixels.
  virtual ImagePtr QueryThumbnail(std::string_view path, int width, int height) = 0;
};

// Makes this platform's provider; the default makes the freedesktop (XDG)
// provider with 64-pixel icons.
extern std::function<std::unique_ptr<OSProvider>()> newProvider;

}  // namespace filetypes
