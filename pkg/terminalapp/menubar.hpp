// The menu bar: an application menu, a File menu and a Window menu, drawn in
// the window above the tab strip (Linux has no global menu bar to hand them
// to). Three items are the application's own commands (New Tab, Close Tab,
// About), carried as integer tags to qdtOnMenuCommand; the others are
// standard actions ("terminate:", "performMiniaturize:", ...) that the App
// answers as the window's responder. Key equivalents are shown beside the
// items as Ctrl+Shift+letter, this desktop's form of a Command-key shortcut.
//
// Threads: everything runs on the UI thread, which is also the thread of the
// window's event loop here. New Tab and Close Tab still travel through the
// App's posted tasks, so a menu command never changes the tab list in the
// middle of a frame's layout.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/ui/gfx/clickable.hpp"
#include "pkg/ui/gfx/context.hpp"
#include "pkg/ui/responsive/input.hpp"
#include "pkg/ui/theme/theme.hpp"

namespace terminalapp {

class App;

// The command tags of the application's own items.
enum MenuCommand : int { menuNewTab = 1, menuCloseTab = 2, menuAbout = 3 };

// The bar's height, dp.
inline constexpr float kMenuBarHeight = 24;

struct MenuItem {
  std::string Title;   // empty: a separator
  int Tag = 0;         // a targeted item's command tag (0: an action item)
  std::string Action;  // an action item's standard action
  std::string Key;     // the key equivalent, a lower-case letter, or empty
  uint32_t Mods = 0;   // gfx modifier bits, set only with a key equivalent
  bool separator() const { return Title.empty(); }
};

struct BarMenu {
  std::string Title;
  std::vector<MenuItem> Items;
};

// The menus for an application of this name, in bar order.
std::vector<BarMenu> buildMenus(std::string_view name);
// "Ctrl+Shift+T" for an item with that key equivalent; "" without one.
std::string shortcutText(const MenuItem& it);

// The App whose tabs the commands act on; empty until installMenu runs.
extern std::atomic<App*> menuApp;
// Once per process: the first call sets menuApp and installs the menus;
// later calls, with any App, change nothing.
void installMenu(App& a);
// Builds and installs the menus named after name (the caller may free name
// when this returns).
void qdtInstallMenu(const char* name);
// The installed menus; null before qdtInstallMenu. Never changes once set.
const std::vector<BarMenu>* installedMenus();
// A menu command with its item's tag: 1 posts newTab, 2 posts
// requestCloseTab, 3 opens the About card at once. Dropped while menuApp is
// empty; other tags do nothing.
void qdtOnMenuCommand(int tag);
// Forgets the App when it goes, so that a late command finds none.
void forgetMenuApp(App* a);
// Tests that run in one process: clears the once guard and menuApp (the
// built menus stay, as they would for the process's life).
void resetMenuForTest();

// Whether Shift or Alt (Option) is held now: About then shows the details.
extern std::function<bool()> aboutModifiers;
// The window operations behind the Window menu's standard actions.
extern std::function<void()> minimizeWindow, zoomWindow, raiseWindow;

// The drawn bar and its open menu. Layout draws the bar (a row of menu
// titles); LayoutPopup, laid out later in the same frame over the whole
// window, draws the open menu under its title and a backdrop that closes it
// on a press outside.
class MenuBar {
 public:
  // Runs a standard action (the App's responder).
  std::function<void(const std::string& action)> OnAction;

  gfx::Dimensions Layout(const theme::Theme& th, responsive::Input in, const gfx::Context& ctx);
  gfx::Dimensions LayoutPopup(const theme::Theme& th, responsive::Input in, const gfx::Context& ctx);
  // Runs the item whose key equivalent the key is; false when none is.
  bool keyEquivalent(const gfx::KeyEvent& k);

  // The open menu's index, -1 when none is open.
  int Open() const { return open_; }
  // The tags of a title and of an item (tests find them among the areas).
  gfx::Tag TitleTag(size_t i) const;
  gfx::Tag ItemTag(size_t menuIndex, size_t item) const;

 private:
  void grow(const std::vector<BarMenu>& ms);
  void run(const MenuItem& it);
  void close(const gfx::Context& ctx);

  std::vector<gfx::Clickable> titles_;
  std::vector<std::vector<gfx::Clickable>> items_;
  std::vector<int> titleX_;  // window pixels, from the last Layout
  int barHeight_ = 0;
  int open_ = -1;
  int highlight_ = -1;  // the item chosen with the arrow keys
  bool focusAsked_ = false;
  gfx::Tag backdrop_ = gfx::Tag::New();
  gfx::Tag keys_ = gfx::Tag::New();
  gfx::Tag before_;  // who had the keyboard focus before the menu opened
};

}  // namespace terminalapp
