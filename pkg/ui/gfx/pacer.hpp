// FramePacer: when the window draws the frame that other threads asked for.
//
// Invalidations from other threads (host output, posted tasks) do not draw
// at once: a frame is held back a short delay, which starts again with every
// further invalidation, so that a host pouring output is shown once in its
// latest state rather than in many intermediate ones; the hold never passes
// one display refresh, and such frames come at most once per refresh.
// Input (keys, pointer, window events) is drawn at once, and so is the
// first frame of output after it: the echo of a typed key is not held back.
// Output that keeps coming for a while (a flood: `cat` of a large file) is
// drawn less often still, so that drawing frames nobody can read does not
// take the CPU that reading the flood needs; a typed key's echo is not.
// For the same reason a frame that was slow to draw and show (a whole
// window on a software renderer, a busy machine) is followed by output's
// next frame only after a few times its cost, and during a flood after
// twenty times its cost. On a software renderer a frame's drawing threads
// also take the processors the kernel's pseudo-terminal work would run on: a
// host's output then moves at a quarter of its speed while a frame is
// drawn, so a flood's frames must take a small share of the time, from
// soon after it begins (a 40 MB `cat` lasts well under a second).
//
// Pure: times come from the caller, so the rules are tested without a
// window. Used by the window loop on the UI thread only.
#pragma once

#include <algorithm>
#include <chrono>

namespace gfx {

class FramePacer {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    Clock::duration Refresh = std::chrono::microseconds(16667);  // one display refresh
    Clock::duration Delay = std::chrono::milliseconds(3);        // the repaint delay
    // Output that follows input by at most this is the input's echo.
    Clock::duration Echo = std::chrono::milliseconds(250);
    // Output that has kept coming, frame after frame, for this long is a
    // flood: its frames come at most once per FloodEvery.
    Clock::duration Flood = std::chrono::milliseconds(50);
    Clock::duration FloodEvery = std::chrono::milliseconds(50);
    // Output's next frame comes no sooner than this many times the last
    // frame's cost after it (drawing takes at most about a sixth of the
    // time; in a flood, FloodSlowFrame times: about a twentieth), and never
    // later than SlowFrameWait after it for that reason.
    int SlowFrame = 5;
    int FloodSlowFrame = 20;
    Clock::duration SlowFrameWait = std::chrono::milliseconds(500);
  };

  FramePacer() = default;
  explicit FramePacer(Options o) : options_(o) {}

  // An invalidation from another thread was seen at now.
  void Output(Clock::time_point now) {
    if (!pending_) {
      pending_ = true;
      since_ = now;
      // A pause longer than a flood's frame interval ends the run; the
      // first output ever starts one.
      if (!busy_ || !drawn_ || now - last_ > std::max(options_.FloodEvery, options_.Refresh) + options_.Refresh) {
        busySince_ = now;
        busy_ = true;
      }
    }
  }
  // The user acted at now (the frame for it is drawn at once by the caller).
  void Input(Clock::time_point now) { inputAt_ = now; echo_ = true; }

  bool Pending() const { return pending_; }
  // When the pending output's frame is due, given the time of the latest
  // invalidation; clock::time_point::max() when no output is pending.
  Clock::time_point Due(Clock::time_point lastOutput) const {
    if (!pending_) return Clock::time_point::max();
    if (echo_ && since_ - inputAt_ <= options_.Echo) return since_;
    auto due = std::min(std::max(lastOutput, since_) + options_.Delay, since_ + options_.Refresh);
    const bool flood = since_ - busySince_ >= options_.Flood;
    auto every = flood ? std::max(options_.FloodEvery, options_.Refresh) : options_.Refresh;
    auto slow = (flood ? options_.FloodSlowFrame : options_.SlowFrame) * cost_;
    if (drawn_) due = std::max(due, last_ + std::max(every, std::min(slow, options_.SlowFrameWait)));
    return due;
  }
  // A frame started at now: it shows all output seen so far.
  void Drawn(Clock::time_point now) {
    // Output that was already waiting when the user acted is not the echo.
    if (pending_ && since_ >= inputAt_) echo_ = false;
    pending_ = false;
    drawn_ = true;
    last_ = now;
  }
  // The frame last started took cost from its start until it was shown.
  void Took(Clock::duration cost) { cost_ = cost; }
  void SetRefresh(Clock::duration r) {
    if (r > Clock::duration::zero()) options_.Refresh = r;
  }

 private:
  Options options_;
  bool pending_ = false;
  Clock::time_point since_{};  // first output not yet drawn
  bool echo_ = false;          // input seen; its echo not drawn yet
  Clock::time_point inputAt_{};
  bool drawn_ = false;
  Clock::time_point last_{};       // start of the last frame
  Clock::duration cost_{};         // what the last frame took
  bool busy_ = false;              // a run of output has begun
  Clock::time_point busySince_{};  // start of the current run of output
};

}  // namespace gfx
