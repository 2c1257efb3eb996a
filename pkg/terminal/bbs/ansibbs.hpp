// AnsiBBS: the emulation of a PC bulletin-board terminal ("PC ANSI", and
// "PC ANSI iCE" with iCE colours), an 80 x 25 screen fed code page 437 and
// PC colour sequences. It is a thin filter (BbsFilter) in front of an xterm
// emulation built in BBS mode, which it wraps: everything but host output,
// Backspace, resize and the fixed grid is the xterm's own, including every
// optional operation.
//
// Threading: as the xterm's. The session serialises every call but Read and
// Close; the filter has no lock of its own.
#pragma once

#include "pkg/terminal/bbs/family.hpp"

#include <functional>
#include <memory>
#include <vector>

#include "pkg/terminal/bbs/filter.hpp"
#include "pkg/terminal/emulator.hpp"

namespace vt {
class HostStream;
}
namespace terminal::xterm {
class xterm;
}

namespace terminal::bbs {

inline constexpr int bbsCols = 80;
inline constexpr int bbsRows = 25;
// A PC text cell is 8 or 9 dots wide and 16 high.
inline constexpr float bbsAspect = 0.5f;

struct AnsiBBSOptions {
  // Blink attributes select bright backgrounds instead.
  bool ICE = false;
};

class AnsiBBS final : public WrappedEmulator {
 public:
  // Use NewAnsiBBS.
  struct Token {};
  AnsiBBS(Token, AnsiBBSOptions o);
  ~AnsiBBS() override;

  // ---- what differs from the xterm's ----
  std::optional<terminal::FixedGrid> FixedGrid() override;
  void FillSnapshot(ScreenSnapshot& s, int scroll) override;
  void Key(terminal::Key k, Mod m) override;
  void Resize(int, int) override {}
  base::Result<size_t> Write(std::span<const uint8_t> data) override;
  // Filters p whole and hands the result to the xterm's own steps, so that
  // its images decode outside the screen lock; what the xterm has not taken
  // when it stops for an image waits here for the next step.
  size_t WriteStep(std::span<const uint8_t> p, Work& work) override;

  // The filter (tests).
  const BbsFilter& filter() const { return filter_; }
  // Called by each image decode before it starts, outside the session's
  // lock (tests).
  void setDecodeObserver(std::function<void()> f);

 private:
  AnsiBBS(AnsiBBSOptions o, std::shared_ptr<terminal::xterm::xterm> x);
  // Filtered bytes the xterm has not taken yet, from held_[heldAt_] on.
  void passHeld(Work& work);

  BbsFilter filter_;
  terminal::xterm::xterm* xterm_;
  std::vector<uint8_t> held_;
  size_t heldAt_ = 0;
  // The xterm's host-bound stream, where its own replies go.
  vt::HostStream* host_;
};

// A new ANSI-BBS emulation over a new 80 x 25 xterm in BBS mode, its colour
// state at the defaults. Cannot fail.
std::shared_ptr<AnsiBBS> NewAnsiBBS(AnsiBBSOptions o);

}  // namespace terminal::bbs
