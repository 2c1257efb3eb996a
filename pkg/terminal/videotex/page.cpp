#include "pkg/terminal/videotex/page.hpp"

#include "pkg/base/text.hpp"

namespace terminal::videotex {

namespace {

// Videotex cells are narrower than square: 0.8 of their height.
constexpr float kPageAspect = 0.8f;

// Calls f with each code point of UTF-8 text from the user (typed or
// pasted); a malformed sequence is dropped.
template <typename F>
void eachRune(std::string_view text, F f) {
  for (size_t i = 0; i < text.size();) {
    const auto d = base::DecodeUTF8(text.substr(i));
    if (d.ok) f(d.r);
    i += d.len;
  }
}

}  // namespace

VideotexPage::VideotexPage(int cols, int rows, std::shared_ptr<const PixelFont> font)
    : cells_(rows, std::vector<terminal::Cell>(cols)), cols_(cols), rows_(rows), font_(std::move(font)) {}

base::Error VideotexPage::Close() {
  std::call_once(closeOnce_, [this] { input_.close(); });
  return {};
}

std::optional<terminal::FixedGrid> VideotexPage::FixedGrid() {
  return terminal::FixedGrid{cols_, rows_, kPageAspect, font_};
}

terminal::Cell VideotexPage::Cell(int x, int y) {
  if (x < 0 || x >= cols_ || y < 0 || y >= rows_) return BlankCell();
  refresh();
  return cells_[y][x];
}

terminal::Cell VideotexPage::ScrollbackCell(int, int) {
  terminal::Cell c;  // no scrollback: a space with no style at all
  c.FgDefault = false;
  c.BgDefault = false;
  return c;
}

void VideotexPage::Key(terminal::Key k, terminal::Mod m) {
  if (k == 'r') {
    if (m & ModCtrl) SetReveal(!reveal_);
    return;
  }
  serviceKey(k, m);
}

void VideotexPage::Text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  eachRune(text, [&](char32_t r) { encodeRune(r, out); });
  if (!out.empty()) input_.write(out);
}

void VideotexPage::SetReveal(bool on) {
  reveal_ = on;
  changed();
}

void VideotexPage::SetCallbacks(Callbacks cb) {
  cb_ = std::move(cb);
  cursorKnown_ = false;
  setCursor(false);
}

void VideotexPage::setCursor(bool on) {
  if (cursorKnown_ && cursorOn_ == on) return;
  cursorOn_ = on;
  cursorKnown_ = true;
  if (cb_.CursorVisible) cb_.CursorVisible(on);
}

void VideotexPage::refresh() {
  if (!dirty_.load(std::memory_order_acquire)) return;
  std::lock_guard lk(renderMu_);
  if (!dirty_.load(std::memory_order_relaxed)) return;
  render();
  dirty_.store(false, std::memory_order_release);
}

}  // namespace terminal::videotex
