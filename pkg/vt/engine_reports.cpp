// Reports the engine answers from its own state: DEC status reports
// (DSR with '?'), the window operations that report or save titles, and
// the setting requests (DECRQSS).
#include <fmt/format.h>

#include "pkg/vt/engine.hpp"

namespace vt {

namespace {

// The SGR parameters that select colour c as foreground (base 30) or
// background (base 40).
void AppendColor(std::string& s, Color c, int base) {
  switch (c.kind()) {
    case ColorKind::Default: break;
    case ColorKind::Basic:
      s += fmt::format(";{}", c.index() < 8 ? base + c.index() : base + 60 + c.index() - 8);
      break;
    case ColorKind::Palette: s += fmt::format(";{};5;{}", base + 8, c.index()); break;
    case ColorKind::RGB: s += fmt::format(";{};2;{};{};{}", base + 8, c.r(), c.g(), c.b()); break;
  }
}

std::string ToHex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02X}", c);
  return out;
}

}  // namespace

// XTSMTITLE (set) and XTRMTITLE: only the hex modes 0 and 1 change
// anything; titles are UTF-8 either way.
void Engine::TitleModes(const Sequence& s, bool on) {
  for (int i = 0; i < s.nparams; ++i) {
    if (s.params[i] == 0) title_set_hex_ = on;
    else if (s.params[i] == 1) title_query_hex_ = on;
  }
}

// The pen as SGR parameters, starting from a reset.
std::string Engine::SgrReport() const {
  std::string s = "0";
  auto attr = [&](Attr a, int n) {
    if (pen_.flags & a) s += fmt::format(";{}", n);
  };
  attr(kBold, 1);
  attr(kFaint, 2);
  attr(kItalic, 3);
  switch (pen_.underline()) {
    case Underline::None: break;
    case Underline::Single: s += ";4"; break;
    case Underline::Double: s += ";21"; break;
    default: s += fmt::format(";4:{}", int(pen_.underline())); break;
  }
  attr(kBlink, 5);
  attr(kRapidBlink, 6);
  attr(kReverse, 7);
  attr(kConceal, 8);
  attr(kStrike, 9);
  AppendColor(s, pen_.fg, 30);
  AppendColor(s, pen_.bg, 40);
  return s;
}

// CSI ? Ps n. The terminal has no printer, no locator of the DEC kind and
// no user-defined keys to lock; it is always ready.
void Engine::StatusReport(const Sequence& s) {
  switch (s.Param(0, 0)) {
    case 6: Reply(CursorReport(true)); break;
    case 15: Reply("\x1b[?13n"); break;         // no printer
    case 25: Reply("\x1b[?20n"); break;         // user-defined keys unlocked
    case 26: Reply("\x1b[?27;1n"); break;       // North American keyboard
    case 53: case 55: Reply("\x1b[?50n"); break;  // no locator
    case 56: Reply("\x1b[?57;0n"); break;
    case 62: Reply("\x1b[0*{"); break;          // no macro space
    case 63: Reply(fmt::format("\x1bP{}!~0000\x1b\\", std::max(s.Param(1, 0), 0))); break;
    case 75: Reply("\x1b[?70n"); break;         // data integrity: ready
    case 85: Reply("\x1b[?83n"); break;         // not multi-session
    default: break;
  }
}

// XTWINOPS as far as they concern the text: state and size reports and the
// title stacks. Moving, resizing and raising the window are the owner's.
void Engine::WindowOp(const Sequence& s) {
  const int op = s.Param(0, 0), which = s.Param(1, 0);
  const bool icon = which == 0 || which == 1, title = which == 0 || which == 2;
  switch (op) {
    case 11: Reply("\x1b[1t"); break;  // not iconified
    case 13: Reply("\x1b[3;0;0t"); break;
    case 18: Reply(fmt::format("\x1b[8;{};{}t", rows_, cols_)); break;
    case 19: Reply(fmt::format("\x1b[9;{};{}t", rows_, cols_)); break;
    case 20: Reply(fmt::format("\x1b]L{}\x1b\\", title_query_hex_ ? ToHex(icon_) : icon_)); break;
    case 21: Reply(fmt::format("\x1b]l{}\x1b\\", title_query_hex_ ? ToHex(title_) : title_)); break;
    case 22:
      if (title_stack_.size() < kMaxTitleStack) {
        title_stack_.push_back({icon ? std::optional(icon_) : std::nullopt,
                                title ? std::optional(title_) : std::nullopt});
      }
      break;
    case 23: {
      // Each part comes from the newest entry that holds it; those entries
      // then leave the stack whole.
      auto newest = [&](bool want, std::optional<std::string> SavedTitles::*part) {
        int i = int(title_stack_.size()) - 1;
        while (want && i >= 0 && !(title_stack_[std::size_t(i)].*part)) --i;
        return want ? i : -1;
      };
      const int ii = newest(icon, &SavedTitles::icon), it = newest(title, &SavedTitles::title);
      if (ii >= 0) icon_ = *title_stack_[std::size_t(ii)].icon;
      if (it >= 0) SetTitle(*title_stack_[std::size_t(it)].title, true, false);
      const int hi = std::max(ii, it), lo = std::min(ii, it);
      if (hi >= 0) title_stack_.erase(title_stack_.begin() + hi);
      if (lo >= 0 && lo != hi) title_stack_.erase(title_stack_.begin() + lo);
      break;
    }
    default: break;
  }
}

void Engine::DcsDispatch(std::string_view body) {
  BreakCluster();
  if (body.starts_with("$q")) SettingReport(body.substr(2));
}

// DECRQSS: DCS 1 $ r value ST for a setting it keeps, DCS 0 $ r ST else.
void Engine::SettingReport(std::string_view pt) {
  std::string v;
  if (pt == "m") v = SgrReport();
  else if (pt == "r") v = fmt::format("{};{}", top_ + 1, bottom_ + 1);
  else if (pt == "s") v = fmt::format("{};{}", left_ + 1, right_ + 1);
  else if (pt == "\"q") v = protect_ == Protect::Dec && pen_.is_protected() ? "1" : "0";
  else if (pt == "\"p") v = fmt::format("{};1", conformance_);
  else if (pt == " q") v = fmt::format("{}", cursor_style_ ? cursor_style_ : 1);
  else if (pt == "t" || pt == "*|") v = fmt::format("{}", rows_);
  else if (pt == "$|") v = fmt::format("{}", cols_);
  else if (pt == "*x") v = fmt::format("{}", attr_extent_);
  else if (pt == "$}" || pt == "$~") v = "0";  // no status line: DECSASD and DECSSDT stay 0
  else {
    Reply("\x1bP0$r\x1b\\");
    return;
  }
  Reply(fmt::format("\x1bP1$r{}{}\x1b\\", v, pt));
}

}  // namespace vt
