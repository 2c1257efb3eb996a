// The kitty terminal graphics protocol of the xterm emulation: chunked
// direct transmissions of RGB, RGBA and PNG images (optionally zlib), image
// storage under a memory quota with eviction, placements through the
// graphics placement layer, deletion, animation frames and playback,
// Unicode placeholders (virtual placements) and relative placements.
//
// KittyGraphics is one self-contained unit per emulation. The xterm's byte
// filter hands it each APC string body through apc(); replies to the host
// leave through the reply function given at construction (the xterm's
// bounded reply queue, never written from here); the cursor, the screen
// size and cursor moves go through the layer's GraphicsScreen; the text
// cells under Unicode placeholders are read from the VT engine itself,
// whose cells keep their palette indexes and underline colour (through a
// reader that holds the engine's own lock while it scans). The layer
// reaches this state through KittyLayerHooks.
//
// Animation runs on no timer: the frame shown follows from the clock
// (setClock for tests) whenever graphics are asked for, and Animating says
// when the next frame is due.
//
// Threading: no lock of its own. apc runs on the host-output path under the
// session's screen write lock; Graphics (through the hooks) and Animating
// run under the read lock, but the hooks refresh the placeholder history
// and the part cache, so only one task may ask for graphics at a time.
#pragma once

#include "pkg/terminal/graphics/family.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/terminal/graphics/kittycmd.hpp"
#include "pkg/terminal/graphics/placement.hpp"

namespace vt {
class Engine;
struct Cell;
}  // namespace vt

namespace terminal::graphics {

// Stored pixels when the policy sets no quota (256 MiB).
inline constexpr int64_t kittyDefaultQuota = int64_t{256} << 20;
// Stored images and virtual placements: the quota counts pixels only, and
// a 1 x 1 image or a virtual placement costs far more to keep than the four
// bytes it would count, so their numbers are bounded too (the oldest go).
inline constexpr size_t kittyMaxImages = 4096;
inline constexpr size_t kittyMaxVirtual = 4096;
// Frames of one image.
inline constexpr size_t kittyMaxFrames = 1024;
// Entries of the shown-part cache before it is emptied.
inline constexpr size_t kittyMaxSubs = 256;
// Links of a chain of relative placements.
inline constexpr int kittyMaxChain = 8;
// Automatic image ids count up from above this.
inline constexpr uint32_t kittyAutoBase = 0x40000000;
// Cells a placement or a virtual placement may span each way, and pixels
// a drawn image may measure each way: the host's c, r, H and V are
// clamped to these so that no size it sends overflows or asks the view to
// draw an image of unbounded size.
inline constexpr int64_t kittyMaxCells = 4096;
inline constexpr int64_t kittyMaxDrawn = 65536;
// Placeholder cells of the scrollback remembered (the oldest lines beyond
// go), and placeholder runs drawn (the newest lines kept): text the host
// writes cannot make a Graphics call arbitrarily slow or large.
inline constexpr size_t kittyMaxHistoryCells = 262144;
inline constexpr size_t kittyMaxPlaceholderRuns = 16384;
// The longest a frame may show (a day, in milliseconds), so that the sum of
// 1024 gaps stays far inside the clock's range.
inline constexpr int64_t kittyMaxGap = 86400000;

using KittyClock = std::chrono::steady_clock;

// The switches of the graphics policy this protocol reads.
struct KittyPolicy {
  bool on = true;
  int64_t maxMemory = 0;  // 0 or less: kittyDefaultQuota
};

// One animation frame: its full image and how long it shows (0 or less:
// skipped while playing).
struct kframe {
  RGBA img;
  int64_t gap = 0;  // milliseconds
};

// Playback state of an image.
struct kanim {
  int mode = 0;  // 0 never set, 1 stopped, 2 loading (one pass), 3 looping
  int64_t cur = 0;  // frame index shown while not running
  KittyClock::time_point start{};
  int64_t plays = 0;  // passes to play, 0 for no limit
};

struct kimage {
  uint32_t id = 0;
  uint32_t number = 0;  // the host's image number I, 0 for none
  RGBA img;             // straight alpha; also the first frame
  int64_t seq = 0;
  std::vector<kframe> frames;  // empty while the image has one frame
  kanim anim;

