// gfx_demo: opens a window and shows what the layer draws (text with
// fallback faces, rounded boxes, a gradient, a clickable, a scrolling list).
// Run it by hand to look at the layer: build-*/pkg/ui/gfx/gfx_demo
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "pkg/ui/gfx/clickable.hpp"
#include "pkg/ui/gfx/fonts.hpp"
#include "pkg/ui/gfx/label.hpp"
#include "pkg/ui/gfx/layout.hpp"
#include "pkg/ui/gfx/list.hpp"
#include "pkg/ui/gfx/window.hpp"

int main() {
  using namespace gfx;
  // Open hands back a result, so a failed start prints its reason to stderr and leaves with status
  // 1 before any face is parsed.
  auto w = Window::Open({"gfx demo", 800, 500, 300, 200, false, {0x16, 0x19, 0x20, 255}});
  if (!w) {
    fmt::print(stderr, "{}\n", w.error().Text());
    return 1;
  }
  Shaper shaper({{{"TerminalMono"}, *ParseFace(fonts::MonoRegular())},
                 {{"TerminalMono", FontStyle::Regular, WeightBold}, *ParseFace(fonts::MonoBold())},
                 {{"Icons"}, *ParseFace(fonts::Icons())}});
  // What must outlast a frame lives out here: the callback below rebuilds the whole tree on each
  // run, so a button, scroll position or count declared inside it would start afresh.
  Clickable button;
  ListState list;
  int clicks = 0;
  Label text{&shaper, {"TerminalMono"}, 14, {0xF0, 0xF6, 0xFC, 255}};
  // QD_DEMO_SHOT=file.ppm: draw one frame into a picture and leave.
  const char* shot = std::getenv("QD_DEMO_SHOT");
  // Clicks are drained in a loop before the layout, since more than one may be waiting, so the
  // label below already shows the new count.
  auto r = (*w)->Run([&](Context ctx) {
    while (button.Clicked(ctx)) clicks++;
    Inset::Uniform(16).Layout(ctx, [&](Context ctx) {
      return Flex{Axis::Vertical}.Layout(
          ctx, {Rigid([&](Context c) { return text.Layout(c, "TerminalMono: ls -la  \u4E2D\u6587  \U0001F600  \u2500\u2502\u2588"); }),
                Rigid(Spacer(0, 12)),
                Rigid([&](Context c) {
                  return button.Layout(c, [&](Context c) {
                    NRGBA bg = button.Hovered() ? NRGBA{0x51, 0x57, 0x64, 255} : NRGBA{0x25, 0x2D, 0x3D, 255};
                    // The box sizes itself from the minimum constraint and is listed before the
                    // label, so that it lies beneath the text.
                    return Stack{}.Layout(
                        c, {Expanded([&](Context c) {
                              c.Ops->Add(FillRRectOp{RRect::Of(ToF(Rect{{0, 0}, c.Constraints.Min}), c.Metric.DpF(4)), bg});
                              return Dimensions{c.Constraints.Min, 0};
                            }),
                            Stacked([&](Context c) {
                              return Inset::Uniform(8).Layout(
                                  c, [&](Context c) { return text.Layout(c, fmt::format("Click me ({})", clicks)); });
                            })});
                  });
                }),
                Rigid(Spacer(0, 12)),
                Rigid([&](Context c) {
                  // The strip is as wide as its constraints allow, and the gradient ends at that
                  // same width, so its second colour lands on the right edge whatever the window
                  // size.
                  Point s{c.Constraints.Max.X, c.Dp(24)};
                  c.Ops->Add(FillRRectOp{RRect::Of(ToF(Rect{{0, 0}, s}), 8),
                                         LinearGradient{{0, 0}, {float(s.X), 0}, {0x58, 0xA6, 0xFF, 255}, {0x3F, 0xB9, 0x50, 255}}});
                  return Dimensions{s, 0};
                }),
                Rigid(Spacer(0, 12)),
                Flexed(1, [&](Context c) {
                  return List{}.Layout(c, list, 200, [&](Context c, int i) {
                    return text.Layout(c, fmt::format("line {:3}: the quick brown fox jumps over the lazy dog", i));
                  });
                })});
    });
    // By now the layout has filled ctx.Ops, so the picture shows the same frame as the window,
    // over the same background colour.
    if (shot) {
      auto img = (*w)->DrawToImage(*ctx.Ops, ctx.Constraints.Max, {0x16, 0x19, 0x20, 255});
      // With no image f stays null: nothing is written, and the window still closes.
      if (FILE* f = img ? std::fopen(shot, "wb") : nullptr) {
        // Binary PPM: a text header, then three bytes per pixel from the top row down. A 2x1
        // picture has 6 bytes after the header; alpha is dropped.
        std::fprintf(f, "P6\n%d %d\n255\n", img->Width(), img->Height());
        for (int y = 0; y < img->Height(); y++)
          for (int x = 0; x < img->Width(); x++) {
            NRGBA c = img->At(x, y);
            std::fputc(c.R, f), std::fputc(c.G, f), std::fputc(c.B, f);
          }
        std::fclose(f);
      }
      (*w)->Close();
    }
  });
  return r ? 0 : 1;
}
