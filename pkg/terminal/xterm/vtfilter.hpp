// vtFilter: the byte filter between the host output of an xterm emulation
// and its VT engine. Every byte passes it once, in order; each sequence is
// consumed, answered (a reply to the host), rewritten (the engine gets other
// bytes with the same effect) or passed on unchanged.
//
// What it passes on unchanged (text, controls, the control sequences it does
// not act on) the engine reads itself in ground (setFeed): the engine stops
// at the first ESC the filter must see, so those bytes are scanned once.
// Without it, the filter looks for the next ESC (sixteen bytes at a time)
// and at the finals of the CSI sequences there, and hands them over as spans
// of the caller's bytes, never copied. UTF-8 is the engine's to decode; the filter only
// holds back a character cut by the end of a feed, and offers a combining
// mark at the start of a write to attach, so that a mark split from its
// base by a feed boundary still joins it. Its own bytes (answers rewritten,
// strings passed on) go into a buffer between those spans; one write of the
// engine is then handed over in pieces (WriteFn) and closed by EndFn.
//
// It owns the kitty keyboard flag stacks, the status and geometry reports,
// and the collection of DCS, OSC and APC strings; graphics strings,
// Tektronix bytes, pointer-shape requests and erase events go to the xterm
// through graphicsSink. The VT state is the engine's alone (character sets,
// insert and new-line modes, origin mode and margins, VT52 mode): the
// reports that need it, and the grid size, ask the engine (setEngine), and
// while the engine is in
// VT52 mode it takes the bytes itself (setVT52). In BBS mode designations
// and shifts are dropped, so the text is never translated.
//
// Threading: no lock. It runs only inside the xterm's Write,
// under the session's screen write lock. It never blocks: replies go to the
// reply callback, which queues them.
#pragma once

#include "pkg/terminal/xterm/family.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/terminal/xterm/kittykeys.hpp"
#include "pkg/terminal/types.hpp"

namespace terminal::xterm {

// A control sequence whose body grows beyond this without a final byte is
// dropped (the bytes after it are then text).
inline constexpr size_t vtfMaxCSI = 64;
// A DCS, OSC or APC string longer than this is dropped whole.
inline constexpr size_t vtfMaxString = 16 * 1024 * 1024;
// A string buffer that grew beyond this is released after its string.
inline constexpr size_t vtfKeepString = 1024 * 1024;
// Sixel colour registers: the default and the most XTSMGRAPHICS may set.
inline constexpr int vtfSixelRegisters = 256;
inline constexpr int vtfMaxSixelRegisters = 1024;
// The sixel decoder's largest image, reported as the sixel geometry limit.
inline constexpr int vtfMaxSixelSide = 4096;

// The xterm's side of the filter: graphics, Tektronix bytes, pointer shapes
// and the erase events that the placement layer follows.
class graphicsSink {
 public:
  virtual ~graphicsSink() = default;
  // An APC body; true when consumed (a kitty graphics command).
  virtual bool apc(std::string_view body) = 0;
  // The screen is about to lose cells (kind: gfxErase* of placement.hpp).
  virtual void erase(uint8_t kind, int n) = 0;
  // An OSC 22 body after "22;".
  virtual void pointerShape(std::string_view text) = 0;
  // Sixel data after the 'q' of a DCS string.
  virtual void sixel(std::span<const uint8_t> data, bool displayMode, int registers) = 0;
  // Tektronix mode on (the filter only switches it on).
  virtual void tek(bool on) = 0;
  // One byte in Tektronix mode; true when the mode has ended.
  virtual bool tekByte(uint8_t b) = 0;
};

class vtFilter {
 public:
  // One piece of a write to the engine: the bytes are valid only during the
  // call. EndFn closes the write (a grapheme cluster open at its end ends
  // there), after which a mark at the start of the next one is offered to
  // attach.
  using WriteFn = std::function<void(std::span<const uint8_t>)>;
  using EndFn = std::function<void()>;
  using CursorFn = std::function<std::pair<int, int>()>;
  using ReplyFn = std::function<void(std::string_view)>;
  using AttachFn = std::function<bool(char32_t)>;
  // What the filter's reports need of the engine's modes and grid size,
  // which the engine alone keeps.
  struct EngineState {
    bool origin = false;  // DECOM
    int top = 0;          // the scroll region, 0-based and inclusive;
    int bottom = -1;      // -1: the last row
    bool lrmm = false;    // DEC mode 69 (CSI s sets the left and right margins)
    int cols = 80, rows = 24;
  };
  using EngineFn = std::function<EngineState()>;
  // While the engine is in VT52 mode: applies the bytes there up to the one
  // that leaves it and answers how many it took; 0 when the mode is off.
  using VT52Fn = std::function<size_t(std::span<const uint8_t>)>;

