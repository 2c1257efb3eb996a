/*
 * Builds the menus once per process, draws them as a bar with a drop-down, and turns clicks, arrow
 * keys and shortcuts into commands. The paths meet in MenuBar::run: items with a tag go through
 * qdtOnMenuCommand to the App held in menuApp, the others go by action name to OnAction. Within a
 * frame Layout has to come before LayoutPopup, because it sizes the clickables and records the
 * title positions and bar height that the popup reads. The open menu, its highlighted item and the
 * focus to give back are kept between frames.
 */
#include "pkg/terminalapp/menubar.hpp"

#include <SDL.h>

#include <algorithm>
#include <mutex>

#include "pkg/base/text.hpp"
#include "pkg/terminalapp/app.hpp"
#include "pkg/ui/gfx/layout.hpp"
#include "pkg/ui/theme/colors.hpp"

namespace terminalapp {
namespace {

constexpr uint32_t kShortcut = gfx::ModCtrl | gfx::ModShift;
// The open menu's least width, its item padding and its corner radius, dp.
constexpr float kMenuMinWidth = 220, kItemPadV = 4, kItemPadH = 12, kShortcutGap = 32;

// The once guard of installMenu: only the first call has any effect.
std::atomic<bool> menuInstalled{false};
// Separate from menuInstalled on purpose: resetMenuForTest clears that flag, but the menus are
// still built only once.
std::once_flag buildOnce;
// Built once and kept for the life of the process, like a native menu.
std::atomic<const std::vector<BarMenu>*> installed{nullptr};

// An item carried by its tag. Modifiers are set only when there is a key, so an item without a
// shortcut keeps Mods at 0.
MenuItem targeted(std::string title, int tag, std::string key) {
  MenuItem it{std::move(title), tag, "", std::move(key), 0};
  if (!it.Key.empty()) it.Mods = kShortcut;
  return it;
}

// An item carried by its action name; tag 0 is what sends it to OnAction in run.
MenuItem action(std::string title, std::string act, std::string key) {
  MenuItem it{std::move(title), 0, std::move(act), std::move(key), 0};
  if (!it.Key.empty()) it.Mods = kShortcut;
  return it;
}

// A default item has an empty title, which is what marks a separator.
MenuItem separator() { return {}; }

// The window that the UI thread draws into: its GL context is current on
// this thread; without one, the window with the keyboard focus.
SDL_Window* uiWindow() {
  if (SDL_Window* w = SDL_GL_GetCurrentWindow()) return w;
  return SDL_GetKeyboardFocus();
}

}  // namespace

std::atomic<App*> menuApp{nullptr};

std::function<bool()> aboutModifiers = [] { return (SDL_GetModState() & (KMOD_SHIFT | KMOD_ALT)) != 0; };

std::function<void()> minimizeWindow = [] {
  if (SDL_Window* w = uiWindow()) SDL_MinimizeWindow(w);
};
std::function<void()> zoomWindow = [] {
  SDL_Window* w = uiWindow();
  if (!w) return;
  // Zoom is a toggle: a maximized window goes back to its earlier size.
  if (SDL_GetWindowFlags(w) & SDL_WINDOW_MAXIMIZED)
    SDL_RestoreWindow(w);
  else
    SDL_MaximizeWindow(w);
};
std::function<void()> raiseWindow = [] {
  if (SDL_Window* w = uiWindow()) SDL_RaiseWindow(w);
};

// Hide, Hide Others and Show All hide applications, which this desktop does
// not do: they are left out. The rest keep their places and actions.
std::vector<BarMenu> buildMenus(std::string_view name) {
  std::string n(name);
  return {
      {n, {targeted("About " + n, menuAbout, ""), separator(), action("Quit " + n, "terminate:", "q")}},
      {"File", {targeted("New Tab", menuNewTab, "t"), targeted("Close Tab", menuCloseTab, "w")}},
      {"Window",
       {action("Minimize", "performMiniaturize:", "m"), action("Zoom", "performZoom:", ""), separator(),
        action("Bring All to Front", "arrangeInFront:", "")}},
  };
}

// The modifiers come in a fixed order and the letter is capitalised, so "t" with kShortcut gives
// "Ctrl+Shift+T".
std::string shortcutText(const MenuItem& it) {
  if (it.Key.empty()) return "";
  std::string s;
  if (it.Mods & gfx::ModCtrl) s += "Ctrl+";
  if (it.Mods & gfx::ModAlt) s += "Alt+";
  if (it.Mods & gfx::ModShift) s += "Shift+";
  s += base::UpperASCII(it.Key);
  return s;
}

void installMenu(App& a) {
  bool first = false;
  // The exchange lets one caller through even if two arrive together; the others leave menuApp as
  // it is.
  if (!menuInstalled.compare_exchange_strong(first, true)) return;
  menuApp.store(&a);
  std::string name(kWindowTitle);  // a NUL-terminated copy, freed on return
  qdtInstallMenu(name.c_str());
}

void resetMenuForTest() {
  menuApp.store(nullptr);
  menuInstalled.store(false);
}

void qdtInstallMenu(const char* name) {
  std::string n(name ? name : "");
  // A null name counts as empty. A later call with another name changes nothing, since the once
  // flag has been used.
  std::call_once(buildOnce, [&] { installed.store(new std::vector<BarMenu>(buildMenus(n))); });
}

const std::vector<BarMenu>* installedMenus() { return installed.load(); }

void qdtOnMenuCommand(int tag) {
  App* a = menuApp.load();
  if (!a) return;
  switch (tag) {
    case menuNewTab:
      a->post([a] { a->newTab(); });
      break;
    case menuCloseTab:
      a->post([a] { a->requestCloseTab(); });
      break;
    case menuAbout:
      a->aboutCard.ShowPanel(aboutModifiers && aboutModifiers());
      a->invalidate();
      break;
    default:
      break;
  }
}

// Clears menuApp only if it still holds this App, so a closing App cannot unregister a different
// one.
void forgetMenuApp(App* a) { menuApp.compare_exchange_strong(a, nullptr); }

// ---- the drawn bar

void MenuBar::grow(const std::vector<BarMenu>& ms) {
  // The clickables are replaced only when the number of items changes; otherwise they carry their
  // click and hover state from one frame to the next.
  if (titles_.size() != ms.size()) titles_ = std::vector<gfx::Clickable>(ms.size());
  items_.resize(ms.size());
  for (size_t i = 0; i < ms.size(); ++i)
    if (items_[i].size() != ms[i].Items.size()) items_[i] = std::vector<gfx::Clickable>(ms[i].Items.size());
  titleX_.resize(ms.size());
}

// Gives an empty tag until the first Layout has sized the titles.
gfx::Tag MenuBar::TitleTag(size_t i) const { return i < titles_.size() ? titles_[i].Target() : gfx::Tag{}; }

gfx::Tag MenuBar::ItemTag(size_t m, size_t j) const {
  return m < items_.size() && j < items_[m].size() ? items_[m][j].Target() : gfx::Tag{};
}

void MenuBar::run(const MenuItem& it) {
  if (it.Tag != 0)
    qdtOnMenuCommand(it.Tag);
  else if (OnAction && !it.Action.empty())
    OnAction(it.Action);
}

// Focus goes back to its earlier holder only while the menu still has it, so focus that has moved
// elsewhere in the meantime is not pulled back.
void MenuBar::close(const gfx::Context& ctx) {
  open_ = -1;
  highlight_ = -1;
  if (focusAsked_ && ctx.Focused(keys_)) ctx.Focus(before_);
  focusAsked_ = false;
}

bool MenuBar::keyEquivalent(const gfx::KeyEvent& k) {
  const auto* ms = installedMenus();
  if (!ms || k.State != gfx::KeyState::Press || !gfx::IsShortcut(k.Modifiers)) return false;
  // Item keys are stored in lower case, so the pressed name is lowered before comparing.
  // IsShortcut alone judges the modifiers; the item's Mods serve only the displayed text.
  std::string key = base::LowerASCII(k.Name);
  for (const BarMenu& m : *ms)
    for (const MenuItem& it : m.Items)
      if (!it.Key.empty() && it.Key == key) {
        run(it);
        return true;
      }
  return false;
}

gfx::Dimensions MenuBar::Layout(const theme::Theme& th, responsive::Input in, const gfx::Context& ctx) {
  const auto* ms = installedMenus();
  if (!ms) return {};
  grow(*ms);
  for (size_t i = 0; i < titles_.size(); ++i)
    if (titles_[i].Clicked(ctx)) {
      // A second click on the open title closes the menu. open_ is then -1, which keeps the hover
      // loop below from opening it again in the same frame.
      if (open_ == int(i)) {
        close(ctx);
      } else {
        open_ = int(i);
        highlight_ = -1;
      }
    }
  // With a menu open, pointing at another title opens that one instead.
  for (size_t i = 0; i < titles_.size(); ++i)
    if (open_ >= 0 && open_ != int(i) && titles_[i].Hovered()) {
      open_ = int(i);
      highlight_ = -1;
    }

  gfx::Context c = responsive::Grow(in, ctx);
  c.Constraints.Min.X = c.Constraints.Max.X;
  // The bar takes its nominal height, or less if the space is lower, unless the caller's minimum
  // asks for more. Setting the maximum to the same value makes the height fixed.
  c.Constraints.Min.Y = std::max(c.Constraints.Min.Y, std::min(c.Dp(kMenuBarHeight), c.Constraints.Max.Y));
  c.Constraints.Max.Y = c.Constraints.Min.Y;
  int h = c.Constraints.Min.Y;
  std::vector<int> widths(ms->size());
  std::vector<gfx::FlexChild> row;
  for (size_t i = 0; i < ms->size(); ++i) {
    // The index is captured by value because these functions run later, inside the Flex layout,
    // when the loop is over.
    row.push_back(gfx::Rigid([&, i](gfx::Context x) {
      x.Constraints.Min = {0, h};
      auto d = titles_[i].Layout(x, [&](gfx::Context t) {
        bool on = open_ == int(i);
        gfx::NRGBA bg = on ? theme::Pressed : titles_[i].Hovered() ? theme::HoverBg : theme::TabBg;
        return gfx::Stack{gfx::Direction::Center}.Layout(
            t, {gfx::Expanded([bg](gfx::Context b) { return theme::FillRoundedBox(b, bg, 0); }),
                gfx::Stacked([&](gfx::Context l) {
                  return gfx::Inset{0, 0, 10, 10}.Layout(l, [&](gfx::Context y) {
                    gfx::Label lb = th.Label(theme::TextBody, on ? theme::White : theme::Text);
                    if (i == 0) lb.Font.Weight = gfx::WeightBold;
                    lb.MaxLines = 1;
                    return lb.Layout(y, (*ms)[i].Title);
                  });
                })});
      });
      widths[i] = d.Size.X;
      return d;
    }));
  }
  auto dims = gfx::Stack{}.Layout(
      c, {gfx::Expanded([](gfx::Context b) { return theme::FillRoundedBox(b, theme::TabBg, 0); }),
          gfx::Stacked([&](gfx::Context r) {
            gfx::Flex f;
            f.Alignment = gfx::Alignment::Middle;
            return f.Layout(r, row);
          })});
  // The widths are known only after the row has been laid out. Widths of 90, 50 and 80 give left
  // edges 0, 90 and 140.
  int x = 0;
  for (size_t i = 0; i < widths.size(); ++i) {
    titleX_[i] = x;
    x += widths[i];
  }
  barHeight_ = dims.Size.Y;
  return dims;
}

gfx::Dimensions MenuBar::LayoutPopup(const theme::Theme& th, responsive::Input in, const gfx::Context& ctx) {
  const auto* ms = installedMenus();
  // open_ is checked against the menus before it indexes them and the clickables that Layout
  // sized.
  if (!ms || open_ < 0 || open_ >= int(ms->size())) return {};
  const BarMenu& m = (*ms)[open_];
  auto& clicks = items_[open_];

  for (gfx::Event& ev : ctx.Events(backdrop_))
    if (auto* p = std::get_if<gfx::PointerEvent>(&ev); p && p->Kind == gfx::PointerKind::Press) {
      close(ctx);
      return {};
    }
  auto selectable = [&](int j) { return j >= 0 && j < int(m.Items.size()) && !m.Items[j].separator(); };
  int chosen = -1;
  for (gfx::Event& ev : ctx.Events(keys_)) {
    auto* k = std::get_if<gfx::KeyEvent>(&ev);
    if (!k || k->State != gfx::KeyState::Press) continue;
    int n = int(m.Items.size());
    if (k->Name == "⎋") {
      close(ctx);
      return {};
    } else if (k->Name == "↓" || k->Name == "↑") {
      int step = k->Name == "↓" ? 1 : -1;
      int j = highlight_;
      // Steps over separators and wraps at the ends. With About, a separator and Quit, down from 0
      // tries 1, skips it and lands on 2; down again gives 0. With nothing highlighted, down
      // starts at the first item and up at the last. The count of tries ends the loop even if no
      // item can be selected.
      for (int tries = 0; tries < n; ++tries) {
        j = j < 0 ? (step > 0 ? 0 : n - 1) : (j + step + n) % n;
        if (selectable(j)) break;
      }
      if (selectable(j)) highlight_ = j;
    } else if (k->Name == "←" || k->Name == "→") {
      int count = int(ms->size());
      // Adding count keeps the left step from going negative: from 0 of 3 menus, (0 - 1 + 3) % 3
      // is 2. The function then returns, because m and clicks still refer to the previous menu;
      // the next call draws the new one.
      open_ = (open_ + (k->Name == "→" ? 1 : -1) + count) % count;
      highlight_ = -1;
      return {};
    } else if ((k->Name == "⏎" || k->Name == "⌤") && selectable(highlight_)) {
      chosen = highlight_;
    } else if (gfx::IsShortcut(k->Modifiers)) {
      // A key equivalent typed while the menu holds the keys.
      close(ctx);
      keyEquivalent(*k);
      return {};
    }
  }
  // An item chosen with Enter wins over a click in the same frame. Clicked stands first in the
  // condition, so it is still asked of each item after one has been chosen.
  for (size_t j = 0; j < clicks.size(); ++j)
    if (clicks[j].Clicked(ctx) && chosen < 0 && selectable(int(j))) chosen = int(j);
  if (chosen >= 0) {
    MenuItem it = m.Items[chosen];
    // Closing comes before running, so the focus is handed back before the command acts.
    close(ctx);
    run(it);
    return {};
  }
  // Done once per opening. Repeating it each frame would record the menu itself as the earlier
  // holder of the focus. Moving to a neighbouring menu does not call close, so before_ stays
  // correct then too.
  if (!focusAsked_) {
    before_ = ctx.Queue ? ctx.Queue->Focused() : gfx::Tag{};
    ctx.Focus(keys_);
    focusAsked_ = true;
  }

  // The backdrop below the bar: a press there closes the menu and goes no
  // further, as on other desktops.
  gfx::Point full = ctx.Constraints.Max;
  ctx.Input(backdrop_, gfx::Rect{{0, barHeight_}, {full.X, std::max(full.Y, barHeight_)}}, gfx::MaskPress);

  // The width: the widest title and shortcut, at least kMenuMinWidth.
  gfx::Ops scratch;
  // A trial layout: its drawing goes into scratch operations that are never shown, it has no event
  // queue, and its limits are wide enough not to squeeze the text.
  gfx::Context measure = ctx.WithOps(&scratch);
  measure.Queue = nullptr;
  measure.Constraints = gfx::Constraints::Loose({1 << 20, 1 << 20});
  int w = ctx.Dp(kMenuMinWidth);
  for (const MenuItem& it : m.Items) {
    if (it.separator()) continue;
    int tw = th.Label(theme::TextBody, theme::Text).Layout(measure, it.Title).Size.X;
    std::string sc = shortcutText(it);
    int sw = sc.empty() ? 0 : ctx.Dp(kShortcutGap) + th.Label(theme::TextBody, theme::Muted).Layout(measure, sc).Size.X;
    // At one pixel per dp, a title of 100 and a shortcut of 90 need 100 + (32 + 90) + 24 + 2 =
    // 248, which beats the minimum of 220.
    w = std::max(w, tw + sw + 2 * ctx.Dp(kItemPadH) + 2);
  }
  w = std::min(w, std::max(1, full.X));
  // The menu starts under its title but moves left rather than run off the window: 248 wide in a
  // window of 300, with the title at 90, it starts at 52.
  int x = std::clamp(titleX_[open_], 0, std::max(0, full.X - w));

  std::vector<gfx::FlexChild> col;
  col.push_back(gfx::Rigid(gfx::Spacer(0, 4)));
  for (size_t j = 0; j < m.Items.size(); ++j) {
    const MenuItem& it = m.Items[j];
    if (it.separator()) {
      col.push_back(gfx::Rigid([w](gfx::Context s) {
        // The row is 9 dp high with the line in its middle; the line is at least one pixel so that
        // it does not vanish at small scales.
        int hh = s.Dp(9), line = std::max(1, s.Dp(1)), inset = s.Dp(8);
        gfx::Context l = s.With(gfx::Constraints::Exact({std::max(0, w - 2 * inset), line}));
        {
          auto off = gfx::PushOffset(*s.Ops, {inset, (hh - line) / 2});
          theme::FillRoundedBox(l, theme::Border, 0);
        }
        return gfx::Dimensions{{w, hh}};
      }));
      continue;
    }
    col.push_back(gfx::Rigid([&, j, w](gfx::Context s) {
      s.Constraints.Min.X = s.Constraints.Max.X = w;
      s = responsive::Grow(in, s);
      return clicks[j].Layout(s, [&](gfx::Context r) {
        // The pointer and the arrow keys light a row in the same way, so two rows can be lit at
        // once.
        bool on = clicks[j].Hovered() || highlight_ == int(j);
        gfx::NRGBA fg = on ? theme::White : theme::Text, sc = on ? theme::White : theme::Muted;
        return gfx::Stack{}.Layout(
            r, {gfx::Expanded([on](gfx::Context b) {
                  return theme::FillRoundedBox(b, on ? theme::Pressed : theme::CardBg, 0);
                }),
                gfx::Stacked([&](gfx::Context t) {
                  t.Constraints.Min.X = t.Constraints.Max.X;
                  return gfx::Inset{kItemPadV, kItemPadV, kItemPadH, kItemPadH}.Layout(t, [&](gfx::Context y) {
                    gfx::Flex f;
                    f.Alignment = gfx::Alignment::Middle;
                    return f.Layout(y, {gfx::Rigid([&](gfx::Context l) {
                                          return th.Label(theme::TextBody, fg).Layout(l, it.Title);
                                        }),
                                        gfx::Flexed(1, gfx::Empty), gfx::Rigid([&](gfx::Context l) {
                                          return th.Label(theme::TextBody, sc).Layout(l, shortcutText(it));
                                        })});
                  });
                })});
      });
    }));
  }
  col.push_back(gfx::Rigid(gfx::Spacer(0, 4)));

  // Held in a variable so that the shift below the bar lasts while the card is laid out.
  auto off = gfx::PushOffset(*ctx.Ops, {x, barHeight_});
  gfx::Context card = ctx.With(gfx::Constraints::Loose({w, std::max(0, full.Y - barHeight_)}));
  auto d = gfx::Stack{}.Layout(card, {gfx::Expanded([&](gfx::Context b) {
                                         theme::FillRoundedBox(b, theme::CardBg, theme::RadiusMedium);
                                         // Gives the card a press area of its own above the
                                         // backdrop. The keys_ loop ignores events that are not
                                         // key events, so a press on a separator or the padding
                                         // does not close the menu.
                                         b.Input(keys_, gfx::Rect{{0, 0}, b.Constraints.Min}, gfx::MaskPress);
                                         return theme::DrawBorder(b, theme::CardBorder, 1, theme::RadiusMedium);
                                       }),
                                       gfx::Stacked([&](gfx::Context s) {
                                         return gfx::Flex{gfx::Axis::Vertical}.Layout(s, col);
                                       })});
  (void)d;
  // An open menu reports the whole area, since the backdrop covers all of it below the bar; the
  // early returns report an empty size.
  return gfx::Dimensions{full};
}

}  // namespace terminalapp
