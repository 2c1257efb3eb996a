/*
 * Turns a recorded list of drawing operations into ImGui draw commands and has ImGui's OpenGL
 * backend paint them, limited to one damaged rectangle. Commands are first collected while walking
 * the list, which also collects glyphs in the atlas; the changed atlas rows are then uploaded, and
 * after that the commands run. Rounded clips go through callbacks that count nesting depth in the
 * stencil buffer. Window frames accumulate in a kept framebuffer and are copied to the window,
 * while pictures use a temporary one. Calls that touch OpenGL need the context current,
 * destruction included.
 */
#include "pkg/ui/gfx/renderer.hpp"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <unordered_map>

#include <fmt/format.h>

#include "backends/imgui_impl_opengl3.h"
#include "imgui.h"
#include "pkg/ui/gfx/atlas.hpp"
#include "pkg/ui/gfx/damage.hpp"

namespace gfx {

namespace {

ImU32 col32(NRGBA c) { return IM_COL32(c.R, c.G, c.B, c.A); }
ImVec2 iv(PointF p) { return {p.X, p.Y}; }

// The program that writes rounded clip shapes into the stencil buffer.
const char* kStencilVS = R"(#version 330 core
layout(location = 0) in vec2 pos;
uniform vec2 fb;
void main() { gl_Position = vec4(pos.x / fb.x * 2.0 - 1.0, 1.0 - pos.y / fb.y * 2.0, 0.0, 1.0); }
)";
// The colour written here does not reach the picture, because stencilShapeCB turns the colour mask
// off while this program draws.
const char* kStencilFS = R"(#version 330 core
out vec4 color;
void main() { color = vec4(1.0); }
)";

// Returns 0 on failure with the compiler's message in log, cut to 511 characters by the
// zero-filled buffer. The failed shader is deleted here, so the caller has nothing to release.
GLuint compile(GLenum kind, const char* src, std::string& log) {
  GLuint s = glCreateShader(kind);
  glShaderSource(s, 1, &src, nullptr);
  glCompileShader(s);
  GLint ok = 0;
  glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    char buf[512] = {};
    glGetShaderInfoLog(s, sizeof buf, nullptr, buf);
    log = buf;
    glDeleteShader(s);
    return 0;
  }
  return s;
}

// A framebuffer of the given size with colour and a depth-stencil buffer,
// left bound; false (and nothing left) when it is incomplete.
struct Framebuffer {
  GLuint fbo = 0, color = 0, depth = 0;
  // Overwrites the three names without looking at them, so it must be called on an empty object or
  // one already dropped. The colour format has alpha because ReadPixels needs it, and the eight
  // stencil bits hold the clip depth.
  bool make(Point size) {
    glGenFramebuffers(1, &fbo);
    glGenRenderbuffers(1, &color);
    glGenRenderbuffers(1, &depth);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glBindRenderbuffer(GL_RENDERBUFFER, color);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, size.X, size.Y);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, color);
    glBindRenderbuffer(GL_RENDERBUFFER, depth);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, size.X, size.Y);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, depth);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE) return true;
    drop();
    return false;
  }
  // Deletes it and binds the window's own.
  void drop() {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (color) glDeleteRenderbuffers(1, &color);
    if (depth) glDeleteRenderbuffers(1, &depth);
    if (fbo) glDeleteFramebuffers(1, &fbo);
    // Zeroed names mark the object as empty: keep and Draw test fbo to learn whether a kept frame
    // exists, and a second drop deletes nothing.
    fbo = color = depth = 0;
  }
};

}  // namespace

struct Renderer::Impl {
  ImGuiContext* imgui = nullptr;
  GLuint stencilProg = 0, stencilVao = 0, stencilVbo = 0;
  GLint fbUniform = -1;
  Point fb;

  struct Tex {
    GLuint id = 0;
    // Value of frame at the last use; draw releases the texture once this falls too far behind.
    uint64_t lastFrame = 0;
  };
  std::unordered_map<uint64_t, Tex> images;  // key: image id * 2 + nearest
  GLint maxTexture = 0;                      // GL_MAX_TEXTURE_SIZE, asked once
  struct PageTex {
    GLuint id = 0;
    // Version of the atlas page last sent to this texture, 0 for a texture with storage but no
    // uploaded pixels.
    uint64_t version = 0;
  };
  std::vector<PageTex> pages;
  // Atlas generation the page textures belong to. When it differs from the atlas's own,
  // pageTexture throws all of them away.
  uint64_t atlasGeneration = 0;
  // Counts calls of draw, so off-screen pictures advance it as well as window frames.
  uint64_t frame = 0;

  // Per-frame state of the walk.
  struct StencilShape {
    Impl* owner;
    std::vector<float> xy;  // triangle fan in framebuffer pixels
    int level;              // stencil value inside the parent clip
    bool push;              // true: increment, false: decrement
  };
  struct StencilLevel {
    Impl* owner;
    int level;
  };
  // Draw commands hold pointers to these elements until the backend has run the callbacks. A deque
  // keeps its elements in place on push_back, where a vector could move them; both are emptied at
  // the start of the next draw.
  std::deque<StencilShape> shapes;
  std::deque<StencilLevel> levels;
  // An open clip. The scissor is already cut to the enclosing clips, and the fan is saved so that
  // popClip can undo exactly the pixels that pushClip marked, even if the transform has changed
  // since.
  struct Clip {
    RectF scissor;
    bool rounded;
    std::vector<float> fan;
  };
  std::vector<Clip> clips;
  // The last entry is the current transform and already includes those below it. The identity at
  // the bottom stays for the whole walk, since T() reads back() without a check.
  std::vector<Affine> transforms;
  // Number of rounded clips open at this point of the walk, which is also the stencil value that
  // visible pixels must hold.
  int stencilLevel = 0;
  ImDrawList* dl = nullptr;
  // The atlas page whose texture the draw list now draws with, or -1 for
  // ImGui's own. Glyphs and solid fills share a page's texture (its
  // top-left texel is opaque white), so that a grid of text on coloured
  // backgrounds is one draw call, not one per change between the two.
  int onPage = -1;
  Rect damage;   // this frame's redrawn part, framebuffer pixels (top-left origin)
  RectF cull;    // the same as floats: operations outside it are skipped

