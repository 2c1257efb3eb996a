// The end of the program when its display connection is lost.
//
// Xlib reports a lost connection (the X server went away, reset, or closed
// the connection while the program was starting) to one process-wide
// handler, from inside whichever call found it, and must never return into
// the library: Xlib would end the process itself with exit(), running
// static destructors while other threads still work, and SDL and Mesa
// cannot go on over a dead connection. So the handler runs the steps added
// here, newest first, and then leaves with status 1 (_exit).
//
// Threads: the handler runs on the thread whose call found the loss; every X
// connection of this program belongs to the UI thread, so in practice that
// is the UI thread. A second loss found meanwhile on another thread waits
// for the first to end the program.
#pragma once

#include <functional>
#include <string>

namespace gfx {

using DisplayLostStep = std::function<void(const std::string& cause)>;

// Installs the handler (once) and adds a step; the id removes it again.
// cause reads "the connection to the display :1 was lost".
int AddDisplayLost(DisplayLostStep step);
void RemoveDisplayLost(int id);

// The handler's work without Xlib: the steps for cause, newest first.
// Exposed for tests; the handler calls it and then _exit(1).
void RunDisplayLost(const std::string& cause);

}  // namespace gfx
