/*
 * Pairs each embedded font array with its separately linked size in a span, since an extern array
 * of unknown bound carries no length; no bytes are copied.
 */
#include "pkg/ui/gfx/fonts.hpp"

namespace gfx::fonts {
extern const unsigned char monoRegular[];
extern const std::size_t monoRegular_size;
extern const unsigned char monoBold[];
extern const std::size_t monoBold_size;
extern const unsigned char icons[];
extern const std::size_t icons_size;

std::span<const unsigned char> MonoRegular() { return {monoRegular, monoRegular_size}; }
std::span<const unsigned char> MonoBold() { return {monoBold, monoBold_size}; }
std::span<const unsigned char> Icons() { return {icons, icons_size}; }
}  // namespace gfx::fonts
