// xterm: the default emulation, a VT terminal-state engine (pkg/vt) behind
// the byte filter vtFilter. It adds what the engine does not do itself: the
// reports and character sets of the filter, VT52 mode, mouse and focus
// reports in every xterm encoding, the kitty keyboard protocol, OSC 22
// pointer shapes, the palette schemes, sixel images and Tektronix 4014 plots
// through the graphics placement layer, and the reply pump.
//
// Replies the filter, the engine, the Tektronix mode and graphics handlers
// make are never written from inside Write: they wait in a queue of at most
// xtermMaxReplies strings (newer ones are dropped when it is full) that the
// reply pump thread sends to the host in order.
//
// Threading: the session calls every operation but Read, Close and the
// set-up SetCallbacks under its screen lock (write lock for host output,
// input, resizes, cell size and focus; read lock for queries), so the
// engine, the filter, held keys, pointer shapes, the Tektronix and graphics
// state have no lock of their own: queries on several threads at once only
// read (Graphics, which updates the kitty caches, takes graphicsMu_). The
// reply pump only sends through the engine's host-bound stream, which locks
// itself. Read takes no lock and may run beside everything; Close may come
// at any time and wakes every blocked sender and reader. The decoding of a
// sixel image (WriteStep's work) runs outside the session's lock and
// touches nothing but its own bytes.
#pragma once

#include "pkg/terminal/xterm/family.hpp"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "pkg/terminal/emulator.hpp"
#include "pkg/terminal/emuoptions.hpp"
#include "pkg/terminal/xterm/mousereport.hpp"
#include "pkg/terminal/graphics/placement.hpp"
#include "pkg/terminal/graphics/tektronix.hpp"
#include "pkg/terminal/xterm/vtfilter.hpp"
#include "pkg/vt/engine.hpp"

namespace terminal::xterm {

// Replies waiting for the reply pump; more are dropped.
inline constexpr size_t xtermMaxReplies = 256;
// Host output reaches the filter and the engine in chunks of at most this.
inline constexpr size_t xtermChunk = 4096;
// Pushed pointer shapes kept; a push onto a full stack keeps the stack.
inline constexpr size_t xtermMaxShapeStack = 16;
// Keys remembered as held (for kitty repeat events) before the set is
// forgotten: a view that never reports releases must not grow it forever.
inline constexpr size_t xtermMaxHeld = 256;
// The kitty Unicode placeholder, shown as a blank cell.
inline constexpr char32_t kittyPlaceholder = 0x10EEEE;

// The names OSC 22 may ask for.
bool knownPointerShape(std::string_view name);

// An engine cell as the session sees it; a blank cell for none.
terminal::Cell convertCell(const std::optional<vt::Cell>& c, const Palette256& pal);
// The same from the parts of a cell, into out (whose strings are reused).
void convertParts(terminal::Cell& out, std::string_view text, int width, std::string_view link, const vt::Style& s,
                  const Palette256& pal);
// An engine style as the session sees it, into out.
void convertStyle(terminal::Style& out, const vt::Style& s, const Palette256& pal);

class xterm final : public Emulator, private graphicsSink {
 public:
  xterm(int cols, int rows, bool bbs) : xterm(cols, rows, bbs, currentOptions()) {}
  ~xterm() override;
  xterm(const xterm&) = delete;
  xterm& operator=(const xterm&) = delete;

  // ---- Emulator ----
  bool AltScreen() override;
  terminal::Cell Cell(int x, int y) override;
  base::Error Close() override;
  std::pair<int, int> Cursor() override;
  std::optional<terminal::FixedGrid> FixedGrid() override;
  std::vector<Graphic> Graphics() override;
  void Key(terminal::Key k, Mod m) override;
  void Mouse(const MouseEvent& ev) override;
  bool MouseTracking() override;
  void Paste(std::string_view text) override;
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  void Resize(int cols, int rows) override;
  terminal::Cell ScrollbackCell(int x, int i) override;
  int ScrollbackLen() override;
  void SetCallbacks(Callbacks cb) override;
  std::pair<int, int> Size() override;
  void Text(std::string_view text) override;
  base::Result<size_t> Write(std::span<const uint8_t> data) override;

  // ---- optional operations ----
  void SetCellPixels(int width, int height) override;
  void Focus(bool focused) override;
  void KeyRelease(terminal::Key k, Mod m) override;
  bool GIN() override;
  bool Pointer(float fx, float fy, MouseKind kind, int button) override;
  bool HasPlot() override;
  std::optional<std::string> PlotSVG() override;
  std::chrono::nanoseconds Animating() override;
  bool MotionTracking() override;
  // The scheme's default colours with those the host set (OSC 10, 11) over
  // them; a part the host left keeps the scheme's, or without one the
  // colour the engine reports for it.
  std::optional<Colours> DefaultColours() override;
  // The cursor colour the host set (OSC 12).
  std::optional<NRGBA> CursorColour() override;
  // Stops after a sixel string or a kitty transmission: its decoding is the
  // work, storing or placing the image the finish.
  size_t WriteStep(std::span<const uint8_t> p, Work& work) override;
  void FillSnapshot(ScreenSnapshot& s, int scroll) override;
  void FillLines(CellGrid& g, int first) override;

