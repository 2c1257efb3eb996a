#pragma once
// Engine: a VT terminal-state engine. It applies host output (ECMA-48 and the
// xterm control functions) to a screen, an alternate screen and a scrollback;
// it encodes keys, text and pastes into its host-bound stream and answers the
// requests it owns there (secondary device attributes, DECRQM, the extended
// cursor report, OSC 10-12 colour queries, in-band resize reports).
//
// It owns the whole VT state: the character sets (G0-G3 with the DEC
// Special Graphics and the national replacement sets, single and locking
// shifts), insert and new-line modes, origin mode and margins, the mouse and
// focus modes, and VT52 mode (the DEC VT52's escape codes, entered with
// DECANM reset and left with ESC <).
//
// It knows no window system, session or transport. Everything but the host
// stream's Read and Close must be called by one thread at a time (the owner
// serialises calls with its own lock). Sending to the host blocks until the
// reader has taken the bytes, which Read (taking no engine lock) allows. The
// replies written while host output is applied go to the reply handler when
// one is set (an owner that must never block inside Write queues them), and
// to the host stream otherwise.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.hpp"
#include "pkg/vt/cell.hpp"
#include "pkg/vt/grid.hpp"
#include "pkg/vt/hoststream.hpp"
#include "pkg/vt/intern.hpp"
#include "pkg/vt/limits.hpp"
#include "pkg/vt/parser.hpp"
#include "pkg/vt/utf8.hpp"

namespace vt {

// Modifier bits of a key press.
enum Mod : unsigned { kModShift = 1, kModAlt = 2, kModCtrl = 4 };

// The engine's keys: a character, or one of the special keys.
enum class SpecialKey : std::uint8_t {
  None, Up, Down, Left, Right, Insert, Delete, Home, End, PageUp, PageDown,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
};
struct Key {
  char32_t ch = 0;  // when special is None
  SpecialKey special = SpecialKey::None;
  static Key Char(char32_t c) { return Key{c, SpecialKey::None}; }
  static Key Special(SpecialKey s) { return Key{0, s}; }
};

// The G0 character set the engine draws printable ASCII with (ESC ( B, ESC ( 0).
enum class Charset : std::uint8_t { ASCII = 'B', DecGraphics = '0' };
// A designated set: 'B' ASCII, '0' DEC Special Graphics, else the final byte
// of a national replacement set (NrcSetOf).
using CharsetCode = std::uint8_t;

struct CursorPos {
  int col = 0, row = 0;
};

// A 16-bit-per-channel colour as X11 colour strings carry it (rgb:RRRR/GGGG/BBBB).
struct RGB16 {
  std::uint16_t r = 0, g = 0, b = 0;
  friend bool operator==(const RGB16&, const RGB16&) = default;
};

// Text from pairs of hex digits (titles in XTSMTITLE's hex mode); false for
// an odd count or a character that is no hex digit.
bool FromHex(std::string_view hex, std::string& out);

class Engine {
 public:
  Engine(int cols, int rows);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Host output. Sequences and UTF-8 characters split across calls are
  // joined; a grapheme cluster still open at the end of a call ends there.
  void Write(std::span<const std::uint8_t> bytes);
  void Write(std::string_view bytes) {
    Write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  // Write in pieces: an owner that hands over one write as several spans
  // (its own bytes between runs of the host's) calls WritePart for each and
  // EndWrite after the last, with the same result as one Write of them all.
  void WritePart(std::span<const std::uint8_t> bytes);
  // A piece of such a write for an owner that reads the escapes itself:
  // applies bytes up to the first ESC that does not start a plain control
  // sequence whole within them with a final outside held (bit f - 0x40 for
  // the final f), and answers how many it took (Parser::FeedToEscape). 0
  // while VT52 mode is on.
  std::size_t WritePartToEscape(std::span<const std::uint8_t> bytes, std::uint64_t held) {
    return vt52_ ? 0 : parser_.FeedToEscape(bytes.data(), bytes.size(), held, *this);
  }
  void EndWrite() { BreakCluster(); }
  // Host output while VT52 mode is on: applies bytes up to and including the
  // one that leaves the mode, and answers how many it took (0 when the mode
  // is off). An owner that handles the ANSI bytes itself (a byte filter)
  // takes the rest back.
  std::size_t WriteVT52(std::span<const std::uint8_t> bytes);

  // The host-bound stream.
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) { return host_.Read(buf); }
  void Close() { host_.Close(); }
  HostStream& host() { return host_; }

