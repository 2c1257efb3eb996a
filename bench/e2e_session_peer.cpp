// e2e_session_peer: qdterminal's session without its window, as a peer of
// the end-to-end flood benchmark. It runs $SHELL on a pseudo-terminal of
// COLS x ROWS joined by a Term to an xterm emulation, as a local tab does,
// and ends when the session does. Nothing is drawn, so its time beside
// qdterminal's tells what the window adds to a flood and what the session
// itself costs.
//
//   e2e_session_peer COLS ROWS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "pkg/terminal/net/pty.hpp"
#include "pkg/terminal/term.hpp"
#include "pkg/terminal/xterm/xterm.hpp"

int main(int argc, char** argv) {
  const char* shell = std::getenv("SHELL");
  int cols = argc > 2 ? std::atoi(argv[1]) : 0, rows = argc > 2 ? std::atoi(argv[2]) : 0;
  if (!shell || !*shell || cols <= 0 || rows <= 0) {
    std::fprintf(stderr, "usage: SHELL=program e2e_session_peer COLS ROWS\n");
    return 2;
  }
  auto pty = terminal::net::StartPTY({shell}, "", cols, rows);
  if (!pty) {
    std::fprintf(stderr, "e2e_session_peer: %s\n", pty.error().Text().c_str());
    return 1;
  }
  auto t = terminal::Term::NewWith(terminal::xterm::makeXterm(cols, rows, false),
                                   std::shared_ptr<terminal::Transport>(std::move(*pty)), [] {});
  // The flood benchmark stops a run itself after three minutes; this bound
  // only keeps a peer it lost track of from running on.
  const bool ended = t->Done().WaitFor(std::chrono::minutes(5));
  t->Close();
  return ended ? 0 : 1;
}
