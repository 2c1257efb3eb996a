/*
 * Turns requested options into a complete, immutable record and publishes it through one atomic
 * pointer. Setting options validates a copy, resolves its palette name against the scheme table
 * and swaps the pointer, while readers load whichever record is current. Each scheme starts from
 * the default 256-colour table, built on first use, and may replace its first 16 entries.
 */
#include "pkg/terminal/emuoptions.hpp"

#include <fmt/format.h>

#include <atomic>

namespace terminal {

namespace {

// Unpacks red, green and blue from the high byte down, fully opaque: 0xCD0000 gives 205, 0, 0.
constexpr NRGBA rgb(uint32_t v) { return NRGBA{uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v), 0xFF}; }

// With hasBase false the default table's first 16 colours stay; with hasColours false fg and bg
// are not read.
struct Scheme {
  std::string_view name;
  bool hasBase;
  std::array<uint32_t, 16> base;
  bool hasColours;
  uint32_t fg, bg;
};

constexpr std::array<uint32_t, 16> kXtermBase = {
    0x000000, 0xCD0000, 0x00CD00, 0xCDCD00, 0x0000EE, 0xCD00CD, 0x00CDCD, 0xE5E5E5,
    0x7F7F7F, 0xFF0000, 0x00FF00, 0xFFFF00, 0x5C5CFF, 0xFF00FF, 0x00FFFF, 0xFFFFFF};

constexpr Scheme kSchemes[] = {
    {"xterm", false, kXtermBase, false, 0, 0},
    {"vga", true,
     {0x000000, 0xAA0000, 0x00AA00, 0xAA5500, 0x0000AA, 0xAA00AA, 0x00AAAA, 0xAAAAAA, 0x555555, 0xFF5555, 0x55FF55,
      0xFFFF55, 0x5555FF, 0xFF55FF, 0x55FFFF, 0xFFFFFF},
     true, 0xAAAAAA, 0x000000},
    {"tango", true,
     {0x000000, 0xCC0000, 0x4E9A06, 0xC4A000, 0x3465A4, 0x75507B, 0x06989A, 0xD3D7CF, 0x555753, 0xEF2929, 0x8AE234,
      0xFCE94F, 0x729FCF, 0xAD7FA8, 0x34E2E2, 0xEEEEEC},
     true, 0xD3D7CF, 0x2E3436},
    {"solarized", true,
     {0x073642, 0xDC322F, 0x859900, 0xB58900, 0x268BD2, 0xD33682, 0x2AA198, 0xEEE8D5, 0x002B36, 0xCB4B16, 0x586E75,
      0x657B83, 0x839496, 0x6C71C4, 0x93A1A1, 0xFDF6E3},
     true, 0x839496, 0x002B36},
};

Palette256 buildDefault() {
  Palette256 p{};
  for (int i = 0; i < 16; i++) p[size_t(i)] = rgb(kXtermBase[size_t(i)]);
  static constexpr uint8_t kLevels[6] = {0x00, 0x5F, 0x87, 0xAF, 0xD7, 0xFF};
  for (int r = 0; r < 6; r++) {
    for (int g = 0; g < 6; g++) {
      for (int b = 0; b < 6; b++) {
        // The cube follows the 16 base colours with blue varying fastest: r=5, g=0, b=0 lands on
        // 196, pure red.
        p[size_t(16 + 36 * r + 6 * g + b)] = NRGBA{kLevels[r], kLevels[g], kLevels[b], 0xFF};
      }
    }
  }
  // Greys run from 8 at index 232 to 238 at index 255.
  for (int i = 0; i < 24; i++) {
    auto v = uint8_t(8 + 10 * i);
    p[size_t(232 + i)] = NRGBA{v, v, v, 0xFF};
  }
  return p;
}

std::shared_ptr<const Options> makeOptions(const Options& o, std::vector<std::string>* warnings) {
  auto n = std::make_shared<Options>(o);
  // Zero is replaced before the range check, so asking for the default gives no warning, whereas
  // 50 warns and becomes 10000.
  if (n->Scrollback == 0) n->Scrollback = DefaultScrollback;
  if (n->Scrollback < MinScrollback || n->Scrollback > MaxScrollback) {
    n->Scrollback = DefaultScrollback;
    if (warnings) {
      warnings->push_back(fmt::format("the history must be between {} and {} lines; using {}", MinScrollback,
                                      MaxScrollback, DefaultScrollback));
    }
  }
  Palette256 pal;
  std::optional<Colours> colours;
  if (n->Palette.empty()) n->Palette = "xterm";
  if (!paletteScheme(n->Palette, pal, colours)) {
    if (warnings) {
      // %q: the name in double quotes with special characters escaped.
      std::string q = "\"";
      // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, are not taken for control
      // characters and pass unchanged.
      for (unsigned char ch : n->Palette) {
        if (ch == '"' || ch == '\\') {
          q += '\\';
          q += char(ch);
        } else if (ch < 0x20 || ch == 0x7F) {
          q += fmt::format("\\x{:02x}", ch);
        } else {
          q += char(ch);
        }
      }
      q += '"';
      warnings->push_back(fmt::format("there is no palette {}; using {}", q, "xterm"));
    }
    n->Palette = "xterm";
    // The failed lookup left pal unset, so it is filled here from a name the table does hold.
    paletteScheme("xterm", pal, colours);
  }
  n->palette = std::make_shared<const Palette256>(pal);
  n->colours = colours;
  return n;
}

std::atomic<std::shared_ptr<const Options>>& current() {
  // A function-local static is initialised on first call, so a caller running during static
  // initialisation still finds valid defaults.
  static std::atomic<std::shared_ptr<const Options>> c{makeOptions(Options{}, nullptr)};
  return c;
}

}  // namespace

const Palette256& defaultPalette() {
  static const Palette256 p = buildDefault();
  return p;
}

bool paletteScheme(std::string_view name, Palette256& pal, std::optional<Colours>& colours) {
  for (const Scheme& s : kSchemes) {
    if (s.name != name) continue;
    // Copying the whole table first gives all schemes the same cube and greys. An unknown name
    // never gets here and leaves both outputs untouched.
    pal = defaultPalette();
    if (s.hasBase) {
      for (size_t i = 0; i < 16; i++) pal[i] = rgb(s.base[i]);
    }
    colours.reset();
    if (s.hasColours) colours = Colours{rgb(s.fg), rgb(s.bg)};
    return true;
  }
  return false;
}

std::vector<std::string> SetOptions(const Options& o) {
  std::vector<std::string> warnings;
  // Readers holding the previous record keep it alive through their own pointer.
  current().store(makeOptions(o, &warnings));
  return warnings;
}

std::shared_ptr<const Options> currentOptions() { return current().load(); }

GraphicsPolicy graphicsPolicy() { return GraphicsPolicy{}; }

}  // namespace terminal
