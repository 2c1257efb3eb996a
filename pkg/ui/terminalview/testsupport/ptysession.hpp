// A real program for the view's GUI tests: sh -c CMD on a pseudo-terminal
// behind the xterm emulation, in a session, and its end.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "pkg/terminal/net/pty.hpp"
#include "pkg/terminal/registry/registry.hpp"
#include "pkg/terminal/term.hpp"
#include "pkg/ui/terminalview/view.hpp"

namespace terminalview::testing {

// The session of sh -c cmd on a 100 x 30 terminal; changed runs at each
// change of its screen. nullptr, with the test failed, when it cannot start.
inline std::shared_ptr<terminal::Term> StartShell(const std::string& cmd, std::function<void()> changed) {
  auto emu = terminal::registry::NewEmulation("xterm", 100, 30);
  if (!emu) {
    ADD_FAILURE() << emu.error().Text();
    return nullptr;
  }
  auto pty = terminal::net::StartPTY({"sh", "-c", cmd}, "", 100, 30);
  if (!pty) {
    ADD_FAILURE() << pty.error().Text();
    return nullptr;
  }
  return terminal::Term::NewWith(*emu, std::shared_ptr<terminal::Transport>(std::move(*pty)), std::move(changed));
}

// Closes the session and waits (20 s at most) for its end, then lets the
// view go before the session it shows.
inline void EndSession(std::shared_ptr<terminal::Term>& term, std::unique_ptr<View>& view) {
  if (term) {
    term->Close();
    term->Done().WaitFor(std::chrono::seconds(20));
  }
  view.reset();
  term.reset();
}

}  // namespace terminalview::testing