  // The window's frame as last drawn (see Draw).
  Framebuffer kept;
  Point keepSize;

  // The backend is shut down with its own ImGui context current, because it stores its state
  // there. A null imgui means the backend did not start, so there is nothing to shut down.
  ~Impl() {
    if (imgui) {
      ImGui::SetCurrentContext(imgui);
      ImGui_ImplOpenGL3_Shutdown();
      ImGui::DestroyContext(imgui);
    }
    for (auto& [k, t] : images) glDeleteTextures(1, &t.id);
    for (auto& p : pages)
      if (p.id) glDeleteTextures(1, &p.id);
    dropKept();
    if (stencilVbo) glDeleteBuffers(1, &stencilVbo);
    if (stencilVao) glDeleteVertexArrays(1, &stencilVao);
    if (stencilProg) glDeleteProgram(stencilProg);
  }

  // The test matters because drop also binds the window's framebuffer, which should not happen
  // when there was no kept frame.
  void dropKept() {
    if (kept.fbo) kept.drop();
    keepSize = {};
  }
  // The kept frame's framebuffer of the given size, bound; false when it
  // was made anew (its pixels are undefined) or cannot be made.
  bool keep(Point size) {
    if (kept.fbo && keepSize == size) {
      glBindFramebuffer(GL_FRAMEBUFFER, kept.fbo);
      return true;
    }
    dropKept();
    // keepSize is set on success alone. After a failure kept.fbo is 0, which Draw takes as the
    // sign to paint straight into the window.
    if (kept.make(size)) keepSize = size;
    return false;
  }

  // GL's scissor box (bottom-left origin) for the frame's damage.
  void scissorDamage() const {
    glEnable(GL_SCISSOR_TEST);
    // The vertical axis is flipped: with a height of 600 and damage from y 10 to 50, the box
    // starts at 600 - 50 = 550 and is 40 high.
    glScissor(damage.Min.X, fb.Y - damage.Max.Y, damage.Dx(), damage.Dy());
  }

  // Makes the draw list draw with atlas page's texture (-1: ImGui's own,
  // which ImGui's shapes and strokes sample).
  void usePage(int page) {
    // Changing the texture can start a new draw command, so nothing is done when the page stays
    // the same. At most one texture is pushed at a time: the old page is popped before a new one
    // goes on. Callers do this before PrimReserve, which counts its indices towards the current
    // command.
    if (onPage == page) return;
    if (onPage >= 0) dl->PopTextureID();
    if (page >= 0) dl->PushTextureID(reinterpret_cast<ImTextureID>(intptr_t(pageTexture(page))));
    onPage = page;
  }
  // Texture coordinates of an opaque white texel of the current texture.
  ImVec2 whiteUV() const {
    if (onPage < 0) return ImGui::GetFontTexUvWhitePixel();
    // Half a texel in from the corner is the centre of the first texel, so linear filtering takes
    // nothing from its neighbours.
    return {0.5f / kAtlasPageSize, 0.5f / kAtlasPageSize};
  }

  // False for a drawing operation that lies wholly outside the damage.
  bool inDamage(const Op& op) const {
    auto b = Bounds(op);
    // Bounds are in the operation's own coordinates, so they go through the current transform
    // before being compared with the damage. An operation for which Bounds gives nothing is kept;
    // skipping a push or pop would unbalance the stacks.
    return !b || !T().Apply(*b).Intersect(cull).Empty();
  }