  // ---- for the registry, the emulations built on this one, and tests ----
  // Puts the engine into VT52 mode (the vt52 emulation, before the first
  // host byte).
  void enterVT52();
  // Whether the engine is in VT52 mode.
  bool vt52();
  vtFilter& filter() { return filter_; }
  // Where APC strings go before the kitty graphics protocol (when this
  // build has it) sees them; unset, they go to kitty or, without it, to the
  // engine, which ignores them.
  void setAPCHandler(std::function<bool(std::string_view)> h) { apcHandler_ = std::move(h); }
  // The pointer shape the host asked for ("" the default).
  const std::string& pointerShapeName() const { return shape_; }
  size_t shapeDepth() const { return shapeStack_.size(); }
  int scrollbackLimit() const { return scrollback_; }
  // Runs f on the engine under its exclusive lock (tests and tools).
  void withEngine(const std::function<void(vt::Engine&)>& f);
  // Replies waiting for the pump.
  size_t pendingReplies();
  // Reads of the host-bound stream waiting for bytes now.
  size_t waitingReaders() { return eng_.host().WaitingReaders(); }
  // Called by each image decode before it starts, outside the session's
  // lock (tests).
  void setDecodeObserver(std::function<void()> f) { decodeObserver_ = std::move(f); }
  // Chunks of host output fed to the filter so far, and the largest.
  size_t chunksFed() const { return chunks_; }
  size_t largestChunk() const { return largestChunk_; }

 private:
  // Reads the options once, so the scrollback limit and the palette come
  // from one record.
  xterm(int cols, int rows, bool bbs, std::shared_ptr<const Options> opts);

  // The engine. The session's screen lock orders every call into it (the
  // write lock for changes, the read lock for queries, which only read);
  // read and change mark which is which. The host-bound stream, which the
  // reply pump and the session's reader use without that lock, serialises
  // itself.
  class GuardedEngine {
   public:
    GuardedEngine(int cols, int rows) : engine_(cols, rows) {}
    template <class F>
    auto read(F&& f) const {
      return f(static_cast<const vt::Engine&>(engine_));
    }
    template <class F>
    auto change(F&& f) {
      return f(engine_);
    }
    vt::HostStream& host() { return engine_.host(); }

   private:
    vt::Engine engine_;
  };

  // What the placement layer needs of the engine.
  class LayerScreen final : public GraphicsScreen {
   public:
    explicit LayerScreen(xterm& x) : xterm_(x) {}
    bool altScreen() override;
    int scrollbackLen() override;
    void setScrollbackCapacity(int lines) override;
    std::pair<int, int> size() override;
    std::pair<int, int> cursor() override;
    terminal::Cell cell(int x, int y) override;
    void write(std::span<const uint8_t> bytes) override;

   private:
    xterm& xterm_;
  };

  // graphicsSink
  bool apc(std::string_view body) override;
  void erase(uint8_t kind, int n) override;
  void pointerShape(std::string_view text) override;
  void sixel(std::span<const uint8_t> data, bool displayMode, int registers) override;
  void tek(bool on) override;
  bool tekByte(uint8_t b) override;

  void queueReply(std::string_view r);
  void pump();
  void send(std::string_view bytes);
  bool attachMark(char32_t mark);
  terminal::Cell cellOf(const std::optional<vt::Cell>& c) const;
  // The mouse and focus modes the engine holds now.
  mouseModes mouse() const;
  void setShape(const std::string& name);

  GuardedEngine eng_;
  LayerScreen screen_{*this};
  terminal::graphics::tek tek_;
  PlacementLayer layer_;
  vtFilter filter_;
  std::function<void(const std::string&)> cbShape_;
  std::string shape_;
  std::vector<std::string> shapeStack_;
  std::unordered_set<terminal::Key> held_;
  std::function<bool(std::string_view)> apcHandler_;
  // A sixel string waiting to be decoded outside the lock.
  struct PendingSixel {
    std::vector<uint8_t> data;
    bool displayMode = false;
    int registers = 0;
  };
  std::optional<PendingSixel> sixel_;
  // The work of a kitty transmission waiting to be decoded outside the lock
  // (set by the kitty state's decode hook).
  Work kittyWork_;
  std::function<void()> decodeObserver_;
  // Graphics runs under the session's read lock, possibly on several
  // threads at once, and updates the kitty state's caches (relative
  // placement origins, frame parts): one at a time.
  std::mutex graphicsMu_;
  // The kitty graphics state, when this build has it (xterm.cpp).
  struct KittyHook;
  std::unique_ptr<KittyHook> kitty_;
  int scrollback_;
  size_t chunks_ = 0, largestChunk_ = 0;
  std::shared_ptr<const Palette256> pal_;
  std::optional<Colours> colours_;

  std::mutex rmu_;
  std::condition_variable rcv_;
  std::deque<std::string> replies_;
  bool quit_ = false;
  std::once_flag once_;
  std::jthread pump_;
};

// A new xterm emulation with its reply pump running; bbs only for the
// ANSI-BBS emulation (SO and SI pass through, no character-set translation).
std::shared_ptr<xterm> makeXterm(int cols, int rows, bool bbs);
std::shared_ptr<Emulator> NewXterm(int cols, int rows);

}  // namespace terminal::xterm