  // Sending; each blocks until the reader has taken the bytes, and returns
  // false when the stream is closed (the bytes are dropped).
  bool SendText(std::string_view text);
  // Encodes a key press; a combination without an encoding sends nothing.
  bool SendKey(Key key, unsigned mods);
  // Bracketed while the host has set mode 2004.
  bool SendPaste(std::string_view text);
  // The bytes SendKey sends, without sending them.
  std::string EncodeKey(Key key, unsigned mods) const;

  // Geometry and cursor.
  int Cols() const { return cols_; }
  int Rows() const { return rows_; }
  // Stays in the last column while a wrap is pending.
  CursorPos Cursor() const { return {cx_, cy_}; }
  bool CursorVisible() const { return cursor_visible_; }
  bool WrapPending() const { return pending_wrap_; }
  // Whether the cursor stands where printing the last character left it:
  // right after it, or on it at the right margin (waiting on a wrap, or with
  // autowrap off); or on its row when it went nowhere (a wide character with
  // no room and no wrap).
  bool AfterLastPrinted() const;
  // Opens again the cluster the last write ended, for an owner whose next
  // write goes on where that one stopped (host output cut by a read): what
  // follows joins the last printed character as within one write.
  void ResumeCluster() { cluster_open_ = true; }
  bool AltScreen() const { return alt_active_; }
  // The scroll region's first and last rows, 0-based and inclusive.
  std::pair<int, int> Margins() const { return {top_, bottom_}; }
  // Never pulls lines back out of the scrollback.
  void Resize(int cols, int rows);

  // Cells. Outside the grid: nullopt.
  std::optional<Cell> GetCell(int col, int row) const;
  bool SetCell(int col, int row, const Cell& cell);
  std::size_t ScrollbackLen() const { return sb_.size(); }
  std::size_t ScrollbackCapacity() const { return sb_.capacity(); }
  void SetScrollbackCapacity(std::size_t lines);
  // Cell col of scrollback line i (0 the oldest); a blank cell beyond the
  // line's own width, nullopt when i is out of range.
  std::optional<Cell> ScrollbackCell(int col, std::size_t i) const;
  // The number of cells scrollback line i holds (its screen width when it
  // left the screen), 0 when i is out of range.
  int ScrollbackWidth(std::size_t i) const { return i < sb_.size() ? sb_.at(i).width() : 0; }
  // A cell as VisitLine hands it over. Its views are valid only during the
  // call; its ids stay those of the same cluster and link until the engine
  // is next changed, so a caller may keep what it made of one by its id.
  struct VisitedCell {
    char32_t cp = 0;            // the cell's one code point; 0 when empty or a cluster
    std::uint32_t cluster = 0;  // a cluster's id (several code points), 0 for none
    std::string_view cluster_text;  // the cluster in UTF-8
    int width = 1;
    std::uint32_t link = 0;  // the hyperlink's id, 0 for none
    std::string_view link_text;
    Style style;
  };
  // Calls f(col, cell) for each cell of line i of the line space (scrollback
  // lines first, 0 the oldest, then the screen rows), at most cols of them;
  // a scrollback line stops at its own width. One pass that neither copies
  // nor re-encodes a cell's text (snapshots, text queries). False when i is
  // outside the line space.
  template <class F>
  bool VisitLine(std::size_t i, int cols, F&& f) const {
    VisitedCell v;
    // Neighbouring cells mostly share a link: its lookups are kept while
    // the next cell's extra id is the same.
    std::uint32_t last_extra = ~0u;
    auto one = [&](int x, const PackedCell& c) {
      if (c.is_grapheme()) {
        v.cp = 0;
        v.cluster = c.text & ~PackedCell::kGraphemeTag;
        v.cluster_text = graphemes_.Get(v.cluster);
      } else {
        v.cp = c.text;
        v.cluster = 0;
        v.cluster_text = {};
      }
      if (c.extra != last_extra) {
        const auto extra = extras_.Get(c.extra);
        last_extra = c.extra;
        v.link = extra.link;
        v.link_text = extra.link ? links_.Get(extra.link) : std::string_view();
        v.style.underline_color = Color{extra.underline_color};
      }
      v.width = c.width();
      v.style.fg = c.fg;
      v.style.bg = c.bg;
      v.style.attrs = c.flags & PackedCell::kAttrMask;
      v.style.underline = c.underline();
      f(x, static_cast<const VisitedCell&>(v));
    };
    if (i < sb_.size()) {
      sb_.at(i).ForEachCell(cols, one);
      return true;
    }
    const std::size_t row = i - sb_.size();
    if (row >= std::size_t(rows_)) return false;
    const Line& l = grid().row(int(row));
    const int n = std::min(cols, int(l.cells.size()));
    for (int x = 0; x < n; ++x) one(x, l.cells[std::size_t(x)]);
    return true;
  }
  // Whether the screen row ends in an autowrap onto the next row.
  bool RowWrapped(int row) const;

