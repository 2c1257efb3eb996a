/*
 * Draws the connect page once per frame and turns its form into a target for onConnect. Layout
 * first runs events, which applies the frame's clicks and keys to the page's fields, and then
 * builds a list of row closures that layoutRows lays out in one scrolling column. Enter and the
 * Connect button both end in submit, which takes the chosen local shell or has formTarget parse
 * the address. The edit form for saved connections shares the address, Port, emulation and TLS
 * fields with the new-connection form, so saved.editing decides which of the two is drawn and what
 * Enter does.
 */
#include "pkg/terminalapp/connect.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "pkg/base/text.hpp"
#include "pkg/terminal/registry/registry.hpp"
#include "pkg/terminalapp/app.hpp"
#include "pkg/terminalapp/button.hpp"
#include "pkg/terminalapp/field.hpp"
#include "pkg/ui/responsive/row.hpp"
#include "pkg/ui/theme/colors.hpp"

namespace terminalapp {
namespace {

// Material Icons' check_box and check_box_outline_blank.
constexpr const char* kChecked = "\uE834";
constexpr const char* kUnchecked = "\uE835";
// The check box's icon, dp.
constexpr float kCheckIcon = 26;

gfx::FlexChild gap(float dp) { return gfx::Rigid(gfx::Spacer(0, dp)); }

// A wrapping label.
gfx::FlexChild text(const theme::Theme& th, float sp, gfx::NRGBA c, std::string s) {
  // The closure owns the string but only refers to the theme, so the row must be laid out while
  // the theme lives. Layout does so before it returns.
  return gfx::Rigid([&th, sp, c, s = std::move(s)](gfx::Context x) { return th.Label(sp, c).Layout(x, s); });
}

// The field label above a field: 11 sp, muted, 4 dp below it.
gfx::FlexChild fieldLabel(const theme::Theme& th, std::string s) {
  return gfx::Rigid([&th, s = std::move(s)](gfx::Context x) {
    return gfx::Inset{0, 4, 0, 0}.Layout(
        x, [&](gfx::Context y) { return th.Label(theme::TextSmall, theme::Muted).Layout(y, s); });
  });
}

// The editor is held by reference because its text and caret must outlive the frame; the hint is
// copied into the closure.
gfx::FlexChild field(const theme::Theme& th, responsive::Input in, gfx::Editor& ed, std::string hint) {
  return gfx::Rigid(
      [&th, in, &ed, hint = std::move(hint)](gfx::Context x) { return textField(th, in, ed, hint, x); });
}

// A check box: the 26 dp icon in the check-mark colour and the label at
// 14/16 of the theme's text size; the whole row takes the clicks. Its
// clicks are read before layout (Bool::Update), not here.
gfx::FlexChild checkBox(const theme::Theme& th, responsive::Input in, theme::Bool& b, std::string label) {
  return gfx::Rigid([&th, in, &b, label = std::move(label)](gfx::Context x) {
    gfx::Context c = responsive::Grow(in, x);
    // Set only while empty, so the first label given to a box stays its description even if a
    // later frame passes another.
    if (b.Click.Description.empty()) b.Click.Description = label;
    return b.Click.Layout(c, [&](gfx::Context cc) {
      gfx::Flex row;
      row.Alignment = gfx::Alignment::Middle;
      return row.Layout(
          cc, {gfx::Rigid([&](gfx::Context i) {
                 // Drops the minimum size handed down by the row, which could otherwise stretch
                 // the icon.
                 i.Constraints.Min = {0, 0};
                 gfx::NRGBA mark = b.Click.Hovered() ? theme::Hover(theme::CheckMark) : theme::CheckMark;
                 return theme::Icon(th, i, b.Value ? kChecked : kUnchecked, mark, kCheckIcon);
               }),
               gfx::Rigid(gfx::Spacer(6, 0)), gfx::Flexed(1, [&](gfx::Context l) {
                 // Lets the label be narrower than the share that Flexed gives it.
                 l.Constraints.Min.X = 0;
                 // Multiplies before it divides: a text size of 16 gives 16 * 14 / 16 = 14, while
                 // 14 / 16 on its own would be 0 in integers.
                 return th.Label(th.TextSize * 14 / 16, theme::Text).Layout(l, label);
               })});
    });
  });
}

// A mode, emulation or shell button: blue with white text when selected.
gfx::Widget selectable(const theme::Theme& th, responsive::Input in, gfx::Clickable& c, std::string label, bool on) {
  return [&th, in, &c, label = std::move(label), on](gfx::Context x) {
    return button(th, in, c, label, on ? theme::Pressed : theme::ButtonBg, x,
                  on ? theme::White : theme::TextSecondary);
  };
}

// Buttons side by side, 6 apart both within a line and between lines when they wrap.
gfx::FlexChild wrapRow(std::vector<gfx::Widget> items) {
  return gfx::Rigid([items = std::move(items)](gfx::Context x) {
    responsive::Row r;
    r.Gap = r.RowGap = 6;
    r.Leading = items;
    return r.Layout(x);
  });
}

void append(std::vector<gfx::FlexChild>& to, std::vector<gfx::FlexChild> from) {
  for (auto& c : from) to.push_back(std::move(c));
}

}  // namespace

// Buttons and names are matched by index: emuBtns is sized from this list, and button i picks name
// i. The order and length must therefore be the same at each call.
std::vector<std::string> offeredEmulations() {
  std::vector<std::string> out;
  for (std::string& n : terminal::registry::EmulationNames())
    if (n != "prestelplus") out.push_back(std::move(n));
  return out;
}

std::string asTelnets(std::string_view address) {
  std::string a(base::TrimSpace(address));
  if (a.empty()) return a;
  if (a.find("://") == std::string::npos) return "telnets://" + a;
  if (a.size() > 8 && base::HasPrefixFoldASCII(a, "telnet://")) return "telnets://" + a.substr(9);
  return a;
}

// shellBtns takes its size from shells, which works only because the class declares shells first:
// members are initialised in declaration order, not in the order written here.
connectPage::connectPage(std::function<void(const target&)> cb)
    : emuBtns(offeredEmulations().size()),
      onConnect(std::move(cb)),
      shells(localShells(kThisSystem, processEnv, onSearchPath)),
      shellBtns(shells.size()) {
  // Makes Enter arrive as a Submit event, which events turns into submit or saveEdit.
  for (gfx::Editor* ed : {&address, &port, &tlsCA, &tlsCert, &tlsKey}) ed->Submit = true;
  saved.name.Submit = true;
}

bool connectPage::hasTelnetsPrefix() const { return base::HasPrefixFoldASCII(base::TrimSpace(address.Text()), "telnets://"); }

bool connectPage::useTLS() const {
  std::string a(base::TrimSpace(address.Text()));
  return tlsOn.Value && !base::HasPrefixFoldASCII(a, "ws://") && !base::HasPrefixFoldASCII(a, "wss://");
}

bool connectPage::isTLS() const { return hasTelnetsPrefix() || useTLS(); }

// Without TLS the target goes back untouched, so paths left in the hidden fields don't get into
// it. With TLS the paths are trimmed: " /ca.pem " becomes "/ca.pem", and a field of spaces counts
// as empty.
target connectPage::withTLS(target t) const {
  if (!t.TLS) return t;
  t.TLSCAFile = base::TrimSpace(tlsCA.Text());
  t.TLSSkipVerify = tlsSkip.Value;
  t.TLSClientCert = base::TrimSpace(tlsCert.Text());
  t.TLSClientKey = base::TrimSpace(tlsKey.Text());
  return t;
}

// Leaves tlsOn alone; a caller that wants the box changed must set it separately.
void connectPage::setTLS(std::string_view caFile, bool skip, std::string_view cert, std::string_view key) {
  setText(tlsCA, caFile);
  setText(tlsCert, cert);
  setText(tlsKey, key);
  tlsSkip.Value = skip;
}

base::Result<target> connectPage::formTarget() const {
  std::string a = address.Text();
  if (useTLS()) a = asTelnets(a);
  auto merged = withPort(a, port.Text());
  if (!merged) return std::unexpected(merged.error());
  auto t = parseAddress(*merged, emulation, fullSpeed.Value);
  if (!t) return std::unexpected(t.error());
  return withTLS(std::move(*t));
}

void connectPage::submit() {
  if (busy) return;
  if (local) {
    if (!localAllowed()) {
      err = "Turn on the phone's shell first.";
      return;
    }
    // Must come before the clamp below, where shells.size() - 1 would wrap round for an empty
    // list.
    if (shells.empty()) return;
    err.clear();
    target t;
    // Brings an index out of range to the nearest shell: with two shells, -1 picks the first and 5
    // the second.
    t.Local = shells[std::clamp<size_t>(size_t(std::max(shell, 0)), 0, shells.size() - 1)];
    t.Term = std::string(kDefaultTerm);
    t.Emulation = "xterm";
    onConnect(t);
    return;
  }
  auto t = formTarget();
  if (!t) {
    err = t.error().Text();
    return;
  }
  // Cleared before the callback runs, so that an error set during onConnect stays on the page.
  err.clear();
  onConnect(*t);
}

// Takes out whatever is not a digit (typed, pasted or dropped in), keeping
// the caret and selection on the same digits.
void connectPage::keepDigits() {
  const std::string& t = port.Text();
  // Leaves the editor untouched in the usual case, when there is nothing to take out.
  if (t.find_first_not_of(kPortChars) == std::string::npos) return;
  std::string kept;
  size_t caret = 0, anchor = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if (kPortChars.find(t[i]) == std::string_view::npos) continue;
    kept += t[i];
    // Counts the kept digits in front of the old position. "12x5y34" with the caret at 5 becomes
    // "12534" with the caret at 3, since 1, 2 and 5 stood before it. The anchor is counted the
    // same way.
    caret += i < port.Caret();
    anchor += i < port.Anchor();
  }
  setText(port, kept);
  // Comes after setText because both positions count in the shortened text.
  port.SetCaret(caret, anchor);
}

