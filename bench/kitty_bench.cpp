// Kitty graphics throughput: a 1000 x 1000 image sent the way clients send
// it (base64 in 4096-character chunks) as raw RGBA, as zlib-compressed RGB
// and as PNG, each beside the library doing the bare decoding of the same
// bytes in the same run (zlib's uncompress, libpng's simplified reader);
// and Graphics over a 100 x 30 screen full of Unicode placeholder cells.
// Figures are wall time, best of several runs.
#include <png.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "pkg/base/text.hpp"
#include "pkg/terminal/graphics/kitty.hpp"
#include "pkg/terminal/graphics/testsupport/kittyrig.hpp"
#include "pkg/vt/engine.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using terminal::graphics::kittytest::b64;
using terminal::graphics::kittytest::pngOf;
using terminal::graphics::kittytest::zlibOf;

// The engine's screen without its cells: the placement layer asks for
// them, and the benchmark measures the protocol, not cell reads.
class Screen : public terminal::graphics::kittytest::EngineScreen {
 public:
  using EngineScreen::EngineScreen;
  terminal::Cell cell(int, int) override { return {}; }
};

// A smooth picture with some noise, so that it compresses as photos do.
std::string picture(int w, int h, int channels) {
  std::string s;
  s.reserve(size_t(w) * h * channels);
  uint32_t seed = 1;
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      seed = seed * 1103515245 + 12345;
      const int noise = int(seed >> 28);
      s += char((x * 255 / w + noise) & 255);
      s += char((y * 255 / h) & 255);
      s += char(((x + y) / 8 + noise) & 255);
      if (channels == 4) s += char(255);
    }
  }
  return s;
}

double best(int runs, const std::function<void()>& f) {
  double b = 1e9;
  for (int i = 0; i < runs; i++) {
    auto t = Clock::now();
    f();
    b = std::min(b, std::chrono::duration<double>(Clock::now() - t).count());
  }
  return b;
}

struct Rig {
  vt::Engine eng{100, 30};
  Screen scr{eng};
  terminal::graphics::PlacementLayer layer{scr, 1000};
  terminal::graphics::KittyGraphics k{scr, layer, eng, [](std::string) {}};
  Rig() { layer.setKitty(&k); }
};

// Sends the transmission as a client does: 4096 base64 characters a chunk.
void send(Rig& r, const std::string& first, const std::string& data) {
  std::string body;
  for (size_t i = 0; i < data.size(); i += 4096) {
    const bool more = i + 4096 < data.size();
    body = "G";
    body += i == 0 ? first + "," : "";
    body += more ? "m=1;" : "m=0;";
    body.append(data, i, 4096);
    r.k.apc(body);
  }
}

}  // namespace

int main() {
  const int W = 1000, H = 1000;
  const std::string rgba = picture(W, H, 4), rgb = picture(W, H, 3);
  const double mpix = W * H / 1e6;

  {
    Rig r;
    const std::string data = b64(rgba);
    const double t = best(5, [&] { send(r, "a=t,q=2,f=32,s=1000,v=1000,i=1", data); });
    std::printf("raw RGBA 1000x1000 (%.1f MB base64): %.1f ms, %.0f Mpixel/s\n", data.size() / 1e6, t * 1e3, mpix / t);
  }
  {
    const std::string z = zlibOf(rgb);
    Rig r;
    const std::string data = b64(z);
    const double t = best(5, [&] { send(r, "a=t,q=2,f=24,o=z,s=1000,v=1000,i=1", data); });
    std::string out(rgb.size(), '\0');
    const double ref = best(5, [&] {
      uLongf m = uLongf(out.size());
      uncompress(reinterpret_cast<Bytef*>(out.data()), &m, reinterpret_cast<const Bytef*>(z.data()), uLong(z.size()));
    });
    std::printf("zlib RGB 1000x1000 (%.1f MB base64): %.1f ms; zlib uncompress alone %.1f ms\n", data.size() / 1e6,
                t * 1e3, ref * 1e3);
  }
  {
    const std::string png = pngOf(W, H, rgba);
    Rig r;
    const std::string data = b64(png);
    const double t = best(5, [&] { send(r, "a=t,q=2,f=100,i=1", data); });
    std::string out(rgba.size(), '\0');
    const double ref = best(5, [&] {
      png_image q;
      std::memset(&q, 0, sizeof q);
      q.version = PNG_IMAGE_VERSION;
      png_image_begin_read_from_memory(&q, png.data(), png.size());
      q.format = PNG_FORMAT_RGBA;
      png_image_finish_read(&q, nullptr, out.data(), 0, nullptr);
    });
    std::printf("PNG 1000x1000 (%.1f MB base64): %.1f ms; libpng decoding alone %.1f ms\n", data.size() / 1e6, t * 1e3,
                ref * 1e3);
  }
  {
    Rig r;
    r.k.apc("Ga=t,q=2,f=24,s=2,v=2,i=42;" + b64(std::string(12, 'x')));
    r.k.apc("Ga=p,q=2,i=42,U=1,c=100,r=30");
    std::string text = "\x1b[38;5;42m";
    for (int y = 0; y < 30; y++) {
      base::AppendUTF8(text, 0x10EEEE);
      base::AppendUTF8(text, terminal::graphics::placeholderDiacriticFor(y));
      for (int x = 1; x < 100; x++) base::AppendUTF8(text, 0x10EEEE);
      if (y < 29) text += "\r\n";
    }
    r.eng.Write(text);
    size_t shown = 0;
    const double t = best(20, [&] { shown = r.layer.Graphics().size(); });
    std::printf("Graphics over 100x30 placeholder cells: %.0f us (%zu graphic)\n", t * 1e6, shown);
  }
  return 0;
}
