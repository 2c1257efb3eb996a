// qdterminal: the program's entry.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cmd/qdterminal/start.hpp"
#include "pkg/base/log.hpp"

namespace {

// The UI task's body until the application window lands: nothing to show,
// so it ends at once as a closed window would.
std::string uiTask(const qdterminal::Target& target) {
  base::log::Info("no application window in this build", {{"target", target.text}});
  return "";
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
