// Value records shared by the session, the emulations, the transports and the
// view: keys, modifiers, mouse events, line-space positions, cells and styles,
// inline graphics, fixed grids and bitmap fonts.
//
// Every record is a plain value, copied freely; none holds a lock or refers to
// a session. Images inside a Graphic are immutable shared data: an emulation
// never draws into a bitmap once it has handed it out.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/terminal/blocklist.hpp"

namespace terminal {

// A key code: a Unicode code point, or one of the special keys below, which
// lie just above the Unicode range so no character collides with them.
using Key = int32_t;

inline constexpr Key KeyEnter = 0x110000;
inline constexpr Key KeyTab = 0x110001;
inline constexpr Key KeyBackspace = 0x110002;
inline constexpr Key KeyEscape = 0x110003;
inline constexpr Key KeyDelete = 0x110004;  // forward delete
inline constexpr Key KeyInsert = 0x110005;
inline constexpr Key KeyUp = 0x110006;
inline constexpr Key KeyDown = 0x110007;
inline constexpr Key KeyLeft = 0x110008;
inline constexpr Key KeyRight = 0x110009;
inline constexpr Key KeyHome = 0x11000A;
inline constexpr Key KeyEnd = 0x11000B;
inline constexpr Key KeyPageUp = 0x11000C;
inline constexpr Key KeyPageDown = 0x11000D;
inline constexpr Key KeySpace = 0x11000E;  // Space as a key, so it can carry modifiers
inline constexpr Key KeyF1 = 0x11000F;     // F1 to F12 are consecutive
inline constexpr Key KeyF2 = 0x110010;
inline constexpr Key KeyF3 = 0x110011;
inline constexpr Key KeyF4 = 0x110012;
inline constexpr Key KeyF5 = 0x110013;
inline constexpr Key KeyF6 = 0x110014;
inline constexpr Key KeyF7 = 0x110015;
inline constexpr Key KeyF8 = 0x110016;
inline constexpr Key KeyF9 = 0x110017;
inline constexpr Key KeyF10 = 0x110018;
inline constexpr Key KeyF11 = 0x110019;
inline constexpr Key KeyF12 = 0x11001A;

// Modifier bit set.
using Mod = uint8_t;
inline constexpr Mod ModShift = 1;
inline constexpr Mod ModAlt = 2;
inline constexpr Mod ModCtrl = 4;

enum MouseKind : uint8_t {
  MousePress = 0,
  MouseRelease = 1,
  MouseWheel = 2,
  MouseMotion = 3,
};

struct MouseEvent {
  int X = 0;  // cell column
  int Y = 0;  // screen row; 0 is the top row of the screen, not of the scrollback
  float FX = 0;  // position inside the cell, 0..1 from its left edge
  float FY = 0;  // 0..1 from its top edge
  MouseKind Kind = MousePress;
  // 0 left, 1 middle, 2 right; for MouseWheel 0 up and 1 down; for
  // MouseMotion -1 when no button is held.
  int Button = 0;
  terminal::Mod Mod = 0;
};

// A position in a session's line space: the scrollback lines, oldest first as
// line 0, then the screen rows (with S scrollback lines, screen row r is line
// S + r).
struct Pos {
  int Line = 0;
  int Col = 0;

  // Strictly before q in reading order.
  bool Before(const Pos& q) const { return Line < q.Line || (Line == q.Line && Col < q.Col); }
  bool operator==(const Pos&) const = default;
};

// The two positions in reading order: (b, a) when b lies strictly before a.
inline std::pair<Pos, Pos> Order(Pos a, Pos b) {
  if (b.Before(a)) return {b, a};
  return {a, b};
}

// 8-bit colour with straight (non-premultiplied) alpha.
struct NRGBA {
  uint8_t R = 0, G = 0, B = 0, A = 0;
  bool operator==(const NRGBA&) const = default;
};

// A cell's colours and attributes. A default Style asks for the view's
// default colours.
struct Style {
  NRGBA Fg;
  NRGBA Bg;
  bool FgDefault = true;  // draw the default foreground instead of Fg
  bool BgDefault = true;  // draw the default background instead of Bg
  bool Bold = false;
  bool Faint = false;
  bool Italic = false;
  bool Underline = false;
  bool Blink = false;
  bool Reverse = false;
  bool Strike = false;
  bool Conceal = false;
  bool operator==(const Style&) const = default;
};

// 0 normal; 1 upper half (drawn over this row and the next); 2 lower half
// (drawn over this row and the one above).
using DoubleHeight = uint8_t;
// 0 normal; 1 left half (over this column and the next); 2 right half.
using DoubleWidth = uint8_t;

// One screen cell; a cell is also a style. A default Cell is blank: a single
// space of width 1 in the default colours.
struct Cell : Style {
  std::string Text = " ";  // the grapheme shown; never empty
  // Columns taken: 1, or 2 for a wide character; 0 marks the cell to the
  // right of a wide character, whose text is not shown.
  int Width = 1;
  std::string Link;  // hyperlink target set by the host, empty when none
  DoubleHeight Double = 0;
  DoubleWidth Wide = 0;