void connectPage::events(const gfx::Context& ctx) {
  // A toggle by the user makes the tick theirs, so it has to be read before the prefix is looked
  // at. If the prefix is still there, an untick is undone just below in the same frame and the
  // tick counts as automatic again.
  if (tlsOn.Update(ctx)) tlsAuto = false;
  // Sees the address from before this frame's typing, since the editors update further down. A
  // prefix typed now ticks the box one frame later.
  if (hasTelnetsPrefix()) {
    if (!tlsOn.Value) {
      tlsOn.Value = true;
      tlsAuto = true;
    }
  } else if (tlsAuto) {
    tlsOn.Value = false;
    tlsAuto = false;
  }
  fullSpeed.Update(ctx);
  tlsSkip.Update(ctx);
  for (gfx::Editor* ed : {&address, &port, &tlsCA, &tlsCert, &tlsKey}) {
    auto evs = ed->Update(ctx);
    // Runs before the port's events are handled, so an Enter that arrives together with a pasted
    // letter submits the cleaned number.
    if (ed == &port) keepDigits();
    for (const gfx::EditorEvent& e : evs) {
      if (e.Kind == gfx::EditorEvent::Submit) {
        // While a saved connection is being edited, Enter saves it and doesn't connect.
        if (saved.editing) saveEdit();
        else submit();
      }
      if (e.Kind == gfx::EditorEvent::UnusedKey && onUnusedKey) onUnusedKey(e.Key);
    }
  }
  if (connect.Clicked(ctx)) submit();
  for (int j = 0; j < 2; ++j) {
    if (modeBtns[j].Clicked(ctx)) {
      local = j == 1;
      // The sentence belonged to the other mode's form. Going back to Telnet also asks for the
      // focus, which is given at the end of this same call.
      err.clear();
      focus = j == 0;
    }
  }
  for (size_t i = 0; i < shellBtns.size(); ++i)
    if (shellBtns[i].Clicked(ctx)) shell = int(i);
  if (allowBtn.Clicked(ctx)) {
    allowLocal();
    err.clear();
  }
  auto names = offeredEmulations();
  // Checks both lengths, because emuBtns is a public vector that may not match the list.
  for (size_t i = 0; i < emuBtns.size() && i < names.size(); ++i)
    if (emuBtns[i].Clicked(ctx)) emulation = names[i];
  // A request that is served once. It comes last so that a mode click handled above takes effect
  // in this frame.
  if (focus) {
    address.Focus(ctx);
    focus = false;
  }
}

