#include "pkg/ui/theme/theme.hpp"

#include <cmath>
#include <mutex>

#include <png.h>

#include "pkg/base/text.hpp"
#include "pkg/ui/gfx/fonts.hpp"
#include "pkg/ui/gfx/layout.hpp"

namespace theme {

namespace embedded {
extern const unsigned char appIcon[];
extern const std::size_t appIcon_size;
}  // namespace embedded

gfx::Label Theme::Label(float sizeSp, NRGBA c) const {
  gfx::Label l;
  l.Shaper = Shaper.get();
  l.Font = {Face};
  l.Size = sizeSp;
  l.Color = c;
  return l;
}

const std::vector<gfx::FontFace>& FontCollection() {
  // First built by NewDarkTheme before any window exists; UI thread only.
  static const std::vector<gfx::FontFace> faces = [] {
    std::vector<gfx::FontFace> out;
    if (auto r = gfx::ParseFace(gfx::fonts::MonoRegular())) {
      out.push_back({{TerminalMono, gfx::FontStyle::Regular, gfx::WeightNormal}, *r});
      // There is no medium file: the regular face serves for medium too.
      out.push_back({{TerminalMono, gfx::FontStyle::Regular, gfx::WeightMedium}, *r});
    }
    if (auto r = gfx::ParseFace(gfx::fonts::MonoBold()))
      out.push_back({{TerminalMono, gfx::FontStyle::Regular, gfx::WeightBold}, *r});
    if (auto r = gfx::ParseFace(gfx::fonts::Icons()))
      out.push_back({{IconTypeface, gfx::FontStyle::Regular, gfx::WeightNormal}, *r});
    return out;
  }();
  return faces;
}

std::shared_ptr<Theme> NewDarkTheme() {
  auto th = std::make_shared<Theme>();
  th->Shaper = std::make_shared<gfx::Shaper>(FontCollection(), true);
  th->Face = TerminalMono;
  th->Palette = {Bg, Text, Accent, Text};
  return th;
}

namespace {
gfx::Point boxOf(const gfx::Context& ctx) {
  const gfx::Constraints& c = ctx.Constraints;
  return {c.Min.X > 0 ? c.Min.X : c.Max.X, c.Min.Y > 0 ? c.Min.Y : c.Max.Y};
}
}  // namespace

gfx::Dimensions FillRoundedBox(const gfx::Context& ctx, NRGBA c, float radiusDp) {
  gfx::Point box = boxOf(ctx);
  float r = float(ctx.Dp(radiusDp));
  // One anti-aliased rounded fill: the same pixels as painting the colour
  // through a rounded clip of the box, with smooth corners.
  ctx.Ops->Add(gfx::FillRRectOp{gfx::RRect::Of(gfx::ToF(gfx::Rect{{0, 0}, box}), r), c});
  return {box, 0};
}

gfx::Dimensions DrawBorder(const gfx::Context& ctx, NRGBA c, float widthDp, float radiusDp) {
  gfx::Point box = boxOf(ctx);
  float r = float(ctx.Dp(radiusDp));
  float w = float(ctx.Dp(widthDp));
  if (w <= 0) w = 1;
  int half = int(w / 2);
  gfx::Rect rect = gfx::Rect{{half, half}, {box.X - half, box.Y - half}}.Canon();
  if (rect.Min.X >= rect.Max.X || rect.Min.Y >= rect.Max.Y) rect = {{0, 0}, box};
  ctx.Ops->Add(gfx::StrokeRRectOp{gfx::RRect::Of(gfx::ToF(rect), r), w, c});
  return {box, 0};
}

NRGBA Hover(NRGBA c) {
  double luma = 0.299 * c.R + 0.587 * c.G + 0.114 * c.B;
  double d = 255 - luma;
  double t = d <= 0 ? 0.2 : std::min(std::max(40 / d, 0.2), 0.6);
  auto lift = [t](uint8_t v) { return uint8_t(std::trunc(v + (255 - v) * t + 0.5)); };
  return {lift(c.R), lift(c.G), lift(c.B), c.A};
}

char32_t IconCodePoint(char32_t cp) {
  // Code points the embedded Material Icons font lacks, mapped to the icon
  // it has that comes nearest:
  //   U+F2FE -> U+E949 vertical_split (the two share one glyph)
  //   U+F3BF -> U+E8EC view_column    (the two share one glyph)
  //   U+F2FD -> U+E947 horizontal_split (the split beside U+F2FE)
  //   U+EEF2 -> U+E86F code
  //   U+F705 -> U+E312 keyboard
  //   U+F717 -> U+E312 keyboard
  switch (cp) {
    case 0xF2FE: return 0xE949;
    case 0xF3BF: return 0xE8EC;
    case 0xF2FD: return 0xE947;
    case 0xEEF2: return 0xE86F;
    case 0xF705: return 0xE312;
    case 0xF717: return 0xE312;
    default: return cp;
  }
}

gfx::Dimensions Icon(const Theme& th, const gfx::Context& ctx, std::string_view glyph, NRGBA c, float sizeSp) {
  std::string text;
  for (size_t i = 0; i < glyph.size();) base::AppendUTF8(text, IconCodePoint(gfx::DecodeRune(glyph, i)));
  gfx::Label l;
  l.Shaper = th.Shaper.get();
  l.Font = {IconTypeface};
  l.Size = sizeSp;
  l.Color = c;
  l.Align = gfx::TextAlign::Middle;
  l.MaxLines = 1;
  return l.Layout(ctx, text);
}

bool IsLigaturePunct(char32_t cp) {
  switch (cp) {
    case '-': case '=': case '<': case '>': case '!': case ':': case '|': case '&': case '/': case '*':
    case '.': case '+': case '~': case '_': case '#': case '?': case '%': case '^': case '$': case '\\':
    case '[': case ']': case '{': case '}': case '(': case ')': case '@': case ';': case '\'': case '"':
      return true;
    default:
      return false;
  }
}

std::string Plain(std::string_view text) {
  if (text.size() < 2) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  char32_t prev = 0;
  bool first = true;
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    char32_t cp = gfx::DecodeRune(text, i);
    if (!first && IsLigaturePunct(cp) && IsLigaturePunct(prev)) out += "\u200C";
    // Copy the bytes as they were (an invalid byte stays itself).
    out.append(text.substr(start, i - start));
    prev = cp;
    first = false;
  }
  return out;
}

gfx::ImagePtr AppIcon() {
  static std::once_flag once;
  static gfx::ImagePtr icon;
  std::call_once(once, [] {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&img, embedded::appIcon, embedded::appIcon_size)) {
      img.format = PNG_FORMAT_RGBA;
      std::vector<uint8_t> pix(PNG_IMAGE_SIZE(img));
      if (img.width <= 8192 && img.height <= 8192 &&
          png_image_finish_read(&img, nullptr, pix.data(), 0, nullptr)) {
        icon = std::make_shared<gfx::Image>(int(img.width), int(img.height), std::move(pix));
        return;
      }
      png_image_free(&img);
    }
    icon = std::make_shared<gfx::Image>(1, 1);
  });
  return icon;
}

}  // namespace theme
