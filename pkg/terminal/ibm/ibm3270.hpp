// IBM3270: the emulation of an IBM 3279 colour display, models 2 to 5, over
// TN3270. Host bytes go through the TELNET client; until the host has
// negotiated record mode they are plain NVT text shown by a fallback xterm of
// the model's alternate size, afterwards each record goes to the 3270 Screen
// and its reply is framed and queued for the host. The terminal draws the
// buffer itself, with the base and extended colours and highlights, and adds
// the operator information area as a status row at the bottom.
//
// The threads, the fallback, the framing and the render cache are those of
// IbmTerminal.
#pragma once

#include "pkg/terminal/ibm/family.hpp"

#include <cstdint>
#include <memory>

#include "pkg/terminal/ibm/terminal.hpp"
#include "pkg/terminal/ibm/tn3270/screen.hpp"

namespace terminal::ibm {

class IBM3270 final : public IbmTerminal {
 public:
  // Use NewIBM3270.
  struct Token {};
  IBM3270(Token, int model);

  // ---- Emulator (the rest is IbmTerminal's) ----
  void Key(terminal::Key k, Mod m) override;
  void Paste(std::string_view text) override;
  void Text(std::string_view text) override;

  // ---- optional operations ----
  // The colour of the cursor hint for the field under the cursor.
  std::optional<NRGBA> CursorColour() override;

  // For tests: the model, the 3270 screen, and whether record mode is on.
  int model() const { return model_; }
  const tn3270::Screen& screen() const { return scr_; }
  bool in3270() const { return on_; }

 private:
  void record(std::span<const uint8_t> rec) override;
  void render() override;
  std::pair<int, int> screenCursor() const override;
  void moveTo(int col, int row) override;
  // Sends an attention key: the Screen's reply, framed, when the keyboard
  // is not locked.
  void aid(uint8_t a);
  // The End key: after the last character of the cursor's field.
  void fieldEnd();
  // 0 none, 1 numeric, 2 non-display, 3 protected (see cursorHint).
  int cursorKind() const;
  void drawOIA();

  int model_;
  tn3270::Screen scr_;
};

// A new IBM 3270 emulation of model 2 to 5 (any other number counts as 2),
// its copier thread running. It cannot fail.
std::shared_ptr<IBM3270> NewIBM3270(int model);

// The character drawn for a code of the graphic escape set.
char32_t geRune(uint8_t code);

}  // namespace terminal::ibm