connectPage::Rows connectPage::telnetRows(const theme::Theme& th, responsive::Input in) {
  Rows r;
  // Only a hint for the empty field; the port actually used comes from formTarget.
  std::string portHint = isTLS() ? "992" : "23";
  r.push_back(gfx::Rigid([this, &th, in, portHint](gfx::Context x) {
    return gfx::Flex{}.Layout(
        x, {gfx::Flexed(1,
                        [&](gfx::Context c) {
                          return gfx::Flex{gfx::Axis::Vertical}.Layout(
                              c, {fieldLabel(th, "Host / IP Address"),
                                  field(th, in, address, "bbs.example.net or telnet://host:port")});
                        }),
            gfx::Rigid(gfx::Spacer(10, 0)), gfx::Rigid([&](gfx::Context c) {
              // Fixes the Port column at 140 dp, or at the width available if that is less; the
              // address column takes the rest.
              c.Constraints.Min.X = c.Constraints.Max.X = std::min(c.Dp(140), c.Constraints.Max.X);
              return gfx::Flex{gfx::Axis::Vertical}.Layout(
                  c, {fieldLabel(th, "Port"), field(th, in, port, portHint)});
            })});
  }));
  r.push_back(gap(12));
  r.push_back(fieldLabel(th, "Emulation"));
  r.push_back(gap(2));
  std::vector<gfx::Widget> emus;
  auto names = offeredEmulations();
  for (size_t i = 0; i < names.size() && i < emuBtns.size(); ++i)
    emus.push_back(selectable(th, in, emuBtns[i], terminal::registry::EmulationLabel(names[i]), names[i] == emulation));
  r.push_back(wrapRow(std::move(emus)));
  r.push_back(gap(12));
  r.push_back(checkBox(th, in, fullSpeed,
                       "Full speed: say this is a telnet client (Telstar sends at 1200 baud otherwise)"));
  r.push_back(gap(4));
  r.push_back(checkBox(th, in, tlsOn, "Encrypt with TLS (telnets, port 992)"));
  if (isTLS()) {
    append(r, tlsRows(th, in));
  } else {
    r.push_back(gap(8));
    r.push_back(text(th, theme::TextSmall, theme::Warning,
                     "Telnet is not encrypted: what you type, passwords too, can be read on the way. Turn on TLS "
                     "if the server offers it."));
  }
  return r;
}

