// libFuzzer target: arbitrary host bytes into the Minitel emulation, split at
// a point the input chooses. Every byte must be accepted, the cursor must stay
// on the screen and every rendered cell must hold text; the first input byte
// also picks reveal, the connection letter, keys and text to send.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "pkg/terminal/videotex/teletel.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using terminal::videotex::Teletel;
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::span<const uint8_t> in(data + 1, size - 1);
  Teletel t;
  if (flags & 1) t.SetConnected(flags & 2);
  const size_t cut = in.empty() ? 0 : (flags >> 4) * in.size() / 16;
  for (auto part : {in.first(cut), in.subspan(cut)}) {
    auto n = t.Write(part);
    if (!n || *n != part.size()) std::abort();
  }
  auto [x, y] = t.Cursor();
  if (x < 0 || x >= Teletel::kCols || y < 0 || y >= Teletel::kRows) std::abort();
  if (flags & 4) t.Key('r', terminal::ModCtrl);
  if (flags & 8) t.Key(terminal::KeyEnter, 0);
  for (int row = 0; row < Teletel::kRows; ++row)
    for (int col = 0; col < Teletel::kCols; ++col)
      if (t.Cell(col, row).Text.empty()) std::abort();
  t.Text(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()));
  t.Close();
  return 0;
}
