// libFuzzer target: arbitrary host output into the VT engine. The first bytes
// choose the grid size, where the input is cut into writes and whether a
// resize and a small scrollback come in between. Every cell must be readable
// and the cursor must stay on the grid; the sanitizers catch the rest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "pkg/vt/engine.hpp"

namespace {

void Check(const vt::Engine& e) {
  auto c = e.Cursor();
  if (c.col < 0 || c.col >= e.Cols() || c.row < 0 || c.row >= e.Rows()) std::abort();
  for (int y = 0; y < e.Rows(); ++y)
    for (int x = 0; x < e.Cols(); ++x) {
      auto cell = e.GetCell(x, y);
      if (!cell || cell->width < 0 || cell->width > 2) std::abort();
    }
  if (e.ScrollbackLen() > 0 && !e.ScrollbackCell(0, e.ScrollbackLen() - 1)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const int cols = 1 + data[0] % 132, rows = 1 + data[1] % 50;
  const uint8_t flags = data[2], cut_at = data[3];
  std::span<const uint8_t> in(data + 4, size - 4);
  vt::Engine e(cols, rows);
  e.Close();  // nobody reads: replies are dropped rather than waited for
  if (flags & 1) e.SetScrollbackCapacity(flags >> 4);
  const size_t cut = in.size() * cut_at / 256;
  e.Write(in.first(cut));
  if (flags & 2) e.Resize(1 + (flags >> 2) % 100, 1 + (flags >> 4) % 40);
  if (flags & 4) {
    auto cell = e.GetCell(0, 0);
    e.SetCell(e.Cols() - 1, e.Rows() - 1, *cell);
  }
  e.Write(in.subspan(cut));
  Check(e);
  if (flags & 8) {
    e.SendKey(vt::Key::Char('a'), vt::kModCtrl);
    e.SendPaste("x");
  }
  return 0;
}
