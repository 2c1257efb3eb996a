// IBM5250: the emulation of an IBM 5250 colour work station over TN5250, a
// 3179-2 (24 × 80) or a wide 3477-FC (24 × 80 or 27 × 132). Host bytes go
// through the TELNET client; until the host has negotiated record mode they
// are plain NVT text shown by a fallback xterm, afterwards each record is
// checked (ParseRecord) and run by the 5250 Screen, and every reply is framed
// as a TN5250 record and queued for the host. The terminal draws the display
// itself with the 5250 attribute table, adds a status row at the bottom, and
// maps the desktop keyboard onto the 5250 keys.
//
// The threads, the fallback, the framing and the render cache are those of
// IbmTerminal.
#pragma once

#include "pkg/terminal/ibm/family.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "pkg/terminal/ibm/terminal.hpp"
#include "pkg/terminal/ibm/tn5250/screen.hpp"

namespace terminal::ibm {

// How a 5250 screen attribute (20 to 3F) draws: an IBM colour code and
// four flags.
struct Attr5250Entry {
  uint8_t Colour = 0;
  bool Reverse = false, Underline = false, Blink = false, NonDisplay = false;
};
// The entries of attributes 20 to 3F, in order.
const std::array<Attr5250Entry, 32>& attr5250();

// The status-row text of each operator error code ("0004" to "0027").
const std::map<std::string, std::string, std::less<>>& operatorErrors();

class IBM5250 final : public IbmTerminal {
 public:
  // Use NewIBM5250.
  struct Token {};
  IBM5250(Token, bool wide);

  // ---- Emulator (the rest is IbmTerminal's) ----
  void Key(terminal::Key k, Mod m) override;
  void Paste(std::string_view text) override;
  void Text(std::string_view text) override;

  // ---- optional operations ----
  std::optional<NRGBA> CursorColour() override;

  // For tests: the variant, the 5250 screen, and whether record mode is on.
  bool wide() const { return wide_; }
  const tn5250::Screen& screen() const { return scr_; }
  bool in5250() const { return on_; }

 private:
  void record(std::span<const uint8_t> rec) override;
  void render() override;
  std::pair<int, int> screenCursor() const override;
  void moveTo(int col, int row) override;
  // The Screen's queued replies, each framed as its own record, to the host:
  // replies to the host's records within the queue cap, the operator's own
  // always.
  void sendReplies(std::vector<tn5250::Reply> replies, bool fromHost);
  void drawStatus();
  // 0 none, 1 numeric, 2 non-display, 3 bypass (see cursorHint).
  int cursorKind() const;

  bool wide_;
  tn5250::Screen scr_;
};

// A new IBM 5250 emulation, a 3477-FC when wide and a 3179-2 otherwise, its
// copier thread running. It cannot fail.
std::shared_ptr<IBM5250> NewIBM5250(bool wide);

}  // namespace terminal::ibm
