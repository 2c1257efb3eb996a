// The About card: a modal card over the whole window with the application
// icon, name and version, optional details (the verbose build text and a
// Copy button, shown after a Shift+double-click on the icon), a legal notice
// and a Close button. On Linux it is also the form of the native About
// panel: the menu's About item calls ShowPanel.
//
// The application lays it out every frame above the page and the dialog;
// closed, it draws nothing and takes no events. UI thread only.
#pragma once

#include <chrono>

#include "pkg/about/about.hpp"
#include "pkg/ui/gfx/clickable.hpp"
#include "pkg/ui/gfx/context.hpp"
#include "pkg/ui/gfx/image.hpp"
#include "pkg/ui/gfx/selectable.hpp"
#include "pkg/ui/responsive/dialogframe.hpp"
#include "pkg/ui/theme/theme.hpp"

namespace aboutview {

// The card's width, dp; the frame narrows it on a small window.
inline constexpr float kCardWidth = 540;
// The size of the icon on the card, dp.
inline constexpr float kIconSize = 64;
inline constexpr const char* kLegalNotice = "Copyright \u00A9 2026 Quindle. All rights reserved.";

// Successive clicks on the icon, with the modifiers of each.
struct ClickGesture {
  gfx::Tag tag = gfx::Tag::New();
  bool pressed = false;
  int count = 0;
  std::chrono::steady_clock::time_point last{};
  gfx::Point size;
};

class Card {
 public:
  // Handles the previous frame's clicks and draws the card over the whole
  // area; zero size while closed.
  gfx::Dimensions Layout(const theme::Theme& th, const gfx::Context& ctx, const about::Info& info);
  bool IsOpen() const { return open_; }
  // Opens the card as it was left (details stay shown once shown).
  void Open() { open_ = true; }
  void Close() { open_ = false; }
  // Shows the details area and the Copy button.
  void Details() { details_ = true; }
  // The native About panel's form here: opens the card, with the details
  // when the caller saw Shift or Alt (Option) held.
  void ShowPanel(bool modifierHeld) {
    open_ = true;
    if (modifierHeld) details_ = true;
  }
  bool DetailsShown() const { return details_; }

 private:
  gfx::Dimensions layoutIcon(const gfx::Context& ctx);
  void iconClicks(const gfx::Context& ctx);

  bool open_ = false;
  bool details_ = false;
  ClickGesture icon_;
  gfx::Clickable copyBtn_, closeBtn_;
  gfx::SelectableText text_;  // the details, selectable and copyable
  responsive::DialogFrame frame_;
  gfx::ImagePtr img_;
};

}  // namespace aboutview