connectPage::Rows connectPage::tlsRows(const theme::Theme& th, responsive::Input in) {
  Rows r;
  r.push_back(gap(12));
  r.push_back(fieldLabel(th, "CA certificate file (for a server whose CA the system doesn't know)"));
  r.push_back(field(th, in, tlsCA, "/path/to/ca.pem (empty: the system's)"));
  r.push_back(gap(8));
  r.push_back(fieldLabel(th, "Client certificate and key (for a server that asks for one)"));
  r.push_back(field(th, in, tlsCert, "/path/to/client.pem"));
  r.push_back(gap(4));
  r.push_back(field(th, in, tlsKey, "/path/to/client-key.pem (empty: in the certificate's file)"));
  r.push_back(gap(8));
  r.push_back(checkBox(th, in, tlsSkip, "Skip verification: accept any server certificate"));
  if (tlsSkip.Value)
    r.push_back(text(th, theme::TextSmall, theme::Warning,
                     "Without verification, anyone on the way can pretend to be the server and read what you "
                     "type."));
  return r;
}

connectPage::Rows connectPage::localRows(const theme::Theme& th, responsive::Input in) {
  Rows r;
  if (shells.empty()) return r;
  // The same clamp as in submit, so the highlighted shell and the command shown are those that
  // Open starts.
  size_t chosen = std::clamp<size_t>(size_t(std::max(shell, 0)), 0, shells.size() - 1);
  if (shells.size() > 1) {
    r.push_back(text(th, theme::TextSmall, theme::Muted, "Shell"));
    r.push_back(gap(2));
    std::vector<gfx::Widget> btns;
    for (size_t i = 0; i < shells.size() && i < shellBtns.size(); ++i)
      btns.push_back(selectable(th, in, shellBtns[i], shells[i].Label, i == chosen));
    r.push_back(wrapRow(std::move(btns)));
    r.push_back(gap(8));
  }
  std::string argv;
  // Joined for display only: {"/bin/zsh", "-l"} reads "/bin/zsh -l". The target carries the
  // argument list itself.
  for (const std::string& a : shells[chosen].Argv) argv += (argv.empty() ? "" : " ") + a;
  r.push_back(text(th, theme::TextSmall, theme::TextSecondary, fmt::format("Runs {} in {}.", argv, homeDir().first)));
  if (!localAllowed()) {
    r.push_back(gap(12));
    r.push_back(text(th, theme::TextSmall, theme::Warning,
                     "Android's own shell has few commands, and runs as this app, so it sees only what the app "
                     "may. It is off until you turn it on."));
    r.push_back(gap(8));
    r.push_back(gfx::Rigid([this, &th, in](gfx::Context x) {
      return gfx::Flex{}.Layout(x, {gfx::Rigid([&](gfx::Context b) {
                                  return button(th, in, allowBtn, "Turn on the phone's shell", theme::ButtonBg, b,
                                                theme::Text);
                                })});
    }));
  }
  return r;
}

