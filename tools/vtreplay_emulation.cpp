// vtreplay --emulation NAME: the recorded host output goes through the named
// emulation from the registry, driven directly (no session, no transport),
// and the screen printed is its Cell text.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pkg/base/text.hpp"
#include "pkg/terminal/registry/registry.hpp"
#include "tools/replayfeed.hpp"

namespace {

bool FeedEmulation(terminal::Emulator& e, const std::string& path) {
  return vtreplay::FeedFile(path, [&](std::span<const std::uint8_t> p) { (void)e.Write(p); });
}

}  // namespace

int ReplayEmulation(const std::string& name, int cols, int rows, bool scrollback,
                    const std::vector<std::string>& files) {
  auto emu = terminal::registry::NewEmulation(name, cols, rows);
  if (!emu) {
    std::fprintf(stderr, "vtreplay: %s\n", emu.error().Text().c_str());
    return 1;
  }
  terminal::Emulator& e = **emu;
  // Nobody answers the host here: closing first drops replies instead of
  // waiting for a reader.
  e.Close();
  for (const auto& f : files)
    if (!FeedEmulation(e, f)) return 1;

  std::string out;
  auto [w, h] = e.Size();
  if (scrollback) {
    for (int i = 0; i < e.ScrollbackLen(); ++i) {
      std::string line;
      for (int x = 0; x < w; ++x) {
        auto c = e.ScrollbackCell(x, i);
        if (c.Width == 0) continue;
        line += c.Text;
      }
      out += base::TrimRight(line, " ");
      out += '\n';
    }
  }
  for (int y = 0; y < h; ++y) {
    std::string line;
    for (int x = 0; x < w; ++x) {
      auto c = e.Cell(x, y);
      if (c.Width == 0) continue;
      line += c.Text;
    }
    out += base::TrimRight(line, " ");
    out += '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
