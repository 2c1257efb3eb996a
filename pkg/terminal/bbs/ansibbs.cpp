#include "pkg/terminal/bbs/ansibbs.hpp"

// The only place that knows the xterm's own type and its engine: the rest
// of this package sees it through the session's interfaces.
#include "pkg/terminal/xterm/xterm.hpp"
#include "pkg/vt/engine.hpp"

namespace terminal::bbs {

// BBS mode: the xterm's filter passes SO and SI and translates no character
// sets, since the text arrives here already as UTF-8.
AnsiBBS::AnsiBBS(Token, AnsiBBSOptions o) : AnsiBBS(o, makeXterm(bbsCols, bbsRows, true)) {}

AnsiBBS::AnsiBBS(AnsiBBSOptions o, std::shared_ptr<terminal::xterm::xterm> x)
    : WrappedEmulator(x), filter_(o.ICE), xterm_(x.get()) {
  // The stream outlives every call: it belongs to the engine, which lives as
  // long as the xterm.
  x->withEngine([this](vt::Engine& e) { host_ = &e.host(); });
}

AnsiBBS::~AnsiBBS() = default;

std::shared_ptr<AnsiBBS> NewAnsiBBS(AnsiBBSOptions o) { return std::make_shared<AnsiBBS>(AnsiBBS::Token{}, o); }

std::optional<terminal::FixedGrid> AnsiBBS::FixedGrid() {
  terminal::FixedGrid g;
  g.Cols = bbsCols;
  g.Rows = bbsRows;
  g.Aspect = bbsAspect;
  return g;
}

void AnsiBBS::FillSnapshot(ScreenSnapshot& s, int scroll) {
  xterm_->FillSnapshot(s, scroll);
  s.Grid = std::make_shared<const terminal::FixedGrid>(*FixedGrid());
}

base::Result<size_t> AnsiBBS::Write(std::span<const uint8_t> data) {
  // Bytes held back from a step come first (a reset between a step and the
  // next one).
  if (heldAt_ < held_.size()) (void)xterm_->Write(std::span<const uint8_t>(held_).subspan(heldAt_));
  held_.clear();
  heldAt_ = 0;
  const auto out = filter_.Feed(data);
  if (!out.empty()) (void)xterm_->Write(out);
  return data.size();
}

void AnsiBBS::passHeld(Work& work) {
  heldAt_ += xterm_->WriteStep(std::span<const uint8_t>(held_).subspan(heldAt_), work);
  if (heldAt_ >= held_.size()) {
    held_.clear();
    heldAt_ = 0;
  }
}

size_t AnsiBBS::WriteStep(std::span<const uint8_t> p, Work& work) {
  // What the xterm left at its last image goes first, before any new byte.
  if (heldAt_ < held_.size()) {
    passHeld(work);
    if (work || heldAt_ < held_.size()) return 0;
  }
  if (p.empty()) return 0;
  const auto out = filter_.Feed(p);
  const size_t took = xterm_->WriteStep(out, work);
  if (took < out.size()) {
    // The filter's buffer is reused by the next Feed: keep the rest.
    held_.assign(out.begin() + std::ptrdiff_t(took), out.end());
    heldAt_ = 0;
  }
  return p.size();
}

void AnsiBBS::setDecodeObserver(std::function<void()> f) { xterm_->setDecodeObserver(std::move(f)); }

void AnsiBBS::Key(terminal::Key k, Mod m) {
  // A PC's Backspace is BS, where an xterm sends DEL. It goes out as the
  // xterm's replies do, past its key encoders (no keyboard protocol applies).
  if (k == KeyBackspace && (m & (ModShift | ModAlt | ModCtrl)) == 0) {
    host_->Send("\x08");
    return;
  }
  xterm_->Key(k, m);
}

}  // namespace terminal::bbs
