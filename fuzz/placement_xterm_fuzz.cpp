// libFuzzer target: host bytes through the whole xterm emulation with
// graphics on (byte filter, VT engine, sixel images, the placement layer and
// the Tektronix mode), in two writes split where the input says, with
// resizes, cell sizes and graphic input between them. Every write must be
// taken whole, and Graphics must hand out whole images, at most 64 a screen.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <thread>

#include "pkg/terminal/xterm/xterm.hpp"

namespace {
void check(terminal::xterm::xterm& x) {
  auto g = x.Graphics();
  if (!x.AltScreen() && g.size() > terminal::graphics::gfxMaxPlacements) std::abort();
  for (const auto& gr : g) {
    if (gr.Image && gr.Image->Pix.size() < size_t(gr.Image->Stride) * gr.Image->Height) std::abort();
  }
  auto [cols, rows] = x.Size();
  if (cols < 1 || rows < 1) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  std::span<const uint8_t> in(data + 1, size - 1);
  auto x = terminal::xterm::makeXterm(20 + (flags & 15), 6 + (flags >> 4), false);
  // The session's emulator reader: replies and graphic-input reports wait
  // until someone reads them.
  std::thread reader([&x] {
    uint8_t buf[512];
    while (x->Read(buf)) {
    }
  });
  if (flags & 0x80) x->SetCellPixels(1 + (flags & 7), 2 + (flags >> 3 & 7));
  const size_t cut = in.size() * (flags >> 4) / 16;
  for (auto part : {in.first(cut), in.subspan(cut)}) {
    auto n = x->Write(part);
    if (!n || *n != part.size()) std::abort();
    check(*x);
    if (x->GIN()) x->Pointer(0.5f, 0.25f, terminal::MousePress, flags & 3);
    x->Resize(10 + (flags & 31), 3 + (flags >> 5));
    check(*x);
  }
  x->HasPlot();
  x->PlotSVG();
  x->Close();
  reader.join();
  return 0;
}
