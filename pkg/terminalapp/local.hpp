// Local shells: the command prompts of this machine that a tab can run on a
// pseudo-terminal, chosen by system name so every platform's list is a pure
// function that tests can ask for.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.hpp"

namespace terminalapp {

struct shellChoice {
  std::string Label;              // shown on the shell's button, used to choose it
  std::vector<std::string> Argv;  // the program and its arguments; never empty
  friend bool operator==(const shellChoice&, const shellChoice&) = default;
};

// Environment lookup (nothing for an unset variable) and program lookup on
// the search path (true when found).
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
using PathLookup = std::function<bool(std::string_view)>;

// The shells of the named system ("linux", "darwin", "windows", "android",
// "ios"...), in order.
std::vector<shellChoice> localShells(std::string_view system, const EnvLookup& env, const PathLookup& look);

// The process's own environment and search path.
std::optional<std::string> processEnv(std::string_view name);
bool onSearchPath(std::string_view program);

// The name this program passes to localShells for the system it runs on.
inline constexpr std::string_view kThisSystem = "linux";

struct target;
// The target of the shell named on the command line ("" for the first).
base::Result<target> localTarget(std::string_view name);
// The same over a given list (tests).
base::Result<target> localTargetFrom(const std::vector<shellChoice>& shells, std::string_view name);

}  // namespace terminalapp