  // Runs while the backend draws, not during the walk, so it may use only what was stored in the
  // StencilShape and what stays fixed for the frame. It changes program, buffers and scissor
  // behind ImGui's back, which is why a reset callback is queued right after it.
  static void stencilShapeCB(const ImDrawList*, const ImDrawCmd* cmd) {
    auto* s = static_cast<StencilShape*>(cmd->UserCallbackData);
    Impl* im = s->owner;
    glUseProgram(im->stencilProg);
    // The shader maps pixels to clip space with this size: in an 800x600 framebuffer (0, 0)
    // becomes (-1, 1) and (400, 300) becomes (0, 0).
    glUniform2f(im->fbUniform, float(im->fb.X), float(im->fb.Y));
    glBindVertexArray(im->stencilVao);
    glBindBuffer(GL_ARRAY_BUFFER, im->stencilVbo);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(s->xy.size() * sizeof(float)), s->xy.data(), GL_STREAM_DRAW);
    // The clip shape is written inside the damage only: outside it the
    // stencil is neither cleared nor read.
    im->scissorDamage();
    glEnable(GL_STENCIL_TEST);
    glStencilMask(0xFF);
    glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    // A push from level 1 raises pixels holding 1 to 2, so parts outside the parent clip, which
    // hold less, stay untouched. The matching pop has level 1 again, selects pixels holding 2 and
    // lowers them to 1.
    glStencilFunc(GL_EQUAL, s->push ? s->level : s->level + 1, 0xFF);
    glStencilOp(GL_KEEP, GL_KEEP, s->push ? GL_INCR : GL_DECR);
    glDrawArrays(GL_TRIANGLE_FAN, 0, GLsizei(s->xy.size() / 2));
    // The colour mask must be back on before ordinary drawing resumes, or later commands would
    // leave no pixels.
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  }
  // Selects which pixels later commands may touch. Level 0 means no rounded clip is open, so the
  // test is switched off; otherwise pixels must equal the level, and the zero mask keeps drawing
  // from altering the stencil.
  static void stencilLevelCB(const ImDrawList*, const ImDrawCmd* cmd) {
    auto* l = static_cast<StencilLevel*>(cmd->UserCallbackData);
    if (l->level == 0) {
      glDisable(GL_STENCIL_TEST);
      return;
    }
    glEnable(GL_STENCIL_TEST);
    glStencilMask(0x00);
    glStencilFunc(GL_EQUAL, l->level, 0xFF);
    glStencilOp(GL_KEEP, GL_KEEP, GL_KEEP);
  }

  const Affine& T() const { return transforms.back(); }
  // Stroke widths and corner radii have one value for both axes, so they take the mean: scales of
  // 2 and 1 give 1.5. The absolute values keep a mirrored axis from cancelling the other.
  float scaleOf() const { return (std::fabs(T().Sx) + std::fabs(T().Sy)) / 2; }

  // Outline of a rounded rectangle in framebuffer pixels.
  std::vector<ImVec2> rrectPath(const RRect& r) const {
    RectF b = T().Apply(r.Rect);
    float s = scaleOf();
    float lim = std::min(b.Dx(), b.Dy()) / 2;
    std::array<float, 4> rad;
    // A radius is held to half the shorter side so that neighbouring arcs cannot overlap: in a box
    // of 10 by 6 pixels, a radius of 8 becomes 3. The inner max gives clamp a valid range when the
    // box has a negative side.
    for (int i = 0; i < 4; i++) rad[i] = std::clamp(r.Radii[i] * s, 0.0f, std::max(lim, 0.0f));
    std::vector<ImVec2> pts;
    auto arc = [&](float cx, float cy, float rr, float a0) {
      // Larger arcs get more segments, between 3 and 24: a radius of 10 gives 6 + 3 = 9 segments,
      // hence 10 points, and the upper limit is reached at 31.5 pixels.
      int n = std::clamp(int(rr / 1.5f) + 3, 3, 24);
      for (int i = 0; i <= n; i++) {
        float a = a0 + float(M_PI) / 2 * float(i) / float(n);
        pts.push_back({cx + std::cos(a) * rr, cy + std::sin(a) * rr});
      }
    };
    // NW, NE, SE, SW corners, clockwise in screen space (y down).
    if (rad[0] > 0.5f) arc(b.Min.X + rad[0], b.Min.Y + rad[0], rad[0], float(M_PI)); else pts.push_back({b.Min.X, b.Min.Y});
    if (rad[1] > 0.5f) arc(b.Max.X - rad[1], b.Min.Y + rad[1], rad[1], float(M_PI) * 1.5f); else pts.push_back({b.Max.X, b.Min.Y});
    if (rad[2] > 0.5f) arc(b.Max.X - rad[2], b.Max.Y - rad[2], rad[2], 0); else pts.push_back({b.Max.X, b.Max.Y});
    if (rad[3] > 0.5f) arc(b.Min.X + rad[3], b.Max.Y - rad[3], rad[3], float(M_PI) / 2); else pts.push_back({b.Min.X, b.Max.Y});
    return pts;
  }

  // Fills a convex polygon (framebuffer pixels) with a paint; gradients
  // split it at the stops so that the flat ends stay flat.
  void fillConvex(const std::vector<ImVec2>& pts, const Paint& paint, bool aa) {
    if (pts.size() < 3) return;
    if (auto* c = std::get_if<NRGBA>(&paint)) {
      if (!aa) {
        // A fan of the polygon's own points, in whatever texture is current.
        if (c->A == 0) return;
        const int n = int(pts.size());
        const ImVec2 uv = whiteUV();
        const ImU32 col = col32(*c);
        dl->PrimReserve((n - 2) * 3, n);
        const ImDrawIdx base = ImDrawIdx(dl->_VtxCurrentIdx);
        for (const ImVec2& p : pts) dl->PrimWriteVtx(p, uv, col);
        for (int i = 2; i < n; i++) {
          dl->PrimWriteIdx(base);
          dl->PrimWriteIdx(ImDrawIdx(base + i - 1));
          dl->PrimWriteIdx(ImDrawIdx(base + i));
        }
        return;
      }
      usePage(-1);  // ImGui's anti-aliased fill samples its own texture
      for (auto& p : pts) dl->PathLineTo(p);
      dl->PathFillConvex(col32(*c));
      return;
    }
    const LinearGradient& g = std::get<LinearGradient>(paint);
    // The stops go through the same transform as the outline, because the points passed in are
    // already framebuffer pixels.
    PointF s1 = T().Apply(g.Stop1), s2 = T().Apply(g.Stop2);
    float dx = s2.X - s1.X, dy = s2.Y - s1.Y, len2 = dx * dx + dy * dy;
    // Projects the point on the line between the stops, giving 0 at the first and 1 at the second.
    // With stops at (0, 0) and (100, 0), the point (50, 20) gives 0.5. Stops that coincide would
    // divide by zero, so they give 1, the second colour.
    auto tOf = [&](ImVec2 p) { return len2 > 0 ? ((p.x - s1.X) * dx + (p.y - s1.Y) * dy) / len2 : 1.0f; };
    auto mix = [&](float t) {
      t = std::clamp(t, 0.0f, 1.0f);
      // The difference is taken in floats because it can be negative: from 200 to 100 at t = 0.25
      // the result is 175.
      auto l = [&](uint8_t a, uint8_t b) { return uint8_t(std::lround(a + (float(b) - float(a)) * t)); };
      return NRGBA{l(g.Color1.R, g.Color2.R), l(g.Color1.G, g.Color2.G), l(g.Color1.B, g.Color2.B), l(g.Color1.A, g.Color2.A)};
    };
    // Sutherland-Hodgman against t >= lo and t <= hi.
    auto clipT = [&](const std::vector<ImVec2>& in, float bound, bool keepAbove) {
      std::vector<ImVec2> out;
      for (size_t i = 0; i < in.size(); i++) {
        ImVec2 a = in[i], b = in[(i + 1) % in.size()];
        float ta = tOf(a) - bound, tb = tOf(b) - bound;
        bool ia = keepAbove ? ta >= 0 : ta <= 0, ib = keepAbove ? tb >= 0 : tb <= 0;
        if (ia) out.push_back(a);
        if (ia != ib) {
          // The edge crosses the bound where the signed distance reaches zero: distances of -0.25
          // and 0.75 give k = 0.25. One end is inside and the other is not, so the two distances
          // differ and the divisor is not zero.
          float k = ta / (ta - tb);
          out.push_back({a.x + (b.x - a.x) * k, a.y + (b.y - a.y) * k});
        }
      }
      return out;
    };
    // Pieces before the first stop, between the stops and after the second. The GPU blends vertex
    // colours linearly over a triangle, so an undivided shape reaching from t = -1 to 2 would
    // spread the change over its full length instead of the middle third.
    std::vector<std::vector<ImVec2>> pieces{clipT(pts, 0, false), clipT(clipT(pts, 0, true), 1, false), clipT(pts, 1, true)};
    for (auto& piece : pieces) {
      if (piece.size() < 3) continue;
      int n = int(piece.size());
      dl->PrimReserve((n - 2) * 3, n);
      // Read after PrimReserve, because with 16-bit indices ImGui may start a new vertex range
      // there and restart the numbering from 0.
      ImDrawIdx base = ImDrawIdx(dl->_VtxCurrentIdx);
      ImVec2 uv = whiteUV();
      for (auto& p : piece) {
        dl->_VtxWritePtr->pos = p;
        dl->_VtxWritePtr->uv = uv;
        dl->_VtxWritePtr->col = col32(mix(tOf(p)));
        dl->_VtxWritePtr++;
      }
      for (int i = 2; i < n; i++) {
        dl->_IdxWritePtr[0] = base;
        dl->_IdxWritePtr[1] = ImDrawIdx(base + i - 1);
        dl->_IdxWritePtr[2] = ImDrawIdx(base + i);
        dl->_IdxWritePtr += 3;
      }
      // The vertices were written through the raw pointer, which does not advance ImGui's index
      // counter as PrimWriteVtx does. Without this the next shape would reuse these vertex
      // numbers.
      dl->_VtxCurrentIdx += n;
    }
  }

  // Compares the turn direction at each corner. Nearly straight corners and repeated points have a
  // cross product near zero and are ignored. Fewer than three points count as convex, and
  // fillConvex then drops them.
  static bool convex(const std::vector<ImVec2>& p) {
    int sign = 0;
    for (size_t i = 0; i < p.size(); i++) {
      ImVec2 a = p[i], b = p[(i + 1) % p.size()], c = p[(i + 2) % p.size()];
      float cr = (b.x - a.x) * (c.y - b.y) - (b.y - a.y) * (c.x - b.x);
      if (std::fabs(cr) < 1e-6f) continue;
      int s = cr > 0 ? 1 : -1;
      if (sign == 0) sign = s;
      else if (s != sign) return false;
    }
    return true;
  }

  // Ear clipping for a simple polygon that is not convex.
  void fillConcave(std::vector<ImVec2> p, NRGBA c) {
    // Twice the signed area: the square (0,0), (1,0), (1,1), (0,1) gives 2. A negative sum means
    // the opposite winding, and the points are reversed so that a positive cross product marks an
    // outward corner in the tests below.
    float area = 0;
    for (size_t i = 0; i < p.size(); i++) {
      ImVec2 a = p[i], b = p[(i + 1) % p.size()];
      area += a.x * b.y - b.x * a.y;
    }
    if (area < 0) std::reverse(p.begin(), p.end());
    auto cross = [](ImVec2 a, ImVec2 b, ImVec2 c) { return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x); };
    std::vector<ImVec2> tris;
    int guard = int(p.size() * p.size()) + 8;
    // Each round cuts off one corner, so n points need n - 3 rounds before the last triangle
    // remains. A round that finds no corner to cut ends the loop, and a remainder of more than
    // three points is left undrawn.
    while (p.size() > 3 && guard-- > 0) {
      bool cut = false;
      for (size_t i = 0; i < p.size(); i++) {
        ImVec2 a = p[(i + p.size() - 1) % p.size()], b = p[i], cc = p[(i + 1) % p.size()];
        // A corner that points inwards or is straight cannot be cut off as an ear.
        if (cross(a, b, cc) <= 0) continue;
        bool inside = false;
        for (size_t j = 0; j < p.size() && !inside; j++) {
          ImVec2 q = p[j];
          // Points that coincide with a corner of the candidate triangle are skipped by value, so
          // a repeated point elsewhere in the outline does not block the cut.
          if ((q.x == a.x && q.y == a.y) || (q.x == b.x && q.y == b.y) || (q.x == cc.x && q.y == cc.y)) continue;
          inside = cross(a, b, q) > 0 && cross(b, cc, q) > 0 && cross(cc, a, q) > 0;
        }
        if (inside) continue;
        tris.insert(tris.end(), {a, b, cc});
        // Removing the tip shifts the indices after it, so the search starts again from the first
        // point.
        p.erase(p.begin() + long(i));
        cut = true;
        break;
      }
      if (!cut) break;
    }
    if (p.size() == 3) tris.insert(tris.end(), {p[0], p[1], p[2]});
    ImVec2 uv = whiteUV();
    for (size_t i = 0; i + 2 < tris.size(); i += 3) {
      dl->PrimReserve(3, 3);
      ImDrawIdx base = ImDrawIdx(dl->_VtxCurrentIdx);
      for (int k = 0; k < 3; k++) dl->PrimWriteVtx(tris[i + k], uv, col32(c));
      dl->PrimWriteIdx(base);
      dl->PrimWriteIdx(ImDrawIdx(base + 1));
      dl->PrimWriteIdx(ImDrawIdx(base + 2));
    }
  }

  GLuint imageTexture(const Image& img, bool nearest) {
    // One picture can have two textures, as the filter is set on the texture itself: id 7 uses key
    // 14 for linear and 15 for nearest. Pixels are uploaded on first use, so the same id must go
    // on meaning the same pixels.
    uint64_t key = img.Id() * 2 + (nearest ? 1 : 0);
    Tex& t = images[key];
    // Stamped before the early return, so that a cached texture in steady use is not released.
    t.lastFrame = frame;
    if (t.id) return t.id;
    glGenTextures(1, &t.id);
    glBindTexture(GL_TEXTURE_2D, t.id);
    GLint f = nearest ? GL_NEAREST : GL_LINEAR;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, f);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, f);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    if (maxTexture <= 0) glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxTexture);
    if (maxTexture > 0 && (img.Width() > maxTexture || img.Height() > maxTexture)) {
      // Too large for one texture: drawn from a reduced copy rather than
      // not at all (the texture is stretched over the same rectangle).
      Image small = Downscale(img, std::min(img.Width(), int(maxTexture)), std::min(img.Height(), int(maxTexture)));
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, small.Width(), small.Height(), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                   small.Pix().data());
      return t.id;
    }
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, img.Width(), img.Height(), 0, GL_RGBA, GL_UNSIGNED_BYTE, img.Pix().data());
    return t.id;
  }

  // Gives the texture name needed while commands are recorded. A new texture gets storage without
  // pixels; uploadPages fills it after the walk, when the frame's glyphs are in the atlas.
  GLuint pageTexture(int page) {
    Atlas& a = Atlas::Get();
    if (atlasGeneration != a.Generation()) {
      for (auto& p : pages)
        if (p.id) glDeleteTextures(1, &p.id);
      pages.clear();
      atlasGeneration = a.Generation();
    }
    // Pages can be asked for in any order; skipped entries keep id 0 and get a texture when first
    // needed.
    if (int(pages.size()) <= page) pages.resize(page + 1);
    PageTex& p = pages[page];
    if (!p.id) {
      glGenTextures(1, &p.id);
      glBindTexture(GL_TEXTURE_2D, p.id);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kAtlasPageSize, kAtlasPageSize, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
      p.version = 0;
    }
    return p.id;
  }

  // Uploads the rows of the atlas pages that changed since this renderer
  // last sent them (a new glyph changes a band of a few rows, not the page).
  void uploadPages() {
    Atlas& a = Atlas::Get();
    for (int i = 0; i < int(a.Pages().size()); i++) {
      // This call comes first because it also makes sure that pages[i] exists and belongs to the
      // current atlas generation.
      GLuint id = pageTexture(i);
      const Atlas::Page& page = a.Pages()[i];
      if (pages[i].version == page.Version) continue;
      int y0 = 0, y1 = 0;
      page.ChangedSince(pages[i].version, y0, y1);
      pages[i].version = page.Version;
      if (y0 == y1) continue;
      glBindTexture(GL_TEXTURE_2D, id);
      glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
      glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
      // Rows y0 up to but not including y1 are sent at full width. For 10 and 14 that is four
      // rows, read from ten rows of four-byte pixels into the page.
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, y0, kAtlasPageSize, y1 - y0, GL_RGBA, GL_UNSIGNED_BYTE,
                      page.Pix.data() + size_t(y0) * kAtlasPageSize * 4);
    }
  }

  void drawText(const TextOp& t) {
    const Affine& tr = T();
    float sy = std::fabs(tr.Sy), sx = std::fabs(tr.Sx);
    // A scale or size of zero would lead to divisions by zero below.
    if (sy <= 0 || sx <= 0 || t.Size <= 0) return;
    float want = t.Size * sy;
    // Glyphs are rasterised at their final height up to kMaxGlyphPx. Beyond that the largest
    // bitmap is enlarged by k, which is otherwise 1.
    float raster = std::min(want, kMaxGlyphPx);
    float k = want / raster;           // extra scale beyond the rasterised size
    float stretch = sx / sy;           // horizontal stretch
    for (const GlyphPos& g : t.Glyphs) {
      auto ag = Atlas::Get().Glyph(g.Face, g.Index, raster, t.Oblique);
      if (!ag) continue;
      PointF pen = tr.Apply(PointF{t.Origin.X + g.X, t.Origin.Y + g.Y});
      // Whole pixels keep the glyph's texels lined up with the screen, so that linear filtering
      // does not blur unscaled text.
      pen.X = std::round(pen.X), pen.Y = std::round(pen.Y);
      ImVec2 a{pen.X + ag->Box.Min.X * k * stretch, pen.Y + ag->Box.Min.Y * k};
      ImVec2 b{pen.X + ag->Box.Max.X * k * stretch, pen.Y + ag->Box.Max.Y * k};
      usePage(ag->Page);
      // The vertex colour multiplies the texture, so white leaves a coloured glyph's own colours
      // alone and only the text's alpha applies.
      NRGBA c = ag->Color ? NRGBA{255, 255, 255, t.Color.A} : t.Color;
      dl->PrimReserve(6, 4);
      dl->PrimRectUV(a, b, iv(ag->UV.Min), iv(ag->UV.Max), col32(c));
    }
  }

  void pushClip(const RRect& r) {
    RectF b = T().Apply(r.Rect);
    RectF parent = clips.empty() ? RectF{{0, 0}, {float(fb.X), float(fb.Y)}} : clips.back().scissor;
    Clip c{b.Intersect(parent), r.Rounded(), {}};
    // The bounding box of a rounded clip is applied as a scissor too; the stencil then removes
    // what lies outside its corners.
    dl->PushClipRect(iv(c.scissor.Min), iv(c.scissor.Max), true);
    if (c.rounded) {
      auto pts = rrectPath(r);
      for (auto& p : pts) c.fan.insert(c.fan.end(), {p.x, p.y});
      // Queued with the level before the increment, since the shape may mark only pixels that the
      // parent clip lets through.
      shapes.push_back({this, c.fan, stencilLevel, true});
      dl->AddCallback(stencilShapeCB, &shapes.back());
      // The reset makes the backend set up its state again, which includes switching the stencil
      // test off. The level callback therefore has to come after it.
      dl->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
      stencilLevel++;
      levels.push_back({this, stencilLevel});
      dl->AddCallback(stencilLevelCB, &levels.back());
    }
    clips.push_back(std::move(c));
  }

  void popClip() {
    // A pop without a matching push is ignored.
    if (clips.empty()) return;
    Clip c = std::move(clips.back());
    clips.pop_back();
    dl->PopClipRect();
    if (c.rounded) {
      // Lowered first, so that the shape carries the parent's level and stencilShapeCB selects the
      // pixels one above it. Drawing then continues at that parent level.
      stencilLevel--;
      shapes.push_back({this, std::move(c.fan), stencilLevel, false});
      dl->AddCallback(stencilShapeCB, &shapes.back());
      dl->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
      levels.push_back({this, stencilLevel});
      dl->AddCallback(stencilLevelCB, &levels.back());
    }
  }

  void walk(const std::vector<OpBox>& list) {
    for (const OpBox& box : list) {
      if (!inDamage(box.V)) continue;
      std::visit(
          [&](const auto& op) {
            using T_ = std::decay_t<decltype(op)>;
            if constexpr (std::is_same_v<T_, FillRRectOp>) {
              const NRGBA* solid = std::get_if<NRGBA>(&op.Paint);
              if (solid && !op.Shape.Rounded()) {
                // Cell backgrounds, underlines, block glyphs: two triangles.
                if (solid->A == 0) return;
                RectF b = T().Apply(op.Shape.Rect);
                ImVec2 uv = whiteUV();
                // No texture change is needed here: whiteUV finds a white texel in whichever
                // texture is current, so backgrounds batch with the text around them.
                dl->PrimReserve(6, 4);
                dl->PrimRectUV(iv(b.Min), iv(b.Max), uv, uv, col32(*solid));
                return;
              }
              auto pts = rrectPath(op.Shape);
              bool plain = !op.Shape.Rounded();
              fillConvex(pts, op.Paint, !plain);
            } else if constexpr (std::is_same_v<T_, StrokeRRectOp>) {
              usePage(-1);
              auto pts = rrectPath(op.Shape);
              for (auto& p : pts) dl->PathLineTo(p);
              dl->PathStroke(col32(op.Color), ImDrawFlags_Closed, std::max(op.Width * scaleOf(), 0.0f));
            } else if constexpr (std::is_same_v<T_, FillPathOp>) {
              for (auto& c : op.Path.Flatten()) {
                std::vector<ImVec2> pts;
                for (auto& p : c.Points) pts.push_back(iv(T().Apply(p)));
                // An outline that repeats its first point at the end would have an edge of zero
                // length, so the copy is removed.
                if (pts.size() > 1 && pts.front().x == pts.back().x && pts.front().y == pts.back().y) pts.pop_back();
                if (convex(pts)) {
                  fillConvex(pts, op.Paint, true);
                } else {
                  // fillConcave takes a single colour, so a gradient on a concave outline is drawn
                  // in its first colour.
                  NRGBA col = std::holds_alternative<NRGBA>(op.Paint) ? std::get<NRGBA>(op.Paint)
                                                                     : std::get<LinearGradient>(op.Paint).Color1;
                  fillConcave(pts, col);
                }
              }
            } else if constexpr (std::is_same_v<T_, StrokePathOp>) {
              usePage(-1);
              for (auto& c : op.Path.Flatten()) {
                for (auto& p : c.Points) dl->PathLineTo(iv(T().Apply(p)));
                dl->PathStroke(col32(op.Color), c.Closed ? ImDrawFlags_Closed : 0, std::max(op.Width * scaleOf(), 0.0f));
              }
            } else if constexpr (std::is_same_v<T_, ImageOp>) {
              if (!op.Image || op.Image->Width() == 0 || op.Image->Height() == 0) return;
              GLuint id = imageTexture(*op.Image, op.Filter == Filter::Nearest);
              RectF d = T().Apply(op.Dst);
              dl->AddImage(reinterpret_cast<ImTextureID>(intptr_t(id)), iv(d.Min), iv(d.Max), {0, 0}, {1, 1},
                           col32(op.Tint));
            } else if constexpr (std::is_same_v<T_, TextOp>) {
              drawText(op);
            } else if constexpr (std::is_same_v<T_, PushTransformOp>) {
              transforms.push_back(T().Mul(op.T));
            } else if constexpr (std::is_same_v<T_, PopTransformOp>) {
              if (transforms.size() > 1) transforms.pop_back();
            } else if constexpr (std::is_same_v<T_, PushClipOp>) {
              pushClip(op.Shape);
            } else if constexpr (std::is_same_v<T_, PopClipOp>) {
              popClip();
            } else if constexpr (std::is_same_v<T_, CallListOp>) {
              if (op.List) {
                // A recorded list keeps its own pushes balanced.
                size_t nt = transforms.size(), nc = clips.size();
                // Pushes left open by the list are undone afterwards: with three transforms before
                // and four after, one is removed. Clips go through popClip, because ImGui's clip
                // stack and the stencil must be unwound with them.
                walk(*op.List);
                while (transforms.size() > nt) transforms.pop_back();
                while (clips.size() > nc) popClip();
              }
            }
          },
          box.V);
    }
  }

  // Draws ops into the bound framebuffer of the given size, inside
  // redraw only (cleared first); the rest of it is left as it is.
  void draw(const Ops& ops, Point size, NRGBA clear, Rect redraw) {
    ImGui::SetCurrentContext(imgui);
    fb = size;
    damage = redraw;
    cull = ToF(redraw);
    // Advanced before the walk, because imageTexture stamps the textures it uses with this number.
    frame++;
    Atlas::Get().BeginFrame();
    ImGuiIO& io = ImGui::GetIO();
    // A display size equal to the framebuffer at scale 1 makes ImGui's coordinates the same as
    // framebuffer pixels.
    io.DisplaySize = ImVec2(float(size.X), float(size.Y));
    io.DisplayFramebufferScale = ImVec2(1, 1);
    // ImGui requires a positive time step; a fixed value serves, as nothing here is animated by
    // ImGui.
    io.DeltaTime = 1.0f / 60;
    ImGui_ImplOpenGL3_NewFrame();
    ImGui::NewFrame();
    dl = ImGui::GetBackgroundDrawList();
    // The outermost clip is the damage. Clips pushed later are intersected with it, so operations
    // that straddle its edge are cut there.
    dl->PushClipRect(iv(cull.Min), iv(cull.Max), true);
    shapes.clear();
    levels.clear();
    clips.clear();
    transforms.assign(1, Affine{});
    stencilLevel = 0;
    onPage = -1;
    walk(ops.List());
    // Takes a pushed page texture off again, so ImGui's texture stack is balanced when the frame
    // ends.
    usePage(-1);
    while (!clips.empty()) popClip();
    dl->PopClipRect();
    ImGui::Render();
    // Placed between walk and drawing: the walk can add glyphs to the atlas, and the commands
    // sample these textures as soon as they run.
    uploadPages();
    glViewport(0, 0, size.X, size.Y);
    scissorDamage();
    // glClear obeys the scissor box and the stencil mask, so both are set before it. Stale stencil
    // values inside the damage would throw off the clip levels.
    glStencilMask(0xFF);
    float a = clear.A / 255.0f;
    // The clear colour is multiplied by its alpha to match the premultiplied framebuffer: red 200
    // at alpha 128 is stored as about 100.
    glClearColor(clear.R / 255.0f * a, clear.G / 255.0f * a, clear.B / 255.0f * a, a);
    glClearStencil(0);
    glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glDisable(GL_STENCIL_TEST);
    glDisable(GL_SCISSOR_TEST);
    dl = nullptr;
    // Textures of pictures not drawn for a while are released.
    for (auto it = images.begin(); it != images.end();) {
      // A texture last used in frame 80 survives frame 200 and goes in frame 201. This runs after
      // the commands, which still refer to textures by name.
      if (frame - it->second.lastFrame > 120) {
        glDeleteTextures(1, &it->second.id);
        it = images.erase(it);
      } else {
        ++it;
      }
    }
  }
};

