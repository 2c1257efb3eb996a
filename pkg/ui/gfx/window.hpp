// The window: SDL2 with an OpenGL 3.3 core context, and its event loop.
//
// The loop sleeps in SDL_WaitEvent until something happens: an input or
// window event, an invalidation from another thread, or the time of a frame
// that a widget asked for. It never spins: with nothing to do it uses no CPU.
// Each frame: the router's pending events become current, the frame
// function lays the window out into an operation list, the router reads the
// list's input areas, the renderer draws it and the buffers swap.
//
// Pacing (FramePacer): input and window events are drawn at once; a frame
// that other threads ask for waits a short repaint delay (restarted by each
// further request, never longer than a refresh) and such frames come at most
// once per display refresh. A frame is compared with the one on screen
// (gfx::Damage): only the part that differs is drawn again, and a frame that
// draws the same pixels is neither drawn nor swapped. Where GLX can copy a
// part of the back buffer to the window (x11present.hpp), a frame whose
// damage is a part of the window is presented by copying that part alone
// instead of swapping; frames after a resize, and those the X server would
// not copy, are swapped whole.
//
// Threads: the window, its frames and everything they touch belong to the
// thread that opened it (the UI thread). Other threads only hold the
// Invalidator, whose Invalidate wakes the loop for one frame; any number of
// calls before that frame starts leave exactly one SDL event pending, so a
// host pouring output wakes the loop once per frame, not once per chunk.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/result.hpp"
#include "pkg/ui/gfx/context.hpp"
#include "pkg/ui/gfx/image.hpp"
#include "pkg/ui/gfx/keymap.hpp"
#include "pkg/ui/gfx/pacer.hpp"
#include "pkg/ui/gfx/router.hpp"

namespace gfx {

// Clipboard text longer than this is cut when read.
inline constexpr size_t kMaxClipboardBytes = 16 << 20;
// Pixels of scrolling per wheel notch, in dp.
inline constexpr float kScrollDpPerNotch = 48;

// Wakes a window's loop from any thread, coalesced.
class Invalidator {
 public:
  // A new wake-up channel; needs SDL's event subsystem (SDL_INIT_EVENTS).
  static std::shared_ptr<Invalidator> New();
  // Asks for a frame. Pushes one SDL event unless one is already pending
  // (pushed and its frame not yet started).
  void Invalidate();
  // A frame is starting and shows everything asked for so far: the next
  // Invalidate pushes again.
  void Consumed() { pending_.store(false, std::memory_order_release); }
  // When Invalidate was last called (the repaint delay starts from it).
  std::chrono::steady_clock::time_point LastAt() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastAt_.load()));
  }
  // No more events after this (the window is closing).
  void Close();
  uint32_t EventType() const { return type_; }
  // How many SDL events Invalidate pushed so far.
  uint64_t Pushed() const { return pushed_.load(); }

 private:
  std::atomic<bool> pending_{false};
  std::atomic<uint64_t> pushed_{0};
  std::atomic<std::chrono::steady_clock::rep> lastAt_{0};
  std::mutex mu_;  // orders pushes against Close
  bool closed_ = false;
  uint32_t type_ = 0;
};

struct WindowOptions {
  std::string Title;
  float Width = 1000, Height = 760;        // dp
  float MinWidth = 480, MinHeight = 400;   // dp
  bool Hidden = false;                     // tests: never shown
  NRGBA Background{0, 0, 0, 255};          // cleared before each frame
};

// Files or text dropped on the window.
struct DropEvent {
  std::vector<std::string> Files;
  std::string Text;
  Point Position;  // window pixels, where known
};

class Window final : public Queue {
 public:
  // Initialises SDL's video and opens the window (UI thread).
  static base::Result<std::unique_ptr<Window>> Open(const WindowOptions& o);
  ~Window() override;

  std::shared_ptr<gfx::Invalidator> Invalidator() const { return inv_; }

  // Runs frames until the window is closed by the user or by Close; may be
  // called again afterwards (the window stays open until destroyed).
  // frame lays the window out; the context's constraints are exactly the
  // window's drawable size.
  base::Result<void> Run(const std::function<void(Context)>& frame);
  // Ends Run after the current frame (UI thread; other threads invalidate
  // after setting their own flag).
  void Close() { closing_ = true; }

  void SetTitle(const std::string& t);
  // Called on the UI thread for each drop.
  std::function<void(const DropEvent&)> OnDrop;

  // Draws ops into a picture with this window's GL context (screenshots).
  base::Result<Image> DrawToImage(const Ops& ops, Point size, NRGBA clear);

  // Takes a picture of the whole window as the next frame leaves it (a frame
  // is asked for); done runs on the UI thread after that frame.
  void CaptureNextFrame(std::function<void(base::Result<Image>)> done);

  // Counters for tests and benchmarks.
  struct Stats {
    uint64_t Frames = 0;
    uint64_t Wakeups = 0;  // returns from waiting
    uint64_t Drawn = 0;    // frames drawn (the others equalled the screen)
    uint64_t Pixels = 0;   // pixels drawn again in those frames (their damage)
    uint64_t Partial = 0;  // frames presented by copying their damage alone (no swap)
  };
  Stats Counters() const { return stats_; }
  // Whether frames can be presented in part (see x11present.hpp).
  bool PresentsInPart() const;
  gfx::Metric Metric() const;

  // Queue
  std::vector<Event> Events(Tag t) override { return router_.Take(t); }
  void Focus(Tag t) override;
  Tag Focused() const override { return router_.Focused(); }
  void ReadClipboard(Tag t) override;
  void WriteClipboard(const std::string& text) override;
  void InvalidateAt(std::chrono::system_clock::time_point t) override;
  void ShowTextInput(bool on) override;
  void ClaimPointer(Tag t) override { router_.Claim(t); }

  struct Impl;

 private:
  Window() = default;
  void handle(const SDL_Event& e);
  void frame(const std::function<void(Context)>& f);

  std::unique_ptr<Impl> impl_;
  std::shared_ptr<gfx::Invalidator> inv_;
  Router router_;
  KeyNormalizer keys_;
  Stats stats_;
  std::vector<std::function<void(base::Result<Image>)>> captures_;
  bool closing_ = false;
  unsigned long clipOwner_ = 0;  // X11: the selection owner our last copy made
  bool needFrame_ = true;
  bool mustDraw_ = true;  // the screen lost what it showed (exposed, resized) or a capture waits
  FramePacer pacer_;
  Point shownSize_;
  std::chrono::system_clock::time_point nextAt_ = std::chrono::system_clock::time_point::max();
};

}  // namespace gfx
