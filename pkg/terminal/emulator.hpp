// The interface every emulation implements, its optional operations, and
// the base of emulations that wrap another one.
//
// Optional operations are virtual functions whose defaults stand for an
// emulation without them (no focus, no plot, no image work...): an
// emulation overrides those it offers, and the session calls them all
// alike, with no type test. A wrapper derives from WrappedEmulator, which
// passes every operation on, so that it keeps all that the wrapped one
// offers without naming it.
//
// Threading: the session calls every operation but Read under its screen
// lock (the write lock for host output, input, resizes, cell size and focus;
// the read lock for queries), so no two of them overlap. Read runs on the
// session's emulator reader beside all of them and must share its queue
// safely (see inputQueue). SetCallbacks comes first, before any other call.
//
// Inside a class derived from Emulator the operation names hide the value
// types of the same name: write terminal::Cell, terminal::Key,
// terminal::FixedGrid there.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/base/result.hpp"
#include "pkg/terminal/types.hpp"

namespace terminal {

class Emulator {
 public:
  virtual ~Emulator() = default;

  // True while an alternate screen (no scrollback to scroll into) is shown.
  virtual bool AltScreen() = 0;
  // The screen cell at column x, screen row y; a blank cell outside the grid.
  virtual terminal::Cell Cell(int x, int y) = 0;
  // Stops the emulation's tasks and closes its host-bound queue, so Read
  // answers end of stream once the queued bytes are read. Called once.
  virtual base::Error Close() = 0;
  // Cursor column and screen row; a row outside the grid means hidden.
  virtual std::pair<int, int> Cursor() = 0;
  // The fixed grid of an emulation whose size the host fixes; nothing for a
  // resizable one.
  virtual std::optional<terminal::FixedGrid> FixedGrid() = 0;
  // Inline images and plots now shown, Line in the line space.
  virtual std::vector<Graphic> Graphics() = 0;
  // A key press: encoded and queued for Read, or acted on locally.
  virtual void Key(terminal::Key k, terminal::Mod m) = 0;
  // A mouse event over the grid; reported only when the host asked.
  virtual void Mouse(const MouseEvent& ev) = 0;
  // True while the host wants mouse events.
  virtual bool MouseTracking() = 0;
  // Pasted text; bracketing it is the emulation's business.
  virtual void Paste(std::string_view text) = 0;
  // Blocks until host-bound bytes are queued and copies up to buf.size() of
  // them; base::ErrEOF once closed and drained.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // New grid size; emulations with a fixed grid ignore it.
  virtual void Resize(int cols, int rows) = 0;
  // Cell x of scrollback line i (0 the oldest); blank without scrollback.
  virtual terminal::Cell ScrollbackCell(int x, int i) = 0;
  virtual int ScrollbackLen() = 0;
  virtual void SetCallbacks(Callbacks cb) = 0;
  // Grid in cells (cols, rows), status rows included.
  virtual std::pair<int, int> Size() = 0;
  // Typed text; never empty.
  virtual void Text(std::string_view text) = 0;
  // Host output: parses all of it and answers its full length. The bytes
  // stay the caller's; an emulation copies what it keeps.
  virtual base::Result<size_t> Write(std::span<const uint8_t> data) = 0;

  // ---- Optional operations: the defaults do nothing or answer "none" ----

  // A connection indicator (Teletel's status-row letter).
  virtual void SetConnected(bool /*on*/) {}
  // The view's cell size in pixels (for pixel reports and images).
  virtual void SetCellPixels(int /*width*/, int /*height*/) {}
  virtual void Focus(bool /*focused*/) {}
  virtual void KeyRelease(terminal::Key /*k*/, terminal::Mod /*m*/) {}
  // Graphic input: true while a cross-hair waits for a key or click.
  virtual bool GIN() { return false; }
  // Pointer position as fractions 0..1 of the plot area (x from the left, y
  // from the top), with the mouse kind and button. True for an emulation
  // with graphic input, whose cross-hair may have moved (the session then
  // asks for a redraw); the default, without it, answers false.
  virtual bool Pointer(float /*fx*/, float /*fy*/, MouseKind /*kind*/, int /*button*/) { return false; }
  // A vector plot that can be exported, as an SVG document.
  virtual bool HasPlot() { return false; }
  virtual std::optional<std::string> PlotSVG() { return std::nullopt; }
  // Time until the next animation frame is due; zero when nothing animates.
  virtual std::chrono::nanoseconds Animating() { return std::chrono::nanoseconds::zero(); }
  // True while the host wants pointer motion without a button held.
  virtual bool MotionTracking() { return false; }
  // The default colours of the palette scheme, nothing when it has none.
  virtual std::optional<Colours> DefaultColours() { return std::nullopt; }
  // The colour the emulation asks for the cursor, nothing for the view's.
  virtual std::optional<NRGBA> CursorColour() { return std::nullopt; }