Renderer::Renderer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, as unique_ptr needs that to delete it.
Renderer::~Renderer() = default;

base::Result<std::unique_ptr<Renderer>> Renderer::New() {
  const char* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
  if (!version) return base::Fail("gfx: no current OpenGL context");
  GLint major = 0, minor = 0;
  glGetIntegerv(GL_MAJOR_VERSION, &major);
  glGetIntegerv(GL_MINOR_VERSION, &minor);
  // Version 3.3 becomes 33 and 4.1 becomes 41, while 3.2 gives 32 and is refused.
  if (major * 10 + minor < 33) return base::Fail(fmt::format("gfx: OpenGL 3.3 needed, the context has {}", version));
  auto im = std::make_unique<Impl>();
  ImGuiContext* prev = ImGui::GetCurrentContext();
  im->imgui = ImGui::CreateContext();
  ImGui::SetCurrentContext(im->imgui);
  // A null name keeps ImGui from writing its settings file; the log file below is switched off in
  // the same way.
  ImGui::GetIO().IniFilename = nullptr;
  ImGui::GetIO().LogFilename = nullptr;
  if (!ImGui_ImplOpenGL3_Init("#version 330 core")) {
    ImGui::DestroyContext(im->imgui);
    // Cleared so that ~Impl does not shut down a backend that failed to start or destroy the
    // context twice.
    im->imgui = nullptr;
    if (prev) ImGui::SetCurrentContext(prev);
    return base::Fail("gfx: the OpenGL renderer did not start");
  }
  std::string log;
  GLuint vs = compile(GL_VERTEX_SHADER, kStencilVS, log);
  GLuint fs = vs ? compile(GL_FRAGMENT_SHADER, kStencilFS, log) : 0;
  if (!vs || !fs) return base::Fail("gfx: clip shader: " + log);
  im->stencilProg = glCreateProgram();
  glAttachShader(im->stencilProg, vs);
  glAttachShader(im->stencilProg, fs);
  glLinkProgram(im->stencilProg);
  // OpenGL keeps an attached shader alive until its program is deleted, so the names can be given
  // up now.
  glDeleteShader(vs);
  glDeleteShader(fs);
  im->fbUniform = glGetUniformLocation(im->stencilProg, "fb");
  glGenVertexArrays(1, &im->stencilVao);
  glGenBuffers(1, &im->stencilVbo);
  glBindVertexArray(im->stencilVao);
  glBindBuffer(GL_ARRAY_BUFFER, im->stencilVbo);
  glEnableVertexAttribArray(0);
  // The vertex array remembers the buffer bound at this call, so the buffer must be bound first.
  // Later uploads replace the contents of that same buffer, and the layout stays valid.
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 2 * sizeof(float), nullptr);
  glBindVertexArray(0);
  return std::unique_ptr<Renderer>(new Renderer(std::move(im)));
}

