// The graphics placement layer of the xterm emulation: the images the host
// has placed on the grid (sixel, kitty), one list for the main screen and
// one for the alternate screen, kept attached to the text.
//
// Main-screen placements are anchored to absolute line numbers that do not
// change when the screen scrolls: scrollback line k (0 the oldest kept) is
// absolute line dropped + k, and screen row r is screenTop() + r, where
// `dropped` counts the lines that have left the front of the scrollback.
// Images therefore scroll into the scrollback with their text, are cut away
// cell by cell where the host overwrites or erases text under a sixel image,
// disappear with an erase in display or a reset, and are dropped when their
// lines leave the scrollback. On the alternate screen a placement's line is
// its screen row, and entering or leaving that screen discards its images.
//
// The layer reaches the VT engine only through GraphicsScreen, which the
// xterm emulation implements, and the kitty protocol state only through
// KittyLayerHooks.
//
// Threading: no lock of its own. Every operation runs under the session's
// screen lock: host output (afterChunk, place, erase) and resizes under the
// write lock, Graphics under the read lock. An image handed out in a Graphic
// is never drawn into afterwards (clear draws into a copy).
//
// How the xterm emulation joins it (it owns one PlacementLayer `g` and one
// tek `tk`):
//   construction  implement GraphicsScreen over the engine; build
//                 PlacementLayer(screen, scrollback) after setting the
//                 engine's scrollback capacity to scrollback +
//                 gfxScrollbackSlack; g.setTek(&tk); g.setKitty(...) once
//                 the kitty state exists.
//   Write         after each chunk of at most 4096 bytes has gone through
//                 the filter and the engine: g.afterChunk() (it also trims
//                 the scrollback; do not trim it elsewhere).
//   graphicsSink  erase(kind, n) -> g.erase(kind, n); sixel(data, sdm, regs)
//                 -> decodeSixel outside the session's lock, then
//                 g.place(image, sdm), while the policy has sixel on;
//                 tek(on) -> tk.setOn(on); tekByte(b) -> tk.tekByte(b, push
//                 to the reply queue).
//   Resize        after the engine's resize: g.resized().
//   SetCellPixels g.setCellPixels(w, h) (the filter's pixel reports read it).
//   Graphics      g.Graphics() (the plot while tk.on).
//   HasPlot, PlotSVG, GIN, Pointer, Key and Text in graphic input:
//                 tk.hasPlot(), tk.plotSVG(), tk.on && tk.gin,
//                 tk.ginPointer / ginKey / ginText, sending the report they
//                 answer through the engine's text path.
#pragma once

#include "pkg/terminal/graphics/family.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "pkg/terminal/graphics/image.hpp"
#include "pkg/terminal/types.hpp"

namespace terminal::graphics {

class tek;

// Per screen: at most this many placements and this many pixels in total;
// the oldest go first, but the newest placement always stays.
inline constexpr size_t gfxMaxPlacements = 64;
inline constexpr int64_t gfxMaxPixels = 67108864;
// The engine's scrollback may run this many lines past the limit before it
// is cut back to the limit in one step.
inline constexpr int gfxScrollbackSlack = 8192;

// What the erase notifications of the byte filter mean (its eraseKind).
enum : uint8_t {
  gfxEraseReset = 0,    // RIS; n 0
  gfxEraseDisplay = 1,  // ED; n the parameter, 0 when missing
  gfxEraseLine = 2,     // EL; n the parameter, 0 when missing
  gfxEraseChars = 3,    // ECH (n the count, at least 1), ICH and DCH (n 0)
  gfxEraseLines = 4,    // IL, DL inside the scroll region; n its last row, 0-based
};

// What the layer needs of the VT engine. The xterm emulation implements it
// over its engine; each call runs under the session's screen lock.
class GraphicsScreen {
 public:
  virtual ~GraphicsScreen() = default;
  // Whether the alternate screen is shown.
  virtual bool altScreen() = 0;
  // Lines in the engine's scrollback.
  virtual int scrollbackLen() = 0;
  // Sets the scrollback capacity in lines, dropping the oldest beyond it.
  virtual void setScrollbackCapacity(int lines) = 0;
  // Screen width and height in cells.
  virtual std::pair<int, int> size() = 0;
  // Cursor column and screen row, 0-based.
  virtual std::pair<int, int> cursor() = 0;
  // The screen cell at (x, y), 0 <= x < width, 0 <= y < height: its text,
  // width, style and link are what is compared to see whether the host
  // has overwritten it.
  virtual Cell cell(int x, int y) = 0;
  // Whether the cell at (x, y) still equals c; an engine may answer this
  // without building a Cell.
  virtual bool sameCell(int x, int y, const Cell& c) { return cell(x, y) == c; }
  // Host output straight into the engine, not through the byte filter.
  virtual void write(std::span<const uint8_t> bytes) = 0;
};

// A kitty relative placement: its parent and the offset from it in cells.
struct relPos {
  uint32_t parentImage = 0;
  uint32_t parentPlacement = 0;
  int h = 0, v = 0;
};

// The text cell that lay under a covered cell when the layer last saw it.
struct cellSnap {
  Cell c;
  bool ok = false;
};

// One image on the grid.
struct placed {
  std::shared_ptr<const Bitmap> img;  // sixel: premultiplied, padded to whole cells
  Rect part;                          // kitty: the stored image's rectangle shown
  int col = 0;
  int64_t line = 0;  // absolute line (main screen) or screen row (alternate)
  int cols = 0, rows = 0;
  int64_t z = 0;
  uint32_t id = 0;  // kitty image id; 0 marks a sixel image
  uint32_t placement = 0;
  Point offset, size;  // kitty only
  // Sixel only, cols x rows, row-major.
  std::vector<cellSnap> snap;
  std::vector<uint8_t> erased;
  int cellW = 0, cellH = 0;  // sixel: the cell size at placement
  std::optional<relPos> rel;