  bool running() const { return anim.mode > 1 && frames.size() > 1; }
  // The image of frame n (1-based); the first frame outside 2..frames.
  const RGBA& frameImage(int64_t n) const;
  // The sum of the positive gaps, in milliseconds.
  int64_t span() const;
  // The frame index shown at t and the time until the next one (zero when
  // nothing follows).
  std::pair<size_t, std::chrono::nanoseconds> at(KittyClock::time_point t) const;
  // Bytes counted against the quota: 4 a pixel for every frame.
  int64_t bytes() const;
  void ensureFrames();
};

struct kpending {
  KittyCommand cmd;
  std::string data;  // base64 gathered so far
};

struct vkey {
  uint32_t image = 0, placement = 0;
  auto operator<=>(const vkey&) const = default;
};

// A virtual placement: the cells the image fills where placeholders show it.
struct vplace {
  int64_t cols = 0, rows = 0;
  int64_t seq = 0;
};

struct subKey {
  uint32_t image = 0;
  int X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;
  size_t frame = 0;
  auto operator<=>(const subKey&) const = default;
};

// The protocol state of one emulation; replaced whole on a full reset.
struct kitty {
  std::unordered_map<uint32_t, kimage> images;
  std::optional<kpending> pending;
  int64_t seq = 0;
  uint32_t autoId = kittyAutoBase;
  int64_t memory = 0;
  std::map<vkey, vplace> virt;
  std::map<subKey, std::shared_ptr<const Bitmap>> subs;

  int64_t nextSeq() { return ++seq; }
  bool hasVirtual(uint32_t image, uint32_t placement) const;
  bool virtualUses(uint32_t image) const;
};

// One decoded placeholder cell: low 24 bits of the image id, placement id,
// the image cell it shows and the high 8 bits of the id.
struct ph {
  uint32_t id = 0, place = 0;
  int64_t row = 0, col = 0;
  uint32_t msb = 0;
  bool operator==(const ph&) const = default;
};
struct phCell {
  int x = 0;
  ph p;
};
// A rectangle of placeholder cells. y counts from the screen's top row
// (scrollback lines negative).
struct phRun {
  uint32_t id = 0, place = 0;
  int64_t row = 0, col = 0;
  int64_t n = 0;
  int x = 0;
  int64_t y = 0;
  int64_t rows = 0;
  bool operator==(const phRun&) const = default;
};

// The value of a row/column diacritic (its place in the protocol's list of
// 297), or -1.
int placeholderDiacritic(char32_t cp);
// The diacritic for a value 0..296.
char32_t placeholderDiacriticFor(int value);
// Decodes a cell (its grapheme text and colours); prev is the decoded cell
// just left of it when that was a placeholder.
std::optional<ph> placeholderOf(const vt::Cell* cell, const ph* prev);

// Read access to the VT engine: runs the function with the engine held for
// reading (the emulation's engine lock, if it has one). The function calls
// nothing else of the emulation.
using KittyEngineReader = std::function<void(const std::function<void(const vt::Engine&)>&)>;

class KittyGraphics final : public KittyLayerHooks {
 public:
  using ReplyFn = std::function<void(std::string)>;

  // screen is the layer's own screen; cells reads the VT engine under it;
  // reply queues a reply for the host without waiting.
  KittyGraphics(GraphicsScreen& screen, PlacementLayer& layer, KittyEngineReader cells, ReplyFn reply);
  // The same over an engine that needs no lock (tests, tools).
  KittyGraphics(GraphicsScreen& screen, PlacementLayer& layer, const vt::Engine& cells, ReplyFn reply);

