/*
 * Turns a pointer shape's name into the window's cursor value by scanning a fixed table built at
 * compile time; it keeps no state between calls.
 */
#include "pkg/ui/terminalview/pointer.hpp"

#include <array>
#include <utility>

namespace terminalview {

std::optional<gfx::Cursor> cursorNamed(std::string_view name) {
  using C = gfx::Cursor;
  // The size must equal the number of rows: one too few fails to compile, while one too many
  // leaves a row with an empty name that an empty request would match.
  static constexpr std::array<std::pair<std::string_view, C>, 29> table{{
      {"default", C::Default},
      {"none", C::None},
      {"text", C::Text},
      {"vertical-text", C::VerticalText},
      {"pointer", C::Pointer},
      {"hand", C::Pointer},
      {"crosshair", C::Crosshair},
      {"move", C::Move},
      {"all-scroll", C::Move},
      {"grab", C::Grab},
      {"grabbing", C::Grabbing},
      {"not-allowed", C::NotAllowed},
      {"no-drop", C::NotAllowed},
      {"wait", C::Wait},
      {"progress", C::Progress},
      {"col-resize", C::ColResize},
      {"row-resize", C::RowResize},
      {"ew-resize", C::EastWestResize},
      {"ns-resize", C::NorthSouthResize},
      {"nesw-resize", C::NorthEastSouthWestResize},
      {"nwse-resize", C::NorthWestSouthEastResize},
      {"e-resize", C::EastResize},
      {"w-resize", C::WestResize},
      {"n-resize", C::NorthResize},
      {"s-resize", C::SouthResize},
      {"ne-resize", C::NorthEastResize},
      {"nw-resize", C::NorthWestResize},
      {"se-resize", C::SouthEastResize},
      {"sw-resize", C::SouthWestResize},
  }};
  // The match is exact and case-sensitive: "hand" gives Pointer, "Hand" gives nothing.
  for (const auto& [n, c] : table)
    if (n == name) return c;
  return std::nullopt;
}

}  // namespace terminalview
