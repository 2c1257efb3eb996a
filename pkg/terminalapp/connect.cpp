#include "pkg/terminalapp/connect.hpp"

#include <fmt/format.h>

#include "pkg/terminal/registry.hpp"
#include "pkg/terminalapp/app.hpp"
#include "pkg/terminalapp/button.hpp"
#include "pkg/terminalapp/field.hpp"
#include "pkg/ui/gfx/layout.hpp"
#include "pkg/ui/responsive/row.hpp"
#include "pkg/ui/theme/colors.hpp"

namespace terminalapp {

std::vector<std::string> offeredEmulations() {
  std::vector<std::string> out;
  for (std::string& n : terminal::EmulationNames())
    if (n != "prestelplus") out.push_back(std::move(n));
  return out;
}

connectPage::connectPage(std::function<void(const target&)> cb)
    : emuBtns(offeredEmulations().size()),
      onConnect(std::move(cb)),
      shells(localShells(kThisSystem, processEnv, onSearchPath)),
      shellBtns(shells.size()) {
  address.Submit = true;
  port.Submit = true;
}

base::Result<target> connectPage::formTarget() const {
  auto merged = withPort(address.Text(), port.Text());
  if (!merged) return std::unexpected(merged.error());
  return parseAddress(*merged, emulation, false);
}

void connectPage::submit() {
  if (busy) return;
  if (local) {
    if (!localAllowed()) {
      err = "Turn on the phone's shell first.";
      return;
    }
    if (shells.empty()) return;
    err.clear();
    target t;
    t.Local = shells[std::min<size_t>(shell, shells.size() - 1)];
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
  err.clear();
  onConnect(*t);
}

void connectPage::events(const gfx::Context& ctx) {
  for (gfx::Editor* ed : {&address, &port}) {
    for (const gfx::EditorEvent& e : ed->Update(ctx)) {
      if (e.Kind == gfx::EditorEvent::Submit) submit();
      if (e.Kind == gfx::EditorEvent::UnusedKey && onUnusedKey) onUnusedKey(e.Key);
    }
  }
  // The Port field takes digits only.
  std::string digits;
  for (char c : port.Text())
    if (c >= '0' && c <= '9') digits += c;
  if (digits != port.Text()) setText(port, digits);
  if (connect.Clicked(ctx)) submit();
  for (int j = 0; j < 2; ++j) {
    if (modeBtns[j].Clicked(ctx)) {
      local = j == 1;
      err.clear();
      focus = j == 0;
    }
  }
  for (size_t i = 0; i < shellBtns.size(); ++i)
    if (shellBtns[i].Clicked(ctx)) shell = int(i);
  auto names = offeredEmulations();
  for (size_t i = 0; i < emuBtns.size() && i < names.size(); ++i)
    if (emuBtns[i].Clicked(ctx)) emulation = names[i];
  if (focus) {
    address.Focus(ctx);
    focus = false;
  }
}

gfx::Dimensions connectPage::Layout(const theme::Theme& th, responsive::Input in, const gfx::Context& ctx) {
  events(ctx);
  auto select = [&](gfx::Clickable& c, const std::string& label, bool on) {
    return [&, label, on](gfx::Context x) {
      return button(th, in, c, label, on ? theme::Pressed : theme::ButtonBg, x, on ? theme::White : theme::TextSecondary);
    };
  };
  auto small = [&](std::string text, gfx::NRGBA col) {
    return gfx::Rigid([&th, text, col](gfx::Context x) { return th.Label(theme::TextSmall, col).Layout(x, text); });
  };
  auto fieldLabel = [&](std::string text) {
    return [&th, text](gfx::Context x) {
      return gfx::Inset{0, 4, 0, 0}.Layout(
          x, [&](gfx::Context y) { return th.Label(theme::TextSmall, theme::Muted).Layout(y, text); });
    };
  };
  std::vector<gfx::FlexChild> rows;
  rows.push_back(gfx::Rigid(
      [&](gfx::Context x) { return th.Label(theme::TextTitle, theme::Text).Layout(x, "New Connection"); }));
  rows.push_back(gfx::Rigid(gfx::Spacer(0, 4)));
  rows.push_back(small(local ? "Run this device's command prompt in a tab."
                             : "Connect to a Prestel or viewdata service, a BBS or any telnet server.",
                       theme::TextSecondary));
  rows.push_back(gfx::Rigid(gfx::Spacer(0, 16)));
  if (!shells.empty()) {
    rows.push_back(gfx::Rigid([&](gfx::Context x) {
      responsive::Row r;
      r.Gap = r.RowGap = 6;
      r.Leading = {select(modeBtns[0], "Telnet", !local), select(modeBtns[1], "Command prompt", local)};
      return r.Layout(x);
    }));
    rows.push_back(gfx::Rigid(gfx::Spacer(0, 12)));
  }
  if (local) {
    const shellChoice& sh = shells[std::min<size_t>(shell, shells.size() - 1)];
    if (shells.size() > 1) {
      rows.push_back(small("Shell", theme::Muted));
      rows.push_back(gfx::Rigid(gfx::Spacer(0, 2)));
      rows.push_back(gfx::Rigid([&](gfx::Context x) {
        responsive::Row r;
        r.Gap = r.RowGap = 6;
        for (size_t i = 0; i < shells.size(); ++i)
          r.Leading.push_back(select(shellBtns[i], shells[i].Label, int(i) == shell));
        return r.Layout(x);
      }));
      rows.push_back(gfx::Rigid(gfx::Spacer(0, 8)));
    }
    std::string argv;
    for (const std::string& a : sh.Argv) argv += (argv.empty() ? "" : " ") + a;
    rows.push_back(small(fmt::format("Runs {} in {}.", argv, homeDir().first), theme::TextSecondary));
  } else {
    rows.push_back(gfx::Rigid([&](gfx::Context x) {
      return gfx::Flex{}.Layout(
          x, {gfx::Flexed(1,
                          [&](gfx::Context c) {
                            return gfx::Flex{gfx::Axis::Vertical}.Layout(
                                c, {gfx::Rigid(fieldLabel("Host / IP Address")), gfx::Rigid([&](gfx::Context f) {
                                      return textField(th, in, address, "bbs.example.net or telnet://host:port", f);
                                    })});
                          }),
              gfx::Rigid(gfx::Spacer(10, 0)), gfx::Rigid([&](gfx::Context c) {
                int w = c.Dp(140);
                c.Constraints.Min.X = std::min(w, c.Constraints.Max.X);
                c.Constraints.Max.X = c.Constraints.Min.X;
                return gfx::Flex{gfx::Axis::Vertical}.Layout(
                    c, {gfx::Rigid(fieldLabel("Port")),
                        gfx::Rigid([&](gfx::Context f) { return textField(th, in, port, "23", f); })});
              })});
    }));
    rows.push_back(gfx::Rigid(gfx::Spacer(0, 12)));
    rows.push_back(gfx::Rigid(fieldLabel("Emulation")));
    rows.push_back(gfx::Rigid(gfx::Spacer(0, 2)));
    rows.push_back(gfx::Rigid([&](gfx::Context x) {
      responsive::Row r;
      r.Gap = r.RowGap = 6;
      auto names = offeredEmulations();
      for (size_t i = 0; i < names.size() && i < emuBtns.size(); ++i)
        r.Leading.push_back(select(emuBtns[i], terminal::EmulationLabel(names[i]), names[i] == emulation));
      return r.Layout(x);
    }));
    rows.push_back(gfx::Rigid(gfx::Spacer(0, 8)));
    rows.push_back(small("Telnet is not encrypted: what you type, passwords too, can be read on the way. Turn on "
                         "TLS if the server offers it.",
                         theme::Warning));
  }
  if (!err.empty()) {
    rows.push_back(gfx::Rigid([&](gfx::Context x) {
      return gfx::Inset{12, 0, 0, 0}.Layout(
          x, [&](gfx::Context y) { return th.Label(theme::TextBody, theme::Danger).Layout(y, err); });
    }));
  }
  rows.push_back(gfx::Rigid(gfx::Spacer(0, 24)));
  std::string label = busy ? (local ? "Starting…" : "Connecting…") : (local ? "Open" : "Connect");
  rows.push_back(gfx::Rigid([&](gfx::Context x) {
    return gfx::Flex{}.Layout(x, {gfx::Flexed(1, gfx::Empty), gfx::Rigid([&](gfx::Context b) {
                                    return button(th, in, connect, label, theme::Success, b, theme::White);
                                  })});
  }));

  return gfx::Inset::Uniform(16).Layout(ctx, [&](gfx::Context c) {
    int w = std::min(c.Dp(720), c.Constraints.Max.X);
    return gfx::List{}.Layout(c, scroll, 1, [&](gfx::Context l, int) {
      l.Constraints.Min.X = l.Constraints.Max.X = w;
      return gfx::Flex{gfx::Axis::Vertical}.Layout(l, rows);
    });
  });
}

}  // namespace terminalapp