connectPage::Rows connectPage::errRow(const theme::Theme& th) {
  Rows r;
  if (err.empty()) return r;
  // Copies the sentence into the row. The 12 dp above it exist only while there is an error, so an
  // empty err leaves no gap.
  r.push_back(gfx::Rigid([&th, s = err](gfx::Context x) {
    return gfx::Inset{12, 0, 0, 0}.Layout(
        x, [&](gfx::Context y) { return th.Label(theme::TextBody, theme::Danger).Layout(y, s); });
  }));
  return r;
}

gfx::Dimensions connectPage::layoutRows(const gfx::Context& ctx, const Rows& r) {
  return gfx::Inset::Uniform(16).Layout(ctx, [&](gfx::Context c) {
    int w = std::min(c.Dp(720), c.Constraints.Max.X);
    // The whole page is the list's single item, so all rows scroll together. The scroll position
    // is shared by the page and the edit form.
    return gfx::List{}.Layout(c, scroll, 1, [&](gfx::Context l, int) {
      // Equal minimum and maximum give each layout of the column one width: 720 dp, or what the 16
      // dp margins leave in a narrower window.
      l.Constraints.Min.X = l.Constraints.Max.X = w;
      return gfx::Flex{gfx::Axis::Vertical}.Layout(l, r);
    });
  });
}

connectPage::Rows connectPage::formRows(const theme::Theme& th, responsive::Input in) {
  Rows r;
  // An empty identifier marks a connection that isn't in the store yet; only the title depends on
  // it here.
  bool adding = saved.editing && saved.editing->ID.empty();
  r.push_back(text(th, theme::TextTitle, theme::Text, adding ? "Add a Connection" : "Edit Connection"));
  r.push_back(gap(4));
  r.push_back(text(th, theme::TextSmall, theme::TextSecondary,
                   "Saved in the list, to open again with a double-click or a tap."));
  r.push_back(gap(16));
  r.push_back(fieldLabel(th, "Name"));
  r.push_back(field(th, in, saved.name, "My BBS (the host if empty)"));
  r.push_back(gap(12));
  append(r, telnetRows(th, in));
  append(r, errRow(th));
  r.push_back(gap(24));
  r.push_back(gfx::Rigid([this, &th, in](gfx::Context x) { return editButtons(th, in, x); }));
  return r;
}

gfx::Dimensions connectPage::Layout(const theme::Theme& th, responsive::Input in, const gfx::Context& ctx) {
  // Input comes before any row is built, so the rows show its result in the same frame.
  // updateSaved must also precede the test of saved.editing, since a click may open or close the
  // edit form.
  events(ctx);
  if (saved.host) updateSaved(in, ctx);
  if (saved.editing) return layoutRows(ctx, formRows(th, in));
  Rows r;
  if (saved.host) append(r, savedRows(th, in));
  r.push_back(text(th, theme::TextTitle, theme::Text, "New Connection"));
  r.push_back(gap(4));
  r.push_back(text(th, theme::TextSmall, theme::TextSecondary,
                   local ? "Run this device's command prompt in a tab."
                         : "Connect to a Prestel or viewdata service, a BBS or any telnet server."));
  r.push_back(gap(16));
  // With no shell to offer there is nothing to switch between, so the mode buttons are left out.
  if (!shells.empty()) {
    r.push_back(wrapRow({selectable(th, in, modeBtns[0], "Telnet", !local),
                         selectable(th, in, modeBtns[1], "Command prompt", local)}));
    r.push_back(gap(12));
  }
  append(r, local ? localRows(th, in) : telnetRows(th, in));
  append(r, errRow(th));
  r.push_back(gap(24));
  // Busy changes only the label; the button still takes clicks, and submit ignores them.
  std::string label = busy ? (local ? "Starting…" : "Connecting…") : (local ? "Open" : "Connect");
  r.push_back(gfx::Rigid([this, &th, in, label](gfx::Context x) {
    // The empty flexed child takes the spare width and pushes the button to the right edge.
    return gfx::Flex{}.Layout(x, {gfx::Flexed(1, gfx::Empty), gfx::Rigid([&](gfx::Context b) {
                                    return button(th, in, connect, label, theme::Success, b, theme::White);
                                  })});
  }));
  if (!noLocal.empty()) {
    r.push_back(gap(16));
    r.push_back(text(th, theme::TextSmall, theme::Muted, noLocal));
  }
  return layoutRows(ctx, r);
}

}  // namespace terminalapp
