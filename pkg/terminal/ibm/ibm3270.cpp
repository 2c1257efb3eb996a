#include "pkg/terminal/ibm/ibm3270.hpp"

#include <fmt/format.h>

#include "pkg/terminal/ibm/colours.hpp"
#include "pkg/terminal/ibm/tn3270/ebcdic.hpp"
#include "pkg/terminal/textquery.hpp"
#include "pkg/terminal/xterm/xterm.hpp"

namespace terminal::ibm {

namespace {

struct modelSize {
  int rows, cols;
};

modelSize altSize(int model) {
  switch (model) {
    case 3: return {32, 80};
    case 4: return {43, 80};
    case 5: return {27, 132};
    default: return {24, 80};
  }
}

constexpr int kDefRows = 24, kDefCols = 80;

// PF1 to PF12 and PF13 to PF24.
constexpr uint8_t kPF[12] = {0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0x7A, 0x7B, 0x7C};
constexpr uint8_t kPFShift[12] = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0x4A, 0x4B, 0x4C};
constexpr uint8_t kPA[3] = {tn3270::kAIDPA1, tn3270::kAIDPA2, tn3270::kAIDPA3};

// A record's bytes with every FF doubled, then IAC EOR.
std::vector<uint8_t> frame(std::span<const uint8_t> rec) {
  std::vector<uint8_t> out;
  out.reserve(rec.size() + 2);
  for (uint8_t b : rec) {
    out.push_back(b);
    if (b == tn3270::IAC) out.push_back(tn3270::IAC);
  }
  out.push_back(tn3270::IAC);
  out.push_back(tn3270::EOR);
  return out;
}

void appendUTF8(std::string& s, char32_t r) {
  if (r < 0x80) {
    s.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    s.push_back(static_cast<char>(0xC0 | (r >> 6)));
    s.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    s.push_back(static_cast<char>(0xE0 | (r >> 12)));
    s.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    s.push_back(static_cast<char>(0xF0 | (r >> 18)));
    s.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string runeText(char32_t r) {
  std::string s;
  appendUTF8(s, r);
  return s;
}

// The cell every grid position starts as: a space in green on black.
terminal::Cell blankCell(uint8_t fg) {
  terminal::Cell c;
  c.Fg = *ibmColours(fg);
  c.Bg = kIBMBlack;
  c.FgDefault = false;
  c.BgDefault = false;
  return c;
}

NRGBA colourOr(uint8_t code, NRGBA fallback) {
  auto c = ibmColours(code);
  return c ? *c : fallback;
}

}  // namespace

char32_t geRune(uint8_t code) {
  switch (code) {
    case 0x85: return U'\u2502';
    case 0xA2: case 0xBF: return U'\u2500';
    case 0xAD: return U'[';
    case 0xBD: return U']';
    case 0xC4: return U'\u2514';
    case 0xC5: return U'\u250C';
    case 0xD4: return U'\u2518';
    case 0xD5: return U'\u2510';
    default: return tn3270::toRune(code);
  }
}

std::shared_ptr<IBM3270> NewIBM3270(int model) { return std::make_shared<IBM3270>(IBM3270::token{}, model); }

IBM3270::IBM3270(token, int model)
    : model_(model >= 2 && model <= 5 ? model : 2),
      altRows_(altSize(model_).rows),
      altCols_(altSize(model_).cols),
      cols_(altCols_),
      rows_(altRows_ + 1),
      cl_(fmt::format("IBM-3279-{}-E", model_)),
      scr_(kDefRows, kDefCols, altRows_, altCols_),
      nvt_(makeXterm(altCols_, altRows_, false)) {
  scr_.Extended = true;
  cells_.assign(static_cast<size_t>(rows_), std::vector<terminal::Cell>(static_cast<size_t>(cols_)));
  copier_ = std::thread([this] { nvtKeys(); });
}

IBM3270::~IBM3270() { Close(); }

base::Error IBM3270::Close() {
  std::call_once(closeOnce_, [this] {
    input_.close();
    nvt_->Close();
    if (copier_.joinable()) copier_.join();
  });
  return {};
}

void IBM3270::SetCallbacks(Callbacks cb) { nvt_->SetCallbacks(std::move(cb)); }

// ---- Host bytes ----------------------------------------------------------

void IBM3270::answer(std::span<const uint8_t> b) {
  if (b.empty() || input_.queued() + b.size() > kIBMMaxQueuedAnswers) return;
  input_.write(b);
}

base::Result<size_t> IBM3270::Write(std::span<const uint8_t> data) {
  auto fr = cl_.Feed(data);
  answer(fr.Send);
  for (auto& ev : fr.Events) {
    if (ev.ModeChange) {
      in3270_ = ev.Mode;
    } else if (ev.TooLong) {
      lastErr_ = fmt::format("tn3270: a record over {} bytes was dropped", tn3270::kMaxRecord);
    } else if (!ev.Text.empty()) {
      (void)nvt_->Write(ev.Text);
    } else if (!ev.Record.empty()) {
      auto r = scr_.Process(ev.Record);
      if (!r) {
        lastErr_ = r.error().Text();
        continue;
      }
      lastErr_.clear();
      if (!r->empty()) answer(frame(*r));
    }
  }
  changed();
  return data.size();
}

void IBM3270::nvtKeys() {
  std::vector<uint8_t> buf(4096), out;
  for (;;) {
    auto r = nvt_->Read(buf);
    if (!r) return;
    const size_t n = *r;
    out.clear();
    for (size_t i = 0; i < n; ++i) {
      const uint8_t b = buf[i];
      out.push_back(b);
      if (b == tn3270::IAC) out.push_back(tn3270::IAC);
      if (b == '\r' && !(i + 1 < n && buf[i + 1] == '\n')) out.push_back(0);
    }
    if (!out.empty()) input_.write(out);
  }
}

// ---- Operator input ------------------------------------------------------

void IBM3270::aid(uint8_t a) {
  if (auto r = scr_.AID(a)) input_.write(frame(*r));
}

void IBM3270::fieldEnd() {
  const int n = scr_.size();
  int last = -1;
  for (int i = 0, p = scr_.Cursor; i < n; ++i, p = p + 1 == n ? 0 : p + 1) {
    const auto& c = scr_.Buf[p];
    if (c.FA) break;
    if (c.Char != 0) last = p;
  }
  if (last >= 0) scr_.Cursor = last + 1 == n ? 0 : last + 1;
}

void IBM3270::Key(terminal::Key k, Mod m) {
  if (!in3270_) {
    nvt_->Key(k, m);
    return;
  }
  const bool shift = m & ModShift, alt = m & ModAlt, ctrl = m & ModCtrl;
  if (k == KeyEnter) {
    if (shift) scr_.NewLine();
    else aid(tn3270::kAIDEnter);
  } else if (k >= KeyF1 && k <= KeyF12) {
    const int i = k - KeyF1;
    if (alt && i < 3) aid(kPA[i]);
    else aid(shift ? kPFShift[i] : kPF[i]);
  } else if (k == KeyPageUp) {
    aid(0xF7);
  } else if (k == KeyPageDown) {
    aid(0xF8);
  } else if (alt && k == 's') {
    aid(tn3270::kAIDSysReq);
  } else if (alt && k == 'd') {
    scr_.Dup();
  } else if (alt && k == 'f') {
    scr_.FieldMark();
  } else if (ctrl && k == 'e') {
    scr_.EraseInput();
  } else if (ctrl && k == 'a') {
    const uint8_t ip[2] = {tn3270::IAC, tn3270::IP};
    input_.write(ip);
  } else if (k == KeyEscape) {
    if (shift) aid(tn3270::kAIDClear);
    else scr_.Reset();
  } else if (k == KeyTab) {
    if (shift) scr_.BackTab();
    else scr_.Tab();
  } else if (k == KeyBackspace) {
    scr_.Erase();
  } else if (k == KeyDelete) {
    if (ctrl) scr_.EraseEOF();
    else scr_.Delete();
  } else if (k == KeyInsert) {
    scr_.Insert = !scr_.Insert;
  } else if (k == KeyUp) {
    scr_.Up();
  } else if (k == KeyDown) {
    scr_.Down();
  } else if (k == KeyLeft) {
    scr_.Left();
  } else if (k == KeyRight) {
    scr_.Right();
  } else if (k == KeyHome) {
    scr_.Home();
  } else if (k == KeyEnd) {
    fieldEnd();
  } else if (k == KeySpace) {
    scr_.Type(U' ');
  } else {
    return;
  }
  changed();
}

void IBM3270::Text(std::string_view text) {
  if (!in3270_) {
    nvt_->Text(text);
    return;
  }
  for (char32_t r : decodeUTF8(text)) scr_.Type(r);
  changed();
}

void IBM3270::Paste(std::string_view text) {
  if (!in3270_) {
    nvt_->Paste(text);
    return;
  }
  // A line ends at LF, CR LF or a lone CR, and goes on at the next line's
  // first unprotected position; a Tab moves to the next field; other
  // controls are left out rather than typed as "?".
  auto runes = decodeUTF8(text);
  for (size_t i = 0; i < runes.size(); ++i) {
    const char32_t r = runes[i];
    if (r == U'\r' || r == U'\n') {
      if (r == U'\r' && i + 1 < runes.size() && runes[i + 1] == U'\n') ++i;
      scr_.NewLine();
    } else if (r == U'\t') {
      scr_.Tab();
    } else if (r < 0x20 || (r >= 0x7F && r < 0xA0)) {
      continue;
    } else {
      scr_.Type(r);
    }
  }
  changed();
}

void IBM3270::Mouse(const MouseEvent& ev) {
  if (!in3270_) {
    nvt_->Mouse(ev);
    return;
  }
  if (ev.Kind != MousePress || ev.Button != 0) return;
  scr_.MoveTo(ev.X, ev.Y);
  changed();
}

// ---- Queries -------------------------------------------------------------

std::pair<int, int> IBM3270::Cursor() {
  if (!in3270_) return nvt_->Cursor();
  return {scr_.Cursor % scr_.Cols, scr_.Cursor / scr_.Cols};
}

std::optional<terminal::FixedGrid> IBM3270::FixedGrid() {
  terminal::FixedGrid g;
  g.Cols = cols_;
  g.Rows = rows_;
  g.Aspect = kIBMAspect;
  return g;
}

terminal::Cell IBM3270::ScrollbackCell(int, int) {
  terminal::Cell c;
  c.FgDefault = false;
  c.BgDefault = false;
  return c;
}

int IBM3270::cursorKind() const {
  if (!in3270_ || !scr_.Formatted()) return 0;
  const int g = scr_.governing(scr_.Cursor);
  if (g < 0) return 0;
  const uint8_t a = scr_.Buf[g].Attr;
  if (a & tn3270::kAttrProtected) return 3;
  if ((a & tn3270::kAttrDisplay) == tn3270::kAttrDisplay) return 2;
  if (a & tn3270::kAttrNumeric) return 1;
  return 0;
}

std::optional<NRGBA> IBM3270::CursorColour() { return cursorHint()[cursorKind()].Colour; }

terminal::Cell IBM3270::Cell(int x, int y) {
  if (x < 0 || y < 0 || x >= cols_ || y >= rows_) return terminal::Cell{};
  refresh();
  return cells_[y][x];
}

void IBM3270::refresh() {
  if (!dirty_.load(std::memory_order_acquire)) return;
  std::lock_guard lk(renderMu_);
  if (!dirty_.load(std::memory_order_relaxed)) return;
  render();
  renders_.fetch_add(1, std::memory_order_relaxed);
  dirty_.store(false, std::memory_order_release);
}

void IBM3270::render() {
  const terminal::Cell blank = blankCell(kIBMGreen);
  for (auto& row : cells_) std::fill(row.begin(), row.end(), blank);

  if (!in3270_) {
    for (int y = 0; y < altRows_; ++y)
      for (int x = 0; x < altCols_; ++x) cells_[y][x] = nvt_->Cell(x, y);
    drawOIA();
    return;
  }

  const bool formatted = scr_.Formatted();
  tn3270::Cell field;  // the current field attribute; all zero when unformatted
  if (formatted) field = scr_.Buf[scr_.governing(0)];
  const NRGBA green = *ibmColours(kIBMGreen);
  for (int p = 0; p < scr_.size(); ++p) {
    const int row = p / scr_.Cols, col = p % scr_.Cols;
    const tn3270::Cell& sc = scr_.Buf[p];
    if (sc.FA) field = sc;
    if (row >= altRows_ || col >= altCols_) continue;
    terminal::Cell& c = cells_[row][col];
    if (sc.FA) continue;  // drawn blank

    const bool intensified = (field.Attr & tn3270::kAttrDisplay) == 0x08;
    const bool hidden = (field.Attr & tn3270::kAttrDisplay) == tn3270::kAttrDisplay;
    char32_t r = U' ';
    if (sc.Char != 0 && !(formatted && hidden)) r = sc.GE ? geRune(sc.Char) : tn3270::toRune(sc.Char);
    c.Text = runeText(r);

    uint8_t base = kIBMGreen;
    if (formatted) {
      if (field.Attr & tn3270::kAttrProtected) base = intensified ? kIBMWhite : kIBMBlue;
      else base = intensified ? kIBMRed : kIBMGreen;
    }
    const uint8_t fg = sc.Attrs.Fg ? sc.Attrs.Fg : field.Attrs.Fg ? field.Attrs.Fg : base;
    c.Fg = colourOr(fg, green);
    // A background code outside the map is drawn black, not transparent.
    c.Bg = kIBMBlack;
    if (field.Attrs.Bg) c.Bg = colourOr(field.Attrs.Bg, kIBMBlack);
    if (sc.Attrs.Bg) c.Bg = colourOr(sc.Attrs.Bg, kIBMBlack);
    const uint8_t hl = sc.Attrs.Highlight ? sc.Attrs.Highlight : field.Attrs.Highlight;
    c.Blink = hl == 0xF1;
    c.Reverse = hl == 0xF2;
    c.Underline = hl == 0xF4;
    c.Bold = formatted && intensified;
  }
  drawOIA();
}

void IBM3270::drawOIA() {
  auto& row = cells_[rows_ - 1];
  std::fill(row.begin(), row.end(), blankCell(kIBMBlue));
  auto put = [&](int col, std::string_view text, uint8_t colour) {
    for (char ch : text) {
      if (col >= 0 && col < cols_) {
        row[col].Text = std::string(1, ch);
        row[col].Fg = *ibmColours(colour);
      }
      ++col;
    }
  };
  if (!in3270_) {
    put(0, "NVT", kIBMBlue);
    return;
  }
  put(0, fmt::format("3279-{}", model_), kIBMBlue);
  if (int kind = cursorKind()) put(cols_ - 32, cursorHint()[kind].Text, kIBMBlue);
  if (!lastErr_.empty()) put(9, "X PROG", kIBMYellow);
  else if (scr_.Locked) put(9, "X " + scr_.LockReason, kIBMYellow);
  if (scr_.Insert) put(cols_ - 21, "^ INS", kIBMBlue);
  put(cols_ - 8, fmt::format("{:03d}/{:03d}", scr_.Cursor / scr_.Cols + 1, scr_.Cursor % scr_.Cols + 1), kIBMBlue);
}

}  // namespace terminal::ibm
