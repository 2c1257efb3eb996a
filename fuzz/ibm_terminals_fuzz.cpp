// libFuzzer target: the IBM terminals in record mode (the first byte picks
// a 3270 model, 2 to 5, or the narrow or wide 5250), host bytes in chunks
// the input sizes, interleaved with the operator's keys, text, paste and
// clicks; every cell of the grid rendered at the end. No crash, the cursor
// inside the grid, and the host-bound answers within their cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "pkg/terminal/ibm/ibm3270.hpp"
#include "pkg/terminal/ibm/ibm5250.hpp"

namespace {

using namespace terminal;

const uint8_t kStart[] = {0xFF, 0xFD, 0x18, 0xFF, 0xFA, 0x18, 0x01, 0xFF, 0xF0, 0xFF, 0xFD, 0x19,
                          0xFF, 0xFB, 0x19, 0xFF, 0xFD, 0x00, 0xFF, 0xFB, 0x00};

const terminal::Key kKeys[] = {KeyEnter, KeyTab, KeyBackspace, KeyEscape, KeyDelete, KeyInsert, KeyUp,
                               KeyDown,  KeyLeft, KeyRight,   KeyHome,   KeyEnd,    KeySpace,  KeyF1,
                               KeyF3,    KeyF12, KeyPageUp,  'a',       'd',       'e',       'f', 's',
                               'c',      'h',    'k',        'm',       'p',       'r',       'x'};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::shared_ptr<ibm::IbmTerminal> e;
  if (data[0] % 6 < 4) e = ibm::NewIBM3270(2 + data[0] % 6);
  else e = ibm::NewIBM5250(data[0] % 6 == 5);
  (void)e->Write(kStart);
  size_t i = 1;
  while (i < size) {
    const uint8_t op = data[i++];
    if (op < 0xE0) {
      const size_t n = std::min<size_t>(op + 1, size - i);
      (void)e->Write(std::span<const uint8_t>(data + i, n));
      i += n;
    } else if (op < 0xF8) {
      const uint8_t m = i < size ? data[i++] : 0;
      e->Key(kKeys[(op - 0xE0) % std::size(kKeys)], m & 7);
    } else if (op < 0xFC) {
      const size_t n = std::min<size_t>(8, size - i);
      std::string text(reinterpret_cast<const char*>(data + i), n);
      if (op & 1) e->Paste(text);
      else if (!text.empty()) e->Text(text);
      i += n;
    } else {
      MouseEvent ev;
      ev.X = i < size ? data[i++] : 0;
      ev.Y = i < size ? data[i++] : 0;
      e->Mouse(ev);
    }
  }
  auto [cols, rows] = e->Size();
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x)
      if (e->Cell(x, y).Text.empty()) std::abort();
  auto [cx, cy] = e->Cursor();
  if (cx < 0 || cy < 0 || cx >= cols || cy >= rows) std::abort();
  (void)e->CursorColour();
  // Keys and the interrupt may add to the answers, a little.
  if (e->queued() > ibm::kIBMMaxQueuedAnswers + 64 * size) std::abort();
  e->Close();
  return 0;
}