  // Damage per screen row since ClearDamage.
  bool RowDamaged(int row) const { return row >= 0 && row < rows_ && grid().Damaged(row); }
  void ClearDamage() { grid().ClearDamage(); }

  // Modes. DEC private modes with priv, ANSI modes without.
  bool Mode(int mode, bool priv) const;
  Charset G0() const { return gsets_[0] == '0' ? Charset::DecGraphics : Charset::ASCII; }
  // The set designated into G0-G3, the set invoked into GL (0-3) and a
  // pending single shift (2, 3, or 0).
  CharsetCode Designated(int g) const { return gsets_[std::size_t(g & 3)]; }
  int GL() const { return gl_; }
  int SingleShift() const { return ss_; }
  // VT52 mode (DECANM reset) is on.
  bool VT52() const { return vt52_; }
  const std::string& Title() const { return title_; }
  // The colour the host set with OSC 10 (foreground), 11 (background) or 12
  // (cursor); nothing while it has set none (or reset it) and for any other
  // number.
  std::optional<RGB16> DynamicColor(int osc) const {
    if (osc < 10 || osc > 12) return std::nullopt;
    return dyn_colors_[std::size_t(osc - 10)];
  }
  const std::string& IconName() const { return icon_; }

  // Notifications, raised inside Write; either may be unset.
  void SetTitleCallback(std::function<void(const std::string&)> f) { on_title_ = std::move(f); }
  void SetCursorVisibleCallback(std::function<void(bool)> f) { on_cursor_visible_ = std::move(f); }
  // Where the engine's own replies go instead of the host stream; it must
  // not call back into the engine.
  void SetReplyHandler(std::function<void(std::string_view)> f) { on_reply_ = std::move(f); }

  // Parser handler interface (called by Parser<Engine> only).
  void PrintAscii(const std::uint8_t* run, std::size_t n);
  void PrintCodepoint(char32_t cp);
  const std::uint8_t* PrintUTF8(const std::uint8_t* p, const std::uint8_t* end);
  void Execute(std::uint8_t c0);
  void EscDispatch(const Sequence& s);
  void CsiDispatch(const Sequence& s);
  void OscDispatch(std::string_view body);
  void DcsDispatch(std::string_view body);

 private:
  // A rectangle of the screen, 0-based and inclusive.
  struct Rect {
    int top, left, bottom, right;
  };
  // How protected cells are kept: not at all, from the selective erases
  // only (DECSCA), or from every erase (SPA, ISO 6429 guarded areas).
  enum class Protect : std::uint8_t { Off, Dec, Iso };

  struct Saved {
    bool valid = false;
    int x = 0, y = 0;
    bool pending_wrap = false;
    PackedCell pen;
    std::uint32_t link = 0;
    bool origin = false;
    std::array<CharsetCode, 4> gsets{'B', 'B', 'B', 'B'};
    int gl = 0;
  };

