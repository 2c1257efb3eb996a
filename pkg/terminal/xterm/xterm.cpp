// xterm: construction, host output, the reply pump, cell conversion and the
// grid queries. Input (keys, text, mouse, graphic input) and pointer shapes
// are in xterm_input.cpp.
#include "pkg/terminal/xterm/xterm.hpp"

#include <cstring>
#include <algorithm>

#include "pkg/base/text.hpp"
#ifdef QD_XTERM_KITTY
#include "pkg/terminal/graphics/kitty.hpp"
#endif
#include "pkg/terminal/graphics/sixel.hpp"
#include "pkg/vt/limits.hpp"

namespace terminal::xterm {

namespace {

// The Tektronix plot grid's cell aspect (width over height).
constexpr float tekAspect = 0.62092865f;

int clampCols(int c) { return std::clamp(c, 1, vt::kMaxColumns); }
int clampRows(int r) { return std::clamp(r, 1, vt::kMaxRows); }

NRGBA convertColor(vt::Color c, const Palette256& pal, bool& isDefault) {
  isDefault = false;
  switch (c.kind()) {
    case vt::ColorKind::Default: isDefault = true; return NRGBA{};
    case vt::ColorKind::Basic:
    case vt::ColorKind::Palette: return pal[size_t(c.index())];
    case vt::ColorKind::RGB: return NRGBA{c.r(), c.g(), c.b(), 0xFF};
  }
  isDefault = true;
  return NRGBA{};
}

// A cell whose text starts with the kitty Unicode placeholder (its
// diacritics go with it) shows as blank.
const std::string& placeholderUtf8() {
  static const std::string ph = [] {
    std::string s;
    base::AppendUTF8(s, kittyPlaceholder);
    return s;
  }();
  return ph;
}
constexpr char kPlaceholderLead = char(0xF4);  // the first byte of U+10EEEE in UTF-8

void blankPlaceholder(terminal::Cell& c) {
  if (c.Text.starts_with(placeholderUtf8())) c.Text = " ";
}

}  // namespace

// The kitty graphics protocol (a library of its own) joined to this
// emulation's placement layer; empty in a build without it.
struct xterm::KittyHook {
#ifdef QD_XTERM_KITTY
  KittyGraphics k;
  KittyHook(GraphicsScreen& screen, PlacementLayer& layer, KittyEngineReader cells, KittyGraphics::ReplyFn reply)
      : k(screen, layer, std::move(cells), std::move(reply)) {
    layer.setKitty(&k);
    k.setPolicy([] {
      GraphicsPolicy p = graphicsPolicy();
      return KittyPolicy{p.Kitty, p.MaxMemory};
    });
  }
#endif
};

terminal::Cell convertCell(const std::optional<vt::Cell>& c, const Palette256& pal) {
  terminal::Cell out;
  if (!c) return out;
  convertParts(out, c->text, c->width, c->link, c->style, pal);
  return out;
}

void convertParts(terminal::Cell& out, std::string_view text, int width, std::string_view link, const vt::Style& s,
                  const Palette256& pal) {
  if (text.empty()) text = " ";
  out.Text.assign(text);
  out.Width = width;
  out.Link.assign(link);
  convertStyle(out.style(), s, pal);
}

void convertStyle(terminal::Style& out, const vt::Style& s, const Palette256& pal) {
  out.Fg = convertColor(s.fg, pal, out.FgDefault);
  out.Bg = convertColor(s.bg, pal, out.BgDefault);
  out.Bold = s.has(vt::kBold);
  out.Faint = s.has(vt::kFaint);
  out.Italic = s.has(vt::kItalic);
  out.Reverse = s.has(vt::kReverse);
  out.Conceal = s.has(vt::kConceal);
  out.Strike = s.has(vt::kStrike);
  out.Blink = s.has(vt::kBlink) || s.has(vt::kRapidBlink);
  out.Underline = s.underline != vt::Underline::None;
}

// ---- construction and close ----------------------------------------------

xterm::xterm(int cols, int rows, bool bbs, std::shared_ptr<const Options> opts)
    : eng_(clampCols(cols), clampRows(rows)),
      layer_(screen_, opts->Scrollback),
      filter_([this](std::span<const uint8_t> b) { eng_.change([&](vt::Engine& e) { e.WritePart(b); }); },
         [this] {
           return eng_.read([](const vt::Engine& e) {
             auto c = e.Cursor();
             return std::pair{c.col, c.row};
           });
         },
         [this](std::string_view r) { queueReply(r); }) {
  scrollback_ = opts->Scrollback;
  pal_ = opts->palette;
  colours_ = opts->colours;
  eng_.change([&](vt::Engine& e) {
    e.SetScrollbackCapacity(size_t(scrollback_) + gfxScrollbackSlack);
    // The engine's own replies join the filter's in the one bounded queue,
    // so host output never waits for the session's reader.
    e.SetReplyHandler([this](std::string_view r) { queueReply(r); });
  });
  tek_.reset();
  layer_.setTek(&tek_);
  filter_.setEndWrite([this] { eng_.change([](vt::Engine& e) { e.EndWrite(); }); });
  filter_.setFeed([this](std::span<const uint8_t> b, uint64_t held) {
    return eng_.change([&](vt::Engine& e) { return e.WritePartToEscape(b, held); });
  });
  filter_.setBBS(bbs);
  filter_.setSink(this);
  filter_.setCellSize([this] { return std::pair{layer_.cellW(), layer_.cellH()}; });
  filter_.setAttach([this](char32_t m) { return attachMark(m); });
  filter_.setEngine([this] {
    return eng_.read([](const vt::Engine& e) {
      const auto [top, bottom] = e.Margins();
      return vtFilter::EngineState{e.Mode(6, true), top, bottom, e.Mode(69, true), e.Cols(), e.Rows()};
    });
  });
  filter_.setVT52([this](std::span<const uint8_t> b) {
    return eng_.change([&](vt::Engine& e) { return e.WriteVT52(b); });
  });
#ifdef QD_XTERM_KITTY
  kitty_ = std::make_unique<KittyHook>(
      screen_, layer_,
      [this](const std::function<void(const vt::Engine&)>& f) { eng_.read([&](const vt::Engine& e) { f(e); }); },
      [this](std::string r) { queueReply(r); });
  kitty_->k.setDeferDecode([this](KittyCommand cmd, std::string payload) {
    kittyWork_ = [this, cmd = std::move(cmd), payload = std::make_shared<std::string>(std::move(payload))]() -> Finish {
      if (decodeObserver_) decodeObserver_();
      auto img = std::make_shared<std::expected<RGBA, KittyError>>(decodeKitty(cmd, *payload));
      return [this, cmd, img] { kitty_->k.transmitDecoded(cmd, std::move(*img)); };
    };
    filter_.pause();
  });
#endif
  pump_ = std::jthread([this] { pump(); });
}

xterm::~xterm() { Close(); }

std::shared_ptr<xterm> makeXterm(int cols, int rows, bool bbs) { return std::make_shared<xterm>(cols, rows, bbs); }

std::shared_ptr<Emulator> NewXterm(int cols, int rows) { return makeXterm(cols, rows, false); }

base::Error xterm::Close() {
  std::call_once(once_, [this] {
    {
      std::lock_guard l(rmu_);
      quit_ = true;
      replies_.clear();
    }
    rcv_.notify_all();
    // Wakes a pump (or any sender) waiting for the reader, and the reader.
    eng_.host().Close();
    if (pump_.joinable() && pump_.get_id() != std::this_thread::get_id()) pump_.join();
  });
  return {};
}

void xterm::enterVT52() {
  eng_.change([](vt::Engine& e) { e.Write("\x1b[?2l"); });
}

bool xterm::vt52() {
  return eng_.read([](const vt::Engine& e) { return e.VT52(); });
}

void xterm::withEngine(const std::function<void(vt::Engine&)>& f) {
  eng_.change([&](vt::Engine& e) { f(e); });
}

// ---- replies ---------------------------------------------------------------

void xterm::queueReply(std::string_view r) {
  {
    std::lock_guard l(rmu_);
    if (quit_ || replies_.size() >= xtermMaxReplies) return;
    replies_.emplace_back(r);
  }
  rcv_.notify_one();
}

size_t xterm::pendingReplies() {
  std::lock_guard l(rmu_);
  return replies_.size();
}

// Sends the queued replies in order. The host stream blocks until the
// session's reader has taken each one, so the pump holds no engine lock.
void xterm::pump() {
  for (;;) {
    std::string r;
    {
      std::unique_lock l(rmu_);
      rcv_.wait(l, [this] { return quit_ || !replies_.empty(); });
      if (quit_) return;
      r = std::move(replies_.front());
      replies_.pop_front();
    }
    if (!eng_.host().Send(r)) return;
  }
}

void xterm::send(std::string_view bytes) {
  if (bytes.empty()) return;
  eng_.host().Send(bytes);
}

// ---- host output -------------------------------------------------------------

base::Result<size_t> xterm::Write(std::span<const uint8_t> data) {
  for (size_t off = 0; off < data.size();) {
    Work work;
    const size_t took = WriteStep(data.subspan(off), work);
    off += took;
    if (work) {
      if (auto finish = work()) finish();
    } else if (took == 0) {
      break;
    }
  }
  return data.size();
}

size_t xterm::WriteStep(std::span<const uint8_t> data, Work& work) {
  size_t off = 0;
  while (off < data.size()) {
    const size_t n = std::min(xtermChunk, data.size() - off);
    chunks_++;
    largestChunk_ = std::max(largestChunk_, n);
    // Host output cut by a read (or by this loop) goes on where it stopped:
    // a character joins the cluster of the one printed last, as in one write.
    eng_.change([](vt::Engine& e) {
      if (e.AfterLastPrinted()) e.ResumeCluster();
    });
    off += filter_.Feed(data.subspan(off, n));
    layer_.afterChunk();
    if (sixel_) {
      work = [this, job = std::move(*sixel_)]() -> Finish {
        if (decodeObserver_) decodeObserver_();
        auto img = decodeSixel(job.data, job.registers);
        if (!img) return nullptr;
        return [this, img = std::make_shared<RGBA>(std::move(*img)), sdm = job.displayMode] {
          layer_.place(*img, sdm);
        };
      };
      sixel_.reset();
      return off;
    }
    if (kittyWork_) {
      work = std::move(kittyWork_);
      kittyWork_ = nullptr;
      return off;
    }
  }
  return off;
}

bool xterm::attachMark(char32_t mark) {
  return eng_.change([&](vt::Engine& e) {
    // The engine's cluster was opened again at the start of this write: the
    // mark joins the character printed last there, as within one write.
    if (e.AfterLastPrinted()) return false;
    // Else it joins the cell before the cursor.
    const auto cur = e.Cursor();
    const int col = cur.col - 1;
    if (col < 0) return false;
    auto c = e.GetCell(col, cur.row);
    if (!c || c->text.empty() || c->width == 0) return false;
    std::string add;
    base::AppendUTF8(add, mark);
    // Marks past the cluster's length cap are dropped, as the engine does.
    if (c->text.size() + add.size() > vt::kMaxGraphemeBytes) return true;
    c->text += add;
    return e.SetCell(col, cur.row, *c);
  });
}

// ---- queries -----------------------------------------------------------------

bool xterm::AltScreen() {
  if (tek_.on) return true;
  return eng_.read([](const vt::Engine& e) { return e.AltScreen(); });
}

terminal::Cell xterm::cellOf(const std::optional<vt::Cell>& c) const {
  terminal::Cell out = convertCell(c, *pal_);
  blankPlaceholder(out);
  return out;
}

mouseModes xterm::mouse() const {
  return eng_.read([](const vt::Engine& e) { return mouseModes::of(e); });
}

terminal::Cell xterm::Cell(int x, int y) {
  if (tek_.on) return BlankCell();
  return cellOf(eng_.read([&](const vt::Engine& e) { return e.GetCell(x, y); }));
}

terminal::Cell xterm::ScrollbackCell(int x, int i) {
  if (i < 0) return BlankCell();
  return cellOf(eng_.read([&](const vt::Engine& e) { return e.ScrollbackCell(x, size_t(i)); }));
}

int xterm::ScrollbackLen() {
  return int(eng_.read([](const vt::Engine& e) { return e.ScrollbackLen(); }));
}

std::pair<int, int> xterm::Cursor() {
  if (tek_.on) return {tekCols, tekRows};
  return eng_.read([](const vt::Engine& e) {
    auto c = e.Cursor();
    return std::pair{c.col, c.row};
  });
}

std::pair<int, int> xterm::Size() {
  if (tek_.on) return {tekCols, tekRows};
  return eng_.read([](const vt::Engine& e) { return std::pair{e.Cols(), e.Rows()}; });
}

std::optional<terminal::FixedGrid> xterm::FixedGrid() {
  if (!tek_.on) return std::nullopt;
  terminal::FixedGrid g;
  g.Cols = tekCols;
  g.Rows = tekRows;
  g.Aspect = tekAspect;
  return g;
}

namespace {

// What one fill made of the engine's clusters or links, by their ids: each
// distinct one is looked at and interned once per fill, however many cells
// show it. Direct-mapped by id; set up at the first lookup, so lines without
// clusters or links never pay for it.
class IDCache {
 public:
  template <class Make>
  uint32_t get(uint32_t id, Make&& make) {
    if (!ready_) {
      slots_.fill(Slot{0, 0});
      ready_ = true;
    }
    Slot& s = slots_[id % slots_.size()];
    if (s.id != id) s = Slot{id, make()};
    return s.value;
  }