// damage says what to redraw in the kept frame, whole says whether the window gets all of it or
// just that part. With empty damage and whole set, the kept pixels are copied again without
// drawing.
void Renderer::Draw(const Ops& ops, Point fb, NRGBA clear, Rect damage, bool whole) {
  if (fb.X <= 0 || fb.Y <= 0) return;
  Rect all{{0, 0}, fb};
  // A new framebuffer has undefined pixels, so everything is drawn and copied whatever the caller
  // asked for.
  if (!impl_->keep(fb)) damage = all, whole = true;
  if (!impl_->kept.fbo) {
    // No framebuffer of our own: the whole frame straight into the window.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    impl_->draw(ops, fb, clear, all);
    return;
  }
  // keep has left the kept framebuffer bound, so draw paints into it and leaves the other pixels
  // from earlier frames in place.
  if (!damage.Empty()) impl_->draw(ops, fb, clear, damage);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, impl_->kept.fbo);
  Rect part = whole ? all : damage;
  if (part.Empty()) return;
  // GL counts rows from the bottom.
  int y0 = fb.Y - part.Max.Y, y1 = fb.Y - part.Min.Y;
  // Source and target rectangles are equal, so the copy is not scaled. Blits obey the scissor
  // test, which draw switches off at its end.
  glBlitFramebuffer(part.Min.X, y0, part.Max.X, y1, part.Min.X, y0, part.Max.X, y1, GL_COLOR_BUFFER_BIT, GL_NEAREST);
}