  vtFilter(WriteFn write, CursorFn cursor, ReplyFn reply);

  // Handles each byte in order, then passes what remains to the engine.
  // Answers the bytes handled: all of them unless the sink called pause.
  size_t Feed(std::span<const uint8_t> p);
  size_t Feed(std::string_view s) { return Feed(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size())); }
  // Called by the sink inside one of its operations: Feed stops after the
  // byte being handled, so that the sink's work can be done before the rest.
  void pause() { pause_ = true; }
  // Set by the xterm after construction.
  void setSink(graphicsSink* g) { gfx_ = g; }
  void setBBS(bool on) { bbs_ = on; }
  void setAttach(AttachFn f) { attach_ = std::move(f); }
  // Without it, the engine is taken to be in its reset state at 80 x 24.
  void setEngine(EngineFn f) { engine_ = std::move(f); }
  void setVT52(VT52Fn f) { vt52_ = std::move(f); }
  void setEndWrite(EndFn f) { end_ = std::move(f); }
  // A piece of the engine's write that the engine reads up to the first ESC
  // the filter must see itself (vt::Engine::WritePartToEscape with held, the
  // finals the filter acts on); answers the bytes it took. Without it the
  // filter finds those ESCs itself and hands the bytes before them over.
  using FeedFn = std::function<size_t(std::span<const uint8_t>, uint64_t held)>;
  void setFeed(FeedFn f) { feed_ = std::move(f); }
  // The cell size in pixels (width, height) for the pixel reports; kept by
  // the xterm's placement layer. Without it, 8 x 16.
  using CellSizeFn = std::function<std::pair<int, int>()>;
  void setCellSize(CellSizeFn f) { cellSize_ = std::move(f); }

  // The VT52 key codes (Up, Down, Right, Left, Home, F1-F3); empty for others.
  static std::string_view vt52Key(Key k);

  // Read by the xterm's key encoding.
  int kbdFlags() const { return kbd_.flags(); }
  int kbdScreen() const { return kbd_.screen(); }
  // Passes the prepared bytes to the engine now, as one write.
  void flush();

  // For tests and the xterm's own checks.
  int sixelRegisters() const { return sixelRegs_; }
  bool sixelDisplayMode() const { return sixelDisplayMode_; }
  bool inTek() const { return inTek_; }

 private:
  enum : uint8_t {
    sGround = 0,
    sEscape = 1,
    sCSI = 2,
    sDesignate = 3,
    sLineAttr = 4,
    sPassed = 5,
    sPassedEsc = 6,
    sString = 7,
    sStringEsc = 8,
  };

  struct CsiParsed {
    char prefix = 0;
    std::array<int, vtfMaxCSI + 2> p;
    int n = 0;
    std::string_view inter;
    uint8_t final = 0;
    int first() const { return n > 0 ? p[0] : -1; }
    std::span<const int> params() const { return std::span(p.data(), size_t(n)); }
  };

  // Finals the filter acts on; every other sequence is passed on as it came
  // without being parsed (SGR and cursor movement, the bulk of host output).
  static constexpr bool actsOn(uint8_t final) {
    switch (final) {
      case 'h': case 'l': case 'L': case 'M': case 'c': case 'S': case 't': case 'K':
      case 'X': case 'P': case '@': case 'J': case 'n': case 'x': case 'u': case 'p':
        return true;
      default: return false;
    }
  }
  // The finals it acts on: bit f - 0x40 for the final f.
  static const uint64_t kHeld;
  static size_t passedCSI(const uint8_t* p, size_t n);