  int64_t pixels() const { return img ? int64_t{img->Width} * img->Height : 0; }
  // Cuts pixel rectangles out of a sixel image (into a copy: the old image
  // may still be drawn from a snapshot).
  void clear(std::span<const Rect> rects);
};

using PlacedList = std::vector<std::shared_ptr<placed>>;

// The two lists and the scrollback bookkeeping.
struct gfxLayer {
  PlacedList main, alt;  // oldest first
  int64_t dropped = 0;   // lines that have left the front of the scrollback
  int64_t lastSB = 0;    // scrollback length after the last chunk

  PlacedList& list(bool isAlt) { return isAlt ? alt : main; }
  const PlacedList& list(bool isAlt) const { return isAlt ? alt : main; }
  // Appends p, then evicts the oldest while the list holds more than one
  // placement and more than gfxMaxPlacements or gfxMaxPixels.
  void add(bool isAlt, std::shared_ptr<placed> p);
  void removeIf(const std::function<bool(const placed&)>& pred);
  void removeImage(uint32_t id);
  void removePlacement(uint32_t id, uint32_t placementId);
  bool uses(uint32_t id) const;
  // Drops main placements whose last row lies before the kept scrollback.
  void prune();
  // Removes the placements of l that overlap absolute lines from..to.
  static void eraseRows(PlacedList& l, int64_t from, int64_t to);
};

// What the layer needs of the kitty graphics state. All optional: without
// hooks the layer serves sixel images alone.
class KittyLayerHooks {
 public:
  virtual ~KittyLayerHooks() = default;
  // A full reset: replace the kitty state with a new, empty one.
  virtual void reset() = 0;
  // Remove the relative placements whose parent is gone.
  virtual void pruneRelatives() = 0;
  // Called once per Graphics before the first origin() when the list holds
  // a relative placement (to compute the placeholder origins).
  virtual void prepareOrigins() = 0;
  // The top-left cell (column, absolute line) of a relative placement, or
  // nothing when it has no position.
  virtual std::optional<std::pair<int, int64_t>> origin(const placed& p) = 0;
  // The image to draw for a kitty placement now (the current animation
  // frame's part), or nothing to draw p.img.
  virtual std::shared_ptr<const Bitmap> frameImage(const placed& p) = 0;
  // The Unicode-placeholder graphics, appended after the placements.
  virtual void placeholderGraphics(std::vector<Graphic>& out) = 0;
};

// The xterm emulation's graphics: the layer joined to its screen, the cell
// size and the scrollback limit.
class PlacementLayer {
 public:
  // scrollback is the scrollback limit in lines (from the options).
  PlacementLayer(GraphicsScreen& screen, int scrollback) : screen_(screen), scrollback_(scrollback) {}

  void setKitty(KittyLayerHooks* k) { kitty_ = k; }
  // The Tektronix state whose plot Graphics shows while its mode is on.
  void setTek(const tek* t) { tek_ = t; }
  // The view's cell size in pixels; ignored unless both are positive.
  void setCellPixels(int w, int h);
  int cellW() const { return cellW_; }
  int cellH() const { return cellH_; }
  int scrollback() const { return scrollback_; }

  gfxLayer& layer() { return g_; }
  const gfxLayer& layer() const { return g_; }
  bool wasAlt() const { return wasAlt_; }

  // Empties the alternate list when the alternate screen was entered or
  // left since the last look.
  void syncAlt();
  // Absolute line of screen row 0: 0 on the alternate screen.
  int64_t screenTop();
  // After each chunk of host output: overwrite detection, scrollback trim
  // (the engine may hold up to gfxScrollbackSlack lines past the limit) and
  // pruning.
  void afterChunk();
  // A decoded sixel body: decodes it and places the image (the sixel
  // handler; the caller checks the graphics policy). A decoding error is
  // dropped silently.
  void sixel(std::span<const uint8_t> body, bool sdm, int registers);
  // Places a sixel image at the cursor (moving the cursor below it) or, in
  // sixel display mode, at the top-left corner (cursor unmoved).
  std::shared_ptr<placed> place(const RGBA& image, bool sdm);
  // Records the text cells under p.
  void snapshot(placed& p);
  void eraseOverwritten();
  // Cuts columns from..to of screen row `row` out of every sixel image.
  void clearSixelCells(int row, int from, int to);
  // The byte filter's erase notification.
  void erase(uint8_t kind, int n);
  // After the engine has been resized: takes the cell snapshots anew.
  void resized();
  // The graphics to draw now, Line in the session's line space.
  std::vector<Graphic> Graphics();

 private:
  PlacedList& shown() { return g_.list(wasAlt_); }

  GraphicsScreen& screen_;
  KittyLayerHooks* kitty_ = nullptr;
  const tek* tek_ = nullptr;
  gfxLayer g_;
  bool wasAlt_ = false;
  int cellW_ = 8, cellH_ = 16;
  int scrollback_;
};

}  // namespace terminal::graphics