// Paints into a framebuffer of its own, so the kept window frame is untouched. An empty size gives
// an empty picture, not an error.
base::Result<Image> Renderer::DrawToImage(const Ops& ops, Point size, NRGBA clear) {
  if (size.X <= 0 || size.Y <= 0) return Image(0, 0);
  GLint maxRb = 0;
  glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &maxRb);
  int limit = std::min(kMaxOffscreenSide, int(maxRb));
  if (size.X > limit || size.Y > limit)
    return base::Fail(fmt::format("gfx: picture of {}x{} is larger than {} pixels a side", size.X, size.Y, limit));
  Framebuffer f;
  if (!f.make(size)) return base::Fail("gfx: off-screen framebuffer is incomplete");
  impl_->draw(ops, size, clear, Rect{{0, 0}, size});
  // Must come before drop, since ReadPixels reads from the framebuffer that is bound, and drop
  // binds the window's.
  auto img = ReadPixels(size);
  f.drop();
  return img;
}

base::Result<Image> Renderer::ReadPixels(Point size) {
  if (size.X <= 0 || size.Y <= 0) return Image(0, 0);
  if (size.X > kMaxOffscreenSide || size.Y > kMaxOffscreenSide)
    return base::Fail(fmt::format("gfx: picture of {}x{} is too large", size.X, size.Y));
  // Widened to size_t before multiplying, so the byte count is not computed in int.
  std::vector<uint8_t> pix(size_t(size.X) * size.Y * 4);
  // Tells OpenGL to pack rows without gaps, matching the stride used below; a row length left by
  // other code would shift the rows.
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  glReadPixels(0, 0, size.X, size.Y, GL_RGBA, GL_UNSIGNED_BYTE, pix.data());
  // GL rows run bottom-up; the framebuffer holds premultiplied colour.
  Image img(size.X, size.Y);
  size_t stride = size_t(size.X) * 4;
  for (int y = 0; y < size.Y; y++) {
    const uint8_t* src = &pix[size_t(size.Y - 1 - y) * stride];
    uint8_t* dst = &img.Pix()[size_t(y) * stride];
    for (int x = 0; x < size.X; x++) {
      uint8_t a = src[x * 4 + 3];
      for (int c = 0; c < 3; c++) {
        uint8_t v = src[x * 4 + c];
        // Divides the alpha back out with rounding: 64 at alpha 128 gives (16320 + 64) / 128 =
        // 128. Alpha 0 has no colour to recover and would divide by zero, alpha 255 needs no
        // change, and the limit catches a channel larger than its alpha.
        dst[x * 4 + c] = a == 0 ? 0 : a == 255 ? v : uint8_t(std::min(255, (v * 255 + a / 2) / a));
      }
      dst[x * 4 + 3] = a;
    }
  }
  return img;
}

}  // namespace gfx
