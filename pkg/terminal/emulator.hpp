// The interface every emulation implements, and the optional operations a
// session looks for with dynamic_cast at each call.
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
};

// ---- Optional emulator operations ---------------------------------------
// An emulation offers any subset by also deriving from these classes.

// A connection indicator (Teletel's status-row letter).
class connectionLight {
 public:
  virtual ~connectionLight() = default;
  virtual void SetConnected(bool on) = 0;
};

// Takes the view's cell size in pixels (for pixel reports and images).
class cellSizer {
 public:
  virtual ~cellSizer() = default;
  virtual void SetCellPixels(int width, int height) = 0;
};

class focuser {
 public:
  virtual ~focuser() = default;
  virtual void Focus(bool focused) = 0;
};

class keyReleaser {
 public:
  virtual ~keyReleaser() = default;
  virtual void KeyRelease(terminal::Key k, terminal::Mod m) = 0;
};

// Graphic input (a cross-hair waiting for a key or click).
class ginner {
 public:
  virtual ~ginner() = default;
  virtual bool GIN() = 0;
  // Pointer position as fractions 0..1 of the plot area (x from the left, y
  // from the top), with the mouse kind and button.
  virtual void Pointer(float fx, float fy, MouseKind kind, int button) = 0;
};

// A vector plot that can be exported.
class plotter {
 public:
  virtual ~plotter() = default;
  virtual bool HasPlot() = 0;
  // The plot as an SVG document, or nothing.
  virtual std::optional<std::string> PlotSVG() = 0;
};

class animator {
 public:
  virtual ~animator() = default;
  // Time until the next animation frame is due; zero when nothing animates.
  virtual std::chrono::nanoseconds Animating() = 0;
};

class motionTracker {
 public:
  virtual ~motionTracker() = default;
  virtual bool MotionTracking() = 0;
};

class defaultColourer {
 public:
  virtual ~defaultColourer() = default;
  // The default colours of the palette scheme, nothing when it has none.
  virtual std::optional<Colours> DefaultColours() = 0;
};

// Host output whose slow part (decoding an image) runs outside the session's
// screen lock. WriteStep handles p, under the write lock like Write, up to
// the first piece of such work and answers the bytes it took; when it
// stopped for work it sets work. The session then runs work without any
// lock and the function work returns (when set) under the write lock again,
// before it passes on the rest of p. Write itself does all of this inline.
class stagedWriter {
 public:
  using Finish = std::function<void()>;
  using Work = std::function<Finish()>;
  virtual ~stagedWriter() = default;
  virtual size_t WriteStep(std::span<const uint8_t> p, Work& work) = 0;
};

// Fills a ScreenSnapshot in one pass, without a call per cell: Cols, Rows,
// Cells, CursorX, CursorY, CursorColour, HasCursorColour, AltScreen,
// ScrollbackLen, TopLine, Graphics and Grid, with the window's offset from
// SnapshotOffset. Called under the session's read lock; the session adds
// the rest.
class snapshotter {
 public:
  virtual ~snapshotter() = default;
  virtual void FillSnapshot(ScreenSnapshot& s, int scroll) = 0;
};

class cursorColourer {
 public:
  virtual ~cursorColourer() = default;
  virtual std::optional<NRGBA> CursorColour() = 0;
};

}  // namespace terminal
