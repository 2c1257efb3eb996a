// libFuzzer target: arbitrary host output into the xterm's byte filter, fed
// whole and cut in two at a position the first byte chooses. Both must give
// the same bytes to the engine, the same replies and the same sink calls
// (the filter carries every partial sequence from one Feed to the next).
// Then the same bytes go through a whole xterm emulation (filter, engine,
// placement layer) with a resize, keys and a mouse event in between; the
// sanitizers catch the rest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "pkg/terminal/xterm/vtfilter.hpp"
#include "pkg/terminal/xterm/xterm.hpp"

namespace {

struct RecordingSink : terminal::xterm::graphicsSink {
  std::string* log;
  bool apc(std::string_view body) override {
    *log += "apc:" + std::string(body) + ";";
    return body.size() % 2 == 0;
  }
  void erase(uint8_t kind, int n) override { *log += "erase:" + std::to_string(kind) + "," + std::to_string(n) + ";"; }
  void pointerShape(std::string_view t) override { *log += "shape:" + std::string(t) + ";"; }
  void sixel(std::span<const uint8_t> d, bool sdm, int regs) override {
    *log += "sixel:" + std::string(d.begin(), d.end()) + std::to_string(sdm) + std::to_string(regs) + ";";
  }
  void tek(bool) override { *log += "tek;"; }
  bool tekByte(uint8_t b) override {
    *log += char(b);
    return b == 0x03;
  }
};

struct Run {
  std::string engine, replies, sink;
  RecordingSink s;
  terminal::xterm::vtFilter f;
  Run()
      : f([this](std::span<const uint8_t> b) { engine.append(b.begin(), b.end()); },
          [] { return std::pair{3, 2}; }, [this](std::string_view r) { replies += std::string(r) + "|"; }) {
    s.log = &sink;
    f.setSink(&s);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t cut = (size - 2) * data[0] / 256;
  const bool bbs = data[1] & 1;
  std::span<const uint8_t> in(data + 2, size - 2);

  Run whole, split;
  whole.f.setBBS(bbs);
  split.f.setBBS(bbs);
  whole.f.Feed(in);
  split.f.Feed(in.first(cut));
  split.f.Feed(in.subspan(cut));
  if (whole.engine != split.engine || whole.replies != split.replies || whole.sink != split.sink) std::abort();

  auto x = terminal::xterm::makeXterm(20 + data[1] % 60, 5 + data[1] % 20, bbs);
  x->Close();  // nobody reads: replies and keys are dropped, not waited for
  (void)x->Write(in.first(cut));
  if (data[1] & 2) x->Resize(1 + data[0] % 90, 1 + data[1] % 30);
  x->Key(terminal::KeyUp, terminal::ModShift);
  terminal::MouseEvent ev;
  ev.X = data[0];
  ev.Kind = terminal::MousePress;
  x->Mouse(ev);
  (void)x->Write(in.subspan(cut));
  auto [cols, rows] = x->Size();
  for (int y = 0; y < rows; y++)
    for (int c = 0; c < cols; c++)
      if (x->Cell(c, y).Text.empty()) std::abort();
  (void)x->Graphics();
  return 0;
}
