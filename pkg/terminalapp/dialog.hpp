// The window's one modal dialog: a card over a dimmed window with a title, a
// message, an optional text field and a row of buttons. A new question
// replaces whatever the dialog showed; the replaced one's callbacks are never
// called. UI thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/ui/gfx/clickable.hpp"
#include "pkg/ui/gfx/editor.hpp"
#include "pkg/ui/responsive/dialogframe.hpp"
#include "pkg/ui/responsive/input.hpp"
#include "pkg/ui/theme/theme.hpp"

namespace terminalapp {

struct dialogAction {
  std::string Label;
  std::function<void()> Run;  // may be unset
};

// The card's width outside warning style, and the room around the message's
// longest line in warning style (20 dp insets each side, 2 dp border, 12 dp).
inline constexpr float kDialogWidth = 460;
inline constexpr float kWarningSlack = 54;

class dialog {
 public:
  std::string title;
  std::string message;  // "\n" breaks lines
  std::vector<dialogAction> actions;
  std::vector<gfx::Clickable> clicks;  // one per action
  gfx::Clickable cancel;
  responsive::DialogFrame frame;
  bool open = false;
  responsive::Input input = responsive::Input::Pointer;
  bool asking = false;
  gfx::Editor field;
  gfx::Clickable ok;
  std::function<void(const std::string&)> onAnswer;
  bool focus = false;
  std::string cancelLabel;  // "" shows "Close"
  bool warning = false;

  void show(std::string title, std::string message, std::vector<dialogAction> actions);
  void ask(std::string title, std::string message, std::string initial,
           std::function<void(const std::string&)> onAnswer);
  void answer();
  float cardWidth(const theme::Theme& th, const gfx::Context& ctx) const;
  gfx::Dimensions Layout(const theme::Theme& th, const gfx::Context& ctx);
};

}  // namespace terminalapp
