// View: the widget that shows one terminal session in a tab.
//
// Immediate-mode: the shell fills the public fields once, sets InputMode
// before every frame and calls Layout once per frame on the UI thread. Each
// frame lays out, top to bottom, the title bar, the progress strip, the
// screen area (all remaining height), the soft-key bar and the status line.
// The screen area is drawn from one Term::Snapshot taken in the frame, so
// host output that arrives meanwhile shows in the next frame.
//
// The view takes no lock and starts no thread; every session query goes
// through Term, which takes the session's own locks. All of it, callbacks
// included, runs on the UI thread.
//
// Files: view.cpp (the frame, cell measurement, grid geometry, screen
// layout), cells.cpp (rows, colours, text, cursor, exit banner), chrome.cpp
// (title bar, progress strip, status line), screenshot.cpp, imagecache.cpp,
// input.cpp (the frame's events, wheel, pointer), keys.cpp, selection.cpp
// (copy, overlays), find.cpp, glyphs.cpp (box-drawing, mosaics, bitmap
// fonts), graphics.cpp (images and plots), windowshot.cpp, softkeys.cpp.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/base/result.hpp"
#include "pkg/terminal/term.hpp"
#include "pkg/terminal/types.hpp"
#include "pkg/ui/gfx/clickable.hpp"
#include "pkg/ui/gfx/context.hpp"
#include "pkg/ui/gfx/image.hpp"
#include "pkg/ui/responsive/input.hpp"
#include "pkg/ui/softkeys/softkeys.hpp"
#include "pkg/ui/terminalview/imagecache.hpp"
#include "pkg/ui/terminalview/select.hpp"
#include "pkg/ui/theme/theme.hpp"

namespace terminalview {

using gfx::NRGBA;

// "the terminal hasn't been drawn yet": a screenshot asked before the first frame.
inline const base::Error ErrNotDrawn = base::Error::Sentinel("the terminal hasn't been drawn yet");

// Font sizes outside [kMinFontSize, kMaxFontSize] sp fall back to kDefaultFontSize.
inline constexpr float kMinFontSize = 8;
inline constexpr float kMaxFontSize = 32;
inline constexpr float kDefaultFontSize = 13;
// Faint text keeps its colour at this alpha.
inline constexpr uint8_t kFaintAlpha = 153;

// One entry of the session menu behind the title bar's menu button.
struct Action {
  std::string Label;
  std::function<void()> Run;
};

// What the line drawing produces in the current pass.
enum class CellPass : uint8_t {
  All = 0,          // backgrounds and text in one pass
  Backgrounds = 1,  // backgrounds only
  Text = 2,         // text, glyphs, underline and strike only
};

// A picture or the reason there is none.
using ShotResult = base::Result<gfx::Image>;

// Draws a list of operations into a picture of the given size (screenshots).
using Renderer = std::function<base::Result<gfx::Image>(const gfx::Ops&, gfx::Point)>;

// Progress of a running operation, as the shell reports it.
struct ProgressState {
  std::string Label;
  double Fraction = 0;  // negative: the amount is unknown
  bool Shown = false;
};

class View {
 public:
  // A view of the session with title shown until the session reports one;
  // it asks for the keyboard focus on its first frame.
  static std::unique_ptr<View> New(std::shared_ptr<terminal::Term> term, std::string title);

  // ---- filled by the shell before the first frame (zero: the default)
  std::shared_ptr<terminal::Term> Term;
  std::string Title;
  // The title the host set, as the last frame's snapshot carried it (the
  // title bar and the tab strip show it); empty until it sets one.
  const std::string& SessionTitle() const { return snapTitle_; }
  responsive::Input InputMode = responsive::Input::Pointer;  // set before every Layout
  float FontSize = 0;  // sp; outside 8..32 (0 too) means 13
  std::string SoftKeys;
  std::string Layer;   // the session's emulation name
  std::string URL;     // kept for the owner; unused here
  // A screenshot of the screen area, or the reason none could be taken;
  // unset hides the camera button.
  std::function<void(std::optional<gfx::Image>, base::Error)> OnScreenshot;
  // Takes a picture of the whole window and calls done once, on any thread.
  std::function<void(std::function<void(std::optional<gfx::Image>, base::Error)> done)> ShotWindow;
  std::function<void()> Wake;  // asks the window for a frame; any thread
  std::function<bool(const gfx::KeyEvent&)> AppKey;
  std::function<void(bool running)> OnClose;
  std::function<void(const std::string&)> OnOpenLink;
  std::function<void()> OnReconnect;
  std::function<std::vector<Action>()> Actions;
  std::function<ProgressState()> Progress;
  std::function<void()> OnCancelProgress;
  // The bottom-left corner of the menu button (view pixels) and the entries.
  std::function<void(gfx::Point, std::vector<Action>)> OnMenu;
  // Draws a screenshot's operations off screen. Unset: a hidden GL context
  // of the process (gfx::DrawOffscreen); a shell with a window passes the
  // window's own DrawToImage so that no second context is made.
  Renderer Offscreen;

