#include "pkg/terminal/bbs/ansibbs.hpp"

// The only place that knows the xterm's own type and its engine: the rest
// of this package sees it through the session's interfaces.
#include "pkg/terminal/xterm/xterm.hpp"
#include "pkg/vt/engine.hpp"

namespace terminal::bbs {

AnsiBBS::AnsiBBS(token, AnsiBBSOptions o) : f_(o.ICE) {
  // BBS mode: the xterm's filter passes SO and SI and translates no
  // character sets, since the text arrives here already as UTF-8.
  std::shared_ptr<terminal::xterm::xterm> x = makeXterm(bbsCols, bbsRows, true);
  cells_ = x.get();
  focus_ = x.get();
  release_ = x.get();
  gin_ = x.get();
  plot_ = x.get();
  anim_ = x.get();
  motion_ = x.get();
  colours_ = x.get();
  // The stream outlives every call: it belongs to the engine, which lives as
  // long as the xterm.
  x->withEngine([this](vt::Engine& e) { host_ = &e.host(); });
  x_ = std::move(x);
}

std::shared_ptr<AnsiBBS> NewAnsiBBS(AnsiBBSOptions o) { return std::make_shared<AnsiBBS>(AnsiBBS::token{}, o); }

std::optional<terminal::FixedGrid> AnsiBBS::FixedGrid() {
  terminal::FixedGrid g;
  g.Cols = bbsCols;
  g.Rows = bbsRows;
  g.Aspect = bbsAspect;
  return g;
}

base::Result<size_t> AnsiBBS::Write(std::span<const uint8_t> data) {
  const auto out = f_.Feed(data);
  if (!out.empty()) (void)x_->Write(out);
  return data.size();
}

void AnsiBBS::Key(terminal::Key k, Mod m) {
  // A PC's Backspace is BS, where an xterm sends DEL. It goes out as the
  // xterm's replies do, past its key encoders (no keyboard protocol applies).
  if (k == KeyBackspace && (m & (ModShift | ModAlt | ModCtrl)) == 0) {
    host_->Send("\x08");
    return;
  }
  x_->Key(k, m);
}

}  // namespace terminal::bbs