  Grid& grid() { return alt_active_ ? alt_ : main_; }
  const Grid& grid() const { return alt_active_ ? alt_ : main_; }

  // Printing.
  void PrintIn(CharsetCode set, const std::uint8_t* run, std::size_t n);
  void PrintAsciiRun(const std::uint8_t* run, std::size_t n);
  void WriteAscii(PackedCell* dst, const std::uint8_t* p, int k) const;
  void PlaceCell(std::uint32_t text, int width);
  void AppendToCluster(char32_t cp);
  void Wrap();
  int RightLimit() const { return cx_ <= right_ ? right_ : cols_ - 1; }
  void BreakCluster() { cluster_open_ = false; }
  void FixWide(Line& l, int from, int to);  // cells [from, to] are about to change
  PackedCell Blank() const;                 // an erased cell (background colour erase)

  // Cursor and scrolling.
  void Index();
  void ReverseIndex();
  void CarriageReturn();
  void MoveTo(int x, int y);  // absolute, clamped to the screen
  void ScrollUp(int top, int bottom, int n, bool feed);
  void ScrollDown(int top, int bottom, int n);
  void InsertLines(int n);
  void DeleteLines(int n);
  void InsertChars(int n);
  void DeleteChars(int n);
  void EraseChars(int n);
  // [from, to]; keep leaves protected cells as they are.
  void EraseRange(Line& l, int from, int to, bool keep = false);
  void EraseInLine(int mode, bool selective);
  void EraseInDisplay(int mode, bool selective);
  // Selective erases keep the cells DECSCA protected; the others keep those
  // of a guarded area (SPA) while that kind of protection was the last set.
  bool KeepProtected(bool selective) const { return protect_ == (selective ? Protect::Dec : Protect::Iso); }
  void ShiftCells(Line& l, int x, int right, int n, bool insert);  // within [x, right]
  void InsertColumns(int x, int n);
  void DeleteColumns(int x, int n);
  void BackIndex();
  void ForwardIndex();
  void BackSpace();

  void CsiWithIntermediate(const Sequence& s);
  // Rectangular areas (DECCRA, DECERA, DECFRA, DECSERA) and their checksum.
  std::optional<Rect> RectArg(const Sequence& s, int first) const;
  void FillRect(const Rect& r, PackedCell c, bool keep);
  void CopyRect(const Sequence& s);
  void ChecksumRect(const Sequence& s);
  void SetProtection(int ps);

  // Reports.
  void StatusReport(const Sequence& s);  // DSR with '?'
  void WindowOp(const Sequence& s);
  void TitleModes(const Sequence& s, bool on);
  void SettingReport(std::string_view pt);  // DECRQSS
  std::string SgrReport() const;
  void SaveModes(const Sequence& s);
  void RestoreModes(const Sequence& s);

  void Tab(int n);
  void BackTab(int n);
  void SetMargins(int top, int bottom);
  void SetLeftRight(int left, int right);
  void Repeat(int n);
  bool InRegion() const { return cy_ >= top_ && cy_ <= bottom_ && cx_ >= left_ && cx_ <= right_; }

  // Modes, screens and resets.
  void SetDecMode(int mode, bool on);
  void SetAnsiMode(int mode, bool on);
  void SwitchScreen(bool alt, bool clear_alt);
  void SaveCursor();
  void RestoreCursor();
  void SoftReset();
  void FullReset();
  void ResizeGrid(Grid& g, int cols, int rows, bool active);
  void ResetTabs(int from);
  void SetCursorVisible(bool on);
  void Designate(const Sequence& s);
  void ResetCharsets();

  // VT52 mode.
  void EnterVT52();
  void LeaveVT52();
  void VT52Byte(std::uint8_t b);

  // SGR and OSC.
  void Sgr(const Sequence& s);
  int SgrColor(const Sequence& s, int i, Color& out);
  void SetLink(std::string_view uri);
  void SetUnderlineColor(Color c);
  void ApplyExtra();
  void OscColor(int which, std::string_view args);
  void SetTitle(std::string_view t, bool title, bool icon);