  const terminal::Style& style() const { return *this; }
  terminal::Style& style() { return *this; }
  bool operator==(const Cell&) const = default;
};

// A blank cell: a space of width 1 in the default colours.
inline Cell BlankCell() { return Cell{}; }

// The default colours an emulation's palette scheme asks the view to use.
struct Colours {
  NRGBA Fg;
  NRGBA Bg;
  bool operator==(const Colours&) const = default;
};

// A pair of integers (pixels or cells, as the field says).
struct Point {
  int X = 0;
  int Y = 0;
  bool operator==(const Point&) const = default;
};

// A decoded 8-bit RGBA image. Pixels are rows of Width*4 bytes, Stride bytes
// apart. Handed out behind shared_ptr<const Bitmap> and never changed again.
struct Bitmap {
  int Width = 0;
  int Height = 0;
  int Stride = 0;
  bool Premultiplied = false;
  std::vector<uint8_t> Pix;
};

// One line of a vector plot; ends as fractions 0..1 of the plot area from
// its top-left corner, width as a fraction of the cell height.
struct Stroke {
  float X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;
  NRGBA Color;
  float Width = 0;
  bool operator==(const Stroke&) const = default;
};

// One text of a vector plot; position and character size as fractions of
// the plot area.
struct GraphicText {
  float X = 0, Y = 0, CharW = 0, CharH = 0;
  std::string S;
  NRGBA Color;
  bool operator==(const GraphicText&) const = default;
};

// Depth bands of a Graphic's Z.
inline constexpr int ZBackgroundBoundary = -0x40000000;  // -1073741824
enum class GraphicBand {
  UnderBackgrounds,         // Z < -1073741824
  BetweenBackgroundsText,   // -1073741824 <= Z < 0
  OverText,                 // Z >= 0
};
inline GraphicBand BandOf(int64_t z) {
  if (z < ZBackgroundBoundary) return GraphicBand::UnderBackgrounds;
  if (z < 0) return GraphicBand::BetweenBackgroundsText;
  return GraphicBand::OverText;
}

// An image or a vector plot drawn over the grid.
struct Graphic {
  std::shared_ptr<const Bitmap> Image;  // none for a vector plot
  int Col = 0;
  // Top-left cell's line in the line space; inside a ScreenSnapshot it
  // counts from the top row of the window instead.
  int Line = 0;
  int Cols = 0;  // cells covered
  int Rows = 0;
  Point Offset;  // pixel offset inside the first cell
  Point Size;    // drawn size in pixels
  // The emulation's cell size when asked last; Offset and Size are measured
  // against it and the view scales by its own cell size over CellPx.
  Point CellPx;
  // Shared blocks: copying a Graphic never copies a plot's strokes or texts.
  BlockList<Stroke> Strokes;
  BlockList<GraphicText> Texts;
  int64_t Z = 0;  // depth; see BandOf. Within a band ascending Z, ties in order given
};

// A bitmap font: for each character one mask per row, top row first, the
// leftmost dot in bit Width-1 and the rightmost in bit 0. Built once at
// start-up and never changed afterwards, so any thread may read it.
class PixelFont {
 public:
  PixelFont(int width, int height) : Width(width), Height(height) {}

  int Width;
  int Height;

  // The row masks of s, or nothing when the font has no glyph for it.
  std::optional<std::span<const uint16_t>> Glyph(std::string_view s) const;

  // Building (before the font is shared).
  void Add(std::string s, std::vector<uint16_t> rows);
  void Remove(std::string_view s);
  size_t GlyphCount() const { return glyphs_.size(); }

