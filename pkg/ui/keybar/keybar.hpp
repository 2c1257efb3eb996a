// The key bar: a list of labelled keys that runs a key's action when it is
// clicked or tapped, in one of three styles (desktop function-key slots, a
// touch row that scrolls sideways, a grid of equal cells).
//
// Immediate-mode: the owner sets Keys, Style and InputMode before every
// frame and calls Layout. Clicks that arrive between two frames were aimed
// at the keys the earlier frame showed, so they are resolved against that
// list (kept as shown_), never against the list the owner built afterwards:
// a page switch that changes what index 4 means cannot turn the PF5 the user
// saw into PF17. After every action the bar asks for a frame, so the state
// an action changed is on screen before the next click.
//
// UI thread only; actions run inside Update/Layout.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/ui/gfx/clickable.hpp"
#include "pkg/ui/gfx/context.hpp"
#include "pkg/ui/gfx/list.hpp"
#include "pkg/ui/responsive/input.hpp"
#include "pkg/ui/theme/theme.hpp"

namespace keybar {

// One key of the bar (not the session's key code).
struct Key {
  int F = 0;            // desktop style: function-key slot 1..10, 0 for none
  std::string Label;    // empty: not shown in the touch and cells styles, inactive
  std::string Icon;     // icon-font text drawn before the label; empty for none
  bool Danger = false;  // icon and label in the Danger colour
  bool Disabled = false;
  bool Active = false;  // touch and cells styles: shown in Pressed (a selected tab, a latched modifier)
  bool Break = false;   // cells style: starts a new row unless already first in its row
  std::function<void()> Run;
};

// Active keys react to clicks and hover: a label, not disabled, an action.
bool active(const Key& k);
// Icon colour and label colour of a shown key.
std::pair<gfx::NRGBA, gfx::NRGBA> colours(const Key& k);

enum Style : uint8_t { StyleDesktop = 0, StyleTouch = 1, StyleCells = 2 };

// The column and row of a key in the cells grid.
struct spot {
  int col = 0, row = 0;
};

// The cells grid of n labelled keys with the given Break flags, N columns:
// each key's place and the number of rows.
std::vector<spot> placeCells(const std::vector<bool>& breaks, int N, int* rows);
// Columns of the cells grid: (V + G) / (min(V, K) + G), within 1..count.
int cellColumns(int V, int G, int K, int count);

class Bar {
 public:
  responsive::Input InputMode = responsive::Input::Pointer;
  keybar::Style Style = StyleDesktop;
  std::vector<Key> Keys;

  // Runs the actions of the clicks made since the last frame on the keys
  // that frame showed. Layout calls it first; an owner that builds Keys
  // from state the actions change calls it before building them.
  void Update(const gfx::Context& ctx);
  // Update, then lays out the current Keys; returns the size taken.
  gfx::Dimensions Layout(const theme::Theme& th, const gfx::Context& ctx);

 private:
  gfx::Dimensions layoutCells(const theme::Theme& th, const gfx::Context& ctx);
  gfx::Dimensions layoutCell(const theme::Theme& th, const gfx::Context& ctx, int i);
  gfx::Dimensions layoutDesktop(const theme::Theme& th, const gfx::Context& ctx);
  gfx::Dimensions layoutSlot(const theme::Theme& th, const gfx::Context& ctx, int n, int key);
  gfx::Dimensions layoutTouch(const theme::Theme& th, const gfx::Context& ctx);
  gfx::Dimensions layoutTouchButton(const theme::Theme& th, const gfx::Context& ctx, int i);
  void fadeEdge(const gfx::Context& ctx, gfx::Point inner);

  std::vector<gfx::Clickable> clicks_;  // one per key, same index
  gfx::Clickable blank_;                // an empty desktop slot (never clickable)
  gfx::ListState list_;                 // the touch row's sideways position
  std::vector<Key> shown_;              // the keys the last frame drew, same index as clicks_
};

}  // namespace keybar
