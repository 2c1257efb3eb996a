/*
 * Builds the list of shells for a given system name, picks one by label or program name, and wraps
 * the pick in a target. The environment and the program search come in as functions, so the same
 * selection runs on made-up values as well as real ones. localTarget joins the parts for this
 * process: processEnv and onSearchPath feed localShells, whose list goes to localTargetFrom. An
 * empty list or an unmatched name comes back as an error result.
 */
#include "pkg/terminalapp/local.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fmt/format.h>

#include "pkg/base/text.hpp"
#include "pkg/terminal/net/pty.hpp"
#include "pkg/terminalapp/address.hpp"

namespace terminalapp {
namespace {

// Cuts at either kind of slash, so "C:\Windows\system32\cmd.exe" gives "cmd.exe" on Linux too; a
// name without a slash comes back whole.
std::string baseName(std::string_view p) {
  size_t i = p.find_last_of("/\\");
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

}  // namespace

std::vector<shellChoice> localShells(std::string_view system, const EnvLookup& env, const PathLookup& look) {
  if (system == "ios") return {};
  if (system == "android") return {{"Android shell", {"/bin/sh", "-l"}}};
  if (system == "windows") {
    std::string comspec = env("COMSPEC").value_or("");
    if (comspec.empty()) comspec = "cmd.exe";
    std::string ps = look && look("pwsh.exe") ? "pwsh.exe" : "powershell.exe";
    return {{"Command Prompt", {comspec}}, {"PowerShell", {ps, "-NoLogo"}}};
  }
  std::string sh = env("SHELL").value_or("");
  if (sh.empty()) return {{"sh", {"/bin/sh", "-l"}}};
  return {{baseName(sh), terminal::net::LoginShell(sh)}};
}

std::optional<std::string> processEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

bool onSearchPath(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (!path || program.find('/') != std::string_view::npos) return false;
  std::string_view ps(path);
  while (true) {
    size_t i = ps.find(':');
    // With no colon left, substr(0, npos) takes the rest, so the last entry is still tried before
    // the loop ends. An empty entry, as in "/bin::/usr/bin", means the current directory.
    std::string dir(ps.substr(0, i));
    if (dir.empty()) dir = ".";
    if (::access((dir + "/" + std::string(program)).c_str(), X_OK) == 0) return true;
    if (i == std::string_view::npos) return false;
    ps.remove_prefix(i + 1);
  }
}

base::Result<target> localTargetFrom(const std::vector<shellChoice>& shells, std::string_view name) {
  if (shells.empty()) return std::unexpected(base::Error::New("there is no command prompt on this system"));
  const shellChoice* pick = nullptr;
  if (name.empty()) {
    pick = &shells.front();
  } else {
    for (const shellChoice& s : shells) {
      std::string prog = baseName(s.Argv.front());
      // Lets "pwsh" match "pwsh.exe"; the size test keeps a name that is only ".exe" from becoming
      // empty.
      if (prog.size() > 4 && base::LowerASCII(prog.substr(prog.size() - 4)) == ".exe") prog.resize(prog.size() - 4);
      if (base::LowerASCII(s.Label) == base::LowerASCII(name) || base::LowerASCII(prog) == base::LowerASCII(name)) {
        pick = &s;
        break;
      }
    }
  }
  if (!pick) {
    std::string labels;
    for (const shellChoice& s : shells) labels += (labels.empty() ? "" : " or ") + s.Label;
    return std::unexpected(
        base::Error::New(fmt::format("there is no command prompt {} here: choose {}", name, labels)));
  }
  target t;
  t.Local = *pick;
  t.Term = std::string(kDefaultTerm);
  t.Emulation = "xterm";
  return t;
}

base::Result<target> localTarget(std::string_view name) {
  return localTargetFrom(localShells(kThisSystem, processEnv, onSearchPath), name);
}

}  // namespace terminalapp
