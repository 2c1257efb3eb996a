// IbmTerminal: what the IBM 3270 and 5250 terminals are both made of. The
// TELNET client of both, the NVT fallback (an xterm of the alternate size)
// with the copier thread that moves its host-bound bytes into the input
// queue, the cap on what the host's own doing may leave waiting there, the
// framing of records (FF doubled, IAC EOR), and the rendered grid with its
// lazy render under a mutex and an atomic dirty flag.
//
// Threading: the session calls every operation but Read and Close under its
// screen lock (the write lock for host output and input, the read lock for
// queries). Read touches only the input queue; so does the copier thread,
// which reads the fallback xterm. The lazy render behind Cell is serialised
// by its own mutex, so several readers under the read lock may ask for cells
// at once.
#pragma once

#include "pkg/terminal/ibm/family.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/terminal/emulator.hpp"
#include "pkg/terminal/ibm/tn3270/client.hpp"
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

// A record's bytes with every FF doubled, then IAC EOR.
std::vector<uint8_t> frame(std::span<const uint8_t> rec);

// Pasted text on a field display: a line ends at LF, CR LF or a lone CR
// (newLine), a Tab is tab, other control characters are left out (typed,
// they would come out as "?" or be refused), every other character is typed.
void pasteRunes(std::string_view text, const std::function<void()>& newLine, const std::function<void()>& tab,
                const std::function<void(char32_t)>& type);

class IbmTerminal : public Emulator {
 public:
  ~IbmTerminal() override;
  IbmTerminal(const IbmTerminal&) = delete;
  IbmTerminal& operator=(const IbmTerminal&) = delete;

  bool AltScreen() override { return true; }
  terminal::Cell Cell(int x, int y) override;
  base::Error Close() override;
  // In record mode the host screen's cursor; the fallback's before.
  std::pair<int, int> Cursor() override;
  std::optional<terminal::FixedGrid> FixedGrid() override;
  std::vector<Graphic> Graphics() override { return {}; }
  // In record mode a press of the first button moves the cursor there;
  // the fallback's mouse before.
  void Mouse(const MouseEvent& ev) override;
  bool MouseTracking() override { return on_; }
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return input_.read(buf); }
  void Resize(int, int) override {}
  terminal::Cell ScrollbackCell(int x, int i) override;
  int ScrollbackLen() override { return 0; }
  void SetCallbacks(Callbacks cb) override;
  std::pair<int, int> Size() override { return {cols_, rows_}; }
  base::Result<size_t> Write(std::span<const uint8_t> data) override;

  // For tests: how many times the grid has been rendered, and the host-bound
  // bytes waiting.
  int renders() const { return renders_.load(); }
  size_t queued() const { return input_.queued(); }

 protected:
  // The fallback xterm is nvtCols by nvtRows; the grid adds the status row.
  IbmTerminal(std::string terminalType, int nvtCols, int nvtRows);

  // One record of host data, its TELNET escapes removed (never empty).
  virtual void record(std::span<const uint8_t> rec) = 0;
  // Fills cells_ from the current state.
  virtual void render() = 0;
  // The host screen's cursor (column, row), and moving it there (nothing
  // outside the screen's current size).
  virtual std::pair<int, int> screenCursor() const = 0;
  virtual void moveTo(int col, int row) = 0;

  // Queues bytes the host's own doing produced, within kIBMMaxQueuedAnswers.
  void answer(std::span<const uint8_t> b);
  // Queues the operator's own bytes (keys, AIDs), which are never dropped.
  void send(std::span<const uint8_t> b) { input_.write(b); }
  void changed() { dirty_.store(true, std::memory_order_release); }

  // Every cell of cells_ blank in colour fg on black; the fallback xterm's
  // screen over the display rows in NVT mode.
  void clearCells(uint8_t fg);
  void copyNVT();
  // The status row blank in colour fg, and text on it from column col in
  // colour code colour (columns outside the row are skipped).
  void clearStatus(uint8_t fg);
  void putStatus(int col, std::string_view text, uint8_t colour);

  int altCols_, altRows_;  // the fallback xterm, the largest display
  int cols_, rows_;        // the grid, status row included
  tn3270::Client cl_;
  std::shared_ptr<terminal::xterm::xterm> nvt_;
  bool on_ = false;  // record mode
  std::string lastErr_;
  std::vector<std::vector<terminal::Cell>> cells_;

 private:
  void refresh();
  // The fallback xterm's host-bound bytes into input_ (the copier thread).
  void nvtKeys();

  inputQueue input_;
  std::once_flag closeOnce_;
  std::atomic<bool> dirty_{true};
  std::mutex renderMu_;
  std::atomic<int> renders_{0};
  std::thread copier_;
};

// The cell every grid position starts as: a space in colour code fg on black.
terminal::Cell ibmBlankCell(uint8_t fg);

}  // namespace terminal::ibm
