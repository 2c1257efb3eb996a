// The dark theme's named colours and sizes, shared by every widget.
#pragma once

#include "pkg/ui/gfx/color.hpp"

namespace theme {

using gfx::NRGBA;

inline constexpr NRGBA SelectionFill = gfx::RGBA(0x3D7BD6, 0x77);  // over selected cells
inline constexpr NRGBA FindMatch = gfx::RGBA(0xE8B32C, 0x88);      // over the current find match
inline constexpr NRGBA TerminalBg = gfx::RGB(0x0E1116);
inline constexpr NRGBA Bg = gfx::RGB(0x161920);
inline constexpr NRGBA TabBg = gfx::RGB(0x12151B);
inline constexpr NRGBA Surface = gfx::RGB(0x1A1E26);
inline constexpr NRGBA HoverBg = gfx::RGB(0x222733);
inline constexpr NRGBA Pressed = gfx::RGB(0x2B5CBB);
inline constexpr NRGBA FieldBg = gfx::RGB(0x0F1217);
inline constexpr NRGBA ButtonBg = gfx::RGB(0x252D3D);
inline constexpr NRGBA CardBg = gfx::RGB(0x1E232E);
inline constexpr NRGBA Border = gfx::RGB(0x30363D);
inline constexpr NRGBA CardBorder = gfx::RGB(0x485260);
inline constexpr NRGBA Text = gfx::RGB(0xF0F6FC);
inline constexpr NRGBA TextSecondary = gfx::RGB(0xC9D1D9);
inline constexpr NRGBA Muted = gfx::RGB(0x8B949E);
inline constexpr NRGBA White = gfx::RGB(0xFFFFFF);
inline constexpr NRGBA Accent = gfx::RGB(0x58A6FF);
inline constexpr NRGBA Success = gfx::RGB(0x3FB950);
inline constexpr NRGBA Warning = gfx::RGB(0xD29922);
inline constexpr NRGBA Danger = gfx::RGB(0xF85149);
inline constexpr NRGBA CheckMark = gfx::RGB(0x39C5CF);

// Text sizes (sp) and corner radii (dp).
inline constexpr float TextSmall = 11;
inline constexpr float TextBody = 13;
inline constexpr float TextTitle = 16;
inline constexpr float RadiusSmall = 4;
inline constexpr float RadiusMedium = 6;
inline constexpr float RadiusLarge = 8;

// Typeface keys of the embedded families.
inline constexpr const char* TerminalMono = "TerminalMono";
inline constexpr const char* IconTypeface = "Quindle Icons";

}  // namespace theme
