// The layout context of a frame: constraints, pixel scale, the operation
// list, the frame time and the window's services (events, focus, clipboard,
// frame requests, pointer shapes).
//
// Widgets are functions Dimensions(Context) laid out once per frame on the UI
// thread; they take the context by value and hand modified copies to their
// children. A context without services (Queue == nullptr) lays out into ops
// only: it delivers no events and drops commands (off-screen layout, tests).
#pragma once

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "pkg/ui/gfx/event.hpp"
#include "pkg/ui/gfx/geom.hpp"
#include "pkg/ui/gfx/ops.hpp"

namespace gfx {

// Minimum and maximum size a widget may take, in pixels.
struct Constraints {
  Point Min, Max;
  static Constraints Exact(Point p) { return {p, p}; }
  static Constraints Loose(Point max) { return {{0, 0}, max}; }
  // p limited to the constraints.
  Point Constrain(Point p) const {
    return {std::clamp(p.X, Min.X, std::max(Min.X, Max.X)), std::clamp(p.Y, Min.Y, std::max(Min.Y, Max.Y))};
  }
  friend bool operator==(const Constraints&, const Constraints&) = default;
};

// The size a widget took, and its baseline (distance from the bottom edge to
// the baseline of its text, 0 for none).
struct Dimensions {
  Point Size;
  int Baseline = 0;
  friend bool operator==(const Dimensions&, const Dimensions&) = default;
};

// Pixels per dp (device-independent length) and per sp (text size).
struct Metric {
  float PxPerDp = 1, PxPerSp = 1;
  // Whole pixels, rounded to nearest (halves away from zero).
  int Dp(float v) const { return int(std::lround(v * PxPerDp)); }
  int Sp(float v) const { return int(std::lround(v * PxPerSp)); }
  float DpF(float v) const { return v * PxPerDp; }
  float SpF(float v) const { return v * PxPerSp; }
  friend bool operator==(const Metric&, const Metric&) = default;
};

// What the window offers a frame besides drawing. Implemented by the window
// (and by fakes in tests); called on the UI thread during layout.
class Queue {
 public:
  virtual ~Queue() = default;
  // Takes the events routed to t since the last frame, in order.
  virtual std::vector<Event> Events(Tag t) = 0;
  // Moves the keyboard focus to t (a zero Tag clears it). The old and new
  // holders receive FocusEvents at the next frame.
  virtual void Focus(Tag t) = 0;
  virtual Tag Focused() const = 0;
  // Asks for the clipboard's text: it arrives as a PasteEvent for t.
  virtual void ReadClipboard(Tag t) = 0;
  virtual void WriteClipboard(const std::string& text) = 0;
  // Asks for a frame at the given time (now or in the past: at once).
  virtual void InvalidateAt(std::chrono::system_clock::time_point t) = 0;
  // Shows or hides an on-screen keyboard where the platform has one.
  virtual void ShowTextInput(bool on) = 0;
  // The pointer held by several areas (a pass-through list over its rows)
  // goes to t alone; the others receive Cancel. For gestures that turn out
  // to be a scroll.
  virtual void ClaimPointer(Tag t) {}
};

struct Context {
  gfx::Constraints Constraints;
  gfx::Metric Metric;
  gfx::Ops* Ops = nullptr;
  std::chrono::system_clock::time_point Now;
  gfx::Queue* Queue = nullptr;

  int Dp(float v) const { return Metric.Dp(v); }
  int Sp(float v) const { return Metric.Sp(v); }
  std::vector<Event> Events(Tag t) const { return Queue ? Queue->Events(t) : std::vector<Event>{}; }
  void Focus(Tag t) const {
    if (Queue) Queue->Focus(t);
  }
  bool Focused(Tag t) const { return Queue && Queue->Focused() == t; }
  void Invalidate() const {
    if (Queue) Queue->InvalidateAt(Now);
  }
  void InvalidateAt(std::chrono::system_clock::time_point t) const {
    if (Queue) Queue->InvalidateAt(t);
  }
  void ReadClipboard(Tag t) const {
    if (Queue) Queue->ReadClipboard(t);
  }
  void WriteClipboard(const std::string& s) const {
    if (Queue) Queue->WriteClipboard(s);
  }
  // Registers r (in the current transform) as an input area of t.
  void Input(Tag t, const Rect& r, uint32_t mask = MaskAllPointer, bool passThrough = false) const {
    Ops->Add(InputOp{t, ToF(r), mask, passThrough});
  }
  void SetCursor(const Rect& r, gfx::Cursor c) const { Ops->Add(CursorOp{ToF(r), c}); }
  // A copy with constraints c.
  Context With(gfx::Constraints c) const {
    Context x = *this;
    x.Constraints = c;
    return x;
  }
  // A copy whose operations go to another list (measuring, recording).
  Context WithOps(gfx::Ops* o) const {
    Context x = *this;
    x.Ops = o;
    return x;
  }
};

// A widget lays itself out in the context and reports its size.
using Widget = std::function<Dimensions(Context)>;

}  // namespace gfx
