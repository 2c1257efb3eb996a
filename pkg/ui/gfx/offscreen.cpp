/*
 * Renders operations into an image through one hidden SDL window, whose OpenGL context and
 * renderer are built on the first call and reused by later ones. Drawing needs that context to be
 * current, so each call switches to it before using the renderer.
 */
#include "pkg/ui/gfx/offscreen.hpp"

#include <SDL.h>
#include <fmt/format.h>

#include "pkg/ui/gfx/renderer.hpp"

namespace gfx {

namespace {
struct Hidden {
  SDL_Window* win = nullptr;
  SDL_GLContext gl = nullptr;
  std::unique_ptr<Renderer> renderer;
  base::Error err;
};

Hidden& hidden() {
  // Built once and never deleted, so nothing is torn down at process exit. A failed start is kept
  // too: later calls return the same error without trying again.
  static Hidden* h = [] {
    auto* h = new Hidden();
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
      h->err = base::Error::New(fmt::format("offscreen: cannot start video: {}", SDL_GetError()));
      return h;
    }
    // SDL reads these attributes when it creates the window and context, so they must be set
    // first.
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
    h->win = SDL_CreateWindow("offscreen", 0, 0, 16, 16, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (!h->win) {
      h->err = base::Error::New(fmt::format("offscreen: cannot make a window: {}", SDL_GetError()));
      return h;
    }
    h->gl = SDL_GL_CreateContext(h->win);
    if (!h->gl) {
      h->err = base::Error::New(fmt::format("offscreen: no OpenGL 3.3 context: {}", SDL_GetError()));
      return h;
    }
    SDL_GL_MakeCurrent(h->win, h->gl);
    auto r = Renderer::New();
    if (!r) {
      h->err = base::Error::Wrap("offscreen", r.error());
      return h;
    }
    h->renderer = std::move(*r);
    return h;
  }();
  return *h;
}
}  // namespace

base::Result<Image> DrawOffscreen(const Ops& ops, Point size, NRGBA clear) {
  Hidden& h = hidden();
  // After a failure the renderer is null, so the error must be checked before it is used.
  if (h.err) return base::Fail(h.err);
  SDL_GLContext prevCtx = SDL_GL_GetCurrentContext();
  SDL_Window* prevWin = SDL_GL_GetCurrentWindow();
  SDL_GL_MakeCurrent(h.win, h.gl);
  auto img = h.renderer->DrawToImage(ops, size, clear);
  // Nothing is switched back if no context was current or if it was already the hidden one.
  if (prevCtx && prevCtx != h.gl) SDL_GL_MakeCurrent(prevWin, prevCtx);
  return img;
}

}  // namespace gfx
