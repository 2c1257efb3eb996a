// The connect page of a tab that shows no session. It turns what the user
// types and picks into a target and hands it to onConnect: in Telnet mode an
// address with Port, emulation, full-speed and TLS settings, in Command
// prompt mode a local shell.
//
// Immediate-mode: Layout runs once per frame on the UI thread, first handles
// the frame's input (checkboxes, Enter in the fields, clicks) and then lays
// the page out. Nothing here is touched by other threads: a connection
// attempt reports back through the App's posted tasks, which set busy and
// err on the UI thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/ui/gfx/clickable.hpp"
#include "pkg/ui/gfx/editor.hpp"
#include "pkg/ui/gfx/layout.hpp"
#include "pkg/ui/gfx/list.hpp"
#include "pkg/ui/responsive/input.hpp"
#include "pkg/ui/theme/theme.hpp"
#include "pkg/ui/theme/widgets.hpp"
#include "pkg/terminalapp/address.hpp"
#include "pkg/terminalapp/local.hpp"
#include "pkg/terminalapp/savedlist.hpp"

namespace terminalapp {

// The emulations with a button, in menu order (every name but prestelplus).
std::vector<std::string> offeredEmulations();

// The address as a "telnets://" address: a bare address gets the scheme in
// front, "telnet://" (any case) becomes "telnets://", an empty address and
// any other scheme stay as they are. The address is trimmed first.
std::string asTelnets(std::string_view address);

// The characters the Port field keeps.
inline constexpr std::string_view kPortChars = "0123456789";

class connectPage {
 public:
  explicit connectPage(std::function<void(const target&)> onConnect);

  gfx::Editor address;  // host, host:port or an address; Enter submits
  gfx::Editor port;     // digits only; Enter submits
  std::string emulation = "prestel";
  std::vector<gfx::Clickable> emuBtns;  // one per offered emulation
  theme::Bool fullSpeed;
  gfx::Clickable connect;
  std::string err;    // the sentence under the fields; empty: no row
  bool busy = false;  // a connection attempt runs; set by the application
  bool focus = true;  // give the address field the focus at the next Layout
  gfx::Editor tlsCA, tlsCert, tlsKey;
  theme::Bool tlsSkip;
  theme::Bool tlsOn;
  // tlsOn was ticked by the address's "telnets://" prefix, not by the user:
  // it goes off again when the prefix goes, unless the user toggles the box
  // in between.
  bool tlsAuto = false;
  std::function<void(const target&)> onConnect;
  bool local = false;  // Command prompt mode
  gfx::Clickable modeBtns[2];  // "Telnet", "Command prompt"
  std::vector<shellChoice> shells;
  std::vector<gfx::Clickable> shellBtns;
  int shell = 0;
  // A note under the button row when not empty; nothing sets it here.
  std::string noLocal;
  std::function<bool()> localAllowed = [] { return true; };
  std::function<void()> allowLocal = [] {};
  gfx::Clickable allowBtn;
  gfx::ListState scroll;
  // Keys that the page's fields did not use (window shortcuts), for the App.
  std::function<void(const gfx::KeyEvent&)> onUnusedKey;
  // The saved connections above the form, and the edit form in its place.
  savedForm saved;

  gfx::Dimensions Layout(const theme::Theme& th, responsive::Input in, const gfx::Context& ctx);
  // Validates the form and calls onConnect, or sets err. Nothing while busy.
  void submit();
  // The target the Telnet form describes.
  base::Result<target> formTarget() const;
  // Fills the TLS file fields and the skip box (a saved connection's
  // settings, or empty ones).
  void setTLS(std::string_view caFile, bool skip, std::string_view cert, std::string_view key);

  // The trimmed address begins with "telnets://" (any case).
  bool hasTelnetsPrefix() const;
  // The TLS box is ticked and the address is not a WebSocket address.
  bool useTLS() const;
  // hasTelnetsPrefix or useTLS: the TLS rows show and the Port hint is 992.
  bool isTLS() const;
  // t with the TLS file settings copied in when t.TLS is set.
  target withTLS(target t) const;

  // The edit form: filled from c (an empty identifier adds a connection,
  // taking the page's address, port, emulation and full speed), left
  // (fields emptied, the address focused), and saved through the host.
  void startEdit(const savedConn& c);
  void stopEdit();
  // blind: write over whatever the store holds now (the user chose to).
  void saveEdit(bool blind = false);
  void saveDone(const savedConn& c, SaveOutcome o);
  // The list's and the form's clicks and keys of the last frame.
  void updateSaved(responsive::Input in, const gfx::Context& ctx);

 private:
  using Rows = std::vector<gfx::FlexChild>;
  void events(const gfx::Context& ctx);
  void keepDigits();
  Rows telnetRows(const theme::Theme& th, responsive::Input in);
  Rows tlsRows(const theme::Theme& th, responsive::Input in);
  Rows localRows(const theme::Theme& th, responsive::Input in);
  Rows errRow(const theme::Theme& th);
  gfx::Dimensions layoutRows(const gfx::Context& ctx, const Rows& r);
  // The saved list as rows of the page, one drawn row, the form's buttons
  // and the whole form (savedlist.cpp).
  Rows savedRows(const theme::Theme& th, responsive::Input in);
  gfx::Dimensions savedRowView(const theme::Theme& th, responsive::Input in, const gfx::Context& ctx,
                               const savedConn& c);
  gfx::Dimensions editButtons(const theme::Theme& th, responsive::Input in, const gfx::Context& ctx);
  Rows formRows(const theme::Theme& th, responsive::Input in);
};

}  // namespace terminalapp