  // The graphics sink's APC handler: false when body is not a kitty
  // graphics command ("G..."), so that the filter passes it on.
  bool apc(std::string_view body);
  // Time until the next frame of a shown animation is due; zero when none.
  std::chrono::nanoseconds Animating();

  void setPolicy(std::function<KittyPolicy()> p) { policy_ = std::move(p); }
  void setClock(std::function<KittyClock::time_point()> c) { clock_ = std::move(c); }
  // Hands each transmission's decoding (decodeKitty of its command and
  // payload) to the caller, who runs it where it likes (outside the
  // session's screen lock) and then calls transmitDecoded with the result
  // before any later command. Unset, transmissions decode inline.
  using DeferFn = std::function<void(KittyCommand cmd, std::string payload)>;
  void setDeferDecode(DeferFn f) { defer_ = std::move(f); }
  // The rest of a transmission once its payload has been decoded.
  void transmitDecoded(const KittyCommand& cmd, std::expected<RGBA, KittyError> img);

  const kitty& state() const { return state_; }

  // KittyLayerHooks.
  void reset() override;
  void pruneRelatives() override;
  void prepareOrigins() override;
  std::optional<std::pair<int, int64_t>> origin(const placed& p) override;
  std::shared_ptr<const Bitmap> frameImage(const placed& p) override;
  void placeholderGraphics(std::vector<Graphic>& out) override;

  // The placeholder runs of the screen now shown (and, on the main screen,
  // of the scrollback).
  std::vector<phRun> placeholderRuns();

 private:
  using Origins = std::map<vkey, std::pair<int, int64_t>>;

  // Commands (kitty.cpp).
  void handle(const KittyCommand& cmd, std::string_view payload);
  void transmit(const KittyCommand& cmd, std::string payload);
  void put(const KittyCommand& cmd);
  kimage* find(const KittyCommand& cmd);
  void reply(const KittyCommand& cmd, uint32_t id, const std::optional<KittyError>& err);
  void evict(uint32_t keep);
  void free(uint32_t id);
  uint32_t newAutoId();
  int64_t quota() const;
  std::shared_ptr<const Bitmap> part(uint32_t id, size_t frame, const RGBA& img, Rect r);
  void dropSubs(uint32_t id);
  void dropVirtual(uint32_t id, uint32_t placement);
  KittyClock::time_point now() const { return clock_ ? clock_() : KittyClock::now(); }

  // Display and deletion (kittydisplay.cpp).
  void display(const KittyCommand& cmd, kimage& im);
  void remove(const KittyCommand& cmd);

  // Animation (kittyanim.cpp).
  void frameData(const KittyCommand& cmd, std::string_view payload);
  void compose(const KittyCommand& cmd);
  void animate(const KittyCommand& cmd);
  void deleteFrames(const KittyCommand& cmd);

  // Placeholders and relative placements (kittyplace.cpp, kittyrel.cpp).
  static std::vector<phCell> placeholderLine(const vt::Engine& e, bool scrollback, size_t index, int width);
  const placed* findPlaced(uint32_t id, uint32_t placement) const;
  std::optional<KittyError> checkParent(uint32_t id, uint32_t p, uint32_t P, uint32_t Q) const;
  Origins placeholderOrigins();
  std::optional<std::pair<int, int64_t>> origin(const placed& p, const Origins& o, int depth) const;

  GraphicsScreen& screen_;
  PlacementLayer& layer_;
  KittyEngineReader cells_;
  ReplyFn reply_;
  std::function<KittyPolicy()> policy_;
  DeferFn defer_;
  std::function<KittyClock::time_point()> clock_;
  kitty state_;

  // Placeholder cells of scrollback lines by absolute line, each line
  // decoded once; `scanned` is the absolute line up to which it is done.
  struct History {
    std::map<int64_t, std::vector<phCell>> lines;
    int64_t scanned = 0;
    size_t cells = 0;  // placeholder cells held in lines
  };
  std::optional<History> phHist_;
  Origins origins_;  // computed by prepareOrigins for one Graphics call
};

}  // namespace terminal::graphics
