// The UI task of the program: builds the App, opens the command line's
// target and runs the window loop.
#pragma once

#include <string>

namespace terminalapp {

enum class StartKind { None, Local, Open };

// Returns the window loop's error text, or "" when the window was closed.
std::string RunUI(StartKind kind, const std::string& text);

}  // namespace terminalapp
