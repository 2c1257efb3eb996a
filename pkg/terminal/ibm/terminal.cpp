/*
 * Turns host bytes into screen content and operator input into host-bound bytes for a TELNET
 * terminal with two modes. Write feeds the TELNET client, then handles its events in order: text
 * goes to the fallback xterm, records to the derived class. Both directions meet in one input
 * queue, filled by host-provoked answers, the operator's own bytes and the copier thread. Changes
 * only mark the grid dirty; the next Cell call inside the grid draws it.
 */
#include "pkg/terminal/ibm/terminal.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "pkg/terminal/ibm/colours.hpp"
#include "pkg/terminal/textquery.hpp"
#include "pkg/terminal/xterm/xterm.hpp"

namespace terminal::ibm {

// For example, 01 FF becomes 01 FF FF FF EF: the data FF doubled, then the end mark.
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

void pasteRunes(std::string_view text, const std::function<void()>& newLine, const std::function<void()>& tab,
                const std::function<void(char32_t)>& type) {
  auto runes = decodeUTF8(text);
  for (size_t i = 0; i < runes.size(); ++i) {
    const char32_t r = runes[i];
    if (r == U'\r' || r == U'\n') {
      // Skips the LF of a CR LF pair, so that "a\r\nb" ends one line, not two.
      if (r == U'\r' && i + 1 < runes.size() && runes[i + 1] == U'\n') ++i;
      newLine();
    } else if (r == U'\t') {
      tab();
    } else if (r >= 0x20 && !(r >= 0x7F && r < 0xA0)) {
      type(r);
    }
  }
}

terminal::Cell ibmBlankCell(uint8_t fg) {
  terminal::Cell c;
  c.Fg = *ibmColours(fg);
  c.Bg = kIBMBlack;
  c.FgDefault = false;
  c.BgDefault = false;
  return c;
}

IbmTerminal::IbmTerminal(std::string terminalType, int nvtCols, int nvtRows)
    : altCols_(nvtCols),
      altRows_(nvtRows),
      cols_(nvtCols),
      rows_(nvtRows + 1),
      cl_(std::move(terminalType)),
      nvt_(makeXterm(nvtCols, nvtRows, false)) {
  cells_.assign(static_cast<size_t>(rows_), std::vector<terminal::Cell>(static_cast<size_t>(cols_)));
  // Started last, because the thread uses nvt_ and input_ at once.
  copier_ = std::thread([this] { nvtKeys(); });
}

IbmTerminal::~IbmTerminal() { IbmTerminal::Close(); }

base::Error IbmTerminal::Close() {
  // Closing nvt_ has to come before the join: the copier leaves its loop only when a read from
  // nvt_ fails.
  std::call_once(closeOnce_, [this] {
    input_.close();
    nvt_->Close();
    if (copier_.joinable()) copier_.join();
  });
  return {};
}

void IbmTerminal::SetCallbacks(Callbacks cb) { nvt_->SetCallbacks(std::move(cb)); }

void IbmTerminal::answer(std::span<const uint8_t> b) {
  // An answer is queued whole or not at all, so the host never gets part of a record. With 524,280
  // bytes waiting, 8 more fit the cap of 524,288 but 12 are dropped.
  if (b.empty() || input_.queued() + b.size() > kIBMMaxQueuedAnswers) return;
  input_.write(b);
}

base::Result<size_t> IbmTerminal::Write(std::span<const uint8_t> data) {
  auto fr = cl_.Feed(data);
  answer(fr.Send);
  for (auto& ev : fr.Events) {
    if (ev.ModeChange) {
      // Takes effect before the later events of the same Write are handled.
      on_ = ev.Mode;
    } else if (ev.TooLong) {
      lastErr_ = fmt::format("tn3270: a record over {} bytes was dropped", tn3270::kMaxRecord);
    } else if (!ev.Text.empty()) {
      (void)nvt_->Write(ev.Text);
    } else if (!ev.Record.empty()) {
      record(ev.Record);
    }
  }
  changed();
  return data.size();
}

void IbmTerminal::nvtKeys() {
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
      // A CR without LF after it gains a NUL: 0D 41 goes out as 0D 00 41, while 0D 0A is
      // unchanged.
      if (b == '\r' && !(i + 1 < n && buf[i + 1] == '\n')) out.push_back(0);
    }
    if (!out.empty()) input_.write(out);
  }
}

std::pair<int, int> IbmTerminal::Cursor() {
  if (!on_) return nvt_->Cursor();
  return screenCursor();
}

void IbmTerminal::Mouse(const MouseEvent& ev) {
  if (!on_) {
    nvt_->Mouse(ev);
    return;
  }
  if (ev.Kind != MousePress || ev.Button != 0) return;
  moveTo(ev.X, ev.Y);
  changed();
}

std::optional<terminal::FixedGrid> IbmTerminal::FixedGrid() {
  terminal::FixedGrid g;
  g.Cols = cols_;
  g.Rows = rows_;
  g.Aspect = kIBMAspect;
  return g;
}

terminal::Cell IbmTerminal::ScrollbackCell(int, int) {
  terminal::Cell c;
  c.FgDefault = false;
  c.BgDefault = false;
  return c;
}

terminal::Cell IbmTerminal::Cell(int x, int y) {
  if (x < 0 || y < 0 || x >= cols_ || y >= rows_) return terminal::Cell{};
  refresh();
  return cells_[y][x];
}

void IbmTerminal::refresh() {
  if (!dirty_.load(std::memory_order_acquire)) return;
  std::lock_guard lk(renderMu_);
  // Another reader may have rendered while this one waited for the mutex.
  if (!dirty_.load(std::memory_order_relaxed)) return;
  render();
  renders_.fetch_add(1, std::memory_order_relaxed);
  // Cleared only after the render; the release pairs with the acquire above, so a reader that
  // finds the flag clear sees finished cells.
  dirty_.store(false, std::memory_order_release);
}

void IbmTerminal::clearCells(uint8_t fg) {
  const terminal::Cell blank = ibmBlankCell(fg);
  for (auto& row : cells_) std::fill(row.begin(), row.end(), blank);
}

void IbmTerminal::copyNVT() {
  // Stops short of the last grid row, which is the status row.
  for (int y = 0; y < altRows_; ++y)
    for (int x = 0; x < altCols_; ++x) {
      terminal::Cell c = nvt_->Cell(x, y);
      // The view's default background is the theme's, not the black the
      // rest of the grid is drawn on; a colour the host chose stays.
      if (c.BgDefault) {
        c.Bg = kIBMBlack;
        c.BgDefault = false;
      }
      cells_[y][x] = std::move(c);
    }
}

void IbmTerminal::clearStatus(uint8_t fg) {
  auto& row = cells_[rows_ - 1];
  std::fill(row.begin(), row.end(), ibmBlankCell(fg));
}

void IbmTerminal::putStatus(int col, std::string_view text, uint8_t colour) {
  auto& row = cells_[rows_ - 1];
  for (char ch : text) {
    if (col >= 0 && col < cols_) {
      row[col].Text = std::string(1, ch);
      row[col].Fg = *ibmColours(colour);
    }
    // Advances past skipped columns too, so text clipped on the left keeps its place: "ABCD" at
    // column -2 shows C in column 0.
    ++col;
  }
}

}  // namespace terminal::ibm