 private:
  std::map<std::string, std::vector<uint16_t>, std::less<>> glyphs_;
};

// The grid of an emulation whose size the host fixes; the view scales it
// into its area.
struct FixedGrid {
  int Cols = 0;
  int Rows = 0;
  float Aspect = 0;  // cell width over cell height
  std::shared_ptr<const PixelFont> Font;  // none: the view's own font
};

// Notifications an emulation raises while it handles host output; each may
// be unset. They run on the caller's thread inside the emulation's operation.
struct Callbacks {
  std::function<void(const std::string&)> Title;
  std::function<void(bool)> CursorVisible;
  std::function<void(const std::string&)> PointerShape;  // "" for the default
};

// The kind of file-transfer start found in host output.
enum TransferStart : int {
  HostSendsZmodem = 0,
  HostReceivesZmodem = 1,
  HostSendsKermit = 2,
  HostReceivesKermit = 3,
};

// One cell of a ScreenSnapshot: a fixed 32 bytes with no heap part, so a
// frame's snapshot is one flat array copied without an allocation per cell.
// Its text is a single code point held inline, or, for a cluster of several
// (a letter with its marks, a flag, joined emoji) and for any text that is
// not exactly one code point, an entry of the snapshot's TextPool. Read the
// text and link through the snapshot (CellGrid::Text, Link).
struct SnapCell : Style {
  static constexpr uint32_t kPooled = 0x80000000u;  // Text & ~kPooled is a pool entry

  // Every byte is a field, padding included, so that two cells compare as
  // 32 bytes (CellGrid::RowEqual).
  uint16_t pad_ = 0;
  uint32_t Text = ' ';  // a code point, or kPooled | entry
  uint32_t Link = 0;    // 0 none, else pool entry + 1
  uint8_t Width = 1;    // as Cell::Width
  DoubleHeight Double = 0;
  DoubleWidth Wide = 0;
  uint8_t pad2_ = 0;

  bool Pooled() const { return (Text & kPooled) != 0; }
  const terminal::Style& style() const { return *this; }
  terminal::Style& style() { return *this; }
  // Same drawing attributes: style and double height and width.
  bool SameLook(const SnapCell& o) const { return Double == o.Double && Wide == o.Wide && style() == o.style(); }
  // Field by field: pooled texts and links compare by entry number, which
  // only means the same text inside one snapshot (CellGrid::RowEqual
  // compares across snapshots).
  bool operator==(const SnapCell&) const = default;
};
static_assert(sizeof(SnapCell) == 32, "a snapshot cell must stay 32 bytes");
static_assert(std::has_unique_object_representations_v<SnapCell>, "a snapshot cell must have no padding");

// The texts of a snapshot's cells that are not a single code point, and its
// links. Equal texts mostly share an entry (interning through a small cache
// of recent entries; a miss only costs a duplicate). Each entry keeps a hash
// of its text, the same for the same text in any pool, so that rows of two
// snapshots are hashed and told apart without reading the texts. Cleared,
// not freed, from frame to frame.
class TextPool {
 public:
  void Clear();
  uint32_t Add(std::string_view s);
  std::string_view Get(uint32_t entry) const {
    const uint32_t b = entry == 0 ? 0 : ends_[entry - 1];
    return std::string_view(bytes_).substr(b, ends_[entry] - b);
  }
  uint64_t Hash(uint32_t entry) const { return hashes_[entry]; }
  // Entry e of this pool holds the text entry oe of o holds.
  bool Same(uint32_t e, const TextPool& o, uint32_t oe) const {
    return hashes_[e] == o.hashes_[oe] && sameBytes(Get(e), o.Get(oe));
  }
  size_t Size() const { return ends_.size(); }

 private:
  // Mostly a few bytes: a loop beats a call to memcmp.
  static bool sameBytes(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
      if (a[i] != b[i]) return false;
    return true;
  }

  std::string bytes_;
  std::vector<uint32_t> ends_;    // entry i spans [ends_[i-1], ends_[i])
  std::vector<uint64_t> hashes_;  // entry i's hash, a function of its bytes only
  std::array<uint32_t, 64> recent_{};  // by hash of the text: entry + 1, 0 none
};

// A snapshot cell's text as UTF-8. Keep the object while using its view:
// an inline code point is encoded into the object itself.
class CellText {
 public:
  CellText() = default;
  explicit CellText(std::string_view pooled) : pooled_(pooled.data()), size_(uint32_t(pooled.size())) {}
  explicit CellText(uint32_t cp);
  std::string_view view() const& {
    return pooled_ ? std::string_view(pooled_, size_) : std::string_view(inline_, size_);
  }
  operator std::string_view() const& { return view(); }
  operator std::string_view() const&& = delete;  // would point into a temporary