 private:
  struct Slot {
    uint32_t id;  // 0: empty (the engine's ids start at 1)
    uint32_t value;
  };
  std::array<Slot, 128> slots_;  // left unset until the first lookup
  bool ready_ = false;
};

// Lines first to first + g.Rows - 1 of the line space into g, every cell
// written, in one pass over the engine's cells; the screen rows blank when
// screenBlank (the Tektronix plot covers them). The kitty placeholder (with
// its diacritics) shows as blank.
void fillFromEngine(const vt::Engine& e, CellGrid& g, int first, bool screenBlank, const Palette256& pal) {
  const int S = int(e.ScrollbackLen());
  // Neighbouring cells mostly share a style: its conversion is kept while
  // the next cell's style is the same.
  vt::Style lastIn;
  terminal::Style lastOut;
  bool have = false;
  IDCache clusters, links;
  for (int i = 0; i < g.Rows; i++) {
    SnapCell* row = g.Row(i).data();
    int filled = 0;
    const int line = first + i;
    if (line >= 0 && !(screenBlank && line >= S))
      e.VisitLine(size_t(line), g.Cols, [&](int x, const vt::Engine::VisitedCell& v) {
        SnapCell& c = row[x];
        if (!have || !(v.style == lastIn)) {
          convertStyle(lastOut, v.style, pal);
          lastIn = v.style, have = true;
        }
        c.style() = lastOut;
        if (v.cluster != 0) {
          c.Text = clusters.get(v.cluster, [&] {
            const std::string_view t = v.cluster_text;
            if (t.empty() || (t[0] == kPlaceholderLead && t.starts_with(placeholderUtf8()))) return uint32_t(' ');
            return g.Intern(t);
          });
        } else {
          c.Text = v.cp == 0 || v.cp == kittyPlaceholder ? uint32_t(' ') : uint32_t(v.cp);
        }
        c.Width = uint8_t(v.width);
        c.Link = v.link == 0 ? 0 : links.get(v.link, [&] { return g.InternLink(v.link_text); });
        c.Double = 0, c.Wide = 0;
        filled = x + 1;
      });
    std::fill(row + filled, row + g.Cols, SnapCell{});
  }
}

}  // namespace

void xterm::FillSnapshot(ScreenSnapshot& s, int scroll) {
  eng_.read([&](const vt::Engine& e) {
    const int S = int(e.ScrollbackLen());
    s.ScrollbackLen = S;
    s.AltScreen = tek_.on || e.AltScreen();
    const int offset = SnapshotOffset(scroll, S, s.AltScreen);
    s.TopLine = S - offset;
    if (tek_.on) {
      s.Cols = tekCols;
      s.Rows = tekRows;
      s.CursorX = tekCols;
      s.CursorY = tekRows;
      s.Reset(tekCols, tekRows);
      return;
    }
    s.Prepare(e.Cols(), e.Rows());
    const auto cur = e.Cursor();
    s.CursorX = cur.col;
    s.CursorY = cur.row + offset;
    fillFromEngine(e, s, s.TopLine, false, *pal_);
  });
  {
    std::lock_guard l(graphicsMu_);
    KeepShownGraphics(s.Graphics, layer_.Graphics(), s.TopLine, s.Rows);
  }
  if (auto fg = FixedGrid()) s.Grid = std::make_shared<const terminal::FixedGrid>(*fg);
  if (auto c = CursorColour()) {
    s.CursorColour = *c;
    s.HasCursorColour = true;
  }
}

void xterm::FillLines(CellGrid& g, int first) {
  eng_.read([&](const vt::Engine& e) { fillFromEngine(e, g, first, tek_.on, *pal_); });
}

std::vector<Graphic> xterm::Graphics() {
  std::lock_guard l(graphicsMu_);
  return layer_.Graphics();
}

void xterm::Resize(int cols, int rows) {
  cols = clampCols(cols);
  rows = clampRows(rows);
  eng_.change([&](vt::Engine& e) { e.Resize(cols, rows); });
  layer_.resized();
}

void xterm::SetCallbacks(Callbacks cb) {
  cbShape_ = std::move(cb.PointerShape);
  eng_.change([&](vt::Engine& e) {
    e.SetTitleCallback(std::move(cb.Title));
    e.SetCursorVisibleCallback(std::move(cb.CursorVisible));
  });
}

void xterm::SetCellPixels(int width, int height) {
  if (width <= 0 || height <= 0) return;
  layer_.setCellPixels(width, height);
}

bool xterm::HasPlot() { return tek_.hasPlot(); }

std::optional<std::string> xterm::PlotSVG() {
  if (!tek_.hasPlot()) return std::nullopt;
  return tekSVG(tek_.strokes, tek_.texts);
}

std::chrono::nanoseconds xterm::Animating() {
#ifdef QD_XTERM_KITTY
  return kitty_->k.Animating();
#else
  return std::chrono::nanoseconds{0};
#endif
}

namespace {

NRGBA fromRGB16(vt::RGB16 c) { return NRGBA{uint8_t(c.r >> 8), uint8_t(c.g >> 8), uint8_t(c.b >> 8), 0xFF}; }

}  // namespace

std::optional<Colours> xterm::DefaultColours() {
  auto [fg, bg] = eng_.read([](const vt::Engine& e) { return std::pair{e.DynamicColor(10), e.DynamicColor(11)}; });
  if (!fg && !bg) return colours_;
  // What the engine answers a query for a colour the host has not set.
  Colours c = colours_.value_or(Colours{NRGBA{0xFF, 0xFF, 0xFF, 0xFF}, NRGBA{0, 0, 0, 0xFF}});
  if (fg) c.Fg = fromRGB16(*fg);
  if (bg) c.Bg = fromRGB16(*bg);
  return c;
}

std::optional<NRGBA> xterm::CursorColour() {
  auto c = eng_.read([](const vt::Engine& e) { return e.DynamicColor(12); });
  if (!c) return std::nullopt;
  return fromRGB16(*c);
}

base::Result<size_t> xterm::Read(std::span<uint8_t> buf) { return eng_.host().Read(buf); }

// ---- graphics sink -------------------------------------------------------------

bool xterm::apc(std::string_view body) {
  if (apcHandler_ && apcHandler_(body)) return true;
#ifdef QD_XTERM_KITTY
  return kitty_->k.apc(body);
#else
  return false;
#endif
}

void xterm::erase(uint8_t kind, int n) { layer_.erase(kind, n); }

// The string is decoded after Feed has stopped, outside the session's lock
// (WriteStep), and the image placed where the cursor is then.
void xterm::sixel(std::span<const uint8_t> data, bool displayMode, int registers) {
  if (!graphicsPolicy().Sixel) return;
  sixel_ = PendingSixel{std::vector<uint8_t>(data.begin(), data.end()), displayMode, registers};
  filter_.pause();
}

void xterm::tek(bool on) { tek_.setOn(on); }

bool xterm::tekByte(uint8_t b) {
  return tek_.tekByte(b, [this](std::string&& r) { queueReply(r); });
}

// ---- the placement layer's screen -----------------------------------------------

bool xterm::LayerScreen::altScreen() {
  return xterm_.eng_.read([](const vt::Engine& e) { return e.AltScreen(); });
}
int xterm::LayerScreen::scrollbackLen() {
  return int(xterm_.eng_.read([](const vt::Engine& e) { return e.ScrollbackLen(); }));
}
void xterm::LayerScreen::setScrollbackCapacity(int lines) {
  xterm_.eng_.change([&](vt::Engine& e) { e.SetScrollbackCapacity(size_t(std::max(lines, 0))); });
}
std::pair<int, int> xterm::LayerScreen::size() {
  return xterm_.eng_.read([](const vt::Engine& e) { return std::pair{e.Cols(), e.Rows()}; });
}
std::pair<int, int> xterm::LayerScreen::cursor() {
  return xterm_.eng_.read([](const vt::Engine& e) {
    auto c = e.Cursor();
    return std::pair{c.col, c.row};
  });
}
terminal::Cell xterm::LayerScreen::cell(int x, int y) {
  return convertCell(xterm_.eng_.read([&](const vt::Engine& e) { return e.GetCell(x, y); }), *xterm_.pal_);
}
void xterm::LayerScreen::write(std::span<const uint8_t> bytes) {
  xterm_.eng_.change([&](vt::Engine& e) { e.Write(bytes); });
}

}  // namespace terminal::xterm
