// SGR (ECMA-48 8.3.117) with the xterm extensions: 256 and direct colours in
// both the ';' and the ':' (ITU T.416) forms, underline styles (4:n) and the
// underline colour (58/59).
#include <algorithm>

#include "pkg/vt/engine.hpp"

namespace vt {

namespace {

void SetAttr(PackedCell& pen, std::uint16_t bits, bool on) {
  if (on) pen.flags |= bits;
  else pen.flags &= std::uint16_t(~bits);
}

void SetUnderline(PackedCell& pen, Underline u) {
  pen.flags = std::uint16_t((pen.flags & ~PackedCell::kUnderlineMask) |
                            (std::uint16_t(u) << PackedCell::kUnderlineShift));
}

int Val(const Sequence& s, int i) { return i < s.nparams && s.params[i] > 0 ? s.params[i] : 0; }

}  // namespace

// Reads the extended colour that starts at parameter i (38, 48 or 58); sets
// out when it is well formed and returns the index of the next parameter.
int Engine::SgrColor(const Sequence& s, int i, Color& out) {
  int end = i + 1;
  while (end < s.nparams && s.IsSub(end)) ++end;
  if (end > i + 1) {  // ':' form: 38:5:n, 38:2::r:g:b, or 38:2:r:g:b
    const int kind = Val(s, i + 1), nsub = end - i - 2;
    if (kind == 5 && nsub >= 1) {
      int n = Val(s, i + 2);
      if (n <= 255) out = Color::Palette(n);
    } else if (kind == 2 && nsub >= 3) {
      int at = nsub >= 4 ? i + 3 : i + 2;
      int r = Val(s, at), g = Val(s, at + 1), b = Val(s, at + 2);
      if (r <= 255 && g <= 255 && b <= 255) out = Color::RGB(std::uint8_t(r), std::uint8_t(g), std::uint8_t(b));
    }
    return end;
  }
  // ';' form: 38;5;n or 38;2;r;g;b.
  const int kind = Val(s, i + 1);
  if (kind == 5) {
    if (i + 2 < s.nparams) {
      int n = Val(s, i + 2);
      if (n <= 255) out = Color::Palette(n);
    }
    return i + 3;
  }
  if (kind == 2) {
    if (i + 4 < s.nparams) {
      int r = Val(s, i + 2), g = Val(s, i + 3), b = Val(s, i + 4);
      if (r <= 255 && g <= 255 && b <= 255) out = Color::RGB(std::uint8_t(r), std::uint8_t(g), std::uint8_t(b));
    }
    return i + 5;
  }
  return i + 2;
}

void Engine::Sgr(const Sequence& s) {
  // One extended colour alone (38;5;n, 48;5;n, 38;2;r;g;b, 48;2;r;g;b), the
  // bulk of colourful output, without the walk below; it gives what the
  // walk gives (a missing value is 0, one past 255 leaves the colour).
  if (s.sub == 0 && (s.params[0] == 38 || s.params[0] == 48)) {
    Color& c = s.params[0] == 38 ? pen_.fg : pen_.bg;
    auto val = [&s](int i) { return std::max(s.params[i], 0); };
    if (s.nparams == 3 && s.params[1] == 5) {
      if (const int n = val(2); n <= 255) c = Color::Palette(n);
      return;
    }
    if (s.nparams == 5 && s.params[1] == 2) {
      const int r = val(2), g = val(3), b = val(4);
      if ((r | g | b) <= 255) c = Color::RGB(std::uint8_t(r), std::uint8_t(g), std::uint8_t(b));
      return;
    }
  }
  bool extra_changed = false;
  for (int i = 0; i < s.nparams;) {
    const int p = s.params[i] < 0 ? 0 : s.params[i];
    int next = i + 1;
    if (s.sub) {  // sub-parameters (':') are rare: most sequences skip this
      while (next < s.nparams && s.IsSub(next)) ++next;
    }
    switch (p) {
      case 0: {
        std::uint16_t keep = pen_.extra;
        const auto guarded = std::uint16_t(pen_.flags & PackedCell::kProtected);  // not a rendition
        pen_ = PackedCell{};
        pen_.extra = keep;
        pen_.flags |= guarded;
        if (!ul_color_.is_default()) {
          ul_color_ = Color{};
          extra_changed = true;
        }
        break;
      }
      case 1: SetAttr(pen_, kBold, true); break;
      case 2: SetAttr(pen_, kFaint, true); break;
      case 3: SetAttr(pen_, kItalic, true); break;
      case 4: {
        Underline u = Underline::Single;
        if (next > i + 1) {
          int v = Val(s, i + 1);
          u = v <= 5 ? Underline(v) : Underline::Single;
        }
        SetUnderline(pen_, u);
        break;
      }
      case 5: SetAttr(pen_, kBlink, true); break;
      case 6: SetAttr(pen_, kRapidBlink, true); break;
      case 7: SetAttr(pen_, kReverse, true); break;
      case 8: SetAttr(pen_, kConceal, true); break;
      case 9: SetAttr(pen_, kStrike, true); break;
      case 21: SetUnderline(pen_, Underline::Double); break;
      case 22: SetAttr(pen_, kBold | kFaint, false); break;
      case 23: SetAttr(pen_, kItalic, false); break;
      case 24: SetUnderline(pen_, Underline::None); break;
      case 25: SetAttr(pen_, kBlink | kRapidBlink, false); break;
      case 27: SetAttr(pen_, kReverse, false); break;
      case 28: SetAttr(pen_, kConceal, false); break;
      case 29: SetAttr(pen_, kStrike, false); break;
      case 38: next = SgrColor(s, i, pen_.fg); break;
      case 39: pen_.fg = Color{}; break;
      case 48: next = SgrColor(s, i, pen_.bg); break;
      case 49: pen_.bg = Color{}; break;
      case 58: {
        Color c = ul_color_;
        next = SgrColor(s, i, c);
        if (c != ul_color_) {
          ul_color_ = c;
          extra_changed = true;
        }
        break;
      }
      case 59:
        if (!ul_color_.is_default()) {
          ul_color_ = Color{};
          extra_changed = true;
        }
        break;
      default:
        if (p >= 30 && p <= 37) pen_.fg = Color::Basic(p - 30);
        else if (p >= 40 && p <= 47) pen_.bg = Color::Basic(p - 40);
        else if (p >= 90 && p <= 97) pen_.fg = Color::Basic(p - 90 + 8);
        else if (p >= 100 && p <= 107) pen_.bg = Color::Basic(p - 100 + 8);
        break;
    }
    i = next;
  }
  if (extra_changed) ApplyExtra();
}

void Engine::ApplyExtra() { pen_.extra = InternExtra({link_, ul_color_.bits}); }

}  // namespace vt
