// The connect page of a tab that shows no session: the address and Port
// fields, the emulation choice, Telnet or Command prompt mode, the Connect
// button and the failure sentence under the fields. It turns what the user
// typed into a target and hands it to onConnect. UI thread only.
//
// This is the page's core; the saved-connection list, the TLS rows and the
// full-speed box join it with the connect page's own work.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/ui/gfx/clickable.hpp"
#include "pkg/ui/gfx/editor.hpp"
#include "pkg/ui/gfx/list.hpp"
#include "pkg/ui/responsive/input.hpp"
#include "pkg/ui/theme/theme.hpp"
#include "pkg/terminalapp/address.hpp"
#include "pkg/terminalapp/local.hpp"

namespace terminalapp {

// The emulations with a button, in menu order (every name but prestelplus).
std::vector<std::string> offeredEmulations();

class connectPage {
 public:
  explicit connectPage(std::function<void(const target&)> onConnect);

  gfx::Editor address;
  gfx::Editor port;
  std::string emulation = "prestel";
  std::vector<gfx::Clickable> emuBtns;
  gfx::Clickable connect;
  std::string err;    // the sentence under the fields; empty: no row
  bool busy = false;  // a connection attempt runs; set by the application
  bool focus = true;
  std::function<void(const target&)> onConnect;
  bool local = false;  // Command prompt mode
  gfx::Clickable modeBtns[2];
  std::vector<shellChoice> shells;
  std::vector<gfx::Clickable> shellBtns;
  int shell = 0;
  std::function<bool()> localAllowed = [] { return true; };
  std::function<void()> allowLocal = [] {};
  gfx::ListState scroll;
  // Keys that the page's fields did not use (window shortcuts), for the App.
  std::function<void(const gfx::KeyEvent&)> onUnusedKey;

  // Validates the form and calls onConnect, or sets err.
  void submit();
  // The target the Telnet form describes.
  base::Result<target> formTarget() const;
  gfx::Dimensions Layout(const theme::Theme& th, responsive::Input in, const gfx::Context& ctx);

 private:
  void events(const gfx::Context& ctx);
};

}  // namespace terminalapp
