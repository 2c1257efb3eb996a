// The operation list: what a frame's layout produces and a back end draws.
//
// Widgets append operations to an Ops list; the list is then drawn by the
// OpenGL renderer (on screen or into pixels) or simply kept, which is the
// recording back end that tests inspect. Operations hold values only (no GL
// objects), so a list can be built, copied and compared without a GPU.
//
// Coordinates are pixels in the current transform; PushTransform/PushClip are
// matched by PopTransform/PopClip (use the TransformStack and ClipStack
// guards). A Macro records operations for replay later, usually under an
// offset (how a row measures its children first and places them after).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "pkg/ui/gfx/color.hpp"
#include "pkg/ui/gfx/event.hpp"
#include "pkg/ui/gfx/geom.hpp"
#include "pkg/ui/gfx/image.hpp"

namespace gfx {

// A rectangle with rounded corners; radii in pixels, clockwise from the top
// left (NW, NE, SE, SW). Radii above half the shorter side are reduced.
struct RRect {
  RectF Rect;
  std::array<float, 4> Radii{0, 0, 0, 0};
  static RRect Of(RectF r, float radius) { return {r, {radius, radius, radius, radius}}; }
  bool Rounded() const { return Radii[0] > 0 || Radii[1] > 0 || Radii[2] > 0 || Radii[3] > 0; }
  friend bool operator==(const RRect&, const RRect&) = default;
};

// An outline of straight and curved segments.
class Path {
 public:
  enum class Verb : uint8_t { Move, Line, Quad, Cube, Close };
  struct Cmd {
    Verb V;
    PointF P[3];
    friend bool operator==(const Cmd&, const Cmd&) = default;
  };
  Path& MoveTo(PointF p) { return Push({Verb::Move, {p}}); }
  Path& LineTo(PointF p) { return Push({Verb::Line, {p}}); }
  Path& QuadTo(PointF c, PointF p) { return Push({Verb::Quad, {c, p}}); }
  Path& CubeTo(PointF c1, PointF c2, PointF p) { return Push({Verb::Cube, {c1, c2, p}}); }
  Path& Close() { return Push({Verb::Close, {}}); }
  const std::vector<Cmd>& Cmds() const { return cmds_; }
  // The outline as polylines (curves flattened to within tol pixels); each
  // contour with a flag telling whether it was closed.
  struct Contour {
    std::vector<PointF> Points;
    bool Closed = false;
  };
  std::vector<Contour> Flatten(float tol = 0.25f) const;
  friend bool operator==(const Path&, const Path&) = default;

 private:
  Path& Push(Cmd c) {
    cmds_.push_back(c);
    return *this;
  }
  std::vector<Cmd> cmds_;
};

// A linear gradient: Color1 at Stop1, Color2 at Stop2, extended flat beyond.
struct LinearGradient {
  PointF Stop1, Stop2;
  NRGBA Color1, Color2;
  friend bool operator==(const LinearGradient&, const LinearGradient&) = default;
};

using Paint = std::variant<NRGBA, LinearGradient>;

// Fills a rounded rectangle (a plain one when all radii are 0).
struct FillRRectOp {
  RRect Shape;
  gfx::Paint Paint;
  friend bool operator==(const FillRRectOp&, const FillRRectOp&) = default;
};
// Strokes the outline of a rounded rectangle, the line centred on the edge.
struct StrokeRRectOp {
  RRect Shape;
  float Width = 1;
  NRGBA Color;
  friend bool operator==(const StrokeRRectOp&, const StrokeRRectOp&) = default;
};
// Fills a path or strokes it. Each contour is filled on its own (no holes):
// convex ones anti-aliased and with any paint, other simple (non-crossing)
// outlines by ear clipping in a solid colour (a gradient's first colour).
struct FillPathOp {
  gfx::Path Path;
  gfx::Paint Paint;
  friend bool operator==(const FillPathOp&, const FillPathOp&) = default;
};
struct StrokePathOp {
  gfx::Path Path;
  float Width = 1;
  NRGBA Color;
  friend bool operator==(const StrokePathOp&, const StrokePathOp&) = default;
};

enum class Filter : uint8_t { Linear, Nearest };

// Draws a picture scaled into Dst. Tint multiplies its colours (opaque white
// leaves it as it is); Filter chooses smooth or nearest-neighbour sampling.
struct ImageOp {
  ImagePtr Image;
  RectF Dst;
  gfx::Filter Filter = gfx::Filter::Linear;
  NRGBA Tint{255, 255, 255, 255};
  friend bool operator==(const ImageOp&, const ImageOp&) = default;
};

// One positioned glyph of a text run: a face of the font registry, its glyph
// index, and the pen position relative to the run's origin (the baseline).
struct GlyphPos {
  uint32_t Face = 0;
  uint32_t Index = 0;
  float X = 0, Y = 0;
  friend bool operator==(const GlyphPos&, const GlyphPos&) = default;
};

// Draws shaped text with its baseline's left end at Origin. Size is the
// pixel size (em). Text keeps the source for the recording back end and
// for tests; the renderer draws Glyphs only.
struct TextOp {
  PointF Origin;
  float Size = 0;
  NRGBA Color;
  std::vector<GlyphPos> Glyphs;
  std::string Text;
  bool Oblique = false;  // synthetic slant for an italic without its own face
  friend bool operator==(const TextOp&, const TextOp&) = default;
};

struct PushTransformOp {
  Affine T;
  friend bool operator==(const PushTransformOp&, const PushTransformOp&) = default;
};
struct PopTransformOp {
  friend bool operator==(const PopTransformOp&, const PopTransformOp&) = default;
};
// Clips all further drawing to the rounded rectangle (intersected with the
// clips already pushed) until the matching PopClipOp.
struct PushClipOp {
  RRect Shape;
  friend bool operator==(const PushClipOp&, const PushClipOp&) = default;
};
struct PopClipOp {
  friend bool operator==(const PopClipOp&, const PopClipOp&) = default;
};

// Registers Area (in the current transform, limited by the current clip) as
// a receiver of the pointer events of Mask for Tag. Later areas lie above
// earlier ones. A pass-through area also lets the events reach the areas
// beneath it.
struct InputOp {
  gfx::Tag Tag;
  RectF Area;
  uint32_t Mask = MaskAllPointer;
  bool PassThrough = false;
  friend bool operator==(const InputOp&, const InputOp&) = default;
};
// The pointer shape while the pointer is over Area (the topmost area wins).
struct CursorOp {
  RectF Area;
  gfx::Cursor Cursor = gfx::Cursor::Default;
  friend bool operator==(const CursorOp&, const CursorOp&) = default;
};

struct OpBox;
// Replays a recorded list (see Macro); made by CallOp::Add.
struct CallListOp {
  std::shared_ptr<const std::vector<OpBox>> List;
  // The same recording, or two recordings of equal operations (layouts
  // record their children anew each frame).
  friend bool operator==(const CallListOp& a, const CallListOp& b);
};

using Op = std::variant<FillRRectOp, StrokeRRectOp, FillPathOp, StrokePathOp, ImageOp, TextOp, PushTransformOp,
                        PopTransformOp, PushClipOp, PopClipOp, InputOp, CursorOp, CallListOp>;

// Wraps Op so that a recorded list can hold nested lists.
// Lists compare by value; a replayed recording equals itself at once.
struct OpBox {
  Op V;
  friend bool operator==(const OpBox&, const OpBox&) = default;
};

inline bool operator==(const CallListOp& a, const CallListOp& b) {
  if (a.List == b.List) return true;
  if (!a.List || !b.List) return false;
  return *a.List == *b.List;
}

class Ops;

// Recorded operations, replayed by Add as many times as wanted.
class CallOp {
 public:
  CallOp() = default;
  void Add(Ops& ops) const;
  bool Empty() const { return !list_ || list_->empty(); }

