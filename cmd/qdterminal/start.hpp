// The program's start: flags, logging, the version texts and the UI task.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qdterminal {

inline constexpr const char* kDisplayName = "Quindle - Terminal";
inline constexpr const char* kProgram = "qdterminal";
inline constexpr const char* kUsage =
    "Usage: qdterminal [flags] [telnet://host:port?emulation=prestel | local:[shell]]";

// The text the version flags print; it ends in a line break.
std::string versionText(bool verbose);

// Installs the program-wide logger at the level named by `level`, or by
// QUINDLE_LOG_LEVEL when `level` is empty.
void initLogging(const std::string& level);

// What the UI task does with the command line's target argument.
struct Target {
  enum class Kind { None, Local, Open } kind = Kind::None;
  std::string text;  // the shell name after "local:", or the text to open
};
Target classifyArgument(const std::vector<std::string>& rest);

// The UI task: builds and runs the application with the target; returns the
// error text of a failed window loop, or "" when the window was closed.
using UITask = std::function<std::string(const Target&)>;

// The command line read: either an exit status to leave with at once (the
// version flags, -h, a bad flag), or the target for the UI task. Writes what
// is to be printed to out (standard output) and err (standard error). When it
// does not exit, logging is set up and the About data is recorded.
struct Start {
  bool exit = false;
  int status = 0;
  Target target;
};
Start parseCommandLine(const std::vector<std::string>& args, std::string& out, std::string& err);

// Runs the UI task; a failed window loop is logged at information level as
// "Quindle - Terminal: <error>" and gives status 1, a closed window 0.
int runUI(const Target& target, const UITask& ui);

// The record of a failed window loop (as runUI writes it); 1, its status.
int windowFailed(const std::string& failure);

}  // namespace qdterminal
