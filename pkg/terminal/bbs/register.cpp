// Installs ANSI-BBS in the emulation registry, which lives below this
// library and cannot name it. The linker keeps this file in every program
// that links terminal_bbs because bbs.cmake asks for the symbol below by
// name; an unreferenced member of a static library would otherwise be left
// out together with its initialiser.
#include "pkg/terminal/bbs/ansibbs.hpp"
#include "pkg/terminal/registry.hpp"

namespace {

std::shared_ptr<terminal::Emulator> makeAnsiBBS(bool ice) {
  terminal::bbs::AnsiBBSOptions o;
  o.ICE = ice;
  return terminal::bbs::NewAnsiBBS(o);
}

int install() {
  terminal::setAnsiBBSMaker(&makeAnsiBBS);
  return 1;
}

}  // namespace

extern "C" {
extern const int qd_terminal_bbs_registered;
const int qd_terminal_bbs_registered = install();
}
