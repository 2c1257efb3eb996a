// videotexPage: what the Prestel and Teletel emulations are both made of. A
// fixed page with no scrollback, rendered into cells only when a cell is
// asked for after a change, drawn with the emulation's bitmap font, and the
// host-bound queue that the user's keys and the emulation's answers go into.
//
// Threading: the session calls Write, Key and Text under its write lock and
// the queries under its read lock, so several readers may ask for cells at
// once. The lazy render is serialised by renderMu_ and dirty_ is atomic: a
// reader that sees it false (acquire) sees the cells the renderer stored
// before clearing it (release). Writers never overlap a reader. Read, Close
// and the input queue need no lock of the session's.
#pragma once

#include "pkg/terminal/videotex/family.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "pkg/terminal/emulator.hpp"
#include "pkg/terminal/inputqueue.hpp"

namespace terminal::videotex {

class videotexPage : public Emulator {
 public:
  terminal::Cell Cell(int x, int y) override;
  base::Error Close() override;
  std::optional<terminal::FixedGrid> FixedGrid() override;
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return input_.read(buf); }
  terminal::Cell ScrollbackCell(int x, int i) override;
  std::pair<int, int> Size() override { return {cols_, rows_}; }

 protected:
  videotexPage(int cols, int rows, std::shared_ptr<const PixelFont> font);

  // Fills cells_ from the page; called with the render lock held.
  virtual void render() = 0;
  // The page changed: the next Cell renders it again.
  void changed() { dirty_.store(true, std::memory_order_relaxed); }

  std::vector<std::vector<terminal::Cell>> cells_;  // rows_ rows of cols_ cells
  inputQueue input_;

 private:
  void refresh();

  const int cols_, rows_;
  const std::shared_ptr<const PixelFont> font_;
  std::atomic<bool> dirty_{true};
  std::mutex renderMu_;
  std::once_flag closeOnce_;
};

}  // namespace terminal::videotex
