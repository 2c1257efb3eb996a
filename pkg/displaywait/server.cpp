#include "pkg/displaywait/displaywait.hpp"

namespace displaywait {

std::string noDisplayServer(const std::function<const char*(const char*)>& getenv) {
  auto set = [&](const char* name) {
    const char* v = getenv(name);
    return v && *v;
  };
  if (set("DISPLAY") || set("WAYLAND_DISPLAY")) return "";
  // A driver chosen by hand (offscreen, kmsdrm...) needs no display server.
  if (set("SDL_VIDEODRIVER")) return "";
  return "Quindle - Terminal can't open its window: no display server is running here (neither DISPLAY "
         "nor WAYLAND_DISPLAY is set). Start it from a graphical session.";
}

}  // namespace displaywait
