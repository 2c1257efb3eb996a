// The desktop's text scale on X11, kept apart from the rest of the layer:
// Xlib's macros (None, Status, Bool...) collide with our names.
#include <cstdlib>
#include <string_view>

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>

namespace gfx {

// The desktop's text scale on X11: the Xft.dpi resource over 96 dpi, as
// GTK and Qt read it; 1 when it is unset or the display is not X11.
float xftScale(SDL_Window* win) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(win, &info) || info.subsystem != SDL_SYSWM_X11) return 1;
  const char* rm = XResourceManagerString(info.info.x11.display);
  if (!rm) return 1;
  std::string_view all(rm);
  size_t at = all.find("Xft.dpi:");
  if (at == std::string_view::npos) return 1;
  float dpi = std::strtof(rm + at + 8, nullptr);
  return dpi >= 48 && dpi <= 960 ? dpi / 96.0f : 1;
}


}  // namespace gfx
