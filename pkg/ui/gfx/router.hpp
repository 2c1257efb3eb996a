// Routes input to the tags that asked for it.
//
// After each frame the router reads the frame's InputOps and CursorOps (with
// their transforms and clips) as the hit areas for the events that come
// before the next frame. Each kind of pointer event goes to the topmost area
// under the pointer that takes that kind (areas that do not are transparent
// to it), and to the pass-through areas above that one. Presses go to the
// topmost area under the pointer that takes presses, which then hold the
// pointer (capture) until every button is up: drags and the release go to
// them even outside their areas. Moves go to the areas under the pointer,
// with Enter and Leave as the set under the pointer changes. Keys and text go
// to the focused tag (to the zero Tag when none has focus).
//
// Events wait in a pending queue until the next frame begins (BeginFrame);
// during the frame each tag takes its own (Take); what a frame leaves
// untaken is dropped when the next begins. UI thread only.
#pragma once

#include <unordered_map>
#include <vector>

#include "pkg/ui/gfx/event.hpp"
#include "pkg/ui/gfx/ops.hpp"

namespace gfx {

class Router {
 public:
  // The frame's events become current; new ones wait for the next frame.
  void BeginFrame();
  // Reads the frame's hit areas and pointer shapes.
  void EndFrame(const Ops& ops);
  std::vector<Event> Take(Tag t);

  // Pointer input in window pixels. Kind is Press, Release, Move (Drag is
  // derived from held buttons), Scroll, or Leave (the pointer left the
  // window) or Cancel (the window lost a press in progress).
  void Pointer(PointerEvent e);
  void Key(const KeyEvent& k);
  void Text(const TextEvent& t);
  // The window gained or lost the keyboard focus.
  void WindowFocus(bool on);
  void Deliver(Tag t, Event e);  // straight to a tag (paste data)

  void Focus(Tag t);
  Tag Focused() const { return focus_; }
  // t keeps the pointer alone until the buttons are up; the other holders
  // get Cancel. Nothing when t does not hold it.
  void Claim(Tag t);
  // The pointer shape for the pointer's last position.
  gfx::Cursor Cursor() const;
  // True when events wait for the next frame.
  bool Pending() const { return !pending_.empty(); }

  struct Area {
    gfx::Tag Tag;
    RectF Bounds;  // window pixels, clipped
    Affine ToLocal;
    uint32_t Mask;
    bool PassThrough;
  };
  const std::vector<Area>& Areas() const { return areas_; }

 private:
  std::vector<size_t> hits(PointF p, uint32_t kindMask) const;
  void send(const Area& a, PointerEvent e);
  void hover(const PointerEvent& e);

  std::vector<Area> areas_;
  struct CursorArea {
    RectF Bounds;
    gfx::Cursor C;
  };
  std::vector<CursorArea> cursors_;
  std::unordered_map<uint64_t, std::vector<Event>> pending_, current_;
  std::vector<Tag> grab_;     // holders of the pointer while buttons are down
  std::vector<Tag> hovered_;  // tags whose areas are under the pointer
  uint8_t buttons_ = 0;
  PointF last_{-1e9f, -1e9f};
  Tag focus_;
  bool windowFocus_ = true;
};

}  // namespace gfx
