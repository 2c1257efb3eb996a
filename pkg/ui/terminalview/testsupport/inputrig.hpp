// A view over a recording emulation in the recording back end, for the
// input, selection and find tests: the emulation logs every call the view
// makes into the session, and the rig turns cells into window pixels.
#pragma once

#include <fmt/format.h>

#include <string>
#include <vector>

#include "pkg/ui/terminalview/testsupport/fakes.hpp"

namespace terminalview {

using InputPeer = ViewTestPeer;

namespace testing {

// Logs each input call as one line ("key 0x63 4", "text ab", ...).
class RecEmu : public FakeEmu {
 public:
  using FakeEmu::FakeEmu;
  std::vector<std::string> log;
  std::vector<std::string> pastes;  // whole paste data
  std::vector<terminal::MouseEvent> mice;
  std::vector<std::vector<terminal::Cell>> scrollback;  // oldest first
  bool alt = false, tracking = false, motion = false, gin = false;
  bool ignoreResize = false;  // keeps its size, as an emulation not yet resized

  void Key(terminal::Key k, terminal::Mod m) override { log.push_back(fmt::format("key {:#x} {}", k, m)); }
  void KeyRelease(terminal::Key k, terminal::Mod m) override {
    log.push_back(fmt::format("release {:#x} {}", k, m));
  }
  void Text(std::string_view s) override { log.push_back(fmt::format("text {}", s)); }
  void Paste(std::string_view s) override {
    log.push_back(fmt::format("paste {}", s.size()));
    pastes.emplace_back(s);
  }
  void Mouse(const terminal::MouseEvent& e) override {
    log.push_back(fmt::format("mouse {} {} {},{}", int(e.Kind), e.Button, e.X, e.Y));
    mice.push_back(e);
  }
  // The session's Reset writes its reset bytes as host output.
  base::Result<size_t> Write(std::span<const uint8_t> d) override {
    if (std::string_view(reinterpret_cast<const char*>(d.data()), d.size()) == terminal::Term::kResetBytes)
      log.push_back("reset");
    return d.size();
  }
  void Focus(bool f) override { log.push_back(fmt::format("focus {}", f)); }
  bool GIN() override { return gin; }
  bool Pointer(float fx, float fy, terminal::MouseKind kind, int button) override {
    log.push_back(fmt::format("pointer {:.3f} {:.3f} {} {}", fx, fy, int(kind), button));
    return true;
  }
  bool MotionTracking() override { return motion; }
  bool MouseTracking() override { return tracking; }
  bool AltScreen() override { return alt; }
  // The primary screen's scrollback stays counted on the alternate screen.
  int ScrollbackLen() override { return int(scrollback.size()); }
  void Resize(int c, int r) override {
    if (!ignoreResize) FakeEmu::Resize(c, r);
  }
  terminal::Cell ScrollbackCell(int x, int y) override {
    if (y < 0 || y >= int(scrollback.size()) || x < 0 || x >= int(scrollback[y].size())) return {};
    return scrollback[y][x];
  }
  // Drops what the test does not look at (focus reports on the first frame).
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    for (auto& l : log)
      if (l.rfind("focus", 0) != 0) out.push_back(l);
    log.clear();
    return out;
  }
};

// A view of a RecEmu session in an 800 x 600 test window; frames advance
// the frame time by a second unless told otherwise, so clicks in separate
// frames never count as a double click.
struct Rig {
  std::shared_ptr<RecEmu> Emu;
  std::shared_ptr<FakeTransport> Tr = std::make_shared<FakeTransport>();
  std::shared_ptr<terminal::Term> Term;
  std::unique_ptr<View> V;
  gfx::TestWindow Win;
  std::chrono::system_clock::time_point Now = std::chrono::system_clock::now();
  gfx::Recording Last;

  explicit Rig(int cols = 80, int rows = 24) {
    Emu = std::make_shared<RecEmu>(cols, rows);
    Term = terminal::Term::NewWith(Emu, Tr, [] {});
    V = View::New(Term, "t");
    Frame();  // the grid takes the window's size; the view takes the focus
    Frame();
    Emu->Take();
  }
  ~Rig() {
    Term->Close();
    Term->Done().Wait();
  }
  gfx::Recording& Frame(std::chrono::milliseconds step = std::chrono::seconds(1)) {
    Now += step;
    Last = testing::Frame(Win, *V, {800, 600}, Now);
    return Last;
  }
  void End(int code = 0) {
    Tr->End(code);
    Term->Done().Wait();
  }
  int Rows() { return Term->Size().second; }
  int Cols() { return Term->Size().first; }
  // Window pixels of a point inside cell (c, r) of the grid (fractions fx, fy).
  gfx::PointF At(int c, int r, float fx = 0.5f, float fy = 0.5f) const {
    return {float(V->Origin().X) + (float(c) + fx) * V->CellW(),
            float(V->TitleH() + V->Origin().Y) + (float(r) + fy) * float(V->CellH())};
  }
  void SetRow(int r, const std::string& s) { Emu->screen[size_t(r)] = Row(s, Emu->cols); }
  void Click(int c, int r, uint32_t mods = 0) {
    auto p = At(c, r);
    Win.Click(p.X, p.Y, mods);
  }
  void Key(const std::string& name, uint32_t mods = 0, gfx::KeyState st = gfx::KeyState::Press) {
    Win.Key(name, mods, st);
  }
};

}  // namespace testing
}  // namespace terminalview
