// The strip of tabs above the content: one tab per session or connect page
// with its caption and a close button, the active one highlighted, and a
// button that adds a tab. The shell fills its fields every frame.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/ui/gfx/clickable.hpp"
#include "pkg/ui/responsive/input.hpp"
#include "pkg/ui/theme/theme.hpp"

namespace terminalapp {

struct tabInfo {
  std::string Title;
  bool Busy = false;  // the session runs
};

class tabStrip {
 public:
  std::vector<tabInfo> Tabs;
  int Active = 0;
  responsive::Input InputMode = responsive::Input::Pointer;
  std::function<void(int)> OnSelect;
  std::function<void(int)> OnClose;
  std::function<void()> OnNew;

  gfx::Dimensions Layout(const theme::Theme& th, const gfx::Context& ctx);

 private:
  std::vector<gfx::Clickable> select_, close_;
  gfx::Clickable new_;
};

}  // namespace terminalapp
