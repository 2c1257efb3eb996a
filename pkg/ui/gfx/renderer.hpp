// Draws an operation list with OpenGL 3.3.
//
// Shapes are tessellated by Dear ImGui's draw list (anti-aliased rounded
// rectangles, strokes, convex fills) and drawn by its OpenGL3 back end; the
// layer adds what ImGui lacks: transforms (applied to the vertices), rounded
// clips (the stencil buffer, set up by draw-list callbacks), linear
// gradients (vertex colours over the shape split at the gradient's stops),
// pictures with nearest or smooth sampling (our own textures), and text from
// our glyph atlas.
//
// A Renderer belongs to one GL context, which must be current whenever the
// Renderer is used (UI thread only). The framebuffer needs a stencil buffer
// for rounded clips (windows and FBOs made by this layer have one).
#pragma once

#include <memory>

#include "pkg/base/result.hpp"
#include "pkg/ui/gfx/color.hpp"
#include "pkg/ui/gfx/image.hpp"
#include "pkg/ui/gfx/ops.hpp"

namespace gfx {

// Largest picture DrawToImage makes, per side.
inline constexpr int kMaxOffscreenSide = 16384;

class Renderer {
 public:
  // Needs the GL context current. Fails when it is not OpenGL 3.3 capable.
  static base::Result<std::unique_ptr<Renderer>> New();
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Draws a window's frame: ops into the window's back buffer (size fb,
  // pixels). The frame is kept in a framebuffer of the renderer's own, in
  // which only damage is drawn again (cleared to clear first; what lies
  // outside it stays as the last frame left it), and is then copied to the
  // back buffer: whole (for a swap, after which the back buffer's pixels
  // are undefined), or only the damage when whole is false (for a present
  // of that part alone). A new size redraws and copies everything; an empty
  // damage with whole copies the kept frame as it is. ReadPixels then reads
  // the kept frame.
  void Draw(const Ops& ops, Point fb, NRGBA clear, Rect damage, bool whole = true);
  // Draws ops into an off-screen framebuffer of the given size and returns
  // its pixels (straight alpha, top row first).
  base::Result<Image> DrawToImage(const Ops& ops, Point size, NRGBA clear);

  // Reads the pixels of the framebuffer bound for reading (after Draw, the
  // kept frame).
  base::Result<Image> ReadPixels(Point size);

  struct Impl;

 private:
  explicit Renderer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace gfx
