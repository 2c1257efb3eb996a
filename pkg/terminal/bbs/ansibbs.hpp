// AnsiBBS: the emulation of a PC bulletin-board terminal ("PC ANSI", and
// "PC ANSI iCE" with iCE colours), an 80 x 25 screen fed code page 437 and
// PC colour sequences. It is a thin filter (bbsFilter) in front of an xterm
// emulation built in BBS mode; everything but host output, Backspace, resize
// and the fixed grid is the xterm's own, including the optional operations
// the session looks for, which it forwards.
//
// Threading: as the xterm's. The session serialises every call but Read and
// Close; the filter has no lock of its own.
#pragma once

#include "pkg/terminal/bbs/family.hpp"

#include <memory>

#include "pkg/terminal/bbs/filter.hpp"
#include "pkg/terminal/emulator.hpp"

namespace vt {
class HostStream;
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

class AnsiBBS final : public Emulator,
                      public cellSizer,
                      public focuser,
                      public keyReleaser,
                      public ginner,
                      public plotter,
                      public animator,
                      public motionTracker,
                      public defaultColourer {
 public:
  // Use NewAnsiBBS.
  struct token {};
  AnsiBBS(token, AnsiBBSOptions o);

  // ---- Emulator ----
  bool AltScreen() override { return x_->AltScreen(); }
  terminal::Cell Cell(int x, int y) override { return x_->Cell(x, y); }
  base::Error Close() override { return x_->Close(); }
  std::pair<int, int> Cursor() override { return x_->Cursor(); }
  std::optional<terminal::FixedGrid> FixedGrid() override;
  std::vector<Graphic> Graphics() override { return x_->Graphics(); }
  void Key(terminal::Key k, Mod m) override;
  void Mouse(const MouseEvent& ev) override { x_->Mouse(ev); }
  bool MouseTracking() override { return x_->MouseTracking(); }
  void Paste(std::string_view text) override { x_->Paste(text); }
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return x_->Read(buf); }
  void Resize(int, int) override {}
  terminal::Cell ScrollbackCell(int x, int i) override { return x_->ScrollbackCell(x, i); }
  int ScrollbackLen() override { return x_->ScrollbackLen(); }
  void SetCallbacks(Callbacks cb) override { x_->SetCallbacks(std::move(cb)); }
  std::pair<int, int> Size() override { return x_->Size(); }
  void Text(std::string_view text) override { x_->Text(text); }
  base::Result<size_t> Write(std::span<const uint8_t> data) override;

  // ---- the xterm's optional operations ----
  void SetCellPixels(int width, int height) override { cells_->SetCellPixels(width, height); }
  void Focus(bool focused) override { focus_->Focus(focused); }
  void KeyRelease(terminal::Key k, Mod m) override { release_->KeyRelease(k, m); }
  bool GIN() override { return gin_->GIN(); }
  void Pointer(float fx, float fy, MouseKind kind, int button) override { gin_->Pointer(fx, fy, kind, button); }
  bool HasPlot() override { return plot_->HasPlot(); }
  std::optional<std::string> PlotSVG() override { return plot_->PlotSVG(); }
  std::chrono::nanoseconds Animating() override { return anim_->Animating(); }
  bool MotionTracking() override { return motion_->MotionTracking(); }
  std::optional<Colours> DefaultColours() override { return colours_->DefaultColours(); }

  // The filter (tests).
  const bbsFilter& filter() const { return f_; }

 private:
  bbsFilter f_;
  // The xterm and its faces; all point into the one object x_ owns.
  std::shared_ptr<Emulator> x_;
  cellSizer* cells_;
  focuser* focus_;
  keyReleaser* release_;
  ginner* gin_;
  plotter* plot_;
  animator* anim_;
  motionTracker* motion_;
  defaultColourer* colours_;
  // The xterm's host-bound stream, where its own replies go.
  vt::HostStream* host_;
};

// A new ANSI-BBS emulation over a new 80 x 25 xterm in BBS mode, its colour
// state at the defaults. Cannot fail.
std::shared_ptr<AnsiBBS> NewAnsiBBS(AnsiBBSOptions o);

}  // namespace terminal::bbs
