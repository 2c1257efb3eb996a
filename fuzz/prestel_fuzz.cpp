// libFuzzer target: arbitrary host bytes into the Prestel emulation, in the
// 7-bit and 8-bit decodings, split at a point the input chooses. Every byte
// must be accepted, the cursor must stay on the page and every rendered cell
// must hold text; the first input byte also picks keys and text to send.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "pkg/terminal/videotex/prestel.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::span<const uint8_t> in(data + 1, size - 1);
  terminal::videotex::PrestelOptions opts;
  opts.EightBit = flags & 1;
  opts.Plus = flags & 2;
  opts.ShowLowerRow = flags & 4;
  if (flags & 8) opts.Identity = "FUZZ";
  terminal::videotex::Prestel p(opts);
  const size_t cut = in.empty() ? 0 : (flags >> 4) * in.size() / 16;
  for (auto part : {in.first(cut), in.subspan(cut)}) {
    auto n = p.Write(part);
    if (!n || *n != part.size()) std::abort();
  }
  auto [x, y] = p.Cursor();
  if (x < 0 || x >= terminal::videotex::Prestel::kCols || y < 0 || y >= terminal::videotex::Prestel::kRows) std::abort();
  if (flags & 0x80) p.Key('r', terminal::ModCtrl);
  for (int row = 0; row < terminal::videotex::Prestel::kRows; ++row)
    for (int col = 0; col < terminal::videotex::Prestel::kCols; ++col)
      if (p.Cell(col, row).Text.empty()) std::abort();
  p.Text(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()));
  p.Close();
  return 0;
}
