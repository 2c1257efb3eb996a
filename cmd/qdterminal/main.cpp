// qdterminal: the program's entry.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cmd/qdterminal/start.hpp"
#include "pkg/base/log.hpp"
#include "pkg/terminalapp/run.hpp"

namespace {

// The UI task's body: the application's window loop with the target.
std::string uiTask(const qdterminal::Target& target) {
  using K = qdterminal::Target::Kind;
  terminalapp::StartKind kind = target.kind == K::Local  ? terminalapp::StartKind::Local
                                : target.kind == K::Open ? terminalapp::StartKind::Open
                                                         : terminalapp::StartKind::None;
  return terminalapp::RunUI(kind, target.text);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string out, err;
  qdterminal::Start s = qdterminal::parseCommandLine(args, out, err);
  std::fputs(out.c_str(), stdout);
  std::fputs(err.c_str(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  if (s.exit) return s.status;
  int status = qdterminal::runUI(s.target, uiTask);
  base::log::Flush();
  std::fflush(stdout);
  // Leave without waiting for other threads or running static destructors.
  _exit(status);
}