  // Replies.
  void Reply(std::string_view bytes) {
    if (on_reply_) on_reply_(bytes);
    else host_.Send(bytes);
  }
  void ReportMode(int mode, bool priv);
  void ReportSize();
  std::string CursorReport(bool extended) const;

  // Interning.
  std::uint32_t InternGrapheme(std::string_view utf8);
  std::uint32_t InternLink(std::string_view uri);
  std::uint16_t InternExtra(ExtraTable::Extra e);
  bool CollectGarbage();
  void MarkLine(const Line& l);
  std::string TextOf(const PackedCell& c) const;
  Cell Unpack(const PackedCell& c) const;
  PackedCell Pack(const Cell& c);

  int cols_, rows_;
  Grid main_, alt_;
  bool alt_active_ = false;
  Scrollback sb_;

  // Cursor and pen. The pen is the template of every printed cell; its
  // extra id follows link_ and the underline colour.
  int cx_ = 0, cy_ = 0;
  bool pending_wrap_ = false;
  PackedCell pen_;
  std::uint32_t link_ = 0;
  Color ul_color_;
  Saved saved_main_, saved_alt_;
  std::array<CharsetCode, 4> gsets_{'B', 'B', 'B', 'B'};
  int gl_ = 0, ss_ = 0;

  // VT52 mode: graphics mode (ESC F), the byte machine's step (0 normal,
  // 1 after ESC, 2 and 3 the row and column of ESC Y) and the pending row.
  bool vt52_ = false, vt52_gfx_ = false;
  int vt52_step_ = 0, vt52_row_ = 0;

  // Margins, 0-based and inclusive.
  int top_ = 0, bottom_ = 0, left_ = 0, right_ = 0;
  std::vector<bool> tabs_;
  Protect protect_ = Protect::Off;
  int cursor_style_ = 0;    // DECSCUSR
  int conformance_ = 65;    // DECSCL level, 61-65
  int attr_extent_ = 0;     // DECSACE: 2 rectangle, else the stream of cells
  // XTSAVE: per DEC mode, -1 nothing saved, else the saved state.
  std::vector<std::int8_t> saved_modes_;

  // Modes the engine acts on; the rest are only recorded for DECRQM.
  bool origin_ = false, autowrap_ = true, cursor_visible_ = true;
  bool lrmm_ = false;
  std::vector<bool> dec_modes_;   // recorded DEC modes, by number
  std::vector<bool> ansi_modes_;  // recorded ANSI modes, by number

  // The open grapheme cluster: the cell that holds it and its last code point.
  bool cluster_open_ = false;
  int last_x_ = 0, last_y_ = 0;
  char32_t last_cp_ = 0;
  int gb_state_ = 0;
  char32_t rep_char_ = 0;  // for REP
  int rep_width_ = 1;

  // Titles and colours set by the host.
  std::string title_, icon_;
  // Saved with XTWINOPS 22 and restored with 23, at most kMaxTitleStack
  // entries. The parts saved together leave the stack together: restoring
  // one of them drops the other.
  struct SavedTitles {
    std::optional<std::string> icon, title;
  };
  std::vector<SavedTitles> title_stack_;
  // XTSMTITLE modes 0 and 1: titles are set, and reported, in hex.
  bool title_set_hex_ = false, title_query_hex_ = false;
  std::array<std::optional<RGB16>, 3> dyn_colors_;  // OSC 10, 11, 12

  std::function<void(const std::string&)> on_title_;
  std::function<void(bool)> on_cursor_visible_;
  std::function<void(std::string_view)> on_reply_;

  StringTable graphemes_{kMaxGraphemes};
  StringTable links_{kMaxLinks};
  ExtraTable extras_{kMaxExtras};
  // Failed interns allowed before the next collection (bounds its cost).
  std::uint32_t gc_cooldown_ = 0;

  HostStream host_;
  Parser<Engine> parser_;
};

}  // namespace vt
