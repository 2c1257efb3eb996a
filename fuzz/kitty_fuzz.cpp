// libFuzzer target: the kitty graphics protocol over a real VT engine and
// the placement layer. The input is a sequence of actions: raw APC bodies
// (the command parser and every action on whatever the bytes say), well
// formed transmissions of raw, zlib and PNG-looking data built from input
// bytes so that storage, display, frames and deletion are reached, host
// text with Unicode placeholders, scrolling, screen switches, erases and
// clock steps. After every action the memory count must equal what the
// stored images hold, stay within the quota whenever more than one image
// is stored, and Graphics must hand out only whole images.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pkg/base/text.hpp"
#include "pkg/terminal/graphics/kitty.hpp"
#include "pkg/terminal/graphics/testsupport/kittyrig.hpp"
#include "pkg/vt/engine.hpp"

namespace {

using terminal::graphics::kittytest::b64;
using terminal::graphics::kittytest::EngineScreen;

const char* const verbs[] = {
    "a=t,f=24", "a=T,f=32", "a=t,f=100", "a=T,o=z,f=24", "a=f,f=32", "a=f,X=1,f=24", "a=p", "a=p,U=1",
    "a=p,P=1,Q=1", "a=a,s=3", "a=a,s=2,v=2", "a=a,s=1", "a=c", "a=d,d=A", "a=d,d=i", "a=d,d=F", "a=d,d=Z",
    "a=d,d=p", "a=q,f=24", "a=t,m=1,f=32", "m=0",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vt::Engine eng(20, 8);
  eng.SetScrollbackCapacity(40 + terminal::graphics::gfxScrollbackSlack);
  EngineScreen scr(eng);
  terminal::graphics::PlacementLayer layer(scr, 40);
  size_t replies = 0;
  terminal::graphics::KittyGraphics k(scr, layer, eng, [&](std::string s) {
    if (s.size() < 5 || s.compare(0, 3, "\x1b_G") != 0 || s.compare(s.size() - 2, 2, "\x1b\\") != 0) std::abort();
    replies++;
  });
  const int64_t quota = 1 << 20;
  k.setPolicy([&] { return terminal::graphics::KittyPolicy{true, quota}; });
  auto now = terminal::graphics::KittyClock::time_point(std::chrono::hours(1));
  k.setClock([&] { return now; });
  layer.setKitty(&k);
  layer.setCellPixels(7, 13);

  size_t i = 0;
  auto next = [&]() -> uint8_t { return i < size ? data[i++] : 0; };
  while (i < size) {
    const uint8_t op = next();
    switch (op % 10) {
      case 0: {  // a raw command body
        const size_t len = std::min<size_t>(next(), size - i);
        std::string body = "G" + std::string(reinterpret_cast<const char*>(data + i), len);
        i += len;
        k.apc(body);
        break;
      }
      case 1:
      case 2: {  // a formed command with numbers and a payload from the input
        std::string ctl = verbs[next() % (sizeof verbs / sizeof verbs[0])];
        const int n = next() % 6;
        for (int j = 0; j < n; j++) {
          static const char keys[] = "isvxywhcrXYzpPQHVCIqm";
          ctl += ',';
          ctl += keys[next() % (sizeof keys - 1)];
          ctl += '=';
          ctl += std::to_string(int(int8_t(next())));
        }
        const size_t len = std::min<size_t>(next(), size - i);
        std::string body = "G" + ctl + ";" + b64(std::string_view(reinterpret_cast<const char*>(data + i), len));
        i += len;
        k.apc(body);
        break;
      }
      case 3: {  // placeholder text
        std::string t = "\x1b[38;5;" + std::to_string(next() % 8) + ";58;5;" + std::to_string(next() % 3) + "m";
        for (int n = next() % 6; n >= 0; n--) {
          base::AppendUTF8(t, 0x10EEEE);
          for (int m = next() % 4; m > 0; m--) base::AppendUTF8(t, terminal::graphics::placeholderDiacriticFor(next() % 8));
        }
        if (op & 0x80) t += "\r\n";
        eng.Write(t);
        break;
      }
      case 4: {
        std::string t(size_t(next() % 12), '\n');
        eng.Write(t);
        break;
      }
      case 5: eng.Write((op & 0x10) ? "\x1b[?1049h" : "\x1b[?1049l"); break;
      case 6: layer.erase(next() % 5, int8_t(next())); break;
      case 7: now += std::chrono::milliseconds(next() * 7); break;
      case 8: eng.Write("\x1b[" + std::to_string(next() % 9) + ";" + std::to_string(next() % 21) + "H"); break;
      case 9: (void)k.Animating(); break;
    }
    layer.afterChunk();

    int64_t held = 0;
    for (const auto& [id, im] : k.state().images) {
      if (im.id != id || im.img.Empty()) std::abort();
      held += im.bytes();
    }
    if (held != k.state().memory) std::abort();
    if (k.state().images.size() > 1 && held > quota) std::abort();
    if (k.state().subs.size() > terminal::graphics::kittyMaxSubs + 1) std::abort();
    for (const auto& g : layer.Graphics()) {
      if (!g.Image || g.Image->Width <= 0 || g.Image->Height <= 0) std::abort();
      if (g.Image->Pix.size() < size_t(g.Image->Stride) * g.Image->Height) std::abort();
    }
  }
  (void)replies;
  return 0;
}