  // Asks for the keyboard focus at the next frame (a tab shown again).
  void AskFocus() { askFocus_ = true; }
  // Lays out one frame in the space offered; returns all of it.
  gfx::Dimensions Layout(const theme::Theme& th, const gfx::Context& ctx);
  // "80×24 · running · ..." (the status line's text).
  std::string StatusLine();
  // The selected text, empty when nothing is selected.
  std::string Selection();
  // The screen area as the last frame drew it, re-laid out off screen at the
  // given pixel scale. ErrNotDrawn before the first frame.
  ShotResult Screenshot(const theme::Theme& th, float pxPerDp, float pxPerSp);
  // Starts a picture of the whole window (the fallback of a failed
  // screenshot); false when none can be started.
  bool StartWindowShot() { return startWindowShot(); }

  // ---- read by tests and tools: the geometry of the last frame
  float CellW() const { return cellW_; }
  int CellH() const { return cellH_; }
  float BaseW() const { return baseW_; }
  int BaseH() const { return baseH_; }
  float TextScale() const { return textScale_; }
  float TextX() const { return textX_; }
  gfx::Point Origin() const { return origin_; }
  gfx::Point ScreenSize() const { return screenSize_; }
  int TitleH() const { return titleH_; }
  int MenuX() const { return menuX_; }
  gfx::Tag ScreenTag() const { return tag_; }
  // The font size in sp that the view draws with.
  float fontSize() const;

  // ---- pure helpers (tests)
  // Layer of a graphic depth: 0 under the backgrounds, 1 between
  // backgrounds and text, 2 over the text.
  static int layerOf(int64_t z);
  static bool hasLayer(const std::vector<terminal::Graphic>& gs, int layer);

 private:
  View() = default;
  friend class ViewTestPeer;

  // view.cpp
  void measure(const theme::Theme& th, const gfx::Context& ctx);
  std::pair<int, int> geometry(const gfx::Context& ctx, int W, int H);
  gfx::Dimensions layoutScreen(const theme::Theme& th, const gfx::Context& ctx);
  void defaultColours();

  // cells.cpp
  int colX(int col) const;
  gfx::Rect cellRect(int col, int count, int row) const;
  struct Colors {
    NRGBA Fg, Bg;
    bool BgDefault = false;
  };
  Colors colors(const terminal::Style& st);
  // Row src of snap drawn at grid row r.
  void drawLine(const theme::Theme& th, const terminal::ScreenSnapshot& snap, int src, int r, const gfx::Context& ctx);
  // Every row of the snapshot in one pass, each row laid out only when it
  // differs from what the last frame drew (see RowCache).
  void drawRows(const theme::Theme& th, const terminal::ScreenSnapshot& snap, const gfx::Context& ctx);
  // n cells of snap from cells (texts read through snap), drawn from column c of row r.
  void drawRun(const theme::Theme& th, const terminal::ScreenSnapshot& snap, const terminal::SnapCell* cells, int n,
               int c, int r, const gfx::Context& ctx, const terminal::Style& st);
  // Text from column c of row r: one cell's content n cells wide (cell), or
  // a run of n narrow cells' characters.
  void drawText(const theme::Theme& th, std::string_view text, NRGBA color, int c, const gfx::Context& ctx, int n,
                int r, terminal::DoubleHeight D, terminal::DoubleWidth W, const terminal::Style& st, bool cell);
  void drawCursor(const theme::Theme& th, int x, int y, const gfx::Context& ctx, const terminal::SnapCell& cell,
                  const terminal::ScreenSnapshot& snap);
  void drawExitBanner(const theme::Theme& th, int code, const base::Error& err, const gfx::Context& ctx);

  // chrome.cpp
  gfx::Dimensions layoutTitle(const theme::Theme& th, const gfx::Context& ctx);
  gfx::Dimensions layoutProgress(const theme::Theme& th, const gfx::Context& ctx);
  gfx::Dimensions layoutStatus(const theme::Theme& th, const gfx::Context& ctx);

  // input.cpp: the frame's events, wheel, pointer
  void handleInput(const gfx::Context& ctx, int rows);
  void wheel(const gfx::PointerEvent& pe);
  void pointerEvent(const gfx::PointerEvent& pe, int rows, const gfx::Context& ctx);
  std::pair<int, int> cellAt(int topLine, float x, float y);  // (line, column)
  terminal::MouseEvent mouseEvent(const gfx::PointerEvent& pe, int col, int row, terminal::MouseKind kind,
                                  int button) const;
  // keys.cpp
  void keyPress(const gfx::KeyEvent& ev, const gfx::Context& ctx);
  void keyRelease(const gfx::KeyEvent& ev);
  void closeAfterExit();
  // selection.cpp
  void copySelection(const gfx::Context& ctx);
  std::optional<std::pair<int, int>> selectedCols(int line, int cols) const;
  // Selection, find match and link underline over the snapshot's lines.
  void drawOverlays(const gfx::Context& ctx, const terminal::ScreenSnapshot& snap);
  // find.cpp
  void openFind();
  void findNext(bool backward, int rows);
  void handleFindKeys(int rows, const gfx::Context& ctx);
  void layoutFind(const theme::Theme& th, int rows, const gfx::Context& ctx);

