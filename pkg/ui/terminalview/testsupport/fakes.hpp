// Test doubles for the view: an emulation whose screen the test sets, and a
// transport that stays open until the test ends it with an exit code.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/terminal/emulator.hpp"
#include "pkg/terminal/inputqueue.hpp"
#include "pkg/terminal/term.hpp"
#include "pkg/terminal/transport.hpp"
#include "pkg/ui/terminalview/view.hpp"

namespace terminalview::testing {

// Cells from ASCII text, padded with blanks to cols.
inline std::vector<terminal::Cell> Row(const std::string& s, int cols, terminal::Style st = {}) {
  std::vector<terminal::Cell> out;
  for (char ch : s) {
    terminal::Cell c;
    c.style() = st;
    c.Text = std::string(1, ch);
    out.push_back(c);
  }
  while (int(out.size()) < cols) out.push_back(terminal::Cell{});
  return out;
}

// Every call comes under the session's lock, so plain fields serve; the test
// sets them before the session starts or between frames.
class FakeEmu : public terminal::Emulator {
 public:
  FakeEmu(int cols, int rows) : cols(cols), rows(rows) { screen.assign(rows, Row("", cols)); }

  int cols, rows;
  std::vector<std::vector<terminal::Cell>> screen;
  int cx = 0, cy = 0;
  std::optional<terminal::FixedGrid> grid;
  std::optional<terminal::Colours> colours;
  std::vector<terminal::Graphic> graphics;
  std::vector<std::pair<int, int>> resizes;
  terminal::inputQueue q;

  bool AltScreen() override { return false; }
  terminal::Cell Cell(int x, int y) override {
    if (y < 0 || y >= int(screen.size()) || x < 0 || x >= int(screen[y].size())) return {};
    return screen[y][x];
  }
  base::Error Close() override {
    q.close();
    return {};
  }
  std::pair<int, int> Cursor() override { return {cx, cy}; }
  std::optional<terminal::FixedGrid> FixedGrid() override { return grid; }
  std::vector<terminal::Graphic> Graphics() override { return graphics; }
  void Key(terminal::Key, terminal::Mod) override {}
  void Mouse(const terminal::MouseEvent&) override {}
  bool MouseTracking() override { return false; }
  void Paste(std::string_view) override {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return q.read(buf); }
  void Resize(int c, int r) override {
    resizes.emplace_back(c, r);
    cols = c;
    rows = r;
    // Keeps what the test wrote, cut or padded to the new size.
    screen.resize(size_t(r), Row("", c));
    for (auto& row : screen) row.resize(size_t(c), terminal::Cell{});
  }
  terminal::Cell ScrollbackCell(int, int) override { return {}; }
  int ScrollbackLen() override { return 0; }
  void SetCallbacks(terminal::Callbacks c) override { cb = std::move(c); }
  terminal::Callbacks cb;  // raised by the tests
  std::pair<int, int> Size() override { return {cols, rows}; }
  void Text(std::string_view) override {}
  base::Result<size_t> Write(std::span<const uint8_t> d) override { return d.size(); }
  std::optional<terminal::Colours> DefaultColours() override { return colours; }
};

// Open until End (exit code, error) or Close.
class FakeTransport : public terminal::Transport {
 public:
  void End(int code, base::Error err = {}) {
    std::lock_guard lk(mu_);
    code_ = code;
    err_ = err;
    ended_ = true;
    cv_.notify_all();
  }
  base::Error Close() override {
    std::lock_guard lk(mu_);
    ended_ = true;
    cv_.notify_all();
    return {};
  }
  base::Result<size_t> Read(std::span<uint8_t>) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return ended_; });
    return base::Fail(base::ErrEOF);
  }
  base::Error Resize(int, int) override { return {}; }
  base::Result<size_t> Write(std::span<const uint8_t> d) override { return d.size(); }
  std::pair<int, base::Error> Wait() override {
    std::lock_guard lk(mu_);
    return {code_, err_};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  int code_ = 0;
  base::Error err_;
};

// A session over the fakes.
struct Session {
  std::shared_ptr<FakeEmu> Emu;
  std::shared_ptr<FakeTransport> Tr;
  std::shared_ptr<terminal::Term> Term;
  // Ends the session and waits until it reports the end.
  void End(int code, base::Error err = {}) {
    Tr->End(code, err);
    Term->Done().Wait();
  }
};

inline Session NewSession(int cols, int rows) {
  Session s;
  s.Emu = std::make_shared<FakeEmu>(cols, rows);
  s.Tr = std::make_shared<FakeTransport>();
  s.Term = terminal::Term::NewWith(s.Emu, s.Tr, [] {});
  return s;
}

}  // namespace terminalview::testing

#include "pkg/ui/gfx/record.hpp"
#include "pkg/ui/gfx/testsupport/testwindow.hpp"

namespace terminalview {

// Reaches the view's private frame state for tests.
class ViewTestPeer {
 public:
  explicit ViewTestPeer(View& v) : v(v) {}
  std::pair<int, int> Geometry(const theme::Theme& th, const gfx::Context& c, int W, int H) {
    v.measure(th, c);
    return v.geometry(c, W, H);
  }
  void SetFocused(bool f) { v.focused_ = f; }
  void SetScroll(int s) { v.scroll_ = s; }
  bool Focused() const { return v.focused_; }
  bool Blinking() const { return v.blinking_; }
  // Input, selection and find state.
  int Scroll() const { return v.scroll_; }
  const selectState& Sel() const { return v.sel_; }
  const findState& Find() const { return v.find_; }
  gfx::Editor& FindEditor() { return v.find_.editor; }
  const std::string& HoverLink() const { return v.hoverLink_; }
  terminal::Mod SoftMods() const { return v.soft_.Mods(); }
  std::optional<std::pair<int, int>> SelectedCols(int line, int cols) const { return v.selectedCols(line, cols); }
  View& v;
};

namespace testing {

inline const theme::Theme& Th() {
  static std::shared_ptr<theme::Theme> th = theme::NewDarkTheme();
  return *th;
}

// One frame of the view in a w x h window laid out by the recording back end.
inline gfx::Recording Frame(gfx::TestWindow& win, View& v, gfx::Point size = {800, 600},
                            std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) {
  gfx::Context ctx = win.Begin(size, {1, 1}, now);
  v.Layout(Th(), ctx);
  win.End();
  return gfx::Record(win.Ops);
}

inline gfx::NRGBA ToGfx(terminal::NRGBA c) { return {c.R, c.G, c.B, c.A}; }

// Texts of the recording that lie within [y0, y1) (by baseline).
inline std::vector<gfx::RecordedText> TextsIn(const gfx::Recording& rec, float y0, float y1) {
  std::vector<gfx::RecordedText> out;
  for (const auto& t : rec.Texts)
    if (t.Origin.Y >= y0 && t.Origin.Y < y1) out.push_back(t);
  return out;
}

inline const gfx::RecordedText* FindText(const gfx::Recording& rec, const std::string& s) {
  for (const auto& t : rec.Texts)
    if (t.Text == s) return &t;
  return nullptr;
}

// Solid fills of colour c.
inline std::vector<gfx::RectF> FillsOf(const gfx::Recording& rec, gfx::NRGBA c) {
  std::vector<gfx::RectF> out;
  for (const auto& f : rec.Fills)
    if (auto* p = std::get_if<gfx::NRGBA>(&f.Paint); p && *p == c) out.push_back(f.Bounds);
  return out;
}

}  // namespace testing
}  // namespace terminalview
