// Two desktop services: a web link opened in the user's browser, and a file
// shown in the file manager. Both hand the work to the desktop and return as
// soon as it has started; arguments go to programs as an argument list,
// never through a shell, so spaces and quotes need no escaping.
//
// Threads: called on the UI thread; they touch no shared state. A started
// program is reaped by a thread that holds nothing but its pid, so it never
// lingers as a zombie.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/filetypes/weblink.hpp"

namespace filetypes {

// Opens an http or https address (with a host) with xdg-open. Any other
// address is refused with "only web addresses can be opened: "quoted"".
base::Error OpenURL(const std::string& address);

// Shows the file in the file manager: the desktop's
// org.freedesktop.FileManager1 ShowItems over the session bus when a file
// manager offers it, else xdg-open of the file's folder.
base::Error RevealFile(const std::string& path);

// A program and its arguments.
struct Command {
  std::string program;
  std::vector<std::string> args;
};

// The command that shows path in the file manager of the system of that
// name ("darwin", "linux", "windows"...), none for a system without one.
std::optional<Command> revealCommand(const std::string& system, const std::string& path);

// Starts the program (looked up on PATH) with the arguments, standard input
// on /dev/null, in a session of its own; a thread reaps it. Returns the
// start error.
base::Error startDetached(const Command& c);

}  // namespace filetypes