 private:
  const char* pooled_ = nullptr;
  uint32_t size_ = 0;
  char inline_[4] = {};
};

// Rows of snapshot cells with the texts they pool: the cells of a
// ScreenSnapshot, and the lines of the line space the session's text
// queries read (Emulator::FillLines).
struct CellGrid {
  int Cols = 0;
  int Rows = 0;
  // Rows rows of Cols cells, top to bottom, row r from r * Cols.
  std::vector<SnapCell> Cells;
  TextPool Pool;  // the cells' pooled texts and links

  // Sets the size and makes every cell blank, emptying the pool; the
  // storage of the last use is kept.
  void Reset(int cols, int rows);
  // Reset without blanking: the cells hold what the last use left, for a
  // producer that then writes every cell (a frame's snapshot is taken into
  // the last frame's storage, and clearing it first would write it twice).
  void Prepare(int cols, int rows);

  std::span<const SnapCell> Row(int r) const { return {Cells.data() + size_t(r) * size_t(Cols), size_t(Cols)}; }
  std::span<SnapCell> Row(int r) { return {Cells.data() + size_t(r) * size_t(Cols), size_t(Cols)}; }
  const SnapCell& At(int x, int y) const { return Cells[size_t(y) * size_t(Cols) + size_t(x)]; }
  SnapCell& At(int x, int y) { return Cells[size_t(y) * size_t(Cols) + size_t(x)]; }

  // The code point for a text of exactly one, else a pool entry.
  uint32_t Intern(std::string_view text) {
    if (text.size() == 1 && uint8_t(text[0]) < 0x80) return uint8_t(text[0]);
    return internSlow(text);
  }
  uint32_t InternLink(std::string_view link) { return link.empty() ? 0 : Pool.Add(link) + 1; }
  // Cell (x, y) made c: style, text, width, link and halves.
  void Put(int x, int y, const terminal::Cell& c);

  CellText Text(const SnapCell& c) const {
    return c.Pooled() ? CellText(Pool.Get(c.Text & ~SnapCell::kPooled)) : CellText(c.Text);
  }
  std::string_view Link(const SnapCell& c) const { return c.Link ? Pool.Get(c.Link - 1) : std::string_view(); }
  // Cell (x, y) with its own strings (tests); a blank cell outside the grid.
  terminal::Cell CellAt(int x, int y) const;
  // Row r's cell texts joined, every cell's.
  std::string RowText(int r) const;
  // Row r shows what row orow of o shows: the same cells, texts and links.
  bool RowEqual(int r, const CellGrid& o, int orow) const;
  // Same size and every cell the same (RowEqual for every row).
  bool CellsEqual(const CellGrid& o) const;

 private:
  uint32_t internSlow(std::string_view text);
};

// What the view draws from; built by Term::Snapshot.
struct ScreenSnapshot : CellGrid {
  int CursorX = 0;
  int CursorY = 0;  // counted from the top of the window
  bool CursorVisible = false;
  NRGBA CursorColour;
  bool HasCursorColour = false;
  bool AltScreen = false;
  int ScrollbackLen = 0;
  std::vector<terminal::Graphic> Graphics;  // Line counted from the top of the window
  std::shared_ptr<const terminal::FixedGrid> Grid;  // none for a resizable emulation
  // Taken in the same read as the cells, so that they agree with them:
  int TopLine = 0;           // the window's first line in the line space
  std::string Title;         // the title the host last set
  std::string PointerShape;  // the pointer shape the host asked for, "" the default
};

// The window's scroll offset: min(scroll, scrollbackLen), 0 on the
// alternate screen or when that is not positive. The window's first line in
// the line space is scrollbackLen minus it.
inline int SnapshotOffset(int scroll, int scrollbackLen, bool altScreen) {
  const int offset = std::min(scroll, scrollbackLen);
  return altScreen || offset <= 0 ? 0 : offset;
}

// Appends the graphics of all that a window of rows rows whose first line is
// top shows, image lines counted from the window's top; plots (no image) are
// kept as they are.
void KeepShownGraphics(std::vector<Graphic>& out, std::vector<Graphic> all, int top, int rows);

}  // namespace terminal
