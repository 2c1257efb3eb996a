// VideotexPage: what the Prestel and Teletel emulations are both made of. A
// fixed page with no scrollback, no alternate screen, no mouse and no
// images, rendered into cells only when a cell is asked for after a change,
// drawn with the emulation's bitmap font; concealed text shown or hidden
// (Ctrl+r toggles it); the cursor's visibility reported to the session once
// per change; and the host-bound queue that the user's keys and text and the
// emulation's answers go into.
//
// Threading: the session calls Write, Key and Text under its write lock and
// the queries under its read lock, so several readers may ask for cells at
// once. The lazy render is serialised by renderMu_ and dirty_ is atomic: a
// reader that sees it false (acquire) sees the cells the renderer stored
// before clearing it (release). Writers never overlap a reader. Read, Close
// and the input queue need no lock of the session's, nor does Text.
#pragma once

#include "pkg/terminal/videotex/family.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/terminal/emulator.hpp"
#include "pkg/terminal/inputqueue.hpp"

namespace terminal::videotex {

class VideotexPage : public Emulator {
 public:
  bool AltScreen() override { return false; }
  terminal::Cell Cell(int x, int y) override;
  base::Error Close() override;
  std::optional<terminal::FixedGrid> FixedGrid() override;
  std::vector<Graphic> Graphics() override { return {}; }
  // Ctrl+r toggles concealed text; every other key is the service's
  // (serviceKey).
  void Key(terminal::Key k, terminal::Mod m) final;
  void Mouse(const MouseEvent&) override {}
  bool MouseTracking() override { return false; }
  void Paste(std::string_view text) override { Text(text); }
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return input_.read(buf); }
  void Resize(int, int) override {}
  terminal::Cell ScrollbackCell(int x, int i) override;
  int ScrollbackLen() override { return 0; }
  // Keeps the callbacks and reports the cursor hidden, as a new page starts.
  void SetCallbacks(Callbacks cb) override;
  std::pair<int, int> Size() override { return {cols_, rows_}; }
  // Each character as the service expects it (encodeRune), queued in one
  // write. Touches only the input queue, so it may be called outside the
  // session's screen lock (the telesoftware downloader sends its replies
  // from a timer task this way).
  void Text(std::string_view text) final;

  // Shows (on) or hides concealed text; the page is rendered again on the
  // next Cell.
  void SetReveal(bool on);
  bool Revealed() const { return reveal_; }

 protected:
  VideotexPage(int cols, int rows, std::shared_ptr<const PixelFont> font);

  // Fills cells_ from the page; called with the render lock held.
  virtual void render() = 0;
  // A key other than r: its bytes queued, or nothing.
  virtual void serviceKey(terminal::Key k, terminal::Mod m) = 0;
  // The bytes that send typed character r, appended to out (none when the
  // service has no way to send it).
  virtual void encodeRune(char32_t r, std::string& out) const = 0;
  // The page changed: the next Cell renders it again.
  void changed() { dirty_.store(true, std::memory_order_relaxed); }
  // The cursor shown or hidden; the session hears of it only when that
  // differs from what it was told last.
  void setCursor(bool on);

  std::vector<std::vector<terminal::Cell>> cells_;  // rows_ rows of cols_ cells
  inputQueue input_;
  bool reveal_ = false;  // concealed text shown

 private:
  void refresh();

  const int cols_, rows_;
  Callbacks cb_;
  bool cursorOn_ = false;
  bool cursorKnown_ = false;  // a visibility was reported since SetCallbacks
  const std::shared_ptr<const PixelFont> font_;
  std::atomic<bool> dirty_{true};
  std::mutex renderMu_;
  std::once_flag closeOnce_;
};

}  // namespace terminal::videotex
