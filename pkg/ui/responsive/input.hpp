// Pointer or touch: which kind of pointer the user works with, and growing
// controls to a finger-sized target in touch mode.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/ui/gfx/context.hpp"

namespace responsive {

// The input mode: Pointer 0 (mouse or trackpad), Touch 1 (finger).
enum class Input : uint8_t { Pointer = 0, Touch = 1 };

// "Touch" for Touch, "Pointer" for every other value.
std::string String(Input in);

// The minimum touch target, dp.
inline constexpr float kTouchTarget = 44;

// In Touch mode the minimum height becomes max(min, min(max, 44 dp));
// in Pointer mode the context comes back unchanged.
gfx::Context Grow(Input in, gfx::Context ctx);
// The same on the horizontal axis.
gfx::Context GrowWidth(Input in, gfx::Context ctx);

// Follows the source of the most recent press anywhere in the window. The
// application owns one for the window: Update at the start of each frame,
// Add at its end with the window's constraints.
class InputTracker {
 public:
  // Reads the presses that reached the tracker since the last frame, in
  // order; the mode follows the last one's source (unchanged without one).
  Input Update(const gfx::Context& ctx);
  // Registers the tracker over (0,0)..max as a pass-through area taking
  // presses only; laid out last, it lies above everything and every event
  // still reaches the widgets beneath.
  void Add(const gfx::Context& ctx) const;

 private:
  Input input_ = Input::Pointer;
  gfx::Tag tag_ = gfx::Tag::New();
};

}  // namespace responsive
