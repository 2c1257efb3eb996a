// The share bridge: shares files from the window.
//
// Linux has no system share picker. Files keeps its checks and, instead of
// offering sharing services, shows the files in the file manager (the
// reveal hook), so the user can take them from there.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pkg/base/error.hpp"

namespace share {

inline const base::Error ErrNoWindow = base::Error::Sentinel("no native window to share from yet");
inline const base::Error ErrNothing = base::Error::Sentinel("nothing to share");

// Shows one file in the file manager; returns the start error. The
// application may replace it (with its desktop's reveal); the default opens
// the file's folder with xdg-open.
extern std::function<base::Error(const std::string& path)> Reveal;

// view: the window's native view (0 before the window exists); x, y: where
// the request came from, window pixels from the top left (a picker would
// open there; the file manager ignores it). Errors: ErrNoWindow for view 0
// (checked first), ErrNothing for no paths, else the reveal's error.
base::Error Files(uint64_t view, const std::vector<std::string>& paths, int x, int y);

// Reveals the folder of each path, each folder once, in order; the first
// failure is returned after trying the rest.
base::Error shareFiles(uint64_t view, const std::vector<std::string>& paths, int x, int y);

// The folder xdg-open is given for a path: everything before the last "/",
// "/" for a path right under the root, "." when there is no "/".
std::string folderOf(const std::string& path);
// The default Reveal: starts xdg-open with the folder as its one argument
// (no shell) and does not wait for it.
base::Error revealWithXdgOpen(const std::string& path);

}  // namespace share
