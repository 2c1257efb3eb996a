// Test rig for the kitty graphics protocol: a real VT engine behind the
// placement layer, with a small stand-in for the byte filter's APC
// collection (ESC _ ... ESC \ bodies go to apc, everything else to the
// engine), a fake clock and the replies collected in order.
#pragma once

#include "pkg/terminal/graphics/family.hpp"

#include <png.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/text.hpp"
#include "pkg/terminal/graphics/kitty.hpp"
#include "pkg/vt/engine.hpp"

namespace terminal::graphics::kittytest {

// Adapts a vt::Engine to the screen interface the graphics code works against. It keeps only a
// reference, so the engine has to outlive it; each call reads the live engine and nothing is
// cached.
class EngineScreen : public GraphicsScreen {
 public:
  explicit EngineScreen(vt::Engine& e) : engine_(e) {}
  bool altScreen() override { return engine_.AltScreen(); }
  int scrollbackLen() override { return int(engine_.ScrollbackLen()); }
  void setScrollbackCapacity(int lines) override { engine_.SetScrollbackCapacity(size_t(lines)); }
  std::pair<int, int> size() override { return {engine_.Cols(), engine_.Rows()}; }
  std::pair<int, int> cursor() override {
    auto c = engine_.Cursor();
    return {c.col, c.row};
  }
  // A position for which the engine returns no cell gives a default Cell. A cell with empty text
  // keeps the default Text but still takes over the engine's width.
  Cell cell(int x, int y) override {
    Cell out;
    if (auto c = engine_.GetCell(x, y)) {
      if (!c->text.empty()) out.Text = c->text;
      out.Width = c->width;
    }
    return out;
  }
  void write(std::span<const uint8_t> bytes) override { engine_.Write(bytes); }

 private:
  vt::Engine& engine_;
};

// Standard base64 with padding. "M" is 0x4D, giving v = 0x4D0000, indexes 19 and 16, and so
// "TQ==".
inline std::string b64(std::string_view in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The uint8_t casts matter: a plain char of 0x80 or more could be negative and its sign bits
    // would spill over the other two bytes.
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += a[v & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8;
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

inline std::string zlibOf(std::string_view in) {
  // compressBound gives the worst-case size for the buffer; compress2 then overwrites n with the
  // real length, which the resize trims to.
  uLongf n = compressBound(uLong(in.size()));
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(in.data()), uLong(in.size()), 6);
  out.resize(n);
  return out;
}

// An RGBA pixel buffer of w x h where pixel (x, y) is pix(x, y).
template <class F>
std::string rgbaOf(int w, int h, F pix) {
  // Rows run top to bottom with four bytes per pixel and no padding, the layout pngOf and the f=32
  // transmission expect.
  std::string s;
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      NRGBA c = pix(x, y);
      s += char(c.R);
      s += char(c.G);
      s += char(c.B);
      s += char(c.A);
    }
  }
  return s;
}

// Encodes tightly packed RGBA, so rgba must hold w * h * 4 bytes. The first write has no buffer
// and only stores the needed size in n; the second fills the string.
inline std::string pngOf(int w, int h, const std::string& rgba) {
  png_image pi;
  // libpng requires the control structure to be zeroed before use, its opaque pointer included.
  std::memset(&pi, 0, sizeof pi);
  pi.version = PNG_IMAGE_VERSION;
  pi.width = png_uint_32(w);
  pi.height = png_uint_32(h);
  pi.format = PNG_FORMAT_RGBA;
  png_alloc_size_t n = 0;
  png_image_write_to_memory(&pi, nullptr, &n, 0, rgba.data(), 0, nullptr);
  std::string out(n, '\0');
  png_image_write_to_memory(&pi, out.data(), &n, 0, rgba.data(), 0, nullptr);
  out.resize(n);
  return out;
}

