#pragma once
// Caps on every size that host output controls. Host output is untrusted: a
// value beyond a cap is saturated or the construct is dropped, never an error.
#include <cstddef>
#include <cstdint>

namespace vt {

// Control sequence parameters (ECMA-48 5.4.2): at most this many are kept,
// the rest are parsed and ignored; each value saturates at kMaxParamValue.
inline constexpr int kMaxParams = 32;
inline constexpr int kMaxParamValue = 65535;
// Intermediate bytes of one escape or control sequence; more drop the sequence.
inline constexpr int kMaxIntermediates = 2;
// Body of one OSC string; a longer string is dropped whole.
inline constexpr std::size_t kMaxOscBytes = 16 * 1024;
// Body of one DCS string the engine reads (requests); a longer one is dropped.
inline constexpr std::size_t kMaxDcsBytes = 256;
// Hyperlink targets (OSC 8) and window titles beyond these lengths are ignored.
inline constexpr std::size_t kMaxLinkBytes = 8 * 1024;
inline constexpr std::size_t kMaxTitleBytes = 4 * 1024;
// Titles saved with XTWINOPS 22 and restored with 23.
inline constexpr std::size_t kMaxTitleStack = 10;
// One grapheme cluster's UTF-8 text; marks beyond it are dropped (zalgo text).
inline constexpr std::size_t kMaxGraphemeBytes = 64;
// Distinct multi-code-point graphemes, hyperlink targets and (link, underline
// colour) pairs alive at once. Tables are garbage-collected against the grid
// when full; what still does not fit falls back to the base character or no link.
inline constexpr std::uint32_t kMaxGraphemes = 1u << 20;
inline constexpr std::uint32_t kMaxLinks = 1u << 16;
inline constexpr std::uint32_t kMaxExtras = 65535;
// Grid size accepted from the caller (resize) and scrollback capacity.
inline constexpr int kMaxColumns = 2000;
inline constexpr int kMaxRows = 1000;
inline constexpr std::size_t kMaxScrollbackLines = 1u << 20;
// Default scrollback capacity of a new engine, in lines.
inline constexpr std::size_t kDefaultScrollbackLines = 10000;

}  // namespace vt