  // Host output whose slow part (decoding an image) runs outside the
  // session's screen lock. WriteStep handles p, under the write lock like
  // Write, up to the first piece of such work and answers the bytes it
  // took; when it stopped for work it sets work. The session then runs work
  // without any lock and the function work returns (when set) under the
  // write lock again, and calls WriteStep again with the rest of p, even
  // when nothing is left, so that an emulation may pass on bytes it held
  // back; it stops once a step takes nothing and sets no work. The default
  // has no such work: all of p goes to Write.
  using Finish = std::function<void()>;
  using Work = std::function<Finish()>;
  virtual size_t WriteStep(std::span<const uint8_t> p, Work& /*work*/) {
    if (!p.empty()) (void)Write(p);
    return p.size();
  }

  // Fills a ScreenSnapshot in one pass: Cols, Rows, Cells, CursorX,
  // CursorY, CursorColour, HasCursorColour, AltScreen, ScrollbackLen,
  // TopLine, Graphics and Grid, with the window's offset from
  // SnapshotOffset. Called under the session's read lock; the session adds
  // the rest, and clears Graphics, Grid and the cursor colour before. The
  // default takes the cells from FillLines.
  virtual void FillSnapshot(ScreenSnapshot& s, int scroll);
  // Fills every cell of g, whose size the caller has set (Prepare), with
  // lines first to first + g.Rows - 1 of the line space (the scrollback,
  // oldest first, then the screen rows): a line outside it, and the cells
  // past a line's end, blank. Called under the session's read lock, for
  // snapshots and the text queries. The default asks for every cell on its
  // own (Cell, ScrollbackCell): an emulation with many cells to show does
  // better in one pass.
  virtual void FillLines(CellGrid& g, int first);
};

// An emulation in front of another: every operation, optional ones
// included, goes to the wrapped emulation unless the wrapper overrides it.
// Host output is the exception that keeps a wrapper from being bypassed:
// WriteStep is the default's (all of it through this object's Write), so a
// wrapper that wants image work outside the screen lock overrides WriteStep
// as well as Write.
class WrappedEmulator : public Emulator {
 public:
  explicit WrappedEmulator(std::shared_ptr<Emulator> inner) : inner_(std::move(inner)) {}

  bool AltScreen() override { return inner_->AltScreen(); }
  terminal::Cell Cell(int x, int y) override { return inner_->Cell(x, y); }
  base::Error Close() override { return inner_->Close(); }
  std::pair<int, int> Cursor() override { return inner_->Cursor(); }
  std::optional<terminal::FixedGrid> FixedGrid() override { return inner_->FixedGrid(); }
  std::vector<Graphic> Graphics() override { return inner_->Graphics(); }
  void Key(terminal::Key k, terminal::Mod m) override { inner_->Key(k, m); }
  void Mouse(const MouseEvent& ev) override { inner_->Mouse(ev); }
  bool MouseTracking() override { return inner_->MouseTracking(); }
  void Paste(std::string_view text) override { inner_->Paste(text); }
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  void Resize(int cols, int rows) override { inner_->Resize(cols, rows); }
  terminal::Cell ScrollbackCell(int x, int i) override { return inner_->ScrollbackCell(x, i); }
  int ScrollbackLen() override { return inner_->ScrollbackLen(); }
  void SetCallbacks(Callbacks cb) override { inner_->SetCallbacks(std::move(cb)); }
  std::pair<int, int> Size() override { return inner_->Size(); }
  void Text(std::string_view text) override { inner_->Text(text); }
  base::Result<size_t> Write(std::span<const uint8_t> data) override { return inner_->Write(data); }

  void SetConnected(bool on) override { inner_->SetConnected(on); }
  void SetCellPixels(int width, int height) override { inner_->SetCellPixels(width, height); }
  void Focus(bool focused) override { inner_->Focus(focused); }
  void KeyRelease(terminal::Key k, terminal::Mod m) override { inner_->KeyRelease(k, m); }
  bool GIN() override { return inner_->GIN(); }
  bool Pointer(float fx, float fy, MouseKind kind, int button) override { return inner_->Pointer(fx, fy, kind, button); }
  bool HasPlot() override { return inner_->HasPlot(); }
  std::optional<std::string> PlotSVG() override { return inner_->PlotSVG(); }
  std::chrono::nanoseconds Animating() override { return inner_->Animating(); }
  bool MotionTracking() override { return inner_->MotionTracking(); }
  std::optional<Colours> DefaultColours() override { return inner_->DefaultColours(); }
  std::optional<NRGBA> CursorColour() override { return inner_->CursorColour(); }
  // The wrapped emulation's one pass; a wrapper that changes what the cells,
  // cursor or grid answer overrides these too.
  void FillSnapshot(ScreenSnapshot& s, int scroll) override { inner_->FillSnapshot(s, scroll); }
  void FillLines(CellGrid& g, int first) override { inner_->FillLines(g, first); }

 protected:
  Emulator& inner() const { return *inner_; }

 private:
  const std::shared_ptr<Emulator> inner_;
};

}  // namespace terminal
