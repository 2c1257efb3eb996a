// The Tektronix 4014 graphics terminal inside the xterm emulation: a byte
// state machine (alpha text, graph vectors, point plot, incremental plot,
// escape and control sequences, status and graphic-input reports) that keeps
// the drawing as vector strokes and texts, and its export as SVG.
//
// The 4014 addresses 4096 x 3120 units with the origin at the bottom left;
// strokes and texts are kept in fractions of the plot area from its top
// left. Nothing here fails: meaningless bytes are ignored, coordinates are
// clamped, and the drawing is bounded (tekMaxStrokes, tekMaxTexts).
//
// Threading: no lock of its own. The xterm runs every operation under the
// session's screen lock (write lock for host output and graphic input, read
// lock for the readers of the drawing).
#pragma once

#include "pkg/terminal/graphics/family.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/terminal/types.hpp"

namespace terminal::graphics {

inline constexpr int tekWidth = 4096;   // address units across
inline constexpr int tekHeight = 3120;  // address units up
// The plot grid the xterm reports while the mode is on (size 0 characters).
inline constexpr int tekCols = 74;
inline constexpr int tekRows = 35;
// Bounds on the drawing a host can build up before the next page erase.
inline constexpr size_t tekMaxStrokes = 2000000;
inline constexpr size_t tekMaxTexts = 100000;
// A control sequence (ESC [ ...) longer than this is abandoned.
inline constexpr size_t tekMaxCSI = 32;

// Everything is drawn in the 4014's green phosphor (#50ff70).
inline constexpr NRGBA tekInk{0x50, 0xFF, 0x70, 0xFF};

// Character cell sizes in address units, by character size 0 to 3.
struct TekCharSize {
  int w, h;
};
inline constexpr TekCharSize tekCharSizes[4] = {{55, 89}, {51, 82}, {34, 54}, {31, 49}};

enum class tekMode : uint8_t { alpha = 0, graph = 1, point = 2, incremental = 3 };

class tek {
 public:
  tek() { reset(); }

  // ---- State (read by the xterm; see the class comment for the lock) ----
  int zaxis = 0;  // beam: 0 normal, 1 defocused, 2 write-through
  bool on = false;
  tekMode mode = tekMode::alpha;
  bool esc = false;
  std::string csi;
  bool inCS = false;
  int hiY = 0, hiX = 0;
  int lo60[2] = {0, 0};  // low bits of the 0x60-0x7F bytes since the last address
  int nlo60 = 0;
  int x = 0, y = 0;  // beam; x from the left, y from the bottom
  bool dark = false;
  bool pen = false;
  int style = 0;     // index into the dash patterns
  int64_t dash = 0;  // distance into the dash pattern, address units
  int size = 0;      // index into tekCharSizes
  BlockList<Stroke> strokes;
  BlockList<GraphicText> texts;
  bool gin = false;
  int ginX = 0, ginY = 0;
  std::string reply;  // a report waiting for the reply queue
  int runAt = -1, runY = 0, runS = 0;

  // ---- The xterm's hooks ----
  // Mode 38 set (on) or the mode's end (off). The drawing, beam, mode, size
  // and style carry over to the next time the mode is entered.
  void setOn(bool v);
  // One byte of host output in Tektronix mode. A report it produces is
  // handed to reply (a callable taking std::string&&) without waiting.
  // True when the mode has just ended (ESC ETX or CSI ?38l): the caller
  // returns to VT processing with the next byte.
  template <class Reply>
  bool tekByte(uint8_t b, Reply&& sendReply) {
    bool end = byte(b);
    if (!reply.empty()) {
      sendReply(std::move(reply));
      reply.clear();
    }
    if (end) setOn(false);
    return end;
  }

  // ---- Graphic input (the xterm's key, text and pointer paths) ----
  // Each runs only while `gin` is set and answers the report to send to the
  // host through the engine's text path, if any; a report ends the request.
  // Enter reports CR, Escape ends without a report, the arrows move the
  // cross-hair by 16 units (128 with Shift), every other key is ignored.
  std::optional<std::string> ginKey(Key k, Mod m);
  // Typed text: reports its first character when that is ASCII.
  std::optional<std::string> ginText(std::string_view s);
  // The pointer at fractions of the plot area (x from the left, y from the
  // top): moves the cross-hair; a press reports 'l', 'm' or 'r'.
  std::optional<std::string> ginPointer(float fx, float fy, MouseKind kind, int button);
  void ginMove(float fx, float fy);
  std::string ginReport(uint8_t key);

  // ---- Readers of the drawing ----
  bool hasPlot() const { return !strokes.empty() || !texts.empty(); }
  // The plot as an SVG document (the xterm's PlotSVG), nothing when empty.
  std::optional<std::string> plotSVG() const;
  // The plot as the xterm's Graphics list while the mode is on: the
  // drawing, and the cross-hair over it while graphic input waits.
  std::vector<Graphic> graphics() const;

  // ---- The byte machine ----
  void reset();
  bool byte(uint8_t b);
  bool escape(uint8_t b);
  void alpha(uint8_t b);
  void coord(uint8_t b);
  void incremental(uint8_t b);
  void line(int X, int Y);
  void point(int X, int Y);
  void stroke(int x0, int y0, int x1, int y1, float width);
  void page();
  NRGBA beamColor() const;
  static std::pair<uint8_t, uint8_t> address(int v);
  std::string statusReport();
};

// Fractions of the plot area from the top left.
inline float tekX(int x) { return static_cast<float>(x) / tekWidth; }
inline float tekY(int y) { return 1 - static_cast<float>(y) / tekHeight; }

// The plot as an SVG document.
std::string tekSVG(const BlockList<Stroke>& strokes, const BlockList<GraphicText>& texts);
// Text with " & < > replaced by their XML entities; invalid UTF-8 becomes
// U+FFFD.
std::string xmlEscape(std::string_view s);

}  // namespace terminal::graphics
