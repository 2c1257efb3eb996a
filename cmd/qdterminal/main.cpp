// qdterminal: the program's entry.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/qdterminal/start.hpp"
#include "pkg/base/log.hpp"
#include "pkg/displaywait/displaywait.hpp"
#include "pkg/filetypes/open.hpp"
#include "pkg/terminalapp/run.hpp"
#include "pkg/ui/gfx/displaylost.hpp"
#include "pkg/ui/share/share.hpp"
#include "rasterkit/entries.hpp"

namespace {

// The UI task's body: the application's window loop with the target.
std::string uiTask(const qdterminal::Target& target) {
  using K = qdterminal::Target::Kind;
  terminalapp::StartKind kind = target.kind == K::Local  ? terminalapp::StartKind::Local
                                : target.kind == K::Open ? terminalapp::StartKind::Open
                                                         : terminalapp::StartKind::None;
  // A display connection lost at any moment, the wait's included, ends the
  // program: the App closes its sessions first (a step of its own), then
  // this says why, and the program leaves with status 1.
  gfx::AddDisplayLost([](const std::string& cause) {
    qdterminal::windowFailed(cause);
    base::log::Flush();
    std::fflush(stdout);
  });
  // No window before a display is on and the screen is unlocked.
  displaywait::StartupWait();
  return terminalapp::RunUI(kind, target.text);
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a closed socket or pipe (the display server's connection
  // among them) returns EPIPE to its caller rather than killing the
  // program: a lost display then ends the program through its own handler.
  // Every child we start gets SIGPIPE back at its default.
  std::signal(SIGPIPE, SIG_IGN);
  // Without a GPU (Xvfb, remote desktops) Mesa's software rasterizer draws
  // with a thread per core. A terminal's frames are small, and during a
  // flood of host output more threads only take the cores that reading and
  // emulating the flood need, and spend more CPU per frame waking up: two
  // draw a frame as soon. A value set by the user stays. Set here, before
  // any other thread can read the environment.
  ::setenv("LP_NUM_THREADS", "2", 0);
  // The image formats are registered at start, before any other thread runs.
  rasterkit::RegisterAll();
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string out, err;
  qdterminal::Start s = qdterminal::parseCommandLine(args, out, err);
  std::fputs(out.c_str(), stdout);
  std::fputs(err.c_str(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  if (s.exit) return s.status;
  // Without a display server the wait for a display would never end.
  if (std::string msg = displaywait::noDisplayServer(std::getenv); !msg.empty()) {
    std::fprintf(stderr, "%s\n", msg.c_str());
    return 1;
  }
  // The share control shows files through the desktop's file manager.
  share::Reveal = filetypes::RevealFile;
  int status = qdterminal::runUI(s.target, uiTask);
  base::log::Flush();
  std::fflush(stdout);
  // Leave without waiting for other threads or running static destructors.
  _exit(status);
}
