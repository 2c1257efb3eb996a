// A window stand-in for widget tests, without SDL or a GPU: frames are laid
// out into an Ops list (the recording back end), events are routed by a real
// Router through the last frame's areas, the clipboard lives in memory and
// frame requests are recorded.
//
//   gfx::TestWindow w;
//   auto ctx = w.Begin({400, 300});   // frame 1
//   widget.Layout(ctx);
//   w.End();
//   w.Click(10, 10);                   // goes to frame 1's areas
//   ctx = w.Begin({400, 300});         // frame 2 sees the click
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "pkg/ui/gfx/context.hpp"
#include "pkg/ui/gfx/router.hpp"

namespace gfx {

class TestWindow : public Queue {
 public:
  gfx::Router Router;
  gfx::Ops Ops;
  std::string Clipboard;
  std::vector<std::chrono::system_clock::time_point> Requests;  // InvalidateAt calls
  bool TextInputShown = false;
  std::chrono::steady_clock::time_point Clock = std::chrono::steady_clock::now();

  // Starts a frame of the given pixel size: clears Ops and hands out the
  // events that came since the last frame.
  Context Begin(Point size, Metric m = {1, 1},
                std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) {
    Ops.Reset();
    Router.BeginFrame();
    Context c;
    c.Constraints = Constraints::Exact(size);
    c.Metric = m;
    c.Ops = &Ops;
    c.Now = now;
    c.Queue = this;
    return c;
  }
  // Ends the frame: its input areas take the next events.
  void End() { Router.EndFrame(Ops); }

  // Input, in window pixels. Each pointer event advances Clock by step.
  void Press(float x, float y, uint8_t button = ButtonPrimary, uint32_t mods = 0, Source s = Source::Mouse) {
    Router.Pointer(pointer(PointerKind::Press, x, y, button, mods, s));
  }
  void Release(float x, float y, uint8_t button = ButtonPrimary, uint32_t mods = 0, Source s = Source::Mouse) {
    Router.Pointer(pointer(PointerKind::Release, x, y, button, mods, s));
  }
  void Move(float x, float y, uint32_t mods = 0, Source s = Source::Mouse) {
    Router.Pointer(pointer(PointerKind::Move, x, y, 0, mods, s));
  }
  void Click(float x, float y, uint32_t mods = 0) {
    Press(x, y, ButtonPrimary, mods);
    Release(x, y, ButtonPrimary, mods);
  }
  void Scroll(float x, float y, float dy) {
    PointerEvent e = pointer(PointerKind::Scroll, x, y, 0, 0, Source::Mouse);
    e.Scroll = {0, dy};
    Router.Pointer(e);
  }
  void Key(const std::string& name, uint32_t mods = 0, KeyState st = KeyState::Press) {
    Router.Key(NamedKey(name, mods, st));
  }
  void Type(const std::string& text) { Router.Text(TextEvent{text}); }
  std::chrono::milliseconds Step{10};

  // Queue
  std::vector<Event> Events(Tag t) override { return Router.Take(t); }
  void Focus(Tag t) override { Router.Focus(t); }
  Tag Focused() const override { return Router.Focused(); }
  void ReadClipboard(Tag t) override { Router.Deliver(t, PasteEvent{Clipboard}); }
  void WriteClipboard(const std::string& text) override { Clipboard = text; }
  void InvalidateAt(std::chrono::system_clock::time_point t) override { Requests.push_back(t); }
  void ShowTextInput(bool on) override { TextInputShown = on; }
  void ClaimPointer(Tag t) override { Router.Claim(t); }

 private:
  PointerEvent pointer(PointerKind k, float x, float y, uint8_t button, uint32_t mods, Source s) {
    Clock += Step;
    PointerEvent e;
    e.Kind = k;
    e.Position = {x, y};
    e.Changed = button;
    e.Modifiers = mods;
    e.Source = s;
    e.Time = Clock;
    return e;
  }
};

}  // namespace gfx
