// IBM3270: the emulation of an IBM 3279 colour display, models 2 to 5, over
// TN3270. Host bytes go through the TELNET client; until the host has
// negotiated record mode they are plain NVT text shown by a fallback xterm of
// the model's alternate size, afterwards each record goes to the 3270 Screen
// and its reply is framed and queued for the host. The terminal draws the
// buffer itself, with the base and extended colours and highlights, and adds
// the operator information area as a status row at the bottom.
//
// Threading: the session calls every operation but Read and Close under its
// screen lock (the write lock for host output and input, the read lock for
// queries). Read touches only the input queue; so does the copier thread,
// which moves the fallback xterm's host-bound bytes into it. The lazy render
// behind Cell is serialised by its own mutex with an atomic dirty flag, so
// several readers under the read lock may ask for cells at once.
#pragma once

#include "pkg/terminal/ibm/family.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/terminal/emulator.hpp"
#include "pkg/terminal/ibm/tn3270/client.hpp"
#include "pkg/terminal/ibm/tn3270/screen.hpp"
#include "pkg/terminal/inputqueue.hpp"

namespace terminal::xterm {
class xterm;
}

namespace terminal::ibm {

// The most bytes the host's own doing (negotiation answers and replies to
// its records) may leave waiting in the host-bound queue; answers beyond it
// are dropped. A host that provokes replies but never reads would otherwise
// grow the queue without bound. The largest reply, a Read Buffer of a
// 27 × 132 screen in extended field mode, is well under a tenth of this.
inline constexpr size_t kIBMMaxQueuedAnswers = 512 * 1024;

// Cell width over height of the IBM grids.
inline constexpr float kIBMAspect = 0.56f;

class IBM3270 final : public Emulator, public cursorColourer {
 public:
  // Use NewIBM3270.
  struct token {};
  IBM3270(token, int model);
  ~IBM3270() override;
  IBM3270(const IBM3270&) = delete;
  IBM3270& operator=(const IBM3270&) = delete;

  // ---- Emulator ----
  bool AltScreen() override { return true; }
  terminal::Cell Cell(int x, int y) override;
  base::Error Close() override;
  std::pair<int, int> Cursor() override;
  std::optional<terminal::FixedGrid> FixedGrid() override;
  std::vector<Graphic> Graphics() override { return {}; }
  void Key(terminal::Key k, Mod m) override;
  void Mouse(const MouseEvent& ev) override;
  bool MouseTracking() override { return in3270_; }
  void Paste(std::string_view text) override;
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return input_.read(buf); }
  void Resize(int, int) override {}
  terminal::Cell ScrollbackCell(int x, int i) override;
  int ScrollbackLen() override { return 0; }
  void SetCallbacks(Callbacks cb) override;
  std::pair<int, int> Size() override { return {cols_, rows_}; }
  void Text(std::string_view text) override;
  base::Result<size_t> Write(std::span<const uint8_t> data) override;

  // ---- cursorColourer ----
  // The colour of the cursor hint for the field under the cursor.
  std::optional<NRGBA> CursorColour() override;

  // For tests: the model, the 3270 screen, whether record mode is on, how
  // many times the grid has been rendered, and the host-bound bytes waiting.
  int model() const { return model_; }
  const tn3270::Screen& screen() const { return scr_; }
  bool in3270() const { return in3270_; }
  int renders() const { return renders_.load(); }
  size_t queued() const { return input_.queued(); }

 private:
  // Sends an attention key: the Screen's reply, framed, when the keyboard
  // is not locked.
  void aid(uint8_t a);
  // The End key: after the last character of the cursor's field.
  void fieldEnd();
  // 0 none, 1 numeric, 2 non-display, 3 protected (see cursorHint).
  int cursorKind() const;
  // Queues bytes the host's own doing produced, within kIBMMaxQueuedAnswers.
  void answer(std::span<const uint8_t> b);
  void refresh();
  void render();
  void drawOIA();
  // The fallback xterm's host-bound bytes into input_ (the copier thread).
  void nvtKeys();
  void changed() { dirty_.store(true, std::memory_order_release); }

  int model_;
  int altRows_, altCols_;
  int cols_, rows_;  // the grid, status row included
  tn3270::Client cl_;
  tn3270::Screen scr_;
  std::shared_ptr<terminal::xterm::xterm> nvt_;
  bool in3270_ = false;
  std::string lastErr_;
  inputQueue input_;
  std::once_flag closeOnce_;

  // The rendered grid, valid while dirty_ is false; see the file comment.
  std::vector<std::vector<terminal::Cell>> cells_;
  std::atomic<bool> dirty_{true};
  std::mutex renderMu_;
  std::atomic<int> renders_{0};

  std::thread copier_;
};

// A new IBM 3270 emulation of model 2 to 5 (any other number counts as 2),
// its copier thread running. It cannot fail.
std::shared_ptr<IBM3270> NewIBM3270(int model);

// The character drawn for a code of the graphic escape set.
char32_t geRune(uint8_t code);

}  // namespace terminal::ibm