// Stride counts bytes, not pixels. There is no bounds check, so x and y must lie inside the
// bitmap.
inline NRGBA pixel(const Bitmap& b, int x, int y) {
  const uint8_t* p = b.Pix.data() + size_t(y) * b.Stride + size_t(x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

// A placeholder cell: U+10EEEE with the diacritics for the given values.
inline std::string placeholder(std::initializer_list<int> marks) {
  std::string s;
  base::AppendUTF8(s, 0x10EEEE);
  for (int m : marks) base::AppendUTF8(s, placeholderDiacriticFor(m));
  return s;
}

// Member order is construction order: scr refers to eng, layer to scr, and k to all three. The
// callbacks given to k capture this, so a Rig must stay at the address where it was built.
struct Rig {
  vt::Engine eng;
  EngineScreen scr{eng};
  PlacementLayer layer;
  std::vector<std::string> replies;
  KittyGraphics k;
  // The fake clock. The callback reads it on each call, so a test moves time on by changing t.
  KittyClock::time_point t = KittyClock::time_point(std::chrono::hours(1000));
  // Read afresh whenever k asks for its policy, so a test may change it after construction.
  int64_t quota = 0;

  explicit Rig(int cols = 80, int rows = 24, int scrollback = 1000)
      : eng(cols, rows),
        layer(scr, scrollback),
        k(scr, layer, eng, [this](std::string s) { replies.push_back(std::move(s)); }) {
    // The engine keeps gfxScrollbackSlack lines more than the scrollback length the layer was
    // given.
    eng.SetScrollbackCapacity(size_t(scrollback + gfxScrollbackSlack));
    layer.setKitty(&k);
    layer.setCellPixels(10, 20);
    k.setClock([this] { return t; });
    k.setPolicy([this] { return KittyPolicy{true, quota}; });
  }

  // One kitty command: control data and payload.
  bool cmd(std::string_view control, std::string_view payload = {}) {
    // cmd("a=t", "AA") passes "Ga=t;AA", and without a payload the semicolon is left out. This
    // goes straight to k, so unlike feed() it does not run layer.afterChunk().
    std::string body = "G";
    body += control;
    if (!payload.empty()) {
      body += ';';
      body += payload;
    }
    return k.apc(body);
  }

  // Host output: APC strings to the protocol, the rest to the engine.
  void feed(std::string_view bytes) {
    while (!bytes.empty()) {
      size_t esc = bytes.find("\x1b_");
      if (esc != 0) {
        std::string_view text = bytes.substr(0, esc);
        eng.Write(text);
        layer.afterChunk();
        if (esc == std::string_view::npos) return;
        bytes.remove_prefix(esc);
        continue;
      }
      // The search starts behind the two-byte introducer, so st - 2 is the body length. Without a
      // terminator the rest of the input is taken as the body.
      size_t st = bytes.find("\x1b\\", 2);
      std::string_view body = bytes.substr(2, st == std::string_view::npos ? bytes.npos : st - 2);
      k.apc(body);
      layer.afterChunk();
      if (st == std::string_view::npos) return;
      bytes.remove_prefix(st + 2);
    }
  }

  // Empties the list as well, so each call returns only the replies since the previous one.
  std::string take() {
    std::string all;
    for (auto& r : replies) all += r;
    replies.clear();
    return all;
  }

  // Null for an unknown id. The pointer leads into k's own state, so look it up again after
  // further commands.
  const kimage* image(uint32_t id) const {
    auto it = k.state().images.find(id);
    return it == k.state().images.end() ? nullptr : &it->second;
  }
  std::pair<int, int> cursor() { return scr.cursor(); }
  // The list is chosen by what the layer recorded in wasAlt(), not by asking the engine now.
  const PlacedList& shown() { return layer.layer().list(layer.wasAlt()); }
};

// Transmits a w x h RGBA image of one colour under id (no reply: q=2).
inline void storeSolid(Rig& r, uint32_t id, int w, int h, NRGBA c = {255, 0, 0, 255}, std::string extra = "") {
  // A 2 x 3 image under id 7 gives "a=t,q=2,f=32,s=2,v=3,i=7"; extra adds further comma-separated
  // keys.
  std::string ctl = "a=t,q=2,f=32,s=" + std::to_string(w) + ",v=" + std::to_string(h) + ",i=" + std::to_string(id);
  if (!extra.empty()) ctl += "," + extra;
  r.cmd(ctl, b64(rgbaOf(w, h, [&](int, int) { return c; })));
}

}  // namespace terminal::graphics::kittytest