 private:
  friend class Macro;
  std::shared_ptr<const std::vector<OpBox>> list_;
};

class Macro {
 public:
  // Ends the recording: the operations added since Record leave the list and
  // become the returned CallOp. Recordings nest (stop the inner one first).
  CallOp Stop();

 private:
  friend class Ops;
  Macro(Ops* ops, size_t start) : ops_(ops), start_(start) {}
  Ops* ops_;
  size_t start_;
};

class Ops {
 public:
  void Add(Op op) { list_.push_back(OpBox{std::move(op)}); }
  const std::vector<OpBox>& List() const { return list_; }
  void Reset() { list_.clear(); }
  size_t Size() const { return list_.size(); }
  Macro Record() { return Macro(this, list_.size()); }
  friend bool operator==(const Ops& a, const Ops& b) { return a.list_ == b.list_; }

  // Every operation with nested calls expanded, together with the transform
  // in force; for tests and simple back ends.
  struct Flat {
    const gfx::Op* Op;
    Affine T;
  };
  std::vector<Flat> Flatten() const;

 private:
  friend class Macro;
  std::vector<OpBox> list_;
};

// Pops its transform on destruction (or at Pop).
class TransformStack {
 public:
  TransformStack(Ops& ops, Affine t) : ops_(&ops) { ops.Add(PushTransformOp{t}); }
  TransformStack(const TransformStack&) = delete;
  TransformStack& operator=(const TransformStack&) = delete;
  ~TransformStack() { Pop(); }
  void Pop() {
    if (ops_) ops_->Add(PopTransformOp{});
    ops_ = nullptr;
  }

 private:
  Ops* ops_;
};

class ClipStack {
 public:
  ClipStack(Ops& ops, RRect r) : ops_(&ops) { ops.Add(PushClipOp{r}); }
  ClipStack(const ClipStack&) = delete;
  ClipStack& operator=(const ClipStack&) = delete;
  ~ClipStack() { Pop(); }
  void Pop() {
    if (ops_) ops_->Add(PopClipOp{});
    ops_ = nullptr;
  }

 private:
  Ops* ops_;
};

inline TransformStack PushOffset(Ops& ops, Point p) { return TransformStack(ops, Affine::Offset(p)); }
inline ClipStack PushClip(Ops& ops, const Rect& r, float radius = 0) { return ClipStack(ops, RRect::Of(ToF(r), radius)); }

// Convenience: fill a rectangle with a colour.
inline void FillRect(Ops& ops, const Rect& r, NRGBA c) { ops.Add(FillRRectOp{RRect::Of(ToF(r), 0), c}); }

}  // namespace gfx
