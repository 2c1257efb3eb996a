#pragma once
// A cell colour: the default colour, one of the 16 basic colours, an index of
// the 256-colour palette, or a direct RGB colour. Packed in 32 bits so a cell
// stays small: the kind in the top byte, the value in the low 24 bits.
#include <cstdint>

namespace vt {

enum class ColorKind : std::uint8_t { Default = 0, Basic = 1, Palette = 2, RGB = 3 };

struct Color {
  std::uint32_t bits = 0;

  static constexpr Color Default() { return Color{0}; }
  static constexpr Color Basic(int i) {
    return Color{(std::uint32_t(ColorKind::Basic) << 24) | std::uint32_t(i & 15)};
  }
  static constexpr Color Palette(int i) {
    return Color{(std::uint32_t(ColorKind::Palette) << 24) | std::uint32_t(i & 255)};
  }
  static constexpr Color RGB(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return Color{(std::uint32_t(ColorKind::RGB) << 24) | (std::uint32_t(r) << 16) |
                 (std::uint32_t(g) << 8) | b};
  }

  constexpr ColorKind kind() const { return ColorKind(bits >> 24); }
  constexpr bool is_default() const { return bits == 0; }
  // Basic 0-15 or palette 0-255.
  constexpr int index() const { return int(bits & 0xFF); }
  constexpr std::uint8_t r() const { return std::uint8_t(bits >> 16); }
  constexpr std::uint8_t g() const { return std::uint8_t(bits >> 8); }
  constexpr std::uint8_t b() const { return std::uint8_t(bits); }

  friend constexpr bool operator==(Color, Color) = default;
};

}  // namespace vt