  void reset();
  void byte(uint8_t b);
  size_t groundRun(const uint8_t* p, size_t n);
  size_t engineRun(const uint8_t* p, size_t n);
  static size_t incompleteTail(const uint8_t* p, size_t n);
  size_t vt52Run(const uint8_t* p, size_t n);
  void control(uint8_t b);
  void ground(uint8_t b);
  void escape(uint8_t b);
  void designate(uint8_t b);
  void csiByte(uint8_t b);
  void utf8Byte(uint8_t b);
  void fullReset();
  void screenAlignment();
  CsiParsed csiParams() const;
  void csiDispatch();
  void privateMode(const CsiParsed& c);
  void xtsmgraphics(const CsiParsed& c);
  void windowReport(int which);
  void primaryAttributes();
  static int reportRowOf(const EngineState& m, int cursorRow);
  // The engine's modes and size, once the bytes prepared for it have been
  // passed.
  EngineState engine();
  std::pair<int, int> cellSize() const;
  void gstring(uint8_t b);
  void gend();
  void handleString(std::string_view body);

  // Bytes of the input passed on unchanged: they join the pending span when
  // they follow it.
  void pass(const uint8_t* p, size_t n) {
    if (runN_ != 0 && run_ + runN_ == p) {
      runN_ += n;
      return;
    }
    commitRun();
    run_ = p;
    runN_ = n;
  }
  // The pending span goes before bytes the filter adds: a short one is
  // copied into the buffer (one piece instead of two), a longer one handed
  // over as it is, after what the buffer held.
  void commitRun();
  void writePiece(std::span<const uint8_t> b) {
    if (write_) write_(b);
    open_ = true;
  }
  // Hands the prepared bytes to the engine, the write left open.
  void handOver();
  // Nothing has reached the engine since the last write ended.
  bool atWriteStart() const { return !open_ && runN_ == 0 && out_.empty(); }
  // The buffer for the filter's own bytes, after the pending span.
  std::string& out() {
    if (runN_ != 0) commitRun();
    return out_;
  }
  void emit(uint8_t b) { out().push_back(char(b)); }
  void emitString(std::string_view s) { out().append(s); }
  void emitCSI(int n, char final);
  // The engine's own replies join the same queue while it applies the
  // bytes passed to it: those before this request are passed first.
  void replyString(std::string_view s) {
    flush();
    if (reply_) reply_(s);
  }

  WriteFn write_;
  EndFn end_;
  FeedFn feed_;
  CursorFn cursor_;
  ReplyFn reply_;

  uint8_t state_ = sGround;
  std::string csi_;
  uint8_t desig_ = 0;  // the designation's first intermediate: ( ) * + - . /
  std::string pend_;
  AttachFn attach_;
  EngineFn engine_;
  VT52Fn vt52_;
  // A DECANM reset was passed on: the engine may have entered VT52 mode.
  bool vt52Check_ = false;
  bool bbs_ = false;
  graphicsSink* gfx_ = nullptr;
  CellSizeFn cellSize_;
  std::string stringBody_;
  uint8_t stringKind_ = 0;
  std::string_view stringEnd_;
  bool stringOverflow_ = false;
  int sixelRegs_ = vtfSixelRegisters;
  bool sixelDisplayMode_ = false;
  bool ncsm_ = false;  // DECNCSM: a column mode change keeps the screen
  int level_ = 65;     // the conformance level DECSCL set last (61-65)
  bool inTek_ = false;
  KbdStacks kbd_;
  bool pause_ = false;
  // The filter's own bytes not yet handed over; they come before the
  // pending span [run_, run_ + runN_) of the input being fed.
  std::string out_;
  const uint8_t* run_ = nullptr;
  size_t runN_ = 0;
  bool open_ = false;  // pieces of a write were handed over, not yet ended
};

}  // namespace terminal::xterm
