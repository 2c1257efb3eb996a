#include "pkg/ui/gfx/x11present.hpp"

#include <SDL.h>
#include <SDL_syswm.h>
#include <GL/glx.h>
#include <X11/Xlib.h>

namespace gfx {

bool HasExtension(std::string_view list, std::string_view ext) {
  if (ext.empty()) return false;
  for (size_t at = 0; at < list.size();) {
    size_t end = list.find(' ', at);
    if (end == std::string_view::npos) end = list.size();
    if (list.substr(at, end - at) == ext) return true;
    at = end + 1;
  }
  return false;
}

namespace {

// Errors that arrive while a copy is trapped. The handler is the process's
// (Xlib has one for all connections); only the UI thread installs it, for
// the length of one copy.
int trapped = 0;
int trapError(Display*, XErrorEvent*) {
  trapped++;
  return 0;
}

}  // namespace

std::unique_ptr<PartialPresenter> PartialPresenter::For(SDL_Window* win) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!win || !SDL_GetWindowWMInfo(win, &info) || info.subsystem != SDL_SYSWM_X11) return nullptr;
  // SDL may have made an EGL context on X11; then there is no GLX one.
  if (!glXGetCurrentContext()) return nullptr;
  Display* d = info.info.x11.display;
  const char* exts = glXQueryExtensionsString(d, DefaultScreen(d));
  if (!exts || !HasExtension(exts, "GLX_MESA_copy_sub_buffer")) return nullptr;
  auto fn = reinterpret_cast<PFNGLXCOPYSUBBUFFERMESAPROC>(
      glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXCopySubBufferMESA")));
  if (!fn) return nullptr;
  std::unique_ptr<PartialPresenter> p(new PartialPresenter());
  p->dpy_ = d;
  p->drawable_ = info.info.x11.window;
  p->copy_ = reinterpret_cast<void (*)(void*, unsigned long, int, int, int, int)>(fn);
  return p;
}

bool PartialPresenter::Copy(Rect r, int fbHeight) {
  if (r.Empty()) return true;
  auto* d = static_cast<Display*>(dpy_);
  // Errors of earlier requests belong to whoever made them, not to the copy.
  XSync(d, False);
  trapped = 0;
  auto previous = XSetErrorHandler(trapError);
  // GLX counts rows from the bottom. The copy flushes the context itself.
  copy_(d, drawable_, r.Min.X, fbHeight - r.Max.Y, r.Dx(), r.Dy());
  XSync(d, False);
  XSetErrorHandler(previous);
  return trapped == 0;
}

}  // namespace gfx