  // glyphs.cpp: box-drawing, block and mosaic shapes, bitmap-font glyphs
  struct Dot {
    gfx::Rect R;
  };
  bool glyphDots(std::vector<Dot>& dots, int col, int row, std::string_view text, const terminal::SnapCell& cell);

  // graphics.cpp
  void drawGraphics(const theme::Theme& th, int layer, const gfx::Context& ctx, const terminal::ScreenSnapshot& snap);
  void drawImage(const gfx::Context& ctx, const terminal::Graphic& g);
  void drawGraphicText(const theme::Theme& th, const terminal::GraphicText& t, gfx::PointF plot,
                       const gfx::Context& ctx);

  // windowshot.cpp
  bool startWindowShot();
  void takeWindowShot();
  void drawShotMarker(const gfx::Context& ctx);

  // softkeys.cpp
  gfx::Dimensions layoutSoftKeys(const theme::Theme& th, const gfx::Context& ctx);
  void wireSoftKeys();  // points the soft keys at the session (once)

  // The text fast path: glyphs of printable ASCII in one face at one size.
  struct AsciiFace {
    float SizePx = -1;
    gfx::FaceId Face = 0;
    float Ascent = 0;
    std::array<gfx::GlyphPos, 95> Glyph{};  // X holds the advance
    std::array<float, 95> Advance{};
  };
  const AsciiFace& asciiGlyphs(const theme::Theme& th, int variant, float px);

  // ---- frame-to-frame state
  ImageCache images_;
  int mouseDown_ = -1;
  terminal::Pos lastMotion_;
  int lastMotionBtn_ = -1;
  // The soft-key bar; it keeps the latched modifiers and the page, and its
  // keys' actions refer to it, so it stays inside the view.
  softkeys::SoftKeys soft_;
  gfx::Tag tag_ = gfx::Tag::New();
  bool focused_ = false;
  bool askFocus_ = false;
  int scroll_ = 0;
  gfx::Clickable closeBtn_, reconnectBtn_, shotBtn_, menuBtn_, cancelBtn_;
  int shotW_ = 0;
  int shotFrames_ = 0;
  bool shotBusy_ = false;
  std::shared_ptr<struct ShotMailbox> shotResults_;  // windowshot.hpp
  gfx::Point screenSize_;
  CellPass cellPass_ = CellPass::All;
  int titleH_ = 0, menuX_ = 0, menuW_ = 0, closeW_ = 0;
  float cellW_ = 0;
  int cellH_ = 0;
  gfx::Metric metric_;
  float baseW_ = 0;
  int baseH_ = 0;
  float textScale_ = 1, textX_ = 1;
  gfx::Point origin_;
  std::shared_ptr<const terminal::PixelFont> font_;
  selectState sel_;
  findState find_;
  std::string hoverLink_;
  std::string snapTitle_;  // the title of the last snapshot
  int hoverLine_ = 0;
  bool blinkOn_ = true, blinking_ = false;
  NRGBA defFg_, defBg_;
  // Per frame: the grid's columns, and scratch space reused across frames so
  // that drawing a row allocates nothing per cell.
  int cols_ = 0, rows_ = 0;
  bool fixed_ = false;  // this frame draws a fixed grid
  std::vector<Dot> dots_;
  std::string runText_;
  std::array<AsciiFace, 4> ascii_;  // regular, bold, italic, bold italic

  // Rows drawn once and replayed while they stay the same (cells.cpp). A
  // row's drawing is recorded at row 0 and replayed under its row's offset,
  // so a row that scrolled is replayed too. Valid while everything else the
  // drawing depends on (DrawKey) stays the same.
  struct DrawKey {
    const theme::Theme* Theme = nullptr;
    gfx::Metric Metric;
    float CellW = 0, TextScale = 0, TextX = 0, FontSize = 0;
    int CellH = 0;
    const terminal::PixelFont* Font = nullptr;
    NRGBA Fg, Bg;
    bool operator==(const DrawKey&) const = default;
  };
  struct RowCache {
    DrawKey Key;
    std::vector<gfx::CallOp> Ops;  // per row of prev_, drawn at row 0
    std::vector<uint64_t> Hash;    // per row of prev_
    std::vector<int8_t> Blink;     // per row: -1 no blinking text, else the phase it was drawn in
    gfx::CallOp Grid;              // all rows of prev_ in place
  } cache_;
  // The snapshot this frame draws, and the last frame's (whose rows the
  // cache shows); swapped each frame so that their storage is reused.
  terminal::ScreenSnapshot snap_, prev_;
};

}  // namespace terminalview
