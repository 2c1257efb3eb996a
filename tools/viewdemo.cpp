// viewdemo: a terminal view over a local program in a window, the way a tab
// shows a session, for looking at the view by hand and for screenshots.
//
//   viewdemo [--emulation NAME] [--font-size SP] [--shot FILE.png] [--after MS] [--probe COL,ROW]...
//            [-- PROGRAM ARGS...]
//
// The program's output goes through the named emulation (xterm unless
// given; `--emulation prestel -- cat page.vtx` shows a fixed grid).
// Without a program it runs $SHELL (else sh). --shot waits until the
// program has printed nothing for --after milliseconds (default 500), or
// has ended, writes a screenshot of the screen area as PNG and leaves;
// each --probe prints the colour at the top-left corner and the middle of
// that cell of the screenshot.
#include <png.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/terminal/net/pty.hpp"
#include "pkg/terminal/registry/registry.hpp"
#include "pkg/ui/gfx/window.hpp"
#include "pkg/ui/terminalview/view.hpp"
#include "pkg/ui/theme/theme.hpp"

namespace {

bool writePNG(const std::string& path, const gfx::Image& img) {
  png_image p{};
  p.version = PNG_IMAGE_VERSION;
  p.width = png_uint_32(img.Width());
  p.height = png_uint_32(img.Height());
  p.format = PNG_FORMAT_RGBA;
  return png_image_write_to_file(&p, path.c_str(), 0, img.Pix().data(), 0, nullptr) != 0;
}

int usage() {
  std::fputs("usage: viewdemo [--emulation NAME] [--font-size SP] [--shot FILE.png] [--after MS] [--probe COL,ROW]... [-- PROGRAM ARGS...]\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  float fontSize = 0;
  std::string emulation = "xterm";
  std::string shotPath;
  int afterMs = 500;
  std::vector<std::pair<int, int>> probes;
  std::vector<std::string> program;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--") {
      for (i++; i < argc; i++) program.emplace_back(argv[i]);
    } else if (a == "--emulation") {
      const char* v = next();
      if (!v) return usage();
      emulation = v;
    } else if (a == "--font-size") {
      const char* v = next();
      if (!v) return usage();
      fontSize = std::strtof(v, nullptr);
    } else if (a == "--shot") {
      const char* v = next();
      if (!v) return usage();
      shotPath = v;
    } else if (a == "--after") {
      const char* v = next();
      if (!v) return usage();
      afterMs = std::atoi(v);
    } else if (a == "--probe") {
      const char* v = next();
      int c = 0, r = 0;
      if (!v || std::sscanf(v, "%d,%d", &c, &r) != 2) return usage();
      probes.emplace_back(c, r);
    } else {
      return usage();
    }
  }
  if (program.empty()) {
    const char* sh = std::getenv("SHELL");
    program.emplace_back(sh && *sh ? sh : "sh");
  }

  auto win = gfx::Window::Open({"Quindle - Terminal", 900, 560, 480, 400, false, theme::Bg});
  if (!win) {
    fmt::print(stderr, "viewdemo: {}\n", win.error().Text());
    return 1;
  }
  auto emu = terminal::registry::NewEmulation(emulation, 100, 30);
  if (!emu) {
    fmt::print(stderr, "viewdemo: {}\n", emu.error().Text());
    return 1;
  }
  auto pty = terminal::net::StartPTY(program, "", 100, 30);
  if (!pty) {
    fmt::print(stderr, "viewdemo: {}\n", pty.error().Text());
    return 1;
  }
  using Clock = std::chrono::system_clock;
  // The last time the session changed, in milliseconds since the epoch;
  // written by the session's threads, read by the UI thread.
  auto lastChange = std::make_shared<std::atomic<int64_t>>(0);
  auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
  };
  lastChange->store(now_ms());
  auto term = terminal::Term::NewWith(*emu, std::shared_ptr<terminal::Transport>(std::move(*pty)),
                                      [inv = (*win)->Invalidator(), lastChange, now_ms] {
                                        lastChange->store(now_ms());
                                        inv->Invalidate();
                                      });
  auto th = theme::NewDarkTheme();
  auto view = terminalview::View::New(term, fmt::format("{}", program[0]));
  view->FontSize = fontSize;
  view->Layer = emulation;
  view->Offscreen = [w = win->get()](const gfx::Ops& ops, gfx::Point size) {
    return w->DrawToImage(ops, size, gfx::RGB(0));
  };
  bool quit = false;
  view->OnClose = [&](bool) { quit = true; };
  view->OnScreenshot = [&](std::optional<gfx::Image> img, base::Error err) {
    if (!img) {
      fmt::print(stderr, "viewdemo: screenshot: {}\n", err.Text());
      return;
    }
    std::string path = shotPath.empty() ? "viewdemo-shot.png" : shotPath;
    fmt::print("{}: {}\n", path, writePNG(path, *img) ? "written" : "not written");
  };

  int status = 0;
  auto r = (*win)->Run([&](gfx::Context ctx) {
    view->Layout(*th, ctx);
    if (quit) (*win)->Close();
    if (shotPath.empty()) return;
    int64_t quiet = now_ms() - lastChange->load();
    if (!term->Exited().Exited && quiet < afterMs) {
      ctx.InvalidateAt(ctx.Now + std::chrono::milliseconds(afterMs - quiet + 10));
      return;
    }
    auto shot = view->Screenshot(*th, ctx.Metric.PxPerDp, ctx.Metric.PxPerSp);
    if (!shot) {
      fmt::print(stderr, "viewdemo: screenshot: {}\n", shot.error().Text());
      status = 1;
    } else if (!writePNG(shotPath, *shot)) {
      fmt::print(stderr, "viewdemo: cannot write {}\n", shotPath);
      status = 1;
    } else {
      fmt::print("{}: {}x{} pixels, cell {:.3f}x{}, grid at {},{}; {}\n", shotPath, shot->Width(), shot->Height(),
                 view->CellW(), view->CellH(), view->Origin().X, view->Origin().Y, view->StatusLine());
      for (auto [c, row] : probes) {
        int x = view->Origin().X + int(std::lround(c * double(view->CellW())));
        int y = view->Origin().Y + row * view->CellH();
        gfx::NRGBA corner = shot->At(x + 1, y + 1);
        gfx::NRGBA mid = shot->At(x + int(view->CellW() / 2), y + view->CellH() / 2);
        fmt::print("cell {},{}: corner #{:02X}{:02X}{:02X} middle #{:02X}{:02X}{:02X}\n", c, row, corner.R, corner.G,
                   corner.B, mid.R, mid.G, mid.B);
      }
    }
    (*win)->Close();
  });
  term->Close();
  term->Done().WaitFor(std::chrono::seconds(5));
  if (!r) {
    fmt::print(stderr, "viewdemo: {}\n", r.error().Text());
    return 1;
  }
  return status;
}
