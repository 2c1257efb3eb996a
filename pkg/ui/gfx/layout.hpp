// Layout primitives: insets, stacks, flexible rows and columns, alignment.
//
// Each measures its children by laying them out into a recording (Macro) and
// then replays them at their places, so a child draws exactly once.
#pragma once

#include <vector>

#include "pkg/ui/gfx/context.hpp"

namespace gfx {

enum class Axis : uint8_t { Horizontal, Vertical };
// Where children sit across the main axis, or inside a larger area.
enum class Alignment : uint8_t { Start, End, Middle, Baseline };
// A compass point or the centre, for Stack and Direction.
enum class Direction : uint8_t { NW, N, NE, E, SE, S, SW, W, Center };
// How Flex spends the space that its children leave.
enum class Spacing : uint8_t { End, Start, Sides, Around, Between, Evenly };

// Lays w out with its top-left corner at p (in the current transform).
void Place(const Context& ctx, Point p, const CallOp& call);

// Space around a widget, in dp.
struct Inset {
  float Top = 0, Bottom = 0, Left = 0, Right = 0;
  static Inset Uniform(float v) { return {v, v, v, v}; }
  Dimensions Layout(const Context& ctx, const Widget& w) const;
};

// Lays w out with no minimum and places it inside the constraints' minimum
// (or its own size when larger) at the direction given.
Dimensions Align(const Context& ctx, Direction d, const Widget& w);

// A child of a Stack: Stacked children are laid out first, free within the
// constraints; Expanded children then get the stacked children's size as
// their minimum (a background fills what the content takes).
struct StackChild {
  bool Expanded = false;
  Widget W;
};
inline StackChild Stacked(Widget w) { return {false, std::move(w)}; }
inline StackChild Expanded(Widget w) { return {true, std::move(w)}; }

struct Stack {
  Direction Alignment = Direction::NW;
  Dimensions Layout(const Context& ctx, const std::vector<StackChild>& children) const;
};

// A child of a Flex: Rigid children take what they need first; Flexed
// children share what is left by weight and are given exactly their share.
struct FlexChild {
  bool Flex = false;
  float Weight = 0;
  Widget W;
};
inline FlexChild Rigid(Widget w) { return {false, 0, std::move(w)}; }
inline FlexChild Flexed(float weight, Widget w) { return {true, weight, std::move(w)}; }

// A row (Horizontal) or column (Vertical) of children.
struct Flex {
  gfx::Axis Axis = gfx::Axis::Horizontal;
  gfx::Spacing Spacing = gfx::Spacing::End;
  gfx::Alignment Alignment = gfx::Alignment::Start;
  float WeightSum = 0;  // 0: the sum of the children's weights
  Dimensions Layout(const Context& ctx, const std::vector<FlexChild>& children) const;
};

// A widget that takes the constraints' minimum size and draws nothing.
Dimensions Empty(const Context& ctx);
// A fixed-size gap (dp), within the constraints.
Widget Spacer(float wDp, float hDp);

}  // namespace gfx
